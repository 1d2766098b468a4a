// The scheduling core: baton handoff, free-mode running count, the virtual
// clock and its due events, DPC queues, context start and exit.
#include "scheduler.h"

#include <algorithm>
#include <cstdio>

#include "machine.h"
#include "sched_state.h"

namespace plat {

constinit thread_local ExecCore* t_exec = nullptr;
constinit thread_local Context* t_context = nullptr;

namespace {

const char* const kIdleWhy = "idle";

[[noreturn, gnu::cold, gnu::noinline]] void LeftCpuDirty(const ExecState& ex, const char* what) {
  char text[200];
  std::snprintf(text, sizeof text, "%s returned at IRQL %d holding %d spin lock(s), %d KMUTEX(es), %d saved FPU state(s)",
                what, (int)ex.irql, ex.spinLocks, ex.ownedMutexes, ex.fpSaved);
  Verifier(ex.spinLocks ? "spin lock" : ex.irql != DISPATCH_LEVEL ? "IRQL" : "context exit", text);
}

// Runs `body` inline on the calling OS thread as CPU `cpu`'s DPC context at
// DISPATCH_LEVEL, then checks that it left the CPU as it found it.
template <class Body>
void RunOnCpu(Scheduler::State& s, Lock& lk, int cpu, const char* what, const void* routine, Body&& body) {
  Cpu& c = s.cpus[cpu];
  c.busy = true;
  ++s.activity;
  ExecState& ex = c.exec;
  ex.irql = DISPATCH_LEVEL;
  ex.context = t_context;
  ex.what = what;
  ex.routine = routine;
  ExecState* prev = CurrentExecOrNull();
  t_exec = &ex;
  // A deterministic machine's lock does nothing: it is kept held.
  const bool threaded = s.mode == SchedMode::Free;
  if (threaded) [[unlikely]] lk.unlock();
  body();
  if (ex.irql != DISPATCH_LEVEL || ex.spinLocks != 0 || ex.fpSaved || ex.ownedMutexes != 0) [[unlikely]]
    LeftCpuDirty(ex, what);
  if (!ex.names.empty()) [[unlikely]] ex.names.clear();
  if (threaded) [[unlikely]] lk.lock();
  t_exec = prev;
  ex.context = nullptr;
  c.busy = false;
  if (threaded) [[unlikely]] s.dpcDone.notify_all();
}

// Free mode: a context on its own OS thread.
void ContextEntry(Scheduler::State* s, Context* c) {
  t_machine = &s->machine;
  t_context = c;
  t_exec = &c->exec;
  c->main(c);
}

// Deterministic mode: a context's fiber starts here, handed the baton (and
// with it the scheduler's lock) by the context that picked it.
void FiberEntry(void* arg) {
  Context* c = static_cast<Context*>(arg);
  FiberStarted(c->fiber);
  Scheduler::State& s = *c->sched;
  t_machine = &s.machine;
  t_context = c;
  t_exec = &c->exec;
  s.FreeFinished();
  s.mu.unlock();
  c->main(c);  // ends in ExitContext, which never comes back
  std::fprintf(stderr, "kt540: context '%s' returned past its exit\n", c->name.c_str());
  std::abort();
}

}  // namespace

Scheduler::State::State(Machine& m)
    : machine(m), mode(m.config().mode), ncpus(std::max(1, m.config().cpus)), mu(m.config().mode == SchedMode::Free) {
  cpus = std::make_unique<Cpu[]>(ncpus);
  for (int i = 0; i < ncpus; ++i) {
    cpus[i].index = i;
    InitializeListHead(&cpus[i].queue);
    cpus[i].exec.isDpc = true;
    cpus[i].exec.irql = DISPATCH_LEVEL;
    cpus[i].exec.cpu = i;
    cpus[i].exec.freeMode = mode == SchedMode::Free;
  }
  bootSystemTime = m.config().bootSystemTime;
  rng = m.config().seed;
  SplitMix64(rng);
  stallLimit = m.config().stallLimit;
  timing = m.config().timing;
  for (int i = 0; i < ncpus; ++i) cpus[i].exec.chargesCalls = ChargesCalls();
  timingRng = m.config().seed ^ 0x74696D696E67ull;
  SplitMix64(timingRng);
  queues[0].name = "critical worker";
  queues[0].workers = 2;
  queues[1].name = "delayed worker";
  queues[1].workers = 3;
}

uint64_t Scheduler::State::Random() { return SplitMix64(rng); }

// --- Timing fidelity ---------------------------------------------------------------

int64_t Scheduler::State::RoundToTick(int64_t due) const {
  if (!timing.enabled || due <= tickOrigin || due == INT64_MAX) return due;
  int64_t k = (due - tickOrigin + tickIncrement - 1) / tickIncrement;
  if (k > tickLimit) return INT64_MAX;
  return tickOrigin + k * tickIncrement;
}

// A new clock rate takes over from the last tick; timers and timed waits then
// fire on the new ticks.
void Scheduler::State::SetTickIncrement(int64_t increment) {
  if (increment == tickIncrement) return;
  int64_t t = now.load(std::memory_order_relaxed);
  int64_t passed = t > tickOrigin ? (t - tickOrigin) / tickIncrement : 0;
  tickOrigin += passed * tickIncrement;
  tickCountAtOrigin += passed;
  tickIncrement = increment;
  tickLimit = (INT64_MAX - tickOrigin) / tickIncrement;
  if (!timing.enabled) return;
  events.Rekey([&](const EventKey& key, const TimedEvent& ev) {
    if (ev.kind == EvKind::Callback) return key.due;
    int64_t due = std::max(RoundToTick(ev.exact), t);
    if (ev.kind == EvKind::Timer) ev.timer->DueTime.QuadPart = (ULONGLONG)due;
    if (ev.kind == EvKind::WaitTimeout) ev.ctx->wait.timeoutKey = EventKey{due, key.seq};
    return due;
  });
  UpdateNextDue();
}

bool Scheduler::State::ReleaseWoken() {
  if (waking.empty()) return false;
  int64_t t = now.load(std::memory_order_relaxed);
  bool any = false;
  for (size_t i = 0; i < waking.size();) {
    Context* c = waking[i];
    if (c->wakeAt > t) {
      ++i;
      continue;
    }
    waking.erase(waking.begin() + (ptrdiff_t)i);
    c->waking = false;
    MakeRunnable(c);
    any = true;
  }
  return any;
}

void Scheduler::State::ReleaseAllWoken() {
  latencyOff = true;
  for (int i = 0; i < ncpus; ++i) cpus[i].readyAt = 0;
  for (Context* c : waking) c->wakeAt = 0;
  ReleaseWoken();
}

// A context (or a DPC) busy for `ticks`: the clock moves on, and what fell
// due meanwhile runs at the next synchronisation point, late.
void Scheduler::State::Charge(Lock&, int64_t ticks) {
  if (ticks > 0) now.fetch_add(ticks, std::memory_order_relaxed);
}

uint64_t Scheduler::State::WhyHashMiss(WhySlot* ways, const char* why) {
  uint64_t h = 1469598103934665603ull;
  for (const char* p = why; *p; ++p) h = (h ^ (uint8_t)*p) * 1099511628211ull;
  ways[1] = ways[0];
  ways[0] = {why, h};
  return h;
}

void Scheduler::State::RemoveRunnable(Context* c) {
  // A handful at most, and the one sought is mostly the first.
  Context** r = runnable.data();
  for (size_t i = 0, n = runnable.size(); i < n; ++i) {
    if (r[i] != c) continue;
    r[i] = r[n - 1];
    runnable.pop_back();
    return;
  }
}

void Scheduler::State::WakeThread(Context* c) {
  ++runningCount;
  c->cv.notify_one();
}

// An idle wait has no objects and no timeout (IdleWait), and starts at once:
// no wake-up latency, and no draw for one.
[[gnu::always_inline]] inline void Scheduler::State::UnwaitIdle(Context* c) { LeaveIdleWait(c, STATUS_SUCCESS); }

// The idle waiters keep their order: the ones behind `c` move up one.
// Inline: the host's every step ends here.
[[gnu::always_inline]] inline void Scheduler::State::LeaveIdleWait(Context* c, NTSTATUS status) {
  WaitRecord& w = c->wait;
  Context** iw = idleWaiters.data();
  size_t i = 0, n = idleWaiters.size();
  while (iw[i] != c) ++i;
  for (; i + 1 < n; ++i) iw[i] = iw[i + 1];
  idleWaiters.pop_back();
  w.idle = false;
  w.result = status;
  MakeRunnable(c);
}

void Scheduler::State::Unwait(Context* c, NTSTATUS status) {
  WaitRecord& w = c->wait;
  for (ULONG i = 0; i < w.count; ++i) RemoveEntryList(&w.blocks[i].WaitListEntry);
  w.count = 0;
  if (w.timed) {
    EraseEvent(w.timeoutKey);
    w.timed = false;
  }
  if (w.idle) {
    // Idle waiters start at once: no wake-up latency, and no draw for one.
    LeaveIdleWait(c, status);
    return;
  }
  w.result = status;
  int64_t latency = Jitter(timing.wakeLatencyMin, timing.wakeLatencyMax);
  if (latency > 0) {
    c->waking = true;
    c->wakeAt = now.load(std::memory_order_relaxed) + latency;
    waking.push_back(c);
    return;
  }
  MakeRunnable(c);
}

// --- Due events -------------------------------------------------------------------

void Scheduler::State::UpdateNextDue() {
  nextDue.store(events.empty() ? INT64_MAX : events.FirstKey().due, std::memory_order_relaxed);
}

void Scheduler::State::InsertEvent(const EventKey& key, TimedEvent&& ev) {
  events.Insert(key, std::move(ev));
  UpdateNextDue();
}

void Scheduler::State::EraseEvent(const EventKey& key) {
  events.Erase(key);
  UpdateNextDue();
}

int Scheduler::State::FreeCpu() const {
  for (int i = 0; i < ncpus; ++i)
    if (!cpus[i].busy) return i;
  return -1;
}

[[gnu::always_inline]] inline void Scheduler::State::FireTimer() {
  int64_t due = events.FirstKey().due;
  uint32_t slot = events.TakeFirst();
  TimedEvent& ev = events.At(slot);
  KTIMER* t = ev.timer;
  PKDPC dpc = t->Dpc;
  if (t->Period > 0) {
    // Periodic timers re-arm from their due time, so a period never drifts
    // (on ticks: from the exact due time, so rounding does not add up).
    ev.exact += (int64_t)t->Period * kTicksPerMs;
    EventKey key = NewKey(std::max(RoundToTick(ev.exact), due + 1));
    t->DueTime.QuadPart = (ULONGLONG)key.due;
    t->EventSeq = key.seq;
    events.Place(key, slot);
  } else {
    t->Header.Inserted = FALSE;
    events.Release(slot);
  }
  UpdateNextDue();
  t->Header.SignalState = 1;
  Signal(&t->Header);
  if (dpc) {
    LARGE_INTEGER st;
    st.QuadPart = bootSystemTime + due;
    InsertDpc(dpc, (PVOID)(ULONG_PTR)st.u.LowPart, (PVOID)(ULONG_PTR)(ULONG)st.u.HighPart, 0);
  }
}

bool Scheduler::State::FireOne(Lock& lk) {
  TimedEvent& ev = events.First();
  switch (ev.kind) {
    case EvKind::Timer:
      FireTimer();
      return true;
    case EvKind::WaitTimeout: {
      Context* c = ev.ctx;
      events.Release(events.TakeFirst());
      UpdateNextDue();
      c->wait.timed = false;
      Unwait(c, STATUS_TIMEOUT);
      return true;
    }
    case EvKind::Callback: {
      int cpu = FreeCpu();
      if (cpu < 0) return false;
      std::function<void()> fn = std::move(ev.fn);
      const char* name = ev.name;
      events.Release(events.TakeFirst());
      UpdateNextDue();
      RunOnCpu(*this, lk, cpu, name, nullptr, fn);
      return true;
    }
  }
  return false;
}

bool Scheduler::State::FireAllOverdue(Lock& lk) {
  bool any = false;
  while (!events.empty() && events.FirstKey().due <= now.load(std::memory_order_relaxed)) {
    if (!FireOne(lk)) break;
    any = true;
  }
  return any;
}

bool Scheduler::State::AdvanceTo(int64_t next) {
  const int64_t t = now.load(std::memory_order_relaxed);
  next = std::min(next, nextDue.load(std::memory_order_relaxed));  // the first due event's time
  if (!waking.empty()) [[unlikely]]
    for (Context* c : waking) next = std::min(next, c->wakeAt);
  if (dpcPending.load(std::memory_order_relaxed))
    for (int i = 0; i < ncpus; ++i)
      if (cpus[i].queued && !cpus[i].busy) next = std::min(next, cpus[i].readyAt);
  if (next == INT64_MAX) [[unlikely]] return false;
  if (next > t) {
    CheckStall(next);
    now.store(next, std::memory_order_relaxed);
  }
  return true;
}

bool Scheduler::State::WakeIdle() {
  Context* best = nullptr;
  int64_t t = now.load(std::memory_order_relaxed);
  for (Context* c : idleWaiters) {
    const WaitRecord& w = c->wait;
    bool ready = w.idleDue <= t || (w.wakeOnAdvance && (t > w.since || activity != w.sinceActivity));
    if (ready && (!best || c->id < best->id)) best = c;
  }
  if (!best) return false;
  Unwait(best, STATUS_SUCCESS);
  return true;
}

// Nothing can run: the idle waiter whose time has come is woken (the lowest
// id of those ready) and returned, else the clock moves on to whatever is due
// next. One pass over the idle waiters answers both; `dpcAt` is when the
// first queued DPC falls ready (Dispatch has just looked). `toDpc` tells that
// the clock moved on to `dpcAt`, with no due event and no woken context's
// latency ending by then. Inline: Dispatch comes here several times per step
// of the host.
[[gnu::always_inline]] inline Context* Scheduler::State::WakeIdleOrAdvance(Lock& lk, int64_t dpcAt, bool& toDpc) {
  int64_t t = now.load(std::memory_order_relaxed);
  for (;;) {
    Context* best = nullptr;
    int64_t next = INT64_MAX;
    for (Context* c : idleWaiters) {
      const WaitRecord& w = c->wait;
      bool ready = w.idleDue <= t || (w.wakeOnAdvance && (t > w.since || activity != w.sinceActivity));
      if (ready && (!best || c->id < best->id)) best = c;
      next = std::min(next, w.idleDue);
    }
    if (best) {
      UnwaitIdle(best);
      return best;
    }
    const int64_t due = nextDue.load(std::memory_order_relaxed);  // the first due event's time
    next = std::min(next, due);
    if (!waking.empty()) [[unlikely]]
      for (Context* c : waking) next = std::min(next, c->wakeAt);
    toDpc = dpcAt <= next && dpcAt < due && waking.empty();
    next = std::min(next, dpcAt);
    if (next == INT64_MAX) [[unlikely]] NothingDue(lk);
    if (next <= t) return nullptr;
    CheckStall(next);
    now.store(next, std::memory_order_relaxed);
    // The clock has reached an idle waiter's due time before any due event,
    // queued DPC or woken context's latency: the next pass would fire
    // nothing, find nothing to run and come back here, to wake one. It is
    // looked for now.
    if (!(next < due && next < dpcAt && waking.empty())) return nullptr;
    t = next;
  }
}

void Scheduler::State::NothingDue(Lock& lk) { Deadlock(lk, "deadlock: every context is blocked and nothing is due"); }


bool Scheduler::State::AdvanceTime() {
  int64_t next = INT64_MAX;
  for (Context* c : idleWaiters) next = std::min(next, c->wait.idleDue);
  return AdvanceTo(next);
}

// --- DPCs ----------------------------------------------------------------------------

bool Scheduler::State::RunDpc(Lock& lk, int cpu, bool force) {
  Cpu& c = cpus[cpu];
  if (c.busy || !c.queued || (!force && c.readyAt > now.load(std::memory_order_relaxed))) return false;
  RunQueuedDpc(lk, cpu);
  return true;
}

void Scheduler::State::RunQueuedDpc(Lock& lk, int cpu) {
  Cpu& c = cpus[cpu];
  PKDPC d = CONTAINING_RECORD(RemoveHeadList(&c.queue), KDPC, DpcListEntry);
  --c.queued;
  CountDpcs(-1);
  d->DpcData = nullptr;  // cleared first: the routine may queue it again
  CountDpcRun(lk, d);
  PKDEFERRED_ROUTINE routine = d->DeferredRoutine;
  PVOID ctx = d->DeferredContext, a1 = d->SystemArgument1, a2 = d->SystemArgument2;
  RunOnCpu(*this, lk, cpu, kDpcWhy, (const void*)routine, [&] { routine(d, ctx, a1, a2); });
}

bool Scheduler::State::RunAnyDpc(Lock& lk, bool force) {
  if (dpcPending.load(std::memory_order_relaxed) == 0) return false;
  for (int i = 0; i < ncpus; ++i)
    if (RunDpc(lk, i, force)) return true;
  return false;
}

// --- Scheduling ------------------------------------------------------------------------

void Scheduler::State::Dispatch(Lock& lk, Context* self, const char* why) {
  if (OnlySelfCanRun(self)) {
    GoOnAlone(self, why);
    return;
  }
  Context* next;
  for (;;) {
    // Fires until nothing is overdue (or a due callback finds no free CPU,
    // which it would find again): the pass goes on as a new one would.
    FireOverdue(lk);
    if (!waking.empty()) [[unlikely]] ReleaseWoken();
    const size_t nr = runnable.size();
    // One pass over the CPUs: how many have a DPC ready, the first of them;
    // and of the others, when the first queued DPC falls ready, on how many
    // CPUs then, and the first of those.
    size_t nd = 0, nAt = 0;
    int firstReady = 0, firstAt = 0;
    int64_t dpcAt = INT64_MAX;
    if (dpcPending.load(std::memory_order_relaxed)) {
      const int64_t t = now.load(std::memory_order_relaxed);
      for (int i = 0; i < ncpus; ++i) {
        const Cpu& c = cpus[i];
        if (!c.queued || c.busy) continue;
        if (c.readyAt <= t) {
          if (nd++ == 0) firstReady = i;
        } else if (c.readyAt < dpcAt) {
          dpcAt = c.readyAt;
          firstAt = i;
          nAt = 1;
        } else if (c.readyAt == dpcAt) {
          ++nAt;
        }
      }
    }
    const size_t n = nr + nd;
    if (n == 0) {
      // An idle waiter woken here is the one context that can run: the
      // clock, the due events and the DPC queues are as this pass found
      // them, so the next pass would pick it, without a draw. It is picked
      // now.
      bool toDpc = false;
      if ((next = WakeIdleOrAdvance(lk, dpcAt, toDpc))) break;
      // So is a DPC the clock has just reached, when it is the only one and
      // nothing else falls due then: the next pass would fire nothing, wake
      // nothing and find it alone (whatever the idle waiters, which only a
      // pass with nothing to run looks at).
      if (toDpc && nAt == 1) {
        RecordDpc(firstAt);
        RunQueuedDpc(lk, firstAt);
      }
      continue;
    }
    const size_t pick = n == 1 ? 0 : (size_t)(Random() % n);
    if (pick >= nr) {
      int cpu = firstReady;  // the pick's place among the CPUs with one ready
      for (size_t k = pick - nr; k > 0; --k)
        do ++cpu;
        while (!DpcReady(cpus[cpu]));
      RecordDpc(cpu);
      RunQueuedDpc(lk, cpu);
      continue;
    }
    next = runnable[pick];
    break;
  }
  Record(next->id, why);
  dpcRuns = 0;
  if (next == self) return;
  running = next;
  if (self->state == CtxState::Exited) {
    finished.push_back(self);
    FiberExit(self->fiber, next->fiber);
  }
  HandOver(self, next);
}

void Scheduler::State::HandOver(Context* self, Context* next) {
  // Each fiber keeps its own view of the thread's current machine and context.
  Machine* machineWas = t_machine;
  ExecState* execWas = CurrentExecOrNull();
  Context* contextWas = t_context;
  FiberSwitch(self->fiber, next->fiber);
  t_machine = machineWas;
  t_exec = execWas;
  t_context = contextWas;
  FreeFinished();
}

void Scheduler::State::FreeFinished() {
  for (Context* c : finished) FiberDestroy(c->fiber);
  finished.clear();
}

void Scheduler::State::FreeStep(Lock& lk) {
  if (RunAnyDpc(lk)) return;
  if (FireOverdue(lk)) return;
  if (ReleaseWoken()) return;
  if (WakeIdle()) return;
  if (!AdvanceTime()) Deadlock(lk, "deadlock: every context is blocked and nothing is due");
}

void Scheduler::State::PointBelowDispatch(Lock& lk, ExecState* ex, const char* why) {
  if (mode == SchedMode::Deterministic) {
    Dispatch(lk, ex->context, why);
    return;
  }
  while (RunAnyDpc(lk)) {
  }
  FireOverdue(lk);
}

void Scheduler::State::BlockFree(Lock& lk, Context* self) {
  --runningCount;
  for (;;) {
    if (self->abandoned) {
      self->cv.wait(lk);
      continue;
    }
    if (self->state == CtxState::Runnable) return;
    if (runningCount == 0 && !advancing) {
      advancing = true;
      FreeStep(lk);
      advancing = false;
      continue;
    }
    if (self->state == CtxState::Exited) return;
    self->cv.wait(lk);
  }
}

// --- Contexts ----------------------------------------------------------------------------

Context* Scheduler::State::NewContext(CtxKind kind, std::string name) {
  auto owned = std::make_unique<Context>();
  Context* c = owned.get();
  c->id = (int)contexts.size();
  c->kind = kind;
  c->name = std::move(name);
  c->exec.context = c;
  c->exec.cpu = c->id % ncpus;
  c->exec.freeMode = mode == SchedMode::Free;
  c->exec.chargesCalls = ChargesCalls();
  c->thread = new ETHREAD{};
  DISPATCHER_HEADER& h = c->thread->Tcb.Header;
  h.Type = ThreadObject;
  h.Size = (UCHAR)(sizeof(KTHREAD) / sizeof(ULONG));
  InitializeListHead(&h.WaitListHead);
  c->thread->Tcb.Context = c;
  c->thread->Tcb.Priority = 8;
  c->state = CtxState::Blocked;  // until MakeRunnable
  contexts.push_back(std::move(owned));
  return c;
}

void Scheduler::State::StartContext(Context* c, void (*main)(Context*)) {
  c->main = main;
  c->sched = this;
  if (mode == SchedMode::Deterministic)
    FiberCreate(c->fiber, FiberEntry, c);
  else
    c->os = std::thread(ContextEntry, this, c);
}

void Scheduler::State::ExitContext(Lock& lk, Context* c) {
  c->state = CtxState::Exited;
  RemoveRunnable(c);
  c->thread->Tcb.Header.SignalState = 1;
  Signal(&c->thread->Tcb.Header);
  Block(lk, c, "exit");
}

// --- Public face ---------------------------------------------------------------------------

Scheduler::Scheduler(Machine& machine) : s_(std::make_unique<State>(machine)) {
  State& s = *s_;
  Context* c = s.NewContext(CtxKind::Caller, "caller");
  s.caller = c;
  s.prevExec = CurrentExecOrNull();
  s.prevContext = t_context;
  t_exec = &c->exec;
  t_context = c;
  c->state = CtxState::Runnable;
  c->sched = &s;
  if (s.mode == SchedMode::Deterministic) FiberAdoptThread(c->fiber);
  s.runnable.push_back(c);
  s.running = c;
  s.runningCount = 1;
}

Scheduler::~Scheduler() {
  State& s = *s_;
  for (auto& c : s.contexts)
    if (c->os.joinable()) {
      if (c->state == CtxState::Exited)
        c->os.join();
      else
        c->os.detach();
    }
  if (t_context == s.caller) {
    t_exec = s.prevExec;
    t_context = s.prevContext;
  }
  if (s.mode == SchedMode::Deterministic) {
    // Contexts that never exited are fibers that never run again; their
    // stacks stay, since what they hold is still referred to from there.
    for (auto& c : s.contexts) {
      if (c->abandoned)
        FiberAbandon(c->fiber);
      else
        FiberDestroy(c->fiber);
    }
    s.finished.clear();
  } else if (s.abandoned) {
    // Contexts that never exited still sleep on their condition variables
    // inside this state: it must outlive them, so it is left allocated.
    (void)s_.release();
    return;
  }
  for (auto& c : s.contexts) delete c->thread;
  for (IO_WORKITEM* item : s.workItems) delete item;  // reported at teardown
}

int64_t Scheduler::Now() const { return s_->now.load(std::memory_order_relaxed); }
int Scheduler::Cpus() const { return s_->ncpus; }
SchedMode Scheduler::Mode() const { return s_->mode; }

EventId Scheduler::ScheduleEvent(int64_t dueTime, std::function<void()> fn, const char* name) {
  State& s = *s_;
  Lock lk(s.mu);
  if (s.stopped) return 0;
  EventKey key = s.NewKey(dueTime);
  TimedEvent ev;
  ev.kind = EvKind::Callback;
  ev.fn = std::move(fn);
  ev.name = name;
  s.InsertEvent(key, std::move(ev));
  return key.seq;
}

bool Scheduler::CancelEvent(EventId id) {
  State& s = *s_;
  Lock lk(s.mu);
  if (!s.events.EraseCallback(id)) return false;
  s.UpdateNextDue();
  return true;
}

uint64_t Scheduler::ScheduleHash() const {
  Lock lk(s_->mu);
  return s_->hash;
}

uint64_t Scheduler::Decisions() const {
  Lock lk(s_->mu);
  return s_->decisions;
}

void Scheduler::SetStallLimit(int64_t limit) {
  Lock lk(s_->mu);
  s_->stallLimit = limit;
}

void Scheduler::NameObject(const void* object, std::string name) {
  Lock lk(s_->mu);
  s_->objectNames[object] = std::move(name);
}

namespace {
[[noreturn, gnu::cold, gnu::noinline]] void RunFromDispatch() {
  Verifier("IRQL", "the machine can only be run from a context below DISPATCH_LEVEL");
}
}  // namespace

void Scheduler::IdleWait(int64_t dueTime, bool wakeOnAdvance) {
  State& s = *s_;
  ExecState* ex = CurrentExecOrNull();
  if (!ex || ex->isDpc || ex->irql >= DISPATCH_LEVEL || !ex->context) [[unlikely]] RunFromDispatch();
  Context* self = ex->context;
  Lock lk(s.mu);
  // Of a wait record, only these fields are read while it waits idle (the
  // objects and the timeout only with a count and with `timed`).
  WaitRecord& w = self->wait;
  w.count = 0;
  w.objects = nullptr;
  w.blocks = nullptr;
  w.timed = false;
  w.result = STATUS_SUCCESS;
  w.idle = true;
  w.idleDue = dueTime;
  w.wakeOnAdvance = wakeOnAdvance;
  w.since = s.now.load(std::memory_order_relaxed);
  w.sinceActivity = s.activity;
  w.what = kIdleWhy;
  s.idleWaiters.push_back(self);
  self->state = CtxState::Blocked;
  s.RemoveRunnable(self);
  s.Block(lk, self, kIdleWhy);
}

std::string Scheduler::DescribeCurrent() const {
  const ExecState* e = CurrentExecOrNull();
  if (!e) return "(no context)";
  return s_->DescribeExec(e);
}

// --- Shorthands ----------------------------------------------------------------------------

void NoContext() {
  Machine::Require();  // fails: no machine on this thread
  std::fprintf(stderr, "kernel call on a thread that is no context of the machine\n");
  std::abort();
}

void Verifier(const std::string& rule, const std::string& message) { Machine::Require().Fail(rule, message); }

namespace {

// A synchronisation point past its quickest answer.
[[gnu::noinline]] void SchedulePointRest(Scheduler::State& s, const char* why) {
  if (s.mode == SchedMode::Deterministic) {
    // Point's most common answer, without the lock, which is no lock on a
    // deterministic machine (the baton excludes): the caller goes on alone.
    ExecState* ex = CurrentExecOrNull();
    if (ex && !s.ChargesCalls() && !ex->isDpc && ex->irql < DISPATCH_LEVEL && s.OnlySelfCanRun(ex->context))
        [[likely]] {
      s.GoOnAlone(ex->context, why);
      return;
    }
  } else if (s.dpcPending.load(std::memory_order_relaxed) == 0 &&
             s.nextDue.load(std::memory_order_relaxed) > s.now.load(std::memory_order_relaxed)) {
    return;
  }
  Lock lk(s.mu);
  s.Point(lk, why);
}

}  // namespace

// Its most common answer, the caller going on alone for a reason hashed
// before, takes no call and saves no register.
void SchedulePointBelowDispatch(const char* why) {
  Machine* m = t_machine;
  if (!m) return;
  Scheduler::State& s = m->scheduler().state();
  const ExecState* ex = CurrentExecOrNull();
  if (s.mode == SchedMode::Deterministic && ex && !s.ChargesCalls() && !ex->isDpc && ex->irql < DISPATCH_LEVEL &&
      s.OnlySelfCanRun(ex->context) && s.GoOnAloneCached(ex->context, why)) [[likely]]
    return;
  SchedulePointRest(s, why);
}

void ChargeCpuTime(int64_t duration) {
  Scheduler::State& s = CurrentState();
  if (!s.timing.enabled || duration <= 0) return;
  Lock lk(s.mu);
  s.Charge(lk, duration);
  s.Point(lk, "ChargeCpuTime");
}

void PushContextName(const char* name) { CurrentExec().names.push_back(name); }
void PopContextName() {
  ExecState& e = CurrentExec();
  if (!e.names.empty()) e.names.pop_back();
}

EventId ScheduleEvent(int64_t dueTime, std::function<void()> fn, const char* name) {
  return Machine::Require().scheduler().ScheduleEvent(dueTime, std::move(fn), name);
}
bool CancelEvent(EventId id) { return Machine::Require().scheduler().CancelEvent(id); }
void NameObject(const void* object, std::string name) {
  Machine::Require().scheduler().NameObject(object, std::move(name));
}

int64_t DueFromTimeout(const Scheduler::State& s, int64_t timeout) {
  int64_t t = s.now.load(std::memory_order_relaxed);
  if (timeout < 0) return timeout == INT64_MIN || -timeout > INT64_MAX - t ? INT64_MAX : t - timeout;
  if (timeout > 0) return timeout - s.bootSystemTime;
  return t;
}

}  // namespace plat
