// The chip families' factories, indexed by ChipFamily: the only file that
// sees every family's class.
#include "chipfamily.h"

#include "familya.h"
#include "familyc.h"
#include "familyd.h"
#include "familyf.h"
#include "familyg.h"

namespace {

// ChipFamilyNone has no object.
NTSTATUS NoFamily(PUNKNOWN* inner, PUNKNOWN) {
  if (inner) *inner = nullptr;
  return STATUS_NOT_IMPLEMENTED;
}

}  // namespace

// Index by ChipFamily: none, A .. G.
constexpr FamilyFactoryTable g_BuiltInFamilyFactories = {{
    NoFamily,
    CreateDeviceFamilyObject<CDeviceFamilyA>,
    CreateDeviceFamilyObject<CDeviceFamilyB>,
    CreateDeviceFamilyObject<CDeviceFamilyC>,
    CreateDeviceFamilyObject<CDeviceFamilyD>,
    CreateDeviceFamilyObject<CDeviceFamilyE>,
    CreateDeviceFamilyObject<CDeviceFamilyF>,
    CreateDeviceFamilyObject<CDeviceFamilyG>,
}};
// Constant-initialised from the built-in table, so it is in place before any
// adapter reads it.
constinit FamilyFactoryTable g_FamilyFactories = g_BuiltInFamilyFactories;
plat::TestSeam<FamilyFactoryTable> g_FamilyFactorySeam("FamilyFactories", g_FamilyFactories, g_BuiltInFamilyFactories);
