// The echo canceller through the whole device: a family E 7305 plays a far
// end that an application streams to the driver's render pin, while another
// application records from its capture pin. The device's microphone hears
// its own loudspeaker through an echo path, and the driver's loopback gives
// the canceller what was played. The recording keeps both channels (the
// residual left, the high-passed microphone right), so the echo return loss
// enhancement over time is measured on the recording itself.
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
#include "driverplay.h"
#include "driverrecord.h"
#include "ksclient.h"
#include "machine.h"
#include "scheduler.h"
#include "session.h"
#include "sim/echo_path.h"
#include "sim/families/chip_device.h"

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
  EchoCancelRecord record{0, 1, 1, {0.0f, 5.0f, 32.0f, 2.5f, 64.0f}, options, 0};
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

}  // namespace

#endif
