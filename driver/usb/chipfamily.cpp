#include "chipfamily.h"

#include "familya.h"
#include "familyc.h"
#include "familyd.h"
#include "familyf.h"
#include "familyg.h"

namespace {

constexpr ULONG kStringBufferSize = 104;
constexpr ULONG kDetectTag = MakeTag("PcCr");
constexpr USHORT kLangEnglishUs = 0x0409;

NTSTATUS NotBuilt(PUNKNOWN* inner, PUNKNOWN) {
  if (inner) *inner = nullptr;
  return STATUS_NOT_IMPLEMENTED;
}

// Asks one string descriptor into `buffer` (cleared first, so nothing of an
// earlier answer can decide); `received` is what arrived, bounded by bLength.
NTSTATUS GetString(IUsbDevice* usb, PURB urb, PUCHAR buffer, UCHAR index, PULONG received) {
  RtlZeroMemory(buffer, kStringBufferSize);
  RtlZeroMemory(urb, kUrbBlockSize);
  UsbBuildGetDescriptorRequest(urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_STRING_DESCRIPTOR_TYPE, index,
                               kLangEnglishUs, buffer, nullptr, kStringBufferSize, nullptr);
  NTSTATUS status = usb->CallUsbd(urb);
  if (!NT_SUCCESS(status)) return status;
  ULONG got = urb->UrbControlDescriptorRequest.TransferBufferLength;
  if (got > kStringBufferSize) got = kStringBufferSize;
  if (got < 2 || buffer[1] != USB_STRING_DESCRIPTOR_TYPE) {
    *received = 0;
    return STATUS_SUCCESS;
  }
  if (buffer[0] < got) got = buffer[0];
  *received = got;
  return STATUS_SUCCESS;
}

// Capability words: the chip's model number in the low 16 bits, suffix
// letters in bits 16..23 and 24..31. First matching row wins.
constexpr CapabilityRule kCapabilityA[] = {
    // register 9: bit 4 picks 'L' or 'F', bits 0..1 the second letter ('D' for 0, '+' for 2)
    {0x13, 0x00, 0, 0, 0, 0x46440216}, {0x13, 0x01, 0, 0, 0, 0x46000216}, {0x13, 0x02, 0, 0, 0, 0x462B0216},
    {0x13, 0x03, 0, 0, 0, 0x46000216}, {0x13, 0x10, 0, 0, 0, 0x4C440216}, {0x13, 0x11, 0, 0, 0, 0x4C000216},
    {0x13, 0x12, 0, 0, 0, 0x4C2B0216}, {0x13, 0x13, 0, 0, 0, 0x4C000216},
};
constexpr CapabilityRule kCapabilityB[] = {
    {0x01, 0x01, 0, 0, 0, 0x00000212},
    {0x00, 0x00, 0, 0, 0, 0x53000211},
};
constexpr CapabilityRule kCapabilityC[] = {
    {0x0C, 0x00, 0, 0, 0, 0x00000223},
    {0x08, 0x08, 0, 0, 0, 0x00000219},
    {0x02, 0x02, 0, 0, 0, 0x0000021C},
    {0x00, 0x00, 0, 0, 0, 0x00000218},
};
constexpr CapabilityRule kCapabilityD[] = {
    // without string 0x32: as family B, on bits 0 and 5
    {0x21, 0x00, 0, 0, 2, 0x53000211},
    {0x00, 0x00, 0, 0, 2, 0x00000212},
    {0x61, 0x00, 0, 0, 1, 0x532B0211}, {0x61, 0x01, 0, 0, 1, 0x44440213}, {0x61, 0x20, 0, 0, 1, 0x532B0212},
    {0x61, 0x21, 0, 0, 1, 0x532B0213}, {0x61, 0x40, 0, 0, 1, 0x412B0212}, {0x61, 0x41, 0, 0, 1, 0x412B0213},
    {0x61, 0x61, 0, 0, 1, 0x2B000213}, {0x00, 0x00, 0, 0, 1, 0x00000212},
};
constexpr CapabilityRule kCapabilityE[] = {
    // register 9 bit 0 clear: the stereo chip; otherwise bits 1, 5, 6 and register 8 bit 7
    {0x01, 0x00, 0x00, 0x00, 0, 7305},
    {0x62, 0x22, 0x80, 0x80, 0, 7312}, {0x62, 0x22, 0x00, 0x00, 0, 7313},
    {0x62, 0x42, 0x80, 0x80, 0, 7314}, {0x62, 0x42, 0x00, 0x00, 0, 7315},
    {0x62, 0x62, 0x80, 0x80, 0, 7310}, {0x62, 0x62, 0x00, 0x00, 0, 7311},
    {0x00, 0x00, 0x00, 0x00, 0, 7315},
};
constexpr CapabilityRule kCapabilityF[] = {
    {0x63, 0x01, 0, 0, 0, 7611}, {0x63, 0x03, 0, 0, 0, 7607}, {0x63, 0x21, 0, 0, 0, 7609},
    {0x63, 0x23, 0, 0, 0, 7605}, {0x63, 0x41, 0, 0, 0, 7610}, {0x63, 0x43, 0, 0, 0, 7606},
    {0x63, 0x62, 0, 0, 0, 7612}, {0x00, 0x00, 0, 0, 0, 0},
};
constexpr CapabilityRule kCapabilityG[] = {
    // register 23: bits 2..4 the chip group, bits 0..1 the variant within it
    {0x1E, 0x00, 0, 0, 0, 7404}, {0x1F, 0x03, 0, 0, 0, 7405}, {0x1F, 0x02, 0, 0, 0, 7416},
    {0x1F, 0x07, 0, 0, 0, 7407}, {0x1C, 0x04, 0, 0, 0, 7406},
    {0x1E, 0x0A, 0, 0, 0, 7412}, {0x1F, 0x09, 0, 0, 0, 7427}, {0x1C, 0x08, 0, 0, 0, 7407},
    {0x1F, 0x0C, 0, 0, 0, 7412}, {0x1C, 0x0C, 0, 0, 0, 7413},
    {0x1C, 0x10, 0, 0, 0, 7414}, {0x1C, 0x14, 0, 0, 0, 7409}, {0x1C, 0x18, 0, 0, 0, 7410},
    {0x1F, 0x1F, 0, 0, 0, 7411}, {0x1C, 0x1C, 0, 0, 0, 7421},
};

template <size_t N>
constexpr ULONG Count(const CapabilityRule (&)[N]) {
  return N;
}

// One row per family.
constexpr ChipFamilyTraits kChipFamilies[] = {
    {ChipFamilyA, RegisterIndexReadHidWrite, 9, 0x03, kNoRegister, 0, kCapabilityA, Count(kCapabilityA), {119, 315, 0}},
    {ChipFamilyB, RegisterIndexReadByteWrite, 9, 0x02, kNoRegister, 0, kCapabilityB, Count(kCapabilityB), {110, 0, 0}},
    {ChipFamilyC, RegisterValueWindow, 26, 0x0D, kNoRegister, 0, kCapabilityC, Count(kCapabilityC), {113, 199, 228}},
    {ChipFamilyD, RegisterIndexReadByteWrite, 9, 0x02, kNoRegister, 0, kCapabilityD, Count(kCapabilityD), {116, 0, 0}},
    {ChipFamilyE, RegisterIndexReadHidWrite, 9, 0x03, 8, 0x00, kCapabilityE, Count(kCapabilityE), {0, 0, 0}},
    {ChipFamilyF, RegisterIndexReadHidWrite, 9, 0x03, kNoRegister, 0, kCapabilityF, Count(kCapabilityF), {0, 0, 0}},
    {ChipFamilyG, RegisterValueWindow, 23, 0x00, kNoRegister, 0, kCapabilityG, Count(kCapabilityG), {0, 0, 0}},
};

// Families E and F name themselves in string descriptor 0x32 (its first three characters).
struct String32Signature {
  ChipFamily Family;
  USHORT Units[3];
};
constexpr String32Signature kString32Signatures[] = {
    {ChipFamilyF, {0x000A, 0x0021, 0x0059}},
    {ChipFamilyF, {0x000D, 0x0006, 0x0050}},
    {ChipFamilyE, {0x000B, 0x0005, 0x0050}},
};

USHORT Unit(const UCHAR* descriptor, ULONG i) {
  return static_cast<USHORT>(descriptor[2 + 2 * i] | (descriptor[3 + 2 * i] << 8));
}

}  // namespace

