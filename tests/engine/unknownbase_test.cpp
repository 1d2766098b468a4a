// Engine objects: aligned engine blocks, counting, interfaces, aggregation and
// allocation failure.
#include <gtest/gtest.h>

#include <cstdint>

#include "alignednew.h"
#include "faults.h"
#include "machine.h"
#include "pool.h"
#include "unknownbase.h"

namespace {

// {6A3F0E61-2B8C-4D4A-9E51-7C0D3B1A2F10}
const IID IID_ITestCounter = {0x6A3F0E61, 0x2B8C, 0x4D4A, {0x9E, 0x51, 0x7C, 0x0D, 0x3B, 0x1A, 0x2F, 0x10}};
// {6A3F0E62-2B8C-4D4A-9E51-7C0D3B1A2F10}
const IID IID_ITestOther = {0x6A3F0E62, 0x2B8C, 0x4D4A, {0x9E, 0x51, 0x7C, 0x0D, 0x3B, 0x1A, 0x2F, 0x10}};

// Checks object lifetime from the allocator up: aligned blocks under one pool tag, then reference
// counts and interface queries on a small counter object, then the same object aggregated inside
// an outer one. Objects are made with a count of zero, and CreateTestCounter takes a reference,
// queries and drops it, leaving the caller with one. Destructors report through an int owned by
// the test, and pool statistics show whether the memory went back. Each test ends by shutting its
// machine down, which must report no problems.
struct ITestCounter : IUnknown {
  virtual LONG Value() = 0;
};

// An engine class as the engine writes them: its interface, then its unknown.
class CTestCounter : public CDelegatingUnknown<ITestCounter, CTestCounter>, public CUnknownBase {
 public:
  // A null outer makes the object stand alone; otherwise calls through its interface go to the
  // outer. The int must outlive the object, since the destructor writes to it.
  CTestCounter(PUNKNOWN outer, int* destroyed) : CUnknownBase(outer), m_pDestroyed(destroyed) {}
  ~CTestCounter() override { ++*m_pDestroyed; }

  HRESULT NonDelegatingQueryInterface(REFIID iid, PVOID* object) override {
    using Row = InterfaceRow<CTestCounter>;
    // Each row casts to the right base, which matters because the two bases lie at different
    // addresses. IUnknown is served from the CUnknownBase side, so that every query for it gives
    // one and the same pointer.
    static constexpr Row kServed[] = {{IID_ITestCounter, Row::FaceOf<ITestCounter>},
                                      {IID_IUnknown, Row::FaceOf<CUnknownBase>}};
    return AnswerFromTable(this, iid, object, kServed, kEngineQueryCodes);
  }
  LONG Value() override { return 42; }

 private:
  int* m_pDestroyed;
  // Raises the alignment of the whole class to 16, which the allocator has to honour.
  [[maybe_unused]] alignas(16) UCHAR m_Scratch[32];  // engine objects hold 16-byte aligned state
};

// The creation pattern of the engine: allocation failure is E_OUTOFMEMORY.
HRESULT CreateTestCounter(PUNKNOWN outer, int* destroyed, REFIID iid, PVOID* out) {
  *out = nullptr;
  // Here new gives null on failure instead of throwing, and no constructor runs, so the check
  // below is enough.
  CTestCounter* object = new CTestCounter(outer, destroyed);
  if (object == nullptr) return E_OUTOFMEMORY;
  CUnknownBase* unknown = object;
  // Holds the object during the query. On success the count goes 1, 2, then 1 for the caller; on
  // failure the release takes it from 1 to 0 and destroys the object.
  unknown->NonDelegatingAddRef();
  HRESULT hr = unknown->NonDelegatingQueryInterface(iid, out);
  unknown->NonDelegatingRelease();
  return hr;
}

// An aggregating object: it hands out the inner counter's interface as its own.
class COuter : public CUnknownBase {
 public:
  explicit COuter(int* destroyed) : CUnknownBase(nullptr), m_pDestroyed(destroyed) {}
  ~COuter() override {
    // Gives back the one reference taken in Init; the pointer is still null if Init failed or
    // never ran.
    if (m_pInner != nullptr) m_pInner->Release();
    ++*m_pDestroyed;
  }
  HRESULT Init(int* innerDestroyed) {
    // The inner object must be asked for IUnknown here: that is its own non-delegating unknown.
    // Any other interface would count on the outer, which would then keep itself alive.
    return CreateTestCounter(static_cast<IUnknown*>(this), innerDestroyed, IID_IUnknown,
                             reinterpret_cast<PVOID*>(&m_pInner));
  }
  HRESULT NonDelegatingQueryInterface(REFIID iid, PVOID* object) override {
    // Init must have succeeded before this is asked. The reference handed out is counted on the
    // outer, because the inner's interface delegates.
    if (IsEqualGUID(iid, IID_ITestCounter)) return m_pInner->QueryInterface(iid, object);
    return CUnknownBase::NonDelegatingQueryInterface(iid, object);
  }
  // Borrowed: no reference is added for the caller.
  IUnknown* Inner() const { return m_pInner; }

