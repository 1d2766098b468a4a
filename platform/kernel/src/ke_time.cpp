// DPCs, timers, the virtual clock, delays and the timer resolution count.
#include <algorithm>
#include <cstdio>
#include <string>

#include "sched_state.h"

using plat::CurrentExec;
using plat::CurrentState;
using plat::ExecState;
using plat::Lock;
using plat::Verifier;

// --- DPCs ----------------------------------------------------------------------------

namespace {

constexpr UCHAR kDpcType = 0x13;  // what KeInitializeDpc leaves in a DPC's Type

// A DPC that KeInitializeDpc never saw has no routine to run (or a stale
// one): the system would crash at some later expiry, far from the cause.
[[noreturn, gnu::cold, gnu::noinline]] void UninitialisedDpc(PKDPC dpc, const char* call) {
  char text[160];
  std::snprintf(text, sizeof text, "%s of DPC %p, which KeInitializeDpc has not initialised", call, (void*)dpc);
  Verifier("DPC", text);
}

// Lets a bad DPC fail at the call that passes it in. The null test comes first because the others
// read the object.
inline void CheckDpc(PKDPC dpc, const char* call) {
  if (!dpc || dpc->Type != kDpcType || !dpc->DeferredRoutine) [[unlikely]] UninitialisedDpc(dpc, call);
}

}  // namespace

VOID KeInitializeDpc(PRKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context) {
  dpc->Type = kDpcType;
  dpc->Importance = MediumImportance;
  // Zero means that no target processor was chosen; KeSetTargetProcessorDpc stores the number plus
  // one.
  dpc->Number = 0;
  InitializeListHead(&dpc->DpcListEntry);
  dpc->DeferredRoutine = routine;
  dpc->DeferredContext = context;
  dpc->SystemArgument1 = nullptr;
  dpc->SystemArgument2 = nullptr;
  // Null means "in no queue", which is what KeRemoveQueueDpc tests.
  dpc->DpcData = nullptr;
}

BOOLEAN KeInsertQueueDpc(PRKDPC dpc, PVOID systemArgument1, PVOID systemArgument2) {
  CheckDpc(dpc, "KeInsertQueueDpc");
  ExecState& e = CurrentExec();
  auto& s = CurrentState();
  Lock lk(s.mu);
  bool queued = s.InsertDpc(dpc, systemArgument1, systemArgument2, e.cpu);
  s.Point(lk, "KeInsertQueueDpc");
  return queued ? TRUE : FALSE;
}

BOOLEAN KeRemoveQueueDpc(PRKDPC dpc) {
  auto& s = CurrentState();
  Lock lk(s.mu);
  // DpcData points to the CPU whose queue holds the DPC. When it is null there is nothing to
  // unlink, so a second removal returns FALSE and leaves the counts alone.
  if (!dpc->DpcData) return FALSE;
  plat::Cpu* cpu = static_cast<plat::Cpu*>(dpc->DpcData);
  RemoveEntryList(&dpc->DpcListEntry);
  // The CPU's own count and the overall count must follow the list, so all of them change under
  // the same lock hold.
  --cpu->queued;
  s.CountDpcs(-1);
  dpc->DpcData = nullptr;
  return TRUE;
}

// The caller helps out: it runs queued DPCs itself, one per pass, and sleeps only when it finds
// none to run. It returns once no CPU is busy and none is pending.
VOID KeFlushQueuedDpcs() {
  plat::RequireIrqlAtMost(PASSIVE_LEVEL, "KeFlushQueuedDpcs");
  auto& s = CurrentState();
  Lock lk(s.mu);
  for (long runs = 0;;) {
    if (s.RunAnyDpc(lk, true)) {
      // Counts the DPCs run during the whole call. Run number 1,000,001 is taken as proof that
      // they requeue themselves endlessly.
      if (++runs > 1000000) Verifier("DPC", "KeFlushQueuedDpcs: the DPCs keep queuing themselves again");
      continue;
    }
    // An empty queue is not enough, since a DPC already taken off its queue may still be executing
    // on some CPU.
    bool busy = false;
    for (int i = 0; i < s.ncpus; ++i) busy |= s.cpus[i].busy;
    if (!busy && s.dpcPending.load(std::memory_order_relaxed) == 0) break;
    // Releases the lock while sleeping. The loop then starts over from the top, because a DPC that
    // has just finished may have queued another.
    s.dpcDone.wait(lk);
  }
}

// Adding one keeps 0 free for "no target": processor 0 is stored as 1, processor 3 as 4. The cast
// to UCHAR stops a negative CCHAR from being sign-extended.
VOID KeSetTargetProcessorDpc(PRKDPC dpc, CCHAR number) { dpc->Number = (USHORT)((UCHAR)number + 1); }

VOID KeSetImportanceDpc(PRKDPC dpc, KDPC_IMPORTANCE importance) { dpc->Importance = (UCHAR)importance; }

// --- Timers ----------------------------------------------------------------------------