CHAR ChipFamilyLetter(ChipFamily family) {
  return (family >= ChipFamilyA && family <= ChipFamilyG) ? static_cast<CHAR>('A' + (family - ChipFamilyA)) : '?';
}

// Index by ChipFamily: none, A .. G.
PFNCREATEFAMILY g_FamilyFactories[kChipFamilyCount] = {
    NotBuilt,
    CreateDeviceFamilyObject<CDeviceFamilyA>,
    CreateDeviceFamilyObject<CDeviceFamilyB>,
    CreateDeviceFamilyObject<CDeviceFamilyC>,
    CreateDeviceFamilyObject<CDeviceFamilyD>,
    CreateDeviceFamilyObject<CDeviceFamilyE>,
    CreateDeviceFamilyObject<CDeviceFamilyF>,
    CreateDeviceFamilyObject<CDeviceFamilyG>};
const PFNCREATEFAMILY g_BuiltInFamilyFactories[kChipFamilyCount] = {
    NotBuilt,
    CreateDeviceFamilyObject<CDeviceFamilyA>,
    CreateDeviceFamilyObject<CDeviceFamilyB>,
    CreateDeviceFamilyObject<CDeviceFamilyC>,
    CreateDeviceFamilyObject<CDeviceFamilyD>,
    CreateDeviceFamilyObject<CDeviceFamilyE>,
    CreateDeviceFamilyObject<CDeviceFamilyF>,
    CreateDeviceFamilyObject<CDeviceFamilyG>};
