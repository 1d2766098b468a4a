/*
 * Turns two input planes into up to seven speaker planes, 32 frames at a time. In each step the
 * samples feed the broadband levels and the analysis histories, the band values give every group a
 * steering position, the position sets the mixing gains, and the mixed bands pass through one
 * synthesis state per output before the balance. Smoothed levels, positions, tone flags and
 * overlap sums carry over between steps, so steps must run in stream order. Reconfigure builds the
 * tables and clears the filter state; until it has run, Process returns without touching the
 * output.
 */
#include "subbandupmixer.h"

#include <cmath>
#include <cstring>

#include "alignednew.h"

namespace su = subband_upmixer;

namespace {

enum SubbandOutput : ULONG { kOutFL = 0, kOutFR = 1, kOutBL = 2, kOutBR = 3, kOutC = 4, kOutSL = 5, kOutSR = 6 };
// Indexed by SubbandOutput, whose order also indexes m_OutBands and m_Synthesis. Plane 5 is
// skipped, so nothing here writes it.
constexpr ULONG kPlaneOfOutput[su::kOutputs] = {0, 1, 2, 3, 4, 6, 7};

// Weight of the newest level in each group's envelope: low groups follow slowly, high groups
// faster. During a lasting tone kTonalAlpha replaces all of them and the envelopes almost stand
// still.
constexpr double kNormalAlpha[su::kGroups] = {0.05, 0.15, 0.25, 0.3, 0.35, 0.4, 0.4, 0.4, 0.4, 0.4, 0.4, 0.5, 0.5};
constexpr double kTonalAlpha = 0.005;
constexpr double kSmootherAlpha[4] = {0.001, 0.004, 0.0125, 0.05};
// Bands per group. Each row must add up to 32, because SteerGroups walks the bands group by group
// and has to cover each one exactly once.
constexpr ULONG kStandardGroups[su::kGroups] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 4, 8, 9};
constexpr ULONG kHighRateGroups[su::kGroups] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 4, 16};
constexpr double kFirstThreshold[su::kGroups] = {0.95, 0.9, 0.8, 0.8, 0.8, 0.8, 0.7, 0.7, 0.7, 0.7, 0.7, 0.7, 0.7};
constexpr double kSecondThreshold[su::kGroups] = {0.9, 0.7, 0.6, 0.5, 0.45, 0.45, 0.45,
                                                  0.45, 0.45, 0.45, 0.45, 0.4, 0.4};
constexpr double kThirdThreshold[su::kGroups] = {0.6, 0.4, 0.3, 0.25, 0.25, 0.25, 0.25,
                                                 0.25, 0.25, 0.25, 0.25, 0.2, 0.2};
// Pairs of gains whose squares add up to about 1, for example 0.378 and 0.9258, so a signal split
// by them keeps its power.
constexpr float kPresetTable[8][2] = {{0.0f, 1.0f},       {0.378f, 0.9258f}, {0.5345f, 0.8452f},
                                      {0.6547f, 0.7559f}, {0.7559f, 0.6547f}, {0.8452f, 0.5345f},
                                      {0.9258f, 0.378f},  {1.0f, 0.0f}};

// The steering grid: nine matrices of 12 gains (front left from L, R;
// centre; front right; back left; side; back right) at x = +1, 0, -1
// (left to right) and y = +1, 0, -1 (front to back).
constexpr double kGridFew[9][12] = {
    {0.86, -0.254, 0.354, 0.354, -0.254, 0.254, 0.5, -0.5, 0, 0, 0, 0},
    {0.354, -0.354, 0.707, 0.707, -0.354, 0.354, 0.354, -0.354, 0, 0, 0.354, -0.354},
    {0.254, -0.254, 0.354, 0.354, -0.254, 0.86, 0, 0, 0, 0, 0.5, -0.5},
    {1.0, 0, 0, 0.5, 0, 0.707, 0, 0, 0, 0, 0, -0.354},
    {0.707, 0, 0.5, 0.5, 0, 0.707, 0.5, -0.5, 0, 0, 0.5, -0.5},
    {0.707, 0, 0.5, 0, 0, 1.0, 0.354, 0, 0, 0, 0, 0},
    {0.077, 0.154, 0.077, 0.154, 0.154, 0.308, 1.0, -0.414, 0, 0, 0, 0},
    {0.154, 0.154, 0.25, 0.25, 0.154, 0.154, 0.5, -0.5, 0, 0, 0.5, -0.5},
    {0.308, 0.154, 0.154, 0.077, 0.154, 0.077, 0, 0, 0, 0, 0.414, -1.0},
};
// Replacements for the three x = 0 rows when there are six or more outputs. They are the only rows
// with non-zero side gains, so the side signal fades out as a group moves fully left or right.
constexpr double kGridManyG1[12] = {0.354, -0.354, 0.707, 0.707, -0.354, 0.354, 0.25, -0.25, 0.354, -0.354, 0.25, -0.25};
constexpr double kGridManyG4[12] = {0.707, 0, 0.5, 0.5, 0, 0.707, 0.354, -0.354, 0.5, -0.5, 0.354, -0.354};
constexpr double kGridManyG7[12] = {0.154, 0.154, 0.25, 0.25, 0.154, 0.154, 0, 0, 0.707, -0.707, 0, 0};
constexpr double kSoftG0[12] = {0.95, -0.1, 0.254, 0.254, -0.1, 0.6, 0.5, -0.5, 0, 0, 0, 0};
// Holds only the six front gains, so the rear and side gains already in that row stay in force.
constexpr double kSoftG1Front[6] = {0.86, -0.254, 0.354, 0.354, -0.254, 0.86};
constexpr double kSoftG2[12] = {0.6, -0.1, 0.254, 0.254, -0.1, 0.95, 0, 0, 0, 0, 0.5, -0.5};

