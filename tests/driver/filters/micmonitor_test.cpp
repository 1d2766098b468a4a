// The microphone monitor on the main miniport: its internal PCM stream's
// voice is given what the capture engine hands the monitor, and
// never an old lap of its ring when the voice runs ahead of the capture.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "micmonitor.h"
#include "miniport_rig.h"
#include "pcmrenderstream.h"
#include "scheduler.h"

namespace {

using minitest::MiniportRig;
using minitest::Plan;
using ::testing::IsEmpty;

class MonitorRig {
 public:
  MonitorRig() {
    rig.ChangeFactories(
        [](MiniportFactories& f) { f.CreatePcmRenderStream = g_BuiltInMiniportFactories.CreatePcmRenderStream; });
    EXPECT_EQ(rig.InitBoth(), STATUS_SUCCESS);
    EXPECT_EQ(CreateMicMonitor(rig.miniport, &monitor), STATUS_SUCCESS);
  }
  std::vector<std::string> Finish() {
    DeleteMicMonitor(monitor);
    return rig.Finish();
  }
  // One capture tick's worth of data: `frames` frames of the running
  // pattern, as the capture engine hands it to its clients.
  void Capture(ULONG frames) {
    std::vector<SHORT> data(frames * 2);
    for (SHORT& s : data) s = static_cast<SHORT>(++next);
    for (ICaptureSink* sink : Plan().captureClients)
      sink->OnData(reinterpret_cast<BYTE*>(data.data()), frames * 4);
  }
  void Advance(int64_t ms) { rig.dm().machine().RunFor(ms * plat::kTicksPerMs); }

  MiniportRig rig;
  CMicMonitor* monitor = nullptr;
  int next = 0;
};

const WAVEFORMATEX kMonitorFormat = {WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0};

TEST(MicMonitorTest, OpenRegistersTheMonitorAndCloseTakesEverythingBack) {
  MonitorRig m;
  ASSERT_EQ(OpenMicMonitor(m.monitor, &kMonitorFormat), STATUS_SUCCESS);
  EXPECT_TRUE(m.monitor->IsOpen());
  EXPECT_EQ(Plan().captureClients.size(), 1u);
  EXPECT_EQ(m.monitor->ReadOffset(), kMonitorRingBytes - kMonitorLeadBytes);
  EXPECT_EQ(m.monitor->LastPlayPosition(), -1) << "not synchronised before the first data";
  CloseMicMonitor(m.monitor);
  EXPECT_FALSE(m.monitor->IsOpen());
  EXPECT_THAT(Plan().captureClients, IsEmpty());
  EXPECT_THAT(m.Finish(), IsEmpty());
}

TEST(MicMonitorTest, TheVoiceGetsWhatWasCapturedAndNeverALapTwice) {
  struct Case {
    const char* name;
    ULONG framesPerTick;  // captured every 2 ms; the voice plays 96
  };
  for (const Case& c : {Case{"the capture keeps pace", 96}, Case{"the capture delivers half", 48}}) {
    SCOPED_TRACE(c.name);
    MonitorRig m;
    ASSERT_EQ(OpenMicMonitor(m.monitor, &kMonitorFormat), STATUS_SUCCESS);
    m.Capture(c.framesPerTick);  // synchronises on the voice's position
    EXPECT_GE(m.monitor->LastPlayPosition(), 0);
    ULONGLONG fed = 0;
    for (int tick = 0; tick < 200; ++tick) {
      m.Advance(2);
      m.Capture(c.framesPerTick);
      fed += c.framesPerTick * 4;
      // The reader never passes what the converter wrote.
      ASSERT_LE(m.monitor->BytesCopied(), fed + kMonitorLeadBytes);
    }
    std::printf("%s: %llu bytes captured, %llu copied to the voice\n", c.name,
                static_cast<unsigned long long>(fed), static_cast<unsigned long long>(m.monitor->BytesCopied()));
    if (c.framesPerTick == 48) {
      // Starved: all that was captured (and the lead of silence) went to
      // the voice, nothing more.
      EXPECT_EQ(m.monitor->BytesCopied(), fed + kMonitorLeadBytes);
    } else {
      EXPECT_GE(m.monitor->BytesCopied() + kMonitorLeadBytes + 384, fed) << "kept pace within a tick";
    }
    CloseMicMonitor(m.monitor);
    EXPECT_THAT(m.Finish(), IsEmpty());
  }
}

}  // namespace
