// Kernel bodies written once over a vector type V and instantiated by each
// variant's translation unit with its own V (declared there with internal
// linkage, so no instantiation compiled for one instruction set can be
// picked by the linker for another). Every variant performs the same IEEE
// operations in the same order, which makes the results bit-identical.
//
// V provides: Scalar, kWidth, + - *, Load/Store (unaligned), LoadAligned (a
// vector-aligned address, which lets a two-operand encoding take it as an
// operand), Broadcast, Set,
// LoadInterleaved/StoreInterleaved (complex pairs <-> split), Transpose of
// kWidth consecutive vectors, and kPermuted.
//
// Lane order: a vector type with kPermuted set deinterleaves and interleaves
// without the cross-lane fix-up, so its lanes hold elements in the order
// FftPlan::PermLane. The first pass absorbs that (permuted twiddle table,
// rows stored at permuted places, transposes fed in permuted order so every
// split buffer keeps that order within each aligned group of kWidth), and
// the lane-wise middle and last passes never notice.
#pragma once

#include "kernels.h"

namespace ktdsp {

template <class V>
struct Cx {
  V re;
  V im;
};

template <class V>
inline Cx<V> CxAdd(const Cx<V>& a, const Cx<V>& b) {
  return {a.re + b.re, a.im + b.im};
}
template <class V>
inline Cx<V> CxSub(const Cx<V>& a, const Cx<V>& b) {
  return {a.re - b.re, a.im - b.im};
}
// a - j b and a + j b
template <class V>
inline Cx<V> CxSubJ(const Cx<V>& a, const Cx<V>& b) {
  return {a.re + b.im, a.im - b.re};
}
template <class V>
inline Cx<V> CxAddJ(const Cx<V>& a, const Cx<V>& b) {
  return {a.re - b.im, a.im + b.re};
}
template <class V>
inline Cx<V> CxMul(const Cx<V>& b, const V& wr, const V& wi) {
  return {b.re * wr - b.im * wi, b.re * wi + b.im * wr};
}

template <class V>
inline void Dft2(Cx<V>* a) {
  Cx<V> t = a[0];
  a[0] = CxAdd(t, a[1]);
  a[1] = CxSub(t, a[1]);
}

template <class V>
inline void Dft4(Cx<V>* a) {
  Cx<V> t0 = CxAdd(a[0], a[2]);
  Cx<V> t1 = CxSub(a[0], a[2]);
  Cx<V> t2 = CxAdd(a[1], a[3]);
  Cx<V> t3 = CxSub(a[1], a[3]);
  a[0] = CxAdd(t0, t2);
  a[2] = CxSub(t0, t2);
  a[1] = CxSubJ(t1, t3);
  a[3] = CxAddJ(t1, t3);
}

// The radix-8 butterfly falls into two halves after its first additions:
// outputs 0 2 4 6 come from the inputs' pairwise sums, 1 3 5 7 from their
// differences. Each half takes its inputs from `in(k)` (called twice per
// input, once a half) and hands each output to `out(k, y)` as soon as it is
// done, so a pass that reads its inputs from memory and stores or twiddles
// each output at once never holds more than half a butterfly in registers.
// The operations and their operands are those of the whole butterfly.
#define KT_DSP_INLINE inline __attribute__((always_inline))

template <class V, class In, class Out>
KT_DSP_INLINE void Dft8Halves(In in, Out out) {
  using T = typename V::Scalar;
  {
    Cx<V> t0 = CxAdd(in(0), in(4));
    Cx<V> t2 = CxAdd(in(2), in(6));
    Cx<V> e0 = CxAdd(t0, t2), e2 = CxSub(t0, t2);
    Cx<V> t4 = CxAdd(in(1), in(5));
    Cx<V> t6 = CxAdd(in(3), in(7));
    Cx<V> o0 = CxAdd(t4, t6), o2 = CxSub(t4, t6);
    out(0, CxAdd(e0, o0));
    out(4, CxSub(e0, o0));
    out(2, CxSubJ(e2, o2));
    out(6, CxAddJ(e2, o2));
  }
  const V h = V::Set(static_cast<T>(0.70710678118654752440L));
  Cx<V> t1 = CxSub(in(0), in(4));
  Cx<V> t3 = CxSub(in(2), in(6));
  Cx<V> e1 = CxSubJ(t1, t3), e3 = CxAddJ(t1, t3);
  Cx<V> t5 = CxSub(in(1), in(5));
  Cx<V> t7 = CxSub(in(3), in(7));
  Cx<V> o1 = CxSubJ(t5, t7), o3 = CxAddJ(t5, t7);
  // Odd half times e^(-j pi k / 4).
  Cx<V> w1 = {(o1.re + o1.im) * h, (o1.im - o1.re) * h};
  out(1, CxAdd(e1, w1));
  out(5, CxSub(e1, w1));
  // e^(-j 3 pi / 4) o3 = (w3.re - j w3.im), kept with a positive imaginary part.
  Cx<V> w3 = {(o3.im - o3.re) * h, (o3.re + o3.im) * h};
  out(3, Cx<V>{e3.re + w3.re, e3.im - w3.im});
  out(7, Cx<V>{e3.re - w3.re, e3.im + w3.im});
}

// The whole butterfly in registers, for a pass that needs all eight outputs
// together (the first pass's transposes); the same operations as the halves.
template <class V>
KT_DSP_INLINE void Dft8(Cx<V>* a) {
  using T = typename V::Scalar;
  const V h = V::Set(static_cast<T>(0.70710678118654752440L));
  Cx<V> t0 = CxAdd(a[0], a[4]);
  Cx<V> t1 = CxSub(a[0], a[4]);
  Cx<V> t2 = CxAdd(a[2], a[6]);
  Cx<V> t3 = CxSub(a[2], a[6]);
  Cx<V> t4 = CxAdd(a[1], a[5]);
  Cx<V> t5 = CxSub(a[1], a[5]);
  Cx<V> t6 = CxAdd(a[3], a[7]);
  Cx<V> t7 = CxSub(a[3], a[7]);
  // Even and odd halves as 4-point transforms.
  Cx<V> e0 = CxAdd(t0, t2), e2 = CxSub(t0, t2);
  Cx<V> e1 = CxSubJ(t1, t3), e3 = CxAddJ(t1, t3);
  Cx<V> o0 = CxAdd(t4, t6), o2 = CxSub(t4, t6);
  Cx<V> o1 = CxSubJ(t5, t7), o3 = CxAddJ(t5, t7);
  // Odd half times e^(-j pi k / 4).
  Cx<V> w1 = {(o1.re + o1.im) * h, (o1.im - o1.re) * h};
  // e^(-j 3 pi / 4) o3 = (w3.re - j w3.im), kept with a positive imaginary part.
  Cx<V> w3 = {(o3.im - o3.re) * h, (o3.re + o3.im) * h};
  a[0] = CxAdd(e0, o0);
  a[4] = CxSub(e0, o0);
  a[1] = CxAdd(e1, w1);
  a[5] = CxSub(e1, w1);
  a[2] = CxSubJ(e2, o2);
  a[6] = CxAddJ(e2, o2);
  a[3] = {e3.re + w3.re, e3.im - w3.im};
  a[7] = {e3.re - w3.re, e3.im + w3.im};
}

template <class V>
inline void DftR(Cx<V>* a, int radix) {
  if (radix == 8) {
    Dft8(a);
  } else if (radix == 4) {
    Dft4(a);
  } else {
    Dft2(a);
  }
}

// The passes take their shape as arguments and are always inlined, so the
// fixed-size drivers below hand them constants: addresses become base plus
// constant offsets, which matters when the sixteen data vectors of a radix-8
// butterfly already fill the registers.
// First pass: interleaved complex in, radix 8 over x[p + k m], twiddled, and
// stored split at 8p + k. Vectors run across p, so the 8 x W block of
// results is transposed on the way out.
template <class V>
KT_DSP_INLINE void FftFirstPass(const FftPlan<typename V::Scalar>& plan, int m,
                                const typename V::Scalar* src, typename V::Scalar* ore,
                                typename V::Scalar* oim) {
  using Plan = FftPlan<typename V::Scalar>;
  constexpr int W = V::kWidth;
  constexpr bool kPerm = V::kPermuted;
  static_assert(!kPerm || W == Plan::kPermWidth, "permuted lanes need the plan's width");
  auto lane = [](int i) { return kPerm ? Plan::PermLane(i) : i; };
  const auto* twr = kPerm ? plan.twPermRe : plan.twRe[0];
  const auto* twi = kPerm ? plan.twPermIm : plan.twIm[0];
  for (int p = 0; p < m; p += W) {
    Cx<V> a[8];
    for (int k = 0; k < 8; ++k) {
      V::LoadInterleaved(src + 2 * (p + k * m), a[k].re, a[k].im);
    }
    Dft8(a);
    V re[8], im[8];
    re[0] = a[0].re;
    im[0] = a[0].im;
    for (int k = 1; k < 8; ++k) {
      Cx<V> b = CxMul(a[k], V::LoadAligned(twr + (k - 1) * m + p), V::LoadAligned(twi + (k - 1) * m + p));
      re[k] = b.re;
      im[k] = b.im;
    }
    for (int c = 0; c < 8; c += W) {
      V tr[W], ti[W];
      for (int i = 0; i < W; ++i) {
        tr[i] = re[c + lane(i)];
        ti[i] = im[c + lane(i)];
      }
      V::Transpose(tr);
      V::Transpose(ti);
      for (int l = 0; l < W; ++l) {
        tr[l].Store(ore + 8 * (p + lane(l)) + c);
        ti[l].Store(oim + 8 * (p + lane(l)) + c);
      }
    }
  }
}

// Middle pass, split in and out; vectors run across q (stride s >= 8 >= W).
template <class V>
KT_DSP_INLINE void FftMiddlePass(const typename V::Scalar* twr, const typename V::Scalar* twi,
                                 int s, int m, const typename V::Scalar* ire,
                                 const typename V::Scalar* iim, typename V::Scalar* ore,
                                 typename V::Scalar* oim) {
  constexpr int W = V::kWidth;
  const int sm = s * m;
  for (int p = 0; p < m; ++p) {
    // Broadcast where used: the data vectors already fill the registers.
    const auto* pr = twr + p;
    const auto* pi = twi + p;
    const auto* xr = ire + s * p;
    const auto* xi = iim + s * p;
    auto* yr = ore + s * 8 * p;
    auto* yi = oim + s * 8 * p;
    for (int q = 0; q < s; q += W) {
      auto in = [&](int k) { return Cx<V>{V::LoadAligned(xr + q + k * sm), V::LoadAligned(xi + q + k * sm)}; };
      Dft8Halves<V>(in, [&](int k, const Cx<V>& y) {
        Cx<V> b = k == 0 ? y : CxMul(y, V::Broadcast(pr + (k - 1) * m), V::Broadcast(pi + (k - 1) * m));
        b.re.Store(yr + q + s * k);
        b.im.Store(yi + q + s * k);
      });
    }
  }
}

// Last pass: span = radix R, no twiddles; scaled and stored interleaved.
template <class V, int R, bool kScaled>
KT_DSP_INLINE void FftLastPassLoop(typename V::Scalar factor, int s, const typename V::Scalar* ire,
                                   const typename V::Scalar* iim, typename V::Scalar* dst) {
  constexpr int W = V::kWidth;
  const V scale = V::Set(factor);
  for (int q = 0; q < s; q += W) {
    auto in = [&](int k) { return Cx<V>{V::LoadAligned(ire + q + s * k), V::LoadAligned(iim + q + s * k)}; };
    auto out = [&](int k, Cx<V> y) {
      if constexpr (kScaled) {
        y.re = y.re * scale;
        y.im = y.im * scale;
      }
      V::StoreInterleaved(dst + 2 * (q + s * k), y.re, y.im);
    };
    if constexpr (R == 8) {
      Dft8Halves<V>(in, out);
    } else {
      Cx<V> a[R];
      for (int k = 0; k < R; ++k) {
        a[k] = in(k);
      }
      if constexpr (R == 4) {
        Dft4(a);
      } else {
        Dft2(a);
      }
      for (int k = 0; k < R; ++k) {
        out(k, a[k]);
      }
    }
  }
}

template <class V, int R>
KT_DSP_INLINE void FftLastPass(typename V::Scalar factor, int s, const typename V::Scalar* ire,
                               const typename V::Scalar* iim, typename V::Scalar* dst) {
  if (factor != 1) {
    FftLastPassLoop<V, R, true>(factor, s, ire, iim, dst);
  } else {
    FftLastPassLoop<V, R, false>(factor, s, ire, iim, dst);
  }
}

// Passes for n = 2^order >= 16: radix 8 throughout, the last of radix
// 2^(order - 3 (stages - 1)). `work` holds 4n values. Pass i splits spans of
// n / 8^i at stride 8^i.
template <class V, int R>
KT_DSP_INLINE void FftPasses(const FftPlan<typename V::Scalar>& plan, int n, int stages,
                             const typename V::Scalar* src, typename V::Scalar* dst,
                             typename V::Scalar* work) {
  using T = typename V::Scalar;
  T* buf[2][2] = {{work, work + n}, {work + 2 * n, work + 3 * n}};
  FftFirstPass<V>(plan, n / 8, src, buf[0][0], buf[0][1]);
  int cur = 0;
  int stride = 8;
  for (int stage = 1; stage < stages - 1; ++stage) {
    FftMiddlePass<V>(plan.twRe[stage], plan.twIm[stage], stride, n / stride / 8, buf[cur][0],
                     buf[cur][1], buf[cur ^ 1][0], buf[cur ^ 1][1]);
    cur ^= 1;
    stride *= 8;
  }
  FftLastPass<V, R>(plan.scale, n / R, buf[cur][0], buf[cur][1], dst);
}

template <class V, int Order>
void FftFixed(const FftPlan<typename V::Scalar>& plan, const typename V::Scalar* src,
              typename V::Scalar* dst, typename V::Scalar* work) {
  constexpr int kStages = (Order + 2) / 3;
  constexpr int kLast = 1 << (Order - 3 * (kStages - 1));
  FftPasses<V, kLast>(plan, 1 << Order, kStages, src, dst, work);
}

// The whole transform for n >= 16 with n/8 >= W; the kit's working sizes
// get fixed-shape code.
template <class V>
bool FftRun(const FftPlan<typename V::Scalar>& plan, const typename V::Scalar* src,
            typename V::Scalar* dst, typename V::Scalar* work) {
  if (plan.stages < 2 || plan.n / 8 < V::kWidth) {
    return false;
  }
  switch (plan.order) {
    case 6: FftFixed<V, 6>(plan, src, dst, work); return true;
    case 7: FftFixed<V, 7>(plan, src, dst, work); return true;
    case 9: FftFixed<V, 9>(plan, src, dst, work); return true;
    default: break;
  }
  switch (plan.radix[plan.stages - 1]) {
    case 8: FftPasses<V, 8>(plan, plan.n, plan.stages, src, dst, work); break;
    case 4: FftPasses<V, 4>(plan, plan.n, plan.stages, src, dst, work); break;
    default: FftPasses<V, 2>(plan, plan.n, plan.stages, src, dst, work); break;
  }
  return true;
}

// FIR: outputs in groups of 4 vectors for independent add chains, then single
// vectors, then scalar S. Each output sums its products in tap order from 0.
template <class V, class S>
void FirRun(const float* rtaps, int taps, const float* x, float* y, int n) {
  constexpr int W = V::kWidth;
  int i = 0;
  for (; i + 4 * W <= n; i += 4 * W) {
    V a0 = V::Set(0), a1 = V::Set(0), a2 = V::Set(0), a3 = V::Set(0);
    const float* xi = x + i;
    for (int k = 0; k < taps; ++k) {
      V t = V::Broadcast(rtaps + k);
      a0 = a0 + t * V::Load(xi + k);
      a1 = a1 + t * V::Load(xi + k + W);
      a2 = a2 + t * V::Load(xi + k + 2 * W);
      a3 = a3 + t * V::Load(xi + k + 3 * W);
    }
    a0.Store(y + i);
    a1.Store(y + i + W);
    a2.Store(y + i + 2 * W);
    a3.Store(y + i + 3 * W);
  }
  for (; i + W <= n; i += W) {
    V a = V::Set(0);
    for (int k = 0; k < taps; ++k) {
      a = a + V::Broadcast(rtaps + k) * V::Load(x + i + k);
    }
    a.Store(y + i);
  }
  for (; i < n; ++i) {
    S a = S::Set(0);
    for (int k = 0; k < taps; ++k) {
      a = a + S::Broadcast(rtaps + k) * S::Load(x + i + k);
    }
    a.Store(y + i);
  }
}

}  // namespace ktdsp
