// Base types, status codes and small structures of the kernel interface.
// Widths follow the 32-bit target: ULONG is 32 bits everywhere, pointers and
// *_PTR types follow the build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#define NTAPI
#define FASTCALL
#define IN
#define OUT
#define OPTIONAL
#define VOID void

typedef void* PVOID;
typedef const void* PCVOID;
typedef uint8_t UCHAR, *PUCHAR, BYTE, *PBYTE;
typedef int8_t CHAR_SIGNED;
typedef char CHAR, *PCHAR;
typedef const char* PCSTR;
typedef char* PSTR;
typedef uint16_t USHORT, *PUSHORT, WORD, *PWORD;
typedef int16_t SHORT, *PSHORT;
// Built on a fixed-width type because unsigned long is 64 bits on many 64-bit hosts, which would
// change structure layouts and wraparound.
typedef uint32_t ULONG, *PULONG, DWORD, *PDWORD, UINT;
typedef int32_t LONG, *PLONG, INT;
typedef int64_t LONGLONG, *PLONGLONG;
typedef uint64_t ULONGLONG, *PULONGLONG, ULONG64, DWORD64;
typedef uintptr_t ULONG_PTR, *PULONG_PTR, SIZE_T, *PSIZE_T, DWORD_PTR;
typedef intptr_t LONG_PTR, *PLONG_PTR;
// One byte wide, so a wider flag test must be reduced to 0 or 1 before it is stored: 0x100
// converted to BOOLEAN becomes 0 and reads as false.
typedef UCHAR BOOLEAN, *PBOOLEAN;
typedef int BOOL;
// Text is UTF-16 whatever the host's wchar_t is, so literals need the u"" prefix; an L"" literal
// does not convert.
typedef char16_t WCHAR, *PWCHAR, *PWSTR;
typedef const char16_t* PCWSTR;
// A plain pointer type, so the compiler accepts any object pointer where a handle is expected and
// cannot catch a mix-up.
typedef PVOID HANDLE, *PHANDLE;
typedef LONG NTSTATUS, *PNTSTATUS;
typedef LONG HRESULT;
typedef ULONG ACCESS_MASK, *PACCESS_MASK;
typedef UCHAR KIRQL, *PKIRQL;
typedef CHAR KPROCESSOR_MODE;
typedef LONG KPRIORITY;
typedef ULONG LCID;

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

