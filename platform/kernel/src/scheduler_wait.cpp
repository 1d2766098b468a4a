// Dispatcher objects: when an object satisfies a wait, what acquiring it
// does, waking waiters, and finding lock-order inversions as they close.
#include <string>

#include "sched_state.h"

namespace plat {

const char* ObjectKind(UCHAR type) {
  switch (type) {
    case EventNotificationObject: return "notification event";
    case EventSynchronizationObject: return "synchronization event";
    case MutantObject: return "KMUTEX";
    case ThreadObject: return "thread";
    case TimerNotificationObject: return "notification timer";
    case TimerSynchronizationObject: return "synchronization timer";
    case FastMutexObject: return "fast mutex";
    default: return "object";
  }
}

namespace {

bool IsSignalledFor(const DISPATCHER_HEADER* h, const ExecState* owner) {
  if (h->Type == MutantObject)
    return h->SignalState > 0 || reinterpret_cast<const KMUTANT*>(h)->OwnerThread == owner;
  return h->SignalState > 0;
}

void Acquire(DISPATCHER_HEADER* h, ExecState* owner) {
  switch (h->Type) {
    case EventSynchronizationObject:
    case TimerSynchronizationObject:
      h->SignalState = 0;
      break;
    case MutantObject: {
      auto* m = reinterpret_cast<KMUTANT*>(h);
      if (m->OwnerThread != owner) {
        m->OwnerThread = owner;
        ++owner->ownedMutexes;
      }
      --h->SignalState;
      break;
    }
    case FastMutexObject:
      h->SignalState = 0;
      reinterpret_cast<FAST_MUTEX*>(h)->Owner = owner;
      break;
    default:
      break;
  }
}

DISPATCHER_HEADER* Header(PVOID object) { return static_cast<DISPATCHER_HEADER*>(object); }

[[noreturn, gnu::cold, gnu::noinline]] void BlockedAfterShutdown(const char* call) {
  Verifier("shutdown", std::string(call) + " would block after the machine was shut down");
}

// Only a mutex or a thread can hold a waiter back for good: a wait on
// events and timers alone needs no look for a cycle.
inline bool MayCloseCycle(ULONG count, PVOID* objects) {
  if (count == 0) return true;
  for (ULONG i = 0; i < count; ++i) {
    const UCHAR t = Header(objects[i])->Type;
    if (t == MutantObject || t == FastMutexObject || t == ThreadObject) return true;
  }
  return false;
}

}  // namespace

bool Scheduler::State::TrySatisfy(ULONG count, PVOID* objects, WAIT_TYPE type, ExecState* owner, NTSTATUS* status) {
  if (count == 0) return false;
  if (type == WaitAny) {
    for (ULONG i = 0; i < count; ++i) {
      if (IsSignalledFor(Header(objects[i]), owner)) {
        Acquire(Header(objects[i]), owner);
        *status = STATUS_WAIT_0 + (NTSTATUS)i;
        return true;
      }
    }
    return false;
  }
  for (ULONG i = 0; i < count; ++i)
    if (!IsSignalledFor(Header(objects[i]), owner)) return false;
  for (ULONG i = 0; i < count; ++i) Acquire(Header(objects[i]), owner);
  *status = STATUS_WAIT_0;
  return true;
}

void Scheduler::State::SignalWaiters(DISPATCHER_HEADER* h) {
  // Waiters are served in arrival order; a satisfied wait unlinks all its
  // blocks, so the scan restarts after each one.
  for (;;) {
    if (h->SignalState <= 0) return;
    bool woke = false;
    for (PLIST_ENTRY e = h->WaitListHead.Flink; e != &h->WaitListHead; e = e->Flink) {
      KWAIT_BLOCK* b = CONTAINING_RECORD(e, KWAIT_BLOCK, WaitListEntry);
      Context* c = static_cast<Context*>(b->Thread);
      NTSTATUS st;
      if (TrySatisfy(c->wait.count, c->wait.objects, c->wait.type, &c->exec, &st)) {
        Unwait(c, st);
        woke = true;
        break;
      }
    }
    if (!woke) return;
  }
}

NTSTATUS Scheduler::State::Wait(Lock& lk, ULONG count, PVOID* objects, WAIT_TYPE type, const LARGE_INTEGER* timeout,
                                PKWAIT_BLOCK blocks, const char* call) {
  ExecState* ex = CurrentExecOrNull();
  if (!ex->isDpc && ex->irql < DISPATCH_LEVEL) Point(lk, call);
  NTSTATUS st;
  if (TrySatisfy(count, objects, type, ex, &st)) return st;
  if (timeout && timeout->QuadPart == 0) return STATUS_TIMEOUT;
  int64_t due = 0;
  if (timeout) {
    due = DueFromTimeout(*this, timeout->QuadPart);
    if (due <= now.load(std::memory_order_relaxed)) return STATUS_TIMEOUT;
  }
  if (stopped) [[unlikely]] BlockedAfterShutdown(call);
  Context* self = ex->context;
  WaitRecord& w = self->wait;
  w = WaitRecord{};
  w.count = count;
  w.objects = objects;
  w.type = type;
  w.blocks = blocks;
  w.what = call;
  for (ULONG i = 0; i < count; ++i) {
    KWAIT_BLOCK* b = &blocks[i];
    b->Thread = self;
    b->Object = objects[i];
    b->WaitKey = (USHORT)i;
    b->WaitType = (USHORT)type;
    InsertTailList(&Header(objects[i])->WaitListHead, &b->WaitListEntry);
  }
  if (timeout) {
    w.timed = true;
    w.due = due;
    w.timeoutKey = NewKey(RoundToTick(due));
    TimedEvent ev;
    ev.kind = EvKind::WaitTimeout;
    ev.ctx = self;
    ev.exact = due;
    InsertEvent(w.timeoutKey, std::move(ev));
  }
  self->state = CtxState::Blocked;
  RemoveRunnable(self);
  if (!timeout && MayCloseCycle(count, objects)) CheckLockCycle(lk, self);
  Block(lk, self, call);
  return w.result;
}

namespace {

// The context (not a DPC) that holds `h` back from `c`: the owner of a
// mutex that `c` cannot acquire as things stand, or the thread of a thread
// object that has not ended (a join waits for it to run to its end).
Context* MutexOwner(const DISPATCHER_HEADER* h, const Context* c) {
  if (h->Type == ThreadObject) {
    auto* t = static_cast<Context*>(reinterpret_cast<const KTHREAD*>(h)->Context);
    return h->SignalState > 0 || !t || t == c || t->state == CtxState::Exited ? nullptr : t;
  }
  const void* owner = nullptr;
  if (h->Type == MutantObject) owner = reinterpret_cast<const KMUTANT*>(h)->OwnerThread;
  if (h->Type == FastMutexObject) owner = reinterpret_cast<const FAST_MUTEX*>(h)->Owner;
  if (!owner || owner == &c->exec || h->SignalState > 0) return nullptr;
  const ExecState* e = static_cast<const ExecState*>(owner);
  return e->isDpc ? nullptr : e->context;
}

// Waits that only another context's release could end.
bool WaitsForever(const Context* c) {
  const WaitRecord& w = c->wait;
  return c->state == CtxState::Blocked && w.count > 0 && !w.timed && !w.idle;
}

}  // namespace

// A context is stuck for good when a WaitAll needs a mutex whose owner is
// stuck, or when every object of a WaitAny is a mutex with a stuck owner.
// The stuck set is the largest one that holds together: start with every
// context in an endless wait and drop those that could still be released.
void Scheduler::State::CheckLockCycle(Lock& lk, Context* self) {
  // The usual wait needs no search: with an object no context holds (any of
  // a WaitAny's, all of a WaitAll's), `self` is released below in the first
  // pass, whatever the others wait on.
  {
    const WaitRecord& w = self->wait;
    bool anyHeld = false, allHeld = true;
    for (ULONG i = 0; i < w.count; ++i) {
      const bool held = MutexOwner(static_cast<const DISPATCHER_HEADER*>(w.objects[i]), self) != nullptr;
      anyHeld |= held;
      allHeld &= held;
    }
    if (w.type == WaitAll ? !anyHeld : !allHeld) return;
  }
  std::vector<char> stuck(contexts.size(), 0);
  for (const auto& c : contexts) stuck[c->id] = WaitsForever(c.get());
  if (!stuck[self->id]) return;
  for (bool changed = true; changed;) {
    changed = false;
    for (const auto& c : contexts) {
      if (!stuck[c->id]) continue;
      const WaitRecord& w = c->wait;
      bool any = false, all = true;
      for (ULONG i = 0; i < w.count; ++i) {
        Context* owner = MutexOwner(static_cast<const DISPATCHER_HEADER*>(w.objects[i]), c.get());
        bool held = owner && stuck[owner->id];
        any |= held;
        all &= held;
      }
      if (w.type == WaitAll ? !any : !all) {
        stuck[c->id] = 0;
        changed = true;
      }
    }
    if (!stuck[self->id]) return;
  }
  // Name the cycle from `self`: one held object per step, until a context repeats.
  std::string chain;
  bool joins = false;
  std::vector<char> seen(contexts.size(), 0);
  const Context* cur = self;
  for (size_t step = 0; !seen[cur->id]; ++step) {
    seen[cur->id] = 1;
    const WaitRecord& w = cur->wait;
    const DISPATCHER_HEADER* object = nullptr;
    Context* owner = nullptr;
    for (ULONG i = 0; i < w.count && !owner; ++i) {
      object = static_cast<const DISPATCHER_HEADER*>(w.objects[i]);
      owner = MutexOwner(object, cur);
      if (owner && !stuck[owner->id]) owner = nullptr;
    }
    std::string how = w.count == 1 ? "waits on " : w.type == WaitAll ? "waits on all of " + std::to_string(w.count) +
                                                                           " objects, among them "
                                                                     : "waits on any of " + std::to_string(w.count) +
                                                                           " objects, every one held, among them ";
    const bool join = object->Type == ThreadObject;
    joins |= join;
    chain += (step ? ", which " : "'" + cur->name + "' ") + how + DescribeObject(object) +
             (join ? ", which has not ended" : " owned by '" + owner->name + "'");
    cur = owner;
  }
  Deadlock(lk, std::string(joins ? "deadlock: wait cycle through a thread's end: " : "deadlock: lock-order inversion: ") +
                   chain);
}

}  // namespace plat
