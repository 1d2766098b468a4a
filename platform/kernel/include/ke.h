// The kernel core as the driver sees it: IRQL, spin locks, dispatcher objects
// and waits, fast mutexes, DPCs, timers, system threads, work items,
// interlocked operations, the virtual clock, FPU state and bug checks.
// Everything runs on the calling machine's scheduler (scheduler.h).
#pragma once

#include "execcore.h"
#include "ntdef.h"

namespace plat {
void SchedulePointBelowDispatch(const char* why);
// A synchronisation point: in deterministic mode the scheduler may pass the
// baton to another context (or run a pending DPC) here. A no-op at
// DISPATCH_LEVEL and above, and on threads that belong to no machine: most
// calls come from DPCs, so that answer comes inline.
inline void SchedulePoint(const char* why) {
  const ExecCore* ex = t_exec;
  if (ex && !ex->isDpc && ex->irql < DISPATCH_LEVEL) SchedulePointBelowDispatch(why);
}
}  // namespace plat

typedef CHAR CCHAR;

struct _DEVICE_OBJECT;
typedef struct _DEVICE_OBJECT DEVICE_OBJECT, *PDEVICE_OBJECT;

// --- IRQL ---------------------------------------------------------------------
KIRQL KeGetCurrentIrql();
VOID KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql);
VOID KeLowerIrql(KIRQL newIrql);
KIRQL KeRaiseIrqlToDpcLevel();
ULONG KeGetCurrentProcessorNumber();
ULONG KeQueryActiveProcessorCount(PULONG_PTR activeProcessors);

// --- Spin locks ---------------------------------------------------------------
typedef ULONG_PTR KSPIN_LOCK, *PKSPIN_LOCK;

VOID KeInitializeSpinLock(PKSPIN_LOCK lock);
KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK lock);
VOID KefAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock);
VOID KefReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock);

namespace plat {
// The lock word holds its owner's execution state. Most spin locks are taken
// and released inside DPCs, already at DISPATCH_LEVEL, on a deterministic
// machine whose contexts never meet a held lock: that case is answered
// inline. Every other case, and every broken rule, takes the full call,
// which checks and reports.
inline bool TryAcquireSpinLockAtDpc(PKSPIN_LOCK lock) {
  ExecCore* e = t_exec;
  if (!e || e->irql != DISPATCH_LEVEL || e->freeMode || *lock != 0) return false;
  *lock = (ULONG_PTR)e;
  ++e->spinLocks;
  return true;
}
inline bool TryReleaseSpinLockAtDpc(PKSPIN_LOCK lock) {
  ExecCore* e = t_exec;
  if (!e || e->irql != DISPATCH_LEVEL || e->freeMode || *lock != (ULONG_PTR)e) return false;
  *lock = 0;
  --e->spinLocks;
  return true;
}
}  // namespace plat

namespace plat {
// The full, checking calls behind KfAcquireSpinLock and KfReleaseSpinLock.
KIRQL AcquireSpinLockChecked(PKSPIN_LOCK lock);
KIRQL AcquireSpinLockAfterPoint(PKSPIN_LOCK lock, KIRQL oldIrql);  // the rest of it, once its point is passed
VOID ReleaseSpinLockChecked(PKSPIN_LOCK lock, KIRQL newIrql);
}  // namespace plat

