// IRPs: allocation, the call down a device stack, completion up it and
// cancellation, with the checks a driver verifier makes.
//
// The I/O manager keeps a record per IRP it knows (keyed by address): how it
// was allocated, whether it is in flight (sent down and not yet handed back
// by a completion routine), and whether it is a thread IRP that completes to
// a waiting caller. The record is looked up before the IRP's memory is
// touched, so a freed IRP is reported, not read.
#include <algorithm>

#include "faults.h"
#include "io_internal.h"
#include "machine.h"
#include "pool.h"

using plat::IoManager;
using plat::Machine;
using IrpRecord = plat::IoManager::IrpRecord;
using IrpState = plat::IoManager::IrpState;

namespace {

constexpr bool NtError(NTSTATUS s) { return (static_cast<ULONG>(s) >> 30) == 3; }

// Fields of a fresh packet; the record is the caller's business. `zeroed`:
// the packet is all zeros already (fresh from the pool).
void InitializeIrpFields(PIRP irp, USHORT packetSize, CCHAR stackSize, bool zeroed = false) {
  if (!zeroed) std::memset(irp, 0, packetSize);
  irp->Type = IO_TYPE_IRP;
  irp->Size = packetSize;
  irp->StackCount = stackSize;
  irp->CurrentLocation = static_cast<CHAR>(stackSize + 1);
  InitializeListHead(&irp->ThreadListEntry);
  irp->Tail.Overlay.CurrentStackLocation = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + (UCHAR)stackSize;
}

[[noreturn, gnu::cold, gnu::noinline]] void UnknownIrp(Machine& m, std::unique_lock<plat::MachineMutex>& lock,
                                                        const IRP* irp, const char* call, const char* hint) {
  lock.unlock();
  m.Fail(call, "IRP " + plat::IoHex(irp) + " is not an IRP the I/O manager knows" + hint);
}

// The record of `irp`, or a failure naming `call`. Returns with the lock held.
inline IrpRecord& RequireIrpLocked(Machine& m, IoManager& io, std::unique_lock<plat::MachineMutex>& lock,
                                   const IRP* irp, const char* call, const char* hint) {
  IrpRecord* r = io.FindIrpLocked(irp);
  if (r == nullptr) [[unlikely]] UnknownIrp(m, lock, irp, call, hint);
  return *r;
}

PIRP AllocateIrp(Machine& m, CCHAR stackSize, BOOLEAN chargeQuota, const void* site, bool mustSucceed = false) {
  if (stackSize < 0) m.Fail("IoAllocateIrp", "stack size " + std::to_string(stackSize) + " is negative");
  if (!mustSucceed && m.faults().ShouldFail(plat::FaultKind::Irp, plat::kIrpTag, site)) return nullptr;
  USHORT size = IoSizeOfIrp(stackSize);
  auto* irp = static_cast<PIRP>(
      m.pool().Allocate(mustSucceed ? NonPagedPoolMustSucceed : NonPagedPool, size, plat::kIrpTag, site, true));
  if (irp == nullptr) return nullptr;
  InitializeIrpFields(irp, size, stackSize, true);
  irp->AllocationFlags = IRP_ALLOCATED_FIXED_SIZE | (chargeQuota ? IRP_QUOTA_CHARGED : 0);
  IoManager& io = m.objects().io();
  std::lock_guard<plat::MachineMutex> lock(io.lock());
  IrpRecord& r = io.AddIrpLocked(irp);
  r.fromPool = true;
  r.allocationFlags = irp->AllocationFlags;
  return irp;
}

void FreeIrpMemory(Machine& m, PIRP irp) {
  {
    IoManager& io = m.objects().io();
    std::lock_guard<plat::MachineMutex> lock(io.lock());
    io.RemoveIrpLocked(irp);
  }
  m.pool().Free(irp, plat::kIrpTag, "IoFreeIrp");
}

// The I/O manager's end of a thread IRP: output to the caller's buffer,
// status to its block, buffers and the IRP freed, then its event set (last:
// the waiter may return and drop its stack the moment it is set).
void CompleteThreadIrp(Machine& m, PIRP irp, ULONG outputLength, CCHAR boost) {
  const IO_STATUS_BLOCK iosb = irp->IoStatus;
  if ((irp->Flags & IRP_BUFFERED_IO) && (irp->Flags & IRP_INPUT_OPERATION) && !NtError(iosb.Status) &&
      irp->UserBuffer != nullptr && iosb.Information != 0) {
    if (iosb.Information > outputLength) {
      m.Fail("IofCompleteRequest", "buffered I/O control completed with Information " +
                                       std::to_string(iosb.Information) + " larger than the output buffer (" +
                                       std::to_string(outputLength) + " bytes)");
    }
    std::memcpy(irp->UserBuffer, irp->AssociatedIrp.SystemBuffer, iosb.Information);
  }
  if ((irp->Flags & IRP_DEALLOCATE_BUFFER) && irp->AssociatedIrp.SystemBuffer != nullptr) {
    m.pool().Free(irp->AssociatedIrp.SystemBuffer, plat::kSystemBufferTag, "IofCompleteRequest");
  }
  while (PMDL mdl = irp->MdlAddress) {
    irp->MdlAddress = mdl->Next;
    if (mdl->MdlFlags & MDL_PAGES_LOCKED) MmUnlockPages(mdl);
    IoFreeMdl(mdl);
  }
  PIO_STATUS_BLOCK userIosb = irp->UserIosb;
  PKEVENT event = irp->UserEvent;
  FreeIrpMemory(m, irp);
  if (userIosb) {
    userIosb->Status = iosb.Status;
    userIosb->Information = iosb.Information;
  }
  if (event) KeSetEvent(event, boost, FALSE);
}


using CallFrame = plat::IoManager::CallFrame;

// The frames completion found to check, copied (the checks read them after
// the lock is let go, when the frames may be gone): almost always none or
// one, so they are kept in place rather than in a list on the heap.
class FrameChecks {
 public:
  FrameChecks() {}
  void Add(const CallFrame& f) {
    if (n_ < kInline)
      inline_[n_++].frame = f;
    else
      more_.push_back(f);
  }
  bool empty() const { return n_ == 0; }
  template <class Fn>
  void ForEach(Fn&& fn) const {
    for (size_t i = 0; i < n_; ++i) fn(inline_[i].frame);
    for (const auto& f : more_) fn(f);
  }

