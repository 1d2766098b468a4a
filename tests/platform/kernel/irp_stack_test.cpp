// IRPs down and up a two-driver stack: completion routines on success and
// error, STATUS_MORE_PROCESSING_REQUIRED and reuse of the IRP, pending
// completion from other contexts, PendingReturned, thread IRPs.
#include <gtest/gtest.h>

#include "faults.h"
#include "irp_stack_fixture.h"
#include "pool.h"

namespace {

using namespace irptest;
using plat::kTicksPerMs;
using plat::Machine;

// Gives LowerFinish the signature of a thread start routine; its result is dropped because these
// IRPs have no cancel routine to lose to.
VOID FinishOnThread(PVOID ctx) { LowerFinish(static_cast<LowerExt*>(ctx)); }

// The lower driver completes inside its dispatch routine, so Send returns the final status and no
// wait is needed. Only the filter's conditions vary: for STATUS_DEVICE_NOT_CONNECTED with on
// success TRUE and on error FALSE, the filter's routine is skipped while the owner's, registered
// for every outcome, still runs once.
TEST(IrpStack, CompletionRoutinesRunOnSuccessAndErrorAsAsked) {
  struct Case {
    NTSTATUS lowerStatus;
    BOOLEAN filterOnSuccess, filterOnError;
    bool filterCalled;
  } cases[] = {
      {STATUS_SUCCESS, TRUE, TRUE, true},
      {STATUS_UNSUCCESSFUL, TRUE, TRUE, true},
      {STATUS_BUFFER_OVERFLOW, FALSE, TRUE, true},  // a warning is not NT_SUCCESS: on-error routines run
      {STATUS_SUCCESS, FALSE, TRUE, false},
      {STATUS_DEVICE_NOT_CONNECTED, TRUE, FALSE, false},
      {STATUS_DEVICE_NOT_CONNECTED, FALSE, TRUE, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.lowerStatus << " on success " << int(c.filterOnSuccess)
                                    << ", on error " << int(c.filterOnError));
    Machine m;
    Stack s;
    s.Build();
    s.lower->status = c.lowerStatus;
    s.lower->information = 7;
    s.upper->onSuccess = c.filterOnSuccess;
    s.upper->onError = c.filterOnError;
    Owner o;
    PIRP irp = IoAllocateIrp(s.upperDev->StackSize, FALSE);
    ASSERT_NE(irp, nullptr);
    int argument = 0;
    EXPECT_EQ(o.Send(s.upperDev, irp, IRP_MJ_INTERNAL_DEVICE_CONTROL, &argument), c.lowerStatus);
    EXPECT_EQ(s.lower->lastMajor, IRP_MJ_INTERNAL_DEVICE_CONTROL);
    EXPECT_EQ(s.lower->lastArgument1, &argument);  // copied down by the filter
    EXPECT_EQ(s.upper->routineCalls, c.filterCalled ? 1 : 0);
    if (c.filterCalled) {
      EXPECT_EQ(s.upper->routineSawStatus, c.lowerStatus);
      EXPECT_EQ(s.upper->routineSawDevice, s.upperDev);
    }
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.status, c.lowerStatus);
    EXPECT_EQ(o.information, 7u);
    EXPECT_FALSE(o.pendingReturned);
    EXPECT_EQ(o.device, nullptr);  // the IRP's creator has no location of its own
    // Completion has stepped back past both drivers' locations: with a StackCount of 2,
    // CurrentLocation is 3 again, as in a fresh IRP.
    EXPECT_EQ(irp->CurrentLocation, irp->StackCount + 1);
    IoFreeIrp(irp);
    s.Teardown();
    EXPECT_TRUE(m.Shutdown().empty());
  }
}

