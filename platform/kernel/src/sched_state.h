// Inside of the scheduler, shared by its source files (scheduler*.cpp, ke*.cpp).
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "execcore.h"
#include "fiber.h"
#include "ke.h"
#include "machine.h"
#include "machinemutex.h"
#include "scheduler.h"

// A work item: allocated by IoAllocateWorkItem, queued on one work queue at a time.
struct _IO_WORKITEM {
  PDEVICE_OBJECT device = nullptr;
  PIO_WORKITEM_ROUTINE routine = nullptr;
  PVOID context = nullptr;
  bool queued = false;
};

namespace plat {


struct Context;

inline constexpr ULONG kCr0Reset = 0x8005003B;  // PG, WP, NE, ET, TS, MP, PE

// What KeGetCurrentIrql and the verifier see: a context's own state, or the
// DPC state of a virtual CPU while a DPC (or a due event) runs inline.
struct ExecState : ExecCore {
  int ownedMutexes = 0;
  int cpu = 0;
  Context* context = nullptr;  // the context itself; for a CPU: the one whose thread runs it now
  const char* what = nullptr;  // CPUs: "DPC" or the due event's name
  const void* routine = nullptr;
  std::vector<const char*> names;
  std::vector<PKFLOATING_SAVE> fpBelow;  // saved FPU states under fpTop, oldest first
  ULONG_PTR eflags = 0x202;  // PlatReadEflags: the ID bit's toggle
  ULONG cr0 = kCr0Reset;     // PlatReadCr0
};

// The calling thread's execution state (t_exec, execcore.h); null off the machine.
inline ExecState* CurrentExecOrNull() { return static_cast<ExecState*>(t_exec); }

enum class CtxKind { Caller, Thread, Worker };
enum class CtxState { Runnable, Blocked, Exited };

struct EventKey {
  int64_t due;
  uint64_t seq;
  bool operator<(const EventKey& o) const { return due != o.due ? due < o.due : seq < o.seq; }
};

struct WaitRecord {
  ULONG count = 0;
  PVOID* objects = nullptr;
  WAIT_TYPE type = WaitAny;
  PKWAIT_BLOCK blocks = nullptr;
  bool timed = false;
  EventKey timeoutKey{};
  int64_t due = 0;
  NTSTATUS result = STATUS_SUCCESS;
  const char* what = nullptr;  // waits without objects: "delay", "work", ...
  // Idle waits (RunFor, RunUntil, shutdown drain).
  bool idle = false;
  int64_t idleDue = 0;
  bool wakeOnAdvance = false;
  int64_t since = 0;
  uint64_t sinceActivity = 0;
};

struct WorkQueue;

// The clock tick with no resolution requested, and the finest one a request gets.
inline constexpr int64_t kDefaultTimeIncrement = 156250;
inline constexpr int64_t kFinestTimeIncrement = 5000;

using SchedMutex = MachineMutex;

struct Context {
  int id = 0;
  CtxKind kind = CtxKind::Thread;
  std::string name;
  ExecState exec;
  CtxState state = CtxState::Runnable;
  std::condition_variable_any cv;  // free mode
  Fiber fiber;                     // deterministic mode
  void (*main)(Context*) = nullptr;
  Scheduler::State* sched = nullptr;
  WaitRecord wait;
  KWAIT_BLOCK inlineBlocks[THREAD_WAIT_OBJECTS + 1];
  PVOID singleObject[1] = {nullptr};
  ETHREAD* thread = nullptr;
  std::thread os;
  PKSTART_ROUTINE routine = nullptr;
  PVOID arg = nullptr;
  // Workers.
  WorkQueue* queue = nullptr;
  IO_WORKITEM* item = nullptr;
  bool awaitingWork = false;
  bool abandoned = false;  // would not stop at shutdown: never woken again
  bool stop = false;
  // Timing fidelity: woken, but starts only at wakeAt (wake-up latency).
  bool waking = false;
  int64_t wakeAt = 0;
};

struct Cpu {
  int index = 0;
  LIST_ENTRY queue;
  int queued = 0;
  bool busy = false;  // a DPC or due event of this CPU is running
  int64_t readyAt = 0;  // timing fidelity: its queue drains from then on (DPC latency)
  ExecState exec;
};

enum class EvKind { Timer, WaitTimeout, Callback };
struct TimedEvent {
  EvKind kind = EvKind::Callback;
  KTIMER* timer = nullptr;
  LONG period = 0;
  const void* dpcRoutine = nullptr;
  Context* ctx = nullptr;
  std::function<void()> fn;
  const char* name = nullptr;
  int64_t exact = 0;  // timers and timed waits: the due time before rounding to the clock tick
};

// The due events in the order they fall due (time, then arrival). Few are
// pending at once (the clock tick's timers, the USB frames, a timed wait or
// two) and the earliest is taken far more often than any other is looked up:
// a small array sorted latest first, whose last entry is the next due, over
// slots that keep each event in place while it is pending. Once warm it
// allocates nothing.
class EventQueue {
 public:
  struct Entry {
    EventKey key;
    uint32_t slot;
    bool timer;  // the slot's event is a timer (its kind never changes while placed)
  };