// On a deterministic machine at most at DISPATCH_LEVEL, a free lock is taken
// inline: below DISPATCH_LEVEL the raise is a synchronisation point first, as
// in the full call. A release that lowers IRQL passes its point the same way.
inline KIRQL KfAcquireSpinLock(PKSPIN_LOCK lock) {
  plat::ExecCore* e = plat::t_exec;
  if (!e || e->irql > DISPATCH_LEVEL || e->freeMode || *lock != 0) [[unlikely]]
    return plat::AcquireSpinLockChecked(lock);
  const KIRQL old = e->irql;
  if (old < DISPATCH_LEVEL) {
    plat::SchedulePoint("KeAcquireSpinLock");
    if (*lock != 0) [[unlikely]] return plat::AcquireSpinLockAfterPoint(lock, old);
  }
  e->irql = DISPATCH_LEVEL;
  *lock = (ULONG_PTR)e;
  ++e->spinLocks;
  return old;
}
inline VOID KfReleaseSpinLock(PKSPIN_LOCK lock, KIRQL newIrql) {
  plat::ExecCore* e = plat::t_exec;
  if (e && e->irql == DISPATCH_LEVEL && !e->freeMode && *lock == (ULONG_PTR)e) [[likely]] {
    if (newIrql == DISPATCH_LEVEL) {
      *lock = 0;
      --e->spinLocks;
      return;
    }
    if (newIrql < DISPATCH_LEVEL && e->spinLocks == 1 && !e->isDpc) {
      *lock = 0;
      e->spinLocks = 0;
      e->irql = newIrql;
      plat::SchedulePointBelowDispatch("KeLowerIrql");
      return;
    }
  }
  plat::ReleaseSpinLockChecked(lock, newIrql);
}
inline VOID KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL oldIrql) { *oldIrql = KfAcquireSpinLock(lock); }
inline VOID KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL newIrql) { KfReleaseSpinLock(lock, newIrql); }
inline VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock) {
  if (!plat::TryAcquireSpinLockAtDpc(lock)) KefAcquireSpinLockAtDpcLevel(lock);
}
inline VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock) {
  if (!plat::TryReleaseSpinLockAtDpc(lock)) KefReleaseSpinLockFromDpcLevel(lock);
}

// --- Dispatcher objects -----------------------------------------------------------
typedef enum _KOBJECTS {
  EventNotificationObject = 0,
  EventSynchronizationObject = 1,
  MutantObject = 2,
  ThreadObject = 6,
  TimerNotificationObject = 8,
  TimerSynchronizationObject = 9,
  FastMutexObject = 0x20,  // the platform's own: fast mutexes wait like objects
} KOBJECTS;

typedef enum _EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 } EVENT_TYPE;
typedef enum _TIMER_TYPE { NotificationTimer = 0, SynchronizationTimer = 1 } TIMER_TYPE;
typedef enum _WAIT_TYPE { WaitAll = 0, WaitAny = 1 } WAIT_TYPE;
typedef enum _KWAIT_REASON {
  Executive = 0,
  FreePage,
  PageIn,
  PoolAllocation,
  DelayExecution,
  Suspended,
  UserRequest,
  WrExecutive,
} KWAIT_REASON;

// Common head of every object a thread can wait on. The wait list holds the
// KWAIT_BLOCKs of the contexts waiting on it.
typedef struct _DISPATCHER_HEADER {
  UCHAR Type;
  UCHAR Absolute;
  UCHAR Size;  // in ULONGs, as a sanity mark of initialised objects
  UCHAR Inserted;
  LONG SignalState;
  LIST_ENTRY WaitListHead;
} DISPATCHER_HEADER, *PDISPATCHER_HEADER;

typedef struct _KWAIT_BLOCK {
  LIST_ENTRY WaitListEntry;
  PVOID Thread;  // the scheduler's context that waits
  PVOID Object;
  USHORT WaitKey;
  USHORT WaitType;
} KWAIT_BLOCK, *PKWAIT_BLOCK;

#define THREAD_WAIT_OBJECTS 3
#define MAXIMUM_WAIT_OBJECTS 64

