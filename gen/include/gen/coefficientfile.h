// The project's own coefficient data file for the headphone and speaker
// virtualiser: 13 records of head responses from a spherical-head model with
// its interaural time and level differences, synthetic diffuse tails with a
// stated decay, and two plain mix matrices. Deterministic: the same bytes
// every run.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kt540gen {

// One record as the generator puts it in. `blocks` are the 512-value
// partitions in stream order (tail: ear 0 partitions 0..11, ear 1; then per
// present channel ear 0 partitions 0 and 1, ear 1), holding the values the
// driver decodes: already quantised to the record's format.
struct CoefficientRecord {
  int8_t kind = 0;
  uint8_t rateCode = 0;
  uint8_t flags = 0;
  int8_t widthLimit = 16;  // W
  int8_t scaleBits = 21;   // B
  std::array<int16_t, 5> tailGain{};    // Q14
  std::array<int16_t, 12> partitionWidth{};
  std::array<int16_t, 10> mixMatrix{};  // Q14, (left ear, right ear) per channel
  std::string label;                    // at most 48 bytes
  std::vector<std::vector<double>> blocks;
};

// The 13 records of the shipped file, in file order.
std::vector<CoefficientRecord> DesignCoefficientRecords();

// Rounds every value of the record's blocks to what its format stores.
void QuantiseRecord(CoefficientRecord* record);

// A record's bytes as the driver holds them after descrambling (header,
// label, value stream); the length field is filled in.
std::vector<uint8_t> EncodeRecord(const CoefficientRecord& record);

// The whole file: filler up to the records' offset, then every record,
// scrambled with the driver's key.
std::vector<uint8_t> BuildCoefficientFile(const std::vector<CoefficientRecord>& records);
std::vector<uint8_t> BuildCoefficientFile();

}  // namespace kt540gen
