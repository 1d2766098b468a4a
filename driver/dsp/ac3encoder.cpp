// Analysis, exponents, the bitstream layout and the CRCs of the AC-3 encoder;
// the bit allocation and the quantisers are in ac3bitalloc.cpp.
#include "ac3encoder.h"

#include <emmintrin.h>
#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "kernelhelpers.h"

namespace {

constexpr SHORT kOutputTag = 13;
constexpr SHORT kReplyCode = 326;
constexpr double kPi = 3.14159265358979323846;

// Input conditioning: y = 0.49975 x (1 - z^-1) / (1 - 0.9999 z^-1).
constexpr double kDcGain = 0.49975;
constexpr double kDcLeak = 0.0001;

// Elliptic low-pass of the LFE (within 0.35 dB to 120 Hz, 96 dB down from 200 Hz).
constexpr double kLfeSections[4 * 6] = {
    0.063059, -0.126074, 0.063059, 1.0, -1.988872, 0.988917,  //
    0.222851, -0.445496, 0.222851, 1.0, -1.994911, 0.995118,  //
    0.008162, -0.016206, 0.008162, 1.0, -1.991431, 0.99155,   //
    0.134852, -0.269445, 0.134852, 1.0, -1.998188, 0.998448,
};
// The transient detector's high-pass (about 9 kHz up, -6 dB).
constexpr double kHighPassSections[2 * 6] = {
    0.3501609, -0.6967755, 0.3501609, 1.0, -0.7891901, 0.1865639,  //
    0.4616118, -0.8963049, 0.4616118, 1.0, -1.012085, 0.5611688,
};
constexpr double kSwitchFactor[3] = {0.1, 0.075, 0.05};
constexpr double kStrategyFactor[3] = {0.4, 0.25, 0.15};
constexpr double kQuietPeak = 0.0015259;
constexpr double kPeakLimit = 0.99999999;
constexpr int kSegments[3] = {1, 2, 4};

// Words of a frame by fscod; only 48 kHz is encoded.
constexpr SHORT kFrameWordsByFscod[4] = {1280, 1394, 1920, 2000};
// Full-bandwidth channels by acmod.
constexpr SHORT kFullChannels[8] = {2, 1, 2, 3, 3, 4, 4, 5};
// The input pointer of each full channel by acmod (L, C, R, Ls, Rs order); the LFE is the sixth.
constexpr int kSourceOf3_2[5] = {0, 1, 2, 3, 4};
constexpr int kSourceOf2_0[5] = {0, 2, 0, 0, 0};
constexpr int kLfeSource = 5;

enum ExpStrategy : SHORT { ExpD15 = 1, ExpD25 = 2, ExpD45 = 3 };

double BesselI0(double x) {
  double sum = 1.0, term = 1.0;
  for (int k = 1; k < 200; ++k) {
    term *= (x / (2.0 * k)) * (x / (2.0 * k));
    sum += term;
    if (term < sum * 1e-21) break;
  }
  return sum;
}

// The group size as a constant lets the compiler unroll the bins of a group.
// Both limiting passes are scans, eight groups to a vector. The forward pass
// f[i] = min(g[i], f[i-1] + 2) from f[-1] = e0 is the running minimum of
// g[j] - 2 j (and e0 + 2) plus 2 i; the backward pass
// b[i] = min(f[i], b[i+1] + 2) is the minimum of f[j] + 2 j over j >= i,
// less 2 i. All of it is exact in 16 bits: exponents are 0 to 24 and there
// are at most 90 groups.
constexpr int kAc3MaxGroups = 90;
constexpr int kAc3ScanLanes = (kAc3MaxGroups + 7) & ~7;

inline __m128i Ac3RunningMin(__m128i u) {
  const __m128i fill1 = _mm_set_epi16(0, 0, 0, 0, 0, 0, 0, 0x7FFF);
  const __m128i fill2 = _mm_set_epi16(0, 0, 0, 0, 0, 0, 0x7FFF, 0x7FFF);
  const __m128i fill4 = _mm_set_epi16(0, 0, 0, 0, 0x7FFF, 0x7FFF, 0x7FFF, 0x7FFF);
  u = _mm_min_epi16(u, _mm_or_si128(_mm_slli_si128(u, 2), fill1));
  u = _mm_min_epi16(u, _mm_or_si128(_mm_slli_si128(u, 4), fill2));
  return _mm_min_epi16(u, _mm_or_si128(_mm_slli_si128(u, 8), fill4));
}

inline __m128i Ac3TrailingMin(__m128i u) {
  const __m128i fill1 = _mm_set_epi16(0x7FFF, 0, 0, 0, 0, 0, 0, 0);
  const __m128i fill2 = _mm_set_epi16(0x7FFF, 0x7FFF, 0, 0, 0, 0, 0, 0);
  const __m128i fill4 = _mm_set_epi16(0x7FFF, 0x7FFF, 0x7FFF, 0x7FFF, 0, 0, 0, 0);
  u = _mm_min_epi16(u, _mm_or_si128(_mm_srli_si128(u, 2), fill1));
  u = _mm_min_epi16(u, _mm_or_si128(_mm_srli_si128(u, 4), fill2));
  return _mm_min_epi16(u, _mm_or_si128(_mm_srli_si128(u, 8), fill4));
}

// The minimum of each group of G exponents from `bin`, eight groups: each
// step takes the minimum of a lane's halves into its low half, the high one
// becoming the minimum with 0, which is 0 (exponents are 0 to 24), so the
// wider lane holds the minimum and packs to it.
template <int G>
inline __m128i Ac3GroupMinima(const SHORT* bin) {
  auto at = [bin](int k) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bin + 8 * k)); };
  auto pairs = [](__m128i x) { return _mm_min_epi16(x, _mm_srli_epi32(x, 16)); };
  if (G == 2) return _mm_packs_epi32(pairs(at(0)), pairs(at(1)));
  auto fours = [pairs](__m128i x) {
    x = pairs(x);
    return _mm_min_epi16(x, _mm_srli_epi64(x, 32));
  };
  return _mm_packs_epi32(_mm_packs_epi32(fours(at(0)), fours(at(1))), _mm_packs_epi32(fours(at(2)), fours(at(3))));
}

template <int G>
void Ac3LimitExponents(SHORT* exp, int groups, SHORT* d) {
  // value[-1] holds the first exponent once it is limited, for the differences.
  alignas(16) SHORT lanes[8 + kAc3ScanLanes];
  SHORT* value = lanes + 8;
  SHORT e0 = exp[0] > 15 ? 15 : exp[0];
  const SHORT* bin = exp + 1;
  // Whole vectors of groups as vectors (the bins they read are the groups'
  // own), the rest one by one.
  const int whole = G == 1 ? 0 : groups / 8 * 8;
  for (int i = 0; i < whole; i += 8, bin += 8 * G) {
    _mm_store_si128(reinterpret_cast<__m128i*>(value + i), Ac3GroupMinima<G == 1 ? 2 : G>(bin));
  }
  for (int i = whole; i < groups; ++i, bin += G) {
    SHORT v = 24;
    for (int b = 0; b < G; ++b) v = bin[b] < v ? bin[b] : v;
    value[i] = v;
  }
  const int vectors = (groups + 7) / 8;
  for (int i = groups; i < vectors * 8; ++i) value[i] = 0x3FFF;  // never the smaller
  const __m128i ramp = _mm_set_epi16(14, 12, 10, 8, 6, 4, 2, 0), sixteen = _mm_set1_epi16(16);
  __m128i twice = ramp;  // 2 i of each lane
  __m128i carry = _mm_set1_epi16(static_cast<SHORT>(e0 + 2));
  for (int k = 0; k < vectors; ++k, twice = _mm_add_epi16(twice, sixteen)) {
    __m128i* at = reinterpret_cast<__m128i*>(value + 8 * k);
    __m128i run = _mm_min_epi16(Ac3RunningMin(_mm_sub_epi16(_mm_load_si128(at), twice)), carry);
    carry = _mm_shufflehi_epi16(_mm_unpackhi_epi64(run, run), _MM_SHUFFLE(3, 3, 3, 3));
    carry = _mm_unpackhi_epi64(carry, carry);
    // f + 2 i is the running minimum plus 4 i.
    _mm_store_si128(at, _mm_add_epi16(run, _mm_add_epi16(twice, twice)));
  }
  // The lanes past the groups take part in the backward scan as large values.
  for (int i = groups; i < vectors * 8; ++i) value[i] = 0x3FFF;
  carry = _mm_set1_epi16(0x3FFF);
  for (int k = vectors - 1; k >= 0; --k) {
    __m128i* at = reinterpret_cast<__m128i*>(value + 8 * k);
    __m128i run = _mm_min_epi16(Ac3TrailingMin(_mm_load_si128(at)), carry);
    carry = _mm_shuffle_epi32(_mm_shufflelo_epi16(run, 0), 0);
    _mm_store_si128(at, _mm_sub_epi16(run, _mm_add_epi16(ramp, _mm_set1_epi16(static_cast<SHORT>(16 * k)))));
  }
  if (groups > 0 && e0 > value[0] + 2) e0 = static_cast<SHORT>(value[0] + 2);
  exp[0] = e0;
  value[-1] = e0;
  SHORT* out = exp + 1;
  for (int k = 0; k < whole; k += 8, out += 8 * G) {
    const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(value + k));
    const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(value + k - 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + k), _mm_sub_epi16(v, before));
    auto put = [out](int at, __m128i x) { _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * at), x); };
    const __m128i low = _mm_unpacklo_epi16(v, v), high = _mm_unpackhi_epi16(v, v);
    if (G == 2) {
      put(0, low);
      put(1, high);
    } else {
      put(0, _mm_unpacklo_epi32(low, low));
      put(1, _mm_unpackhi_epi32(low, low));
      put(2, _mm_unpacklo_epi32(high, high));
      put(3, _mm_unpackhi_epi32(high, high));
    }
  }
  for (int k = whole; k < groups; ++k, out += G) {
    SHORT v = value[k];
    d[k] = static_cast<SHORT>(v - value[k - 1]);
    for (int b = 0; b < G; ++b) out[b] = v;
  }
}

}  // namespace

