// Reports of the scheduler (wait graph, deadlocks, recent decisions) and the
// stop and teardown checks of Machine::Shutdown.
#include <cinttypes>
#include <cstdio>

#include "objects.h"
#include "sched_state.h"

namespace plat {

namespace {

// Gives "0x" and plain hex digits, "0x0" for null, where %p leaves the form to the C library. A
// 64-bit address needs 19 bytes with its terminator, so 32 are enough.
std::string Hex(const void* p) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%" PRIxPTR, (uintptr_t)p);
  return text;
}

std::string IrqlName(KIRQL irql) {
  switch (irql) {
    case PASSIVE_LEVEL: return "PASSIVE_LEVEL";
    case APC_LEVEL: return "APC_LEVEL";
    case DISPATCH_LEVEL: return "DISPATCH_LEVEL";
    // Levels without a case of their own are shown by number, so level 5 reads "IRQL 5".
    default: return "IRQL " + std::to_string((int)irql);
  }
}

}  // namespace

std::string Scheduler::State::TimeText(int64_t t) const {
  char text[48];
  std::snprintf(text, sizeof text, "%" PRId64 ".%04d ms", t / kTicksPerMs, (int)(t % kTicksPerMs));
  return text;
}

// `object` must start with a dispatcher header, since its Type is read before anything else is
// known about it. The name is looked up by address and left out when NameObject never gave one.
std::string Scheduler::State::DescribeObject(const void* object) const {
  const DISPATCHER_HEADER* h = static_cast<const DISPATCHER_HEADER*>(object);
  std::string text = ObjectKind(h->Type);
  auto it = objectNames.find(object);
  if (it != objectNames.end()) text += " \"" + it->second + "\"";
  text += " (" + Hex(object) + ")";
  if (h->Type == ThreadObject) {
    // NewContext points the thread's Context field back at its scheduler context, which is how a
    // thread object leads to a name here.
    const Context* c = static_cast<const Context*>(reinterpret_cast<const KTHREAD*>(h)->Context);
    if (c) text += " of '" + c->name + "'";
  }
  return text;
}

std::string Scheduler::State::DescribeExec(const ExecState* e) const {
  std::string text;
  // A DPC borrows the OS thread of whichever context was current, so `context` is that host and
  // not the DPC's owner. RunOnCpu sets it for the run and nulls it afterwards, hence the check.
  if (e->isDpc) {
    text = std::string(e->what ? e->what : "DPC");
    if (e->routine) text += " " + Hex(e->routine);
    text += " on CPU " + std::to_string(e->cpu);
    if (e->context) text += " (run on the thread of '" + e->context->name + "')";
  } else if (e->context) {
    text = "'" + e->context->name + "'";
  }
  text += " at " + IrqlName(e->irql);
  if (!e->names.empty()) {
    text += ", in ";
    // PushContextName appends, so the names read from the outermost to the innermost.
    for (size_t i = 0; i < e->names.size(); ++i) text += (i ? " > " : "") + std::string(e->names[i]);
  }
  return text;
}

std::string Scheduler::State::DescribeWait(const Context* c) const {
  const WaitRecord& w = c->wait;
  switch (c->state) {
    case CtxState::Exited: return "exited";
    case CtxState::Runnable: return "runnable";
    case CtxState::Blocked: break;
  }
  // Must come before the count is looked at: IdleWait leaves count at 0, and the wait would
  // otherwise be described as one without objects.
  if (w.idle) return "running the machine until " + TimeText(w.idleDue);
  if (c->awaitingWork) return "idle (waiting for work)";
  std::string text;
  // A wait without objects has only its label to show.
  if (w.count == 0) {
    text = std::string(w.what ? w.what : "waits");
  } else {
    // The wait type matters only with several objects; for a single one, "all" and "any" mean the
    // same.
    text = w.count > 1 ? (w.type == WaitAll ? "waits on all of " : "waits on any of ") : "waits on ";
    for (ULONG i = 0; i < w.count; ++i) {
      const DISPATCHER_HEADER* h = static_cast<const DISPATCHER_HEADER*>(w.objects[i]);
      text += (i ? ", " : "") + DescribeObject(h);
      const void* owner = nullptr;
      if (h->Type == MutantObject) owner = reinterpret_cast<const KMUTANT*>(h)->OwnerThread;
      if (h->Type == FastMutexObject) owner = reinterpret_cast<const FAST_MUTEX*>(h)->Owner;
      if (owner) {
        // Both owner fields are read as an ExecState, not as a thread object. That is what lets a
        // DPC, which has no thread of its own, be named as an owner.
        const ExecState* o = static_cast<const ExecState*>(owner);
        text += " owned by " + (o->isDpc ? "the DPC of CPU " + std::to_string(o->cpu) : "'" + o->context->name + "'");
      }
    }
  }
  if (w.timed) text += " until " + TimeText(w.due);
  return text;
}

