/*
 * Changes a voice stream in blocks of 128 frames: pitch shift first, then echo, each behind its
 * own switch. Planar callers bring whole blocks, while interleaved callers bring any frame count,
 * which is gathered in planes and comes back one block later. The level, pitch and preset setters
 * store their values and pass them to the parts if these exist; Enable builds the parts, sets them
 * from the stored fields and raises m_bEnabled last. Process calls keep the engine event cleared
 * while they work, and Enable waits on it before freeing.
 */
#include "voiceeffect.h"

#include <cstring>

#include "conversions.h"
#include "eventarray.h"
#include "pitchshifter.h"
#include "enginecontext.h"
#include "voiceecho.h"

namespace {

constexpr LONG kDb = 0x10000;
// The largest Q10 gain that still fits 16 bits after the shift by 4: 4095 << 4 is 65520, but 4096
// << 4 would be 65536.
constexpr LONG kMaxEchoGainQ10 = 4095;
constexpr LONG kMaxEchoLevel = 0xFFFF;
constexpr ULONG kShifterBlock = 256;
constexpr ULONG kNarrowWindow = 0;

}  // namespace

const voice_effect::Preset voice_effect::kPresets[voice_effect::kPresetCount] = {
    {-96 * kDb, 0}, {0, -6}, {5 * kDb, 10}, {0, -3}, {0, 5},
};

LONG voice_effect::EchoLevelFromDb(LONG level) {
  const LONG q10 = DbToGainQ10(level);
  return q10 > kMaxEchoGainQ10 ? kMaxEchoLevel : q10 << 4;
}

CVoiceEffect::CVoiceEffect(CSoundEngine* engine)
    : CUnknownBase(nullptr),
      m_pEngine(engine),
      m_EchoEnabled(0),
      m_PitchEnabled(0),
      m_bEnabled(0),
      m_EchoLevel(0),
      m_BlockPos(0),
      m_Semitones(0),
      m_pPitchShifter(nullptr),
      m_pEcho(nullptr),
      m_pBlockBuffer(nullptr),
      m_pPlane{},
      m_Mode(voice_effect::kModeUnset),
      m_Preset(-1) {}

CVoiceEffect::~CVoiceEffect() { FreeParts(); }

HRESULT CVoiceEffect::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  using Row = InterfaceRow<CVoiceEffect>;
  static constexpr Row kServed[] = {{IID_IUnknown, Row::FaceOf<IVoiceEffect>}};
  return AnswerFromTable(this, iid, object, kServed, kEngineQueryCodes);
}

// May run again on parts already freed, because each pointer is nulled; the setters test the same
// pointers before touching a part.
VOID CVoiceEffect::FreeParts() {
  delete m_pPitchShifter;
  m_pPitchShifter = nullptr;
  if (m_pEcho != nullptr) {
    m_pEcho->Destroy();
    delete m_pEcho;
    m_pEcho = nullptr;
  }
  AlignedDelete(m_pBlockBuffer);
  m_pBlockBuffer = nullptr;
  for (SHORT*& plane : m_pPlane) plane = nullptr;
}

HRESULT CVoiceEffect::Enable(ULONG on) {
  EngineEventArray* events = EngineContextOf(m_pEngine)->GetEventArray();
  if (!on) {
    // The flag drops before the wait, so a block that starts later finds the effect off and only
    // one already running has to be waited for.
    InterlockedExchange(&m_bEnabled, 0);
    WaitEventArrayEntry(events, voice_effect::kEventIndex);
    FreeParts();
    return S_OK;
  }
  if (m_bEnabled) return S_OK;

  // Covers a failed allocation and a failed shifter Init alike. A failed echo Build gives 1
  // instead, which is S_FALSE and passes SUCCEEDED, so callers must compare with S_OK.
  HRESULT failure = E_OUTOFMEMORY;
  m_pPitchShifter = new CPitchShifter(nullptr);
  m_pEcho = new CVoiceEcho();
  m_pBlockBuffer = static_cast<SHORT*>(AlignedNew(4 * voice_effect::kBlockFrames * sizeof(SHORT)));
  if (m_pPitchShifter != nullptr && m_pEcho != nullptr && m_pBlockBuffer != nullptr &&
      m_pPitchShifter->Init(2, kShifterBlock, kNarrowWindow)) {
    // Interleaved calls hand out the output planes before any block has run, so they must start as
    // silence.
    std::memset(m_pBlockBuffer, 0, 4 * voice_effect::kBlockFrames * sizeof(SHORT));
    for (ULONG i = 0; i < 4; ++i) m_pPlane[i] = m_pBlockBuffer + i * voice_effect::kBlockFrames;
    failure = m_pEcho->Build(m_pEngine) == S_OK ? S_OK : 1;
  }
  if (failure != S_OK) {
    InterlockedExchange(&m_bEnabled, 0);
    WaitEventArrayEntry(events, voice_effect::kEventIndex);
    FreeParts();
    return failure;
  }

  switch (m_Mode) {
    case voice_effect::kModeUnset:
      m_pEcho->SetLevel(m_EchoLevel);
      m_pPitchShifter->SetSemitones(m_Semitones);
      break;
    case voice_effect::kModeManual:
      m_pEcho->SetLevel(m_EchoLevel);
      break;
    case voice_effect::kModePreset:
      ApplyPreset(m_Preset);
      break;
    default:
      break;
  }
  // Raised last, because process calls use the parts without a null check.
  InterlockedExchange(&m_bEnabled, 1);
  return S_OK;
}

