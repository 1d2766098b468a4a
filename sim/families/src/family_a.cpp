// Family A: the 8-channel chip, known by a configuration of 119 (render
// only) or 315 bytes; register 9 gives the suffix letters.
#include "families_internal.h"

namespace sim::families {

std::vector<ChipProfile> ProfilesA() {
  ChipProfile base;
  base.family = 'A';
  base.totalLength = 315;
  base.hid = true;
  base.renderChannels = {8};
  base.renderRates = {44100, 48000};
  base.captureRates = {44100, 48000};
  base.string32 = u"USB Sound";  // present, matching no string-identified family
  base.encoding = RegisterEncoding::IndexRead;
  base.units = {Feature(13, {{kVolume, 0}, {kMute, 0}}),
                Feature(9, StereoVolumeMute()),
                Feature(11, StereoVolumeMute()),
                Feature(8, {{kAgc, 0}, {kVolume, 1}, {kVolume, 2}}),
                Feature(15, StereoVolume()),
                Feature(2, StereoVolume()),
                Selector(7, 4)};
  base.analogInputs = {1, 2};  // microphone, line in; 3 is S/PDIF in, 4 the playback mix
  struct V {
    const char* name;
    uint8_t r9;
  } variants[] = {{"F", 0x01}, {"L", 0x11}, {"F+", 0x02}, {"L+", 0x12}, {"FD", 0x00}, {"LD", 0x10}};
  std::vector<ChipProfile> out;
  for (const V& v : variants) {
    ChipProfile p =
        Variant(base, v.name, std::string("family A, register 9 = ") + std::to_string(v.r9) + ", render and capture");
    p.registers = {{9, v.r9}};
    out.push_back(p);
  }
  ChipProfile renderOnly =
      Variant(base, "render-only", "family A, render only (119-byte configuration), register 9 = 0x11");
  renderOnly.totalLength = 119;
  renderOnly.capture = false;
  renderOnly.hid = false;
  renderOnly.string32.reset();
  renderOnly.registers = {{9, 0x11}};
  out.push_back(renderOnly);
  return out;
}

}  // namespace sim::families