 private:
  static constexpr size_t kInline = 2;
  union Slot {
    Slot() {}
    CallFrame frame;
  };
  Slot inline_[kInline];
  size_t n_ = 0;
  std::vector<CallFrame> more_;
};

std::string DeviceText(const DEVICE_OBJECT* dev) {
  std::string s = "device " + plat::IoHex(dev);
  if (dev->DeviceName.Length) s += " " + plat::NarrowName(plat::FromUnicodeName(&dev->DeviceName));
  if (dev->DriverObject && dev->DriverObject->DriverName.Length)
    s += " of " + plat::NarrowName(plat::FromUnicodeName(&dev->DriverObject->DriverName));
  return s;
}

std::string DispatchText(const CallFrame& f) {
  return "the dispatch routine (major function " + std::to_string(f.major) + ") of " + DeviceText(f.device);
}

// The pending rule's checks with their texts, for a frame that breaks it.
[[gnu::cold, gnu::noinline]] void ReportPendingRule(Machine& m, const IRP* irp, const CallFrame& f, bool marked) {
  if (f.status == STATUS_PENDING && !marked) {
    m.Fail("IRP ownership", DispatchText(f) + " returned STATUS_PENDING for IRP " + plat::IoHex(irp) +
                                " without IoMarkIrpPending on its stack location (a completion routine that "
                                "returns the lower driver's status must pass the mark up)");
  }
  if (f.status != STATUS_PENDING && marked) {
    m.Fail("IRP ownership", DispatchText(f) + " marked IRP " + plat::IoHex(irp) + " pending but returned " +
                                plat::IoHex(static_cast<ULONG>(f.status)) + " instead of STATUS_PENDING");
  }
  // A routine that does not pend returns the status the IRP was completed
  // with: its caller acts on the one, the I/O manager on the other.
  if (f.status != STATUS_PENDING && f.completedHere && f.status != f.completedStatus) {
    m.Fail("IRP ownership", DispatchText(f) + " returned " + plat::IoHex(static_cast<ULONG>(f.status)) +
                                " for IRP " + plat::IoHex(irp) + ", which was completed with status " +
                                plat::IoHex(static_cast<ULONG>(f.completedStatus)));
  }
}

// The pending rule, once both the routine's status and the location's mark
// are known: STATUS_PENDING goes with IoMarkIrpPending, and nothing else does.
inline void CheckPendingRule(Machine& m, const IRP* irp, const CallFrame& f, bool marked) {
  const bool pending = f.status == STATUS_PENDING;
  if (pending != marked || (!pending && f.completedHere && f.status != f.completedStatus)) [[unlikely]]
    ReportPendingRule(m, irp, f, marked);
}

// Completion is passing stack location `location`: the frames of that
// location learn whether it was marked, every frame at or below it is done.
// Adds to `checks` the frames whose routine has returned already: they are
// checked now, outside the lock.
void PassLocationLocked(IoManager& io, IrpRecord& r, int location, bool marked, NTSTATUS status,
                        FrameChecks& checks) {
  auto& calls = r.calls;
  for (size_t i = 0; i < calls.size();) {
    CallFrame& f = *calls[i];
    if (f.location > location) {
      ++i;
      continue;
    }
    f.completed = true;
    if (f.location == location) {
      f.marked = marked;
      f.completedHere = true;
      f.completedStatus = status;
      if (f.returned) checks.Add(f);
    }
    io.ReleaseFrameLocked(&f);
    calls[i] = calls.back();
    calls.pop_back();
  }
}

}  // namespace

PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota) {
  plat::RequireIrqlAtMost(DISPATCH_LEVEL, "IoAllocateIrp");
  return AllocateIrp(Machine::Require(), StackSize, ChargeQuota, __builtin_return_address(0));
}

PIRP plat::IoManager::AllocateMustSucceedIrp(CCHAR stackSize) {
  plat::RequireIrqlAtMost(DISPATCH_LEVEL, "IoManager::AllocateMustSucceedIrp");
  return AllocateIrp(machine(), stackSize, FALSE, __builtin_return_address(0), true);
}

VOID IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize) {
  plat::RequireIrqlAtMost(DISPATCH_LEVEL, "IoInitializeIrp");
  Machine& m = Machine::Require();
  if (StackSize < 0 || PacketSize < IoSizeOfIrp(StackSize)) {
    m.Fail("IoInitializeIrp", "packet of " + std::to_string(PacketSize) + " bytes is too small for " +
                                  std::to_string(StackSize) + " stack locations (IoSizeOfIrp)");
  }
  IoManager& io = m.objects().io();
  {
    std::unique_lock<plat::MachineMutex> lock(io.lock());
    IrpRecord* r = io.FindIrpLocked(Irp);
    if (r != nullptr && r->state == IrpState::InFlight) {
      lock.unlock();
      m.Fail("IoInitializeIrp", "IRP " + plat::IoHex(Irp) + " is still in flight");
    }
    if (r == nullptr) {
      io.AddIrpLocked(Irp);  // the driver's own memory: it frees it itself
    } else {
      r->id = io.NextIdLocked();
      r->threadIrp = false;
      r->state = IrpState::Idle;
      io.ClearCallsLocked(*r);
    }
  }
  // Clears AllocationFlags too: a driver reusing an IRP from IoAllocateIrp
  // this way restores them before it frees the IRP.
  InitializeIrpFields(Irp, PacketSize, StackSize);
}