constexpr double kSideSplit = 0.707106781;
constexpr double kFrontFromCentre = 1.078948974609375e-05;  // 0.7071 x 2^-16
constexpr double kBandLevelNorm = 1.414213562;
// Equals 1 / (32 sqrt 2): the mean over 32 frames, with the sum and difference brought down by
// sqrt 2.
constexpr double kBroadbandNorm = 0.02209708691790922;

// Roughly 48000 / rate. A step is always 32 frames, so it is shorter at higher rates and each
// smoothing weight must shrink to keep about the same time constant.
double RateFactor(ULONG rate) {
  switch (rate) {
    case 32000: return 1.5;
    case 44100: return 1.088;
    case 64000: return 0.7500187504687618;
    case 88200: return 0.54421768707483;
    case 96000: return 0.5;
    case 176400:
    case 192000: return 0.25;
    default: return 1.0;
  }
}

// The step between threshold entries by rate: 1 up to 64000 Hz, 2 at
// 88200 and 96000 Hz, 4 above; other rates take the 48000 Hz entries.
ULONG ThresholdStride(ULONG rate) {
  if (rate == 88200 || rate == 96000) return 2;
  if (rate == 176400 || rate == 192000) return 4;
  return 1;
}

}  // namespace

// The added 4 avoids a division by zero and pulls very low levels towards the middle; two silent
// levels give 0. Levels 12 and 4 give 1 - 8 / 16 = 0.5, and swapped they give -0.5.
double su::Steering(double a, double b) { return a >= b ? 1.0 - (b + 4.0) / (a + 4.0) : (a + 4.0) / (b + 4.0) - 1.0; }

// Acts only when the difference outweighs the sum (fb below 0). There it pushes strong values
// outwards and weak ones inwards: at full correction lr = 0.5 is multiplied by 1.75 + 0.25 and
// becomes 1.0, while lr = 0.2 shrinks to 0.106.
VOID su::CorrectSteering(double* lr, double* fb, double d) {
  if (*fb < 0) {
    const double u = 2.0 * *fb * *fb;
    const double v = 7.0 * *lr * *lr;
    if (d > 35355.0) {
      *fb *= u + 0.6111;
      *lr *= v + 0.25;
    } else {
      // The correction fades in with the square of d. At d = 35355, m is about 1 and both factors
      // meet those of the branch above, so there is no jump at the threshold.
      const double m = d * d * 8e-10;
      *fb *= 1.0 + (u - 0.3889) * m;
      *lr *= 1.0 + (v - 0.75) * m;
    }
  }
  // The gain grid spans -1 to +1, and the side split takes square roots of 1 - x and 1 + x, so
  // positions must not leave that range.
  if (*lr > 1.0) *lr = 1.0;
  if (*lr < -1.0) *lr = -1.0;
  if (*fb < -1.0) *fb = -1.0;
}

// Being noexcept, a null result makes the new expression yield null without running the
// constructor, so the caller has to check the pointer.
void* CSubbandUpmixer::operator new(size_t size) noexcept { return AlignedNew(size); }
void CSubbandUpmixer::operator delete(void* p) noexcept { AlignedDelete(p); }

CSubbandUpmixer::CSubbandUpmixer(CEngineContext* engine, ULONG outputs, ULONG rate) {
  // Clears the whole object before any field is set, so it must stay first and the class must not
  // gain virtual functions or members with their own constructors. m_Type starts at 0 and
  // m_bConfigured at FALSE.
  std::memset(static_cast<void*>(this), 0, sizeof(*this));
  m_pEngine = engine;
  m_Outputs = outputs;
  m_Rate = rate;
  m_CentreGain = 1.0f;
  // Preset 7 is the neutral one, for which Balance does nothing.
  m_Preset = 7;
  m_PresetA = m_PresetB = m_PresetC = 1.0f;
  for (ULONG n = 0; n < su::kTaps; ++n) {
    // Mirrors the stored half: n = 256 reads entry 255 and n = 511 reads entry 0.
    const double p = kSubbandPrototype[n < 256 ? n : su::kTaps - 1 - n];
    // The sign flips every 64 taps, so the folding in Analyse and the overlap-add in Synthesise
    // can use plain sums over blocks of 64.
    m_Window[n] = ((n / 64) % 2 ? -p : p) / 1.4142135623730951;
  }
}

