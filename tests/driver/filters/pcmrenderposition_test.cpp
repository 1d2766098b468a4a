// The PCM render stream's position on the virtual clock, PortCls's writes
// and the voice's reads, and the drift controller under both of the port's
// copy policies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pcmrender_rig.h"

namespace {

using namespace pcmrendertest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// --- Position ------------------------------------------------------------------------------

TEST(PcmRenderStreamTest, PositionFollowsTheClockSinceRunAndNeverStands) {
  struct Step {
    int64_t at;        // virtual time since run, 100 ns
    ULONG position;    // reported
  };
  struct Case {
    const char* name;
    FormatSpec format;
    std::vector<Step> steps;
  };
  const int64_t ms = kTicksPerMs;
  const Case cases[] = {
      {"48k 16-bit stereo: 192 bytes a ms, a 9600-byte ring",
       kStereo48,
       {{0, 0},
        {ms, 0},
        {2 * ms - 1, 0},      // the first two milliseconds report 0
        {2 * ms, 192},        // (2 - 1) ms
        {2 * ms, 196},        // the same ms again: one frame on
        {2 * ms + 5000, 200}, // still the same ms
        {10 * ms, 1728},      // 9 ms
        {10 * ms + 9999, 1732},
        {50 * ms, 9408},
        {51 * ms, 0},         // 50 ms: the ring's size, reported modulo
        {60 * ms, 1728}}},
      {"44.1k 16-bit stereo: 176.4 bytes a ms, truncated",
       Pcm(2, 44100, 16),
       {{2 * ms, 176}, {3 * ms, 352}, {3 * ms, 356}, {11 * ms, 1764}}},
      {"96k 24-bit 8 channels: one frame is 24 bytes",
       Pcm(8, 96000, 24),
       {{2 * ms, 2304}, {2 * ms, 2328}, {2 * ms, 2352}, {4 * ms, 6912}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PcmRig r;
    ASSERT_EQ(r.Open(c.format), STATUS_SUCCESS);
    EXPECT_EQ(r.Position(), 0u) << "not running";
    ASSERT_EQ(r.stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    const int64_t start = r.rig.dm().machine().Now();
    for (const Step& s : c.steps) {
      SCOPED_TRACE(s.at);
      r.Advance(start + s.at - r.rig.dm().machine().Now());
      EXPECT_EQ(r.Position(), s.position);
    }
    EXPECT_THAT(r.Finish(), IsEmpty());
  }
}

TEST(PcmRenderStreamTest, TwoCallsInOneMillisecondDifferByOneFrame) {
  PcmRig r;
  ASSERT_EQ(r.Open(kStereo48), STATUS_SUCCESS);
  ASSERT_EQ(r.stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  r.Advance(7 * kTicksPerMs + kTicksPerMs / 3);
  ULONG last = r.Position();
  for (int i = 0; i < 20; ++i) {
    const ULONG next = r.Position();
    EXPECT_EQ(next, last + 4) << "call " << i;
    last = next;
  }
  EXPECT_THAT(r.Finish(), IsEmpty());
}

// --- PortCls's writes ----------------------------------------------------------------------

TEST(PcmRenderStreamTest, CopyToCountsWhatTheWriterSteppedOver) {
  struct Step {
    const char* name;
    LONG offset;       // -1: a null destination
    ULONG bytes;
    bool nullSource;
    ULONGLONG written;  // bytes written after the step (from the 1920 of the pre-roll)
    ULONG writeEnd;
  };
  const Step steps[] = {
      {"at the start", 0, 100, false, 2020, 100},
      {"right behind", 100, 100, false, 2120, 200},
      {"ahead: the gap counts", 500, 100, false, 2520, 600},
      {"up to the ring's end", 9500, 100, false, 11520, 0},
      {"again at the start", 0, 50, false, 11570, 50},
      {"before the last end: the lap counts", 10, 10, false, 21140, 20},
      {"past the ring's end: nothing", 9590, 20, false, 21140, 20},
      {"outside the ring: nothing", 9600, 0, false, 21140, 20},
      {"null destination: nothing", -1, 10, false, 21140, 20},
      {"null source: nothing", 20, 10, true, 21140, 20},
      {"nothing at the end: the gap still counts", 40, 0, false, 21160, 40},
  };
  PcmRig r;
  ASSERT_EQ(r.Open(kStereo48), STATUS_SUCCESS);
  auto* base = static_cast<PUCHAR>(r.dma->SystemAddress());
  UCHAR fill = 1;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    std::vector<UCHAR> data(s.bytes + 1, fill);
    PVOID destination = s.offset < 0 ? nullptr : base + s.offset;
    r.dma->CopyTo(destination, s.nullSource ? nullptr : data.data(), s.bytes);
    EXPECT_EQ(r.stream->BytesWritten(), s.written);
    EXPECT_EQ(r.stream->LastWriteEnd(), s.writeEnd);
    if (s.offset >= 0 && s.bytes && s.written != 21140) {
      EXPECT_EQ(base[s.offset], fill);
      EXPECT_EQ(base[s.offset + s.bytes - 1], fill);
    }
    ++fill;
  }
  // CopyFrom is not a render channel's, and Silence keeps inside the ring.
  UCHAR outside[4] = {9, 9, 9, 9};
  r.dma->CopyFrom(outside, base, 4);
  EXPECT_THAT(outside, ElementsAre(9, 9, 9, 9));
  r.stream->Silence(base + 9590, 20);
  EXPECT_NE(base[9590], 0) << "a range past the end is left alone";
  r.stream->Silence(base + 9500, 100);
  EXPECT_EQ(base[9500], 0);
  EXPECT_EQ(base[9599], 0);
  EXPECT_THAT(r.Finish(), IsEmpty());
}

TEST(PcmRenderStreamTest, TheDmaChannelsBufferCanBeReplacedSizedAndFreed) {
  PcmRig r;
  ASSERT_EQ(r.Open(kStereo48), STATUS_SUCCESS);
  r.dma->SetBufferSize(4800);
  EXPECT_EQ(r.dma->BufferSize(), 4800u);
  EXPECT_EQ(r.dma->AllocatedBufferSize(), 9600u);
  ASSERT_EQ(r.dma->AllocateBuffer(2048, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(r.dma->AllocatedBufferSize(), 2048u);
  EXPECT_EQ(r.stream->ReadOffset(), 0u);
  EXPECT_EQ(r.rig.dm().machine().pool().Stats(kPcmRingTag).liveBlocks, 1u) << "the old block is gone";
  r.dma->FreeBuffer();
  EXPECT_EQ(r.dma->SystemAddress(), nullptr);
  EXPECT_EQ(r.dma->BufferSize(), 0u);
  EXPECT_EQ(r.dma->AllocatedBufferSize(), 0u);
  // Without a ring: nothing to read, and run is refused.
  UCHAR buffer[16];
  EXPECT_EQ(static_cast<IAudioSource*>(r.stream)->Read(buffer, 4), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(r.stream->SetState(KSSTATE_RUN), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(r.stream->State(), KSSTATE_RUN) << "the state is stored all the same";
  r.dma->CopyTo(buffer, buffer, 4);  // nothing happens
  EXPECT_EQ(r.dma->AllocateBuffer(0, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_THAT(r.Finish(), IsEmpty());
}

// --- The voice's reads ---------------------------------------------------------------------

TEST(PcmRenderStreamTest, DriftFollowsTheWritersLeadAtTheVoicesReads) {
  // 48 kHz stereo: the pre-roll is 1920 bytes (10 ms), 30 ms is 5760.
  struct Case {
    const char* name;
    ULONG written;  // bytes PortCls writes before the reads
    ULONG frames;   // each read's frames
    int reads;
    LONG drift;
  };
  const Case cases[] = {
      {"10 ms ahead, an empty read", 0, 0, 1, 0},
      {"below 10 ms after the read", 0, 1, 1, 1},
      {"below 10 ms twice: +1 at most", 0, 1, 3, 1},
      {"exactly 30 ms ahead", 3840, 0, 1, 0},
      {"just over 30 ms ahead", 3844, 0, 1, -1},
      {"over 30 ms three times: -1 at most", 6000, 0, 3, -1},
      {"20 ms ahead", 1920, 96, 1, 0},
      {"just 10 ms left after the read", 384, 96, 1, 0},
      {"a frame short of 10 ms after the read", 380, 96, 1, 1},
      {"10 ms short after the read: 10 ms of hurry", 0, 480, 1, 10},
      {"30 ms short: 20 ms of hurry at most", 0, 1440, 1, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PcmRig r;
    ASSERT_EQ(r.Open(kStereo48), STATUS_SUCCESS);
    ASSERT_EQ(r.stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    if (c.written) r.Write(0, std::vector<UCHAR>(c.written, 1));
    for (int i = 0; i < c.reads; ++i) r.Pull(c.frames);
    EXPECT_EQ(r.stream->Drift(), c.drift);
    EXPECT_THAT(r.Finish(), IsEmpty());
  }
}

TEST(PcmRenderStreamTest, EachPositionMovesTheDriftIntoTheCorrection) {
  PcmRig r;
  ASSERT_EQ(r.Open(kStereo48), STATUS_SUCCESS);
  ASSERT_EQ(r.stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  r.Write(0, std::vector<UCHAR>(6000, 1));
  r.Pull(0);
  ASSERT_EQ(r.stream->Drift(), -1);
  r.Advance(2 * kTicksPerMs);
  EXPECT_EQ(r.Position(), 192u) << "the first position after run clears the drift";
  EXPECT_EQ(r.stream->Drift(), 0);
  EXPECT_EQ(r.stream->Correction(), 0);
  r.Pull(0);
  r.Advance(8 * kTicksPerMs);
  EXPECT_EQ(r.Position(), 1728u - 192u) << "1 ms slower";
  EXPECT_EQ(r.stream->Correction(), -1);
  r.Pull(0);
  r.Advance(kTicksPerMs);
  EXPECT_EQ(r.Position(), 1540u) << "10 ms less 2 is where it stood: one frame on";
  EXPECT_EQ(r.stream->Correction(), -2);
  // A reader that catches up hurries the writer again: by the 10.4 ms it
  // lacks, rounded up (a Doppler-shifted voice reads faster than the rate).
  r.Pull(2000);
  r.Pull(0);
  ASSERT_EQ(r.stream->Drift(), 11);
  r.Advance(kTicksPerMs);
  EXPECT_EQ(r.Position(), 2112u + 9u * 192u);
  EXPECT_EQ(r.stream->Correction(), 9);
  EXPECT_EQ(r.stream->Drift(), 0);
  EXPECT_THAT(r.Finish(), IsEmpty());
}

TEST(PcmRenderStreamTest, TheVoiceReadsThePrerollThenTheDataAcrossTheRingsEnd) {
  PcmRig r;
  ASSERT_EQ(r.Open(kStereo48), STATUS_SUCCESS);
  ASSERT_EQ(r.stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  std::vector<UCHAR> data(4000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<UCHAR>(i % 251 + 1);
  r.Write(0, data);
  // The pre-roll first: the last 10 ms of the zero-filled ring; this read
  // spans the ring's end.
  std::vector<UCHAR> got = r.Pull(500);  // 2000 bytes
  EXPECT_EQ(std::vector<UCHAR>(got.begin(), got.begin() + 1920), std::vector<UCHAR>(1920, 0));
  EXPECT_EQ(std::vector<UCHAR>(got.begin() + 1920, got.end()), std::vector<UCHAR>(data.begin(), data.begin() + 80));
  EXPECT_EQ(r.stream->ReadOffset(), 80u);
  got = r.Pull(480);
  EXPECT_EQ(got, std::vector<UCHAR>(data.begin() + 80, data.begin() + 2000));
  EXPECT_EQ(r.stream->BytesRead(), 3920u);
  EXPECT_THAT(r.Finish(), IsEmpty());
}

TEST(PcmRenderStreamTest, AnUnderrunPlaysSilenceNotTheRingsOldContents) {
  struct Case {
    FormatSpec format;
    UCHAR silence;
  };
  const Case cases[] = {{Pcm(2, 48000, 16), 0x00}, {Pcm(2, 48000, 8), 0x80}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format.bits);
    PcmRig r;
    ASSERT_EQ(r.Open(c.format), STATUS_SUCCESS);
    ASSERT_EQ(r.stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    const ULONG ring = r.stream->RingSize();
    const ULONG preroll = r.stream->PrerollBytes();
    const ULONG frameBytes = r.stream->Format().nBlockAlign;
    EXPECT_EQ(r.Pull(preroll / frameBytes), std::vector<UCHAR>(preroll, c.silence)) << "the pre-roll is silence";
    // One whole lap of data, all of it read.
    r.Write(0, std::vector<UCHAR>(ring, 0x77));
    EXPECT_EQ(r.Pull(ring / frameBytes), std::vector<UCHAR>(ring, 0x77));
    // Then half a block more than the writer gave: the ring still holds
    // the lap's bytes, but what the writer has not reached is silence.
    r.Write(0, std::vector<UCHAR>(64, 0x55));
    std::vector<UCHAR> expected(64, 0x55);
    expected.resize(128, c.silence);
    EXPECT_EQ(r.Pull(128 / frameBytes), expected);
    EXPECT_EQ(r.Pull(ring / frameBytes), std::vector<UCHAR>(ring, c.silence));
    EXPECT_EQ(r.stream->Drift(), 20) << "the writer is hurried, 20 ms at most";
    EXPECT_THAT(r.Finish(), IsEmpty());
  }
}

// The port's servicing as PortCls does it after each notification of the
// render group: the position, then a copy of the application's bytes from
// its last write up to that position, in at most two pieces. Under the
// prefill policy the whole buffer is written once before run.
class ServicingPort {
 public:
  ServicingPort(PcmRig& rig, bool prefill) : r(rig), prefill_(prefill) {}
  void BeforeRun() {
    if (prefill_) Fill(r.dma->BufferSize());
  }
  void Service() {
    const ULONG size = r.dma->BufferSize();
    const ULONG position = r.Position();
    Fill((position + size - cursor_) % size);
  }

 private:
  void Fill(ULONG bytes) {
    const ULONG size = r.dma->BufferSize();
    while (bytes) {
      const ULONG piece = std::min(bytes, size - cursor_);
      std::vector<UCHAR> data(piece);
      for (UCHAR& b : data) b = next_++;
      r.Write(cursor_, data);
      cursor_ = (cursor_ + piece) % size;
      bytes -= piece;
    }
  }
  PcmRig& r;
  bool prefill_;
  ULONG cursor_ = 0;
  UCHAR next_ = 1;
};

TEST(PcmRenderStreamTest, TheWritersLeadSettlesBetween10And30MsUnderBothCopyPolicies) {
  struct Case {
    const char* name;
    bool prefill;
    ULONG blockFrames;  // the voice's read per 2 ms pass
    double startMs;     // the lead after the first pass
  };
  const Case cases[] = {
      {"fill up to the position", false, 96, 9},
      {"prefill the buffer before run", true, 96, 59},
      {"fill up to the position, a 4 ms voice block", false, 192, 11},
      {"prefill, a 4 ms voice block", true, 192, 61},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PcmRig r;
    ASSERT_EQ(r.Open(kStereo48), STATUS_SUCCESS);
    ServicingPort port(r, c.prefill);
    port.BeforeRun();
    ASSERT_EQ(r.stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    double lowest = 1e9, highest = -1e9;
    const int passes = 1000;  // 2 s
    for (int pass = 0; pass < passes; ++pass) {
      r.Advance(2 * kTicksPerMs);
      if (c.blockFrames == 96 || pass % 2 == 1) r.Pull(c.blockFrames);
      port.Service();
      const double leadMs =
          (static_cast<double>(r.stream->BytesWritten()) - static_cast<double>(r.stream->BytesRead())) / 192.0;
      if (pass == 0) EXPECT_EQ(leadMs, c.startMs);
      if (pass >= 100) {  // after 200 ms
        lowest = std::min(lowest, leadMs);
        highest = std::max(highest, leadMs);
      }
    }
    EXPECT_GE(lowest, 10.0);
    EXPECT_LE(highest, 30.0);
    EXPECT_THAT(r.Finish(), IsEmpty());
  }
}

}  // namespace
