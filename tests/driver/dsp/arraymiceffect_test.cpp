// The array-microphone capture effect: its factory and "ARRAYTYPE", the
// switch record, the active rule, and the processor's one result on both
// channels while active.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "arraymiceffect.h"
#include "driver_fixture.h"
#include "effect_fakes.h"
#include "faults.h"

namespace {

using effect_fakes::RecordingMiniport;
using kttest::DriverMachine;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ArrayMicEffectTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(dm.AddDeviceOnly(), STATUS_SUCCESS); }
  void TearDown() override {
    if (effect) effect->Release();
    effect = nullptr;
    miniport.ReleaseHeld();
    EXPECT_EQ(dm.machine().pool().Stats(kArrayMicEffectTag).liveBlocks, 0u);
    EXPECT_THAT(dm.Finish(), IsEmpty());
  }
  std::u16string Settings() { return dm.node().driverKey + u"\\Settings"; }
  void Store(std::u16string_view name, ULONG value) {
    std::vector<UCHAR> bytes(4);
    std::memcpy(bytes.data(), &value, 4);
    ASSERT_TRUE(dm.machine().registry().SetBinary(Settings(), name, bytes));
  }
  CArrayMicEffect* Array() { return static_cast<CArrayMicEffect*>(static_cast<CEffectBase*>(effect)); }

  DriverMachine dm;
  RecordingMiniport miniport;
  IAudioEffect* effect = nullptr;
};

TEST_F(ArrayMicEffectTest, ArrayTypeOneSelectsTheEightKilohertzProcessingAndAnythingElseSixteen) {
  const struct {
    LONG stored;  // -1: missing
    ULONG type;
  } cases[] = {{-1, 2}, {0, 2}, {1, 4}, {2, 2}, {4, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    if (c.stored >= 0) Store(u"ARRAYTYPE", ULONG(c.stored));
    ASSERT_EQ(CreateArrayMicEffect(&effect, &miniport, dm.Fdo(), nullptr), STATUS_SUCCESS);
    EXPECT_EQ(Array()->ArrayType(), c.type);
    EXPECT_THAT(miniport.calls, ElementsAre(RecordingMiniport::Call{103, TRUE}, RecordingMiniport::Call{22, FALSE}));
    effect->Release();
    effect = nullptr;
    miniport.ReleaseHeld();
    miniport.calls.clear();
  }
}

TEST_F(ArrayMicEffectTest, TheSwitchAndTheSelectorMakeItActiveAndOnlyFourByteRecordsAreTaken) {
  Store(u"MICROPHONEARRAY", 1);
  ASSERT_EQ(CreateArrayMicEffect(&effect, &miniport, dm.Fdo(), nullptr), STATUS_SUCCESS);
  LONG value = 0;
  ASSERT_EQ(effect->GetParameters(&value, 4), STATUS_SUCCESS);
  EXPECT_EQ(value, 1);
  const struct {
    LONG selector, onOff;
    bool active;
  } steps[] = {{0, 1, false}, {4, 1, true}, {4, 0, false}, {3, 1, false}, {4, 1, true}};
  for (const auto& s : steps) {
    LONG selector = s.selector, onOff = s.onOff;
    ASSERT_EQ(effect->SetChannelValues(&selector, &selector, 22), STATUS_SUCCESS);
    ASSERT_EQ(effect->SetParameters(&onOff, 4), STATUS_SUCCESS);
    EXPECT_EQ(Array()->IsActive(), s.active) << s.selector << "/" << s.onOff;
  }
  UCHAR record[5] = {};
  for (ULONG size : {0u, 3u, 5u}) {
    EXPECT_EQ(effect->SetParameters(record, size), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(effect->GetParameters(record, size), STATUS_UNSUCCESSFUL);
  }
  EXPECT_EQ(effect->SetChannelValues(&value, &value, 21), STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(Array()->IsActive());
  const auto saved = dm.machine().registry().GetValue(Settings(), u"MICROPHONEARRAY");
  ASSERT_TRUE(saved);
  EXPECT_THAT(saved->data, ElementsAre(1, 0, 0, 0));
  // Active: the two microphones become one result on both channels.
  std::vector<SHORT> frames(2 * 960);
  for (size_t i = 0; i < 960; ++i) {
    frames[2 * i] = SHORT(3000 * ((i / 20) % 2 ? 1 : -1));
    frames[2 * i + 1] = SHORT(-1000);
  }
  EXPECT_EQ(effect->Process(frames.data(), 960), STATUS_SUCCESS);
  for (size_t i = 0; i < 960; ++i) ASSERT_EQ(frames[2 * i], frames[2 * i + 1]) << i;
}

// Every allocation of the factory, failed in turn: the effect is made, or
// the factory fails (not STATUS_NOT_SUPPORTED, which reads as "absent")
// with nothing left behind.
TEST_F(ArrayMicEffectTest, EveryAllocationFailureOfTheFactoryFailsIt) {
  IAudioEffect* const sentinel = reinterpret_cast<IAudioEffect*>(0x1234);
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    ASSERT_LT(n, 100u) << "the sweep does not end";
    const uint64_t before = dm.machine().faults().Injected(plat::FaultKind::Pool);
    dm.machine().faults().FailNth(plat::FaultKind::Pool, n);
    IAudioEffect* out = sentinel;
    const NTSTATUS status = CreateArrayMicEffect(&out, &miniport, dm.Fdo(), nullptr);
    const bool injected = dm.machine().faults().Injected(plat::FaultKind::Pool) != before;
    dm.machine().faults().Clear();
    if (NT_SUCCESS(status)) {
      out->Release();
      miniport.ReleaseHeld();
      miniport.calls.clear();
      if (!injected) break;
      continue;
    }
    EXPECT_NE(status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(out, sentinel);
    EXPECT_THAT(miniport.calls, IsEmpty());
    EXPECT_EQ(dm.machine().pool().Stats(kArrayMicEffectTag).liveBlocks, 0u);
  }
}

}  // namespace