VOID CSubbandUpmixer::SetLevel(float level) {
  m_Level = level;
  // In type 2 the level is also the centre gain, and with four outputs both are held at 0. The
  // same rule is repeated in Reconfigure and the two must agree.
  if (m_Type == 2) {
    if (m_Outputs == 4) m_Level = 0.0f;
    m_CentreGain = m_Level;
  }
}

VOID CSubbandUpmixer::Configure(LONG type) {
  // An unchanged type keeps the running filter and steering state, so repeated calls cause no
  // break in the sound.
  if (type != m_Type) Reconfigure(type, m_Level);
}

VOID CSubbandUpmixer::Reconfigure(LONG type, float level) {
  m_Level = level;
  m_Type = type;
  for (Analysis& a : m_Analysis) std::memset(a.history, 0, sizeof(a.history));
  for (ULONG g = 0; g < su::kGroups; ++g) {
    m_GroupAlpha[g] = kNormalAlpha[g];
    m_GroupSize[g] = kStandardGroups[g];
  }
  for (ULONG k = 0; k < 4; ++k) m_SmootherAlpha[k] = kSmootherAlpha[k];
  m_CentreGain = 1.0f;
  const ULONG stride = ThresholdStride(m_Rate);
  for (ULONG g = 0; g < su::kGroups; ++g) {
    // At higher rates a band covers more hertz, so a group reads the entry of a higher group,
    // capped at the last. With stride 2, group 3 takes entry 6 and groups 6 to 12 all take entry
    // 12.
    const ULONG e = g * stride < su::kGroups ? g * stride : su::kGroups - 1;
    m_Threshold[0][g] = kFirstThreshold[e];
    m_Threshold[1][g] = kSecondThreshold[e];
    m_Threshold[2][g] = kThirdThreshold[e];
  }
  if (type == 2) {
    if (m_Outputs == 4) m_Level = 0.0f;
    m_CentreGain = m_Level;
    // Type 2 has no faster fourth smoother, so strongly placed groups move no quicker than those
    // in the class below.
    m_SmootherAlpha[3] = m_SmootherAlpha[2];
  }
  const double factor = RateFactor(m_Rate);
  for (double& a : m_SmootherAlpha) a *= factor;
  if (m_Rate >= 64000) {
    for (ULONG g = 0; g < su::kGroups; ++g) m_GroupSize[g] = kHighRateGroups[g];
  }
  std::memset(m_TonalFlag, 0, sizeof(m_TonalFlag));
  std::memset(m_GroupEnv, 0, sizeof(m_GroupEnv));
  std::memset(m_GroupLevel, 0, sizeof(m_GroupLevel));
  std::memset(m_LR, 0, sizeof(m_LR));
  std::memset(m_FB, 0, sizeof(m_FB));
  std::memset(m_SmoothLR, 0, sizeof(m_SmoothLR));
  std::memset(m_SmoothFB, 0, sizeof(m_SmoothFB));
  constexpr double kPi = 3.14159265358979323846;
  for (ULONG i = 0; i < 4; ++i) {
    for (ULONG j = 0; j < 4; ++j) {
      m_Dct4Matrix[i][j] = std::cos((2.0 * i + 1) * (2.0 * j + 1) * kPi / 16);
      m_Dct3Matrix[i][j] = std::cos((2.0 * i + 1) * j * kPi / 8);
    }
  }
  // Row numbers must match n / 16 as computed in the transforms: 8 gives 0, 16 gives 1, 32 gives
  // 2.
  for (ULONG level = 0, n = 8; n <= su::kBands; ++level, n *= 2) {
    for (ULONG k = 0; k < n / 2; ++k) {
      m_Dct4Cos[level][k] = 1.0 / (2.0 * std::cos((2.0 * k + 1) * kPi / (4.0 * n)));
      m_Dct4Sin[level][k] = -1.0 / (2.0 * std::sin((2.0 * k + 1) * kPi / (4.0 * n)));
      m_Dct3Cos[level][k] = 1.0 / (2.0 * std::cos((2.0 * k + 1) * kPi / (2.0 * n)));
    }
  }
  // The order matters: the base grid comes first, then the rows for six or more outputs, then the
  // type 3 rows, which partly overwrite both.
  std::memcpy(m_Grid, kGridFew, sizeof(m_Grid));
  if (m_Outputs >= 6) {
    std::memcpy(m_Grid[1], kGridManyG1, sizeof(kGridManyG1));
    std::memcpy(m_Grid[4], kGridManyG4, sizeof(kGridManyG4));
    std::memcpy(m_Grid[7], kGridManyG7, sizeof(kGridManyG7));
  }
  if (type == 3) {
    std::memcpy(m_Grid[0], kSoftG0, sizeof(kSoftG0));
    std::memcpy(m_Grid[1], kSoftG1Front, sizeof(kSoftG1Front));
    std::memcpy(m_Grid[2], kSoftG2, sizeof(kSoftG2));
  }
  std::memset(m_Synthesis, 0, sizeof(m_Synthesis));
  m_bConfigured = TRUE;
}

