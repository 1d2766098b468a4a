// Virtual DMA channels over a recording isochronous stream: one opener at a
// time, the 30 ms of silence of the second stream, positions converted from
// device frames to stream bytes, copies that reach the stream only inside
// the buffer, while started and in pieces the ring can hold, and the
// stream's failures passed through.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>
#include <vector>

#include "fake_isostream.h"
#include "faults.h"
#include "machine.h"
#include "virtualdmachannel.h"

namespace usbtest {
namespace {

constexpr ULONG kFamilyTag = MakeTag("FamT");

struct AtDmaDispatch {
  AtDmaDispatch() { KeRaiseIrql(DISPATCH_LEVEL, &old); }
  ~AtDmaDispatch() { KeLowerIrql(old); }
  KIRQL old;
};

class VirtualDmaRig : public ::testing::Test {
 protected:
  void SetUp() override { Make(DmaChannelPcm); }
  void TearDown() override { Drop(); }

  void Make(ULONG index) {
    Drop();
    channel = new (NonPagedPool, kFamilyTag) CVirtualDmaChannel(nullptr, nullptr, &iso, index);
    ASSERT_NE(channel, nullptr);
    channel->AddRef();  // the family's
    ASSERT_EQ(channel->Open(), STATUS_SUCCESS);
  }
  void Drop() {
    if (channel) channel->Release();
    channel = nullptr;
  }
  // The channel's references as AddRef then Release see them.
  ULONG References() {
    channel->AddRef();
    return channel->Release();
  }
  NTSTATUS Open(WAVEFORMATEX format, UCHAR capture = 0, UCHAR second = 0, RateChangeCallback* callback = nullptr) {
    return channel->SetFormatAndStart(&format, capture, second, callback);
  }
  PUCHAR Buffer() { return static_cast<PUCHAR>(channel->SystemAddress()); }
  IDmaChannel* Dma() { return static_cast<IDmaChannel*>(channel); }

