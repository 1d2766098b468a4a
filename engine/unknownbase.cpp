#include "unknownbase.h"

CUnknownBase::CUnknownBase(PUNKNOWN outer)
    : m_lRefCount(0), m_pOuterUnknown(outer != nullptr ? outer : static_cast<IUnknown*>(this)) {}

HRESULT CUnknownBase::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  using Row = InterfaceRow<CUnknownBase>;
  static constexpr Row kServed[] = {{IID_IUnknown, Row::FaceOf<IUnknown>}};
  return AnswerFromTable(this, iid, object, kServed, kEngineQueryCodes);
}

// Interlocked although callers serialise configuration: property requests
// reach engine objects from the requesters' threads as well.
ULONG CUnknownBase::NonDelegatingAddRef() { return static_cast<ULONG>(InterlockedIncrement(&m_lRefCount)); }

ULONG CUnknownBase::NonDelegatingRelease() {
  LONG count = InterlockedDecrement(&m_lRefCount);
  if (count == 0) {
    DeletingDestructor(1);
    return 0;
  }
  return static_cast<ULONG>(count);
}

VOID CUnknownBase::DeletingDestructor(ULONG flags) {
  // The virtual destructor runs the most derived class's; delete frees the
  // whole object's block, wherever this sub-object sits in it.
  if (flags & 1) {
    delete this;
  } else {
    this->~CUnknownBase();
  }
}
