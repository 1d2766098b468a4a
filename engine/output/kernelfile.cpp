/*
 * Reads a file from kernel mode through a handle and a byte position that the class keeps itself.
 * Open drops an earlier file and rewinds, Seek merely changes the stored position, and Read hands
 * that position to the system and advances it by the bytes delivered. Read fails without an open
 * handle, while Close may be repeated.
 */
#include "kernelfile.h"

#include <cstring>

namespace {
constexpr char kSystemRoot[] = "\\SystemRoot\\";
}

BOOLEAN CKernelFile::Open(PCSTR name, BOOLEAN underSystemRoot, BOOLEAN forReading) {
  // A null name is turned away before Close, so a file already open stays open; the later failures
  // leave the object closed.
  if (name == nullptr) return FALSE;
  Close();
  m_Position = 0;
  CHAR path[kMaxPathChars + 1];
  SIZE_T used = 0;
  if (underSystemRoot) {
    used = sizeof(kSystemRoot) - 1;
    std::memcpy(path, kSystemRoot, used);
  }
  // The scan stops at 260 characters, enough to know that a name is too long. The 12-character
  // prefix leaves 247 for the name.
  const SIZE_T length = strnlen(name, kMaxPathChars + 1);
  // A name that does not fit is refused rather than cut to another name.
  if (used + length > kMaxPathChars) return FALSE;
  std::memcpy(path + used, name, length);
  path[used + length] = '\0';

  ANSI_STRING ansi;
  RtlInitAnsiString(&ansi, path);
  UNICODE_STRING unicode;
  if (!NT_SUCCESS(RtlAnsiStringToUnicodeString(&unicode, &ansi, TRUE))) return FALSE;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &unicode, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  IO_STATUS_BLOCK io;
  HANDLE handle = nullptr;
  NTSTATUS status;
  if (forReading) {
    status = ZwCreateFile(&handle, GENERIC_READ, &attributes, &io, nullptr, 0, FILE_SHARE_READ, FILE_OPEN,
                          FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  } else {
    status = ZwCreateFile(&handle, GENERIC_WRITE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, 0,
                          FILE_OVERWRITE_IF, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  }
  // The conversion allocated this buffer, so it is freed before the status test, on success and
  // failure alike.
  RtlFreeUnicodeString(&unicode);
  if (!NT_SUCCESS(status)) return FALSE;
  m_hFile = handle;
  return TRUE;
}

ULONG CKernelFile::Seek(LONG offset, ULONG origin) {
  switch (origin) {
    case 0:
      m_Position = static_cast<ULONG>(offset);
      break;
    case 1:
      // Unsigned wrap-around makes negative offsets work: position 100 and offset -20 give 80.
      m_Position += static_cast<ULONG>(offset);
      break;
    case 2: {
      FILE_STANDARD_INFORMATION info;
      IO_STATUS_BLOCK io;
      if (m_hFile != nullptr &&
          NT_SUCCESS(ZwQueryInformationFile(m_hFile, &io, &info, sizeof(info), FileStandardInformation))) {
        m_Position = static_cast<ULONG>(info.EndOfFile.QuadPart) + static_cast<ULONG>(offset);
      }
      break;
    }
    default:
      break;
  }
  return m_Position;
}

BOOLEAN CKernelFile::Read(PVOID buffer, ULONG length, PULONG bytesRead) {
  if (bytesRead != nullptr) *bytesRead = 0;
  if (m_hFile == nullptr || buffer == nullptr) return FALSE;
  LARGE_INTEGER at;
  at.QuadPart = m_Position;
  IO_STATUS_BLOCK io;
  io.Information = 0;
  NTSTATUS status = ZwReadFile(m_hFile, nullptr, nullptr, nullptr, &io, buffer, length, &at, nullptr);
  // At the end of the file ZwReadFile returns an error status, so the count is 0 and the position
  // stays.
  const ULONG got = NT_SUCCESS(status) ? static_cast<ULONG>(io.Information) : 0;
  m_Position += got;
  if (bytesRead != nullptr) *bytesRead = got;
  return NT_SUCCESS(status);
}

BOOLEAN CKernelFile::Close() {
  if (m_hFile == nullptr) return TRUE;
  NTSTATUS status = ZwClose(m_hFile);
  m_hFile = nullptr;
  return NT_SUCCESS(status);
}
