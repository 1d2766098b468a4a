/*
 * Derives centre, surround and back channels from a stereo pair by steering a 2-by-5 matrix with
 * the signal's own balance. Process scales the input into m_Work, packs the settings into two
 * control words and issues command 10; SetupFrame unpacks them, then RunHalf and SteeringHalf
 * alternate over short steps. RunHalf measures levels and applies the matrix to delayed audio, and
 * SteeringHalf turns those levels into the ramp that the next RunHalf follows. Process finally
 * copies m_Work to the output planes with scaling, delays and crossover filtering. Init must
 * succeed before ordinary, non-expansion decoding.
 */
#include "matrixdecoder.h"

#include <cmath>
#include <cstring>

#include "alignednew.h"
#include "engineparams.h"
#include "enginecontext.h"

namespace md = matrix_decoder;

namespace {

enum Channel : ULONG { kL = 0, kC = 1, kR = 2, kLS = 3, kRS = 4, kLFE = 5, kBL = 6, kBR = 7 };

constexpr double kDecoderInputScale = 1.0 / 32768.0;
constexpr double kDecoderOutputScale = 32768.0;
constexpr double kDecoderBoostedScale = 46286.0;  // +3 dB
constexpr float kCrossoverHz = 80.0f;
constexpr double kSqrtHalf = 0.707106781;
// Added to an envelope before LogLevel, this lies just above the level where LogLevel bottoms out
// at -1. Two silent envelopes therefore compare as equal, and silence steers nowhere.
constexpr double kEnvelopeFloor = 1.555634918e-05;
constexpr double kMode4Gain = 0.79;

// The outputs each layout code writes, in the order L, C, R, LS, RS, BL, BR.
constexpr UCHAR kLayoutMask[16] = {0x05, 0x02, 0x05, 0x07, 0x0D, 0x0F, 0x1D, 0x1F,
                                   0x3F, 0x7F, 0,    0,    0,    0,    0,    0};
// Bit b of a layout mask stands for entry b here, not for channel number b. Mask 0x1D has bits 0,
// 2, 3 and 4 set, which gives L, R, LS and RS. LFE has no bit, so the decoder does not write it to
// m_Work.
constexpr ULONG kMaskChannel[7] = {kL, kC, kR, kLS, kRS, kBL, kBR};

// Centre-width table: the sines of 0, 20.8, 28, 36, 54, 62, 69.2 and 90 degrees.
constexpr double kWidthTable[8] = {0, 0.35511, 0.46947, 0.58779, 0.80902, 0.88295, 0.93483, 0.999969};

// Matrix rows by set (row 0 constant; rows 1..6 scaled by the cancellation
// and centre gains), columns: left from L, R; centre from L, R; right from
// L, R; left surround from L, R; right surround from L, R.
constexpr double kMatrix[4][7][10] = {
    {{0.37, 0, 0.262, 0.262, 0, 0.37, 0.2685, -0.2685, 0.2685, -0.2685},
     {0.16, 0, -0.27, 0, 0, 0, -0.273, 0, -0.273, 0},
     {0, 0, 0, -0.27, 0, 0.16, 0, 0.273, 0, 0.273},
     {-0.19055, -0.19055, 0.1125, 0.1125, -0.19055, -0.19055, 0, 0, 0, 0},
     {-0.19055, 0.19055, 0, 0, 0.19055, -0.19055, 0, 0, 0, 0},
     {},
     {}},
    {{0.37, 0, 0.262, 0.262, 0, 0.37, 0.38, -0.085, -0.085, 0.38},
     {0.16, 0, -0.27, 0, 0, 0, -0.386, 0, 0.096, 0},
     {0, 0, 0, -0.27, 0, 0.16, 0, 0.096, 0, -0.386},
     {-0.19065, -0.19065, 0.112, 0.112, -0.19065, -0.19065, -0.1465, -0.1465, -0.1465, -0.1465},
     {-0.19245, 0.19245, 0, 0, 0.19245, -0.19245, 0.03485, -0.03485, -0.03485, 0.03485},
     {-0.1425, 0.1425, 0, 0, 0, 0, 0.1755, -0.1755, 0.185, -0.185},
     {0, 0, 0, 0, 0.1425, -0.1425, -0.185, 0.185, -0.1755, 0.1755}},
    {{0.37, 0, 0.262, 0.262, 0, 0.37, 0.38, -0.085, -0.085, 0.38},
     {0.16, 0, -0.27, 0, 0, 0, 0.127, 0, 0.096, 0},
     {0, 0, 0, -0.27, 0, 0.16, 0, 0.096, 0, 0.127},
     {-0.19065, -0.19065, 0.112, 0.112, -0.19065, -0.19065, -0.1465, -0.1465, -0.1465, -0.1465},
     {-0.19245, 0.19245, 0, 0, 0.19245, -0.19245, 0.03485, -0.03485, -0.03485, 0.03485},
     {-0.1425, 0.1425, 0, 0, 0, 0, 0.1755, -0.1755, 0.185, -0.185},
     {0, 0, 0, 0, 0.1425, -0.1425, -0.185, 0.185, -0.1755, 0.1755}},
    {{0.37, 0, 0.262, -0.262, 0, 0.37, 0.38, 0.085, 0.085, 0.38},
     {0.16, 0, -0.27, 0, 0, 0, -0.386, 0, -0.096, 0},
     {0, 0, 0, 0.27, 0, 0.16, 0, -0.096, 0, -0.386},
     {-0.19245, -0.19245, 0, 0, -0.19245, -0.19245, 0.03485, 0.03485, 0.03485, 0.03485},
     {-0.19065, 0.19065, 0.112, -0.112, 0.19065, -0.19065, -0.1465, 0.1465, 0.1465, -0.1465},
     {-0.1425, -0.1425, 0, 0, 0, 0, 0.1755, 0.1755, -0.185, -0.185},
     {0, 0, 0, 0, -0.1425, -0.1425, -0.185, -0.185, 0.1755, 0.1755}},
};

// The two rate records the decoder selects: 44100 Hz (index 1) and every
// other rate (index 2, designed at 48000 Hz).
constexpr md::RateRecord kRate44100 = {
    {-0.680740702, 0.254714569, 0.143493467, 0.286986934, 0.143493467},
    {0.411880695, 0.208514226, 0.202549365, 0.40509873, 0.202549365},
    {-1.752862449, 0.755497064, 0.917156803, -1.754179756, 0.837022953},
    {-0.594419751, 0.662874807, -0.257294558},
    2.8344e-05, 0.999971656, 0.069992249, 0.930007751, 2.9121072834467128e-06, 330750, 440};
// The smoothing pairs sum to one (2.6041e-05 + 0.999973959 and 0.064493015 + 0.935506985), so a
// steady input settles at its own level. A changed weight needs its partner changed too.
constexpr md::RateRecord kRate48000 = {
    {-0.779970626, 0.28124186, 0.125317809, 0.250635617, 0.125317809},
    {0.226534312, 0.187758256, 0.176786571, 0.353573142, 0.176786571},
    {-1.770839276, 0.773085703, 0.923165903, -1.771962489, 0.848796586},
    {-0.622688391, 0.656897666, -0.279586058},
    2.6041e-05, 0.999973959, 0.064493015, 0.935506985, 2.6754985666666676e-06, 360000, 480};

// k holds the two feedback terms first and then the three feedforward terms; s holds the last two
// outputs and then the last two inputs. The older entries must be moved before the newer ones are
// overwritten.
inline double DecoderBiquad(const double* k, double* s, double x) {
  const double y = k[2] * x + k[3] * s[2] + k[4] * s[3] - k[0] * s[0] - k[1] * s[1];
  s[3] = s[2];
  s[2] = x;
  s[1] = s[0];
  s[0] = y;
  return y;
}

// Same ordering with one feedback and two feedforward terms; s is the last output, then the last
// input.
inline double DecoderFirstOrder(const double* k, double* s, double x) {
  const double y = k[1] * x + k[2] * s[1] - k[0] * s[0];
  s[1] = x;
  s[0] = y;
  return y;
}

inline double ClampSteering(double v, double lo, double hi) { return v < lo ? lo : (v > hi ? hi : v); }
inline LONG Bit(ULONG word, ULONG bit) { return static_cast<LONG>((word >> bit) & 1); }

}  // namespace