// Preset mode before any preset was chosen has no row to apply: the parts
// keep what they have until SetPreset names one.
VOID CVoiceEffect::ApplyPreset(LONG index) {
  if (index < 0 || index >= voice_effect::kPresetCount) return;
  // The preset's level goes to the echo alone; m_EchoLevel keeps the caller's own, which SetMode
  // brings back for manual mode.
  if (m_pEcho != nullptr) m_pEcho->SetLevel(voice_effect::EchoLevelFromDb(voice_effect::kPresets[index].echoGainDb));
  if (m_pPitchShifter != nullptr) m_pPitchShifter->SetSemitones(voice_effect::kPresets[index].semitones);
}

HRESULT CVoiceEffect::SetEchoEnable(ULONG on) {
  m_EchoEnabled = on;
  return S_OK;
}

HRESULT CVoiceEffect::SetEchoLevel(LONG level) {
  m_EchoLevel = voice_effect::EchoLevelFromDb(level);
  if (m_pEcho != nullptr) m_pEcho->SetLevel(m_EchoLevel);
  return S_OK;
}

HRESULT CVoiceEffect::SetEchoEnvironment(const I3DL2_LISTENERPROPERTIES* record) {
  if (m_pEcho != nullptr) m_pEcho->SetEnvironment(record);
  return S_OK;
}

HRESULT CVoiceEffect::SetPitchEnable(ULONG on) {
  m_PitchEnabled = on;
  return S_OK;
}

HRESULT CVoiceEffect::SetPitch(LONG semitones) {
  if (semitones > pitch_shifter::kMaxSemitones) semitones = pitch_shifter::kMaxSemitones;
  if (semitones < -pitch_shifter::kMaxSemitones) semitones = -pitch_shifter::kMaxSemitones;
  m_Semitones = semitones;
  if (m_pPitchShifter != nullptr) m_pPitchShifter->SetSemitones(semitones);
  return S_OK;
}

HRESULT CVoiceEffect::SetMode(LONG mode) {
  if (mode != voice_effect::kModeManual && mode != voice_effect::kModePreset) return E_INVALIDARG;
  m_Mode = mode;
  // Choosing a mode overrides both switches, so a caller wanting another combination sets them
  // after this call.
  SetEchoEnable(TRUE);
  if (mode == voice_effect::kModeManual) {
    if (m_pEcho != nullptr) m_pEcho->SetLevel(m_EchoLevel);
    SetPitchEnable(FALSE);
  } else {
    // m_Preset is -1 until SetPreset succeeds, which would index before the table.
    if (m_pEcho != nullptr && m_Preset >= 0) m_pEcho->SetLevel(voice_effect::EchoLevelFromDb(voice_effect::kPresets[m_Preset].echoGainDb));
    SetPitchEnable(TRUE);
    if (m_pPitchShifter != nullptr && m_Preset >= 0) m_pPitchShifter->SetSemitones(voice_effect::kPresets[m_Preset].semitones);
  }
  return S_OK;
}

HRESULT CVoiceEffect::SetPreset(LONG index) {
  if (index < 0 || index >= voice_effect::kPresetCount) return E_INVALIDARG;
  m_Preset = index;
  ApplyPreset(index);
  return S_OK;
}