typedef struct _KEVENT {
  DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;

// Recursive for its owner: SignalState is 1 when free and 1 - depth when owned.
typedef struct _KMUTANT {
  DISPATCHER_HEADER Header;
  PVOID OwnerThread;  // the owner's execution state (a thread, or a CPU's DPC)
  BOOLEAN Abandoned;
} KMUTANT, *PKMUTANT, KMUTEX, *PKMUTEX, *PRKMUTEX;

typedef struct _KDPC* PKDPC;
typedef struct _KTIMER {
  DISPATCHER_HEADER Header;
  ULARGE_INTEGER DueTime;  // interrupt time of the next expiry while set
  PKDPC Dpc;
  LONG Period;  // ms; 0 for a one-shot timer
  ULONGLONG EventSeq;  // the scheduler's key of the pending expiry
} KTIMER, *PKTIMER, *PRKTIMER;

VOID KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state);
namespace plat {
LONG SetEventChecked(PRKEVENT event, KPRIORITY increment, BOOLEAN wait);  // the full call behind KeSetEvent
}
// Setting an initialised event that nobody waits on, at DISPATCH_LEVEL on a
// deterministic machine whose calls cost no CPU time, only writes its state:
// its synchronisation point has nothing to do there. Inline; everything else
// takes the full call, which checks, wakes and reports.
inline LONG KeSetEvent(PRKEVENT event, KPRIORITY increment, BOOLEAN wait) {
  const plat::ExecCore* e = plat::t_exec;
  if (e && e->irql == DISPATCH_LEVEL && !e->freeMode && !e->chargesCalls && event &&
      event->Header.Type <= EventSynchronizationObject && event->Header.Size != 0 &&
      event->Header.WaitListHead.Flink == &event->Header.WaitListHead) [[likely]] {
    const LONG prev = event->Header.SignalState;
    if (!prev) event->Header.SignalState = 1;
    return prev;
  }
  return plat::SetEventChecked(event, increment, wait);
}
LONG KeResetEvent(PRKEVENT event);
// Clearing an initialised event at most at DISPATCH_LEVEL on a deterministic
// machine only writes its state: inline. Everything else takes the full
// call, which checks and reports.
inline VOID KeClearEvent(PRKEVENT event) {
  const plat::ExecCore* e = plat::t_exec;
  if (e && e->irql <= DISPATCH_LEVEL && !e->freeMode && event && event->Header.Type <= EventSynchronizationObject &&
      event->Header.Size != 0) [[likely]] {
    event->Header.SignalState = 0;
    return;
  }
  (void)KeResetEvent(event);
}
LONG KeReadStateEvent(PRKEVENT event);

VOID KeInitializeMutex(PRKMUTEX mutex, ULONG level);
LONG KeReleaseMutex(PRKMUTEX mutex, BOOLEAN wait);
LONG KeReadStateMutex(PRKMUTEX mutex);

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON waitReason, KPROCESSOR_MODE waitMode, BOOLEAN alertable,
                               PLARGE_INTEGER timeout);
NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID object[], WAIT_TYPE waitType, KWAIT_REASON waitReason,
                                  KPROCESSOR_MODE waitMode, BOOLEAN alertable, PLARGE_INTEGER timeout,
                                  PKWAIT_BLOCK waitBlockArray);
#define KeWaitForMutexObject KeWaitForSingleObject

// --- Fast mutexes (not recursive; raise to APC_LEVEL while held) -------------------
typedef struct _FAST_MUTEX {
  DISPATCHER_HEADER Header;  // SignalState: 1 free, 0 owned
  PVOID Owner;
  ULONG Contention;
  ULONG OldIrql;
} FAST_MUTEX, *PFAST_MUTEX;

VOID ExInitializeFastMutex(PFAST_MUTEX mutex);
VOID ExAcquireFastMutex(PFAST_MUTEX mutex);
VOID ExReleaseFastMutex(PFAST_MUTEX mutex);
BOOLEAN ExTryToAcquireFastMutex(PFAST_MUTEX mutex);

// --- DPCs ---------------------------------------------------------------------
typedef VOID KDEFERRED_ROUTINE(PKDPC dpc, PVOID deferredContext, PVOID systemArgument1, PVOID systemArgument2);
typedef KDEFERRED_ROUTINE* PKDEFERRED_ROUTINE;

typedef enum _KDPC_IMPORTANCE { LowImportance, MediumImportance, HighImportance } KDPC_IMPORTANCE;

