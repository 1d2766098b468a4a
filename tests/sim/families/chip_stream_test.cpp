// The chip-family models' isochronous endpoints, driven directly: each
// family takes the render packets its driver sends (one at a time or in a
// run) and counts wrong ones, and records packets of its capture rate;
// family A's recording rate switch; the master unit on the analog output.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "sim/families/chip_device.h"

namespace sim::families {
namespace {

ControlResult Send(DeviceModel& d, uint8_t type, uint8_t req, uint16_t value, uint16_t index, Bytes data = {}) {
  SetupPacket s{type, req, value, index, uint16_t(data.size())};
  return d.Control(s, data);
}
void Configure(DeviceModel& d) { ASSERT_FALSE(Send(d, 0x00, 0x09, 1, 0).stall); }
void SelectAlternate(DeviceModel& d, uint8_t iface, uint8_t alt) { ASSERT_FALSE(Send(d, 0x01, 0x0B, alt, iface).stall); }
bool SetRate(DeviceModel& d, uint8_t endpoint, uint32_t rate) {
  return !Send(d, 0x22, 0x01, 0x0100, endpoint, {uint8_t(rate), uint8_t(rate >> 8), uint8_t(rate >> 16)}).stall;
}

// The ten packet lengths of one 10 ms URB as the family's render stream
// builds it: nine of (rate / 1000) frames, the rest of the 10 ms in the last.
std::vector<size_t> StreamRenderUrb(uint32_t rate, size_t frameBytes) {
  std::vector<size_t> p(10, rate / 1000 * frameBytes);
  p[9] = rate / 100 * frameBytes - 9 * p[0];
  return p;
}

struct RenderCase {
  char family;
  const char* variant;
  uint8_t alternate;
  uint16_t channels;
  uint32_t rate;
  std::vector<size_t> urb;  // the packet lengths the host sends per URB
};

TEST(ChipRender, EveryFamilyTakesItsPacketSizes) {
  const RenderCase cases[] = {
      {'A', "F", 1, 8, 48000, std::vector<size_t>(10, 768)},
      {'A', "F", 1, 8, 44100, {704, 704, 704, 704, 704, 704, 704, 704, 704, 720}},
      {'A', "render-only", 1, 8, 48000, std::vector<size_t>(10, 768)},
      {'B', "", 1, 2, 48000, std::vector<size_t>(10, 192)},
      {'C', "223", 1, 2, 44100, {176, 176, 176, 176, 176, 176, 176, 176, 176, 180}},
      {'C', "219", 1, 2, 48000, std::vector<size_t>(10, 192)},
      {'C', "21C", 1, 2, 44100, {176, 176, 176, 176, 176, 176, 176, 176, 176, 180}},
      {'D', "", 1, 2, 44100, {176, 176, 176, 176, 176, 176, 176, 176, 176, 180}},
      {'D', "", 1, 2, 48000, std::vector<size_t>(10, 192)},
      {'E', "7310", 1, 8, 48000, std::vector<size_t>(10, 768)},
      {'E', "7310", 2, 2, 48000, std::vector<size_t>(10, 192)},
      {'E', "7310", 3, 4, 48000, std::vector<size_t>(10, 384)},
      {'E', "7310", 4, 6, 48000, std::vector<size_t>(10, 576)},
      {'E', "7305", 1, 2, 48000, std::vector<size_t>(10, 192)},
      {'F', "7611", 4, 6, 48000, std::vector<size_t>(10, 576)},
      {'G', "", 1, 2, 8000, std::vector<size_t>(10, 32)},
      {'G', "", 1, 2, 44100, {176, 176, 176, 176, 176, 176, 176, 176, 176, 180}},
  };
  for (const RenderCase& c : cases) {
    SCOPED_TRACE(std::string(1, c.family) + "/" + c.variant + " alt " + std::to_string(c.alternate) + " " +
                 std::to_string(c.rate));
    EXPECT_EQ(c.urb, StreamRenderUrb(c.rate, c.channels * 2u));
    auto d = CreateChipDevice(c.family, c.variant);
    ASSERT_NE(d, nullptr);
    auto sink = std::make_shared<CounterCheckSink>();
    d->SetRenderSink(sink);
    Configure(*d);
    SelectAlternate(*d, d->RenderInterface(), c.alternate);
    ASSERT_TRUE(SetRate(*d, ChipDevice::kRenderEndpoint, c.rate));
    CounterSource source;
    const PcmFormat f{c.rate, c.channels, 16};
    uint64_t frame = 500;
    for (int urb = 0; urb < 100; ++urb)
      for (size_t bytes : c.urb) {
        std::vector<uint8_t> packet(bytes);
        source.Read(f, packet);
        d->IsoOut(ChipDevice::kRenderEndpoint, frame++, packet);
      }
    const IsoCounters& k = d->renderEndpoint().counters();
    EXPECT_EQ(d->renderEndpoint().format(), f);
    EXPECT_EQ(k.frames, uint64_t(c.rate));  // one second
    EXPECT_EQ(k.offRatePackets + k.oddBytes + k.oversizePackets + k.gapFrames, 0u);
    EXPECT_EQ(sink->frames(), uint64_t(c.rate));
    EXPECT_EQ(sink->check().breaks(), 0u) << sink->check().Describe();
    ASSERT_GE(d->renderEndpoint().maxPacket(), *std::max_element(c.urb.begin(), c.urb.end()));

    // Wrong packets are flagged: one frame too many or too few, a part of a
    // frame, more than the endpoint's wMaxPacketSize.
    const size_t fb = c.channels * 2u, top = d->renderEndpoint().maxPacket();
    for (size_t bytes : {c.urb[9] + fb, c.urb[0] - fb, c.urb[0] + 1, top + fb})
      d->IsoOut(ChipDevice::kRenderEndpoint, frame++, std::vector<uint8_t>(bytes));
    EXPECT_EQ(k.offRatePackets, 3u);
    EXPECT_EQ(k.oddBytes, 1u);
    EXPECT_EQ(k.oversizePackets, 1u);
  }
}

// A model built on the chip that watches each OUT packet.
class WatchedChip : public ChipDevice {
 public:
  WatchedChip() : ChipDevice(*FindProfile('A', "F")) {}
  void IsoOut(uint8_t endpoint, uint64_t frame, std::span<const uint8_t> packet) override {
    heard.emplace_back(frame, packet.size());
    ChipDevice::IsoOut(endpoint, frame, packet);
  }
  std::vector<std::pair<uint64_t, size_t>> heard;
};

TEST(ChipRender, APacketRunPlaysAsItsPacketsAndAWatcherSeesEachOne) {
  const std::vector<uint32_t> sizes{704, 704, 704, 704, 704, 704, 704, 704, 704, 720};
  const PcmFormat f{44100, 8, 16};
  std::vector<uint8_t> data(std::accumulate(sizes.begin(), sizes.end(), size_t(0)));
  CounterSource source;
  source.Read(f, data);
  auto plain = CreateChipDevice('A', "F");
  WatchedChip watched;
  for (ChipDevice* d : {plain.get(), static_cast<ChipDevice*>(&watched)}) {
    SCOPED_TRACE(d == plain.get() ? "plain" : "watched");
    auto sink = std::make_shared<CounterCheckSink>();
    d->SetRenderSink(sink);
    d->IsoOutRun(ChipDevice::kRenderEndpoint, 90, data, sizes);  // not configured yet: dropped
    Configure(*d);
    SelectAlternate(*d, d->RenderInterface(), 1);
    ASSERT_TRUE(SetRate(*d, ChipDevice::kRenderEndpoint, 44100));
    d->IsoOutRun(ChipDevice::kCaptureEndpoint, 95, data, sizes);  // not a render endpoint
    d->IsoOutRun(ChipDevice::kRenderEndpoint, 100, data, sizes);
    const IsoCounters& k = d->renderEndpoint().counters();
    EXPECT_EQ(k.packets, 10u);
    EXPECT_EQ(k.frames, 441u);
    EXPECT_EQ(k.offRatePackets + k.oddBytes + k.oversizePackets + k.gapFrames, 0u);
    EXPECT_EQ(sink->frames(), 441u);
    EXPECT_EQ(sink->check().breaks(), 0u) << sink->check().Describe();
  }
  ASSERT_EQ(watched.heard.size(), 30u);
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(watched.heard[20 + i].first, 100 + i);
    EXPECT_EQ(watched.heard[20 + i].second, sizes[i]);
  }
}

TEST(ChipRender, RatesAndAlternatesTheChipLacksAreRefused) {
  struct Case {
    char family;
    const char* variant;
    uint8_t endpoint;
    uint32_t rate;
    bool accepted;
  };
  const Case cases[] = {
      {'A', "F", 0x01, 44100, true}, {'A', "F", 0x01, 96000, false},       {'A', "render-only", 0x01, 44100, true},
      {'A', "F", 0x82, 44100, true}, {'A', "render-only", 0x82, 48000, false}, {'B', "", 0x01, 44100, false},
      {'G', "", 0x82, 8000, true},   {'C', "223", 0x82, 32000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.family) + "/" + c.variant + " " + std::to_string(c.rate));
    auto d = CreateChipDevice(c.family, c.variant);
    Configure(*d);
    EXPECT_EQ(SetRate(*d, c.endpoint, c.rate), c.accepted);
  }
  // Alternate 2 of family A's render interface does not exist; alternate 0 stops.
  auto d = CreateChipDevice('A');
  Configure(*d);
  EXPECT_TRUE(Send(*d, 0x01, 0x0B, 2, 1).stall);
  SelectAlternate(*d, 1, 1);
  EXPECT_TRUE(d->renderEndpoint().active());
  SelectAlternate(*d, 1, 0);
  EXPECT_FALSE(d->renderEndpoint().active());
  d->IsoOut(ChipDevice::kRenderEndpoint, 10, std::vector<uint8_t>(768));
  EXPECT_EQ(d->renderEndpoint().counters().packets, 0u);
}