// Index 1 selects the 44100 Hz record, and whatever else arrives falls back to the 48000 Hz one.
const md::RateRecord& matrix_decoder::RateRecordOf(ULONG rateIndex) { return rateIndex == 1 ? kRate44100 : kRate48000; }

double matrix_decoder::LogLevel(double x) {
  if (x >= 0.999969) return 0.0;
  if (x <= 1.52587890625e-05) return -1.0;
  LONG k = 0;
  double m = x;
  while (m < 0.5) {
    m *= 2.0;
    ++k;
  }
  return (-0.6654749 + m * (0.99642469 - 0.3309498 * m)) * 0.25 - k * 0.0625;
}

// Inverse of LogLevel, about 2^(16a). The exponent splits into n halvings and a fraction f from -1
// up to but not including 0. For -0.125, n starts at 2 with f = 0, is stepped back to 1 with f =
// -1, and 0.499969 halved once gives about 0.25.
double matrix_decoder::ExpLevel(double a) {
  if (a <= -1.0) return 1.52587890625e-05;
  if (a >= 0.0) return 0.999969;
  LONG n = static_cast<LONG>(-16.0 * a);
  double f = 16.0 * a + n;
  if (f >= 0.0) {
    --n;
    f = 16.0 * a + n;
  }
  double v = 0.999969 + f * (0.6715729 + 0.1715729 * f);
  for (LONG i = 0; i < n; ++i) v *= 0.5;
  return v;
}

// Expands small steering values and compresses large ones, with the same shape on both sides of
// zero. The two lines meet at 0.240714, where both give about 0.691, and the outer one reaches 1
// at 1, so the curve has no jump.
double matrix_decoder::ShapeSteering(double x) {
  if (std::fabs(x) < 0.240714) return x * 2.871432;
  return x > 0 ? x * 0.406707 + 0.593293 : x * 0.406707 - 0.593293;
}

// Being noexcept, this may return null; a new expression then yields null without running the
// constructor.
void* CMatrixDecoder::operator new(size_t size) noexcept { return AlignedNew(size); }
void CMatrixDecoder::operator delete(void* p) noexcept { AlignedDelete(p); }

CMatrixDecoder::CMatrixDecoder(CEngineContext* engine) {
  // Leaves the scratch and crossover pointers null in case Free runs before Init. The class must
  // not gain virtual functions or members with constructors of their own, since this would wipe
  // what they had set up.
  std::memset(static_cast<void*>(this), 0, sizeof(*this));
  m_pEngine = engine;
  m_pParams = engine != nullptr ? engine->GetParams() : nullptr;
}

VOID CMatrixDecoder::Free() {
  for (CCrossoverFilter*& f : m_pCrossover) {
    // No destructor runs here, which matches Init: it makes the filters from raw zeroed memory
    // without a constructor.
    AlignedDelete(f);
    f = nullptr;
  }
  AlignedDelete(m_pScratch);
  m_pScratch = nullptr;
}

