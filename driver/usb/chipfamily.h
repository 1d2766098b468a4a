// Chip-family detection from the device's strings and configuration length,
// the capability word each family derives from its variant registers, and
// the family factories the adapter object creates its family with.
#pragma once

#include "usbdevice.h"

enum ChipFamily : ULONG {
  ChipFamilyNone = 0,
  ChipFamilyA,
  ChipFamilyB,
  ChipFamilyC,
  ChipFamilyD,
  ChipFamilyE,
  ChipFamilyF,
  ChipFamilyG,
};
inline constexpr ULONG kChipFamilyCount = 8;
// 'A'..'G', '?' for none.
CHAR ChipFamilyLetter(ChipFamily family);

struct ChipDetection {
  ChipFamily Family;
  BOOLEAN String32Present;  // string 0x32 arrived (family D's variants depend on it)
};

// Strings 0x32 then 0x50, then wTotalLength of `config` (already validated).
// No match: the status of the string step (STATUS_UNSUCCESSFUL or the failed
// request's status).
NTSTATUS DetectChipFamily(IUsbDevice* usb, PUSB_CONFIGURATION_DESCRIPTOR config, ChipDetection* result);

// The pure decisions, for the adapter and for tests.
ChipFamily FamilyFromString32(const UCHAR* descriptor, ULONG received);
BOOLEAN IsFamilyGString50(const UCHAR* descriptor, ULONG received);
ChipFamily FamilyFromConfigurationLength(USHORT totalLength);

// Capability words (model number low, suffix letters high) per family.
ULONG CapabilityWordA(UCHAR r9);
ULONG CapabilityWordB(UCHAR r9);
ULONG CapabilityWordC(UCHAR r26);
ULONG CapabilityWordD(BOOLEAN string32Present, UCHAR r9);
ULONG CapabilityWordE(UCHAR r9, UCHAR r8);
ULONG CapabilityWordF(UCHAR r9);
ULONG CapabilityWordG(UCHAR r23);

// Reads the family's variant registers through the adapter (a failed read
// keeps the family's reset value, as the families do) and gives the word.
NTSTATUS ProbeChipCapability(IUsbDevice* usb, const ChipDetection& detection, PULONG capability);

// One read of a vendor register in the family's encoding; `value` is kept on failure.
NTSTATUS ReadChipRegister(IUsbDevice* usb, ChipFamily family, UCHAR reg, PUCHAR value);

// Creates the family object aggregated into `outer`. Families whose object is
// not part of this build answer STATUS_NOT_IMPLEMENTED; tests put their own in.
typedef NTSTATUS (*PFNCREATEFAMILY)(PUNKNOWN* inner, PUNKNOWN outer);
extern PFNCREATEFAMILY g_FamilyFactories[kChipFamilyCount];
extern const PFNCREATEFAMILY g_BuiltInFamilyFactories[kChipFamilyCount];
