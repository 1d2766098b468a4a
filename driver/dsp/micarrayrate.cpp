/*
 * Converts 48 kHz capture to the internal rate and back around one processing step. RateDown
 * queues the caller's frames and decimates whole blocks of 192, the caller works on the low-rate
 * samples, and RateUp interpolates them and adds the high-passed left microphone. Rings on both
 * sides absorb frame counts that are not multiples of the block. Setup must succeed first, and
 * each RateDown needs one RateUp after it, because the counts of the last call are handed over in
 * members.
 */
#include "micarrayrate.h"

#include <cstring>

namespace {

// Elliptic low-pass at 48 kHz: pass band to 7000 Hz within 1 dB, at least 60 dB down from 8000 Hz.
const double kLowPass16B[] = {0.0054039303, -0.0065128454, 0.015984407,  -0.010013307, 0.018359954,
                              -0.010013307, 0.015984407,   -0.0065128454, 0.0054039303};
const double kLowPass16A[] = {1, -5.1832681, 13.321095, -21.436857, 23.398874,
                              -17.641207, 8.9670353, -2.8173685, 0.42320803};
// Pass band to 3500 Hz, at least 50 dB down from 4000 Hz.
const double kLowPass8B[] = {0.0038485995, -0.014610232, 0.022424111,  -0.011470458,
                             -0.011470458, 0.022424111,  -0.014610232, 0.0038485995};
const double kLowPass8A[] = {1, -6.1549177, 16.648659, -25.604422, 24.151888, -13.963824, 4.5808702, -0.65786892};
// About 50 dB down below 7000 Hz, pass band from 8000 Hz.
const double kHighPass16B[] = {0.14153707, -0.66766918, 1.4612834, -1.8657022, 1.4612834, -0.66766918, 0.14153707};
const double kHighPass16A[] = {1, -1.4593681, 2.2160158, -1.2398616, 0.93880564, -0.16755629, 0.16680737};
// Pass band from 4000 Hz.
const double kHighPass8B[] = {0.34556153, -2.2536027, 6.4547281, -10.514018,
                              10.514018,  -6.4547281, 2.2536027, -0.34556153};
const double kHighPass8A[] = {1, -4.5641389, 9.495698, -11.355147, 8.3000479, -3.5900419, 0.78972715, -0.041020013};
// At the internal rate: a zero at DC and a double pole at 0.95.
const double kPostB[] = {1, -1.6, 0.6};
const double kPostA[] = {1, -1.9, 0.9025};

template <size_t NB, size_t NA>
constexpr ArrayIirSet IirSet(const double (&b)[NB], const double (&a)[NA]) {
  return {b, static_cast<ULONG>(NB), a, static_cast<ULONG>(NA)};
}

const ArrayRateCoefficients kArrayRate16 = {IirSet(kLowPass16B, kLowPass16A), IirSet(kHighPass16B, kHighPass16A),
                                            IirSet(kPostB, kPostA)};
const ArrayRateCoefficients kArrayRate8 = {IirSet(kLowPass8B, kLowPass8A), IirSet(kHighPass8B, kHighPass8A),
                                           IirSet(kPostB, kPostA)};

// Clips first, because converting a value out of range is undefined, then truncates toward zero:
// 40000 gives 32767 and -100.9 gives -100.
SHORT RateSaturate(double x) {
  if (x >= 32767.0) return 32767;
  if (x <= -32768.0) return -32768;
  return static_cast<SHORT>(x);
}

}  // namespace

const ArrayRateCoefficients* ArrayRateCoefficientsOf(ULONG arrayType) {
  if (arrayType == 2) return &kArrayRate16;
  if (arrayType == 4) return &kArrayRate8;
  return nullptr;
}

// --- CCyclicBuffer -------------------------------------------------------------------------

BOOLEAN CCyclicBuffer::Allocate(ULONG bytes) {
  Free();
  m_pData = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, bytes, kCyclicBufferTag));
  if (!m_pData) return FALSE;
  m_Size = bytes;
  Clear();
  return TRUE;
}