void* CAc3Encoder::operator new(size_t size, POOL_TYPE pool, ULONG tag) noexcept {
  void* block = ExAllocatePoolWithTag(pool, size, tag);
  if (block != nullptr) RtlZeroMemory(block, size);
  return block;
}

void CAc3Encoder::operator delete(void* block) noexcept {
  if (block != nullptr) ExFreePool(block);
}

VOID CAc3Encoder::ComputeWindow(double* w) {
  double k[kAc3BlockSamples + 1];
  double total = 0.0;
  for (int j = 0; j <= kAc3BlockSamples; ++j) {
    double t = 2.0 * j / kAc3BlockSamples - 1.0;
    k[j] = BesselI0(kPi * 5.0 * std::sqrt(1.0 - t * t));
    total += k[j];
  }
  double running = 0.0;
  for (int n = 0; n < kAc3BlockSamples; ++n) {
    running += k[n];
    w[n] = std::sqrt(running / total);
  }
}

CAc3Encoder::CAc3Encoder() {
  m_pFilling = m_Burst[1];
  // The kit's set-ups and states come from non-paged pool like the rest of the driver.
  DspSetMemoryHooks(PoolMalloc, PoolFree);
  DspInitCpu();
  ComputeWindow(m_Window);
  for (int m = 0; m < 128; ++m) {
    m_WindowReversed[0][m] = m_Window[127 - m];
    m_WindowReversed[1][m] = m_Window[255 - m];
  }
  for (int n = 0; n < 128; ++n) {
    double a = kPi * (n + 0.125) / 256.0;
    m_TwiddleRe256[n] = std::cos(a);
    m_TwiddleIm256[n] = -std::sin(a);
  }
  for (int n = 0; n < 64; ++n) {
    double a = kPi * (n + 0.125) / 128.0;
    m_TwiddleRe128[n] = std::cos(a);
    m_TwiddleIm128[n] = -std::sin(a);
  }
  // The four-wide rotations take each four factors in the order 0 2 1 3.
  static constexpr int kOrder4[4] = {0, 2, 1, 3};
  for (int n = 0; n < 128; ++n) {
    const int from = (n & ~3) + kOrder4[n & 3];
    m_Twiddle4Re256[n] = m_TwiddleRe256[from];
    m_Twiddle4Im256[n] = m_TwiddleIm256[from];
    if (n < 64) {
      m_Twiddle4Re128[n] = m_TwiddleRe128[from];
      m_Twiddle4Im128[n] = m_TwiddleIm128[from];
    }
  }
  DspFftCreateD(&m_pFft128, 7, DSP_FFT_FORWARD_BY_N, DspHintAccurate);
  DspFftCreateD(&m_pFft64, 6, DSP_FFT_FORWARD_BY_N, DspHintAccurate);
  size_t work = 0;
  if (m_pFft128 && DspFftWorkSizeD(m_pFft128, &work) == DspOk && work > 0) m_pFftWork = DspMalloc(work);
}

CAc3Encoder::~CAc3Encoder() {
  DspFftFreeD(m_pFft128);
  DspFftFreeD(m_pFft64);
  DspFree(m_pFftWork);
  m_pFft128 = m_pFft64 = nullptr;
  m_pFftWork = nullptr;
}

Ac3Reply* CAc3Encoder::EncodeBlock(Ac3Reply* reply, ULONG request, Ac3InputDescriptor* descriptor, PVOID) {
  if (static_cast<SHORT>(request & 0xFFFF) != kAc3RequestEncode || descriptor == nullptr) {
    reply->Code = -1;
    reply->Status = -1;
    reply->Output = nullptr;
    return reply;
  }
  m_pDescriptor = descriptor;
  m_Status = static_cast<SHORT>(request >> 16);
  m_Avx2 = DspGetCpu() == DspCpuAvx2;
  if (m_Status == Ac3Ok && m_BlockIndex == 0) PrepareFrame();
  m_pPayload = descriptor->Payload;
  m_pBlockStart = m_pPayload + descriptor->WordsSoFar;

  if (m_Status == Ac3Ok) {
    FilterInputs();
    for (int c = 0; c < m_nFull; ++c) {
      DetectTransient(c);
      Transient& t = m_Transient[c];
      m_Dither[c] = (m_Blksw[c] == 0 && t.PrevBlksw == 0) ? 1 : 0;
      t.PrevBlksw = m_Blksw[c];
      ForwardTransform(c, m_Blksw[c] != 0, m_Spectrum[c], kAc3FullBins);
    }
    if (m_Lfeon) ForwardTransform(m_nFull, false, m_LfeSpectrum, kAc3LfeBins);

    for (int c = 0; c < m_nFull; ++c) {
      bool d45 = m_Blksw[c] || (m_BlockIndex > 0 && m_SavedBlksw[c]) || m_Transient[c].ExpFlag;
      m_ExpStrategy[c] = d45 ? ExpD45 : ExpD25;
      int g = d45 ? 4 : 2;
      int groups = (kAc3FullBins - 1 + g - 1) / g;
      m_GroupCount[c] = static_cast<SHORT>((groups + 2) / 3);
      ExtractExponents(m_Spectrum[c], kAc3FullBins, m_Exp[c]);
      ProcessExponents(m_Exp[c], g, groups, m_Diffs[c]);
    }
    const SHORT* fullExps[kAc3MaxFull];
    for (int c = 0; c < m_nFull; ++c) fullExps[c] = m_Exp[c];
    ComputeMaskingCurves(fullExps, m_nFull, kAc3FullBins, m_Masking);
    if (m_Lfeon) {
      ExtractExponents(m_LfeSpectrum, kAc3LfeBins, m_LfeExp);
      ProcessExponents(m_LfeExp, 1, kAc3LfeBins - 1, m_LfeDiffs);
      ComputeMaskingCurve(m_LfeExp, kAc3LfeBins, &m_Masking[m_nFull]);
    }

    m_pWord = m_pBlockStart;
    if (m_BlockIndex == 0) {
      m_Acc = 0;
      m_AccBits = 0;
      WriteHeader();
    }
    ComputeBitBudget();
    if (m_Status == Ac3Ok) {
      AllocateBits();
      QuantizeMantissas();
      for (int c = 0; c < m_nFull; ++c) {
        int g = m_ExpStrategy[c] == ExpD45 ? 4 : 2;
        GroupExponents(m_Diffs[c], (kAc3FullBins - 1 + g - 1) / g, m_GroupCodes[c]);
      }
      if (m_Lfeon) GroupExponents(m_LfeDiffs, kAc3LfeBins - 1, m_LfeGroupCodes);
      if (m_BlockIndex < 5) {
        for (int c = 0; c < m_nFull; ++c) {
          m_Transient[c].Saved = m_Transient[c].Energy;
          m_SavedBlksw[c] = m_Blksw[c];
        }
      }
      PackBlock();
      if (m_BlockIndex == 5) PackFrameEnd();
      if (m_BlockIndex == 3) ComputeCrc1();
      if (m_BlockIndex == 5) ComputeCrc2();
    }
  }

  m_Output.Tag = kOutputTag;
  if (m_Status == Ac3Ok) {
    m_Output.BlockWords = static_cast<SHORT>(m_pWord - m_pBlockStart);
    m_Output.Next = m_pWord;
    m_Output.FrameWords = static_cast<SHORT>(m_pWord - m_pPayload);
  } else {
    m_Output.BlockWords = 0;
    m_Output.Next = m_pPayload;
    m_Output.FrameWords = descriptor->WordsSoFar;
  }
  for (int c = 0; c < kAc3MaxFull; ++c) {
    m_View.Blksw[c] = m_Blksw[c];
    m_View.ExpStrategy[c] = m_ExpStrategy[c];
  }
  reply->Code = kReplyCode;
  reply->Status = m_Status;
  reply->Output = &m_Output;
  m_BlockIndex = static_cast<SHORT>((m_BlockIndex + 1) % 6);
  return reply;
}

