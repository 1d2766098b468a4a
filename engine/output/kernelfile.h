// A small kernel-mode file: open by an ANSI name (below \SystemRoot\ or as
// given), seek, read, close; the coefficient loader reads with it.
#pragma once

#include "wdm.h"

class CKernelFile {
 public:
  static constexpr ULONG kMaxPathChars = 259;

  CKernelFile() : m_hFile(nullptr), m_Position(0) {}
  ~CKernelFile() { Close(); }
  CKernelFile(const CKernelFile&) = delete;
  CKernelFile& operator=(const CKernelFile&) = delete;

  // Reading: an existing file, shared for reading. Writing: created or
  // overwritten, not shared. Position 0 either way.
  BOOLEAN Open(PCSTR name, BOOLEAN underSystemRoot, BOOLEAN forReading);
  // Origin 0 from the start, 1 from the position, 2 from the end; another
  // origin leaves the position alone.
  ULONG Seek(LONG offset, ULONG origin);
  BOOLEAN Read(PVOID buffer, ULONG length, PULONG bytesRead);
  BOOLEAN Close();

  ULONG GetPosition() const { return m_Position; }

 private:
  HANDLE m_hFile;
  ULONG m_Position;
};