VOID CCyclicBuffer::Free() {
  if (m_pData) ExFreePool(m_pData);
  m_pData = nullptr;
  m_Size = m_Free = m_Read = m_Write = 0;
}

VOID CCyclicBuffer::Clear() {
  if (m_pData) std::memset(m_pData, 0, m_Size);
  m_Read = m_Write = 0;
  m_Free = m_Size;
}

// Null data writes silence, which Reset uses for the lead-in. m_Free, not the two positions, tells
// full from empty, as the positions are equal in both cases.
ULONG CCyclicBuffer::Write(const VOID* data, ULONG bytes) {
  if (bytes > m_Free) bytes = m_Free;
  const PUCHAR from = static_cast<PUCHAR>(const_cast<VOID*>(data));
  // The part up to the end of the memory; the rest wraps to the front. With a size of 10, a write
  // position of 8 and 5 bytes, 2 go to the end, 3 to the front, and the position becomes 3.
  const ULONG first = bytes < m_Size - m_Write ? bytes : m_Size - m_Write;
  if (from) {
    std::memcpy(m_pData + m_Write, from, first);
    std::memcpy(m_pData, from + first, bytes - first);
  } else {
    std::memset(m_pData + m_Write, 0, first);
    std::memset(m_pData, 0, bytes - first);
  }
  m_Write = (m_Write + bytes) % (m_Size ? m_Size : 1);
  m_Free -= bytes;
  return bytes;
}

ULONG CCyclicBuffer::Read(VOID* data, ULONG bytes) {
  if (bytes > Used()) bytes = Used();
  const PUCHAR to = static_cast<PUCHAR>(data);
  const ULONG first = bytes < m_Size - m_Read ? bytes : m_Size - m_Read;
  std::memcpy(to, m_pData + m_Read, first);
  std::memcpy(to + first, m_pData, bytes - first);
  m_Read = (m_Read + bytes) % (m_Size ? m_Size : 1);
  m_Free += bytes;
  return bytes;
}

// --- CIirFilter ----------------------------------------------------------------------------

BOOLEAN CIirFilter::Setup(const double* b, ULONG nb, const double* a, ULONG na) {
  Free();
  if (nb == 0 || na == 0 || nb > kMaxTaps || na > kMaxTaps) return FALSE;
  m_pIn = static_cast<double*>(ExAllocatePoolWithTag(NonPagedPool, 2 * nb * sizeof(double), kIirFilterTag));
  m_pOut = static_cast<double*>(ExAllocatePoolWithTag(NonPagedPool, 2 * na * sizeof(double), kIirFilterTag));
  if (!m_pIn || !m_pOut) {
    Free();
    return FALSE;
  }
  std::memcpy(m_B, b, nb * sizeof(double));
  std::memcpy(m_A, a, na * sizeof(double));
  m_nb = nb;
  m_na = na;
  // Reset sizes its clearing by m_nb and m_na, so it has to follow their assignment.
  Reset();
  return TRUE;
}

VOID CIirFilter::Free() {
  if (m_pIn) ExFreePool(m_pIn);
  if (m_pOut) ExFreePool(m_pOut);
  m_pIn = m_pOut = nullptr;
  m_nb = m_na = 0;
}

VOID CIirFilter::Reset() {
  if (m_pIn) std::memset(m_pIn, 0, 2 * m_nb * sizeof(double));
  if (m_pOut) std::memset(m_pOut, 0, 2 * m_na * sizeof(double));
  m_InPos = m_OutPos = 0;
}