BOOLEAN CMatrixDecoder::Init(ULONG layout, ULONG isExpansion, ULONG rate) {
  // Clears the reset marker, so the signal state is reset by SetupFrame at the next processed
  // frame and not here.
  Command(0, 0, 0, 0);
  m_FrameGain = 1.0;
  m_Layout = static_cast<LONG>(layout & 15);
  m_bExpansion = isExpansion;
  m_Rate = rate;
  m_RateIndex = rate == 44100 ? 1 : 2;
  m_Mode = 3;
  m_Dimension = 7;
  m_CentreWidth = 3;
  m_Panorama = 0;
  for (LONG& w : m_Preset) w = 0;
  m_bEnabled = 0;
  std::memset(m_Work, 0, sizeof(m_Work));
  std::memset(m_SurroundDelay, 0, sizeof(m_SurroundDelay));
  std::memset(m_BackDelay, 0, sizeof(m_BackDelay));
  // Expansion decoding returns from Process before the crossover stage, so it needs neither
  // scratch memory nor filters.
  if (isExpansion) return TRUE;
  m_pScratch = static_cast<float*>(AlignedNew(md::kBlockFrames * sizeof(float)));
  if (m_pScratch == nullptr) return FALSE;
  // All four, whatever the downmix state now: the side pair's pair is
  // needed as soon as the state changes.
  const float mixRate = static_cast<float>(m_pEngine != nullptr ? m_pEngine->GetMixRate() : rate);
  for (CCrossoverFilter*& f : m_pCrossover) {
    f = static_cast<CCrossoverFilter*>(AlignedNew(sizeof(CCrossoverFilter)));
    // A failure leaves the earlier allocations in their members, where Free finds them. Free also
    // has to come before a repeated Init, because the pointers are overwritten here.
    if (f == nullptr) return FALSE;
    std::memset(f, 0, sizeof(*f));
    f->Init(kCrossoverHz, mixRate);
  }
  return TRUE;
}

BOOLEAN CMatrixDecoder::SetEnable(ULONG on) {
  // Clearing on the change from off to on keeps audio from before the pause out of the delay
  // lines. Repeated enables leave running audio alone. Process does not consult this flag, so the
  // caller decides whether to run it.
  if (!m_bEnabled && on) {
    std::memset(m_Work, 0, sizeof(m_Work));
    std::memset(m_SurroundDelay, 0, sizeof(m_SurroundDelay));
    std::memset(m_BackDelay, 0, sizeof(m_BackDelay));
  }
  m_bEnabled = on;
  return TRUE;
}

BOOLEAN CMatrixDecoder::SetMode(LONG mode) {
  m_Mode = mode < 0 ? 0 : (mode > md::kMaxMode ? md::kMaxMode : mode);
  return TRUE;
}

BOOLEAN CMatrixDecoder::SetDimension(LONG dimension) {
  m_Dimension = dimension < 0 ? 0 : (dimension > md::kMaxDimension ? md::kMaxDimension : dimension);
  return TRUE;
}

BOOLEAN CMatrixDecoder::SetCentreWidth(LONG width) {
  m_CentreWidth = width < 0 ? 0 : (width > md::kMaxCentreWidth ? md::kMaxCentreWidth : width);
  return TRUE;
}

BOOLEAN CMatrixDecoder::SetPanorama(LONG on) {
  m_Panorama = on != 0;
  return TRUE;
}

BOOLEAN CMatrixDecoder::SetPreset(const LONG words[4]) {
  if (words == nullptr) return TRUE;
  m_Preset[0] = words[0];
  m_Preset[2] = words[2];
  m_Preset[1] = words[1];
  // Word 3 is inverted on the way in: a caller's 0 is stored as 1, and other values as 0.
  m_Preset[3] = words[3] == 0 ? 1 : 0;
  return TRUE;
}

USHORT CMatrixDecoder::GetControlWord1() const {
  // Layout sits in bits 0 to 3, mode from bit 5, rate index from bit 12. Rate index 2, mode 3 and
  // layout 9 give 0x2069. SetupFrame decodes these positions, so both must change together.
  return static_cast<USHORT>((m_RateIndex << 12) | (m_Mode << 5) | m_Layout);
}

USHORT CMatrixDecoder::GetControlWord2() const {
  // With Init's defaults, centre width 3 and dimension 7 and the flags clear, the word is 0x0730.
  // How much of it takes effect depends on the mode, which SetupFrame checks.
  ULONG w = 0;
  // The stored word 3 is already the fixed-input-gain flag (SetPreset
  // turns a 0 into 1).
  if (m_Preset[3] != 0) w |= 1;
  if (m_Preset[1] != 0) w |= 2;
  if (m_Preset[2] != 0) w |= 4;
  if (m_Panorama != 0) w |= 8;
  w |= static_cast<ULONG>(m_CentreWidth & 15) << 4;
  w |= static_cast<ULONG>(m_Dimension & 15) << 8;
  if (m_Preset[0] != 0) w |= 1u << 12;
  return static_cast<USHORT>(w);
}

LONG CMatrixDecoder::Command(ULONG command, ULONG word1, ULONG word2, ULONG steps) {
  switch (command & 0xFFFF) {
    case 0:
      m_ResetMarker = 0;
      return 1;
    case 10:
      SetupFrame(word1, word2);
      // The step count is capped so that RunHalf cannot index past the block in m_Work. Audio
      // comes before steering, so a step is played with coefficients derived from earlier steps.
      for (ULONG s = 0; s < steps && s < md::kBlockFrames / md::kStepFrames; ++s) {
        RunHalf(s * md::kStepFrames);
        SteeringHalf();
      }
      return 512;
    default:
      return -1;
  }
}

