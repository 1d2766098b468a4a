#include "engineparams.h"

#include "speakertypes.h"

#include "alignednew.h"

const float kDefaultSpeakerAzimuth[kEngineChannels] = {-45.0f, 45.0f, -135.0f, 135.0f, 0.0f, -165.0f, 165.0f, 90.0f};

namespace {

// Version texts of the engine library: each a zero-terminated text in its
// own zero-padded field.
struct VersionField {
  ULONG Offset;
  ULONG Size;
  PCSTR Text;
};
const VersionField kVersionFields[] = {
    {0, 20, "1075.4.0.0"},
    {20, 40, "(C) The kt540 sound engine team."},
    {60, 20, "x86 32-bit"},
    {80, 12, "1.1.3"},
    {92, 12, "1.1.3"},
    {104, 12, "1.1.4"},
    {116, 12, "1.0.1"},
};

VOID FillVersionRecord(UCHAR record[kVersionRecordBytes]) {
  std::memset(record, 0, kVersionRecordBytes);
  for (const VersionField& field : kVersionFields) {
    SIZE_T length = std::strlen(field.Text);
    if (length >= field.Size) length = field.Size - 1;
    std::memcpy(record + field.Offset, field.Text, length);
  }
}

const SpeakerTypeRow* RowOf(LONG type) { return type < 0 ? nullptr : FindSpeakerType(static_cast<ULONG>(type)); }

SpeakerVirtualizer VirtualizerOf(LONG type) {
  const SpeakerTypeRow* row = RowOf(type);
  return row == nullptr ? SpeakerVirtualizer::None : row->Virtualizer;
}

BOOLEAN IsFrontPair(LONG type) {
  const SpeakerTypeRow* row = RowOf(type);
  return row != nullptr && row->FrontPair;
}

}  // namespace

void* CEngineParams::operator new(size_t size) noexcept { return AlignedNewTagged(size, kEnginePoolTag); }
void CEngineParams::operator delete(void* p) noexcept { AlignedDelete(p); }

CEngineParams::CEngineParams(CSoundEngine* owner) {
  reverbLevel = 0;
  reverbLevel2 = 0;
  // The first reverb pass applies the level whether or not anyone set it.
  reverbChanged = 1;
  engine = owner;
  speakerType = 4;

  bassMode = 0;
  bassEnhancement = 0;
  speakerCompensation = 0;
  for (ULONG i = 0; i < kEngineChannels; ++i) speakerSize[i] = i < 2 ? 1 : 0;
  cornerFrequency = 100;
  bassDirty = 0x37;  // everything but the per-speaker values, which nobody has set
  for (ULONG i = 0; i < kEngineChannels; ++i) {
    speakerValueA[i] = 0.0f;
    speakerValueB[i] = 0.0f;
  }
  centreDelayMs = 0;
  backPairDelayMs = 0;
  sidePairDelayMs = 0;

  matrixDecoderDirty = kAllChanged;
  subbandUpmixDirty = kAllChanged;
  dual2DDirty = kAllChanged;
  subbandUpmixOption = 1;
  matrixEnable = 0;
  matrixMode = 2;
  matrixDimension = 7;
  matrixCentreWidth = 3;
  matrixPanorama = 0;
  dual2DEnable = 1;
  dual2DFrontShare = 7;
  dual2DCentreShare = 3;
  subbandEnable = 0;
  subbandType = 1;
  subbandLevel = 0.5f;
  subbandPreset = 7;  // what the upmix control object sets at start

  downmixBoost = 0;
  matrixDownmix = 0;
  headphoneVirtualizer = 0;
  headphoneLevel = 1;
  stereoVirtualizer = 0;
  stereoLevel = 4;
  sampleFormat = 0;

  eqEnable = 0;
  std::memset(eqBandGain, 0, sizeof(eqBandGain));
  std::memset(eqBandGainNorm, 0, sizeof(eqBandGainNorm));
  eqMetersEnable = 0;
  for (ULONG i = 0; i < kEqBands; ++i) eqMeter[i] = kMinus96Db;
  eqDirty = 0;
  threeDQuad = 1;

  roomVirtualizer = 0;
  roomReserved = kAllChanged;
  roomPreset = 0;
  roomChanged = 1;
  roomEnvironment = -1;

  placementMode = 0;
  referenceDistance = 1.0f;
  for (ULONG i = 0; i < kEngineChannels; ++i) {
    speakerAzimuth[i] = kDefaultSpeakerAzimuth[i];
    speakerElevation[i] = 0.0f;
    speakerDistance[i] = 1.0f;
    speakerGain[i] = 1.0f;
    speakerGainDb[i] = 0;
  }
  placementDirty = kAllChanged;

  karaokeDirty = 0x1F;
  karaoke = 1;
  keyShift = 0;
  vocalCancel = 0;
  karaokeReserved = 1;
  keyShiftSemitones = 2;
  vocalCancelLevel = 0;

  echoLevel = 0x7FFF;
  levellerTarget = 0;
  levellerEnable = 0;
  levellerGain = 1.0f;
  for (ULONG i = 0; i < kEngineChannels; ++i) outputPeak[i] = 0;
  channelVolumeDirty = kAllChanged;
  downmixFlags = 0;
  bassBypass = 0;
  dither = 0;
  lfeMute = 0;
  highRateBus = 0;
  for (ULONG i = 0; i < kEngineChannels; ++i) channelVolume[i] = 0;
  // Configure writes both before anything reads them; these are its values
  // for the driver's maximum rate and latency.
  maxRateIndex = 4;
  latencyMs = 30;
  FillVersionRecord(versionRecord);
  distanceFactor = 1.0f;
}

