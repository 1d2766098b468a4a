// The second filter pair as an application meets it: a family A device
// whose installation allows several devices and whose multi-streaming
// switch is on starts with "AB_Topology" and "AB_Wave"; a tone played into
// "AB_Wave" leaves the device scaled by the gains its topology's wave
// volume, master volume and mutes give.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ksclient.h"
#include "machine.h"
#include "scheduler.h"
#include "session.h"
#include "sim/audio.h"
#include "sim/families/chip_device.h"

namespace {

constexpr int64_t kPairMs = plat::kTicksPerMs;
constexpr double kTwoPi = 6.28318530717958647692;
constexpr double kAmplitude = 16000;
constexpr double kToneHz = 1000;

// The nodes of the pair's topology on a device that gives it no sources.
constexpr ULONG kNodeWaveVolume = 0, kNodeWaveMute = 1, kNodeMasterVolume = 3, kNodeMasterMute = 4;
constexpr ULONG kRenderPin = 2;
constexpr size_t kMeasured = 4800;  // frames

KSDATAFORMAT_WAVEFORMATEX Stereo48k() {
  KSDATAFORMAT_WAVEFORMATEX f{};
  f.DataFormat.FormatSize = kKsDataFormatWaveFormatExSize;
  f.DataFormat.SampleSize = 4;
  f.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  f.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  f.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  f.WaveFormatEx = {WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0};
  return f;
}

// `frames` of a 1 kHz tone in both channels.
std::vector<int16_t> Tone(size_t frames) {
  std::vector<int16_t> out(frames * 2);
  for (size_t i = 0; i < frames; ++i)
    out[2 * i] = out[2 * i + 1] = int16_t(std::lround(kAmplitude * std::sin(kTwoPi * kToneHz * double(i) / 48000)));
  return out;
}

// The tone's amplitude in `samples` relative to the one played, by least
// squares against the tone's sine and cosine (the phase is the device's).
double Level(const std::vector<int32_t>& samples) {
  double ss = 0, sc = 0, cc = 0, xs = 0, xc = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    const double s = std::sin(kTwoPi * kToneHz * double(i) / 48000), c = std::cos(kTwoPi * kToneHz * double(i) / 48000);
    ss += s * s, sc += s * c, cc += c * c, xs += samples[i] * s, xc += samples[i] * c;
  }
  const double det = ss * cc - sc * sc;
  return det > 0 ? std::hypot((xs * cc - xc * sc) / det, (xc * ss - xs * sc) / det) / kAmplitude : 0;
}

class SecondPair {
 public:
  explicit SecondPair(bool multiStreaming = true) {
    host::Options o;
    o.command = "play";
    o.family = "A";
    if (multiStreaming) o.settings = {{"MaximumDevice", 2}, {"MultiStreaming", 1}};
    std::string error;
    session_ = std::make_unique<host::Session>(o, error);
    EXPECT_EQ(error, "");
    session_->chip()->SetRenderSink(sink_);
    EXPECT_EQ(session_->StartDriver(), STATUS_SUCCESS);
  }
  ~SecondPair() {
    for (HANDLE h : {wave, topology})
      if (h) plat::ks::CloseHandle(h);
    session_->chip()->SetRenderSink(nullptr);
    EXPECT_EQ(session_->Finish(), std::vector<std::string>{});
  }
  NTSTATUS Open() {
    NTSTATUS status = plat::ks::OpenFilter(session_->fdo(), u"AB_Topology", &topology);
    if (NT_SUCCESS(status)) status = plat::ks::OpenFilter(session_->fdo(), u"AB_Wave", &wave);
    return status;
  }
  plat::Machine& machine() { return session_->machine(); }

  NTSTATUS SetNode(ULONG node, ULONG id, LONG channel, LONG value) {
    KSNODEPROPERTY_AUDIO_CHANNEL p{};
    p.NodeProperty.Property = {KSPROPSETID_Audio, id, KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_TOPOLOGY};
    p.NodeProperty.NodeId = node;
    p.Channel = channel;
    ULONG returned = 0;
    return plat::ks::Property(topology, &p, sizeof p, &value, sizeof value, &returned);
  }

