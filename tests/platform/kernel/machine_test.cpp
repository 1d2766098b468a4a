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

}  // namespace
