// Dispatcher objects: when an object satisfies a wait, what acquiring it
// does, waking waiters, and finding lock-order inversions as they close.
#include <string>

#include "sched_state.h"

namespace plat {

bool IsDispatcherType(UCHAR type) {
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

void Scheduler::State::Signal(DISPATCHER_HEADER* h) {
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
  ExecState* ex = t_exec;
  if (!ex->isDpc && ex->irql < DISPATCH_LEVEL) Point(lk, call);
  NTSTATUS st;
  if (TrySatisfy(count, objects, type, ex, &st)) return st;
  if (timeout && timeout->QuadPart == 0) return STATUS_TIMEOUT;
  int64_t due = 0;
  if (timeout) {
    due = DueFromTimeout(*this, timeout->QuadPart);
    if (due <= now.load(std::memory_order_relaxed)) return STATUS_TIMEOUT;
  }
  if (stopped) Verifier("shutdown", std::string(call) + " would block after the machine was shut down");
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
    w.timeoutKey = NewKey(due);
    TimedEvent ev;
    ev.kind = EvKind::WaitTimeout;
    ev.ctx = self;
    InsertEvent(w.timeoutKey, std::move(ev));
  }
  self->state = CtxState::Blocked;
  RemoveRunnable(self);
  if (!timeout) CheckLockCycle(lk, self);
  Block(lk, self, call);
  return w.result;
}

namespace {

// The context that must release the one object `c` waits on forever, if that
// object is an owned mutex.
Context* BlockingOwner(const Context* c, const void** object) {
  const WaitRecord& w = c->wait;
  if (c->state != CtxState::Blocked || w.count != 1 || w.timed || w.idle) return nullptr;
  const DISPATCHER_HEADER* h = static_cast<const DISPATCHER_HEADER*>(w.objects[0]);
  const void* owner = nullptr;
  if (h->Type == MutantObject) owner = reinterpret_cast<const KMUTANT*>(h)->OwnerThread;
  if (h->Type == FastMutexObject) owner = reinterpret_cast<const FAST_MUTEX*>(h)->Owner;
  if (!owner) return nullptr;
  const ExecState* e = static_cast<const ExecState*>(owner);
  if (e->isDpc) return nullptr;
  *object = h;
  return e->context;
}

}  // namespace

void Scheduler::State::CheckLockCycle(Lock& lk, Context* self) {
  std::string chain;
  const Context* cur = self;
  for (size_t step = 0; step <= contexts.size(); ++step) {
    const void* object = nullptr;
    Context* owner = BlockingOwner(cur, &object);
    if (!owner) return;
    chain += (step ? ", which waits on " : "'" + cur->name + "' waits on ") + DescribeObject(object) + " owned by '" +
             owner->name + "'";
    if (owner == self) Deadlock(lk, "deadlock: lock-order inversion: " + chain);
    cur = owner;
  }
}

}  // namespace plat
