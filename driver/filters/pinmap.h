// CPinMap: a filter's pin (or node) numbers by kind, as its descriptor was
// built; other objects find pins and nodes only through it.
#pragma once

#include "stdunk.h"

inline constexpr ULONG kPinMapTag = MakeTag("TOPO");

class CPinMap : public CPoolAllocated {
 public:
  CPinMap() = default;
  ~CPinMap() { Free(); }
  CPinMap(const CPinMap&) = delete;
  CPinMap& operator=(const CPinMap&) = delete;

  // Appends {number, kind} at the end; STATUS_INSUFFICIENT_RESOURCES when the pool is exhausted.
  NTSTATUS Append(LONG number, LONG kind);
  // The first match; -1 when none.
  LONG NumberByKind(LONG kind) const;
  LONG KindByNumber(LONG number) const;
  VOID Free();

 private:
  struct Entry {
    LONG Kind;
    LONG Number;
    Entry* Next;
  };
  Entry* m_pFirst = nullptr;
  Entry* m_pLast = nullptr;
};
