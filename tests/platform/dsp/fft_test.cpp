// FFTs against a long-double DFT, round trips, and variant equality.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "dsptestutil.h"
#include "dspkit.h"

namespace {

using dsptest::AvailableCpus;
using dsptest::CpuName;
using dsptest::Noise;
using dsptest::ScopedCpu;

// Checks the float and double FFTs with one set of templates: a trait gives the C functions of
// both precisions the same names. Signal makes repeatable noise, and Transform creates a spec,
// runs it forward and frees it. The outputs are then held against a long-double DFT, a round trip,
// the plain variant's bits and pinned hashes. The processor variant is global state, chosen by a
// ScopedCpu around each pass of a loop, so Transform takes no variant argument and must run inside
// that scope.
template <class T>
struct Api;

template <>
struct Api<float> {
  using C = DspComplexF;
  using Spec = DspFftSpecF;
  // The hint is fixed here; tests that need another one call the C functions directly.
  static DspStatus Create(Spec** s, int order, int flag) { return DspFftCreateF(s, order, flag, DspHintAccurate); }
  static DspStatus Forward(Spec* s, const C* x, C* y, void* w) { return DspFftForwardF(s, x, y, w); }
  static DspStatus WorkSize(const Spec* s, size_t* b) { return DspFftWorkSizeF(s, b); }
  static void Free(Spec* s) { DspFftFreeF(s); }
};

template <>
struct Api<double> {
  using C = DspComplexD;
  using Spec = DspFftSpecD;
  static DspStatus Create(Spec** s, int order, int flag) { return DspFftCreateD(s, order, flag, DspHintAccurate); }
  static DspStatus Forward(Spec* s, const C* x, C* y, void* w) { return DspFftForwardD(s, x, y, w); }
  static DspStatus WorkSize(const Spec* s, size_t* b) { return DspFftWorkSizeD(s, b); }
  static void Free(Spec* s) { DspFftFreeD(s); }
};

// The same n and seed give the same values, which the bit comparisons and the pinned hashes rest
// on. Real and imaginary parts are drawn in turn from one stream, so changing the order of the
// draws changes every signal.
template <class T>
std::vector<typename Api<T>::C> Signal(int n, uint64_t seed) {
  Noise noise(seed);
  std::vector<typename Api<T>::C> x(n);
  for (auto& v : x) {
    v.re = static_cast<T>(noise.Next());
    v.im = static_cast<T>(noise.Next());
  }
  return x;
}

// The spec lives for one call only, so it is created and run under the same processor variant. The
// null work buffer leaves the working space to the kit. The checks are EXPECT because a gtest
// ASSERT cannot be used in a function that returns a value.
template <class T>
std::vector<typename Api<T>::C> Transform(int order, int flag, const std::vector<typename Api<T>::C>& x) {
  typename Api<T>::Spec* spec = nullptr;
  EXPECT_EQ(Api<T>::Create(&spec, order, flag), DspOk);
  std::vector<typename Api<T>::C> y(x.size());
  EXPECT_EQ(Api<T>::Forward(spec, x.data(), y.data(), nullptr), DspOk);
  Api<T>::Free(spec);
  return y;
}

// Largest error against the reference, in units of the last place of the
// largest output magnitude.
template <class T>
double ErrorUlps(const std::vector<typename Api<T>::C>& y,
                 const std::vector<std::pair<long double, long double>>& ref) {
  long double scale = 0, err = 0;
  for (size_t k = 0; k < y.size(); ++k) {
    // Errors are measured against the largest output, not bin by bin, since a bin that is nearly
    // zero would turn ordinary rounding into a huge relative error.
    scale = std::max(scale, std::hypot(ref[k].first, ref[k].second));
    err = std::max(err, std::hypot(y[k].re - ref[k].first, y[k].im - ref[k].second));
  }
  int e;
  std::frexp(static_cast<double>(scale), &e);
  // frexp splits scale into m * 2^e with m in [0.5, 1), so 2^(e-1) is the power of two at or below
  // it. For scale 20 = 0.625 * 2^5, e is 5 and the unit is epsilon * 16. A scale of 0 gives e = 0,
  // so the unit is never zero.
  long double ulp = std::ldexp(static_cast<long double>(std::numeric_limits<T>::epsilon()), e - 1);
  return static_cast<double>(err / ulp);
}

// Orders checked against the direct DFT: every pass shape up to 1024
// points, with the kit's working sizes (512 float, 64 and 128 double).
constexpr int kMaxCheckedOrder = 10;

template <class T>
void CheckAgainstDft(int flag, double maxUlps) {
  for (DspCpu cpu : AvailableCpus()) {
    ScopedCpu scoped(cpu);
    for (int order = 0; order <= kMaxCheckedOrder; ++order) {
      const int n = 1 << order;
      auto x = Signal<T>(n, order + 17);
      auto y = Transform<T>(order, flag, x);
      // The reference must carry the same factor as the transform under test: for order 3 with
      // DSP_FFT_FORWARD_BY_N that is 1/8.
      long double scale = flag == DSP_FFT_FORWARD_BY_N ? 1.0L / n : 1.0L;
      double ulps = ErrorUlps<T>(y, dsptest::ReferenceDft(x, scale));
      EXPECT_LE(ulps, maxUlps) << CpuName(cpu) << " order " << order;
    }
  }
}

TEST(DspFft, FloatUnscaledMatchesDirectDft) { CheckAgainstDft<float>(DSP_FFT_NO_SCALE, 4.0); }
TEST(DspFft, DoubleScaledMatchesDirectDft) { CheckAgainstDft<double>(DSP_FFT_FORWARD_BY_N, 4.0); }
TEST(DspFft, FloatScaledAndDoubleUnscaledMatchDirectDft) {
  CheckAgainstDft<float>(DSP_FFT_FORWARD_BY_N, 4.0);
  CheckAgainstDft<double>(DSP_FFT_NO_SCALE, 4.0);
}

// The 512-point unscaled transform of a unit impulse at n0 is e^(-j 2 pi k n0 / 512).
TEST(DspFft, ImpulseGivesExactPhasor) {
  for (DspCpu cpu : AvailableCpus()) {
    ScopedCpu scoped(cpu);
    for (int n0 : {0, 1, 64, 511}) {
      std::vector<DspComplexF> x(512, DspComplexF{0, 0});
      x[n0].re = 1;
      auto y = Transform<float>(9, DSP_FFT_NO_SCALE, x);
      double err = 0;
      for (int k = 0; k < 512; ++k) {
        // Reducing k * n0 first keeps the angle within one turn, so the reference loses no
        // accuracy to large arguments: k = 511 and n0 = 511 give 261121, which reduces to 1.
        double a = -2 * M_PI * ((k * n0) % 512) / 512.0;
        err = std::max(err, std::hypot(y[k].re - std::cos(a), y[k].im - std::sin(a)));
      }
      // Each exact output has magnitude 1, so an absolute limit in epsilons also serves as a
      // relative one.
      EXPECT_LE(err, 4 * FLT_EPSILON) << CpuName(cpu) << " n0 " << n0;
    }
  }
}

// The inverse as the convolver builds it: conj(F(conj(F(x)))) = N x.
template <class T>
void CheckRoundTrip(int order, double tolerance) {
  for (DspCpu cpu : AvailableCpus()) {
    ScopedCpu scoped(cpu);
    const int n = 1 << order;
    auto x = Signal<T>(n, 99 + order);
    auto y = Transform<T>(order, DSP_FFT_NO_SCALE, x);
    // This is the inner conjugate. The outer one is the minus sign on z[i].im below, and the
    // division by n there removes the factor N that two unscaled transforms leave.
    for (auto& v : y) v.im = -v.im;
    auto z = Transform<T>(order, DSP_FFT_NO_SCALE, y);
    double err = 0;
    for (int i = 0; i < n; ++i) {
      err = std::max(err, std::hypot(double(z[i].re) / n - x[i].re, -double(z[i].im) / n - x[i].im));
    }
    EXPECT_LE(err, tolerance) << CpuName(cpu) << " order " << order;
  }
}

TEST(DspFft, ConjugateForwardReconstructs) {
  CheckRoundTrip<float>(9, 8 * FLT_EPSILON);
  CheckRoundTrip<double>(6, 8 * DBL_EPSILON);
  CheckRoundTrip<double>(7, 8 * DBL_EPSILON);
  // 8192 points go through more passes than the shorter sizes, and so collect more rounding error;
  // the limit is twice as wide.
  CheckRoundTrip<float>(13, 16 * FLT_EPSILON);
}

// Every variant computes the same bits as the plain code.
template <class T>
void CheckVariantsBitIdentical() {
  for (int order = 0; order <= 13; ++order) {
    const int n = 1 << order;
    auto x = Signal<T>(n, 5 * order + 1);
    std::vector<typename Api<T>::C> plain;
    {
      // The inner block ends this scope before the loop opens its own. ScopedCpu's destructor
      // selects the best variant, not the one set before, so nested scopes would not return to the
      // outer choice.
      ScopedCpu scoped(DspCpuPlain);
      plain = Transform<T>(order, DSP_FFT_FORWARD_BY_N, x);
    }
    for (DspCpu cpu : AvailableCpus()) {
      ScopedCpu scoped(cpu);
      auto y = Transform<T>(order, DSP_FFT_FORWARD_BY_N, x);
      // memcmp is stricter than comparing values: it also tells +0 from -0.
      EXPECT_EQ(std::memcmp(y.data(), plain.data(), sizeof(y[0]) * n), 0)
          << CpuName(cpu) << " order " << order;
    }
  }
}

TEST(DspFft, VariantsAreBitIdenticalToPlain) {
  CheckVariantsBitIdentical<float>();
  CheckVariantsBitIdentical<double>();
}

// The exact output bytes, pinned: the device output rests on them, so speed
// work on the passes must keep every operation and its order. Each row hashes
// the transforms of five inputs (noise, a few impulses, large and tiny values
// near the ends of the range, both mixed); every variant must give the row's
// hash. Orders cover each last-pass radix and one to three middle passes.
template <class T>
std::vector<std::vector<typename Api<T>::C>> PinnedInputs(int n) {
  using C = typename Api<T>::C;
  constexpr bool kFloat = sizeof(T) == 4;
  // Large, yet with room for the sums: 8192 points of magnitude up to about 2^110.5 add up to at
  // most about 2^123.5, below float's limit of 2^128. For double, 2^1000 leaves similar room below
  // 2^1024.
  const T big = std::ldexp(T(1), kFloat ? 110 : 1000);
  const T tiny = std::ldexp(T(1), kFloat ? -140 : -1060);  // subnormal products
  std::vector<std::vector<C>> inputs;
  inputs.push_back(Signal<T>(n, 1000 + n));
  std::vector<C> impulses(n, C{0, 0});
  impulses[0] = C{1, 0};
  impulses[1] = C{T(-2), T(0.5)};
  // Needs n of at least 4, as n = 2 would index past the end. The smallest pinned order is 4,
  // where the impulses sit at 0, 1, 9 and 15.
  impulses[n / 2 + 1] = C{0, T(3)};
  impulses[n - 1] = C{T(0.25), T(-7)};
  inputs.push_back(impulses);
  for (T s : {big, tiny}) {
    // The comparison adds 1 to the seed for big, so the large and the tiny input are different
    // noise, not one signal at two scales.
    auto x = Signal<T>(n, 2000 + n + (s == big));
    for (auto& v : x) {
      v.re *= s;
      v.im *= s;
    }
    inputs.push_back(x);
  }
  auto mixed = Signal<T>(n, 3000 + n);
  for (int i = 0; i < n; ++i) {
    // Indices 0, 1, 2 get big, tiny and 1, then the pattern repeats. No power of two is a multiple
    // of 3, so values of very different size meet in the same sums.
    T s = i % 3 == 0 ? big : i % 3 == 1 ? tiny : T(1);
    mixed[i].re *= s;
    mixed[i].im *= -s;
  }
  inputs.push_back(mixed);
  return inputs;
}

// FNV-1a over the bytes of every output of the row's inputs.
template <class T>
uint64_t PinnedHash(int order, int flag) {
  // h runs on from one input to the next, so one value covers all five transforms. Changing the
  // inputs, their order, their seeds or the Noise generator changes the pinned hashes as surely as
  // changing the FFT does.
  uint64_t h = 0xCBF29CE484222325ULL;
  for (const auto& x : PinnedInputs<T>(1 << order)) {
    auto y = Transform<T>(order, flag, x);
    const auto* bytes = reinterpret_cast<const unsigned char*>(y.data());
    for (size_t i = 0; i < sizeof(y[0]) * y.size(); ++i) {
      h = (h ^ bytes[i]) * 0x100000001B3ULL;
    }
  }
  return h;
}

TEST(DspFft, OutputBytesArePinned) {
  struct Row {
    bool isDouble;
    int order, flag;
    uint64_t hash;
  };
  const Row rows[] = {
      {false, 9, DSP_FFT_NO_SCALE, 0x08818E330BFC0CD8ULL},
      {false, 9, DSP_FFT_FORWARD_BY_N, 0x9F1E8659F59F3EA0ULL},
      {false, 4, DSP_FFT_NO_SCALE, 0x1D2C9D0A04D76CA7ULL},
      {false, 5, DSP_FFT_NO_SCALE, 0x9063E9794022801AULL},
      {false, 6, DSP_FFT_NO_SCALE, 0x0BE778F1A3B9C303ULL},
      {false, 7, DSP_FFT_FORWARD_BY_N, 0xB382FC3EBE2C5BD7ULL},
      {false, 10, DSP_FFT_NO_SCALE, 0x93DEADCC1C69885FULL},
      {false, 13, DSP_FFT_FORWARD_BY_N, 0x5A86A133443AB749ULL},
      {true, 6, DSP_FFT_FORWARD_BY_N, 0x504FCD0640F24020ULL},
      {true, 7, DSP_FFT_FORWARD_BY_N, 0x3150436DCC48F448ULL},
      {true, 9, DSP_FFT_NO_SCALE, 0x40096346F3577A80ULL},
      {true, 11, DSP_FFT_FORWARD_BY_N, 0x3A9B51B8E738509EULL},
  };
  for (DspCpu cpu : AvailableCpus()) {
    ScopedCpu scoped(cpu);
    for (const Row& r : rows) {
      // The expected hash belongs to the row, not to the variant: one table holds for all of them.
      uint64_t h = r.isDouble ? PinnedHash<double>(r.order, r.flag) : PinnedHash<float>(r.order, r.flag);
      EXPECT_EQ(h, r.hash) << CpuName(cpu) << (r.isDouble ? " double" : " float") << " order "
                           << r.order << " flag " << r.flag << std::hex << " got 0x" << h;
    }
  }
}

// In place, and with a caller's work buffer, give the same bits as out of place.
TEST(DspFft, InPlaceAndCallerWorkBufferMatch) {
  for (DspCpu cpu : AvailableCpus()) {
    ScopedCpu scoped(cpu);
    for (int order : {2, 6, 7, 9}) {
      auto x = Signal<double>(1 << order, order);
      auto ref = Transform<double>(order, DSP_FFT_FORWARD_BY_N, x);
      DspFftSpecD* spec = nullptr;
      // The reference was made with DspHintAccurate and this spec with DspHintNone, so the
      // comparisons below also require that the hint leaves the bits alone.
      ASSERT_EQ(DspFftCreateD(&spec, order, DSP_FFT_FORWARD_BY_N, DspHintNone), DspOk);
      size_t bytes = 0;
      // The size is in bytes and is asked of the very spec that will use the buffer.
      ASSERT_EQ(DspFftWorkSizeD(spec, &bytes), DspOk);
      void* work = DspMalloc(bytes);
      ASSERT_NE(work, nullptr);
      // A copy, because the in-place transform overwrites its input and x is needed again for the
      // run with the work buffer.
      auto inPlace = x;
      ASSERT_EQ(DspFftForwardD(spec, inPlace.data(), inPlace.data(), nullptr), DspOk);
      std::vector<DspComplexD> withWork(x.size());
      ASSERT_EQ(DspFftForwardD(spec, x.data(), withWork.data(), work), DspOk);
      EXPECT_EQ(std::memcmp(inPlace.data(), ref.data(), sizeof(ref[0]) * ref.size()), 0) << order;
      EXPECT_EQ(std::memcmp(withWork.data(), ref.data(), sizeof(ref[0]) * ref.size()), 0) << order;
      DspFree(work);
      DspFftFreeD(spec);
    }
  }
}

TEST(DspFft, RefusesBadArguments) {
  struct Case {
    int order, flag, hint;
    DspStatus expected;
  };
  // Orders are tried at both ends of the range and one step beyond each. The hint is kept as an
  // int so that 3, which must be refused, can be cast to DspHint.
  const Case cases[] = {
      {9, DSP_FFT_NO_SCALE, DspHintAccurate, DspOk},
      {0, DSP_FFT_FORWARD_BY_N, DspHintFast, DspOk},
      {DSP_FFT_MAX_ORDER, DSP_FFT_NO_SCALE, DspHintNone, DspOk},
      {-1, DSP_FFT_NO_SCALE, DspHintAccurate, DspErrOrder},
      {DSP_FFT_MAX_ORDER + 1, DSP_FFT_NO_SCALE, DspHintAccurate, DspErrOrder},
      {9, 0, DspHintAccurate, DspErrFlag},
      {9, 2, DspHintAccurate, DspErrFlag},
      {9, DSP_FFT_NO_SCALE, 3, DspErrHint},
  };
  for (const Case& c : cases) {
    DspFftSpecF* spec = nullptr;
    EXPECT_EQ(DspFftCreateF(&spec, c.order, c.flag, static_cast<DspHint>(c.hint)), c.expected)
        << c.order << " " << c.flag << " " << c.hint;
    // A refused create must leave the pointer null. The free below then gets that null, so
    // DspFftFreeF has to accept it.
    EXPECT_EQ(spec != nullptr, c.expected == DspOk);
    DspFftFreeF(spec);
  }
  EXPECT_EQ(DspFftCreateD(nullptr, 6, DSP_FFT_FORWARD_BY_N, DspHintAccurate), DspErrNullPtr);
  DspComplexD buf[64] = {};
  EXPECT_EQ(DspFftForwardD(nullptr, buf, buf, nullptr), DspErrNullPtr);
  DspFftSpecD* spec = nullptr;
  ASSERT_EQ(DspFftCreateD(&spec, 6, DSP_FFT_FORWARD_BY_N, DspHintAccurate), DspOk);
  EXPECT_EQ(DspFftForwardD(spec, nullptr, buf, nullptr), DspErrNullPtr);
  EXPECT_EQ(DspFftForwardD(spec, buf, nullptr, nullptr), DspErrNullPtr);
  size_t bytes = 0;
  EXPECT_EQ(DspFftWorkSizeD(spec, nullptr), DspErrNullPtr);
  EXPECT_EQ(DspFftWorkSizeD(spec, &bytes), DspOk);
  // For order 6 this is 4 * 64 * 8 = 2048 bytes, the room of two arrays of 64 complex doubles.
  EXPECT_EQ(bytes, 4 * 64 * sizeof(double));
  DspFftFreeD(spec);
}

}  // namespace
