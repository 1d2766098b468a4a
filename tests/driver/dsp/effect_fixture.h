// What the capture effects' tests share: a machine with the device added,
// the recording miniport the factories register with, and the effect under
// test, given back at the end with none of its pool blocks left.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "driver_fixture.h"
#include "effect_fakes.h"
#include "faults.h"

namespace effect_fakes {

class CaptureEffectTest : public ::testing::Test {
 protected:
  // `tags`: the pool tags of the effect's own blocks.
  explicit CaptureEffectTest(std::initializer_list<ULONG> tags) : tags_(tags) {}

  void SetUp() override { ASSERT_EQ(dm.AddDeviceOnly(), STATUS_SUCCESS); }
  void TearDown() override {
    if (effect) effect->Release();
    effect = nullptr;
    miniport.ReleaseHeld();
    ExpectNoBlocksLeft();
    EXPECT_THAT(dm.Finish(), ::testing::IsEmpty());
  }
  void ExpectNoBlocksLeft() {
    for (ULONG tag : tags_) EXPECT_EQ(dm.machine().pool().Stats(tag).liveBlocks, 0u) << "tag " << std::hex << tag;
  }
  std::u16string Settings() { return dm.node().driverKey + u"\\Settings"; }

  // Every allocation of the factory `create(&out)`, failed in turn until it
  // makes fewer: the effect is made, or the factory fails leaving `out` as
  // it was, nothing registered and no block behind; `checkFailure(status)`
  // judges the status of each failure.
  template <class Create, class CheckFailure>
  void FailEachAllocationOfTheFactory(Create create, CheckFailure checkFailure) {
    IAudioEffect* const sentinel = reinterpret_cast<IAudioEffect*>(0x1234);
    plat::FaultInjector& faults = dm.machine().faults();
    for (uint64_t n = 1;; ++n) {
      SCOPED_TRACE(n);
      ASSERT_LT(n, 100u) << "the sweep does not end";
      const uint64_t before = faults.Injected(plat::FaultKind::Pool);
      faults.FailNth(plat::FaultKind::Pool, n);
      IAudioEffect* out = sentinel;
      const NTSTATUS status = create(&out);
      const bool injected = faults.Injected(plat::FaultKind::Pool) != before;
      faults.Clear();
      if (NT_SUCCESS(status)) {
        ASSERT_NE(out, sentinel);
        out->Release();
        miniport.ReleaseHeld();
        miniport.calls.clear();
        if (!injected) break;
        continue;
      }
      checkFailure(status);
      EXPECT_EQ(out, sentinel);
      EXPECT_THAT(miniport.calls, ::testing::IsEmpty());
      ExpectNoBlocksLeft();
    }
  }

  kttest::DriverMachine dm;
  RecordingMiniport miniport;
  IAudioEffect* effect = nullptr;

 private:
  std::vector<ULONG> tags_;
};

}  // namespace effect_fakes
