// The 10-band equaliser of the output chain, one set of band levels per
// channel: parallel two-pole resonators with a (1 - z^-2) zero pair, the
// output the input plus each band weighted by (gain - 1); and the ten band
// meters the control panel shows.
#pragma once

#include "wdm.h"
#include "outputmodule.h"

namespace graphic_eq {
inline constexpr ULONG kBands = 10;
inline constexpr ULONG kMaxChannels = 8;
inline constexpr ULONG kMeterBlocks = 20;
inline constexpr ULONG kLfePlane = 5;
// The bands padded to whole groups of four (the spare bands weigh nothing).
inline constexpr ULONG kPaddedBands = 12;
struct Band {
  float a1, a2, norm;
};
extern const Band kBandTable[kBands];
}  // namespace graphic_eq

class CGraphicEq {
 public:
  CGraphicEq();
  static void* operator new(size_t size) noexcept;
  static void operator delete(void* p) noexcept;

  // `useSse2` picks the packed form (which equalises the LFE plane too and
  // feeds its resonators with a 1e-12 offset against denormals).
  VOID Init(float* const* planes, ULONG channelCount, CEngineParams* params, BOOLEAN useSse2);
  VOID ResetMeters();
  VOID Process(ULONG frames);
  // The planes the next Process works on, in Init's order (the output
  // processor's planes can move from block to block).
  VOID SetPlanes(float* const* planes) {
    for (ULONG c = 0; c < m_ChannelCount; ++c) m_pPlanes[c] = planes[c];
  }

  float GetBandGain(ULONG channel, ULONG band) const { return m_BandGain[channel][band]; }
  LONG GetBandPeak(ULONG band) const { return m_BandPeak[band]; }

 private:
  VOID UpdateGains();

  ULONG m_ChannelCount;
  float m_BandGain[graphic_eq::kMaxChannels][graphic_eq::kBands + 2];
  float m_BandY1[graphic_eq::kMaxChannels][graphic_eq::kPaddedBands];
  float m_BandY2[graphic_eq::kMaxChannels][graphic_eq::kPaddedBands];
  float* m_pPlanes[graphic_eq::kMaxChannels];
  LONG m_MeterHistory[graphic_eq::kBands][graphic_eq::kMeterBlocks];
  LONG m_BandPeak[graphic_eq::kBands];
  ULONG m_HistoryIndex;
  BOOLEAN m_bUseSse2;
  CEngineParams* m_pParams;
};

// Bound to setup.planes.
IOutputModule* CreateGraphicEqModule(const OutputModuleSetup& setup);
