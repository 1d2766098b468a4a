// The engine's control surface: the setters of ISoundEngine and the further
// control interfaces. Each stores into the parameter block (the output
// processing reads it on its next block) and, when a graph has built an
// output processor, passes the change on to it.
#include <cmath>

#include "outputprocessor.h"
#include "soundengine.h"
#include "speakertypes.h"

namespace {

// The channels of the output an equaliser change reaches, by speaker type.
ULONG EqualizedChannels(ULONG speakerType) {
  switch (speakerType) {
    case kSpeakerTypeQuad:
    case kSpeakerTypeSurround:
    case kSpeakerTypeSixChannel:
      return 4;
    case kSpeakerType51:
      return 6;
    case kSpeakerType71:
      return 8;
    default:
      return 2;
  }
}

BOOLEAN AllFinite(std::initializer_list<float> values) {
  for (float v : values) {
    if (!std::isfinite(v)) return FALSE;
  }
  return TRUE;
}

float Clamp(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

LONG GainToDb1616(float gain) {
  // log10(g) * 20 * 65536, truncated toward zero. A gain of 0 (a speaker so
  // far that its distance overflows) counts as the smallest float, about
  // -897 dB: log10(0) has no LONG.
  constexpr float kSmallestGain = 1.40129846e-45f;
  return static_cast<LONG>(std::log10(gain > kSmallestGain ? gain : kSmallestGain) * 1310720.0f);
}

const LONG kAllOnes = kAllChanged;

}  // namespace

HRESULT CSoundEngine::SetMaxChannels(ULONG count) {
  if (m_bInitialized) return E_NOTIMPL;
  // The main bus and the output processor read 6- or 8-channel frames only.
  if (count != 6 && count != kEngineChannels) return E_INVALIDARG;
  m_MaxChannels = count;
  return S_OK;
}

HRESULT CSoundEngine::SetDither(ULONG on) {
  if (m_bInitialized) return E_FAIL;
  m_pParams->dither = static_cast<LONG>(on);
  return S_OK;
}

// --- Output-side setters ------------------------------------------------------------

HRESULT CSoundEngine::SetSpeakerGains(const LONG gains[8]) {
  if (gains == nullptr) return E_INVALIDARG;
  std::memcpy(m_pParams->channelVolume, gains, sizeof(m_pParams->channelVolume));
  m_pParams->channelVolumeDirty = kAllOnes;
  return S_OK;
}

HRESULT CSoundEngine::SetChannelMap(const LONG* map) {
  if (map == nullptr) return E_INVALIDARG;
  // Entries are plane numbers that the output stage indexes with.
  for (ULONG i = 0; i < m_MaxChannels; ++i) {
    if (map[i] < 0 || map[i] >= static_cast<LONG>(kEngineChannels)) return E_INVALIDARG;
  }
  std::memcpy(m_ChannelMap, map, m_MaxChannels * sizeof(LONG));
  ProcessorSetChannelMap(map);
  return S_OK;
}

HRESULT CSoundEngine::SetBassManagement(LONG mode, LONG enhancement) {
  m_pParams->bassMode = mode;
  m_pParams->bassEnhancement = enhancement;
  m_pParams->bassDirty |= kBassDirtyMode;
  return S_OK;
}

HRESULT CSoundEngine::SetBassCornerFrequency(LONG hz) {
  m_pParams->cornerFrequency = hz;
  m_pParams->bassDirty |= kBassDirtyCorner;
  return S_OK;
}

HRESULT CSoundEngine::GetOutputPeakLevels(SHORT* levels, ULONG count) {
  if (levels == nullptr && count != 0) return E_INVALIDARG;
  if (m_pOutputProcessor != nullptr) return ProcessorGetOutputPeakLevels(levels, count);
  for (ULONG i = 0; i < count; ++i) levels[i] = 0;
  return S_OK;
}

HRESULT CSoundEngine::SetDual2D(ULONG on) {
  if (on) {
    m_Configuration.Flags |= kConfigDual2D;
  } else {
    m_Configuration.Flags &= ~kConfigDual2D;
  }
  if (m_pParams != nullptr) {
    Dual2DParams group;
    m_pParams->GetDual2DParams(&group, kConsumerEngine);
    group.Enable = static_cast<LONG>(on);
    m_pParams->SetDual2DParams(&group);
    // The engine made this change itself; only the other consumers take it.
    m_pParams->dual2DDirty &= ~kConsumerEngine;
  }
  return S_OK;
}

HRESULT CSoundEngine::SetDual2DParams(const LONG params[3]) {
  if (params == nullptr) return E_INVALIDARG;
  Dual2DParams group = {params[0], params[1], params[2]};
  m_pParams->SetDual2DParams(&group);
  return S_OK;
}

HRESULT CSoundEngine::SetOutputOption(LONG word) {
  m_OutputOption = word;
  ProcessorStoreOutputFlag(word);
  return S_OK;
}

HRESULT CSoundEngine::SetOutputSampleFormat(LONG code) {
  // 0 16-bit, 1 24-bit, 2 to 5 32-bit; beyond that the output width is
  // undefined.
  if (code < 0 || code > 5) return E_INVALIDARG;
  m_pParams->sampleFormat = code;
  return S_OK;
}

HRESULT CSoundEngine::EnableEqMeters(ULONG on) {
  m_pParams->eqMetersEnable = static_cast<LONG>(on);
  return S_OK;
}

HRESULT CSoundEngine::GetEqMeters(LONG meters[10]) {
  if (meters == nullptr) return E_INVALIDARG;
  if (m_pParams->eqMetersEnable == 0) return E_FAIL;
  if (m_pOutputProcessor == nullptr) {
    for (ULONG i = 0; i < kEqBands; ++i) m_pParams->eqMeter[i] = kMinus96Db;
  }
  std::memcpy(meters, m_pParams->eqMeter, sizeof(m_pParams->eqMeter));
  return S_OK;
}

HRESULT CSoundEngine::SetMuteSubwoofer(ULONG on) {
  m_pParams->lfeMute = static_cast<LONG>(on);
  return S_OK;
}

HRESULT CSoundEngine::SetBassManagerBypass(ULONG on) {
  m_pParams->bassBypass = static_cast<LONG>(on);
  return S_OK;
}

HRESULT CSoundEngine::GetLibraryVersion(UCHAR record[128]) {
  if (record == nullptr) return E_INVALIDARG;
  std::memcpy(record, m_pParams->versionRecord, kVersionRecordBytes);
  return S_OK;
}

HRESULT CSoundEngine::SetDownmixBoost(ULONG on) {
  m_pParams->downmixBoost = static_cast<LONG>(on);
  return S_OK;
}

HRESULT CSoundEngine::SetMatrixDownmix(ULONG on) {
  m_pParams->matrixDownmix = static_cast<LONG>(on);
  return S_OK;
}

HRESULT CSoundEngine::SetDownmixMode(LONG flags) {
  m_pParams->downmixFlags = flags;
  return S_OK;
}

HRESULT CSoundEngine::EnableHighRateBus(ULONG on) {
  m_pParams->highRateBus = static_cast<LONG>(on);
  return S_OK;
}

HRESULT CSoundEngine::SetDistanceFactor(float factor) {
  if (!std::isfinite(factor)) return E_INVALIDARG;
  m_pParams->distanceFactor = factor;
  return S_OK;
}

// --- IEngineOptions, IReverbControl, IVoiceOption ----------------------------------------

HRESULT CSoundEngine::SetEngineOption1(LONG word) {
  m_EngineOptions[0] = word;
  return S_OK;
}

HRESULT CSoundEngine::SetEngineOption2(LONG word) {
  m_EngineOptions[1] = word;
  return S_OK;
}

HRESULT CSoundEngine::SetEngineOption3(LONG word) {
  m_EngineOptions[2] = word;
  return S_OK;
}

HRESULT CSoundEngine::SetListenerProperties(const I3DL2_LISTENERPROPERTIES* record, ULONG flags) {
  BOOLEAN given = (flags & 2) ? TRUE : FALSE;
  if (given) {
    if (record == nullptr) return E_INVALIDARG;
    const I3DL2_LISTENERPROPERTIES& r = *record;
    if (!AllFinite({r.flRoomRolloffFactor, r.flDecayTime, r.flDecayHFRatio, r.flReflectionsDelay, r.flReverbDelay,
                    r.flDiffusion, r.flDensity, r.flHFReference})) {
      return E_INVALIDARG;
    }
  }
  // The record is read by graph builds: it changes between them.
  AcquireConfiguration();
  m_bReverbLocked = (flags & 1) ? TRUE : FALSE;
  m_bReverbRecordGiven = given;
  if (given) {
    m_ReverbRecord = *record;
    m_bReverbDefaultsInUse = FALSE;
  } else {
    m_ReverbRecord = kI3dl2ListenerDefaults;
    m_bReverbDefaultsInUse = TRUE;
  }
  // The record is kept either way: without a graph (E_NOTIMPL) Init applies it.
  HRESULT hr = ApplyControlPanelReverb();
  ReleaseConfiguration();
  return hr;
}

HRESULT CSoundEngine::SetReverbLevel(LONG level, LONG level2) {
  m_pParams->reverbLevel = level;
  m_pParams->reverbLevel2 = level2;
  m_pParams->reverbChanged = 1;
  return S_OK;
}

HRESULT CSoundEngine::SetVoiceOption(ULONG flag) {
  m_VoiceOption = flag;
  return S_OK;
}

// --- ISpeakerPlacement ------------------------------------------------------------------

HRESULT CSoundEngine::EnableSpeakerPlacement(LONG mode) {
  m_pParams->SetSpeakerPlacementMode(mode);
  return S_OK;
}

VOID CSoundEngine::StorePlacementGain(ULONG internal, float gain) {
  m_pParams->speakerGain[internal] = gain;
  m_pParams->speakerGainDb[internal] = GainToDb1616(gain);
}

HRESULT CSoundEngine::SetSpeakerPosition(ULONG index, float x, float y, float z) {
  if (index >= kEngineChannels || !AllFinite({x, y, z})) return E_INVALIDARG;
  ULONG internal = kSpeakerIndexToInternal[index];
  // A speaker at the listener's head still needs a direction: straight
  // ahead. Only a position that is really there (all magnitudes tiny)
  // counts; a speaker behind and below keeps its place.
  if (std::fabs(x) < kPlacementEpsilon && std::fabs(y) < kPlacementEpsilon && std::fabs(z) < kPlacementEpsilon) {
    z = kPlacementEpsilon;
  }
  float d = std::sqrt(x * x + y * y + z * z);
  if (!(d >= kPlacementEpsilon)) d = kPlacementEpsilon;
  float azimuth = Clamp(std::atan2(x, z) * 57.2957763671875f, -180.0f, 180.0f);
  // Rounding can put |y| / d a hair above 1.
  float elevation = Clamp(std::asin(Clamp(y / d, -1.0f, 1.0f)) * 57.2957763671875f, -90.0f, 90.0f);
  float ratio = m_pParams->referenceDistance / d;
  float gain = ratio * ratio;
  if (!(gain <= kPlacementMaxGain)) gain = kPlacementMaxGain;
  m_pParams->speakerAzimuth[internal] = azimuth;
  m_pParams->speakerElevation[internal] = elevation;
  m_pParams->speakerDistance[internal] = d;
  StorePlacementGain(internal, gain);
  ProcessorSetChannelAzimuth(internal);
  return S_OK;
}

HRESULT CSoundEngine::SetReferenceDistance(float distance) {
  if (!std::isfinite(distance) || distance <= kPlacementEpsilon) return E_INVALIDARG;
  m_pParams->referenceDistance = distance;
  for (ULONG i = 0; i < kEngineChannels; ++i) {
    float sd = m_pParams->speakerDistance[i];
    float gain = kPlacementMaxGain;
    if (sd > kPlacementEpsilon) {
      float ratio = distance / sd;
      gain = ratio * ratio;
      if (!(gain <= kPlacementMaxGain)) gain = kPlacementMaxGain;
    }
    StorePlacementGain(i, gain);
    ProcessorSetChannelAzimuth(i);
  }
  return S_OK;
}

HRESULT CSoundEngine::GetSpeakerLevel(ULONG index, LONG* level) {
  if (index >= kEngineChannels || level == nullptr) return E_INVALIDARG;
  *level = m_pParams->speakerGainDb[kSpeakerIndexToInternal[index]];
  return S_OK;
}

// --- IChannelEqualizer --------------------------------------------------------------------

VOID CSoundEngine::RecomputeEqChannel(ULONG channel) {
  // The output boosts nothing on average: a positive mean comes off every
  // band. Summed wide, as ten extreme gains do not fit 32 bits.
  const LONG* bands = m_pParams->eqBandGain[channel];
  LONG* norm = m_pParams->eqBandGainNorm[channel];
  LONGLONG sum = 0;
  for (ULONG b = 0; b < kEqBands; ++b) sum += bands[b];
  LONGLONG mean = sum / 10;
  for (ULONG b = 0; b < kEqBands; ++b) {
    LONGLONG v = mean > 0 ? bands[b] - mean : bands[b];
    if (v < INT32_MIN) v = INT32_MIN;
    norm[b] = static_cast<LONG>(v);
  }
}

HRESULT CSoundEngine::EnableEqualizer(ULONG on) {
  m_pParams->eqEnable = static_cast<LONG>(on);
  return S_OK;
}

HRESULT CSoundEngine::SetBandGainAllChannels(ULONG band, LONG gain) {
  if (band >= kEqBands) return E_INVALIDARG;
  for (ULONG ch = 0; ch < kEngineChannels; ++ch) {
    m_pParams->eqBandGain[ch][band] = gain;
    RecomputeEqChannel(ch);
  }
  ULONG n = EqualizedChannels(GetSpeakerType());
  m_pParams->eqDirty |= static_cast<LONG>((1u << n) - 1);
  return S_OK;
}

HRESULT CSoundEngine::SetBandGain(ULONG channel, ULONG band, LONG gain) {
  if (channel >= kEngineChannels || band >= kEqBands) return E_INVALIDARG;
  m_pParams->eqBandGain[channel][band] = gain;
  RecomputeEqChannel(channel);
  m_pParams->eqDirty |= static_cast<LONG>(1u << channel);
  return S_OK;
}

// --- IKaraokeControl ------------------------------------------------------------------------

HRESULT CSoundEngine::EnableKaraoke(ULONG on) {
  m_pParams->karaoke = static_cast<LONG>(on);
  m_pParams->karaokeDirty |= kKaraokeDirtySwitch;
  return S_OK;
}

HRESULT CSoundEngine::EnableKeyShift(ULONG on) {
  m_pParams->keyShift = static_cast<LONG>(on);
  m_pParams->karaokeDirty |= kKaraokeDirtyKeyShift;
  return S_OK;
}

HRESULT CSoundEngine::SetKeyShiftLevel(LONG level) {
  m_pParams->keyShiftSemitones = level;
  m_pParams->karaokeDirty |= kKaraokeDirtyKeyShiftLevel;
  return S_OK;
}

HRESULT CSoundEngine::EnableVocalCancel(ULONG on) {
  m_pParams->vocalCancel = static_cast<LONG>(on);
  m_pParams->karaokeDirty |= kKaraokeDirtyVocalCancel;
  return S_OK;
}

HRESULT CSoundEngine::SetVocalCancelLevel(LONG level) {
  m_pParams->vocalCancelLevel = level;
  m_pParams->karaokeDirty |= kKaraokeDirtyVocalCancelLevel;
  return S_OK;
}

// --- IMatrixDecoderControl, virtualisers, ISubbandUpmixControl ---------------------------

HRESULT CSoundEngine::SetMatrixDecoder(LONG record[5]) {
  if (record == nullptr) return E_INVALIDARG;
  MatrixDecoderParams group = {record[0], record[1], record[2], record[3], record[4]};
  m_pParams->SetMatrixDecoderParams(&group);
  record[2] = group.Dimension;
  record[3] = group.CentreWidth;
  record[4] = group.Panorama;
  return S_OK;
}

HRESULT CSoundEngine::GetMatrixDecoder(LONG record[5]) {
  if (record == nullptr) return E_INVALIDARG;
  MatrixDecoderParams group;
  m_pParams->GetMatrixDecoderParams(&group, 0);
  record[0] = group.Enable;
  record[1] = group.Mode;
  record[2] = group.Dimension;
  record[3] = group.CentreWidth;
  record[4] = group.Panorama;
  return S_OK;
}

HRESULT CSoundEngine::EnableHeadphoneVirtualizer(ULONG on) {
  // Without a graph (no stream has started the engine yet, as when the
  // driver restores the saved switch at start) the switch is kept for the
  // output processor's Init, which turns the convolver on from it.
  // Without the coefficient table the virtualiser cannot run: the switch is
  // refused, as the output processor would refuse it, and not kept.
  if (m_pOutputProcessor == nullptr) {
    if (on != 0 && m_pCoefficientTable == nullptr) return E_OUTOFMEMORY;
    m_pParams->SetHeadphoneVirtualizerEnable(static_cast<LONG>(on));
    return S_OK;
  }
  if (GetSpeakerType() != kSpeakerTypeHeadphones) return S_OK;
  if (!ProcessorEnableHeadphoneConvolver(on)) return E_OUTOFMEMORY;
  m_pParams->SetHeadphoneVirtualizerEnable(static_cast<LONG>(on));
  return S_OK;
}

HRESULT CSoundEngine::SetHeadphoneVirtualizerLevel(LONG level) {
  m_pParams->SetHeadphoneVirtualizerLevel(level);
  if (m_pOutputProcessor != nullptr && GetSpeakerType() == kSpeakerTypeHeadphones) ProcessorSetHeadphoneConvolverLevel(level);
  return S_OK;
}

HRESULT CSoundEngine::EnableStereoVirtualizer(ULONG on) {
  // Without a graph (no stream has started the engine yet, as when the
  // driver restores the saved switch at start) the switch is kept for the
  // output processor's Init, which turns the convolver on from it.
  if (m_pOutputProcessor == nullptr) {
    if (on != 0 && m_pCoefficientTable == nullptr) return E_OUTOFMEMORY;  // as the headphone switch
    m_pParams->SetStereoVirtualizerEnable(static_cast<LONG>(on));
    return S_OK;
  }
  if (GetSpeakerType() != kSpeakerTypeStereo) return S_OK;
  if (!ProcessorEnableHeadphoneConvolver(on)) return E_OUTOFMEMORY;
  m_pParams->SetStereoVirtualizerEnable(static_cast<LONG>(on));
  return S_OK;
}

HRESULT CSoundEngine::SetStereoVirtualizerLevel(LONG level) {
  m_pParams->SetStereoVirtualizerLevel(level);
  if (m_pOutputProcessor != nullptr && GetSpeakerType() == kSpeakerTypeStereo) ProcessorSetHeadphoneConvolverLevel(level);
  return S_OK;
}

HRESULT CSoundEngine::EnableRoomVirtualizer(ULONG on) {
  m_pParams->roomVirtualizer = static_cast<LONG>(on);
  m_pParams->roomChanged = 1;
  return S_OK;
}

HRESULT CSoundEngine::SetRoomVirtualizerPreset(LONG index) {
  m_pParams->roomPreset = index;
  m_pParams->roomChanged = 1;
  return S_OK;
}

HRESULT CSoundEngine::SetRoomVirtualizerEnvironment(LONG index) {
  m_pParams->roomEnvironment = index < 0 ? -1 : index;
  m_pParams->roomChanged = 1;
  return S_OK;
}

HRESULT CSoundEngine::SetUpmixParams(const LONG record[4]) {
  if (record == nullptr) return E_INVALIDARG;
  SubbandUpmixParams group;
  group.Enable = record[0];
  group.Type = record[1];
  std::memcpy(&group.Level, &record[2], sizeof(float));
  group.Preset = record[3];
  if (!std::isfinite(group.Level)) return E_INVALIDARG;
  m_pParams->SetSubbandUpmixParams(&group);
  return S_OK;
}

HRESULT CSoundEngine::SetUpmixOption(LONG word) {
  m_pParams->subbandUpmixOption = word;
  return S_OK;
}

// --- IBassManagement, ILevellerControl ----------------------------------------------------

HRESULT CSoundEngine::SetSpeakerSize(ULONG index, LONG large) {
  if (index >= kEngineChannels) return E_INVALIDARG;
  m_pParams->speakerSize[index] = large;
  m_pParams->bassDirty |= kBassDirtySizes;
  return S_OK;
}

HRESULT CSoundEngine::SetSpeakerCompensation(LONG on) {
  m_pParams->speakerCompensation = on;
  m_pParams->bassDirty |= kBassDirtyCompensation;
  return S_OK;
}

HRESULT CSoundEngine::SetSpeakerValues(ULONG index, float a, float b) {
  if (index >= kEngineChannels || !AllFinite({a, b})) return E_INVALIDARG;
  ULONG internal = kSpeakerIndexToInternal[index];
  m_pParams->speakerValueA[internal] = a;
  m_pParams->speakerValueB[internal] = b;
  m_pParams->bassDirty |= kBassDirtyValues;
  return S_OK;
}

HRESULT CSoundEngine::SetSpeakerDelays(LONG centreMs, LONG sideMs, LONG backMs) {
  m_pParams->centreDelayMs = centreMs;
  m_pParams->sidePairDelayMs = sideMs;
  m_pParams->backPairDelayMs = backMs;
  m_pParams->bassDirty |= kBassDirtyDelays;
  return S_OK;
}

HRESULT CSoundEngine::EnableLeveller(ULONG on) {
  m_pParams->levellerEnable = static_cast<LONG>(on);
  ProcessorSetLevellerEnable(on);
  return S_OK;
}

HRESULT CSoundEngine::SetOutputLevel(LONG level) {
  m_pParams->levellerTarget = level;
  m_pParams->channelVolumeDirty = kAllOnes;
  return S_OK;
}

// --- The output post-processor's side -------------------------------------------------------
// The graph build creates the processor; until it does, each setter's
// processor step has nothing to reach and the stored value waits in the
// parameter block for the next build.

VOID CSoundEngine::ProcessorSetChannelMap(const LONG* map) {
  // The engine's own copy: its entries were checked, and those beyond the
  // bus's channels keep the defaults.
  if (m_pOutputProcessor != nullptr && map != nullptr) m_pOutputProcessor->SetChannelMap(m_ChannelMap);
}
BOOLEAN CSoundEngine::ProcessorEnableHeadphoneConvolver(ULONG on) {
  return m_pOutputProcessor != nullptr ? m_pOutputProcessor->EnableHeadphoneConvolver(on) : FALSE;
}
VOID CSoundEngine::ProcessorSetHeadphoneConvolverLevel(LONG level) {
  if (m_pOutputProcessor != nullptr) m_pOutputProcessor->SetHeadphoneConvolverLevel(level);
}
VOID CSoundEngine::ProcessorSetLevellerEnable(ULONG on) {
  if (m_pOutputProcessor != nullptr) m_pOutputProcessor->SetLevellerEnable(on);
}
VOID CSoundEngine::ProcessorStoreOutputFlag(LONG word) {
  if (m_pOutputProcessor != nullptr) m_pOutputProcessor->StoreOutputFlag(word);
}
VOID CSoundEngine::ProcessorSetChannelAzimuth(ULONG internal) {
  if (m_pOutputProcessor == nullptr || internal >= kEngineChannels) return;
  m_pOutputProcessor->SetChannelAzimuth(internal, m_pParams->speakerAzimuth[internal],
                                        m_pParams->speakerElevation[internal], m_pParams->speakerGain[internal]);
}
HRESULT CSoundEngine::ProcessorGetOutputPeakLevels(SHORT* levels, ULONG count) {
  return m_pOutputProcessor != nullptr ? m_pOutputProcessor->GetOutputPeakLevels(levels, count) : E_NOTIMPL;
}
