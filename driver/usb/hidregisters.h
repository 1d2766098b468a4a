// CHidRegisterFile: the chip registers that families A, E and F write with
// HID output reports and cannot read back. The driver keeps what it wrote in
// a cache, merges masked writes into it and pushes it to the chip again after
// a power-up. A mutex held across each masked read-modify-write and its
// request keeps writers from different paths (stream start and stop, control
// requests) from losing each other's bits.
#pragma once

#include "usbdevice.h"

struct HidRegisterEntry {
  USHORT Value;
  USHORT Flags;
};
// HidRegisterEntry.Flags: RestoreRegisters rewrites the register.
inline constexpr USHORT kHidRegisterRestore = 0x0002;
inline constexpr ULONG kMaxHidRegisters = 6;

class CHidRegisterFile {
 public:
  // `count` registers (at most kMaxHidRegisters), each with its value after
  // the driver's start and its flags.
  VOID Initialize(ULONG count, const HidRegisterEntry* initial);
  // Back to the start values of Initialize's count (the mutex stays as it is).
  VOID SetValues(const HidRegisterEntry* initial);

  // value under mask into register `reg`: a mask of 0 sends nothing, 0xFFFF
  // writes the value as it is, any other mask merges into the cached value.
  // The report {0x20, low, high, reg} goes to interface 3 as SET_REPORT; the
  // cache takes the new value only when the chip took it.
  NTSTATUS Write(IUsbDevice* usb, ULONG reg, USHORT value, USHORT mask);
  // The cached value; nothing is read from the chip.
  NTSTATUS Read(ULONG reg, PUSHORT value) const;
  // Every register marked for restore, in order, written whole; the first
  // failure ends it.
  NTSTATUS Restore(IUsbDevice* usb);

  ULONG Count() const { return m_nRegisters; }

 private:
  NTSTATUS SendReport(IUsbDevice* usb, ULONG reg, USHORT value);

  HidRegisterEntry m_Entries[kMaxHidRegisters];
  ULONG m_nRegisters;
  KMUTEX m_Mutex;
};