TEST(IrpStack, MoreProcessingRequiredKeepsTheIrpForReuse) {
  Machine m;
  Stack s;
  s.Build();
  Owner o;
  const CCHAR stackSize = s.upperDev->StackSize;
  PIRP irp = IoAllocateIrp(stackSize, TRUE);
  ASSERT_NE(irp, nullptr);
  EXPECT_EQ(irp->AllocationFlags, IRP_ALLOCATED_FIXED_SIZE | IRP_QUOTA_CHARGED);
  EXPECT_EQ(irp->Size, IoSizeOfIrp(stackSize));
  // What a driver does around IoInitializeIrp, which clears AllocationFlags.
  const UCHAR flags = irp->AllocationFlags;
  // Saved along with the flags because IoInitializeIrp needs the packet size passed in again on
  // the even rounds.
  const USHORT size = irp->Size;
  const NTSTATUS statuses[] = {STATUS_SUCCESS, STATUS_UNSUCCESSFUL, STATUS_SUCCESS, STATUS_CANCELLED, STATUS_SUCCESS};
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // Round 0 uses the IRP as allocated, rounds 1 and 3 go through IoReuseIrp, and rounds 2 and 4
    // through IoInitializeIrp. Either way the stack location is reset before the next Send.
    if (round % 2 == 1) {
      IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
      EXPECT_EQ(irp->IoStatus.Status, STATUS_NOT_SUPPORTED);
      EXPECT_EQ(irp->AllocationFlags, flags);
    } else if (round > 0) {
      IoInitializeIrp(irp, size, stackSize);
      EXPECT_EQ(irp->AllocationFlags, 0);
      // Without this the check in round 3 would find 0, since IoReuseIrp keeps whatever flags it
      // finds. The flags also have to be right again for the final IoFreeIrp.
      irp->AllocationFlags = flags;
    }
    EXPECT_EQ(irp->CurrentLocation, stackSize + 1);
    s.lower->status = statuses[round];
    s.lower->information = static_cast<ULONG_PTR>(round);
    EXPECT_EQ(o.Send(s.upperDev, irp), statuses[round]);
    // The same Owner serves all rounds and Send clears only its event, so the call count keeps
    // growing.
    EXPECT_EQ(o.calls, round + 1);
    EXPECT_EQ(o.status, statuses[round]);
    EXPECT_EQ(o.information, static_cast<ULONG_PTR>(round));
  }
  // A completed IRP that its owner has kept is still live but no longer in flight.
  EXPECT_EQ(m.objects().io().LiveIrps(), 1u);
  EXPECT_EQ(m.objects().io().IrpsInFlight(), 0u);
  IoFreeIrp(irp);
  EXPECT_EQ(m.objects().io().LiveIrps(), 0u);
  s.Teardown();
  EXPECT_TRUE(m.Shutdown().empty());
}

