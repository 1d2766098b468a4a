// IRQL, spin locks, events, KMUTEX, fast mutexes and the wait calls.
#include <cstdio>
#include <string>

#include "sched_state.h"

using plat::CurrentExec;
using plat::CurrentState;
using plat::ExecState;
using plat::Lock;
using plat::Verifier;

namespace {

std::string Hex(const void* p) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", p);
  return text;
}

// A positive SignalState means signalled. The wait list is made empty, so this must run before the
// first wait on the object.
void InitHeader(DISPATCHER_HEADER* h, UCHAR type, size_t size, LONG state) {
  h->Type = type;
  h->Absolute = 0;
  // The size is kept in ULONGs, so a 24-byte object gives 6. CheckHeader takes a zero Size as a
  // sign that the object was never initialised.
  h->Size = (UCHAR)(size / sizeof(ULONG));
  h->Inserted = 0;
  h->SignalState = state;
  InitializeListHead(&h->WaitListHead);
}

[[noreturn, gnu::cold, gnu::noinline]] void NotAnObject(const void* object, const char* call) {
  Verifier("object", std::string(call) + " on " + Hex(object) + ", which is no initialised object of that kind");
}

// Catches objects that were never initialised (or of the wrong kind).
inline void CheckHeader(const void* object, const char* call, bool (*kindOk)(UCHAR)) {
  const DISPATCHER_HEADER* h = static_cast<const DISPATCHER_HEADER*>(object);
  // The null test comes first because the later ones read the header. IsDispatcherType rejects
  // unknown type bytes before kindOk narrows the choice, which is why IsWaitable only has to
  // exclude fast mutexes.
  if (!object || !plat::IsDispatcherType(h->Type) || !kindOk(h->Type) || h->Size == 0) [[unlikely]]
    NotAnObject(object, call);
}

bool IsEvent(UCHAR t) { return t == EventNotificationObject || t == EventSynchronizationObject; }
bool IsMutant(UCHAR t) { return t == MutantObject; }
bool IsFastMutex(UCHAR t) { return t == FastMutexObject; }
bool IsWaitable(UCHAR t) { return t != FastMutexObject; }

std::string Irql(KIRQL irql) { return std::to_string((int)irql); }

// A spin lock word holds an ExecCore address, so the pointer is cast to that base first and only
// then down to ExecState. The context is read here, so it must still exist.
std::string OwnerName(const void* owner) {
  if (!owner) return "nobody";
  const ExecState* e = static_cast<const ExecState*>(static_cast<const plat::ExecCore*>(owner));
  if (e->isDpc) return "the DPC of CPU " + std::to_string(e->cpu);
  return "'" + e->context->name + "'";
}

[[noreturn, gnu::cold, gnu::noinline]] void WaitAtDispatch(const ExecState& e, ULONG count, PVOID* objects,
                                                          PLARGE_INTEGER timeout, const char* call) {
  // A KMUTEX among the objects gets its own message, so the array is searched before the general
  // report. Every header must have passed CheckHeader by now, since Type is read from each.
  for (ULONG i = 0; i < count; ++i)
    if (static_cast<DISPATCHER_HEADER*>(objects[i])->Type == MutantObject)
      Verifier("IRQL", std::string("KMUTEX acquired at IRQL ") + Irql(e.irql) + " through " + call +
                           " with a non-zero timeout (only a zero timeout is allowed at DISPATCH_LEVEL)");
  Verifier("IRQL", std::string(call) + (timeout ? " with a non-zero timeout" : " without a timeout") + " at IRQL " +
                       Irql(e.irql) + " (only a zero timeout is allowed at DISPATCH_LEVEL)");
}

// A wait at DISPATCH_LEVEL may only poll.
inline void CheckWaitIrql(ULONG count, PVOID* objects, PLARGE_INTEGER timeout, const char* call) {
  ExecState& e = CurrentExec();
  // A null timeout means waiting without limit, so it fails at DISPATCH_LEVEL just as a non-zero
  // one does. Only a timeout that is present and zero passes there.
  if (e.irql < DISPATCH_LEVEL || (timeout && timeout->QuadPart == 0)) [[likely]] return;
  WaitAtDispatch(e, count, objects, timeout, call);
}