typedef struct _KDPC {
  UCHAR Type;
  UCHAR Importance;
  USHORT Number;  // target CPU + 1; 0: the CPU that queues it
  LIST_ENTRY DpcListEntry;
  PKDEFERRED_ROUTINE DeferredRoutine;
  PVOID DeferredContext;
  PVOID SystemArgument1;
  PVOID SystemArgument2;
  PVOID DpcData;  // non-null while queued
} KDPC, *PRKDPC;

VOID KeInitializeDpc(PRKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context);
BOOLEAN KeInsertQueueDpc(PRKDPC dpc, PVOID systemArgument1, PVOID systemArgument2);
BOOLEAN KeRemoveQueueDpc(PRKDPC dpc);
VOID KeFlushQueuedDpcs();
VOID KeSetTargetProcessorDpc(PRKDPC dpc, CCHAR number);
VOID KeSetImportanceDpc(PRKDPC dpc, KDPC_IMPORTANCE importance);

// --- Timers (due < 0: relative, > 0: absolute system time; 100 ns units) -----------
VOID KeInitializeTimer(PKTIMER timer);
VOID KeInitializeTimerEx(PKTIMER timer, TIMER_TYPE type);
BOOLEAN KeSetTimer(PKTIMER timer, LARGE_INTEGER dueTime, PKDPC dpc);
BOOLEAN KeSetTimerEx(PKTIMER timer, LARGE_INTEGER dueTime, LONG period, PKDPC dpc);
BOOLEAN KeCancelTimer(PKTIMER timer);
BOOLEAN KeReadStateTimer(PKTIMER timer);
ULONG ExSetTimerResolution(ULONG desiredTime, BOOLEAN setResolution);

// --- Time -----------------------------------------------------------------------
ULONGLONG KeQueryInterruptTime();
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER performanceFrequency);  // 10 MHz
VOID KeQuerySystemTime(PLARGE_INTEGER currentTime);
VOID KeQueryTickCount(PLARGE_INTEGER tickCount);
ULONG KeQueryTimeIncrement();
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE waitMode, BOOLEAN alertable, PLARGE_INTEGER interval);
VOID KeStallExecutionProcessor(ULONG microSeconds);

// --- Threads -----------------------------------------------------------------------
typedef VOID KSTART_ROUTINE(PVOID startContext);
typedef KSTART_ROUTINE* PKSTART_ROUTINE;

typedef struct _CLIENT_ID {
  HANDLE UniqueProcess;
  HANDLE UniqueThread;
} CLIENT_ID, *PCLIENT_ID;

// Signalled when the thread exits.
typedef struct _KTHREAD {
  DISPATCHER_HEADER Header;
  PVOID Context;  // the scheduler's record of the thread
  KPRIORITY Priority;
  NTSTATUS ExitStatus;
} KTHREAD, *PKTHREAD, *PRKTHREAD;

typedef struct _ETHREAD {
  KTHREAD Tcb;
} ETHREAD, *PETHREAD;

#define THREAD_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFFu)
#define LOW_PRIORITY 0
#define LOW_REALTIME_PRIORITY 16
#define HIGH_PRIORITY 31

NTSTATUS PsCreateSystemThread(PHANDLE threadHandle, ULONG desiredAccess, POBJECT_ATTRIBUTES objectAttributes,
                              HANDLE processHandle, PCLIENT_ID clientId, PKSTART_ROUTINE startRoutine,
                              PVOID startContext);
[[noreturn]] NTSTATUS PsTerminateSystemThread(NTSTATUS exitStatus);
KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority);
KPRIORITY KeQueryPriorityThread(PKTHREAD thread);
PKTHREAD KeGetCurrentThread();
PETHREAD PsGetCurrentThread();

