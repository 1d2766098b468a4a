// The one answer to a query for an object's interface: the class keeps a
// small constant table of the identifiers it serves, each with the face it
// hands out, and the lookup does the rest (the null slot, the reference, the
// refusal):
//
//   STDMETHODIMP CDmaChannel::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
//     using Row = InterfaceRow<CDmaChannel>;
//     static constexpr Row kServed[] = {{IID_IUnknown, Row::FaceOf<IDmaChannel>},
//                                       {IID_IDmaChannel, Row::FaceOf<IDmaChannel>}};
//     return AnswerFromTable(this, iid, object, kServed, kPortClsQueryCodes);
//   }
//
// The port-class objects of the driver and the engine's objects both answer
// this way; they differ only in the codes (QueryCodes) and in which IUnknown
// they carry, the framework's or the engine's own of the same shape, which
// is why the lookup names IUnknown only through the rows.
#pragma once

#include <cstddef>

#include "ntdef.h"

struct IUnknown;

// The codes a query answers with.
struct QueryCodes {
  LONG Served;      // the face is in the slot, with a reference taken
  LONG NoSlot;      // the caller gave no slot for the result
  LONG NotServed;   // the slot holds null: an identifier outside the table,
                    // or one whose face the object lacks at present
};

template <class Owner>
struct InterfaceRow {
  const GUID& Iid;
  // The face for Iid, or null while the object has none (a member pointer
  // not yet set, a mode that leaves the interface out).
  IUnknown* (*Face)(Owner* self);

  // The common row function: the object seen through its base interface I.
  template <class I>
  static IUnknown* FaceOf(Owner* self) {
    return static_cast<I*>(self);
  }
};

// Whether the table has a row for `iid`: a class that extends its base's
// table asks this before it hands the query down.
template <class Owner, size_t N>
bool TableLists(const InterfaceRow<Owner> (&rows)[N], REFIID iid) {
  for (const InterfaceRow<Owner>& row : rows) {
    if (IsEqualGUIDAligned(iid, row.Iid)) return true;
  }
  return false;
}

// The first row for `iid` decides: its face goes to `object` with a
// reference taken through it, or, where the row has no face at present, the
// query is refused. An identifier without a row is refused as well.
template <class Owner, size_t N>
LONG AnswerFromTable(Owner* self, REFIID iid, PVOID* object, const InterfaceRow<Owner> (&rows)[N],
                     const QueryCodes& codes) {
  if (!object) return codes.NoSlot;
  for (const InterfaceRow<Owner>& row : rows) {
    if (!IsEqualGUIDAligned(iid, row.Iid)) continue;
    auto* face = row.Face(self);
    *object = face;
    if (!face) return codes.NotServed;
    face->AddRef();
    return codes.Served;
  }
  *object = nullptr;
  return codes.NotServed;
}