[[noreturn, gnu::cold, gnu::noinline]] void BadWaitCount(ULONG count, bool noBlocks) {
  if (!noBlocks)
    Verifier("wait", "KeWaitForMultipleObjects with " + std::to_string(count) + " objects (1 to 64 are allowed)");
  Verifier("wait", "KeWaitForMultipleObjects with " + std::to_string(count) +
                       " objects needs a wait block array (more than THREAD_WAIT_OBJECTS)");
}

}  // namespace

// --- IRQL --------------------------------------------------------------------------

KIRQL KeGetCurrentIrql() { return CurrentExec().irql; }

// Raising to the current level is allowed and changes nothing. The caller keeps the value in
// oldIrql to hand to KeLowerIrql later.
VOID KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql) {
  ExecState& e = CurrentExec();
  if (newIrql < e.irql)
    Verifier("IRQL", "KeRaiseIrql to IRQL " + Irql(newIrql) + ", below the current IRQL " + Irql(e.irql));
  *oldIrql = e.irql;
  e.irql = newIrql;
}

namespace {
// Repeats the tests of KeLowerIrql in the same order to pick the message. When the first two do
// not apply, the caller can only be a DPC going below DISPATCH_LEVEL.
[[noreturn, gnu::cold, gnu::noinline]] void BadLower(const ExecState& e, KIRQL newIrql) {
  if (newIrql > e.irql)
    Verifier("IRQL", "KeLowerIrql to IRQL " + Irql(newIrql) + ", above the current IRQL " + Irql(e.irql));
  if (e.spinLocks)
    Verifier("spin lock", "IRQL lowered to " + Irql(newIrql) + " while holding " + std::to_string(e.spinLocks) +
                              " spin lock(s)");
  Verifier("IRQL", "a DPC lowered IRQL below DISPATCH_LEVEL");
}
}  // namespace

VOID KeLowerIrql(KIRQL newIrql) {
  ExecState& e = CurrentExec();
  // Held spin locks and DPCs forbid only going below DISPATCH_LEVEL. Lowering from a higher level
  // down to DISPATCH_LEVEL itself stays legal for both.
  if (newIrql > e.irql || (newIrql < DISPATCH_LEVEL && (e.spinLocks || e.isDpc))) [[unlikely]]
    BadLower(e, newIrql);
  KIRQL old = e.irql;
  e.irql = newIrql;
  // Only crossing the DISPATCH_LEVEL boundary gives the scheduler a chance to switch: 2 to 0 does,
  // 1 to 0 does not. The new IRQL is stored first, so the switch happens at the lowered level.
  if (old >= DISPATCH_LEVEL && newIrql < DISPATCH_LEVEL) plat::SchedulePoint("KeLowerIrql");
}

// Fails when the caller is already above DISPATCH_LEVEL, because KeRaiseIrql refuses to go down.
KIRQL KeRaiseIrqlToDpcLevel() {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  return old;
}

ULONG KeGetCurrentProcessorNumber() { return (ULONG)CurrentExec().cpu; }

ULONG KeQueryActiveProcessorCount(PULONG_PTR activeProcessors) {
  int n = CurrentState().ncpus;
  // Four processors give 1 << 4 minus 1, or 0xF. A count that fills the whole mask is handled
  // apart, since shifting by the full width of the type is undefined.
  if (activeProcessors) *activeProcessors = n >= (int)(8 * sizeof(ULONG_PTR)) ? ~(ULONG_PTR)0 : ((ULONG_PTR)1 << n) - 1;
  return (ULONG)n;
}

// --- Spin locks ----------------------------------------------------------------------
// The lock word holds the owner's execution state. In deterministic mode the
// owner runs at DISPATCH_LEVEL until it releases, so a held lock is never met;
// in free mode contenders really spin.

