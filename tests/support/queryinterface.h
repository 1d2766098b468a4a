// The body a fake's NonDelegatingQueryInterface shares: the fake lists the
// interfaces it serves and the query hands out the one asked for.
#pragma once

#include <initializer_list>

#include "ntdef.h"

// The framework's IUnknown in driver tests, the engine's own of the same
// shape in engine tests: the entries name it without choosing.
struct IUnknown;

namespace kttest {

// One interface a fake serves; an entry without an object is not served
// (a fake that leaves an interface out for some tests).
template <class Unknown = IUnknown>
struct ServedInterface {
  REFIID iid;
  Unknown* object;
};

// The first entry for `iid` is handed out with a reference taken; an
// interface the fake does not serve is refused with a null object and
// `refusal` (the driver's objects answer STATUS_INVALID_PARAMETER, the
// engine's E_NOINTERFACE).
template <class Unknown = IUnknown>
NTSTATUS AnswerQuery(REFIID iid, PVOID* object, std::initializer_list<ServedInterface<Unknown>> served,
                     NTSTATUS refusal = STATUS_INVALID_PARAMETER) {
  for (const ServedInterface<Unknown>& entry : served) {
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
