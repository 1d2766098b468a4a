// The ASIO buffer service as the device's ASIO driver uses it: the command
// table, render and capture rings mapped into the client, a minute of
// rendering that reaches the device sample for sample, and a capture ring
// that receives the device's capture without a break.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "asio_client.h"
#include "host_rig.h"
#include "ksmedia.h"
#include "debuglog.h"
#include "machine.h"
#include "scheduler.h"
#include "session.h"
#include "sim/audio.h"
#include "sim/families/chip_device.h"

namespace {

using namespace hostrig;

constexpr int64_t kMs = plat::kTicksPerMs;

// A machine whose driver has "AsioSupport" on: a first run writes the
// registry file, the switch goes into its Settings, the second run starts
// with it.
class AsioMachine {
 public:
  explicit AsioMachine(const Folder& dir, const std::string& variant = "") : variant_(variant) {
    const std::string state = dir / "state";
    std::filesystem::create_directories(state);
    {
      std::string error;
      host::Session first(Options(state), error);
      EXPECT_EQ(error, "");
      EXPECT_TRUE(NT_SUCCESS(first.StartDriver()));
      EXPECT_EQ(first.Finish(), std::vector<std::string>{});
    }
    std::string reg = Slurp(state + "/registry.reg");
    const std::string key = "\\Settings]\n";
    const size_t at = reg.find(key);
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) reg.insert(at + key.size(), "\"AsioSupport\"=hex:01,00,00,00\n");
    std::ofstream(state + "/registry.reg", std::ios::binary) << reg;
    std::string error;
    session = std::make_unique<host::Session>(Options(state), error);
    EXPECT_EQ(error, "");
    EXPECT_TRUE(NT_SUCCESS(session->StartDriver()));
    EXPECT_TRUE(NT_SUCCESS(plat::ks::OpenFilter(session->fdo(), u"AA_Wave", &wave)));
    EXPECT_TRUE(NT_SUCCESS(plat::ks::OpenFilter(session->fdo(), u"AA_Topology", &topology)));
  }
  ~AsioMachine() { EXPECT_EQ(Finish(), std::vector<std::string>{}); }

  std::vector<std::string> Finish() {
    if (!session) return {};
    for (HANDLE* h : {&wave, &topology})
      if (*h) plat::ks::CloseHandle(*h);
    wave = topology = nullptr;
    auto problems = session->Finish();
    session.reset();
    return problems;
  }
  plat::Machine& machine() { return session->machine(); }
  sim::families::ChipDevice& chip() { return *session->chip(); }
  AsioClient client() const { return AsioClient(wave); }

  // A topology node's property, set for channel 0.
  NTSTATUS SetNode(ULONG node, ULONG id, LONG value) {
    KSNODEPROPERTY_AUDIO_CHANNEL p{};
    p.NodeProperty.Property = {KSPROPSETID_Audio, id, KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_TOPOLOGY};
    p.NodeProperty.NodeId = node;
    p.Channel = 0;
    ULONG returned = 0;
    return plat::ks::Property(topology, &p, sizeof p, &value, sizeof value, &returned);
  }

  std::unique_ptr<host::Session> session;
  HANDLE wave = nullptr, topology = nullptr;

 private:
  host::Options Options(const std::string& state) const {
    host::Options o;
    o.command = "play";
    o.stateDir = state;
    o.variant = variant_;
    return o;
  }
  std::string variant_;
};

// What the device played, frame by frame.
class FramesSink : public sim::AudioSink {
 public:
  void Write(const sim::PcmFormat& f, std::span<const uint8_t> frames) override {
    format = f;
    bytes.insert(bytes.end(), frames.begin(), frames.end());
  }
  sim::PcmFormat format;
  std::vector<uint8_t> bytes;
  size_t Frames() const { return format.FrameBytes() ? bytes.size() / format.FrameBytes() : 0; }
  int16_t At(size_t frame, int channel) const {
    int16_t s;
    std::memcpy(&s, bytes.data() + frame * format.FrameBytes() + size_t(channel) * 2, 2);
    return s;
  }
};

