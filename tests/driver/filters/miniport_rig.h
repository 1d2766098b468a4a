// The main miniport on a machine with stand-ins for what hangs off it: an
// adapter whose family answers are chosen by the test, and the objects of
// the render chain, the capture engine, the descriptors and the streams,
// each from the pool and each recording what it is asked.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "driver_fixture.h"
#include "miniportaa.h"
#include "miniportfactories.h"
#include "virtualdma.h"

namespace minitest {

inline constexpr ULONG kFakeTag = MakeTag("FAKE");

struct RigPlan {
  FilterPairInfo pair = {kPairRenders | kPairCaptures, 0x3F, 0x30, 0x30, 0};
  UCHAR features[32] = {};          // IsFeatureEnabled(pair, id)
  UCHAR topologyFeatures[32] = {};  // IsTopologyFeatureEnabled(pair, id)
  IAudioEffect* controls[70] = {};  // GetControl(pair, id); null: the family has none
  bool familyChannelOrder = false;  // QueryDeviceValue(14) answers `channelOrder`
  LONG channelOrder[8] = {0, 1, 2, 3, 4, 5, 6, 7};
  NTSTATUS streamStatus = STATUS_SUCCESS;  // the stream factories' answer
  bool streamWithoutDma = false;           // a stream that answers no IDmaChannel
  NTSTATUS captureInit = STATUS_SUCCESS;
  SHORT inputLevels[2] = {};  // what the capture engine measured
  // The channel the adapter's OpenDmaChannel hands out (opened as a family
  // opens it); null: every request is refused.
  IVirtualDmaStream* dmaChannel = nullptr;
  std::vector<DmaChannelRequest> dmaRequests;

  std::vector<ICaptureSink*> captureClients;  // the capture engine's, in order of AddClient
  std::vector<std::string> log;  // power calls, family values
  std::vector<std::vector<UCHAR>> headphoneRear;  // QueryDeviceValue(9) records
  int streamsAlive = 0;
  int invariantBreaks = 0;  // a stream saw the engine stopped while it held a use
};
RigPlan& Plan();

// Installs the stand-in factories; restores the built-in ones on destruction.
struct StandInFactories {
  StandInFactories();
  plat::SeamRestorer<MiniportFactories> restore;
};

// A machine, the adapter, the two ports and the miniport (one reference).
class MiniportRig {
 public:
  // `renderChain`: the miniport gets the driver's own engine host and
  // hardware render stream instead of the stand-ins.
  explicit MiniportRig(uint64_t seed = 1, std::string os = "xp", bool renderChain = false);
  ~MiniportRig();

  void Store(std::u16string_view name, std::vector<UCHAR> data);
  void StoreDword(std::u16string_view name, ULONG value);
  NTSTATUS InitTopology();
  NTSTATUS InitWave();
  NTSTATUS InitBoth();
  // Releases the miniport and shuts the machine down; what it found.
  std::vector<std::string> Finish();

  CMiniportAA* miniport = nullptr;
  PUNKNOWN unknown = nullptr;
  PUNKNOWN adapter = nullptr;
  PPORTTOPOLOGY topologyPort = nullptr;
  PPORTWAVECYCLIC wavePort = nullptr;
  kttest::DriverMachine& dm() { return *dm_; }
  // Changes the rig's factories (`edit` takes MiniportFactories&) for the
  // rest of its life.
  template <typename Edit>
  void ChangeFactories(Edit&& edit) {
    standInFactories_.restore = g_MiniportFactorySeam.Change(edit);
  }

 private:
  StandInFactories standInFactories_;
  std::unique_ptr<kttest::DriverMachine> dm_;
  bool finished_ = false;
};

// KSDATAFORMAT buffers as a client builds them.
struct FormatSpec {
  ULONG formatSize;  // 82, 104, 90 or another
  GUID major;
  GUID sub;
  USHORT tag;
  USHORT channels;
  ULONG rate;
  USHORT bits;
};
std::vector<uint64_t> BuildFormat(const FormatSpec& spec);
FormatSpec Pcm(USHORT channels, ULONG rate, USHORT bits, ULONG size = 82, USHORT tag = WAVE_FORMAT_PCM);

}  // namespace minitest