struct CaptureCase {
  char family;
  const char* variant;
  uint32_t rate;
  uint16_t channels;
  std::vector<size_t> urb;  // bytes of ten consecutive packets
};

TEST(ChipCapture, PacketsFollowTheRateWithACounterPattern) {
  const CaptureCase cases[] = {
      {'A', "F", 48000, 2, std::vector<size_t>(10, 192)},
      {'A', "F", 44100, 2, {176, 176, 176, 176, 176, 176, 176, 176, 176, 180}},
      {'C', "223", 48000, 1, std::vector<size_t>(10, 96)},
      {'C', "223", 44100, 1, {88, 88, 88, 88, 88, 88, 88, 88, 88, 90}},
      {'E', "7310", 48000, 2, std::vector<size_t>(10, 192)},
      {'F', "7611", 48000, 2, std::vector<size_t>(10, 192)},
      {'G', "", 8000, 2, std::vector<size_t>(10, 32)},
      {'G', "capture-only", 44100, 2, {176, 176, 176, 176, 176, 176, 176, 176, 176, 180}},
  };
  for (const CaptureCase& c : cases) {
    SCOPED_TRACE(std::string(1, c.family) + "/" + c.variant + " " + std::to_string(c.rate));
    auto d = CreateChipDevice(c.family, c.variant);
    Configure(*d);
    SelectAlternate(*d, d->CaptureInterface(), 1);
    ASSERT_TRUE(SetRate(*d, ChipDevice::kCaptureEndpoint, c.rate));
    EXPECT_EQ(d->captureEndpoint().format(), (PcmFormat{c.rate, c.channels, 16}));
    CounterCheck check;
    std::vector<uint8_t> slot(200);
    uint64_t bytes = 0;
    for (uint64_t f = 0; f < 1000; ++f) {
      const size_t n = d->IsoIn(ChipDevice::kCaptureEndpoint, 40 + f, slot);
      ASSERT_EQ(n, c.urb[f % 10]) << "packet " << f;
      check.Feed(d->captureEndpoint().format(), std::span<const uint8_t>(slot.data(), n));
      bytes += n;
    }
    EXPECT_EQ(bytes, uint64_t(c.rate) * c.channels * 2);
    EXPECT_EQ(check.breaks(), 0u) << check.Describe();
    EXPECT_EQ(check.samples(), uint64_t(c.rate) * c.channels);
  }
}