TEST(Asio, CommandsAnswerAsTheTableSays) {
  Folder dir;
  AsioMachine m(dir);
  AsioClient c = m.client();
  struct Case {
    const char* what;
    uint32_t command, sub;
    std::vector<uint8_t> payload;
    int64_t stated;
    NTSTATUS status;
    int64_t output = -1;  // bytes of the buffer that take the answer back
  };
  const uint32_t render = c.Open(false);
  ASSERT_NE(render, 0u);
  const std::vector<Case> refused = {
      {"open with a short payload", 1, 0, AsioClient::Words({0, 0}, 20), -1, STATUS_INVALID_PARAMETER},
      {"open with payload dword 1 set", 1, 0, AsioClient::Words({0, 1}, 24), -1, STATUS_INVALID_PARAMETER},
      {"open stating more than it sends", 1, 0, AsioClient::Words({0, 0}, 8), 24, STATUS_INVALID_PARAMETER},
      {"an unknown command", 6, 0, AsioClient::Words({0}), -1, STATUS_INVALID_PARAMETER},
      {"a format sub-command 4", 3, 4, AsioClient::Format(48000, 2, 16), -1, STATUS_INVALID_PARAMETER},
      {"a short format", 3, 2, AsioClient::Words({0}, 12), -1, STATUS_INVALID_PARAMETER},
      {"a format of zero channels", 3, 2, AsioClient::Format(48000, 0, 16), -1, STATUS_INVALID_PARAMETER},
      {"a format the render pin refuses", 3, 2, AsioClient::Format(48000, 3, 16), -1, STATUS_INVALID_PARAMETER},
      {"get buffer sub-command 2", 4, 2, std::vector<uint8_t>(kAsioAddressPair), -1, STATUS_INVALID_PARAMETER},
      {"get buffer with 4 bytes", 7, 1, std::vector<uint8_t>(4), -1, STATUS_INVALID_PARAMETER},
      {"run without a ring", 5, 2, AsioClient::Words({2}), -1, STATUS_INVALID_PARAMETER},
      {"state 3", 5, 2, AsioClient::Words({3}), -1, STATUS_INVALID_PARAMETER},
      {"state with no payload", 5, 1, {}, -1, STATUS_INVALID_PARAMETER},
      // An answer the output buffer cannot take back is refused before anything is done.
      {"open with no output buffer", 1, 0, AsioClient::Words({0, 0}, 24), -1, STATUS_BUFFER_TOO_SMALL, 0},
      {"open, output one byte short of the answer", 1, 0, AsioClient::Words({0, 0}, 24), -1, STATUS_BUFFER_TOO_SMALL,
       39},
      {"format get, output one byte short", 3, 1, std::vector<uint8_t>(16), -1, STATUS_BUFFER_TOO_SMALL, 31},
      {"get buffer, output one byte short of the pair", 4, 1, std::vector<uint8_t>(kAsioAddressPair), -1,
       STATUS_BUFFER_TOO_SMALL, 16 + kAsioAddressPair - 1},
      {"get buffer asking both pairs, output one byte short", 7, 1, std::vector<uint8_t>(2 * kAsioAddressPair), -1,
       STATUS_BUFFER_TOO_SMALL, 16 + 2 * kAsioAddressPair - 1},
      {"state get, output of the header only", 5, 1, AsioClient::Words({0}), -1, STATUS_BUFFER_TOO_SMALL, 16},
  };
  for (const Case& k : refused) {
    const uint32_t handle = k.command == 1 ? 0 : render;
    const AsioAnswer a = c.Send(handle, k.command, k.sub, k.payload, k.stated, k.output);
    EXPECT_EQ(a.status, k.status) << k.what;
    EXPECT_EQ(a.returned, 0u) << k.what;
  }
  // None of the refused opens opened a buffer: the next handle is the next one.
  const uint32_t next = c.Open(false);
  EXPECT_EQ(next, render + 1);
  EXPECT_EQ(c.Close(next), STATUS_SUCCESS);
  // A request that is answered gets its whole output buffer back: the
  // answer, and zeros where the request sent nothing; one that answers
  // nothing needs no output buffer.
  AsioAnswer state = c.Send(render, 5, 1, AsioClient::Words({0}), -1, 64);
  EXPECT_EQ(state.status, STATUS_SUCCESS);
  EXPECT_EQ(state.returned, 64u);
  EXPECT_EQ(state.Word(16), 1u) << "stopped";
  for (size_t at = 20; at < 64; at += 4) EXPECT_EQ(state.Word(at), 0u) << "byte " << at;
  AsioAnswer check = c.Send(render, 3, 3, AsioClient::Format(48000, 2, 16), -1, 0);
  EXPECT_EQ(check.status, STATUS_SUCCESS);
  EXPECT_EQ(check.returned, 0u);
  EXPECT_EQ(c.Close(render + 100), STATUS_INVALID_PARAMETER) << "closing an unknown handle";
  EXPECT_EQ(c.Send(render + 100, 5, 1, AsioClient::Words({0})).status, STATUS_INVALID_PARAMETER);

  // Ring sizes: a capture ring is 2048 frames per 48 kHz; a render ring is
  // the PCM stream's large ring.
  struct Ring {
    bool capture;
    uint32_t rate;
    uint32_t ring;
  };
  for (const Ring& r : {Ring{true, 44100, 8192}, Ring{true, 96000, 16384}, Ring{false, 48000, 8192},
                        Ring{false, 96000, 16384}}) {
    SCOPED_TRACE(std::to_string(r.rate) + (r.capture ? " capture" : " render"));
    const uint32_t h = c.Open(r.capture);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(c.GetBuffer(h).bytes, 0u) << "no ring before a format";
    ASSERT_EQ(c.SetFormat(h, r.rate, 2, 16), STATUS_SUCCESS);
    const AsioClient::Mapping map = c.GetBuffer(h);
    EXPECT_EQ(map.bytes, r.ring + 8);
    ASSERT_NE(map.block, nullptr);
    EXPECT_EQ(map.RingBytes(), r.ring);
    // The same format again keeps the mapping; a refused one keeps it too.
    EXPECT_EQ(c.SetFormat(h, r.rate, 2, 16), STATUS_SUCCESS);
    EXPECT_EQ(c.SetFormat(h, r.rate, 2, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(c.GetBuffer(h).block, map.block);
    EXPECT_EQ(c.GetBuffer(h).bytes, r.ring + 8);
    // A payload of just the pair answers only it; a longer one adds the
    // block's kernel address and size.
    // The whole buffer comes back, the stated payload cleared around the answer.
    AsioAnswer pair = c.Send(h, 4, 1, std::vector<uint8_t>(kAsioAddressPair + 4, 0xEE));
    EXPECT_EQ(pair.status, STATUS_SUCCESS);
    EXPECT_EQ(pair.returned, 16 + kAsioAddressPair + 4);
    EXPECT_EQ(pair.Word(16 + kAsioAddressPair), 0u);
    AsioAnswer both = c.Send(h, 7, 1, std::vector<uint8_t>(2 * kAsioAddressPair));
    EXPECT_EQ(both.returned, 16 + 2 * kAsioAddressPair);
    EXPECT_EQ(both.Word(16 + kAsioAddressPair + sizeof(void*)), r.ring + 8);
    AsioAnswer format = c.Send(h, 3, 1, std::vector<uint8_t>(16));
    EXPECT_EQ(format.status, STATUS_SUCCESS);
    EXPECT_EQ(format.Word(20), r.capture ? 48000u : 0u) << "the engine's rate (a render buffer: none)";
    EXPECT_EQ(c.Send(h, 3, 3, AsioClient::Format(48000, 2, 16)).status, STATUS_SUCCESS);
    EXPECT_EQ(c.SetState(h, 2), STATUS_SUCCESS);
    EXPECT_EQ(c.Send(h, 5, 1, AsioClient::Words({0})).Word(16), 2u);
    m.machine().RunFor(20 * kMs);
    EXPECT_EQ(c.SetState(h, 1), STATUS_SUCCESS);
    EXPECT_EQ(map.Position(), 0u) << "a stop puts the position back to 0";
    EXPECT_EQ(c.Close(h), STATUS_SUCCESS);
    EXPECT_EQ(c.Close(h), STATUS_INVALID_PARAMETER) << "closed once only";
  }
  EXPECT_EQ(c.Close(render), STATUS_SUCCESS);
}

TEST(Asio, ADeviceWithoutCaptureRefusesCaptureBuffersAndKeepsRendering) {
  Folder dir;
  AsioMachine m(dir, "render-only");
  AsioClient c = m.client();
  // No capture pin, no capture engine: nothing to take a capture client.
  EXPECT_EQ(c.Send(0, 1, 0, AsioClient::Words({1, 0}, 24)).status, STATUS_INSUFFICIENT_RESOURCES);
  const uint32_t h = c.Open(false);
  ASSERT_NE(h, 0u);
  EXPECT_NE(c.StartMapped(h, 48000).block, nullptr);
  EXPECT_EQ(c.Close(h), STATUS_SUCCESS);
}

// A noise of moderate level, so that nothing on the way limits it.
int16_t Sample(uint64_t n) {
  uint64_t x = (n + 1) * 6364136223846793005ull + 1442695040888963407ull;
  x ^= x >> 29;
  return int16_t(int32_t((x >> 17) & 0x3FFF) - 0x2000);
}

TEST(Asio, ARenderBufferReachesTheDeviceSampleForSampleForAMinute) {
  Folder dir;
  AsioMachine m(dir);
  auto sink = std::make_shared<FramesSink>();
  m.chip().SetRenderSink(sink);
  AsioClient c = m.client();
  const uint32_t h = c.Open(false);
  const AsioClient::Mapping map = c.StartMapped(h, 48000);
  ASSERT_NE(map.block, nullptr);
  const uint32_t ring = map.RingBytes();
  // The client keeps half the ring written ahead of the engine's reader,
  // in 10 ms steps.
  uint32_t cursor = map.Position();
  uint64_t written = 0;  // samples
  const auto fill = [&] {
    const uint32_t ahead = (cursor + ring - map.Position()) % ring;
    for (uint32_t b = ahead; b < ring / 2; b += 2) {
      const int16_t s = Sample(written++);
      std::memcpy(map.Ring() + cursor, &s, 2);
      cursor = (cursor + 2) % ring;
    }
  };
  const int64_t seconds = 60;
  for (int64_t t = 0; t < seconds * 1000; t += 10) {
    fill();
    m.machine().RunFor(10 * kMs);
  }
  EXPECT_EQ(c.SetState(h, 1), STATUS_SUCCESS);
  EXPECT_EQ(c.Close(h), STATUS_SUCCESS);
  ASSERT_EQ(sink->format.bits, 16);
  ASSERT_GE(sink->format.channels, 2);
  // The device's first sound is the client's first frame.
  size_t first = 0;
  while (first < sink->Frames() && sink->At(first, 0) == 0 && sink->At(first, 1) == 0) ++first;
  ASSERT_LT(first, sink->Frames());
  const size_t frames = std::min<size_t>(sink->Frames() - first, written / 2);
  size_t differ = 0, firstDiffer = size_t(-1);
  for (size_t i = 0; i < frames; ++i)
    for (int ch = 0; ch < 2; ++ch)
      if (sink->At(first + i, ch) != Sample(2 * i + size_t(ch)) && differ++ == 0) firstDiffer = i;
  std::printf("ASIO render: %zu frames (%.2f s) compared, %zu samples differ, first sound at %.1f ms\n", frames,
              double(frames) / 48000, differ, double(first) / 48.0);
  EXPECT_GE(frames, size_t(seconds - 1) * 48000);
  EXPECT_EQ(differ, 0u) << "first at frame " << firstDiffer;
}

TEST(Asio, ACaptureBufferReceivesTheDevicesCaptureUnbroken) {
  Folder dir;
  AsioMachine m(dir);
  m.chip().SetCaptureSource(std::make_shared<sim::CounterSource>());
  // What the ASIO capture buffers hear comes through the microphone's
  // playback mute (node 6), which starts on.
  ASSERT_EQ(m.SetNode(6, KSPROPERTY_AUDIO_MUTE, 0), STATUS_SUCCESS);
  AsioClient c = m.client();
  const uint32_t h = c.Open(true);
  const AsioClient::Mapping map = c.StartMapped(h, 48000);
  ASSERT_NE(map.block, nullptr);
  const uint32_t ring = map.RingBytes();
  // The client reads what the driver wrote behind its position.
  std::vector<int16_t> got;
  uint32_t cursor = 0;
  for (int t = 0; t < 2000; t += 2) {
    m.machine().RunFor(2 * kMs);
    const uint32_t position = map.Position();
    for (; cursor != position; cursor = (cursor + 2) % ring) {
      int16_t s;
      std::memcpy(&s, map.Ring() + cursor, 2);
      got.push_back(s);
    }
  }
  EXPECT_EQ(c.Close(h), STATUS_SUCCESS);
  // The counter's run shows through whatever level the record path has:
  // after the first sound, each sample pair steps by the same amount.
  size_t first = 0;
  while (first < got.size() && got[first] == 0) ++first;
  ASSERT_GT(got.size() - first, size_t(48000)) << "about 2 s of capture";
  size_t breaks = 0;
  const int step = int(got[first + 3]) - int(got[first + 1]);
  EXPECT_NE(step, 0);
  for (size_t i = first + 3; i + 2 < got.size(); i += 2)
    if (int16_t(got[i + 2] - got[i]) != step && ++breaks < 4)
      ADD_FAILURE() << "right channel breaks at sample " << i << ": " << got[i] << " then " << got[i + 2];
  std::printf("ASIO capture: %zu samples, step %d per frame, %zu breaks\n", got.size() - first, step, breaks);
  EXPECT_EQ(breaks, 0u);
}

}  // namespace