// Walks every context and CPU queue, so the scheduler's lock must already be held. It does not
// take the lock itself, because Deadlock calls it with the lock held.
std::string Scheduler::State::WaitGraph() const {
  std::string text = "wait graph:";
  for (const auto& c : contexts) {
    if (c->state == CtxState::Exited) continue;
    text += "\n    '" + c->name + "' " + DescribeWait(c.get());
  }
  for (int i = 0; i < ncpus; ++i)
    if (cpus[i].queued) text += "\n    CPU " + std::to_string(i) + ": " + std::to_string(cpus[i].queued) + " DPC(s) queued";
  return text;
}

std::string Scheduler::State::RecentLog() const {
  std::string text = "last scheduling decisions:";
  // `decisions` counts all picks ever made while the log is a ring of kLogSize entries. With
  // kLogSize + 3 decisions the walk starts at number 3, the oldest one not yet overwritten.
  uint64_t first = decisions > kLogSize ? decisions - kLogSize : 0;
  for (uint64_t i = first; i < decisions; ++i) {
    const DecisionLogEntry& e = log[i % kLogSize];
    // A negative `chosen` stands for a DPC: -1 is CPU 0 and -3 is CPU 2. Zero and up index
    // `contexts`.
    std::string who = e.chosen >= 0 ? "'" + contexts[e.chosen]->name + "'" : "DPC of CPU " + std::to_string(-1 - e.chosen);
    text += "\n    " + TimeText(e.time) + " " + who + " (" + e.why + ")";
  }
  return text;
}

// Called with the lock held, which the otherwise unused parameter makes plain. It does not come
// back, because Verifier raises the failure; NothingDue and FreeStep rely on that.
void Scheduler::State::Deadlock(Lock& lk, const std::string& headline) {
  (void)lk;
  std::string report = headline + " at " + TimeText(now.load(std::memory_order_relaxed)) + "\n  " + WaitGraph();
  if (mode == SchedMode::Deterministic) report += "\n  " + RecentLog();
  Verifier("deadlock", report);
}

std::string Scheduler::State::ArmedTimers() const {
  std::string text = "timers moving time on:";
  events.ForEach([&](const EventKey& key, const TimedEvent& ev) {
    // Wait timeouts are left out because the wait graph already shows them as "until" times.
    if (ev.kind == EvKind::WaitTimeout) return;
    char line[200];
    if (ev.kind == EvKind::Timer)
      std::snprintf(line, sizeof line, "\n    timer %p due at %s, period %d ms, DPC routine %p", (void*)ev.timer,
                    TimeText(key.due).c_str(), (int)ev.timer->Period, ev.dpcRoutine);
    else
      std::snprintf(line, sizeof line, "\n    event \"%s\" due at %s", ev.name ? ev.name : "event",
                    TimeText(key.due).c_str());
    text += line;
  });
  return text;
}

// Time moving on to `next` with nobody to wake: every context in an endless
// wait (no timeout, nobody running the machine) means only timers drive the
// clock, and past the limit that is a stall, not a program at work.
void Scheduler::State::CheckStallFurther(int64_t next) {
  // One context with a way out of its wait is enough to return; the report is reached only when
  // none has one. With a limit of 1,000 and a last wake at 500, a timeout due at 100,500 still
  // counts as a way out and one due at 100,501 does not.
  for (const auto& c : contexts) {
    if (c->state != CtxState::Blocked || c->abandoned) continue;
    // A timed wait ends the stall when it is due within a hundred limits of
    // the last wake; one of years beside a periodic timer would move the
    // clock on in small steps for ever.
    if ((c->wait.timed && c->wait.due - lastWake <= 100 * stallLimit) || c->wait.idle) return;
    // A set timer among the objects ends the wait (or moves it on) by itself.
    for (ULONG i = 0; i < c->wait.count; ++i) {
      // FireTimer clears Inserted when a one-shot timer expires and leaves it set on a periodic
      // one, so a one-shot that has already fired is no way out.
      const DISPATCHER_HEADER* h = static_cast<const DISPATCHER_HEADER*>(c->wait.objects[i]);
      if ((h->Type == TimerNotificationObject || h->Type == TimerSynchronizationObject) && h->Inserted) return;
    }
  }
  std::string report = "stall: every context is blocked and only timers have moved virtual time on for " +
                       TimeText(next - lastWake) + " (limit " + TimeText(stallLimit) + ") since a context last woke at " +
                       TimeText(lastWake) + "\n  " + WaitGraph() + "\n  " + ArmedTimers();
  if (mode == SchedMode::Deterministic) report += "\n  " + RecentLog();
  Verifier("stall", report);
}