namespace {

// cur is the lock word as the caller read it and must not be 0. If it equals self, this is a
// recursive acquire; otherwise another context holds the lock in deterministic mode, where waiting
// for it could not help.
[[noreturn, gnu::cold, gnu::noinline]] void HeldAlready(PKSPIN_LOCK lock, ULONG_PTR cur, ULONG_PTR self,
                                                       const char* call) {
  if (cur == self) Verifier("spin lock", std::string(call) + ": spin lock " + Hex(lock) + " acquired again by its owner");
  Verifier("spin lock", std::string(call) + ": spin lock " + Hex(lock) + " is held by " + OwnerName((const void*)cur) +
                            ", which is not running");
}

[[noreturn, gnu::cold, gnu::noinline]] void BadRelease(PKSPIN_LOCK lock, const ExecState& e, const char* call) {
  // Ownership is tested first, so reaching the second report means that the owner is right and the
  // IRQL is wrong.
  ULONG_PTR cur = __atomic_load_n(lock, __ATOMIC_RELAXED);
  if (cur != (ULONG_PTR) static_cast<const plat::ExecCore*>(&e))
    Verifier("spin lock", std::string(call) + ": spin lock " + Hex(lock) + " released by a context that does not own it (owner: " +
                              OwnerName((const void*)cur) + ")");
  Verifier("spin lock", std::string(call) + ": spin lock " + Hex(lock) + " released at IRQL " + Irql(e.irql) +
                            " (it is held at DISPATCH_LEVEL)");
}

// Spins in free mode, where contenders really run at once; out of line, so
// that the deterministic path stays short.
[[gnu::noinline]] void SpinUntilFree(PKSPIN_LOCK lock, ULONG_PTR self) {
  for (unsigned spins = 0;; ++spins) {
    // A failed exchange overwrites expected with the current owner, so it must be reset on each
    // turn. Otherwise the next try could replace that owner with self.
    ULONG_PTR expected = 0;
    if (__atomic_compare_exchange_n(lock, &expected, self, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return;
    // The first 65 failed tries repeat at once; from the 66th on, the thread gives up its time
    // slice so that the holder can run.
    if (spins > 64) std::this_thread::yield();
  }
}

// The owner is recorded as the ExecCore the inline fast paths (ke.h) store.
inline void AcquireRaw(PKSPIN_LOCK lock, ExecState& e, const char* call) {
  ULONG_PTR self = (ULONG_PTR) static_cast<plat::ExecCore*>(&e);
  ULONG_PTR cur = __atomic_load_n(lock, __ATOMIC_RELAXED);
  // Tested in both modes: in free mode an owner acquiring again would otherwise spin forever on
  // its own lock.
  if (cur == self) [[unlikely]] HeldAlready(lock, cur, self, call);
  // Contexts do not run at the same time in deterministic mode, so a load followed by a store is
  // enough. Free mode needs the atomic exchange, as another thread may take the lock between the
  // two.
  if (!e.freeMode) {
    if (cur != 0) [[unlikely]] HeldAlready(lock, cur, self, call);
    __atomic_store_n(lock, self, __ATOMIC_RELEASE);
  } else {
    ULONG_PTR expected = 0;
    if (!__atomic_compare_exchange_n(lock, &expected, self, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
      SpinUntilFree(lock, self);
  }
  // KeLowerIrql relies on this count to refuse going below DISPATCH_LEVEL, so each acquire must be
  // paired with one ReleaseRaw.
  ++e.spinLocks;
}

inline void ReleaseRaw(PKSPIN_LOCK lock, ExecState& e, const char* call) {
  ULONG_PTR cur = __atomic_load_n(lock, __ATOMIC_RELAXED);
  if (cur != (ULONG_PTR) static_cast<plat::ExecCore*>(&e) || e.irql != DISPATCH_LEVEL) [[unlikely]]
    BadRelease(lock, e, call);
  // The release store pairs with the acquire exchange of the next owner in free mode, which makes
  // writes done under the lock visible to it.
  __atomic_store_n(lock, (ULONG_PTR)0, __ATOMIC_RELEASE);
  --e.spinLocks;
}

}  // namespace

VOID KeInitializeSpinLock(PKSPIN_LOCK lock) { __atomic_store_n(lock, (ULONG_PTR)0, __ATOMIC_RELAXED); }

namespace {
// The text ends in "at IRQL ", so level 5 reads "at IRQL 5, above DISPATCH_LEVEL". Callers pass
// only levels other than DISPATCH_LEVEL.
[[noreturn, gnu::cold, gnu::noinline]] void BadAcquireIrql(KIRQL irql, const char* text) {
  Verifier("IRQL", std::string(text) + Irql(irql) + (irql > DISPATCH_LEVEL ? ", above" : ", below") + " DISPATCH_LEVEL");
}
}  // namespace

KIRQL plat::AcquireSpinLockChecked(PKSPIN_LOCK lock) {
  ExecState& e = CurrentExec();
  if (e.irql > DISPATCH_LEVEL) [[unlikely]] BadAcquireIrql(e.irql, "KeAcquireSpinLock at IRQL ");
  KIRQL old = e.irql;
  // The chance to switch comes before the IRQL is raised and the lock taken, so other contexts can
  // get in ahead of this one. At DISPATCH_LEVEL there is no such point.
  if (old < DISPATCH_LEVEL) plat::SchedulePoint("KeAcquireSpinLock");
  return AcquireSpinLockAfterPoint(lock, old);
}

// The caller must have checked that the IRQL is not above DISPATCH_LEVEL, as the assignment here
// would silently lower it. The IRQL is raised before the lock is taken, so the lock is not held at
// a lower level.
KIRQL plat::AcquireSpinLockAfterPoint(PKSPIN_LOCK lock, KIRQL oldIrql) {
  ExecState& e = CurrentExec();
  e.irql = DISPATCH_LEVEL;
  AcquireRaw(lock, e, "KeAcquireSpinLock");
  return oldIrql;
}

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK lock) { return KfAcquireSpinLock(lock); }

VOID plat::ReleaseSpinLockChecked(PKSPIN_LOCK lock, KIRQL newIrql) {
  ExecState& e = CurrentExec();
  // The lock goes first, because KeLowerIrql refuses to go below DISPATCH_LEVEL while spinLocks is
  // non-zero. With two locks nested, the inner release must therefore pass DISPATCH_LEVEL and only
  // the outer one the original level.
  ReleaseRaw(lock, e, "KeReleaseSpinLock");
  KeLowerIrql(newIrql);
}

VOID KefAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock) {
  ExecState& e = CurrentExec();
  if (e.irql < DISPATCH_LEVEL) [[unlikely]] BadAcquireIrql(e.irql, "KeAcquireSpinLockAtDpcLevel at IRQL ");
  AcquireRaw(lock, e, "KeAcquireSpinLockAtDpcLevel");
}

// Leaves the IRQL alone; a caller that raised it lowers it separately.
VOID KefReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock) {
  ExecState& e = CurrentExec();
  ReleaseRaw(lock, e, "KeReleaseSpinLockFromDpcLevel");
}

// --- Events --------------------------------------------------------------------------

VOID KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state) {
  InitHeader(&event->Header, type == NotificationEvent ? EventNotificationObject : EventSynchronizationObject,
             sizeof(KEVENT), state ? 1 : 0);
}

