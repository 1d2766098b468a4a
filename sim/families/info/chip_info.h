// What the driver makes of a family model: the family its detection finds
// and the capability word (model number, suffix letters) the variant's
// registers give. Runs on a machine of its own; for `kt540 info`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace sim::families {

struct ChipIdentity {
  char family = '?';          // 'A'..'G' as detected, '?' for none
  uint32_t capability = 0;    // model number in bits 0..15, suffix letters in 24..31 and 16..23
  int32_t startStatus = 0;    // the adapter's Init status (STATUS_NOT_IMPLEMENTED while the family object is not built)
};

// Null with `error` set for an unknown family letter or variant ("" is the
// family's default variant).
std::optional<ChipIdentity> IdentifyChip(char family, const std::string& variant, std::string* error);

// "model 534 (0x0216), suffix FD"
std::string DescribeCapability(uint32_t capability);
// "family A variant FD: capability 0x46440216, model 534 (0x0216), suffix FD"
std::string FormatChipIdentity(char family, const std::string& variant, const ChipIdentity& identity);

}  // namespace sim::families
