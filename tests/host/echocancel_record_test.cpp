// The echo canceller through the whole device: a family E 7305 plays a far
// end that an application streams to the driver's render pin, while another
// application records from its capture pin. The device's microphone hears
// its own loudspeaker through an echo path, and the driver's loopback gives
// the canceller what was played. The recording keeps both channels (the
// residual left, the high-passed microphone right), so the echo return loss
// enhancement over time is measured on the recording itself. And a steady
// tone at the microphone keeps its level while the control panel switches
// the canceller on and off during a recording.
#include <gtest/gtest.h>

#ifdef KT540_HAVE_RAW_CHANNEL

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "aec_signals.h"
#include "capture_switch_model.h"
#include "driverplay.h"
#include "driverrecord.h"
#include "ksclient.h"
#include "machine.h"
#include "scheduler.h"
#include "scipy_oracle.h"
#include "session.h"
#include "sim/echo_path.h"
#include "sim/families/chip_device.h"
#include "sim/twomic.h"

namespace {

constexpr GUID kControlPanelSet = {0xD0A84405, 0xC689, 0x44A0, {0x87, 0x17, 0x32, 0xC9, 0x4D, 0xB9, 0x78, 0x7F}};
constexpr ULONG kEchoCancelId = 100;
constexpr uint32_t kRecordSelectorMicrophone = 4;
constexpr size_t kRequestFrames = 480;  // 10 ms per request, four in flight each way
constexpr size_t kRequests = 4;

// The control panel's 40-byte echo-canceller record: bypass, keep stereo,
// enable, the five parameters at their defaults, the option flags, the
// reference delay.
struct EchoCancelRecord {
  int32_t bypass, keepStereo, enable;
  float parameters[5];
  uint32_t options;
  int32_t referenceDelay;
};
static_assert(sizeof(EchoCancelRecord) == 40);

// The control panel's echo-canceller record with the canceller's defaults.
EchoCancelRecord EchoCancelWith(int32_t keepStereo, int32_t enable, uint32_t options) {
  return EchoCancelRecord{0, keepStereo, enable, {0.0f, 5.0f, 32.0f, 2.5f, 64.0f}, options, 0};
}

// One pin streaming 10 ms requests: the render side fills each from the far
// end before it goes, the capture side appends what each brought.
struct PinStream {
  HANDLE pin = nullptr;
  std::array<plat::ks::StreamRequest, kRequests> requests;
  std::array<std::vector<int16_t>, kRequests> buffers;
  size_t next = 0;
};

// `seconds` of the far end played and recorded at once with the canceller
// on (`options` its option flags) into `recording`, both channels kept.
void PlayAndRecord(uint32_t options, double seconds, std::vector<int16_t>& recording) {
  host::Options o;
  o.command = "record";
  o.family = "E";
  o.variant = "7305";
  std::string error;
  host::Session session(o, error);
  ASSERT_EQ(error, "");
  ASSERT_NE(session.chip(), nullptr);
  session.PresetSetting(u"RecordSel", kRecordSelectorMicrophone);
  // The loudspeaker reaches the microphone 2 ms later through 6 ms of room,
  // over a noise floor 70 dB below full scale.
  auto played = std::make_shared<sim::RenderLoopback>();
  session.chip()->SetRenderSink(played);
  session.chip()->SetCaptureSource(std::make_shared<sim::EchoCaptureSource>(
      played, nullptr, sim::EchoPathShape{96, aec_signals::RoomResponse(6, 0.5, 5), 0.0003}));
  ASSERT_TRUE(NT_SUCCESS(session.StartDriver())) << session.loadError();
  plat::Machine& machine = session.machine();

  HANDLE wave = nullptr, topology = nullptr;
  ASSERT_TRUE(NT_SUCCESS(plat::ks::OpenFilter(session.fdo(), u"AA_Wave", &wave)));
  ASSERT_TRUE(NT_SUCCESS(plat::ks::OpenFilter(session.fdo(), u"AA_Topology", &topology)));
  EchoCancelRecord record = EchoCancelWith(1, 1, options);
  KSPROPERTY set{kControlPanelSet, kEchoCancelId, KSPROPERTY_TYPE_SET};
  ULONG returned = 0;
  ASSERT_TRUE(NT_SUCCESS(plat::ks::Property(topology, &set, sizeof set, &record, sizeof record, &returned)));

  const WAVEFORMATEX format = host::MakeFormat(WAVE_FORMAT_PCM, 48000, 2, 16);
  const std::vector<uint8_t> pinFormat = host::PinDataFormat(format);
  ULONG renderPin = 0, capturePin = 0;
  ASSERT_TRUE(host::FindRenderPin(wave, format, &renderPin));
  bool anyCapture = false;
  ASSERT_TRUE(host::FindCapturePin(wave, format, &capturePin, &anyCapture));
  PinStream render, capture;
  const auto* ksFormat = reinterpret_cast<const KSDATAFORMAT*>(pinFormat.data());
  ASSERT_TRUE(NT_SUCCESS(plat::ks::CreatePin(wave, capturePin, ksFormat, &capture.pin)));
  ASSERT_TRUE(NT_SUCCESS(plat::ks::CreatePin(wave, renderPin, ksFormat, &render.pin)));

  const std::vector<double> far = aec_signals::SpeechLike(seconds + 0.5, 0.1, 17);
  size_t farAt = 0;
  const auto fill = [&](std::vector<int16_t>& buffer) {
    buffer.assign(2 * kRequestFrames, 0);
    for (size_t i = 0; i < kRequestFrames; ++i, ++farAt) {
      const double v = farAt < far.size() ? far[farAt] : 0.0;
      buffer[2 * i] = buffer[2 * i + 1] = int16_t(std::lround(v * 32767));
    }
  };
  ASSERT_TRUE(NT_SUCCESS(plat::ks::SetState(capture.pin, KSSTATE_RUN)));
  for (size_t i = 0; i < kRequests; ++i) {
    capture.buffers[i].assign(2 * kRequestFrames, 0);
    ASSERT_GE(capture.requests[i].Read(capture.pin, capture.buffers[i].data(), ULONG(4 * kRequestFrames)), 0);
  }
  ASSERT_TRUE(NT_SUCCESS(plat::ks::SetState(render.pin, KSSTATE_RUN)));
  for (size_t i = 0; i < kRequests; ++i) {
    fill(render.buffers[i]);
    ASSERT_GE(render.requests[i].Write(render.pin, render.buffers[i].data(), ULONG(4 * kRequestFrames)), 0);
  }

  const size_t wanted = size_t(seconds * 48000);
  const int64_t deadline = machine.Now() + int64_t((seconds + 2) * plat::kTicksPerSecond);
  while (recording.size() < 2 * wanted && machine.Now() < deadline) {
    machine.RunFor(plat::kTicksPerMs);
    while (render.requests[render.next].Done()) {
      ASSERT_TRUE(NT_SUCCESS(render.requests[render.next].Status()));
      fill(render.buffers[render.next]);
      ASSERT_GE(render.requests[render.next].Write(render.pin, render.buffers[render.next].data(),
                                                   ULONG(4 * kRequestFrames)),
                0);
      render.next = (render.next + 1) % kRequests;
    }
    while (capture.requests[capture.next].Done()) {
      plat::ks::StreamRequest& r = capture.requests[capture.next];
      ASSERT_TRUE(NT_SUCCESS(r.Status()));
      const std::vector<int16_t>& b = capture.buffers[capture.next];
      recording.insert(recording.end(), b.begin(), b.begin() + r.DataUsed() / 2);
      ASSERT_GE(r.Read(capture.pin, capture.buffers[capture.next].data(), ULONG(4 * kRequestFrames)), 0);
      capture.next = (capture.next + 1) % kRequests;
    }
  }
  ASSERT_GE(recording.size(), 2 * wanted) << "the recording stopped";
  recording.resize(2 * wanted);
  host::CloseStreamingPin(machine, &render.pin, render.requests);
  host::CloseStreamingPin(machine, &capture.pin, capture.requests);
  plat::ks::CloseHandle(wave);
  plat::ks::CloseHandle(topology);
  session.chip()->SetCaptureSource(nullptr);
  session.chip()->SetRenderSink(nullptr);
  EXPECT_EQ(session.Finish(), std::vector<std::string>{});

}

TEST(HostEchoCancel, ThePlaybackEchoInTheRecordingIsCancelledAndStaysSo) {
  constexpr double kSeconds = 3;
  const struct {
    const char* name;
    uint32_t options;
    double converged;  // dB, every half second after the first second
  } cases[] = {
      // The linear filter alone takes away only what the reference the
      // driver's loopback delivers explains, so this also shows that it
      // arrives in step with the echo.
      {"linear filter only", 0, 18.0},
      // The defaults shape the residual further, below the microphone's
      // noise floor 40 dB under the echo.
      {"default residual shaping", 0x0400000F, 35.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int16_t> recording;
    PlayAndRecord(c.options, kSeconds, recording);
    const size_t frames = recording.size() / 2;
    ASSERT_EQ(frames, size_t(kSeconds * 48000)) << "a gap in the recording";
    const size_t window = 24000;
    const std::vector<double> erle = aec_signals::Erle(recording, window);
    double echo = 0;
    for (size_t i = 0; i < frames; ++i) echo += double(recording[2 * i + 1]) * recording[2 * i + 1];
    const double echoDb = 10 * std::log10(echo / double(frames) / (32768.0 * 32768.0) + 1e-30);
    std::printf("%s: echo at the microphone %.1f dBFS; ERLE per %.1f s:", c.name, echoDb, double(window) / 48000);
    for (double e : erle) std::printf(" %.1f", e);
    std::printf(" dB\n");
    ASSERT_GT(echoDb, -40.0) << "no echo reached the microphone";
    double worst = INFINITY;
    for (size_t w = 2; w < erle.size(); ++w)
      if (!std::isnan(erle[w])) worst = std::min(worst, erle[w]);
    EXPECT_GT(worst, c.converged);
  }
}

// What the device's microphones hear, handed on as it is and kept: the
// samples each channel carried, in order, from the device's first read.
class KeptSource : public sim::AudioSource {
 public:
  explicit KeptSource(sim::AudioSource& inner) : inner_(inner) {}
  void Read(const sim::PcmFormat& format, std::span<uint8_t> out) override {
    inner_.Read(format, out);
    const size_t bytes = format.SampleBytes();
    const double scale = double(1u << (format.bits - 1)) / 32768.0;
    for (size_t at = 0, i = 0; at + bytes <= out.size(); at += bytes, ++i)
      kept[i % format.channels % 2].push_back(sim::ReadSample(&out[at], bytes) / scale);
  }
  std::vector<double> kept[2];

 private:
  sim::AudioSource& inner_;
};

// Ten switches of the echo canceller, 250 ms apart, by the control panel's
// record (its enable word, the one result on both channels), while a tone
// reaches the microphone and no far end plays, recorded at 48 kHz through
// the capture pin. `switchFrames` gets the recording's frame at each switch
// (the frames handed back by then, and half of the request being filled).
void RecordThroughSwitches(double hz, std::vector<double>& recording, std::vector<double>& microphone,
                           std::vector<double>& switchFrames) {
  constexpr double kSeconds = 2.8, kFirst = 0.3, kSpacing = 0.25;
  constexpr int kSwitches = 10;
  host::Options o;
  o.command = "record";
  o.family = "E";
  o.variant = "7305";
  std::string error;
  host::Session session(o, error);
  ASSERT_EQ(error, "");
  ASSERT_NE(session.chip(), nullptr);
  session.PresetSetting(u"RecordSel", kRecordSelectorMicrophone);
  std::vector<double> tone(size_t((kSeconds + 1) * 48000));
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.25 * std::sin(2 * M_PI * hz * double(i) / 48000);
  sim::ArraySource voice(tone);
  sim::TwoMicScene scene;
  sim::TwoMicrophoneSource microphones(voice, nullptr, scene);
  auto kept = std::make_shared<KeptSource>(microphones);
  session.chip()->SetCaptureSource(kept);
  ASSERT_TRUE(NT_SUCCESS(session.StartDriver())) << session.loadError();
  plat::Machine& machine = session.machine();

  HANDLE wave = nullptr, topology = nullptr;
  ASSERT_TRUE(NT_SUCCESS(plat::ks::OpenFilter(session.fdo(), u"AA_Wave", &wave)));
  ASSERT_TRUE(NT_SUCCESS(plat::ks::OpenFilter(session.fdo(), u"AA_Topology", &topology)));
  KSPROPERTY set{kControlPanelSet, kEchoCancelId, KSPROPERTY_TYPE_SET};
  const auto enable = [&](int32_t on) {
    EchoCancelRecord record = EchoCancelWith(0, on, 0x0400000F);
    ULONG returned = 0;
    return plat::ks::Property(topology, &set, sizeof set, &record, sizeof record, &returned);
  };
  ASSERT_TRUE(NT_SUCCESS(enable(0)));

  const WAVEFORMATEX format = host::MakeFormat(WAVE_FORMAT_PCM, 48000, 2, 16);
  const std::vector<uint8_t> pinFormat = host::PinDataFormat(format);
  ULONG capturePin = 0;
  bool anyCapture = false;
  ASSERT_TRUE(host::FindCapturePin(wave, format, &capturePin, &anyCapture));
  PinStream capture;
  ASSERT_TRUE(NT_SUCCESS(plat::ks::CreatePin(wave, capturePin, reinterpret_cast<const KSDATAFORMAT*>(pinFormat.data()),
                                             &capture.pin)));
  ASSERT_TRUE(NT_SUCCESS(plat::ks::SetState(capture.pin, KSSTATE_RUN)));
  for (size_t i = 0; i < kRequests; ++i) {
    capture.buffers[i].assign(2 * kRequestFrames, 0);
    ASSERT_GE(capture.requests[i].Read(capture.pin, capture.buffers[i].data(), ULONG(4 * kRequestFrames)), 0);
  }
  std::vector<int16_t> frames;
  const size_t wanted = size_t(kSeconds * 48000);
  const int64_t start = machine.Now();
  const int64_t deadline = start + int64_t((kSeconds + 2) * plat::kTicksPerSecond);
  int switched = 0;
  while (frames.size() < 2 * wanted && machine.Now() < deadline) {
    machine.RunFor(plat::kTicksPerMs);
    if (switched < kSwitches && machine.Now() - start >= int64_t((kFirst + kSpacing * switched) * plat::kTicksPerSecond)) {
      ASSERT_TRUE(NT_SUCCESS(enable(switched % 2 == 0 ? 1 : 0))) << "switch " << switched;
      switchFrames.push_back(double(frames.size() / 2 + kRequestFrames / 2));
      ++switched;
    }
    while (capture.requests[capture.next].Done()) {
      plat::ks::StreamRequest& r = capture.requests[capture.next];
      ASSERT_TRUE(NT_SUCCESS(r.Status()));
      const std::vector<int16_t>& b = capture.buffers[capture.next];
      frames.insert(frames.end(), b.begin(), b.begin() + r.DataUsed() / 2);
      ASSERT_GE(r.Read(capture.pin, capture.buffers[capture.next].data(), ULONG(4 * kRequestFrames)), 0);
      capture.next = (capture.next + 1) % kRequests;
    }
  }
  host::CloseStreamingPin(machine, &capture.pin, capture.requests);
  plat::ks::CloseHandle(wave);
  plat::ks::CloseHandle(topology);
  session.chip()->SetCaptureSource(nullptr);
  EXPECT_EQ(session.Finish(), std::vector<std::string>{});
  ASSERT_GE(frames.size(), 2 * wanted) << "the recording stopped";
  ASSERT_EQ(switched, kSwitches);
  for (size_t i = 0; i < wanted; ++i) recording.push_back(frames[2 * i]);
  // The microphone is the right channel; the left carries the reference.
  microphone = kept->kept[1];
}

// A steady tone through ten switches of the echo canceller while an
// application records: through every switch the level stays within 0.5 dB
// of the steady levels on either side (the raw microphone is delayed by the
// canceller's latency while it does not run, so the fade meets the same
// moment of the tone in both), the raw stretches are the microphone's level
// and the canceller's stretches its level through the high-pass, all as the
// numpy model has them. 455 Hz is where a fade across the canceller's 7.7 ms
// would cancel the tone; 1 kHz where it would take 4 to 5.5 dB.
TEST(HostCaptureEffectSwitch, ASteadyToneKeepsItsLevelThroughTenEchoCancellerSwitches) {
  SKIP_WITHOUT_SCIPY();
  std::printf("%-8s %9s %12s %12s %9s %12s %9s\n", "tone", "mic dBFS", "below (dB)", "above (dB)", "raw err",
              "on level", "on err");
  for (double hz : {455.0, 1000.0}) {
    SCOPED_TRACE(hz);
    std::vector<double> recording, microphone, at;
    RecordThroughSwitches(hz, recording, microphone, at);
    if (HasFatalFailure()) return;
    // Settled 140 ms after a switch: the canceller's 100 ms unheard start,
    // its 10 ms fade, its latency and the request being filled.
    const auto m = scipy_oracle::Run(capture_switch_model::kScript, {{"rec", recording},
                                                                     {"mic", microphone},
                                                                     {"at", at},
                                                                     {"hz", {hz}},
                                                                     {"first_on", {1}},
                                                                     {"settle", {140 * 48}},
                                                                     {"highpass", {1}}});
    ASSERT_TRUE(m.count("worst_low")) << "the model gave no answer";
    std::printf("%5.0f Hz %9.2f %12.2f %12.2f %9.2f %12.2f %9.2f\n", hz, m.at("mic"), m.at("worst_low"),
                m.at("worst_high"), m.at("raw_error"), m.at("on_level"), m.at("on_error"));
    EXPECT_LT(m.at("worst_low"), 0.5) << "a dip through a switch";
    EXPECT_LT(m.at("worst_high"), 0.5) << "a bump through a switch";
    EXPECT_LT(m.at("raw_error"), 0.1) << "the microphone, only delayed, while the canceller is off";
    EXPECT_LT(m.at("on_error"), 0.1) << "the canceller's result at the high-passed microphone's level";
  }
}

}  // namespace

#endif
