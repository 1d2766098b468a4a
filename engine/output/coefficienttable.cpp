/*
 * Loads all the coefficient records into a table or none of them. LoadCoefficientRecords opens the
 * file, descrambles each record in file order and hands it to the table, which holds the blocks
 * until FreeAll; any failure empties the table again and names its reason.
 */
#include "coefficienttable.h"

#include <cstring>

#include "alignednew.h"
#include "kernelfile.h"

namespace cf = coefficient_file;

void* CCoefficientTable::operator new(size_t size) noexcept { return AlignedNew(size); }
void CCoefficientTable::operator delete(void* p) noexcept { AlignedDelete(p); }

// Forgets the records without freeing them, so it suits a table whose pointers someone else now
// holds; FreeAll is the one that gives back the memory.
VOID CCoefficientTable::Clear() {
  for (ULONG i = 0; i < kRecords; ++i) m_pRecord[i] = nullptr;
}

// Copies pointers, not bytes: afterwards both sides name the same blocks, and only one may free
// them. An unloaded table gives nulls throughout.
BOOLEAN CCoefficientTable::CopyTo(PUCHAR destination[kRecords]) const {
  const BOOLEAN loaded = IsLoaded();
  for (ULONG i = 0; i < kRecords; ++i) destination[i] = loaded ? m_pRecord[i] : nullptr;
  return loaded;
}

VOID CCoefficientTable::FreeAll() {
  for (ULONG i = 0; i < kRecords; ++i) {
    AlignedDelete(m_pRecord[i]);
    m_pRecord[i] = nullptr;
  }
}

namespace {

constexpr char kSystemFolder[] = "System\\";
constexpr char kSystem32Folder[] = "System32\\";
constexpr ULONG kMaxNameChars = 19;

BOOLEAN OpenIn(CKernelFile* file, PCSTR folder, PCSTR name) {
  // Holds the longest case exactly: 9 folder characters, 19 of the name and the terminator. Longer
  // names are refused, not cut.
  CHAR path[sizeof(kSystem32Folder) + kMaxNameChars];
  const SIZE_T folderChars = strlen(folder);
  const SIZE_T nameChars = strnlen(name, kMaxNameChars + 1);
  if (nameChars > kMaxNameChars) return FALSE;
  std::memcpy(path, folder, folderChars);
  std::memcpy(path + folderChars, name, nameChars);
  path[folderChars + nameChars] = '\0';
  return file->Open(path, TRUE, TRUE);
}

// Reads exactly `length` bytes; a short read is as bad as a failed one.
BOOLEAN ReadAll(CKernelFile* file, PVOID buffer, ULONG length) {
  // A record of just 11 bytes has an empty payload, which counts as read.
  if (length == 0) return TRUE;
  ULONG got = 0;
  return file->Read(buffer, length, &got) && got == length;
}

}  // namespace

BOOLEAN LoadCoefficientRecords(CCoefficientTable* table, PCSTR name, PCSTR* reason) {
  PCSTR why = "no table";
  // Set up front and not cleared on success, so the reason means something only after FALSE.
  if (reason != nullptr) *reason = why;
  if (table == nullptr || name == nullptr) return FALSE;
  if (table->IsLoaded()) return TRUE;
  CKernelFile file;
  if (!OpenIn(&file, kSystemFolder, name) && !OpenIn(&file, kSystem32Folder, name)) {
    if (reason != nullptr) *reason = "the file cannot be opened";
    return FALSE;
  }
  file.Seek(static_cast<LONG>(cf::kRecordsOffset), 0);

  // One scrambler serves all records, so every byte must pass through it once and in file order;
  // after the first header it stands at key index 11.
  cf::Scrambler scrambler;
  for (ULONG i = 0; i < CCoefficientTable::kRecords; ++i) {
    UCHAR header[cf::kHeaderBytes];
    why = "the file ends inside its records";
    if (!ReadAll(&file, header, cf::kHeaderBytes)) break;
    scrambler.Apply(header, cf::kHeaderBytes);
    ULONG length;
    std::memcpy(&length, header + cf::kLengthAt, sizeof(length));
    // Lengths beyond what a record can hold are damage: refused before the
    // pool is asked for them.
    why = "a record's length is out of range (a damaged file or another key)";
    // The lower bound also keeps the payload subtraction below from wrapping.
    if (length < cf::kHeaderBytes || length > cf::kMaxRecordBytes) break;
    PUCHAR record = static_cast<PUCHAR>(AlignedNew(length));
    why = "no memory for a record";
    if (record == nullptr) break;
    std::memcpy(record, header, cf::kHeaderBytes);
    // Handed over before the payload is read, so that FreeAll covers it if that read fails.
    table->SetRecord(i, record);
    const ULONG payload = length - cf::kHeaderBytes;
    why = "the file ends inside its records";
    if (!ReadAll(&file, record + cf::kHeaderBytes, payload)) break;
    scrambler.Apply(record + cf::kHeaderBytes, payload);
    // Success returns from inside the loop, so the code after it is reached only through a break,
    // with why naming the failed step.
    if (i + 1 == CCoefficientTable::kRecords) {
      file.Close();
      return TRUE;
    }
  }
  if (reason != nullptr) *reason = why;
  table->FreeAll();
  file.Close();
  return FALSE;
}
