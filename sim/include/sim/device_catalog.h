// Device models by name, for the host's --device option and for tests.
// Family models add themselves to the table in device_catalog.cpp.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/device_model.h"

namespace sim {

struct DeviceModelEntry {
  std::string name;         // "generic-uac1"
  std::string family;       // "A".."G", or "" for models of no chip family
  std::string description;  // one line for --help
  std::function<std::unique_ptr<DeviceModel>()> create;
};

const std::vector<DeviceModelEntry>& DeviceModels();
// The model of that name; null when there is none.
std::unique_ptr<DeviceModel> CreateDeviceModel(const std::string& name);
// The default model of a family letter (case-insensitive); null when none.
std::unique_ptr<DeviceModel> CreateDeviceModelForFamily(const std::string& family);

}  // namespace sim