VOID CAc3Encoder::PrepareFrame() {
  if (!m_FirstCallDone) {
    std::memset(m_Overlap, 0, sizeof(m_Overlap));
    std::memset(m_DcState, 0, sizeof(m_DcState));
    for (Transient& t : m_Transient) t = Transient{};
    std::memset(m_HighPassState, 0, sizeof(m_HighPassState));
    std::memset(m_LfeState, 0, sizeof(m_LfeState));
    m_FirstCallDone = true;
  }
  for (int c = 0; c < kAc3MaxChannels; ++c) {
    m_Channels[c] = m_pDescriptor->Channels ? m_pDescriptor->Channels[c] : nullptr;
    m_Strides[c] = m_pDescriptor->Strides ? m_pDescriptor->Strides[c] : 0;
  }
  SHORT config1 = m_pDescriptor->Config1;
  SHORT config2 = m_pDescriptor->Config2;
  m_Acmod = config1 & 7;
  m_Lfeon = (config1 >> 3) & 1;
  m_Fscod = (config1 >> 12) & 3;
  m_Dialnorm = config2 & 0x1F;
  m_Dsurmod = (config2 >> 5) & 3;
  m_Bandwidth = (config2 >> 7) & 0xF;
  m_nFull = kFullChannels[m_Acmod];
  m_nCh = static_cast<SHORT>(m_nFull + m_Lfeon);
  m_FrameWords = kFrameWordsByFscod[m_Fscod];
  if (m_Fscod != 0) {
    m_Status = Ac3BadFscod;
  } else if (m_Acmod != 2 && m_Acmod != 7) {
    m_Status = Ac3BadAcmod;
  } else if (m_Dsurmod > 3) {
    m_Status = Ac3BadDsurmod;
  } else if (m_Dialnorm < 1 || m_Dialnorm > 31) {
    m_Status = Ac3BadDialnorm;
  } else if (m_Bandwidth != 9) {
    m_Status = Ac3BadBandwidth;
  }
}

namespace {

// One pass over the block for every channel's recursions: the DC blocker,
// then a full channel's transient high-pass or the LFE's low-pass, in
// transposed direct form II (y = b0 x + z0, z0 = b1 x - a1 y + z1,
// z1 = b2 x - a2 y), sample by sample. Two channels go to a vector, and the
// pairs' chains and each sample's stages overlap, where run one after
// another every stage waited on its own recursion. Each lane's operations are the
// scalar recursions' in their order, so the values are theirs. The channels
// pair up in order; only the last pair can hold the LFE (in its upper lane)
// or be half empty, and there the lower lane's extra sections have zero
// coefficients and zero state, and it is stored before them. The transient
// detector wants only each segment's largest high-pass magnitude, so the
// pass keeps those (a maximum is exact in any order) in place of the signal.
constexpr int kAc3Segment = kAc3BlockSamples / 4;

struct Ac3Lane {
  const double* in;
  int stride;
  bool present;  // false: zeros in, the DC state neither used nor changed
  double* dc;
  double* state;  // z0, z1 per section
  double* work;
  double* peaks;  // the four segments' peaks; null for the LFE and an empty lane
};

struct Ac3Sections {
  __m128d b0, b1, a1, a2;
};

inline Ac3Sections Ac3PairSection(const double* lo, const double* hi) {
  return {_mm_set_pd(hi[0], lo[0]), _mm_set_pd(hi[1], lo[1]), _mm_set_pd(hi[4], lo[4]), _mm_set_pd(hi[5], lo[5])};
}

// Every section's numerator is symmetric (b2 = b0), so b2 x is the product
// b0 x already made.
constexpr bool Ac3SymmetricNumerators(const double* sections, int count) {
  for (int i = 0; i < count; ++i) {
    if (sections[6 * i] != sections[6 * i + 2]) return false;
  }
  return true;
}
static_assert(Ac3SymmetricNumerators(kHighPassSections, 2) && Ac3SymmetricNumerators(kLfeSections, 4),
              "the sections reuse b0 x as b2 x");

inline __m128d Ac3Section(const Ac3Sections& c, __m128d x, __m128d& z0, __m128d& z1) {
  const __m128d b0x = _mm_mul_pd(c.b0, x);
  __m128d y = _mm_add_pd(b0x, z0);
  z0 = _mm_add_pd(_mm_sub_pd(_mm_mul_pd(c.b1, x), _mm_mul_pd(c.a1, y)), z1);
  z1 = _mm_sub_pd(b0x, _mm_mul_pd(c.a2, y));
  return y;
}

constexpr double kAc3NoSection[6] = {0.0, 0.0, 0.0, 1.0, 0.0, 0.0};
constexpr double kAc3Silence = 0.0;

template <int FullPairs, bool LastFull, bool LastLfe>
void Ac3Recursions(const Ac3Lane* lane) {
  constexpr int kPairs = FullPairs + (LastFull || LastLfe ? 1 : 0);
  constexpr int kLastSections = LastLfe ? 4 : 2;
  const __m128d gain = _mm_set1_pd(kDcGain), leak = _mm_set1_pd(kDcLeak);
  __m128d dc[kPairs], z0[kPairs][4], z1[kPairs][4];
  Ac3Sections sec[kPairs][4];
  for (int p = 0; p < kPairs; ++p) {
    const Ac3Lane& lo = lane[2 * p];
    const Ac3Lane& hi = lane[2 * p + 1];
    dc[p] = _mm_set_pd(hi.present ? *hi.dc : 0.0, lo.present ? *lo.dc : 0.0);
    const bool last = p == FullPairs;
    const int sections = last ? kLastSections : 2;
    for (int i = 0; i < sections; ++i) {
      const bool loActive = lo.state != nullptr && i < 2;
      const bool hiActive = hi.state != nullptr;
      const double* loCoef = loActive ? kHighPassSections + 6 * i : kAc3NoSection;
      const double* hiFilter = (last && LastLfe) ? kLfeSections : kHighPassSections;
      const double* hiCoef = hiActive ? hiFilter + 6 * i : kAc3NoSection;
      sec[p][i] = Ac3PairSection(loCoef, hiCoef);
      z0[p][i] = _mm_set_pd(hiActive ? hi.state[2 * i] : 0.0, loActive ? lo.state[2 * i] : 0.0);
      z1[p][i] = _mm_set_pd(hiActive ? hi.state[2 * i + 1] : 0.0, loActive ? lo.state[2 * i + 1] : 0.0);
    }
  }
  const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7FFFFFFFFFFFFFFFll));
  for (int segment = 0; segment < 4; ++segment) {
    __m128d peak[kPairs];
    for (int p = 0; p < kPairs; ++p) peak[p] = _mm_setzero_pd();
    for (int n = kAc3Segment * segment; n < kAc3Segment * (segment + 1); ++n) {
      for (int p = 0; p < kPairs; ++p) {
        const Ac3Lane& lo = lane[2 * p];
        const Ac3Lane& hi = lane[2 * p + 1];
        __m128d in = _mm_set_pd(hi.in[n * hi.stride], lo.in[n * lo.stride]);
        __m128d y = _mm_sub_pd(_mm_mul_pd(gain, in), dc[p]);
        dc[p] = _mm_add_pd(dc[p], _mm_mul_pd(leak, y));
        if (p < FullPairs) {
          _mm_store_sd(lo.work + n, y);
          _mm_storeh_pd(hi.work + n, y);
          __m128d x = Ac3Section(sec[p][0], y, z0[p][0], z1[p][0]);
          x = Ac3Section(sec[p][1], x, z0[p][1], z1[p][1]);
          peak[p] = _mm_max_pd(peak[p], _mm_and_pd(x, magnitude));
        } else {
          if (LastFull) _mm_store_sd(lo.work + n, y);
          __m128d x = Ac3Section(sec[p][0], y, z0[p][0], z1[p][0]);
          x = Ac3Section(sec[p][1], x, z0[p][1], z1[p][1]);
          if (LastFull) peak[p] = _mm_max_pd(peak[p], _mm_and_pd(x, magnitude));
          if (LastLfe) {
            x = Ac3Section(sec[p][2], x, z0[p][2], z1[p][2]);
            x = Ac3Section(sec[p][3], x, z0[p][3], z1[p][3]);
            _mm_storeh_pd(hi.work + n, x);
          }
        }
      }
    }
    for (int p = 0; p < kPairs; ++p) {
      if (p < FullPairs) _mm_storeh_pd(lane[2 * p + 1].peaks + segment, peak[p]);
      if (p < FullPairs || LastFull) _mm_store_sd(lane[2 * p].peaks + segment, peak[p]);
    }
  }
  for (int p = 0; p < kPairs; ++p) {
    const int sections = p == FullPairs ? kLastSections : 2;
    for (int h = 0; h < 2; ++h) {
      const Ac3Lane& l = lane[2 * p + h];
      auto laneOf = [h](__m128d v) { return _mm_cvtsd_f64(h == 0 ? v : _mm_unpackhi_pd(v, v)); };
      if (l.present) *l.dc = laneOf(dc[p]);
      if (l.state == nullptr) continue;
      for (int i = 0; i < sections && (h == 1 || i < 2); ++i) {
        l.state[2 * i] = laneOf(z0[p][i]);
        l.state[2 * i + 1] = laneOf(z1[p][i]);
      }
    }
  }
}

