// The driver's own DMA channel: a buffer of its own or a port's master
// channel, what each slot answers, the construction failures that leave
// nothing behind, and copies that stay inside the buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "dmachannel.h"
#include "faults.h"
#include "machine.h"
#include "portcls_machine.h"

namespace usbtest {
namespace {

// Allocation tag for the channel object itself; the faults below are set on kDmaChannelTag and on
// the port's own tag instead.
constexpr ULONG kTestTag = MakeTag("DmaT");

// Stops at the first nonzero byte. A length of 0 yields true, so the tests check the buffer's size
// or address separately.
bool AllZero(const void* p, size_t n) {
  auto b = static_cast<const UCHAR*>(p);
  for (size_t i = 0; i < n; ++i)
    if (b[i]) return false;
  return true;
}

// Holds one reference on the channel and, once WavePort has run, one on the port. A test that
// gives the port up early must null the pointer, or TearDown releases it a second time.
class DmaChannelRig : public ::testing::Test {
 protected:
  void SetUp() override {
    channel = new (NonPagedPool, kTestTag) CDmaChannel(nullptr);
    ASSERT_NE(channel, nullptr);
    channel->AddRef();
  }
  void TearDown() override {
    // The channel goes before the port it may have taken a master channel from. The live count is
    // read after both releases, so a master channel left behind by a test fails here.
    if (channel) channel->Release();
    if (port) port->Release();
    EXPECT_EQ(plat::portcls::LiveDmaChannels(machine), 0u);
  }
  // Creates a plain port, queries it for the wave-cyclic interface and drops the first reference,
  // so the fixture's pointer holds the remaining one. It overwrites that pointer, so an earlier
  // port must be released before a second call.
  PPORTWAVECYCLIC WavePort() {
    PPORT plain = nullptr;
    EXPECT_EQ(PcNewPort(&plain, CLSID_PortWaveCyclic), STATUS_SUCCESS);
    EXPECT_EQ(plain->QueryInterface(IID_IPortWaveCyclic, reinterpret_cast<PVOID*>(&port)), STATUS_SUCCESS);
    plain->Release();
    return port;
  }

