// System threads, thread objects and the work-item workers.
#include <string>

#include "faults.h"
#include "objects.h"
#include "sched_state.h"

using plat::Context;
using plat::CtxKind;
using plat::CtxState;
using plat::CurrentExec;
using plat::CurrentState;
using plat::ExecState;
using plat::Lock;
using plat::Verifier;

namespace plat {

// PsCreateSystemThread calls this with s.mu released. The thread has to be registered before
// CreateHandle can refer to it, and an access mask of 0 becomes THREAD_ALL_ACCESS.
HANDLE CreateThreadHandle(Scheduler::State& s, ETHREAD* thread, ACCESS_MASK access, const std::string& name) {
  // The scheduler owns the thread object's memory and holds one reference
  // until teardown; handles hold their own.
  ObjectManager& objects = s.machine.objects();
  objects.Register(thread, *PsThreadType, {}, name);
  return objects.CreateHandle(thread, *PsThreadType, access ? access : THREAD_ALL_ACCESS);
}

}  // namespace plat

namespace {

// Runs right after a driver routine returns, while the execution state still shows what the
// routine left behind. The text lists everything, but one rule is chosen in order of cause: a held
// spin lock normally raises the IRQL too, so it is tested first. One lock still held at
// DISPATCH_LEVEL is reported as "spin lock"; a KMUTEX left over at PASSIVE_LEVEL is "context
// exit".
void CheckContextEnd(ExecState& e, const char* what, const void* routine) {
  if (e.irql != PASSIVE_LEVEL || e.spinLocks || e.fpSaved || e.ownedMutexes) {
    char text[240];
    std::snprintf(text, sizeof text,
                  "%s %p returned at IRQL %d holding %d spin lock(s), %d KMUTEX(es), %d saved FPU state(s)", what,
                  routine, (int)e.irql, e.spinLocks, e.ownedMutexes, e.fpSaved);
    Verifier(e.spinLocks ? "spin lock" : e.irql != PASSIVE_LEVEL ? "IRQL" : "context exit", text);
  }
}

// Entry point of each system thread context. A plain return and PsTerminateSystemThread, which
// throws ThreadExit, both arrive at the same check and the same exit below.
void SystemThreadMain(Context* c) {
  NTSTATUS status = STATUS_SUCCESS;
  try {
    c->routine(c->arg);
  } catch (const plat::ThreadExit& exit) {
    status = exit.status;
  }
  CheckContextEnd(c->exec, "system thread routine", (const void*)c->routine);
  auto& s = CurrentState();
  Lock lk(s.mu);
  // Stored before ExitContext and under the same lock, so the status is in place before the
  // context ends.
  c->thread->Tcb.ExitStatus = status;
  s.ExitContext(lk, c);
}

// Must be called without s.mu, because the routine may call kernel functions that take it.
void RunWorkItem(Context* c, IO_WORKITEM* item) {
  PDEVICE_OBJECT device = item->device;
  PIO_WORKITEM_ROUTINE routine = item->routine;
  PVOID context = item->context;
  // The routine may free its own work item: nothing of it is touched after.
  c->exec.names.push_back("work item");
  routine(device, context);
  c->exec.names.pop_back();
  CheckContextEnd(c->exec, "work item routine", (const void*)routine);
  // Drops the reference IoQueueWorkItem took. It goes through the local copy of the pointer, since
  // the item may already be deleted.
  ObDereferenceObject(device);
}

// Body of each worker. An item arrives in one of two ways: from the queue's backlog, or placed
// directly in c->item by IoQueueWorkItem while this worker sleeps. s.mu is held throughout, except
// while an item runs.
void WorkerMain(Context* c) {
  auto& s = CurrentState();
  Lock lk(s.mu);
  for (;;) {
    IO_WORKITEM* item = nullptr;
    // The backlog is looked at before c->stop, so a stopping worker first empties the queue and
    // then leaves.
    if (!c->queue->items.empty()) {
      item = c->queue->items.front();
      c->queue->items.erase(c->queue->items.begin());
    } else if (c->stop) {
      break;
    } else {
      c->wait = plat::WaitRecord{};
      c->wait.what = "waiting for work";
      // Together with the Blocked state, this marks the worker as one that IoQueueWorkItem may
      // hand an item to. It is set under s.mu, so no item can slip in between the empty-queue test
      // and the sleep.
      c->awaitingWork = true;
      c->state = CtxState::Blocked;
      s.RemoveRunnable(c);
      s.Block(lk, c, "work queue");
      c->awaitingWork = false;
      item = c->item;
      // An empty slot is part of the idle test in IoQueueWorkItem, so the worker could not be
      // handed another item if this stayed set.
      c->item = nullptr;
      // A wake-up without an item returns to the top, where the backlog and c->stop are examined
      // again.
      if (!item) continue;
    }
    // Cleared before the routine runs, because the routine may queue or free its own item and both
    // calls reject one that is still marked queued.
    item->queued = false;
    lk.unlock();
    RunWorkItem(c, item);
    lk.lock();
  }
  s.ExitContext(lk, c);
}

}  // namespace

