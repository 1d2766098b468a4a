/*
 * Renders five speaker channels to two ears by partitioned FFT convolution in blocks of 512
 * frames. Init copies the record pointers, checks each record's header and builds the default
 * filters; SelectRecord only posts a request, which the next Process carries out. Process gathers
 * input until a block is full, then ProcessBlock transforms each channel, adds the early filter
 * parts per channel in AccumulateHead and a shared late part in AccumulateTail, and transforms
 * back once per ear. The spectra of past blocks live in delay lines, so the order of these calls
 * matters.
 */
#include "headphoneconvolver.h"

#include <cmath>
#include <cstring>

#include "alignednew.h"
#include "coefficienttable.h"
#include "enginecontext.h"

namespace hc = headphone_convolver;

namespace {

constexpr int kFftOrder = 9;
constexpr float kInputScale = 1.0f / 32768.0f;
constexpr float kOutputScale = 32768.0f;
constexpr float kBoostedOutputScale = 65536.0f;
// Makes up for the unscaled transforms. The twist table carries 1/sqrt(2) and is applied to input,
// filter and output, giving 2^-1.5; times 2^-7.5 that is 2^-9, or 1/512, the transform length.
constexpr float kFilterTwistScale = 0.0055242717280199025f;  // 2^-7.5
constexpr ULONG kEnginePlaneOfChannel[hc::kChannels] = {0, 4, 1, 2, 3};  // L, C, R, back L, back R
constexpr ULONG kLfePlane = 5;

}  // namespace

void* CHeadphoneConvolver::operator new(size_t size) noexcept { return AlignedNew(size); }
void CHeadphoneConvolver::operator delete(void* p) noexcept { AlignedDelete(p); }

CHeadphoneConvolver::CHeadphoneConvolver(CCoefficientTable* table, CEngineContext* engine)
    : m_Fill(0), m_RequestedMode(0), m_RequestedRate(0), m_bPending(0), m_pTable(table),
      m_pParams(engine != nullptr ? engine->GetParams() : nullptr), m_Kind(0), m_pFft(nullptr), m_HeadSlot(0),
      m_TailSlot(0) {
  for (ULONG i = 0; i < hc::kRecords; ++i) {
    m_pRecord[i] = nullptr;
    m_RecordRate[i] = 0;
    m_RecordKind[i] = 0;
  }
  std::memset(m_Input, 0, sizeof(m_Input));
  std::memset(m_Output, 0, sizeof(m_Output));
  std::memset(m_Previous, 0, sizeof(m_Previous));
  std::memset(m_Buffer, 0, sizeof(m_Buffer));
  std::memset(m_Ear, 0, sizeof(m_Ear));
  std::memset(m_TransformOut, 0, sizeof(m_TransformOut));
  std::memset(m_Head, 0, sizeof(m_Head));
  std::memset(m_HeadDelay, 0, sizeof(m_HeadDelay));
  std::memset(m_Tail, 0, sizeof(m_Tail));
  std::memset(m_TailDelay, 0, sizeof(m_TailDelay));
  std::memset(m_TailInput, 0, sizeof(m_TailInput));
  std::memset(m_PartitionCount, 0, sizeof(m_PartitionCount));
  std::memset(m_TailGain, 0, sizeof(m_TailGain));
  std::memset(m_Matrix, 0, sizeof(m_Matrix));
  // Entry m is sin(pi m / 1024) / sqrt(2), so entry 512 - n is the matching cosine. The table
  // needs 513 entries because n = 0 reads entry 512, held as 0.707107 after the rounding.
  for (ULONG m = 0; m <= hc::kBlock; ++m) {
    const double t = std::sin(3.14159265358979323846 * m / 1024.0) / 1.4142135623730951;
    m_Twist[m] = static_cast<float>(std::round(t * 1e6) / 1e6);
  }
}

CHeadphoneConvolver::~CHeadphoneConvolver() { Release(); }

// Clearing the pointer lets this run twice and lets a later Init make a new transform.
VOID CHeadphoneConvolver::Release() {
  if (m_pFft != nullptr) DspFftFreeF(m_pFft);
  m_pFft = nullptr;
}

