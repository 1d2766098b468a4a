// The effect objects' common head and factories: the interfaces an object
// answers, its life by reference count, the hand-out and registration steps,
// and the factories' gates.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "driver_fixture.h"
#include "effectfactories.h"
#include "effect_fakes.h"

namespace {

using effect_fakes::RecordingMiniport;
using kttest::DriverMachine;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr ULONG kTestTag = MakeTag("TEFX");

// The smallest effect: the head and nothing of its own.
class CTestEffect : public CEffectBase {
 public:
  static constexpr ULONG kPoolTag = kTestTag;
  explicit CTestEffect(PUNKNOWN outer) : CEffectBase(outer) {}
};

class EffectTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(dm.AddDeviceOnly(), STATUS_SUCCESS); }
  void TearDown() override {
    EXPECT_EQ(Live(kTestTag), 0u);
    EXPECT_THAT(dm.Finish(), IsEmpty());
  }
  size_t Live(ULONG tag) { return dm.machine().pool().Stats(tag).liveBlocks; }
  void Store(std::u16string_view name, ULONG value) {
    std::vector<UCHAR> bytes(4);
    std::memcpy(bytes.data(), &value, 4);
    ASSERT_TRUE(dm.machine().registry().SetBinary(dm.node().driverKey + u"\\Settings", name, bytes));
  }
  // The common factory steps, as every effect class's factory runs them.
  NTSTATUS Create(IAudioEffect** out, IMiniportPrivate* miniport, const EffectRegistration& registration) {
    CTestEffect* object = NewEffectObject<CTestEffect>(nullptr);
    if (!object) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = HandOutEffect(object, out);
    if (NT_SUCCESS(status)) RegisterEffect(miniport, *out, registration);
    return status;
  }
  DriverMachine dm;
};

TEST_F(EffectTest, AnObjectAnswersItsTwoInterfacesWithItsStartAndNothingElse) {
  IAudioEffect* effect = nullptr;
  ASSERT_EQ(Create(&effect, nullptr, {-1, {-1, -1}}), STATUS_SUCCESS);
  ASSERT_NE(effect, nullptr);
  EXPECT_EQ(Live(kTestTag), 1u);

  PVOID answer = nullptr;
  EXPECT_EQ(effect->QueryInterface(IID_IUnknown, &answer), STATUS_SUCCESS);
  EXPECT_EQ(answer, effect);
  static_cast<IUnknown*>(answer)->Release();
  EXPECT_EQ(effect->QueryInterface(IID_IAudioEffect, &answer), STATUS_SUCCESS);
  EXPECT_EQ(answer, effect);
  static_cast<IUnknown*>(answer)->Release();
  answer = effect;
  EXPECT_EQ(effect->QueryInterface(IID_IMiniportPrivate, &answer), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(answer, nullptr);

  // Slots the class does not provide do nothing and say so.
  LONG left = 1, right = 2;
  UCHAR record[16] = {};
  EXPECT_EQ(effect->SetParameters(record, sizeof(record)), STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(effect->SetChannelValues(&left, &right, 8), STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(effect->GetParameters(record, sizeof(record)), STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(effect->Process(record, 4), STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(effect->Reset(), STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(left, 1);
  EXPECT_EQ(right, 2);

  // The factory's reference is the last: its release frees the block.
  EXPECT_EQ(effect->Release(), 0u);
  EXPECT_EQ(Live(kTestTag), 0u);
}

TEST_F(EffectTest, AnExhaustedPoolFailsCreationAndLeavesTheOutPointer) {
  dm.machine().faults().FailTag(kTestTag);
  IAudioEffect* sentinel = reinterpret_cast<IAudioEffect*>(0x1234);
  IAudioEffect* effect = sentinel;
  RecordingMiniport miniport;
  EXPECT_EQ(Create(&effect, &miniport, kSpeakerGainRegistration), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(effect, sentinel);
  EXPECT_THAT(miniport.calls, IsEmpty());
  dm.machine().faults().Clear();
}

TEST_F(EffectTest, RegistrationGoesByIdentifierFirstThenEveryLineAndEachHolderKeepsItsReference) {
  using Call = RecordingMiniport::Call;
  struct Case {
    const char* name;
    EffectRegistration registration;
    std::vector<Call> calls;
  };
  const Case cases[] = {
      {"speaker gain", kSpeakerGainRegistration, {{3, TRUE}, {19, FALSE}, {8, FALSE}}},
      {"echo canceller", kEchoCancelRegistration, {{100, TRUE}, {22, FALSE}}},
      {"array microphone", kArrayMicRegistration, {{103, TRUE}, {22, FALSE}}},
      {"speaker manager", kSpeakerManagerRegistration, {{36, TRUE}}},
      {"upmix", kUpmixRegistration, {{38, TRUE}}},
      {"microphone", kMicEffectRegistration, {{24, TRUE}}},
      {"microphone with monitor", kMicEffectMonitorRegistration, {{22, FALSE}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingMiniport miniport;
    miniport.refusedLine = 22;  // a line the filter lacks: ignored
    IAudioEffect* effect = nullptr;
    ASSERT_EQ(Create(&effect, &miniport, c.registration), STATUS_SUCCESS);
    EXPECT_EQ(miniport.calls, c.calls);
    // The caller's reference and the holders' are independent: the object
    // lives until the last of them lets go.
    effect->Release();
    EXPECT_EQ(Live(kTestTag), miniport.held.empty() ? 0u : 1u);
  }
}

TEST_F(EffectTest, SettingsSwitchesOffMeanNoEffect) {
  IAudioEffect* const sentinel = reinterpret_cast<IAudioEffect*>(0x9ABC);
  PDEVICE_OBJECT device = dm.Fdo();
  // "KaraokeSupport" missing or 0: no microphone effect.
  IAudioEffect* mic = sentinel;
  EXPECT_EQ(CreateMicEffect(&mic, nullptr, device, nullptr, nullptr, nullptr), STATUS_NOT_SUPPORTED);
  Store(u"KaraokeSupport", 0);
  EXPECT_EQ(CreateMicEffect(&mic, nullptr, device, nullptr, nullptr, nullptr), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(mic, sentinel);
  // All three virtual-mixer switches 0, or no array at all.
  Store(u"VmRecord", 0);
  IAudioEffect* slots[kVirtualMixerInstances] = {sentinel, sentinel, sentinel};
  EXPECT_EQ(CreateVirtualMixerEffects(slots, device, nullptr, WAVEFORMATEXTENSIBLE{}), STATUS_NOT_SUPPORTED);
  EXPECT_THAT(slots, ElementsAre(sentinel, sentinel, sentinel));
  EXPECT_EQ(CreateVirtualMixerEffects(nullptr, device, nullptr, WAVEFORMATEXTENSIBLE{}), STATUS_NOT_SUPPORTED);
}

}  // namespace