// Works in place on exactly kBlockFrames samples per plane; the echo hears the shifted voice.
VOID CVoiceEffect::RunBlock(SHORT* left, SHORT* right, ULONG mixDry) {
  if (m_PitchEnabled) {
    SHORT* planes[2] = {left, right};
    m_pPitchShifter->ProcessInt16(planes, voice_effect::kBlockFrames);
  }
  if (m_EchoEnabled) m_pEcho->Process(left, right, mixDry);
}

HRESULT CVoiceEffect::ProcessPlanar16(SHORT* left, SHORT* right, ULONG mixDry) {
  EngineEventArray* events = EngineContextOf(m_pEngine)->GetEventArray();
  // Marked busy before m_bEnabled is read: in the other order Enable could free the parts between
  // the test and their use.
  ClearEngineEvent(events, voice_effect::kEventIndex);
  if (m_bEnabled && left != nullptr && right != nullptr) RunBlock(left, right, mixDry);
  SetEngineEvent(events, voice_effect::kEventIndex);
  return S_OK;
}

namespace {

// The planes hold 16-bit samples: a 32-bit sample gives its upper half
// and gets it back shifted up.
SHORT ToPlane(SHORT s) { return s; }
// Drops the low 16 bits: 0x12345678 becomes 0x1234 and returns as 0x12340000.
SHORT ToPlane(LONG s) { return static_cast<SHORT>(s >> 16); }
template <class TSample>
TSample FromPlane(SHORT s);
template <>
SHORT FromPlane<SHORT>(SHORT s) {
  return s;
}
template <>
LONG FromPlane<LONG>(SHORT s) {
  // Shifts as unsigned because the sample may be negative: -1 becomes 0xFFFF0000, which is -65536.
  return static_cast<LONG>(static_cast<ULONG>(static_cast<LONG>(s)) << 16);
}

}  // namespace

template <class TSample>
HRESULT CVoiceEffect::ProcessInterleaved(TSample* frames, ULONG frameCount, ULONG mixDry) {
  EngineEventArray* events = EngineContextOf(m_pEngine)->GetEventArray();
  ClearEngineEvent(events, voice_effect::kEventIndex);
  if (!m_bEnabled || frames == nullptr) {
    // The early way out must set the event too, or a later Enable(0) would wait on it. The frames
    // stay as they came.
    SetEngineEvent(events, voice_effect::kEventIndex);
    return S_OK;
  }
  // The output is the previous block's result: one block of latency.
  ULONG remaining = frameCount;
  while (remaining > 0) {
    // Takes what the block still lacks or what the caller has left. From position 0, 480 frames go
    // as 128, 128, 128 and 96, and the next call starts by filling the remaining 32.
    const ULONG n = voice_effect::kBlockFrames - m_BlockPos < remaining ? voice_effect::kBlockFrames - m_BlockPos : remaining;
    for (ULONG k = 0; k < n; ++k) {
      const ULONG at = m_BlockPos + k;
      // Input is saved first, since the output overwrites the same frames.
      m_pPlane[0][at] = ToPlane(frames[2 * k]);
      m_pPlane[1][at] = ToPlane(frames[2 * k + 1]);
      frames[2 * k] = FromPlane<TSample>(m_pPlane[2][at]);
      frames[2 * k + 1] = FromPlane<TSample>(m_pPlane[3][at]);
    }
    frames += 2 * n;
    remaining -= n;
    m_BlockPos += n;
    if (m_BlockPos == voice_effect::kBlockFrames) {
      m_BlockPos = 0;
      // Enable(0) may have dropped the flag during this call; no further block is started then.
      if (m_bEnabled) {
        RunBlock(m_pPlane[0], m_pPlane[1], mixDry);
        // The next input overwrites planes 0 and 1, so the result moves to the output planes.
        std::memcpy(m_pPlane[2], m_pPlane[0], voice_effect::kBlockFrames * sizeof(SHORT));
        std::memcpy(m_pPlane[3], m_pPlane[1], voice_effect::kBlockFrames * sizeof(SHORT));
      }
    }
  }
  SetEngineEvent(events, voice_effect::kEventIndex);
  return S_OK;
}

HRESULT CVoiceEffect::ProcessInterleaved16(SHORT* frames, ULONG frameCount, ULONG mixDry) {
  return ProcessInterleaved(frames, frameCount, mixDry);
}

// Shares the planes and m_BlockPos with the 16-bit entry, so both continue the same partly filled
// block.
HRESULT CVoiceEffect::ProcessInterleaved32(LONG* frames, ULONG frameCount, ULONG mixDry) {
  return ProcessInterleaved(frames, frameCount, mixDry);
}
