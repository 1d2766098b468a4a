// The engine's parameter block: every output-side setting, written by the
// engine's control interfaces at PASSIVE_LEVEL and polled once per block by
// the output chain. The change marks tell each reader what it has not yet
// taken; the block needs no lock because the service pass skips the tick
// while the configuration mutex is held.
#pragma once

#include "wdm.h"

class CSoundEngine;

// Bits of the per-consumer masks (matrix decoder, subband upmix, Dual2D,
// placement, channel volume): a setter sets the whole mask, each consumer
// clears only its own bit, so each sees every change once.
inline constexpr LONG kConsumerEngine = 0x01;
inline constexpr LONG kConsumerStereoUpmix = 0x02;
inline constexpr LONG kConsumerExpansionUpmix = 0x04;
inline constexpr LONG kConsumerOutputProcessor = 0x08;
inline constexpr LONG kAllChanged = -1;

// Bits of bassDirty.
inline constexpr LONG kBassDirtyMode = 0x01;
inline constexpr LONG kBassDirtyCorner = 0x02;
inline constexpr LONG kBassDirtySizes = 0x04;
inline constexpr LONG kBassDirtyValues = 0x08;
inline constexpr LONG kBassDirtyCompensation = 0x10;
inline constexpr LONG kBassDirtyDelays = 0x20;

// Bits of karaokeDirty.
inline constexpr LONG kKaraokeDirtySwitch = 0x01;
inline constexpr LONG kKaraokeDirtyKeyShift = 0x02;
inline constexpr LONG kKaraokeDirtyKeyShiftLevel = 0x04;
inline constexpr LONG kKaraokeDirtyVocalCancel = 0x08;
inline constexpr LONG kKaraokeDirtyVocalCancelLevel = 0x10;

inline constexpr ULONG kEngineChannels = 8;
inline constexpr ULONG kEqBands = 10;
inline constexpr LONG kMinus96Db = -96 * 65536;  // 0xFFA00000
inline constexpr ULONG kVersionRecordBytes = 128;

// The group records the accessors copy whole.
struct Dual2DParams {
  LONG Enable;
  LONG FrontShare;   // 0..14
  LONG CentreShare;  // 0..7
};
struct MatrixDecoderParams {
  LONG Enable;
  LONG Mode;         // 0..10
  LONG Dimension;    // 0..14
  LONG CentreWidth;  // 0..7
  LONG Panorama;
};
struct SubbandUpmixParams {
  LONG Enable;
  LONG Type;
  float Level;
  LONG Preset;  // 0..14
};
static_assert(sizeof(Dual2DParams) == 12 && sizeof(MatrixDecoderParams) == 20 && sizeof(SubbandUpmixParams) == 16,
              "the group records are whole 32-bit words");

class CEngineParams {
 public:
  explicit CEngineParams(CSoundEngine* owner);
  CEngineParams(const CEngineParams&) = delete;
  CEngineParams& operator=(const CEngineParams&) = delete;

  // The block lives in an engine block of its own.
  static void* operator new(size_t size) noexcept;
  static void operator delete(void* p) noexcept;
  // The teardown before the engine frees the block: nothing to undo.
  VOID NoOpCleanup() {}

  // --- Accessors: 1 on success, 0 for a null record --------------------------------
  BOOLEAN IsDual2DDirty(LONG bits) const { return (bits & dual2DDirty) != 0; }
  BOOLEAN GetDual2DParams(Dual2DParams* out, LONG bits);
  BOOLEAN SetDual2DParams(const Dual2DParams* in);
  BOOLEAN IsMatrixDecoderDirty(LONG bits) const { return (bits & matrixDecoderDirty) != 0; }
  BOOLEAN GetMatrixDecoderParams(MatrixDecoderParams* out, LONG bits);
  // Stores the words without bit 31 and marks the caller's record: mode 3
  // sets bit 31 of its dimension, centre-width and panorama words, mode 2
  // clears it, any other mode leaves the record as it is.
  BOOLEAN SetMatrixDecoderParams(MatrixDecoderParams* inOut);
  BOOLEAN IsSubbandUpmixDirty(LONG bits) const { return (bits & subbandUpmixDirty) != 0; }
  BOOLEAN GetSubbandUpmixParams(SubbandUpmixParams* out, LONG bits);
  BOOLEAN SetSubbandUpmixParams(const SubbandUpmixParams* in);
  VOID SetHeadphoneVirtualizerEnable(LONG value) { headphoneVirtualizer = value; }
  VOID SetStereoVirtualizerEnable(LONG value) { stereoVirtualizer = value; }
  VOID SetHeadphoneVirtualizerLevel(LONG value) { headphoneLevel = value; }
  VOID SetStereoVirtualizerLevel(LONG value) { stereoLevel = value; }
  VOID StoreEqMeters(const LONG meters[kEqBands]);

