/*
 * Implements the fixed-point building blocks of the room effect: gain and FIR loops, ring-buffer
 * delay lines, readers that walk those rings, and two compound effects made of them. A line owns
 * the memory and the write cursor; a reader keeps only a pointer to the line and its own read
 * cursors, so the line must be initialised first and outlive it. Call order alone ties the cursors
 * together: the diffuser and upmixer do one Write and then one Read per reader for each sample,
 * and a skipped Read would lengthen that reader's delay by one.
 */
#include "virtualiserblocks.h"

#include <cstring>

#include "alignednew.h"

namespace {

SHORT BlockSat16(LONG v) {
  if (v > 32767) return 32767;
  if (v < -32768) return -32768;
  return static_cast<SHORT>(v);
}

// The result is a multiple of 4 and at least length + 4: 200 gives 204, 1440 gives 1444. A tap at
// the full requested delay thus stays at least four cells short of a whole turn.
ULONG BlockRingLength(ULONG length) { return ((length + 7) / 4) * 4; }

// x / 2^s rounded to the nearest unit, halves away from zero. A plain shift
// rounds down, which gives every product half a unit of negative offset:
// a binaural FIR's 25 pair sums alone gave each ear -12.5 units per
// speaker while sound played, and a long tail drifted there until it died.
LONG RoundShift(LONGLONG x, LONG s) {
  // Half a unit is added to the magnitude, so s must be at least 1. With s = 15, -16384 gives -1
  // and -16383 gives 0, where a bare shift would give -1 for both.
  const LONGLONG half = 1LL << (s - 1);
  return static_cast<LONG>(x < 0 ? -((-x + half) >> s) : (x + half) >> s);
}

// x times a Q15 gain, rounded.
LONG BlockScaleQ15(LONG x, LONG gain) { return RoundShift(static_cast<LONGLONG>(x) * gain, 15); }

// A block of `channels` rings of l samples, each followed by its four-sample
// mirror, zeroed; six bytes more for a group read that ends past it.
PVOID AllocateRings(ULONG channels, ULONG l) {
  const ULONG ringBytes = channels * (2 * l + 8);
  PVOID block = AlignedNew(ringBytes + 6);
  // Zeroing makes taps read silence until the ring has filled once, and gives feedback nothing to
  // add on the first pass.
  if (block) std::memset(block, 0, ringBytes);
  return block;
}

// Four words of twice the feedback gain, or none for a line without it.
const SHORT* FeedbackWords(SHORT words[4], SHORT feedback) {
  // Doubling turns a Q15 gain into a fraction of 65536, so WriteRing can shift by 16: 8192 becomes
  // 16384, a quarter. The doubled value must fit a SHORT, so feedback has to lie in -16384 to
  // 16383.
  for (ULONG i = 0; i < 4; ++i) words[i] = static_cast<SHORT>(2 * feedback);
  return feedback ? words : nullptr;
}

// x, with the feedback of what it replaces, at `at`; the mirror follows
// the first four samples. The feedback product is cut toward zero: cut by
// the shift alone it rounds down, and a -1 in the ring would come back as
// -1 on every pass and never decay.
VOID WriteRing(SHORT* ring, ULONG length, ULONG at, const SHORT* feedback, SHORT x) {
  SHORT v = x;
  if (feedback) {
    // The cell still holds the sample stored one full ring length ago, so it is read before being
    // overwritten. With the word 16384, an old 1000 adds 250 and an old -3 adds 0.
    const LONG product = static_cast<LONG>(feedback[0]) * ring[at];
    v = BlockSat16(x + (product < 0 ? -((-product) >> 16) : product >> 16));
  }
  ring[at] = v;
  if (at < 4) ring[length + at] = v;
}

// The room diffuser's reader tables, (delay, gain/65536).
const TapSpec kDiffuserTaps[2][2][16] = {
    {{{111, 32436}, {170, 29807}, {234, -27191}, {365, 22479}, {426, -20587}, {506, -18352}, {600, -16015},
      {701, 13843}, {786, 12243}, {883, 10655}, {937, -9843}, {1030, -8611}, {1108, 7696}, {1195, -6782},
      {1322, 5639}, {1389, 5131}},
     {{108, 32576}, {208, -28207}, {294, 24917}, {377, 22098}, {425, -20638}, {548, -17259}, {624, 15469},
      {710, 13665}, {748, -12941}, {875, -10782}, {957, 9576}, {1057, -8280}, {1091, -7887}, {1241, 6350},
      {1274, 6045}, {1377, 5220}}},
    {{{111, 32717}, {165, -30272}, {239, 27187}, {349, 23181}, {444, -20224}, {525, 17984}, {595, 16256},
      {712, -13734}, {779, 12480}, {833, -11533}, {960, -9600}, {1056, -8358}, {1145, 7347}, {1240, -6400},
      {1240, 6106}, {1273, -5440}},
     {{120, 32269}, {204, -28608}, {246, 26931}, {326, -23987}, {449, -20070}, {499, 18688}, {576, -16717},
      {717, 13645}, {788, -12301}, {844, 11341}, {959, 9472}, {1068, 8205}, {1158, 7206}, {1179, -7002},
      {1260, 6221}, {1418, -4954}}},
};
// The pre-delay ring is exactly this long; its tap reads this far back.
constexpr ULONG kPreDelayLength = 352;  // rounds up to a 356-sample ring
constexpr ULONG kPreDelayTap = 352;
constexpr ULONG kRecirculationLength = 1440;
constexpr SHORT kRecirculationFeedback = 8192;  // 0.25
// A level of 100 gives a Q15 gain of 32700, just under unity; 101 would give 33027, which no
// longer fits a SHORT.
constexpr LONG kDiffuserLevelToGain = 327;
// Both backs share the first tap, about a quarter, but the four later taps have opposite signs in
// the two tables, which makes the backs differ. The magnitudes add up to about 0.75, so neither
// reader can clip by itself.
const TapSpec kBackLeftTaps[5] = {{0, 16383}, {58, 8192}, {82, 8192}, {172, -8192}, {176, -8192}};
const TapSpec kBackRightTaps[5] = {{0, 16383}, {58, -8192}, {82, -8192}, {172, 8192}, {176, 8192}};
constexpr ULONG kUpmixDifferenceLength = 200;
constexpr ULONG kUpmixFrontDelay = 240;

}  // namespace