VOID CMatrixDecoder::ResetState() {
  std::memset(m_LowpassState, 0, sizeof(m_LowpassState));
  std::memset(m_EmphasisState, 0, sizeof(m_EmphasisState));
  std::memset(m_Env, 0, sizeof(m_Env));
  m_SteerLR = m_SteerFB = 0;
  m_BackBoost = 0;
  m_BoostSurround = m_BoostBack = 1.0;
  m_CentreGainA = m_CentreGainB = 0;
  // With coefficients and ramps at zero, the first step after a reset is silent and the matrix
  // then ramps in, which avoids a click.
  std::memset(m_Coef, 0, sizeof(m_Coef));
  std::memset(m_CoefStep, 0, sizeof(m_CoefStep));
  std::memset(m_Target, 0, sizeof(m_Target));
  for (double& c : m_Cancel) c = 0.0707106781;
  m_InputGainL = m_InputGainR = kSqrtHalf;
  std::memset(m_AudioRing, 0, sizeof(m_AudioRing));
  m_AudioRead = 0;
  std::memset(m_SurroundLowpassState, 0, sizeof(m_SurroundLowpassState));
  std::memset(m_ShelfState, 0, sizeof(m_ShelfState));
  m_HoldCount = 0;
  // These need a defined start because modes 6, 8 and 10 do not set all of them and inherit what
  // the previous frame left.
  m_FixedInputGain = m_SurroundFilter = m_MatrixSet = 0;
}

VOID CMatrixDecoder::SetupFrame(ULONG word1, ULONG word2) {
  if (m_ResetMarker != md::kResetMarker) {
    m_ResetMarker = md::kResetMarker;
    ResetState();
  }
  m_FrameLayout = static_cast<LONG>(word1 & 15);
  m_FrameMode = static_cast<LONG>((word1 >> 5) & 15);
  m_FrameRateIndex = static_cast<LONG>((word1 >> 12) & 7);
  m_FrameGain = 1.0;
  m_FrameDimension = 7;
  m_DimensionIndex = 3;
  m_Inversion = 0;
  m_FramePanorama = 0;
  LONG width = 0;
  m_AltMatrix = 0;
  // The modes read different parts of word 2: mode 3 takes inversion and the alternate matrix
  // through this helper, modes 2 and 7 also take readPlacement, and the others keep the defaults
  // set above.
  auto readShared = [&] {
    m_Inversion = Bit(word2, 2);
    m_AltMatrix = Bit(word2, 12);
  };
  auto readPlacement = [&] {
    m_FramePanorama = Bit(word2, 3);
    width = static_cast<LONG>((word2 >> 4) & 7);
    m_FrameDimension = static_cast<LONG>((word2 >> 8) & 15);
  };
  switch (m_FrameMode) {
    case 0:
      m_FixedInputGain = 0;
      m_SurroundFilter = 2;
      m_MatrixSet = 0;
      break;
    case 1:
      m_FixedInputGain = 0;
      m_SurroundFilter = 0;
      m_MatrixSet = 1;
      break;
    case 2:
      m_FixedInputGain = 1;
      m_SurroundFilter = Bit(word2, 1);
      m_MatrixSet = 1;
      readShared();
      readPlacement();
      break;
    case 3:
      m_FixedInputGain = Bit(word2, 0);
      m_SurroundFilter = 0;
      m_MatrixSet = 1;
      readShared();
      break;
    case 4:
      m_FixedInputGain = 1;
      m_SurroundFilter = 1;
      m_MatrixSet = 1;
      m_FrameGain *= kMode4Gain;
      break;
    case 5:
      m_FrameLayout = 3;
      m_FixedInputGain = 1;
      m_SurroundFilter = 0;
      m_MatrixSet = 1;
      break;
    case 7:
      m_FixedInputGain = Bit(word2, 0);
      m_SurroundFilter = Bit(word2, 1);
      m_MatrixSet = 1;
      readShared();
      readPlacement();
      break;
    case 8:
      m_FrameLayout = 3;
      m_AltMatrix = 1;
      break;
    case 9:
      m_FrameLayout = 6;
      m_FixedInputGain = 1;
      m_SurroundFilter = 0;
      m_MatrixSet = 1;
      break;
    case 10:
      m_FrameLayout = 7;
      m_AltMatrix = 1;
      break;
    default:  // 6: the previous frame's choices stay
      break;
  }
  // The alternate matrix overrides panorama and dimension. It has to come after the mode switch
  // and before the panorama test at the end, which would otherwise replace set 3 by set 2.
  if (m_AltMatrix) {
    m_MatrixSet = 3;
    m_FramePanorama = 0;
    m_FrameDimension = 7;
  }
  const LONG d = m_FrameDimension > md::kMaxDimension ? md::kMaxDimension : m_FrameDimension;
  // Splits the dimension into a front/surround blend index, neutral at 3, and a factor for the
  // outer ranges. Dimensions 4 to 10 give indices 0 to 6, so 7 is neutral. Below 4 the index
  // climbs back: 3 gives 0 and 0.75, 0 gives 3 and 0. Above 10 it falls back: 11 gives 6 and 0.25.
  // The neighbours 3 and 4, and 10 and 11, share an index, so the blend does not jump.
  if (d < 4) {
    m_DimensionIndex = 3 - d;
    m_SurroundFilter = 0;
    m_DimensionFactor = d * 0.25;
  } else if (d <= 10) {
    m_DimensionIndex = d - 4;
  } else {
    m_DimensionIndex = 17 - d;
    m_DimensionFactor = (d - 10) * 0.25;
  }
  m_FrameDimension = d;
  m_WidthSin = kWidthTable[width];
  // The table is symmetric, so the mirrored index supplies the cosine: for width 1, 0.35511 and
  // 0.93483 have squares that sum to 1. The power moved out of the centre is thus kept.
  m_WidthCos = kWidthTable[7 - width];
  // Layout 8 derives one back channel, layout 9 a back pair, and the rest none.
  m_SynthesisKind = m_FrameLayout == 8 ? 7 : (m_FrameLayout == 9 ? 8 : 6);
  if (m_FixedInputGain) m_InputGainL = m_InputGainR = kSqrtHalf;
  // An idle filter's history is wiped, so that switching it on later does not replay stale
  // samples.
  if (m_SurroundFilter != 1) std::memset(m_ShelfState, 0, sizeof(m_ShelfState));
  if (m_SurroundFilter != 2) std::memset(m_SurroundLowpassState, 0, sizeof(m_SurroundLowpassState));
  if (m_FramePanorama) m_MatrixSet = 2;
  m_RateRecord = md::RateRecordOf(static_cast<ULONG>(m_FrameRateIndex));
}

