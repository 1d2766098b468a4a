// Family G: no string 0x32, string 0x50 begins "8581A"; register 23 gives
// one of thirteen variants; a serial EEPROM sits behind registers 64..77.
#include "families_internal.h"

#include <cstdio>
#include <utility>
#include <vector>

namespace sim::families {

std::vector<ChipProfile> ProfilesG() {
  ChipProfile base;
  base.family = 'G';
  base.totalLength = 200;
  base.renderRates = {8000, 44100, 48000};
  base.captureRates = {8000, 44100, 48000};  // variant 7413 records at 8000 Hz
  base.string50 = u"8581A USB Audio";
  base.encoding = RegisterEncoding::ValueWindow;
  base.registerCount = 116;
  base.registers = {{0, 0x01}, {48, 0x24}, {50, 0x04}, {57, 0x49}, {58, 0x40}, {76, 0x00}};
  base.units = {Feature(9, {{kVolume, 1}, {kVolume, 2}, {kMute, 0}, {kLoudness, 0}}),
                Feature(13, StereoVolumeMute()),
                Feature(10, StereoVolume()),
                Feature(14, StereoVolumeMute()),
                Feature(11, StereoVolume()),
                Selector(8, 3)};
  base.masterUnit = 9;  // before the monitor paths join the output
  // The EEPROM starts with the signature "KT".
  base.eeprom.assign(256, 0x00);
  base.eeprom[0] = 'K';
  base.eeprom[1] = 'T';
  struct V {
    const char* name;
    uint8_t r23;
  } variants[] = {{"7404", 0x00},      {"7405", 0x03}, {"7416", 0x02}, {"7406", 0x04},      {"7406-1", 0x05},
                  {"7407", 0x07},      {"7407-8", 0x08}, {"7427", 0x09}, {"7412", 0x0A},    {"7412-C", 0x0C},
                  {"7413", 0x0D},      {"7414", 0x10}, {"7409", 0x14}, {"7410", 0x18},      {"7411", 0x1F},
                  {"7421", 0x1C}};
  std::vector<ChipProfile> out;
  for (const V& v : variants) {
    char text[64];
    std::snprintf(text, sizeof text, "family G, register 23 = 0x%02X", v.r23);
    ChipProfile p = Variant(base, v.name, text);
    p.registers[23] = v.r23;
    // The variants with an S/PDIF output jack.
    const std::string name = v.name;
    p.spdifOut = name == "7404" || name == "7406" || name == "7406-1" || name == "7414";
    out.push_back(p);
  }
  // Register 24 gives the monitor paths: all four bits, the microphone's
  // (unit 13) and line in's (unit 14); bits 1 to 3, line in's alone.
  const struct {
    const char* name;
    uint8_t r24;
    std::vector<uint8_t> units;
  } monitors[] = {{"7405-monitors", 0x0F, {13, 14}}, {"7405-line-monitor", 0x0E, {14}}};
  for (const auto& m : monitors) {
    char text[64];
    std::snprintf(text, sizeof text, "family G, register 23 = 0x03, register 24 = 0x%02X", m.r24);
    ChipProfile p = Variant(base, m.name, text);
    p.registers[23] = 0x03;
    p.registers[24] = m.r24;
    p.monitorUnits = m.units;
    out.push_back(p);
  }
  ChipProfile captureOnly = Variant(out.front(), "capture-only", "family G, capture only, register 23 = 0x00");
  captureOnly.render = false;
  captureOnly.spdifOut = false;
  captureOnly.totalLength = 108;
  out.push_back(captureOnly);
  return out;
}

}  // namespace sim::families
