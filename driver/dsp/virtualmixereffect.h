// CVirtualMixerEffect: records a stream of the device into a RIFF WAVE file,
// or plays such a file into the capture, while the device runs. Instance 0
// records the render output, 1 replaces the captured samples with a file's,
// 2 records what the capture engine hands it at the end of its tick. The
// control panel opens, closes and asks the position through the 528-byte
// VirtualMixerCommand.
#pragma once

#include "effectbase.h"
#include "sampleconverters.h"

class CWaveFile;

struct VirtualMixerCommand {
  ULONG Operation;  // VirtualMixerClose, VirtualMixerOpen, VirtualMixerQuery
  ULONG Index;
  WCHAR Path[256];  // open: NT path; query: LONG milliseconds at its start (out)
  ULONG Rate;       // open for recording: 8000 or 48000
  USHORT Channels;  // open for recording: 1 or 2
  USHORT Padding;
};
static_assert(sizeof(VirtualMixerCommand) == 528, "the virtual mixer's command is 528 bytes");

enum VirtualMixerOperation : ULONG { VirtualMixerClose = 0, VirtualMixerOpen = 1, VirtualMixerQuery = 2 };
enum VirtualMixerRole : ULONG { VirtualMixerRecordRender = 0, VirtualMixerPlayIntoCapture = 1, VirtualMixerRecordCapture = 2 };

class CVirtualMixerEffect : public CEffectBase {
 public:
  static constexpr ULONG kPoolTag = MakeTag("VKTG");
  static constexpr ULONG kWorkBytes = 8192;
  // Positions below this are reported as 0 (the buffers in flight make them uncertain).
  static constexpr ULONG kPositionFloorMs = 400;

  CVirtualMixerEffect(PUNKNOWN outer, PDEVICE_OBJECT deviceObject, ULONG index);
  ~CVirtualMixerEffect() override;

  STDMETHODIMP SetParameters(PVOID data, ULONG size) override;
  STDMETHODIMP GetParameters(PVOID data, ULONG size) override;
  STDMETHODIMP Process(PVOID data, ULONG bytes) override;

  NTSTATUS SetMixFormat(const WAVEFORMATEXTENSIBLE& format);

  BOOLEAN IsOpen() const { return m_bOpen; }
  LONG Unit() const { return m_Unit; }
  LONG StagingFill() const { return m_StagingFill; }
  SampleConverterFn Converter() const { return m_pConverter; }
  CWaveFile* File() const { return m_pFile; }

 private:
  NTSTATUS OpenFile(const WCHAR* path, ULONG rate, ULONG channels);
  VOID CloseFile();
  NTSTATUS Record(PUCHAR data, ULONG bytes);
  NTSTATUS Play(PUCHAR data, ULONG bytes);
  // Converts `bytes` of mix data (whole units) into the work buffer and writes them.
  NTSTATUS ConvertAndWrite(PUCHAR data, LONG bytes);
  // Reads the file bytes that give at most `wanted` converted bytes and converts them to `out`.
  NTSTATUS ReadAndConvert(PUCHAR out, LONG wanted, LONG* produced);

  PDEVICE_OBJECT m_pDeviceObject;
  CWaveFile* m_pFile = nullptr;
  ULONG m_Index;
  WAVEFORMATEXTENSIBLE m_MixFormat = {};
  WAVEFORMATEXTENSIBLE m_FileFormat = {};
  BOOLEAN m_bOpen = FALSE;
  LONG m_Unit = 0;
  LONG m_StagingSize = 0;
  LONG m_StagingFill = 0;
  PUCHAR m_pStaging = nullptr;
  ConverterHistory* m_pHistory = nullptr;
  LONG m_HistoryPosition = 0;
  PUCHAR m_pWork = nullptr;
  SampleConverterFn m_pConverter = nullptr;
};
