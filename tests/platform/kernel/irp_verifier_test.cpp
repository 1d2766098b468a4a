// The IRP rules a driver verifier checks: each broken rule fails the machine
// with a message that names it.
#include <gtest/gtest.h>

#include "irp_stack_fixture.h"

namespace {

using namespace irptest;
using plat::Machine;

class IrpVerifier : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

NTSTATUS CompleteTwice(PDEVICE_OBJECT, PIRP irp) {
  irp->IoStatus.Status = STATUS_SUCCESS;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}

TEST_F(IrpVerifier, CompletingTwiceFails) {
  // Completed again after its owner took it back.
  EXPECT_DEATH(
      {
        Machine m;
        Stack s;
        s.Build();
        Owner o;
        PIRP irp = IoAllocateIrp(s.upperDev->StackSize, FALSE);
        o.Send(s.upperDev, irp);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
      },
      "completed twice");
  // A driver completing a thread IRP twice: the first completion freed it.
  EXPECT_DEATH(
      {
        Machine m;
        Stack s;
        s.Build();
        for (auto& f : s.lowerDriver->MajorFunction) f = CompleteTwice;
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb;
        PIRP irp = IoBuildDeviceIoControlRequest(kIoctlDouble, s.upperDev, nullptr, 0, nullptr, 0, FALSE, &event, &iosb);
        IoCallDriver(s.upperDev, irp);
      },
      "completed twice");
}

TEST_F(IrpVerifier, CallingWithNoStackLocationLeftFails) {
  EXPECT_DEATH(
      {
        Machine m;
        Stack s;
        s.Build();
        Owner o;
        PIRP irp = IoAllocateIrp(1, FALSE);  // the stack needs 2
        o.Send(s.upperDev, irp);
      },
      "no stack location left");
}

TEST_F(IrpVerifier, CompletingWithStatusPendingFails) {
  EXPECT_DEATH(
      {
        Machine m;
        Stack s;
        s.Build();
        s.lower->status = STATUS_PENDING;
        Owner o;
        o.Send(s.upperDev, IoAllocateIrp(s.upperDev->StackSize, FALSE));
      },
      "completed with STATUS_PENDING");
}

TEST_F(IrpVerifier, FreeingAnIrpInFlightFails) {
  EXPECT_DEATH(
      {
        Machine m;
        Stack s;
        s.Build();
        s.lower->mode = LowerMode::Pend;
        Owner o;
        PIRP irp = IoAllocateIrp(s.upperDev->StackSize, FALSE);
        o.Send(s.upperDev, irp);
        IoCancelIrp(irp);  // not cancelable: the driver still holds it
        IoFreeIrp(irp);
      },
      "still in flight");
}

TEST_F(IrpVerifier, FreeingAfterIoInitializeIrpWithoutRestoringAllocationFlagsFails) {
  EXPECT_DEATH(
      {
        Machine m;
        PIRP irp = IoAllocateIrp(2, FALSE);
        IoInitializeIrp(irp, irp->Size, 2);
        IoFreeIrp(irp);
      },
      "AllocationFlags");
}

TEST_F(IrpVerifier, IrpFromIoAllocateIrpNeedsSomeoneToTakeItBack) {
  EXPECT_DEATH(
      {
        Machine m;
        Stack s;
        s.Build();
        PIRP irp = IoAllocateIrp(s.upperDev->StackSize, FALSE);
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        IoCallDriver(s.upperDev, irp);
      },
      "no one to take it");
}

TEST_F(IrpVerifier, CompletingWithCancelRoutineSetFails) {
  EXPECT_DEATH(
      {
        Machine m;
        Stack s;
        s.Build();
        s.lower->mode = LowerMode::Pend;
        s.lower->cancelable = true;
        Owner o;
        PIRP irp = IoAllocateIrp(s.upperDev->StackSize, FALSE);
        o.Send(s.upperDev, irp);
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);  // without taking the cancel routine back
      },
      "cancel routine still set");
}

NTSTATUS FreeButContinue(PDEVICE_OBJECT, PIRP irp, PVOID) {
  IoFreeIrp(irp);
  return STATUS_SUCCESS;
}

TEST_F(IrpVerifier, CompletionRoutineThatFreesMustStopCompletion) {
  EXPECT_DEATH(
      {
        Machine m;
        Stack s;
        s.Build();
        PIRP irp = IoAllocateIrp(s.upperDev->StackSize, FALSE);
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        IoSetCompletionRoutine(irp, FreeButContinue, nullptr, TRUE, TRUE, TRUE);
        IoCallDriver(s.upperDev, irp);
      },
      "instead of STATUS_MORE_PROCESSING_REQUIRED");
}

TEST_F(IrpVerifier, IoBuildDeviceIoControlRequestAtDispatchFails) {
  EXPECT_DEATH(
      {
        Machine m;
        Stack s;
        s.Build();
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb;
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        IoBuildDeviceIoControlRequest(kIoctlDouble, s.upperDev, nullptr, 0, nullptr, 0, FALSE, &event, &iosb);
      },
      "IoBuildDeviceIoControlRequest at IRQL 2");
}

}  // namespace
