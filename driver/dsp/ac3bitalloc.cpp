// The AC-3 encoder's bit budget, masking model, SNR offset search and
// quantisers. A decoder recomputes the allocation from the exponents and
// offsets, so the masking model follows A/52's integer procedure exactly.
#include <cmath>
#include <cstdint>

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

// What a mantissa at each bap table address costs, packed so one sum per bin
// counts a trial: the bits of the ungrouped quantisers in bits 0-15, the
// members of the bap 1, 2 and 4 groups in bits 16-31, 32-47 and 48-63. The
// address ranges are the bap table's: 1-5 bap 1, 6-7 bap 2, 8-10 bap 3, 11-12
// bap 4, 13-14 bap 5, 15-46 bap 6 to 13 by fours, 47-54 bap 14, 55-63 bap 15.
struct Ac3AddressCosts {
  uint64_t cost[64];
};

constexpr Ac3AddressCosts MakeAc3AddressCosts() {
  Ac3AddressCosts t = {};
  for (int a = 0; a < 64; ++a) {
    int bap = a == 0 ? 0 : a <= 5 ? 1 : a <= 7 ? 2 : a <= 10 ? 3 : a <= 12 ? 4 : a <= 14 ? 5 : a <= 46 ? 6 + (a - 15) / 4
              : a <= 54 ? 14 : 15;
    uint64_t bits = bap == 3 ? 3 : bap == 5 ? 4 : (bap >= 6 && bap <= 13) ? bap - 1 : bap == 14 ? 14 : bap == 15 ? 16 : 0;
    t.cost[a] = bits | (uint64_t(bap == 1) << 16) | (uint64_t(bap == 2) << 32) | (uint64_t(bap == 4) << 48);
  }
  return t;
}

constexpr Ac3AddressCosts kAc3AddressCost = MakeAc3AddressCosts();

}  // namespace