  plat::Machine machine;
  FakeIsoStream iso;
  CVirtualDmaChannel* channel = nullptr;
};

TEST_F(VirtualDmaRig, InterfacesOfOneObject) {
  PVOID stream = nullptr, dma = nullptr, unknown = nullptr, other = reinterpret_cast<PVOID>(1);
  ASSERT_EQ(channel->QueryInterface(IID_IVirtualDmaStream, &stream), STATUS_SUCCESS);
  ASSERT_EQ(channel->QueryInterface(IID_IDmaChannel, &dma), STATUS_SUCCESS);
  ASSERT_EQ(static_cast<IDmaChannel*>(dma)->QueryInterface(IID_IUnknown, &unknown), STATUS_SUCCESS);
  EXPECT_EQ(stream, static_cast<IVirtualDmaStream*>(channel));
  EXPECT_EQ(dma, static_cast<IDmaChannel*>(channel));
  EXPECT_EQ(unknown, stream);
  EXPECT_EQ(channel->QueryInterface(IID_IIsoStream, &other), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(References(), 4u);
  for (PVOID p : {stream, dma, unknown}) static_cast<PUNKNOWN>(p)->Release();
  EXPECT_EQ(References(), 1u);
  EXPECT_EQ(GetChannelIsoStream(channel), &iso);
  EXPECT_EQ(channel->AllocatedBufferSize(), 0x4000u);
}

TEST_F(VirtualDmaRig, OneOpenerAtATime) {
  RateChangeCallback callback{nullptr, this};
  ASSERT_EQ(Open(StreamPcm(2, 48000), 0, 0, &callback), STATUS_SUCCESS);
  EXPECT_EQ(References(), 2u) << "the opener holds a reference";
  EXPECT_EQ(Open(StreamPcm(2, 48000)), STATUS_UNSUCCESSFUL);
  // The second opener got as far as the format check, not to the stream.
  EXPECT_EQ(iso.Ops(), (std::vector<std::string>{"CheckFormat", "SetFormat", "CheckFormat"}));
  EXPECT_EQ(iso.Calls("SetFormat")[0].callback, &callback);
  EXPECT_EQ(References(), 2u);

  iso.calls.clear();
  ASSERT_EQ(channel->Start(), STATUS_SUCCESS);
  EXPECT_EQ(channel->Close(), STATUS_SUCCESS);
  // Stopped before the stream is closed: closing the S/PDIF stream hands the
  // endpoint back to a started PCM stream, whose restart a running S/PDIF
  // stream would refuse.
  EXPECT_EQ(iso.Ops(), (std::vector<std::string>{"Start", "Stop", "Close"}));
  EXPECT_EQ(References(), 1u);
  // Close of a channel nobody holds does nothing.
  iso.calls.clear();
  EXPECT_EQ(channel->Close(), STATUS_SUCCESS);
  EXPECT_TRUE(iso.calls.empty());
  EXPECT_EQ(Open(StreamPcm(2, 48000)), STATUS_SUCCESS);
  EXPECT_EQ(channel->Close(), STATUS_SUCCESS);
}

TEST_F(VirtualDmaRig, OpenersFailuresPassedThroughAndTheChannelStaysFree) {
  struct Case {
    const char* failing;
    NTSTATUS status;
    std::vector<std::string> ops;
  } cases[] = {
      {"CheckFormat", STATUS_NOT_SUPPORTED, {"CheckFormat"}},
      {"SetFormat", STATUS_INSUFFICIENT_RESOURCES, {"CheckFormat", "SetFormat"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    iso.calls.clear();
    iso.failures = {{c.failing, c.status}};
    EXPECT_EQ(Open(StreamPcm(2, 48000), 1), c.status);
    EXPECT_EQ(iso.Ops(), c.ops);
    EXPECT_EQ(iso.Calls("CheckFormat")[0].value, 1u) << "the capture flag is the proposal flag";
    EXPECT_EQ(References(), 1u);
    iso.failures.clear();
    ASSERT_EQ(Open(StreamPcm(2, 48000)), STATUS_SUCCESS) << "the failed open kept the channel";
    channel->Close();
  }
}

// The second stream starts with 30 ms of silence in the ring, taken from the
// zeroed buffer at DISPATCH_LEVEL; the other channels start with none.
TEST_F(VirtualDmaRig, SecondStreamPrefillsThirtyMilliseconds) {
  struct Case {
    ULONG index;
    UCHAR capture, second;
    WAVEFORMATEX format;
    ULONG prefill;
  } cases[] = {
      {DmaChannelSecond, 0, 1, StreamPcm(2, 48000), 1440},
      {DmaChannelSecond, 0, 1, StreamPcm(2, 44100), 1323},
      // 23040 bytes of 16-byte frames: more than the 16 KB buffer holds at once.
      {DmaChannelSecond, 0, 1, StreamPcm(8, 48000), 1440},
      {DmaChannelPcm, 0, 0, StreamPcm(2, 48000), 0},
      {DmaChannelCapture, 1, 0, StreamPcm(2, 48000), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "channel " << c.index << ", " << static_cast<unsigned>(c.format.nChannels)
                                    << " channels at " << static_cast<unsigned>(c.format.nSamplesPerSec));
    Make(c.index);
    iso.calls.clear();
    iso.sourceFrameBytes = c.format.nBlockAlign;
    std::fill(Buffer(), Buffer() + 0x4000, 0xAB);
    ASSERT_EQ(Open(c.format, c.capture, c.second), STATUS_SUCCESS);
    ASSERT_EQ(channel->Start(), STATUS_SUCCESS);
    ULONG frames = 0;
    for (const IsoCall& w : iso.Calls("WriteData")) {
      EXPECT_EQ(w.stream, c.index);
      EXPECT_EQ(w.irql, DISPATCH_LEVEL);
      EXPECT_GE(w.data, Buffer());
      EXPECT_LE(w.data + w.bytes.size(), Buffer() + 0x4000) << "silence read past the buffer";
      EXPECT_TRUE(std::all_of(w.bytes.begin(), w.bytes.end(), [](UCHAR b) { return b == 0; }));
      frames += w.frames;
    }
    EXPECT_EQ(frames, c.prefill);
    std::vector<std::string> ops = iso.Ops();
    EXPECT_EQ(ops[2], "Start") << "silence follows the stream's start";
    channel->Close();
  }
}

TEST_F(VirtualDmaRig, RingMovementBecomesStreamBytes) {
  // 44.1 kHz 16-bit stereo on a device with 16-byte frames and a 46080-byte ring.
  ASSERT_EQ(Open(StreamPcm(2, 44100)), STATUS_SUCCESS);
  EXPECT_EQ(channel->GetPosition(), 0u) << "stopped";
  ASSERT_EQ(channel->Start(), STATUS_SUCCESS);
  struct Step {
    ULONG ring;
    ULONG position;
  } steps[] = {
      {0, 0},
      {7056, 1764},                    // 10 ms: 441 device frames
      {7056, 1764},                    // no movement
      {14112, 3528},
      {45920, 3528 + 7952},            // 31808 more device bytes
      {(45920 + 7056) % 46080, (3528 + 7952 + 1764) % 16384},  // across the ring's end
      {41776, (3528 + 7952 + 1764 + 8720) % 16384},            // and the buffer's
  };
  for (const Step& s : steps) {
    iso.position = s.ring;
    EXPECT_EQ(channel->GetPosition(), s.position) << "ring " << s.ring;
  }
  channel->SetState(4);
  EXPECT_EQ(iso.Calls("SetDeviceState").back().value, 4u);
  EXPECT_EQ(channel->GetPosition(), 0u) << "powered down";
  channel->SetState(1);
  ASSERT_EQ(channel->Stop(), STATUS_SUCCESS);
  EXPECT_EQ(channel->GetPosition(), 0u);
  channel->Close();
}

TEST_F(VirtualDmaRig, FormatsAreStoredOnlyWhileStopped) {
  ASSERT_EQ(Open(StreamPcm(2, 48000)), STATUS_SUCCESS);
  WAVEFORMATEX six = StreamPcm(6, 48000);
  ASSERT_EQ(channel->Start(), STATUS_SUCCESS);
  EXPECT_EQ(channel->StoreFormat(&six), STATUS_UNSUCCESSFUL);
  {
    AtDmaDispatch dpc;
    Dma()->CopyTo(Buffer(), Buffer() + 0x100, 48);
  }
  EXPECT_EQ(iso.Calls("WriteData").back().frames, 12u) << "still the opener's stereo block";
  ASSERT_EQ(channel->Stop(), STATUS_SUCCESS);
  EXPECT_EQ(channel->StoreFormat(&six), STATUS_SUCCESS);
  ASSERT_EQ(channel->Start(), STATUS_SUCCESS);
  {
    AtDmaDispatch dpc;
    Dma()->CopyTo(Buffer(), Buffer() + 0x100, 48);
  }
  EXPECT_EQ(iso.Calls("WriteData").back().frames, 4u);
  channel->Close();
}

// A render copy lands in the buffer and goes to the stream, a capture copy
// comes from the stream; anything outside the buffer or while stopped does
// neither.
TEST_F(VirtualDmaRig, CopiesReachTheStreamOnlyInsideTheBufferWhileStarted) {
  std::vector<UCHAR> source(0x4000 + 64);
  std::iota(source.begin(), source.end(), 0);
  struct Case {
    ULONG offset;
    ULONG bytes;
    bool started;
    ULONG frames;  // 0: nothing reaches the stream
  } cases[] = {
      {0, 0x100, true, 0x40},
      {0x4000 - 16, 16, true, 4},
      {0x4000 - 16, 20, true, 0},
      {0x4000, 4, true, 0},
      {16, 0xFFFFFFF0u, true, 0},
      {0, 0x100, false, 0},
      {0, 6, true, 1},  // a partial frame is not handed on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << ", " << c.bytes << " bytes"
                                    << (c.started ? "" : ", stopped"));
    ASSERT_EQ(Open(StreamPcm(2, 48000)), STATUS_SUCCESS);
    if (c.started) ASSERT_EQ(channel->Start(), STATUS_SUCCESS);
    iso.calls.clear();
    PUCHAR at = Buffer() + c.offset;
    {
      AtDmaDispatch dpc;
      Dma()->CopyTo(at, source.data(), c.bytes);
    }
    auto writes = iso.Calls("WriteData");
    if (c.frames) {
      ASSERT_EQ(writes.size(), 1u);
      EXPECT_EQ(writes[0].frames, c.frames);
      EXPECT_EQ(writes[0].data, source.data());
      EXPECT_EQ(std::memcmp(at, source.data(), c.bytes), 0);
    } else {
      EXPECT_TRUE(writes.empty());
    }

    std::vector<UCHAR> into(c.bytes <= 0x4000 ? c.bytes : 0, 0);
    {
      AtDmaDispatch dpc;
      Dma()->CopyFrom(into.data(), at, static_cast<ULONG>(into.size()));
    }
    auto reads = iso.Calls("ReadData");
    if (c.frames) {
      ASSERT_EQ(reads.size(), 1u);
      EXPECT_EQ(reads[0].frames, c.frames);
      EXPECT_EQ(reads[0].data, into.data());
      EXPECT_EQ(into[0], iso.readFill);
    } else {
      EXPECT_TRUE(reads.empty());
      EXPECT_TRUE(std::all_of(into.begin(), into.end(), [](UCHAR b) { return b == 0; }));
    }
    channel->Close();
  }
}

// One 16 KB stereo copy is 64 KB of 16-byte device frames: it reaches a
// 46080-byte ring in pieces of at most 2880 frames, each with its ring offset.
TEST_F(VirtualDmaRig, LongCopiesReachTheRingInPiecesItHolds) {
  ASSERT_EQ(Open(StreamPcm(2, 48000)), STATUS_SUCCESS);
  ASSERT_EQ(channel->Start(), STATUS_SUCCESS);
  std::vector<UCHAR> source(0x4000, 0x11);
  {
    AtDmaDispatch dpc;
    Dma()->CopyTo(Buffer(), source.data(), 0x4000);
    Dma()->CopyTo(Buffer(), source.data(), 400);
  }
  auto writes = iso.Calls("WriteData");
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0].frames, 2880u);
  EXPECT_EQ(writes[1].frames, 1216u);
  EXPECT_EQ(writes[2].frames, 100u);
  EXPECT_EQ(writes[1].data, source.data() + 2880 * 4);
  EXPECT_EQ(writes[0].ringOffset, 0u);
  EXPECT_EQ(writes[1].ringOffset, 0u);  // 2880 × 16 is the whole ring
  EXPECT_EQ(writes[2].ringOffset, 1216u * 16);

  iso.calls.clear();
  std::vector<UCHAR> into(0x4000);
  {
    AtDmaDispatch dpc;
    Dma()->CopyFrom(into.data(), Buffer(), 0x4000);
  }
  auto reads = iso.Calls("ReadData");
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[1].data, into.data() + 2880 * 4);
  EXPECT_EQ(reads[0].ringOffset, (1316u * 16) % 46080);
  channel->Close();
}

// The block align comes with the opener's format: no StoreFormat is needed,
// and before any format nothing divides by it.
TEST_F(VirtualDmaRig, BlockAlignKnownFromTheOpenersFormat) {
  ASSERT_EQ(channel->Start(), STATUS_SUCCESS) << "a channel with no format yet";
  std::vector<UCHAR> source(64, 1);
  {
    AtDmaDispatch dpc;
    Dma()->CopyTo(Buffer(), source.data(), 64);
    EXPECT_EQ(channel->GetPosition(), 0u);
  }
  EXPECT_EQ(channel->SetWritePosition(64), STATUS_SUCCESS);
  EXPECT_TRUE(iso.Calls("WriteData").empty());
  EXPECT_TRUE(iso.Calls("SetWritePosition").empty());
  ASSERT_EQ(channel->Stop(), STATUS_SUCCESS);

  ASSERT_EQ(Open(StreamPcm(2, 48000)), STATUS_SUCCESS);
  ASSERT_EQ(channel->Start(), STATUS_SUCCESS);
  {
    AtDmaDispatch dpc;
    Dma()->CopyTo(Buffer(), source.data(), 64);
  }
  ASSERT_EQ(iso.Calls("WriteData").size(), 1u);
  EXPECT_EQ(iso.Calls("WriteData")[0].frames, 16u);
  // The device position: frame size × whole stream frames.
  EXPECT_EQ(channel->SetWritePosition(1002), STATUS_SUCCESS);
  EXPECT_EQ(iso.Calls("SetWritePosition").back().value, 250u * 16);
  channel->Close();
}

TEST_F(VirtualDmaRig, StartAndStopPassTheStreamsFailuresOn) {
  ASSERT_EQ(Open(StreamPcm(2, 48000), 0, 1), STATUS_SUCCESS);
  iso.failures = {{"Start", STATUS_DEVICE_NOT_CONNECTED}};
  EXPECT_EQ(channel->Start(), STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_TRUE(iso.Calls("WriteData").empty()) << "no silence for a stream that did not start";
  EXPECT_EQ(channel->Stop(), STATUS_SUCCESS) << "never started";
  EXPECT_TRUE(iso.Calls("Stop").empty());

  iso.failures = {{"Stop", STATUS_TIMEOUT}};
  ASSERT_EQ(channel->Start(), STATUS_SUCCESS);
  EXPECT_EQ(channel->Stop(), STATUS_TIMEOUT);
  iso.calls.clear();
  {
    AtDmaDispatch dpc;
    Dma()->CopyTo(Buffer(), Buffer() + 64, 64);
  }
  EXPECT_TRUE(iso.Calls("WriteData").empty()) << "a failed stop still stops the channel";
  iso.failures.clear();
  EXPECT_EQ(channel->Start(), STATUS_SUCCESS);
  EXPECT_EQ(iso.Calls("Start").size(), 1u) << "the next start reaches the stream";

  // Powered down, nothing starts.
  channel->Stop();
  channel->SetState(4);
  EXPECT_EQ(channel->Start(), STATUS_UNSUCCESSFUL);
  channel->SetState(1);
  channel->Close();
}

TEST(InterfaceListNode, HoldsOneReference) {
  plat::Machine machine;
  FakeIsoStream iso;
  auto* channel = new (NonPagedPool, kFamilyTag) CVirtualDmaChannel(nullptr, nullptr, &iso, 0);
  channel->AddRef();
  InterfaceListNode* node = NewInterfaceListNode(static_cast<IVirtualDmaStream*>(channel), kFamilyTag);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->Next, nullptr);
  EXPECT_EQ(node->Interface, static_cast<IVirtualDmaStream*>(channel));
  EXPECT_EQ(channel->Release(), 1u) << "the node's reference";
  FreeInterfaceListNode(node);  // frees the channel too

  machine.faults().FailTag(kFamilyTag, 1);
  EXPECT_EQ(NewInterfaceListNode(nullptr, kFamilyTag), nullptr);
}

}  // namespace
}  // namespace usbtest
