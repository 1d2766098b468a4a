// Family D: the 116-byte configuration; whether string 0x32 exists and
// register 9 bits 0, 5 and 6 choose the model and suffixes.
#include "families_internal.h"

#include <cstdio>

namespace sim::families {

// Builds one profile for each pairing of string 0x32's presence with a listed register 9 value,
// eight with the string and three without. Each starts as a copy of one render-only base, so
// registers 2 and 3 and the render rates are the same throughout.
std::vector<ChipProfile> ProfilesD() {
  ChipProfile base;
  base.family = 'D';
  base.totalLength = 116;
  base.capture = false;
  base.renderRates = {44100, 48000};
  base.encoding = RegisterEncoding::IndexReadByteWrite;
  base.registers = {{2, 0x10}, {3, 0x20}};
  base.spdifOut = true;
  std::vector<ChipProfile> out;
  for (bool present : {true, false}) {
    const std::vector<uint8_t> r9s = present ? std::vector<uint8_t>{0x01, 0x00, 0x20, 0x21, 0x40, 0x41, 0x61, 0x60}
                                             : std::vector<uint8_t>{0x00, 0x01, 0x20};
    for (uint8_t r9 : r9s) {
      char name[32];
      // The prefix keeps names distinct where both lists hold the same value: 0x20 gives "0x20"
      // with the string and "nostring-0x20" without.
      std::snprintf(name, sizeof name, "%s0x%02X", present ? "" : "nostring-", r9);
      ChipProfile p = Variant(base, name, std::string("family D, register 9 = ") + name +
                                              (present ? ", string 0x32 present" : ""));
      p.registers[9] = r9;
      if (present) {
        p.string32 = u"USB Sound";
        p.units = {Feature(13, {{kVolume, 1}, {kVolume, 2}, {kMute, 0}, {kLoudness, 0}})};
      } else {
        p.units = {Feature(13, StereoVolumeMute())};
      }
      out.push_back(p);
    }
  }
  return out;
}

}  // namespace sim::families