LONG plat::SetEventChecked(PRKEVENT event, KPRIORITY increment, BOOLEAN wait) {
  plat::RequireIrqlAtMost(DISPATCH_LEVEL, "KeSetEvent");
  CheckHeader(event, "KeSetEvent", IsEvent);
  auto& s = CurrentState();
  Lock lk(s.mu);
  LONG prev = event->Header.SignalState;
  // Only the change from 0 to 1 calls Signal. Setting an event that is already set changes
  // nothing, but still reaches the scheduling point below.
  if (!prev) {
    event->Header.SignalState = 1;
    s.Signal(&event->Header);
  }
  s.Point(lk, "KeSetEvent");
  return prev;
}

LONG KeResetEvent(PRKEVENT event) {
  plat::RequireIrqlAtMost(DISPATCH_LEVEL, "KeResetEvent");
  CheckHeader(event, "KeResetEvent", IsEvent);
  auto& s = CurrentState();
  Lock lk(s.mu);
  LONG prev = event->Header.SignalState;
  event->Header.SignalState = 0;
  return prev;
}

LONG KeReadStateEvent(PRKEVENT event) {
  CheckHeader(event, "KeReadStateEvent", IsEvent);
  auto& s = CurrentState();
  Lock lk(s.mu);
  // The lock covers only the read, so the state may have changed by the time the caller looks at
  // the result.
  return event->Header.SignalState;
}

