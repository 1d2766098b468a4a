// What the product's installation puts into a device's Settings before its
// driver first starts, and the values a user gives with --setting.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace plat {
class Registry;
}
namespace sim::families {
struct ChipProfile;
}

namespace host {

// The installation data turns the S/PDIF output on for the chips that have
// the jack ("DisableSpdifOut" = 0, which the driver's default leaves off); a
// value already there (a user's, a saved one) stays. Then each given value
// is written, so a user chooses another default. `settingsKey` is the
// device's "Settings" key; `profile` is null for a model that is no chip.
void InstallDeviceSettings(plat::Registry& registry, const std::u16string& settingsKey,
                           const sim::families::ChipProfile* profile,
                           const std::vector<std::pair<std::string, uint32_t>>& given);

}  // namespace host
