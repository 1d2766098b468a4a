// A machine with the kt540 driver loaded over a bare bus device, and stand-in
// adapter and miniport objects whose every answer a test can choose. The
// stand-ins come from the pool like the real objects ("PcCr") and hold the
// references the real ones hold (the miniport keeps its ports and the
// adapter), so the machine's leak check sees whatever a start leaves behind.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "adapterif.h"
#include "debuglog.h"
#include "faults.h"
#include "machine.h"
#include "notifyevent.h"
#include "objects.h"
#include "oscode.h"
#include "pnpmgr.h"
#include "pool.h"
#include "portcls_machine.h"
#include "registry.h"
#include "scheduler.h"
#include "startup.h"
#include "stdunk.h"
#include "ticktimer.h"

namespace kttest {

inline constexpr ULONG kObjectTag = MakeTag("PcCr");

// What the stand-ins answer, and what they saw. Reset by every fixture.
struct Plan {
  NTSTATUS createAdapter = STATUS_SUCCESS;
  NTSTATUS adapterInterface = STATUS_SUCCESS;  // QueryInterface for IAdapterCommon
  NTSTATUS init = STATUS_SUCCESS;
  int familyInfoFailAt = 0;  // the n-th QueryInterface for IDeviceFamilyInfo fails (1-based; 0: none)
  NTSTATUS familyInfoStatus = STATUS_INVALID_PARAMETER;
  ULONG pairCount = 1;
  NTSTATUS pairCountStatus = STATUS_SUCCESS;
  NTSTATUS dispatchIrp = STATUS_NOT_IMPLEMENTED;
  NTSTATUS createMiniport[2] = {STATUS_SUCCESS, STATUS_SUCCESS};
  NTSTATUS topologyInit = STATUS_SUCCESS;
  NTSTATUS waveInit = STATUS_SUCCESS;
  NTSTATUS description = STATUS_SUCCESS;
  LONG pins[6] = {0, 1, 2, 0, 1, 2};  // W1 W2 W3 T1 T2 T3
  bool miniportPrivate = true;
  bool powerNotify = true;

  int familyInfoQueries = 0;
  std::vector<ULONG> jackRegistrations;
  int adaptersAlive = 0;
  int miniportsAlive = 0;
  std::vector<DEVICE_POWER_STATE> powerNotifications;
  int waitIdles = 0;
  int dispatchIrps = 0;
  DeviceIds initIds = {};
};
Plan& TestPlan();

// The adapter object: IAdapterCommon with the family's IDeviceFamilyInfo and
// IAdapterPowerManagement on the same object.
class TestAdapter : public CUnknown, public IAdapterCommon, public IDeviceFamilyInfo, public IAdapterPowerManagement {
 public:
  explicit TestAdapter(PUNKNOWN outer) : CUnknown(outer) { ++TestPlan().adaptersAlive; }
  ~TestAdapter() override { --TestPlan().adaptersAlive; }
  DECLARE_STD_UNKNOWN()

  static NTSTATUS Create(PUNKNOWN* unknown);

  // IAdapterCommon
  STDMETHODIMP Init(PRESOURCELIST, PDEVICE_OBJECT deviceObject, PDeviceIds ids) override {
    m_pDevice = deviceObject;
    TestPlan().initIds = *ids;
    return TestPlan().init;
  }
  STDMETHODIMP_(PDEVICE_OBJECT) GetDeviceObject() override { return m_pDevice; }
  STDMETHODIMP OpenDmaChannel(DmaChannelRequest*, IVirtualDmaStream**) override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP GetDeviceInfo(ULONG info[3]) override {
    info[0] = info[1] = info[2] = 0;
    return STATUS_SUCCESS;
  }
  STDMETHODIMP DispatchIrp(PDEVICE_OBJECT, PIRP irp) override;
  STDMETHODIMP_(BOOLEAN) IsConnected() override { return TRUE; }