VOID CSubbandUpmixer::SetPreset(ULONG index) {
  // Presets 0 to 6 read rows 0 to 6 and move the front to the rear; 8 to 14 read rows 1 to 7 and
  // move the rear to the front. Preset 3 gives A = 0.6547, B = 0.7559 and C = 0.5345; preset 9
  // gives A = 0.5345 and B = C = 0.8452. Preset 7 leaves the factors alone since they are not
  // used.
  m_Preset = index > su::kMaxPreset ? su::kMaxPreset : index;
  if (m_Preset < 7) {
    m_PresetA = kPresetTable[m_Preset][0];
    m_PresetB = kPresetTable[m_Preset][1];
    m_PresetC = m_PresetB * 0.7071f;
  } else if (m_Preset > 7) {
    m_PresetA = kPresetTable[m_Preset - 7][0];
    m_PresetB = kPresetTable[m_Preset - 7][1];
    m_PresetC = m_PresetB;
  }
}

VOID CSubbandUpmixer::Dct4(const double* in, double* out) const { Dct4Of(in, out, su::kBands); }

// X[k] = sum x[j] cos(pi / n (j + 1/2)(k + 1/2)).
VOID CSubbandUpmixer::Dct4Of(const double* x, double* out, ULONG n) const {
  if (n == 4) {
    for (ULONG i = 0; i < 4; ++i) {
      out[i] = x[0] * m_Dct4Matrix[i][0] + x[1] * m_Dct4Matrix[i][1] + x[2] * m_Dct4Matrix[i][2] +
               x[3] * m_Dct4Matrix[i][3];
    }
    return;
  }
  const ULONG half = n / 2;
  // Sized for n up to 32; n must be 4, 8, 16 or 32.
  double u[16] = {}, v[16] = {}, p[16], q[16];
  // Multiplying each term by twice the cosine of the half angle turns it into two neighbouring
  // cosines. The odd multiples collect in u and the even ones in v. The last input is left out of
  // v because its cosine there is zero.
  for (ULONG k = 0; k < half; ++k) u[k] = x[2 * k] + x[2 * k + 1];
  v[0] = x[0];
  for (ULONG k = 1; k < half; ++k) v[k] = x[2 * k - 1] + x[2 * k];
  Dct4Of(u, p, half);
  Dct3Of(v, q, half);
  const ULONG level = n / 16;  // 8 -> 0, 16 -> 1, 32 -> 2
  for (ULONG k = 0; k < half; ++k) {
    out[k] = (p[k] + q[k]) * m_Dct4Cos[level][k];
    // For the mirrored index the odd multiples change sign and the half-angle cosine becomes a
    // sine, so p and q serve both halves of the output.
    out[n - 1 - k] = (p[k] - q[k]) * m_Dct4Sin[level][k];
  }
}

// X[k] = sum x[j] cos(pi / n j (k + 1/2)), x[0] with weight 1.
VOID CSubbandUpmixer::Dct3Of(const double* x, double* out, ULONG n) const {
  if (n == 4) {
    for (ULONG i = 0; i < 4; ++i) {
      out[i] = x[0] * m_Dct3Matrix[i][0] + x[1] * m_Dct3Matrix[i][1] + x[2] * m_Dct3Matrix[i][2] +
               x[3] * m_Dct3Matrix[i][3];
    }
    return;
  }
  const ULONG half = n / 2;
  // Sized for n up to 16, the largest length Dct4Of asks for.
  double e[8] = {}, o[8] = {}, even[8], odd[8];
  for (ULONG k = 0; k < half; ++k) e[k] = x[2 * k];
  o[0] = x[1];
  // The odd inputs use the same product rule as in Dct4Of, which pairs each with its odd
  // neighbour; x[1] stands alone at the start. The result is divided by the cosine when the halves
  // are joined.
  for (ULONG k = 1; k < half; ++k) o[k] = x[2 * k - 1] + x[2 * k + 1];
  Dct3Of(e, even, half);
  Dct3Of(o, odd, half);
  const ULONG level = n / 16;
  for (ULONG k = 0; k < half; ++k) {
    out[k] = even[k] + odd[k] * m_Dct3Cos[level][k];
    out[n - 1 - k] = even[k] - odd[k] * m_Dct3Cos[level][k];
  }
}

