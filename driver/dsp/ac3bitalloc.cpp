// The AC-3 encoder's bit budget, masking model, SNR offset search and
// quantisers. A decoder recomputes the allocation from the exponents and
// offsets, so the masking model follows A/52's integer procedure exactly.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <emmintrin.h>
#include <immintrin.h>

#include "ac3encoder.h"
#include "ac3tables.h"

namespace {

// The fixed bit allocation parameter codes.
constexpr int kSlowDecayCode = 2;
constexpr int kFastDecayCode = 1;
constexpr int kSlowGainCode = 1;
constexpr int kDbPerBitCode = 2;
constexpr int kFloorCode = 7;
constexpr int kFastGainCode = 4;

constexpr int kFrameBits = kAc3FrameWords * 16;
constexpr int kTrailerBits = 18;  // auxdatae, crcrsv, crc2
constexpr int kSpareBits = 47;    // given to block 3 so crc1's 5/8 point lies inside blocks 0-3
constexpr int kLastBlockMantissaLimit = 7680 - kTrailerBits;

// 2^e for the exponents 0 to 24 (and the quantisers' 2^q up to 16).
constexpr double kPowerOfTwo[25] = {1.0,       2.0,       4.0,       8.0,        16.0,      32.0,     64.0,
                                    128.0,     256.0,     512.0,     1024.0,     2048.0,    4096.0,   8192.0,
                                    16384.0,   32768.0,   65536.0,   131072.0,   262144.0,  524288.0, 1048576.0,
                                    2097152.0, 4194304.0, 8388608.0, 16777216.0};

int Max(int a, int b) { return a > b ? a : b; }
int Min(int a, int b) { return a < b ? a : b; }

int LowComp(int lowcomp, int b0, int b1, int band) {
  if (band < 20) {
    if (b1 >= b0 + 256) return band < 7 ? 384 : 320;
    if (b0 > b1) return Max(0, lowcomp - 64);
    return lowcomp;
  }
  return lowcomp <= 64 ? 0 : lowcomp - 128;
}

// The keyed count holds for masking values in [0, kKeyedMaskLimit): there
// the threshold m = mask + 3008 - 4 s stays in (0, 8192) for every offset
// 1 to 255. The masking curve never leaves it (it lies between the hearing
// threshold's 752 and the largest band PSD, 3072 + 24 * 64, less the fast gain).
constexpr int kKeyedMaskLimit = 8192 - 3008 + 4;
// The largest key a trial reads: offset 255 at the first address of bap 1.
constexpr int kLargestKeyRead = 255 + 8 * (67 - 1) - 1;
static_assert(CAc3Encoder::kBitKeys == kLargestKeyRead + 2, "one bucket for the keys no trial reads");

}  // namespace

namespace {

// A/52's PSD integration of C channels' bands in lockstep: each band's
// log-addition is a chain through a table read, and the channels' chains
// are independent, so walking them side by side lets them overlap.
template <int C>
int Ac3IntegrateBands(const SHORT* const* psd, int end, SHORT (*bandPsd)[50]) {
  int bands = 0;
  for (int j = 0; j < 50 && kAc3BandStart[j] < end; ++j) {
    const int first = kAc3BandStart[j];
    const int last = Min(first + kAc3BandSize[j], end);
    int p[C];
    for (int c = 0; c < C; ++c) p[c] = psd[c][first];
    for (int i = first + 1; i < last; ++i) {
      for (int c = 0; c < C; ++c) {
        const int q = psd[c][i];
        const int d = std::abs(p[c] - q) >> 1;
        p[c] = Max(p[c], q) + (d < 210 ? kAc3LogAdd[d] : 0);
      }
    }
    for (int c = 0; c < C; ++c) bandPsd[c][j] = static_cast<SHORT>(p[c]);
    bands = j + 1;
  }
  return bands;
}

}  // namespace

VOID CAc3Encoder::ComputeMaskingCurve(const SHORT* exp, int end, Masking* out) {
  ComputeMaskingCurves(&exp, 1, end, out);
}

