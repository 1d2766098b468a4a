// The addresses of the live filter and pin objects. Every request on a file
// object asks whether its context is one of them, and objects come and go
// only at create and close: the kernel stand-in's open-addressed table by
// address answers in a few instructions inline.
#pragma once

#include <cstddef>

#include "addresstable.h"

namespace plat::portcls {

class ObjectIndex {
 public:
  bool Contains(const void* object) const { return table_.Find(object) != nullptr; }
  void Insert(const void* object) {
    if (object) table_.Insert(object);  // the table's empty slots are the null address
  }
  void Erase(const void* object) { table_.Erase(object); }
  size_t size() const { return table_.size(); }

 private:
  AddressTable<char> table_;
};

}  // namespace plat::portcls