// Average bytes of the ten packets from `frame` on.
double Average(ChipDevice& d, uint64_t frame) {
  std::vector<uint8_t> slot(200);
  size_t total = 0;
  for (uint64_t f = frame; f < frame + 10; ++f) total += d.IsoIn(ChipDevice::kCaptureEndpoint, f, slot);
  return total / 10.0;
}

TEST(ChipCapture, FamilyARateSwitchOverridesTheHostsRate) {
  auto d = CreateChipDevice('A');
  Configure(*d);
  SelectAlternate(*d, 2, 1);
  ASSERT_TRUE(SetRate(*d, ChipDevice::kCaptureEndpoint, 48000));
  EXPECT_EQ(Average(*d, 100), 192.0);
  EXPECT_FALSE(d->SetCaptureRateSwitch(32000u));
  EXPECT_EQ(d->CaptureRateSwitch(), std::nullopt);
  ASSERT_TRUE(d->SetCaptureRateSwitch(44100u));
  EXPECT_EQ(Average(*d, 110), 176.4);  // 9 x 176 + 180: below the 184 bytes that mean 48 kHz
  EXPECT_EQ(d->State()["capture.rate"], 44100);
  EXPECT_EQ(d->State()["capture.switch"], 44100);
  // The host's SET_CUR is taken but the switch decides what is recorded.
  ASSERT_TRUE(SetRate(*d, ChipDevice::kCaptureEndpoint, 48000));
  EXPECT_EQ(Average(*d, 120), 176.4);
  ASSERT_TRUE(d->SetCaptureRateSwitch(48000u));
  EXPECT_EQ(Average(*d, 130), 192.0);
  ASSERT_TRUE(SetRate(*d, ChipDevice::kCaptureEndpoint, 44100));
  EXPECT_EQ(Average(*d, 140), 192.0);
  ASSERT_TRUE(d->SetCaptureRateSwitch(std::nullopt));  // released: the host's 44100 again
  EXPECT_EQ(Average(*d, 150), 176.4);
  EXPECT_EQ(d->captureEndpoint().counters().gapFrames, 0u);
  // No capture path, no switch.
  EXPECT_FALSE(CreateChipDevice('A', "render-only")->SetCaptureRateSwitch(44100u));
}

