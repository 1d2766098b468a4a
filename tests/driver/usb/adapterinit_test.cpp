// Init with a family object aggregated into the adapter: the interfaces it
// hands out, the capability word asked once, and teardown in order.
#include <gtest/gtest.h>

#include "adapter_rig.h"
#include "faults.h"
#include "queryinterface.h"
#include "sim/families/chip_device.h"
#include "stdunk.h"

namespace usbtest {
namespace {

// The adapter creates the family itself, through the factory table, so a test holds no pointer to
// the fake and reads and steers it here. The defaults describe a family that starts and answers
// with a capability word.
struct FakeCounters {
  int inits = 0;
  int queries = 0;
  int destroyed = 0;
  NTSTATUS initStatus = STATUS_SUCCESS;
  ULONG capability = 0x1234;
};
// Global because CreateFake sits in a table of plain functions and gets no context from the test.
FakeCounters g_Fake;

// Init's status and the capability word come from g_Fake; the other methods return fixed results.
// Lifetime goes through CUnknown, which is given the adapter as its outer object.
class FakeFamily : public IDeviceFamily, public IDeviceFamilyInfo, public IAdapterPowerManagement, public CUnknown {
 public:
  DECLARE_STD_UNKNOWN();
  explicit FakeFamily(PUNKNOWN outer) : CUnknown(outer) {}
  // Tells the tests that the family went with the adapter, and went once.
  ~FakeFamily() override { ++g_Fake.destroyed; }

  STDMETHODIMP Init(PDEVICE_OBJECT, PDeviceIds) override {
    ++g_Fake.inits;
    return g_Fake.initStatus;
  }
  STDMETHODIMP OpenDmaChannel(DmaChannelRequest*, IVirtualDmaStream**) override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP_(VOID) ReservedOperation(ULONG) override {}
  STDMETHODIMP SetNonAudioMode(BOOLEAN, ULONG) override { return STATUS_SUCCESS; }
  STDMETHODIMP SetMuteLed(BOOLEAN) override { return STATUS_SUCCESS; }
  STDMETHODIMP DispatchIrp(PDEVICE_OBJECT, PIRP) override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP BuildControls() override { return STATUS_SUCCESS; }
  STDMETHODIMP RestoreRegisters() override { return STATUS_SUCCESS; }
  STDMETHODIMP CreateStreams() override { return STATUS_SUCCESS; }
  STDMETHODIMP NotifyStreams(DEVICE_POWER_STATE) override { return STATUS_SUCCESS; }

  STDMETHODIMP ReservedQuery(ULONG, ULONG) override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP GetFilterPairCount(PULONG count) override {
    *count = 1;
    return STATUS_SUCCESS;
  }
  STDMETHODIMP RegisterJackProperties(ULONG) override { return STATUS_SUCCESS; }
  STDMETHODIMP GetFilterPairInfo(ULONG, FilterPairInfo*) override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP_(UCHAR) IsFeatureEnabled(ULONG, ULONG) override { return 0; }
  STDMETHODIMP_(UCHAR) IsTopologyFeatureEnabled(ULONG, ULONG) override { return 0; }
  STDMETHODIMP GetControl(ULONG, ULONG, FamilyControl*) override { return STATUS_NOT_IMPLEMENTED; }
  // Answers type 0 alone and counts only those answers, so an adapter that asks for another type
  // does not disturb the "asked once" check.
  STDMETHODIMP QueryDeviceValue(ULONG type, PVOID value) override {
    if (type != 0) return STATUS_NOT_IMPLEMENTED;
    ++g_Fake.queries;
    *static_cast<PULONG>(value) = g_Fake.capability;
    return STATUS_SUCCESS;
  }