BOOLEAN CEngineParams::GetDual2DParams(Dual2DParams* out, LONG bits) {
  if (out == nullptr) return FALSE;
  out->Enable = dual2DEnable;
  out->FrontShare = dual2DFrontShare;
  out->CentreShare = dual2DCentreShare;
  dual2DDirty &= ~bits;
  return TRUE;
}

BOOLEAN CEngineParams::SetDual2DParams(const Dual2DParams* in) {
  if (in == nullptr) return FALSE;
  dual2DEnable = in->Enable;
  dual2DFrontShare = in->FrontShare;
  dual2DCentreShare = in->CentreShare;
  dual2DDirty = kAllChanged;
  return TRUE;
}

BOOLEAN CEngineParams::GetMatrixDecoderParams(MatrixDecoderParams* out, LONG bits) {
  if (out == nullptr) return FALSE;
  out->Enable = matrixEnable;
  out->Mode = matrixMode;
  out->Dimension = matrixDimension;
  out->CentreWidth = matrixCentreWidth;
  out->Panorama = matrixPanorama;
  matrixDecoderDirty &= ~bits;
  return TRUE;
}

BOOLEAN CEngineParams::SetMatrixDecoderParams(MatrixDecoderParams* inOut) {
  if (inOut == nullptr) return FALSE;
  constexpr LONG kValue = 0x7FFFFFFF;
  constexpr LONG kMark = static_cast<LONG>(0x80000000u);
  matrixEnable = inOut->Enable & kValue;
  matrixMode = inOut->Mode & kValue;
  matrixDimension = inOut->Dimension & kValue;
  matrixCentreWidth = inOut->CentreWidth & kValue;
  matrixPanorama = inOut->Panorama & kValue;
  // Bit 31 tells the control panel which words the mode leaves free.
  if (inOut->Mode == 3) {
    inOut->Dimension |= kMark;
    inOut->CentreWidth |= kMark;
    inOut->Panorama |= kMark;
  } else if (inOut->Mode == 2) {
    inOut->Dimension &= kValue;
    inOut->CentreWidth &= kValue;
    inOut->Panorama &= kValue;
  }
  matrixDecoderDirty = kAllChanged;
  return TRUE;
}

BOOLEAN CEngineParams::GetSubbandUpmixParams(SubbandUpmixParams* out, LONG bits) {
  if (out == nullptr) return FALSE;
  out->Enable = subbandEnable;
  out->Type = subbandType;
  out->Level = subbandLevel;
  out->Preset = subbandPreset;
  subbandUpmixDirty &= ~bits;
  return TRUE;
}

BOOLEAN CEngineParams::SetSubbandUpmixParams(const SubbandUpmixParams* in) {
  if (in == nullptr) return FALSE;
  subbandEnable = in->Enable;
  subbandType = in->Type;
  subbandLevel = in->Level;
  subbandPreset = in->Preset;
  subbandUpmixDirty = kAllChanged;
  return TRUE;
}