// --- Threads ---------------------------------------------------------------------------

NTSTATUS PsCreateSystemThread(PHANDLE threadHandle, ULONG desiredAccess, POBJECT_ATTRIBUTES objectAttributes,
                              HANDLE processHandle, PCLIENT_ID clientId, PKSTART_ROUTINE startRoutine,
                              PVOID startContext) {
  plat::RequireIrqlAtMost(PASSIVE_LEVEL, "PsCreateSystemThread");
  if (!threadHandle || !startRoutine) return STATUS_INVALID_PARAMETER;
  plat::Machine& m = plat::Machine::Require();
  // Asked before anything is created, so an injected failure leaves no context to undo and
  // *threadHandle untouched.
  if (m.faults().ShouldFail(plat::FaultKind::Thread, 0, __builtin_return_address(0)))
    return STATUS_INSUFFICIENT_RESOURCES;
  auto& s = CurrentState();
  Lock lk(s.mu);
  if (s.stopped) Verifier("shutdown", "PsCreateSystemThread after the machine was shut down");
  Context* c = s.NewContext(CtxKind::Thread, "system thread " + std::to_string(s.contexts.size()));
  c->routine = startRoutine;
  c->arg = startContext;
  // The context is not runnable yet, so the thread cannot start while the lock is released, and
  // the handle is stored before its routine begins.
  lk.unlock();
  *threadHandle = plat::CreateThreadHandle(s, c->thread, desiredAccess, c->name);
  lk.lock();
  s.threadObjects.push_back(c->thread);
  if (clientId) {
    clientId->UniqueProcess = (HANDLE)(ULONG_PTR)4;
    // Thread ids are nonzero multiples of 4 derived from the context id: id 0 gives 4, id 2 gives
    // 12.
    clientId->UniqueThread = (HANDLE)(ULONG_PTR)(4 * (c->id + 1));
  }
  s.MakeRunnable(c);
  s.StartContext(c, SystemThreadMain);
  s.Point(lk, "PsCreateSystemThread");
  return STATUS_SUCCESS;
}

// Never returns to the caller. The exception unwinds the routine's frames up to SystemThreadMain,
// which records exitStatus. WorkerMain has no matching catch, hence the demand for a context of
// kind Thread.
NTSTATUS PsTerminateSystemThread(NTSTATUS exitStatus) {
  ExecState& e = CurrentExec();
  if (e.isDpc || !e.context || e.context->kind != CtxKind::Thread)
    Verifier("thread", "PsTerminateSystemThread called outside a system thread");
  throw plat::ThreadExit{exitStatus};
}

KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority) {
  if (!thread || thread->Header.Type != ThreadObject) Verifier("object", "KeSetPriorityThread on no thread object");
  if (priority < LOW_PRIORITY || priority > HIGH_PRIORITY)
    Verifier("thread", "KeSetPriorityThread to priority " + std::to_string(priority) + " (0 to 31 are allowed)");
  auto& s = CurrentState();
  Lock lk(s.mu);
  // The old value is read and replaced under one lock hold, so two concurrent callers cannot both
  // get the same predecessor.
  KPRIORITY old = thread->Priority;
  thread->Priority = priority;
  return old;
}

