#include "ratefilters.h"

#include <cmath>
#include <emmintrin.h>

const float kHalfBand[kHalfBandTaps] = {
    0.00071374f,  0.00032003f,  -0.00111696f, -0.00007067f, 0.00148180f,  0.00020975f,  -0.00238505f,
    0.00000135f,  0.00330683f,  -0.00016831f, -0.00462775f, 0.00061451f,  0.00617883f,  -0.00124145f,
    -0.00814429f, 0.00224072f,  0.01051454f,  -0.00366984f, -0.01344533f, 0.00574231f,  0.01708285f,
    -0.00871100f, -0.02176475f, 0.01307774f,  0.02811690f,  -0.01981829f, -0.03760232f, 0.03133777f,
    0.05431796f,  -0.05550323f, -0.09561210f, 0.14219132f,  0.45693579f,
    // the mirror half
    0.45693579f,  0.14219132f,  -0.09561210f, -0.05550323f, 0.05431796f,  0.03133777f,  -0.03760232f,
    -0.01981829f, 0.02811690f,  0.01307774f,  -0.02176475f, -0.00871100f, 0.01708285f,  0.00574231f,
    -0.01344533f, -0.00366984f, 0.01051454f,  0.00224072f,  -0.00814429f, -0.00124145f, 0.00617883f,
    0.00061451f,  -0.00462775f, -0.00016831f, 0.00330683f,  0.00000135f,  -0.00238505f, 0.00020975f,
    0.00148180f,  -0.00007067f, -0.00111696f, 0.00032003f,  0.00071374f,
};

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kKaiserBeta = 15.0;
constexpr double kHalfLength = 1600.0;

// The modified Bessel function of the first kind, order 0, by its series;
// the terms fall fast enough for beta 15 well before 60 of them.
double BesselI0(double x) {
  double sum = 1.0;
  double term = 1.0;
  const double q = x * x / 4.0;
  for (int k = 1; k < 200; ++k) {
    term *= q / (static_cast<double>(k) * k);
    sum += term;
    if (term < sum * 1e-17) break;
  }
  return sum;
}

PolyphaseTables g_Tables;
BOOLEAN g_bTablesReady = FALSE;

// sinc((n-1600)/Z) for tap n.
double PrototypeSinc(ULONG n) {
  const double z = 7056000.0 / (2.0 * 22711.5);
  const double m = static_cast<double>(n) - kHalfLength;
  const double x = m / z;
  return m == 0.0 ? 1.0 : std::sin(kPi * x) / (kPi * x);
}

// w(n-1600) for tap n. `i0Beta` is I0(beta), the window's normaliser, which
// the caller evaluates once. Taps n and 3200 - n get the same value bit for
// bit: their offsets from the centre differ in sign only, and r * r drops it.
double PrototypeWindow(ULONG n, double i0Beta) {
  const double r = (static_cast<double>(n) - kHalfLength) / kHalfLength;
  return BesselI0(kKaiserBeta * std::sqrt(r * r < 1.0 ? 1.0 - r * r : 0.0)) / i0Beta;
}

// The tap as PolyPrototypeTap gives it, from its shape's parts, so that both
// directions' tables share one evaluation of each prototype tap.
inline double ScaledTap(double gain, double sinc, double window) {
  const double z = 7056000.0 / (2.0 * 22711.5);
  return gain / z * sinc * window;
}

// Outputs step `step` along the 7,056,000 Hz grid, inputs `phases`.
template <ULONG kTaps>
VOID FillWalkRows(PolyWalkRow<kTaps>* rows, const float (*reversed)[kTaps], ULONG phases, ULONG step) {
  for (ULONG r = 0; r < phases + 3; ++r) {
    const ULONG phase = r * step % phases;
    rows[r].advance = (phase + 4 * step) / phases * sizeof(float);
    rows[r].next = (phase + step) / phases;
    for (ULONG j = 0; j < kTaps; ++j) rows[r].taps[j] = reversed[phase][j];
    for (ULONG j = 0; j < kTaps; ++j) rows[r].pairs[j / 4 * 8 + j % 4] = rows[r].pairs[j / 4 * 8 + 4 + j % 4] = reversed[phase][j];
  }
}

