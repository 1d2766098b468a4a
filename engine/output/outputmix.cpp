#include "outputmix.h"

#include <emmintrin.h>

#include "conversions.h"
#include "speakertypes.h"

namespace {

// Single precision, as the chain has always computed them: -3 dB, -1.2 dB
// and -6.2 dB.
constexpr float kK = 0.70795f;
constexpr float kA = 0.87096f;
constexpr float kB = 0.48978f;

// How the case's speakers take a wider mix.
SpeakerFold FoldOf(const DownmixCase& c) {
  const SpeakerTypeRow* row = FindSpeakerType(c.speakerType);
  if (row == nullptr) return SpeakerFold::None;
  return c.virtualizerActive ? row->VirtualizedFold : row->Fold;
}
SpeakerVirtualizer VirtualizerOf(const DownmixCase& c) {
  const SpeakerTypeRow* row = FindSpeakerType(c.speakerType);
  return row == nullptr ? SpeakerVirtualizer::None : row->Virtualizer;
}
// Side planes are only there (and only meaningful) with an 8-channel mix.
BOOLEAN HasSides(const DownmixCase& c) { return c.mixChannels > 6; }

struct Planes {
  explicit Planes(float* const* p) : L(p[kPlaneL]), R(p[kPlaneR]), BL(p[kPlaneBL]), BR(p[kPlaneBR]), C(p[kPlaneC]),
                                     LFE(p[kPlaneLFE]), SL(nullptr), SR(nullptr), all(p) {}
  VOID WithSides() {
    SL = all[kPlaneSL];
    SR = all[kPlaneSR];
  }
  float *L, *R, *BL, *BR, *C, *LFE, *SL, *SR;
  float* const* all;
};

}  // namespace

namespace {

// A frame at a time with the channel count fixed: the frame's values are
// read together and each goes to its plane, instead of one strided pass
// over the block per channel.
template <ULONG N>
VOID DeinterleaveFixed(const float* block, ULONG frames, float* const* planes, ULONG first = 0) {
  float* out[N];
  for (ULONG j = 0; j < N; ++j) out[j] = planes[j];
  block += static_cast<SIZE_T>(first) * N;
  for (ULONG i = first; i < frames; ++i, block += N) {
    for (ULONG j = 0; j < N; ++j) out[j][i] = block[j];
  }
}

// Four frames at a time: four consecutive channels of each frame, read as
// one vector per frame and turned into four samples of four planes.
// `From` is the first of the channels within the frame; planes below
// `Keep` (counted from `From`) are not written: a six-channel frame reads
// channels 2 to 5 for its last pair and writes planes 4 and 5 only.
template <ULONG N, ULONG From, ULONG Keep>
VOID DeinterleaveQuads(const float* block, ULONG quads, float* const* planes) {
  float* out[4];
  for (ULONG r = 0; r < 4; ++r) out[r] = planes[From + r < N ? From + r : 0];
  for (ULONG q = 0; q < quads; ++q, block += 4 * N) {
    __m128 f0 = _mm_loadu_ps(block + From), f1 = _mm_loadu_ps(block + N + From);
    __m128 f2 = _mm_loadu_ps(block + 2 * N + From), f3 = _mm_loadu_ps(block + 3 * N + From);
    _MM_TRANSPOSE4_PS(f0, f1, f2, f3);
    if constexpr (Keep < 1) _mm_storeu_ps(out[0] + 4 * q, f0);
    if constexpr (Keep < 2) _mm_storeu_ps(out[1] + 4 * q, f1);
    _mm_storeu_ps(out[2] + 4 * q, f2);
    _mm_storeu_ps(out[3] + 4 * q, f3);
  }
}

}  // namespace

