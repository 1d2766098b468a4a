// The body a fake's NonDelegatingQueryInterface shares: the fake lists the
// interfaces it serves and the query hands out the one asked for.
#pragma once

#include <initializer_list>

#include "portcls.h"

namespace kttest {

// One interface a fake serves; an entry without an object is not served
// (a fake that leaves an interface out for some tests).
struct ServedInterface {
  REFIID iid;
  PUNKNOWN object;
};

// The first entry for `iid` is handed out with a reference taken; an
// interface the fake does not serve is refused with a null object and
// `refusal` (the driver's objects answer STATUS_INVALID_PARAMETER, the
// engine's E_NOINTERFACE).
inline NTSTATUS AnswerQuery(REFIID iid, PVOID* object, std::initializer_list<ServedInterface> served,
                            NTSTATUS refusal = STATUS_INVALID_PARAMETER) {
  for (const ServedInterface& entry : served) {
    if (entry.object && IsEqualGUIDAligned(iid, entry.iid)) {
      *object = entry.object;
      entry.object->AddRef();
      return STATUS_SUCCESS;
    }
  }
  *object = nullptr;
  return refusal;
}

}  // namespace kttest