void Scheduler::State::CountClockRead(int64_t at, const char* call) {
  Lock lk(mu);
  // One counter serves the whole machine, so reads by different contexts at the same instant add
  // up. It starts again as soon as the clock shows another time.
  if (at != clockReadInstant) {
    clockReadInstant = at;
    clockReads = 0;
  }
  // The read that brings the count to kBusyPollLimit still passes; the one after it fails.
  if (++clockReads <= kBusyPollLimit) return;
  // The message needs only the arguments and a constant, so the lock is given back before the
  // failure is raised.
  lk.unlock();
  Verifier("busy poll", std::string(call) + " read " + std::to_string(kBusyPollLimit) +
                            " times at " + TimeText(at) +
                            ": the virtual clock moves only when every context waits, so a loop polling it for a "
                            "later time never ends (wait on a timer or KeDelayExecutionThread instead)");
}

// Reads the routine out of `dpc`, so the KDPC must still be valid memory: call this before its
// routine runs, since that may free it. The text starts with a space because the limit is put in
// front of it.
void Scheduler::State::DpcLivelock(Lock& lk, PKDPC dpc, int64_t at) {
  char text[200];
  std::snprintf(text, sizeof text, " DPCs ran at %s with no context between them, the last DPC %p (routine %p): "
                "a DPC that queues itself again for ever", TimeText(at).c_str(), (void*)dpc,
                (void*)dpc->DeferredRoutine);
  Deadlock(lk, "livelock: " + std::to_string(kDpcLoopLimit) + text);
}

// The same question as LiveObjectsIn's, stopping at the first find.
bool Scheduler::HoldsLiveObjectsIn(const void* begin, size_t size) const {
  const State& s = *s_;
  Lock lk(s.mu);
  // One unsigned compare: an address below the block wraps to far beyond
  // it (the span is cut where the address space ends, so nothing wraps
  // into it).
  const uintptr_t first = (uintptr_t)begin;
  // For a block starting 0x1000 bytes below the top of the address space with size 0x2000, the
  // span is 0x1000. Address 0x10 then lies 0x1010 from the start and is rightly outside. A block
  // at address 0 needs no cut, and 0 - first would give it an empty span.
  const size_t span = first == 0 ? size : std::min<size_t>(size, (size_t)0 - first);
  auto inside = [first, span](const void* p) { return (uintptr_t)p - first < span; };
  if (s.events.HasTimers() && s.events.AnyTimer([&](const TimedEvent& ev) {
        return inside(ev.timer) || (ev.timer->Dpc && inside(ev.timer->Dpc));
      }))
    return true;
  // dpcPending counts the DPCs in the queues.
  if (s.dpcPending.load(std::memory_order_relaxed) != 0)
    for (int i = 0; i < s.ncpus; ++i) {
      // The queue is a circular list through its head: an empty one points back at the head and
      // the loop body never runs.
      const LIST_ENTRY* head = &s.cpus[i].queue;
      for (PLIST_ENTRY e = head->Flink; e != head; e = e->Flink)
        if (inside(CONTAINING_RECORD(e, KDPC, DpcListEntry))) return true;
    }
  for (const auto& c : s.contexts) {
    // A context serving out its wake-up latency is still Blocked, but Unwait has set its count to
    // 0, so its former objects are not looked at.
    if (c->state != CtxState::Blocked) continue;
    for (ULONG i = 0; i < c->wait.count; ++i)
      if (inside(c->wait.objects[i])) return true;
  }
  for (IO_WORKITEM* item : s.workItems)
    if (item->queued && inside(item->context)) return true;
  return false;
}