KPRIORITY KeQueryPriorityThread(PKTHREAD thread) {
  auto& s = CurrentState();
  Lock lk(s.mu);
  return thread->Priority;
}

PKTHREAD KeGetCurrentThread() { return &CurrentExec().context->thread->Tcb; }

PETHREAD PsGetCurrentThread() { return CurrentExec().context->thread; }

// --- Work items ----------------------------------------------------------------------------

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT deviceObject) {
  plat::RequireIrqlAtMost(DISPATCH_LEVEL, "IoAllocateWorkItem");
  if (!deviceObject) Verifier("work item", "IoAllocateWorkItem without a device object");
  auto& s = CurrentState();
  auto* item = new IO_WORKITEM{};
  item->device = deviceObject;
  Lock lk(s.mu);
  // This set records the live items. Freeing and queuing look the pointer up here before reading
  // through it, so a stale pointer is reported without being dereferenced.
  s.workItems.insert(item);
  return item;
}

VOID IoFreeWorkItem(PIO_WORKITEM item) {
  plat::RequireIrqlAtMost(DISPATCH_LEVEL, "IoFreeWorkItem");
  auto& s = CurrentState();
  Lock lk(s.mu);
  if (!s.workItems.count(item))
    Verifier("work item", "IoFreeWorkItem of a work item that IoAllocateWorkItem did not return (or freed twice)");
  // Reads the item's memory, so it has to follow the membership test.
  if (item->queued) Verifier("work item", "IoFreeWorkItem of a work item that is still queued");
  s.workItems.erase(item);
  delete item;
}

VOID IoQueueWorkItem(PIO_WORKITEM item, PIO_WORKITEM_ROUTINE routine, WORK_QUEUE_TYPE queueType, PVOID context) {
  plat::RequireIrqlAtMost(DISPATCH_LEVEL, "IoQueueWorkItem");
  if (!routine) Verifier("work item", "IoQueueWorkItem without a routine");
  auto& s = CurrentState();
  {
    Lock lk(s.mu);
    if (!s.workItems.count(item))
      Verifier("work item", "IoQueueWorkItem of a work item that IoAllocateWorkItem did not return");
    if (item->queued) Verifier("work item", "IoQueueWorkItem of a work item that is already queued");
    if (s.stopped) Verifier("shutdown", "IoQueueWorkItem after the machine was shut down");
  }
  ObReferenceObject(item->device);  // held until the routine has returned
  Lock lk(s.mu);
  item->routine = routine;
  item->context = context;
  item->queued = true;
  // DelayedWorkQueue selects queue 1; every other type shares queue 0.
  plat::WorkQueue& q = s.queues[queueType == DelayedWorkQueue ? 1 : 0];
  // Workers are created when the queue is first used. They need s.mu before they can go idle, so
  // that first item lands in q.items, where they find it at the top of their loop.
  if (q.contexts.empty()) {
    for (int i = 0; i < q.workers; ++i) {
      Context* w = s.NewContext(CtxKind::Worker, std::string(q.name) + " " + std::to_string(i + 1));
      w->queue = &q;
      q.contexts.push_back(w);
      s.MakeRunnable(w);
      s.StartContext(w, WorkerMain);
    }
  }
  std::vector<Context*> idle;
  // A blocked worker whose slot is filled has been handed an item but has not run yet; choosing it
  // again would overwrite that item.
  for (Context* w : q.contexts)
    if (w->state == CtxState::Blocked && w->awaitingWork && !w->item) idle.push_back(w);
  if (idle.empty()) {
    q.items.push_back(item);
  } else {
    Context* w = idle.size() == 1 ? idle[0] : idle[s.Random() % idle.size()];
    // The slot is filled before the wake-up, because WorkerMain takes a wake-up with an empty slot
    // as having no work.
    w->item = item;
    s.Unwait(w, STATUS_SUCCESS);
  }
  s.Point(lk, "IoQueueWorkItem");
}
