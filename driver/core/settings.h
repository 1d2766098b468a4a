// The Settings store: every persistent value of the driver lives under the
// "Settings" subkey of the device's driver key (optionally one subkey deeper).
#pragma once

#include "portcls.h"

#define SETTING_OPERATION_READ 1
#define SETTING_OPERATION_WRITE 2

// Reads (1) or writes (2) one value of kind REG_SZ, REG_BINARY or REG_DWORD;
// any other operation only opens (and creates) the keys. A read copies the
// stored data and leaves the rest of the buffer as it was; a value longer
// than `size` fails with STATUS_UNSUCCESSFUL and copies nothing.
NTSTATUS AccessSettingValue(PDEVICE_OBJECT deviceObject, ULONG operation, PCWSTR subKeyName, PCWSTR valueName,
                            ULONG valueKind, PVOID data, ULONG size);

// A REG_BINARY value directly under "Settings".
NTSTATUS ReadWriteSetting(PDEVICE_OBJECT deviceObject, ULONG operation, PVOID data, ULONG size, PCWSTR valueName);

// Widens a narrow string into a zero-filled UTF-16 buffer (each byte becomes
// the low byte of one character). The result always ends in a zero character.
NTSTATUS AnsiToWide(PCSTR narrow, PWSTR buffer, ULONG bufferSize);