VOID BuildTables(PolyphaseTables* t) {
  // Each prototype tap n lands in one phase of each table: phase n mod 160,
  // tap n / 160 going up; phase n mod 147, tap n / 147 going down.
  // The window's series is most of the tables' cost: it is summed once for
  // each pair of taps mirrored about the centre, which share it.
  const double i0Beta = BesselI0(kKaiserBeta);
  const ULONG centre = static_cast<ULONG>(kHalfLength);
  for (ULONG n = 0; n <= centre; ++n) {
    const double window = PrototypeWindow(n, i0Beta);
    for (ULONG tap : {n, kPolyPrototypeTaps - 1 - n}) {
      if (tap == centre && n != centre) continue;
      const double sinc = PrototypeSinc(tap);
      if (tap < kUpPhases * kUpTaps) {
        t->up[tap % kUpPhases][tap / kUpPhases] = static_cast<float>(ScaledTap(160.0, sinc, window));
      }
      if (tap < kDownPhases * kDownTaps) {
        t->down[tap % kDownPhases][tap / kDownPhases] = static_cast<float>(ScaledTap(147.0, sinc, window));
      }
    }
  }
  for (ULONG phase = 0; phase < kDownPhases; ++phase) {
    for (ULONG k = 0; k < kDownTaps; ++k) {
      if (phase + kDownPhases * k >= kPolyPrototypeTaps) t->down[phase][k] = 0.0f;
    }
  }
  for (ULONG phase = 0; phase < kUpPhases; ++phase) {
    for (ULONG j = 0; j < kUpTaps; ++j) t->upReversed[phase][j] = t->up[phase][kUpTaps - 1 - j];
  }
  for (ULONG phase = 0; phase < kDownPhases; ++phase) {
    for (ULONG j = 0; j < kDownTaps; ++j) t->downReversed[phase][j] = t->down[phase][kDownTaps - 1 - j];
  }
  FillWalkRows(t->upWalk, t->upReversed, kUpPhases, kDownPhases);
  FillWalkRows(t->downWalk, t->downReversed, kDownPhases, kUpPhases);
}

// Horizontal sum of four lanes, lanes (0+2) + (1+3).
inline float HorizontalSum(__m128 v) {
  __m128 high = _mm_movehl_ps(v, v);
  __m128 pair = _mm_add_ps(v, high);
  __m128 odd = _mm_shuffle_ps(pair, pair, 0x55);
  return _mm_cvtss_f32(_mm_add_ss(pair, odd));
}

// Taps h[0], h[2], ..., h[64] and h[1], ..., h[65] reversed, padded to 36
// with zeros in front so that the vector loop runs whole groups of four.
struct HalfBandPhases {
  float even[36];
  float odd[36];
};

HalfBandPhases MakeHalfBandPhases() {
  HalfBandPhases p{};
  for (ULONG k = 0; k < 33; ++k) {
    p.even[35 - k] = kHalfBand[2 * k];
    p.odd[35 - k] = kHalfBand[2 * k + 1];
  }
  return p;
}

const HalfBandPhases g_HalfBandPhases = MakeHalfBandPhases();

inline VOID Put(float* out, float value, BOOLEAN add) {
  if (add) {
    *out += value;
  } else {
    *out = value;
  }
}

}  // namespace

double PolyPrototypeTap(ULONG n, double gain) {
  return ScaledTap(gain, PrototypeSinc(n), PrototypeWindow(n, BesselI0(kKaiserBeta)));
}

const PolyphaseTables* GetPolyphaseTables() {
  if (!g_bTablesReady) {
    BuildTables(&g_Tables);
    g_bTablesReady = TRUE;
  }
  return &g_Tables;
}