VOID DeinterleaveBlock(const float* block, ULONG mixChannels, ULONG frames, float* const* planes) {
  const ULONG quads = frames / 4;
  switch (mixChannels) {
    case 2: return DeinterleaveFixed<2>(block, frames, planes);
    case 4:
      DeinterleaveQuads<4, 0, 0>(block, quads, planes);
      return DeinterleaveFixed<4>(block, frames, planes, 4 * quads);
    case 6:
      DeinterleaveQuads<6, 0, 0>(block, quads, planes);
      DeinterleaveQuads<6, 2, 2>(block, quads, planes);
      return DeinterleaveFixed<6>(block, frames, planes, 4 * quads);
    case 8:
      DeinterleaveQuads<8, 0, 0>(block, quads, planes);
      DeinterleaveQuads<8, 4, 0>(block, quads, planes);
      return DeinterleaveFixed<8>(block, frames, planes, 4 * quads);
    default: break;
  }
  for (ULONG j = 0; j < mixChannels; ++j) {
    float* plane = planes[j];
    const float* in = block + j;
    for (ULONG i = 0; i < frames; ++i) plane[i] = in[static_cast<SIZE_T>(i) * mixChannels];
  }
}

VOID ApplyVocalCancel(float* const* planes, ULONG outputChannels, LONG level, ULONG frames) {
  if (level == 0) return;
  const float k = 0.01f * static_cast<float>(level);
  const float keep = 1.0f - 0.02f * static_cast<float>(level);
  auto pair = [&](float* x, float* y) {
    for (ULONG i = 0; i < frames; ++i) {
      float ox = x[i], oy = y[i];
      x[i] = keep * ox + k * oy;
      y[i] = oy - k * ox;
    }
  };
  if (outputChannels == 8) pair(planes[kPlaneSL], planes[kPlaneSR]);
  if (outputChannels >= 4) pair(planes[kPlaneBL], planes[kPlaneBR]);
  pair(planes[kPlaneL], planes[kPlaneR]);
  const float centre = 1.0f - k;
  float* C = planes[kPlaneC];
  for (ULONG i = 0; i < frames; ++i) C[i] *= centre;
}