// With AVX2 the 3/2 layout's six channels go in two vectors of four, in one
// pass: L C R Ls in one, and in the other Rs, the LFE's first two sections
// and, kAc3LfeDelay samples behind, its last two, which take the second
// section's output as their input through a DC stage of gain 1 and leak 0
// (x - 0, exact). The lag keeps that lane's input off the vector's own
// chain, so each of the two vectors waits only on its sections'
// recursions, which overlap. The first samples' work of the late lane is
// undone and the last kAc3LfeDelay samples' finished after the loop. Every
// lane's operations are the pairs', in their order (no fused multiply-add),
// so the values are theirs.
constexpr int kAc3LfeDelay = 4;

struct Ac3Sections4 {
  __m256d b0, b1, a1, a2;
};

__attribute__((target("avx2"))) inline __m256d Ac3Section4(const Ac3Sections4& c, __m256d x, __m256d& z0,
                                                           __m256d& z1) {
  const __m256d b0x = _mm256_mul_pd(c.b0, x);
  __m256d y = _mm256_add_pd(b0x, z0);
  z0 = _mm256_add_pd(_mm256_sub_pd(_mm256_mul_pd(c.b1, x), _mm256_mul_pd(c.a1, y)), z1);
  z1 = _mm256_sub_pd(b0x, _mm256_mul_pd(c.a2, y));
  return y;
}

__attribute__((target("avx2"))) inline void Ac3Store4(__m256d v, const Ac3Lane* lane, int n) {
  const __m128d lo = _mm256_castpd256_pd128(v), hi = _mm256_extractf128_pd(v, 1);
  _mm_store_sd(lane[0].work + n, lo);
  _mm_storeh_pd(lane[1].work + n, lo);
  _mm_store_sd(lane[2].work + n, hi);
  _mm_storeh_pd(lane[3].work + n, hi);
}

// lane[0..4] the full channels, lane[5] the LFE.
__attribute__((target("avx2"))) void Ac3Recursions3_2Lfe(const Ac3Lane* lane) {
  const Ac3Lane& rs = lane[4];
  const Ac3Lane& lfe = lane[5];
  const __m256d gain4 = _mm256_set1_pd(kDcGain), leak4 = _mm256_set1_pd(kDcLeak);
  const __m256d gain2 = _mm256_set_pd(0.0, 1.0, kDcGain, kDcGain), leak2 = _mm256_set_pd(0.0, 0.0, kDcLeak, kDcLeak);
  auto dcOf = [](const Ac3Lane& l) { return l.present ? *l.dc : 0.0; };
  __m256d dc4 = _mm256_set_pd(dcOf(lane[3]), dcOf(lane[2]), dcOf(lane[1]), dcOf(lane[0]));
  __m256d dc2 = _mm256_set_pd(0.0, 0.0, dcOf(lfe), dcOf(rs));
  Ac3Sections4 sec4[2], sec2[2];
  __m256d z04[2], z14[2], z02[2], z12[2];
  for (int i = 0; i < 2; ++i) {
    const double* c = kHighPassSections + 6 * i;
    const double* e = kLfeSections + 6 * i;
    const double* f = kLfeSections + 6 * (i + 2);
    const double* o = kAc3NoSection;
    sec4[i] = {_mm256_set1_pd(c[0]), _mm256_set1_pd(c[1]), _mm256_set1_pd(c[4]), _mm256_set1_pd(c[5])};
    sec2[i] = {_mm256_set_pd(o[0], f[0], e[0], c[0]), _mm256_set_pd(o[1], f[1], e[1], c[1]),
               _mm256_set_pd(o[4], f[4], e[4], c[4]), _mm256_set_pd(o[5], f[5], e[5], c[5])};
    z04[i] = _mm256_set_pd(lane[3].state[2 * i], lane[2].state[2 * i], lane[1].state[2 * i], lane[0].state[2 * i]);
    z14[i] = _mm256_set_pd(lane[3].state[2 * i + 1], lane[2].state[2 * i + 1], lane[1].state[2 * i + 1],
                           lane[0].state[2 * i + 1]);
    z02[i] = _mm256_set_pd(0.0, lfe.state[2 * (i + 2)], lfe.state[2 * i], rs.state[2 * i]);
    z12[i] = _mm256_set_pd(0.0, lfe.state[2 * (i + 2) + 1], lfe.state[2 * i + 1], rs.state[2 * i + 1]);
  }
  const __m256d late0[2] = {z02[0], z02[1]}, late1[2] = {z12[0], z12[1]};
  // The LFE after its first two sections, read by the late lane kAc3LfeDelay
  // samples on; it reads zeros before the block's first.
  alignas(32) double middle[kAc3BlockSamples + kAc3LfeDelay];
  const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFFll));
  __m256d peak4, peak2;
  for (int n = 0; n < kAc3LfeDelay; ++n) middle[n] = 0.0;
  auto step = [&](int n, bool lateReady) __attribute__((target("avx2"), always_inline)) {
    const __m256d in4 = _mm256_set_pd(lane[3].in[n * lane[3].stride], lane[2].in[n * lane[2].stride],
                                      lane[1].in[n * lane[1].stride], lane[0].in[n * lane[0].stride]);
    const __m256d y4 = _mm256_sub_pd(_mm256_mul_pd(gain4, in4), dc4);
    dc4 = _mm256_add_pd(dc4, _mm256_mul_pd(leak4, y4));
    Ac3Store4(y4, lane, n);
    __m256d x4 = Ac3Section4(sec4[0], y4, z04[0], z14[0]);
    x4 = Ac3Section4(sec4[1], x4, z04[1], z14[1]);
    peak4 = _mm256_max_pd(peak4, _mm256_and_pd(x4, magnitude));

    const __m256d in2 = _mm256_set_pd(0.0, middle[n], lfe.in[n * lfe.stride], rs.in[n * rs.stride]);
    const __m256d y2 = _mm256_sub_pd(_mm256_mul_pd(gain2, in2), dc2);
    dc2 = _mm256_add_pd(dc2, _mm256_mul_pd(leak2, y2));
    _mm_store_sd(rs.work + n, _mm256_castpd256_pd128(y2));
    __m256d x2 = Ac3Section4(sec2[0], y2, z02[0], z12[0]);
    x2 = Ac3Section4(sec2[1], x2, z02[1], z12[1]);
    peak2 = _mm256_max_pd(peak2, _mm256_and_pd(x2, magnitude));  // Rs's in the low lane
    _mm_storeh_pd(middle + n + kAc3LfeDelay, _mm256_castpd256_pd128(x2));
    if (lateReady) _mm_store_sd(lfe.work + n - kAc3LfeDelay, _mm256_extractf128_pd(x2, 1));
  };
  int n = 0;
  for (int segment = 0; segment < 4; ++segment) {
    peak4 = peak2 = _mm256_setzero_pd();
    if (segment == 0) {
      for (; n < kAc3LfeDelay; ++n) step(n, false);
      for (int i = 0; i < 2; ++i) {  // the late lane's first steps undone
        z02[i] = _mm256_blend_pd(z02[i], late0[i], 4);
        z12[i] = _mm256_blend_pd(z12[i], late1[i], 4);
      }
    }
    for (; n < kAc3Segment * (segment + 1); ++n) step(n, true);
    alignas(32) double p[4];
    _mm256_store_pd(p, peak4);
    for (int h = 0; h < 4; ++h) lane[h].peaks[segment] = p[h];
    rs.peaks[segment] = _mm256_cvtsd_f64(peak2);
  }

  // The late lane's last samples alone, in its low lane.
  Ac3Sections tail[2];
  __m128d t0[2], t1[2];
  for (int i = 0; i < 2; ++i) {
    tail[i] = Ac3PairSection(kLfeSections + 6 * (i + 2), kAc3NoSection);
    t0[i] = _mm256_extractf128_pd(z02[i], 1);
    t1[i] = _mm256_extractf128_pd(z12[i], 1);
  }
  for (; n < kAc3BlockSamples + kAc3LfeDelay; ++n) {
    __m128d x = Ac3Section(tail[0], _mm_load_sd(middle + n), t0[0], t1[0]);
    x = Ac3Section(tail[1], x, t0[1], t1[1]);
    _mm_store_sd(lfe.work + n - kAc3LfeDelay, x);
  }

  alignas(32) double v[4];
  _mm256_store_pd(v, dc4);
  for (int h = 0; h < 4; ++h) {
    if (lane[h].present) *lane[h].dc = v[h];
  }
  _mm256_store_pd(v, dc2);
  if (rs.present) *rs.dc = v[0];
  if (lfe.present) *lfe.dc = v[1];
  for (int i = 0; i < 2; ++i) {
    _mm256_store_pd(v, z04[i]);
    for (int h = 0; h < 4; ++h) lane[h].state[2 * i] = v[h];
    _mm256_store_pd(v, z14[i]);
    for (int h = 0; h < 4; ++h) lane[h].state[2 * i + 1] = v[h];
    _mm256_store_pd(v, z02[i]);
    rs.state[2 * i] = v[0];
    lfe.state[2 * i] = v[1];
    _mm256_store_pd(v, z12[i]);
    rs.state[2 * i + 1] = v[0];
    lfe.state[2 * i + 1] = v[1];
    lfe.state[2 * (i + 2)] = _mm_cvtsd_f64(t0[i]);
    lfe.state[2 * (i + 2) + 1] = _mm_cvtsd_f64(t1[i]);
  }
}