// --- KMUTEX ------------------------------------------------------------------------------

VOID KeInitializeMutex(PRKMUTEX mutex, ULONG level) {
  // The state counts down from 1, which means free: 0 is held once and -1 is held twice by the
  // same owner.
  InitHeader(&mutex->Header, MutantObject, sizeof(KMUTEX), 1);
  mutex->OwnerThread = nullptr;
  mutex->Abandoned = FALSE;
}

LONG KeReleaseMutex(PRKMUTEX mutex, BOOLEAN wait) {
  plat::RequireIrqlAtMost(DISPATCH_LEVEL, "KeReleaseMutex");
  CheckHeader(mutex, "KeReleaseMutex", IsMutant);
  auto& s = CurrentState();
  ExecState& e = CurrentExec();
  Lock lk(s.mu);
  if (mutex->OwnerThread != &e)
    Verifier("mutex", "KeReleaseMutex of " + s.DescribeObject(mutex) + " by a context that does not own it (owner: " +
                          OwnerName(mutex->OwnerThread) + ")");
  // Each release undoes one acquire. A mutex held twice goes from -1 to 0 and stays owned; the
  // next release takes it to 1 and frees it. The return value is the state before the step, so 0
  // means this call freed it.
  LONG prev = mutex->Header.SignalState++;
  if (mutex->Header.SignalState == 1) {
    // The owner is cleared before Signal, which must find the mutex free. ownedMutexes drops once
    // per final release, not once per nested one.
    mutex->OwnerThread = nullptr;
    --e.ownedMutexes;
    s.Signal(&mutex->Header);
  }
  s.Point(lk, "KeReleaseMutex");
  return prev;
}

LONG KeReadStateMutex(PRKMUTEX mutex) {
  CheckHeader(mutex, "KeReadStateMutex", IsMutant);
  auto& s = CurrentState();
  Lock lk(s.mu);
  return mutex->Header.SignalState;
}

// --- Waits -----------------------------------------------------------------------------

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON waitReason, KPROCESSOR_MODE waitMode, BOOLEAN alertable,
                               PLARGE_INTEGER timeout) {
  // The header check must precede CheckWaitIrql, whose failure path reads the object's type.
  CheckHeader(object, "KeWaitForSingleObject", IsWaitable);
  PVOID objects[1] = {object};
  CheckWaitIrql(1, objects, timeout, "KeWaitForSingleObject");
  auto& s = CurrentState();
  KWAIT_BLOCK block;
  Lock lk(s.mu);
  return s.Wait(lk, 1, objects, WaitAny, timeout, &block, "KeWaitForSingleObject");
}

NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID object[], WAIT_TYPE waitType, KWAIT_REASON waitReason,
                                  KPROCESSOR_MODE waitMode, BOOLEAN alertable, PLARGE_INTEGER timeout,
                                  PKWAIT_BLOCK waitBlockArray) {
  // The count is checked before the loop below reads object[i] for each index.
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS) [[unlikely]] BadWaitCount(count, false);
  // Up to THREAD_WAIT_OBJECTS, which is 3, the local blocks suffice. A fourth object would overrun
  // them, so the caller must supply an array.
  if (count > THREAD_WAIT_OBJECTS && !waitBlockArray) [[unlikely]] BadWaitCount(count, true);
  for (ULONG i = 0; i < count; ++i) CheckHeader(object[i], "KeWaitForMultipleObjects", IsWaitable);
  CheckWaitIrql(count, object, timeout, "KeWaitForMultipleObjects");
  auto& s = CurrentState();
  KWAIT_BLOCK blocks[THREAD_WAIT_OBJECTS];
  Lock lk(s.mu);
  return s.Wait(lk, count, object, waitType, timeout, waitBlockArray ? waitBlockArray : blocks,
                "KeWaitForMultipleObjects");
}

