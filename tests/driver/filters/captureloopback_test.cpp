// The loopback sources of the capture engine through the format broker:
// the render output as the source, copy protection, stereo mix, and the
// broker's own conversion and registration.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "capture_rig.h"

namespace {

using namespace capturerig;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// --- Loopback sources -----------------------------------------------------------------------

TEST(CaptureEngineTest, WaveOutAsSourceNeverOpensTheChannelAndRecordsSilenceOrTheRenderOutput) {
  // Three phases share one rig here: no render stream, a registered stream, and a protected
  // stream. The adapter's open count is checked at the end, so it covers all three.
  CaptureRig rig;
  ASSERT_EQ(rig.Build(), STATUS_SUCCESS);
  ASSERT_NE(rig.broker(), nullptr);
  rig.broker()->SetMode(1);
  Sink sink("a");
  ASSERT_EQ(rig.AddAndStart(sink), STATUS_SUCCESS);
  EXPECT_TRUE(rig.ce()->LoopbackMode());
  // Nothing registered: silence paced by the clock, 96 frames each 2 ms.
  rig.mp.dm().machine().RunFor(10 * plat::kTicksPerMs + plat::kTicksPerUs);
  // 96 frames of 16-bit stereo are 384 bytes, and five ticks of 2 ms fit into 10 ms: 5 * 384 =
  // 1920. The extra microsecond in the run carries it past the due time of the fifth tick.
  EXPECT_EQ(sink.received.size(), 1920u);
  EXPECT_TRUE(sink.AllZero());
  // A render stream registers: after one tick to synchronise, its output.
  auto* render = new (NonPagedPool, kFake) FakeRenderInfo(WAVE_FORMAT_PCM, 2, 16, 256);
  // The test holds a reference of its own until the Release near the end, because it keeps moving
  // the write position and reads the ring directly.
  render->AddRef();
  for (ULONG i = 0; i < 512; ++i) render->Put<SHORT>(i, static_cast<SHORT>(i + 1));
  ASSERT_EQ(rig.broker()->RegisterRenderInfo(render), STATUS_SUCCESS);
  // The first tick after registration delivers no render data; it takes byte 40 as the position
  // from which the next read starts.
  render->write = 40;
  rig.control->ProcessTick();
  sink.received.clear();
  // 240 - 40 = 200 bytes are new since the synchronising tick, which is why the comparison below
  // starts at byte 40 of the ring.
  render->write = 240;  // 50 frames
  rig.control->ProcessTick();
  ASSERT_EQ(sink.received.size(), 200u);
  EXPECT_EQ(std::memcmp(sink.received.data(), render->ring.data() + 40, 200), 0);
  // A copy-protected stream plays: silence.
  rig.mp.miniport->m_bSoftwareStereoMix = TRUE;
  rig.mp.miniport->m_nCopyProtected = 1;
  sink.received.clear();
  // Another 200 bytes (440 - 240) become available, so the amount delivered stays the same as
  // before and what changes is the content.
  render->write = 440;
  rig.control->ProcessTick();
  EXPECT_EQ(sink.received.size(), 200u);
  EXPECT_TRUE(sink.AllZero());
  EXPECT_EQ(rig.engine->RemoveClient(&sink), STATUS_SUCCESS);
  EXPECT_EQ(rig.adapter->opens, 0);
  EXPECT_EQ(rig.broker()->UnregisterRenderInfo(), STATUS_SUCCESS);
  render->Release();
  EXPECT_THAT(rig.Finish(), IsEmpty());
}

// The protection count acts together with the stereo mix flag. Set alone it leaves the device
// signal intact; with both set the client still gets its full 400 bytes, all zero, so its stream
// keeps its length.
TEST(CaptureEngineTest, CopyProtectionSilencesTheDeviceWhileStereoMixIsSelected) {
  CaptureRig rig;
  ASSERT_EQ(rig.Build(), STATUS_SUCCESS);
  Sink sink("a");
  ASSERT_EQ(rig.AddAndStart(sink), STATUS_SUCCESS);
  rig.mp.miniport->m_nCopyProtected = 1;
  rig.Capture(400);
  EXPECT_FALSE(sink.AllZero()) << "the device's own signal stays while no loopback source is chosen";
  rig.mp.miniport->m_bSoftwareStereoMix = TRUE;
  // Dropping the first 400 bytes matters: they hold the device's signal and would fail the check
  // for zeros.
  sink.received.clear();
  rig.Capture(400);
  EXPECT_EQ(sink.received.size(), 400u);
  EXPECT_TRUE(sink.AllZero());
  EXPECT_EQ(rig.engine->RemoveClient(&sink), STATUS_SUCCESS);
  EXPECT_THAT(rig.Finish(), IsEmpty());
}

TEST(CaptureEngineTest, StereoMixAddsTheRenderOutputToTheDeviceSignal) {
  CaptureRig rig;
  ASSERT_EQ(rig.Build(), STATUS_SUCCESS);
  rig.mp.miniport->m_bRecSelLoopback = TRUE;
  rig.mp.miniport->m_bSoftwareStereoMix = TRUE;
  rig.broker()->SetMode(1);
  auto* render = new (NonPagedPool, kFake) FakeRenderInfo(WAVE_FORMAT_PCM, 2, 16, 256);
  render->AddRef();
  // A constant 1000 in all 512 samples makes the expected sum independent of the ring position the
  // mix reads from.
  for (ULONG i = 0; i < 512; ++i) render->Put<SHORT>(i, 1000);
  ASSERT_EQ(rig.broker()->RegisterRenderInfo(render), STATUS_SUCCESS);
  Sink sink("a");
  ASSERT_EQ(rig.AddAndStart(sink), STATUS_SUCCESS);
  EXPECT_EQ(rig.adapter->opens, 1) << "stereo mix records the device";
  render->write = 0;
  rig.Capture(40);  // synchronises the broker: device data alone
  // 400 bytes are available from position 0, more than the 40 that the next capture needs, so each
  // sample of that capture has a partner to be mixed with.
  render->write = 400;
  rig.Capture(40);
  ASSERT_EQ(sink.received.size(), 80u);
  // The device signal counts up from 1, and the first 40 bytes used up samples 1 to 20. The second
  // capture therefore starts at 21, and with 1000 added the results run from 1021 (i = 0) to 1040
  // (i = 19).
  for (ULONG i = 0; i < 20; ++i) {
    SHORT sample;
    std::memcpy(&sample, &sink.received[40 + 2 * i], 2);
    EXPECT_EQ(sample, static_cast<SHORT>(20 + i + 1 + 1000)) << i;
  }
  EXPECT_EQ(rig.engine->RemoveClient(&sink), STATUS_SUCCESS);
  EXPECT_EQ(rig.broker()->UnregisterRenderInfo(), STATUS_SUCCESS);
  render->Release();
  EXPECT_THAT(rig.Finish(), IsEmpty());
}

TEST(CaptureEngineTest, TheBrokersModeSwitchesTheSourceAndTellsTheClients) {
  CaptureRig rig;
  Plan().pair.CaptureRateBits = 0x10;  // the device records at 44100 Hz
  ASSERT_EQ(rig.Build(), STATUS_SUCCESS);
  Sink sink("a");
  ASSERT_EQ(rig.AddAndStart(sink), STATUS_SUCCESS);
  // Taken while the device is still the source, so that the closed flag can be checked on this
  // same channel after the switch.
  FakeChannel* device = rig.channel();
  Log().clear();
  rig.broker()->SetMode(1);  // wave out chosen
  // The order is part of the expectation: the old channel is stopped and closed before the client
  // hears of the new format.
  EXPECT_THAT(Log(), ElementsAre("channel Stop", "channel Close", "a OnFormatChange(48000)", "recvol SetParameters(16)"));
  EXPECT_TRUE(device->closed);
  EXPECT_EQ(rig.ce()->Format().nSamplesPerSec, 48000u);
  Log().clear();
  rig.broker()->SetMode(0);
  // On the way back the device is opened and its format stored before the client is told, and the
  // channel starts after the client has heard of 44100 Hz.
  EXPECT_THAT(Log(), ElementsAre("open(44100)", "channel StoreFormat(44100)", "channel Stop", "channel StoreFormat(44100)",
                                 "a OnFormatChange(44100)", "recvol SetParameters(16)", "channel Start",
                                 "recvol SetParameters(16)"));
  EXPECT_FALSE(rig.ce()->LoopbackMode());
  EXPECT_EQ(rig.engine->RemoveClient(&sink), STATUS_SUCCESS);
  EXPECT_THAT(rig.Finish(), IsEmpty());
}

// --- The format broker ----------------------------------------------------------------------

struct ReadCase {
  const char* name;
  USHORT tag, channels, bits;
  std::vector<LONG> samples;  // the render ring's first samples, in its sample width
  // False overwrites the destination, true adds to what it already holds.
  bool mix;
  std::vector<SHORT> before;  // the destination before the read
  std::vector<SHORT> after;   // two frames of 16-bit stereo
};

TEST(FormatBrokerTest, RenderOutputIsConvertedTo16BitStereo) {
  // Examples from the rows: a 32-bit sample keeps its upper half, so 0x00100000 becomes 16 and
  // mixed with 1 gives 17. A mix of 30000 + 5000 stops at 32767, and the negative side stops at
  // -32767, not -32768. Non-PCM data is never passed on: a copy writes zeros, a mix leaves the
  // destination as it was, and both still report success.
  const ReadCase cases[] = {
      {"16-bit stereo copied", WAVE_FORMAT_PCM, 2, 16, {100, -100, 200, -200}, false, {9, 9, 9, 9}, {100, -100, 200, -200}},
      {"32-bit: upper halves", WAVE_FORMAT_PCM, 2, 32, {0x12345678, -0x10000, 0x7FFF0000, 0x00010000}, false, {0, 0, 0, 0},
       {0x1234, -1, 0x7FFF, 1}},
      {"6 channels: the first two", WAVE_FORMAT_PCM, 6, 16, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, false, {0, 0, 0, 0},
       {1, 2, 7, 8}},
      {"AC-3 copied as silence", 0x92, 2, 16, {100, 200, 300, 400}, false, {9, 9, 9, 9}, {0, 0, 0, 0}},
      {"AC-3 mixes nothing", 0x92, 2, 16, {100, 200, 300, 400}, true, {9, 9, 9, 9}, {9, 9, 9, 9}},
      {"mix clamps", WAVE_FORMAT_PCM, 2, 16, {5000, -5000, 10, -10}, true, {30000, -30000, 5, 5}, {32767, -32767, 15, -5}},
      {"mix of 32-bit", WAVE_FORMAT_PCM, 2, 32, {0x00100000, -0x00100000, 0, 0}, true, {1, 1, 1, 1}, {17, -15, 1, 1}},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    plat::Machine machine;
    CFormatBroker* broker = new (NonPagedPool, kFormatBrokerTag) CFormatBroker();
    auto* render = new (NonPagedPool, kFake) FakeRenderInfo(c.tag, c.channels, c.bits, 8);
    render->AddRef();
    for (size_t i = 0; i < c.samples.size(); ++i) {
      if (c.bits == 16) render->Put<SHORT>(static_cast<ULONG>(i), static_cast<SHORT>(c.samples[i]));
      if (c.bits == 32) render->Put<LONG>(static_cast<ULONG>(i), c.samples[i]);
    }
    ASSERT_EQ(broker->RegisterRenderInfo(render), STATUS_SUCCESS);
    SHORT out[4];
    // Copies 8 bytes, so each row needs four entries in its before list.
    std::memcpy(out, c.before.data(), sizeof(out));
    ULONG bytes = sizeof(out);
    EXPECT_EQ(broker->ReadRenderOutput(out, &bytes, c.mix), STATUS_UNSUCCESSFUL) << "the first read synchronises";
    EXPECT_EQ(bytes, 0u);
    // For 16-bit stereo this is 12 bytes, for six channels 36. The output has room for two stereo
    // frames, so the third written frame stays unread.
    render->write = 3 * render->format.nChannels * c.bits / 8;  // three frames written, two read
    // The count is the room on entry and the bytes delivered on return. The synchronising read set
    // it to 0, so it must be set again.
    bytes = sizeof(out);
    ASSERT_EQ(broker->ReadRenderOutput(out, &bytes, c.mix), STATUS_SUCCESS);
    EXPECT_EQ(bytes, 8u);
    EXPECT_THAT(out, ElementsAreArray(c.after));
    EXPECT_EQ(broker->UnregisterRenderInfo(), STATUS_SUCCESS);
    render->Release();
    delete broker;
    EXPECT_THAT(machine.Shutdown(), IsEmpty());
  }
}

TEST(FormatBrokerTest, RegistrationReadsAcrossTheRingsEndAndTheCallback) {
  plat::Machine machine;
  CFormatBroker* broker = new (NonPagedPool, kFormatBrokerTag) CFormatBroker();
  SHORT out[16];
  ULONG bytes = sizeof(out);
  EXPECT_EQ(broker->ReadRenderOutput(out, &bytes, FALSE), STATUS_UNSUCCESSFUL) << "nothing registered";
  EXPECT_EQ(broker->UnregisterRenderInfo(), STATUS_UNSUCCESSFUL);
  std::vector<ULONG> rates;
  auto callback = [](PVOID context, const WAVEFORMATEX* format) {
    static_cast<std::vector<ULONG>*>(context)->push_back(format->nSamplesPerSec);
  };
  WAVEFORMATEX initial = {};
  // Setting the callback also fills in the current format, 48000 Hz with 4-byte frames before any
  // stream is registered. It does not itself call back, as the list of rates below shows.
  broker->SetCallback(callback, &rates, &initial);
  EXPECT_EQ(initial.nSamplesPerSec, 48000u);
  EXPECT_EQ(initial.nBlockAlign, 4u);
  broker->SetMode(1);
  broker->SetMode(1);  // unchanged: no call
  EXPECT_EQ(broker->GetMode(), 1);
  auto* render = new (NonPagedPool, kFake) FakeRenderInfo(WAVE_FORMAT_PCM, 2, 16, 8);
  render->AddRef();
  render->format.nSamplesPerSec = 44100;
  for (ULONG i = 0; i < 16; ++i) render->Put<SHORT>(i, static_cast<SHORT>(i));
  ASSERT_EQ(broker->RegisterRenderInfo(render), STATUS_SUCCESS);
  // 48000 comes from the first mode change and 44100 from the registration.
  EXPECT_THAT(rates, ElementsAre(48000u, 44100u));
  EXPECT_EQ(broker->RenderFormat().nAvgBytesPerSec, 176400u);
  EXPECT_EQ(broker->RenderFormat().cbSize, 0u);
  EXPECT_EQ(broker->RegisterRenderInfo(render), STATUS_UNSUCCESSFUL) << "one render stream at a time";
  // The ring holds 8 frames of 4 bytes, 32 bytes in all; 24 / 4 = 6 is where the synchronising
  // read leaves the position.
  render->write = 24;  // frame 6
  bytes = sizeof(out);
  EXPECT_EQ(broker->ReadRenderOutput(out, &bytes, FALSE), STATUS_UNSUCCESSFUL);
  // The wrapped distance is (32 - 24) + 8 = 16 bytes. Frame 6 starts with sample 12, hence 12 to
  // 15 and then 0 to 3.
  render->write = 8;  // frames 6, 7, then 0 and 1 after the end
  bytes = sizeof(out);
  ASSERT_EQ(broker->ReadRenderOutput(out, &bytes, FALSE), STATUS_SUCCESS);
  ASSERT_EQ(bytes, 16u);
  EXPECT_THAT(std::vector<SHORT>(out, out + 8), ElementsAre(12, 13, 14, 15, 0, 1, 2, 3));
  // A write position outside the ring is refused and the next read synchronises again.
  render->write = 64;
  bytes = sizeof(out);
  EXPECT_EQ(broker->ReadRenderOutput(out, &bytes, FALSE), STATUS_UNSUCCESSFUL);
  render->write = 12;
  bytes = 4;
  EXPECT_EQ(broker->ReadRenderOutput(out, &bytes, FALSE), STATUS_UNSUCCESSFUL);
  // 20 - 12 = 8 bytes are new, but the caller offers room for 4.
  render->write = 20;
  bytes = 4;
  ASSERT_EQ(broker->ReadRenderOutput(out, &bytes, FALSE), STATUS_SUCCESS);
  EXPECT_EQ(bytes, 4u) << "no more than the room given";
  broker->SetCallback(nullptr, nullptr, nullptr);
  // This is a real change from 1 to 0, so an unchanged list of rates shows that the callback is
  // gone.
  broker->SetMode(0);
  EXPECT_EQ(rates.size(), 2u);
  EXPECT_EQ(broker->UnregisterRenderInfo(), STATUS_SUCCESS);
  render->Release();
  delete broker;
  EXPECT_THAT(machine.Shutdown(), IsEmpty());
}

}  // namespace
