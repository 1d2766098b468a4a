/*
 * Fills a device's settings key, creating it if needed, with the S/PDIF default first and the
 * given values after it, so that a given value wins.
 */
#include "install.h"

#include "registry.h"
#include "sim/families/chip_device.h"

namespace host {

namespace {

// The number is stored as four bytes, low byte first: 0x00000102 goes in as 02 01 00 00.
void SetValue(plat::Registry& registry, const std::u16string& key, const std::u16string& name, uint32_t value) {
  const std::vector<UCHAR> bytes = {UCHAR(value), UCHAR(value >> 8), UCHAR(value >> 16), UCHAR(value >> 24)};
  registry.SetBinary(key, name, bytes);
}

}  // namespace

void InstallDeviceSettings(plat::Registry& registry, const std::u16string& settingsKey,
                           const sim::families::ChipProfile* profile,
                           const std::vector<std::pair<std::string, uint32_t>>& given) {
  if (!registry.KeyExists(settingsKey)) registry.CreateKey(settingsKey);
  if (profile && profile->spdifOut && !registry.GetValue(settingsKey, u"DisableSpdifOut"))
    SetValue(registry, settingsKey, u"DisableSpdifOut", 0);
  for (const auto& [name, value] : given) SetValue(registry, settingsKey, std::u16string(name.begin(), name.end()), value);
}

}  // namespace host