  plat::Machine machine;
  CDmaChannel* channel = nullptr;
  PPORTWAVECYCLIC port = nullptr;
};

TEST_F(DmaChannelRig, OwnBufferOf16KilobytesZeroed) {
  ASSERT_EQ(InitDmaChannel(channel, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(channel->AllocatedBufferSize(), 0x4000u);
  EXPECT_EQ(channel->TransferCount(), 0x4000u);
  EXPECT_EQ(channel->BufferSize(), 0x4000u);
  EXPECT_EQ(channel->MaximumBufferSize(), 0x10000u);
  ASSERT_NE(channel->SystemAddress(), nullptr);
  EXPECT_TRUE(AllZero(channel->SystemAddress(), 0x4000));
  // An own buffer is plain memory with no bus address, hence the zero physical address and the
  // null adapter.
  EXPECT_EQ(channel->PhysicalAddress().QuadPart, 0);
  EXPECT_EQ(channel->GetAdapterObject(), nullptr);
  // A buffer size of 0 stands for the allocated size.
  channel->SetBufferSize(0x1000);
  EXPECT_EQ(channel->BufferSize(), 0x1000u);
  channel->SetBufferSize(0);
  EXPECT_EQ(channel->BufferSize(), 0x4000u);
}

TEST_F(DmaChannelRig, OwnBufferReplacedOnlyWhenTheNewOneCanBeHad) {
  ASSERT_EQ(InitDmaChannel(channel, nullptr), STATUS_SUCCESS);
  PVOID first = channel->SystemAddress();
  // The fault is used up by the next allocation under this tag, so the 0x8000 request fails here
  // and the same request succeeds further down.
  machine.faults().FailTag(kDmaChannelTag, 1);
  EXPECT_EQ(channel->AllocateBuffer(0x8000, nullptr), STATUS_INSUFFICIENT_RESOURCES);
  // The old buffer survives only if the new one is obtained before the old one is freed.
  EXPECT_EQ(channel->SystemAddress(), first);
  EXPECT_EQ(channel->AllocatedBufferSize(), 0x4000u);

  // Dirties the old buffer, so contents carried over into the replacement would fail the zero
  // check.
  static_cast<PUCHAR>(first)[0] = 0xEE;
  ASSERT_EQ(channel->AllocateBuffer(0x8000, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(channel->AllocatedBufferSize(), 0x8000u);
  EXPECT_EQ(channel->BufferSize(), 0x8000u);
  EXPECT_TRUE(AllZero(channel->SystemAddress(), 0x8000));

  channel->FreeBuffer();
  EXPECT_EQ(channel->SystemAddress(), nullptr);
  EXPECT_EQ(channel->AllocatedBufferSize(), 0u);
  EXPECT_EQ(channel->BufferSize(), 0u);
}

TEST_F(DmaChannelRig, OwnBufferThatCannotBeHadLeavesNothing) {
  machine.faults().FailTag(kDmaChannelTag, 1);
  EXPECT_EQ(InitDmaChannel(channel, nullptr), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(channel->SystemAddress(), nullptr);
  EXPECT_EQ(channel->AllocatedBufferSize(), 0u);
}

TEST_F(DmaChannelRig, MasterChannelOfThePort) {
  ASSERT_EQ(InitDmaChannel(channel, WavePort()), STATUS_SUCCESS);
  EXPECT_EQ(plat::portcls::LiveDmaChannels(machine), 1u);
  // Without a size being asked for, the master channel comes with 64 KB, where an own buffer
  // starts at 16 KB.
  EXPECT_EQ(channel->AllocatedBufferSize(), 0x10000u);
  EXPECT_EQ(channel->BufferSize(), 0x10000u);
  PVOID inner = channel->SystemAddress();
  ASSERT_NE(inner, nullptr);
  LONGLONG bus = channel->PhysicalAddress().QuadPart;
  EXPECT_NE(bus, 0);
  EXPECT_LT(bus, 0x100000000LL) << "the channel asked for 32-bit addresses";
  EXPECT_NE(channel->GetAdapterObject(), nullptr);

  // Above 64 KB the master buffer cannot serve; smaller sizes reuse it.
  EXPECT_EQ(channel->AllocateBuffer(0x10001, nullptr), STATUS_INSUFFICIENT_RESOURCES);
  // 0x1FFF is the last byte of the 0x2000 requested next, so clearing even one byte too few is
  // caught.
  static_cast<PUCHAR>(inner)[0x1FFF] = 0xEE;
  ASSERT_EQ(channel->AllocateBuffer(0x2000, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(channel->SystemAddress(), inner);
  EXPECT_EQ(channel->AllocatedBufferSize(), 0x2000u);
  EXPECT_TRUE(AllZero(inner, 0x2000));

  channel->FreeBuffer();
  EXPECT_EQ(channel->AllocatedBufferSize(), 0u);
  EXPECT_EQ(channel->SystemAddress(), inner) << "the master channel's buffer stays";

  // Drops the master channel while the fixture still holds its reference on the outer object,
  // which can therefore still be queried.
  DestroyDmaChannel(channel);
  EXPECT_EQ(plat::portcls::LiveDmaChannels(machine), 0u);
  EXPECT_EQ(channel->SystemAddress(), nullptr);
}

TEST_F(DmaChannelRig, MasterChannelFailuresLeaveNothing) {
  WavePort();
  // Fails one call: the port's status must come back unchanged, and the second InitDmaChannel gets
  // past this point.
  plat::portcls::FailCall(machine, plat::portcls::Call::NewMasterDmaChannel, STATUS_DEVICE_REMOVED);
  EXPECT_EQ(InitDmaChannel(channel, port), STATUS_DEVICE_REMOVED);
  EXPECT_EQ(channel->AllocatedBufferSize(), 0u);
  EXPECT_EQ(channel->SystemAddress(), nullptr);

  // The channel came, its buffer did not: the channel goes again.
  machine.faults().FailTag(MakeTag("PcDm"), 1);
  EXPECT_EQ(InitDmaChannel(channel, port), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(plat::portcls::LiveDmaChannels(machine), 0u);
  EXPECT_EQ(channel->AllocatedBufferSize(), 0u);
}

// A range is copied only when it lies wholly inside the allocated buffer, for
// the own buffer and for the master channel alike.
TEST_F(DmaChannelRig, CopiesStayInsideTheBuffer) {
  for (bool master : {false, true}) {
    SCOPED_TRACE(master ? "master channel" : "own buffer");
    ASSERT_EQ(InitDmaChannel(channel, master ? WavePort() : nullptr), STATUS_SUCCESS);
    // Shrinks both kinds to 4 KB. The master channel's memory goes on past that, so the limit
    // tested is the allocated size, not the end of the real memory.
    ASSERT_EQ(channel->AllocateBuffer(0x1000, nullptr), STATUS_SUCCESS);
    auto buffer = static_cast<PUCHAR>(channel->SystemAddress());
    const ULONG size = channel->AllocatedBufferSize();
    // Goes through an integer because pointer arithmetic to before the start of a buffer is
    // undefined.
    auto before = reinterpret_cast<PUCHAR>(reinterpret_cast<uintptr_t>(buffer) - 16);
    // With a size of 4096, the second row ends exactly at 4080 + 16 = 4096 and is copied, while
    // the third ends at 4097 and is refused whole. The 32-byte row starts 16 bytes too early and
    // ends inside, so checking the end alone would let it through.
    struct Case {
      PUCHAR at;
      ULONG bytes;
      bool copied;
    } cases[] = {
        {buffer, 16, true},
        {buffer + size - 16, 16, true},
        {buffer + size - 16, 17, false},
        {buffer + size, 1, false},
        {before, 16, false},
        {before, 32, false},
        {buffer + 16, 0xFFFFFFF0u, false},  // would wrap a 32-bit end
        {nullptr, 16, false},
    };
    // The fill is nonzero so that each copied byte can be counted. The vector holds 64 bytes, far
    // fewer than the wrapping row claims, so that row must be refused before the source is read.
    std::vector<UCHAR> outside(64, 0xC3);
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "offset " << (c.at - buffer) << ", " << c.bytes << " bytes");
      std::fill(buffer, buffer + size, 0);
      channel->CopyTo(c.at, outside.data(), c.bytes);
      size_t changed = 0;
      for (ULONG i = 0; i < size; ++i) changed += buffer[i] != 0;
      EXPECT_EQ(changed, c.copied ? c.bytes : 0u);

      std::fill(buffer, buffer + size, 0x77);
      std::vector<UCHAR> into(64, 0);
      // Counts above 64 are passed as 0 and their check is skipped, since the destination could
      // not hold them.
      channel->CopyFrom(into.data(), c.at, c.bytes <= into.size() ? c.bytes : 0);
      if (c.bytes <= into.size()) EXPECT_EQ(into[0], c.copied ? 0x77 : 0);
    }
    // The channel lets go of its master channel before the port is released; nulling the pointer
    // then keeps TearDown from releasing it again.
    DestroyDmaChannel(channel);
    if (port) {
      port->Release();
      port = nullptr;
    }
  }
}

}  // namespace
}  // namespace usbtest