// Family G's monitor units read the chip's code: 1.5 dB steps from -36 dB
// (high byte 0xE4) to +22.5 dB (0x0B); any other byte, the mute, or a
// volume never set gives nothing.
TEST(ChipMonitor, FamilyGMonitorVolumesReadTheChipsCode) {
  const struct {
    const char* variant;
    uint8_t unit;
    int code;    // -1: never set
    bool muted;
    double db;   // NAN: silent
  } cases[] = {
      {"7405-monitors", 13, 0xE400, false, -36.0}, {"7405-monitors", 13, 0xFC00, false, 0.0},
      {"7405-monitors", 13, 0x0B00, false, 22.5},  {"7405-monitors", 14, 0xF900, false, -4.5},
      {"7405-monitors", 13, 0x8000, false, NAN},   {"7405-monitors", 13, 0xE300, false, NAN},
      {"7405-monitors", 13, 0x0C00, false, NAN},   {"7405-monitors", 14, 0xFC00, true, NAN},
      {"7405-monitors", 14, -1, false, NAN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variant) + " unit " + std::to_string(c.unit) + " code " + std::to_string(c.code));
    auto d = CreateChipDevice('G', c.variant);
    Configure(*d);
    const uint16_t unitIndex = uint16_t(c.unit << 8);
    ASSERT_FALSE(Send(*d, 0x21, 0x01, 0x0100, unitIndex, {uint8_t(c.muted)}).stall);
    const Bytes code{uint8_t(c.code), uint8_t(c.code >> 8)};
    if (c.code >= 0)
      for (uint16_t ch : {1, 2}) ASSERT_FALSE(Send(*d, 0x21, 0x01, uint16_t(0x0200 | ch), unitIndex, code).stall);
    for (uint8_t ch : {1, 2}) {
      if (std::isnan(c.db))
        EXPECT_EQ(d->MonitorGain(c.unit, ch), 0.0);
      else
        EXPECT_NEAR(20 * std::log10(d->MonitorGain(c.unit, ch)), c.db, 1e-9);
    }
  }
}