  STDMETHODIMP_(void) PowerChangeState(POWER_STATE) override {}
  STDMETHODIMP QueryPowerChangeState(POWER_STATE) override { return STATUS_SUCCESS; }
  STDMETHODIMP QueryDeviceCapabilities(struct _DEVICE_CAPABILITIES*) override { return STATUS_SUCCESS; }
};

// IUnknown gets the non-delegating side, which is what lets the holder of the inner object control
// its lifetime. The other interfaces need their casts: each base has its own address within the
// object, and a bare `this` would hand out the wrong one.
STDMETHODIMP FakeFamily::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  return kttest::AnswerQuery(iid, object,
                             {{IID_IUnknown, NonDelegatingUnknown()},
                              {IID_IDeviceFamily, static_cast<IDeviceFamily*>(this)},
                              {IID_IDeviceFamilyInfo, static_cast<IDeviceFamilyInfo*>(this)},
                              {IID_IAdapterPowerManagement, static_cast<IAdapterPowerManagement*>(this)}});
}

// The caller receives the non-delegating unknown with one reference of its own. The AddRef goes to
// the family and not to the outer object, which would otherwise hold a reference to itself.
NTSTATUS CreateFake(PUNKNOWN* inner, PUNKNOWN outer) {
  auto family = new (NonPagedPool, MakeTag("Fake")) FakeFamily(outer);
  if (!family) return STATUS_INSUFFICIENT_RESOURCES;
  *inner = family->NonDelegatingUnknown();
  (*inner)->AddRef();
  return STATUS_SUCCESS;
}

// Declared ahead of the rig in each test, so that the fake is in the table before Start and is
// still there while the adapter is torn down.
struct FakeFactory {
  explicit FakeFactory(ChipFamily f) {
    // Clears what an earlier test or sweep round counted. A test that wants another initStatus
    // must therefore set it after this constructor and before Start.
    g_Fake = {};
    restore = g_FamilyFactorySeam.Change([f](FamilyFactoryTable& t) { t[f] = CreateFake; });
  }
  plat::SeamRestorer<FamilyFactoryTable> restore;
};

TEST(AdapterInit, AggregatedFamilyServesItsInterfacesAndTheCapabilityOnce) {
  FakeFactory fake(ChipFamilyB);
  AdapterRig rig(sim::families::CreateChipDevice('B'));
  ASSERT_EQ(rig.Start(), STATUS_SUCCESS);
  EXPECT_EQ(g_Fake.inits, 1);
  EXPECT_NE(rig.adapter->GetDeviceFamily(), nullptr);
  EXPECT_NE(rig.adapter->GetConfigurationDescriptor(), nullptr);
  EXPECT_EQ(rig.adapter->GetConfigurationDescriptor()->wTotalLength, 110);

  IDeviceFamilyInfo* info = nullptr;
  ASSERT_EQ(rig.unknown->QueryInterface(IID_IDeviceFamilyInfo, reinterpret_cast<PVOID*>(&info)), STATUS_SUCCESS);
  // Each successful query added a reference. It is dropped at once, so that the rig's `unknown`
  // stays the last one and Release below really ends the adapter.
  info->Release();
  IAdapterPowerManagement* power = nullptr;
  ASSERT_EQ(rig.unknown->QueryInterface(IID_IAdapterPowerManagement, reinterpret_cast<PVOID*>(&power)), STATUS_SUCCESS);
  power->Release();
  // Starts as a non-null value, so that the null check shows the refused query cleared it.
  PVOID other = reinterpret_cast<PVOID>(1);
  EXPECT_EQ(rig.unknown->QueryInterface(IID_IMiniportPrivate, &other), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(other, nullptr);

  ULONG words[3] = {};
  EXPECT_EQ(rig.adapter->GetDeviceInfo(words), STATUS_SUCCESS);
  // Built from the ids the rig passes to Init: 0x0017 in the high half and 0x2E5A in the low half.
  EXPECT_EQ(words[0], 0x00172E5Au);
  EXPECT_EQ(words[1], words[0]);
  EXPECT_EQ(words[2], 0x1234u);
  // Only the count matters here: a second query of the family would make it 2.
  rig.adapter->GetDeviceInfo(words);
  EXPECT_EQ(g_Fake.queries, 1) << "asked once";

  // The adapter's own reference is the only one left: releasing it ends the
  // family first, then the pools.
  rig.Release();
  EXPECT_EQ(g_Fake.destroyed, 1);
  EXPECT_EQ(rig.Problems(), "");
}

TEST(AdapterInit, FamilyInitFailureIsTheResultAndNothingLeaks) {
  FakeFactory fake(ChipFamilyB);
  g_Fake.initStatus = STATUS_DEVICE_CONFIGURATION_ERROR;
  AdapterRig rig(sim::families::CreateChipDevice('B'));
  EXPECT_EQ(rig.Start(), STATUS_DEVICE_CONFIGURATION_ERROR);
  // Has to come before Release, which sets the rig's adapter pointer to null.
  EXPECT_EQ(rig.adapter->GetConfigurationDescriptor(), nullptr);
  rig.Release();
  EXPECT_EQ(g_Fake.destroyed, 1);
  EXPECT_EQ(rig.Problems(), "");
}

TEST(AdapterInit, NoLowerDeviceFailsWithInsufficientResources) {
  AdapterRig rig(sim::families::CreateChipDevice('B'));
  // The rig's constructor has already stored the PDO here, so it is taken away again before Start.
  GetDeviceContext(&rig.fdo)->LowerDevice = nullptr;
  EXPECT_EQ(rig.Start(), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(rig.Problems(), "");
}

// Fails the n-th pool or IRP allocation of Init, for every n until a start
// makes fewer allocations than n; each start either succeeds or fails
// cleanly, and the adapter's release leaves no leak or verifier report.
class AdapterInitAllocationSweep : public ::testing::TestWithParam<plat::FaultKind> {};

TEST_P(AdapterInitAllocationSweep, EveryFailureLeavesNothingBehind) {
  const plat::FaultKind kind = GetParam();
  uint64_t failed = 0;
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE(::testing::Message() << plat::FaultKindName(kind) << " allocation " << n);
    FakeFactory fake(ChipFamilyB);
    AdapterRig rig(sim::families::CreateChipDevice('B'));
    // Armed once the rig stands, so the creation of the adapter object is not what fails.
    rig.machine.faults().FailNth(kind, n);
    NTSTATUS status = rig.Start();
    const bool injected = rig.machine.faults().Injected(kind) != 0;
    // Disarmed before the release, so that teardown runs without an injected failure.
    rig.machine.faults().Clear();
    // The sweep ends here. If a start made 12 allocations, rounds 1 to 12 would each inject a
    // failure, and round 13 would find nothing to fail, succeed and leave `failed` at 12.
    if (!injected) {
      EXPECT_EQ(status, STATUS_SUCCESS);
      EXPECT_EQ(rig.Problems(), "");
      break;
    }
    ++failed;
    // A start may survive a lost allocation, so the descriptor has to be absent only when the
    // start failed.
    if (!NT_SUCCESS(status)) EXPECT_EQ(rig.adapter->GetConfigurationDescriptor(), nullptr);
    rig.Release();
    EXPECT_EQ(rig.Problems(), "");
    ASSERT_LT(n, 10000u) << "the sweep does not end";
  }
  // Without this, a sweep whose first round injected nothing would pass without having tested a
  // failure.
  EXPECT_GT(failed, 0u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, AdapterInitAllocationSweep,
                         ::testing::Values(plat::FaultKind::Pool, plat::FaultKind::Irp),
                         [](const auto& info) { return std::string(plat::FaultKindName(info.param)); });

}  // namespace
}  // namespace usbtest