VOID CSubbandUpmixer::Analyse(Analysis* a) {
  double z[64] = {};
  // The history runs from oldest to newest. The 512 windowed samples fold onto 64 sums, which the
  // next loop folds onto the 32 inputs of the transform by the symmetry of the cosines.
  for (ULONG n = 0; n < su::kTaps; ++n) z[n % 64] += m_Window[n] * a->history[n];
  double y[su::kBands];
  for (ULONG k = 0; k < su::kBands; ++k) y[k] = z[k] - z[31 - k] - z[32 + k] - z[63 - k];
  Dct4(y, a->bands);
}

VOID CSubbandUpmixer::Synthesise(Synthesis* s, const double* bands) {
  // The newest transform goes to the front of v. The loop reads the first 32 values of every block
  // of 64, which are the transforms of this step and of every second step before it; Shift brings
  // the others into place for the next step.
  Dct4(bands, s->v);
  for (ULONG c = 0; c < 8; ++c) {
    const double* v = s->v + 64 * c;
    const double* w = m_Window + 64 * c;
    for (ULONG k = 0; k < su::kBands; ++k) {
      s->acc[k] += (v[k] - v[31 - k]) * w[k];
      // The upper half belongs to the next step, which completes it after Shift has moved it down.
      s->acc[32 + k] -= (v[31 - k] + v[k]) * w[32 + k];
    }
  }
}

// Must run once after each Synthesise and only after acc has been read: it discards the finished
// 32 samples, moves the half-built ones down and frees the front of v for the next transform.
VOID CSubbandUpmixer::Shift(Synthesis* s) {
  std::memmove(s->v + su::kBands, s->v, (su::kTaps - su::kBands) * sizeof(double));
  std::memmove(s->acc, s->acc + su::kBands, su::kBands * sizeof(double));
  std::memset(s->acc + su::kBands, 0, su::kBands * sizeof(double));
}

VOID CSubbandUpmixer::Process(float* const* input, float* const* output) {
  if (!m_bConfigured || input == nullptr || output == nullptr) return;
  for (ULONG at = 0; at < su::kBlockFrames; at += su::kStep) {
    ProcessStep(input, output, at);
    Balance(output, at);
  }
}

VOID CSubbandUpmixer::BroadbandSteering(const double* l, const double* r) {
  double sl = 0, sr = 0, ss = 0, sd = 0;
  for (ULONG t = 0; t < su::kStep; ++t) {
    sl += std::fabs(l[t]);
    sr += std::fabs(r[t]);
    ss += std::fabs(l[t] + r[t]);
    sd += std::fabs(l[t] - r[t]);
  }
  // Mean levels over the step, each keeping nine tenths of its past. They are updated in every
  // step, so a current broadband position is ready when SteerGroups locks onto a tone.
  m_Broadband[0] = 0.9 * m_Broadband[0] + 0.1 * sl / 32;
  m_Broadband[1] = 0.9 * m_Broadband[1] + 0.1 * sr / 32;
  m_Broadband[2] = 0.9 * m_Broadband[2] + 0.1 * kBroadbandNorm * ss;
  m_Broadband[3] = 0.9 * m_Broadband[3] + 0.1 * kBroadbandNorm * sd;
  m_BroadbandLR = su::Steering(m_Broadband[0], m_Broadband[1]);
  m_BroadbandFB = su::Steering(m_Broadband[2], m_Broadband[3]);
  su::CorrectSteering(&m_BroadbandLR, &m_BroadbandFB, m_Broadband[3]);
}