// The monitor paths add the analog input to what the render endpoint plays,
// a path of the chip's at its gain; a unit the chip has no path for, or a
// chip without paths, adds nothing and plays the host's samples as sent.
TEST(ChipMonitor, MonitorPathsMixTheAnalogInputIntoTheOutput) {
  class Constant : public AudioSource {
   public:
    void Read(const PcmFormat& format, std::span<uint8_t> out) override {
      for (size_t at = 0; at + 1 < out.size(); at += 2) WriteSample(&out[at], 2, 1000);
      (void)format;
    }
  };
  const struct {
    const char* variant;
    uint8_t unit;
    int16_t heard;  // each output sample, over the host's 100
  } cases[] = {
      {"7405-monitors", 13, 1000}, {"7405-monitors", 14, 1000}, {"7405-line-monitor", 14, 1000},
      {"7405-line-monitor", 13, 0}, {"7405", 14, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variant) + " unit " + std::to_string(c.unit));
    auto d = CreateChipDevice('G', c.variant);
    Configure(*d);
    for (uint16_t ch : {1, 2})
      ASSERT_FALSE(Send(*d, 0x21, 0x01, uint16_t(0x0200 | ch), uint16_t(c.unit << 8), {0x00, 0xFC}).stall);  // 0 dB
    auto sink = std::make_shared<MemorySink>();
    d->SetRenderSink(sink);
    d->SetAnalogInput(std::make_shared<Constant>());
    SelectAlternate(*d, d->RenderInterface(), 1);
    SelectAlternate(*d, d->CaptureInterface(), 1);
    std::vector<uint8_t> slot(200), played(192);
    for (size_t at = 0; at < played.size(); at += 2) WriteSample(&played[at], 2, 100);
    for (uint64_t f = 0; f < 20; ++f) {
      d->IsoIn(ChipDevice::kCaptureEndpoint, 40 + f, slot);
      d->IsoOut(ChipDevice::kRenderEndpoint, 40 + f, played);
    }
    const std::vector<int32_t> left = sink->Channel(0), right = sink->Channel(1);
    ASSERT_EQ(left.size(), 20u * 48);
    for (size_t i = 0; i < left.size(); ++i) {
      ASSERT_EQ(left[i], 100 + c.heard) << "frame " << i;
      ASSERT_EQ(right[i], 100 + c.heard) << "frame " << i;
    }
  }
}

// One 1 ms packet of `channels` channels, every sample at `value`.
std::vector<uint8_t> Level(uint16_t channels, int16_t value) {
  std::vector<uint8_t> packet(size_t(48) * channels * 2);
  for (size_t at = 0; at < packet.size(); at += 2) WriteSample(&packet[at], 2, value);
  return packet;
}

