// `kt540 info --usb`: the plugged device's descriptors as the host reads
// them from the device, decoded field by field in the layout of `lsusb -v`
// (the device, its configuration, each interface setting and endpoint; the
// audio class's own descriptors by subtype, with their bytes).
#pragma once

#include <string>

namespace plat::usb {
class Device;
}

namespace host {

std::string DescribeUsbDescriptors(const plat::usb::Device& device);

}  // namespace host