BOOLEAN CHeadphoneConvolver::Init() {
  m_ProblemRecord = -1;
  // The reason is set ahead of each step, so that an early return already carries it. Init can run
  // again at any time, and the transform is made only once.
  m_pProblem = "its transform cannot be made";
  if (m_pFft == nullptr && DspFftCreateF(&m_pFft, kFftOrder, DSP_FFT_NO_SCALE, DspHintAccurate) != DspOk) {
    m_pFft = nullptr;
    return FALSE;
  }
  m_pProblem = "the coefficient file's records are not loaded";
  // The copied pointers still belong to the table, which must keep its records for as long as this
  // object uses them.
  if (m_pTable == nullptr || !m_pTable->CopyTo(m_pRecord)) return FALSE;
  m_pProblem = nullptr;
  std::memset(m_Previous, 0, sizeof(m_Previous));
  std::memset(m_HeadDelay, 0, sizeof(m_HeadDelay));
  std::memset(m_TailDelay, 0, sizeof(m_TailDelay));
  m_HeadSlot = 0;
  m_TailSlot = 0;
  BOOLEAN parsed = TRUE;
  // A bad record does not end the loop, so the good ones still get their rate and kind, but it
  // makes Init fail even when the default filters can be built.
  for (ULONG i = 0; i < hc::kRecords; ++i) {
    CoefficientRecordHeader header;
    m_RecordRate[i] = 0;
    m_RecordKind[i] = 0;
    if (m_pRecord[i] == nullptr) {
      NoteProblem(i, "it is missing");
      parsed = FALSE;
      continue;
    }
    ULONG length;
    std::memcpy(&length, m_pRecord[i] + coefficient_file::kLengthAt, sizeof(length));
    CCoefficientReader reader(m_pRecord[i], length);
    if (!NT_SUCCESS(reader.ParseHeader(&header))) {
      NoteProblem(i, reader.Problem());
      parsed = FALSE;
      continue;
    }
    m_RecordRate[i] = header.Rate;
    m_RecordKind[i] = header.Kind;
  }
  const BOOLEAN built = BuildFilters(hc::kDefaultMode, hc::kDefaultRate);
  if (!built && m_pProblem == nullptr) m_pProblem = "no record holds the filters of mode 1 at 48000 Hz";
  std::memset(m_Input, 0, sizeof(m_Input));
  std::memset(m_Output, 0, sizeof(m_Output));
  std::memset(m_Buffer, 0, sizeof(m_Buffer));
  std::memset(m_Ear, 0, sizeof(m_Ear));
  std::memset(m_TransformOut, 0, sizeof(m_TransformOut));
  std::memset(m_TailInput, 0, sizeof(m_TailInput));
  m_Fill = 0;
  m_bPending = 0;
  return parsed && built;
}

VOID CHeadphoneConvolver::SelectRecord(LONG mode, ULONG rate) {
  m_RequestedMode = mode;
  m_RequestedRate = static_cast<LONG>(rate);
  // Last, so that a pass that sees it also sees the request.
  m_bPending = 1;
}

// The first match wins, and a record with rate -1 fits any requested rate. The answer is -1 when
// nothing fits.
LONG CHeadphoneConvolver::FindRecord(LONG mode, LONG rate) const {
  for (ULONG i = 0; i < hc::kRecords; ++i) {
    if (m_pRecord[i] != nullptr && m_RecordKind[i] == mode && (m_RecordRate[i] == rate || m_RecordRate[i] == -1)) {
      return static_cast<LONG>(i);
    }
  }
  return -1;
}

// The transform is not done in place, so the result is copied back; data must hold as many
// elements as m_TransformOut.
VOID CHeadphoneConvolver::Transform(Complex* data) {
  DspFftForwardF(m_pFft, data, m_TransformOut, nullptr);
  std::memcpy(data, m_TransformOut, sizeof(m_TransformOut));
}