namespace {

// Four samples of a plane as one value: the fold-downs run on these for the
// block's whole quads and on single floats for the rest, with the same
// operations in the same order, so a sample's result does not depend on
// where in the block it falls.
typedef float FloatQuad __attribute__((vector_size(16)));

template <class T>
T LoadLane(const float* p) {
  T v;
  __builtin_memcpy(&v, p, sizeof(T));
  return v;
}
template <class T>
VOID StoreLane(float* p, T v) {
  __builtin_memcpy(p, &v, sizeof(T));
}
template <class T>
T Splat(float x) {
  return x - T{};
}

template <class T>
VOID FoldDownRange(const Planes& planes, SpeakerFold fold, BOOLEAN sides, BOOLEAN weighted, ULONG begin,
                   ULONG end) {
  constexpr ULONG kStep = sizeof(T) / sizeof(float);
  const T K = Splat<T>(kK), A = Splat<T>(kA), B = Splat<T>(kB), zero = T{};
  // The plane pointers as values of the function's own: read through the
  // caller's record, each store into a plane could have changed them, and
  // every sample reloaded all eight.
  const struct {
    float *L, *R, *BL, *BR, *C, *LFE, *SL, *SR;
  } p = {planes.L, planes.R, planes.BL, planes.BR, planes.C, planes.LFE, planes.SL, planes.SR};
  switch (fold) {
    case SpeakerFold::Stereo:
      for (ULONG i = begin; i < end; i += kStep) {
        T centre = K * (LoadLane<T>(p.C + i) + LoadLane<T>(p.LFE + i));
        T left = LoadLane<T>(p.BL + i), right = LoadLane<T>(p.BR + i);
        if (sides) {
          left += LoadLane<T>(p.SL + i);
          right += LoadLane<T>(p.SR + i);
        }
        if (weighted) {
          StoreLane(p.L + i, LoadLane<T>(p.L + i) + (centre + A * left + B * right));
          StoreLane(p.R + i, LoadLane<T>(p.R + i) + (centre + B * left + A * right));
        } else {
          StoreLane(p.L + i, LoadLane<T>(p.L + i) + (centre + left));
          StoreLane(p.R + i, LoadLane<T>(p.R + i) + (centre + right));
        }
      }
      break;
    case SpeakerFold::Quad:
      for (ULONG i = begin; i < end; i += kStep) {
        T centre = K * (LoadLane<T>(p.C + i) + LoadLane<T>(p.LFE + i));
        StoreLane(p.L + i, LoadLane<T>(p.L + i) + centre);
        StoreLane(p.R + i, LoadLane<T>(p.R + i) + centre);
        if (sides) {
          StoreLane(p.BL + i, LoadLane<T>(p.BL + i) + LoadLane<T>(p.SL + i));
          StoreLane(p.BR + i, LoadLane<T>(p.BR + i) + LoadLane<T>(p.SR + i));
        }
      }
      break;
    case SpeakerFold::StereoReplacement:
      for (ULONG i = begin; i < end; i += kStep) {
        const T C = LoadLane<T>(p.C + i);
        if (weighted) {
          T left = C + LoadLane<T>(p.BL + i), right = C + LoadLane<T>(p.BR + i);
          if (sides) {
            left += LoadLane<T>(p.SL + i);
            right += LoadLane<T>(p.SR + i);
          }
          StoreLane(p.L + i, LoadLane<T>(p.L + i) + K * left);
          StoreLane(p.R + i, LoadLane<T>(p.R + i) + K * right);
        } else {
          T centre = K * C;
          T left = LoadLane<T>(p.BL + i), right = LoadLane<T>(p.BR + i);
          if (sides) {
            left += LoadLane<T>(p.SL + i);
            right += LoadLane<T>(p.SR + i);
          }
          StoreLane(p.L + i, LoadLane<T>(p.L + i) + (centre + left));
          StoreLane(p.R + i, LoadLane<T>(p.R + i) + (centre + right));
        }
        StoreLane(p.BL + i, zero);
        StoreLane(p.BR + i, zero);
        StoreLane(p.C + i, zero);
      }
      break;
    case SpeakerFold::QuadReplacement:
      for (ULONG i = begin; i < end; i += kStep) {
        T centre = K * LoadLane<T>(p.C + i);
        StoreLane(p.L + i, LoadLane<T>(p.L + i) + centre);
        StoreLane(p.R + i, LoadLane<T>(p.R + i) + centre);
        StoreLane(p.C + i, zero);
        if (sides) {
          StoreLane(p.BL + i, LoadLane<T>(p.BL + i) + LoadLane<T>(p.SL + i));
          StoreLane(p.BR + i, LoadLane<T>(p.BR + i) + LoadLane<T>(p.SR + i));
        }
      }
      break;
    case SpeakerFold::SurroundPair:
      if (!sides) break;
      for (ULONG i = begin; i < end; i += kStep) {
        const T sl = LoadLane<T>(p.SL + i), sr = LoadLane<T>(p.SR + i);
        if (weighted) {
          StoreLane(p.BL + i, LoadLane<T>(p.BL + i) + (A * sl + B * sr));
          StoreLane(p.BR + i, LoadLane<T>(p.BR + i) + (B * sl + A * sr));
        } else {
          StoreLane(p.BL + i, LoadLane<T>(p.BL + i) + sl);
          StoreLane(p.BR + i, LoadLane<T>(p.BR + i) + sr);
        }
      }
      break;
    case SpeakerFold::None:
      break;
  }
}

}  // namespace

VOID FoldDown(float* const* planes, const DownmixCase& c, ULONG frames, BOOLEAN weighted) {
  Planes p(planes);
  const BOOLEAN sides = HasSides(c);
  if (sides) p.WithSides();
  const SpeakerFold fold = FoldOf(c);
  const ULONG whole = frames & ~3u;
  FoldDownRange<FloatQuad>(p, fold, sides, weighted, 0, whole);
  FoldDownRange<float>(p, fold, sides, weighted, whole, frames);
}

ULONG FoldDownSourcePairs(const DownmixCase& c) {
  constexpr ULONG kBack = 1u << (kPlaneBL / 2), kCentre = 1u << (kPlaneC / 2), kSide = 1u << (kPlaneSL / 2);
  const ULONG sides = HasSides(c) ? kSide : 0;
  switch (FoldOf(c)) {
    case SpeakerFold::Stereo:
    case SpeakerFold::StereoReplacement: return kBack | kCentre | sides;
    case SpeakerFold::Quad:
    case SpeakerFold::QuadReplacement: return kCentre | sides;
    case SpeakerFold::SurroundPair: return sides;
    case SpeakerFold::None: break;
  }
  return 0;
}