VOID CAc3Encoder::ComputeMaskingCurves(const SHORT* const* exps, int channels, int end, Masking* out) {
  const int sdecay = kAc3SlowDecay[kSlowDecayCode];
  const int fdecay = kAc3FastDecay[kFastDecayCode];
  const int sgain = kAc3SlowGain[kSlowGainCode];
  const int knee = kAc3DbPerBit[kDbPerBitCode];
  const int fgain = kAc3FastGain[kFastGainCode];

  const SHORT* psd[kAc3MaxChannels];
  for (int c = 0; c < channels; ++c) {
    for (int i = 0; i < end; ++i) out[c].Psd[i] = static_cast<SHORT>(3072 - 128 * exps[c][i]);
    psd[c] = out[c].Psd;
  }
  SHORT bandPsds[kAc3MaxChannels][50];
  int bands = 0;
  switch (channels) {
    case 2: bands = Ac3IntegrateBands<2>(psd, end, bandPsds); break;
    case 5: bands = Ac3IntegrateBands<5>(psd, end, bandPsds); break;
    default:
      for (int c = 0; c < channels; ++c) bands = Ac3IntegrateBands<1>(psd + c, end, bandPsds + c);
      break;
  }

  for (int c = 0; c < channels; ++c) {
    const SHORT* bandPsd = bandPsds[c];
    Masking* o = out + c;
    int lowcomp = 0, fastleak = 0, slowleak = 0;
    bool leaky = false;
    for (int j = 0; j < bands; ++j) {
      int b0 = bandPsd[j];
      if (j <= 22 && !(end == kAc3LfeBins && j == 6)) {
        int b1 = j + 1 < bands ? bandPsd[j + 1] : o->Psd[Min(kAc3BandStart[j] + 1, end - 1)];
        lowcomp = LowComp(lowcomp, b0, b1, j);
      }
      if (j >= 7 || (j >= 3 && !leaky && b0 >= bandPsd[j - 1])) leaky = true;
      int excitation;
      if (!leaky) {
        fastleak = b0 - fgain;
        slowleak = b0 - sgain;
        excitation = fastleak - lowcomp;
      } else {
        fastleak = Max(fastleak - fdecay, b0 - fgain);
        slowleak = Max(slowleak - sdecay, b0 - sgain);
        excitation = Max(fastleak - lowcomp, slowleak);
      }
      if (b0 < knee) excitation += (knee - b0) >> 2;
      o->Mask[j] = static_cast<SHORT>(Max(excitation, kAc3HearingThreshold[j]));
    }
    o->Bands = static_cast<SHORT>(bands);
  }
}

VOID CAc3Encoder::ComputeBaps(const Masking& masking, int end, int snr, SHORT* bap) {
  if (snr == 0) {  // csnroffst and every fsnroffst 0: nothing is allocated
    for (int i = 0; i < end; ++i) bap[i] = 0;
    return;
  }
  const int floor = kAc3Floor[kFloorCode];
  const int offset = 4 * (snr - 240);
  for (int j = 0; j < masking.Bands; ++j) {
    int m = masking.Mask[j] - offset - floor;
    m = m > 0 ? (m & 0x1FE0) + floor : floor;
    int first = kAc3BandStart[j];
    int last = Min(first + kAc3BandSize[j], end);
    for (int i = first; i < last; ++i) {
      int p = masking.Psd[i];
      int address = p > m ? (p - m) >> 5 : 0;
      bap[i] = kAc3BapTable[address > 63 ? 63 : address];
    }
  }
}

int CAc3Encoder::MantissaBitsOf(const int n[16]) {
  int bits = (n[1] + 2) / 3 * 5 + (n[2] + 2) / 3 * 7 + n[3] * 3 + (n[4] + 1) / 2 * 7 + n[5] * 4;
  for (int b = 6; b <= 13; ++b) bits += n[b] * (b - 1);
  return bits + n[14] * 14 + n[15] * 16;
}

int CAc3Encoder::SideInfoBits() const {
  bool first = m_BlockIndex == 0;
  int n = m_nFull;
  int bits = 2 * n + 2 + (first ? 1 : 0);
  if (m_Acmod == 2) bits += 1 + (first ? 4 : 0);
  bits += 2 * n + m_Lfeon + 6 * n;
  for (int c = 0; c < n; ++c) bits += 7 * m_GroupCount[c] + 6;
  if (m_Lfeon) bits += 18;
  bits += 1 + (first ? 11 : 0) + 7 + 7 * n + (m_Lfeon ? 7 : 0) + 2;
  return bits;
}

VOID CAc3Encoder::ComputeBitBudget() {
  m_SideBits = static_cast<SHORT>(SideInfoBits());
  if (m_BlockIndex == 0) {
    int available = kFrameBits - m_HeaderBits - kTrailerBits;
    int share = (available - kSpareBits) / 6;
    int rest = (available - kSpareBits) - 6 * share;
    if (share <= m_SideBits) m_Status = Ac3NoBudget;
    for (int b = 0; b < 6; ++b) m_Budget[b] = static_cast<SHORT>(share + (b < rest ? 1 : 0));
    m_Budget[3] = static_cast<SHORT>(m_Budget[3] + kSpareBits);
    for (int b = 0; b < 6; ++b) m_View.Budget[b] = m_Budget[b];
  }
  m_View.SideBits = m_SideBits;
  m_Budget[m_BlockIndex] = static_cast<SHORT>(m_Budget[m_BlockIndex] - m_SideBits);
}