VOID CHeadphoneConvolver::DecodePartition(CCoefficientReader* reader, float scale, Complex* spectrum, ULONG stride) {
  float taps[hc::kBlock];
  reader->ReadBlock(scale, taps);
  // Only the first half of the 1024-point frame holds taps, so each tap is just multiplied by the
  // twist. The empty second half is what leaves room for 512 valid output samples per block.
  for (ULONG n = 0; n < hc::kBlock; ++n) {
    const float h = taps[n] * kFilterTwistScale;
    m_Buffer[n].re = h * m_Twist[hc::kBlock - n];
    m_Buffer[n].im = h * m_Twist[n];
  }
  Transform(m_Buffer);
  // The stride spreads one spectrum over an array indexed by bin first, so that the accumulate
  // loops find all partitions and ears of a bin side by side.
  for (ULONG k = 0; k < hc::kBlock; ++k) spectrum[k * stride] = m_Buffer[k];
}

BOOLEAN CHeadphoneConvolver::BuildFilters(LONG mode, LONG rate) {
  const LONG index = FindRecord(mode, rate);
  // Both failures return before any filter or setting changes, so a request that matches no record
  // leaves the current set working.
  if (index < 0) return FALSE;
  ULONG length;
  std::memcpy(&length, m_pRecord[index] + coefficient_file::kLengthAt, sizeof(length));
  CCoefficientReader reader(m_pRecord[index], length);
  CoefficientRecordHeader header;
  if (!NT_SUCCESS(reader.ParseHeader(&header))) return FALSE;
  m_Kind = header.Kind;
  std::memcpy(m_TailGain, header.TailGain, sizeof(m_TailGain));
  std::memcpy(m_Matrix, header.MixMatrix, sizeof(m_Matrix));
  // ScaleBits of 16 gives 2^-15, or 1/32768.
  const float scale = static_cast<float>(std::ldexp(1.0, -(header.ScaleBits - 1)));

  // Counts for each bin how many tail partitions reach it. Widths of 256 and 100 give bins 0 to 99
  // and 412 to 511 a count of 2 and the rest 1. Both ends of the spectrum are low frequencies, so
  // a narrow width drops the treble. AccumulateTail takes the first partitions up to the count, so
  // widths must not grow from one partition to the next.
  for (ULONG k = 0; k < hc::kBlock; ++k) m_PartitionCount[k] = 0;
  for (ULONG j = 0; j < hc::kTailPartitions; ++j) {
    for (LONG i = 0; i < header.PartitionWidth[j]; ++i) {
      ++m_PartitionCount[i];
      ++m_PartitionCount[hc::kBlock - 1 - i];
    }
  }
  // Widths run to 256 at most, so the two halves never overlap and no bin
  // counts more than the twelve partitions.

  const ULONG tailStride = hc::kTailPartitions * hc::kEars;
  if (header.Flags & coefficient_file::kFlagTail) {
    // The reader is given no position, so the nesting of these loops and tail before heads are the
    // order in which the record's blocks are consumed.
    for (ULONG e = 0; e < hc::kEars; ++e) {
      for (ULONG j = 0; j < hc::kTailPartitions; ++j) DecodePartition(&reader, scale, &m_Tail[0][j][e], tailStride);
    }
  } else {
    std::memset(m_Tail, 0, sizeof(m_Tail));
    std::memset(m_TailDelay, 0, sizeof(m_TailDelay));
  }
  const ULONG headStride = hc::kHeadPartitions * hc::kEars;
  for (ULONG c = 0; c < hc::kChannels; ++c) {
    if (header.Flags & coefficient_file::kHeadMask[c]) {
      for (ULONG e = 0; e < hc::kEars; ++e) {
        for (ULONG p = 0; p < hc::kHeadPartitions; ++p) DecodePartition(&reader, scale, &m_Head[c][0][p][e], headStride);
      }
    } else {
      // A channel without a filter gets silence, and its old spectra go too, since they would
      // otherwise still feed the tail.
      std::memset(m_Head[c], 0, sizeof(m_Head[c]));
      std::memset(m_HeadDelay[c], 0, sizeof(m_HeadDelay[c]));
    }
  }
  return TRUE;
}