VOID CSubbandUpmixer::SteerGroups() {
  const double* XL = m_Analysis[0].bands;
  const double* XR = m_Analysis[1].bands;
  ULONG first = 0;
  for (ULONG g = 0; g < su::kGroups; ++g) {
    const ULONG n = m_GroupSize[g];
    double al = 0, ar = 0, as = 0, ad = 0;
    for (ULONG b = first; b < first + n; ++b) {
      al += std::fabs(XL[b]);
      ar += std::fabs(XR[b]);
      as += std::fabs(XL[b] + XR[b]);
      ad += std::fabs(XL[b] - XR[b]);
    }
    first += n;
    // Two smoothings in a row: the block level keeps three quarters of its past, then the envelope
    // follows it with the group's own weight, as chosen by the previous step's tone decision. The
    // ranking below uses the block levels, the positions use the envelopes.
    m_GroupLevel[0][g] = 0.75 * m_GroupLevel[0][g] + 0.25 * al / n;
    m_GroupLevel[1][g] = 0.75 * m_GroupLevel[1][g] + 0.25 * ar / n;
    m_GroupLevel[2][g] = 0.75 * m_GroupLevel[2][g] + 0.25 * as / (n * kBandLevelNorm);
    m_GroupLevel[3][g] = 0.75 * m_GroupLevel[3][g] + 0.25 * ad / (n * kBandLevelNorm);
    for (ULONG x = 0; x < 4; ++x) {
      m_GroupEnv[x][g] = (1 - m_GroupAlpha[g]) * m_GroupEnv[x][g] + m_GroupAlpha[g] * m_GroupLevel[x][g];
    }
    m_LR[g] = su::Steering(m_GroupEnv[0][g], m_GroupEnv[1][g]);
    m_FB[g] = su::Steering(m_GroupEnv[2][g], m_GroupEnv[3][g]);
    su::CorrectSteering(&m_LR[g], &m_FB[g], m_GroupEnv[3][g]);
  }
  // Ranking of the groups' block levels, ties keeping the lower group.
  double max[2][3];
  ULONG i1[2] = {0, 0}, i2[2] = {0, 0};
  for (ULONG ch = 0; ch < 2; ++ch) {
    // Starting below zero lets group 0 take first place even in silence. Levels 5, 9, 7 in groups
    // 0 to 2 end as 9, 7, 5 with i1 = 1 and i2 = 2.
    max[ch][0] = max[ch][1] = max[ch][2] = -1;
    for (ULONG g = 0; g < su::kGroups; ++g) {
      const double v = m_GroupLevel[ch][g];
      if (v > max[ch][0]) {
        max[ch][2] = max[ch][1];
        max[ch][1] = max[ch][0];
        i2[ch] = i1[ch];
        max[ch][0] = v;
        i1[ch] = g;
      } else if (v > max[ch][1]) {
        max[ch][2] = max[ch][1];
        max[ch][1] = v;
        i2[ch] = g;
      } else if (v > max[ch][2]) {
        max[ch][2] = v;
      }
    }
  }
  const ULONG h = m_TonalIndex;
  // A channel counts as tonal when its strongest group exceeds the third strongest more than 32
  // times, so that at most two groups carry the sound. Silence fails the test, and so does a
  // channel whose peak is more than 32 times below the other's.
  for (ULONG ch = 0; ch < 2; ++ch) m_TonalFlag[ch][h] = max[ch][0] > 32 * max[ch][2] ? 1 : 0;
  if (32 * max[0][0] < max[1][0]) m_TonalFlag[0][h] = 0;
  if (32 * max[1][0] < max[0][0]) m_TonalFlag[1][h] = 0;
  const BOOLEAN lowestTonal = (i1[0] == 0 && max[0][0] > 32 * max[0][2]) || (i1[1] == 0 && max[1][0] > 32 * max[1][2]);
  // Unless the lowest group itself holds a tone, it takes over its neighbour's position. The
  // smoothed values are copied too, so both enter the smoothing below from the same state.
  if (m_Rate <= 96000 && !lowestTonal) {
    m_LR[0] = m_LR[1];
    m_FB[0] = m_FB[1];
    for (ULONG k = 0; k < 4; ++k) {
      m_SmoothLR[k][0] = m_SmoothLR[k][1];
      m_SmoothFB[k][0] = m_SmoothFB[k][1];
    }
  }
  BOOLEAN tonal = TRUE;
  // Both channels must have been tonal in all 80 steps, which is 2560 frames or about 53 ms at
  // 48000 Hz; a single miss ends it.
  for (ULONG i = 0; i < su::kTonalHistory && tonal; ++i) tonal = m_TonalFlag[0][i] && m_TonalFlag[1][i];
  if (tonal) {
    for (double& a : m_GroupAlpha) a = kTonalAlpha;
    if ((i1[0] < 3 && i2[0] < 3) || (i1[1] < 3 && i2[1] < 3)) {
      m_LR[i1[0]] = m_LR[i2[0]] = m_BroadbandLR;
      m_FB[i1[0]] = m_FB[i2[0]] = m_BroadbandFB;
      // Once set, the lock holds until the tone history breaks, and makes every group use smoother
      // 3.
      m_TonalLock = 1;
    }
  } else {
    for (ULONG g = 0; g < su::kGroups; ++g) m_GroupAlpha[g] = kNormalAlpha[g];
    // When both channels agree on the same two strongest low groups, the second follows the first,
    // so the pair is not placed apart.
    if (i1[0] < 3 && i2[0] < 3 && i1[1] < 3 && i2[1] < 3 && i1[0] == i1[1] && i2[0] == i2[1]) {
      m_LR[i2[0]] = m_LR[i1[0]];
      m_FB[i2[0]] = m_FB[i1[0]];
    }
    m_TonalLock = 0;
  }
  m_TonalIndex = (h + 1) % su::kTonalHistory;

  for (ULONG g = 0; g < su::kGroups; ++g) {
    for (ULONG k = 0; k < 4; ++k) {
      const double a = m_SmootherAlpha[k];
      m_SmoothLR[k][g] = a * m_LR[g] + (1 - a) * m_SmoothLR[k][g];
      m_SmoothFB[k][g] = a * m_FB[g] + (1 - a) * m_SmoothFB[k][g];
      // With three outputs there is no rear to steer to, so positions behind the middle are held
      // at it.
      if (m_Outputs == 3 && m_SmoothFB[k][g] < 0) m_SmoothFB[k][g] = 0;
    }
    const double lr = std::fabs(m_LR[g]), fb = std::fabs(m_FB[g]);
    ULONG k = 0;
    // The unsmoothed position picks the speed: the further out, the faster the smoother. At 48000
    // Hz, group 4 with lr = 0.5 and fb = 0.1 passes the second threshold of 0.45 and gets k = 2.
    if (m_TonalLock || lr >= m_Threshold[0][g] || fb >= m_Threshold[0][g]) {
      k = 3;
    } else if (lr >= m_Threshold[1][g] || fb >= m_Threshold[1][g]) {
      k = 2;
    } else if (lr >= m_Threshold[2][g] || fb >= m_Threshold[2][g]) {
      k = 1;
    }
    // All four smoothers restart from the chosen one, so a later change of speed does not make the
    // position jump.
    for (ULONG o = 0; o < 4; ++o) {
      m_SmoothLR[o][g] = m_SmoothLR[k][g];
      m_SmoothFB[o][g] = m_SmoothFB[k][g];
    }
    const double x = m_SmoothLR[k][g], y = m_SmoothFB[k][g];
    m_ChosenX[g] = x;
    const double(*G)[12] = m_Grid;
    for (ULONG j = 0; j < 12; ++j) {
      double d, K;
      // Bilinear interpolation in the grid cell around (x, y): d is the value on the cell's rear
      // edge and K moves from it towards the front edge. With kGridFew, x = 0.5 and y = 0.5, gain
      // 0 has d = 0.8535, a front edge of 0.607 and so K = 0.730.
      if (x >= 0 && y >= 0) {
        d = G[4][j] - (G[4][j] - G[3][j]) * x;
        K = (G[1][j] - (G[1][j] - G[0][j]) * x - d) * y + d;
      } else if (x < 0 && y >= 0) {
        d = G[5][j] - (G[5][j] - G[4][j]) * (x + 1);
        K = (G[2][j] - (G[2][j] - G[1][j]) * (x + 1) - d) * y + d;
      } else if (x >= 0) {
        d = G[7][j] - (G[7][j] - G[6][j]) * x;
        K = (G[4][j] - (G[4][j] - G[3][j]) * x - d) * (y + 1) + d;
      } else {
        d = G[8][j] - (G[8][j] - G[7][j]) * (x + 1);
        K = (G[5][j] - (G[5][j] - G[4][j]) * (x + 1) - d) * (y + 1) + d;
      }
      m_Gains[g][j] = K;
    }
  }

  first = 0;
  for (ULONG g = 0; g < su::kGroups; ++g) {
    const double* K = m_Gains[g];
    const double x = m_ChosenX[g];
    for (ULONG b = first; b < first + m_GroupSize[g]; ++b) {
      const double l = XL[b], r = XR[b];
      // Type 2 keeps the fronts unsteered but still passes them through the bank, so they stay
      // aligned in time with the other outputs.
      m_OutBands[kOutFL][b] = m_Type == 2 ? l : K[0] * l + K[1] * r;
      m_OutBands[kOutFR][b] = m_Type == 2 ? r : K[4] * l + K[5] * r;
      m_OutBands[kOutC][b] = K[2] * l + K[3] * r;
      m_OutBands[kOutBL][b] = K[6] * l + K[7] * r;
      m_OutBands[kOutBR][b] = K[10] * l + K[11] * r;
      const double side = K[8] * l + K[9] * r;
      if (m_Outputs >= 7) {
        const double s = side * kSideSplit;
        // The side signal leans to the side the group is on: x = 0 gives both s, x = 0.36 gives
        // 1.6 s left and 0.8 s right, x = 1 gives 2 s and nothing. Both branches agree at 0.
        if (x >= 0) {
          m_OutBands[kOutSL][b] = (1 + std::sqrt(x)) * s;
          m_OutBands[kOutSR][b] = std::sqrt(1 - x) * s;
        } else {
          m_OutBands[kOutSR][b] = (1 + std::sqrt(-x)) * s;
          m_OutBands[kOutSL][b] = std::sqrt(1 + x) * s;
        }
      } else {
        m_OutBands[kOutSL][b] = side;
        m_OutBands[kOutSR][b] = 0;
      }
    }
    first += m_GroupSize[g];
  }
}