// Returns an empty string when nothing is found. It has to look in the same places as
// HoldsLiveObjectsIn, or the quick answer and this list would disagree.
std::string Scheduler::LiveObjectsIn(const void* begin, size_t size) const {
  const State& s = *s_;
  Lock lk(s.mu);
  auto inside = [&](const void* p) {
    // The lower bound is tested first, so the subtraction cannot wrap.
    return (uintptr_t)p >= (uintptr_t)begin && (uintptr_t)p - (uintptr_t)begin < size;
  };
  auto at = [&](const void* p) {
    char text[64];
    std::snprintf(text, sizeof text, " (%p, offset 0x%zx)", p, (size_t)((uintptr_t)p - (uintptr_t)begin));
    return std::string(text);
  };
  std::vector<std::string> found;
  s.events.ForEach([&](const EventKey& key, const TimedEvent& ev) {
    // A timer that lies in the block together with its DPC is listed once, as the timer.
    if (ev.kind == EvKind::Timer && inside(ev.timer)) {
      char text[160];
      std::snprintf(text, sizeof text, ", due at %s, period %d ms", s.TimeText(key.due).c_str(), (int)ev.timer->Period);
      found.push_back("a set timer" + at(ev.timer) + text);
    } else if (ev.kind == EvKind::Timer && ev.timer->Dpc && inside(ev.timer->Dpc)) {
      // The timer lives elsewhere, but its expiry would queue this DPC.
      char text[200];
      std::snprintf(text, sizeof text, " of set timer %p, due at %s, period %d ms", (void*)ev.timer,
                    s.TimeText(key.due).c_str(), (int)ev.timer->Period);
      found.push_back("the DPC" + at(ev.timer->Dpc) + text);
    }
  });
  for (int i = 0; i < s.ncpus; ++i)
    for (PLIST_ENTRY e = s.cpus[i].queue.Flink; e != &s.cpus[i].queue; e = e->Flink) {
      PKDPC d = CONTAINING_RECORD(e, KDPC, DpcListEntry);
      if (inside(d)) found.push_back("a DPC queued on CPU " + std::to_string(i) + at(d));
    }
  for (const auto& c : s.contexts) {
    if (c->state != CtxState::Blocked) continue;
    for (ULONG i = 0; i < c->wait.count; ++i)
      if (inside(c->wait.objects[i]))
        found.push_back(s.DescribeObject(c->wait.objects[i]) + at(c->wait.objects[i]) + " with '" + c->name +
                        "' waiting on it");
  }
  for (IO_WORKITEM* item : s.workItems)
    if (item->queued && inside(item->context)) found.push_back("the context of a queued work item" + at(item->context));
  std::string text;
  for (const std::string& f : found) text += (text.empty() ? "" : "; ") + f;
  return text;
}

// Covers the same window of the ring as RecentLog, but takes the lock itself, so it must not be
// called by code that already holds it.
std::vector<std::string> Scheduler::RecentDecisions() const {
  Lock lk(s_->mu);
  std::vector<std::string> out;
  uint64_t first = s_->decisions > State::kLogSize ? s_->decisions - State::kLogSize : 0;
  for (uint64_t i = first; i < s_->decisions; ++i) {
    const DecisionLogEntry& e = s_->log[i % State::kLogSize];
    std::string who = e.chosen >= 0 ? s_->contexts[e.chosen]->name : "DPC of CPU " + std::to_string(-1 - e.chosen);
    out.push_back(s_->TimeText(e.time) + " " + who + " (" + e.why + ")");
  }
  return out;
}