  bool empty() const { return order_.empty(); }
  const EventKey& FirstKey() const { return order_.back().key; }
  TimedEvent& First() { return slots_[order_.back().slot]; }
  TimedEvent& At(uint32_t slot) { return slots_[slot]; }

  void Insert(const EventKey& key, TimedEvent&& ev) {
    if (ev.kind == EvKind::Timer) ++timers_;
    uint32_t slot;
    if (!free_.empty()) {
      slot = free_.back();
      free_.pop_back();
      slots_[slot] = std::move(ev);
    } else {
      slot = (uint32_t)slots_.size();
      slots_.push_back(std::move(ev));
    }
    Place(key, slot);
  }
  // Takes the first entry out of the order; its slot stays the caller's
  // until it is placed again or released.
  uint32_t TakeFirst() {
    uint32_t slot = order_.back().slot;
    order_.pop_back();
    return slot;
  }
  // From the earliest end: entries due before `key` move up by one.
  void Place(const EventKey& key, uint32_t slot) {
    size_t p = order_.size();
    order_.emplace_back();
    Entry* o = order_.data();
    for (; p > 0 && o[p - 1].key < key; --p) o[p] = o[p - 1];
    o[p] = Entry{key, slot, slots_[slot].kind == EvKind::Timer};
  }
  // What the event held is released now. The rest of a free slot is never
  // read: Insert overwrites it whole.
  void Release(uint32_t slot) {
    if (slots_[slot].kind == EvKind::Timer) --timers_;
    slots_[slot].fn = nullptr;
    free_.push_back(slot);
  }
  // Whether a timer holds a slot (pending, or taken out to be placed again).
  bool HasTimers() const { return timers_ != 0; }
  bool Erase(const EventKey& key) {
    for (size_t i = order_.size(); i-- > 0;) {
      if (order_[i].key.seq != key.seq || order_[i].key.due != key.due) continue;
      EraseAt(i);
      return true;
    }
    return false;
  }
  bool EraseCallback(uint64_t seq) {
    for (size_t i = order_.size(); i-- > 0;) {
      if (order_[i].key.seq != seq || slots_[order_[i].slot].kind != EvKind::Callback) continue;
      EraseAt(i);
      return true;
    }
    return false;
  }
  // Whether any pending timer satisfies `f`, in no particular order.
  template <class F>
  bool AnyTimer(F&& f) const {
    for (const Entry& e : order_)
      if (e.timer && f(slots_[e.slot])) return true;
    return false;
  }
  // Earliest first.
  template <class F>
  void ForEach(F&& f) const {
    for (size_t i = order_.size(); i-- > 0;) f(order_[i].key, slots_[order_[i].slot]);
  }
  // New due times for some events (a new clock tick): `due(key, event)` gives
  // each one's; the order is sorted again.
  template <class F>
  void Rekey(F&& due) {
    for (Entry& e : order_) e.key.due = due(e.key, slots_[e.slot]);
    std::sort(order_.begin(), order_.end(), [](const Entry& a, const Entry& b) { return b.key < a.key; });
  }
  void Clear() {
    order_.clear();
    slots_.clear();
    free_.clear();
    timers_ = 0;
  }

