// The 13 filter records of the coefficient data file, read once when the
// engine initialises; the headphone convolver takes a copy of the pointers.
#pragma once

#include "wdm.h"
#include "coefficientformat.h"

class CCoefficientTable {
 public:
  static constexpr ULONG kRecords = coefficient_file::kRecordCount;

  CCoefficientTable() { Clear(); }
  ~CCoefficientTable() { FreeAll(); }
  CCoefficientTable(const CCoefficientTable&) = delete;
  CCoefficientTable& operator=(const CCoefficientTable&) = delete;

  static void* operator new(size_t size) noexcept;
  static void operator delete(void* p) noexcept;

  VOID Clear();
  // 1 with the 13 pointers copied (the copy owns nothing); 0 and an empty
  // copy when the table holds no records.
  BOOLEAN CopyTo(PUCHAR destination[kRecords]) const;
  VOID FreeAll();

  PUCHAR GetRecord(ULONG i) const { return i < kRecords ? m_pRecord[i] : nullptr; }
  BOOLEAN IsLoaded() const { return m_pRecord[0] != nullptr; }
  VOID SetRecord(ULONG i, PUCHAR record) { m_pRecord[i] = record; }

 private:
  PUCHAR m_pRecord[kRecords];
};

// Finds `name` in \SystemRoot\System, then \SystemRoot\System32, and reads
// and descrambles its records. 1 when the table holds all 13 (also when it
// already did); 0 with no record left behind otherwise.
// `reason`, when given, names why a load failed (a short phrase).
BOOLEAN LoadCoefficientRecords(CCoefficientTable* table, PCSTR name, PCSTR* reason = nullptr);