// The full pairs in one pass and the last pair in another: all of them in
// one would keep more states than there are vector registers.
template <int FullPairs>
void Ac3RecursionsOf(bool lastFull, bool lfe, const Ac3Lane* lane) {
  if (FullPairs > 0) Ac3Recursions<FullPairs, false, false>(lane);
  const Ac3Lane* last = lane + 2 * FullPairs;
  if (lastFull) {
    lfe ? Ac3Recursions<0, true, true>(last) : Ac3Recursions<0, true, false>(last);
  } else if (lfe) {
    Ac3Recursions<0, false, true>(last);
  }
}

}  // namespace

// The block's conditioning (into m_Work), the transient high-pass of every
// full channel (its segments' peaks into m_SegmentPeak) and the LFE's
// low-pass (in place), in one pass. An absent channel is silence: its block
// is zeros, which its filter still runs on, and its DC state is kept.
VOID CAc3Encoder::FilterInputs() {
  Ac3Lane lanes[kAc3MaxChannels + 1] = {};
  int k = 0;
  for (int c = 0; c < m_nFull; ++c, ++k) {
    const int source = m_Acmod == 2 ? kSourceOf2_0[c] : kSourceOf3_2[c];
    const bool present = m_Channels[source] != nullptr && m_Strides[source] != 0;
    lanes[k] = {present ? m_Channels[source] : &kAc3Silence, present ? m_Strides[source] : 0, present,
                &m_DcState[c], m_HighPassState[c], m_Work[c], m_SegmentPeak[c]};
  }
  const bool lastFull = (m_nFull & 1) != 0;
  if (m_Lfeon) {
    if (!lastFull) ++k;  // the LFE takes the upper lane of its own pair
    const bool present = m_Channels[kLfeSource] != nullptr && m_Strides[kLfeSource] != 0;
    lanes[k] = {present ? m_Channels[kLfeSource] : &kAc3Silence, present ? m_Strides[kLfeSource] : 0, present,
                &m_DcState[m_nFull], m_LfeState, m_Work[m_nFull], nullptr};
    ++k;
  }
  // An empty lane reads silence and is never stored.
  for (Ac3Lane& lane : lanes) {
    if (lane.in == nullptr) lane = {&kAc3Silence, 0, false, nullptr, nullptr, nullptr, nullptr};
  }
  if (m_nFull == 5 && m_Lfeon && m_Avx2) {
    Ac3Recursions3_2Lfe(lanes);
    return;
  }
  switch (m_nFull / 2) {
    case 0: Ac3RecursionsOf<0>(lastFull, m_Lfeon != 0, lanes); break;
    case 1: Ac3RecursionsOf<1>(lastFull, m_Lfeon != 0, lanes); break;
    default: Ac3RecursionsOf<2>(lastFull, m_Lfeon != 0, lanes); break;
  }
}

VOID CAc3Encoder::DetectTransient(int c) {
  Transient& t = m_Transient[c];
  double energy = 0.0;
  DspDotProductD(m_Work[c], m_Work[c], kAc3BlockSamples, &energy);
  t.Energy = energy / kAc3BlockSamples;

  // The segments' peak magnitudes come from the filters' pass.
  double* p3 = t.Peaks[2];
  for (int k = 0; k < 4; ++k) {
    const double peak = m_SegmentPeak[c][k];
    p3[k + 1] = peak >= 1.0 ? kPeakLimit : peak;
  }
  double* p2 = t.Peaks[1];
  p2[1] = p3[1] > p3[2] ? p3[1] : p3[2];
  p2[2] = p3[3] > p3[4] ? p3[3] : p3[4];
  double* p1 = t.Peaks[0];
  p1[1] = p2[1] > p2[2] ? p2[1] : p2[2];

  bool blksw = false, strategy = false;
  for (int level = 0; level < 3; ++level) {
    const double* p = t.Peaks[level];
    for (int k = 1; k <= kSegments[level]; ++k) {
      if (p[k] * kSwitchFactor[level] > p[k - 1]) blksw = true;
      if (p[k] * kStrategyFactor[level] > p[k - 1]) strategy = true;
    }
  }
  bool quiet = p1[1] < kQuietPeak;
  if (quiet || 0.5 * t.Energy < t.Saved) blksw = false;
  if (quiet || t.Saved > t.Energy) strategy = false;
  m_Blksw[c] = blksw ? 1 : 0;
  t.ExpFlag = strategy ? 1 : 0;
  for (int level = 0; level < 3; ++level) t.Peaks[level][0] = t.Peaks[level][kSegments[level]];
}

namespace {

// The rotations and the fold four values to a vector with AVX2: the same
// products, sums and differences of the same operands as two to a vector,
// so the values are theirs. A vector of four takes the rotations' indices
// n, n + 2, n + 1, n + 3 (the order the in-lane unpacks give), and the
// factors' tables are kept in that order.

// in[n] = (a wr - b wi, a wi + b wr) with a = v[2n], b = v[m - 1 - 2n].
__attribute__((target("avx2"))) void Ac3RotateIn4(const double* v, int m, const double* re4, const double* im4,
                                                  DspComplexD* in) {
  for (int n = 0; n < m / 2; n += 4) {
    const __m256d a = _mm256_unpacklo_pd(_mm256_loadu_pd(v + 2 * n), _mm256_loadu_pd(v + 2 * n + 4));
    const __m256d odd = _mm256_unpackhi_pd(_mm256_loadu_pd(v + m - 4 - 2 * n), _mm256_loadu_pd(v + m - 8 - 2 * n));
    const __m256d b = _mm256_permute2f128_pd(odd, odd, 1);
    const __m256d wr = _mm256_loadu_pd(re4 + n), wi = _mm256_loadu_pd(im4 + n);
    const __m256d re = _mm256_sub_pd(_mm256_mul_pd(a, wr), _mm256_mul_pd(b, wi));
    const __m256d im = _mm256_add_pd(_mm256_mul_pd(a, wi), _mm256_mul_pd(b, wr));
    _mm256_storeu_pd(&in[n].re, _mm256_unpacklo_pd(re, im));
    _mm256_storeu_pd(&in[n + 2].re, _mm256_unpackhi_pd(re, im));
  }
}

// out[2k] = -(tr wr - ti wi), out[m - 1 - 2k] = tr wi + ti wr, for the
// groups of four k that hold an output below `keep`.
__attribute__((target("avx2"))) void Ac3RotateOut4(const DspComplexD* f, int m, const double* re4, const double* im4,
                                                   int keep, double* out) {
  const __m256d sign = _mm256_set1_pd(-0.0);
  for (int k = 0; k < m / 2; k += 4) {
    if (2 * k >= keep && m - 7 - 2 * k >= keep) continue;
    const __m256d f0 = _mm256_loadu_pd(&f[k].re), f1 = _mm256_loadu_pd(&f[k + 2].re);
    const __m256d tr = _mm256_unpacklo_pd(f0, f1), ti = _mm256_unpackhi_pd(f0, f1);
    const __m256d wr = _mm256_loadu_pd(re4 + k), wi = _mm256_loadu_pd(im4 + k);
    const __m256d re = _mm256_xor_pd(_mm256_sub_pd(_mm256_mul_pd(tr, wr), _mm256_mul_pd(ti, wi)), sign);
    const __m256d im = _mm256_add_pd(_mm256_mul_pd(tr, wi), _mm256_mul_pd(ti, wr));
    const __m128d re02 = _mm256_castpd256_pd128(re), re13 = _mm256_extractf128_pd(re, 1);
    const __m128d im02 = _mm256_castpd256_pd128(im), im13 = _mm256_extractf128_pd(im, 1);
    _mm_store_sd(out + 2 * k, re02);
    _mm_store_sd(out + 2 * k + 2, re13);
    _mm_storeh_pd(out + 2 * k + 4, re02);
    _mm_storeh_pd(out + 2 * k + 6, re13);
    _mm_store_sd(out + m - 1 - 2 * k, im02);
    _mm_store_sd(out + m - 3 - 2 * k, im13);
    _mm_storeh_pd(out + m - 5 - 2 * k, im02);
    _mm_storeh_pd(out + m - 7 - 2 * k, im13);
  }
}

// current[m] = -(y[127 - m] w[128 + m] + y[128 + m] w[127 - m]),
// history[m] = overlap[m], overlap[m] = y[m] w[m] - y[255 - m] w[255 - m];
// reversed[0][m] = w[127 - m], reversed[1][m] = w[255 - m].
__attribute__((target("avx2"))) void Ac3Fold4(const double* y, const double* w, const double (*reversed)[128],
                                              double* overlap, double* current, double* history) {
  const __m256d sign = _mm256_set1_pd(-0.0);
  for (int m = 0; m < 128; m += 4) {
    const __m256d yLow = _mm256_permute4x64_pd(_mm256_loadu_pd(y + 124 - m), _MM_SHUFFLE(0, 1, 2, 3));
    const __m256d sum = _mm256_add_pd(_mm256_mul_pd(yLow, _mm256_loadu_pd(w + 128 + m)),
                                      _mm256_mul_pd(_mm256_loadu_pd(y + 128 + m), _mm256_loadu_pd(reversed[0] + m)));
    _mm256_storeu_pd(current + m, _mm256_xor_pd(sum, sign));
    _mm256_storeu_pd(history + m, _mm256_loadu_pd(overlap + m));
    const __m256d yHigh = _mm256_permute4x64_pd(_mm256_loadu_pd(y + 252 - m), _MM_SHUFFLE(0, 1, 2, 3));
    const __m256d tail = _mm256_mul_pd(yHigh, _mm256_loadu_pd(reversed[1] + m));
    _mm256_storeu_pd(overlap + m, _mm256_sub_pd(_mm256_mul_pd(_mm256_loadu_pd(y + m), _mm256_loadu_pd(w + m)), tail));
  }
}

}  // namespace

