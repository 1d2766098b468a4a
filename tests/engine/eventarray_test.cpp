// The engine's three notification events.
#include <gtest/gtest.h>

#include <cstdint>

#include "alignednew.h"
#include "eventarray.h"
#include "faults.h"
#include "machine.h"
#include "pool.h"

namespace {

// One Machine must outlive the array, because its pool holds the events: the live block count
// under the engine's tag goes from three after creation back to 0 after FreeEventArray.
TEST(EventArray, CreatedSignalledAsNotificationEvents) {
  plat::Machine m;
  EngineEventArray array;
  ClearEventArray(&array);
  for (PKEVENT e : array.Events) EXPECT_EQ(e, nullptr);
  ASSERT_TRUE(CreateEventArray(&array));
  EXPECT_EQ(m.pool().Stats(kEnginePoolTag).liveBlocks, 3u);
  for (ULONG i = 0; i < kEngineEventCount; ++i) {
    ASSERT_NE(array.Events[i], nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(array.Events[i]) % 16, 0u);
    EXPECT_NE(KeReadStateEvent(array.Events[i]), 0) << i;
    // A notification event stays signalled for every waiter.
    EXPECT_EQ(WaitEventArrayEntry(&array, i), STATUS_SUCCESS);
    EXPECT_EQ(WaitEventArrayEntry(&array, i), STATUS_SUCCESS);
  }
  // Entry 1 is cleared while entry 0 is read as well, which shows that each index reaches its own
  // event.
  ClearEngineEvent(&array, 1);
  EXPECT_EQ(KeReadStateEvent(array.Events[1]), 0);
  EXPECT_NE(KeReadStateEvent(array.Events[0]), 0);
  SetEngineEvent(&array, 1);
  EXPECT_NE(KeReadStateEvent(array.Events[1]), 0);

  FreeEventArray(&array);
  for (PKEVENT e : array.Events) EXPECT_EQ(e, nullptr);
  EXPECT_EQ(m.pool().Stats(kEnginePoolTag).liveBlocks, 0u);
  EXPECT_TRUE(m.Shutdown().empty());
}

// A failure keeps what was made, for the engine's destructor to free.
TEST(EventArray, FailureStopsAtTheFailedEvent) {
  for (uint64_t failing = 1; failing <= kEngineEventCount; ++failing) {
    plat::Machine m;
    EngineEventArray array;
    ClearEventArray(&array);
    m.faults().FailNth(plat::FaultKind::Pool, failing);
    EXPECT_FALSE(CreateEventArray(&array)) << failing;
    for (ULONG i = 0; i < kEngineEventCount; ++i) {
      // Events are made in index order and creation stops at the first failure. With failing = 2,
      // event 0 exists (1 < 2), and events 1 and 2 stay null.
      EXPECT_EQ(array.Events[i] != nullptr, i + 1 < failing) << "event " << i << ", failing " << failing;
    }
    FreeEventArray(&array);
    // The first call left every entry null, so this one finds nothing to free.
    FreeEventArray(&array);  // harmless a second time
    std::vector<std::string> problems = m.Shutdown();
    // The message operand is evaluated only when the check fails, so front() is never called on an
    // empty list.
    EXPECT_TRUE(problems.empty()) << problems.front();
  }
}

}  // namespace
