// CMicMonitor: plays the processed capture to the output. A client of the
// capture engine that converts each captured span into a small ring, from
// which it refills what an internal PCM render stream's voice has played.
#pragma once

#include "audioeffect.h"
#include "filterif.h"
#include "samplerateconverter.h"

struct ICaptureOwner;

inline constexpr ULONG kMonitorRingTag = MakeTag("CAP2");
inline constexpr ULONG kMonitorRingBytes = 4096;
// The reader starts this far behind the converter.
inline constexpr ULONG kMonitorLeadBytes = 1024;
inline constexpr ULONG kMonitorVoiceBytes = 8192;

class CMicMonitor final : public ICaptureSink, public CPoolAllocated {
 public:
  explicit CMicMonitor(ICaptureOwner* owner) : m_pMiniport(owner) {}
  ~CMicMonitor();
  CMicMonitor(const CMicMonitor&) = delete;
  CMicMonitor& operator=(const CMicMonitor&) = delete;

  // Starts playing the capture in `format`; a failure leaves it closed.
  NTSTATUS Open(const WAVEFORMATEX* format);
  VOID Close();

  // --- ICaptureSink (the capture tick)
  NTSTATUS OnData(BYTE* data, ULONG bytes) override;
  NTSTATUS OnFormatChange(const WAVEFORMATEX* format) override;

  // State tests read.
  BOOLEAN IsOpen() const { return m_pStream != nullptr; }
  ULONG ReadOffset() const { return m_ReadOffset; }
  ULONG WriteOffset() const { return m_Ring.WriteOffset; }
  LONG LastPlayPosition() const { return m_LastPlayPosition; }
  ULONGLONG BytesCopied() const { return m_BytesCopied; }

 private:
  NTSTATUS OpenSteps(const WAVEFORMATEX* format);
  VOID CopyToVoice(ULONG at, ULONG bytes);

  IDmaChannel* m_pDmaChannel = nullptr;
  IMiniportWaveCyclicStream* m_pStream = nullptr;
  ICaptureControl* m_pCaptureControl = nullptr;
  PUCHAR m_pVoiceRing = nullptr;
  ULONG m_VoiceRingBytes = 0;
  LONG m_LastPlayPosition = -1;
  CaptureRing m_Ring = {};
  ULONG m_ReadOffset = 0;
  IAudioEffect* m_pConverter = nullptr;
  ICaptureOwner* m_pMiniport;
  WAVEFORMATEX m_Format = {};
  WAVEFORMATEX m_EngineFormat = {};
  ICaptureEngine* m_pCaptureEngine = nullptr;
  BOOLEAN m_bRegistered = FALSE;
  ULONGLONG m_BytesCopied = 0;
};

// The built-in factory of the monitor (in the miniport's factory table) and its
// built-in entries (micmonitorentries.h).
NTSTATUS CreateMicMonitor(ICaptureOwner* owner, CMicMonitor** monitor);
VOID DeleteMicMonitor(CMicMonitor* monitor);
NTSTATUS OpenMicMonitor(CMicMonitor* monitor, const WAVEFORMATEX* format);
VOID CloseMicMonitor(CMicMonitor* monitor);