// out[k] = -(2/m) sum_n v[n] cos(pi/m (n + 1/2)(k + 1/2)), through a complex
// FFT of m/2 points (which the kit scales by 2/m); the outputs from `keep`
// on may be left unwritten.
VOID CAc3Encoder::Dct4(const double* v, int m, double* out, int keep) {
  DspFftSpecD* fft = m == 256 ? m_pFft128 : m_pFft64;
  const double* twRe = m == 256 ? m_TwiddleRe256 : m_TwiddleRe128;
  const double* twIm = m == 256 ? m_TwiddleIm256 : m_TwiddleIm128;
  const double* twRe4 = m == 256 ? m_Twiddle4Re256 : m_Twiddle4Re128;
  const double* twIm4 = m == 256 ? m_Twiddle4Im256 : m_Twiddle4Im128;
  // Both rotations are complex products (t re, t im) (w re, w im), two
  // factors to a vector: the real parts in one, the imaginary in the other.
  int h = m / 2;
  if (m_Avx2) {
    Ac3RotateIn4(v, m, twRe4, twIm4, m_FftIn);
  } else {
    for (int n = 0; n < h; n += 2) {
      // Loaded one value at a time, as they were just stored one at a time.
      __m128d a = _mm_loadh_pd(_mm_load_sd(v + 2 * n), v + 2 * n + 2);
      __m128d b = _mm_loadh_pd(_mm_load_sd(v + m - 1 - 2 * n), v + m - 3 - 2 * n);
      __m128d wr = _mm_loadu_pd(twRe + n), wi = _mm_loadu_pd(twIm + n);
      __m128d re = _mm_sub_pd(_mm_mul_pd(a, wr), _mm_mul_pd(b, wi));
      __m128d im = _mm_add_pd(_mm_mul_pd(a, wi), _mm_mul_pd(b, wr));
      _mm_storeu_pd(&m_FftIn[n].re, _mm_unpacklo_pd(re, im));
      _mm_storeu_pd(&m_FftIn[n + 1].re, _mm_unpackhi_pd(re, im));
    }
  }
  if (fft == nullptr || DspFftForwardD(fft, m_FftIn, m_FftOut, m_pFftWork) != DspOk) {
    for (int k = 0; k < m; ++k) out[k] = 0.0;
    return;
  }
  if (m_Avx2) {
    Ac3RotateOut4(m_FftOut, m, twRe4, twIm4, keep, out);
    return;
  }
  const __m128d sign = _mm_set1_pd(-0.0);
  for (int k = 0; k < h; k += 2) {
    __m128d f0 = _mm_loadu_pd(&m_FftOut[k].re), f1 = _mm_loadu_pd(&m_FftOut[k + 1].re);
    __m128d tr = _mm_unpacklo_pd(f0, f1), ti = _mm_unpackhi_pd(f0, f1);
    __m128d wr = _mm_loadu_pd(twRe + k), wi = _mm_loadu_pd(twIm + k);
    __m128d re = _mm_xor_pd(_mm_sub_pd(_mm_mul_pd(tr, wr), _mm_mul_pd(ti, wi)), sign);
    __m128d im = _mm_add_pd(_mm_mul_pd(tr, wi), _mm_mul_pd(ti, wr));
    _mm_store_sd(out + 2 * k, re);
    _mm_storeh_pd(out + 2 * k + 2, re);
    _mm_store_sd(out + m - 1 - 2 * k, im);
    _mm_storeh_pd(out + m - 3 - 2 * k, im);
  }
}

// The block's 512 windowed samples (previous block, then this one) folded to
// 256: the previous block's half is the channel's overlap history, this
// block's other half becomes the next history. A long block is one DCT-IV of
// the 256 values, a short pair one of each half.
VOID CAc3Encoder::ForwardTransform(int c, bool shortPair, double* spectrum, int keep) {
  const double* y = m_Work[c];
  const double* w = m_Window;
  double v[kAc3BlockSamples];
  double* current = v;
  double* history = v + 128;
  double* overlap = m_Overlap[c];
  if (m_Avx2) {
    Ac3Fold4(y, w, m_WindowReversed, overlap, current, history);
  } else {
    // Two values of m to a vector: the reversed reads are loads of the pair
    // below, swapped (the products of swapped pairs are the swapped products).
    // current[m] = -(y[127 - m] w[128 + m] + y[128 + m] w[127 - m])
    // overlap[m] = y[m] w[m] - y[255 - m] w[255 - m]
    const __m128d sign = _mm_set1_pd(-0.0);
    for (int m = 0; m < 128; m += 2) {
      const __m128d yLow = _mm_shuffle_pd(_mm_loadu_pd(y + 126 - m), _mm_loadu_pd(y + 126 - m), 1);
      const __m128d wLow = _mm_shuffle_pd(_mm_loadu_pd(w + 126 - m), _mm_loadu_pd(w + 126 - m), 1);
      const __m128d sum =
          _mm_add_pd(_mm_mul_pd(yLow, _mm_loadu_pd(w + 128 + m)), _mm_mul_pd(_mm_loadu_pd(y + 128 + m), wLow));
      _mm_storeu_pd(current + m, _mm_xor_pd(sum, sign));
      _mm_storeu_pd(history + m, _mm_loadu_pd(overlap + m));
      const __m128d tail = _mm_mul_pd(_mm_loadu_pd(y + 254 - m), _mm_loadu_pd(w + 254 - m));
      _mm_storeu_pd(overlap + m, _mm_sub_pd(_mm_mul_pd(_mm_loadu_pd(y + m), _mm_loadu_pd(w + m)),
                                            _mm_shuffle_pd(tail, tail, 1)));
    }
  }
  if (!shortPair) {  // the spectrum has room for all 256 coefficients
    Dct4(v, 256, spectrum, keep);
    return;
  }
  double first[128], second[128];
  Dct4(history, 128, first, 128);
  Dct4(current, 128, second, 128);
  for (int k = 0; k < 128 && 2 * k < keep; ++k) {
    spectrum[2 * k] = first[k];
    if (2 * k + 1 < keep) spectrum[2 * k + 1] = second[k];
  }
}

