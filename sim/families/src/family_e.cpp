// Family E: string 0x32 begins 0x000B 0x0005 0x0050; registers 9 and 8 give
// the variant (7305 stereo with echo canceller, 7310..7315 multichannel).
#include "families_internal.h"

namespace sim::families {

std::vector<ChipProfile> ProfilesE() {
  ChipProfile base;
  base.family = 'E';
  base.totalLength = 338;
  base.hid = true;
  base.renderChannels = {8, 2, 4, 6};
  base.string32 = std::u16string{0x000B, 0x0005, 0x0050, u'E'};
  base.encoding = RegisterEncoding::IndexRead;
  base.spdifOut = true;
  const std::vector<UnitControl> master = EightVolumesMute();
  base.units = {Feature(13, master),          Feature(9, StereoVolumeMute()), Feature(11, StereoVolumeMute()),
                Feature(8, StereoVolume()),   Feature(15, StereoVolume()),    Feature(2, StereoVolume()),
                Selector(7, 4)};
  struct V {
    const char* name;
    uint8_t r9, r8;
  } variants[] = {{"7310", 0x63, 0x80}, {"7311", 0x63, 0x00}, {"7312", 0x23, 0x80}, {"7313", 0x23, 0x00},
                  {"7314", 0x43, 0x80}, {"7315", 0x43, 0x00}, {"7315-other", 0x03, 0x80}};
  std::vector<ChipProfile> out;
  for (const V& v : variants) {
    ChipProfile p = Variant(base, v.name, std::string("family E, variant ") + v.name + ", multichannel");
    p.registers = {{9, v.r9}, {8, v.r8}};
    out.push_back(p);
  }
  ChipProfile stereo = Variant(base, "7305", "family E, variant 7305, stereo with echo canceller");
  stereo.totalLength = 209;
  stereo.renderChannels = {2};
  stereo.registers = {{9, 0x00}, {8, 0x00}};
  stereo.spdifOut = false;
  stereo.units = {Feature(13, master), Feature(8, StereoVolume()), Selector(7, 4)};
  out.push_back(stereo);
  // The configuration without the capture interface (two interfaces: control
  // and render) is the render-only chip; its register writes still go to
  // the HID interface the descriptor leaves out.
  ChipProfile renderOnly = Variant(base, "render-only", "family E, variant 7310, render only (two interfaces)");
  renderOnly.registers = {{9, 0x63}, {8, 0x80}};
  renderOnly.capture = false;
  renderOnly.hid = false;
  out.push_back(renderOnly);
  return out;
}

}  // namespace sim::families