  // The bass manager's takes: each clears its own bit of bassDirty.
  VOID GetBassSwitches(LONG out[2]);
  LONG GetBassCornerFrequency();
  LONG* GetSpeakerSizes();
  VOID GetSpeakerFloatPairs(float** valuesA, float** valuesB);
  LONG GetSpeakerCompensation();
  VOID GetSpeakerDelays(LONG out[3]);  // centre, back pair, side pair

  VOID SetSpeakerPlacementMode(LONG value);
  LONG GetSpeakerPlacementMode(LONG bits);
  // The volumes' address always; 0 when nothing changed, else clears `bits`
  // and returns 1.
  BOOLEAN GetChannelVolumes(LONG** out, LONG bits);

  // --- Predicates on the current speaker type ---------------------------------------
  BOOLEAN IsHeadphoneVirtualizerActive() const;
  BOOLEAN IsStereoVirtualizerActive() const;
  BOOLEAN IsAnyVirtualizerActive() const;
  BOOLEAN IsDownmixToSurround() const;
  BOOLEAN IsDownmixToStereo() const;
  BOOLEAN IsMatrixDecoderActive() const;
  BOOLEAN IsSubbandUpmixActive() const;
  BOOLEAN IsKeyShiftOn() const { return keyShift != 0 && karaoke != 0; }
  BOOLEAN IsVocalCancelOn() const { return vocalCancel != 0 && karaoke != 0; }

  // --- Fields, in the block's order -------------------------------------------------
  // Reverb level, taken by the engine's reverb node.
  LONG reverbLevel;
  LONG reverbLevel2;
  LONG reverbChanged;

  CSoundEngine* engine;
  LONG speakerType;

  // Bass management (per-field mask bassDirty).
  LONG bassMode;
  LONG bassEnhancement;
  LONG speakerCompensation;
  LONG speakerSize[kEngineChannels];  // plane order
  LONG cornerFrequency;
  LONG bassDirty;
  float speakerValueA[kEngineChannels];
  float speakerValueB[kEngineChannels];
  LONG centreDelayMs;
  LONG backPairDelayMs;
  LONG sidePairDelayMs;

  // Upmix groups (per-consumer masks).
  LONG matrixDecoderDirty;
  LONG subbandUpmixDirty;
  LONG dual2DDirty;
  LONG subbandUpmixOption;
  LONG matrixEnable;
  LONG matrixMode;
  LONG matrixDimension;
  LONG matrixCentreWidth;
  LONG matrixPanorama;
  LONG dual2DEnable;
  LONG dual2DFrontShare;
  LONG dual2DCentreShare;
  LONG subbandEnable;
  LONG subbandType;
  float subbandLevel;
  LONG subbandPreset;

  // Downmix and virtualiser switches.
  LONG downmixBoost;
  LONG matrixDownmix;
  LONG headphoneVirtualizer;
  LONG headphoneLevel;
  LONG stereoVirtualizer;
  LONG stereoLevel;
  LONG sampleFormat;

  // Equaliser (per-channel mask eqDirty).
  LONG eqEnable;
  LONG eqBandGain[kEngineChannels][kEqBands];
  LONG eqBandGainNorm[kEngineChannels][kEqBands];
  LONG eqMetersEnable;
  LONG eqMeter[kEqBands];
  LONG eqDirty;
  LONG threeDQuad;  // 3D voices pan over front and back; never changed

  // Room virtualiser (change flag roomChanged).
  LONG roomVirtualizer;
  LONG roomReserved;
  LONG roomPreset;
  LONG roomChanged;
  LONG roomEnvironment;  // the room reverb's environment, or -1 for the preset's values alone

  // Speaker placement, by placement index 0 FL, 1 FR, 2 BL, 3 BR, 4 C,
  // 5 SL, 6 SR, 7 LFE.
  LONG placementMode;
  float referenceDistance;
  float speakerAzimuth[kEngineChannels];
  float speakerElevation[kEngineChannels];
  float speakerDistance[kEngineChannels];
  float speakerGain[kEngineChannels];
  LONG speakerGainDb[kEngineChannels];
  LONG placementDirty;

  // Karaoke (per-field mask karaokeDirty).
  LONG karaokeDirty;
  LONG karaoke;
  LONG keyShift;
  LONG vocalCancel;
  LONG karaokeReserved;
  LONG keyShiftSemitones;
  LONG vocalCancelLevel;

  // Voice echo, leveller, peaks and output switches.
  LONG echoLevel;
  LONG levellerTarget;
  LONG levellerEnable;
  float levellerGain;
  SHORT outputPeak[kEngineChannels];
  LONG channelVolumeDirty;
  LONG downmixFlags;
  LONG bassBypass;
  LONG dither;
  LONG lfeMute;
  LONG highRateBus;
  LONG channelVolume[kEngineChannels];
  LONG maxRateIndex;
  LONG latencyMs;
  UCHAR versionRecord[kVersionRecordBytes];
  float distanceFactor;
};

static_assert(sizeof(CEngineParams::versionRecord) == kVersionRecordBytes, "the control panel reads 128 bytes");

// The placement defaults (degrees), by placement index.
extern const float kDefaultSpeakerAzimuth[kEngineChannels];
