// Control transfers, selection, pipe requests, cancellation and the faults
// of the simulated bus.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "faults.h"
#include "pool.h"
#include "sim/uac1_device.h"
#include "usb_client.h"

namespace usbtest {
namespace {

using plat::Machine;
using plat::usb::Bus;
using plat::usb::BusConfig;
using plat::usb::ControlMatch;

// Simulated machine, bus and one plugged-in generic device, the common ground of the tests below.
// The bus is built on the machine, so machine has to stay declared before bus: members are
// constructed in that order and destroyed in reverse.
struct Rig {
  explicit Rig(BusConfig config = {}) : bus(machine, config) {
    auto model = std::make_unique<sim::GenericUac1Device>();
    // The raw pointer is taken before the move, which leaves model empty. The bus owns the device
    // from then on; device only looks at it and is good no longer than the bus.
    device = model.get();
    port = bus.Plug(std::move(model));
    pdo = bus.Pdo(port);
  }
  Machine machine;
  Bus bus;
  sim::GenericUac1Device* device;
  int port;
  PDEVICE_OBJECT pdo;
};

// Builds a class or vendor control URB and submits it. The direction comes from flags, and empty
// data goes down as a null buffer of length 0. The local URB is gone on return, so a caller that
// wants to read the returned length or URB status passes its own in out.
CallResult VendorOrClass(PDEVICE_OBJECT pdo, USHORT function, ULONG flags, UCHAR request, USHORT value, USHORT index,
                         std::vector<uint8_t>& data, PURB out = nullptr) {
  URB local{};
  PURB urb = out ? out : &local;
  UsbBuildVendorRequest(urb, function, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST), flags, 0, request, value,
                        index, data.empty() ? nullptr : data.data(), nullptr, ULONG(data.size()), nullptr);
  return Submit(pdo, urb);
}

TEST(BusControl, DescriptorsInTwoStepsAndStrings) {
  Rig rig;
  std::vector<uint8_t> dev(18);
  ASSERT_EQ(GetDescriptor(rig.pdo, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, dev).status, STATUS_SUCCESS);
  EXPECT_EQ(dev[0], 18);
  EXPECT_EQ(dev[1], USB_DEVICE_DESCRIPTOR_TYPE);
  std::vector<uint8_t> head(9);
  ASSERT_EQ(GetDescriptor(rig.pdo, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, head).status, STATUS_SUCCESS);
  ASSERT_EQ(head.size(), 9u);
  // The total length is little-endian in bytes 2 and 3, and the shift binds tighter than the or:
  // 0x2C 0x01 would give 0x012C, 300 bytes.
  const size_t total = head[2] | head[3] << 8;
  std::vector<uint8_t> all(total + 50);  // a longer buffer gets the descriptor's length
  ASSERT_EQ(GetDescriptor(rig.pdo, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, all).status, STATUS_SUCCESS);
  // GetDescriptor cuts the vector down to what was transferred, so the 50 spare bytes must be gone
  // again.
  EXPECT_EQ(all.size(), total);
  EXPECT_EQ(all, rig.device->ConfigurationDescriptor());

  std::vector<uint8_t> str(104);
  ASSERT_EQ(GetDescriptor(rig.pdo, USB_STRING_DESCRIPTOR_TYPE, 2, 0x0409, str).status, STATUS_SUCCESS);
  EXPECT_EQ(str[1], USB_STRING_DESCRIPTOR_TYPE);
  // Byte 0 of a descriptor is its own length, so the 104-byte buffer has to shrink to just that.
  EXPECT_EQ(str.size(), str[0]);
  std::vector<uint8_t> missing(104);
  USBD_STATUS urbStatus = 0;
  // Nothing answers to string index 0x32, so the device stalls. The IRP carries only a general
  // failure; the stall itself shows in the URB status.
  CallResult r = GetDescriptor(rig.pdo, USB_STRING_DESCRIPTOR_TYPE, 0x32, 0x0409, missing, &urbStatus);
  EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(urbStatus, USBD_STATUS_STALL_PID);
  const auto log = rig.bus.ControlLog(rig.port);
  ASSERT_FALSE(log.empty());
  // The setup packet field by field: 80 is a standard read from the device, 06 is GET_DESCRIPTOR,
  // 0332 is type 3 (string) with index 0x32, 0409 is the language, and 0068 is the 104 bytes asked
  // for.
  EXPECT_EQ(log.back().setup.ToString(), "80 06 0332 0409 0068");
  EXPECT_TRUE(log.back().stalled);
}

TEST(BusControl, LatencyZeroCompletesBeforeTheCallReturnsOtherwiseLater) {
  for (int64_t latency : {int64_t(0), 2 * kTicksPerMs}) {
    SCOPED_TRACE(latency);
    BusConfig config;
    config.controlLatency = latency;
    Rig rig(config);
    std::vector<uint8_t> dev(18);
    const int64_t before = rig.machine.Now();
    CallResult r = GetDescriptor(rig.pdo, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, dev);
    // What the call returned and how the request ended are separate results: with 2 ms of latency
    // the call gives STATUS_PENDING and the final status is still success.
    EXPECT_EQ(r.returned, latency ? STATUS_PENDING : STATUS_SUCCESS);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    // The clock is virtual, so the elapsed time is compared exactly, with no tolerance.
    EXPECT_EQ(rig.machine.Now() - before, latency);
  }
}

TEST(BusControl, SelectConfigurationAndInterfaceGivePipes) {
  Rig rig;
  Configured c = Configure(rig.pdo);
  ASSERT_NE(c.handle, nullptr);
  EXPECT_EQ(rig.device->configuration(), 1);
  Selected s = SelectInterface(rig.pdo, c.handle, 1, 1);
  ASSERT_EQ(s.status, STATUS_SUCCESS);
  ASSERT_EQ(s.pipes.size(), 1u);
  EXPECT_EQ(s.pipes[0].EndpointAddress, 0x01);
  EXPECT_EQ(s.pipes[0].PipeType, UsbdPipeTypeIsochronous);
  EXPECT_GE(s.pipes[0].MaximumPacketSize, 192);
  EXPECT_NE(s.pipes[0].PipeHandle, nullptr);
  EXPECT_EQ(rig.device->AlternateSetting(1), 1);

  struct Case {
    const char* name;
    USBD_CONFIGURATION_HANDLE config;
    UCHAR number, alt;
    // How many pipes the request has room for. Alternate 1 of interface 1 has one pipe, so a room
    // of 0 is too small.
    ULONG room;
    NTSTATUS expect;
  };
  // The order matters for the check after the loop: the first case is the only one expected to
  // succeed, and its switch to alternate 0 is what retires the pipe selected above.
  const Case cases[] = {
      {"alt 0: no pipes", c.handle, 1, 0, 2, STATUS_SUCCESS},
      {"no such alternate", c.handle, 1, 5, 2, STATUS_UNSUCCESSFUL},
      {"no such interface", c.handle, 9, 0, 2, STATUS_UNSUCCESSFUL},
      {"wrong configuration handle", reinterpret_cast<PVOID>(0x1234), 1, 1, 2, STATUS_INVALID_PARAMETER},
      {"no room for the pipe", c.handle, 1, 1, 0, STATUS_BUFFER_TOO_SMALL},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(SelectInterface(rig.pdo, k.config, k.number, k.alt, k.room).status, k.expect);
  }
  // The old pipe handle of interface 1 died with the reselection.
  UrbBlock b(GET_ISO_URB_SIZE(1));
  auto& t = b.urb()->UrbIsochronousTransfer;
  t.Hdr.Length = USHORT(b.bytes);
  t.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
  t.PipeHandle = s.pipes[0].PipeHandle;
  t.TransferFlags = USBD_START_ISO_TRANSFER_ASAP;
  t.NumberOfPackets = 1;
  // The stale handle is reported twice, as an invalid parameter in the IRP and as an invalid pipe
  // handle in the URB.
  EXPECT_EQ(Submit(rig.pdo, b.urb()).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(t.Hdr.Status, USBD_STATUS_INVALID_PIPE_HANDLE);
}

TEST(BusControl, ClassAndVendorRequestsReachTheModel) {
  Rig rig;
  Configure(rig.pdo);
  std::vector<uint8_t> volume{0x00, 0xFA};  // -6 dB
  // In wValue 0x0201 the high byte is the volume control and the low byte channel 1; in wIndex
  // 0x0200 the high byte is unit 2 and the low byte interface 0. That is the entry fu2.volume.1
  // read from the model's state below.
  EXPECT_EQ(VendorOrClass(rig.pdo, URB_FUNCTION_CLASS_INTERFACE, 0, 0x01, 0x0201, 0x0200, volume).status,
            STATUS_SUCCESS);
  // The bytes 00 FA are little-endian 0xFA00, which is -0x0600 as a signed 16-bit number. In steps
  // of 1/256 dB that makes -1536 / 256 = -6 dB.
  EXPECT_EQ(rig.device->State()["fu2.volume.1"], -0x0600);
  std::vector<uint8_t> back(2);
  URB urb{};
  EXPECT_EQ(VendorOrClass(rig.pdo, URB_FUNCTION_CLASS_INTERFACE, USBD_TRANSFER_DIRECTION_IN, 0x81, 0x0201, 0x0200,
                          back, &urb)
                .status,
            STATUS_SUCCESS);
  EXPECT_EQ(urb.UrbControlVendorClassRequest.TransferBufferLength, 2u);
  EXPECT_EQ(back, volume);
  std::vector<uint8_t> reg(1);
  EXPECT_EQ(VendorOrClass(rig.pdo, URB_FUNCTION_VENDOR_OTHER, USBD_TRANSFER_DIRECTION_IN, 0x81, 0, 9, reg).status,
            STATUS_UNSUCCESSFUL);  // the generic model has no registers
  const auto log = rig.bus.ControlLog(rig.port);
  // 0xC3 is made of 0x80 for device to host, 0x40 for vendor and 0x03 for the recipient "other". A
  // request the device stalls is logged too.
  EXPECT_EQ(log.back().setup.bmRequestType, 0xC3);
  // Three requests went out after the configuration: the volume write, the read back and the
  // vendor read. Third from the end is therefore the write, 0x21: host to device, class,
  // interface.
  EXPECT_EQ(log[log.size() - 3].setup.bmRequestType, 0x21);
}

TEST(BusControl, InjectedStallAndUnknownFunctions) {
  Rig rig;
  Configure(rig.pdo);
  ControlMatch m;
  // 0x22 is host to device, class, endpoint, the type that URB_FUNCTION_CLASS_ENDPOINT produces
  // without the IN flag. The stall is armed for one match, so the same request gets through the
  // second time.
  m.bmRequestType = 0x22;
  rig.bus.StallControl(rig.port, m, 1);
  // A sampling rate in three little-endian bytes: 0x00BB80 is 48000 Hz.
  std::vector<uint8_t> rate{0x80, 0xBB, 0x00};
  EXPECT_EQ(VendorOrClass(rig.pdo, URB_FUNCTION_CLASS_ENDPOINT, 0, 0x01, 0x0100, 0x01, rate).status,
            STATUS_UNSUCCESSFUL);
  EXPECT_EQ(VendorOrClass(rig.pdo, URB_FUNCTION_CLASS_ENDPOINT, 0, 0x01, 0x0100, 0x01, rate).status, STATUS_SUCCESS);

  URB urb{};
  urb.UrbHeader.Length = sizeof(struct _URB_HEADER) + 8;
  urb.UrbHeader.Function = 0x7777;
  EXPECT_EQ(Submit(rig.pdo, &urb).status, STATUS_INVALID_PARAMETER);  // header too short for anything
  // With a sufficient length the same URB gets as far as the check of its function code, so the
  // error changes from a bad parameter to an unsupported function.
  urb.UrbHeader.Length = sizeof(URB);
  EXPECT_EQ(Submit(rig.pdo, &urb).status, STATUS_NOT_SUPPORTED);
  EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_INVALID_URB_FUNCTION);

  URB frame{};
  frame.UrbHeader.Length = sizeof(struct _URB_GET_CURRENT_FRAME_NUMBER);
  frame.UrbHeader.Function = URB_FUNCTION_GET_CURRENT_FRAME_NUMBER;
  // Seven whole frames of 1 ms and part of the eighth: the frame number counts finished frames and
  // does not round up.
  rig.machine.RunFor(7 * kTicksPerMs + 5000);
  EXPECT_EQ(Submit(rig.pdo, &frame).status, STATUS_SUCCESS);
  EXPECT_EQ(frame.UrbGetCurrentFrameNumber.FrameNumber, 7u);
}

// A raw isochronous URB on a selected pipe.
struct IsoFixture : Rig {
  // Selects alternate 1 of both streaming interfaces, the OUT pipe on interface 1 and the IN pipe
  // on interface 2. at(0) throws if a selection gave no pipe, so a test never goes on with an
  // empty handle.
  IsoFixture() {
    Configured c = Configure(pdo);
    out = SelectInterface(pdo, c.handle, 1, 1).pipes.at(0);
    in = SelectInterface(pdo, c.handle, 2, 1).pipes.at(0);
  }
  USBD_PIPE_INFORMATION out{}, in{};
};

TEST(BusIso, SubmissionChecks) {
  IsoFixture f;
  // One URB to submit and the outcome wanted. USBD_STATUS_PENDING in expect stands for "accepted";
  // any other value is the URB status of a refusal.
  struct Case {
    const char* name;
    ULONG packets;
    ULONG slot;
    ULONG flags;
    int startAhead;  // without ASAP: StartFrame = current + this
    USBD_STATUS expect;
    std::vector<ULONG> offsets = {};  // empty: i * slot
    ULONG length = 0;                 // of the buffer; 0: packets * slot
    bool in = false;
  };
  constexpr ULONG kAsap = USBD_START_ISO_TRANSFER_ASAP;
  // A packet's slot runs to the next offset, and the last one to the end of the buffer. Offsets
  // {0, 192} in 592 bytes give slots of 192 and 400, so the last is too long; {0, 400} in 592
  // gives 400 and 192, so the first is. {0, 0, 192, 384} in 384 gives 0, 192, 192 and 0, which is
  // accepted. An IN slot may exceed wMaxPacketSize, but IN offsets are still held to order and to
  // the buffer.
  const Case cases[] = {
      {"no packets", 0, 192, kAsap, 0, USBD_STATUS_INVALID_PARAMETER},
      {"OUT slot above wMaxPacketSize", 2, 400, kAsap, 0, USBD_STATUS_INVALID_PARAMETER},
      {"start frame too far ahead", 2, 192, 0, 2000, USBD_STATUS_BAD_START_FRAME},
      {"start frame too far behind", 2, 192, 0, -2000, USBD_STATUS_BAD_START_FRAME},
      {"start frame ahead", 2, 192, 0, 5, USBD_STATUS_PENDING},
      {"offsets going back", 3, 192, kAsap, 0, USBD_STATUS_INVALID_PARAMETER, {0, 192, 100}},
      {"an offset past the buffer", 2, 192, kAsap, 0, USBD_STATUS_INVALID_PARAMETER, {0, 400}, 384},
      {"the last OUT slot above wMaxPacketSize", 2, 192, kAsap, 0, USBD_STATUS_INVALID_PARAMETER, {0, 192}, 592},
      {"the first OUT slot above wMaxPacketSize", 2, 192, kAsap, 0, USBD_STATUS_INVALID_PARAMETER, {0, 400}, 592},
      {"empty OUT slots", 4, 192, kAsap, 0, USBD_STATUS_PENDING, {0, 0, 192, 384}, 384},
      {"IN slots longer than wMaxPacketSize", 2, 400, kAsap, 0, USBD_STATUS_PENDING, {}, 0, true},
      {"IN offsets going back", 2, 200, kAsap, 0, USBD_STATUS_INVALID_PARAMETER, {200, 0}, 400, true},
      {"an IN offset past the buffer", 2, 200, kAsap, 0, USBD_STATUS_INVALID_PARAMETER, {0, 500}, 400, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case with no packets still gets a URB with room for one, so that its packet count is
    // what is refused and not its size.
    UrbBlock b(GET_ISO_URB_SIZE(std::max<ULONG>(c.packets, 1)));
    std::vector<uint8_t> data(c.length ? c.length : c.packets * c.slot);
    auto& t = b.urb()->UrbIsochronousTransfer;
    t.Hdr.Length = USHORT(b.bytes);
    t.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    t.PipeHandle = c.in ? f.in.PipeHandle : f.out.PipeHandle;
    t.TransferFlags = c.flags;
    t.TransferBufferLength = ULONG(data.size());
    t.TransferBuffer = data.data();
    t.NumberOfPackets = c.packets;
    // The sum is made in 64 bits and then cut to the 32-bit field, so a negative startAhead wraps
    // below zero as the frame numbers themselves do.
    t.StartFrame = ULONG(f.bus.CurrentFrame() + uint64_t(int64_t(c.startAhead)));
    for (ULONG i = 0; i < c.packets; ++i) t.IsoPacket[i].Offset = c.offsets.empty() ? i * c.slot : c.offsets[i];
    CallResult r = Submit(f.pdo, b.urb());
    // Submit also waits for the end of an accepted URB, so by now its pending status has turned
    // into success.
    EXPECT_EQ(t.Hdr.Status, c.expect == USBD_STATUS_PENDING ? USBD_STATUS_SUCCESS : c.expect);
    if (c.expect == USBD_STATUS_PENDING) {
      EXPECT_EQ(r.returned, STATUS_PENDING);
      EXPECT_EQ(r.status, STATUS_SUCCESS);
    } else {
      // A refusal has to come from the call itself; a URB that is pended first and failed later
      // would be wrong here.
      EXPECT_NE(r.returned, STATUS_PENDING);
    }
  }
}

TEST(BusIso, CancelAndAbortCompleteWithCancelledStatus) {
  IsoFixture f;
  IsoStream s(f.pdo, f.out.PipeHandle, false, std::vector<ULONG>(10, 192), 3);
  s.Start();
  f.machine.RunFor(25 * kTicksPerMs);
  URB abort{};
  abort.UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
  abort.UrbHeader.Function = URB_FUNCTION_ABORT_PIPE;
  abort.UrbPipeRequest.PipeHandle = f.out.PipeHandle;
  // Stop comes before the abort, so that URBs completed by the abort are not sent again. Otherwise
  // pending() could not be 0 afterwards.
  s.Stop();
  EXPECT_EQ(Submit(f.pdo, &abort).status, STATUS_SUCCESS);
  EXPECT_EQ(s.pending(), 0);
  int cancelled = 0;
  for (const auto& c : s.completions())
    if (c.status == STATUS_CANCELLED) {
      EXPECT_EQ(c.urbStatus, USBD_STATUS_CANCELED);
      ++cancelled;
    }
  // Three URBs of ten frames each were kept queued. After 25 ms the first ones have completed and
  // been sent again, so the abort finds three outstanding, and the earlier completions keep their
  // success.
  EXPECT_EQ(cancelled, 3);
  EXPECT_EQ(f.bus.PendingUrbs(f.port), 0u);
}

// What a hand-made request needs until it completes: the driver works on the URB and the buffer,
// and the completion routine signals the event, so they live together here. The buffer holds ten
// packets of 192 bytes.
struct Pended {
  PIRP irp;
  UrbBlock urb{GET_ISO_URB_SIZE(10)};
  std::vector<uint8_t> data = std::vector<uint8_t>(1920);
  KEVENT done;
};

TEST(BusIso, IoCancelIrpOfAQueuedUrb) {
  IsoFixture f;
  Pended p;
  // The IRP is built by hand because the test has to hold it while it is queued; Submit returns
  // only after completion.
  p.irp = IoAllocateIrp(f.pdo->StackSize, FALSE);
  auto& t = p.urb.urb()->UrbIsochronousTransfer;
  t.Hdr.Length = USHORT(p.urb.bytes);
  t.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
  t.PipeHandle = f.out.PipeHandle;
  t.TransferFlags = USBD_START_ISO_TRANSFER_ASAP;
  t.TransferBufferLength = 1920;
  t.TransferBuffer = p.data.data();
  t.NumberOfPackets = 10;
  for (ULONG i = 0; i < 10; ++i) t.IsoPacket[i].Offset = i * 192;
  // The next stack location is the one the bus driver will see as its own, so the request is
  // described there.
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(p.irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.Others.Argument1 = p.urb.urb();
  KeInitializeEvent(&p.done, NotificationEvent, FALSE);
  // The three TRUE values call the routine on success, on error and on cancel. The IRP is read and
  // freed further down, so the routine has to stop its completion there.
  IoSetCompletionRoutine(p.irp, SignalDone, &p.done, TRUE, TRUE, TRUE);
  ASSERT_EQ(IofCallDriver(f.pdo, p.irp), STATUS_PENDING);
  // An ASAP transfer starts a little ahead of the current frame. Five frames later the first
  // packet has gone out and the tenth is still to come.
  f.machine.RunFor(5 * kTicksPerMs);
  EXPECT_TRUE(IoCancelIrp(p.irp));
  // The event is read without running the machine, so the cancel has to complete the IRP inside
  // IoCancelIrp.
  EXPECT_EQ(KeReadStateEvent(&p.done), 1);
  EXPECT_EQ(p.irp->IoStatus.Status, STATUS_CANCELLED);
  EXPECT_EQ(t.Hdr.Status, USBD_STATUS_CANCELED);
  // The frames already on the bus were transferred, the rest never were.
  EXPECT_EQ(t.IsoPacket[0].Status, USBD_STATUS_SUCCESS);
  EXPECT_EQ(t.IsoPacket[9].Status, USBD_STATUS_ISO_NOT_ACCESSED_BY_HW);
  IoFreeIrp(p.irp);
}

TEST(BusIso, PacketErrorsShortInAndStalls) {
  IsoFixture f;
  // Every fourth packet fails, five times over: packets 3, 7, 11, 15 and 19 counted from 0. They
  // spread over the first two URBs.
  f.bus.FailPackets(f.port, 0x82, USBD_STATUS_ISO_TD_ERROR, 4, 5);
  f.bus.ShortIn(f.port, 0x82, 100, 3);
  IsoStream in(f.pdo, f.in.PipeHandle, true, std::vector<ULONG>(10, 200), 2);
  in.Start();
  f.machine.RunFor(40 * kTicksPerMs);
  in.Stop();
  // Stop only ends the resubmitting. The URBs in flight still run to their end and must do so
  // before the completions are counted.
  f.machine.RunUntil([&] { return in.pending() == 0; }, 100 * kTicksPerMs);
  ULONG errors = 0, shorts = 0;
  for (const auto& c : in.completions()) {
    EXPECT_EQ(c.status, STATUS_SUCCESS);  // some packets failing does not fail the URB
    errors += c.errorCount;
    for (const auto& p : c.packets) {
      if (p.Status == USBD_STATUS_ISO_TD_ERROR) {
        EXPECT_EQ(p.Length, 0u);
      }
      if (p.Status == USBD_STATUS_SUCCESS && p.Length == 100) ++shorts;
    }
  }
  EXPECT_EQ(errors, 5u);
  EXPECT_EQ(shorts, 3u);

  // A stall fails the URB and halts the pipe until it is reset.
  f.bus.StallPipe(f.port, 0x01);
  IsoStream out(f.pdo, f.out.PipeHandle, false, std::vector<ULONG>(10, 192), 2);
  out.Start();
  f.machine.RunUntil([&] { return out.pending() == 0; }, 100 * kTicksPerMs);
  ASSERT_EQ(out.completions().size(), 2u);
  // The URB that meets the stall reports it. The one queued behind finds the pipe already halted
  // and gets a different status. Neither is sent again, hence just two completions without a Stop.
  EXPECT_EQ(out.completions()[0].urbStatus, USBD_STATUS_STALL_PID);
  EXPECT_EQ(out.completions()[1].urbStatus, USBD_STATUS_ENDPOINT_HALTED);
  URB reset{};
  reset.UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
  reset.UrbHeader.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
  reset.UrbPipeRequest.PipeHandle = f.out.PipeHandle;
  EXPECT_EQ(Submit(f.pdo, &reset).status, STATUS_SUCCESS);
  // Clearing the stall also reaches the device: 02 is a standard request to an endpoint, 01 is
  // CLEAR_FEATURE, feature 0 is the endpoint halt, and 0001 is the endpoint address.
  EXPECT_EQ(f.bus.ControlLog(f.port).back().setup.ToString(), "02 01 0000 0001 0000");
  // A new stream on the same handle shows that the reset revived the pipe without selecting the
  // interface again.
  IsoStream again(f.pdo, f.out.PipeHandle, false, std::vector<ULONG>(10, 192), 1);
  again.Start();
  f.machine.RunUntil([&] { return again.completions().size() == 1; }, 100 * kTicksPerMs);
  again.Stop();
  f.machine.RunUntil([&] { return again.pending() == 0; }, 100 * kTicksPerMs);
  EXPECT_EQ(again.completions()[0].status, STATUS_SUCCESS);
}

// The generic model, keeping every OUT packet it hears with its frame and
// counting the runs of packets the bus hands over.
class HearingDevice : public sim::GenericUac1Device {
 public:
  // One packet as it arrived. The bytes are copied, for a span does not own what it points to.
  struct Heard {
    uint64_t frame;
    std::vector<uint8_t> bytes;
  };
  // Counts the run and its packets, then leaves the rest to the base class. The base call is
  // needed: packets of a run get into heard only by way of IsoOut.
  void IsoOutRun(uint8_t endpoint, uint64_t firstFrame, std::span<const uint8_t> data,
                 std::span<const uint32_t> sizes) override {
    ++runs;
    packetsInRuns += sizes.size();
    GenericUac1Device::IsoOutRun(endpoint, firstFrame, data, sizes);
  }
  void IsoOut(uint8_t endpoint, uint64_t frame, std::span<const uint8_t> packet) override {
    heard.push_back({frame, std::vector<uint8_t>(packet.begin(), packet.end())});
    GenericUac1Device::IsoOut(endpoint, frame, packet);
  }
  std::vector<Heard> heard;
  size_t runs = 0, packetsInRuns = 0;
};

TEST(BusIso, OutPacketsReachTheDeviceOnceInTheirFramesWithTheirSlots) {
  Machine machine;
  Bus bus(machine);
  auto model = std::make_unique<HearingDevice>();
  HearingDevice* device = model.get();
  const int port = bus.Plug(std::move(model));
  PDEVICE_OBJECT pdo = bus.Pdo(port);
  const Configured c = Configure(pdo);
  const USBD_PIPE_INFORMATION out = SelectInterface(pdo, c.handle, 1, 1).pipes.at(0);
  // Every third of the first twelve packets fails on the wire; the device hears it all the same.
  bus.FailPackets(port, out.EndpointAddress, USBD_STATUS_ISO_TD_ERROR, 3, 4);
  // The slots mix full, short and empty packets. An empty one still takes up a frame and has to
  // arrive as a packet of 0 bytes.
  const std::vector<ULONG> slots{192, 100, 0, 192, 4, 192, 192, 0, 192, 188};
  IsoStream s(pdo, out.PipeHandle, false, slots, 3);
  uint8_t next = 0;
  // Numbers the bytes of the stream one after another. The counter wraps from 255 to 0, as does
  // the one that checks them, so a lost, repeated or swapped piece breaks the sequence.
  s.SetFill([&](uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) p[i] = next++;
  });
  s.Start();
  // The device is also brought up to date in the middle of URBs.
  for (int i = 0; i < 20; ++i) {
    // Steps of a little over three frames do not divide the ten frames of a URB, so the updates
    // fall at changing places within URBs and frames.
    machine.RunFor(3 * kTicksPerMs + 1000);
    bus.SyncDevices();
  }
  s.Stop();
  ASSERT_TRUE(machine.RunUntil([&] { return s.pending() == 0; }, 100 * kTicksPerMs));

  const auto& done = s.completions();
  ASSERT_GE(done.size(), 6u);
  // The stream has drained, so each packet sent must have been heard exactly once: ten per
  // completed URB, failed and empty ones included.
  ASSERT_EQ(device->heard.size(), done.size() * slots.size());
  uint8_t expect = 0;
  ULONG errors = 0;
  uint64_t bytes = 0;
  for (size_t u = 0; u < done.size(); ++u) {
    EXPECT_EQ(done[u].status, STATUS_SUCCESS);
    errors += done[u].errorCount;
    for (size_t i = 0; i < slots.size(); ++i) {
      SCOPED_TRACE("URB " + std::to_string(u) + " packet " + std::to_string(i));
      const size_t n = u * slots.size() + i;
      const HearingDevice::Heard& h = device->heard[n];
      // Frames run on without a gap from one URB to the next: packet 1 of URB 1 is n = 11 and
      // belongs 11 frames after the first start.
      EXPECT_EQ(h.frame, done[0].startFrame + n);
      ASSERT_EQ(h.bytes.size(), slots[i]);
      for (uint8_t b : h.bytes) ASSERT_EQ(b, expect++);
      const USBD_ISO_PACKET_DESCRIPTOR& p = done[u].packets[i];
      // Picks n = 2, 5, 8 and 11, the four faults set up above.
      const bool failed = n < 12 && n % 3 == 2;
      EXPECT_EQ(p.Status, failed ? USBD_STATUS_ISO_TD_ERROR : USBD_STATUS_SUCCESS);
      EXPECT_EQ(p.Length, failed ? 0u : slots[i]);
      bytes += p.Length;
    }
  }
  EXPECT_EQ(errors, 4u);
  // The bus counts only what was reported as transferred. The four failed packets had slots of 0,
  // 192, 192 and 100 bytes, and those 484 bytes are missing from the count although the device
  // heard them.
  EXPECT_EQ(bus.Counters(port, out.EndpointAddress).bytes, bytes);
  // Past the faults, the packets due at once went over together.
  EXPECT_GT(device->runs, 0u);
  // Fewer runs than packets means that at least one run carried more than one packet.
  EXPECT_LT(device->runs, device->packetsInRuns);
  s.Release();
}

TEST(BusIso, DisabledPortFailsUntilReset) {
  IsoFixture f;
  IsoStream out(f.pdo, f.out.PipeHandle, false, std::vector<ULONG>(10, 192), 3);
  out.Start();
  f.machine.RunFor(15 * kTicksPerMs);
  f.bus.SetPortEnabled(f.port, false);
  // Without a Stop or further time: disabling the port completes the queued URBs at once, and the
  // stream does not send them again.
  EXPECT_EQ(out.pending(), 0);
  EXPECT_EQ(PortStatus(f.pdo), USBD_PORT_CONNECTED);
  // URBs that finished before the port went down keep their success, so only the failed ones are
  // checked for the cause.
  for (const auto& c : out.completions())
    if (!NT_SUCCESS(c.status)) {
      EXPECT_EQ(c.urbStatus, USBD_STATUS_DEV_NOT_RESPONDING);
    }
  std::vector<uint8_t> dev(18);
  EXPECT_EQ(GetDescriptor(f.pdo, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, dev).status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(CallBus(f.pdo, IOCTL_INTERNAL_USB_RESET_PORT, nullptr).status, STATUS_SUCCESS);
  EXPECT_EQ(PortStatus(f.pdo), USBD_PORT_CONNECTED | USBD_PORT_ENABLED);
  EXPECT_EQ(f.device->configuration(), 1);  // a port reset keeps the configuration
  EXPECT_EQ(GetDescriptor(f.pdo, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, dev).status, STATUS_SUCCESS);
}

TEST(BusIso, FrameNumbersWrapAt32Bits) {
  BusConfig config;
  // Sixteen frames before the 32-bit wrap, so the stream crosses it within its first few URBs.
  config.initialFrame = 0xFFFFFFF0ull;
  Rig rig(config);
  Configured c = Configure(rig.pdo);
  USBD_PIPE_INFORMATION out = SelectInterface(rig.pdo, c.handle, 1, 1).pipes.at(0);
  IsoStream s(rig.pdo, out.PipeHandle, false, std::vector<ULONG>(10, 192), 3);
  s.Start();
  rig.machine.RunFor(60 * kTicksPerMs);
  s.Stop();
  rig.machine.RunUntil([&] { return s.pending() == 0; }, 100 * kTicksPerMs);
  const auto& done = s.completions();
  ASSERT_GE(done.size(), 5u);
  // Unsigned 32-bit subtraction gives the right distance across the wrap too: 0x00000006 -
  // 0xFFFFFFFC is 10.
  for (size_t i = 1; i < done.size(); ++i) EXPECT_EQ(ULONG(done[i].startFrame - done[i - 1].startFrame), 10u);
  // A small last start frame proves that the wrap really took place.
  EXPECT_LT(done.back().startFrame, 0x100u);
}

// A URB whose start frame has begun is taken: the packets of frames already
// over are late for the port driver, the one of the current frame is late
// for the controller, the rest go out; the same across the 32-bit wrap.
TEST(BusIso, LatePacketsOfAStartFrameThatHasBegun) {
  struct Case {
    const char* name;
    uint64_t initialFrame;
    int startAhead;  // StartFrame = current + this (32-bit)
    ULONG packets;
    ULONG late;      // packets with a late status; the last of them is the current frame's
    USBD_STATUS urbStatus;
  };
  // With a start three frames back, packets 0 to 3 belong to the past three frames and the current
  // one. Four packets are then all late and the URB fails; of eight, four still go out and it
  // succeeds. The wrap cases put the current frame and StartFrame on different sides of 2^32.
  const Case cases[] = {
      {"starts in the current frame", 100, 0, 4, 1, USBD_STATUS_SUCCESS},
      {"starts three frames ago", 100, -3, 4, 4, USBD_STATUS_ISOCH_REQUEST_FAILED},
      {"starts three frames ago, more packets", 100, -3, 8, 4, USBD_STATUS_SUCCESS},
      {"every frame long over", 100, -20, 4, 4, USBD_STATUS_ISOCH_REQUEST_FAILED},
      {"behind across the 32-bit wrap", 0xFFFFFFFFull + 2, -4, 8, 5, USBD_STATUS_SUCCESS},
      {"ahead across the 32-bit wrap", 0xFFFFFFFEull, 5, 4, 0, USBD_STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BusConfig config;
    config.initialFrame = c.initialFrame;
    // A fresh rig for each case sets the frame to start from and lets the counters below begin at
    // zero.
    Rig rig(config);
    Configured conf = Configure(rig.pdo);
    USBD_PIPE_INFORMATION out = SelectInterface(rig.pdo, conf.handle, 1, 1).pipes.at(0);
    rig.machine.RunFor(kTicksPerMs / 2);  // inside a frame, not at its edge
    const uint64_t now = rig.bus.CurrentFrame();
    UrbBlock b(GET_ISO_URB_SIZE(c.packets));
    std::vector<uint8_t> data(c.packets * 192, 0x5A);
    auto& t = b.urb()->UrbIsochronousTransfer;
    t.Hdr.Length = USHORT(b.bytes);
    t.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    t.PipeHandle = out.PipeHandle;
    t.TransferBufferLength = ULONG(data.size());
    t.TransferBuffer = data.data();
    t.NumberOfPackets = c.packets;
    t.StartFrame = ULONG(now + uint64_t(int64_t(c.startAhead)));
    for (ULONG i = 0; i < c.packets; ++i) t.IsoPacket[i].Offset = i * 192;
    CallResult r = Submit(rig.pdo, b.urb());
    EXPECT_EQ(r.returned, STATUS_PENDING);
    EXPECT_EQ(t.Hdr.Status, c.urbStatus);
    // The IRP fails only if the URB does, and that takes a URB with no packet on time.
    EXPECT_EQ(r.status, USBD_SUCCESS(c.urbStatus) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
    EXPECT_EQ(t.ErrorCount, c.late);
    EXPECT_EQ(t.StartFrame, ULONG(now + uint64_t(int64_t(c.startAhead))));
    for (ULONG i = 0; i < c.packets; ++i) {
      // The last late packet needs a closer look: with a start 3 back, packet 3 falls on 3 - 3 =
      // 0, the current frame, and is late for the controller. With a start 20 back it falls on 3 -
      // 20 = -17, long over, and is late for the port driver like those before it.
      const USBD_STATUS want = i + 1 < c.late    ? USBD_STATUS_ISO_NA_LATE_USBPORT
                               : i + 1 == c.late ? (int64_t(i) + c.startAhead == 0 ? USBD_STATUS_ISO_NOT_ACCESSED_LATE
                                                                                  : USBD_STATUS_ISO_NA_LATE_USBPORT)
                                                 : USBD_STATUS_SUCCESS;
      EXPECT_EQ(t.IsoPacket[i].Status, want) << "packet " << i;
    }
    const auto counters = rig.bus.Counters(rig.port, out.EndpointAddress);
    EXPECT_EQ(counters.latePackets, c.late);
    // Late packets count as packets but add no bytes: one late of four gives 4 packets and 3 * 192
    // = 576 bytes.
    EXPECT_EQ(counters.packets, c.packets);
    EXPECT_EQ(counters.bytes, (c.packets - c.late) * 192u) << "late packets never reach the device";
    EXPECT_EQ(Problems(rig.machine), "");
  }
}

// The frame clock keeps counting where 64-bit products of virtual time and
// the skew would overflow (about 10.7 virtual days), with and without skew.
TEST(BusIso, FrameClockPastElevenVirtualDays) {
  constexpr int64_t kDay = 86400 * kTicksPerSecond;
  for (int32_t ppm : {0, 100, -250}) {
    SCOPED_TRACE(ppm);
    BusConfig config;
    config.skewPpm = ppm;
    Rig rig(config);
    // Eleven days are about 9.5e12 ticks; times 1000000 that is 9.5e18, just over the signed
    // 64-bit limit of 9.2e18.
    rig.machine.RunFor(11 * kDay);
    const int64_t t = rig.machine.Now();
    // Split by the divisor so the product stays in 64 bits on 32-bit builds too.
    const uint64_t rate = uint64_t(1000000 + ppm), scale = 10000000000ull;
    // Whole multiples of scale are converted exactly and only the remainder is rounded down, so
    // the result equals the undivided formula. Without skew, t = 9504000000000 gives 950 * 1000000
    // + 400000 = 950400000 frames, one for each millisecond of the eleven days.
    const uint64_t expect = uint64_t(t) / scale * rate + uint64_t(t) % scale * rate / scale;
    EXPECT_EQ(rig.bus.CurrentFrame(), expect);
    EXPECT_LE(rig.bus.FrameStartTime(expect), t);
    // With the line above this pins the inverse conversion: t lies at or after the start of its
    // own frame and before the start of the next.
    EXPECT_GT(rig.bus.FrameStartTime(expect + 1), t);
    // A stream still runs in order there, on frames that follow each other.
    Configured conf = Configure(rig.pdo);
    USBD_PIPE_INFORMATION out = SelectInterface(rig.pdo, conf.handle, 1, 1).pipes.at(0);
    {
      // The inner block ends the stream's life before Problems looks at the machine.
      IsoStream s(rig.pdo, out.PipeHandle, false, std::vector<ULONG>(10, 192), 3);
      s.Start();
      rig.machine.RunFor(60 * kTicksPerMs);
      s.Stop();
      rig.machine.RunUntil([&] { return s.pending() == 0; }, 100 * kTicksPerMs);
      const auto& done = s.completions();
      ASSERT_GE(done.size(), 5u);
      EXPECT_EQ(done.front().startFrame, ULONG(expect + 2)) << "ASAP starts two frames ahead";
      for (size_t i = 1; i < done.size(); ++i) EXPECT_EQ(ULONG(done[i].startFrame - done[i - 1].startFrame), 10u);
      EXPECT_EQ(rig.bus.Counters(rig.port, out.EndpointAddress).gapFrames, 0u);
    }
    EXPECT_EQ(Problems(rig.machine), "");
  }
}

TEST(UsbdConfigurationRequest, LayoutAndBounds) {
  // No bus is needed here, but the request is allocated from the machine's pool, so a machine has
  // to exist.
  Machine machine;
  sim::GenericUac1Device d;
  sim::Bytes config = d.ConfigurationDescriptor();
  auto* cfg = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());
  // The -1 arguments match anything, so only interface and alternate number select. An entry with
  // a null descriptor ends the list.
  USBD_INTERFACE_LIST_ENTRY list[] = {{USBD_ParseConfigurationDescriptorEx(cfg, cfg, 0, 0, -1, -1, -1), nullptr},
                                      {USBD_ParseConfigurationDescriptorEx(cfg, cfg, 1, 1, -1, -1, -1), nullptr},
                                      {nullptr, nullptr}};
  PURB urb = USBD_CreateConfigurationRequestEx(cfg, list);
  ASSERT_NE(urb, nullptr);
  EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_CONFIGURATION);
  // Sized for two interfaces with one pipe between them: alternate 0 of interface 0 has none,
  // alternate 1 of interface 1 has one.
  EXPECT_EQ(urb->UrbHeader.Length, GET_SELECT_CONFIGURATION_REQUEST_SIZE(2, 1));
  EXPECT_EQ(list[0].Interface, &urb->UrbSelectConfiguration.Interface);
  EXPECT_EQ(list[0].Interface->Length, GET_USBD_INTERFACE_SIZE(0));
  // The interface blocks vary in size with their pipes and lie back to back, so the second is
  // found by the Length of the first and not by array indexing.
  EXPECT_EQ(reinterpret_cast<PUCHAR>(list[1].Interface), reinterpret_cast<PUCHAR>(list[0].Interface) + list[0].Interface->Length);
  EXPECT_EQ(list[1].Interface->AlternateSetting, 1);
  EXPECT_EQ(list[1].Interface->NumberOfPipes, 1u);
  // The URB and its interface blocks are a single pool block. The caller owns it and gives it back
  // with ExFreePool.
  EXPECT_EQ(plat::Machine::Require().pool().Stats(USBD_POOL_TAG).liveBlocks, 1u);
  ExFreePool(urb);
  // An interface descriptor from some other buffer is refused.
  USB_INTERFACE_DESCRIPTOR stray{9, 4, 0, 0, 0, 1, 1, 0, 0};
  USBD_INTERFACE_LIST_ENTRY bad[] = {{&stray, nullptr}, {nullptr, nullptr}};
  EXPECT_EQ(USBD_CreateConfigurationRequestEx(cfg, bad), nullptr);
  // Makes the next allocation under this tag fail. The list that worked before must now give null,
  // which can only come from the missing memory.
  machine.faults().FailTag(USBD_POOL_TAG, 1);
  EXPECT_EQ(USBD_CreateConfigurationRequestEx(cfg, list), nullptr);
}

}  // namespace
}  // namespace usbtest