VOID CMatrixDecoder::RunHalf(ULONG at) {
  const md::RateRecord& rr = m_RateRecord;
  double L[md::kStepFrames], R[md::kStepFrames];
  for (ULONG k = 0; k < md::kStepFrames; ++k) {
    L[k] = m_InputGainL * m_Work[kL][at + k];
    R[k] = m_InputGainR * m_Work[kR][at + k];
  }
  if (m_DimensionIndex != 3) {
    // Index 0 gives dk = -0.1875 and ek = 0.8125: equal inputs of 1 shrink to 0.625 while opposite
    // ones stay at 1. Index 6 does the reverse, favouring what the channels share.
    const double dk = (m_DimensionIndex - 3) / 16.0;
    const double ek = 1.0 - std::fabs(static_cast<double>(m_DimensionIndex - 3)) / 16.0;
    for (ULONG k = 0; k < md::kStepFrames; ++k) {
      const double l = L[k], r = R[k];
      L[k] = ek * l + dk * r;
      R[k] = dk * l + ek * r;
    }
  }
  for (ULONG k = 0; k < md::kStepFrames; ++k) {
    double l = DecoderBiquad(rr.detectorEmphasis, m_EmphasisState[0], DecoderBiquad(rr.detectorLowpass, m_LowpassState[0], L[k]));
    double r = DecoderBiquad(rr.detectorEmphasis, m_EmphasisState[1], DecoderBiquad(rr.detectorLowpass, m_LowpassState[1], R[k]));
    // Sum and difference must be taken before l and r are reduced, because the four signals have
    // their own cancellation gains. Those gains come from SteeringHalf, which in turn uses the
    // envelopes measured here, so this closes the control loop.
    double m = (l + r) / 2;
    double s = (r - l) / 2;
    l -= m_Cancel[0] * l;
    r -= m_Cancel[1] * r;
    m -= m_Cancel[2] * m;
    s -= m_Cancel[3] * s;
    m_Env[0] = rr.envelopeNew * std::fabs(l) + rr.envelopeOld * m_Env[0];
    m_Env[1] = rr.envelopeNew * std::fabs(r) + rr.envelopeOld * m_Env[1];
    m_Env[2] = rr.envelopeNew * std::fabs(m) + rr.envelopeOld * m_Env[2];
    m_Env[3] = rr.envelopeNew * std::fabs(s) + rr.envelopeOld * m_Env[3];
  }
  // The audio lags the detector by half the ring delay (interleaved values).
  double delayed[2 * md::kStepFrames];
  for (ULONG k = 0; k < 2 * md::kStepFrames; ++k) {
    const double v = (k & 1) ? R[k / 2] : L[k / 2];
    // A value written here is read audioDelay values later, giving the steering time to react
    // before the audio arrives. A delay of 480 interleaved values is 240 frames, 5 ms at 48000 Hz.
    // It must be even, or left and right would swap, and smaller than the ring.
    m_AudioRing[(m_AudioRead + static_cast<ULONG>(rr.audioDelay)) % md::kAudioRing] = v;
    delayed[k] = m_AudioRing[m_AudioRead];
    m_AudioRead = (m_AudioRead + 1) % md::kAudioRing;
  }
  double out[md::kStepFrames][md::kChannels];
  for (ULONG k = 0; k < md::kStepFrames; ++k) {
    const double l = delayed[2 * k], r = delayed[2 * k + 1];
    double* o = out[k];
    o[kL] = 2 * (m_Coef[0] * l + m_Coef[1] * r);
    o[kC] = 2 * (m_Coef[2] * l + m_Coef[3] * r);
    o[kR] = 2 * (m_Coef[4] * l + m_Coef[5] * r);
    double ls = m_Coef[6] * l + m_Coef[7] * r;
    double rs = m_Coef[8] * l + m_Coef[9] * r;
    o[kLFE] = 0;
    if (m_SynthesisKind == 7) {
      // The back channel is taken from the surround difference before the inversion, so flipping
      // rs does not alter it. The two-channel case below inverts first, and its right back channel
      // follows the flip.
      double back = (ls - rs) * 0.515822165072310046;
      if (m_Inversion) rs = -rs;
      if (m_BackBoost > 0) {
        ls *= m_BoostSurround;
        rs *= m_BoostSurround;
        back *= m_BoostBack;
      }
      o[kLS] = 2 * ls;
      o[kRS] = 2 * rs;
      o[kBL] = 2 * back;
      o[kBR] = 0;
    } else if (m_SynthesisKind == 8) {
      if (m_Inversion) rs = -rs;
      double bl = 0.74989420933246 * ls;
      double br = 0.74989420933246 * rs;
      ls *= 0.81752303794365;
      rs *= 0.81752303794365;
      if (m_BackBoost > 0) {
        ls *= m_BoostSurround;
        rs *= m_BoostSurround;
        bl *= m_BoostBack;
        br *= m_BoostBack;
      }
      o[kLS] = 2 * ls;
      o[kRS] = 2 * rs;
      o[kBL] = 2 * bl;
      o[kBR] = 2 * br;
    } else {
      o[kLS] = 2 * ls;
      o[kRS] = 2 * (m_Inversion ? -rs : rs);
      o[kBL] = o[kBR] = 0;
    }
    // The ramp advances after the frame has been used, so coefficients glide between steering
    // decisions instead of jumping.
    for (ULONG j = 0; j < 10; ++j) m_Coef[j] += m_CoefStep[j];
  }
  if (m_SurroundFilter == 2) {
    for (ULONG k = 0; k < md::kStepFrames; ++k) {
      out[k][kLS] = DecoderBiquad(rr.surroundLowpass, m_SurroundLowpassState, out[k][kLS]);
      // This filter makes the surround mono: the filtered left surround replaces the right one,
      // and the back channels are silenced.
      out[k][kRS] = out[k][kLS];
      if (m_SynthesisKind == 7 || m_SynthesisKind == 8) out[k][kBL] = 0;
      if (m_SynthesisKind == 8) out[k][kBR] = 0;
    }
  } else if (m_SurroundFilter == 1 && m_Dimension != md::kMaxDimension && !m_FramePanorama) {
    static const ULONG kShelved[4] = {kLS, kRS, kBL, kBR};
    for (ULONG k = 0; k < md::kStepFrames; ++k) {
      for (ULONG i = 0; i < 4; ++i) {
        out[k][kShelved[i]] = DecoderFirstOrder(rr.surroundShelf, m_ShelfState[i], out[k][kShelved[i]]);
      }
    }
  }
  const UCHAR mask = kLayoutMask[m_FrameLayout & 15];
  for (ULONG k = 0; k < md::kStepFrames; ++k) {
    for (ULONG b = 0; b < 7; ++b) {
      // Writes over the step's own input, which was copied to L and R at the top. Channels outside
      // the mask keep what m_Work already held.
      if (mask & (1u << b)) m_Work[kMaskChannel[b]][at + k] = m_FrameGain * out[k][kMaskChannel[b]];
    }
  }
}

