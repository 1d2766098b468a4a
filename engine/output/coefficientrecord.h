// One descrambled coefficient record as the headphone convolver reads it: the
// header that says for which mode and rate it is made, then a bit stream of
// impulse-response values in 16-value block-floating-point groups.
#pragma once

#include "wdm.h"
#include "coefficientformat.h"

struct CoefficientRecordHeader {
  LONG Kind;
  LONG Rate;  // Hz, or -1 for any rate
  UCHAR Flags;
  LONG WidthLimit;  // W: bits stored per value at most
  LONG ScaleBits;   // B: values are divided by 2^(B - 1)
  float TailGain[coefficient_file::kChannels];
  LONG PartitionWidth[coefficient_file::kTailPartitions];
  float MixMatrix[coefficient_file::kChannels][coefficient_file::kEars];
};

// Reads a record from its first byte. Bytes past the record's length read as
// 0, so a short record yields zeros, never bytes beyond it.
class CCoefficientReader {
 public:
  CCoefficientReader(const UCHAR* record, ULONG available);

  // STATUS_SUCCESS with the reader at the value stream, or
  // STATUS_INVALID_PARAMETER for a record outside the format's limits (format,
  // rate code, W, B, partition widths, label length).
  NTSTATUS ParseHeader(CoefficientRecordHeader* header);
  // After a refused header: which limit it broke, in words.
  PCSTR Problem() const { return m_pProblem; }
  // The next n bits (0..32), sign-extended; 0 for n = 0.
  LONG ReadBits(ULONG n);
  // One group: a 5-bit exponent and 16 values, each times `scale`.
  VOID ReadGroup(float scale, float values[coefficient_file::kGroupValues]);
  // 512 values of one partition.
  VOID ReadBlock(float scale, float* values);

 private:
  UCHAR ReadByte();

  const UCHAR* m_pNext;
  ULONG m_Available;  // bytes the caller's block holds from m_pNext
  ULONG m_Left;       // bytes of the record not yet read
  ULONG m_Current;
  ULONG m_Unconsumed;
  LONG m_WidthLimit;
  PCSTR m_pProblem = nullptr;
};