 private:
  int* m_pDestroyed;
  IUnknown* m_pInner = nullptr;  // the inner object's non-delegating unknown
};

// AlignedNew keeps the address of the pool block 16 bytes below the pointer it returns, so this is
// valid only for such pointers.
PVOID RawBelow(PVOID p) {
  PVOID raw;
  std::memcpy(&raw, static_cast<PUCHAR>(p) - 16, sizeof(raw));
  return raw;
}

void ExpectCleanShutdown(plat::Machine& m) {
  std::vector<std::string> problems = m.Shutdown();
  // front() is evaluated only when the check fails, and then the list has at least one entry.
  EXPECT_TRUE(problems.empty()) << problems.front();
}

TEST(AlignedNew, AlignedInsideABlockOfSizePlus32UnderTheEngineTag) {
  plat::Machine m;
  // Sizes around 16 try the rounding, and 0 must still give a real block.
  for (SIZE_T size : {0u, 1u, 15u, 16u, 17u, 100u, 528u, 4096u}) {
    PVOID p = AlignedNew(size);
    ASSERT_NE(p, nullptr) << size;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u) << size;
    PUCHAR raw = static_cast<PUCHAR>(RawBelow(p));
    EXPECT_TRUE(m.pool().IsLiveBlock(raw)) << size;
    EXPECT_GE(static_cast<PUCHAR>(p) - raw, 16) << size;
    EXPECT_LE(static_cast<PUCHAR>(p) + size, raw + size + 32) << size;
    plat::PoolTagStats stats = m.pool().Stats(kEnginePoolTag);
    EXPECT_EQ(stats.liveBlocks, 1u);
    // The extra 32 bytes leave room for the stored address and for moving up to a 16-byte
    // boundary: a request of 17 takes 49.
    EXPECT_EQ(stats.liveBytes, size + 32);
    std::memset(p, 0x5A, size);  // the whole requested size is usable
    AlignedDelete(p);
    EXPECT_EQ(m.pool().Stats(kEnginePoolTag).liveBlocks, 0u) << size;
  }
  ExpectCleanShutdown(m);
}

TEST(AlignedNew, EveryEngineBlockCarriesTheEngineTag) {
  plat::Machine m;
  PVOID a = AlignedNewTagged(64, MakeTag("Prms"));
  PVOID b = PoolAllocate(8, MakeTag("Othr"));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Both blocks count under the engine tag although each call named another.
  EXPECT_EQ(m.pool().Stats(kEnginePoolTag).liveBlocks, 2u);
  EXPECT_EQ(m.pool().Stats(MakeTag("Prms")).allocations, 0u);
  AlignedDelete(a);
  ExFreePool(b);
  // Deleting null must do nothing.
  AlignedDelete(nullptr);
  ExpectCleanShutdown(m);
}

TEST(AlignedNew, FailuresGiveNull) {
  plat::Machine m;
  m.faults().FailTag(kEnginePoolTag, 1);
  EXPECT_EQ(AlignedNew(16), nullptr);
  // A size whose slack would wrap never reaches the pool as a small block.
  EXPECT_EQ(AlignedNew(static_cast<SIZE_T>(-1) - 8), nullptr);
  ExpectCleanShutdown(m);
}

TEST(CUnknownBase, AllocationFailureSurfacesAsOutOfMemory) {
  plat::Machine m;
  int destroyed = 0;
  m.faults().FailTag(kEnginePoolTag, 1);
  // Starts as a non-null value so that the null expected below must have been written.
  PVOID out = reinterpret_cast<PVOID>(1);
  EXPECT_EQ(CreateTestCounter(nullptr, &destroyed, IID_ITestCounter, &out), E_OUTOFMEMORY);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(destroyed, 0);  // no constructor ran, nothing to destroy
  EXPECT_EQ(m.faults().Injected(plat::FaultKind::Pool), 1u);

  // The next attempt succeeds.
  ASSERT_EQ(CreateTestCounter(nullptr, &destroyed, IID_ITestCounter, &out), S_OK);
  static_cast<ITestCounter*>(out)->Release();
  EXPECT_EQ(destroyed, 1);
  ExpectCleanShutdown(m);
}

