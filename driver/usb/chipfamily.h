// Chip-family detection from the device's strings and configuration length,
// the capability word each family derives from its variant registers, and
// the family factories the adapter object creates its family with.
#pragma once

#include "testseam.h"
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

// How a family's vendor registers are reached on the default pipe.
enum ChipRegisterEncoding : UCHAR {
  // Read: vendor IN 0x81, wIndex = register. Written only through HID
  // output reports {0x20, low, high, register} to interface 3 (A, E, F).
  RegisterIndexReadHidWrite,
  // Read as above; write: vendor OUT 0x01, wValue = byte, wIndex = register (B, D).
  RegisterIndexReadByteWrite,
  // Read: vendor IN 0x00, wValue = register; write: vendor OUT 0x08,
  // wValue = register, one data byte (C, G).
  RegisterValueWindow,
};

// One row of the capability table: the first row whose masked registers
// match gives the word. `String32` limits a row to devices with (1) or
// without (2) string descriptor 0x32; 0 matches both.
struct CapabilityRule {
  UCHAR Mask, Match;    // on the variant register
  UCHAR Mask2, Match2;  // on the second register
  UCHAR String32;
  ULONG Word;
};

// What one chip family is: how its registers are addressed, which
// registers name its variant and what they hold after reset (a failed read
// keeps that value), the capability word per variant, and the
// configuration lengths it is recognised by when no string decides.
struct ChipFamilyTraits {
  ChipFamily Family;
  ChipRegisterEncoding Encoding;
  UCHAR VariantRegister, VariantReset;
  UCHAR SecondRegister, SecondReset;  // kNoRegister: none
  const CapabilityRule* Rules;
  ULONG RuleCount;
  USHORT ConfigurationLengths[3];  // 0: unused slot
};
inline constexpr UCHAR kNoRegister = 0xFF;

// The row of a family, or null for ChipFamilyNone.
const ChipFamilyTraits* GetChipFamilyTraits(ChipFamily family);
// The capability word for the variant registers' values.
ULONG CapabilityWord(const ChipFamilyTraits& traits, BOOLEAN string32Present, UCHAR variant, UCHAR second);

// Reads the family's variant registers through the adapter (a failed read
// keeps the family's reset value, as the families do) and gives the word.
NTSTATUS ProbeChipCapability(IUsbDevice* usb, const ChipDetection& detection, PULONG capability);

// One read of a vendor register in the family's encoding; `value` is kept on failure.
NTSTATUS ReadChipRegister(IUsbDevice* usb, ChipFamily family, UCHAR reg, PUCHAR value);

// Creates the family object aggregated into `outer` (familyfactories.cpp);
// the entry of ChipFamilyNone answers STATUS_NOT_IMPLEMENTED. Tests put
// their own in.
typedef NTSTATUS (*PFNCREATEFAMILY)(PUNKNOWN* inner, PUNKNOWN outer);
// The factories by ChipFamily, indexed as an array is.
struct FamilyFactoryTable {
  PFNCREATEFAMILY ByFamily[kChipFamilyCount];
  PFNCREATEFAMILY& operator[](ULONG family) { return ByFamily[family]; }
  PFNCREATEFAMILY operator[](ULONG family) const { return ByFamily[family]; }
};
extern FamilyFactoryTable g_FamilyFactories;
extern const FamilyFactoryTable g_BuiltInFamilyFactories;
extern plat::TestSeam<FamilyFactoryTable> g_FamilyFactorySeam;
