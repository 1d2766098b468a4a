// AC-3 pass-through as a player does it: IEC 61937 bursts written to the
// non-PCM pin of "AA_Wave" on a device with an S/PDIF output leave that
// output byte for byte, one such pin at a time; a pause in the middle and
// the device pulled out while it plays both end cleanly.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ksclient.h"
#include "machine.h"
#include "pnpmgr.h"
#include "scheduler.h"
#include "session.h"
#include "sim/audio.h"
#include "sim/families/chip_device.h"
#include "spdif_machine.h"

namespace {

constexpr int64_t kMs = plat::kTicksPerMs;
constexpr size_t kBurstBytes = 6144;  // one AC-3 frame of 1536 samples on the line

KSDATAFORMAT_WAVEFORMATEX Ac3Format() {
  return SpdifMachine::StereoFormat(KSDATAFORMAT_SUBTYPE_IEC61937_DOLBY_DIGITAL, WAVE_FORMAT_DOLBY_AC3_SPDIF);
}

// Bursts as an S/PDIF muxer lays them out: preamble Pa Pb, Pc (AC-3, burst
// number in bits 13..15), Pd (payload bits), a payload that differs from
// burst to burst, zeros to the burst's end.
std::vector<uint8_t> Bursts(size_t count) {
  std::vector<uint8_t> out(count * kBurstBytes, 0);
  uint32_t state = 12345;
  for (size_t b = 0; b < count; ++b) {
    uint8_t* p = out.data() + b * kBurstBytes;
    const uint16_t payload = 1536;
    const uint16_t words[4] = {0xF872, 0x4E1F, uint16_t(0x0001 | ((b & 7) << 13)), uint16_t(payload * 8)};
    for (int i = 0; i < 4; ++i) p[2 * i] = uint8_t(words[i]), p[2 * i + 1] = uint8_t(words[i] >> 8);
    for (size_t i = 0; i < payload; ++i) {
      state = state * 1103515245u + 12345u;
      p[8 + i] = uint8_t(state >> 16);
    }
  }
  return out;
}

bool DeviceGone(NTSTATUS s) {
  return s == STATUS_DEVICE_NOT_CONNECTED || s == STATUS_DELETE_PENDING || s == STATUS_NO_SUCH_DEVICE ||
         s == STATUS_DEVICE_REMOVED || s == STATUS_INVALID_DEVICE_STATE;
}

// A family E multichannel chip with its S/PDIF output on.
class PassThrough : public SpdifMachine {
 public:
  explicit PassThrough(int64_t unplugAtMs = -1) : SpdifMachine("7310", unplugAtMs) {}
  ~PassThrough() { Close(&pin_); }

  // The pin whose data ranges have AC-3 over S/PDIF, as a player looks for it.
  NTSTATUS Open(HANDLE* pin) {
    const KSDATAFORMAT_WAVEFORMATEX format = Ac3Format();
    *pin = nullptr;
    for (ULONG p = 0; p < 8; ++p) {
      std::vector<uint8_t> answer;
      if (!NT_SUCCESS(plat::ks::GetMultipleItem(wave_, KSPROPSETID_Pin, KSPROPERTY_PIN_DATARANGES, &p, &answer)) ||
          answer.size() < sizeof(KSMULTIPLE_ITEM))
        continue;
      KSMULTIPLE_ITEM list;
      std::memcpy(&list, answer.data(), sizeof list);
      size_t at = sizeof list;
      for (ULONG r = 0; r < list.Count && at + sizeof(KSDATARANGE) <= answer.size(); ++r) {
        KSDATARANGE range;
        std::memcpy(&range, answer.data() + at, sizeof range);
        if (range.FormatSize < sizeof range) break;
        if (IsEqualGUIDAligned(range.SubFormat, KSDATAFORMAT_SUBTYPE_IEC61937_DOLBY_DIGITAL))
          return plat::ks::CreatePin(wave_, p, &format.DataFormat, pin);
        at += (range.FormatSize + 7) & ~size_t(7);
      }
    }
    return STATUS_NOT_FOUND;
  }
  void Close(HANDLE* pin) {
    if (!*pin) return;
    plat::ks::SetState(*pin, KSSTATE_STOP);
    for (int i = 0; i < 200 && Pending(); ++i) machine().RunFor(kMs);
    plat::ks::CloseHandle(*pin);
    *pin = nullptr;
  }
  bool Pending() const {
    for (const auto& r : requests_)
      if (!r.Done()) return true;
    return false;
  }

  // Streams `data` in 10 ms requests, four in flight, then lets the device
  // play what the pin and its ring hold. Statuses that are neither success
  // nor "gone" are kept in `unclear`.
  void Stream(HANDLE pin, const std::vector<uint8_t>& data, size_t from = 0, size_t to = SIZE_MAX) {
    constexpr size_t kChunk = 1920;
    size_t at = from;
    const size_t end = std::min(to, data.size());
    while (at < end || Pending()) {
      for (auto& r : requests_) {
        if (!r.Done()) continue;
        if (!NT_SUCCESS(r.Status()) && !DeviceGone(r.Status())) unclear.push_back(r.Status());
        if (at >= end) continue;
        const ULONG n = ULONG(std::min(kChunk, end - at));
        NTSTATUS s = r.Write(pin, data.data() + at, n);
        if (s != STATUS_PENDING && !NT_SUCCESS(s) && !DeviceGone(s)) unclear.push_back(s);
        at += n;
      }
      machine().RunFor(kMs);
    }
    machine().RunFor(300 * kMs);
  }