// Both views share the same 8 bytes, and the halves line up with QuadPart on a little-endian
// target. Only HighPart carries the sign: -10000 reads as LowPart 0xFFFFD8F0 and HighPart -1.
typedef union _LARGE_INTEGER {
  struct {
    ULONG LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef union _ULARGE_INTEGER {
  struct {
    ULONG LowPart;
    ULONG HighPart;
  } u;
  ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

typedef struct _GUID {
  ULONG Data1;
  USHORT Data2;
  USHORT Data3;
  UCHAR Data4[8];
} GUID, *PGUID, IID, CLSID;
typedef const GUID& REFGUID;
typedef const GUID& REFIID;
typedef const GUID& REFCLSID;

// A bytewise compare works because the fields pack without padding: 4 + 2 + 2 + 8 = 16 bytes. A
// field that introduced padding would let equal GUIDs compare unequal.
inline bool IsEqualGUIDAligned(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool IsEqualGUID(const GUID& a, const GUID& b) { return IsEqualGUIDAligned(a, b); }
inline bool operator==(const GUID& a, const GUID& b) { return IsEqualGUIDAligned(a, b); }

// Buffer need not be terminated, so code must go by Length: u"abc" has Length 6, and the character
// count is Length / sizeof(WCHAR). The 16-bit fields limit a string to 32767 characters.
typedef struct _UNICODE_STRING {
  USHORT Length;         // bytes, without terminator
  USHORT MaximumLength;  // bytes
  PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

typedef struct _STRING {
  USHORT Length;
  USHORT MaximumLength;
  PCHAR Buffer;
} STRING, ANSI_STRING, *PANSI_STRING, *PSTRING;

// Links of a circular list, embedded in the structures they chain. The head is a bare LIST_ENTRY
// and not an element, so a walk starts at head->Flink and stops on reaching the head again.
typedef struct _LIST_ENTRY {
  struct _LIST_ENTRY* Flink;
  struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY;

// An empty list is a head that points at itself. A head merely filled with zeros is not empty to
// IsListEmpty, and an insert would follow its null links.
inline void InitializeListHead(PLIST_ENTRY h) { h->Flink = h->Blink = h; }
inline BOOLEAN IsListEmpty(const LIST_ENTRY* h) { return h->Flink == h; }
// The old tail is reached through h->Blink, so that link must be overwritten last; changed
// earlier, e would be linked to itself. With an empty list h->Blink is h, so the third step sets
// the head's own Flink.
inline void InsertTailList(PLIST_ENTRY h, PLIST_ENTRY e) {
  e->Flink = h;
  e->Blink = h->Blink;
  h->Blink->Flink = e;
  h->Blink = e;
}
inline void InsertHeadList(PLIST_ENTRY h, PLIST_ENTRY e) {
  e->Flink = h->Flink;
  e->Blink = h;
  h->Flink->Blink = e;
  h->Flink = e;
}
// Returns TRUE when the list is now empty: the neighbours on both sides were then the same node,
// the head. The links of e are left as they were, so removing it a second time would write through
// stale neighbours.
inline BOOLEAN RemoveEntryList(PLIST_ENTRY e) {
  PLIST_ENTRY f = e->Flink, b = e->Blink;
  b->Flink = f;
  f->Blink = b;
  return f == b;
}
// On an empty list this returns the head itself, not null, so callers check IsListEmpty first;
// otherwise CONTAINING_RECORD would turn the head into a bogus element. Paired with InsertTailList
// it gives first in, first out.
inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY h) {
  PLIST_ENTRY e = h->Flink;
  RemoveEntryList(e);
  return e;
}
inline PLIST_ENTRY RemoveTailList(PLIST_ENTRY h) {
  PLIST_ENTRY e = h->Blink;
  RemoveEntryList(e);
  return e;
}

// Steps back from an embedded field to its structure: with the field at offset 8, address 0x1008
// gives 0x1000. Nothing checks that the address really is that field, and a null address does not
// give null unless the offset is 0.
#define CONTAINING_RECORD(address, type, field) \
  (reinterpret_cast<type*>(reinterpret_cast<PCHAR>(address) - offsetof(type, field)))
#define FIELD_OFFSET(type, field) ((LONG)offsetof(type, field))
// Correct only for true arrays. An array parameter has decayed to a pointer, and the result is
// then the pointer's size divided by the element's.
#define RTL_NUMBER_OF(a) (sizeof(a) / sizeof((a)[0]))
#define ARRAYSIZE(a) RTL_NUMBER_OF(a)
#define UNREFERENCED_PARAMETER(p) ((void)(p))

// --- IRQL -------------------------------------------------------------------
#define PASSIVE_LEVEL 0
#define LOW_LEVEL 0
// Levels are ordered by value, so they can be compared with < and >=.
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define HIGH_LEVEL 31

#define KernelMode 0
#define UserMode 1

// --- Status codes -----------------------------------------------------------
#define NT_SUCCESS(s) (((NTSTATUS)(s)) >= 0)
// The cast to a signed type makes the top bit the sign, which NT_SUCCESS tests: 0xC0000001 becomes
// -1073741823 and fails.
#define NTSTATUS_CODE(x) ((NTSTATUS)(uint32_t)(x))

#define STATUS_SUCCESS NTSTATUS_CODE(0x00000000)
// Same value as STATUS_SUCCESS, so the two cannot both be case labels in one switch.
#define STATUS_WAIT_0 NTSTATUS_CODE(0x00000000)
#define STATUS_WAIT_1 NTSTATUS_CODE(0x00000001)
#define STATUS_ABANDONED_WAIT_0 NTSTATUS_CODE(0x00000080)
#define STATUS_USER_APC NTSTATUS_CODE(0x000000C0)
#define STATUS_ALERTED NTSTATUS_CODE(0x00000101)
// Not negative, so NT_SUCCESS accepts it, as it does STATUS_PENDING; code that must tell a timeout
// or an unfinished request from completion compares the exact value.
#define STATUS_TIMEOUT NTSTATUS_CODE(0x00000102)
#define STATUS_PENDING NTSTATUS_CODE(0x00000103)
#define STATUS_MORE_ENTRIES NTSTATUS_CODE(0x00000105)
// A warning code, yet its top bit is set, so NT_SUCCESS rejects it even though partial data may
// have been returned.
#define STATUS_BUFFER_OVERFLOW NTSTATUS_CODE(0x80000005)
#define STATUS_NO_MORE_ENTRIES NTSTATUS_CODE(0x8000001A)
#define STATUS_UNSUCCESSFUL NTSTATUS_CODE(0xC0000001)
#define STATUS_NOT_IMPLEMENTED NTSTATUS_CODE(0xC0000002)
#define STATUS_INVALID_INFO_CLASS NTSTATUS_CODE(0xC0000003)
#define STATUS_INFO_LENGTH_MISMATCH NTSTATUS_CODE(0xC0000004)
#define STATUS_ACCESS_VIOLATION NTSTATUS_CODE(0xC0000005)
#define STATUS_INVALID_HANDLE NTSTATUS_CODE(0xC0000008)
#define STATUS_INVALID_PARAMETER NTSTATUS_CODE(0xC000000D)
#define STATUS_NO_SUCH_DEVICE NTSTATUS_CODE(0xC000000E)
#define STATUS_NO_SUCH_FILE NTSTATUS_CODE(0xC000000F)
#define STATUS_INVALID_DEVICE_REQUEST NTSTATUS_CODE(0xC0000010)
#define STATUS_END_OF_FILE NTSTATUS_CODE(0xC0000011)
#define STATUS_NO_MEMORY NTSTATUS_CODE(0xC0000017)
#define STATUS_MORE_PROCESSING_REQUIRED NTSTATUS_CODE(0xC0000016)
#define STATUS_ACCESS_DENIED NTSTATUS_CODE(0xC0000022)
#define STATUS_BUFFER_TOO_SMALL NTSTATUS_CODE(0xC0000023)
#define STATUS_OBJECT_TYPE_MISMATCH NTSTATUS_CODE(0xC0000024)
#define STATUS_OBJECT_NAME_INVALID NTSTATUS_CODE(0xC0000033)
#define STATUS_OBJECT_NAME_NOT_FOUND NTSTATUS_CODE(0xC0000034)
#define STATUS_OBJECT_NAME_COLLISION NTSTATUS_CODE(0xC0000035)
#define STATUS_OBJECT_PATH_INVALID NTSTATUS_CODE(0xC0000039)
#define STATUS_OBJECT_PATH_NOT_FOUND NTSTATUS_CODE(0xC000003A)
#define STATUS_OBJECT_PATH_SYNTAX_BAD NTSTATUS_CODE(0xC000003B)
#define STATUS_SHARING_VIOLATION NTSTATUS_CODE(0xC0000043)
#define STATUS_MUTANT_NOT_OWNED NTSTATUS_CODE(0xC0000046)
#define STATUS_DELETE_PENDING NTSTATUS_CODE(0xC0000056)
#define STATUS_INSUFFICIENT_RESOURCES NTSTATUS_CODE(0xC000009A)
#define STATUS_DEVICE_NOT_CONNECTED NTSTATUS_CODE(0xC000009D)
#define STATUS_FILE_IS_A_DIRECTORY NTSTATUS_CODE(0xC00000BA)
#define STATUS_NOT_SUPPORTED NTSTATUS_CODE(0xC00000BB)
#define STATUS_INTERNAL_ERROR NTSTATUS_CODE(0xC00000E5)
#define STATUS_INVALID_PARAMETER_1 NTSTATUS_CODE(0xC00000EF)
#define STATUS_INVALID_PARAMETER_2 NTSTATUS_CODE(0xC00000F0)
#define STATUS_NOT_A_DIRECTORY NTSTATUS_CODE(0xC0000103)
#define STATUS_CANCELLED NTSTATUS_CODE(0xC0000120)
#define STATUS_INVALID_DEVICE_STATE NTSTATUS_CODE(0xC0000184)
#define STATUS_DEVICE_CONFIGURATION_ERROR NTSTATUS_CODE(0xC0000182)
#define STATUS_NOT_FOUND NTSTATUS_CODE(0xC0000225)
#define STATUS_DEVICE_REMOVED NTSTATUS_CODE(0xC00002B6)

// --- HRESULT ----------------------------------------------------------------
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)
#define HRESULT_CODE_(x) ((HRESULT)(uint32_t)(x))
#define S_OK HRESULT_CODE_(0x00000000)
// Passes SUCCEEDED like S_OK, so a caller to whom the difference matters must compare with S_OK.
#define S_FALSE HRESULT_CODE_(0x00000001)
#define E_NOTIMPL HRESULT_CODE_(0x80004001)
#define E_NOINTERFACE HRESULT_CODE_(0x80004002)
#define E_POINTER HRESULT_CODE_(0x80004003)
#define E_FAIL HRESULT_CODE_(0x80004005)
#define E_UNEXPECTED HRESULT_CODE_(0x8000FFFF)
#define E_OUTOFMEMORY HRESULT_CODE_(0x8007000E)
#define E_INVALIDARG HRESULT_CODE_(0x80070057)

// --- Access masks -------------------------------------------------------------
#define DELETE 0x00010000u
#define READ_CONTROL 0x00020000u
#define WRITE_DAC 0x00040000u
#define WRITE_OWNER 0x00080000u
#define SYNCHRONIZE 0x00100000u
#define STANDARD_RIGHTS_READ READ_CONTROL
#define STANDARD_RIGHTS_WRITE READ_CONTROL
// The union of DELETE, READ_CONTROL, WRITE_DAC and WRITE_OWNER; STANDARD_RIGHTS_ALL adds
// SYNCHRONIZE.
#define STANDARD_RIGHTS_REQUIRED 0x000F0000u
#define STANDARD_RIGHTS_ALL 0x001F0000u
// Generic bits stand for rights that differ by object type; a type's GENERIC_MAPPING gives the
// specific bits for each.
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u
#define MAXIMUM_ALLOWED 0x02000000u

// --- Object attributes and I/O status -----------------------------------------
#define OBJ_INHERIT 0x00000002L
#define OBJ_CASE_INSENSITIVE 0x00000040L
#define OBJ_OPENIF 0x00000080L
#define OBJ_KERNEL_HANDLE 0x00000200L
// The open is checked against the user of the request being served, not
// granted as the kernel's own (see ExGetPreviousMode).
#define OBJ_FORCE_ACCESS_CHECK 0x00000400L

typedef struct _OBJECT_ATTRIBUTES {
  ULONG Length;
  HANDLE RootDirectory;
  PUNICODE_STRING ObjectName;
  ULONG Attributes;
  PVOID SecurityDescriptor;
  PVOID SecurityQualityOfService;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;

// Stores the name's pointer, not its text, so the UNICODE_STRING must outlive the structure. The
// arguments run name, attributes, root, which is not the field order. p is evaluated once per
// field, so it must have no side effects.
#define InitializeObjectAttributes(p, n, a, r, s) \
  do {                                            \
    (p)->Length = sizeof(OBJECT_ATTRIBUTES);      \
    (p)->RootDirectory = (r);                     \
    (p)->Attributes = (a);                        \
    (p)->ObjectName = (n);                        \
    (p)->SecurityDescriptor = (s);                \
    (p)->SecurityQualityOfService = nullptr;      \
  } while (0)

// Status shares storage with Pointer; where pointers are 64 bits, writing Status leaves the other
// half unchanged, so Pointer is not meaningful afterwards.
typedef struct _IO_STATUS_BLOCK {
  union {
    NTSTATUS Status;
    PVOID Pointer;
  };
  ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

// --- Pool ---------------------------------------------------------------------
typedef enum _POOL_TYPE {
  // The values combine bits: bit 0 marks paged memory and bit 2 cache alignment, so 5 is both.
  NonPagedPool = 0,
  PagedPool = 1,
  NonPagedPoolMustSucceed = 2,
  NonPagedPoolCacheAligned = 4,
  PagedPoolCacheAligned = 5,
} POOL_TYPE;

// --- Power --------------------------------------------------------------------
typedef enum _DEVICE_POWER_STATE {
  // The values are one above the digit in the name: PowerDeviceD0 is 1 and PowerDeviceD3 is 4. A
  // larger D number means less power, and PowerDeviceMaximum is only a bound.
  PowerDeviceUnspecified = 0,
  PowerDeviceD0,
  PowerDeviceD1,
  PowerDeviceD2,
  PowerDeviceD3,
  PowerDeviceMaximum
} DEVICE_POWER_STATE, *PDEVICE_POWER_STATE;

typedef enum _SYSTEM_POWER_STATE {
  PowerSystemUnspecified = 0,
  PowerSystemWorking,
  PowerSystemSleeping1,
  PowerSystemSleeping2,
  PowerSystemSleeping3,
  PowerSystemHibernate,
  PowerSystemShutdown,
  PowerSystemMaximum
} SYSTEM_POWER_STATE, *PSYSTEM_POWER_STATE;

// Nothing inside says which member is valid; a POWER_STATE_TYPE must travel with it. The value 4
// reads as PowerSystemSleeping3 or as PowerDeviceD3.
typedef union _POWER_STATE {
  SYSTEM_POWER_STATE SystemState;
  DEVICE_POWER_STATE DeviceState;
} POWER_STATE, *PPOWER_STATE;

typedef enum _POWER_STATE_TYPE { SystemPowerState = 0, DevicePowerState } POWER_STATE_TYPE;

// --- Four-letter pool tags, written as they read ('PcCr' reads "PcCr" in a dump).
constexpr ULONG MakeTag(const char (&s)[5]) {
  // The first letter goes into the lowest byte, so little-endian memory shows the tag in reading
  // order: "PcCr" gives 0x72436350. The UCHAR casts stop a negative char from spreading sign bits
  // over the other letters. The char[5] parameter admits only four-letter literals plus their
  // terminator.
  return (ULONG)(UCHAR)s[0] | ((ULONG)(UCHAR)s[1] << 8) | ((ULONG)(UCHAR)s[2] << 16) | ((ULONG)(UCHAR)s[3] << 24);
}