namespace {

// KeInitializeTimerEx leaves one of two types and a nonzero size in the header, and those mark an
// initialised timer. A null timer is caught before its header is read.
void CheckTimer(PKTIMER timer, const char* call) {
  UCHAR t = timer ? timer->Header.Type : 0;
  if (!timer || (t != TimerNotificationObject && t != TimerSynchronizationObject) || timer->Header.Size == 0)
    Verifier("object", std::string(call) + " on an object that is no initialised timer");
}

}  // namespace

// While Inserted is TRUE, DueTime and EventSeq together are the key of the timer's pending event.
// It must start as FALSE, or the first KeSetTimerEx would try to erase an event that was never
// inserted.
VOID KeInitializeTimerEx(PKTIMER timer, TIMER_TYPE type) {
  DISPATCHER_HEADER& h = timer->Header;
  h.Type = type == NotificationTimer ? TimerNotificationObject : TimerSynchronizationObject;
  h.Absolute = 0;
  h.Size = (UCHAR)(sizeof(KTIMER) / sizeof(ULONG));
  h.Inserted = FALSE;
  h.SignalState = 0;
  InitializeListHead(&h.WaitListHead);
  timer->DueTime.QuadPart = 0;
  timer->Dpc = nullptr;
  timer->Period = 0;
  timer->EventSeq = 0;
}

VOID KeInitializeTimer(PKTIMER timer) { KeInitializeTimerEx(timer, NotificationTimer); }

// Arms the timer, replacing any pending expiry, and returns whether one was pending. The event and
// the timer's fields change under one lock hold, so they always describe the same expiry.
BOOLEAN KeSetTimerEx(PKTIMER timer, LARGE_INTEGER dueTime, LONG period, PKDPC dpc) {
  plat::RequireIrqlAtMost(DISPATCH_LEVEL, "KeSetTimerEx");
  CheckTimer(timer, "KeSetTimerEx");
  if (dpc) CheckDpc(dpc, "KeSetTimerEx");
  if (period < 0) Verifier("timer", "KeSetTimerEx with a negative period (" + std::to_string(period) + " ms)");
  auto& s = CurrentState();
  Lock lk(s.mu);
  BOOLEAN wasSet = timer->Header.Inserted;
  // The old key has to be rebuilt here, before DueTime and EventSeq are overwritten below.
  if (wasSet) s.EraseEvent(plat::EventKey{(int64_t)timer->DueTime.QuadPart, timer->EventSeq});
  // A due time already in the past is raised to the present, so an event is never filed behind the
  // clock. The event is ordered by the tick-rounded time and carries the exact one along.
  int64_t exact = std::max(plat::DueFromTimeout(s, dueTime.QuadPart), s.now.load(std::memory_order_relaxed));
  int64_t due = s.RoundToTick(exact);
  plat::EventKey key = s.NewKey(due);
  // Setting a timer again also clears a signal left by an earlier expiry.
  timer->Header.SignalState = 0;
  // A positive due time is an absolute system time; zero or a negative one is relative to now. For
  // example, -50,000 means 5 ms from now in units of 100 ns.
  timer->Header.Absolute = dueTime.QuadPart > 0;
  timer->Header.Inserted = TRUE;
  timer->Dpc = dpc;
  timer->Period = period;
  timer->DueTime.QuadPart = (ULONGLONG)due;
  timer->EventSeq = key.seq;
  plat::TimedEvent ev;
  ev.kind = plat::EvKind::Timer;
  ev.timer = timer;
  ev.period = period;
  ev.dpcRoutine = dpc ? (const void*)dpc->DeferredRoutine : nullptr;
  ev.exact = exact;
  s.InsertEvent(key, std::move(ev));
  return wasSet;
}

// A period of 0 makes the timer expire once.
BOOLEAN KeSetTimer(PKTIMER timer, LARGE_INTEGER dueTime, PKDPC dpc) { return KeSetTimerEx(timer, dueTime, 0, dpc); }

BOOLEAN KeCancelTimer(PKTIMER timer) {
  plat::RequireIrqlAtMost(DISPATCH_LEVEL, "KeCancelTimer");
  CheckTimer(timer, "KeCancelTimer");
  auto& s = CurrentState();
  Lock lk(s.mu);
  // A timer that has no pending expiry is left as it is, including its signal state.
  if (!timer->Header.Inserted) return FALSE;
  s.EraseEvent(plat::EventKey{(int64_t)timer->DueTime.QuadPart, timer->EventSeq});
  timer->Header.Inserted = FALSE;
  return TRUE;
}

BOOLEAN KeReadStateTimer(PKTIMER timer) {
  CheckTimer(timer, "KeReadStateTimer");
  auto& s = CurrentState();
  Lock lk(s.mu);
  return timer->Header.SignalState ? TRUE : FALSE;
}

