// Layout of the INI data sources, shared by the importer and the tool that
// writes the data file, so both agree on the scrambling and the marker.
#pragma once

#include <cstdint>

namespace kt540ini {

// Every byte of the marker, the length digits and the text in the data file
// is XORed with this one byte. It hides the text from casual reading only.
constexpr uint8_t kScrambleKey = 0xA5;

// "IniLength=" + 10 decimal digits + a line end, then the text.
constexpr char kMarker[] = "IniLength=";
constexpr int kMarkerLength = 10;
constexpr int kLengthDigits = 10;
constexpr int kTextOffset = kMarkerLength + kLengthDigits + 2;

}  // namespace kt540ini