TEST(CUnknownBase, CountsAndFreesExactlyOnce) {
  plat::Machine m;
  int destroyed = 0;
  ITestCounter* counter = nullptr;
  ASSERT_EQ(CreateTestCounter(nullptr, &destroyed, IID_ITestCounter, reinterpret_cast<PVOID*>(&counter)), S_OK);
  // The interface is the first base, so its address is that of the object itself.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(counter) % 16, 0u);
  EXPECT_EQ(counter->Value(), 42);
  EXPECT_EQ(counter->AddRef(), 2u);
  EXPECT_EQ(counter->AddRef(), 3u);
  EXPECT_EQ(counter->Release(), 2u);
  EXPECT_EQ(counter->Release(), 1u);
  // With one reference left the memory must still be there; only the release to 0 frees it.
  EXPECT_EQ(m.pool().Stats(kEnginePoolTag).liveBlocks, 1u);
  EXPECT_EQ(counter->Release(), 0u);
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(m.pool().Stats(kEnginePoolTag).liveBlocks, 0u);
  ExpectCleanShutdown(m);
}

TEST(CUnknownBase, QueryInterface) {
  plat::Machine m;
  int destroyed = 0;
  ITestCounter* counter = nullptr;
  ASSERT_EQ(CreateTestCounter(nullptr, &destroyed, IID_ITestCounter, reinterpret_cast<PVOID*>(&counter)), S_OK);

  // IUnknown through an interface: the object's own non-delegating unknown.
  IUnknown* unknown = nullptr;
  ASSERT_EQ(counter->QueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(&unknown)), S_OK);
  ASSERT_NE(unknown, nullptr);
  // The two pointers belong to different bases of one object, so callers can't compare an
  // interface with its IUnknown to test identity.
  EXPECT_NE(static_cast<void*>(unknown), static_cast<void*>(counter));
  ITestCounter* again = nullptr;
  ASSERT_EQ(unknown->QueryInterface(IID_ITestCounter, reinterpret_cast<PVOID*>(&again)), S_OK);
  EXPECT_EQ(again, counter);
  // Creation, unknown and again make three references on one shared count, so this release leaves
  // 2.
  EXPECT_EQ(again->Release(), 2u);
  EXPECT_EQ(unknown->Release(), 1u);

  PVOID other = reinterpret_cast<PVOID>(1);
  EXPECT_EQ(counter->QueryInterface(IID_ITestOther, &other), E_NOINTERFACE);
  EXPECT_EQ(other, nullptr);
  // A null out pointer is refused and takes no reference, as the final release to 0 confirms.
  EXPECT_EQ(counter->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
  EXPECT_EQ(counter->Release(), 0u);
  EXPECT_EQ(destroyed, 1);
  ExpectCleanShutdown(m);
}

TEST(CUnknownBase, AggregatedObjectDelegatesToItsOuter) {
  plat::Machine m;
  int outerDestroyed = 0, innerDestroyed = 0;
  COuter* outer = new COuter(&outerDestroyed);
  ASSERT_NE(outer, nullptr);
  // The outer starts at zero, and this is the test's own reference; the query below makes it 2.
  outer->NonDelegatingAddRef();
  ASSERT_EQ(outer->Init(&innerDestroyed), S_OK);

  ITestCounter* counter = nullptr;
  ASSERT_EQ(outer->QueryInterface(IID_ITestCounter, reinterpret_cast<PVOID*>(&counter)), S_OK);
  EXPECT_EQ(outer->GetReferenceCount(), 2);  // the interface's reference is the outer's

  // IUnknown asked through the inner interface is the outer's answer.
  IUnknown* unknown = nullptr;
  ASSERT_EQ(counter->QueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(&unknown)), S_OK);
  EXPECT_EQ(unknown, static_cast<IUnknown*>(outer));
  EXPECT_EQ(outer->GetReferenceCount(), 3);
  unknown->Release();

  // The inner's own unknown is not delegating: the outer holds it once.
  IUnknown* inner = outer->Inner();
  // Goes from 1 to 2 and back on the inner's own count, without touching the outer's.
  EXPECT_EQ(inner->AddRef(), 2u);
  EXPECT_EQ(inner->Release(), 1u);

  // Returns the outer's count, now 1: releasing the inner's interface releases the outer.
  EXPECT_EQ(counter->Release(), 1u);
  EXPECT_EQ(innerDestroyed + outerDestroyed, 0);
  EXPECT_EQ(outer->Release(), 0u);
  EXPECT_EQ(outerDestroyed, 1);
  // The inner goes with the outer, whose destructor drops the last reference to it.
  EXPECT_EQ(innerDestroyed, 1);
  ExpectCleanShutdown(m);
}

TEST(CUnknownBase, DeletingDestructorWithoutTheFreeBit) {
  plat::Machine m;
  int destroyed = 0;
  CTestCounter* object = new CTestCounter(nullptr, &destroyed);
  ASSERT_NE(object, nullptr);
  // With flag 0 the destructor runs but the block stays allocated and still belongs to the caller.
  static_cast<CUnknownBase*>(object)->DeletingDestructor(0);
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(m.pool().Stats(kEnginePoolTag).liveBlocks, 1u);  // destroyed, not freed
  // Frees the memory alone; a delete would run the destructor a second time.
  AlignedDelete(object);
  ExpectCleanShutdown(m);
}

}  // namespace
