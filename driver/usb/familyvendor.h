// CVendorChipFamily: what the chip families whose registers are reached by
// vendor requests (B, C, D and G) share: a register cache whose flags say
// which registers the device is asked for and which are pushed again after
// a power-up, masked writes, the non-audio and stop bits, and a register
// switch. Streams, switches and controls come from the chip-family layer
// the HID families use too (familyhid.h), whose HID register file these
// chips do not have.
#pragma once

#include "chipfamily.h"
#include "familyhid.h"

// RegisterCacheEntry.Flags
inline constexpr USHORT kRegisterStale = 0x1;    // the next read goes to the device
inline constexpr USHORT kRegisterRestore = 0x2;  // RestoreRegisters writes it again
inline constexpr USHORT kRegisterAlwaysRead = 0x4;
inline constexpr USHORT kRegisterCacheOnly = 0x8;  // carried in the table, never consulted
inline constexpr ULONG kMaxVendorRegisters = 116;

struct RegisterCacheEntry {
  UCHAR Value;
  UCHAR Spare;
  USHORT Flags;
};
static_assert(sizeof(RegisterCacheEntry) == 4, "value, spare byte and flags");

// Where a chip keeps the bits its non-audio handling sets: one bit while
// non-audio data plays, one while the render stream is stopped.
struct VendorNonAudioBits {
  UCHAR NonAudioRegister, NonAudioMask;
  UCHAR StopRegister, StopMask;
};

class CVendorChipFamily : public CHidChipFamily {
 public:
  CVendorChipFamily(PUNKNOWN outer, ULONG poolTag, const FamilyStreamLayout& layout, ChipRegisterEncoding encoding,
                    ULONG registerCount, const RegisterCacheEntry* initialRegisters, const VendorNonAudioBits& bits);

  STDMETHODIMP SetNonAudioMode(BOOLEAN nonAudio, ULONG reason) override;
  STDMETHODIMP SetMuteLed(BOOLEAN) override { return STATUS_SUCCESS; }
  STDMETHODIMP RestoreRegisters() override;

  NTSTATUS ReadVendorRegister(ULONG reg, PUCHAR value);
  NTSTATUS WriteVendorRegister(ULONG reg, UCHAR value, UCHAR mask);
  const RegisterCacheEntry& CacheEntry(ULONG reg) const { return m_Cache[reg < kMaxVendorRegisters ? reg : 0]; }

 protected:
  // BuildControls' first steps: the cache back to the family's table, the
  // USB device (a reference for the caller), and pair 0's capabilities.
  NTSTATUS BeginVendorBuild(IUsbDevice** usb, ULONG captureBits, ULONG renderOnlyBits, BOOLEAN* captures);
  // A register read whose failure leaves `fallback`: the value BuildControls decides with.
  UCHAR ReadRegisterOr(ULONG reg, UCHAR fallback);
  VOID SetCacheEntry(ULONG reg, UCHAR value, USHORT flags) {
    if (reg < m_nRegisters) m_Cache[reg] = RegisterCacheEntry{value, 0, flags};
  }
  VOID HideExtendedFunctions(PDEVICE_OBJECT device);

  ULONG m_nRegisters;
  RegisterCacheEntry m_Cache[kMaxVendorRegisters] = {};

 private:
  NTSTATUS SendRegisterRequest(ULONG reg, UCHAR* byte, BOOLEAN read);

  ChipRegisterEncoding m_Encoding;
  const RegisterCacheEntry* m_pInitialCache;
  VendorNonAudioBits m_Bits;
};

// A switch in a bit field of a vendor register. The S/PDIF output switch of
// families B and D is held inverted (the bit set for "off"); the others
// write the value shifted into the field.
class CVendorRegisterBit : public CRegisterBitControl {
 public:
  CVendorRegisterBit(IAdapterCommon* adapter, ULONG controlId, ULONG reg, UCHAR shift, BOOLEAN inverted,
                     CVendorChipFamily* family)
      : CRegisterBitControl(adapter, controlId, reg, shift, 1), m_bInverted(inverted), m_pFamily(family) {}

  STDMETHODIMP SetChannelValues(PLONG left, PLONG right, ULONG tag) override;

 protected:
  NTSTATUS WriteField(ULONG reg, ULONG value, ULONG mask) override {
    return m_pFamily->WriteVendorRegister(reg, static_cast<UCHAR>(value), static_cast<UCHAR>(mask));
  }

 private:
  BOOLEAN m_bInverted;
  CVendorChipFamily* m_pFamily;  // no reference: the family owns the node
};