VOID IoReuseIrp(PIRP Irp, NTSTATUS Status) {
  plat::RequireIrqlAtMost(DISPATCH_LEVEL, "IoReuseIrp");
  Machine& m = Machine::Require();
  IoManager& io = m.objects().io();
  {
    std::unique_lock<plat::MachineMutex> lock(io.lock());
    IrpRecord& r = RequireIrpLocked(m, io, lock, Irp, "IoReuseIrp", " (freed already?)");
    if (r.state == IrpState::InFlight) {
      lock.unlock();
      m.Fail("IoReuseIrp", "IRP " + plat::IoHex(Irp) + " is still in flight");
    }
    r.id = io.NextIdLocked();
    r.threadIrp = false;
    io.ClearCallsLocked(r);
  }
  if (__atomic_load_n(&Irp->CancelRoutine, __ATOMIC_SEQ_CST) != nullptr) {
    m.Fail("IoReuseIrp", "IRP " + plat::IoHex(Irp) + " still has a cancel routine");
  }
  UCHAR flags = Irp->AllocationFlags;
  InitializeIrpFields(Irp, Irp->Size, Irp->StackCount);
  Irp->AllocationFlags = flags;
  Irp->IoStatus.Status = Status;
}

VOID IoFreeIrp(PIRP Irp) {
  plat::RequireIrqlAtMost(DISPATCH_LEVEL, "IoFreeIrp");
  Machine& m = Machine::Require();
  IoManager& io = m.objects().io();
  {
    std::unique_lock<plat::MachineMutex> lock(io.lock());
    IrpRecord& r = RequireIrpLocked(m, io, lock, Irp, "IoFreeIrp", " (freed twice?)");
    if (!r.fromPool) {
      lock.unlock();
      m.Fail("IoFreeIrp", "IRP " + plat::IoHex(Irp) + " was not allocated by IoAllocateIrp");
    }
    if (r.state == IrpState::InFlight) {
      lock.unlock();
      m.Fail("IoFreeIrp", "IRP " + plat::IoHex(Irp) +
                              " is still in flight: a driver below holds it (wait for its completion routine)");
    }
    if (Irp->AllocationFlags != r.allocationFlags) {
      UCHAR expected = r.allocationFlags;
      lock.unlock();
      m.Fail("IoFreeIrp", "IRP " + plat::IoHex(Irp) + " AllocationFlags are " + plat::IoHex(Irp->AllocationFlags) +
                              ", IoAllocateIrp set " + plat::IoHex(expected) +
                              " (IoInitializeIrp clears them: save and restore them)");
    }
  }
  if (__atomic_load_n(&Irp->CancelRoutine, __ATOMIC_SEQ_CST) != nullptr) {
    m.Fail("IoFreeIrp", "IRP " + plat::IoHex(Irp) + " still has a cancel routine");
  }
  FreeIrpMemory(m, Irp);
}

PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                   ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                   BOOLEAN InternalDeviceIoControl, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock) {
  plat::RequireIrqlAtMost(PASSIVE_LEVEL, "IoBuildDeviceIoControlRequest");
  Machine& m = Machine::Require();
  const void* site = __builtin_return_address(0);
  if (DeviceObject == nullptr || m.objects().TypeOf(DeviceObject) != *IoDeviceObjectType) {
    m.Fail("IoBuildDeviceIoControlRequest", "DeviceObject is not a device object");
  }
  PIRP irp = AllocateIrp(m, DeviceObject->StackSize, FALSE, site);
  if (irp == nullptr) return nullptr;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
  next->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
  next->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;

  auto fail = [&]() -> PIRP {
    if ((irp->Flags & IRP_DEALLOCATE_BUFFER) && irp->AssociatedIrp.SystemBuffer) {
      m.pool().Free(irp->AssociatedIrp.SystemBuffer, plat::kSystemBufferTag, "IoBuildDeviceIoControlRequest");
    }
    if (irp->MdlAddress) IoFreeMdl(irp->MdlAddress);
    FreeIrpMemory(m, irp);
    return nullptr;
  };
  ULONG method = METHOD_FROM_CTL_CODE(IoControlCode);
  if (method != METHOD_NEITHER) {
    // Buffered: one system buffer holds the input and receives the output.
    ULONG length = method == METHOD_BUFFERED ? std::max(InputBufferLength, OutputBufferLength) : InputBufferLength;
    if (length != 0) {
      PVOID buffer = m.pool().Allocate(NonPagedPool, length, plat::kSystemBufferTag, site);
      if (buffer == nullptr) return fail();
      irp->AssociatedIrp.SystemBuffer = buffer;
      irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
      if (InputBuffer && InputBufferLength) std::memcpy(buffer, InputBuffer, InputBufferLength);
      if (length > InputBufferLength) std::memset(static_cast<PUCHAR>(buffer) + InputBufferLength, 0, length - InputBufferLength);
    }
    if (method == METHOD_BUFFERED) {
      if (OutputBuffer && OutputBufferLength) irp->Flags |= IRP_INPUT_OPERATION;
    } else if (OutputBuffer && OutputBufferLength) {
      // Direct: the output buffer is described by an MDL.
      PMDL mdl = IoAllocateMdl(OutputBuffer, OutputBufferLength, FALSE, FALSE, irp);
      if (mdl == nullptr) return fail();
      MmProbeAndLockPages(mdl, KernelMode, method == METHOD_IN_DIRECT ? IoReadAccess : IoWriteAccess);
    }
  } else {
    next->Parameters.DeviceIoControl.Type3InputBuffer = InputBuffer;
  }
  irp->UserBuffer = OutputBuffer;
  irp->RequestorMode = KernelMode;
  irp->UserIosb = IoStatusBlock;
  irp->UserEvent = Event;
  irp->Tail.Overlay.Thread = PsGetCurrentThread();
  IoManager& io = m.objects().io();
  std::lock_guard<plat::MachineMutex> lock(io.lock());
  IrpRecord* r = io.FindIrpLocked(irp);
  r->threadIrp = true;
  r->outputLength = OutputBufferLength;
  return irp;
}

NTSTATUS FASTCALL IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  plat::RequireIrqlAtMost(DISPATCH_LEVEL, "IofCallDriver");
  Machine& m = Machine::Require();
  if (DeviceObject == nullptr || m.objects().TypeOf(DeviceObject) != *IoDeviceObjectType) {
    m.Fail("IofCallDriver", "DeviceObject " + plat::IoHex(DeviceObject) + " is not a device object");
  }
  IoManager& io = m.objects().io();
  CallFrame* frame;
  {
    std::unique_lock<plat::MachineMutex> lock(io.lock());
    IrpRecord& r = RequireIrpLocked(m, io, lock, Irp, "IofCallDriver", " (freed, or never allocated?)");
    // The device that was given the IRP last and that completion has not
    // passed yet still owns it: sending it there again hands one IRP to two
    // owners at once.
    for (size_t i = 0; i < r.calls.size(); ++i) {
      const CallFrame* f = r.calls[i];
      if (f->device != DeviceObject) continue;
      std::string text = "IRP " + plat::IoHex(Irp) + " sent down again to " + DeviceText(DeviceObject) +
                         ", which still holds it from an earlier IofCallDriver (" +
                         (f->returned ? "it returned " + plat::IoHex(static_cast<ULONG>(f->status))
                                      : std::string("its dispatch routine is still running")) +
                         "; wait for the completion routine first)";
      lock.unlock();
      m.Fail("IRP ownership", text);
    }
    if (Irp->CurrentLocation <= 1) {
      int count = Irp->StackCount;
      lock.unlock();
      m.Fail("IofCallDriver", "no stack location left for the next driver (IRP of " + std::to_string(count) +
                                  " locations; the device stack needs " + std::to_string(DeviceObject->StackSize) +
                                  ")");
    }
    frame = io.NewFrameLocked();
    frame->irpId = r.id;
    frame->location = Irp->CurrentLocation - 1;
    frame->device = DeviceObject;
    r.calls.push_back(frame);
    r.state = IrpState::InFlight;
  }
  IoSetNextIrpStackLocation(Irp);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  stack->DeviceObject = DeviceObject;
  if (stack->MajorFunction > IRP_MJ_MAXIMUM_FUNCTION) {
    m.Fail("IofCallDriver", "major function " + std::to_string(stack->MajorFunction) + " is out of range");
  }
  frame->major = stack->MajorFunction;
  PDRIVER_DISPATCH dispatch = DeviceObject->DriverObject->MajorFunction[stack->MajorFunction];
  plat::SchedulePoint("IofCallDriver");
  NTSTATUS status = dispatch(DeviceObject, Irp);

  std::unique_lock<plat::MachineMutex> lock(io.lock());
  frame->returned = true;
  frame->status = status;
  // This call lets go of its frame; the calls list may still hold it, for
  // completion to check.
  const CallFrame f = *frame;
  io.ReleaseFrameLocked(frame);
  if (f.completed) {
    lock.unlock();
    CheckPendingRule(m, Irp, f, f.marked);
    return status;
  }
  IrpRecord* r = io.FindIrpLocked(Irp);
  if (r == nullptr || r->id != f.irpId) return status;  // reused without completing: not this call's business
  // Not completed yet: the IRP is still valid, and its location says whether
  // the routine marked it. A STATUS_PENDING without the mark may still get
  // it from a completion routine; completion checks that.
  bool marked = (reinterpret_cast<PIO_STACK_LOCATION>(Irp + 1)[f.location - 1].Control & SL_PENDING_RETURNED) != 0;
  if (f.status != STATUS_PENDING && marked) {
    lock.unlock();
    CheckPendingRule(m, Irp, f, marked);
  }
  return status;
}