// The outputs must not overlap the input: each result is computed from earlier input samples, and
// a written output would be read back as history.
VOID ApplyBinauralFir(SHORT* out, const SHORT* in, BOOLEAN accumulate, const SHORT c[kBinauralTaps], SHORT gain,
                      ULONG n) {
  for (ULONG j = 0; j < n; ++j) {
    const SHORT* x = in + j;
    LONG acc = 0;
    for (LONG i = 0; i < 25; ++i) {
      // The oldest pair comes first: i = 0 takes x[-50] and x[-49], i = 24 takes x[-2] and x[-1].
      // The pair is summed in 64 bits because two full-scale products can exceed 32.
      acc += RoundShift(static_cast<LONGLONG>(c[49 - 2 * i]) * x[-50 + 2 * i] +
                            static_cast<LONGLONG>(c[48 - 2 * i]) * x[-49 + 2 * i],
                        15);
    }
    // The sum is clamped before the gain, not after: 40000 at gain 16384 gives 16384 rather than
    // 20000.
    const LONG t = BlockScaleQ15(BlockSat16(acc), gain);
    out[j] = accumulate ? BlockSat16(out[j] + t) : static_cast<SHORT>(t);
  }
}

VOID GainAddInt16(SHORT* out, const SHORT* in, BOOLEAN accumulate, SHORT gain, ULONG n) {
  for (ULONG j = 0; j < n; ++j) {
    const LONG t = BlockScaleQ15(in[j], gain);
    out[j] = accumulate ? BlockSat16(out[j] + t) : static_cast<SHORT>(t);
  }
}

VOID GainToInt32(LONG* out, const SHORT* in, BOOLEAN accumulate, SHORT gain, ULONG n) {
  for (ULONG j = 0; j < n; ++j) {
    const LONG t = BlockScaleQ15(in[j], gain);
    out[j] = accumulate ? out[j] + t : t;
  }
}

// --- Delay lines --------------------------------------------------------------------------

ULONG CDelayLine::Init(ULONG length, SHORT feedback) {
  if (m_bInitialised) return 1;
  const ULONG l = BlockRingLength(length);
  m_pBlock = AllocateRings(1, l);
  if (!m_pBlock) return 1;
  m_pRing = static_cast<SHORT*>(m_pBlock);
  m_Length = l;
  m_Write = 0;
  m_pFeedback = FeedbackWords(m_Feedback, feedback);
  m_bInitialised = TRUE;
  return 0;
}

ULONG CDelayLine::Free() {
  if (!m_bInitialised) return 1;
  m_bInitialised = FALSE;
  AlignedDelete(m_pBlock);
  m_pBlock = nullptr;
  m_pRing = nullptr;
  return 0;
}

VOID CDelayLine::Write(SHORT x) {
  WriteRing(m_pRing, m_Length, m_Write, m_pFeedback, x);
  if (++m_Write == m_Length) m_Write = 0;
}

VOID CDelayLine::Write4(const SHORT x[4]) {
  for (ULONG i = 0; i < 4; ++i) Write(x[i]);
}

