// Headphone and stereo-speaker virtualisation: the five main channels, each
// through its own pair of 1024-tap head responses, and a weighted mono mix
// through a shared late tail, convolved in 512-sample partitions in the
// frequency domain, with filters decoded from a coefficient record.
#pragma once

#include "wdm.h"
#include "dspfft.h"
#include "coefficientformat.h"
#include "coefficientrecord.h"
#include "outputmodule.h"

class CEngineContext;
class CEngineParams;
class CCoefficientTable;

namespace headphone_convolver {
inline constexpr ULONG kBlock = 512;  // frames per partition and per transform
inline constexpr ULONG kChannels = coefficient_file::kChannels;
inline constexpr ULONG kEars = coefficient_file::kEars;
inline constexpr ULONG kTailPartitions = coefficient_file::kTailPartitions;
inline constexpr ULONG kHeadPartitions = coefficient_file::kHeadPartitions;
inline constexpr ULONG kRecords = coefficient_file::kRecordCount;
inline constexpr LONG kDefaultMode = 1;
inline constexpr LONG kDefaultRate = 48000;
inline constexpr ULONG kHeadphoneSpeakers = 1;
inline constexpr ULONG kStereoSpeakers = 4;
}  // namespace headphone_convolver

class CHeadphoneConvolver {
 public:
  CHeadphoneConvolver(CCoefficientTable* table, CEngineContext* engine);
  ~CHeadphoneConvolver();
  CHeadphoneConvolver(const CHeadphoneConvolver&) = delete;
  CHeadphoneConvolver& operator=(const CHeadphoneConvolver&) = delete;

  static void* operator new(size_t size) noexcept;
  static void operator delete(void* p) noexcept;

  // 1 when the FFT exists, every record's header parsed and the mode-1,
  // 48000 Hz filters were built; the delay lines and buffers start empty.
  BOOLEAN Init();
  // The next Process rebuilds: Init, then the filters of (mode, rate).
  VOID SelectRecord(LONG mode, ULONG rate);
  // `in` names the engine's planes L, R, back L, back R, C, LFE; the ears go
  // to out[0] and out[1], 512 - frames frames late. `frames` divides 512.
  VOID Process(float* const* in, float* const* out, ULONG frames);
  VOID Release();

  LONG GetKind() const { return m_Kind; }
  // After a failed Init: what stopped it, and the record it lies in (-1 for
  // none); the first damaged record is the one named.
  PCSTR Problem() const { return m_pProblem; }
  LONG ProblemRecord() const { return m_ProblemRecord; }
  // The filters' row of record i: its rate and kind.
  LONG GetRecordRate(ULONG i) const { return m_RecordRate[i]; }
  LONG GetRecordKind(ULONG i) const { return m_RecordKind[i]; }

 private:
  using Complex = DspComplexF;
  LONG FindRecord(LONG mode, LONG rate) const;
  VOID NoteProblem(ULONG record, PCSTR what) {
    if (m_pProblem != nullptr) return;
    m_ProblemRecord = static_cast<LONG>(record);
    m_pProblem = what;
  }
  BOOLEAN BuildFilters(LONG mode, LONG rate);
  // Decodes one partition, twists it as a filter and stores its spectrum.
  VOID DecodePartition(CCoefficientReader* reader, float scale, Complex* spectrum, ULONG stride);
  VOID Transform(Complex* data);  // in place, through the transform output
  VOID ProcessBlock();
  VOID AccumulateHead(ULONG channel);
  VOID AccumulateTail();

  float m_Input[headphone_convolver::kBlock][headphone_convolver::kChannels];
  float m_Output[headphone_convolver::kBlock][headphone_convolver::kEars];
  ULONG m_Fill;
  LONG m_RequestedMode;
  LONG m_RequestedRate;
  volatile LONG m_bPending;
  PUCHAR m_pRecord[headphone_convolver::kRecords];
  CCoefficientTable* m_pTable;
  CEngineParams* m_pParams;
  LONG m_Kind;
  PCSTR m_pProblem = nullptr;
  LONG m_ProblemRecord = -1;
  float m_Previous[headphone_convolver::kChannels][headphone_convolver::kBlock];
  Complex m_Buffer[headphone_convolver::kBlock];
  Complex m_Ear[headphone_convolver::kEars][headphone_convolver::kBlock];
  Complex m_TransformOut[headphone_convolver::kBlock];
  DspFftSpecF* m_pFft;
  // sin(pi m / 1024) / sqrt 2 to six decimals: the twist of index n is
  // t[512 - n] + j t[n], e^(j pi n / 1024) / sqrt 2.
  float m_Twist[headphone_convolver::kBlock + 1];

  // The filters, held per instance so that two devices never share them.
  LONG m_RecordRate[headphone_convolver::kRecords];
  LONG m_RecordKind[headphone_convolver::kRecords];
  Complex m_Head[headphone_convolver::kChannels][headphone_convolver::kBlock][headphone_convolver::kHeadPartitions]
                [headphone_convolver::kEars];
  Complex m_HeadDelay[headphone_convolver::kChannels][headphone_convolver::kBlock][2];
  ULONG m_HeadSlot;
  Complex m_Tail[headphone_convolver::kBlock][headphone_convolver::kTailPartitions][headphone_convolver::kEars];
  Complex m_TailDelay[headphone_convolver::kBlock][headphone_convolver::kTailPartitions];
  ULONG m_TailSlot;
  Complex m_TailInput[headphone_convolver::kBlock];
  LONG m_PartitionCount[headphone_convolver::kBlock];
  float m_TailGain[headphone_convolver::kChannels];
  float m_Matrix[headphone_convolver::kChannels][headphone_convolver::kEars];
};

IOutputModule* CreateHeadphoneConvolverModule(const OutputModuleSetup& setup);
