/*
 * Supplies the coefficient tables that the rate converters read. The windowed-sinc and equiripple
 * tables are finished at compile time, the latter unfolded from their first halves. The two
 * polyphase tables start zeroed and are filled at run time by EnsurePolyphaseTables, which a state
 * word guards. A reader must have returned from that call first, since until then rows may be zero
 * or half written.
 */
#include "ratetables.h"

namespace {


// The first halves of the symmetric equiripple designs.
constexpr float kHalfBandFirstHalf[33] = {
    0.00071373692f, 0.00032002575f, -0.0011169648f, -7.067102e-05f, 0.0014817972f, 0.00020975106f,
    -0.0023850494f, 1.354126e-06f,  0.003306835f,   -0.00016830958f, -0.0046277456f, 0.00061450666f,
    0.0061788303f,  -0.0012414486f, -0.0081442855f, 0.0022407225f,  0.010514542f,   -0.0036698426f,
    -0.013445332f,  0.0057423119f,  0.017082851f,   -0.0087110037f, -0.021764748f,  0.013077741f,
    0.028116902f,   -0.019818293f,  -0.037602324f,  0.031337772f,   0.054317962f,   -0.055503227f,
    -0.095612101f,  0.14219132f,    0.45693579f};

constexpr float kQuarterBandFirstHalf[66] = {
    0.00016910749f,  0.00069735298f,  0.00010989226f,  -5.7018082e-05f, -0.00040320196f, -0.00051810016f,
    -0.0003095438f,  0.00017203751f,  0.00065244158f,  0.00079605472f,  0.00042425972f,  -0.00032119846f,
    -0.0010078048f,  -0.0011518692f,  -0.00054382096f, 0.00055159675f,  0.0014855891f,   0.0015956975f,
    0.00065634778f,  -0.0008895864f,  -0.0021118224f,  -0.0021365464f,  -0.00074523024f, 0.0013690266f,
    0.0029175193f,   0.0027820047f,   0.00078853616f,  -0.0020312807f,  -0.0039405329f,  -0.0035428745f,
    -0.00075796113f, 0.0029315331f,   0.0052316235f,   0.004432084f,    0.00061561674f,  -0.0041443617f,
    -0.0068631461f,  -0.0054738247f,  -0.00030905477f, 0.0057829428f,   0.0089505222f,   0.0067109074f,
    -0.00023952533f, -0.0080321841f,  -0.011694837f,   -0.0082285684f,  0.0011609746f,   0.011228113f,
    0.01548357f,     0.010208641f,    -0.0027048565f,  -0.016074296f,   -0.02117363f,    -0.013085927f,
    0.0054518115f,   0.024345588f,    0.031088505f,    0.018145561f,    -0.011200446f,   -0.042200595f,
    -0.054357499f,   -0.031302396f,   0.02994936f,     0.11526934f,     0.1976918f,      0.24820642f};

// N comes from the array, so T must hold 2N floats. With N = 33, half[0] goes to h[0] and h[65],
// and half[32] to the two equal middle taps h[32] and h[33].
template <class T, int N>
constexpr T Mirror(const float (&half)[N]) {
  T t{};
  for (int i = 0; i < N; ++i) t.h[i] = t.h[2 * N - 1 - i] = half[i];
  return t;
}

}  // namespace

constinit const ratetables::LowPass72 g_ConverterLowPass72 = ratetables::MakeLowPass72();
constinit const HalfBandTable g_HalfBandLowPass66 = Mirror<HalfBandTable>(kHalfBandFirstHalf);
constinit const QuarterBandTable g_QuarterBandLowPass132 = Mirror<QuarterBandTable>(kQuarterBandFirstHalf);
ratetables::PolyphaseUp g_PolyphaseUp160;
ratetables::PolyphaseDown g_PolyphaseDown147;

namespace {
LONG volatile g_PolyphaseState = 0;  // 0 not made, 1 being made, 2 ready
}

VOID EnsurePolyphaseTables() {
  if (g_PolyphaseState == 2) return;
  // The exchange returns the old value, so a single caller sees 0 and computes; the others fall
  // through to the wait.
  if (InterlockedCompareExchange(&g_PolyphaseState, 1, 0) == 0) {
    g_PolyphaseUp160 = ratetables::MakePolyphaseUp160();
    g_PolyphaseDown147 = ratetables::MakePolyphaseDown147();
    // Published last: a caller that sees 2 skips the wait and reads both tables at once.
    InterlockedExchange(&g_PolyphaseState, 2);
    return;
  }
  // Another configuration is making them: a short wait.
  while (g_PolyphaseState != 2) {
    LARGE_INTEGER pause;
    // Negative means relative, in units of 100 ns: 10 microseconds at least.
    pause.QuadPart = -100;
    KeDelayExecutionThread(KernelMode, FALSE, &pause);
  }
}