namespace {

// Four bins to a vector with AVX2, the same selections and integer steps as
// two to a vector below; the whole vectors' bins, whose count it returns.
__attribute__((target("avx2"))) int Ac3ExtractExponents4(double* spectrum, int bins, SHORT* exp) {
  const __m256d one = _mm256_set1_pd(1.0), limit = _mm256_set1_pd(kPeakLimit), low = _mm256_set1_pd(-1.0);
  const __m256d half = _mm256_set1_pd(0.5);
  const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFFll));
  const __m256i lsb = _mm256_set1_epi64x(1), highHalves = _mm256_setr_epi32(1, 3, 5, 7, 1, 3, 5, 7);
  const __m128i top = _mm_set1_epi32(1022), most = _mm_set1_epi32(24);
  int i = 0;
  for (; i + 4 <= bins; i += 4) {
    __m256d c = _mm256_loadu_pd(spectrum + i);
    c = _mm256_blendv_pd(c, limit, _mm256_cmp_pd(c, one, _CMP_GE_OQ));
    c = _mm256_blendv_pd(c, low, _mm256_cmp_pd(c, low, _CMP_LT_OQ));
    _mm256_storeu_pd(spectrum + i, c);
    const __m256d a = _mm256_and_pd(c, magnitude);
    const __m256i shifted = _mm256_srai_epi32(_mm256_sub_epi64(_mm256_castpd_si256(a), lsb), 20);
    __m128i e = _mm_sub_epi32(top, _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(shifted, highHalves)));
    e = _mm_min_epi32(e, most);
    const __m256i large = _mm256_castpd_si256(_mm256_cmp_pd(a, half, _CMP_GE_OQ));
    e = _mm_andnot_si128(_mm256_castsi256_si128(_mm256_permutevar8x32_epi32(large, highHalves)), e);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(exp + i), _mm_packs_epi32(e, e));
  }
  return i;
}

}  // namespace

// The exponent is read from the coefficient's binary exponent: |c| in
// (2^-(e+1), 2^-e] gives e, so an exact power of two takes the larger one.
// That is the binary exponent of the next double toward zero (its bits less
// one, and -1 for zero, which then gives more than 24), so no bin branches.
VOID CAc3Encoder::ExtractExponents(double* spectrum, int bins, SHORT* exp) {
  // Two bins to a vector. The bits less one shifted right by 52 are the high
  // half's bits shifted right by 20, an arithmetic shift SSE2 has; the
  // exponents fit 16 bits, where it has the minimum.
  const __m128d one = _mm_set1_pd(1.0), limit = _mm_set1_pd(kPeakLimit), low = _mm_set1_pd(-1.0);
  const __m128d half = _mm_set1_pd(0.5), magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7FFFFFFFFFFFFFFFll));
  const __m128i lsb = _mm_set1_epi64x(1), top = _mm_set1_epi32(1022), most = _mm_set1_epi16(24);
  int i = m_Avx2 ? Ac3ExtractExponents4(spectrum, bins, exp) : 0;
  for (; i + 2 <= bins; i += 2) {
    __m128d c = _mm_loadu_pd(spectrum + i);
    __m128d over = _mm_cmpge_pd(c, one);
    c = _mm_or_pd(_mm_and_pd(over, limit), _mm_andnot_pd(over, c));
    __m128d under = _mm_cmplt_pd(c, low);
    c = _mm_or_pd(_mm_and_pd(under, low), _mm_andnot_pd(under, c));
    _mm_storeu_pd(spectrum + i, c);
    const __m128d a = _mm_and_pd(c, magnitude);
    __m128i shifted = _mm_srai_epi32(_mm_sub_epi64(_mm_castpd_si128(a), lsb), 20);
    __m128i e = _mm_sub_epi32(top, _mm_shuffle_epi32(shifted, _MM_SHUFFLE(3, 1, 3, 1)));
    e = _mm_min_epi16(e, most);
    const __m128i large = _mm_shuffle_epi32(_mm_castpd_si128(_mm_cmpge_pd(a, half)), _MM_SHUFFLE(2, 0, 2, 0));
    e = _mm_shufflelo_epi16(_mm_andnot_si128(large, e), _MM_SHUFFLE(3, 3, 2, 0));
    const int pair = _mm_cvtsi128_si32(e);
    std::memcpy(exp + i, &pair, sizeof(pair));
  }
  for (; i < bins; ++i) {
    double c = spectrum[i];
    c = c >= 1.0 ? kPeakLimit : c;
    c = c < -1.0 ? -1.0 : c;
    spectrum[i] = c;
    const double a = std::fabs(c);
    int64_t bits;
    std::memcpy(&bits, &a, sizeof(bits));
    int e = 1022 - static_cast<int>((bits - 1) >> 52);
    e = e > 24 ? 24 : e;
    exp[i] = static_cast<SHORT>(a >= 0.5 ? 0 : e);
  }
}

// Exponent groups from bin 1 on take the smallest exponent of their bins; the
// differences are brought within +-2 by lowering exponents only, so every
// mantissa stays within +-1. Lowering only, the result is the largest
// sequence under the group values whose steps are within +-2: a forward pass
// bounds each value by its predecessor plus 2, a backward pass by its
// successor plus 2.
VOID CAc3Encoder::ProcessExponents(SHORT* exp, int g, int groups, SHORT* d) {
  switch (g) {
    case 1: Ac3LimitExponents<1>(exp, groups, d); break;
    case 2: Ac3LimitExponents<2>(exp, groups, d); break;
    default: Ac3LimitExponents<4>(exp, groups, d); break;
  }
}

VOID CAc3Encoder::GroupExponents(const SHORT* d, int groups, SHORT* codes) {
  int k = 0;
  // Every strategy's count of differences (90, 45, the LFE's 6) is whole
  // groups of three, so only a short tail would need its members checked.
  for (; 3 * k + 3 <= groups; ++k, d += 3) codes[k] = static_cast<SHORT>(25 * (d[0] + 2) + 5 * (d[1] + 2) + d[2] + 2);
  d -= 3 * k;
  for (; k * 3 < groups; ++k) {
    int m[3] = {0, 0, 0};
    for (int j = 0; j < 3; ++j) {
      if (3 * k + j < groups) m[j] = d[3 * k + j] + 2;
    }
    codes[k] = static_cast<SHORT>(25 * m[0] + 5 * m[1] + m[2]);
  }
}

// At most 16 bits go in at a time, so at most one word comes out. The
// accumulator keeps stale bits above the pending ones; the word's cast drops
// them.
VOID CAc3Encoder::PutBits(ULONG value, int bits) {
  m_Acc = (m_Acc << bits) | (value & ((1u << bits) - 1u));
  m_AccBits += bits;
  if (m_AccBits >= 16) {
    m_AccBits -= 16;
    *m_pWord++ = static_cast<USHORT>(m_Acc >> m_AccBits);
  }
}

VOID CAc3Encoder::PutRepeated(ULONG value, int bits, int times) {
  if (value == 0) {  // zeros (skip field, padding) go 16 at a time
    int total = bits * times;
    for (; total >= 16; total -= 16) PutBits(0, 16);
    PutBits(0, total);
    return;
  }
  for (int i = 0; i < times; ++i) PutBits(value, bits);
}

VOID CAc3Encoder::WriteHeader() {
  PutBits(0x0B77, 16);  // syncword
  PutBits(0, 16);       // crc1, set after block 3
  PutBits(static_cast<ULONG>(m_Fscod), 2);
  PutBits(36, 6);  // frmsizecod: 640 kbit/s
  PutBits(4, 5);   // bsid
  PutBits(0, 3);   // bsmod
  PutBits(static_cast<ULONG>(m_Acmod), 3);
  if ((m_Acmod & 1) && m_Acmod != 1) PutBits(0, 2);  // cmixlev
  if (m_Acmod & 4) PutBits(0, 2);                    // surmixlev
  if (m_Acmod == 2) PutBits(static_cast<ULONG>(m_Dsurmod), 2);
  PutBits(static_cast<ULONG>(m_Lfeon), 1);
  PutBits(static_cast<ULONG>(m_Dialnorm), 5);
  PutBits(0, 4);  // compre, langcode, audprodie, copyrightb
  PutBits(1, 1);  // origbs
  PutBits(0, 3);  // timecod1e, timecod2e, addbsie
  m_HeaderBits = static_cast<SHORT>((m_pWord - m_pPayload) * 16 + m_AccBits);
  m_View.HeaderBits = m_HeaderBits;
}

namespace {

// The low `width` bits, for widths 0 to 16.
constexpr ULONG kAc3LowBits[17] = {0x0,    0x1,    0x3,    0x7,    0xF,    0x1F,   0x3F,   0x7F,  0xFF,
                                   0x1FF,  0x3FF,  0x7FF,  0xFFF,  0x1FFF, 0x3FFF, 0x7FFF, 0xFFFF};

}  // namespace