ULONG CStereoDelayLine::Init(ULONG length, SHORT feedback) {
  if (m_bInitialised) return 1;
  const ULONG l = BlockRingLength(length);
  m_pBlock = AllocateRings(2, l);
  if (!m_pBlock) return 1;
  m_pRing[0] = static_cast<SHORT*>(m_pBlock);
  m_pRing[1] = m_pRing[0] + l + 4;
  m_Length = l;
  m_Write = 0;
  m_pFeedback = FeedbackWords(m_Feedback, feedback);
  m_bInitialised = TRUE;
  return 0;
}

ULONG CStereoDelayLine::Free() {
  if (!m_bInitialised) return 1;
  m_bInitialised = FALSE;
  AlignedDelete(m_pBlock);
  m_pBlock = nullptr;
  m_pRing[0] = m_pRing[1] = nullptr;
  return 0;
}

VOID CStereoDelayLine::Write(SHORT left, SHORT right) {
  WriteRing(m_pRing[0], m_Length, m_Write, m_pFeedback, left);
  WriteRing(m_pRing[1], m_Length, m_Write, m_pFeedback, right);
  if (++m_Write == m_Length) m_Write = 0;
}

VOID CStereoDelayLine::Write4(const SHORT left[4], const SHORT right[4]) {
  for (ULONG i = 0; i < 4; ++i) Write(left[i], right[i]);
}

// --- Readers ------------------------------------------------------------------------------

ULONG CStereoTap::Init(const CStereoDelayLine* line, ULONG delay) {
  if (m_bInitialised || !line || delay > line->Length()) return 1;
  m_pLine = line;
  const ULONG l = line->Length();
  // The length is added before the delay is taken off because positions are unsigned. On a fresh
  // 244-sample ring a delay of 240 starts at 4; a delay equal to the length lands on the write
  // position, as 0 does.
  m_Read[0] = m_Read[1] = (line->WritePosition() + l - delay) % l;
  m_bInitialised = TRUE;
  return 0;
}

VOID CStereoTap::Read(SHORT* left, SHORT* right, BOOLEAN add) {
  SHORT* out[2] = {left, right};
  for (ULONG c = 0; c < 2; ++c) {
    const SHORT v = m_pLine->At(c, m_Read[c]);
    *out[c] = add ? BlockSat16(*out[c] + v) : v;
    if (++m_Read[c] == m_pLine->Length()) m_Read[c] = 0;
  }
}

VOID CStereoTap::Read4(SHORT left[4], SHORT right[4], BOOLEAN add) {
  for (ULONG i = 0; i < 4; ++i) Read(&left[i], &right[i], add);
}

ULONG CMultiTapReader::Init(const CDelayLine* line, const TapSpec* taps, ULONG count) {
  if (m_bInitialised || !line || !taps || count == 0 || count > kMaxTaps) return 1;
  const ULONG l = line->Length();
  // Delays are checked before any member changes, so a rejected table leaves the reader as it was.
  for (ULONG i = 0; i < count; ++i) {
    if (taps[i].Delay < 0 || static_cast<ULONG>(taps[i].Delay) > l) return 1;
  }
  m_pLine = line;
  m_Count = count;
  for (ULONG i = 0; i < count; ++i) {
    m_Read[i] = (line->WritePosition() + l - static_cast<ULONG>(taps[i].Delay)) % l;
    for (SHORT& word : m_Gain[i]) word = taps[i].Gain;
  }
  m_NextToWrap = 0;
  m_bInitialised = TRUE;
  return 0;
}

VOID CMultiTapReader::Read(SHORT* out, BOOLEAN accumulate) {
  const ULONG l = m_pLine->Length();
  LONG sum = 0;
  for (ULONG i = 0; i < m_Count; ++i) {
    // Clamping after every tap makes the table's order matter: contributions of 30000, 5000 and
    // -5000 end at 27767, not 30000, once the running sum has hit 32767.
    sum = BlockSat16(sum + RoundShift(static_cast<LONGLONG>(m_pLine->At(m_Read[i])) * m_Gain[i][0], 16));
    if (++m_Read[i] == l) m_Read[i] = 0;
  }
  *out = accumulate ? BlockSat16(*out + sum) : static_cast<SHORT>(sum);
}

VOID CMultiTapReader::Read4(SHORT out[4], BOOLEAN accumulate) {
  for (ULONG i = 0; i < 4; ++i) Read(&out[i], accumulate);
}

// --- Room diffuser ------------------------------------------------------------------------