VOID FASTCALL IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost) {
  plat::RequireIrqlAtMost(DISPATCH_LEVEL, "IofCompleteRequest");
  Machine& m = Machine::Require();
  IoManager& io = m.objects().io();
  uint64_t id;
  bool threadIrp;
  ULONG outputLength;
  {
    std::unique_lock<plat::MachineMutex> lock(io.lock());
    IrpRecord& r = RequireIrpLocked(m, io, lock, Irp, "IofCompleteRequest", " (completed twice, or freed?)");
    bool held = Irp->CurrentLocation <= Irp->StackCount;
    // A thread IRP handed back by a completion routine may be given to the
    // I/O manager by completing it again from the top.
    bool threadTop = r.threadIrp && r.state == IrpState::Idle && Irp->CurrentLocation == Irp->StackCount + 1;
    if (!held && !threadTop) {
      int location = Irp->CurrentLocation, count = Irp->StackCount;
      lock.unlock();
      m.Fail("IofCompleteRequest", "IRP " + plat::IoHex(Irp) +
                                       " completed twice: no driver holds a stack location (location " +
                                       std::to_string(location) + " of " + std::to_string(count) + ")");
    }
    r.state = IrpState::InFlight;
    id = r.id;
    threadIrp = r.threadIrp;
    outputLength = r.outputLength;
  }
  if (Irp->IoStatus.Status == STATUS_PENDING) {
    m.Fail("IofCompleteRequest", "IRP " + plat::IoHex(Irp) + " completed with STATUS_PENDING");
  }
  if (__atomic_load_n(&Irp->CancelRoutine, __ATOMIC_SEQ_CST) != nullptr) {
    m.Fail("IofCompleteRequest", "IRP " + plat::IoHex(Irp) + " completed with its cancel routine still set");
  }

  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(Irp);
  IoSkipCurrentIrpStackLocation(Irp);
  for (; Irp->CurrentLocation <= Irp->StackCount + 1; ++sp, IoSkipCurrentIrpStackLocation(Irp)) {
    Irp->PendingReturned = (sp->Control & SL_PENDING_RETURNED) != 0;
    NTSTATUS status = Irp->IoStatus.Status;
    bool invoke = (NT_SUCCESS(status) && (sp->Control & SL_INVOKE_ON_SUCCESS)) ||
                  (!NT_SUCCESS(status) && (sp->Control & SL_INVOKE_ON_ERROR)) ||
                  (__atomic_load_n(&Irp->Cancel, __ATOMIC_SEQ_CST) && (sp->Control & SL_INVOKE_ON_CANCEL));
    PIO_COMPLETION_ROUTINE routine = sp->CompletionRoutine;
    PVOID context = sp->Context;
    const bool handBack = invoke && routine != nullptr;
    {
      FrameChecks checks;
      {
        std::lock_guard<plat::MachineMutex> lock(io.lock());
        IrpRecord* r = io.FindIrpLocked(Irp);
        if (r != nullptr && !r->calls.empty())
          PassLocationLocked(io, *r, Irp->CurrentLocation - 1, Irp->PendingReturned != FALSE, status, checks);
        // Handed back to the routine's owner, which may free or reuse it.
        if (r != nullptr && handBack) r->state = IrpState::Idle;
      }
      if (!checks.empty()) checks.ForEach([&](const CallFrame& f) { CheckPendingRule(m, Irp, f, f.marked); });
    }
    sp->Control = 0;
    sp->CompletionRoutine = nullptr;
    sp->Context = nullptr;
    if (handBack) {
      // The routine belongs to the driver whose location is now current (or
      // to the IRP's creator, which has none: it gets no device object).
      PDEVICE_OBJECT dev =
          Irp->CurrentLocation <= Irp->StackCount ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject : nullptr;
      NTSTATUS result = routine(dev, Irp, context);
      if (result == STATUS_MORE_PROCESSING_REQUIRED) return;
      std::unique_lock<plat::MachineMutex> lock(io.lock());
      IrpRecord* r = io.FindIrpLocked(Irp);
      if (r == nullptr || r->id != id) {
        lock.unlock();
        m.Fail("IofCompleteRequest", "a completion routine freed or reused IRP " + plat::IoHex(Irp) +
                                         " but returned " + plat::IoHex(static_cast<ULONG>(result)) +
                                         " instead of STATUS_MORE_PROCESSING_REQUIRED");
      }
      r->state = IrpState::InFlight;
    } else if (Irp->PendingReturned && Irp->CurrentLocation <= Irp->StackCount) {
      // No routine to look at PendingReturned: carry the mark up.
      IoMarkIrpPending(Irp);
    }
  }

  // Unwound past the top: the I/O manager takes it back.
  if (!threadIrp) {
    m.Fail("IofCompleteRequest",
           "IRP " + plat::IoHex(Irp) +
               " completed past its top location with no one to take it: an IRP from IoAllocateIrp needs a "
               "completion routine that returns STATUS_MORE_PROCESSING_REQUIRED");
  }
  CompleteThreadIrp(m, Irp, outputLength, PriorityBoost);
}