VOID CHeadphoneConvolver::Process(float* const* in, float* const* out, ULONG frames) {
  if (m_pParams == nullptr || in == nullptr || out == nullptr) return;
  const LONG speakerType = m_pParams->speakerType;
  // Returning here leaves the output planes as they were.
  if ((speakerType == static_cast<LONG>(hc::kHeadphoneSpeakers) && m_pParams->headphoneVirtualizer == 0) ||
      (speakerType == static_cast<LONG>(hc::kStereoSpeakers) && m_pParams->stereoVirtualizer == 0)) {
    return;
  }
  // Blocks that do not tile the 512-frame partition would run past it.
  if (frames == 0 || frames > hc::kBlock || hc::kBlock % frames != 0) return;
  const float outputScale = m_pParams->downmixBoost ? kBoostedOutputScale : kOutputScale;
  if (m_bPending) {
    // Init empties the histories, so that nothing heard through the old filters runs into the new
    // ones. Its default filters remain if the requested ones are not found.
    Init();  // clears the request
    BuildFilters(m_RequestedMode, m_RequestedRate);
  }
  const BOOLEAN withLfe = speakerType == static_cast<LONG>(hc::kHeadphoneSpeakers);
  for (ULONG t = 0; t < frames; ++t) {
    // For other speaker types plane 5 is not read at all.
    const float lfe = withLfe ? in[kLfePlane][t] : 0.0f;
    float* frame = m_Input[m_Fill + t];
    for (ULONG c = 0; c < hc::kChannels; ++c) {
      float v = in[kEnginePlaneOfChannel[c]][t];
      // Channels 0 and 2 are left and right, so the LFE goes to both at full level.
      if (c == 0 || c == 2) v += lfe;
      frame[c] = v * kInputScale;
    }
  }
  m_Fill += frames;
  if (m_Fill == hc::kBlock) {
    ProcessBlock();
    m_Fill = 0;
  }
  // Read after m_Fill has moved on, which sets the delay to 512 minus the block size: with steady
  // blocks of 128, the fourth call completes the input and at once plays slots 0 to 127, 384
  // samples late. Blocks of 512 add no delay.
  for (ULONG t = 0; t < frames; ++t) {
    out[0][t] = outputScale * m_Output[m_Fill + t][0];
    out[1][t] = outputScale * m_Output[m_Fill + t][1];
  }
}

VOID CHeadphoneConvolver::ProcessBlock() {
  // These records carry only a gain matrix: each ear is a weighted sum of the five channels, with
  // no transform.
  if (coefficient_file::IsPlainMixKind(m_Kind)) {
    for (ULONG t = 0; t < hc::kBlock; ++t) {
      for (ULONG e = 0; e < hc::kEars; ++e) {
        float sum = 0.0f;
        for (ULONG c = 0; c < hc::kChannels; ++c) sum += m_Matrix[c][e] * m_Input[t][c];
        m_Output[t][e] = sum;
      }
    }
    return;
  }
  for (ULONG c = 0; c < hc::kChannels; ++c) {
    for (ULONG n = 0; n < hc::kBlock; ++n) {
      // (previous + j current) times the twist.
      const float a = m_Previous[c][n];
      const float b = m_Input[n][c];
      const float tc = m_Twist[hc::kBlock - n];
      const float ts = m_Twist[n];
      m_Buffer[n].re = a * tc - b * ts;
      m_Buffer[n].im = a * ts + b * tc;
      m_Previous[c][n] = b;
    }
    Transform(m_Buffer);
    // Channel 0 must come first, because it flips the delay slot and clears the sums the other
    // channels add to.
    AccumulateHead(c);
  }
  AccumulateTail();
  for (ULONG e = 0; e < hc::kEars; ++e) {
    // The sums hold conjugated products, so a forward transform gives the conjugate of the inverse
    // one and no second transform is needed.
    Transform(m_Ear[e]);
    for (ULONG n = 0; n < hc::kBlock; ++n) {
      const Complex u = m_Ear[e][n];
      // Undoes the twist and the conjugation and keeps the imaginary part, the newer half of the
      // frame. The real part is the half spoiled by wrap-around and is dropped.
      m_Output[n][e] = -(u.im * m_Twist[hc::kBlock - n] + u.re * m_Twist[n]);
    }
  }
}