  HANDLE pin_ = nullptr;
  std::vector<NTSTATUS> unclear;

 private:
  std::array<plat::ks::StreamRequest, 4> requests_;
};

// Where `needle` first occurs in `hay`, or npos.
size_t Find(const std::vector<uint8_t>& hay, const uint8_t* needle, size_t n) {
  if (hay.size() < n) return std::string::npos;
  for (size_t i = 0; i + n <= hay.size(); i += 4)
    if (std::memcmp(hay.data() + i, needle, n) == 0) return i;
  return std::string::npos;
}

TEST(PassThrough, BurstsLeaveTheSpdifOutputByteForByteAndOnePinAtATime) {
  PassThrough t;
  const std::vector<uint8_t> bursts = Bursts(24);  // 0.77 s
  ASSERT_EQ(t.Open(&t.pin_), STATUS_SUCCESS);
  HANDLE second = nullptr;
  EXPECT_FALSE(NT_SUCCESS(t.Open(&second))) << "a second pass-through pin while one exists";
  ASSERT_EQ(plat::ks::SetState(t.pin_, KSSTATE_RUN), STATUS_SUCCESS);
  t.machine().RunFor(20 * kMs);
  EXPECT_EQ(t.chip().State()["spdif.nonaudio"], 1) << "the driver marks the line's data non-audio";
  t.Stream(t.pin_, bursts);
  EXPECT_EQ(t.unclear, std::vector<NTSTATUS>{});
  const size_t at = Find(t.line(), bursts.data(), 64);
  ASSERT_NE(at, std::string::npos) << "no burst on the line (" << t.line().size() << " bytes)";
  ASSERT_LE(at + bursts.size(), t.line().size());
  EXPECT_EQ(std::memcmp(t.line().data() + at, bursts.data(), bursts.size()), 0) << "the bursts as they were sent";
  t.Close(&t.pin_);
  EXPECT_EQ(t.Open(&second), STATUS_SUCCESS) << "the pin is free again once the first is closed";
  t.Close(&second);
}

// A pause in the middle: the stream runs on from where the application
// continues, and every burst the line carries afterwards is a whole one.
TEST(PassThrough, APauseInTheMiddleResumesWithWholeBursts) {
  PassThrough t;
  const std::vector<uint8_t> bursts = Bursts(16);
  ASSERT_EQ(t.Open(&t.pin_), STATUS_SUCCESS);
  ASSERT_EQ(plat::ks::SetState(t.pin_, KSSTATE_RUN), STATUS_SUCCESS);
  t.Stream(t.pin_, bursts, 0, 8 * kBurstBytes);
  ASSERT_EQ(plat::ks::SetState(t.pin_, KSSTATE_PAUSE), STATUS_SUCCESS);
  t.machine().RunFor(50 * kMs);
  const size_t before = t.line().size();
  ASSERT_EQ(plat::ks::SetState(t.pin_, KSSTATE_RUN), STATUS_SUCCESS);
  t.Stream(t.pin_, bursts, 8 * kBurstBytes);
  EXPECT_EQ(t.unclear, std::vector<NTSTATUS>{});
  ASSERT_GT(t.line().size(), before);
  const std::vector<uint8_t> after(t.line().begin() + long(before), t.line().end());
  size_t whole = 0;
  for (size_t b = 8; b < 16; ++b)
    if (Find(after, bursts.data() + b * kBurstBytes, kBurstBytes) != std::string::npos) ++whole;
  EXPECT_EQ(whole, 8u) << "the second half's bursts, each whole";
}

// The device pulled out while the bursts play: every call answers success
// or "gone", and the machine ends with nothing left behind.
TEST(PassThrough, ASurpriseRemovalWhilePlayingEndsCleanly) {
  for (int64_t unplugMs : {300, 600}) {  // the bursts play from about 100 ms to 900 ms
    SCOPED_TRACE("unplug at " + std::to_string(unplugMs) + " ms");
    PassThrough t(unplugMs);
    const std::vector<uint8_t> bursts = Bursts(24);
    ASSERT_EQ(t.Open(&t.pin_), STATUS_SUCCESS);
    const NTSTATUS run = plat::ks::SetState(t.pin_, KSSTATE_RUN);
    EXPECT_TRUE(NT_SUCCESS(run) || DeviceGone(run));
    t.Stream(t.pin_, bursts);
    EXPECT_EQ(t.unclear, std::vector<NTSTATUS>{});
    EXPECT_LT(t.line().size(), bursts.size()) << "the line ended with the device";
  }
}

}  // namespace