// What the host set on the chip's master unit is heard on its analog
// output: the channel-0 volume and the channel's own add up in 1/256 dB, in
// the chip's range and steps (0 to -46.5 dB in 0.25 dB; family C's 0 to
// -27.75 dB in 0.75 dB), rounded towards 0 dB; 0x8000 or the mute silences.
// A unit that is not the chip's master changes nothing.
TEST(ChipMaster, TheMasterUnitSetsTheLevelOfEachChannel) {
  struct Set {
    uint8_t unit, selector, channel;
    Bytes value;
  };
  const struct {
    char family;
    const char* variant;
    uint16_t channels;
    std::vector<Set> sets;
    std::vector<double> db;  // per output channel; NAN: silent
  } cases[] = {
      {'A', "F", 8, {}, std::vector<double>(8, 0.0)},
      {'A', "F", 8, {{13, 2, 0, {0x25, 0x00}}}, std::vector<double>(8, 0.0)},  // +0.14 dB: the chip's top is 0 dB
      {'A', "F", 8, {{13, 2, 0, {0x00, 0xF4}}}, std::vector<double>(8, -12.0)},
      {'A', "F", 8, {{13, 1, 0, {0x01}}}, std::vector<double>(8, NAN)},
      {'A', "F", 8, {{13, 1, 0, {0x01}}, {13, 1, 0, {0x00}}}, std::vector<double>(8, 0.0)},
      {'B', "0211", 2, {{13, 2, 0, {0x00, 0x02}}}, {0.0, 0.0}},
      {'B', "0211", 2, {{13, 2, 0, {0xC0, 0xFD}}}, {-2.25, -2.25}},
      {'C', "223", 2, {{9, 2, 1, {0xF0, 0xFF}}, {9, 2, 2, {0xF0, 0xFF}}}, {0.0, 0.0}},
      {'C', "223", 2, {{9, 2, 1, {0xBF, 0xF1}}, {9, 2, 2, {0xFF, 0xFC}}}, {-14.25, -3.0}},
      {'C', "223", 2, {{9, 2, 1, {0x3F, 0xE4}}, {9, 2, 2, {0x00, 0xE0}}}, {-27.75, -27.75}},  // -32 dB: its bottom
      {'C', "223", 2, {{9, 2, 1, {0x00, 0x80}}}, {NAN, 0.0}},
      {'C', "223", 2, {{9, 1, 0, {0x01}}}, {NAN, NAN}},
      {'C', "223", 2, {{13, 2, 0, {0x00, 0xF0}}, {13, 1, 0, {0x01}}}, {0.0, 0.0}},  // the microphone's unit
      {'D', "0x01", 2, {{13, 2, 1, {0xFF, 0xFF}}, {13, 2, 2, {0x2D, 0x01}}}, {0.0, 0.0}},
      {'E', "7310", 8, {{13, 2, 1, {0xF0, 0xFF}}, {13, 2, 3, {0x00, 0xF4}}, {13, 2, 8, {0x80, 0xFA}}},
       {0.0, 0.0, -12.0, 0.0, 0.0, 0.0, 0.0, -5.5}},
      {'E', "7310", 2, {{13, 1, 0, {0x01}}}, {NAN, NAN}},
      {'G', "7404", 2, {{9, 2, 1, {0x00, 0x00}}, {9, 2, 2, {0x00, 0xFA}}}, {0.0, -6.0}},
      {'G', "7404", 2, {{9, 1, 0, {0x01}}}, {NAN, NAN}},
  };
  constexpr int16_t kSent = 10000;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(1, c.family) + "/" + c.variant + ", case with " + std::to_string(c.sets.size()) +
                 " sets, first " + (c.sets.empty() ? "none" : std::to_string(c.sets[0].unit)));
    auto d = CreateChipDevice(c.family, c.variant);
    Configure(*d);
    for (const Set& set : c.sets)
      ASSERT_FALSE(Send(*d, 0x21, 0x01, uint16_t(set.selector << 8 | set.channel), uint16_t(set.unit << 8), set.value)
                       .stall);
    auto sink = std::make_shared<MemorySink>();
    d->SetRenderSink(sink);
    uint8_t alternate = 1;
    while (d->profile().renderChannels[alternate - 1u] != c.channels) ++alternate;
    SelectAlternate(*d, d->RenderInterface(), alternate);
    ASSERT_TRUE(SetRate(*d, ChipDevice::kRenderEndpoint, 48000));
    for (uint64_t f = 0; f < 4; ++f) d->IsoOut(ChipDevice::kRenderEndpoint, 10 + f, Level(c.channels, kSent));
    for (unsigned ch = 0; ch < c.channels; ++ch) {
      const std::vector<int32_t> heard = sink->Channel(ch);
      ASSERT_EQ(heard.size(), 4u * 48) << "channel " << ch;
      const long want = std::isnan(c.db[ch]) ? 0 : std::lround(kSent * std::pow(10.0, c.db[ch] / 20));
      for (int32_t v : heard) ASSERT_EQ(v, want) << "channel " << ch;
    }
  }
}

