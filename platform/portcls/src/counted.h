// The reference count of a port-class object: AddRef and Release of the
// interface it derives from, the object deleted at the last Release.
// `kInitial` is the count the object is made with (one for an object handed
// out as it is made, none for one whose maker adds the first reference).
#pragma once

#include <atomic>

#include "portcls.h"

namespace plat::portcls {

template <class Base, ULONG kInitial = 0>
class Counted : public Base {
 public:
  using Base::Base;
  virtual ~Counted() = default;

  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG count = --refs_;
    if (count == 0) delete this;
    return count;
  }

 private:
  std::atomic<ULONG> refs_{kInitial};
};

}  // namespace plat::portcls