TEST(IrpStack, PendedIrpCompletesFromAnotherContext) {
  enum class From { Dpc, Thread, TimedEvent };
  struct Case {
    From from;
    // The completion routines run in the context of whoever calls IoCompleteRequest, so the IRQL
    // they record is that of the DPC, thread or event.
    KIRQL irql;  // of the completion routines
  } cases[] = {{From::Dpc, DISPATCH_LEVEL}, {From::Thread, PASSIVE_LEVEL}, {From::TimedEvent, DISPATCH_LEVEL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.from));
    Machine m;
    Stack s;
    s.Build();
    s.lower->mode = LowerMode::Pend;
    s.lower->status = STATUS_SUCCESS;
    s.lower->information = 12;
    Owner o;
    PIRP irp = IoAllocateIrp(s.upperDev->StackSize, FALSE);
    ASSERT_EQ(o.Send(s.upperDev, irp), STATUS_PENDING);
    EXPECT_EQ(m.objects().io().IrpsInFlight(), 1u);
    EXPECT_EQ(o.calls, 0);
    // Read after the send, so that the due time of the timed event and the check on it share one
    // starting point.
    const int64_t sent = m.Now();
    Thread t;
    switch (c.from) {
      case From::Dpc:
        EXPECT_TRUE(KeInsertQueueDpc(&s.lower->dpc, nullptr, nullptr));
        break;
      case From::Thread:
        t.Start(FinishOnThread, s.lower);
        break;
      case From::TimedEvent: {
        // The lambda captures the extension pointer by value; the extension stays valid because
        // Teardown comes after the wait.
        LowerExt* x = s.lower;
        plat::ScheduleEvent(sent + 5 * kTicksPerMs, [x] { LowerFinish(x); }, "late completion");
        break;
      }
    }
    o.Wait();
    // Only the Thread case has a handle to join. The owner's event is set from inside LowerFinish,
    // so the thread may still be running when Wait returns.
    if (c.from == From::Thread) t.Join();
    if (c.from == From::TimedEvent) {
      // The wait has to end on the very tick the event was due, neither early nor late.
      EXPECT_EQ(m.Now(), sent + 5 * kTicksPerMs);
    }
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.status, STATUS_SUCCESS);
    EXPECT_EQ(o.information, 12u);
    EXPECT_TRUE(o.pendingReturned);
    EXPECT_EQ(o.irql, c.irql);
    EXPECT_EQ(s.upper->routineIrql, c.irql);
    EXPECT_TRUE(s.upper->routineSawPending);
    EXPECT_EQ(m.objects().io().IrpsInFlight(), 0u);
    IoFreeIrp(irp);
    s.Teardown();
    EXPECT_TRUE(m.Shutdown().empty());
  }
}

// What the filter does with its location decides who carries the lower
// driver's pending mark up to the owner (a routine that drops it is a
// verifier report: irp_ownership_test.cpp).
NTSTATUS CopyWithoutRoutine(PDEVICE_OBJECT dev, PIRP irp) {
  // The copy does not take over the completion routine or the control flags, so the lower driver's
  // location names no routine and the filter gets no chance to call IoMarkIrpPending itself.
  IoCopyCurrentIrpStackLocationToNext(irp);
  return IoCallDriver(static_cast<UpperExt*>(dev->DeviceExtension)->lower, irp);
}

// The owner must see PendingReturned exactly when the lower driver pended, whichever way the
// filter passed the IRP down. With skip, both drivers share one location, so LowerDispatch marks
// the one the owner's routine is reported from.
TEST(IrpStack, PendingReturnedPropagatesUpTheStack) {
  struct Case {
    const char* filter;
    PDRIVER_DISPATCH dispatch;  // null: the fixture's filter with its routine
    bool skip;
    bool lowerPends;
    BOOLEAN ownerSeesPending;
  } cases[] = {
      {"routine", nullptr, false, false, FALSE},
      {"routine", nullptr, false, true, TRUE},      // the filter's routine marks its location
      {"skip", nullptr, true, true, TRUE},          // the lower driver marks the owner's location itself
      {"no routine", CopyWithoutRoutine, false, true, TRUE},  // the I/O manager carries the mark
      {"no routine", CopyWithoutRoutine, false, false, FALSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.filter << (c.lowerPends ? ", lower pends" : ", lower completes"));
    Machine m;
    Stack s;
    s.Build();
    // Replaces the dispatch entries that Build filled in, so this has to come after it.
    if (c.dispatch) {
      for (auto& f : s.upperDriver->MajorFunction) f = c.dispatch;
    }
    // Has no effect in the "no routine" cases, because only UpperDispatch reads the mode.
    s.upper->mode = c.skip ? FilterMode::Skip : FilterMode::Routine;
    s.lower->mode = c.lowerPends ? LowerMode::Pend : LowerMode::Complete;
    Owner o;
    PIRP irp = IoAllocateIrp(s.upperDev->StackSize, FALSE);
    NTSTATUS status = o.Send(s.upperDev, irp);
    if (c.lowerPends) {
      EXPECT_EQ(status, STATUS_PENDING);
      KeInsertQueueDpc(&s.lower->dpc, nullptr, nullptr);
      o.Wait();
    } else {
      EXPECT_EQ(status, STATUS_SUCCESS);
    }
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.pendingReturned, c.ownerSeesPending);
    IoFreeIrp(irp);
    s.Teardown();
    EXPECT_TRUE(m.Shutdown().empty());
  }
}

