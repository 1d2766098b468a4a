// The shared isochronous data path: what an OUT endpoint counts as a wrong
// packet (one at a time or in a run), the 44.1 kHz packet pattern of an IN
// endpoint, and samples lost in frames the host skipped.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "sim/iso_endpoint.h"

namespace sim {
namespace {

TEST(IsoOutEndpoint, PacketSizesAgainstRateAndFormat) {
  struct Case {
    const char* name;
    uint32_t rate;
    uint16_t channels;
    size_t bytes;
    uint64_t frames, odd, offRate, oversize;
  };
  // 8-channel frames of 16 bytes, wMaxPacketSize 784.
  const Case cases[] = {
      {"48 kHz, 48 frames", 48000, 8, 768, 48, 0, 0, 0},
      {"48 kHz, 47 frames", 48000, 8, 752, 47, 0, 1, 0},
      {"48 kHz, 49 frames", 48000, 8, 784, 49, 0, 1, 0},
      {"44.1 kHz, 44 frames", 44100, 8, 704, 44, 0, 0, 0},
      {"44.1 kHz, 45 frames", 44100, 8, 720, 45, 0, 0, 0},
      {"44.1 kHz, 46 frames", 44100, 8, 736, 46, 0, 1, 0},
      {"44.1 kHz, 43 frames", 44100, 8, 688, 43, 0, 1, 0},
      {"half a frame more", 48000, 8, 776, 48, 8, 0, 0},
      {"over wMaxPacketSize", 48000, 8, 800, 49, 0, 1, 1},
      {"empty", 48000, 8, 0, 0, 0, 1, 0},
      {"stereo frames, 192 bytes", 48000, 2, 192, 48, 0, 0, 0},
      {"8 kHz stereo, 32 bytes", 8000, 2, 32, 8, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IsoOutEndpoint ep;
    auto sink = std::make_shared<MemorySink>();
    ep.SetSink(sink);
    ep.SetRate(c.rate);
    ep.Start(c.channels, 16, 784);
    std::vector<uint8_t> packet(c.bytes);
    for (size_t i = 0; i < packet.size(); ++i) packet[i] = uint8_t(i * 7 + 1);
    ep.Packet(100, packet);
    const IsoCounters& k = ep.counters();
    EXPECT_EQ(k.frames, c.frames);
    EXPECT_EQ(k.oddBytes, c.odd);
    EXPECT_EQ(k.offRatePackets, c.offRate);
    EXPECT_EQ(k.oversizePackets, c.oversize);
    // What is whole and fits reaches the sink unchanged.
    ASSERT_EQ(sink->bytes().size(), c.frames * c.channels * 2);
    EXPECT_TRUE(std::equal(sink->bytes().begin(), sink->bytes().end(), packet.begin()));
  }
}

TEST(IsoOutEndpoint, RateChangedMidStreamJudgesTheNextPacket) {
  IsoOutEndpoint ep;
  ep.SetRate(48000);
  ep.Start(2, 16, 200);
  const std::vector<uint8_t> frames48(192), frames44(176);
  ep.Packet(1, frames48);
  ep.SetRate(44100);
  ep.Packet(2, frames48);
  ep.Packet(3, frames44);
  EXPECT_EQ(ep.counters().offRatePackets, 1u);
  // A new alternate setting keeps the rate and takes the new frame size.
  ep.Start(1, 16, 200);
  ep.Packet(4, frames44);  // 88 mono frames at 44.1 kHz
  EXPECT_EQ(ep.counters().offRatePackets, 2u);
  EXPECT_EQ(ep.counters().frames, 48u + 48 + 44 + 88);
}

TEST(IsoOutEndpoint, GapsAreCountedAndPlayedAsSilenceUpToASecond) {
  IsoOutEndpoint ep;
  auto sink = std::make_shared<MemorySink>();
  ep.SetSink(sink);
  ep.SetRate(48000);
  std::vector<uint8_t> packet(192, 0x11);
  ep.Packet(1, packet);  // not started: ignored
  EXPECT_EQ(ep.counters().packets, 0u);
  ep.Start(2, 16, 200);
  for (uint64_t frame : {10, 11, 14, 2015, 2016}) ep.Packet(frame, packet);
  EXPECT_EQ(ep.counters().packets, 5u);
  EXPECT_EQ(ep.counters().gapFrames, 2u + 2000u);
  EXPECT_EQ(sink->gapFrames(), 2u * 48);  // the 2 s gap is a stopped host, not silence to play
  EXPECT_EQ(sink->frames(), 5u * 48 + 2 * 48);
  ep.Stop();
  ep.Start(2, 16, 200);  // a new stream: no gap from the old one
  ep.Packet(5000, packet);
  EXPECT_EQ(ep.counters().gapFrames, 2002u);
}

// A sink that also counts the writes of played frames (a gap's silence aside).
class WriteCountingSink : public MemorySink {
 public:
  void Write(const PcmFormat& format, std::span<const uint8_t> frames) override {
    writes += !inGap_;
    MemorySink::Write(format, frames);
  }
  void Gap(const PcmFormat& format, size_t frames) override {
    inGap_ = true;
    MemorySink::Gap(format, frames);
    inGap_ = false;
  }
  int writes = 0;

 private:
  bool inGap_ = false;
};

TEST(IsoOutEndpoint, ARunIsHeardAsItsPacketsOneByOne) {
  struct Case {
    const char* name;
    uint32_t rate;
    std::vector<uint32_t> sizes;  // 8-channel frames of 16 bytes, wMaxPacketSize 784
    bool process;
    bool oneWrite;  // the sink hears the whole run at once
  };
  const Case cases[] = {
      {"48 kHz", 48000, std::vector<uint32_t>(10, 768), false, true},
      {"44.1 kHz pattern", 44100, {704, 704, 704, 704, 704, 704, 704, 704, 704, 720}, false, true},
      {"whole frames off the rate", 48000, {768, 752, 784, 0, 768}, false, true},
      {"half a frame more", 48000, {768, 776, 768}, false, false},
      {"over wMaxPacketSize", 48000, {768, 800, 768}, false, false},
      {"a processing device", 48000, {768, 768, 768}, true, false},
      {"one packet", 44100, {720}, false, true},
  };
  for (const Case& c : cases) {
    for (const uint64_t first : {uint64_t(0), uint64_t(1), uint64_t(5), uint64_t(3000)}) {
      SCOPED_TRACE(std::string(c.name) + ", first frame " + std::to_string(first));
      IsoOutEndpoint run, one;
      auto runSink = std::make_shared<WriteCountingSink>(), oneSink = std::make_shared<WriteCountingSink>();
      for (auto [ep, sink] : {std::pair{&run, runSink}, std::pair{&one, oneSink}}) {
        ep->SetSink(sink);
        ep->SetRate(c.rate);
        ep->Start(8, 16, 784);
        if (c.process)
          ep->SetProcess([](const PcmFormat&, std::span<uint8_t> frames) {
            for (uint8_t& b : frames) b ^= 0x5A;
          });
        // The stream's previous packet was in frame 0: a later first frame comes after a gap.
        ep->Packet(0, std::vector<uint8_t>(768, 0x33));
      }
      std::vector<uint8_t> data;
      for (uint32_t size : c.sizes)
        for (uint32_t i = 0; i < size; ++i) data.push_back(uint8_t(data.size() * 13 + 7));
      const int writesBefore = runSink->writes;
      run.Run(first, data, c.sizes);
      size_t at = 0;
      for (size_t i = 0; i < c.sizes.size(); ++i) {
        one.Packet(first + i, std::span<const uint8_t>(data).subspan(at, c.sizes[i]));
        at += c.sizes[i];
      }
      const IsoCounters &a = run.counters(), &b = one.counters();
      EXPECT_EQ(a.frames, b.frames);
      EXPECT_EQ(a.packets, b.packets);
      EXPECT_EQ(a.gapFrames, b.gapFrames);
      EXPECT_EQ(a.oddBytes, b.oddBytes);
      EXPECT_EQ(a.offRatePackets, b.offRatePackets);
      EXPECT_EQ(a.oversizePackets, b.oversizePackets);
      EXPECT_EQ(runSink->bytes(), oneSink->bytes());
      EXPECT_EQ(runSink->gapFrames(), oneSink->gapFrames());
      if (c.oneWrite) EXPECT_EQ(runSink->writes - writesBefore, 1);
      // Both go on alike from where the run ended.
      const uint64_t next = first + c.sizes.size();
      run.Packet(next, std::vector<uint8_t>(768, 0x44));
      one.Packet(next, std::vector<uint8_t>(768, 0x44));
      EXPECT_EQ(run.counters().gapFrames, one.counters().gapFrames);
      EXPECT_EQ(runSink->bytes(), oneSink->bytes());
    }
  }
}

TEST(IsoOutEndpoint, ARunOnAStoppedEndpointIsIgnored) {
  IsoOutEndpoint ep;
  auto sink = std::make_shared<MemorySink>();
  ep.SetSink(sink);
  ep.SetRate(48000);
  const std::vector<uint8_t> data(2 * 192, 0x11);
  const std::vector<uint32_t> sizes{192, 192};
  ep.Run(1, data, sizes);  // not started
  EXPECT_EQ(ep.counters().packets, 0u);
  ep.Start(2, 16, 200);
  ep.Run(10, data, sizes);
  ep.Stop();
  ep.Run(12, data, sizes);
  ep.Start(2, 16, 200);
  ep.Run(20, data, sizes);  // a new stream: no gap from the old one
  EXPECT_EQ(ep.counters().packets, 4u);
  EXPECT_EQ(ep.counters().gapFrames, 0u);
  EXPECT_EQ(sink->frames(), 4u * 48);
}

TEST(IsoInEndpoint, PacketPatternPerRate) {
  struct Case {
    uint32_t rate;
    int32_t ppm;
    std::vector<size_t> first10;  // frames per packet
    uint64_t framesPer10s;
  };
  const Case cases[] = {
      {48000, 0, {48, 48, 48, 48, 48, 48, 48, 48, 48, 48}, 480000},
      {44100, 0, {44, 44, 44, 44, 44, 44, 44, 44, 44, 45}, 441000},
      {8000, 0, {8, 8, 8, 8, 8, 8, 8, 8, 8, 8}, 80000},
      {48000, 100, {48, 48, 48, 48, 48, 48, 48, 48, 48, 48}, 480048},
      {44100, -100, {44, 44, 44, 44, 44, 44, 44, 44, 44, 44}, 440955},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz " + std::to_string(c.ppm) + " ppm");
    IsoInEndpoint ep;
    ep.SetRate(c.rate);
    ep.SetClockPpm(c.ppm);
    ep.Start(2, 16, 200);
    CounterCheck check;
    std::vector<uint8_t> slot(200);
    uint64_t frames = 0;
    for (uint64_t f = 0; f < 10000; ++f) {
      const size_t n = ep.Packet(7000 + f, slot);
      ASSERT_EQ(n % 4, 0u);
      if (f < 10) EXPECT_EQ(n / 4, c.first10[f]) << "packet " << f;
      check.Feed(ep.format(), std::span<const uint8_t>(slot.data(), n));
      frames += n / 4;
    }
    EXPECT_EQ(frames, c.framesPer10s);
    EXPECT_EQ(check.breaks(), 0u) << check.Describe();
  }
}

TEST(IsoInEndpoint, SkippedFramesAndShortSlotsLoseSamples) {
  IsoInEndpoint ep;
  ep.SetRate(48000);
  ep.Start(2, 16, 200);
  std::vector<uint8_t> slot(200);
  CounterCheck check;
  auto take = [&](uint64_t frame, size_t room) {
    const size_t n = ep.Packet(frame, std::span<uint8_t>(slot.data(), room));
    check.Feed(ep.format(), std::span<const uint8_t>(slot.data(), n));
    return n;
  };
  EXPECT_EQ(take(1, 200), 192u);
  EXPECT_EQ(take(2, 200), 192u);
  EXPECT_EQ(check.breaks(), 0u);
  EXPECT_EQ(take(5, 200), 192u);  // frames 3 and 4 were recorded and lost
  EXPECT_EQ(check.breaks(), 1u);
  EXPECT_EQ(ep.counters().gapFrames, 2u);
  EXPECT_EQ(take(6, 100), 100u);  // 25 of 48 frames fit
  EXPECT_EQ(ep.counters().truncatedFrames, 23u);
  EXPECT_EQ(take(7, 200), 192u);
  EXPECT_EQ(check.breaks(), 2u) << "the truncated frames are gone, not delayed";
  // Restarting the stream loses nothing more than the stop did.
  ep.Stop();
  ep.Start(2, 16, 200);
  const uint64_t before = check.breaks();
  take(900, 200);
  take(901, 200);
  EXPECT_EQ(check.breaks(), before);
  ep.SetSource(nullptr);
  EXPECT_EQ(take(902, 200), 192u);
  EXPECT_TRUE(std::all_of(slot.begin(), slot.begin() + 192, [](uint8_t b) { return b == 0; }));
}

}  // namespace
}  // namespace sim