VOID MatrixDownmix(float* const* planes, const DownmixCase& c, ULONG frames) {
  Planes p(planes);
  const BOOLEAN sides = HasSides(c);
  if (sides) p.WithSides();
  const SpeakerFold fold = FoldOf(c);
  if (fold == SpeakerFold::Stereo) {
    for (ULONG i = 0; i < frames; ++i) {
      float l = 0.376f * p.L[i] + 0.265832f * p.C[i] - 0.1388583f * p.BL[i] - 0.07811776f * p.BR[i];
      float r = 0.376f * p.R[i] + 0.265832f * p.C[i] + 0.07811776f * p.BL[i] + 0.1388583f * p.BR[i];
      if (sides) {
        l += -0.15922329f * p.SL[i] - 0.13608114f * p.SR[i];
        r += 0.13608114f * p.SL[i] + 0.15922329f * p.SR[i];
      }
      p.L[i] = l;
      p.R[i] = r;
    }
  } else if (fold == SpeakerFold::Quad) {
    for (ULONG i = 0; i < frames; ++i) {
      float centre = 0.414302f * p.C[i];
      p.L[i] = 0.586f * p.L[i] + centre;
      p.R[i] = 0.586f * p.R[i] + centre;
      float bl = 0.248464f * p.BL[i], br = 0.248464f * p.BR[i];
      if (sides) {
        bl += 0.21641214f * p.SL[i] + 0.12174736f * p.SR[i];
        br += 0.21641214f * p.SR[i] + 0.12174736f * p.SL[i];
      }
      p.BL[i] = bl;
      p.BR[i] = br;
      p.LFE[i] = 0.586f * p.LFE[i];
    }
  } else if (fold == SpeakerFold::SurroundPair ||
             (c.virtualizerActive && VirtualizerOf(c) != SpeakerVirtualizer::None)) {
    for (ULONG i = 0; i < frames; ++i) {
      float bl = 0.424f * p.BL[i], br = 0.424f * p.BR[i];
      if (sides) {
        bl += 0.369304f * p.SL[i] + 0.20776f * p.SR[i];
        br += 0.369304f * p.SR[i] + 0.20776f * p.SL[i];
      }
      p.BL[i] = bl;
      p.BR[i] = br;
    }
  }
}

VOID VirtualizerFold(float* const* planes, const DownmixCase& c, ULONG frames) {
  if (VirtualizerOf(c) == SpeakerVirtualizer::None) return;
  Planes p(planes);
  const BOOLEAN sides = HasSides(c);
  if (sides) p.WithSides();
  if (c.virtualizerActive) {
    if (!sides) return;
    for (ULONG i = 0; i < frames; ++i) {
      float sl = p.SL[i], sr = p.SR[i];
      p.BL[i] += 0.871f * sl + 0.49f * sr;
      p.BR[i] += 0.49f * sl + 0.871f * sr;
    }
    return;
  }
  for (ULONG i = 0; i < frames; ++i) {
    float common = 0.707107f * p.C[i] + p.LFE[i];
    float l = p.L[i] + p.BL[i] + common;
    float r = p.R[i] + p.BR[i] + common;
    if (sides) {
      l += 0.871f * p.SL[i] + 0.49f * p.SR[i];
      r += 0.49f * p.SL[i] + 0.871f * p.SR[i];
    }
    p.L[i] = 0.5f * l;
    p.R[i] = 0.5f * r;
  }
}

VOID SpreadBackPairToSides(float* const* planes, ULONG frames) {
  float *BL = planes[kPlaneBL], *BR = planes[kPlaneBR], *SL = planes[kPlaneSL], *SR = planes[kPlaneSR];
  for (ULONG i = 0; i < frames; ++i) {
    BL[i] *= 0.707f;
    SL[i] = BL[i];
    BR[i] *= 0.707f;
    SR[i] = BR[i];
  }
}