// Each input is read before the output of the same index is written, so RateUp can filter in
// place. Without a successful Setup the output is left untouched.
VOID CIirFilter::Filter(const float* input, float* output, ULONG count) {
  if (!m_pIn) return;
  for (ULONG n = 0; n < count; ++n) {
    // Each ring is kept twice over, so x[n−j] is at in[j] and y[n−1−j] at
    // out[j] without wrapping.
    m_InPos = (m_InPos + m_nb - 1) % m_nb;
    // With 3 taps the position runs 2, 1, 0, 2 and so on. The fourth sample goes to slots 2 and 5,
    // and in[1] and in[2] are then slots 3 and 4, the copies of the third and second samples.
    m_pIn[m_InPos] = m_pIn[m_InPos + m_nb] = input[n];
    const double* in = m_pIn + m_InPos;
    // Taken before m_OutPos moves, so out[0] is the previous output.
    const double* out = m_pOut + m_OutPos;
    double y = 0;
    for (ULONG j = 0; j < m_nb; ++j) y += m_B[j] * in[j];
    // a[0] is skipped and not divided by, which requires it to be 1, as it is in each set above.
    for (ULONG j = 1; j < m_na; ++j) y -= m_A[j] * out[j - 1];
    m_OutPos = (m_OutPos + m_na - 1) % m_na;
    m_pOut[m_OutPos] = m_pOut[m_OutPos + m_na] = y;
    output[n] = static_cast<float>(y);
  }
}

// --- CArrayRateConverter -------------------------------------------------------------------

BOOLEAN CArrayRateConverter::Setup(ULONG arrayType, ULONG maximumBlock) {
  const ArrayRateCoefficients* c = ArrayRateCoefficientsOf(arrayType);
  if (!c || maximumBlock == 0) return FALSE;
  // Freed only once the arguments are accepted, so a refused type or block size leaves an earlier
  // setup as it was.
  Free();
  m_D = arrayType == 2 ? 3 : 6;
  m_LeadIn = arrayType == 2 ? 390 : 780;
  // Room for a whole block on top of what a ring can still hold from the
  // last one (up to one decimation block, the unprocessed lead-in and one
  // interpolated block), so that no sample is dropped at the largest block.
  const ULONG bytes = 2 * (maximumBlock + m_LeadIn + 2 * kBlock);
  // For type 2 and blocks of 480 frames each ring gets 2 * (480 + 390 + 384) = 2508 bytes. The
  // chain stops at the first failure, and Free then releases whatever was made.
  const BOOLEAN ok = m_LowLeft.Setup(c->LowPass.B, c->LowPass.nb, c->LowPass.A, c->LowPass.na) &&
                     m_LowRight.Setup(c->LowPass.B, c->LowPass.nb, c->LowPass.A, c->LowPass.na) &&
                     m_Interpolation.Setup(c->LowPass.B, c->LowPass.nb, c->LowPass.A, c->LowPass.na) &&
                     m_HighPass.Setup(c->HighPass.B, c->HighPass.nb, c->HighPass.A, c->HighPass.na) &&
                     m_Post.Setup(c->Post.B, c->Post.nb, c->Post.A, c->Post.na) && m_InLeft.Allocate(bytes) &&
                     m_InRight.Allocate(bytes) && m_Unprocessed.Allocate(bytes) && m_Output.Allocate(bytes);
  if (!ok) {
    Free();
    return FALSE;
  }
  Reset();
  return TRUE;
}

VOID CArrayRateConverter::Free() {
  m_LowLeft.Free();
  m_LowRight.Free();
  m_Interpolation.Free();
  m_HighPass.Free();
  m_Post.Free();
  m_InLeft.Free();
  m_InRight.Free();
  m_Unprocessed.Free();
  m_Output.Free();
  // A zero factor marks the converter as not set up; RateDown and RateUp test it before dividing
  // by it.
  m_D = 0;
}

VOID CArrayRateConverter::Reset() {
  m_LowLeft.Reset();
  m_LowRight.Reset();
  m_Interpolation.Reset();
  m_HighPass.Reset();
  m_Post.Reset();
  m_InLeft.Clear();
  m_InRight.Clear();
  m_Unprocessed.Clear();
  m_Output.Clear();
  // From here on the samples in an input ring and in the output ring add up to 192 after each pair
  // of calls; for D = 3 they start as 189 and 3.
  m_InLeft.Write(nullptr, 2 * (kBlock - m_D));
  m_InRight.Write(nullptr, 2 * (kBlock - m_D));
  // This is m_LeadIn samples more than an input ring holds, so the unprocessed signal is read that
  // much later than the low band: 579 against 189 for D = 3, a delay of 390 samples.
  m_Unprocessed.Write(nullptr, 2 * (m_LeadIn - m_D + kBlock));
  // The input rings start D samples short of a block, so a block of 1 to D
  // frames past a multiple of 192 would find the output ring D samples
  // short: D samples of lead-in silence keep every output sample real.
  m_Output.Write(nullptr, 2 * m_D);
  m_LastFrames = m_LastProduced = 0;
}