VOID CMatrixDecoder::SteeringHalf() {
  const md::RateRecord& rr = m_RateRecord;
  // The factor is about 101.8, and a doubling of level is 1/16 in LogLevel, so an imbalance of
  // about 0.95 dB already reaches the limit. Positive c means that left is stronger than right;
  // positive d means that the sum is stronger than the difference.
  const double c = ClampSteering(128 * 0.795683 * (md::LogLevel(m_Env[0] + kEnvelopeFloor) - md::LogLevel(m_Env[1] + kEnvelopeFloor)),
                         -1.0, 0.999969);
  const double d = ClampSteering(128 * 0.795683 * (md::LogLevel(m_Env[2] + kEnvelopeFloor) - md::LogLevel(m_Env[3] + kEnvelopeFloor)),
                         -1.0, 0.999969);
  m_SteerLR = rr.steeringOld * m_SteerLR + rr.steeringNew * md::ShapeSteering(c);
  m_SteerFB = rr.steeringOld * m_SteerFB + rr.steeringNew * md::ShapeSteering(d);
  const double g = m_SteerLR, h = m_SteerFB;
  // At g = 0 both gains rest near 0.07. At g = 1 the left one rises to about 0.97 and the right
  // one falls to 0.005. That weakens the dominant signal in the detector, so the loop works
  // towards equal envelopes.
  m_Cancel[0] = md::ExpLevel(0.2375 * g - 0.24);
  m_Cancel[1] = md::ExpLevel(-0.2375 * g - 0.24);
  m_Cancel[2] = md::ExpLevel(0.2375 * h - 0.24);
  m_Cancel[3] = md::ExpLevel(-0.2375 * h - 0.24);

  // Back emphasis needs the difference signal to dominate, and sideways steering reduces it: h =
  // -0.8 and g = 0.4 give 0.8 - 0.3 = 0.5. At b = 1 the surrounds drop to about 0.40 and the back
  // rises to about 1.26.
  const double b = (h < 0 && m_FrameMode != 0) ? (-h - std::fabs(0.75 * g) > 0 ? -h - std::fabs(0.75 * g) : 0) : 0;
  m_BackBoost = b;
  m_BoostSurround = 1 + b * (0.27321725755621 * b - 0.87511008700272);
  m_BoostBack = 1 + b * (0.02977700638048 * b + 0.22914840541369);

  double m = 0.79 * h;
  if (m_AltMatrix) m = -m;
  const double pm = m > -g ? m : -g;
  const double qm = m > g ? m : g;
  // p is negative just when m is negative and g positive, q when both are negative, so one gain at
  // most is active at a time. At rest the subtracted constant brings both to about 0, and the
  // scale brings the ceiling to about 1.
  const double p = pm < 0 ? 0.7255 * pm : 0;
  const double q = qm < 0 ? 0.7255 * qm : 0;
  m_CentreGainA = (md::ExpLevel(-0.3083 * p - 0.15415) - 0.1798371156511683) * 1.21927;
  m_CentreGainB = (md::ExpLevel(-0.3083 * q - 0.15415) - 0.1798371156511683) * 1.21927;
  if (m_FramePanorama) m_CentreGainA = m_CentreGainB = 0;
  if (m_FrameMode == 4) {
    // With these gains at zero the target is the constant row 0, so mode 4 runs an unsteered
    // matrix.
    for (double& x : m_Cancel) x = 0;
    m_CentreGainA = m_CentreGainB = 0;
  }
  // The scaling below is meant for the matrix alone. The detector in RunHalf reads the same
  // members, so the unscaled values are put back at the end.
  const double saved[4] = {m_Cancel[0], m_Cancel[1], m_Cancel[2], m_Cancel[3]};

  const LONG D = m_FrameDimension;
  const double f = m_DimensionFactor;
  if (D < 4) {
    m_Cancel[2] *= f * f;
    m_Cancel[3] *= f * f;
    m_CentreGainA *= f;
    m_CentreGainB *= f;
  } else if (D > 10) {
    m_Cancel[3] *= 1 - f;
    m_CentreGainA *= 1 - f;
    m_CentreGainB *= 1 - f;
  }
  double beforeLimit = 0;
  if (m_FrameLayout == 3) {
    double& limited = m_AltMatrix ? m_Cancel[2] : m_Cancel[3];
    // Layout 3 has no surround outputs to carry the cancelled signal. The gain is therefore
    // capped, and its value before the cap is kept for the front correction below.
    beforeLimit = limited;
    if (limited > md::kRestingCancel) limited = md::kRestingCancel;
    m_CentreGainA = m_CentreGainB = 0;
  }
  const double (*rows)[10] = kMatrix[m_MatrixSet & 3];
  double* t = m_Target;
  const double scale[7] = {1.0, m_Cancel[0], m_Cancel[1], m_Cancel[2], m_Cancel[3], m_CentreGainA, m_CentreGainB};
  for (ULONG j = 0; j < 10; ++j) {
    double v = 0;
    // At rest in set 1 the left-from-left term is 0.37 - 0.07 * 0.2231, about 0.354. RunHalf
    // doubles it to about 0.71, while left-from-right stays near 0.
    for (ULONG r = 0; r < 7; ++r) v += scale[r] * rows[r][j];
    t[j] = v;
  }
  if (m_FrameLayout == 3) {
    // A gain of 0.973 exceeds the threshold by about 0.764 and adds 0.141 to both direct front
    // terms.
    const double v = beforeLimit - 0.2088411008;
    if (v > 0) {
      t[0] += 0.185 * v;
      t[5] += 0.185 * v;
    }
  }
  if (!(kLayoutMask[m_FrameLayout & 15] & 0x02)) {
    // A phantom centre: the centre row folds into the front pair.
    const double a = kSqrtHalf * t[2], bb = kSqrtHalf * t[3];
    t[0] += a;
    t[1] += bb;
    if (m_AltMatrix) {
      // In set 3 the centre row is a difference (0.262, -0.262), so it enters the right output
      // with the opposite sign.
      t[4] -= a;
      t[5] -= bb;
    } else {
      t[4] += a;
      t[5] += bb;
    }
    t[2] = t[3] = 0;
  }
  const LONG width = m_WidthSin == 0 ? 0 : 1;
  // Width 0 with dimension 4 to 10 is the neutral placement and leaves the targets untouched.
  if (!(width == 0 && D >= 4 && D <= 10)) {
    const double sw = m_WidthSin, cw = m_WidthCos;
    if (m_AltMatrix && m_FrameLayout == 6) {
      t[0] += sw * t[6];
      t[1] += sw * t[7];
      t[4] += sw * t[8];
      t[5] += sw * t[9];
      for (ULONG j = 6; j < 10; ++j) t[j] *= cw;
    } else {
      if (D < 4) {
        // The surrounds must take their share before the front terms are scaled below. At
        // dimension 0, f is 0, so the fronts and centre vanish and the sound comes from the
        // surrounds alone. At f = 0.5 the direct front terms keep 0.25, the cross terms 0.5 and
        // the centre 0.75.
        t[6] += 0.941559724 * t[0] - 0.871668312 * t[2];
        t[9] += 0.941559724 * t[5] - 0.871668312 * t[3];
        t[7] *= f;
        t[8] *= f;
      }
      const double v = (m_Cancel[2] - md::kRestingCancel) * sw * 0.271240572;
      t[0] += v;
      t[1] += v;
      t[4] += v;
      t[5] += v;
      t[2] *= cw;
      t[3] *= cw;
      if (D < 4) {
        t[0] *= f * f;
        t[5] *= f * f;
        t[1] *= f;
        t[4] *= f;
        t[2] *= f * (2 - f);
        t[3] *= f * (2 - f);
      } else if (D > 10) {
        // The opposite move: with f = 0.5 a sixth of the surround terms joins the front and the
        // surrounds keep 0.75. The front must read them before they are reduced.
        t[0] += f / 3 * t[6];
        t[1] += f / 3 * t[7];
        t[4] += f / 3 * t[8];
        t[5] += f / 3 * t[9];
        for (ULONG j = 6; j < 10; ++j) t[j] *= 1 - f * f;
      }
    }
  }
  if (m_FrameLayout == 3) {
    // Has to follow the placement code, which can both read and write these terms.
    for (ULONG j = 6; j < 10; ++j) t[j] = 0;
  }
  // RunHalf adds this once per frame, so eight frames carry a coefficient from its present value
  // to the target.
  for (ULONG j = 0; j < 10; ++j) m_CoefStep[j] = (t[j] - m_Coef[j]) * 0.125;
  for (ULONG i = 0; i < 4; ++i) m_Cancel[i] = saved[i];

  if (!m_FixedInputGain) {
    // Corrects a level mismatch between the inputs while the sum signal clearly dominates. The
    // louder side loses what the other gains, so the two gains keep their sum of about 1.414. The
    // lower limit of 0.5466 leaves the other side at 0.868, a 4 dB correction.
    if (h >= 0.87515) {
      if (g > 0.00084 && m_InputGainL > 0.546576867) {
        m_InputGainL -= rr.balanceStep;
        m_InputGainR += rr.balanceStep;
      } else if (g < -0.00084 && m_InputGainR > 0.546576867) {
        m_InputGainL += rr.balanceStep;
        m_InputGainR -= rr.balanceStep;
      }
      m_HoldCount = rr.holdCount;
    } else if (m_HoldCount > 0) {
      // The correction is held for holdCount steps after the sum last dominated; then the gains
      // creep back towards each other.
      --m_HoldCount;
    } else if (m_InputGainL > m_InputGainR) {
      m_InputGainL -= rr.balanceStep;
      m_InputGainR += rr.balanceStep;
    } else if (m_InputGainR > m_InputGainL) {
      m_InputGainR -= rr.balanceStep;
      m_InputGainL += rr.balanceStep;
    }
  }
}