VOID CAc3Encoder::ComputeMaskingCurve(const SHORT* exp, int end, Masking* out) {
  const int sdecay = kAc3SlowDecay[kSlowDecayCode];
  const int fdecay = kAc3FastDecay[kFastDecayCode];
  const int sgain = kAc3SlowGain[kSlowGainCode];
  const int knee = kAc3DbPerBit[kDbPerBitCode];
  const int fgain = kAc3FastGain[kFastGainCode];

  for (int i = 0; i < end; ++i) out->Psd[i] = static_cast<SHORT>(3072 - 128 * exp[i]);
  SHORT bandPsd[50];
  int bands = 0;
  for (int j = 0; j < 50 && kAc3BandStart[j] < end; ++j) {
    int first = kAc3BandStart[j];
    int last = Min(first + kAc3BandSize[j], end);
    int p = out->Psd[first];
    for (int i = first + 1; i < last; ++i) {
      int d = std::abs(p - out->Psd[i]) >> 1;
      p = Max(p, out->Psd[i]) + (d < 210 ? kAc3LogAdd[d] : 0);
    }
    bandPsd[j] = static_cast<SHORT>(p);
    bands = j + 1;
  }

  int lowcomp = 0, fastleak = 0, slowleak = 0;
  bool leaky = false;
  for (int j = 0; j < bands; ++j) {
    int b0 = bandPsd[j];
    if (j <= 22 && !(end == kAc3LfeBins && j == 6)) {
      int b1 = j + 1 < bands ? bandPsd[j + 1] : out->Psd[Min(kAc3BandStart[j] + 1, end - 1)];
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
    out->Mask[j] = static_cast<SHORT>(Max(excitation, kAc3HearingThreshold[j]));
  }
  out->Bands = static_cast<SHORT>(bands);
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

// The search evaluates one offset after another on the same masking data, so
// the block's bins are laid out once as flat arrays: every bin's PSD in units
// of 32 (the masking threshold is always a multiple of 32, so (psd - m) >> 5
// is (psd >> 5) - (m >> 5)) beside its band's masking curve value. A trial is
// then one pass over the bins that the compiler can vectorise.
VOID CAc3Encoder::PrepareSearch() {
  int bin = 0;
  for (int c = 0; c < m_nCh; ++c) {
    int end = (c == m_nFull) ? kAc3LfeBins : kAc3FullBins;
    const Masking& masking = m_Masking[c];
    for (int j = 0; j < masking.Bands; ++j) {
      int first = kAc3BandStart[j];
      int last = Min(first + kAc3BandSize[j], end);
      for (int i = first; i < last; ++i, ++bin) {
        m_SearchPsd[bin] = static_cast<SHORT>(masking.Psd[i] >> 5);
        m_SearchMask[bin] = masking.Mask[j];
      }
    }
  }
  m_SearchBins = static_cast<SHORT>(bin);
}

int CAc3Encoder::CountMantissaBits(int snr, bool store) {
  if (snr == 0) {  // the zero allocation
    if (store) {
      for (int c = 0; c < m_nCh; ++c) ComputeBaps(m_Masking[c], c == m_nFull ? kAc3LfeBins : kAc3FullBins, 0, m_Bap[c]);
    }
    return 0;
  }
  const int floor = kAc3Floor[kFloorCode];
  const int offset = 4 * (snr - 240) + floor;
  const int bins = m_SearchBins;
  SHORT* address = m_pTrialAddress;
  // Every value stays within 16 bits, which lets the loop run eight bins to
  // a vector.
  const SHORT offset16 = static_cast<SHORT>(offset);
  const SHORT floorUnits = static_cast<SHORT>(floor >> 5);
  const SHORT* mask = m_SearchMask;
  const SHORT* psd = m_SearchPsd;
  for (int i = 0; i < bins; ++i) {
    SHORT m = static_cast<SHORT>(mask[i] - offset16);
    SHORT threshold = m > 0 ? static_cast<SHORT>(((m & 0x1FE0) >> 5) + floorUnits) : floorUnits;
    SHORT a = static_cast<SHORT>(psd[i] - threshold);
    a = a < 0 ? SHORT(0) : a;
    a = a > 63 ? SHORT(63) : a;
    address[i] = a;
  }
  // Two sums side by side halve the chain of additions.
  uint64_t sum0 = 0, sum1 = 0;
  int i = 0;
  for (; i + 1 < bins; i += 2) {
    sum0 += kAc3AddressCost.cost[address[i]];
    sum1 += kAc3AddressCost.cost[address[i + 1]];
  }
  if (i < bins) sum0 += kAc3AddressCost.cost[address[i]];
  const uint64_t sum = sum0 + sum1;
  const int bits = static_cast<int>(sum & 0xFFFF);
  const int n1 = static_cast<int>((sum >> 16) & 0xFFFF), n2 = static_cast<int>((sum >> 32) & 0xFFFF);
  const int n4 = static_cast<int>(sum >> 48);
  if (store) StoreBaps(address);
  return bits + (n1 + 2) / 3 * 5 + (n2 + 2) / 3 * 7 + (n4 + 1) / 2 * 7;
}

VOID CAc3Encoder::StoreBaps(const SHORT* address) {
  int bin = 0;
  for (int c = 0; c < m_nCh; ++c) {
    int end = (c == m_nFull) ? kAc3LfeBins : kAc3FullBins;
    for (int k = 0; k < end; ++k, ++bin) m_Bap[c][k] = kAc3BapTable[address[bin]];
  }
}

VOID CAc3Encoder::AllocateBits() {
  const int budget = m_Budget[m_BlockIndex];
  PrepareSearch();
  // The addresses and bits of the best offset so far are kept (the trials
  // write into the other buffer), so the final evaluation is a copy.
  SHORT* bestAddress = m_SearchAddress[0];
  int bestBits = 0;
  m_pTrialAddress = m_SearchAddress[1];
  auto fits = [&](int snr) {
    int bits = CountMantissaBits(snr, false);
    bool ok = budget - bits >= 0 && (m_BlockIndex != 5 || bits <= kLastBlockMantissaLimit);
    if (ok) {
      SHORT* t = bestAddress;
      bestAddress = m_pTrialAddress;
      m_pTrialAddress = t;
      bestBits = bits;
    }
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
  if (best == 0) {
    m_MantissaBits = static_cast<SHORT>(CountMantissaBits(0, true));
  } else {
    StoreBaps(bestAddress);
    m_MantissaBits = static_cast<SHORT>(bestBits);
  }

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

VOID CAc3Encoder::QuantizeMantissas() {
  static constexpr int kLevels[3] = {3, 5, 11};
  static constexpr int kMembers[3] = {3, 3, 2};
  static constexpr int kShift[3] = {11, 9, 9};
  static constexpr int kQuantLevels[6] = {0, 3, 5, 7, 11, 15};
  static constexpr int kGroupOf[6] = {-1, 0, 1, -1, 2, -1};
  // Bits sent per mantissa, a whole group's code for the grouped ones.
  static constexpr UCHAR kWidthOf[16] = {0, 5, 7, 3, 7, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 16};
  // By bap from 6 on: 2^-q and the mask of the top q bits for the symmetric
  // quantisers of q bits (bap - 1 for 6 to 13, 14 for bap 14, 16 for bap 15).
  static constexpr double kRoundingOfBap[16] = {0, 0, 0, 0, 0, 0, 0.03125, 0.015625, 0.0078125, 0.00390625,
                                                0.001953125, 0.0009765625, 0.00048828125, 0.000244140625,
                                                0.00006103515625, 0.0000152587890625};
  static constexpr unsigned kMaskOfBap[16] = {0, 0, 0, 0, 0, 0, 0xF800, 0xFC00, 0xFE00, 0xFF00,
                                              0xFF80, 0xFFC0, 0xFFE0, 0xFFF0, 0xFFFC, 0xFFFF};
  for (Group& g : m_Groups) g = Group{};
  auto complete = [](Group& g, int which) {
    int code = 0;
    for (int k = 0; k < kMembers[which]; ++k) {
      int level = k < g.Count ? g.Levels[k] : kLevels[which] / 2;
      code = code * kLevels[which] + level;
    }
    *g.First = static_cast<USHORT>(code << kShift[which]);
    g.Count = 0;
  };
  for (int c = 0; c < m_nCh; ++c) {
    bool lfe = c == m_nFull;
    int bins = lfe ? kAc3LfeBins : kAc3FullBins;
    const double* spectrum = lfe ? m_LfeSpectrum : m_Spectrum[c];
    const SHORT* exp = lfe ? m_LfeExp : m_Exp[c];
    for (int i = 0; i < bins; ++i) {
      int bap = m_Bap[c][i];
      USHORT& code = m_Mant[c][i];
      UCHAR& width = m_Width[c][i];
      code = 0;
      width = kWidthOf[bap];
      if (bap == 0) continue;
      double v = spectrum[i] * kPowerOfTwo[exp[i]];
      if (bap >= 6) {
        double x = (v + kRoundingOfBap[bap]) * 32768.0;
        int t = static_cast<int>(x);  // toward zero, then down to the floor
        if (t > x) --t;
        t = t < -32768 ? -32768 : t > 32767 ? 32767 : t;
        code = static_cast<USHORT>(static_cast<unsigned>(t) & kMaskOfBap[bap]);
        continue;
      }
      // u = 0.5 + 0.5 v lies in [0, 1], so truncation is the floor.
      double u = 0.5 + 0.5 * v;
      int levels = kQuantLevels[bap];
      int level = static_cast<int>(levels * u);
      level = level > levels - 1 ? levels - 1 : level;
      int which = kGroupOf[bap];
      if (which >= 0) {
        Group& g = m_Groups[which];
        if (g.Count == 0) {
          g.First = &code;
        } else {
          width = 0;  // the group's first member carries the code
        }
        g.Levels[g.Count++] = level;
        if (g.Count == kMembers[which]) complete(g, which);
      } else {
        code = static_cast<USHORT>(level << (bap == 3 ? 13 : 12));
      }
    }
  }
  for (int which = 0; which < 3; ++which) {
    if (m_Groups[which].Count > 0) complete(m_Groups[which], which);
  }
}
