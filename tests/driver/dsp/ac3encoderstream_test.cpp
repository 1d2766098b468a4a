// The AC-3 S/PDIF encoder stream between a fake engine output (upstream node
// and provider) and a fake device endpoint: opening, the chain's double-use
// refusals, the burst phase, the room rule, and ffmpeg's IEC 61937 demuxer on
// what the device would send, across a realignment and a new stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "spdifstream_rig.h"

namespace {

using spdifrig::FakeDevice;
using spdifrig::Pcm;

class Ac3StreamTest : public spdifrig::StreamTest<CAc3EncoderStream> {};

TEST_F(Ac3StreamTest, OpenRefusesAndReleases) {
  struct Case {
    const char* what;
    WAVEFORMATEX format;
    NTSTATUS deviceOpen, deviceProvider, expect;
    int opens, closes;
  };
  const Case cases[] = {
      {"6 channels", Pcm(6), STATUS_SUCCESS, STATUS_SUCCESS, STATUS_SUCCESS, 1, 0},
      {"2 channels of 32 bits", Pcm(2, 48000, 32), STATUS_SUCCESS, STATUS_SUCCESS, STATUS_SUCCESS, 1, 0},
      {"8 channels", Pcm(8), STATUS_SUCCESS, STATUS_SUCCESS, STATUS_INVALID_PARAMETER, 0, 0},
      {"44.1 kHz", Pcm(6, 44100), STATUS_SUCCESS, STATUS_SUCCESS, STATUS_INVALID_PARAMETER, 0, 0},
      {"24-bit packed", Pcm(6, 48000, 24), STATUS_SUCCESS, STATUS_SUCCESS, STATUS_INVALID_PARAMETER, 0, 0},
      {"device refuses", Pcm(6), STATUS_DEVICE_REMOVED, STATUS_SUCCESS, STATUS_DEVICE_REMOVED, 1, 0},
      {"device has a provider", Pcm(6), STATUS_SUCCESS, STATUS_UNSUCCESSFUL, STATUS_UNSUCCESSFUL, 1, 1},
  };
  for (const Case& c : cases) {
    device_ = FakeDevice{};
    device_.openStatus = c.deviceOpen;
    device_.providerStatus = c.deviceProvider;
    CAc3EncoderStream* s = NewStream();
    EXPECT_EQ(s->Open(&c.format), c.expect) << c.what;
    EXPECT_EQ(device_.opens, c.opens) << c.what;
    EXPECT_EQ(device_.closes, c.closes) << c.what;
    EXPECT_EQ(s->Encoder() != nullptr, c.expect == STATUS_SUCCESS) << c.what;
    if (c.opens) {
      EXPECT_EQ(device_.opened.wFormatTag, WAVE_FORMAT_DOLBY_AC3_SPDIF) << c.what;
      EXPECT_EQ(device_.opened.nBlockAlign, 4) << c.what;
      EXPECT_EQ(device_.opened.nAvgBytesPerSec, 192000u) << c.what;
    }
    Destroy(s);
    EXPECT_EQ(device_.refs, 0) << c.what << ": every reference on the device is given back";
  }
}

TEST_F(Ac3StreamTest, ChainLinksAreHeldOnce) {
  CAc3EncoderStream* s = NewStream();
  WAVEFORMATEX f = Pcm(6);
  ASSERT_EQ(s->Open(&f), STATUS_SUCCESS);
  BYTE* a;
  ULONG an;
  EXPECT_EQ(s->GetData(&a, &an, &a, &an), STATUS_UNSUCCESSFUL) << "no upstream yet";
  EXPECT_EQ(s->Attach(IID_INodeControl, &upstream_), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(s->Attach(IID_IAudioNode, nullptr), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(s->Run(), STATUS_UNSUCCESSFUL) << "no device control yet";
  EXPECT_EQ(s->HasSpace(96), FALSE);
  EXPECT_EQ(s->Attach(IID_IAudioNode, &upstream_), STATUS_SUCCESS);
  EXPECT_EQ(upstream_.control_, static_cast<INodeControl*>(s));
  EXPECT_EQ(s->Attach(IID_IAudioNode, &upstream_), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(s->Connect(&device_), STATUS_UNSUCCESSFUL) << "the device's control is held already";
  EXPECT_EQ(s->SetProvider(nullptr), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(s->SetProvider(&upstream_), STATUS_SUCCESS);
  EXPECT_EQ(s->SetProvider(&upstream_), STATUS_UNSUCCESSFUL);
  // Equal ring positions: room while drained, not once the ring has data and is read up to.
  EXPECT_EQ(s->HasSpace(2048), TRUE);
  device_.room = FALSE;
  EXPECT_EQ(s->HasSpace(1), FALSE) << "the device's answer counts";
  device_.room = TRUE;
  EXPECT_EQ(s->Attach(IID_IAudioNode, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(upstream_.control_, nullptr);
  Destroy(s);
  EXPECT_EQ(device_.refs, 0);
}

TEST_F(Ac3StreamTest, BurstsKeepTheirPhase) {
  CAc3EncoderStream* s = Start(Pcm(6));
  std::vector<int16_t> pcm(1536 * 6);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = int16_t(3000 * std::sin(0.01 * double(i)));
  std::vector<BYTE> out;
  Stream(pcm, 6, 1536, &out);
  ASSERT_EQ(out.size(), 1536u * 4) << "as many S/PDIF frames as PCM frames";
  for (BYTE b : out) ASSERT_EQ(b, 0) << "the first burst period is silence";
  Stream(pcm, 6, 1536, &out);
  ASSERT_EQ(out.size(), 2u * 1536 * 4);
  const BYTE preamble[8] = {0x72, 0xF8, 0x1F, 0x4E, 0x01, 0x00, 0x00, 0x50};
  EXPECT_EQ(std::memcmp(out.data() + 6144, preamble, 8), 0) << "the first preamble at byte 6144";
  EXPECT_EQ(out[6144 + 8], 0x77);
  // Nothing received, nothing handed out.
  size_t before = out.size();
  ASSERT_EQ(device_.Pull(&out), STATUS_SUCCESS);
  EXPECT_EQ(out.size(), before);
  ULONG queued = 1;
  EXPECT_EQ(s->GetQueuedFrames(&queued), STATUS_SUCCESS);
  EXPECT_EQ(queued, 0u) << "96-frame ticks leave no whole block waiting after 1536 frames";
  Destroy(s);
}

// What the device would send, through ffmpeg's IEC 61937 demuxer and AC-3
// decoder: a 5.1 stream realigned by Advance in the middle (the device's
// stop and restart), then a new stereo stream as after a format change.
TEST_F(Ac3StreamTest, TheDeviceOutputDecodes) {
  const std::string ffmpeg = KT_FFMPEG;
  if (ffmpeg.empty()) GTEST_SKIP() << "ffmpeg is not installed: the stream's bursts are not checked by a decoder";
  spdifrig::ScratchDir dir("ac3-stream");

  std::vector<int16_t> six(48000 * 6), two(48000 * 2);
  for (size_t n = 0; n < 48000; ++n) {
    for (int c = 0; c < 6; ++c) six[n * 6 + c] = int16_t(4000 * std::sin(2 * M_PI * (200.0 + 300 * c) * double(n) / 48000));
    for (int c = 0; c < 2; ++c) two[n * 2 + c] = int16_t(4000 * std::sin(2 * M_PI * (500.0 + 700 * c) * double(n) / 48000));
  }
  std::vector<BYTE> out;
  CAc3EncoderStream* s = Start(Pcm(6));
  Stream(six, 6, 46080, &out);
  device_.writePosition = 4 * 1000;
  EXPECT_EQ(s->Advance(96), STATUS_SUCCESS);
  Stream(six, 6, 46080, &out);
  Destroy(s);
  const size_t firstStream = out.size();
  s = Start(Pcm(2));
  Stream(two, 2, 46080, &out);
  Destroy(s);
  EXPECT_EQ(firstStream % kAc3BurstBytes, 0u);

  std::string errors;
  int status = 0;
  const std::vector<float> y = spdifrig::DecodeDeviceBytes(ffmpeg, dir.path(), out, &errors, &status);
  EXPECT_EQ(status, 0) << errors;
  EXPECT_EQ(errors, "");
  // Every whole burst period after each stream's silent first period is a frame.
  const size_t bursts = firstStream / kAc3BurstBytes - 1 + (out.size() - firstStream) / kAc3BurstBytes - 1;
  ASSERT_EQ(y.size(), bursts * 1536 * 6);
  // The stereo stream's frames carry silence in centre, surrounds and LFE.
  double quiet = 0, loud = 0;
  for (size_t n = (bursts - 20) * 1536; n < bursts * 1536; ++n) {
    for (int c = 2; c < 6; ++c) quiet = std::max(quiet, double(std::fabs(y[n * 6 + c])));
    loud = std::max(loud, double(std::fabs(y[n * 6])));
  }
  EXPECT_LT(quiet, 1e-4);
  EXPECT_GT(loud, 0.05);
}

// The pull form, for a consumer that reads the stream as a node: the
// attached node renders into the input ring, and the caller's own ring (here
// of 4000 bytes, so the copies split at its end and at the double buffer's)
// gets the very bytes the push form hands the device, for every input the
// stream takes. ffmpeg's IEC 61937 demuxer and AC-3 decoder, every check on,
// then find each input channel's tone in its place and nothing elsewhere.
TEST_F(Ac3StreamTest, ThePullFormGivesThePushFormsStreamIntoTheCallersRing) {
  const std::string ffmpeg = KT_FFMPEG;
  spdifrig::ScratchDir dir("ac3-pull");
  constexpr size_t kFrames = 30720, kTick = 96;
  constexpr ULONG kRing = 4000;
  // Each input channel's tone; the LFE's stays below its 120 Hz band edge.
  constexpr double kHz[6] = {400, 700, 1000, 60, 1300, 1600};
  constexpr double kLevel = 0.12;
  const struct {
    WORD channels, bits;
    int decoded[6];  // the input channel in each decoded channel (FL FR FC LFE SL SR), -1 silent
  } cases[] = {
      {6, 16, {0, 1, 2, 3, 4, 5}},
      {2, 16, {0, 1, -1, -1, -1, -1}},
      {4, 32, {0, 1, -1, -1, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.channels) + " channels, " + std::to_string(c.bits) + " bits");
    std::vector<BYTE> pcm(kFrames * c.channels * c.bits / 8);
    for (size_t n = 0; n < kFrames; ++n) {
      for (int ch = 0; ch < c.channels; ++ch) {
        const double v = kLevel * std::sin(2 * M_PI * kHz[ch] * double(n) / 48000);
        const size_t at = n * c.channels + size_t(ch);
        if (c.bits == 16) {
          const int16_t s = int16_t(std::lround(v * 32767));
          std::memcpy(&pcm[2 * at], &s, 2);
        } else {
          const int32_t s = int32_t(std::lround(v * 2147483647.0));
          std::memcpy(&pcm[4 * at], &s, 4);
        }
      }
    }
    const size_t tickBytes = kTick * c.channels * c.bits / 8;
    const WAVEFORMATEX format = Pcm(c.channels, 48000, c.bits);

    std::vector<BYTE> pushed;
    CAc3EncoderStream* s = Start(format);
    for (size_t at = 0; at + tickBytes <= pcm.size(); at += tickBytes) {
      upstream_.Give(pcm.data() + at, tickBytes);
      ASSERT_EQ(device_.Pull(&pushed), STATUS_SUCCESS);
    }
    Destroy(s);

    std::vector<BYTE> pulled, ring(kRing, 0xEE);
    s = Start(format);
    const int readsBefore = upstream_.reads[c.channels];
    ULONG position = 0;
    for (size_t at = 0; at + tickBytes <= pcm.size(); at += tickBytes) {
      upstream_.Give(pcm.data() + at, tickBytes);
      const ULONG from = position;
      ASSERT_EQ(s->ReadInt2(ring.data(), kRing, &position), STATUS_SUCCESS);
      ASSERT_EQ((position + kRing - from) % kRing, kTick * 4) << "one S/PDIF frame per PCM frame";
      for (ULONG i = from; i != position; i = (i + 1) % kRing) pulled.push_back(ring[i]);
    }
    EXPECT_EQ(upstream_.reads[c.channels] - readsBefore, int(kFrames / kTick)) << "the node read by its channel count";
    Destroy(s);
    ASSERT_EQ(pulled.size(), kFrames * 4);
    EXPECT_TRUE(pulled == pushed) << "the pull form's bytes are the push form's";

    if (ffmpeg.empty()) continue;
    std::string errors;
    int status = 0;
    const std::vector<float> y = spdifrig::DecodeDeviceBytes(ffmpeg, dir.path(), pulled, &errors, &status);
    EXPECT_EQ(status, 0) << errors;
    EXPECT_EQ(errors, "");
    const size_t bursts = kFrames / 1536 - 1;  // the first burst period is silence
    ASSERT_EQ(y.size(), bursts * 1536 * 6);
    // Each decoded channel's level of every input tone, over the last half
    // (the decoder's delay and the encoder's start are well behind).
    for (int out = 0; out < 6; ++out) {
      for (int in = 0; in < c.channels; ++in) {
        double re = 0, im = 0;
        const size_t first = y.size() / 12, count = y.size() / 12;
        for (size_t n = first; n < first + count; ++n) {
          const double w = 2 * M_PI * kHz[in] * double(n) / 48000;
          re += y[n * 6 + size_t(out)] * std::cos(w);
          im += y[n * 6 + size_t(out)] * std::sin(w);
        }
        const double level = 2 * std::hypot(re, im) / double(count);
        if (c.decoded[out] == in) {
          EXPECT_NEAR(20 * std::log10(level / kLevel), 0.0, 0.5) << "decoded channel " << out << ", tone " << kHz[in];
        } else {
          // The coder's noise spreads a little (48 dB down at worst): 40 dB apart.
          EXPECT_LT(level, kLevel * 1e-2) << "decoded channel " << out << ", tone " << kHz[in];
        }
      }
    }
  }
  if (ffmpeg.empty()) GTEST_SKIP() << "ffmpeg is not installed: the pulled bursts were compared, not decoded";
}

// The pull form refuses a ring it cannot write and reads nothing for it;
// as the push form, it moves nothing before both its node and its provider
// are linked.
TEST_F(Ac3StreamTest, ThePullFormRefusesWhatItCannotWriteAndReadsNothing) {
  CAc3EncoderStream* s = NewStream();
  const WAVEFORMATEX stereo = Pcm(2);
  ASSERT_EQ(s->Open(&stereo), STATUS_SUCCESS);
  std::vector<BYTE> ring(400);
  ULONG position = 0;
  EXPECT_EQ(s->ReadInt2(ring.data(), 400, &position), STATUS_UNSUCCESSFUL) << "neither linked";
  ASSERT_EQ(s->Attach(IID_IAudioNode, &upstream_), STATUS_SUCCESS);
  EXPECT_EQ(s->ReadInt2(ring.data(), 400, &position), STATUS_UNSUCCESSFUL) << "no provider";
  ASSERT_EQ(s->SetProvider(&upstream_), STATUS_SUCCESS);
  const struct {
    const char* what;
    bool ring, position;
    ULONG bytes, at;
  } refusals[] = {
      {"no ring", false, true, 400, 0},
      {"no position", true, false, 400, 0},
      {"an empty ring", true, true, 0, 0},
      {"a position past the ring", true, true, 400, 400},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.what);
    position = r.at;
    EXPECT_EQ(s->ReadInt2(r.ring ? ring.data() : nullptr, r.bytes, r.position ? &position : nullptr),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(upstream_.reads[2], 0) << "nothing was read from the node";
  }
  ULONG written = 0;
  EXPECT_EQ(s->GetWritePosition(&written), STATUS_SUCCESS);
  EXPECT_EQ(written, 0u);
  Destroy(s);
}

}  // namespace
