// Family F: string 0x32 begins 0x000A 0x0021 0x0059 or 0x000D 0x0006 0x0050;
// register 9 bits 0, 1, 5 and 6 give the model.
#include "families_internal.h"

namespace sim::families {

// Returns ten profiles copied from one base: nine from a table of register 9 values, then one that
// only renders. The table also picks which of two string 0x32 openings a profile carries, while
// the units and render channel counts stay the same in all ten.
std::vector<ChipProfile> ProfilesF() {
  ChipProfile base;
  base.family = 'F';
  base.totalLength = 338;
  base.hid = true;
  base.renderChannels = {8, 2, 4, 6};
  base.string32 = std::u16string{0x000A, 0x0021, 0x0059, u'F'};
  base.encoding = RegisterEncoding::IndexRead;
  base.spdifOut = true;
  const std::vector<UnitControl> master = EightVolumesMute();
  base.units = {Feature(13, master),         Feature(9, StereoVolumeMute()), Feature(11, StereoVolumeMute()),
                Feature(14, StereoVolumeMute()), Feature(8, StereoVolume()), Feature(15, StereoVolume()),
                Feature(16, StereoVolume()), Feature(2, StereoVolume()),     Selector(7, 4)};
  struct V {
    const char* name;
    uint8_t r9;
    // True swaps the base's string 0x32 for the second opening. 7611 and 7611-b share register 9 =
    // 0x01, so apart from their labels only this tells them apart.
    bool secondString;
  } variants[] = {{"7611", 0x01, false}, {"7607", 0x03, false}, {"7609", 0x21, false}, {"7605", 0x23, false},
                  {"7610", 0x41, false}, {"7606", 0x43, false}, {"7612", 0x62, false}, {"none", 0x00, false},
                  {"7611-b", 0x01, true}};
  std::vector<ChipProfile> out;
  for (const V& v : variants) {
    ChipProfile p = Variant(base, v.name, std::string("family F, variant ") + v.name);
    p.registers = {{9, v.r9}};
    if (v.secondString) p.string32 = std::u16string{0x000D, 0x0006, 0x0050, u'F'};
    out.push_back(p);
  }
  // As family E's: control and render interfaces only, the chip renders.
  ChipProfile renderOnly = Variant(base, "render-only", "family F, variant 7611, render only (two interfaces)");
  // The base sets no register 9 itself, so the copy needs its own; string 0x32 keeps the first
  // opening, as in 7611.
  renderOnly.registers = {{9, 0x01}};
  renderOnly.capture = false;
  renderOnly.hid = false;
  out.push_back(renderOnly);
  return out;
}

}  // namespace sim::families
