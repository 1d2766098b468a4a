// An application records, changes its capture pin's format through the
// connection's data-format property, and records again, as a recorder does
// that keeps its pin between takes: the capture stream takes a format it
// carries while the pin is stopped, refuses one while it runs and one it
// does not carry, and the next take comes at the new rate with the tone the
// device heard where it was.
#include <gtest/gtest.h>

#include <array>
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

constexpr int64_t kFormatMs = plat::kTicksPerMs;
constexpr double kTakeToneHz = 1000;

KSDATAFORMAT_WAVEFORMATEX Pcm(ULONG rate) {
  KSDATAFORMAT_WAVEFORMATEX f{};
  f.DataFormat.FormatSize = kKsDataFormatWaveFormatExSize;
  f.DataFormat.SampleSize = 4;
  f.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  f.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  f.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  f.WaveFormatEx = {WAVE_FORMAT_PCM, 2, rate, rate * 4, 4, 16, 0};
  return f;
}

NTSTATUS SetDataFormat(HANDLE pin, ULONG rate) {
  KSPROPERTY set{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, KSPROPERTY_TYPE_SET};
  KSDATAFORMAT_WAVEFORMATEX format = Pcm(rate);
  ULONG returned = 0;
  return plat::ks::Property(pin, &set, sizeof set, &format, kKsDataFormatWaveFormatExSize, &returned);
}

ULONG PinRate(HANDLE pin) {
  KSPROPERTY get{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, KSPROPERTY_TYPE_GET};
  KSDATAFORMAT_WAVEFORMATEX format{};
  ULONG returned = 0;
  if (!NT_SUCCESS(plat::ks::Property(pin, &get, sizeof get, &format, sizeof format, &returned)) ||
      returned != kKsDataFormatWaveFormatExSize)
    return 0;
  return format.WaveFormatEx.nSamplesPerSec;
}

// A take of `ms` with four 10 ms reads in flight: the left channel of what
// came back.
std::vector<int16_t> Take(plat::Machine& m, HANDLE pin, ULONG rate, int64_t ms) {
  std::array<plat::ks::StreamRequest, 4> requests;
  std::array<std::vector<uint8_t>, 4> buffers;
  std::vector<int16_t> left;
  EXPECT_EQ(plat::ks::SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  for (size_t i = 0; i < requests.size(); ++i) {
    buffers[i].assign(rate / 100 * 4, 0);
    EXPECT_EQ(requests[i].Read(pin, buffers[i].data(), ULONG(buffers[i].size())), STATUS_PENDING);
  }
  size_t next = 0;
  for (int64_t t = 0; t < ms; ++t) {
    m.RunFor(kFormatMs);
    while (requests[next].Done()) {
      EXPECT_EQ(requests[next].Status(), STATUS_SUCCESS);
      const ULONG used = requests[next].DataUsed();
      for (ULONG at = 0; at + 4 <= used; at += 4) {
        int16_t s;
        std::memcpy(&s, buffers[next].data() + at, 2);
        left.push_back(s);
      }
      EXPECT_EQ(requests[next].Read(pin, buffers[next].data(), ULONG(buffers[next].size())), STATUS_PENDING);
      next = (next + 1) % requests.size();
    }
  }
  EXPECT_EQ(plat::ks::SetState(pin, KSSTATE_STOP), STATUS_SUCCESS);
  for (auto& r : requests) EXPECT_TRUE(r.Done());
  return left;
}

// The tone's frequency from the rising zero crossings, taken as `rate` samples a second.
double ToneHz(const std::vector<int16_t>& samples, size_t from, ULONG rate) {
  size_t first = 0, last = 0, rises = 0;
  for (size_t i = from + 1; i < samples.size(); ++i) {
    if (samples[i - 1] < 0 && samples[i] >= 0) {
      if (rises++ == 0) first = i;
      last = i;
    }
  }
  if (rises < 2) return 0;
  return double(rises - 1) * rate / double(last - first);
}

TEST(CaptureFormat, ATakeAfterAFormatChangeComesAtTheNewRate) {
  host::Options o;
  o.fresh = true;
  o.command = "record";
  std::string error;
  host::Session session(o, error);
  ASSERT_EQ(error, "");
  ASSERT_TRUE(NT_SUCCESS(session.StartDriver()));
  ASSERT_NE(session.chip(), nullptr);
  session.chip()->SetAnalogInput(std::make_shared<sim::ToneSource>(kTakeToneHz, 0.5));
  plat::Machine& m = session.machine();
  HANDLE wave = nullptr, pin = nullptr;
  ASSERT_EQ(plat::ks::OpenFilter(session.fdo(), u"AA_Wave", &wave), STATUS_SUCCESS);
  const KSDATAFORMAT_WAVEFORMATEX created = Pcm(48000);
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  for (ULONG id = 0; id < 16 && !pin; ++id) {
    ULONG flow = 0, returned = 0;
    if (!NT_SUCCESS(plat::ks::GetPinProperty(wave, KSPROPERTY_PIN_DATAFLOW, id, &flow, sizeof flow, &returned))) break;
    if (flow == KSPIN_DATAFLOW_OUT) status = plat::ks::CreatePin(wave, id, &created.DataFormat, &pin);
  }
  ASSERT_EQ(status, STATUS_SUCCESS) << "no capture pin took 48 kHz";
  EXPECT_EQ(PinRate(pin), 48000u);

  struct Step {
    const char* what;
    ULONG rate;       // asked for
    bool running;     // asked while the pin runs
    NTSTATUS status;  // the stream's answer
    ULONG pinRate;    // the pin's format afterwards, and the next take's rate
  } steps[] = {
      {"the created format", 48000, false, STATUS_SUCCESS, 48000},
      {"a new rate while running", 44100, true, STATUS_UNSUCCESSFUL, 48000},
      {"a rate the capture stream does not carry", 96000, false, STATUS_UNSUCCESSFUL, 48000},
      {"a new rate while stopped", 44100, false, STATUS_SUCCESS, 44100},
      {"back to the first rate", 48000, false, STATUS_SUCCESS, 48000},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.running) ASSERT_EQ(plat::ks::SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(SetDataFormat(pin, s.rate), s.status);
    if (s.running) ASSERT_EQ(plat::ks::SetState(pin, KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(PinRate(pin), s.pinRate);
    const int64_t ms = 500;
    const std::vector<int16_t> left = Take(m, pin, s.pinRate, ms);
    // What a 48 kHz take would read as at 44.1 kHz is 8 % off: the
    // frequency and the frame count both show which rate came.
    EXPECT_NEAR(ToneHz(left, s.pinRate / 20, s.pinRate), kTakeToneHz, 5.0);
    EXPECT_NEAR(double(left.size()), double(s.pinRate) * ms / 1000, double(s.pinRate) * ms / 1000 * 0.03);
  }
  plat::ks::CloseHandle(pin);
  plat::ks::CloseHandle(wave);
  EXPECT_EQ(session.Finish(), std::vector<std::string>{});
}

}  // namespace