// A trial's bits from the block's bins counted once. With the fixed
// parameters the masking threshold of band j at offset s, before it is
// floored to a multiple of 32, is m = mask[j] + 3008 - 4 s; while 0 < m < 8192,
// (m & 0x1fe0) >> 5 is m >> 5, which is floor((mask[j] / 4 - s) / 8) + 94
// (the low two bits of mask[j] never carry into bit 5 against a multiple of 4).
// A bin's PSD is 32 (96 - 4 e), so its bap table address is
// 66 - floor((K - s) / 8) with one key per bin, K = 32 e + mask[j] / 4: the
// address is at least a exactly when K <= s + 8 (67 - a) - 1. As the table
// rises with the address, the bins of bap b or more are those at or beyond
// b's first address, one entry of the cumulative count of keys per bap.
VOID CAc3Encoder::PrepareBitCounter(const SHORT* const* exps, const Masking* maskings, const int* ends, int channels,
                                    BitCounter* k) {
  k->Channels = channels;
  k->Maskings = maskings;
  k->Ends = ends;
  // Counted in a local, which the compiler can keep in a vector.
  int outside = 0;
  for (int c = 0; c < channels; ++c) {
    const SHORT* mask = maskings[c].Mask;
    for (int j = 0; j < maskings[c].Bands; ++j) outside |= (mask[j] < 0) | (mask[j] >= kKeyedMaskLimit);
  }
  k->Keyed = outside == 0;
  if (!k->Keyed) return;
  // Per bap b, how far beyond the offset the keys of bap b or more reach:
  // 8 (67 - a) - 1 with a the first table address of b (every bap from 1 to
  // 15 has addresses in A/52's table).
  for (int a = 63; a >= 0; --a) k->Reach[kAc3BapTable[a]] = 8 * (67 - a) - 1;
  // Two partial counts, so that the two bins of a D25 group, which share
  // their key, do not wait on each other's increment.
  std::memset(k->Scratch, 0, sizeof(k->Scratch));
  USHORT* counts[2] = {k->Scratch[0], k->Scratch[1]};
  SHORT* key = k->Key;
  for (int c = 0; c < channels; ++c) {
    const Masking& masking = maskings[c];
    const SHORT* exp = exps[c];
    const int end = ends[c];
    // Each band's masking value beside its bins, then the keys in one pass.
    // The first bands are one bin each (band j is bin j), eight to a
    // vector; a wider band takes its value in vectors of eight, the spare
    // lanes of which the next band's vectors (or the room past the end)
    // take.
    SHORT quarter[kAc3FullBins + 8];
    const int bands = masking.Bands;
    int j = 0;
    for (; j + 8 <= bands && kAc3BandStart[j + 7] == j + 7; j += 8) {
      const __m128i mask = _mm_loadu_si128(reinterpret_cast<const __m128i*>(masking.Mask + j));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(quarter + j), _mm_srai_epi16(mask, 2));
    }
    for (; j < bands; ++j) {
      const __m128i u = _mm_set1_epi16(static_cast<SHORT>(masking.Mask[j] >> 2));
      const int first = kAc3BandStart[j], last = Min(first + kAc3BandSize[j], end);
      for (int i = first; i < last; i += 8) _mm_storeu_si128(reinterpret_cast<__m128i*>(quarter + i), u);
    }
    for (int i = 0; i < end; ++i) {
      SHORT v = static_cast<SHORT>(32 * exp[i] + quarter[i]);
      key[i] = v < kBitKeys - 1 ? v : SHORT(kBitKeys - 1);
    }
    for (int i = 0; i + 1 < end; i += 2) {
      ++counts[0][key[i]];
      ++counts[1][key[i + 1]];
    }
    if (end & 1) ++counts[0][key[end - 1]];
    key += end;
  }
  // The running sum eight keys at a time: each vector's own prefix by three
  // shifted additions, then the count carried from the vectors before it.
  __m128i carry = _mm_setzero_si128();
  for (int x = 0; x < kBitKeys; x += 8) {
    __m128i v = _mm_add_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(k->Scratch[0] + x)),
                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(k->Scratch[1] + x)));
    v = _mm_add_epi16(v, _mm_slli_si128(v, 2));
    v = _mm_add_epi16(v, _mm_slli_si128(v, 4));
    v = _mm_add_epi16(v, _mm_slli_si128(v, 8));
    v = _mm_add_epi16(v, carry);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(k->AtMost + x), v);
    carry = _mm_shuffle_epi32(_mm_shufflehi_epi16(v, 0xFF), 0xFF);
  }
}

