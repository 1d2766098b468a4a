// Example INI settings data of the project's own making, and the data file
// that carries the same text scrambled behind its "IniLength=" marker.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kt540gen {

// The version the example data states in its "VERSION" section.
constexpr uint32_t kExampleIniVersion = 3;

// A realistic INI text (CR LF line ends): a version, the maker section with
// entries for the simulated devices, and their sections, one with a subkey.
std::string ExampleIniText(uint32_t version = kExampleIniVersion);

// A data file holding `text` scrambled behind the marker, with `before`
// bytes of other data ahead of it and a few behind (deterministic filler).
std::vector<uint8_t> BuildDataFile(std::string_view text, size_t before = 64 * 1024);

// The inverse of BuildDataFile for checks: the text behind the first marker,
// or an empty string when there is none.
std::string ExtractText(const std::vector<uint8_t>& data);

}  // namespace kt540gen
