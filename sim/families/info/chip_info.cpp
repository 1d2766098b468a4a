/*
 * Runs the driver's own adapter start against a simulated chip and reports which family it detects
 * and which capability word it reads. IdentifyChip builds the model, plugs it into a bus on a
 * private machine, calls Init there and copies the results out before the machine shuts down. The
 * two text functions work on the finished result and touch no device.
 */
#include "chip_info.h"

#include <cctype>
#include <cstdio>
#include <memory>
#include <vector>

#include "adaptercommon.h"
#include "machine.h"
#include "sim/families/chip_device.h"
#include "usbbus.h"

namespace sim::families {

std::optional<ChipIdentity> IdentifyChip(char family, const std::string& variant, std::string* error) {
  const char letter = char(std::toupper(static_cast<unsigned char>(family)));
  std::vector<ChipProfile> profiles = FamilyProfiles(letter);
  if (profiles.empty()) {
    if (error) *error = std::string("unknown chip family '") + family + "' (A to G)";
    return std::nullopt;
  }
  // The profile list only proves that the letter exists. A null model here means the variant is
  // unknown, so the error text can list the valid names.
  std::unique_ptr<ChipDevice> model = CreateChipDevice(letter, variant);
  if (!model) {
    if (error) {
      *error = "family " + std::string(1, letter) + " has no variant '" + variant + "'; variants:";
      for (const ChipProfile& p : profiles) *error += " " + p.variant;
    }
    return std::nullopt;
  }

  ChipIdentity identity;
  plat::Machine machine;
  {
    plat::usb::Bus bus(machine);
    int port = bus.Plug(std::move(model));
    // Whole 64-bit words, rounded up, keep the extension aligned for the driver's structures: a
    // size of 20 bytes would take 3 words.
    std::vector<uint64_t> extension((ADAPTER_EXTENSION_SIZE + 7) / 8);
    DEVICE_OBJECT fdo{};
    fdo.DeviceExtension = extension.data();
    GetDeviceContext(&fdo)->LowerDevice = bus.Pdo(port);
    PUNKNOWN unknown = nullptr;
    if (CreateAdapterCommonObject(&unknown) == STATUS_SUCCESS) {
      IAdapterCommon* common = nullptr;
      unknown->QueryInterface(IID_IAdapterCommon, reinterpret_cast<PVOID*>(&common));
      auto adapter = static_cast<CAdapterCommon*>(common);
      DeviceIds ids{0x2E5A, 0x0017, 0};
      // The status is recorded but does not end the run, because detection may have succeeded even
      // when Init reports failure.
      identity.startStatus = adapter->Init(nullptr, &fdo, &ids);
      identity.family = ChipFamilyLetter(adapter->Detection().Family);
      ULONG capability = 0;
      if (adapter->Detection().Family != ChipFamilyNone &&
          NT_SUCCESS(ProbeChipCapability(static_cast<IUsbDevice*>(adapter), adapter->Detection(), &capability)))
        identity.capability = capability;
      common->Release();
      unknown->Release();
    }
    // Both adapter references are released by now, while the bus is still alive.
    machine.Shutdown();
  }
  return identity;
}

std::string DescribeCapability(uint32_t capability) {
  char text[64];
  std::string suffix;
  // Bits 24..31 come first, so 0x46440216 gives F, then D, and model 0x0216 = 534. Zero bytes add
  // no letter.
  for (int shift : {24, 16}) {
    char c = char((capability >> shift) & 0xFF);
    if (c) suffix += c;
  }
  std::snprintf(text, sizeof text, "model %u (0x%04X)", capability & 0xFFFF, capability & 0xFFFF);
  std::string out = text;
  if (!suffix.empty()) out += ", suffix " + suffix;
  return out;
}

std::string FormatChipIdentity(char family, const std::string& variant, const ChipIdentity& identity) {
  char word[16];
  std::snprintf(word, sizeof word, "0x%08X", identity.capability);
  std::string out = "family " + std::string(1, char(std::toupper(static_cast<unsigned char>(family))));
  if (!variant.empty()) out += " variant " + variant;
  if (identity.family == '?') return out + ": no chip family detected";
  out += ": detected family " + std::string(1, identity.family) + ", capability " + word + ", " +
         DescribeCapability(identity.capability);
  return out;
}

}  // namespace sim::families
