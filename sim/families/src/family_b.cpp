// Family B: the stereo render chip of the 110-byte configuration; register
// 9 bit 0 chooses the model.
#include "families_internal.h"

namespace sim::families {

std::vector<ChipProfile> ProfilesB() {
  ChipProfile base;
  base.family = 'B';
  base.totalLength = 110;
  base.capture = false;
  base.renderRates = {48000};
  base.encoding = RegisterEncoding::IndexReadByteWrite;
  base.registers = {{2, 0x10}, {3, 0x20}};
  base.units = {Feature(13, {{kVolume, 0}, {kMute, 0}})};
  base.spdifOut = true;
  std::vector<ChipProfile> out;
  for (auto [name, r9] : {std::pair{"0211", uint8_t(0x02)}, std::pair{"0212", uint8_t(0x03)}}) {
    ChipProfile p = Variant(base, name, std::string("family B, model ") + name);
    p.registers[9] = r9;
    out.push_back(p);
  }
  return out;
}

}  // namespace sim::families
