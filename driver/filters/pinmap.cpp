/*
 * Keeps number and kind pairs in a singly linked list in nonpaged pool; the tail pointer lets
 * Append add in order without a walk, and both lookups scan from the head.
 */
#include "pinmap.h"

NTSTATUS CPinMap::Append(LONG number, LONG kind) {
  Entry* entry = static_cast<Entry*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Entry), kPinMapTag));
  if (!entry) return STATUS_INSUFFICIENT_RESOURCES;
  entry->Kind = kind;
  entry->Number = number;
  entry->Next = nullptr;
  if (m_pLast) {
    m_pLast->Next = entry;
  } else {
    m_pFirst = entry;
  }
  m_pLast = entry;
  return STATUS_SUCCESS;
}

LONG CPinMap::NumberByKind(LONG kind) const {
  for (const Entry* e = m_pFirst; e; e = e->Next) {
    if (e->Kind == kind) return e->Number;
  }
  return -1;
}

LONG CPinMap::KindByNumber(LONG number) const {
  for (const Entry* e = m_pFirst; e; e = e->Next) {
    if (e->Number == number) return e->Kind;
  }
  return -1;
}

VOID CPinMap::Free() {
  Entry* e = m_pFirst;
  while (e) {
    Entry* next = e->Next;
    ExFreePool(e);
    e = next;
  }
  // Both pointers are cleared so that Free can run again from the destructor.
  m_pFirst = m_pLast = nullptr;
}
