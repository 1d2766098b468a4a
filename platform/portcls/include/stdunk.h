// The reference-counted, aggregatable unknown that port-class drivers build
// their objects on, and pool-backed storage for driver objects.
#pragma once

#include "interfacetable.h"
#include "portcls.h"

// Objects of the driver come zero-filled from the pool with a tag. The
// allocation does not throw: when the pool is exhausted the new-expression
// yields null and no constructor runs.
struct CPoolAllocated {
  static void* operator new(size_t size, POOL_TYPE poolType, ULONG tag) noexcept {
    void* block = ExAllocatePoolWithTag(poolType, size, tag);
    if (block) std::memset(block, 0, size);
    return block;
  }
  static void operator delete(void* block) {
    if (block) ExFreePool(block);
  }
  // Pairs with the allocation form; used only if a constructor throws.
  static void operator delete(void* block, POOL_TYPE, ULONG) {
    if (block) ExFreePool(block);
  }
};

namespace plat::portcls {
// A pin of a wave-cyclic port is the outer unknown of its stream: the object
// built with it as outer tells the pin which inner unknown to forward to.
void NoteAggregatedInner(PUNKNOWN outerUnknown, PUNKNOWN innerUnknown);
void NoteAggregatedInnerGone(PUNKNOWN outerUnknown, PUNKNOWN innerUnknown);
}  // namespace plat::portcls

// How the framework's objects answer a query (AnswerFromTable): a refusal
// is STATUS_INVALID_PARAMETER, whatever the reason.
inline constexpr QueryCodes kPortClsQueryCodes = {STATUS_SUCCESS, STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER};

struct INonDelegatingUnknown {
  STDMETHOD(NonDelegatingQueryInterface)(REFIID iid, PVOID* object) PURE;
  STDMETHOD_(ULONG, NonDelegatingAddRef)() PURE;
  STDMETHOD_(ULONG, NonDelegatingRelease)() PURE;
};
typedef INonDelegatingUnknown* PNONDELEGATINGUNKNOWN;

// The count starts at 0; a factory takes the first reference. Without an
// outer unknown the object is its own outer. Interfaces the object serves
// forward their IUnknown slots to the outer unknown (DECLARE_STD_UNKNOWN).
class CUnknown : public INonDelegatingUnknown, public CPoolAllocated {
 public:
  explicit CUnknown(PUNKNOWN outerUnknown) : m_lRefCount(0), m_Inner(this), m_pUnknownOuter(outerUnknown) {
    if (!m_pUnknownOuter) {
      m_pUnknownOuter = &m_Inner;
    } else {
      plat::portcls::NoteAggregatedInner(m_pUnknownOuter, &m_Inner);
    }
  }
  virtual ~CUnknown() {
    if (m_pUnknownOuter != &m_Inner) plat::portcls::NoteAggregatedInnerGone(m_pUnknownOuter, &m_Inner);
  }
  CUnknown(const CUnknown&) = delete;
  CUnknown& operator=(const CUnknown&) = delete;

  STDMETHODIMP_(ULONG) NonDelegatingAddRef() override { return (ULONG)InterlockedIncrement(&m_lRefCount); }
  STDMETHODIMP_(ULONG) NonDelegatingRelease() override {
    LONG count = InterlockedDecrement(&m_lRefCount);
    if (count == 0) {
      m_lRefCount = 1;  // a Release from the destructor must not delete twice
      delete this;
    }
    return (ULONG)count;
  }
  STDMETHODIMP NonDelegatingQueryInterface(REFIID iid, PVOID* object) override {
    static constexpr InterfaceRow<CUnknown> kServed[] = {{IID_IUnknown, OwnUnknown<CUnknown>}};
    return AnswerFromTable(this, iid, object, kServed, kPortClsQueryCodes);
  }

  PUNKNOWN GetOuterUnknown() const { return m_pUnknownOuter; }
  // The object's own unknown: what a factory hands out, and what an outer
  // object holds of an aggregated inner one.
  PUNKNOWN NonDelegatingUnknown() { return &m_Inner; }
  // The row function of an interface table that hands out the object's own
  // unknown for IID_IUnknown.
  template <class Owner>
  static PUNKNOWN OwnUnknown(Owner* self) {
    return self->NonDelegatingUnknown();
  }

 protected:
  LONG m_lRefCount;

 private:
  struct InnerUnknown final : IUnknown {
    explicit InnerUnknown(CUnknown* self) : m_pSelf(self) {}
    STDMETHODIMP QueryInterface(REFIID iid, PVOID* object) override {
      return m_pSelf->NonDelegatingQueryInterface(iid, object);
    }
    STDMETHODIMP_(ULONG) AddRef() override { return m_pSelf->NonDelegatingAddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return m_pSelf->NonDelegatingRelease(); }
    CUnknown* m_pSelf;
  };
  InnerUnknown m_Inner;
  PUNKNOWN m_pUnknownOuter;
};

// In a class derived from CUnknown and from interfaces: the interfaces'
// IUnknown slots forward to the outer unknown.
#define DECLARE_STD_UNKNOWN()                                                                    \
  STDMETHODIMP NonDelegatingQueryInterface(REFIID iid, PVOID* object) override;                  \
  STDMETHODIMP QueryInterface(REFIID iid, PVOID* object) override {                              \
    return GetOuterUnknown()->QueryInterface(iid, object);                                       \
  }                                                                                              \
  STDMETHODIMP_(ULONG) AddRef() override { return GetOuterUnknown()->AddRef(); }                 \
  STDMETHODIMP_(ULONG) Release() override { return GetOuterUnknown()->Release(); }