VOID CSubbandUpmixer::ProcessStep(float* const* input, float* const* output, ULONG at) {
  // The step's input is copied out before any output is written, which is what allows input and
  // output to share planes.
  double l[su::kStep], r[su::kStep];
  for (ULONG t = 0; t < su::kStep; ++t) {
    // The constants 4 and 35355 in the steering apply to levels at this scale, so changing it
    // alone would shift the steering.
    l[t] = input[0][at + t] * su::kInputScale;
    r[t] = input[1][at + t] * su::kInputScale;
  }
  std::memcpy(m_Analysis[0].history + su::kTaps - su::kStep, l, sizeof(l));
  std::memcpy(m_Analysis[1].history + su::kTaps - su::kStep, r, sizeof(r));
  BroadbandSteering(l, r);
  Analyse(&m_Analysis[0]);
  Analyse(&m_Analysis[1]);
  SteerGroups();

  auto write = [&](SubbandOutput o, double scale) {
    float* plane = output[kPlaneOfOutput[o]] + at;
    for (ULONG t = 0; t < su::kStep; ++t) plane[t] = static_cast<float>(scale * m_Synthesis[o].acc[t]);
  };
  Synthesise(&m_Synthesis[kOutFL], m_OutBands[kOutFL]);
  Synthesise(&m_Synthesis[kOutFR], m_OutBands[kOutFR]);
  Synthesise(&m_Synthesis[kOutC], m_OutBands[kOutC]);
  // The fronts below read the centre's finished samples through this pointer, so the centre is
  // synthesised before them and shifted only after its own plane is written.
  const double* c = m_Synthesis[kOutC].acc;
  double frontAdjust = 0;
  if (m_Type == 1 && m_Outputs == 4) frontAdjust = kFrontFromCentre;
  // Takes out of each front the share the centre speaker now plays: at level 1 each front loses
  // 0.7071 of the centre signal, at level 0 nothing changes.
  if (m_Type == 2 && m_Outputs != 4) frontAdjust = -m_Level * kFrontFromCentre;
  for (SubbandOutput o : {kOutFL, kOutFR}) {
    float* plane = output[kPlaneOfOutput[o]] + at;
    for (ULONG t = 0; t < su::kStep; ++t) {
      plane[t] = static_cast<float>(su::kSynthesisScale * m_Synthesis[o].acc[t] + frontAdjust * c[t]);
    }
    Shift(&m_Synthesis[o]);
  }
  write(kOutC, m_CentreGain * su::kSynthesisScale);
  Shift(&m_Synthesis[kOutC]);
  if (m_Outputs != 3) {
    for (SubbandOutput o : {kOutBL, kOutBR}) {
      Synthesise(&m_Synthesis[o], m_OutBands[o]);
      write(o, su::kSynthesisScale);
      Shift(&m_Synthesis[o]);
    }
  }
  // With exactly six outputs this carries the whole side signal; from seven on it is only the left
  // part.
  if (m_Outputs >= 6) {
    Synthesise(&m_Synthesis[kOutSL], m_OutBands[kOutSL]);
    write(kOutSL, su::kSynthesisScale);
    Shift(&m_Synthesis[kOutSL]);
  }
  if (m_Outputs >= 7) {
    Synthesise(&m_Synthesis[kOutSR], m_OutBands[kOutSR]);
    write(kOutSR, su::kSynthesisScale);
    Shift(&m_Synthesis[kOutSR]);
  }
  // Frees the last 32 places for the next step's samples, so it has to follow both analyses.
  for (Analysis& a : m_Analysis) std::memmove(a.history, a.history + su::kStep, (su::kTaps - su::kStep) * sizeof(double));
}

