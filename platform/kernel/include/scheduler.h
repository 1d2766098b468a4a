// Scheduler: the contexts of one machine (caller, system threads, workers),
// the baton that lets exactly one run in deterministic mode, the virtual
// clock with its due events, DPC queues of the virtual CPUs, dispatcher
// waits, and the deadlock report.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ke.h"
#include "machine.h"

namespace plat {

class Machine;

// Units of the virtual clock (100 ns).
inline constexpr int64_t kTicksPerUs = 10;
inline constexpr int64_t kTicksPerMs = 10000;
inline constexpr int64_t kTicksPerSecond = 10000000;

using EventId = uint64_t;

class Scheduler {
 public:
  explicit Scheduler(Machine& machine);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  int64_t Now() const;  // interrupt time
  int Cpus() const;
  SchedMode Mode() const;

  // Runs `fn` at virtual time `dueTime` (interrupt time, absolute) at
  // DISPATCH_LEVEL in a DPC-like context of a virtual CPU. Callable from any
  // context at any IRQL; a due time in the past runs at the next
  // synchronisation point.
  EventId ScheduleEvent(int64_t dueTime, std::function<void()> fn, const char* name = "event");
  bool CancelEvent(EventId id);  // false when it already ran or was cancelled

  // Decisions so far, hashed (FNV-1a over chosen context and reason); the same
  // seed and the same program give the same hash in deterministic mode.
  uint64_t ScheduleHash() const;
  uint64_t Decisions() const;
  std::vector<std::string> RecentDecisions() const;  // bounded, oldest first

  // How long virtual time may move on with every context stuck in an
  // endless wait before that is reported as a stall (0: never).
  void SetStallLimit(int64_t limit);

  // What in [begin, begin + size) the scheduler still uses: a set timer, a
  // queued DPC, a dispatcher object with waiters, the context of a queued
  // work item. Empty when nothing; the pool reports a free of such memory.
  std::string LiveObjectsIn(const void* begin, size_t size) const;
  // Whether LiveObjectsIn would find anything, with no text made: the
  // question every pool free asks.
  bool HoldsLiveObjectsIn(const void* begin, size_t size) const;

  // A name for an object in reports (deadlock graph, verifier messages).
  void NameObject(const void* object, std::string name);

  // Blocks the calling context until the machine is idle at `dueTime` (every
  // event due by then has run and nothing else can run). With
  // `wakeOnAdvance` it returns earlier, whenever the clock has moved.
  void IdleWait(int64_t dueTime, bool wakeOnAdvance);

  // Machine::Shutdown: lets everything runnable at the current time finish,
  // stops the workers and reports contexts that would not stop, queued DPCs
  // and armed timers. Later waits fail the machine.
  void StopAll(std::vector<std::string>& problems);
  void Teardown(std::vector<std::string>& problems);

  // Describes the calling context for failure reports: name, IRQL, name stack.
  std::string DescribeCurrent() const;

  struct State;
  State& state() { return *s_; }

 private:
  std::unique_ptr<State> s_;
};

// Names pushed on the current context's stack of names (shown in failure
// reports), e.g. the IRP being dispatched.
void PushContextName(const char* name);
void PopContextName();
class ContextNameScope {
 public:
  explicit ContextNameScope(const char* name) { PushContextName(name); }
  ~ContextNameScope() { PopContextName(); }
  ContextNameScope(const ContextNameScope&) = delete;
  ContextNameScope& operator=(const ContextNameScope&) = delete;
};

// Timing fidelity's cost model: the calling context (or DPC) is busy for
// `duration` (100 ns units) of CPU time. The clock moves on by that much and
// whatever fell due meanwhile runs late, so a long pass overruns its tick.
// Nothing happens with timing fidelity off.
void ChargeCpuTime(int64_t duration);

// Shorthands on the current machine.
EventId ScheduleEvent(int64_t dueTime, std::function<void()> fn, const char* name = "event");
bool CancelEvent(EventId id);
void NameObject(const void* object, std::string name);

}  // namespace plat
