/*
 * Decodes one record strictly from front to back. ParseHeader must come first: it sets the
 * record's bounds, keeps the width limit and leaves the reader at the value stream. ReadBlock then
 * takes its groups through ReadGroup, which draws on ReadBits, and all bytes come through
 * ReadByte. Nothing can be skipped or reread, because a group's place depends on the widths of
 * those before it.
 */
#include "coefficientrecord.h"

namespace cf = coefficient_file;

namespace {
// Q14 words cover -2 to just under 2: 16384 becomes 1.0, 8192 becomes 0.5.
constexpr float kQ14 = 1.0f / 16384.0f;
}

CCoefficientReader::CCoefficientReader(const UCHAR* record, ULONG available)
    : m_pNext(record), m_Available(available), m_Left(available), m_Current(0), m_Unconsumed(0),
      m_WidthLimit(0) {}

// Two limits apply, the record's own length and the bytes the caller holds; once either is used up
// the pointer stands still.
UCHAR CCoefficientReader::ReadByte() {
  if (m_Left == 0 || m_Available == 0) return 0;
  --m_Left;
  --m_Available;
  return *m_pNext++;
}

// The fields are stored before they are checked, so after a refusal the header holds values that
// must not be used.
NTSTATUS CCoefficientReader::ParseHeader(CoefficientRecordHeader* header) {
  m_pProblem = nullptr;
  const UCHAR format = ReadByte();
  m_Left = 4;
  ULONG length = 0;
  // The length is little-endian and counts from the format byte, so five of its bytes are gone
  // once it is read.
  for (ULONG i = 0; i < 4; ++i) length |= static_cast<ULONG>(ReadByte()) << (8 * i);
  // The record's own length bounds every later read, within what the caller holds.
  m_Left = length >= 5 ? length - 5 : 0;
  auto byte = [this] { return ReadByte(); };
  auto word = [this] {
    const ULONG lo = ReadByte();
    return static_cast<SHORT>(lo | (static_cast<ULONG>(ReadByte()) << 8));
  };
  word();  // bytes 5 and 6, 7 and 8: not used
  byte();
  byte();
  header->Kind = static_cast<int8_t>(byte());
  const LONG rate = cf::RateOfCode(byte());
  header->Rate = rate;
  header->Flags = byte();
  header->WidthLimit = static_cast<int8_t>(byte());
  header->ScaleBits = static_cast<int8_t>(byte());
  for (ULONG c = 0; c < cf::kChannels; ++c) header->TailGain[c] = word() * kQ14;
  BOOLEAN widthsValid = TRUE;
  for (ULONG j = 0; j < cf::kTailPartitions; ++j) {
    header->PartitionWidth[j] = word();
    if (header->PartitionWidth[j] < 0 || header->PartitionWidth[j] > static_cast<LONG>(cf::kMaxPartitionWidth)) {
      widthsValid = FALSE;
    }
  }
  for (ULONG c = 0; c < cf::kChannels; ++c) {
    for (ULONG e = 0; e < cf::kEars; ++e) header->MixMatrix[c][e] = word() * kQ14;
  }
  byte();  // byte 68: not used
  // Stored minus one: -1 means no label, 47 the longest at 48 bytes.
  const LONG labelMinusOne = static_cast<int8_t>(byte());
  // Out-of-range widths would push the per-bin partition counts past the
  // filter's twelve partitions and its 512 bins; W and B outside their
  // ranges give shifts the bit reader cannot make.
  // The first check that fails names the damage, for the one line that says
  // why the virtualiser stays off.
  const struct {
    BOOLEAN failed;
    PCSTR what;
  } checks[] = {
      {format != cf::kFormat, "its format byte is not 2"},
      {rate == 0, "its rate code names no rate"},
      {!widthsValid, "a tail partition's width is outside 0 to 256 bins"},
      {header->WidthLimit < 0 || header->WidthLimit > cf::kMaxBits, "its width limit W is outside 0 to 31 bits"},
      {header->ScaleBits < 1 || header->ScaleBits > cf::kMaxBits, "its scale B is outside 1 to 31 bits"},
      {labelMinusOne < -1 || labelMinusOne >= cf::kMaxLabelBytes, "its label is longer than 48 bytes"},
  };
  for (const auto& check : checks) {
    if (check.failed) {
      m_pProblem = check.what;
      return STATUS_INVALID_PARAMETER;
    }
  }
  for (LONG i = 0; i <= labelMinusOne; ++i) byte();
  m_WidthLimit = header->WidthLimit;
  // The value stream starts on a whole byte, so the first ReadBits has to load a fresh one.
  m_Unconsumed = 0;
  return STATUS_SUCCESS;
}

// Bits are taken from the low end of each byte. With 0xB3 next, 5 bits give 10011 = 19; the sign
// bit is 16, so the result is (19 ^ 16) - 16 = -13.
LONG CCoefficientReader::ReadBits(ULONG n) {
  if (n == 0) return 0;
  const ULONG total = n;
  ULONGLONG result = 0;
  ULONG gathered = 0;
  while (n >= m_Unconsumed) {
    result |= static_cast<ULONGLONG>(m_Current >> (8 - m_Unconsumed)) << gathered;
    gathered += m_Unconsumed;
    n -= m_Unconsumed;
    m_Current = ReadByte();
    m_Unconsumed = 8;
    // The next byte is already loaded when a read ends on a byte boundary.
    if (n == 0) break;
  }
  if (n > 0) {
    const ULONG consumed = 8 - m_Unconsumed;
    result |= static_cast<ULONGLONG>((m_Current >> consumed) & ((1u << n) - 1)) << gathered;
    m_Unconsumed -= n;
  }
  const ULONGLONG sign = 1ull << (total - 1);
  const ULONGLONG value = result & ((sign << 1) - 1);
  return static_cast<LONG>(static_cast<LONGLONG>(value ^ sign) - static_cast<LONGLONG>(sign));
}

VOID CCoefficientReader::ReadGroup(float scale, float values[cf::kGroupValues]) {
  // ReadBits extends the sign, so the mask restores the unsigned exponent: -13 becomes 19 again.
  const LONG exponent = static_cast<LONG>(static_cast<ULONG>(ReadBits(cf::kExponentBits)) & 0x1F);
  LONG width = exponent;
  LONG shift = 0;
  // Above the limit only the top bits are stored and the shift restores the size: with limit 12
  // and exponent 15, a stored 100 stands for 800. Exponent 0 reads no value bits and gives 16
  // zeros.
  if (exponent > m_WidthLimit) {
    width = m_WidthLimit;
    shift = exponent - m_WidthLimit;
  }
  for (ULONG i = 0; i < cf::kGroupValues; ++i) {
    const LONGLONG v = static_cast<LONGLONG>(ReadBits(static_cast<ULONG>(width))) * (1ll << shift);
    // Scaled in double because values can need more than the 24 bits a float holds.
    values[i] = static_cast<float>(static_cast<double>(v) * scale);
  }
}

VOID CCoefficientReader::ReadBlock(float scale, float* values) {
  for (ULONG g = 0; g < cf::kPartitionTaps / cf::kGroupValues; ++g) ReadGroup(scale, values + g * cf::kGroupValues);
}