float PolyDotPlain(const float* coefficients, const float* x, ULONG taps) {
  // The sum runs from the newest sample back, in this order on every class
  // (the output is compared bit for bit). Walking the samples with a falling
  // pointer lets the compiler load four at a time and reverse them in a
  // register; an index negated per tap made it gather every sample alone.
  float sum = 0.0f;
  const float* sample = x;
  for (const float* c = coefficients; c != coefficients + taps; ++c, --sample) sum += *c * *sample;
  return sum;
}

float PolyDotSse2(const float* reversed, const float* x, ULONG taps) {
  const float* first = x - (taps - 1);
  __m128 sum = _mm_setzero_ps();
  for (ULONG j = 0; j < taps; j += 4) {
    sum = _mm_add_ps(sum, _mm_mul_ps(_mm_loadu_ps(reversed + j), _mm_loadu_ps(first + j)));
  }
  return HorizontalSum(sum);
}

VOID HalfBandInterpolatePlain(float* out, const float* x, ULONG n, BOOLEAN add) {
  for (ULONG i = 0; i < n; ++i) {
    float even = 0.0f;
    float odd = 0.0f;
    for (ULONG k = 0; k < 33; ++k) {
      even += kHalfBand[2 * k] * x[static_cast<LONG>(i) - static_cast<LONG>(k)];
      odd += kHalfBand[2 * k + 1] * x[static_cast<LONG>(i) - static_cast<LONG>(k)];
    }
    Put(out + 2 * i, 2.0f * even, add);
    Put(out + 2 * i + 1, 2.0f * odd, add);
  }
}

VOID HalfBandInterpolateSse2(float* out, const float* x, ULONG n, BOOLEAN add) {
  for (ULONG i = 0; i < n; ++i) {
    // Lanes 0..2 of the first group multiply zero pads, so reading the three
    // samples before x[i - 32] is harmless (they lie in the history area).
    const float* first = x + static_cast<LONG>(i) - 35;
    __m128 even = _mm_setzero_ps();
    __m128 odd = _mm_setzero_ps();
    for (ULONG j = 0; j < 36; j += 4) {
      __m128 samples = _mm_loadu_ps(first + j);
      even = _mm_add_ps(even, _mm_mul_ps(_mm_loadu_ps(g_HalfBandPhases.even + j), samples));
      odd = _mm_add_ps(odd, _mm_mul_ps(_mm_loadu_ps(g_HalfBandPhases.odd + j), samples));
    }
    Put(out + 2 * i, 2.0f * HorizontalSum(even), add);
    Put(out + 2 * i + 1, 2.0f * HorizontalSum(odd), add);
  }
}

VOID HalfBandDecimatePlain(float* out, const float* x, ULONG n, BOOLEAN add) {
  for (ULONG i = 0; i < n; ++i) {
    const float* at = x + 2 * i;
    float sum = 0.0f;
    for (LONG k = 0; k < 33; ++k) sum += kHalfBand[k] * (at[-k] + at[-65 + k]);
    Put(out + i, sum, add);
  }
}

VOID HalfBandDecimateSse2(float* out, const float* x, ULONG n, BOOLEAN add) {
  // The filter is symmetric, so its reversed taps are its taps: a plain
  // inner product over x[2i - 65 .. 2i].
  for (ULONG i = 0; i < n; ++i) {
    const float* first = x + 2 * i - 65;
    __m128 sum = _mm_setzero_ps();
    for (ULONG j = 0; j < 64; j += 4) {
      sum = _mm_add_ps(sum, _mm_mul_ps(_mm_loadu_ps(kHalfBand + j), _mm_loadu_ps(first + j)));
    }
    float tail = kHalfBand[64] * first[64] + kHalfBand[65] * first[65];
    Put(out + i, HorizontalSum(sum) + tail, add);
  }
}
