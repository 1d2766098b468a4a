// One descrambled coefficient record (the input): the header parse, and for
// a record within the format's limits every partition the convolver would
// decode. No read may leave the input, whatever its length field says, and
// a refused header must be one outside the stated limits.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "coefficientformat.h"
#include "coefficientrecord.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace cf = coefficient_file;
  CCoefficientReader reader(data, static_cast<ULONG>(size));
  CoefficientRecordHeader header;
  if (!NT_SUCCESS(reader.ParseHeader(&header))) return 0;
  if (header.WidthLimit < 0 || header.WidthLimit > cf::kMaxBits || header.ScaleBits < 1 ||
      header.ScaleBits > cf::kMaxBits) {
    std::abort();  // accepted outside the limits
  }
  for (LONG w : header.PartitionWidth) {
    if (w < 0 || w > static_cast<LONG>(cf::kMaxPartitionWidth)) std::abort();
  }
  ULONG blocks = (header.Flags & cf::kFlagTail) ? cf::kEars * cf::kTailPartitions : 0;
  for (ULONG c = 0; c < cf::kChannels; ++c) {
    if (header.Flags & cf::kHeadMask[c]) blocks += cf::kEars * cf::kHeadPartitions;
  }
  const float scale = 1.0f / static_cast<float>(1u << (header.ScaleBits - 1));
  float values[cf::kPartitionTaps];
  for (ULONG b = 0; b < blocks; ++b) reader.ReadBlock(scale, values);
  return 0;
}