void Scheduler::StopAll(std::vector<std::string>& problems) {
  State& s = *s_;
  // The second test catches a DPC running on the caller's own thread: RunOnCpu swaps t_exec and
  // leaves t_context alone.
  if (t_context != s.caller || t_exec != &s.caller->exec)
    Verifier("shutdown", "the machine must be shut down by the thread that built it");
  if (s.stopped) return;
  {
    // Shutdown drains at the current time: no latency holds anything back.
    Lock lk(s.mu);
    s.ReleaseAllWoken();
  }
  // The wait is due at once, but idle waiters are looked at only when nothing else can run. The
  // caller therefore resumes after the others have blocked or exited, without asking the clock to
  // move. IdleWait takes the lock itself, so the block above has to end first.
  IdleWait(Now(), false);  // everything runnable now finishes
  {
    Lock lk(s.mu);
    for (WorkQueue& q : s.queues)
      for (Context* c : q.contexts) {
        c->stop = true;
        // Only workers waiting for work are woken. One blocked inside a work item keeps its wait,
        // since ending it would report a success that never happened.
        if (c->state == CtxState::Blocked && c->awaitingWork) s.Unwait(c, STATUS_SUCCESS);
      }
  }
  // Gives the woken workers their turn to run before the unfinished ones are counted.
  IdleWait(Now(), false);
  Lock lk(s.mu);
  for (auto& c : s.contexts) {
    if (c.get() == s.caller || c->state == CtxState::Exited) continue;
    std::string kind = c->kind == CtxKind::Worker ? "work item on '" : "system thread '";
    // The wait is described before the lines below take it apart.
    problems.push_back(kind + c->name + "' did not finish by shutdown: " + s.DescribeWait(c.get()));
    // It is never woken again; its state stays allocated (see ~Scheduler).
    for (ULONG i = 0; i < c->wait.count; ++i) RemoveEntryList(&c->wait.blocks[i].WaitListEntry);
    // With the blocks unlinked, a zero count keeps later walks over this wait from touching its
    // objects.
    c->wait.count = 0;
    if (c->wait.timed) s.EraseEvent(c->wait.timeoutKey);
    c->wait.timed = false;
    s.RemoveRunnable(c.get());
    // In free mode this flag keeps the context's thread asleep in BlockFree; in deterministic mode
    // it makes ~Scheduler abandon the fiber instead of destroying it. The scheduler-wide flag
    // tells ~Scheduler to leave the state allocated in free mode.
    c->abandoned = true;
    s.abandoned = true;
  }
  for (int i = 0; i < s.ncpus; ++i)
    for (PLIST_ENTRY e = s.cpus[i].queue.Flink; e != &s.cpus[i].queue; e = e->Flink) {
      PKDPC d = CONTAINING_RECORD(e, KDPC, DpcListEntry);
      char text[96];
      std::snprintf(text, sizeof text, "DPC %p (routine %p) still queued on CPU %d at shutdown", (void*)d,
                    (void*)d->DeferredRoutine, i);
      problems.push_back(text);
    }
  s.events.ForEach([&](const EventKey& key, const TimedEvent& ev) {
    // Callback events still pending are not reported as problems; Clear below simply drops them.
    if (ev.kind != EvKind::Timer) return;
    char text[160];
    // Period and routine come from the event's own fields and the timer is printed only as an
    // address, so the KTIMER's memory is not read here.
    std::snprintf(text, sizeof text, "timer %p still set at shutdown (due at %s, period %d ms, DPC routine %p)",
                  (void*)ev.timer, s.TimeText(key.due).c_str(), (int)ev.period, ev.dpcRoutine);
    problems.push_back(text);
  });
  s.events.Clear();
  // nextDue caches the first event's time, so it must follow every change to the events; with none
  // left it becomes INT64_MAX.
  s.UpdateNextDue();
  // From here on ScheduleEvent returns 0 and a repeated StopAll does nothing.
  s.stopped = true;
  // A context is marked Exited while its OS thread may still need the lock to finish, so joining
  // with the lock held could hang.
  lk.unlock();
  for (auto& c : s.contexts)
    if (c->state == CtxState::Exited && c->os.joinable()) c->os.join();
}

void Scheduler::Teardown(std::vector<std::string>& problems) {
  State& s = *s_;
  std::vector<ETHREAD*> threads;
  {
    Lock lk(s.mu);
    // Swapping empties the shared list under the lock, so the references are dropped without
    // holding it and a second call finds none left.
    threads.swap(s.threadObjects);
  }
  for (ETHREAD* t : threads) s.machine.objects().Dereference(t, "thread teardown");
  Lock lk(s.mu);
  // Above zero means requests still outstanding, below zero means too many releases; only a
  // balance of 0 passes.
  if (s.timerResolution > 0)
    problems.push_back("ExSetTimerResolution: " + std::to_string(s.timerResolution) +
                       " request(s) to set the timer resolution were never released");
  if (s.timerResolution < 0)
    problems.push_back("ExSetTimerResolution: the timer resolution was released " +
                       std::to_string(-s.timerResolution) + " time(s) more often than it was set");
  if (!s.workItems.empty())
    problems.push_back(std::to_string(s.workItems.size()) + " work item(s) from IoAllocateWorkItem were never freed");
  const ExecState& e = s.caller->exec;
  // The caller must end at PASSIVE_LEVEL with nothing held, much as RunOnCpu demands of a DPC at
  // DISPATCH_LEVEL. Here a breach is added to the problems instead of failing at once.
  if (e.irql != PASSIVE_LEVEL || e.spinLocks || e.fpSaved || e.ownedMutexes)
    problems.push_back("the caller ends at IRQL " + std::to_string((int)e.irql) + " holding " +
                       std::to_string(e.spinLocks) + " spin lock(s), " + std::to_string(e.ownedMutexes) +
                       " KMUTEX(es), " + std::to_string(e.fpSaved) + " saved FPU state(s)");
}

}  // namespace plat