// --- Work items (run at PASSIVE_LEVEL on the system's worker threads) ---------------
typedef struct _IO_WORKITEM IO_WORKITEM, *PIO_WORKITEM;
typedef VOID IO_WORKITEM_ROUTINE(PDEVICE_OBJECT deviceObject, PVOID context);
typedef IO_WORKITEM_ROUTINE* PIO_WORKITEM_ROUTINE;
typedef enum _WORK_QUEUE_TYPE { CriticalWorkQueue, DelayedWorkQueue, HyperCriticalWorkQueue } WORK_QUEUE_TYPE;

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT deviceObject);
VOID IoQueueWorkItem(PIO_WORKITEM item, PIO_WORKITEM_ROUTINE routine, WORK_QUEUE_TYPE queueType, PVOID context);
VOID IoFreeWorkItem(PIO_WORKITEM item);

// --- Interlocked operations (each also a synchronisation point) -----------------------
inline LONG InterlockedIncrement(LONG volatile* p) {
  plat::SchedulePoint("InterlockedIncrement");
  return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedDecrement(LONG volatile* p) {
  plat::SchedulePoint("InterlockedDecrement");
  return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchange(LONG volatile* p, LONG v) {
  plat::SchedulePoint("InterlockedExchange");
  return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchangeAdd(LONG volatile* p, LONG v) {
  plat::SchedulePoint("InterlockedExchangeAdd");
  return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedCompareExchange(LONG volatile* p, LONG exchange, LONG comparand) {
  plat::SchedulePoint("InterlockedCompareExchange");
  __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
inline LONG InterlockedOr(LONG volatile* p, LONG v) {
  plat::SchedulePoint("InterlockedOr");
  return __atomic_fetch_or(p, v, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedAnd(LONG volatile* p, LONG v) {
  plat::SchedulePoint("InterlockedAnd");
  return __atomic_fetch_and(p, v, __ATOMIC_SEQ_CST);
}
inline PVOID InterlockedExchangePointer(PVOID volatile* p, PVOID v) {
  plat::SchedulePoint("InterlockedExchangePointer");
  return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* p, PVOID exchange, PVOID comparand) {
  plat::SchedulePoint("InterlockedCompareExchangePointer");
  __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}

// --- Floating point (balance-checked per context) ------------------------------------
typedef struct _KFLOATING_SAVE {
  ULONG ControlWord;
  ULONG StatusWord;
  ULONG ErrorOffset;
  ULONG ErrorSelector;
  ULONG DataOffset;
  ULONG DataSelector;
  ULONG Cr0NpxState;
  ULONG Spare1;
} KFLOATING_SAVE, *PKFLOATING_SAVE;

namespace plat {
// The full calls behind the two below.
NTSTATUS SaveFloatingPointStateChecked(PKFLOATING_SAVE save);
NTSTATUS RestoreFloatingPointStateChecked(PKFLOATING_SAVE save);
}  // namespace plat
// Most brackets are not nested: the outermost save and its matching restore
// are answered inline. Everything else takes the full call, which checks and
// reports.
inline NTSTATUS KeSaveFloatingPointState(PKFLOATING_SAVE save) {
  plat::ExecCore* e = plat::t_exec;
  if (e && e->irql <= DISPATCH_LEVEL && e->fpSaved == 0) [[likely]] {
    *save = KFLOATING_SAVE{};
    e->fpTop = save;
    e->fpSaved = 1;
    return STATUS_SUCCESS;
  }
  return plat::SaveFloatingPointStateChecked(save);
}
inline NTSTATUS KeRestoreFloatingPointState(PKFLOATING_SAVE save) {
  plat::ExecCore* e = plat::t_exec;
  if (e && e->fpSaved == 1 && e->fpTop == save) [[likely]] {
    e->fpTop = nullptr;
    e->fpSaved = 0;
    return STATUS_SUCCESS;
  }
  return plat::RestoreFloatingPointStateChecked(save);
}

// --- Bug checks and breakpoints: both fail the machine, naming the context ------------
[[noreturn]] VOID KeBugCheckEx(ULONG bugCheckCode, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4);
[[noreturn]] VOID KeBugCheck(ULONG bugCheckCode);
VOID DbgBreakPoint();