int CAc3Encoder::MantissaBitsAt(const BitCounter& k, int snr) {
  if (snr == 0) return 0;  // the zero allocation
  int n[16] = {};
  if (!k.Keyed) {
    SHORT bap[kAc3FullBins];
    for (int c = 0; c < k.Channels; ++c) {
      ComputeBaps(k.Maskings[c], k.Ends[c], snr, bap);
      for (int i = 0; i < k.Ends[c]; ++i) ++n[bap[i]];
    }
    return MantissaBitsOf(n);
  }
  int above = 0;
  for (int b = 15; b >= 1; --b) {
    int atLeast = k.AtMost[snr + k.Reach[b]];
    n[b] = atLeast - above;
    above = atLeast;
  }
  return MantissaBitsOf(n);
}

namespace {

// With AVX2, 32 bins a step: the addresses as bytes, and the bap table's
// four quarters as byte shuffles, the quarter chosen by the address's top
// two bits. Returns the bins done.
__attribute__((target("avx2"))) int Ac3BapsAvx2(const SHORT* keys, int total, int snr, SHORT* bap) {
  alignas(16) UCHAR quarters[4][16];
  for (int a = 0; a < 64; ++a) quarters[a >> 4][a & 15] = static_cast<UCHAR>(kAc3BapTable[a]);
  __m256i quarter[4];
  for (int q = 0; q < 4; ++q) {
    quarter[q] = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(quarters[q])));
  }
  const __m256i offset = _mm256_set1_epi16(static_cast<SHORT>(snr)), top = _mm256_set1_epi16(66);
  const __m256i low = _mm256_setzero_si256(), high = _mm256_set1_epi16(63), nibble = _mm256_set1_epi8(15);
  auto address = [&](const SHORT* at) __attribute__((target("avx2"))) {
    const __m256i key = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    const __m256i a = _mm256_sub_epi16(top, _mm256_srai_epi16(_mm256_sub_epi16(key, offset), 3));
    return _mm256_min_epi16(_mm256_max_epi16(a, low), high);
  };
  int i = 0;
  for (; i + 32 <= total; i += 32) {
    // The in-lane pack leaves the bytes in the order 0-7 16-23 8-15 24-31.
    const __m256i bytes =
        _mm256_permute4x64_epi64(_mm256_packus_epi16(address(keys + i), address(keys + i + 16)), _MM_SHUFFLE(3, 1, 2, 0));
    const __m256i index = _mm256_and_si256(bytes, nibble);
    const __m256i which = _mm256_and_si256(_mm256_srli_epi16(bytes, 4), nibble);
    __m256i b = _mm256_shuffle_epi8(quarter[0], index);
    for (int q = 1; q < 4; ++q) {
      b = _mm256_blendv_epi8(b, _mm256_shuffle_epi8(quarter[q], index),
                             _mm256_cmpeq_epi8(which, _mm256_set1_epi8(static_cast<char>(q))));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(bap + i), _mm256_cvtepu8_epi16(_mm256_castsi256_si128(b)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(bap + i + 16), _mm256_cvtepu8_epi16(_mm256_extracti128_si256(b, 1)));
  }
  return i;
}

}  // namespace

VOID CAc3Encoder::BapsAt(const BitCounter& k, int snr, SHORT* bap) {
  int total = 0;
  for (int c = 0; c < k.Channels; ++c) total += k.Ends[c];
  if (!k.Keyed || snr == 0) {
    for (int c = 0; c < k.Channels; bap += k.Ends[c], ++c) ComputeBaps(k.Maskings[c], k.Ends[c], snr, bap);
    return;
  }
  // The addresses eight bins at a time (keys and offsets fit 16 bits).
  const __m128i offset = _mm_set1_epi16(static_cast<SHORT>(snr)), top = _mm_set1_epi16(66);
  const __m128i low = _mm_setzero_si128(), high = _mm_set1_epi16(63);
  int i = DspGetCpu() == DspCpuAvx2 ? Ac3BapsAvx2(k.Key, total, snr, bap) : 0;
  for (; i + 8 <= total; i += 8) {
    __m128i key = _mm_loadu_si128(reinterpret_cast<const __m128i*>(k.Key + i));
    __m128i a = _mm_sub_epi16(top, _mm_srai_epi16(_mm_sub_epi16(key, offset), 3));
    a = _mm_min_epi16(_mm_max_epi16(a, low), high);
    bap[i] = kAc3BapTable[_mm_extract_epi16(a, 0)];
    bap[i + 1] = kAc3BapTable[_mm_extract_epi16(a, 1)];
    bap[i + 2] = kAc3BapTable[_mm_extract_epi16(a, 2)];
    bap[i + 3] = kAc3BapTable[_mm_extract_epi16(a, 3)];
    bap[i + 4] = kAc3BapTable[_mm_extract_epi16(a, 4)];
    bap[i + 5] = kAc3BapTable[_mm_extract_epi16(a, 5)];
    bap[i + 6] = kAc3BapTable[_mm_extract_epi16(a, 6)];
    bap[i + 7] = kAc3BapTable[_mm_extract_epi16(a, 7)];
  }
  for (; i < total; ++i) {
    int address = 66 - ((k.Key[i] - snr) >> 3);
    address = address < 0 ? 0 : address > 63 ? 63 : address;
    bap[i] = kAc3BapTable[address];
  }
}

