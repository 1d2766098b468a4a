// The bus object: its ports and their physical device objects, the public
// API tests and the host drive it with, and what the parts share (handles,
// completions after the lock). The parts are listed in bus_impl.h.
#include "bus_impl.h"

#include <utility>

namespace plat::usb {

void Bus::Impl::Flush() {
  std::vector<Completion> batch;
  for (;;) {
    {
      std::lock_guard<MachineMutex> l(mu);
      batch.clear();
      if (done.empty()) {
        // The buffer goes back, so the next completions queue without allocating.
        if (done.capacity() < batch.capacity()) done.swap(batch);
        return;
      }
      batch.swap(done);
    }
    for (const Completion& c : batch) {
      c.irp->IoStatus.Status = c.status;
      c.irp->IoStatus.Information = 0;
      IofCompleteRequest(c.irp, IO_NO_INCREMENT);
    }
  }
}

Port* Bus::Impl::PortByNumber(int n) const {
  if (n < 1 || size_t(n) > ports.size()) return nullptr;
  return ports[size_t(n) - 1].get();
}

Port& Bus::Impl::RequirePort(int n, const char* call) const {
  Port* p = PortByNumber(n);
  if (!p) machine.Fail("USB", std::string(call) + ": no device on port " + std::to_string(n));
  return *p;
}

PVOID Bus::Impl::NewHandle(char kind) {
  // Opaque, never reused, and never a valid address: a stale handle is refused.
  return reinterpret_cast<PVOID>(uintptr_t(0x5B000000u) + (uintptr_t(uint8_t(kind)) << 16) + (++nextHandle << 4));
}

NTSTATUS Bus::Impl::FailNow(Port& port, PIRP irp, PURB urb, USBD_STATUS status, uint8_t endpoint) {
  urb->UrbHeader.Status = status;
  if (pcap.IsOpen())
    pcap.IrpInfo(PcapRecord(port, ++nextId, urb->UrbHeader.Function, endpoint, true, status));
  const NTSTATUS s = NtStatusFor(status);
  Complete(irp, s);
  return s;
}

USBD_STATUS Bus::Impl::Reachable(const Port& port) const {
  if (!port.connected) return USBD_STATUS_DEVICE_GONE;
  if (!port.enabled) return USBD_STATUS_DEV_NOT_RESPONDING;
  return USBD_STATUS_SUCCESS;
}

Pipe* Bus::Impl::FindPipe(Port& port, PVOID handle) {
  auto it = port.pipeByHandle.find(handle);
  return it == port.pipeByHandle.end() ? nullptr : it->second;
}

PUCHAR Bus::Impl::BufferOf(PVOID buffer, PMDL mdl) {
  if (buffer) return static_cast<PUCHAR>(buffer);
  if (mdl) return static_cast<PUCHAR>(MmGetMdlVirtualAddress(mdl));
  return nullptr;
}

void Bus::Impl::UnplugLocked(Port& port) {
  if (!port.connected) return;
  Advance(port, Frame());
  port.connected = false;
  port.enabled = false;
  for (auto& p : port.pipes) FailPipe(port, *p, USBD_STATUS_DEVICE_GONE);
  std::vector<ControlReq*> controls(port.controls.begin(), port.controls.end());
  for (ControlReq* c : controls)
    if (!c->cancelling) FinishControl(port, c, USBD_STATUS_DEVICE_GONE, false);
  port.model->OnDisconnect();
}

void Bus::Impl::Teardown(std::vector<std::string>& problems) {
  if (tornDown) return;
  tornDown = true;
  size_t pending = isoPending + ctlById.size();
  if (pending) problems.push_back("usb bus: " + std::to_string(pending) + " URBs still pending at shutdown");
  if (!pcap.Close(&pcapError)) problems.push_back("usb bus: " + pcapError);
}

void Bus::Impl::DeletePdos() {
  for (auto& p : ports)
    if (p->pdo) {
      IoDeleteDevice(p->pdo);
      p->pdo = nullptr;
    }
  if (driver) {
    Io().DeleteDriverObject(driver);
    driver = nullptr;
  }
}


// --- Registry of buses per machine ------------------------------------------------------------
namespace {
std::mutex g_busesMu;
std::map<Machine*, Bus*> g_buses;
}  // namespace

Bus* Bus::Of(Machine& machine) {
  std::lock_guard<std::mutex> l(g_busesMu);
  auto it = g_buses.find(&machine);
  return it == g_buses.end() ? nullptr : it->second;
}

Bus::Bus(Machine& machine, BusConfig config) : impl_(std::make_shared<Impl>(machine, std::move(config))) {
  Impl& b = *impl_;
  b.clock.Start(machine.Now(), b.config.initialFrame, b.config.skewPpm);
  const int logFd = std::exchange(b.config.usbLogFd, -1);
  if (logFd >= 0 && !b.pcap.Open(logFd, b.config.usbLog, &b.pcapError))
    machine.Fail("USB", "URB log: " + b.pcapError);
  else if (logFd < 0 && !b.config.usbLog.empty() && !b.pcap.Open(b.config.usbLog, &b.pcapError))
    machine.Fail("USB", "URB log: " + b.pcapError);
  std::weak_ptr<Impl> weak = impl_;
  machine.AddTeardown([weak](std::vector<std::string>& problems) {
    if (auto b = weak.lock()) {
      b->Teardown(problems);
      b->DeletePdos();
    }
  });
  std::lock_guard<std::mutex> l(g_busesMu);
  g_buses[&machine] = this;
}

Bus::~Bus() {
  {
    std::lock_guard<std::mutex> l(g_busesMu);
    g_buses.erase(&impl_->machine);
  }
  Impl& b = *impl_;
  if (!b.machine.IsShutDown()) {
    std::vector<std::string> ignored;
    b.Teardown(ignored);
    b.DeletePdos();
  }
}

int Bus::Plug(std::unique_ptr<usb::Device> model) {
  Impl& b = *impl_;
  RequireIrqlAtMost(PASSIVE_LEVEL, "plat::usb::Bus::Plug");
  if (!b.driver) {
    b.driver = Io().CreateDriverObject(u"\\Driver\\ktusbhub");
    b.driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = &Impl::DispatchInternal;
    b.driver->MajorFunction[IRP_MJ_PNP] = &Impl::DispatchPnp;
    b.driver->MajorFunction[IRP_MJ_POWER] = &Impl::DispatchPower;
    b.driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = &Impl::DispatchOther;
  }
  auto port = std::make_unique<Port>();
  port->layout = ParseConfigurationDescriptor(model->ConfigurationDescriptor());
  port->model = std::move(model);
  Port* raw = port.get();
  int number;
  {
    std::lock_guard<MachineMutex> l(b.mu);
    b.ports.push_back(std::move(port));
    number = int(b.ports.size());
    raw->number = number;
  }
  std::u16string name = u"\\Device\\USBPDO-" + Ascii16(std::to_string(number - 1));
  UNICODE_STRING us{USHORT(name.size() * 2), USHORT(name.size() * 2), name.data()};
  PDEVICE_OBJECT pdo = nullptr;
  NTSTATUS s = IoCreateDevice(b.driver, sizeof(PdoExtension), &us, FILE_DEVICE_USB, FILE_AUTOGENERATED_DEVICE_NAME,
                              FALSE, &pdo);
  if (!NT_SUCCESS(s)) b.machine.Fail("USB", "cannot create the physical device object of port " + std::to_string(number));
  auto* ext = static_cast<PdoExtension*>(pdo->DeviceExtension);
  ext->bus = &b;
  ext->port = raw;
  pdo->Flags |= DO_BUS_ENUMERATED_DEVICE | DO_POWER_PAGABLE;
  pdo->Flags &= ~ULONG(DO_DEVICE_INITIALIZING);
  raw->pdo = pdo;
  NameObject(pdo, "USB PDO port " + std::to_string(number) + " (" + raw->model->Name() + ")");
  return number;
}

PDEVICE_OBJECT Bus::Pdo(int port) const { return impl_->RequirePort(port, "Bus::Pdo").pdo; }

int Bus::PortOf(PDEVICE_OBJECT pdo) const {
  for (auto& p : impl_->ports)
    if (p->pdo == pdo) return p->number;
  return 0;
}

usb::Device& Bus::Device(int port) { return *impl_->RequirePort(port, "Bus::Device").model; }

void Bus::WithDevice(int port, const std::function<void(usb::Device&)>& fn) {
  Port& p = impl_->RequirePort(port, "Bus::WithDevice");
  std::lock_guard<MachineMutex> l(impl_->mu);
  fn(*p.model);
}

namespace {
std::u16string Hex(unsigned v, int digits, bool upper) {
  char s[16];
  std::snprintf(s, sizeof s, upper ? "%0*X" : "%0*x", digits, v);
  return Ascii16(s);
}
}  // namespace

std::vector<std::u16string> Bus::HardwareIds(int port) const {
  const auto id = ParseDeviceDescriptor(impl_->RequirePort(port, "Bus::HardwareIds").model->DeviceDescriptor());
  if (!id) return {};
  const std::u16string vp = u"USB\\VID_" + Hex(id->vendorId, 4, true) + u"&PID_" + Hex(id->productId, 4, true);
  return {vp + u"&REV_" + Hex(id->bcdDevice, 4, true), vp};
}

std::vector<std::u16string> Bus::CompatibleIds(int port) const {
  const Port& p = impl_->RequirePort(port, "Bus::CompatibleIds");
  const auto id = ParseDeviceDescriptor(p.model->DeviceDescriptor());
  uint8_t cls = id ? id->deviceClass : 0, sub = id ? id->deviceSubClass : 0, prot = id ? id->deviceProtocol : 0;
  if (cls == 0)  // class per interface: the first interface speaks for the device
    if (const InterfaceLayout* a = p.layout.Find(0, 0)) {
      cls = a->cls;
      sub = a->subClass;
      prot = a->protocol;
    }
  const std::u16string c = u"USB\\Class_" + Hex(cls, 2, false);
  const std::u16string cs = c + u"&SubClass_" + Hex(sub, 2, false);
  return {cs + u"&Prot_" + Hex(prot, 2, false), cs, c};
}

std::u16string Bus::InstanceId(int port) const {
  impl_->RequirePort(port, "Bus::InstanceId");
  return u"5&1a2b3c4d&0&" + Ascii16(std::to_string(port));
}

std::u16string Bus::Description(int port) const {
  const usb::Device& m = *impl_->RequirePort(port, "Bus::Description").model;
  const auto id = ParseDeviceDescriptor(m.DeviceDescriptor());
  if (id && id->iProduct != 0)
    if (auto s = m.StringDescriptor(id->iProduct, 0x0409)) {
      std::u16string text = StringText(*s);
      if (!text.empty()) return text;
    }
  return u"USB Audio Device";
}

void Bus::Unplug(int port) {
  Impl& b = *impl_;
  Port& p = b.RequirePort(port, "Bus::Unplug");
  bool was;
  {
    Impl::Guard g(b);
    was = p.connected;
    b.UnplugLocked(p);
  }
  std::function<void(int)> handler;
  {
    std::lock_guard<MachineMutex> l(b.mu);
    handler = b.unplugHandler;
  }
  if (was && handler) handler(port);
}

void Bus::UnplugAt(int port, int64_t time) {
  impl_->RequirePort(port, "Bus::UnplugAt");
  impl_->machine.scheduler().ScheduleEvent(time, [this, port] { Unplug(port); }, "usb unplug");
}

void Bus::SetPortEnabled(int port, bool enabled) {
  Impl& b = *impl_;
  Port& p = b.RequirePort(port, "Bus::SetPortEnabled");
  Impl::Guard g(b);
  if (!p.connected) return;
  if (p.enabled && !enabled) {
    b.Advance(p, b.Frame());
    for (auto& pipe : p.pipes) b.FailPipe(p, *pipe, USBD_STATUS_DEV_NOT_RESPONDING);
    std::vector<ControlReq*> controls(p.controls.begin(), p.controls.end());
    for (ControlReq* c : controls)
      if (!c->cancelling) b.FinishControl(p, c, USBD_STATUS_DEV_NOT_RESPONDING, false);
  }
  p.enabled = enabled;
}

bool Bus::Connected(int port) const {
  std::lock_guard<MachineMutex> l(impl_->mu);
  return impl_->RequirePort(port, "Bus::Connected").connected;
}

bool Bus::Enabled(int port) const {
  std::lock_guard<MachineMutex> l(impl_->mu);
  const Port& p = impl_->RequirePort(port, "Bus::Enabled");
  return p.connected && p.enabled;
}

void Bus::SetUnplugHandler(std::function<void(int)> handler) {
  std::lock_guard<MachineMutex> l(impl_->mu);
  impl_->unplugHandler = std::move(handler);
}

void Bus::StallControl(int port, ControlMatch match, uint64_t count) {
  Port& p = impl_->RequirePort(port, "Bus::StallControl");
  std::lock_guard<MachineMutex> l(impl_->mu);
  p.stalls.push_back({match, count});
}

void Bus::StallPipe(int port, uint8_t endpoint) {
  Port& p = impl_->RequirePort(port, "Bus::StallPipe");
  std::lock_guard<MachineMutex> l(impl_->mu);
  p.faults[endpoint].stallNext = true;
}

void Bus::FailPackets(int port, uint8_t endpoint, USBD_STATUS status, uint64_t everyNth, uint64_t count) {
  Port& p = impl_->RequirePort(port, "Bus::FailPackets");
  std::lock_guard<MachineMutex> l(impl_->mu);
  EndpointFaults& f = p.faults[endpoint];
  f.packetStatus = status;
  f.packetEvery = std::max<uint64_t>(everyNth, 1);
  f.packetRemaining = count;
  f.packetCounter = 0;
}

void Bus::ShortIn(int port, uint8_t endpoint, uint32_t maxBytes, uint64_t count) {
  Port& p = impl_->RequirePort(port, "Bus::ShortIn");
  std::lock_guard<MachineMutex> l(impl_->mu);
  p.faults[endpoint].shortMax = maxBytes;
  p.faults[endpoint].shortRemaining = count;
}

void Bus::FailPortIoctl(int port, ULONG code, NTSTATUS status, uint64_t count) {
  Port& p = impl_->RequirePort(port, "Bus::FailPortIoctl");
  std::lock_guard<MachineMutex> l(impl_->mu);
  p.portIoctlFaults[code] = {status, count};
}

void Bus::ClearFaults(int port) {
  Port& p = impl_->RequirePort(port, "Bus::ClearFaults");
  std::lock_guard<MachineMutex> l(impl_->mu);
  p.portIoctlFaults.clear();
  p.faults.clear();
  p.stalls.clear();
}

void Bus::SetSkewPpm(int32_t ppm) {
  std::lock_guard<MachineMutex> l(impl_->mu);
  impl_->clock.SetSkew(impl_->machine.Now(), ppm);
}

void Bus::SetControlLatency(int64_t ticks) {
  std::lock_guard<MachineMutex> l(impl_->mu);
  impl_->config.controlLatency = ticks;
}

uint64_t Bus::CurrentFrame() const {
  std::lock_guard<MachineMutex> l(impl_->mu);
  return impl_->Frame();
}

int64_t Bus::FrameStartTime(uint64_t frame) const {
  std::lock_guard<MachineMutex> l(impl_->mu);
  return impl_->clock.FrameStart(frame);
}

void Bus::SyncDevices() {
  Impl::Guard g(*impl_);
  const uint64_t now = impl_->Frame();
  for (auto& p : impl_->ports) impl_->Advance(*p, now);
}

std::vector<ControlRecord> Bus::ControlLog(int port) const {
  std::lock_guard<MachineMutex> l(impl_->mu);
  return impl_->RequirePort(port, "Bus::ControlLog").log;
}

PipeCounters Bus::Counters(int port, uint8_t endpoint) const {
  std::lock_guard<MachineMutex> l(impl_->mu);
  const Port& p = impl_->RequirePort(port, "Bus::Counters");
  auto it = p.counters.find(endpoint);
  return it == p.counters.end() ? PipeCounters{} : it->second;
}

size_t Bus::PendingUrbs(int port) const {
  std::lock_guard<MachineMutex> l(impl_->mu);
  const Port& p = impl_->RequirePort(port, "Bus::PendingUrbs");
  size_t n = p.controls.size();
  for (auto& pipe : p.pipes) n += pipe->queue.size();
  return n;
}

bool Bus::CloseLog(std::string* error) {
  std::lock_guard<MachineMutex> l(impl_->mu);
  return impl_->pcap.Close(error);
}

}  // namespace plat::usb

