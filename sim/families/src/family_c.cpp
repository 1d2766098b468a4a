// Family C: configurations of 113 (render only), 199 or 228 bytes; register
// 26 chooses the model, registers are addressed through wValue.
#include "families_internal.h"

namespace sim::families {

std::vector<ChipProfile> ProfilesC() {
  ChipProfile base;
  base.family = 'C';
  base.totalLength = 228;
  base.renderRates = {44100, 48000};
  base.captureChannels = 1;
  base.captureRates = {44100, 48000};
  base.encoding = RegisterEncoding::ValueWindow;
  base.registerCount = 29;
  base.registers = {{12, 0x98}, {22, 0x0D}, {27, 0x20}};
  base.spdifOut = true;
  base.units = {Feature(9, StereoVolumeMute()), Feature(13, {{kVolume, 0}, {kMute, 0}}),
                Feature(10, {{kAgc, 0}, {kVolume, 0}}), Selector(8, 2)};
  // The master is unit 9, in 38 steps of 0.75 dB from 0 down to -27.75 dB:
  // the levels of the driver's volume table, whose values lie just past a
  // step (0xFFF0 plays at 0 dB, 0xFF3F at -0.75 dB, ..., 0xE43F at -27.75 dB).
  base.masterUnit = 9;
  base.masterRange = {-37 * 0xC0, 0, 0xC0};
  struct V {
    const char* name;
    uint16_t length;
    uint8_t r26;
  } variants[] = {{"223", 228, 0x10}, {"219", 199, 0x18}, {"21C", 113, 0x06}, {"218", 228, 0x04}};
  std::vector<ChipProfile> out;
  for (const V& v : variants) {
    ChipProfile p = Variant(base, v.name,
                            std::string("family C, model 0x") + v.name + ", " + std::to_string(v.length) +
                                "-byte configuration");
    p.totalLength = v.length;
    if (v.length == 113) p.capture = false;
    p.registers[26] = v.r26;
    out.push_back(p);
  }
  // A product string 0x50 that is not family G's leaves the length to decide.
  ChipProfile other =
      Variant(out.front(), "223-string50", "family C, model 0x223, with a string 0x50 of another product");
  other.string50 = u"8581B USB Audio";
  out.push_back(other);
  return out;
}

}  // namespace sim::families