  // IDeviceFamilyInfo
  STDMETHODIMP ReservedQuery(ULONG, ULONG) override { return STATUS_SUCCESS; }
  STDMETHODIMP GetFilterPairCount(PULONG count) override {
    if (NT_SUCCESS(TestPlan().pairCountStatus)) *count = TestPlan().pairCount;
    return TestPlan().pairCountStatus;
  }
  STDMETHODIMP RegisterJackProperties(ULONG pairIndex) override {
    TestPlan().jackRegistrations.push_back(pairIndex);
    return STATUS_SUCCESS;
  }
  STDMETHODIMP GetFilterPairInfo(ULONG, FilterPairInfo*) override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP_(UCHAR) IsFeatureEnabled(ULONG, ULONG) override { return 0; }
  STDMETHODIMP_(UCHAR) IsTopologyFeatureEnabled(ULONG, ULONG) override { return 0; }
  STDMETHODIMP GetControl(ULONG, ULONG, FamilyControl*) override { return STATUS_UNSUCCESSFUL; }
  STDMETHODIMP NotifyStreams(DEVICE_POWER_STATE) override { return STATUS_SUCCESS; }
  STDMETHODIMP QueryDeviceValue(ULONG, PVOID) override { return STATUS_NOT_IMPLEMENTED; }

  // IAdapterPowerManagement
  STDMETHODIMP_(void) PowerChangeState(POWER_STATE) override {}
  STDMETHODIMP QueryPowerChangeState(POWER_STATE) override { return STATUS_SUCCESS; }
  STDMETHODIMP QueryDeviceCapabilities(struct _DEVICE_CAPABILITIES*) override { return STATUS_SUCCESS; }

 private:
  PDEVICE_OBJECT m_pDevice = nullptr;
};

// One object as the topology and the wave-cyclic miniport of a pair.
class TestMiniport : public CUnknown,
                     public IMiniportTopology,
                     public IMiniportWaveCyclic,
                     public IMiniportPrivate,
                     public IPowerNotify {
 public:
  TestMiniport(PUNKNOWN outer, ULONG /*pair*/) : CUnknown(outer) { ++TestPlan().miniportsAlive; }
  ~TestMiniport() override;
  DECLARE_STD_UNKNOWN()

  static NTSTATUS CreateAA(PUNKNOWN* unknown, REFCLSID, PUNKNOWN outer, POOL_TYPE pool);
  static NTSTATUS CreateAB(PUNKNOWN* unknown, REFCLSID, PUNKNOWN outer, POOL_TYPE pool);

  // IMiniport
  STDMETHODIMP GetDescription(PPCFILTER_DESCRIPTOR* descriptor) override;
  STDMETHODIMP DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override {
    return STATUS_NOT_IMPLEMENTED;
  }
  STDMETHODIMP Init(PUNKNOWN adapter, PRESOURCELIST, PPORTTOPOLOGY port) override;
  STDMETHODIMP Init(PUNKNOWN adapter, PRESOURCELIST, PPORTWAVECYCLIC port) override;
  STDMETHODIMP NewStream(PMINIPORTWAVECYCLICSTREAM*, PUNKNOWN, POOL_TYPE, ULONG, BOOLEAN, PKSDATAFORMAT,
                         PDMACHANNEL*, PSERVICEGROUP*) override {
    return STATUS_NOT_IMPLEMENTED;
  }

  // IMiniportPrivate
  STDMETHODIMP GetConnectionPins(LONG* w1, LONG* w2, LONG* w3, LONG* t1, LONG* t2, LONG* t3) override;
  STDMETHODIMP RegisterControl(LONG, IAudioEffect*, BOOL) override { return STATUS_UNSUCCESSFUL; }
  STDMETHODIMP GetSoundEngine(ISoundEngine**) override { return STATUS_UNSUCCESSFUL; }
  STDMETHODIMP NewStream(IMiniportWaveCyclicStream**, PUNKNOWN, POOL_TYPE, ULONG, BOOLEAN, KSDATAFORMAT*,
                         IDmaChannel**, IServiceGroup**, PVOID*) override {
    return STATUS_NOT_IMPLEMENTED;
  }
  STDMETHODIMP CheckFormat(BOOLEAN, KSDATAFORMAT*, WAVEFORMATEX**) override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP WaitIdle() override {
    ++TestPlan().waitIdles;
    return STATUS_SUCCESS;
  }

  // IPowerNotify
  STDMETHODIMP_(void) PowerChangeNotify(POWER_STATE state) override {
    TestPlan().powerNotifications.push_back(state.DeviceState);
  }

 private:
  bool m_bWaveInitialised = false;
  PUNKNOWN m_pAdapter = nullptr;  // counted, as a real miniport keeps it
  PPORTTOPOLOGY m_pTopologyPort = nullptr;
  PPORTWAVECYCLIC m_pWavePort = nullptr;
};

// A bus driver with one physical device object that agrees to every Plug
// and Play and power request.
struct TestBus {
  PDRIVER_OBJECT driver = nullptr;
  PDEVICE_OBJECT pdo = nullptr;
  void Create();
  void Destroy();
};

struct MachineOptions {
  uint64_t seed = 1;
  std::string os = "xp";
  std::vector<std::u16string> hardwareIds = {u"USB\\VID_2E5A&PID_0017&REV_0100", u"USB\\VID_2E5A&PID_0017"};
};

// Builds the machine, loads the driver (statically linked) with the test
// factories in place and enumerates one device; Finish() removes and
// unloads everything and returns what the machine's shutdown found.
class DriverMachine {
 public:
  explicit DriverMachine(const MachineOptions& options = {});
  ~DriverMachine();