 private:
  void EraseAt(size_t i) {
    uint32_t slot = order_[i].slot;
    order_.erase(order_.begin() + (ptrdiff_t)i);
    Release(slot);
  }
  std::vector<Entry> order_;
  std::vector<TimedEvent> slots_;
  std::vector<uint32_t> free_;
  size_t timers_ = 0;  // slots in use by timers
};

// The scheduler's seeded streams step by SplitMix64.
inline uint64_t SplitMix64(uint64_t& x) {
  uint64_t z = (x += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

struct WorkQueue {
  const char* name = "";
  int workers = 0;
  std::vector<Context*> contexts;
  std::vector<IO_WORKITEM*> items;  // FIFO
};

struct DecisionLogEntry {
  int64_t time = 0;
  int chosen = 0;  // context id, or -1 - cpu for a DPC
  const char* why = nullptr;
};

using Lock = std::unique_lock<SchedMutex>;

// The schedule hash is FNV-1a.
inline constexpr uint64_t kFnvPrime = 1099511628211ull;
inline constexpr uint64_t kFnvPrime4 = kFnvPrime * kFnvPrime * kFnvPrime * kFnvPrime;
constexpr uint64_t FnvText(const char* text) {
  uint64_t h = 1469598103934665603ull;
  for (const char* p = text; *p; ++p) h = (h ^ (uint8_t)*p) * kFnvPrime;
  return h;
}
inline constexpr const char* kDpcWhy = "DPC";  // a DPC's decisions and its CPU's state
inline constexpr uint64_t kDpcWhyHash = FnvText(kDpcWhy);

struct Scheduler::State {
  Machine& machine;
  SchedMode mode;
  int ncpus;
  mutable SchedMutex mu;

  std::vector<std::unique_ptr<Context>> contexts;
  Context* caller = nullptr;
  Context* running = nullptr;  // deterministic: the baton holder
  std::vector<Context*> runnable;
  std::vector<Context*> idleWaiters;
  int runningCount = 0;  // free: contexts not blocked
  bool advancing = false;  // free: one context drives the clock at a time
  std::condition_variable_any dpcDone;  // free: KeFlushQueuedDpcs
  std::vector<Context*> finished;      // deterministic: exited fibers whose stacks can go

  std::unique_ptr<Cpu[]> cpus;
  std::atomic<int> dpcPending{0};
  // Every change holds the lock: no read-modify-write needed, only atomic
  // stores for the free mode's look without it.
  void CountDpcs(int delta) {
    dpcPending.store(dpcPending.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
  }

  std::atomic<int64_t> now{0};
  std::atomic<int64_t> nextDue{INT64_MAX};
  int64_t bootSystemTime = 0;
  EventQueue events;
  uint64_t seq = 0;

  uint64_t rng = 0;
  uint64_t hash = 1469598103934665603ull;
  uint64_t decisions = 0;
  uint64_t activity = 0;  // contexts woken, DPCs and events run: RunUntil looks again
  int64_t lastWake = 0;    // virtual time a context last became runnable
  int64_t stallLimit = 0;
  static constexpr size_t kLogSize = 32;
  DecisionLogEntry log[kLogSize];

  std::unordered_map<const void*, std::string> objectNames;
  WorkQueue queues[2];
  std::set<IO_WORKITEM*> workItems;
  std::vector<ETHREAD*> threadObjects;  // registered with the object manager
  int timerResolution = 0;
  // The clock tick: ticks fall on tickOrigin + k * tickIncrement, and
  // tickCountAtOrigin of them had passed by tickOrigin (KeQueryTickCount).
  int64_t tickIncrement = kDefaultTimeIncrement;
  int64_t tickOrigin = 0;
  int64_t tickCountAtOrigin = 0;
  int64_t tickLimit = INT64_MAX / kDefaultTimeIncrement;  // the last tick after tickOrigin the clock can hold
  int64_t finestResolution = kDefaultTimeIncrement;
  // Timing fidelity (MachineConfig::timing), with its own seeded stream so
  // that switching it on does not reorder the scheduling decisions' draws.
  TimingConfig timing;
  uint64_t timingRng = 0;
  bool latencyOff = false;  // shutdown drains at the current time
  std::vector<Context*> waking;  // woken contexts still in their wake-up latency
  bool stopped = false;
  bool abandoned = false;
  std::vector<std::string> stopProblems;
  // Hangs that never block anything: the clock read over and over while it
  // stands still (it moves only when nothing can run), and DPCs run on and
  // on at one instant with no context getting a turn.
  static constexpr uint64_t kBusyPollLimit = 1000000;
  static constexpr uint64_t kDpcLoopLimit = 100000;
  int64_t clockReadInstant = -1;
  uint64_t clockReads = 0;
  int64_t dpcInstant = -1;
  uint64_t dpcRuns = 0;
  void CountClockRead(int64_t at, const char* call);
  void CountDpcRun(Lock& lk, PKDPC dpc) {
    const int64_t at = now.load(std::memory_order_relaxed);
    if (at != dpcInstant) {
      dpcInstant = at;
      dpcRuns = 0;
    }
    if (++dpcRuns > kDpcLoopLimit) [[unlikely]] DpcLivelock(lk, dpc, at);
  }
  [[noreturn]] void DpcLivelock(Lock& lk, PKDPC dpc, int64_t at);

  State(Machine& m);

  // Scheduling (scheduler.cpp). All take the lock held.
  ExecState* prevExec = nullptr;  // the caller thread's state before this machine
  Context* prevContext = nullptr;

  // A synchronisation point; inline, since most come from DPCs, where it
  // only charges the call's CPU time, and most of the others find that the
  // context making it is the only one that can go on.
  void Point(Lock& lk, const char* why) {
    ExecState* ex = CurrentExecOrNull();
    if (!ex) return;
    if (ChargesCalls()) Charge(lk, timing.callCost);
    if (ex->isDpc || ex->irql >= DISPATCH_LEVEL) return;
    if (mode == SchedMode::Deterministic && OnlySelfCanRun(ex->context)) [[likely]] {
      GoOnAlone(ex->context, why);
      return;
    }
    PointBelowDispatch(lk, ex, why);
  }
  // Dispatch's first answer: nothing else can run and nothing is due, so
  // the pick could only be `self` again. Recorded as that pick would be, so
  // the schedule is the same.
  bool OnlySelfCanRun(const Context* self) const {
    return runnable.size() == 1 && runnable[0] == self && dpcPending.load(std::memory_order_relaxed) == 0 &&
           waking.empty() && !Overdue();
  }
  void GoOnAlone(const Context* self, const char* why) {
    Record(self->id, why);
    dpcRuns = 0;
  }
  void PointBelowDispatch(Lock& lk, ExecState* ex, const char* why);
  // Each execution state mirrors this (ExecCore::chargesCalls) for the inline fast paths.
  bool ChargesCalls() const { return timing.callCost > 0 && timing.enabled; }
  void Dispatch(Lock& lk, Context* self, const char* why);
  void FreeStep(Lock& lk);
  // Inline: every wait of a deterministic machine comes here, straight on to
  // the pick.
  void Block(Lock& lk, Context* self, const char* why) {
    if (mode == SchedMode::Deterministic) [[likely]]
      Dispatch(lk, self, why);
    else
      BlockFree(lk, self);
  }
  void BlockFree(Lock& lk, Context* self);  // free mode: sleeps until runnable again
  void Unwait(Context* c, NTSTATUS status);
  void UnwaitIdle(Context* c);  // `c` waits idle
  void LeaveIdleWait(Context* c, NTSTATUS status);
  void RemoveRunnable(Context* c);
  void MakeRunnable(Context* c) {
    c->state = CtxState::Runnable;
    runnable.push_back(c);
    ++activity;
    lastWake = now.load(std::memory_order_relaxed);
    if (mode == SchedMode::Free) [[unlikely]] WakeThread(c);
  }
  [[gnu::noinline]] void WakeThread(Context* c);  // free mode: its OS thread goes on
  // Due events (nextDue mirrors the earliest one's due time).
  bool Overdue() const { return nextDue.load(std::memory_order_relaxed) <= now.load(std::memory_order_relaxed); }
  bool FireOverdue(Lock& lk) { return Overdue() && FireAllOverdue(lk); }
  bool FireAllOverdue(Lock& lk);
  bool FireOne(Lock& lk);
  bool WakeIdle();
  bool AdvanceTime();
  bool AdvanceTo(int64_t next);  // `next`: the earliest idle waiter's due time
  Context* WakeIdleOrAdvance(Lock& lk, int64_t dpcAt, bool& toDpc);  // the idle waiter it woke, if any
  bool RunDpc(Lock& lk, int cpu, bool force = false);
  void RunQueuedDpc(Lock& lk, int cpu);  // its CPU is known to have one ready
  [[noreturn, gnu::cold, gnu::noinline]] void NothingDue(Lock& lk);
  bool RunAnyDpc(Lock& lk, bool force = false);
  void InsertEvent(const EventKey& key, TimedEvent&& ev);
  void EraseEvent(const EventKey& key);
  void UpdateNextDue();
  EventKey NewKey(int64_t due) { return EventKey{due, ++seq}; }
  // Inline: every decision comes here. The hash takes the chosen id's four
  // bytes, low first, then the reason's hash (FNV-1a steps).
  static uint64_t HashChosen(uint64_t h, int chosen) {
    const uint32_t u = (uint32_t)chosen;
    // A context's id fits its low byte: the three zero bytes after it only
    // multiply, and the three multiplications fold into one.
    if (u < 256) [[likely]] return (h ^ u) * kFnvPrime4;
    h = (h ^ (u & 0xFF)) * kFnvPrime;
    h = (h ^ ((u >> 8) & 0xFF)) * kFnvPrime;
    h = (h ^ ((u >> 16) & 0xFF)) * kFnvPrime;
    return (h ^ (u >> 24)) * kFnvPrime;
  }
  void Log(int chosen, const char* why) {
    DecisionLogEntry& e = log[decisions % kLogSize];
    e.time = now.load(std::memory_order_relaxed);
    e.chosen = chosen;
    e.why = why;
    ++decisions;
  }
  void Record(int chosen, const char* why) {
    hash = (HashChosen(hash, chosen) ^ WhyHash(why)) * kFnvPrime;
    Log(chosen, why);
  }
  // A DPC's pick, whose reason is always the same text.
  void RecordDpc(int cpu) {
    if ((unsigned)cpu < 255) [[likely]] {
      // -1 - cpu: its low byte, then three bytes of 0xFF.
      uint64_t h = (hash ^ (uint64_t)(0xFF - cpu)) * kFnvPrime;
      h = (h ^ 0xFF) * kFnvPrime;
      h = (h ^ 0xFF) * kFnvPrime;
      h = (h ^ 0xFF) * kFnvPrime;
      hash = (h ^ kDpcWhyHash) * kFnvPrime;
    } else {
      hash = (HashChosen(hash, -1 - cpu) ^ kDpcWhyHash) * kFnvPrime;
    }
    Log(-1 - cpu, kDpcWhy);
  }
  // A decision's reason enters the hash by its text, hashed once per text:
  // the reasons are a handful of literals met at every decision.
  struct WhySlot {
    const char* text = nullptr;
    uint64_t hash = 0;
  };
  // Two ways per set, indexed by a multiplicative hash of the address: the
  // literals lie close together, and an index of their low bits would let two
  // that alternate evict each other.
  static constexpr size_t kWhySlots = 64;
  WhySlot whyCache[kWhySlots];
  uint64_t WhyHash(const char* why) {
    static_assert(kWhySlots == 64, "32 sets of two ways");
    WhySlot* ways = &whyCache[2 * (size_t)(((uintptr_t)why * 0x9E3779B97F4A7C15ull) >> 59)];
    if (ways[0].text == why) [[likely]] return ways[0].hash;
    if (ways[1].text == why) return ways[1].hash;
    return WhyHashMiss(ways, why);
  }
  uint64_t WhyHashMiss(WhySlot* ways, const char* why);
  // GoOnAlone for a reason whose hash is cached, with no call: false, and
  // nothing recorded, when it is not.
  bool GoOnAloneCached(const Context* self, const char* why) {
    const WhySlot* ways = &whyCache[2 * (size_t)(((uintptr_t)why * 0x9E3779B97F4A7C15ull) >> 59)];
    uint64_t whyHash;
    if (ways[0].text == why) [[likely]]
      whyHash = ways[0].hash;
    else if (ways[1].text == why)
      whyHash = ways[1].hash;
    else
      return false;
    hash = (HashChosen(hash, self->id) ^ whyHash) * kFnvPrime;
    Log(self->id, why);
    dpcRuns = 0;
    return true;
  }
  uint64_t Random();
  // Timing fidelity (scheduler.cpp).
  int64_t Jitter(int64_t lo, int64_t hi) { return timing.enabled ? DrawJitter(lo, hi) : 0; }
  // Inline: every DPC queued on an idle CPU draws its latency.
  int64_t DrawJitter(int64_t lo, int64_t hi) {
    if (latencyOff || hi <= 0) return 0;
    if (lo < 0) lo = 0;
    if (hi <= lo) return lo;
    return lo + (int64_t)(SplitMix64(timingRng) % (uint64_t)(hi - lo + 1));
  }
  int64_t RoundToTick(int64_t due) const;  // the first clock tick at or after `due`
  void SetTickIncrement(int64_t increment);
  bool ReleaseWoken();  // woken contexts whose latency is over become runnable
  void ReleaseAllWoken();
  bool DpcReady(const Cpu& c) const { return c.queued && !c.busy && c.readyAt <= now.load(std::memory_order_relaxed); }
  void Charge(Lock& lk, int64_t ticks);
  [[noreturn]] void Deadlock(Lock& lk, const std::string& headline);
  // Called at every advance of the clock: the usual answer comes inline.
  void CheckStall(int64_t next) {
    // The host's caller idles all along: the idle waiters answer first.
    if (idleWaiters.empty() && stallLimit > 0 && next - lastWake > stallLimit) CheckStallFurther(next);
  }
  void CheckStallFurther(int64_t next);
  std::string ArmedTimers() const;
  Context* NewContext(CtxKind kind, std::string name);
  void StartContext(Context* c, void (*main)(Context*));
  void ExitContext(Lock& lk, Context* c);
  void HandOver(Context* self, Context* next);
  void FreeFinished();
  void FireTimer();  // the first due event, a timer
  // Inline: the timers' DPCs and KeInsertQueueDpc come here at every tick.
  bool InsertDpc(PKDPC dpc, PVOID a1, PVOID a2, int currentCpu) {
    if (dpc->DpcData) return false;
    int cpu = dpc->Number ? std::min<int>(dpc->Number - 1, ncpus - 1) : currentCpu;
    Cpu& c = cpus[cpu];
    if (c.queued == 0) c.readyAt = now.load(std::memory_order_relaxed) + Jitter(timing.dpcLatencyMin, timing.dpcLatencyMax);
    dpc->SystemArgument1 = a1;
    dpc->SystemArgument2 = a2;
    if (dpc->Importance == HighImportance)
      InsertHeadList(&c.queue, &dpc->DpcListEntry);
    else
      InsertTailList(&c.queue, &dpc->DpcListEntry);
    dpc->DpcData = &c;
    ++c.queued;
    CountDpcs(1);
    return true;
  }
  int FreeCpu() const;

  // Dispatcher objects (scheduler_wait.cpp).
  NTSTATUS Wait(Lock& lk, ULONG count, PVOID* objects, WAIT_TYPE type, const LARGE_INTEGER* timeout,
                PKWAIT_BLOCK blocks, const char* call);
  bool TrySatisfy(ULONG count, PVOID* objects, WAIT_TYPE type, ExecState* owner, NTSTATUS* status);
  // Wakes the waiters an object's new state satisfies; most objects are set
  // with nobody waiting, which is answered inline.
  void Signal(DISPATCHER_HEADER* h) {
    if (h->WaitListHead.Flink != &h->WaitListHead) SignalWaiters(h);
  }
  void SignalWaiters(DISPATCHER_HEADER* h);
  void CheckLockCycle(Lock& lk, Context* self);

  // Reports (scheduler_report.cpp).
  std::string DescribeObject(const void* object) const;
  std::string DescribeExec(const ExecState* e) const;
  std::string DescribeWait(const Context* c) const;
  std::string WaitGraph() const;
  std::string RecentLog() const;
  std::string TimeText(int64_t t) const;
};

// The calling thread's context (its execution state: CurrentExecOrNull); null off the machine.
extern constinit thread_local Context* t_context;

[[noreturn]] void NoContext();
// The current machine's, or a failure. Inline: every kernel call reads them.
inline Scheduler::State& CurrentState() { return Machine::Require().scheduler().state(); }
// The current execution state, or a failure.
inline ExecState& CurrentExec() {
  ExecState* e = CurrentExecOrNull();
  if (!e) [[unlikely]] NoContext();
  return *e;
}

// Fails the current machine: rule name plus message; the current context is
// appended by Machine::Fail.
[[noreturn]] void Verifier(const std::string& rule, const std::string& message);

int64_t DueFromTimeout(const Scheduler::State& s, int64_t timeout);  // <0 relative, >0 absolute
inline bool IsDispatcherType(UCHAR type) {
  switch (type) {
    case EventNotificationObject:
    case EventSynchronizationObject:
    case MutantObject:
    case ThreadObject:
    case TimerNotificationObject:
    case TimerSynchronizationObject:
    case FastMutexObject:
      return true;
    default:
      return false;
  }
}
const char* ObjectKind(UCHAR type);

struct ThreadExit {
  NTSTATUS status;
};

// Thread objects and their handles; the one place that touches the object manager.
HANDLE CreateThreadHandle(Scheduler::State& s, ETHREAD* thread, ACCESS_MASK access, const std::string& name);

}  // namespace plat