VOID CAc3Encoder::PrepareSearch() {
  const SHORT* exps[kAc3MaxChannels];
  for (int c = 0; c < m_nCh; ++c) {
    bool lfe = c == m_nFull;
    exps[c] = lfe ? m_LfeExp : m_Exp[c];
    m_CounterEnds[c] = lfe ? kAc3LfeBins : kAc3FullBins;
  }
  PrepareBitCounter(exps, m_Masking, m_CounterEnds, m_nCh, &m_Counter);
}

VOID CAc3Encoder::AllocateBits() {
  const int budget = m_Budget[m_BlockIndex];
  PrepareSearch();
  int bestBits = 0;
  auto fits = [&](int snr) {
    int bits = MantissaBitsAt(m_Counter, snr);
    bool ok = budget - bits >= 0 && (m_BlockIndex != 5 || bits <= kLastBlockMantissaLimit);
    if (ok) bestBits = bits;
    return ok;
  };
  int lo, hi, best, next;
  if (fits(128)) {
    lo = 128, hi = 256, best = 128, next = 192;
  } else {
    lo = 0, hi = 128, best = 0, next = 64;
  }
  for (int trial = 0; trial < 7; ++trial) {
    if (fits(next)) {
      lo = next;
      best = next;
    } else {
      hi = next;
    }
    if (hi - lo == 1) break;
    next = (hi + lo) / 2;
  }
  m_Snr = static_cast<SHORT>(best);
  BapsAt(m_Counter, best, m_Bap);
  m_MantissaBits = static_cast<SHORT>(best == 0 ? 0 : bestBits);

  int rem = budget - m_MantissaBits;
  if (rem < 9) {
    m_SkipLe = 0;
    m_SkipL = 0;
    m_Left = static_cast<SHORT>(rem);
  } else {
    m_SkipLe = 1;
    m_SkipL = static_cast<SHORT>((rem - 9) / 8);
    m_Left = static_cast<SHORT>(rem - 9 - 8 * m_SkipL);
  }
  if (m_BlockIndex < 5) m_Budget[m_BlockIndex + 1] = static_cast<SHORT>(m_Budget[m_BlockIndex + 1] + m_Left);
  m_View.Snr = m_Snr;
  m_View.SkipLeft = m_Left;
  m_View.MantissaBits = m_MantissaBits;
}