plat::TestSeam<FamilyFactoryTable> g_FamilyFactorySeam("FamilyFactories", g_FamilyFactories, g_BuiltInFamilyFactories);

ChipFamily FamilyFromString32(const UCHAR* d, ULONG received) {
  if (received < 8) return ChipFamilyNone;
  const USHORT a = Unit(d, 0), b = Unit(d, 1), c = Unit(d, 2);
  for (const String32Signature& sig : kString32Signatures)
    if (sig.Units[0] == a && sig.Units[1] == b && sig.Units[2] == c) return sig.Family;
  return ChipFamilyNone;
}

BOOLEAN IsFamilyGString50(const UCHAR* d, ULONG received) {
  if (received < 12) return FALSE;
  static const char kProduct[] = "8581A";
  for (ULONG i = 0; i < 5; ++i)
    if (Unit(d, i) != static_cast<USHORT>(kProduct[i])) return FALSE;
  return TRUE;
}

ChipFamily FamilyFromConfigurationLength(USHORT totalLength) {
  for (const ChipFamilyTraits& row : kChipFamilies)
    for (USHORT length : row.ConfigurationLengths)
      if (length && length == totalLength) return row.Family;
  return ChipFamilyNone;
}

NTSTATUS DetectChipFamily(IUsbDevice* usb, PUSB_CONFIGURATION_DESCRIPTOR config, ChipDetection* result) {
  result->Family = ChipFamilyNone;
  result->String32Present = FALSE;
  PUCHAR buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, kStringBufferSize, kDetectTag));
  PURB urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, kUrbBlockSize, kDetectTag));
  NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
  if (buffer && urb) {
    ULONG received = 0;
    status = GetString(usb, urb, buffer, 0x32, &received);
    if (NT_SUCCESS(status)) {
      result->String32Present = TRUE;
      result->Family = FamilyFromString32(buffer, received);
      status = result->Family != ChipFamilyNone ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    } else {
      status = GetString(usb, urb, buffer, 0x50, &received);
      if (NT_SUCCESS(status)) {
        result->Family = IsFamilyGString50(buffer, received) ? ChipFamilyG : ChipFamilyNone;
        if (result->Family == ChipFamilyNone) status = STATUS_UNSUCCESSFUL;
      }
    }
    if (result->Family == ChipFamilyNone && config) {
      ChipFamily byLength = FamilyFromConfigurationLength(config->wTotalLength);
      if (byLength != ChipFamilyNone) {
        result->Family = byLength;
        status = STATUS_SUCCESS;
      }
    }
  }
  if (urb) ExFreePool(urb);
  if (buffer) ExFreePool(buffer);
  return status;
}