// All input is copied into the rings before the first output is written, which is what lets the
// outputs be the inputs.
ULONG CArrayRateConverter::RateDown(const SHORT* left, const SHORT* right, ULONG count, SHORT* lowLeft,
                                    SHORT* lowRight) {
  if (!m_D) return 0;
  m_InLeft.Write(left, 2 * count);
  m_Unprocessed.Write(left, 2 * count);
  m_InRight.Write(right, 2 * count);
  ULONG produced = 0;
  // Strictly greater, so up to 192 samples stay behind. A first call with 480 frames at D = 3 has
  // 189 + 480 = 669 samples, runs 3 blocks, returns 192 low-rate samples and leaves 93.
  while (m_InLeft.Used() > 2 * kBlock) {
    CIirFilter* filters[2] = {&m_LowLeft, &m_LowRight};
    CCyclicBuffer* rings[2] = {&m_InLeft, &m_InRight};
    SHORT* outputs[2] = {lowLeft, lowRight};
    for (ULONG ch = 0; ch < 2; ++ch) {
      rings[ch]->Read(m_Samples, 2 * kBlock);
      for (ULONG i = 0; i < kBlock; ++i) m_Work[0][i] = m_Samples[i];
      filters[ch]->Filter(m_Work[0], m_Work[1], kBlock);
      for (ULONG i = 0; i < kBlock / m_D; ++i) outputs[ch][produced + i] = RateSaturate(m_Work[1][i * m_D]);
    }
    produced += kBlock / m_D;
  }
  m_LastFrames = count;
  m_LastProduced = produced;
  return produced;
}

VOID CArrayRateConverter::RateUp(const SHORT* low, SHORT* output) {
  if (!m_D) return;
  const ULONG group = kBlock / m_D;
  // Runs as many blocks as the last RateDown did, so the distance between the unprocessed ring and
  // the input rings stays constant.
  for (ULONG start = 0; start + group <= m_LastProduced; start += group) {
    for (ULONG i = 0; i < group; ++i) m_Work[0][i] = low[start + i];
    if (m_bPostFilter) m_Post.Filter(m_Work[0], m_Work[0], group);
    std::memset(m_Work[1], 0, sizeof(m_Work[1]));
    // D - 1 zeros follow each sample. The filter fills them in at 1/D of the level, which the
    // factor D in the sum below makes up for.
    for (ULONG i = 0; i < group; ++i) m_Work[1][i * m_D] = m_Work[0][i];
    m_Interpolation.Filter(m_Work[1], m_Work[1], kBlock);
    std::memset(m_Samples, 0, sizeof(m_Samples));
    m_Unprocessed.Read(m_Samples, 2 * kBlock);
    for (ULONG i = 0; i < kBlock; ++i) m_Work[2][i] = m_Samples[i];
    // Filtered even with the high band switched off, so that ring and filter history are in step
    // when it is switched on.
    m_HighPass.Filter(m_Work[2], m_Work[2], kBlock);
    for (ULONG i = 0; i < kBlock; ++i) {
      const double high = m_bHighBand ? m_Work[2][i] : 0.0;
      m_Samples[i] = RateSaturate(2.0 * m_D * m_Work[1][i] + high);
    }
    m_Output.Write(m_Samples, 2 * kBlock);
  }
  // After a first call of 480 frames at D = 3, 3 + 576 = 579 samples are waiting; 480 go out and
  // 99 stay, which with the 93 left in the input ring makes 192 again.
  const ULONG delivered = m_Output.Read(output, 2 * m_LastFrames) / 2;
  for (ULONG i = delivered; i < m_LastFrames; ++i) output[i] = 0;
}