  // Plays 300 ms of the tone through the render pin; the device's front
  // pair during 100 ms of it.
  std::array<std::vector<int32_t>, 2> Play() {
    sink_->Clear();
    const KSDATAFORMAT_WAVEFORMATEX format = Stereo48k();
    HANDLE pin = nullptr;
    EXPECT_EQ(plat::ks::CreatePin(wave, kRenderPin, &format.DataFormat, &pin), STATUS_SUCCESS);
    if (!pin) return {};
    EXPECT_EQ(plat::ks::SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
    const std::vector<int16_t> tone = Tone(48000 * 3 / 10);
    constexpr size_t kChunk = 1920;  // 10 ms
    const auto* bytes = reinterpret_cast<const uint8_t*>(tone.data());
    const size_t total = tone.size() * sizeof(int16_t);
    std::array<plat::ks::StreamRequest, 4> requests;
    size_t at = 0;
    auto pending = [&] {
      for (auto& r : requests)
        if (!r.Done()) return true;
      return false;
    };
    while (at < total || pending()) {
      for (auto& r : requests) {
        if (!r.Done() || at >= total) continue;
        const ULONG n = ULONG(std::min(kChunk, total - at));
        const NTSTATUS s = r.Write(pin, bytes + at, n);
        EXPECT_TRUE(s == STATUS_PENDING || NT_SUCCESS(s)) << std::hex << s;
        at += n;
      }
      machine().RunFor(kPairMs);
    }
    plat::ks::SetState(pin, KSSTATE_STOP);
    plat::ks::CloseHandle(pin);
    machine().RunFor(20 * kPairMs);
    std::array<std::vector<int32_t>, 2> front;
    for (unsigned c = 0; c < 2; ++c) {
      const std::vector<int32_t> all = sink_->Channel(c);
      // 100 ms from 50 ms after the tone's first sound.
      size_t first = 0;
      while (first < all.size() && all[first] == 0) ++first;
      if (first == all.size()) first = 0;  // silence all through: from the start
      first += 2400;
      if (first < all.size()) front[c].assign(all.begin() + long(first), all.begin() + long(std::min(all.size(), first + kMeasured)));
    }
    return front;
  }

  HANDLE topology = nullptr, wave = nullptr;

 private:
  std::shared_ptr<sim::MemorySink> sink_ = std::make_shared<sim::MemorySink>();
  std::unique_ptr<host::Session> session_;
};

constexpr LONG Db(double db) { return LONG(std::lround(db * 65536)); }
double Gain(double db) { return std::pow(10.0, db / 20); }

TEST(SecondPair, TheGainsOfTheTopologyReachTheDeviceOutput) {
  SecondPair t;
  ASSERT_EQ(t.Open(), STATUS_SUCCESS);
  struct Row {
    const char* what;
    LONG waveLeft, waveRight, master;
    LONG waveMute, masterMute;
    double left, right;  // expected level of each side
  };
  const Row rows[] = {
      {"unity", 0, 0, 0, 0, 0, 1.0, 1.0},
      {"wave -6 dB and master -6 dB", Db(-6), Db(-6), Db(-6), 0, 0, Gain(-12), Gain(-12)},
      {"left -20 dB, right 0 dB", Db(-20), 0, 0, 0, 0, Gain(-20), 1.0},
      {"master above 0 dB counts as 0 dB", Db(-3), Db(-3), Db(3), 0, 0, Gain(-3), Gain(-3)},
      {"master mute", Db(-10), Db(-10), 0, 0, 1, 0.0, 0.0},
      {"wave mute", 0, 0, 0, 1, 0, 0.0, 0.0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_EQ(t.SetNode(kNodeWaveVolume, KSPROPERTY_AUDIO_VOLUMELEVEL, 0, r.waveLeft), STATUS_SUCCESS);
    ASSERT_EQ(t.SetNode(kNodeWaveVolume, KSPROPERTY_AUDIO_VOLUMELEVEL, 1, r.waveRight), STATUS_SUCCESS);
    ASSERT_EQ(t.SetNode(kNodeMasterVolume, KSPROPERTY_AUDIO_VOLUMELEVEL, -1, r.master), STATUS_SUCCESS);
    ASSERT_EQ(t.SetNode(kNodeWaveMute, KSPROPERTY_AUDIO_MUTE, -1, r.waveMute), STATUS_SUCCESS);
    ASSERT_EQ(t.SetNode(kNodeMasterMute, KSPROPERTY_AUDIO_MUTE, -1, r.masterMute), STATUS_SUCCESS);
    const auto front = t.Play();
    ASSERT_EQ(front[0].size(), kMeasured) << "the device played too little";
    EXPECT_NEAR(Level(front[0]), r.left, 0.01);
    EXPECT_NEAR(Level(front[1]), r.right, 0.01);
  }
}

TEST(SecondPair, WithoutMultiStreamingTheDeviceHasOnePair) {
  SecondPair t(false);
  EXPECT_NE(t.Open(), STATUS_SUCCESS);
}

}  // namespace