VOID CEngineParams::StoreEqMeters(const LONG meters[kEqBands]) { std::memcpy(eqMeter, meters, sizeof(eqMeter)); }

VOID CEngineParams::GetBassSwitches(LONG out[2]) {
  out[0] = bassMode;
  out[1] = bassEnhancement;
  bassDirty &= ~kBassDirtyMode;
}

LONG CEngineParams::GetBassCornerFrequency() {
  bassDirty &= ~kBassDirtyCorner;
  return cornerFrequency;
}

LONG* CEngineParams::GetSpeakerSizes() {
  bassDirty &= ~kBassDirtySizes;
  return speakerSize;
}

VOID CEngineParams::GetSpeakerFloatPairs(float** valuesA, float** valuesB) {
  *valuesA = speakerValueA;
  *valuesB = speakerValueB;
  bassDirty &= ~kBassDirtyValues;
}

LONG CEngineParams::GetSpeakerCompensation() {
  bassDirty &= ~kBassDirtyCompensation;
  return speakerCompensation;
}

VOID CEngineParams::GetSpeakerDelays(LONG out[3]) {
  out[0] = centreDelayMs;
  out[1] = backPairDelayMs;
  out[2] = sidePairDelayMs;
  bassDirty &= ~kBassDirtyDelays;
}

VOID CEngineParams::SetSpeakerPlacementMode(LONG value) {
  placementMode = value;
  placementDirty = kAllChanged;
}

LONG CEngineParams::GetSpeakerPlacementMode(LONG bits) {
  if (placementDirty != 0) placementDirty &= ~bits;
  return placementMode;
}

BOOLEAN CEngineParams::GetChannelVolumes(LONG** out, LONG bits) {
  *out = channelVolume;
  if (channelVolumeDirty == 0) return FALSE;
  channelVolumeDirty &= ~bits;
  return TRUE;
}

BOOLEAN CEngineParams::IsHeadphoneVirtualizerActive() const {
  return VirtualizerOf(speakerType) == SpeakerVirtualizer::Headphone && headphoneVirtualizer != 0;
}

BOOLEAN CEngineParams::IsStereoVirtualizerActive() const {
  return VirtualizerOf(speakerType) == SpeakerVirtualizer::Stereo && stereoVirtualizer != 0;
}

BOOLEAN CEngineParams::IsAnyVirtualizerActive() const {
  // The room switch counts only where a virtualiser could run.
  if (VirtualizerOf(speakerType) == SpeakerVirtualizer::None) return FALSE;
  return IsHeadphoneVirtualizerActive() || IsStereoVirtualizerActive() || roomVirtualizer != 0;
}

BOOLEAN CEngineParams::IsDownmixToSurround() const {
  if (downmixFlags != 1) return FALSE;
  const SpeakerTypeRow* row = RowOf(speakerType);
  if (row == nullptr) return FALSE;
  if (row->Fold == SpeakerFold::Quad || row->Fold == SpeakerFold::SurroundPair) return TRUE;
  return row->FrontPair && (IsHeadphoneVirtualizerActive() || IsStereoVirtualizerActive());
}

BOOLEAN CEngineParams::IsDownmixToStereo() const {
  if (downmixFlags != 1) return FALSE;
  return IsFrontPair(speakerType) && !IsHeadphoneVirtualizerActive() && !IsStereoVirtualizerActive();
}

namespace {

// Upmixing applies to speakers beyond a stereo pair, or to a pair that a
// virtualiser turns into more.
BOOLEAN UpmixTypeAllows(const CEngineParams& p) {
  if (!IsFrontPair(p.speakerType)) return TRUE;
  if (p.IsHeadphoneVirtualizerActive() || p.IsStereoVirtualizerActive()) return TRUE;
  return p.roomVirtualizer != 0;
}

}  // namespace

BOOLEAN CEngineParams::IsMatrixDecoderActive() const { return matrixEnable != 0 && UpmixTypeAllows(*this); }

BOOLEAN CEngineParams::IsSubbandUpmixActive() const { return subbandEnable != 0 && UpmixTypeAllows(*this); }