VOID CAc3Encoder::PackBlock() {
  bool first = m_BlockIndex == 0;
  for (int c = 0; c < m_nFull; ++c) PutBits(static_cast<ULONG>(m_Blksw[c]), 1);
  for (int c = 0; c < m_nFull; ++c) PutBits(static_cast<ULONG>(m_Dither[c]), 1);
  PutBits(0, 1);          // dynrnge
  PutBits(first, 1);      // cplstre
  if (first) PutBits(0, 1);  // cplinu
  if (m_Acmod == 2) {
    PutBits(first, 1);  // rematstr
    if (first) PutBits(0, 4);
  }
  for (int c = 0; c < m_nFull; ++c) PutBits(static_cast<ULONG>(m_ExpStrategy[c]), 2);
  if (m_Lfeon) PutBits(ExpD15, 1);
  for (int c = 0; c < m_nFull; ++c) PutBits(36, 6);  // chbwcod
  for (int c = 0; c < m_nFull; ++c) {
    PutBits(static_cast<ULONG>(m_Exp[c][0]), 4);
    for (int k = 0; k < m_GroupCount[c]; ++k) PutBits(static_cast<ULONG>(m_GroupCodes[c][k]), 7);
    PutBits(0, 2);  // gainrng
  }
  if (m_Lfeon) {
    PutBits(static_cast<ULONG>(m_LfeExp[0]), 4);
    PutBits(static_cast<ULONG>(m_LfeGroupCodes[0]), 7);
    PutBits(static_cast<ULONG>(m_LfeGroupCodes[1]), 7);
  }
  PutBits(first, 1);  // baie
  if (first) {
    PutBits(2, 2);  // sdcycod
    PutBits(1, 2);  // fdcycod
    PutBits(1, 2);  // sgaincod
    PutBits(2, 2);  // dbpbcod
    PutBits(7, 3);  // floorcod
  }
  ULONG coarse = static_cast<ULONG>(m_Snr) >> 4, fine = static_cast<ULONG>(m_Snr) & 15;
  PutBits(1, 1);  // snroffste
  PutBits(coarse, 6);
  for (int c = 0; c < m_nCh; ++c) {
    PutBits(fine, 4);
    PutBits(4, 3);  // fgaincod
  }
  PutBits(0, 1);  // deltbaie
  PutBits(static_cast<ULONG>(m_SkipLe), 1);
  if (m_SkipLe) {
    PutBits(static_cast<ULONG>(m_SkipL), 9);
    PutRepeated(0, 8, m_SkipL);
  }
  // The quantiser left each bin's width (the whole group code at a group's
  // first member, nothing at the others) and the list of the bins whose
  // width is not 0. The writer's state lives in locals here; a code's mask
  // keeps its low `width` bits (a negative code's sign bits above them are
  // masked off). The loop has no branch: every bin stores the word under
  // construction and moves on only when it is complete, so the word after
  // the last complete one holds stale bits until the bits that follow the
  // mantissas (every block has more, block 5 the frame end) complete it.
  // Two bins a step: their codes joined (at most 32 bits) go into a 64-bit
  // accumulator, which then holds below 48 pending bits, so up to two words
  // complete. Both words at the top are stored every step, from the
  // accumulator shifted up so that neither shift can go negative; the ones
  // not yet complete are stored again when they are (a block's mantissas are
  // followed by at least 18 bits, so the second lies inside the frame).
  uint64_t acc = m_Acc;
  int accBits = m_AccBits;
  USHORT* word = m_pWord;
  const int sent = m_SentCount;
  int k = 0;
  for (; k + 2 <= sent; k += 2) {
    const int i0 = m_SentBins[k], i1 = m_SentBins[k + 1];
    const int w0 = m_Width[i0], w1 = m_Width[i1];
    const uint64_t code = (static_cast<uint64_t>(m_Mant[i0] & kAc3LowBits[w0]) << w1) | (m_Mant[i1] & kAc3LowBits[w1]);
    acc = (acc << (w0 + w1)) | code;
    accBits += w0 + w1;  // below 48: the word count and the rest are its bits
    word[0] = static_cast<USHORT>((acc << 16) >> accBits);
    word[1] = static_cast<USHORT>((acc << 32) >> accBits);
    word += accBits >> 4;
    accBits &= 15;
  }
  for (; k < sent; ++k) {
    const int i = m_SentBins[k];
    int width = m_Width[i];
    acc = (acc << width) | (static_cast<ULONG>(m_Mant[i]) & kAc3LowBits[width]);
    accBits += width;  // below 16 before, so below 32 now: the word count and the rest are its bits
    const int full = accBits >> 4;
    accBits &= 15;
    *word = static_cast<USHORT>(acc >> accBits);
    word += full;
  }
  m_Acc = static_cast<ULONG>(acc);
  m_AccBits = accBits;
  m_pWord = word;
}

VOID CAc3Encoder::PackFrameEnd() {
  PutRepeated(0, 1, m_Left);
  PutBits(0, 1);   // auxdatae
  PutBits(0, 1);   // crcrsv
  PutBits(0, 16);  // crc2, set below
}

// The CRC register's change over one word is linear in the register, so it
// is two table reads, one per byte, and so is its change over two, three or
// four words. Four words at a time, only the first word's term waits on the
// register; the others' are read meanwhile. The forward tables follow the
// generator 0x8005 (MSB first), the backward ones its reflected reciprocal
// 0xC002.
namespace {

constexpr int kAc3CrcSpan = 4;  // words a step of the CRC loops takes

struct Ac3CrcTables {
  // [words - 1][0: the high byte, 1: the low byte][byte]
  USHORT forward[kAc3CrcSpan][2][256];
  USHORT backward[kAc3CrcSpan][2][256];
};

constexpr unsigned Ac3CrcForwardWord(unsigned r) {
  for (int k = 0; k < 16; ++k) r = (r & 0x8000) ? ((r << 1) ^ 0x8005) & 0xFFFF : (r << 1) & 0xFFFF;
  return r;
}

constexpr unsigned Ac3CrcBackwardWord(unsigned r) {
  for (int k = 0; k < 16; ++k) r = (r & 1) ? ((r >> 1) ^ 0xC002) : (r >> 1);
  return r;
}

constexpr Ac3CrcTables MakeAc3CrcTables() {
  Ac3CrcTables t = {};
  for (int half = 0; half < 2; ++half) {
    for (unsigned b = 0; b < 256; ++b) {
      unsigned f = half == 0 ? b << 8 : b, r = f;
      for (int words = 0; words < kAc3CrcSpan; ++words) {
        f = Ac3CrcForwardWord(f);
        r = Ac3CrcBackwardWord(r);
        t.forward[words][half][b] = static_cast<USHORT>(f);
        t.backward[words][half][b] = static_cast<USHORT>(r);
      }
    }
  }
  return t;
}

constexpr Ac3CrcTables kAc3Crc = MakeAc3CrcTables();

// The register's change over `words` words applied to v.
inline unsigned Ac3CrcForward(int words, unsigned v) {
  return kAc3Crc.forward[words - 1][0][v >> 8] ^ kAc3Crc.forward[words - 1][1][v & 0xFF];
}

inline unsigned Ac3CrcBackward(int words, unsigned v) {
  return kAc3Crc.backward[words - 1][0][v >> 8] ^ kAc3Crc.backward[words - 1][1][v & 0xFF];
}

}  // namespace

// crc1 makes the CRC over words 1 to 799 zero: run backwards from word 799,
// multiplying by x^-16 per word, which the reflected reciprocal generator
// does: r = B(r) ^ word, four words a step.
VOID CAc3Encoder::ComputeCrc1() {
  int end = m_FrameWords / 2 + m_FrameWords / 8;
  const USHORT* p = m_pPayload;
  m_pPayload[1] = 0;
  unsigned r = 0;
  int j = end - 1;
  for (; j >= kAc3CrcSpan; j -= kAc3CrcSpan) {
    r = Ac3CrcBackward(4, r) ^ Ac3CrcBackward(3, p[j]) ^ Ac3CrcBackward(2, p[j - 1]) ^ Ac3CrcBackward(1, p[j - 2]) ^
        p[j - 3];
  }
  for (; j >= 1; --j) r = Ac3CrcBackward(1, r) ^ p[j];
  m_pPayload[1] = static_cast<USHORT>(r);
}

// crc = M(crc ^ word) per word from the 5/8 point to the last but one.
VOID CAc3Encoder::ComputeCrc2() {
  int start = m_FrameWords / 2 + m_FrameWords / 8;
  const int last = m_FrameWords - 1;
  const USHORT* p = m_pPayload;
  m_pPayload[last] = 0;
  unsigned crc = 0;
  int j = start;
  for (; j + kAc3CrcSpan <= last; j += kAc3CrcSpan) {
    crc = Ac3CrcForward(4, crc ^ p[j]) ^ Ac3CrcForward(3, p[j + 1]) ^ Ac3CrcForward(2, p[j + 2]) ^
          Ac3CrcForward(1, p[j + 3]);
  }
  for (; j < last; ++j) crc = Ac3CrcForward(1, crc ^ p[j]);
  m_pPayload[last] = static_cast<USHORT>(crc);
}