namespace {

// Every quantiser as one formula, so a bin's work does not depend on its bap:
// x = (v + offset) * range, limited to top, then floored. For bap 1 to 5 that
// is A/52's floor(levels * (0.5 + 0.5 v)): 0.5 v + 0.5 is (v + 1) / 2 with the
// same rounding, and halving commutes with rounding, so (v + 1) * (levels / 2)
// is the same double. For bap 6 to 15 it is the top q bits of
// floor((v + 2^-q) * 32768), that is floor((v + 2^-q) * 2^(q-1)): scaling by
// a power of two is exact and the floor of a floor divided by a power of two
// is the floor of the quotient. |v| is at most 1 (the exponents are never
// above the coefficients'), so x is never below the quantiser's lowest level
// and only the top needs a limit. The codes are right-aligned, the packer
// keeps their low `width` bits; bap 0 gives 0. The grouped baps leave their
// level for the grouping.
struct Ac3Quantisers {
  double offset[16], range[16], top[16];
  UCHAR width[16];  // bits sent per mantissa; 0 for the grouped ones
};

constexpr Ac3Quantisers MakeAc3Quantisers() {
  Ac3Quantisers t = {};
  constexpr int kLevels[6] = {0, 3, 5, 7, 11, 15};
  constexpr UCHAR kLevelWidth[6] = {0, 0, 0, 3, 0, 4};  // a group's width goes to its first member
  for (int b = 1; b < 6; ++b) {
    t.offset[b] = 1.0;
    t.range[b] = kLevels[b] * 0.5;
    t.top[b] = kLevels[b] - 1;
    t.width[b] = kLevelWidth[b];
  }
  for (int b = 6; b < 16; ++b) {
    const int q = b == 14 ? 14 : b == 15 ? 16 : b - 1;
    double rounding = 1.0, range = 1.0;
    for (int k = 0; k < q; ++k) rounding *= 0.5;
    for (int k = 1; k < q; ++k) range *= 2.0;
    t.offset[b] = rounding;
    t.range[b] = range;
    t.top[b] = range - 1.0;
    t.width[b] = static_cast<UCHAR>(q);
  }
  return t;
}

constexpr Ac3Quantisers kAc3Quantisers = MakeAc3Quantisers();

// The bins of a step whose bap is one of the grouped ones go to that bap's
// list in bin order: the set bits of the step's 8-bit mask, as their
// positions (one byte each, lowest first) and their count.
struct Ac3SetBits {
  unsigned long long positions[256];
  UCHAR count[256];
};

constexpr Ac3SetBits MakeAc3SetBits() {
  Ac3SetBits t = {};
  for (int m = 0; m < 256; ++m) {
    int n = 0;
    for (int b = 0; b < 8; ++b) {
      if (m & (1 << b)) t.positions[m] |= static_cast<unsigned long long>(b) << (8 * n++);
    }
    t.count[m] = static_cast<UCHAR>(n);
  }
  return t;
}

constexpr Ac3SetBits kAc3SetBits = MakeAc3SetBits();

// Each bin of a grouped bap (1, 2, 4) in the eight from `i` goes to its
// bap's list: every list takes eight entries and keeps as many as the step
// has members.
inline void Ac3ListGrouped(__m128i baps, int i, SHORT* const* lists, int* listed) {
  static constexpr SHORT kGroupedBap[3] = {1, 2, 4};
  const __m128i zero = _mm_setzero_si128(), first = _mm_set1_epi16(static_cast<SHORT>(i));
  for (int which = 0; which < 3; ++which) {
    const __m128i is = _mm_cmpeq_epi16(baps, _mm_set1_epi16(kGroupedBap[which]));
    const int mask = _mm_movemask_epi8(_mm_packs_epi16(is, zero));
    const __m128i at = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&kAc3SetBits.positions[mask]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lists[which] + listed[which]),
                     _mm_add_epi16(_mm_unpacklo_epi8(at, zero), first));
    listed[which] += kAc3SetBits.count[mask];
  }
}

// With AVX2 the quantisers' constants come from tables held in registers:
// none of them has a bit in its low 32 (they are powers of two, and halves
// and whole numbers below 2^15), so each is its high 32 bits, and sixteen of
// those are two vectors that a permute reads eight bins at a time. The floor
// is rounding toward minus infinity, which gives what truncation and the
// step down below zero give.
struct Ac3QuantiserHighs {
  uint32_t offset[16], range[16], top[16];
};

constexpr bool Ac3LowHalvesClear() {
  for (int b = 0; b < 16; ++b) {
    const double constants[3] = {kAc3Quantisers.offset[b], kAc3Quantisers.range[b], kAc3Quantisers.top[b]};
    for (double v : constants) {
      if ((std::bit_cast<uint64_t>(v) & 0xFFFFFFFFu) != 0) return false;
    }
  }
  return true;
}
static_assert(Ac3LowHalvesClear(), "every quantiser constant is its high 32 bits");

constexpr Ac3QuantiserHighs MakeAc3QuantiserHighs() {
  Ac3QuantiserHighs t = {};
  for (int b = 0; b < 16; ++b) {
    t.offset[b] = static_cast<uint32_t>(std::bit_cast<uint64_t>(kAc3Quantisers.offset[b]) >> 32);
    t.range[b] = static_cast<uint32_t>(std::bit_cast<uint64_t>(kAc3Quantisers.range[b]) >> 32);
    t.top[b] = static_cast<uint32_t>(std::bit_cast<uint64_t>(kAc3Quantisers.top[b]) >> 32);
  }
  return t;
}

constexpr Ac3QuantiserHighs kAc3QuantiserHighs = MakeAc3QuantiserHighs();

__attribute__((target("avx2"))) inline __m256i Ac3Load8(const uint32_t* t) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t));
}

