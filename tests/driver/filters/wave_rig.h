// What the "AA_Wave" filter's tests share: a miniport whose wave Init builds
// the real descriptor, and the descriptor's data ranges.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "faults.h"
#include "ksclient.h"
#include "miniport_rig.h"
#include "notifyevent.h"
#include "pcmstreamops.h"
#include "wavefilter.h"

namespace wavetest {

using minitest::MiniportRig;
using minitest::Plan;

inline constexpr ULONG kBoth = kPairRenders | kPairCaptures;
inline constexpr ULONG F = KSFILTER_NODE;
inline constexpr LONG kDb = 0x10000;

// A miniport whose wave Init builds the real descriptor (the topology
// filter stays the rig's stand-in).
struct WaveRig {
  explicit WaveRig(std::string os = "xp", ULONG caps = kBoth, bool nonPcm = true, ULONG renderRates = 0x30)
      : rig(1, std::move(os)) {
    rig.ChangeFactories([](MiniportFactories& f) { f.BuildWaveFilter = BuildWaveFilterAA; });
    Plan().pair.CapabilityBits = caps;
    Plan().pair.RenderRateBits = renderRates;
    Plan().features[12] = nonPcm ? 1 : 0;
  }
  // Inits both filters and takes the wave descriptor.
  PPCFILTER_DESCRIPTOR Start() {
    EXPECT_EQ(rig.InitBoth(), STATUS_SUCCESS);
    PPCFILTER_DESCRIPTOR d = nullptr;
    EXPECT_EQ(rig.miniport->GetDescription(&d), STATUS_SUCCESS);
    return d;
  }
  MiniportRig rig;
};

inline const KSDATARANGE_AUDIO* Range(PPCFILTER_DESCRIPTOR d, ULONG pin, ULONG index) {
  return reinterpret_cast<const KSDATARANGE_AUDIO*>(d->Pins[pin].KsPinDescriptor.DataRanges[index]);
}

}  // namespace wavetest
