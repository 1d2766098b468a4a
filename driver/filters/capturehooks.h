// The capture engine's hooks: small effects that listen to mixer lines and
// turn their values into settings of the capture effects they wrap. Each
// holds a reference on the effect it wraps; GetParameters is not served.
#pragma once

#include "effectbase.h"

inline constexpr ULONG kCaptureHookTag = MakeTag("PHCP");

// Record sources, the values of mixer line 22 "RecordSel".
enum RecordSource : ULONG {
  RecordSourceLineIn = 1,
  RecordSourceAux = 2,
  RecordSourceCd = 3,
  RecordSourceMic = 4,
  RecordSourceVideo = 5,
  RecordSourcePhone = 6,
  RecordSourceSpdifIn = 7,
  RecordSourceWaveOut = 8,
  RecordSourceStereoMix = 9,
  RecordSourceMonoMix = 10,
};
inline constexpr ULONG kRecordSources = 10;
// The input level line of source s is kFirstInputLevelLine + s - 1 (23 .. 32).
inline constexpr ULONG kFirstInputLevelLine = 23;

// The record selector and the record level of the selected input, applied
// by the record volume.
class CRecordVolumeHook : public CEffectBase {
 public:
  static constexpr ULONG kPoolTag = kCaptureHookTag;
  CRecordVolumeHook(PUNKNOWN outer, IAudioEffect* recordVolume);
  ~CRecordVolumeHook() override;

  // Only a source whose level line exists takes levels from it.
  VOID SetSourceLine(ULONG source, BOOLEAN stereo);

  STDMETHODIMP SetParameters(PVOID data, ULONG size) override;
  STDMETHODIMP SetChannelValues(PLONG left, PLONG right, ULONG line) override;

 private:
  IAudioEffect* m_pVolume;
  ULONG m_Source = 0;
  LONG m_Level[kRecordSources + 1][2] = {};  // 16.16 dB by source; index 0 unused
  BOOLEAN m_bPresent[kRecordSources + 1] = {};
  BOOLEAN m_bStereo[kRecordSources + 1] = {};
  BOOLEAN m_bMono[kRecordSources + 1] = {};  // the source's level line attached as a mono line
};

// The monitor's microphone level: the playback level of the microphone with
// the record level, which the record volume has applied already, taken out.
class CMicVolumeHook : public CEffectBase {
 public:
  static constexpr ULONG kPoolTag = kCaptureHookTag;
  CMicVolumeHook(PUNKNOWN outer, IAudioEffect* micVolume);
  ~CMicVolumeHook() override;

  VOID SetStereo(BOOLEAN stereo) { m_bStereo = stereo; }

  STDMETHODIMP SetChannelValues(PLONG left, PLONG right, ULONG line) override;

 private:
  IAudioEffect* m_pVolume;
  LONG m_MicVol[2] = {};
  LONG m_InputMicVol[2] = {};
  LONG m_Mute[2] = {};
  BOOLEAN m_bStereo = FALSE;  // clear: a left value sets both sides
  BOOLEAN m_bMono[3] = {};     // "MicVol", "InputMicVol", "MicMute" attached as mono lines
};

// DC removal, bypassed while a digital source (S/PDIF in, wave out) is recorded.
class CDcCutHook : public CEffectBase {
 public:
  static constexpr ULONG kPoolTag = kCaptureHookTag;
  CDcCutHook(PUNKNOWN outer, IAudioEffect* dcCut);
  ~CDcCutHook() override;

  BOOLEAN Active() const { return m_bActive; }

  STDMETHODIMP SetParameters(PVOID data, ULONG size) override;
  STDMETHODIMP SetChannelValues(PLONG left, PLONG right, ULONG line) override;
  STDMETHODIMP Process(PVOID data, ULONG count) override;
  STDMETHODIMP Reset() override;

 private:
  IAudioEffect* m_pFilter;
  ULONG m_Source = 0;
  BOOLEAN m_bActive = TRUE;
  BOOLEAN m_bEnabled = TRUE;
};