VOID HalfBandInterpolate(float* x, float* y, ULONG frames) {
  constexpr float h0 = 0.6249558f, h1 = -0.1792272f, h2 = 0.0784434f, h3 = -0.0333623f, h4 = 0.0114588f,
                  h5 = -0.0021246f;
  for (LONG i = 0; i < static_cast<LONG>(frames); ++i) {
    y[2 * i] = h0 * (x[i - 6] + x[i - 5]) + h1 * (x[i - 7] + x[i - 4]) + h2 * (x[i - 8] + x[i - 3]) +
               h3 * (x[i - 9] + x[i - 2]) + h4 * (x[i - 10] + x[i - 1]) + h5 * (x[i - 11] + x[i]);
    y[2 * i + 1] = x[i - 5];
  }
  // The history: the last 12 samples, so short blocks keep older ones too.
  float history[12];
  for (LONG j = 0; j < 12; ++j) history[j] = x[static_cast<LONG>(frames) - 12 + j];
  for (LONG j = 0; j < 12; ++j) x[j - 12] = history[j];
}

VOID BuildOutputOrder(const LONG* channelMap, ULONG mixChannels, ULONG outputChannels, LONG* order) {
  if (outputChannels != 2 && outputChannels != 4 && outputChannels != 6) {
    for (ULONG p = 0; p < kOutputPlanes; ++p) order[p] = channelMap[p];
    return;
  }
  ULONG next = 0;
  const ULONG entries = mixChannels < kOutputPlanes ? mixChannels : kOutputPlanes;
  for (ULONG p = 0; p < outputChannels; ++p) {
    while (next < entries && !(channelMap[next] >= 0 && channelMap[next] < static_cast<LONG>(outputChannels))) ++next;
    if (next >= entries) break;  // the remaining positions keep their planes
    order[p] = channelMap[next++];
  }
}

SHORT ConvertSampleInt16(float x) { return FloatToInt16(x); }
LONG ConvertSampleInt24(float x) { return FloatToInt24(x); }
float ConvertSampleFloat(float x) { return Int16ToFloat(x); }

namespace {

VOID StoreScalar(LONG format, float x, UCHAR* out) {
  switch (format) {
    case kSampleInt16: {
      SHORT v = ConvertSampleInt16(x);
      __builtin_memcpy(out, &v, 2);
      break;
    }
    case kSampleInt24High: {
      ULONG v = static_cast<ULONG>(ConvertSampleInt24(x)) << 8;
      __builtin_memcpy(out, &v, 4);
      break;
    }
    case kSampleInt24Low: {
      LONG v = ConvertSampleInt24(x);
      __builtin_memcpy(out, &v, 4);
      break;
    }
    case kSampleFloat: {
      float v = ConvertSampleFloat(x);
      __builtin_memcpy(out, &v, 4);
      break;
    }
    default:
      break;
  }
}

// The output frames in the device's channel order, with the channel count
// fixed and each output's plane looked up once per block.
template <ULONG N>
VOID InterleaveFixed(const SampleWriterSetup& s, ULONG firstFrame, ULONG frameCount, float* scratch) {
  const float* in[N];
  for (ULONG p = 0; p < N; ++p) in[p] = s.outPlanes[s.outputOrder[p]] + firstFrame;
  for (ULONG i = 0; i < frameCount; ++i, scratch += N) {
    for (ULONG p = 0; p < N; ++p) scratch[p] = in[p][i];
  }
}

BOOLEAN IsKnownFormat(LONG format) {
  return format == kSampleInt16 || format == kSampleInt24High || format == kSampleInt24Low || format == kSampleFloat;
}

}  // namespace

VOID WriteSamplesScalar(const SampleWriterSetup& s, ULONG firstFrame, ULONG frameCount, PVOID destination) {
  if (!IsKnownFormat(s.format)) return;
  const ULONG bytes = OutputSampleBytes(s.format);
  UCHAR* out = static_cast<UCHAR*>(destination);
  for (ULONG i = firstFrame; i < firstFrame + frameCount; ++i) {
    for (ULONG p = 0; p < s.outputChannels; ++p) {
      StoreScalar(s.format, s.outPlanes[s.outputOrder[p]][i], out);
      out += bytes;
    }
  }
}

