// The coefficient data file as it lies on disk: where the records start, how
// each byte is scrambled and the fields of a record's header. Plain
// definitions without the kernel's types, so that the project's own generator
// writes exactly what the driver reads.
#pragma once

#include <cstddef>
#include <cstdint>

namespace coefficient_file {

inline constexpr uint32_t kRecordsOffset = 24752;
inline constexpr uint32_t kRecordCount = 13;
inline constexpr uint32_t kHeaderBytes = 11;  // read before a record's length is known

// The project's own key: any 29 printable characters serve, as long as the
// file was scrambled with the same ones.
inline constexpr char kKey[] = "kt540 own coefficient key v1.";
inline constexpr uint32_t kKeyLength = 29;
static_assert(sizeof(kKey) == kKeyLength + 1, "the key has 29 characters");

// The longest record the format can hold: 44 blocks of 512 values at 31 bits
// plus a 5-bit exponent per 16 values, after the largest header. A length
// above it is damage, and would otherwise ask the pool for up to 4 GiB.
inline constexpr uint32_t kMaxRecordBytes = 98304;

// Sixteen runs of the key (464 bytes, a whole number of 16-byte vectors):
// byte i of a block that starts at a run's start and at round r takes the
// mask r + kBlockMasks[i], the key's byte plus the run's place in the block.
inline constexpr size_t kBlockRuns = 16;
inline constexpr size_t kBlockBytes = kBlockRuns * kKeyLength;
struct BlockMasks {
  uint8_t at[kBlockBytes];
};
constexpr BlockMasks MakeBlockMasks() {
  BlockMasks m{};
  for (size_t i = 0; i < kBlockBytes; ++i)
    m.at[i] = static_cast<uint8_t>(static_cast<uint8_t>(kKey[i % kKeyLength]) + i / kKeyLength);
  return m;
}
inline constexpr BlockMasks kBlockMasks = MakeBlockMasks();

// The byte scrambler; its state runs on across every byte of every record.
// Scrambling and descrambling are the same operation.
struct Scrambler {
  uint32_t keyIndex = 0;
  uint8_t round = 0;

  uint8_t Apply(uint8_t x) {
    const uint8_t mask = static_cast<uint8_t>(round + static_cast<uint8_t>(kKey[keyIndex]));
    if (++keyIndex == kKeyLength) {
      keyIndex = 0;
      ++round;
    }
    return static_cast<uint8_t>(x ^ mask);
  }
  // The same byte by byte: up to the next run's start a run of the key at a
  // time, then whole blocks of sixteen runs in one loop the compiler takes in
  // whole vectors, then the rest a run at a time (the byte at a time cost
  // nine instructions a byte, a run at a time about three).
  void Apply(uint8_t* bytes, size_t count) {
    if (keyIndex != 0) {
      const size_t head = count < kKeyLength - keyIndex ? count : kKeyLength - keyIndex;
      ApplyRuns(bytes, head);
      bytes += head;
      count -= head;
    }
    for (; count >= kBlockBytes; bytes += kBlockBytes, count -= kBlockBytes) {
      const uint8_t r = round;
      for (size_t i = 0; i < kBlockBytes; ++i) {
        bytes[i] = static_cast<uint8_t>(bytes[i] ^ static_cast<uint8_t>(r + kBlockMasks.at[i]));
      }
      round = static_cast<uint8_t>(round + kBlockRuns);
    }
    ApplyRuns(bytes, count);
  }
  // The same a run of the key at a time: within a run the masks are the
  // key's bytes plus one round.
  void ApplyRuns(uint8_t* bytes, size_t count) {
    while (count != 0) {
      const size_t left = kKeyLength - keyIndex;
      const size_t run = count < left ? count : left;
      const char* key = kKey + keyIndex;
      const uint8_t r = round;
      for (size_t i = 0; i < run; ++i) {
        bytes[i] = static_cast<uint8_t>(bytes[i] ^ static_cast<uint8_t>(r + static_cast<uint8_t>(key[i])));
      }
      bytes += run;
      count -= run;
      keyIndex += static_cast<uint32_t>(run);
      if (keyIndex == kKeyLength) {
        keyIndex = 0;
        ++round;
      }
    }
  }
};

// Header fields, by byte offset from the record's start.
inline constexpr uint32_t kFormatAt = 0;
inline constexpr uint32_t kLengthAt = 1;
inline constexpr uint32_t kKindAt = 9;
inline constexpr uint32_t kRateCodeAt = 10;
inline constexpr uint32_t kFlagsAt = 11;
inline constexpr uint32_t kWidthLimitAt = 12;
inline constexpr uint32_t kScaleBitsAt = 13;
inline constexpr uint32_t kTailGainsAt = 14;       // 5 x Q14
inline constexpr uint32_t kPartitionWidthsAt = 24; // 12 x int16
inline constexpr uint32_t kMixMatrixAt = 48;       // 10 x Q14
inline constexpr uint32_t kLabelLengthAt = 69;     // label length minus one
inline constexpr uint32_t kLabelAt = 70;

inline constexpr uint8_t kFormat = 2;
inline constexpr uint32_t kChannels = 5;  // left, centre, right, back left, back right
inline constexpr uint32_t kEars = 2;
inline constexpr uint32_t kTailPartitions = 12;
inline constexpr uint32_t kHeadPartitions = 2;
inline constexpr uint32_t kPartitionTaps = 512;
inline constexpr uint32_t kGroupValues = 16;
inline constexpr uint32_t kExponentBits = 5;
inline constexpr uint32_t kMaxPartitionWidth = 256;
inline constexpr int kMaxLabelBytes = 48;
inline constexpr int kMaxBits = 31;

// Flags byte: the tail, then the heads of each channel (left and right share one bit).
inline constexpr uint8_t kFlagTail = 1;
inline constexpr uint8_t kHeadMask[kChannels] = {2, 4, 2, 8, 16};

// Kinds whose records are a plain 5 x 2 mix instead of a convolution.
inline constexpr bool IsPlainMixKind(int kind) { return kind == 0 || kind == 4; }

struct RateCode {
  uint8_t code;
  int32_t rate;  // -1: any rate
};
inline constexpr RateCode kRateCodes[] = {{0, 48000},  {1, 44100},  {2, 32000},  {3, 22050},
                                          {16, 192000}, {17, 96000}, {0xFF, -1}};

// The rate of a code, or 0 for a code the format does not know.
inline constexpr int32_t RateOfCode(uint8_t code) {
  for (const RateCode& r : kRateCodes) {
    if (r.code == code) return r.rate;
  }
  return 0;
}

}  // namespace coefficient_file