namespace {
// conj(a * b)
inline void AddConjProduct(DspComplexF* acc, const DspComplexF& a, const DspComplexF& b) {
  acc->re += a.re * b.re - a.im * b.im;
  acc->im -= a.re * b.im + a.im * b.re;
}
}  // namespace

VOID CHeadphoneConvolver::AccumulateHead(ULONG channel) {
  if (channel == 0) {
    m_HeadSlot ^= 1;
    std::memset(m_Ear, 0, sizeof(m_Ear));
    std::memset(m_TailInput, 0, sizeof(m_TailInput));
  }
  const ULONG slot = m_HeadSlot;
  const ULONG other = slot ^ 1;
  const float gain = m_TailGain[channel];
  for (ULONG k = 0; k < hc::kBlock; ++k) {
    Complex* delay = m_HeadDelay[channel][k];
    // After the flip this slot still holds the spectrum of two blocks ago. It must go to the tail
    // before being overwritten: the two head partitions cover taps 0 to 1023, so the tail starts
    // at tap 1024.
    m_TailInput[k].re += gain * delay[slot].re;
    m_TailInput[k].im += gain * delay[slot].im;
    delay[slot] = m_Buffer[k];
    for (ULONG e = 0; e < hc::kEars; ++e) {
      AddConjProduct(&m_Ear[e][k], m_Head[channel][k][0][e], m_Buffer[k]);
      AddConjProduct(&m_Ear[e][k], m_Head[channel][k][1][e], delay[other]);
    }
  }
}

VOID CHeadphoneConvolver::AccumulateTail() {
  // The slot steps down, so walking up from it goes from newest to oldest. From slot 0 it moves to
  // 11, and the loop then reads 11, 0, 1 and so on, pairing partition j with the input j blocks
  // back.
  m_TailSlot = m_TailSlot == 0 ? hc::kTailPartitions - 1 : m_TailSlot - 1;
  for (ULONG k = 0; k < hc::kBlock; ++k) {
    m_TailDelay[k][m_TailSlot] = m_TailInput[k];
    const LONG count = m_PartitionCount[k];
    ULONG s = m_TailSlot;
    for (LONG j = 0; j < count; ++j) {
      for (ULONG e = 0; e < hc::kEars; ++e) AddConjProduct(&m_Ear[e][k], m_Tail[k][j][e], m_TailDelay[k][s]);
      if (++s == hc::kTailPartitions) s = 0;
    }
  }
}

// --- The chain's module ---------------------------------------------------------------

namespace {

class CHeadphoneConvolverModule final : public CPooledOutputModule {
 public:
  CHeadphoneConvolverModule(CCoefficientTable* table, CEngineContext* engine) : m_Convolver(table, engine) {}
  BOOLEAN Init() { return m_Convolver.Init(); }
  const CHeadphoneConvolver& Convolver() const { return m_Convolver; }
  ULONG Process(float* const* in, float* const* out, ULONG frames) override {
    m_Convolver.Process(in, out, frames);
    return frames;
  }
  VOID Apply(const OutputModuleSetting& s) override {
    if (s.what == kOutputSettingRearm) m_Convolver.Init();
    // Takes effect at the next Process call that gets past its early returns.
    if (s.what == kOutputSettingRecord) m_Convolver.SelectRecord(s.value, s.rate);
  }

 private:
  alignas(16) CHeadphoneConvolver m_Convolver;
};

}  // namespace

IOutputModule* CreateHeadphoneConvolverModule(const OutputModuleSetup& setup) {
  CHeadphoneConvolverModule* convolver = new CHeadphoneConvolverModule(setup.table, setup.engine);
  if (convolver == nullptr) return nullptr;
  if (!convolver->Init()) {
    // The reference points into the module, so the messages must be printed before the delete. A
    // negative record number means the failure belongs to no single record.
    const CHeadphoneConvolver& c = convolver->Convolver();
    if (c.ProblemRecord() >= 0) {
      DbgPrint("CHeadphoneConvolver: record %ld of the coefficient file is damaged, %s\n", c.ProblemRecord(),
               c.Problem());
    } else {
      DbgPrint("CHeadphoneConvolver: %s\n", c.Problem());
    }
    delete convolver;
    return nullptr;
  }
  return convolver;
}