namespace {

// Four samples as 32-bit codes that the 16-bit pack's saturation turns into
// the vector writer's clamped codes: only the top needs clamping first, as
// the conversion gives the lowest code for what lies below the 32-bit range
// and for a NaN, which the minimum passes on as it is (as the writer's full
// clamp turns a NaN into the lowest code).
inline __m128i Int16Lanes(__m128 x) { return _mm_cvtps_epi32(_mm_min_ps(_mm_set1_ps(32767.0f), x)); }

template <bool Aligned>
inline __m128 LoadPlane(const float* p) {
  if constexpr (Aligned) {
    return _mm_load_ps(p);
  } else {
    return _mm_loadu_ps(p);
  }
}

// Four codes; with `Clamp` off the samples are known to lie below 2^31 (or
// be NaNs), where the conversion alone gives what the pack makes the same code.
template <bool Clamp>
inline __m128i CodeLanes(__m128 x) {
  if constexpr (Clamp) {
    return Int16Lanes(x);
  } else {
    return _mm_cvtps_epi32(x);
  }
}

// `octets` runs of eight stereo frames as 16-bit frames.
template <bool Aligned, bool Clamp>
VOID WriteStereoOctets(const float* left, const float* right, ULONG octets, UCHAR* out) {
  for (ULONG k = 0; k < octets; ++k, left += 8, right += 8, out += 32) {
    const __m128i l =
        _mm_packs_epi32(CodeLanes<Clamp>(LoadPlane<Aligned>(left)), CodeLanes<Clamp>(LoadPlane<Aligned>(left + 4)));
    const __m128i r =
        _mm_packs_epi32(CodeLanes<Clamp>(LoadPlane<Aligned>(right)), CodeLanes<Clamp>(LoadPlane<Aligned>(right + 4)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(l, r));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_unpackhi_epi16(l, r));
  }
}

// Whole quads of frames of two or eight planes straight into 16-bit
// frames, with no interleaved copy between: each sample takes the same
// clamp and conversion as through the scratch area. Returns the frames
// written.
ULONG WriteInt16Quads(const SampleWriterSetup& s, ULONG firstFrame, ULONG frameCount, UCHAR* out) {
  if (s.outputChannels != 2 && s.outputChannels != 8) return 0;
  const ULONG quads = frameCount / 4;
  const float* in[8];
  for (ULONG p = 0; p < s.outputChannels; ++p) in[p] = s.outPlanes[s.outputOrder[p]] + firstFrame;
  if (s.outputChannels == 2) {
    // Eight frames a step: each plane's eight codes packed to 16 bits, then
    // the two planes' words interleaved (the pack saturates each code as the
    // pack of interleaved codes would). Planes on 16-byte boundaries, as the
    // processor's are, let the clamp read them straight from memory.
    const ULONG octets = quads / 2;
    const BOOLEAN aligned = ((reinterpret_cast<ULONG_PTR>(in[0]) | reinterpret_cast<ULONG_PTR>(in[1])) & 15) == 0;
    if (aligned && s.belowWordRange) {
      WriteStereoOctets<true, false>(in[0], in[1], octets, out);
    } else if (aligned) {
      WriteStereoOctets<true, true>(in[0], in[1], octets, out);
    } else {
      WriteStereoOctets<false, true>(in[0], in[1], octets, out);
    }
    if (quads % 2 != 0) {
      const ULONG q = quads - 1;
      const __m128i l = Int16Lanes(_mm_loadu_ps(in[0] + 4 * q));
      const __m128i r = Int16Lanes(_mm_loadu_ps(in[1] + 4 * q));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * q),
                       _mm_packs_epi32(_mm_unpacklo_epi32(l, r), _mm_unpackhi_epi32(l, r)));
    }
    return 4 * quads;
  }
  for (ULONG q = 0; q < quads; ++q) {
    __m128 a0 = _mm_loadu_ps(in[0] + 4 * q), a1 = _mm_loadu_ps(in[1] + 4 * q);
    __m128 a2 = _mm_loadu_ps(in[2] + 4 * q), a3 = _mm_loadu_ps(in[3] + 4 * q);
    __m128 b0 = _mm_loadu_ps(in[4] + 4 * q), b1 = _mm_loadu_ps(in[5] + 4 * q);
    __m128 b2 = _mm_loadu_ps(in[6] + 4 * q), b3 = _mm_loadu_ps(in[7] + 4 * q);
    _MM_TRANSPOSE4_PS(a0, a1, a2, a3);
    _MM_TRANSPOSE4_PS(b0, b1, b2, b3);
    const __m128 front[4] = {a0, a1, a2, a3}, back[4] = {b0, b1, b2, b3};
    for (ULONG f = 0; f < 4; ++f, out += 16) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                       _mm_packs_epi32(Int16Lanes(front[f]), Int16Lanes(back[f])));
    }
  }
  return 4 * quads;
}

}  // namespace