VOID IoAcquireCancelSpinLock(PKIRQL Irql) { *Irql = KfAcquireSpinLock(plat::Io().cancelSpinLock()); }

VOID IoReleaseCancelSpinLock(KIRQL Irql) { KfReleaseSpinLock(plat::Io().cancelSpinLock(), Irql); }

BOOLEAN IoCancelIrp(PIRP Irp) {
  plat::RequireIrqlAtMost(DISPATCH_LEVEL, "IoCancelIrp");
  Machine& m = Machine::Require();
  {
    std::unique_lock<plat::MachineMutex> lock(m.objects().io().lock());
    RequireIrpLocked(m, m.objects().io(), lock, Irp, "IoCancelIrp", " (freed already? keep it until its completion routine ran)");
  }
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  __atomic_store_n(&Irp->Cancel, TRUE, __ATOMIC_SEQ_CST);
  PDRIVER_CANCEL routine = __atomic_exchange_n(&Irp->CancelRoutine, nullptr, __ATOMIC_SEQ_CST);
  if (routine == nullptr) {
    IoReleaseCancelSpinLock(irql);
    return FALSE;
  }
  Irp->CancelIrql = irql;
  PDEVICE_OBJECT dev =
      Irp->CurrentLocation <= Irp->StackCount ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject : nullptr;
  // The routine releases the cancel spin lock (IoReleaseCancelSpinLock(Irp->CancelIrql)).
  routine(dev, Irp);
  if (KeGetCurrentIrql() != irql) {
    m.Fail("IoCancelIrp", "the cancel routine returned at IRQL " + std::to_string(KeGetCurrentIrql()) +
                              " instead of " + std::to_string(irql) + ": it must release the cancel spin lock");
  }
  return TRUE;
}
