// The reference-counted non-delegating unknown embedded in every engine
// object, and the delegating first three slots of the interfaces the object
// carries.
//
// An engine class is its interfaces followed by its CUnknownBase:
//
//   class CVoice : public CDelegatingUnknown<IVoice, CVoice>,
//                  public CUnknownBase { ... };
//
// Calls through an interface go to the outer unknown (the aggregating object,
// or the object's own CUnknownBase); the CUnknownBase itself, seen as an
// IUnknown, is the object's non-delegating unknown. Objects come from
// AlignedNew (class operator new) and are freed by the deleting destructor
// that the last Release runs.
#pragma once

#include <new>

#include "wdm.h"
#include "alignednew.h"
#include "interfacetable.h"

#if __has_include(<unknwn.h>)
#include <unknwn.h>
#endif

#ifndef __IUnknown_INTERFACE_DEFINED__
#define __IUnknown_INTERFACE_DEFINED__
struct IUnknown {
  virtual HRESULT QueryInterface(REFIID iid, PVOID* object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;
};
typedef IUnknown* PUNKNOWN;
// {00000000-0000-0000-C000-000000000046}
inline const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
#endif

// How engine objects answer a query (AnswerFromTable).
inline constexpr QueryCodes kEngineQueryCodes = {S_OK, E_POINTER, E_NOINTERFACE};

class CUnknownBase : public IUnknown {
 public:
  // Null: not aggregated, the object is its own outer unknown.
  explicit CUnknownBase(PUNKNOWN outer = nullptr);
  virtual ~CUnknownBase() = default;
  CUnknownBase(const CUnknownBase&) = delete;
  CUnknownBase& operator=(const CUnknownBase&) = delete;

  // The non-delegating table. Derived classes override
  // NonDelegatingQueryInterface with a table of their own (AnswerFromTable
  // with kEngineQueryCodes); a table that answers IID_IUnknown with the
  // object's own unknown lists FaceOf<CUnknownBase> for it.
  HRESULT QueryInterface(REFIID iid, PVOID* object) final { return NonDelegatingQueryInterface(iid, object); }
  ULONG AddRef() final { return NonDelegatingAddRef(); }
  ULONG Release() final { return NonDelegatingRelease(); }

  virtual HRESULT NonDelegatingQueryInterface(REFIID iid, PVOID* object);
  ULONG NonDelegatingAddRef();
  ULONG NonDelegatingRelease();  // at 0 runs DeletingDestructor(1)

  // Bit 0 of `flags`: free the memory after destruction.
  VOID DeletingDestructor(ULONG flags);

  PUNKNOWN GetOuterUnknown() const { return m_pOuterUnknown; }
  LONG GetReferenceCount() const { return m_lRefCount; }

  // Engine objects live in aligned engine blocks. Allocation failure gives a
  // null new-expression, never an exception.
  static void* operator new(size_t size) noexcept { return AlignedNew(size); }
  static void* operator new(size_t size, std::align_val_t align) noexcept {
    return static_cast<size_t>(align) <= 16 ? AlignedNew(size) : nullptr;
  }
  static void* operator new(size_t, void* where) noexcept { return where; }
  static void operator delete(void* p) noexcept { AlignedDelete(p); }
  static void operator delete(void* p, std::align_val_t) noexcept { AlignedDelete(p); }
  static void operator delete(void*, void*) noexcept {}

 private:
  volatile LONG m_lRefCount;
  PUNKNOWN m_pOuterUnknown;
};

// Gives interface I the delegating QueryInterface, AddRef and Release of the
// engine class Owner (which derives from this and from CUnknownBase).
template <class I, class Owner>
class CDelegatingUnknown : public I {
 public:
  HRESULT QueryInterface(REFIID iid, PVOID* object) final { return Outer()->QueryInterface(iid, object); }
  ULONG AddRef() final { return Outer()->AddRef(); }
  ULONG Release() final { return Outer()->Release(); }

 private:
  PUNKNOWN Outer() { return static_cast<Owner*>(this)->GetOuterUnknown(); }
};