VOID WriteSamplesVector(const SampleWriterSetup& s, ULONG firstFrame, ULONG frameCount, PVOID destination) {
  if (!IsKnownFormat(s.format)) return;
  const unsigned int savedCsr = _mm_getcsr();
  _mm_setcsr((savedCsr & ~static_cast<unsigned int>(_MM_ROUND_MASK)) | _MM_ROUND_NEAREST);
  if (s.format == kSampleInt16) {
    // The frames left over go through the scratch area below; their sample
    // count leaves the same remainder of four as the whole run's, so the
    // run's last samples still take the scalar rule.
    const ULONG done = WriteInt16Quads(s, firstFrame, frameCount, static_cast<UCHAR*>(destination));
    firstFrame += done;
    frameCount -= done;
    destination = static_cast<UCHAR*>(destination) + static_cast<SIZE_T>(done) * s.outputChannels * 2;
    if (frameCount == 0) {
      _mm_setcsr(savedCsr);
      return;
    }
  }
  const ULONG count = frameCount * s.outputChannels;
  float* scratch = s.scratch;
  switch (s.outputChannels) {
    case 2: InterleaveFixed<2>(s, firstFrame, frameCount, scratch); break;
    case 4: InterleaveFixed<4>(s, firstFrame, frameCount, scratch); break;
    case 6: InterleaveFixed<6>(s, firstFrame, frameCount, scratch); break;
    case 8: InterleaveFixed<8>(s, firstFrame, frameCount, scratch); break;
    default:
      for (ULONG i = 0; i < frameCount; ++i) {
        for (ULONG p = 0; p < s.outputChannels; ++p) {
          scratch[static_cast<SIZE_T>(i) * s.outputChannels + p] = s.outPlanes[s.outputOrder[p]][firstFrame + i];
        }
      }
      break;
  }
  const ULONG whole = count & ~3u;
  UCHAR* out = static_cast<UCHAR*>(destination);
  const ULONG bytes = OutputSampleBytes(s.format);
  for (ULONG j = 0; j < whole; j += 4) {
    __m128 x = _mm_load_ps(scratch + j);
    switch (s.format) {
      case kSampleInt16: {
        x = _mm_min_ps(_mm_max_ps(x, _mm_set1_ps(-32768.0f)), _mm_set1_ps(32767.0f));
        __m128i v = _mm_cvtps_epi32(x);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 2 * j), _mm_packs_epi32(v, v));
        break;
      }
      case kSampleInt24High:
      case kSampleInt24Low: {
        x = _mm_mul_ps(x, _mm_set1_ps(256.0f));
        x = _mm_min_ps(_mm_max_ps(x, _mm_set1_ps(-8388608.0f)), _mm_set1_ps(8388607.0f));
        __m128i v = _mm_cvtps_epi32(x);
        if (s.format == kSampleInt24High) v = _mm_slli_epi32(v, 8);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * j), v);
        break;
      }
      default: {
        x = _mm_min_ps(_mm_max_ps(x, _mm_set1_ps(-32768.0f)), _mm_set1_ps(32768.0f));
        _mm_storeu_ps(reinterpret_cast<float*>(out + 4 * j), _mm_mul_ps(x, _mm_set1_ps(1.0f / 32768.0f)));
        break;
      }
    }
  }
  _mm_setcsr(savedCsr);
  for (ULONG j = whole; j < count; ++j) StoreScalar(s.format, scratch[j], out + static_cast<SIZE_T>(j) * bytes);
}
