// CTickTimer: slots, arming and cancelling, the 2 ms period, destruction and
// unregistration racing the DPC.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "driver_fixture.h"
#include "pool.h"

namespace {

using plat::kTicksPerMs;
using plat::kTicksPerUs;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct Client {
  std::vector<int64_t> calls;  // interrupt times of the calls
  KIRQL irql = PASSIVE_LEVEL;
  bool argumentsZero = true;
  static VOID Tick(PVOID context, PVOID a, PVOID b) {
    auto* client = static_cast<Client*>(context);
    client->calls.push_back(static_cast<int64_t>(KeQueryInterruptTime()));
    client->irql = KeGetCurrentIrql();
    client->argumentsZero = client->argumentsZero && a == nullptr && b == nullptr;
  }
  TickClient Record() { return TickClient{0xFFFFFFFF, this, &Client::Tick}; }
};

class TickTimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    timer = CTickTimer::Create();
    ASSERT_NE(timer, nullptr);
    start = machine.Now();
  }
  void TearDown() override {
    delete timer;
    EXPECT_THAT(machine.Shutdown(), IsEmpty());
  }
  int64_t Ms(int64_t at) { return start + at * kTicksPerMs; }
  plat::Machine machine;
  CTickTimer* timer = nullptr;
  int64_t start = 0;
};