  plat::Machine& machine() { return *machine_; }
  plat::pnp::PnpManager& pnp() { return *pnp_; }
  plat::pnp::DeviceNode& node() { return *node_; }
  PDEVICE_OBJECT pdo() { return bus_.pdo; }

  NTSTATUS Start() { return pnp_->Start(*node_); }
  // AddDevice alone: the functional device exists, not started.
  NTSTATUS AddDeviceOnly();
  PDEVICE_OBJECT Fdo();  // the top of the stack (the adapter device)
  PDEVICE_CONTEXT Context() { return GetDeviceContext(Fdo()); }
  NTSTATUS Remove() { return pnp_->Remove(*node_); }

  // A device I/O control to the adapter device as an application sends it.
  struct IoctlResult {
    NTSTATUS status;
    ULONG_PTR information;
    std::vector<uint8_t> output;
  };
  IoctlResult Ioctl(ULONG code, const std::vector<uint8_t>& input, ULONG outputLength,
                    KPROCESSOR_MODE mode = UserMode, PFILE_OBJECT file = nullptr);
  // IRP_MJ_CLEANUP of `file`, as the last close of an application's handle sends it.
  NTSTATUS Cleanup(PFILE_OBJECT file);

  std::vector<std::string> Finish();

  // Changes the start's factories (`edit` takes StartupFactories&) for the
  // rest of the machine's life.
  template <typename Edit>
  void ChangeStartup(Edit&& edit) {
    startup_ = g_StartupFactorySeam.Change(edit);
  }

 private:
  plat::SeamRestorer<StartupFactories> startup_;  // the stand-ins, or a test's change
  plat::SeamRestorer<OsCodeCache> osCode_;         // this load's, emptied when it goes
  std::unique_ptr<plat::Machine> machine_;
  std::unique_ptr<plat::pnp::PnpManager> pnp_;
  TestBus bus_;
  plat::pnp::DeviceNode* node_ = nullptr;
  bool finished_ = false;
};

// Restores the driver's globals: an empty test plan and an empty OS code
// cache (a fresh driver load).
void ResetDriverGlobals();

}  // namespace kttest