// LowerDispatch doubles the value in the system buffer before it looks at the mode: 21 goes in, 42
// is ready there, and whether it reaches `out` depends on the completion status. The doubling also
// sets information to sizeof(ULONG), so Information is 4 even in the case that fails and leaves
// `out` at 0.
TEST(IrpStack, DeviceIoControlRequestCompletesToTheWaitingCaller) {
  struct Case {
    bool pend;
    NTSTATUS status;
    ULONG expectOut;
  } cases[] = {
      {false, STATUS_SUCCESS, 42},
      {true, STATUS_SUCCESS, 42},
      {true, STATUS_UNSUCCESSFUL, 0},  // no output copied on an error
      {false, STATUS_BUFFER_OVERFLOW, 42},  // a warning copies what was returned
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "pend " << c.pend << " status " << std::hex << c.status);
    Machine m;
    Stack s;
    s.Build();
    s.lower->mode = c.pend ? LowerMode::Pend : LowerMode::Complete;
    s.lower->status = c.status;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    ULONG in = 21, out = 0;
    PIRP irp = IoBuildDeviceIoControlRequest(kIoctlDouble, s.upperDev, &in, sizeof in, &out, sizeof out, FALSE,
                                             &event, &iosb);
    ASSERT_NE(irp, nullptr);
    EXPECT_EQ(IoGetNextIrpStackLocation(irp)->MajorFunction, IRP_MJ_DEVICE_CONTROL);
    EXPECT_EQ(IoGetNextIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode, kIoctlDouble);
    EXPECT_EQ(IoGetNextIrpStackLocation(irp)->Parameters.DeviceIoControl.InputBufferLength, sizeof in);
    EXPECT_EQ(IoGetNextIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength, sizeof out);
    // The I/O manager frees this IRP once it completes, so `irp` must not be used after this call.
    NTSTATUS status = IoCallDriver(s.upperDev, irp);
    if (status == STATUS_PENDING) {
      EXPECT_TRUE(c.pend);
      // Nothing finishes the pended IRP until this DPC is queued, so waiting first would never
      // end.
      EXPECT_TRUE(KeInsertQueueDpc(&s.lower->dpc, nullptr, nullptr));
      KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
      // IoCallDriver could only say STATUS_PENDING; the final status arrives in the status block,
      // which is valid once the event is set.
      status = iosb.Status;
    }
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(iosb.Status, c.status);
    EXPECT_EQ(iosb.Information, sizeof(ULONG));
    EXPECT_EQ(out, c.expectOut);
    EXPECT_EQ(in, 21u);  // the driver worked on the system buffer
    // The event is signalled when the IRP completes at once as well, not only when the caller had
    // to wait.
    EXPECT_EQ(KeReadStateEvent(&event), 1);
    EXPECT_EQ(m.objects().io().LiveIrps(), 0u);  // the I/O manager freed it
    s.Teardown();
    EXPECT_TRUE(m.Shutdown().empty());
  }
}

