// CVoiceEffect: the engine's voice changer for a microphone stream, a pitch
// shift (CPitchShifter) followed by an environmental echo (CVoiceEcho), in
// manual mode or by one of five presets. The parts exist only while the
// effect is enabled; settings made meanwhile are kept and applied by the
// next Enable. Engine event 2 keeps a block from running on freed parts.
#pragma once

#include "wdm.h"
#include "unknownbase.h"
#include "voiceeffectif.h"

class CSoundEngine;
class CPitchShifter;
class CVoiceEcho;

namespace voice_effect {
inline constexpr ULONG kBlockFrames = 128;
inline constexpr ULONG kEventIndex = 2;
inline constexpr LONG kPresetCount = 5;
inline constexpr LONG kModeUnset = -1, kModeManual = 0, kModePreset = 1;
struct Preset {
  LONG echoGainDb;  // 16.16 fixed-point dB
  LONG semitones;
};
extern const Preset kPresets[kPresetCount];
// The echo's level word for a 16.16 dB gain: the Q10 gain shifted left by 4,
// 0xFFFF above a Q10 gain of 4095.
LONG EchoLevelFromDb(LONG level);
}  // namespace voice_effect

class CVoiceEffect : public CDelegatingUnknown<IVoiceEffect, CVoiceEffect>, public CUnknownBase {
 public:
  explicit CVoiceEffect(CSoundEngine* engine);
  ~CVoiceEffect() override;
  using CUnknownBase::operator new;
  using CUnknownBase::operator delete;

  HRESULT NonDelegatingQueryInterface(REFIID iid, PVOID* object) override;

  HRESULT Enable(ULONG on) override;
  HRESULT SetEchoEnable(ULONG on) override;
  HRESULT SetEchoLevel(LONG level) override;
  HRESULT SetEchoEnvironment(const I3DL2_LISTENERPROPERTIES* record) override;
  HRESULT SetPitchEnable(ULONG on) override;
  HRESULT SetPitch(LONG semitones) override;
  HRESULT ProcessPlanar16(SHORT* left, SHORT* right, ULONG mixDry) override;
  HRESULT ProcessInterleaved32(LONG* frames, ULONG frameCount, ULONG mixDry) override;
  HRESULT ProcessInterleaved16(SHORT* frames, ULONG frameCount, ULONG mixDry) override;
  HRESULT SetMode(LONG mode) override;
  HRESULT SetPreset(LONG index) override;

  // What tests read back.
  BOOLEAN IsEnabled() const { return m_bEnabled != 0; }
  LONG EchoLevel() const { return m_EchoLevel; }
  LONG Semitones() const { return m_Semitones; }
  LONG Mode() const { return m_Mode; }
  LONG PresetIndex() const { return m_Preset; }
  ULONG EchoEnabled() const { return m_EchoEnabled; }
  ULONG PitchEnabled() const { return m_PitchEnabled; }
  CPitchShifter* PitchShifter() const { return m_pPitchShifter; }
  CVoiceEcho* Echo() const { return m_pEcho; }

 private:
  VOID FreeParts();
  VOID ApplyPreset(LONG index);
  // Runs one gathered block when the effect is on (marked busy by the caller).
  VOID RunBlock(SHORT* left, SHORT* right, ULONG mixDry);
  template <class TSample>
  HRESULT ProcessInterleaved(TSample* frames, ULONG frameCount, ULONG mixDry);

  CSoundEngine* m_pEngine;
  ULONG m_EchoEnabled;
  ULONG m_PitchEnabled;
  volatile LONG m_bEnabled;
  LONG m_EchoLevel;
  ULONG m_BlockPos;
  LONG m_Semitones;
  CPitchShifter* m_pPitchShifter;
  CVoiceEcho* m_pEcho;
  SHORT* m_pBlockBuffer;
  SHORT* m_pPlane[4];  // input left, input right, output left, output right
  LONG m_Mode;
  LONG m_Preset;
};
