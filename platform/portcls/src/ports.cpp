// The topology and wave-cyclic ports: Init binds the miniport and keeps its
// filter descriptor; the ports answer IPortEvents and IPortClsVersion as the
// machine's OS profile says.
#include "counted.h"
#include "portcls_state.h"

namespace plat::portcls {
namespace {

// Holds what differs between the two kinds of port: kind, interface ids and how the miniport is
// initialised. PcNewPort picks the interface, and PortObject does the rest through these traits.
// The primary template has no body, so a port over an interface without a specialisation doesn't
// compile.
template <class Interface>
struct PortTraits;
template <>
struct PortTraits<IPortTopology> {
  static constexpr PortKind kKind = PortKind::Topology;
  static const GUID& Iid() { return IID_IPortTopology; }
  static const GUID& MiniportIid() { return IID_IMiniportTopology; }
  static NTSTATUS InitMiniport(PUNKNOWN miniport, PUNKNOWN adapter, PRESOURCELIST resources, IPortTopology* port) {
    // The static_cast is valid only because PortObject::Init got this pointer from QueryInterface
    // with MiniportIid(); the pointer the adapter passed in can't be used here.
    return static_cast<PMINIPORTTOPOLOGY>(miniport)->Init(adapter, resources, port);
  }
};
template <>
struct PortTraits<IPortWaveCyclic> {
  static constexpr PortKind kKind = PortKind::WaveCyclic;
  static const GUID& Iid() { return IID_IPortWaveCyclic; }
  static const GUID& MiniportIid() { return IID_IMiniportWaveCyclic; }
  static NTSTATUS InitMiniport(PUNKNOWN miniport, PUNKNOWN adapter, PRESOURCELIST resources, IPortWaveCyclic* port) {
    return static_cast<PMINIPORTWAVECYCLIC>(miniport)->Init(adapter, resources, port);
  }
};

// What only the wave-cyclic port adds: Notify hands the group's service to
// its DPC; master DMA channels.
template <class Interface>
struct PortBase : Interface {
  // Ignores the state, but must accept it so that PortObject can construct either base in the same
  // way.
  explicit PortBase(MachineState&) {}
};
template <>
struct PortBase<IPortWaveCyclic> : IPortWaveCyclic {
  explicit PortBase(MachineState& state) : state_(state) {}
  void Notify(PSERVICEGROUP serviceGroup) override {
    if (serviceGroup) serviceGroup->RequestService();
  }
  NTSTATUS NewMasterDmaChannel(PDMACHANNEL* dmaChannel, PUNKNOWN outerUnknown, PRESOURCELIST, ULONG maximumLength,
                               BOOLEAN dma32BitAddresses, BOOLEAN) override {
    // The qualified name is required: inside the class the plain name finds this member and hides
    // the free function. The resource list and the last flag are not passed on.
    return plat::portcls::NewMasterDmaChannel(state_, dmaChannel, outerUnknown, maximumLength, dma32BitAddresses);
  }

 private:
  MachineState& state_;
};

// One COM object with two faces: the port interface for the adapter and miniport, and PortCore for
// the platform. Both share one reference count. The port holds its miniport and the miniport may
// hold the port, so removal calls ReleaseChildren to break that cycle.
template <class Interface>
class PortObject final : public Counted<PortBase<Interface>>, public PortCore {
  using Traits = PortTraits<Interface>;

 public:
  explicit PortObject(MachineState& state)
      : Counted<PortBase<Interface>>(state), state_(state), events_(this), version_(this) {
    ++state_.livePorts;
  }
  ~PortObject() override {
    // deviceObject_ is set only if Init bound the port, so a port that was never initialised has
    // nothing to unregister.
    if (deviceObject_) NotePortGone(deviceObject_, this);
    ReleaseChildren();
    --state_.livePorts;
  }

