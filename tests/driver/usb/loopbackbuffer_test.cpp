// The render loopback: the held window and its slides, the reader's lock,
// the three read modes with Q12 gains and saturation, and a counter pattern
// fed as the render stream feeds it, at 44.1 and 48 kHz and across late
// resubmissions, read back packet by packet so that any slip shows.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "faults.h"
#include "fake_isostream.h"
#include "loopbackbuffer.h"
#include "machine.h"

namespace usbtest {
namespace {

struct AtLoopbackDispatch {
  AtLoopbackDispatch() { KeRaiseIrql(DISPATCH_LEVEL, &old); }
  ~AtLoopbackDispatch() { KeLowerIrql(old); }
  KIRQL old;
};

constexpr SHORT kSentinel = 0x7E7E;

// The counter pattern: frame k of the render stream carries left 1 + k mod
// 30000 and right its negation, never 0 and never the sentinel.
SHORT LeftOf(ULONGLONG k) { return static_cast<SHORT>(1 + k % 30000); }

std::vector<UCHAR> CounterFrames(ULONGLONG first, ULONGLONG count) {
  std::vector<UCHAR> out(count * 4);
  for (ULONGLONG i = 0; i < count; ++i) {
    SHORT pair[2] = {LeftOf(first + i), static_cast<SHORT>(-LeftOf(first + i))};
    std::memcpy(&out[i * 4], pair, 4);
  }
  return out;
}

class LoopbackRig : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CreateLoopbackBuffer(nullptr, &inner), STATUS_SUCCESS);
    ASSERT_EQ(inner->QueryInterface(IID_ILoopbackWriter, reinterpret_cast<PVOID*>(&writer)), STATUS_SUCCESS);
    ASSERT_EQ(inner->QueryInterface(IID_ILoopbackReader, reinterpret_cast<PVOID*>(&reader)), STATUS_SUCCESS);
  }
  void TearDown() override {
    writer->Release();
    reader->Release();
    inner->Release();
  }
  // The render stream's formats: Init with its largest URB (48 kHz).
  void Formats(WAVEFORMATEX render, WAVEFORMATEX capture) {
    ASSERT_EQ(writer->Init(480 * render.nBlockAlign), STATUS_SUCCESS);
    ASSERT_EQ(writer->SetFormat(render), STATUS_SUCCESS);
    ASSERT_EQ(reader->SetFormat(capture), STATUS_SUCCESS);
  }
  void Write(ULONGLONG frame, std::vector<UCHAR> data) {
    AtLoopbackDispatch dpc;
    EXPECT_EQ(writer->Write(frame, static_cast<ULONG>(data.size()), data.data()), STATUS_SUCCESS);
  }
  void Read(ULONGLONG frame, ULONG mode, std::vector<UCHAR>& destination, SHORT left = 4096, SHORT right = 4096) {
    AtLoopbackDispatch dpc;
    EXPECT_EQ(reader->Read(frame, mode, static_cast<ULONG>(destination.size()), destination.data(), &left, &right),
              STATUS_SUCCESS);
  }
  // What a fresh reader copies for frame `frame`: the left sample of its
  // first loopback frame, or nothing when it does not lock there.
  std::optional<SHORT> Held(ULONGLONG frame) {
    reader->Reset();
    std::vector<UCHAR> probe(4);
    SHORT s[2] = {kSentinel, kSentinel};
    std::memcpy(probe.data(), s, 4);
    Read(frame, LoopbackReadCopy, probe);
    std::memcpy(s, probe.data(), 4);
    if (s[0] == kSentinel) return std::nullopt;
    return s[0];
  }

  plat::Machine machine;
  PUNKNOWN inner = nullptr;
  ILoopbackWriter* writer = nullptr;
  ILoopbackReader* reader = nullptr;
};

class CountingOuter : public IUnknown {
 public:
  STDMETHODIMP QueryInterface(REFIID, PVOID*) override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
  STDMETHODIMP_(ULONG) Release() override { return --refs; }
  ULONG refs = 1;
};