VOID CSubbandUpmixer::Balance(float* const* output, ULONG at) {
  if (m_Preset == 7 || (m_Outputs != 5 && m_Outputs != 7)) return;
  float* fl = output[0] + at;
  float* fr = output[1] + at;
  float* bl = output[2] + at;
  float* br = output[3] + at;
  float* c = output[4] + at;
  float* sl = output[6] + at;
  float* sr = output[7] + at;
  const float a = m_PresetA, b = m_PresetB, cc = m_PresetC;
  for (ULONG t = 0; t < su::kStep; ++t) {
    if (m_Preset < 7) {
      // The rears take their share before the fronts are scaled below; the other order would apply
      // both gains. Preset 0 (a = 0, b = 1) moves the fronts entirely to the rear.
      bl[t] += b * fl[t];
      br[t] += b * fr[t];
      if (m_Outputs == 7) {
        sl[t] += cc * c[t];
        sr[t] += cc * c[t];
      }
      fl[t] *= a;
      fr[t] *= a;
      c[t] *= a;
    } else {
      // The reverse direction, again adding before scaling. Preset 14 (a = 1, b = 0) adds the
      // rears to the fronts in full and silences them.
      fl[t] += a * bl[t];
      fr[t] += a * br[t];
      if (m_Outputs == 7) {
        c[t] += a * (sl[t] + sr[t]);
        sl[t] *= cc;
        sr[t] *= cc;
      }
      bl[t] *= b;
      br[t] *= b;
    }
  }
}
