// A two-driver stack for the I/O manager's tests: a filter driver attached
// above a function driver, each as a driver would write it, with knobs for
// how the function driver finishes an IRP (now, or pended and finished later
// from a DPC, a thread or a timed event; cancelable or not) and how the
// filter passes it down (skipping its location, or with a completion
// routine), and an IRP owner whose completion routine takes the IRP back.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <new>

#include "machine.h"
#include "scheduler.h"
#include "wdm.h"

namespace irptest {

// Doubles the ULONG it is given: the buffered I/O control of the tests.
inline constexpr ULONG kIoctlDouble = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);

enum class LowerMode { Complete, Pend };

struct LowerExt {
  LowerMode mode = LowerMode::Complete;
  NTSTATUS status = STATUS_SUCCESS;
  ULONG_PTR information = 0;
  bool cancelable = false;
  PIRP pending = nullptr;  // written only by the dispatch routine
  std::atomic<int> dispatched{0};
  std::atomic<int> completions{0};
  std::atomic<int> cancelRoutineCalls{0};
  UCHAR lastMajor = 0;
  ULONG lastIoctl = 0;
  PVOID lastArgument1 = nullptr;
  KDPC dpc;
};

enum class FilterMode { Skip, Routine };

struct UpperExt {
  PDEVICE_OBJECT lower = nullptr;
  FilterMode mode = FilterMode::Routine;
  BOOLEAN onSuccess = TRUE, onError = TRUE, onCancel = TRUE;
  std::atomic<int> routineCalls{0};
  NTSTATUS routineSawStatus = 0;
  BOOLEAN routineSawPending = FALSE;
  PDEVICE_OBJECT routineSawDevice = nullptr;
  KIRQL routineIrql = 0;
};

inline VOID LowerCancel(PDEVICE_OBJECT dev, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  auto* x = static_cast<LowerExt*>(dev->DeviceExtension);
  ++x->cancelRoutineCalls;
  ++x->completions;
  irp->IoStatus.Status = STATUS_CANCELLED;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Finishes the pended IRP with the configured status, unless its cancel
// routine has claimed it; returns whether this call completed it.
inline bool LowerFinish(LowerExt* x) {
  PIRP irp = x->pending;
  if (x->cancelable && IoSetCancelRoutine(irp, nullptr) == nullptr) return false;
  ++x->completions;
  irp->IoStatus.Status = x->status;
  irp->IoStatus.Information = x->information;
  IoCompleteRequest(irp, IO_SOUND_INCREMENT);
  return true;
}

inline VOID LowerDpc(PKDPC, PVOID ctx, PVOID, PVOID) { LowerFinish(static_cast<LowerExt*>(ctx)); }

inline NTSTATUS LowerDispatch(PDEVICE_OBJECT dev, PIRP irp) {
  auto* x = static_cast<LowerExt*>(dev->DeviceExtension);
  ++x->dispatched;
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  x->lastMajor = sp->MajorFunction;
  x->lastIoctl = sp->Parameters.DeviceIoControl.IoControlCode;
  x->lastArgument1 = sp->Parameters.Others.Argument1;
  if (sp->MajorFunction == IRP_MJ_DEVICE_CONTROL && x->lastIoctl == kIoctlDouble) {
    auto* v = static_cast<ULONG*>(irp->AssociatedIrp.SystemBuffer);
    *v *= 2;
    x->information = sizeof(ULONG);
  }
  if (x->mode == LowerMode::Complete) {
    ++x->completions;
    NTSTATUS status = x->status;
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = x->information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
  }
  IoMarkIrpPending(irp);
  x->pending = irp;
  if (x->cancelable) {
    IoSetCancelRoutine(irp, LowerCancel);
    if (__atomic_load_n(&irp->Cancel, __ATOMIC_SEQ_CST) && IoSetCancelRoutine(irp, nullptr) != nullptr) {
      ++x->completions;
      irp->IoStatus.Status = STATUS_CANCELLED;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
  }
  return STATUS_PENDING;
}

inline NTSTATUS UpperComplete(PDEVICE_OBJECT dev, PIRP irp, PVOID ctx) {
  auto* x = static_cast<UpperExt*>(ctx);
  x->routineSawStatus = irp->IoStatus.Status;
  x->routineSawPending = irp->PendingReturned;
  x->routineSawDevice = dev;
  x->routineIrql = KeGetCurrentIrql();
  ++x->routineCalls;
  if (irp->PendingReturned) IoMarkIrpPending(irp);
  return STATUS_SUCCESS;
}

inline NTSTATUS UpperDispatch(PDEVICE_OBJECT dev, PIRP irp) {
  auto* x = static_cast<UpperExt*>(dev->DeviceExtension);
  if (x->mode == FilterMode::Skip) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(x->lower, irp);
  }
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, UpperComplete, x, x->onSuccess, x->onError, x->onCancel);
  return IoCallDriver(x->lower, irp);
}

