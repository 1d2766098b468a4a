// Machine: the current machine per thread, running the clock, shutdown order
// and its problems, failure handling.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ke.h"
#include "machine.h"
#include "objects.h"
#include "scheduler.h"

namespace {

using plat::kTicksPerMs;
using plat::Machine;
using plat::MachineConfig;

class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(MachineTest, CurrentFollowsTheBuildingThreadAndItsContexts) {
  EXPECT_EQ(Machine::Current(), nullptr);
  {
    Machine outer;
    EXPECT_EQ(Machine::Current(), &outer);
    {
      Machine inner;
      EXPECT_EQ(Machine::Current(), &inner);
      static Machine* seen;
      HANDLE h;
      ASSERT_EQ(PsCreateSystemThread(
                    &h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, [](PVOID) { seen = Machine::Current(); }, nullptr),
                STATUS_SUCCESS);
      ZwClose(h);
      inner.RunFor(kTicksPerMs);
      EXPECT_EQ(seen, &inner);
    }
    EXPECT_EQ(Machine::Current(), &outer);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  }
  EXPECT_EQ(Machine::Current(), nullptr);
}

TEST_F(MachineTest, RunUntilStopsWhenThePredicateHolds) {
  Machine m;
  static LONG ticks;
  ticks = 0;
  KTIMER t;
  KDPC dpc;
  KeInitializeTimer(&t);
  KeInitializeDpc(&dpc, [](PKDPC, PVOID, PVOID, PVOID) { ++ticks; }, nullptr);
  LARGE_INTEGER due;
  due.QuadPart = -kTicksPerMs;
  KeSetTimerEx(&t, due, 1, &dpc);
  EXPECT_TRUE(m.RunUntil([] { return ticks == 7; }, 100 * kTicksPerMs));
  EXPECT_EQ(m.Now(), 7 * kTicksPerMs);
  EXPECT_FALSE(m.RunUntil([] { return ticks < 0; }, 5 * kTicksPerMs));
  EXPECT_EQ(m.Now(), 12 * kTicksPerMs);
  EXPECT_EQ(ticks, 12);
  KeCancelTimer(&t);
  // With nothing scheduled the clock still reaches the limit.
  EXPECT_FALSE(m.RunUntil([] { return false; }, 3 * kTicksPerMs));
  EXPECT_EQ(m.Now(), 15 * kTicksPerMs);
}

TEST_F(MachineTest, ShutdownRunsHooksInReverseThenReportsStuckThreads) {
  static KEVENT never;
  std::vector<std::string> order;
  std::vector<std::string> problems;
  {
    Machine m;
    m.AddTeardown([&](std::vector<std::string>&) { order.push_back("first added"); });
    m.AddTeardown([&](std::vector<std::string>& p) {
      order.push_back("last added");
      p.push_back("device still plugged in");
    });
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    plat::NameObject(&never, "never");
    HANDLE h;
    PsCreateSystemThread(
        &h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
        [](PVOID) { KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr); }, nullptr);
    ZwClose(h);
    m.RunFor(kTicksPerMs);
    problems = m.Shutdown();
    EXPECT_TRUE(m.IsShutDown());
    EXPECT_TRUE(m.Shutdown().empty());  // once only
  }
  EXPECT_EQ(order, (std::vector<std::string>{"last added", "first added"}));
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_EQ(problems[0], "device still plugged in");
  EXPECT_NE(problems[1].find("system thread 1' did not finish by shutdown: waits on notification event \"never\""),
            std::string::npos)
      << problems[1];
}

TEST_F(MachineTest, ShutdownLetsRunnableThreadsFinishFirst) {
  Machine m;
  static KEVENT go;
  KeInitializeEvent(&go, NotificationEvent, FALSE);
  HANDLE h;
  PsCreateSystemThread(
      &h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
      [](PVOID) { KeWaitForSingleObject(&go, Executive, KernelMode, FALSE, nullptr); }, nullptr);
  ZwClose(h);
  KeSetEvent(&go, 0, FALSE);
  EXPECT_EQ(m.Shutdown(), std::vector<std::string>{});
}

void LeakTimerResolution() {
  Machine m;
  ExSetTimerResolution(10000, TRUE);
}

TEST_F(MachineTest, DestructorFailsOnTeardownProblems) {
  EXPECT_DEATH(LeakTimerResolution(), "\\[teardown\\]: the machine shut down with 1 problem\\(s\\):\n  ExSetTimerResolution");
}