// --- Fast mutexes ------------------------------------------------------------------------

VOID ExInitializeFastMutex(PFAST_MUTEX mutex) {
  InitHeader(&mutex->Header, FastMutexObject, sizeof(FAST_MUTEX), 1);
  mutex->Owner = nullptr;
  mutex->Contention = 0;
  mutex->OldIrql = PASSIVE_LEVEL;
}

namespace {

// Returns false only for a try; a blocking acquire either gets the mutex or ends in a failure
// report.
bool AcquireFast(PFAST_MUTEX mutex, bool tryOnly, const char* call) {
  CheckHeader(mutex, call, IsFastMutex);
  ExecState& e = CurrentExec();
  if (e.irql > APC_LEVEL)
    Verifier("IRQL", std::string(call) + " at IRQL " + Irql(e.irql) + " (fast mutexes need at most APC_LEVEL)");
  auto& s = CurrentState();
  Lock lk(s.mu);
  // Waiting for a mutex this context already owns could never end, so the blocking form reports it
  // while a try just answers no.
  if (mutex->Owner == &e) {
    if (tryOnly) return false;
    Verifier("fast mutex", std::string(call) + ": " + s.DescribeObject(mutex) +
                               " acquired again by its owner (fast mutexes are not recursive)");
  }
  KIRQL old = e.irql;
  // Raised before the wait so that the mutex is not held below APC_LEVEL; a failed try puts the
  // old level back.
  e.irql = APC_LEVEL;
  // Counts every attempt that finds the mutex taken, including tries that then give up.
  if (mutex->Header.SignalState <= 0) ++mutex->Contention;
  PVOID objects[1] = {mutex};
  KWAIT_BLOCK block;
  LARGE_INTEGER zero;
  zero.QuadPart = 0;
  NTSTATUS st = s.Wait(lk, 1, objects, WaitAny, tryOnly ? &zero : nullptr, &block, call);
  if (st != STATUS_WAIT_0) {
    e.irql = old;
    return false;
  }
  // Written only once the mutex is ours. Until then the field holds the current owner's saved
  // IRQL, which its release still needs.
  mutex->OldIrql = old;
  return true;
}

}  // namespace

VOID ExAcquireFastMutex(PFAST_MUTEX mutex) { AcquireFast(mutex, false, "ExAcquireFastMutex"); }

BOOLEAN ExTryToAcquireFastMutex(PFAST_MUTEX mutex) {
  return AcquireFast(mutex, true, "ExTryToAcquireFastMutex") ? TRUE : FALSE;
}

VOID ExReleaseFastMutex(PFAST_MUTEX mutex) {
  CheckHeader(mutex, "ExReleaseFastMutex", IsFastMutex);
  ExecState& e = CurrentExec();
  auto& s = CurrentState();
  Lock lk(s.mu);
  if (mutex->Owner != &e)
    Verifier("fast mutex", "ExReleaseFastMutex of " + s.DescribeObject(mutex) +
                               " by a context that does not own it (owner: " + OwnerName(mutex->Owner) + ")");
  if (e.irql != APC_LEVEL)
    Verifier("IRQL", "ExReleaseFastMutex at IRQL " + Irql(e.irql) + " (the fast mutex holds APC_LEVEL)");
  // Read before Signal, since the next owner stores its own IRQL in the same field.
  KIRQL old = (KIRQL)mutex->OldIrql;
  mutex->Owner = nullptr;
  // Set to 1 rather than incremented, because a fast mutex is held at most once.
  mutex->Header.SignalState = 1;
  s.Signal(&mutex->Header);
  // Restored before the scheduling point, so that any switch there happens at the caller's
  // original level.
  e.irql = old;
  s.Point(lk, "ExReleaseFastMutex");
}
