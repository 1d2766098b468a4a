#include "sim/device_catalog.h"

#include <cctype>

#include "sim/uac1_device.h"

namespace sim {

const std::vector<DeviceModelEntry>& DeviceModels() {
  static const std::vector<DeviceModelEntry> table = {
      {"generic-uac1", "", "USB Audio Class 1.0 speaker and microphone, 16-bit stereo, 44.1/48 kHz",
       [] { return std::make_unique<GenericUac1Device>(); }},
  };
  return table;
}

std::unique_ptr<DeviceModel> CreateDeviceModel(const std::string& name) {
  for (const DeviceModelEntry& e : DeviceModels())
    if (e.name == name) return e.create();
  return nullptr;
}

std::unique_ptr<DeviceModel> CreateDeviceModelForFamily(const std::string& family) {
  if (family.size() != 1) return nullptr;
  const char want = char(std::toupper(static_cast<unsigned char>(family[0])));
  for (const DeviceModelEntry& e : DeviceModels())
    if (e.family.size() == 1 && e.family[0] == want) return e.create();
  return nullptr;
}

}  // namespace sim