TEST(LoopbackBuffer, AggregatedInterfaces) {
  plat::Machine machine;
  CountingOuter outer;
  PUNKNOWN inner = nullptr;
  ASSERT_EQ(CreateLoopbackBuffer(&outer, &inner), STATUS_SUCCESS);
  PVOID w = nullptr, r = nullptr, u = nullptr, other = reinterpret_cast<PVOID>(1);
  ASSERT_EQ(inner->QueryInterface(IID_ILoopbackWriter, &w), STATUS_SUCCESS);
  ASSERT_EQ(inner->QueryInterface(IID_ILoopbackReader, &r), STATUS_SUCCESS);
  ASSERT_EQ(inner->QueryInterface(IID_IUnknown, &u), STATUS_SUCCESS);
  EXPECT_EQ(u, w) << "the writer is the object";
  EXPECT_NE(r, w);
  EXPECT_EQ(inner->QueryInterface(IID_IDmaChannel, &other), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(other, nullptr);
  // The interfaces count on the render stream, the outer unknown.
  ULONG before = outer.refs;
  static_cast<ILoopbackReader*>(r)->AddRef();
  EXPECT_EQ(outer.refs, before + 1);
  static_cast<ILoopbackReader*>(r)->Release();
  static_cast<ILoopbackWriter*>(w)->Release();
  static_cast<ILoopbackReader*>(r)->Release();
  static_cast<IUnknown*>(u)->Release();
  EXPECT_EQ(inner->Release(), 0u);

  EXPECT_EQ(CreateLoopbackBuffer(nullptr, nullptr), STATUS_INVALID_PARAMETER);
  machine.faults().FailTag(kLoopbackTag, 1);
  EXPECT_EQ(CreateLoopbackBuffer(nullptr, &inner), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(inner, nullptr);
}

TEST_F(LoopbackRig, RingThatCannotBeHadOrFormatThatDoesNotFit) {
  machine.faults().FailTag(kLoopbackTag, 1);
  EXPECT_EQ(writer->Init(1920), STATUS_INSUFFICIENT_RESOURCES);
  ASSERT_EQ(writer->Init(1920), STATUS_SUCCESS);  // 60 ms of 48 kHz stereo
  EXPECT_EQ(writer->SetFormat(StreamPcm(8, 48000)), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(writer->SetFormat(StreamPcm(2, 48000, 12)), STATUS_INVALID_PARAMETER) << "frames of whole bytes only";
  ASSERT_EQ(reader->SetFormat(StreamPcm(2, 48000)), STATUS_SUCCESS);
  // A writer without a usable format keeps nothing: reads find no data.
  Write(100, std::vector<UCHAR>(8 * 1920, 0x11));
  std::vector<UCHAR> out(192, 0x33);
  Read(110, LoopbackReadCopy, out);
  EXPECT_EQ(out, std::vector<UCHAR>(192, 0));
}

// Before any write: mode 3 gives silence, mode 2 leaves the capture alone,
// the other modes clear the left sample.
TEST_F(LoopbackRig, ReadsWithoutData) {
  Formats(StreamPcm(2, 48000), StreamPcm(2, 48000));
  struct Case {
    ULONG mode;
    SHORT left, right;
  } cases[] = {{LoopbackReadCopy, 0, 0}, {LoopbackReadMix, 500, -500}, {LoopbackReadLeftFromRight, 0, -500}, {7, 0, -500}};
  for (const Case& c : cases) {
    std::vector<UCHAR> out(48 * 4);
    for (size_t i = 0; i < out.size(); i += 4) {
      SHORT s[2] = {500, -500};
      std::memcpy(&out[i], s, 4);
    }
    Read(1000, c.mode, out);
    for (size_t i = 0; i < out.size(); i += 4) {
      SHORT s[2];
      std::memcpy(s, &out[i], 4);
      ASSERT_EQ(s[0], c.left) << "mode " << c.mode << ", frame " << i / 4;
      ASSERT_EQ(s[1], c.right) << "mode " << c.mode << ", frame " << i / 4;
    }
  }
}

// The held window at 48 kHz: f0 is the first write's frame.
TEST_F(LoopbackRig, HeldWindowFollowsTheWrites) {
  Formats(StreamPcm(2, 48000), StreamPcm(2, 48000));
  const ULONGLONG f0 = 5000;
  auto urbs = [](ULONGLONG firstUrb, ULONGLONG count) { return CounterFrames(firstUrb * 480, count * 480); };
  auto first = [](ULONGLONG ms) { return LeftOf(ms * 48); };  // ms counted from f0, URBs back to back

  Write(f0, urbs(0, 3));  // [0, 30)
  EXPECT_EQ(Held(f0), std::nullopt) << "the origin itself does not lock";
  EXPECT_EQ(Held(f0 - 1), std::nullopt);
  EXPECT_EQ(Held(f0 + 1), first(1));
  EXPECT_EQ(Held(f0 + 29), first(29));
  EXPECT_EQ(Held(f0 + 30), std::nullopt);

  // Starting exactly at the end adds all of it.
  Write(f0 + 30, urbs(3, 2));  // [0, 50)
  EXPECT_EQ(Held(f0 + 35), first(35));
  EXPECT_EQ(Held(f0 + 49), first(49));

  // Wholly inside: replaces what it covers and ends the window there.
  Write(f0 + 10, CounterFrames(900000, 480));  // [0, 20)
  EXPECT_EQ(Held(f0 + 10), LeftOf(900000));
  EXPECT_EQ(Held(f0 + 9), first(9));
  EXPECT_EQ(Held(f0 + 20), std::nullopt);

  // Reaching beyond 60 ms slides the origin by 10 ms per write.
  Write(f0 + 20, urbs(2, 3));  // [0, 50)
  Write(f0 + 30, urbs(3, 3));  // [0, 60)
  EXPECT_EQ(Held(f0 + 1), first(1));
  Write(f0 + 40, urbs(4, 3));  // [10, 70)
  EXPECT_EQ(Held(f0 + 10), std::nullopt);
  EXPECT_EQ(Held(f0 + 11), LeftOf(900000 + 48));
  EXPECT_EQ(Held(f0 + 69), first(69));
  Write(f0 + 50, urbs(5, 3));  // [20, 80)
  EXPECT_EQ(Held(f0 + 20), std::nullopt);
  EXPECT_EQ(Held(f0 + 21), first(21));

  // A writer reset: the next write anchors anew.
  writer->Reset();
  EXPECT_EQ(Held(f0 + 30), SHORT(0)) << "no data: silence";
  Write(f0 + 200, urbs(20, 1));
  EXPECT_EQ(Held(f0 + 201), first(201));
}

// Mode 2 adds each side times its Q12 gain, saturated; mode 3 copies both
// sides; the other modes put the render's right side into the capture's
// left and keep the capture's right.
TEST_F(LoopbackRig, ReadModesGainsAndSaturation) {
  Formats(StreamPcm(2, 48000), StreamPcm(2, 48000));
  struct Case {
    ULONG mode;
    SHORT capture, render;  // the capture's left and the render's left; rights are their negations
    SHORT gain;
    SHORT left, right;
  } cases[] = {
      {LoopbackReadMix, 100, 200, 4096, 300, -300},
      {LoopbackReadMix, 32767, 1, 4096, 32767, -32767 - 1},
      {LoopbackReadMix, -32768, -1, 4096, -32768, -32767},  // -(-32768) is -32768 again
      {LoopbackReadMix, 0, -3, 2048, -2, 1},  // -1.5 rounds down, 1.5 too
      {LoopbackReadMix, 10, 32767, 32767, 32767, -32768},
      {LoopbackReadMix, 10, 1000, 0, 10, -10},
      {LoopbackReadCopy, 1234, -77, 0, -77, 77},
      {LoopbackReadLeftFromRight, 1234, -77, 0, 77, -1234},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << ", " << c.capture << " and " << c.render << " at gain "
                                    << c.gain);
    writer->Reset();
    std::vector<UCHAR> render(480 * 4);
    for (size_t i = 0; i < render.size(); i += 4) {
      SHORT s[2] = {c.render, static_cast<SHORT>(-c.render)};
      std::memcpy(&render[i], s, 4);
    }
    Write(300, render);
    std::vector<UCHAR> out(48 * 4);
    for (size_t i = 0; i < out.size(); i += 4) {
      SHORT s[2] = {c.capture, static_cast<SHORT>(-c.capture)};
      std::memcpy(&out[i], s, 4);
    }
    Read(301, c.mode, out, c.gain, c.gain);
    SHORT s[2];
    std::memcpy(s, &out[47 * 4], 4);
    EXPECT_EQ(s[0], c.left);
    EXPECT_EQ(s[1], c.right);
  }
}

// Samples of every width are taken at their full scale and given back at the
// reader's: a 24-bit render mixes into 16-bit capture, a mono render feeds
// both sides, a 24-bit capture gets 24-bit samples.
TEST_F(LoopbackRig, EverySampleWidth) {
  struct Case {
    WAVEFORMATEX render, capture;
    std::vector<UCHAR> renderFrame;
    std::vector<UCHAR> expected;  // the capture frame after a mode 3 read
  } cases[] = {
      {StreamPcm(2, 48000, 8), StreamPcm(2, 48000), {0xC0, 0x40}, {0x00, 0x40, 0x00, 0xC0}},
      {StreamPcm(2, 48000, 24), StreamPcm(2, 48000), {0x11, 0x22, 0x33, 0x44, 0x55, 0x86}, {0x22, 0x33, 0x55, 0x86}},
      {StreamPcm(2, 48000, 32), StreamPcm(2, 48000), {1, 2, 3, 4, 5, 6, 7, 0x88}, {3, 4, 7, 0x88}},
      {StreamPcm(1, 48000), StreamPcm(2, 48000), {0x34, 0x12}, {0x34, 0x12, 0x34, 0x12}},
      {StreamPcm(6, 48000), StreamPcm(2, 48000), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {1, 2, 3, 4}},
      {StreamPcm(2, 48000), StreamPcm(2, 48000, 24), {0x34, 0x12, 0xCD, 0xAB}, {0x00, 0x34, 0x12, 0x00, 0xCD, 0xAB}},
      {StreamPcm(2, 48000), StreamPcm(1, 48000), {0x34, 0x12, 0xCD, 0xAB}, {0x34, 0x12}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<unsigned>(c.render.nChannels) << "×"
                                    << static_cast<unsigned>(c.render.wBitsPerSample) << " into "
                                    << static_cast<unsigned>(c.capture.nChannels) << "×"
                                    << static_cast<unsigned>(c.capture.wBitsPerSample));
    ASSERT_EQ(writer->Init(480 * 6 * 4), STATUS_SUCCESS);
    ASSERT_EQ(writer->SetFormat(c.render), STATUS_SUCCESS);
    ASSERT_EQ(reader->SetFormat(c.capture), STATUS_SUCCESS);
    std::vector<UCHAR> render;
    for (int i = 0; i < 480; ++i) render.insert(render.end(), c.renderFrame.begin(), c.renderFrame.end());
    Write(700, render);
    std::vector<UCHAR> out(48 * c.expected.size(), 0xEE);
    Read(701, LoopbackReadCopy, out);
    for (size_t f = 0; f < 48; ++f) {
      ASSERT_EQ(std::vector<UCHAR>(out.begin() + f * c.expected.size(), out.begin() + (f + 1) * c.expected.size()),
                c.expected)
          << "frame " << f;
    }
  }
}

// The render stream's URBs: 10 packets of 1 ms, nine of rate/1000 frames and
// the rest in the last. URB n carries frames [n × rate/100, (n + 1) × rate/100)
// of the counter pattern. Each completion feeds the loopback with the
// completed URB and the two behind it in flight, stamped with the completed
// URB's start frame, as if those followed without a gap.
class Sender {
 public:
  Sender(ULONG rate, ULONGLONG base, ULONG gapAt, ULONG gap) : perMs_(rate / 1000), per10Ms_(rate / 100) {
    for (ULONG n = 0; n < kUrbs; ++n) start_.push_back(base + 10ull * n + (n >= gapAt ? gap : 0));
  }
  static constexpr ULONG kUrbs = 200;  // 2 s

  ULONGLONG Start(ULONG n) const { return start_[n]; }
  std::vector<UCHAR> Feed(ULONG n) const { return CounterFrames(static_cast<ULONGLONG>(n) * per10Ms_, 3ull * per10Ms_); }
  ULONG FramesOfPacket(ULONG p) const { return p < 9 ? perMs_ : per10Ms_ - 9 * perMs_; }
  // The render frame that begins millisecond `frame`, and that millisecond's
  // frames; nothing for a millisecond in which nothing was sent.
  std::optional<ULONGLONG> FirstOf(ULONGLONG frame, ULONG* frames) const {
    for (ULONG n = 0; n < kUrbs; ++n) {
      if (frame >= start_[n] && frame < start_[n] + 10) {
        ULONG p = static_cast<ULONG>(frame - start_[n]);
        *frames = FramesOfPacket(p);
        return static_cast<ULONGLONG>(n) * per10Ms_ + p * perMs_;
      }
    }
    *frames = perMs_;
    return std::nullopt;
  }

 private:
  ULONG perMs_, per10Ms_;
  std::vector<ULONGLONG> start_;
};

// The capture side reads each millisecond's packet after the render URB that
// played it completed. Its packets follow its own 10 ms pattern (here offset
// by `capturePhase` against the render's); every read must start with the
// render frame that began that millisecond, and go on frame by frame.
TEST_F(LoopbackRig, CounterPatternArrivesFrameExactAtBothRatesAndAcrossGaps) {
  struct Case {
    ULONG rate;
    ULONG gap;  // ms the bus left empty before URB 50 (a late resubmission)
    ULONG capturePhase;
  } cases[] = {
      {48000, 0, 0},  {44100, 0, 0},  {44100, 0, 4},  {48000, 3, 0},  {44100, 3, 0},   {44100, 10, 0},
      {48000, 17, 0}, {44100, 17, 6}, {44100, 35, 0}, {48000, 75, 0}, {44100, 75, 0},
  };
  const ULONGLONG base = 0xFFFFFF00ull;  // the 32-bit frame counter wraps during the run
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, gap " << c.gap << " ms, capture phase " << c.capturePhase);
    Formats(StreamPcm(2, 48000), StreamPcm(2, 48000));
    ASSERT_EQ(writer->SetFormat(StreamPcm(2, c.rate)), STATUS_SUCCESS);
    ASSERT_EQ(reader->SetFormat(StreamPcm(2, c.rate)), STATUS_SUCCESS);
    Sender sender(c.rate, base, 50, c.gap);
    ULONGLONG next = base + 1;  // the origin itself never locks
    ULONG checked = 0;
    for (ULONG n = 0; n + 3 <= Sender::kUrbs; ++n) {
      Write(sender.Start(n), sender.Feed(n));
      for (; next < sender.Start(n) + 10; ++next) {
        ULONG perMs = c.rate / 1000;
        ULONG packet = static_cast<ULONG>((next - base + c.capturePhase) % 10);
        ULONG frames = packet < 9 ? perMs : c.rate / 100 - 9 * perMs;
        std::vector<UCHAR> out(frames * 4);
        for (size_t i = 0; i < out.size(); i += 2) std::memcpy(&out[i], &kSentinel, 2);
        Read(next, LoopbackReadCopy, out);
        ULONG msFrames = 0;
        std::optional<ULONGLONG> first = sender.FirstOf(next, &msFrames);
        for (ULONG i = 0; i < frames && i < msFrames; ++i) {
          SHORT s[2];
          std::memcpy(s, &out[i * 4], 4);
          SHORT want = first ? LeftOf(*first + i) : 0;
          ASSERT_EQ(s[0], want) << "frame " << next << ", sample " << i << (first ? "" : " (nothing sent)");
          ASSERT_EQ(s[1], static_cast<SHORT>(-want)) << "frame " << next << ", sample " << i;
          ++checked;
        }
      }
    }
    EXPECT_GT(checked, 2 * c.rate * 95 / 100);
  }
}

}  // namespace
}  // namespace usbtest