VOID CMatrixDecoder::Delay(float* plane, const double* block, double* line, ULONG delayFrames, double scale,
                           ULONG frames) {
  if (delayFrames == 0) {
    for (ULONG t = 0; t < frames; ++t) plane[t] = static_cast<float>(scale * block[t]);
    return;
  }
  // The line starts with delayFrames of history, and the new block is appended behind it. Reading
  // from the start gives the delayed signal, and the last delayFrames values then move to the
  // front, with memmove because the ranges can overlap. The line must have room for delayFrames +
  // frames values.
  std::memcpy(line + delayFrames, block, frames * sizeof(double));
  for (ULONG t = 0; t < frames; ++t) plane[t] = static_cast<float>(scale * line[t]);
  std::memmove(line, line + frames, delayFrames * sizeof(double));
}

BOOLEAN CMatrixDecoder::Process(float* const* in, float* const* out, ULONG frames, ULONG isExpansion) {
  if (in == nullptr || out == nullptr || m_pParams == nullptr) return TRUE;
  if (frames > md::kBlockFrames) frames = md::kBlockFrames;
  for (ULONG t = 0; t < frames; ++t) {
    m_Work[kL][t] = in[0][t] * kDecoderInputScale;
    m_Work[kR][t] = in[1][t] * kDecoderInputScale;
  }
  // The division drops a remainder, so frames should be a multiple of kStepFrames for the whole
  // block to be decoded.
  Command(10, GetControlWord1(), GetControlWord2(), frames / md::kStepFrames);
  const double s = m_pParams->downmixBoost ? kDecoderBoostedScale : kDecoderOutputScale;
  if (isExpansion) {
    for (ULONG t = 0; t < frames; ++t) {
      out[2][t] = static_cast<float>(s * m_Work[kL][t]);
      out[3][t] = static_cast<float>(s * m_Work[kR][t]);
      // Expansion adds its surrounds to planes 6 and 7, which must already hold valid audio, but
      // replaces planes 2 and 3.
      out[6][t] += static_cast<float>(s * m_Work[kLS][t]);
      out[7][t] += static_cast<float>(s * m_Work[kRS][t]);
    }
    return TRUE;
  }
  // Modes other than 2, 3 and 7 leave these at -1, and the decoded channels are then not copied to
  // the output planes.
  LONG surroundMs = -1, backMs = -1;
  switch (m_Mode) {
    case 2: surroundMs = 0; backMs = 10; break;
    case 3: surroundMs = 10; backMs = 20; break;
    case 7: surroundMs = 10; backMs = 0; break;
    default: break;
  }
  const BOOLEAN sides = m_pEngine != nullptr && m_pEngine->GetMaxChannels() == 8;
  if (surroundMs >= 0) {
    for (ULONG t = 0; t < frames; ++t) {
      out[0][t] = static_cast<float>(s * m_Work[kL][t]);
      out[1][t] = static_cast<float>(s * m_Work[kR][t]);
      out[4][t] = static_cast<float>(s * m_Work[kC][t]);
      out[5][t] = 0.0f;
    }
    // The lines hold 20 ms at 48000 Hz; a longer delay is held there.
    auto framesOf = [&](LONG ms) {
      // 10 ms is 480 frames at 48000 Hz and 441 at 44100 Hz. The cap keeps room for one full block
      // behind the history, as Delay requires.
      ULONG d = static_cast<ULONG>(ms) * m_Rate / 1000;
      return d + md::kBlockFrames > md::kDelayLine ? md::kDelayLine - md::kBlockFrames : d;
    };
    Delay(out[2], m_Work[kLS], m_SurroundDelay[0], framesOf(surroundMs), s, frames);
    Delay(out[3], m_Work[kRS], m_SurroundDelay[1], framesOf(surroundMs), s, frames);
    if (sides && m_Layout == 9) {
      Delay(out[6], m_Work[kBL], m_BackDelay[0], framesOf(backMs), s, frames);
      Delay(out[7], m_Work[kBR], m_BackDelay[1], framesOf(backMs), s, frames);
    }
  }
  // The back pair, and the side pair unless it is folded into the surround
  // pair, keep only what lies above the crossover.
  const ULONG filtered = m_pParams->IsDownmixToSurround() || !sides ? 2 : 4;
  static const ULONG kFilteredPlane[4] = {2, 3, 6, 7};
  for (ULONG i = 0; i < filtered; ++i) {
    // Filters in place. The filters share one scratch buffer, so they have to run one after
    // another.
    if (m_pCrossover[i] != nullptr) m_pCrossover[i]->Process(out[kFilteredPlane[i]], out[kFilteredPlane[i]], m_pScratch, frames);
  }
  return TRUE;
}