TEST(IrpStack, InternalDeviceControlCarriesArgument1) {
  Machine m;
  Stack s;
  s.Build();
  // CTL_CODE puts the device type in bits 16 and up, and the method in the low two bits: 0x22 <<
  // 16 is 0x220000, function 0 adds nothing, and METHOD_NEITHER adds 3.
  const ULONG submit = CTL_CODE(FILE_DEVICE_USB, 0, METHOD_NEITHER, FILE_ANY_ACCESS);
  EXPECT_EQ(submit, 0x220003u);
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  int request = 0;
  // TRUE asks for an internal device control, which is what makes lastMajor
  // IRP_MJ_INTERNAL_DEVICE_CONTROL below.
  PIRP irp = IoBuildDeviceIoControlRequest(submit, s.upperDev, nullptr, 0, nullptr, 0, TRUE, &event, &iosb);
  ASSERT_NE(irp, nullptr);
  // Parameters is a union, and Argument1 overlays OutputBufferLength, which is 0 and unused here.
  // The control code lies further on and survives, so the lower driver can read both. It must be
  // set before IoCallDriver.
  IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = &request;
  EXPECT_EQ(IoCallDriver(s.upperDev, irp), STATUS_SUCCESS);
  EXPECT_EQ(s.lower->lastMajor, IRP_MJ_INTERNAL_DEVICE_CONTROL);
  EXPECT_EQ(s.lower->lastIoctl, submit);
  EXPECT_EQ(s.lower->lastArgument1, &request);
  EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
  s.Teardown();
  EXPECT_TRUE(m.Shutdown().empty());
}

TEST(IrpStack, InjectedIrpAllocationFailureReturnsNull) {
  Machine m;
  Stack s;
  s.Build();
  // Lets the first IRP allocation through and fails the second.
  m.faults().FailNth(plat::FaultKind::Irp, 2);
  PIRP first = IoAllocateIrp(2, FALSE);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(IoAllocateIrp(2, FALSE), nullptr);
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  ULONG v = 1;
  // The count starts afresh with each call: 1 now means the next allocation, although two have
  // been tried already. Injected, in contrast, adds up over both calls and ends at 2.
  m.faults().FailNth(plat::FaultKind::Irp, 1);
  EXPECT_EQ(IoBuildDeviceIoControlRequest(kIoctlDouble, s.upperDev, &v, 4, &v, 4, FALSE, &event, &iosb), nullptr);
  EXPECT_EQ(m.faults().Injected(plat::FaultKind::Irp), 2u);
  // The two failed allocations returned null, so `first` is the only IRP to give back.
  IoFreeIrp(first);
  s.Teardown();
  EXPECT_TRUE(m.Shutdown().empty());
}

TEST(IrpStack, LeakedIrpIsReportedByThePoolWithItsTag) {
  Machine m;
  // The result is dropped on purpose, so nothing can free the IRP before Shutdown looks for leaks.
  IoAllocateIrp(3, FALSE);
  std::vector<std::string> problems = m.Shutdown();
  // An ASSERT rather than an EXPECT, since problems[0] below needs at least one entry.
  ASSERT_EQ(problems.size(), 1u);
  // Pool tags are four characters long, hence the trailing space inside the quotes.
  EXPECT_NE(problems[0].find("'Irp '"), std::string::npos) << problems[0];
}

TEST(IrpStack, UnhandledMajorFunctionIsAnInvalidRequest) {
  Machine m;
  // Built by hand because Stack::Build fills every MajorFunction slot, while this driver must keep
  // the entries that CreateDriverObject left.
  PDRIVER_OBJECT driver = plat::Io().CreateDriverObject(u"\\Driver\\bare");
  PDEVICE_OBJECT dev = nullptr;
  ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &dev), STATUS_SUCCESS);
  Owner o;
  PIRP irp = IoAllocateIrp(dev->StackSize, FALSE);
  EXPECT_EQ(o.Send(dev, irp, IRP_MJ_READ), STATUS_INVALID_DEVICE_REQUEST);
  // The request is really completed, not just refused: the owner's routine ran and took the IRP
  // back, so freeing it is the test's job.
  EXPECT_EQ(o.status, STATUS_INVALID_DEVICE_REQUEST);
  IoFreeIrp(irp);
  // The device goes before its driver object, the same order as in Stack::Teardown.
  IoDeleteDevice(dev);
  plat::Io().DeleteDriverObject(driver);
  EXPECT_TRUE(m.Shutdown().empty());
}

}  // namespace
