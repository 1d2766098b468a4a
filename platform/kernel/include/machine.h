// One simulated computer: virtual clock, scheduler, pool, objects, registry,
// sandbox and (later) its USB bus and devices. Tests and the host build one,
// drive time with RunFor/RunUntil and shut it down, which checks for leaks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "execcore.h"
#include "ntdef.h"

namespace plat {

class Scheduler;      // scheduler.h: contexts, baton, virtual clock, DPCs, timers, waits
class FaultInjector;  // faults.h: injected failures of pool, IRP, thread, registry and file calls
class Pool;           // pool.h: tagged pool with per-tag accounting
class DebugLog;       // debuglog.h: captured DbgPrint text
class ObjectManager;  // objects.h: object headers, reference counts, handle table
class Registry;       // registry.h: in-memory hive, REGEDIT4 load/save
class FileSystem;     // filesystem.h: sandbox root for NT paths

enum class SchedMode { Deterministic, Free };

struct ProcessorModel;  // processor.h: the CPUID leaves and time-stamp rate the machine's code reads

// How faithfully time behaves. Off, timers fire on their due time and
// nothing the CPUs do takes time: unit tests read exact times. On (streaming
// scenarios, the host): timers and timed waits fire on the clock tick that
// ExSetTimerResolution sets, DPCs and woken threads start after a latency
// drawn from the machine's seed, platform calls may cost CPU time, and the
// performance counter runs at its own frequency. Times in 100 ns units.
struct TimingConfig {
  bool enabled = false;
  int64_t dpcLatencyMin = 20;  // 2 us .. 50 us from queueing to running
  int64_t dpcLatencyMax = 500;
  int64_t wakeLatencyMin = 50;  // 5 us .. 200 us from signal to running
  int64_t wakeLatencyMax = 2000;
  // CPU time every synchronisation point (a platform call that may switch
  // contexts) costs the context that makes it; 0: free.
  int64_t callCost = 0;
  // KeQueryPerformanceCounter's frequency: the ACPI power-management timer.
  int64_t performanceFrequency = 3579545;
  // What streaming scenarios and the host run with.
  static TimingConfig Realistic() {
    TimingConfig t;
    t.enabled = true;
    return t;
  }
};

struct MachineConfig {
  uint64_t seed = 1;
  int cpus = 2;
  // Deterministic unless the environment says KT540_SCHED=free.
  SchedMode mode = DefaultSchedMode();
  // Folder for the registry file ("registry.reg") and the sandbox root
  // ("root/"). Empty: an in-memory registry and a private temporary root.
  std::filesystem::path stateDir;
  // Virtual wall-clock time at boot, 100 ns units since 1601-01-01 (KeQuerySystemTime).
  int64_t bootSystemTime = 134116128000000000LL;  // 2026-01-01 00:00:00 UTC
  // A stall: every context waits with no timeout, nobody runs the machine,
  // and only timers move virtual time on. After this much virtual time
  // without a context waking (100 ns units; 0: never) it fails the machine.
  int64_t stallLimit = 60 * 10000000LL;
  TimingConfig timing;
  // The processor CPUID and the time-stamp counter describe; null: the
  // default model (processor.h).
  const ProcessorModel* processor = nullptr;
  // The most the pools hold at once: those of the 32-bit system the driver
  // was written for (256 MB and 490 MB on its 32-bit release), so an allocation
  // beyond them fails here as it fails there, instead of taking the host's
  // memory. Tests shrink them to run a pool out.
  size_t nonPagedPoolLimit = size_t{256} << 20;
  size_t pagedPoolLimit = size_t{490} << 20;
  static SchedMode DefaultSchedMode();
};

// A rule broken inside the machine (verifier check, bug check, leak). The
// handler must not return; the default prints the report and aborts, so a
// test sees a crash with the message (tests assert it with EXPECT_DEATH).
using FailureHandler = void (*)(const std::string& report);

class Machine;
// The machine of the calling thread (each context's fiber or thread sets it).
extern constinit thread_local Machine* t_machine;

class Machine {
 public:
  explicit Machine(MachineConfig config = {});
  ~Machine();  // Shutdown() if not done; a problem found then is a failure
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // The machine whose context runs on the calling thread (set for every
  // context thread, and for the thread that built the machine).
  static Machine* Current();
  // Current(), or a failure naming the caller. Inline: every kernel call
  // starts here.
  static Machine& Require() {
    Machine* m = t_machine;
    if (!m) [[unlikely]] NoMachine();
    return *m;
  }

  const MachineConfig& config() const { return config_; }

  // Advance virtual time by `duration` (100 ns units) while every other
  // context runs as it is scheduled.
  void RunFor(int64_t duration);
  // Run until `done` holds (checked at every scheduling point of the calling
  // context) or `limit` of virtual time has passed; returns whether it held.
  bool RunUntil(const std::function<bool()>& done, int64_t limit);
  int64_t Now() const;  // interrupt time, 100 ns units since boot

  // Stops every context, runs the teardown checks of every component and
  // returns what they found (leaks with their tags, unbalanced timer
  // resolution, open handles, ...). Empty means clean.
  std::vector<std::string> Shutdown();
  bool IsShutDown() const { return shutDown_; }

  [[noreturn]] void Fail(const std::string& rule, const std::string& message);
  static void SetFailureHandler(FailureHandler handler);  // nullptr restores the default

  Scheduler& scheduler() { return *scheduler_; }
  Scheduler* schedulerIfBuilt() { return scheduler_.get(); }
  FaultInjector& faults() { return *faults_; }
  Pool& pool() { return *pool_; }
  DebugLog& debugLog() { return *debugLog_; }
  ObjectManager& objects() { return *objects_; }
  Registry& registry() { return *registry_; }
  FileSystem& files() { return *files_; }

  // Teardown hooks of later layers (bus, devices, loaded drivers), run first
  // by Shutdown() in reverse order of registration.
  void AddTeardown(std::function<void(std::vector<std::string>& problems)> hook);

 private:
  [[noreturn]] static void NoMachine();
  MachineConfig config_;
  bool shutDown_ = false;
  std::vector<std::function<void(std::vector<std::string>&)>> teardowns_;
  std::unique_ptr<DebugLog> debugLog_;
  std::unique_ptr<FaultInjector> faults_;
  std::unique_ptr<Pool> pool_;
  std::unique_ptr<ObjectManager> objects_;
  std::unique_ptr<Registry> registry_;
  std::unique_ptr<FileSystem> files_;
  std::unique_ptr<Scheduler> scheduler_;
};

// Every component is built as `X(Machine&)` in the order of the members above
// and offers `void Teardown(std::vector<std::string>& problems)`, called by
// Shutdown() in reverse order after the scheduler has stopped all contexts.

// Verifier helpers for platform code: fail unless the current IRQL is at most
// `maxIrql`, naming the call that was made (or that it came from no context).
// Inline: most kernel calls start with it.
[[noreturn, gnu::cold]] void IrqlCheckFailed(KIRQL maxIrql, const char* call);
inline void RequireIrqlAtMost(KIRQL maxIrql, const char* call) {
  const ExecCore* e = t_exec;
  if (!e || e->irql > maxIrql) [[unlikely]] IrqlCheckFailed(maxIrql, call);
}

}  // namespace plat
