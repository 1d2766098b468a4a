// The variant tables of each family, one file per family.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "sim/families/chip_device.h"

namespace sim::families {

std::vector<ChipProfile> ProfilesA();
std::vector<ChipProfile> ProfilesB();
std::vector<ChipProfile> ProfilesC();
std::vector<ChipProfile> ProfilesD();
std::vector<ChipProfile> ProfilesE();
std::vector<ChipProfile> ProfilesF();
std::vector<ChipProfile> ProfilesG();

// A feature unit with the given (selector, channel) controls.
inline Unit Feature(uint8_t id, std::vector<UnitControl> controls) { return Unit{id, false, 0, std::move(controls)}; }
inline Unit Selector(uint8_t id, uint8_t inputs) { return Unit{id, true, inputs, {}}; }
inline constexpr uint8_t kMute = 0x01, kVolume = 0x02, kAgc = 0x07, kLoudness = 0x0A;
inline std::vector<UnitControl> StereoVolume() { return {{kVolume, 1}, {kVolume, 2}}; }
inline std::vector<UnitControl> StereoVolumeMute() { return {{kVolume, 1}, {kVolume, 2}, {kMute, 0}}; }
// The master unit of the 8-channel chips: a volume for each channel, one mute.
inline std::vector<UnitControl> EightVolumesMute() {
  std::vector<UnitControl> controls;
  for (uint8_t ch = 1; ch <= 8; ++ch) controls.push_back({kVolume, ch});
  controls.push_back({kMute, 0});
  return controls;
}

// `base` as the variant `name`; the caller sets what else sets it apart.
inline ChipProfile Variant(const ChipProfile& base, std::string name, std::string description) {
  ChipProfile p = base;
  p.variant = std::move(name);
  p.description = std::move(description);
  return p;
}

}  // namespace sim::families
