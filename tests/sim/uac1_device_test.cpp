// The generic UAC 1.0 model: descriptors, standard and class requests, and
// isochronous data on its frame clock.
#include <gtest/gtest.h>

#include "sim/device_catalog.h"
#include "sim/uac1_device.h"

namespace sim {
namespace {

// Plays the USB host to the generic UAC 1.0 model, sending control requests and isochronous
// packets by hand and checking replies, state and the audio that passes through. Send takes its
// data by reference because the model writes replies into the same buffer, whose size becomes the
// requested length. Streaming tests call Start first, which configures the device and opens one
// interface: 1 plays through endpoint 0x01, 2 records through endpoint 0x82. Frame numbers are
// passed in by the tests, so time moves only as they say.
ControlResult Send(DeviceModel& d, uint8_t type, uint8_t req, uint16_t value, uint16_t index, Bytes& data) {
  SetupPacket s{type, req, value, index, uint16_t(data.size())};
  return d.Control(s, data);
}

// Selects configuration 1, then alternate setting 1 of the interface, in the order a host must
// use. A failed ASSERT here leaves only this helper, so the calling test still runs on.
void Start(DeviceModel& d, uint8_t iface) {
  Bytes none;
  ASSERT_FALSE(Send(d, 0x00, 0x09, 1, 0, none).stall);
  ASSERT_FALSE(Send(d, 0x01, 0x0B, 1, iface, none).stall);
}

TEST(GenericUac1, DescriptorsAreConsistent) {
  GenericUac1Device d;
  const Bytes config = d.ConfigurationDescriptor();
  EXPECT_EQ(Le16(&config[2]), config.size());
  EXPECT_EQ(config[4], 3);  // AC + two streaming interfaces
  const auto layout = desc::ParseConfiguration(config);
  // Five entries for three interfaces: the control interface once, and each streaming interface
  // with alternate settings 0 and 1. Entries 2 and 4 are therefore the settings that carry data.
  ASSERT_EQ(layout.size(), 5u);
  EXPECT_EQ(layout[0].cls, 1);
  EXPECT_EQ(layout[0].subClass, 1);
  ASSERT_EQ(layout[2].endpoints.size(), 1u);
  EXPECT_EQ(layout[2].endpoints[0].address, 0x01);
  // 192 bytes is 1 ms of 48 kHz 16-bit stereo: 48 frames of 4 bytes.
  EXPECT_GE(layout[2].endpoints[0].maxPacket, 192);
  EXPECT_EQ(layout[4].endpoints[0].address, 0x82);

  Bytes buf(9);
  ControlResult r = Send(d, 0x80, 0x06, 0x0200, 0, buf);  // the first 9 bytes only
  EXPECT_EQ(r.length, 9u);
  // Even a reply cut to 9 bytes states the full length, which is how a host learns how much to ask
  // for next.
  EXPECT_EQ(Le16(&buf[2]), config.size());
  Bytes dev(64);
  EXPECT_EQ(Send(d, 0x80, 0x06, 0x0100, 0, dev).length, 18u);
  Bytes str(104);
  r = Send(d, 0x80, 0x06, 0x0302, 0x0409, str);
  ASSERT_FALSE(r.stall);
  EXPECT_EQ(str[0], r.length);
  // The text starts after the length and type bytes, in two-byte characters.
  EXPECT_EQ(str[2], 'G');
  EXPECT_TRUE(Send(d, 0x80, 0x06, 0x0332, 0x0409, str).stall);  // no string 0x32
}

TEST(GenericUac1, RequestTable) {
  struct Case {
    const char* name;
    uint8_t type, req;
    uint16_t value, index;
    Bytes data;
    bool stall;
  };
  // All rows go to one device in order, and the state is read after the last. Rates are three
  // bytes, low first: {0x44, 0xAC, 0x00} is 0xAC44, or 44100.
  const Case cases[] = {
      {"set rate 44100", 0x22, 0x01, 0x0100, 0x01, {0x44, 0xAC, 0x00}, false},
      {"set rate 32000 refused", 0x22, 0x01, 0x0100, 0x01, {0x00, 0x7D, 0x00}, true},
      {"rate on unknown endpoint", 0x22, 0x01, 0x0100, 0x03, {0x80, 0xBB, 0x00}, true},
      {"capture rate", 0x22, 0x01, 0x0100, 0x82, {0x80, 0xBB, 0x00}, false},
      {"mute master", 0x21, 0x01, 0x0100, 0x0200, {1}, false},
      {"mute on channel 1 absent", 0x21, 0x01, 0x0101, 0x0200, {1}, true},
      {"volume ch1", 0x21, 0x01, 0x0201, 0x0200, {0x00, 0xFA}, false},
      {"volume ch3 absent", 0x21, 0x01, 0x0203, 0x0200, {0x00, 0x00}, true},
      {"unknown unit", 0x21, 0x01, 0x0201, 0x0900, {0x00, 0x00}, true},
      {"unknown selector (AGC)", 0x21, 0x01, 0x0700, 0x0200, {1}, true},
      {"vendor request", 0xC3, 0x81, 0, 9, {0}, true},
      {"SET_REPORT without HID", 0x21, 0x09, 0x0200, 3, {0x20, 0, 0, 0}, true},
      {"set interface alt 2 absent", 0x01, 0x0B, 2, 1, {}, true},
  };
  GenericUac1Device d;
  Start(d, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Send needs a buffer it may write to, and the table is const.
    Bytes data = c.data;
    EXPECT_EQ(Send(d, c.type, c.req, c.value, c.index, data).stall, c.stall);
  }
  auto s = d.State();
  // Neither the refused 32000 nor the 48000 set on the capture endpoint changed the playback rate.
  EXPECT_EQ(s["render.rate"], 44100);
  EXPECT_EQ(s["fu2.mute"], 1);
  // {0x00, 0xFA} is 0xFA00, which as a signed 16-bit number is -0x0600, or -6 dB in steps of 1/256
  // dB.
  EXPECT_EQ(s["fu2.volume.1"], -0x0600);
  Bytes cur(2);
  ASSERT_FALSE(Send(d, 0xA1, 0x81, 0x0201, 0x0200, cur).stall);
  EXPECT_EQ(int16_t(Le16(cur.data())), -0x0600);
  Bytes rate(3);
  ASSERT_FALSE(Send(d, 0xA2, 0x81, 0x0100, 0x01, rate).stall);
  EXPECT_EQ(Le24(rate.data()), 44100u);
}

TEST(GenericUac1, OutPacketsReachTheSinkAndGapsAreSilence) {
  GenericUac1Device d;
  auto sink = std::make_shared<MemorySink>();
  d.SetRenderSink(sink);
  Bytes packet(192);
  d.IsoOut(0x01, 10, packet);  // not streaming yet: dropped
  EXPECT_EQ(sink->frames(), 0u);
  Start(d, 1);
  CounterSource counter;
  const PcmFormat f{48000, 2, 16};
  // Frames 103 and 104 are missing, so two packets of silence are due. The packet dropped at frame
  // 10 must not open a gap before frame 100.
  for (uint64_t frame : {100, 101, 102, 105}) {
    counter.Read(f, packet);
    d.IsoOut(0x01, frame, packet);
  }
  EXPECT_EQ(sink->frames(), 4u * 48 + 2 * 48);
  EXPECT_EQ(sink->gapFrames(), 2u * 48);
  EXPECT_EQ(d.State()["render.gapFrames"], 2);
  const auto left = sink->Channel(0);
  EXPECT_EQ(left[0], 0);
  // The counter steps once per sample across both channels, so the left channel rises by 2 a
  // frame: 47 * 2 = 94.
  EXPECT_EQ(left[47], 94);
  EXPECT_EQ(left[3 * 48], 0);  // silence of the gap
  // Three packets and two of silence come before this frame, but the counter has moved on by only
  // three packets of 96 samples.
  EXPECT_EQ(left[5 * 48], 3 * 96);
}

TEST(GenericUac1, CaptureFollowsItsOwnClock) {
  struct Case {
    uint32_t rate;
    int32_t ppm;
    uint64_t frames;
    uint64_t expectSamples;
  };
  // The clock error scales the count: 10000 frames are 10 s, so 100 ppm adds 48 samples to 480000
  // and -250 ppm takes away 120.
  const Case cases[] = {
      {48000, 0, 1000, 48000},
      {44100, 0, 1000, 44100},  // 44 and 45 in turn
      {48000, 100, 10000, 480048},
      {48000, -250, 10000, 479880},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate + c.ppm);
    Uac1Config config;
    config.capture.rate = c.rate;
    config.captureClockPpm = c.ppm;
    GenericUac1Device d(config);
    Start(d, 2);
    // Room for 50 stereo frames, so a packet of 49 is not cut short.
    Bytes slot(200);
    uint64_t total = 0;
    size_t lo = 1000, hi = 0;
    for (uint64_t f = 0; f < c.frames; ++f) {
      size_t n = d.IsoIn(0x82, 5000 + f, slot);
      total += n / 4;
      lo = std::min(lo, n / 4);
      hi = std::max(hi, n / 4);
    }
    EXPECT_EQ(total, c.expectSamples);
    // The right total is not enough: extra or missing samples must be spread out, with packet
    // sizes differing by at most one frame.
    EXPECT_LE(hi - lo, 1u);
  }
}

TEST(GenericUac1, CaptureSlotTooSmallTruncates) {
  GenericUac1Device d;
  d.SetCaptureSource(std::make_shared<CounterSource>());
  Start(d, 2);
  Bytes slot(100);
  EXPECT_EQ(d.IsoIn(0x82, 1, slot), 100u);
  // 100 bytes hold 25 of the 48 frames due, and the other 23 are counted as lost.
  EXPECT_EQ(d.State()["capture.truncatedFrames"], 23);
}

TEST(DeviceCatalog, ByName) {
  auto d = CreateDeviceModel("generic-uac1");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Name(), "generic-uac1");
  EXPECT_EQ(CreateDeviceModel("nonesuch"), nullptr);
}

}  // namespace
}  // namespace sim
