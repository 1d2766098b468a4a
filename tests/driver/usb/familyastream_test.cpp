// Family A's stream logic: the formats its chip takes (and the one it
// proposes), the wire sizes of its 16-byte frame, where each stream channel
// lands in the device's eight-channel frame, and how the capture side
// follows the chip's recording rate.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "familyastream.h"
#include "machine.h"

namespace usbtest {
namespace {

// Calls family A's stream functions directly with built formats, sample buffers and packet
// descriptors, and compares the results with literal tables. Format, Source and Packets make the
// inputs: Source numbers its samples so that a value found in the ring tells which frame and
// channel it came from. The render tests fill the ring with a marker first, so a slot that was
// skipped differs from one that was silenced. Each test stands alone, but the last one carries its
// format and counter from row to row, so the order of its rows matters.
WAVEFORMATEX Format(WORD channels, DWORD rate, WORD bits, WORD tag = WAVE_FORMAT_PCM) {
  WAVEFORMATEX f{};
  f.wFormatTag = tag;
  f.nChannels = channels;
  f.nSamplesPerSec = rate;
  f.wBitsPerSample = bits;
  f.nBlockAlign = static_cast<WORD>(channels * bits / 8);
  f.nAvgBytesPerSec = rate * f.nBlockAlign;
  f.cbSize = 22;
  return f;
}

TEST(FamilyAStreamLogic, CheckFormatTakesTheChipsFormatsAndProposesStereo48k) {
  struct Case {
    WORD channels;
    DWORD rate;
    WORD bits;
    // Whether the chip accepts the format as it stands. A refused format still succeeds with the
    // proposal flag, because the call then replaces it.
    bool takes;
  } cases[] = {{2, 48000, 16, true},  {4, 44100, 16, true},  {6, 48000, 16, true},  {8, 44100, 16, true},
               {1, 48000, 16, false}, {3, 48000, 16, false}, {10, 48000, 16, false}, {2, 96000, 16, false},
               {2, 32000, 16, false}, {2, 48000, 24, false}, {8, 48000, 8, false},   {0, 48000, 16, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.channels) + "ch " + std::to_string(c.rate) + " " + std::to_string(c.bits));
    // The tag differs from the PCM default, so finding 0x0092 in the proposal shows that the
    // caller's tag is kept.
    WAVEFORMATEX f = Format(c.channels, c.rate, c.bits, 0x0092);
    const WAVEFORMATEX before = f;
    EXPECT_EQ(FamilyACheckFormat(&f, FALSE), c.takes ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
    EXPECT_EQ(std::memcmp(&f, &before, sizeof f), 0) << "without the proposal flag nothing changes";
    EXPECT_EQ(FamilyACheckFormat(&f, TRUE), STATUS_SUCCESS);
    // A taken format keeps its cbSize of 22, while a proposal has 0. The other proposed numbers
    // follow from stereo 16 bit: 2 * 2 = 4 bytes per frame and 48000 * 4 = 192000 bytes per
    // second.
    const WAVEFORMATEX expect = c.takes ? before : WAVEFORMATEX{0x0092, 2, 48000, 192000, 4, 16, 0};
    EXPECT_EQ(std::memcmp(&f, &expect, sizeof f), 0);
  }
  EXPECT_EQ(FamilyACheckFormat(nullptr, TRUE), STATUS_INVALID_PARAMETER);
}

TEST(FamilyAStreamLogic, RenderSizesAreSixteenBytesPerFrameOnTheWire) {
  struct Case {
    WORD channels;
    DWORD rate;
    // The numbers after the leading 16 are stream bytes for 1 ms and 10 ms, wire bytes for 1 ms
    // and 10 ms, and seven times the last. At 44.1 kHz the 10 ms sizes come from 441 whole frames,
    // not from ten times 44: stereo gives 441 * 4 = 1764 rather than 1760, and 441 * 16 = 7056 on
    // the wire.
    FamilyAStreamSizes render, logical;
  } cases[] = {
      {2, 48000, {16, 192, 1920, 768, 7680, 53760}, {16, 192, 1920, 768, 7680, 53760}},
      {8, 48000, {16, 768, 7680, 768, 7680, 53760}, {16, 768, 7680, 768, 7680, 53760}},
      {2, 44100, {16, 176, 1764, 704, 7056, 49392}, {16, 176, 1764, 704, 7056, 49392}},
      {6, 44100, {16, 528, 5292, 704, 7056, 49392}, {16, 528, 5292, 704, 7056, 49392}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.channels) + "ch " + std::to_string(c.rate));
    FamilyAStreamSizes got{};
    ASSERT_EQ(FamilyARenderSizes(Format(c.channels, c.rate, 16), &got), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(&got, &c.render, sizeof got), 0);
    ASSERT_EQ(FamilyALogicalStreamSizes(Format(c.channels, c.rate, 16), &got), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(&got, &c.logical, sizeof got), 0);
    EXPECT_EQ(got.RingBytes % got.UrbBytes, 0u) << "URBs never cross the ring's end";
  }
  // Formats without channels or bits, or whose URB outgrows its 16-bit field.
  FamilyAStreamSizes got{};
  // At 768 kHz, 10 ms are 7680 frames, or 122880 bytes at 16 bytes each, which is more than the
  // 65535 a 16-bit field holds.
  for (const WAVEFORMATEX& f : {Format(0, 48000, 16), Format(2, 48000, 0), Format(2, 768000, 16)}) {
    EXPECT_EQ(FamilyARenderSizes(f, &got), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(FamilyALogicalStreamSizes(f, &got), STATUS_INVALID_PARAMETER);
  }
}

// Stream samples are numbered from 1 per frame (frame f, channel c: f*16+c+1);
// the ring starts filled with 0x7777 so kept channels show.
std::vector<SHORT> Source(ULONG frames, ULONG channels) {
  std::vector<SHORT> out;
  // Samples are interleaved, frame after frame: frame 1 starts at 17. With at most eight channels
  // a frame stays within its 16 numbers, and no sample is 0, which stands for a silenced device
  // channel.
  for (ULONG f = 0; f < frames; ++f)
    for (ULONG c = 0; c < channels; ++c) out.push_back(static_cast<SHORT>(f * 16 + c + 1));
  return out;
}

TEST(FamilyAStreamLogic, EachChannelCountLandsInTheDeviceFrame) {
  plat::Machine machine;  // the floating-point state is saved around the copy
  constexpr SHORT K = 0x7777;  // what the ring held
  struct Case {
    ULONG channels;
    // TRUE moves the last pair of a four or six channel stream from SL SR to BL BR. Two and eight
    // channels give the same frame either way.
    BOOLEAN back;
    std::vector<SHORT> frame0;  // device channels FL FR C LFE SL SR BL BR of the first frame
  } cases[] = {
      {2, FALSE, {1, 2, 0, 0, K, K, K, K}},
      {2, TRUE, {1, 2, 0, 0, K, K, K, K}},
      {4, FALSE, {1, 2, 0, 0, 3, 4, 0, 0}},
      {4, TRUE, {1, 2, 0, 0, 0, 0, 3, 4}},
      {6, FALSE, {1, 2, 3, 4, 5, 6, 0, 0}},
      {6, TRUE, {1, 2, 3, 4, 0, 0, 5, 6}},
      {8, FALSE, {1, 2, 3, 4, 5, 6, 7, 8}},
      {8, TRUE, {1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.channels) + (c.back ? " to back" : ""));
    // Four device frames of 16 bytes. Writing two of them at byte 16 fills frames 1 and 2 and
    // leaves frames 0 and 3 to show a write that strays.
    std::vector<SHORT> ring(8 * 4, K);
    std::vector<SHORT> source = Source(2, c.channels);
    ASSERT_EQ(FamilyAWriteRenderFrames(reinterpret_cast<PUCHAR>(ring.data()), 64, 16, source.data(), 2, c.channels,
                                       c.back),
              2u);
    EXPECT_EQ(std::vector<SHORT>(ring.begin(), ring.begin() + 8), std::vector<SHORT>(8, K)) << "frame before";
    EXPECT_EQ(std::vector<SHORT>(ring.begin() + 8, ring.begin() + 16), c.frame0);
    std::vector<SHORT> frame1 = c.frame0;
    // The second source frame is numbered 16 higher, so 1 becomes 17. Silenced and kept channels
    // are the same in both frames and must not be shifted.
    for (SHORT& v : frame1)
      if (v != 0 && v != K) v = static_cast<SHORT>(v + 16);
    EXPECT_EQ(std::vector<SHORT>(ring.begin() + 16, ring.begin() + 24), frame1);
    EXPECT_EQ(std::vector<SHORT>(ring.begin() + 24, ring.end()), std::vector<SHORT>(8, K)) << "frame after";
  }
}

// Stereo goes sixteen and four frames at a time and then one by one: every
// length lands each frame in its own device frame, across the ring's end,
// with device channels 4 to 7 untouched and nothing placed beyond the run.
TEST(FamilyAStreamLogic, StereoRunsOfEveryLengthPlaceEachFrame) {
  plat::Machine machine;
  constexpr SHORT K = 0x7777;
  // From frame 5 there are 19 frames up to the ring's end. A run of 19 therefore stops exactly
  // there, and a run of 21 puts its last two frames at 0 and 1.
  constexpr ULONG kRingFrames = 24, kStart = 5;
  for (ULONG frames : {1u, 3u, 4u, 7u, 15u, 16u, 19u, 21u}) {
    SCOPED_TRACE(std::to_string(frames) + " frames");
    std::vector<SHORT> ring(8 * kRingFrames, K);
    const std::vector<SHORT> source = Source(frames, 2);
    ASSERT_EQ(FamilyAWriteRenderFrames(reinterpret_cast<PUCHAR>(ring.data()), 16 * kRingFrames, 16 * kStart,
                                       source.data(), frames, 2, FALSE),
              frames);
    for (ULONG d = 0; d < kRingFrames; ++d) {
      // Turns a ring frame back into the source frame that belongs there: ring frame 0 gives (0 +
      // 24 - 5) % 24 = 19. Adding the ring size first keeps the unsigned subtraction from going
      // below zero.
      const ULONG f = (d + kRingFrames - kStart) % kRingFrames;
      const std::vector<SHORT> want = f < frames ? std::vector<SHORT>{SHORT(f * 16 + 1), SHORT(f * 16 + 2), 0, 0, K, K, K, K}
                                                 : std::vector<SHORT>(8, K);
      ASSERT_EQ(std::vector<SHORT>(ring.begin() + 8 * d, ring.begin() + 8 * d + 8), want) << "device frame " << d;
    }
  }
}

TEST(FamilyAStreamLogic, WritesWrapAtTheRingsEndAndNeverPassIt) {
  struct Case {
    const char* what;
    // ringBytes and position are in bytes of the 16-byte device frame; frames counts stream
    // frames. Position 32 is ring frame 2, so three frames land at 2, 3 and 0.
    ULONG ringBytes, position, frames, channels;
    // Frames really written, which is less than asked when the run is longer than the ring. Six
    // frames from ring frame 1 drop the first two and also skip their places, so source frame 2
    // (sample 33) lands in ring frame 3.
    ULONG placed;
    std::vector<SHORT> frontLeft;  // device channel 0 of each ring frame afterwards (0x7777: untouched)
  } cases[] = {
      {"split at the end", 64, 32, 3, 8, 3, {33, 0x7777, 1, 17}},
      {"exactly the ring", 64, 48, 4, 2, 4, {17, 33, 49, 1}},
      {"longer than the ring keeps its last frames", 64, 16, 6, 2, 4, {49, 65, 81, 33}},
      {"other channel counts write nothing", 64, 0, 2, 3, 0, {0x7777, 0x7777, 0x7777, 0x7777}},
      {"position past the ring", 64, 64, 1, 2, 0, {0x7777, 0x7777, 0x7777, 0x7777}},
      {"position inside a frame", 64, 8, 1, 2, 0, {0x7777, 0x7777, 0x7777, 0x7777}},
      {"ring not whole frames", 56, 0, 1, 2, 0, {0x7777, 0x7777, 0x7777, 0x7777}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<SHORT> ring(8 * 4 + 8, 0x7777);  // one guard frame behind the ring
    std::vector<SHORT> source = Source(c.frames, c.channels ? c.channels : 1);
    EXPECT_EQ(FamilyAPlaceRenderFrames(reinterpret_cast<PUCHAR>(ring.data()), c.ringBytes, c.position, source.data(),
                                       c.frames, c.channels, FALSE),
              c.placed);
    std::vector<SHORT> frontLeft;
    // The front left sample is f * 16 + 1 and so unique to its source frame, which makes one
    // channel enough to tell the frames apart.
    for (ULONG f = 0; f < 4; ++f) frontLeft.push_back(ring[f * 8]);
    EXPECT_EQ(frontLeft, c.frontLeft);
    EXPECT_EQ(std::vector<SHORT>(ring.begin() + 32, ring.end()), std::vector<SHORT>(8, 0x7777)) << "guard";
  }
}

// Each packet gets a 200-byte slot. The default index 99 lies beyond the lists used here, so no
// packet is marked failed unless the caller names one.
std::vector<USBD_ISO_PACKET_DESCRIPTOR> Packets(std::vector<ULONG> lengths, USBD_STATUS failed = 0, ULONG at = 99) {
  std::vector<USBD_ISO_PACKET_DESCRIPTOR> out;
  for (ULONG i = 0; i < lengths.size(); ++i)
    out.push_back({i * 200, lengths[i], i == at ? failed : USBD_STATUS_SUCCESS});
  return out;
}

TEST(FamilyAStreamLogic, CaptureRateIsTheAveragePacketOfAUrb) {
  const USBD_STATUS kError = static_cast<USBD_STATUS>(0xC0000011);
  struct Case {
    const char* what;
    // The average runs over packets that arrived without error, and 184 bytes or more mean 48 kHz.
    // Counting the failed packet at its 200-byte limit would give (176 + 200 + 176) / 3 = 184 and
    // the wrong rate. The oversized packet counts as 200, so (3 * 176 + 200) / 4 = 182 stays at
    // 44.1 kHz.
    std::vector<USBD_ISO_PACKET_DESCRIPTOR> packets;
    BOOLEAN detected;
    ULONG rate;
  } cases[] = {
      {"48 kHz", Packets(std::vector<ULONG>(10, 192)), TRUE, 48000},
      {"44.1 kHz", Packets({176, 176, 176, 176, 180, 176, 176, 176, 176, 180}), TRUE, 44100},
      {"exactly 184", Packets({184, 184}), TRUE, 48000},
      {"just below", Packets({184, 183}), TRUE, 44100},
      {"empty packets do not count", Packets({192, 0, 0, 0, 192}), TRUE, 48000},
      {"failed packets do not count", Packets({176, 400, 176}, kError, 1), TRUE, 44100},
      {"a packet counts at most its slot", Packets({176, 176, 176, 60000}), TRUE, 44100},
      {"nothing arrived", Packets({0, 0, 0}), FALSE, 0},
  };
  for (const Case& c : cases) {
    ULONG rate = 0;
    EXPECT_EQ(FamilyADetectCaptureRate(c.packets.data(), static_cast<ULONG>(c.packets.size()), 200, &rate),
              c.detected)
        << c.what;
    // The rate is compared just when one was detected; for a URB with no data the return value
    // alone matters.
    if (c.detected) EXPECT_EQ(rate, c.rate) << c.what;
  }
}

// The stream follows only two URBs in a row at a new rate.
TEST(FamilyAStreamLogic, ARateChangeNeedsTwoUrbsInARow) {
  struct Urb {
    ULONG detected;
    BOOLEAN change;
    ULONG rate, byteRate;
    // The counter rests at 2. A URB at another rate lowers it to 1, and a second one in a row
    // changes the format and puts it back to 2. A URB at the current rate also restores 2, so a
    // lone outlier is forgotten.
    LONG counter;
  };
  const std::vector<Urb> urbs = {
      {48000, FALSE, 48000, 192000, 2}, {44100, FALSE, 48000, 192000, 1}, {48000, FALSE, 48000, 192000, 2},
      {44100, FALSE, 48000, 192000, 1}, {44100, TRUE, 44100, 176400, 2},  {44100, FALSE, 44100, 176400, 2},
      {48000, FALSE, 44100, 176400, 1}, {48000, TRUE, 48000, 192000, 2},
  };
  // Format and counter live across the whole loop, because each row's expectation builds on the
  // state the row before left.
  WAVEFORMATEX format = Format(2, 48000, 16);
  volatile LONG counter = 2;
  for (size_t i = 0; i < urbs.size(); ++i) {
    const Urb& u = urbs[i];
    EXPECT_EQ(FamilyAFollowCaptureRate(u.detected, &format, &counter), u.change) << i;
    EXPECT_EQ(format.nSamplesPerSec, u.rate) << i;
    EXPECT_EQ(format.nAvgBytesPerSec, u.byteRate) << i;
    EXPECT_EQ(counter, u.counter) << i;
  }
}

}  // namespace
}  // namespace usbtest
