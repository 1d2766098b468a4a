#include "graphiceq.h"

#include <cmath>

#include "alignednew.h"
#include "engineparams.h"
#include "soundengine.h"

using namespace graphic_eq;

const Band graphic_eq::kBandTable[kBands] = {
    {-1.99570501f, 0.995723248f, 0.00144297141f}, {-1.99139202f, 0.991464734f, 0.00239983154f},
    {-1.98271191f, 0.983001769f, 0.0047793542f},  {-1.96513808f, 0.966287553f, 0.00947883725f},
    {-1.92915213f, 0.933673978f, 0.0186487157f},  {-1.85395861f, 0.871464372f, 0.0361400321f},
    {-1.69168699f, 0.757446468f, 0.0681981444f},  {-1.32711816f, 0.560805798f, 0.1234871f},
    {-0.494424701f, 0.241332889f, 0.191981211f},  {0.790367484f, -0.0272993483f, 0.462148964f},
};

namespace {

constexpr float kMeterScale = 0.000054466233f;
constexpr float kTopBandMeter = 0.625f;
constexpr float kDenormalOffset = 1e-12f;
// Band levels are 16.16 dB from the control panel; beyond +-96 dB the gain
// would overflow to infinity (and infinity times a silent band is NaN).
constexpr double kLevelLimitDb = 96.0;

}  // namespace

void* CGraphicEq::operator new(size_t size) noexcept { return AlignedNew(size); }
void CGraphicEq::operator delete(void* p) noexcept { AlignedDelete(p); }

CGraphicEq::CGraphicEq()
    : m_ChannelCount(0),
      m_BandGain{},
      m_BandY1{},
      m_BandY2{},
      m_pPlanes{},
      m_MeterHistory{},
      m_BandPeak{},
      m_HistoryIndex(0),
      m_bUseSse2(FALSE),
      m_pParams(nullptr) {}

VOID CGraphicEq::Init(float* const* planes, ULONG channelCount, CEngineParams* params, BOOLEAN useSse2) {
  m_ChannelCount = channelCount > kMaxChannels ? kMaxChannels : channelCount;
  m_pParams = params;
  m_bUseSse2 = useSse2;
  if (params != nullptr) {
    params->eqDirty = 0;
    for (ULONG c = 0; c < m_ChannelCount; ++c) params->eqDirty |= 1 << c;
  }
  for (ULONG c = 0; c < kMaxChannels; ++c) {
    m_BandGain[c][kBands] = m_BandGain[c][kBands + 1] = kDenormalOffset;
    m_pPlanes[c] = planes != nullptr ? planes[c] : nullptr;
    for (ULONG b = 0; b < kBands; ++b) m_BandY1[c][b] = m_BandY2[c][b] = 0.0f;
  }
  ResetMeters();
}

VOID CGraphicEq::ResetMeters() {
  m_HistoryIndex = 0;
  for (ULONG b = 0; b < kBands; ++b) {
    for (LONG& v : m_MeterHistory[b]) v = kMinus96Db;
    m_BandPeak[b] = kMinus96Db;
  }
}

VOID CGraphicEq::UpdateGains() {
  for (ULONG c = 0; c < m_ChannelCount; ++c) {
    if ((m_pParams->eqDirty & (1 << c)) == 0) continue;
    for (ULONG b = 0; b < kBands; ++b) {
      double db = static_cast<double>(m_pParams->eqBandGainNorm[c][b]) / 65536.0;
      if (db > kLevelLimitDb) db = kLevelLimitDb;
      if (db < -kLevelLimitDb) db = -kLevelLimitDb;
      m_BandGain[c][b] = static_cast<float>((std::pow(10.0, db / 20.0) - 1.0) * kBandTable[b].norm);
    }
    m_pParams->eqDirty &= ~(1 << c);
  }
}

VOID CGraphicEq::Process(ULONG frames) {
  if (m_pParams == nullptr) return;
  const BOOLEAN on = m_pParams->eqEnable != 0;
  const BOOLEAN meters = m_pParams->eqMetersEnable != 0;
  if (!on && !meters) return;
  UpdateGains();

  float peak[kBands] = {};
  for (ULONG c = 0; c < m_ChannelCount; ++c) {
    if (!m_bUseSse2 && c == kLfePlane) continue;
    float* x = m_pPlanes[c];
    if (x == nullptr) continue;
    float* y1 = m_BandY1[c];
    float* y2 = m_BandY2[c];
    const float* gain = m_BandGain[c];
    const float offset = m_bUseSse2 ? kDenormalOffset : 0.0f;
    for (ULONG s = 0; s < frames; ++s) {
      const float in = x[s];
      const float feed = in + offset;
      float out = in;
      for (ULONG b = 0; b < kBands; ++b) {
        const float v = feed - kBandTable[b].a1 * y1[b] - kBandTable[b].a2 * y2[b];
        const float band = v - y2[b];
        if (on) out += band * gain[b];
        if (band > peak[b]) peak[b] = band;
        y2[b] = y1[b];
        y1[b] = v;
      }
      if (on) x[s] = out;
    }
  }
  peak[kBands - 1] *= kTopBandMeter;

  const float leveller = m_pParams->levellerGain;
  for (ULONG b = 0; b < kBands; ++b) {
    const float level =
        peak[b] * (kBandTable[b].norm + (on ? m_BandGain[0][b] : 0.0f)) * kMeterScale * leveller;
    LONG fixed = kMinus96Db;
    if (level >= 1.0f) {
      fixed = 0;
    } else if (level > 0.0f) {
      const double db = 20.0 * std::log10(static_cast<double>(level));
      fixed = db < -96.0 ? kMinus96Db : static_cast<LONG>(db * 65536.0);
    }
    m_MeterHistory[b][m_HistoryIndex] = fixed;
    LONG top = m_MeterHistory[b][0];
    for (ULONG k = 1; k < kMeterBlocks; ++k) {
      if (m_MeterHistory[b][k] > top) top = m_MeterHistory[b][k];
    }
    m_BandPeak[b] = top;
  }
  m_HistoryIndex = (m_HistoryIndex + 1) % kMeterBlocks;
  m_pParams->StoreEqMeters(m_BandPeak);
}

// --- The chain's slot -------------------------------------------------------------------

namespace {

CGraphicEq* CreateGraphicEq(float* const* planes, ULONG channels, CSoundEngine* engine) {
  if (engine == nullptr) return nullptr;
  CGraphicEq* eq = new CGraphicEq();
  if (eq != nullptr) eq->Init(planes, channels, engine->GetParams(), engine->UseSse2());
  return eq;
}
VOID ProcessGraphicEq(CGraphicEq* m, ULONG frames) { m->Process(frames); }
VOID ResetGraphicEqMeters(CGraphicEq* m) { m->ResetMeters(); }
VOID DestroyGraphicEq(CGraphicEq* m) { delete m; }

}  // namespace

GraphicEqSlot GraphicEqSlotOps() { return {CreateGraphicEq, ProcessGraphicEq, ResetGraphicEqMeters, DestroyGraphicEq}; }