TEST_F(TickTimerTest, SixSlotsLowestFreeFirst) {
  Client clients[7];
  for (ULONG i = 0; i < 6; ++i) {
    ULONG slot = 99;
    TickClient record = clients[i].Record();
    EXPECT_EQ(timer->RegisterClient(&record, &slot), STATUS_SUCCESS);
    EXPECT_EQ(slot, i);
  }
  ULONG slot = 99;
  TickClient seventh = clients[6].Record();
  EXPECT_EQ(timer->RegisterClient(&seventh, &slot), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(slot, 99u);
  EXPECT_EQ(timer->UnregisterClient(2), STATUS_SUCCESS);
  EXPECT_EQ(timer->RegisterClient(&seventh, &slot), STATUS_SUCCESS);
  EXPECT_EQ(slot, 2u);
  EXPECT_EQ(timer->ClientCount(), 6u);
  for (ULONG i = 0; i < 6; ++i) EXPECT_EQ(timer->UnregisterClient(i), STATUS_SUCCESS);
}

struct UnregisterCase {
  const char* name;
  ULONG registered;  // clients registered first (slots 0..n-1)
  std::vector<ULONG> unregister;
  std::vector<NTSTATUS> results;
};

class UnregisterTest : public TickTimerTest, public ::testing::WithParamInterface<UnregisterCase> {};

TEST_P(UnregisterTest, RefusesFreeAndOutOfRangeSlots) {
  Client client;
  TickClient record = client.Record();
  for (ULONG i = 0; i < GetParam().registered; ++i) {
    ULONG slot;
    ASSERT_EQ(timer->RegisterClient(&record, &slot), STATUS_SUCCESS);
  }
  std::vector<NTSTATUS> results;
  for (ULONG index : GetParam().unregister) results.push_back(timer->UnregisterClient(index));
  EXPECT_EQ(results, GetParam().results);
  for (ULONG i = 0; i < TICK_CLIENT_SLOTS; ++i) timer->UnregisterClient(i);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnregisterTest,
    ::testing::Values(UnregisterCase{"IndexSix", 6, {6}, {STATUS_INVALID_PARAMETER}},
                      UnregisterCase{"LargeIndex", 1, {0xFFFFFFFF}, {STATUS_INVALID_PARAMETER}},
                      UnregisterCase{"Twice", 2, {1, 1}, {STATUS_SUCCESS, STATUS_INVALID_PARAMETER}},
                      UnregisterCase{"NeverRegistered", 1, {3}, {STATUS_INVALID_PARAMETER}},
                      UnregisterCase{"Empty", 0, {0}, {STATUS_INVALID_PARAMETER}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TickTimerTest, CallsEveryClientEveryTwoMillisecondsAtDispatchLevel) {
  Client a, b;
  ULONG slotA, slotB;
  TickClient ra = a.Record(), rb = b.Record();
  ASSERT_EQ(timer->RegisterClient(&ra, &slotA), STATUS_SUCCESS);
  ASSERT_EQ(timer->RegisterClient(&rb, &slotB), STATUS_SUCCESS);
  machine.RunFor(10 * kTicksPerMs + kTicksPerUs);
  EXPECT_THAT(a.calls, ElementsAre(Ms(2), Ms(4), Ms(6), Ms(8), Ms(10)));
  EXPECT_EQ(b.calls, a.calls);
  EXPECT_EQ(a.irql, DISPATCH_LEVEL);
  EXPECT_TRUE(a.argumentsZero);
  timer->UnregisterClient(slotA);
  timer->UnregisterClient(slotB);
}

TEST_F(TickTimerTest, ArmedAtTheFirstRegistrationOnly) {
  Client a, b;
  ULONG slotA, slotB;
  TickClient ra = a.Record(), rb = b.Record();
  ASSERT_EQ(timer->RegisterClient(&ra, &slotA), STATUS_SUCCESS);
  machine.RunFor(1 * kTicksPerMs);
  ASSERT_EQ(timer->RegisterClient(&rb, &slotB), STATUS_SUCCESS);
  machine.RunFor(1 * kTicksPerMs + kTicksPerUs);
  // The second registration did not restart the period.
  EXPECT_THAT(a.calls, ElementsAre(Ms(2)));
  EXPECT_THAT(b.calls, ElementsAre(Ms(2)));
  timer->UnregisterClient(slotA);
  timer->UnregisterClient(slotB);
}

TEST_F(TickTimerTest, CancelledAtZeroClientsAndArmedAgain) {
  Client a;
  ULONG slot;
  TickClient ra = a.Record();
  ASSERT_EQ(timer->RegisterClient(&ra, &slot), STATUS_SUCCESS);
  machine.RunFor(3 * kTicksPerMs);
  ASSERT_EQ(timer->UnregisterClient(slot), STATUS_SUCCESS);
  machine.RunFor(10 * kTicksPerMs);
  EXPECT_THAT(a.calls, ElementsAre(Ms(2)));
  ASSERT_EQ(timer->RegisterClient(&ra, &slot), STATUS_SUCCESS);
  machine.RunFor(2 * kTicksPerMs + kTicksPerUs);
  EXPECT_THAT(a.calls, ElementsAre(Ms(2), Ms(15)));
  timer->UnregisterClient(slot);
}

TEST_F(TickTimerTest, ANullCallbackIsRefused) {
  TickClient record{0xFFFFFFFF, nullptr, nullptr};
  ULONG slot = 7;
  EXPECT_EQ(timer->RegisterClient(&record, &slot), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(timer->ClientCount(), 0u);
}

TEST(TickTimerLifeTest, DestroyingWithAClientCancelsTheTimer) {
  plat::Machine machine;
  CTickTimer* timer = CTickTimer::Create();
  ASSERT_NE(timer, nullptr);
  Client a;
  ULONG slot;
  TickClient ra = a.Record();
  ASSERT_EQ(timer->RegisterClient(&ra, &slot), STATUS_SUCCESS);
  machine.RunFor(3 * kTicksPerMs);
  delete timer;
  machine.RunFor(10 * kTicksPerMs);
  EXPECT_EQ(a.calls.size(), 1u);
  EXPECT_EQ(machine.pool().Stats(MakeTag("TIME")).liveBlocks, 0u);
  // The resolution request is withdrawn and the timer no longer set.
  EXPECT_THAT(machine.Shutdown(), IsEmpty());
}

TEST(TickTimerLifeTest, APoolFailureGivesNoTimerAndNoResolutionRequest) {
  plat::Machine machine;
  machine.faults().FailTag(MakeTag("TIME"), 1);
  EXPECT_EQ(CTickTimer::Create(), nullptr);
  EXPECT_THAT(machine.Shutdown(), IsEmpty());
}

}  // namespace
