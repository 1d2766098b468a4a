// Active matrix surround decoding of a stereo pair: the direction in which
// the signal is dominant steers a 2 x 5 matrix (up to seven outputs), with
// the surround delays and 80 Hz crossovers of the output layout. The
// stereo upmix stage decodes the engine's stereo mix with it.
#pragma once

#include "wdm.h"
#include "crossoverfilter.h"

class CEngineContext;
class CEngineParams;

namespace matrix_decoder {
inline constexpr ULONG kBlockFrames = 128;
inline constexpr ULONG kStepFrames = 8;
inline constexpr ULONG kChannels = 8;  // L, C, R, LS, RS, LFE, BL, BR
inline constexpr ULONG kDelayLine = 1088;  // 20 ms at 48000 Hz plus a block
inline constexpr ULONG kAudioRing = 2048;
inline constexpr USHORT kResetMarker = 2097;
inline constexpr LONG kMaxMode = 10;
inline constexpr LONG kMaxDimension = 14;
inline constexpr LONG kMaxCentreWidth = 7;
inline constexpr double kRestingCancel = 0.06961370028;  // ExpLevel(-0.24)

// The level helpers of the steering: about log2(x) / 16 in [-1, 0], and its inverse.
double LogLevel(double x);
double ExpLevel(double a);
double ShapeSteering(double x);

struct RateRecord {
  double surroundLowpass[5];   // a1, a2, b0, b1, b2
  double detectorLowpass[5];
  double detectorEmphasis[5];
  double surroundShelf[3];     // a1, b0, b1
  double envelopeNew, envelopeOld;
  double steeringNew, steeringOld;
  double balanceStep;
  LONG holdCount;
  LONG audioDelay;  // interleaved samples
};
const RateRecord& RateRecordOf(ULONG rateIndex);
}  // namespace matrix_decoder

class CMatrixDecoder {
 public:
  explicit CMatrixDecoder(CEngineContext* engine);
  ~CMatrixDecoder() { Free(); }
  CMatrixDecoder(const CMatrixDecoder&) = delete;
  CMatrixDecoder& operator=(const CMatrixDecoder&) = delete;

  static void* operator new(size_t size) noexcept;
  static void operator delete(void* p) noexcept;

  // 1, or 0 when the stereo decoder's crossovers cannot be had.
  BOOLEAN Init(ULONG layout, ULONG isExpansion, ULONG rate);
  BOOLEAN SetEnable(ULONG on);
  BOOLEAN SetMode(LONG mode);
  BOOLEAN SetDimension(LONG dimension);
  BOOLEAN SetCentreWidth(LONG width);
  BOOLEAN SetPanorama(LONG on);
  BOOLEAN SetPreset(const LONG words[4]);
  // One block of `frames` (128) frames, in and out as plane tables: the
  // engine's planes (stereo decoder) or the back pair and the delay heads
  // (expansion decoder).
  BOOLEAN Process(float* const* in, float* const* out, ULONG frames, ULONG isExpansion);
  // 0: clear the reset marker (1); 10: one frame record (512); else -1.
  LONG Command(ULONG command, ULONG word1, ULONG word2, ULONG steps);
  VOID Free();

  USHORT GetControlWord1() const;
  USHORT GetControlWord2() const;
  LONG GetMode() const { return m_Mode; }
  LONG GetDimension() const { return m_Dimension; }
  LONG GetCentreWidth() const { return m_CentreWidth; }
  LONG GetPanorama() const { return m_Panorama; }
  USHORT GetResetMarker() const { return m_ResetMarker; }
  double GetInputGainLeft() const { return m_InputGainL; }
  double GetCancel(ULONG i) const { return m_Cancel[i]; }
  double GetSteering(ULONG i) const { return i == 0 ? m_SteerLR : m_SteerFB; }
  // The last block's decoded outputs on the ±1 scale, before the output
  // mapping: 0 L, 1 C, 2 R, 3 LS, 4 RS, 5 LFE, 6 BL, 7 BR.
  const double* GetBlockOutput(ULONG channel) const { return m_Work[channel]; }

 private:
  VOID SetupFrame(ULONG word1, ULONG word2);
  VOID ResetState();
  VOID RunHalf(ULONG at);
  VOID SteeringHalf();
  VOID Delay(float* plane, const double* block, double* line, ULONG delayFrames, double scale, ULONG frames);

  CEngineContext* m_pEngine;
  CEngineParams* m_pParams;
  CCrossoverFilter* m_pCrossover[4];  // back left, back right, side left, side right
  float* m_pScratch;
  ULONG m_bExpansion;
  ULONG m_Rate;
  ULONG m_bEnabled;
  double m_Work[matrix_decoder::kChannels][matrix_decoder::kBlockFrames];
  double m_SurroundDelay[2][matrix_decoder::kDelayLine];
  double m_BackDelay[2][matrix_decoder::kDelayLine];
  USHORT m_ResetMarker;

  // Per-frame settings.
  LONG m_FrameLayout, m_FrameMode, m_FrameRateIndex;
  LONG m_FixedInputGain, m_SurroundFilter, m_MatrixSet, m_Inversion, m_AltMatrix, m_FramePanorama;
  LONG m_FrameDimension, m_DimensionIndex, m_SynthesisKind;
  double m_DimensionFactor, m_WidthSin, m_WidthCos, m_FrameGain;
  matrix_decoder::RateRecord m_RateRecord;

  // Processing state.
  double m_InputGainL, m_InputGainR;
  double m_Cancel[4];  // L, R, M (sum), S (difference)
  double m_LowpassState[2][4], m_EmphasisState[2][4];  // y1, y2, x1, x2
  double m_Env[4];
  double m_SteerLR, m_SteerFB;
  double m_BackBoost, m_BoostSurround, m_BoostBack;
  double m_CentreGainA, m_CentreGainB;
  double m_Coef[10], m_CoefStep[10], m_Target[10];
  double m_AudioRing[matrix_decoder::kAudioRing];
  ULONG m_AudioRead;
  double m_SurroundLowpassState[4];
  double m_ShelfState[4][2];  // y1, x1
  LONG m_HoldCount;

  // Parameters.
  LONG m_Layout, m_Mode, m_Dimension, m_Panorama, m_CentreWidth, m_RateIndex;
  LONG m_Preset[4];
};
