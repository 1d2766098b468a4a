// Machine: builds the components in order, runs the clock for the caller,
// shuts everything down and reports failures.
#include "machine.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "debuglog.h"
#include "faults.h"
#include "filesystem.h"
#include "objects.h"
#include "pool.h"
#include "registry.h"
#include "sched_state.h"
#include "scheduler.h"

namespace plat {

// Each host thread has its own current machine, so machines on different threads do not interfere.
constinit thread_local Machine* t_machine = nullptr;

namespace {

std::atomic<FailureHandler> g_handler{nullptr};

// The machine that was current on the building thread before each machine.
std::mutex g_prevMutex;
std::map<const Machine*, Machine*> g_prev;

void DefaultFailure(const std::string& report) {
  std::fprintf(stderr, "%s\n", report.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

SchedMode MachineConfig::DefaultSchedMode() {
  const char* v = std::getenv("KT540_SCHED");
  // Only the exact value "free" selects Free; an unset variable or other text gives Deterministic.
  return v && std::strcmp(v, "free") == 0 ? SchedMode::Free : SchedMode::Deterministic;
}

// The machine becomes current before any component is built, so their constructors can already
// reach it through Current(). Components built later are still null at that point.
Machine::Machine(MachineConfig config) : config_(std::move(config)) {
  {
    std::lock_guard<std::mutex> g(g_prevMutex);
    g_prev[this] = t_machine;
  }
  t_machine = this;
  debugLog_ = std::make_unique<DebugLog>(*this);
  faults_ = std::make_unique<FaultInjector>(*this);
  pool_ = std::make_unique<Pool>(*this);
  objects_ = std::make_unique<ObjectManager>(*this);
  registry_ = std::make_unique<Registry>(*this);
  files_ = std::make_unique<FileSystem>(*this);
  scheduler_ = std::make_unique<Scheduler>(*this);
}

Machine::~Machine() {
  // If the caller has not run Shutdown, it runs here, and problems become a failure because nobody
  // else would receive the list.
  if (!shutDown_) {
    std::vector<std::string> problems = Shutdown();
    if (!problems.empty()) {
      std::string text;
      for (const std::string& p : problems) text += "\n  " + p;
      Fail("teardown", "the machine shut down with " + std::to_string(problems.size()) + " problem(s):" + text);
    }
  }
  // Reverse order of construction, so a component is destroyed before those built ahead of it.
  scheduler_.reset();
  files_.reset();
  registry_.reset();
  objects_.reset();
  pool_.reset();
  faults_.reset();
  debugLog_.reset();
  std::lock_guard<std::mutex> g(g_prevMutex);
  // Restores the previous machine only if this one is still current on the destroying thread.
  if (t_machine == this) t_machine = g_prev[this];
  g_prev.erase(this);
}

Machine* Machine::Current() { return t_machine; }

// Writes to stderr directly, because Fail needs a machine and there is none here.
void Machine::NoMachine() {
  std::fprintf(stderr, "kernel call on a thread that belongs to no machine\n");
  std::fflush(stderr);
  std::abort();
}

namespace {
[[noreturn, gnu::cold, gnu::noinline]] void NegativeRunFor(Machine& m) {
  m.Fail("machine", "RunFor with a negative duration");
}
}  // namespace

// The host runs its machine in steps of a millisecond or so: the clock is
// read here without a call.
void Machine::RunFor(int64_t duration) {
  if (duration < 0) [[unlikely]] NegativeRunFor(*this);
  // IdleWait takes an absolute end time, so the duration is added to the present.
  scheduler_->IdleWait(scheduler_->state().now.load(std::memory_order_relaxed) + duration, false);
}

bool Machine::RunUntil(const std::function<bool()>& done, int64_t limit) {
  int64_t end = Now() + limit;
  for (;;) {
    // Tested before the limit, so a condition that comes true exactly at the deadline still
    // counts. With a limit of 0 it is evaluated once.
    if (done()) return true;
    if (Now() >= end) return false;
    scheduler_->IdleWait(end, true);
  }
}

int64_t Machine::Now() const { return scheduler_->Now(); }

std::vector<std::string> Machine::Shutdown() {
  if (shutDown_) return {};
  std::vector<std::string> problems;
  // Hooks run in reverse order of registration, before any component is torn down, so they can
  // still use all of them.
  for (auto it = teardowns_.rbegin(); it != teardowns_.rend(); ++it) (*it)(problems);
  // Stopping comes first, ahead of the teardown of the components that running contexts might
  // still be using.
  scheduler_->StopAll(problems);
  scheduler_->Teardown(problems);
  files_->Teardown(problems);
  registry_->Teardown(problems);
  objects_->Teardown(problems);
  pool_->Teardown(problems);
  faults_->Teardown(problems);
  debugLog_->Teardown(problems);
  // From here on a second call returns an empty list, and the destructor does not shut down again.
  shutDown_ = true;
  return problems;
}

void Machine::Fail(const std::string& rule, const std::string& message) {
  std::string report = "kt540 machine failure [" + rule + "]: " + message;
  // The scheduler is built last and reset first. A failure while other components are being built
  // or destroyed is therefore reported without context or time.
  if (scheduler_) {
    report += "\n  context: " + scheduler_->DescribeCurrent();
    int64_t t = scheduler_->Now();
    char text[64];
    // The fraction is padded to four digits: at 10,000 ticks per millisecond, 1,230,045 prints as
    // 123.0045 ms.
    std::snprintf(text, sizeof text, "%lld.%04d ms", (long long)(t / kTicksPerMs), (int)(t % kTicksPerMs));
    report += "\n  virtual time: " + std::string(text) + ", seed " + std::to_string(config_.seed);
  }
  FailureHandler handler = g_handler.load();
  (handler ? handler : DefaultFailure)(report);
  std::abort();  // a handler must not return
}

void Machine::SetFailureHandler(FailureHandler handler) { g_handler.store(handler); }

void Machine::AddTeardown(std::function<void(std::vector<std::string>& problems)> hook) {
  // Whatever a hook appends to problems counts like a component's own finding: Shutdown returns
  // it, or the destructor fails with it.
  teardowns_.push_back(std::move(hook));
}

namespace {
[[noreturn]] void IrqlAbove(KIRQL irql, KIRQL maxIrql, const char* call) {
  Machine::Require().Fail("IRQL", std::string(call) + " at IRQL " + std::to_string((int)irql) +
                                        " (allowed at most IRQL " + std::to_string((int)maxIrql) + ")");
}
}  // namespace

void IrqlCheckFailed(KIRQL maxIrql, const char* call) {
  IrqlAbove(CurrentExec().irql, maxIrql, call);  // off a context, CurrentExec fails first
}

}  // namespace plat