// The clock runs at the finest resolution requested since the requests last
// went to none (a release does not say which request it ends), and at the
// default tick again once every request is released.
ULONG ExSetTimerResolution(ULONG desiredTime, BOOLEAN setResolution) {
  auto& s = CurrentState();
  Lock lk(s.mu);
  if (setResolution) {
    ++s.timerResolution;
    // Clamped before it is compared, so a request outside the supported range cannot push the
    // clock beyond either limit.
    int64_t wanted = std::clamp<int64_t>(desiredTime, plat::kFinestTimeIncrement, plat::kDefaultTimeIncrement);
    // A coarser request never undoes a finer one. If 10,000 and then 5,000 are requested, both
    // within the limits, one release leaves 5,000 in force; the second brings back the default.
    s.finestResolution = std::min(s.finestResolution, wanted);
  } else {
    --s.timerResolution;
    if (s.timerResolution <= 0) s.finestResolution = plat::kDefaultTimeIncrement;
  }
  s.SetTickIncrement(s.timerResolution > 0 ? s.finestResolution : plat::kDefaultTimeIncrement);
  // This is the increment in force after the call, which can differ from desiredTime.
  return (ULONG)s.tickIncrement;
}

// --- Time ----------------------------------------------------------------------------------

ULONGLONG KeQueryInterruptTime() { return (ULONGLONG)CurrentState().now.load(std::memory_order_relaxed); }

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER performanceFrequency) {
  auto& s = CurrentState();
  int64_t now = s.now.load(std::memory_order_relaxed);
  s.CountClockRead(now, "KeQueryPerformanceCounter");
  // Without a configured positive frequency the counter runs at the clock's own rate, so it equals
  // the virtual time.
  int64_t hz = s.timing.enabled && s.timing.performanceFrequency > 0 ? s.timing.performanceFrequency : plat::kTicksPerSecond;
  if (performanceFrequency) performanceFrequency->QuadPart = hz;
  // Whole seconds and the remainder are scaled separately to keep the products small. With hz =
  // 3,000,000 and now = 25,000,000, that is 2 * 3,000,000 plus 5,000,000 * 3,000,000 / 10,000,000,
  // or 7,500,000.
  LARGE_INTEGER r;
  // now * hz / 10 MHz without a 128-bit product.
  r.QuadPart = now / plat::kTicksPerSecond * hz + now % plat::kTicksPerSecond * hz / plat::kTicksPerSecond;
  return r;
}

VOID KeQuerySystemTime(PLARGE_INTEGER currentTime) {
  auto& s = CurrentState();
  // Derived from the virtual clock, so system time moves only when that clock does.
  currentTime->QuadPart = s.bootSystemTime + s.now.load(std::memory_order_relaxed);
}

ULONG KeQueryTimeIncrement() {
  auto& s = CurrentState();
  Lock lk(s.mu);
  return (ULONG)s.tickIncrement;
}

VOID KeQueryTickCount(PLARGE_INTEGER tickCount) {
  auto& s = CurrentState();
  Lock lk(s.mu);
  int64_t t = s.now.load(std::memory_order_relaxed);
  // Counts whole ticks since the origin; the lock keeps origin, base count and increment
  // consistent. With origin 1,000,000, base 10, increment 156,250 and now 1,400,000, the result is
  // 10 + 2 = 12. Up to the origin it is just the base.
  tickCount->QuadPart = s.tickCountAtOrigin + (t > s.tickOrigin ? (t - s.tickOrigin) / s.tickIncrement : 0);
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE waitMode, BOOLEAN alertable, PLARGE_INTEGER interval) {
  ExecState& e = CurrentExec();
  if (e.irql > APC_LEVEL)
    Verifier("IRQL", "KeDelayExecutionThread at IRQL " + std::to_string((int)e.irql) + " (at most APC_LEVEL)");
  if (!interval) Verifier("wait", "KeDelayExecutionThread without an interval");
  auto& s = CurrentState();
  Lock lk(s.mu);
  // A zero interval is a mere yield: it passes a synchronisation point without starting a wait.
  if (interval->QuadPart == 0) {
    s.Point(lk, "KeDelayExecutionThread");
    return STATUS_SUCCESS;
  }
  // With zero objects to wait for, only the interval can satisfy this wait.
  s.Wait(lk, 0, nullptr, WaitAny, interval, nullptr, "KeDelayExecutionThread");
  return STATUS_SUCCESS;
}

VOID KeStallExecutionProcessor(ULONG microSeconds) {
  ExecState& e = CurrentExec();
  // Widened before multiplying, so a large microsecond count does not overflow 32 bits.
  int64_t ticks = (int64_t)microSeconds * plat::kTicksPerUs;
  if (!e.isDpc && e.irql < DISPATCH_LEVEL) {
    LARGE_INTEGER interval;
    // Negative because the delay is relative to now. A stall of 0 thus becomes the zero interval
    // that only yields.
    interval.QuadPart = -ticks;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
    return;
  }
  // A busy CPU at DISPATCH_LEVEL holds everything else off: the clock moves,
  // and what fell due meanwhile runs at the next synchronisation point.
  auto& s = CurrentState();
  Lock lk(s.mu);
  s.now.fetch_add(ticks, std::memory_order_relaxed);
}