  // --- IUnknown
  NTSTATUS QueryInterface(REFIID iid, PVOID* object) override {
    PUNKNOWN result = nullptr;
    if (iid == IID_IUnknown || iid == IID_IPort || iid == Traits::Iid()) {
      // The cast picks the port interface, which also serves as the IUnknown identity.
      result = static_cast<Interface*>(this);
    } else if (iid == IID_IPortEvents && CurrentProfile().portEvents) {
      // Whether this interface and the version one exist depends on the current profile. When it
      // is refused, the call falls through to the failure below with a null result.
      result = &events_;
    } else if (iid == IID_IPortClsVersion && CurrentProfile().portClsVersionInterface) {
      result = &version_;
    } else if (iid == IID_IPortCorePrivate) {
      // PortCore does not derive from IUnknown, so it can't go through result and takes its
      // reference here.
      AddRefCore();
      *object = static_cast<PortCore*>(this);
      return STATUS_SUCCESS;
    }
    if (!result) {
      *object = nullptr;
      return STATUS_INVALID_PARAMETER;
    }
    result->AddRef();
    *object = result;
    return STATUS_SUCCESS;
  }

  // --- IPort
  NTSTATUS Init(PDEVICE_OBJECT deviceObject, PIRP, PUNKNOWN unknownMiniport, PUNKNOWN unknownAdapter,
                PRESOURCELIST resourceList) override {
    // miniport_ is set only when Init succeeds, so a failed Init may be repeated but a successful
    // one may not.
    if (miniport_) return STATUS_INVALID_DEVICE_REQUEST;
    if (!deviceObject || !unknownMiniport) return STATUS_INVALID_PARAMETER;
    NTSTATUS status;
    if (InjectedFailure(Call::PortInit, &status)) return status;
    PUNKNOWN miniport = nullptr;
    status = unknownMiniport->QueryInterface(Traits::MiniportIid(), reinterpret_cast<PVOID*>(&miniport));
    // A query that reports success but yields no pointer is turned into STATUS_INVALID_PARAMETER,
    // so Init never goes on with a null miniport.
    if (!NT_SUCCESS(status) || !miniport) return NT_SUCCESS(status) ? STATUS_INVALID_PARAMETER : status;
    // Must be set before the miniport's Init, which receives this port and may call
    // GetDeviceProperty or NewRegistryKey on it; both refuse while there is no device. It is
    // cleared again on failure.
    deviceObject_ = deviceObject;
    status = Traits::InitMiniport(miniport, unknownAdapter, resourceList, this);
    PPCFILTER_DESCRIPTOR descriptor = nullptr;
    if (NT_SUCCESS(status)) status = static_cast<PMINIPORT>(miniport)->GetDescription(&descriptor);
    if (!NT_SUCCESS(status)) {
      // Gives back the reference from QueryInterface, since the port keeps the miniport only on
      // success.
      miniport->Release();
      deviceObject_ = nullptr;
      return status;
    }
    // The port takes over the QueryInterface reference, and ReleaseChildren drops it later. The
    // device is told last, so it lists only ports that are fully initialised.
    miniport_ = miniport;
    descriptor_ = descriptor;
    NotePortInitialised(deviceObject, this);
    return STATUS_SUCCESS;
  }
  NTSTATUS GetDeviceProperty(DEVICE_REGISTRY_PROPERTY property, ULONG length, PVOID buffer,
                             PULONG resultLength) override {
    if (!deviceObject_) return STATUS_INVALID_DEVICE_REQUEST;
    return PcGetDeviceProperty(deviceObject_, property, length, buffer, resultLength);
  }
  NTSTATUS NewRegistryKey(PREGISTRYKEY* out, PUNKNOWN outer, ULONG type, ACCESS_MASK access,
                          POBJECT_ATTRIBUTES attributes, ULONG createOptions, PULONG disposition) override {
    if (!deviceObject_) return STATUS_INVALID_DEVICE_REQUEST;
    return PcNewRegistryKey(out, outer, type, access, deviceObject_, static_cast<Interface*>(this), attributes,
                            createOptions, disposition);
  }

  // --- PortCore
  PPORT Port() override { return static_cast<Interface*>(this); }
  // Forwarding to the interface's count keeps one lifetime, whichever face a caller holds.
  void AddRefCore() override { this->AddRef(); }
  void ReleaseCore() override { this->Release(); }
  void ReleaseChildren() override {
    // The members are cleared before Release because the miniport may hold the last reference to
    // this port. Its release can then run the destructor, which calls this method again and must
    // find null. Nothing of the object may be touched after the Release.
    PUNKNOWN miniport = miniport_;
    miniport_ = nullptr;
    descriptor_ = nullptr;
    if (miniport) miniport->Release();
  }
  PortKind Kind() const override { return Traits::kKind; }
  PUNKNOWN Miniport() const override { return miniport_; }
  const PCFILTER_DESCRIPTOR* Descriptor() const override { return descriptor_; }
  bool Initialized() const override { return miniport_ != nullptr; }

