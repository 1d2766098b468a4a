// `kt540 info --usb`: the plugged device's descriptors as the host reads
// them from the device, decoded field by field in the layout of `lsusb -v`
// (the device, its configuration, each interface setting and endpoint; the
// audio class's own descriptors by subtype, with their bytes).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plat::usb {
class Device;
}

namespace host {

std::string DescribeUsbDescriptors(const plat::usb::Device& device);

// The sampling rates the device's render streaming interfaces (an audio
// streaming setting with an isochronous OUT endpoint) offer in their type I
// format descriptors, ascending; a continuous range gives the rates of
// `candidates` inside it. Empty when the device describes none.
std::vector<uint32_t> RenderRatesOffered(const plat::usb::Device& device, const std::vector<uint32_t>& candidates);

}  // namespace host