const ChipFamilyTraits* GetChipFamilyTraits(ChipFamily family) {
  for (const ChipFamilyTraits& row : kChipFamilies)
    if (row.Family == family) return &row;
  return nullptr;
}

ULONG CapabilityWord(const ChipFamilyTraits& traits, BOOLEAN string32Present, UCHAR variant, UCHAR second) {
  const UCHAR string32 = string32Present ? 1 : 2;
  for (ULONG i = 0; i < traits.RuleCount; ++i) {
    const CapabilityRule& rule = traits.Rules[i];
    if (rule.String32 && rule.String32 != string32) continue;
    if ((variant & rule.Mask) == rule.Match && (second & rule.Mask2) == rule.Match2) return rule.Word;
  }
  return 0;
}

NTSTATUS ReadChipRegister(IUsbDevice* usb, ChipFamily family, UCHAR reg, PUCHAR value) {
  const ChipFamilyTraits* traits = GetChipFamilyTraits(family);
  if (!traits) return STATUS_INVALID_PARAMETER;
  UrbEntry* entry = usb->TakeUrb();
  if (!entry) return STATUS_UNSUCCESSFUL;
  const bool windowed = traits->Encoding == RegisterValueWindow;
  PURB urb = entry->Urb;
  RtlZeroMemory(urb, kUrbBlockSize);
  entry->Data[0] = 0;
  UsbBuildVendorRequest(urb, URB_FUNCTION_VENDOR_OTHER, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                        USBD_TRANSFER_DIRECTION_IN, 0, windowed ? 0x00 : 0x81, windowed ? reg : 0, windowed ? 0 : reg,
                        entry->Data, nullptr, 1, nullptr);
  NTSTATUS status = usb->CallUsbd(urb);
  if (NT_SUCCESS(status) && urb->UrbControlVendorClassRequest.TransferBufferLength >= 1) {
    *value = entry->Data[0];
  } else if (NT_SUCCESS(status)) {
    status = STATUS_UNSUCCESSFUL;  // nothing arrived: keep the reset value
  }
  usb->ReturnUrb(entry);
  return status;
}

NTSTATUS ProbeChipCapability(IUsbDevice* usb, const ChipDetection& detection, PULONG capability) {
  const ChipFamilyTraits* traits = GetChipFamilyTraits(detection.Family);
  if (!traits) return STATUS_INVALID_PARAMETER;
  UCHAR variant = traits->VariantReset, second = traits->SecondReset;
  ReadChipRegister(usb, traits->Family, traits->VariantRegister, &variant);
  if (traits->SecondRegister != kNoRegister) ReadChipRegister(usb, traits->Family, traits->SecondRegister, &second);
  *capability = CapabilityWord(*traits, detection.String32Present, variant, second);
  return STATUS_SUCCESS;
}
