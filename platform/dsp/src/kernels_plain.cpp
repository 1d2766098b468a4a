// Portable reference kernels: the templates over a one-lane "vector", plus
// the transforms too small for the pass structure.
#include <cmath>

#include "kerneltemplates.h"

namespace ktdsp {
namespace {

template <class T>
struct Lane {
  using Scalar = T;
  static constexpr int kWidth = 1;
  static constexpr bool kPermuted = false;
  T v;

  friend Lane operator+(Lane a, Lane b) { return {a.v + b.v}; }
  friend Lane operator-(Lane a, Lane b) { return {a.v - b.v}; }
  friend Lane operator*(Lane a, Lane b) { return {a.v * b.v}; }
  static Lane Load(const T* p) { return {*p}; }
  static Lane LoadAligned(const T* p) { return {*p}; }
  static Lane Broadcast(const T* p) { return {*p}; }
  static Lane Set(T x) { return {x}; }
  void Store(T* p) const { *p = v; }
  static void LoadInterleaved(const T* p, Lane& re, Lane& im) {
    re.v = p[0];
    im.v = p[1];
  }
  static void StoreInterleaved(T* p, Lane re, Lane im) {
    p[0] = re.v;
    p[1] = im.v;
  }
  static void Transpose(Lane*) {}
};

// n = 1, 2, 4 or 8: one butterfly.
template <class T>
void FftSmall(const FftPlan<T>& plan, const T* src, T* dst) {
  using V = Lane<T>;
  Cx<V> a[8];
  for (int k = 0; k < plan.n; ++k) {
    a[k] = {{src[2 * k]}, {src[2 * k + 1]}};
  }
  if (plan.n > 1) {
    DftR(a, plan.n);
  }
  for (int k = 0; k < plan.n; ++k) {
    if (plan.scale != 1) {
      a[k].re.v *= plan.scale;
      a[k].im.v *= plan.scale;
    }
    dst[2 * k] = a[k].re.v;
    dst[2 * k + 1] = a[k].im.v;
  }
}

template <class T>
bool Fft(const FftPlan<T>& plan, const T* src, T* dst, T* work) {
  if (plan.n < 16) {
    FftSmall(plan, src, dst);
    return true;
  }
  return FftRun<Lane<T>>(plan, src, dst, work);
}

void Fir(const float* rtaps, int taps, const float* x, float* y, int n) {
  FirRun<Lane<float>, Lane<float>>(rtaps, taps, x, y, n);
}

void Abs(const double* src, double* dst, int n) {
  for (int i = 0; i < n; ++i) {
    dst[i] = std::fabs(src[i]);
  }
}

double Max(const double* src, int n) {
  double m = src[0];
  for (int i = 1; i < n; ++i) {
    if (src[i] > m) {
      m = src[i];
    }
  }
  return m;
}

// Eight partial sums acc[i % 8] over the whole groups of eight, folded as
// ((acc0+acc4) + (acc2+acc6)) + ((acc1+acc5) + (acc3+acc7)), then the rest
// in order: the shape the vector variants compute lane by lane.
double Dot(const double* a, const double* b, int n) {
  double acc[8] = {};
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    for (int l = 0; l < 8; ++l) {
      acc[l] = acc[l] + a[i + l] * b[i + l];
    }
  }
  double s0 = acc[0] + acc[4], s1 = acc[1] + acc[5], s2 = acc[2] + acc[6], s3 = acc[3] + acc[7];
  double sum = (s0 + s2) + (s1 + s3);
  for (; i < n; ++i) {
    sum = sum + a[i] * b[i];
  }
  return sum;
}

const Kernels kPlain = {Fft<float>, Fft<double>, Fir, Abs, Max, Dot};

}  // namespace

const Kernels& PlainKernels() { return kPlain; }

}  // namespace ktdsp