struct Stack {
  PDRIVER_OBJECT lowerDriver = nullptr;
  PDRIVER_OBJECT upperDriver = nullptr;
  PDEVICE_OBJECT lowerDev = nullptr;
  PDEVICE_OBJECT upperDev = nullptr;
  LowerExt* lower = nullptr;
  UpperExt* upper = nullptr;

  void Build() {
    plat::IoManager& io = plat::Io();
    lowerDriver = io.CreateDriverObject(u"\\Driver\\func");
    upperDriver = io.CreateDriverObject(u"\\Driver\\filter");
    for (auto& f : lowerDriver->MajorFunction) f = LowerDispatch;
    for (auto& f : upperDriver->MajorFunction) f = UpperDispatch;
    ASSERT_EQ(IoCreateDevice(lowerDriver, sizeof(LowerExt), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &lowerDev),
              STATUS_SUCCESS);
    ASSERT_EQ(IoCreateDevice(upperDriver, sizeof(UpperExt), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &upperDev),
              STATUS_SUCCESS);
    lower = new (lowerDev->DeviceExtension) LowerExt;
    upper = new (upperDev->DeviceExtension) UpperExt;
    KeInitializeDpc(&lower->dpc, LowerDpc, lower);
    upper->lower = IoAttachDeviceToDeviceStack(upperDev, lowerDev);
    ASSERT_EQ(upper->lower, lowerDev);
    lowerDev->Flags &= ~DO_DEVICE_INITIALIZING;
    upperDev->Flags &= ~DO_DEVICE_INITIALIZING;
  }
  void Teardown() {
    IoDetachDevice(lowerDev);
    IoDeleteDevice(upperDev);
    IoDeleteDevice(lowerDev);
    plat::Io().DeleteDriverObject(upperDriver);
    plat::Io().DeleteDriverObject(lowerDriver);
  }
};

// Owns an IRP from IoAllocateIrp: its completion routine takes it back.
struct Owner {
  KEVENT done;
  std::atomic<int> calls{0};
  NTSTATUS status = 0;
  ULONG_PTR information = 0;
  BOOLEAN pendingReturned = FALSE;
  BOOLEAN cancel = FALSE;
  PDEVICE_OBJECT device = reinterpret_cast<PDEVICE_OBJECT>(1);
  KIRQL irql = 0;

  Owner() { KeInitializeEvent(&done, NotificationEvent, FALSE); }

  static NTSTATUS Complete(PDEVICE_OBJECT dev, PIRP irp, PVOID ctx) {
    auto* o = static_cast<Owner*>(ctx);
    o->status = irp->IoStatus.Status;
    o->information = irp->IoStatus.Information;
    o->pendingReturned = irp->PendingReturned;
    o->cancel = __atomic_load_n(&irp->Cancel, __ATOMIC_SEQ_CST);
    o->device = dev;
    o->irql = KeGetCurrentIrql();
    ++o->calls;
    KeSetEvent(&o->done, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  NTSTATUS Send(PDEVICE_OBJECT top, PIRP irp, UCHAR major = IRP_MJ_INTERNAL_DEVICE_CONTROL, PVOID argument1 = nullptr,
                BOOLEAN onSuccess = TRUE, BOOLEAN onError = TRUE, BOOLEAN onCancel = TRUE) {
    KeClearEvent(&done);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->Parameters.Others.Argument1 = argument1;
    IoSetCompletionRoutine(irp, Complete, this, onSuccess, onError, onCancel);
    return IoCallDriver(top, irp);
  }
  void Wait() { KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr); }
};

// A system thread running `fn(ctx)`; Join waits for it and closes its handle.
struct Thread {
  HANDLE handle = nullptr;
  void Start(PKSTART_ROUTINE fn, PVOID ctx) {
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, fn, ctx), STATUS_SUCCESS);
  }
  void Join() {
    PVOID thread = nullptr;
    ASSERT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr),
              STATUS_SUCCESS);
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread);
    ZwClose(handle);
  }
};

}  // namespace irptest