// The entries of a sixteen-entry table (its two halves) at eight indices.
__attribute__((target("avx2"))) inline __m256i Ac3Look16(__m256i low, __m256i high, __m256i index, __m256i upper) {
  return _mm256_blendv_epi8(_mm256_permutevar8x32_epi32(low, index), _mm256_permutevar8x32_epi32(high, index), upper);
}

// The doubles whose high halves are lanes 0 1 and 4 5 (h = 0) or 2 3 and 6 7.
__attribute__((target("avx2"))) inline __m256d Ac3Widen(__m256i v, int h) {
  const __m256i zero = _mm256_setzero_si256();
  return _mm256_castsi256_pd(h == 0 ? _mm256_unpacklo_epi32(zero, v) : _mm256_unpackhi_epi32(zero, v));
}

__attribute__((target("avx2"))) void Ac3QuantiseAvx2(const double* value, const SHORT* bap, int padded, USHORT* mant,
                                                     UCHAR* width, SHORT* const* lists, int* listed) {
  const __m256i offsetLow = Ac3Load8(kAc3QuantiserHighs.offset), offsetHigh = Ac3Load8(kAc3QuantiserHighs.offset + 8);
  const __m256i rangeLow = Ac3Load8(kAc3QuantiserHighs.range), rangeHigh = Ac3Load8(kAc3QuantiserHighs.range + 8);
  const __m256i topLow = Ac3Load8(kAc3QuantiserHighs.top), topHigh = Ac3Load8(kAc3QuantiserHighs.top + 8);
  const __m128i widths = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kAc3Quantisers.width));
  // Bins 0 1 4 5 2 3 6 7 in the lookups' lanes, so that the unpacks into
  // doubles give bins 0 to 3, then 4 to 7.
  const __m256i order = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7), seven = _mm256_set1_epi32(7);
  for (int i = 0; i < padded; i += 8) {
    const __m128i baps = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bap + i));
    const __m256i index = _mm256_permutevar8x32_epi32(_mm256_cvtepi16_epi32(baps), order);
    const __m256i upper = _mm256_cmpgt_epi32(index, seven);
    const __m256i offset = Ac3Look16(offsetLow, offsetHigh, index, upper);
    const __m256i range = Ac3Look16(rangeLow, rangeHigh, index, upper);
    const __m256i top = Ac3Look16(topLow, topHigh, index, upper);
    __m128i level[2];
    for (int h = 0; h < 2; ++h) {
      __m256d x = _mm256_mul_pd(_mm256_add_pd(_mm256_loadu_pd(value + i + 4 * h), Ac3Widen(offset, h)),
                                Ac3Widen(range, h));
      x = _mm256_min_pd(x, Ac3Widen(top, h));
      level[h] = _mm256_cvttpd_epi32(_mm256_round_pd(x, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(mant + i), _mm_packs_epi32(level[0], level[1]));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(width + i), _mm_shuffle_epi8(widths, _mm_packus_epi16(baps, baps)));
    Ac3ListGrouped(baps, i, lists, listed);
  }
}

}  // namespace