ULONG CRoomDiffuser::Init(LONG level, ULONG variant) {
  if (m_bInitialised || variant > 1) return 1;
  if (m_PreDelay.Init(kPreDelayLength, 0) || m_Recirculation.Init(kRecirculationLength, kRecirculationFeedback) ||
      m_OutputA.Init(&m_Recirculation, kDiffuserTaps[variant][0], 16) ||
      m_OutputB.Init(&m_Recirculation, kDiffuserTaps[variant][1], 16)) {
    m_PreDelay.Free();
    m_Recirculation.Free();
    return 1;
  }
  // With a 356-sample ring and the write position at 0 this starts at 4. Step moves both cursors
  // together, so the tap stays four cells ahead, which is 352 samples back in time.
  m_PreTap = (m_PreDelay.WritePosition() + m_PreDelay.Length() - kPreDelayTap) % m_PreDelay.Length();
  SetLevel(level);
  m_Phase = 0;
  m_bInitialised = TRUE;
  return 0;
}

VOID CRoomDiffuser::Free() {
  m_PreDelay.Free();
  m_Recirculation.Free();
  // Readers have no Free. Assigning a fresh one drops the pointer to the released line and clears
  // the flag that would make the next Init refuse.
  m_OutputA = CMultiTapReader();
  m_OutputB = CMultiTapReader();
  m_bInitialised = FALSE;
}

VOID CRoomDiffuser::SetLevel(LONG level) { m_Gain = static_cast<SHORT>(level * kDiffuserLevelToGain); }

VOID CRoomDiffuser::Step(SHORT feed, SHORT* left, SHORT* right) {
  m_PreDelay.Write(feed);
  const SHORT s = m_PreDelay.At(m_PreTap);
  if (++m_PreTap == m_PreDelay.Length()) m_PreTap = 0;
  m_Recirculation.Write(s);
  SHORT a = 0, b = 0;
  m_OutputA.Read(&a, FALSE);
  m_OutputB.Read(&b, FALSE);
  *left = BlockSat16(*left + BlockScaleQ15(a, m_Gain));
  *right = BlockSat16(*right + BlockScaleQ15(b, m_Gain));
}

VOID CRoomDiffuser::Process(const SHORT* feed, SHORT* left, SHORT* right, ULONG n) {
  // The four-sample groups give the same results as single steps; the
  // phase keeps the lines' groups aligned across calls.
  for (ULONG j = 0; j < n; ++j) Step(feed[j], &left[j], &right[j]);
  m_Phase = (m_Phase + n) % 4;
}

// --- Stereo upmixer -----------------------------------------------------------------------

ULONG CStereoUpmixer::Init(ULONG lengthMs) {
  if (m_bInitialised) return 1;
  // The front ring must hold the 240-sample delay. A lengthMs of 5 gives a 244-sample ring; 4
  // gives only 196, so the tap refuses and Init returns 1.
  if (m_Front.Init(lengthMs * 48000 / 1000, 0) || m_FrontTap.Init(&m_Front, kUpmixFrontDelay) ||
      m_Difference.Init(kUpmixDifferenceLength, 0) || m_BackLeft.Init(&m_Difference, kBackLeftTaps, 5) ||
      m_BackRight.Init(&m_Difference, kBackRightTaps, 5)) {
    m_Front.Free();
    m_Difference.Free();
    return 1;
  }
  m_Phase = 0;
  m_bInitialised = TRUE;
  return 0;
}

VOID CStereoUpmixer::Free() {
  m_Front.Free();
  m_Difference.Free();
  m_FrontTap = CStereoTap();
  m_BackLeft = CMultiTapReader();
  m_BackRight = CMultiTapReader();
  m_bInitialised = FALSE;
}

VOID CStereoUpmixer::Process(SHORT* left, SHORT* centre, SHORT* right, SHORT* backLeft, SHORT* backRight,
                             BOOLEAN accumulate, ULONG n) {
  for (ULONG j = 0; j < n; ++j) {
    // Must come before the front pair is overwritten by its delayed self. Halving each side first
    // keeps the difference in range: 32767 and -32768 give 16383 + 16384 = 32767.
    m_Difference.Write(static_cast<SHORT>(left[j] / 2 - right[j] / 2));
    m_Front.Write(left[j], right[j]);
    // The front pair is replaced even when accumulating; the flag governs only the centre and the
    // backs. From here on left and right are the delayed samples, so the centre lines up with
    // them.
    m_FrontTap.Read(&left[j], &right[j], FALSE);
    if (accumulate) {
      centre[j] = BlockSat16(centre[j] + left[j] / 4 + right[j] / 4);
    } else {
      centre[j] = static_cast<SHORT>(left[j] / 2 + right[j] / 2);
    }
    m_BackLeft.Read(&backLeft[j], accumulate);
    m_BackRight.Read(&backRight[j], accumulate);
  }
  m_Phase = (m_Phase + n) % 4;
}