 private:
  OsProfile CurrentProfile() {
    // Returns a copy, so the profile can change once the lock is dropped without affecting the
    // caller.
    std::lock_guard<plat::MachineMutex> guard(state_.mutex);
    return state_.profile;
  }

  // Lives inside the port and has no count of its own. Reference calls and queries go to the port,
  // so holding this interface keeps the port alive and leads back to the same identity.
  struct Events final : IPortEvents {
    explicit Events(PortObject* port) : port_(port) {}
    NTSTATUS QueryInterface(REFIID iid, PVOID* object) override { return port_->QueryInterface(iid, object); }
    ULONG AddRef() override { return port_->AddRef(); }
    ULONG Release() override { return port_->Release(); }
    // Kernel-streaming events have no clients on this platform yet.
    void AddEventToEventList(struct _KSEVENT_ENTRY*) override {}
    void GenerateEventList(GUID*, ULONG, BOOL, ULONG, BOOL, ULONG) override {}
    PortObject* port_;
  };
  struct Version final : IPortClsVersion {
    explicit Version(PortObject* port) : port_(port) {}
    NTSTATUS QueryInterface(REFIID iid, PVOID* object) override { return port_->QueryInterface(iid, object); }
    ULONG AddRef() override { return port_->AddRef(); }
    ULONG Release() override { return port_->Release(); }
    // Read at each call and not fixed at creation: under "me+1" it returns 7.
    DWORD GetVersion() override { return port_->CurrentProfile().portClsVersion; }
    PortObject* port_;
  };

  MachineState& state_;
  // Stays set after ReleaseChildren, because the destructor still needs it for NotePortGone.
  PDEVICE_OBJECT deviceObject_ = nullptr;
  PUNKNOWN miniport_ = nullptr;  // the miniport's topology or wave-cyclic interface, counted
  const PCFILTER_DESCRIPTOR* descriptor_ = nullptr;
  Events events_;
  Version version_;
};

}  // namespace

bool DescriptorUsable(const PCFILTER_DESCRIPTOR* d) {
  if (!d) return false;
  // An array matters only if it is counted: PinCount 0 with null Pins passes, PinCount 2 with null
  // Pins fails. A stride above the record size is accepted.
  if (d->PinCount && (!d->Pins || d->PinSize < sizeof(PCPIN_DESCRIPTOR))) return false;
  if (d->NodeCount && (!d->Nodes || d->NodeSize < sizeof(PCNODE_DESCRIPTOR))) return false;
  if (d->ConnectionCount && !d->Connections) return false;
  if (d->CategoryCount && !d->Categories) return false;
  return true;
}

PortCore* PortCoreOf(PUNKNOWN unknown) {
  if (!unknown) return nullptr;
  PVOID core = nullptr;
  // An object that isn't one of these ports doesn't know the private id, so its failed query
  // becomes null. On success the caller owes a ReleaseCore.
  if (!NT_SUCCESS(unknown->QueryInterface(IID_IPortCorePrivate, &core))) return nullptr;
  return static_cast<PortCore*>(core);
}

}  // namespace plat::portcls

using namespace plat::portcls;

NTSTATUS PcNewPort(PPORT* outPort, REFCLSID classId) {
  if (!outPort) return STATUS_INVALID_PARAMETER;
  *outPort = nullptr;
  NTSTATUS status;
  // Checked before the class id, so an injected failure wins even for an unknown class.
  if (InjectedFailure(Call::NewPort, &status)) return status;
  MachineState& state = State();
  PPORT port = nullptr;
  if (classId == CLSID_PortTopology) {
    port = new PortObject<IPortTopology>(state);
  } else if (classId == CLSID_PortWaveCyclic) {
    port = new PortObject<IPortWaveCyclic>(state);
  } else {
    return STATUS_INVALID_PARAMETER;
  }
  // This is the caller's reference.
  port->AddRef();
  *outPort = port;
  return STATUS_SUCCESS;
}