// A first pass quantises every bin, eight to a step, and lists the bins of
// each grouped bap (1, 2, 4); their groups then take the members' levels in
// bin order, across the channels, and the group's code and width go to its
// first member. The other members keep a width of 0, so the packer skips them.
VOID CAc3Encoder::QuantizeMantissas() {
  // The mantissas v = c 2^e of the block's bins, the channels one after another.
  int total = 0;
  for (int c = 0; c < m_nCh; ++c) {
    const bool lfe = c == m_nFull;
    const int bins = lfe ? kAc3LfeBins : kAc3FullBins;
    const double* spectrum = lfe ? m_LfeSpectrum : m_Spectrum[c];
    const SHORT* exp = lfe ? m_LfeExp : m_Exp[c];
    double* value = m_Value + total;
    // 2^e made from its bits (e + 1023 in the exponent field) is the table's
    // exact power, eight bins to a step.
    const __m128i none = _mm_setzero_si128(), bias = _mm_set1_epi64x(1023);
    int i = 0;
    for (; i + 8 <= bins; i += 8) {
      const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(exp + i));
      const __m128i quad[2] = {_mm_unpacklo_epi16(e, none), _mm_unpackhi_epi16(e, none)};
      for (int h = 0; h < 2; ++h) {
        const __m128i pair[2] = {_mm_unpacklo_epi32(quad[h], none), _mm_unpackhi_epi32(quad[h], none)};
        for (int q = 0; q < 2; ++q) {
          const __m128d scale = _mm_castsi128_pd(_mm_slli_epi64(_mm_add_epi64(pair[q], bias), 52));
          const int at = i + 4 * h + 2 * q;
          _mm_storeu_pd(value + at, _mm_mul_pd(_mm_loadu_pd(spectrum + at), scale));
        }
      }
    }
    for (; i < bins; ++i) value[i] = spectrum[i] * kPowerOfTwo[exp[i]];
    total += bins;
  }
  // The last step's spare bins quantise to nothing and are not packed.
  const int padded = (total + 7) & ~7;
  for (int i = total; i < padded; ++i) {
    m_Value[i] = 0.0;
    m_Bap[i] = 0;
  }
  int listed[3] = {};
  SHORT* const lists[3] = {m_GroupBins[0], m_GroupBins[1], m_GroupBins[2]};
  const __m128i zero = _mm_setzero_si128();
  if (m_Avx2) {
    Ac3QuantiseAvx2(m_Value, m_Bap, padded, m_Mant, m_Width, lists, listed);
  } else {
    for (int i = 0; i < padded; i += 8) {
      __m128i t[4];
      for (int p = 0; p < 4; ++p) {
        const int i0 = i + 2 * p, b0 = m_Bap[i0], b1 = m_Bap[i0 + 1];
        __m128d v = _mm_loadu_pd(m_Value + i0);
        __m128d x = _mm_mul_pd(_mm_add_pd(v, _mm_set_pd(kAc3Quantisers.offset[b1], kAc3Quantisers.offset[b0])),
                               _mm_set_pd(kAc3Quantisers.range[b1], kAc3Quantisers.range[b0]));
        x = _mm_min_pd(x, _mm_set_pd(kAc3Quantisers.top[b1], kAc3Quantisers.top[b0]));
        __m128i whole = _mm_cvttpd_epi32(x);  // toward zero, then down to the floor
        __m128i below = _mm_castpd_si128(_mm_cmpgt_pd(_mm_cvtepi32_pd(whole), x));
        t[p] = _mm_add_epi32(whole, _mm_shuffle_epi32(below, _MM_SHUFFLE(3, 3, 2, 0)));
        m_Width[i0] = kAc3Quantisers.width[b0];
        m_Width[i0 + 1] = kAc3Quantisers.width[b1];
      }
      // Every level fits 16 bits, so the saturating pack keeps them all.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(m_Mant + i),
                       _mm_packs_epi32(_mm_unpacklo_epi64(t[0], t[1]), _mm_unpacklo_epi64(t[2], t[3])));
      Ac3ListGrouped(_mm_loadu_si128(reinterpret_cast<const __m128i*>(m_Bap + i)), i, lists, listed);
    }
  }
  static constexpr int kLevels[3] = {3, 5, 11};
  static constexpr int kMembers[3] = {3, 3, 2};
  static constexpr UCHAR kGroupWidth[3] = {5, 7, 7};
  for (int which = 0; which < 3; ++which) {
    const SHORT* members = m_GroupBins[which];
    const int count = listed[which], size = kMembers[which], levels = kLevels[which];
    const int whole = count - count % size;
    const UCHAR width = kGroupWidth[which];
    int k = 0;
    if (size == 3) {
      for (; k < whole; k += 3) {
        const int code = (m_Mant[members[k]] * levels + m_Mant[members[k + 1]]) * levels + m_Mant[members[k + 2]];
        m_Mant[members[k]] = static_cast<USHORT>(code);
        m_Width[members[k]] = width;
      }
    } else {
      for (; k < whole; k += 2) {
        m_Mant[members[k]] = static_cast<USHORT>(m_Mant[members[k]] * levels + m_Mant[members[k + 1]]);
        m_Width[members[k]] = width;
      }
    }
    if (k < count) {  // an incomplete last group is completed with the zero level
      int code = 0;
      for (int m = 0; m < size; ++m) code = code * levels + (k + m < count ? m_Mant[members[k + m]] : levels / 2);
      m_Mant[members[k]] = static_cast<USHORT>(code);
      m_Width[members[k]] = width;
    }
  }
  // Half the bins or more send nothing (bap 0, a group's later members), so
  // the packer walks a list of the others, made eight bins to a step as the
  // groups' lists are. The spare bins of the last step have a width of 0.
  int sent = 0;
  for (int i = 0; i < padded; i += 8) {
    const __m128i widths = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(m_Width + i));
    const int mask = ~_mm_movemask_epi8(_mm_cmpeq_epi8(widths, zero)) & 0xFF;
    const __m128i at = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&kAc3SetBits.positions[mask]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(m_SentBins + sent),
                     _mm_add_epi16(_mm_unpacklo_epi8(at, zero), _mm_set1_epi16(static_cast<SHORT>(i))));
    sent += kAc3SetBits.count[mask];
  }
  m_SentCount = sent;
}
