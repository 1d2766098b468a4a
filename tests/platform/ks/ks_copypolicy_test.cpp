// The application's copy policy of a render pin: by default the pin writes
// only up to the play position at each service; under PrefillBeforeRun it
// also fills the whole cyclic buffer as it goes to run, before the stream
// runs, with queued data first and silence after it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "ks_rig.h"

namespace kstest {
namespace {

constexpr int64_t kCopyPolicyMs = 10000;

TEST(KsCopyPolicyTest, PrefillWritesTheWholeBufferBeforeRun) {
  struct Case {
    const char* name;
    plat::portcls::RenderCopyPolicy policy;
    ULONG queuedBytes;
    uint64_t copied, silenced;  // when the pin has reached run, before any service
  };
  using plat::portcls::RenderCopyPolicy;
  const Case cases[] = {
      {"fill to the position", RenderCopyPolicy::FillToPosition, kBufferBytes, 0, 0},
      {"prefill with enough data", RenderCopyPolicy::PrefillBeforeRun, kBufferBytes + 64, kBufferBytes, 0},
      {"prefill with less data", RenderCopyPolicy::PrefillBeforeRun, 4000, 4000, kBufferBytes - 4000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    EXPECT_EQ(plat::portcls::GetRenderCopyPolicy(rig.machine), RenderCopyPolicy::FillToPosition);
    plat::portcls::SetRenderCopyPolicy(rig.machine, c.policy);
    HANDLE wave = rig.Open(u"Test_Wave");
    HANDLE pin = rig.Pin(wave, kRenderPin);
    ASSERT_EQ(plat::ks::SetState(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
    std::vector<uint8_t> data(c.queuedBytes, 0x5A);
    plat::ks::StreamRequest request;
    ASSERT_EQ(request.Write(pin, data.data(), c.queuedBytes), STATUS_PENDING);
    ASSERT_EQ(plat::ks::SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
    auto pins = plat::portcls::OpenPins(rig.machine);
    ASSERT_EQ(pins.size(), 1u);
    EXPECT_EQ(pins[0].statistics.bytesCopied, c.copied);
    EXPECT_EQ(pins[0].statistics.silenceBytes, c.silenced);
    EXPECT_EQ(pins[0].statistics.services, 0u);
    // Streaming goes on from there as usual.
    ASSERT_TRUE(rig.machine.RunUntil([&] { return request.Done(); }, 500 * kCopyPolicyMs));
    EXPECT_EQ(request.Status(), STATUS_SUCCESS);
    plat::ks::CloseHandle(pin);
    plat::ks::CloseHandle(wave);
    EXPECT_THAT(rig.Finish(), ::testing::IsEmpty());
  }
}

}  // namespace
}  // namespace kstest