void CustomHandler(const std::string& report) {
  std::fprintf(stderr, "custom handler saw: %s\n", report.c_str());
  std::abort();
}

void FailWithCustomHandler() {
  Machine::SetFailureHandler(CustomHandler);
  Machine m;
  m.Fail("example rule", "something went wrong");
}

TEST_F(MachineTest, FailureHandlerReceivesTheReport) {
  EXPECT_DEATH(FailWithCustomHandler(),
               "custom handler saw: kt540 machine failure \\[example rule\\]: something went wrong\n"
               "  context: 'caller' at PASSIVE_LEVEL\n  virtual time: 0.0000 ms, seed 1");
}

TEST_F(MachineTest, SchedulerModeComesFromTheEnvironment) {
  const char* saved = std::getenv("KT540_SCHED");
  std::string keep = saved ? saved : "";
  setenv("KT540_SCHED", "free", 1);
  EXPECT_EQ(MachineConfig::DefaultSchedMode(), plat::SchedMode::Free);
  setenv("KT540_SCHED", "deterministic", 1);
  EXPECT_EQ(MachineConfig::DefaultSchedMode(), plat::SchedMode::Deterministic);
  if (saved)
    setenv("KT540_SCHED", keep.c_str(), 1);
  else
    unsetenv("KT540_SCHED");
}

TEST_F(MachineTest, DeterministicModeRecordsEveryDecision) {
  MachineConfig config;
  config.mode = plat::SchedMode::Deterministic;
  Machine m(config);
  uint64_t before = m.scheduler().Decisions();
  LONG v = 0;
  InterlockedIncrement(&v);
  InterlockedExchange(&v, 5);
  EXPECT_EQ(m.scheduler().Decisions(), before + 2);
  std::vector<std::string> recent = m.scheduler().RecentDecisions();
  ASSERT_FALSE(recent.empty());
  EXPECT_EQ(recent.back(), "0.0000 ms caller (InterlockedExchange)");
}

// The schedule hash is FNV-1a over each decision's chosen id (four bytes, low
// first; a DPC of CPU n is -1 - n) and then the FNV-1a hash of its reason:
// recomputed here from the decision log, with DPC picks on both CPUs and the
// caller's own between them.
TEST_F(MachineTest, ScheduleHashFoldsEachLoggedDecision) {
  MachineConfig config;
  config.mode = plat::SchedMode::Deterministic;
  config.cpus = 2;
  Machine m(config);
  struct Dpc {
    KDPC dpc;
    static VOID Run(PKDPC, PVOID, PVOID, PVOID) {}
  } dpcs[3];
  for (int i = 0; i < 3; ++i) {
    KeInitializeDpc(&dpcs[i].dpc, Dpc::Run, nullptr);
    KeSetTargetProcessorDpc(&dpcs[i].dpc, (CCHAR)(i % 2));
    KeInsertQueueDpc(&dpcs[i].dpc, nullptr, nullptr);
  }
  LONG v = 0;
  InterlockedIncrement(&v);
  m.RunFor(kTicksPerMs);
  ASSERT_LE(m.scheduler().Decisions(), 32u) << "the log holds the last 32 decisions only";

  auto fnv = [](uint64_t h, uint64_t byte) { return (h ^ byte) * 1099511628211ull; };
  uint64_t expected = 1469598103934665603ull;
  bool sawCpu[2] = {false, false};
  for (const std::string& entry : m.scheduler().RecentDecisions()) {
    const size_t open = entry.rfind(" (");
    const size_t whoAt = entry.find(" ms ") + 4;
    ASSERT_NE(open, std::string::npos) << entry;
    const std::string who = entry.substr(whoAt, open - whoAt);
    const std::string why = entry.substr(open + 2, entry.size() - open - 3);
    int chosen = 0;
    if (who.rfind("DPC of CPU ", 0) == 0) {
      const int cpu = std::stoi(who.substr(11));
      sawCpu[cpu] = true;
      chosen = -1 - cpu;
    } else {
      ASSERT_EQ(who, "caller") << entry;
    }
    for (int i = 0; i < 4; ++i) expected = fnv(expected, ((uint32_t)chosen >> (8 * i)) & 0xFF);
    uint64_t whyHash = 1469598103934665603ull;
    for (unsigned char c : why) whyHash = fnv(whyHash, c);
    expected = fnv(expected, whyHash);
  }
  EXPECT_TRUE(sawCpu[0] && sawCpu[1]);
  EXPECT_EQ(m.scheduler().ScheduleHash(), expected);
}

}  // namespace