// The S/PDIF line carries the stream as sent while the master unit mutes the
// analog output: the driver mutes the master while the line carries bursts.
TEST(ChipMaster, TheSpdifLineIsNotTouchedByTheMaster) {
  auto d = CreateChipDevice('C', "223");
  Configure(*d);
  d->SetRegister(27, 0x60);  // S/PDIF output on
  ASSERT_FALSE(Send(*d, 0x21, 0x01, 0x0100, 0x0900, {0x01}).stall);
  auto analog = std::make_shared<MemorySink>(), line = std::make_shared<MemorySink>();
  d->SetRenderSink(analog);
  d->SetSpdifSink(line);
  SelectAlternate(*d, d->RenderInterface(), 1);
  ASSERT_TRUE(SetRate(*d, ChipDevice::kRenderEndpoint, 48000));
  CounterSource source;
  std::vector<uint8_t> sent(192);
  source.Read(PcmFormat{48000, 2, 16}, sent);
  d->IsoOut(ChipDevice::kRenderEndpoint, 10, sent);
  EXPECT_EQ(line->bytes(), sent);
  EXPECT_EQ(analog->bytes(), std::vector<uint8_t>(192, 0));
}

// Family G's monitor paths join the output past the master unit: a muted
// master silences what the host plays, not what the chip monitors.
TEST(ChipMaster, FamilyGMonitorsAreHeardPastAMutedMaster) {
  auto d = CreateChipDevice('G', "7405-monitors");
  Configure(*d);
  for (uint16_t ch : {1, 2}) ASSERT_FALSE(Send(*d, 0x21, 0x01, uint16_t(0x0200 | ch), 0x0D00, {0x00, 0xFC}).stall);
  ASSERT_FALSE(Send(*d, 0x21, 0x01, 0x0100, 0x0900, {0x01}).stall);
  class Constant : public AudioSource {
   public:
    void Read(const PcmFormat&, std::span<uint8_t> out) override {
      for (size_t at = 0; at + 1 < out.size(); at += 2) WriteSample(&out[at], 2, 1000);
    }
  };
  auto sink = std::make_shared<MemorySink>();
  d->SetRenderSink(sink);
  d->SetAnalogInput(std::make_shared<Constant>());
  SelectAlternate(*d, d->RenderInterface(), 1);
  SelectAlternate(*d, d->CaptureInterface(), 1);
  std::vector<uint8_t> slot(200);
  for (uint64_t f = 0; f < 10; ++f) {
    d->IsoIn(ChipDevice::kCaptureEndpoint, 40 + f, slot);
    d->IsoOut(ChipDevice::kRenderEndpoint, 40 + f, Level(2, 100));
  }
  for (unsigned ch : {0u, 1u})
    for (int32_t v : sink->Channel(ch)) ASSERT_EQ(v, 1000) << "the monitor alone, channel " << ch;
}

}  // namespace
}  // namespace sim::families
