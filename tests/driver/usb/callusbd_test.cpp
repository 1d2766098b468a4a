// The adapter's synchronous URB call against a device that stalls, answers
// late, or goes away mid-request; the fixed pools; the URB builders.
#include <gtest/gtest.h>

#include "adapter_rig.h"
#include "io.h"
#include "objects.h"
#include "scheduler.h"
#include "sim/families/chip_device.h"

namespace usbtest {
namespace {

using plat::kTicksPerMs;

// A started adapter with its pools and configuration handle.
struct Started : AdapterRig {
  // EXPECT and not ASSERT, because ASSERT returns from the enclosing function and cannot be used
  // in a constructor.
  explicit Started(plat::usb::BusConfig config = {}) : AdapterRig(sim::families::CreateChipDevice('B'), config) {
    EXPECT_EQ(Start(), STATUS_SUCCESS);
  }
  // `buffer` must hold 18 bytes, the length of a device descriptor. The URB can live on the stack
  // because the call is synchronous and finishes with it before returning.
  NTSTATUS GetDeviceDescriptor(PUCHAR buffer) {
    URB urb{};
    UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE, 0, 0,
                                 buffer, nullptr, 18, nullptr);
    return usb()->CallUsbd(&urb);
  }
};

TEST(CallUsbd, StallReturnsTheUrbStatusAndKeepsTheDevice) {
  Started rig;
  // 0x80 is the request type of a standard read from the device, which the descriptor request
  // uses. The final 1 limits the stall to one request, so the second call gets through.
  rig.bus.StallControl(rig.port, plat::usb::ControlMatch{uint8_t(0x80), {}, {}, {}}, 1);
  UCHAR buffer[18] = {};
  NTSTATUS status = rig.GetDeviceDescriptor(buffer);
  EXPECT_FALSE(NT_SUCCESS(status));
  // This status would mean that the adapter took a stall for an unplug.
  EXPECT_NE(status, STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_TRUE(rig.adapter->IsConnected());
  EXPECT_EQ(rig.GetDeviceDescriptor(buffer), STATUS_SUCCESS) << "the stall was passing";
  // Byte 1 is the descriptor's type; the buffer started as zeros, so the data really arrived.
  EXPECT_EQ(buffer[1], USB_DEVICE_DESCRIPTOR_TYPE);
  EXPECT_EQ(rig.Problems(), "");
}

TEST(CallUsbd, LateAnswerIsWaitedFor) {
  Started rig;
  // Set after the start, so that only the request below is slowed.
  rig.bus.SetControlLatency(5 * kTicksPerMs);
  UCHAR buffer[18] = {};
  const int64_t before = rig.machine.Now();
  EXPECT_EQ(rig.GetDeviceDescriptor(buffer), STATUS_SUCCESS);
  // The clock is the machine's simulated one, so the wait can be compared exactly: the call
  // returns at the very moment of the answer.
  EXPECT_EQ(rig.machine.Now() - before, 5 * kTicksPerMs);
  EXPECT_EQ(buffer[0], 18);
  EXPECT_EQ(rig.Problems(), "");
}

TEST(CallUsbd, UnplugMidRequestLatchesDisconnected) {
  Started rig;
  rig.bus.SetControlLatency(5 * kTicksPerMs);
  // Two milliseconds into a request that takes five, so the device goes while the request is in
  // flight.
  rig.bus.UnplugAt(rig.port, rig.machine.Now() + 2 * kTicksPerMs);
  UCHAR buffer[18] = {};
  EXPECT_EQ(rig.GetDeviceDescriptor(buffer), STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_FALSE(rig.adapter->IsConnected());
  // From now on the call refuses at once and leaves the pool alone.
  const int64_t before = rig.machine.Now();
  // The control latency is still 5 ms, so an unmoved clock shows that no request waited on the
  // bus.
  EXPECT_EQ(rig.GetDeviceDescriptor(buffer), STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(rig.machine.Now(), before);
  IrpEntry* taken[kUsbPoolEntries];
  // Getting every entry shows that neither the interrupted call nor the refused one kept an IRP.
  for (IrpEntry*& e : taken) ASSERT_NE(e = rig.usb()->TakeIrp(), nullptr);
  for (IrpEntry* e : taken) rig.usb()->ReturnIrp(e);
  EXPECT_EQ(rig.Problems(), "");
}

TEST(CallUsbd, DisabledPortKeepsTheDeviceConnected) {
  Started rig;
  // The device stays plugged in but its port no longer carries requests. The call must fail
  // without latching the disconnected state, which would make later calls refuse at once.
  rig.bus.SetPortEnabled(rig.port, false);
  UCHAR buffer[18] = {};
  NTSTATUS status = rig.GetDeviceDescriptor(buffer);
  EXPECT_FALSE(NT_SUCCESS(status));
  EXPECT_NE(status, STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_TRUE(rig.adapter->IsConnected());
  EXPECT_EQ(rig.Problems(), "");
}

// An empty IRP pool is a shortage: the call fails, the device stays.
TEST(CallUsbd, EleventhIrpIsNullAndTheCallReportsTheShortage) {
  Started rig;
  IrpEntry* taken[kUsbPoolEntries];
  for (IrpEntry*& e : taken) ASSERT_NE(e = rig.usb()->TakeIrp(), nullptr);
  // The pool has a fixed size: one take beyond kUsbPoolEntries returns null and neither waits nor
  // grows.
  EXPECT_EQ(rig.usb()->TakeIrp(), nullptr);
  UCHAR buffer[18] = {};
  EXPECT_EQ(rig.GetDeviceDescriptor(buffer), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_TRUE(rig.adapter->IsConnected());
  for (IrpEntry* e : taken) rig.usb()->ReturnIrp(e);
  // With the entries back, the same call works, so the shortage left no lasting state behind.
  EXPECT_EQ(rig.GetDeviceDescriptor(buffer), STATUS_SUCCESS);
  UrbEntry* urbs[kUsbPoolEntries];
  for (UrbEntry*& u : urbs) ASSERT_NE(u = rig.usb()->TakeUrb(), nullptr);
  EXPECT_EQ(rig.usb()->TakeUrb(), nullptr);
  for (UrbEntry* u : urbs) rig.usb()->ReturnUrb(u);
  EXPECT_EQ(rig.Problems(), "");
}

// A filter between the adapter and the bus that fails URBs synchronously
// and answers the port query as the test asks: late, or for want of memory.
enum class PortAnswer { PassThrough, LateConnected, NoMemory };
// Lives in the filter's device extension. Tests change failUrbs and port between calls; the timer
// and DPC must stay at a fixed address while armed, and `pending` has room for one late query at a
// time.
struct FilterExt {
  PDEVICE_OBJECT lower;
  bool failUrbs;
  PortAnswer port;
  PIRP pending;
  KTIMER timer;
  KDPC dpc;
  int portQueries;
};

// Timer DPC that finishes the held query. The port word is written before the IRP completes,
// because completion is what allows the adapter to read it.
VOID CompletePortQuery(PKDPC, PVOID context, PVOID, PVOID) {
  auto x = static_cast<FilterExt*>(context);
  PIRP irp = x->pending;
  // Cleared before completion, after which the IRP no longer belongs to the filter.
  x->pending = nullptr;
  *static_cast<PULONG>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1) =
      USBD_PORT_CONNECTED | USBD_PORT_ENABLED;
  irp->IoStatus.Status = STATUS_SUCCESS;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Handles the two requests a test can interfere with and passes the rest down unchanged.
NTSTATUS FilterDispatch(PDEVICE_OBJECT device, PIRP irp) {
  auto x = static_cast<FilterExt*>(device->DeviceExtension);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL) {
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    if (code == IOCTL_INTERNAL_USB_SUBMIT_URB && x->failUrbs) {
      // Completed inside the dispatch call, so the adapter's completion has already run when
      // IoCallDriver returns. The returned status must match the one in the IRP.
      irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      return STATUS_UNSUCCESSFUL;
    }
    if (code == IOCTL_INTERNAL_USB_GET_PORT_STATUS) {
      ++x->portQueries;
      if (x->port == PortAnswer::LateConnected) {
        // Marked before the timer is set, since from then on the DPC may complete the IRP and this
        // function must not touch it.
        IoMarkIrpPending(irp);
        x->pending = irp;
        LARGE_INTEGER due;
        // A negative due time is relative to now: three milliseconds on.
        due.QuadPart = -3 * kTicksPerMs;
        KeSetTimer(&x->timer, due, &x->dpc);
        return STATUS_PENDING;
      }
      if (x->port == PortAnswer::NoMemory) {
        irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_INSUFFICIENT_RESOURCES;
      }
    }
  }
  // The filter sets no completion routine, so the lower device can use this same stack location.
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(x->lower, irp);
}

// Puts the filter between adapter and PDO before Start, so the start already runs through it.
// Tests end with Finish and not Problems, since the filter's objects need their own teardown.
struct Filtered : AdapterRig {
  Filtered() : AdapterRig(sim::families::CreateChipDevice('B')) {
    driver = plat::Io().CreateDriverObject(u"\\Driver\\urbfilter");
    // Every major function needs the routine, because a filter must pass on the requests it does
    // not handle.
    for (auto& f : driver->MajorFunction) f = FilterDispatch;
    EXPECT_EQ(IoCreateDevice(driver, sizeof(FilterExt), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &filter),
              STATUS_SUCCESS);
    // Zeroed, which means no failing URBs and PassThrough, the enum's first value; the start is
    // therefore undisturbed.
    ext = new (filter->DeviceExtension) FilterExt{};
    KeInitializeTimer(&ext->timer);
    KeInitializeDpc(&ext->dpc, CompletePortQuery, ext);
    ext->lower = IoAttachDeviceToDeviceStack(filter, pdo);
    // The system clears this flag only for devices created in DriverEntry; others clear it
    // themselves.
    filter->Flags &= ~DO_DEVICE_INITIALIZING;
    GetDeviceContext(&fdo)->LowerDevice = filter;
    EXPECT_EQ(Start(), STATUS_SUCCESS);
  }
  // Undoes the constructor from the top: the adapter goes first, while the path below it still
  // stands, and the machine shuts down last.
  std::string Finish() {
    Release();
    // Takes the device underneath, not the filter that is being detached.
    IoDetachDevice(pdo);
    IoDeleteDevice(filter);
    plat::Io().DeleteDriverObject(driver);
    return Problems();
  }
  NTSTATUS GetDeviceDescriptor() {
    UCHAR buffer[18] = {};
    URB urb{};
    UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE, 0, 0,
                                 buffer, nullptr, 18, nullptr);
    return usb()->CallUsbd(&urb);
  }
  PDRIVER_OBJECT driver = nullptr;
  PDEVICE_OBJECT filter = nullptr;
  FilterExt* ext = nullptr;
};

// The failed submission has already signalled the entry's event; the port
// query that pends must still be waited for, its word read only once
// written, and the IRP back in the adapter's hands before it is pooled.
TEST(CallUsbd, SynchronousFailureWaitsForAPendingPortQuery) {
  Filtered rig;
  rig.ext->failUrbs = true;
  rig.ext->port = PortAnswer::LateConnected;
  // Drops queries made during the start, so that the count below covers one call.
  rig.ext->portQueries = 0;
  const int64_t before = rig.machine.Now();
  // The caller gets the URB's own failure, not the success of the port query that followed it.
  EXPECT_EQ(rig.GetDeviceDescriptor(), STATUS_UNSUCCESSFUL);
  // The URB fails without taking time, so the 3 ms are the filter's timer: proof that the call
  // waited for the query.
  EXPECT_EQ(rig.machine.Now() - before, 3 * kTicksPerMs);
  EXPECT_EQ(rig.ext->pending, nullptr);
  EXPECT_EQ(rig.ext->portQueries, 1);
  EXPECT_TRUE(rig.adapter->IsConnected());
  // Twice more, with the same pooled IRPs going round.
  EXPECT_EQ(rig.GetDeviceDescriptor(), STATUS_UNSUCCESSFUL);
  rig.ext->failUrbs = false;
  rig.ext->port = PortAnswer::PassThrough;
  EXPECT_EQ(rig.GetDeviceDescriptor(), STATUS_SUCCESS);
  EXPECT_EQ(rig.Finish(), "");
}

// A port query that fails for want of memory says nothing about the device.
TEST(CallUsbd, PortQueryShortageIsNotAnUnplug) {
  Filtered rig;
  rig.ext->failUrbs = true;
  rig.ext->port = PortAnswer::NoMemory;
  EXPECT_EQ(rig.GetDeviceDescriptor(), STATUS_UNSUCCESSFUL);
  // Latching here would be a lasting mistake, as the adapter would then refuse the next call,
  // which succeeds.
  EXPECT_TRUE(rig.adapter->IsConnected());
  rig.ext->failUrbs = false;
  EXPECT_EQ(rig.GetDeviceDescriptor(), STATUS_SUCCESS);
  EXPECT_EQ(rig.Finish(), "");
}

TEST(UrbBuilders, SelectInterfaceRefusesMoreEndpointsThanTheBufferHolds) {
  Started rig;
  USB_INTERFACE_DESCRIPTOR d{};
  d.bLength = sizeof d;
  d.bDescriptorType = USB_INTERFACE_DESCRIPTOR_TYPE;
  d.bInterfaceNumber = 1;
  d.bAlternateSetting = 1;
  d.bNumEndpoints = 2;
  // Exactly the size for two endpoints, so a third, or one byte less, must be refused.
  const ULONG room = GET_SELECT_INTERFACE_REQUEST_SIZE(2);
  // Whole 64-bit words keep the URB aligned. Rounding down still leaves at least 57 bytes of the
  // 0xA5 pattern beyond `room` to reveal an overrun.
  std::vector<uint64_t> block((room + 64) / 8, 0xA5A5A5A5A5A5A5A5ull);
  PURB urb = reinterpret_cast<PURB>(block.data());
  ASSERT_EQ(rig.usb()->BuildSelectInterfaceUrb(&d, room, urb), STATUS_SUCCESS);
  EXPECT_EQ(urb->UrbHeader.Length, room);
  EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_INTERFACE);
  EXPECT_EQ(urb->UrbSelectInterface.ConfigurationHandle, rig.adapter->ConfigurationHandle());
  EXPECT_EQ(urb->UrbSelectInterface.Interface.Length, GET_USBD_INTERFACE_SIZE(2));
  EXPECT_EQ(urb->UrbSelectInterface.Interface.InterfaceNumber, 1);
  EXPECT_EQ(urb->UrbSelectInterface.Interface.AlternateSetting, 1);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(urb->UrbSelectInterface.Interface.Pipes[i].MaximumTransferSize, 192000u);
    EXPECT_EQ(urb->UrbSelectInterface.Interface.Pipes[i].PipeFlags, 0u);
  }
  EXPECT_EQ(reinterpret_cast<PUCHAR>(block.data())[room], 0xA5) << "nothing written past the URB";
  d.bNumEndpoints = 3;
  std::vector<uint64_t> untouched(block.size(), 0xA5A5A5A5A5A5A5A5ull);
  // The refusal must come before any write: the first eight bytes, where the URB header starts,
  // keep their pattern.
  EXPECT_EQ(rig.usb()->BuildSelectInterfaceUrb(&d, room, reinterpret_cast<PURB>(untouched.data())),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(untouched[0], 0xA5A5A5A5A5A5A5A5ull);
  d.bNumEndpoints = 2;
  EXPECT_EQ(rig.usb()->BuildSelectInterfaceUrb(&d, room - 1, reinterpret_cast<PURB>(untouched.data())),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(rig.usb()->BuildSelectInterfaceUrb(nullptr, room, urb), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(rig.Problems(), "");
}

TEST(UrbBuilders, PipeRequestsAndTheAsynchronousSubmission) {
  Started rig;
  USBD_PIPE_INFORMATION pipe{};
  // A made-up handle; the builders only have to carry it into the URB.
  pipe.PipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>(0x1234);
  URB urb{};
  ASSERT_EQ(rig.usb()->BuildResetPipeUrb(&pipe, &urb), STATUS_SUCCESS);
  EXPECT_EQ(urb.UrbHeader.Length, sizeof(struct _URB_PIPE_REQUEST));
  EXPECT_EQ(urb.UrbHeader.Function, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL);
  EXPECT_EQ(urb.UrbPipeRequest.PipeHandle, pipe.PipeHandle);
  // Reuses the URB of the reset request, so the builder must replace the function left there.
  ASSERT_EQ(rig.usb()->BuildAbortPipeUrb(&pipe, &urb), STATUS_SUCCESS);
  EXPECT_EQ(urb.UrbHeader.Function, URB_FUNCTION_ABORT_PIPE);
  // An unknown pipe handle fails in the bus; the completion still frees the copy and the IRP.
  rig.usb()->SubmitPipeRequestAsync(&urb);
  // The submission does not wait for its completion, so the machine has to run for the copy and
  // the IRP to be freed before Problems looks for leaks.
  rig.machine.RunFor(10 * kTicksPerMs);
  EXPECT_EQ(rig.Problems(), "");
}

}  // namespace
}  // namespace usbtest
