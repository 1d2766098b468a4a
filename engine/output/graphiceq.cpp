/*
 * Equalises each channel in place with ten parallel resonators and derives one set of band meters
 * from all channels together. The parameter block steers it: its dirty bits make UpdateGains
 * recompute a channel's weights at the start of a Process call, and the finished meters go back
 * into it. Resonator state is loaded from the object for each block and stored again afterwards,
 * in a packed and a scalar form of the same recursion. The module at the end wraps this for the
 * output chain and hands over the current planes before each block.
 */
#include "graphiceq.h"

#include <cmath>
#include <emmintrin.h>

#include "alignednew.h"
#include "engineparams.h"
#include "enginecontext.h"

// Rows run from the lowest band to the highest. The coefficients are fixed, so the band centres
// move in proportion to the sample rate.
const graphic_eq::Band graphic_eq::kBandTable[graphic_eq::kBands] = {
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

// Four bands per instruction: the resonators of the three groups of four,
// then the bands' sum into the output in the bands' order.
VOID ProcessPacked(float* x, ULONG frames, BOOLEAN on, const float* a1, const float* a2, const float* gain, float* y1,
                   float* y2, float* peak) {
  // The aligned loads and stores need each array on a 16-byte boundary with twelve entries. The
  // peaks come in from the caller and go back out, so they gather the maximum over the channels.
  __m128 A1[3], A2[3], G[3], Y1[3], Y2[3], P[3];
  for (int g = 0; g < 3; ++g) {
    A1[g] = _mm_load_ps(a1 + 4 * g);
    A2[g] = _mm_load_ps(a2 + 4 * g);
    G[g] = _mm_load_ps(gain + 4 * g);
    Y1[g] = _mm_load_ps(y1 + 4 * g);
    Y2[g] = _mm_load_ps(y2 + 4 * g);
    P[g] = _mm_load_ps(peak + 4 * g);
  }
  alignas(16) float weighted[graphic_eq::kPaddedBands];
  for (ULONG s = 0; s < frames; ++s) {
    const float in = x[s];
    const __m128 feed = _mm_set1_ps(in + kDenormalOffset);
    for (int g = 0; g < 3; ++g) {
      const __m128 v = _mm_sub_ps(_mm_sub_ps(feed, _mm_mul_ps(A1[g], Y1[g])), _mm_mul_ps(A2[g], Y2[g]));
      // v and Y2 are the resonator's state now and two samples ago, so this difference is the zero
      // pair. It also cancels the constant offset in the feed. Y2 must be used before the shift
      // below.
      const __m128 band = _mm_sub_ps(v, Y2[g]);
      _mm_store_ps(weighted + 4 * g, _mm_mul_ps(band, G[g]));
      P[g] = _mm_max_ps(P[g], band);
      Y2[g] = Y1[g];
      Y1[g] = v;
    }
    if (on) {
      float out = in;
      // Only the ten real bands are summed, onto the untouched input and not the offset feed.
      for (ULONG b = 0; b < graphic_eq::kBands; ++b) out += weighted[b];
      x[s] = out;
    }
  }
  for (int g = 0; g < 3; ++g) {
    _mm_store_ps(y1 + 4 * g, Y1[g]);
    _mm_store_ps(y2 + 4 * g, Y2[g]);
    _mm_store_ps(peak + 4 * g, P[g]);
  }
}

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
  m_ChannelCount = channelCount > graphic_eq::kMaxChannels ? graphic_eq::kMaxChannels : channelCount;
  m_pParams = params;
  m_bUseSse2 = useSse2;
  if (params != nullptr) {
    params->eqDirty = 0;
    // Marks each channel for its first gain computation: six channels give 0x3F.
    for (ULONG c = 0; c < m_ChannelCount; ++c) params->eqDirty |= 1 << c;
  }
  for (ULONG c = 0; c < graphic_eq::kMaxChannels; ++c) {
    m_BandGain[c][graphic_eq::kBands] = m_BandGain[c][graphic_eq::kBands + 1] = kDenormalOffset;
    m_pPlanes[c] = planes != nullptr ? planes[c] : nullptr;
    for (ULONG b = 0; b < graphic_eq::kBands; ++b) m_BandY1[c][b] = m_BandY2[c][b] = 0.0f;
  }
  ResetMeters();
}

VOID CGraphicEq::ResetMeters() {
  m_HistoryIndex = 0;
  for (ULONG b = 0; b < graphic_eq::kBands; ++b) {
    // Filling the whole history matters, since the shown peak is the maximum over all its slots.
    for (LONG& v : m_MeterHistory[b]) v = kMinus96Db;
    m_BandPeak[b] = kMinus96Db;
  }
}

VOID CGraphicEq::UpdateGains() {
  for (ULONG c = 0; c < m_ChannelCount; ++c) {
    if ((m_pParams->eqDirty & (1 << c)) == 0) continue;
    for (ULONG b = 0; b < graphic_eq::kBands; ++b) {
      double db = static_cast<double>(m_pParams->eqBandGainNorm[c][b]) / 65536.0;
      if (db > kLevelLimitDb) db = kLevelLimitDb;
      if (db < -kLevelLimitDb) db = -kLevelLimitDb;
      // The weight is what the band adds to the dry signal: 0 dB gives 0, +6 dB (393216 in 16.16)
      // gives about 0.995 times norm, and a cut gives a negative weight.
      m_BandGain[c][b] = static_cast<float>((std::pow(10.0, db / 20.0) - 1.0) * graphic_eq::kBandTable[b].norm);
    }
    m_pParams->eqDirty &= ~(1 << c);
  }
}

VOID CGraphicEq::Process(ULONG frames) {
  if (m_pParams == nullptr) return;
  const BOOLEAN on = m_pParams->eqEnable != 0;
  const BOOLEAN meters = m_pParams->eqMetersEnable != 0;
  // With both switches off the dirty bits stay set, so level changes are picked up once either is
  // turned on.
  if (!on && !meters) return;
  UpdateGains();

  // Coefficients padded to twelve bands: the resonators of a sample run four
  // bands at a time; the sum into the output keeps the bands' order.
  alignas(16) float a1[graphic_eq::kPaddedBands] = {}, a2[graphic_eq::kPaddedBands] = {};
  for (ULONG b = 0; b < graphic_eq::kBands; ++b) a1[b] = graphic_eq::kBandTable[b].a1, a2[b] = graphic_eq::kBandTable[b].a2;
  alignas(16) float peak[graphic_eq::kPaddedBands] = {};
  for (ULONG c = 0; c < m_ChannelCount; ++c) {
    // The scalar form leaves the LFE plane as it is and out of the meters.
    if (!m_bUseSse2 && c == graphic_eq::kLfePlane) continue;
    float* x = m_pPlanes[c];
    if (x == nullptr) continue;
    alignas(16) float y1[graphic_eq::kPaddedBands], y2[graphic_eq::kPaddedBands], gain[graphic_eq::kPaddedBands] = {};
    // The two spare bands start from the constructor's zeros in each block, because only the ten
    // real ones are written back.
    for (ULONG b = 0; b < graphic_eq::kPaddedBands; ++b) y1[b] = m_BandY1[c][b], y2[b] = m_BandY2[c][b];
    for (ULONG b = 0; b < graphic_eq::kBands; ++b) gain[b] = m_BandGain[c][b];
    if (m_bUseSse2) {
      ProcessPacked(x, frames, on, a1, a2, gain, y1, y2, peak);
      for (ULONG b = 0; b < graphic_eq::kBands; ++b) m_BandY1[c][b] = y1[b], m_BandY2[c][b] = y2[b];
      continue;
    }
    const float offset = 0.0f;
    for (ULONG s = 0; s < frames; ++s) {
      const float in = x[s];
      const float feed = in + offset;
      alignas(16) float weighted[graphic_eq::kPaddedBands];
      for (ULONG b = 0; b < graphic_eq::kPaddedBands; ++b) {
        const float v = feed - a1[b] * y1[b] - a2[b] * y2[b];
        const float band = v - y2[b];
        weighted[b] = band * gain[b];
        // Keeps the largest positive swing, not the largest magnitude; the array is shared by the
        // channels.
        peak[b] = band > peak[b] ? band : peak[b];
        y2[b] = y1[b];
        y1[b] = v;
      }
      if (on) {
        float out = in;
        for (ULONG b = 0; b < graphic_eq::kBands; ++b) out += weighted[b];
        x[s] = out;
      }
    }
    for (ULONG b = 0; b < graphic_eq::kBands; ++b) m_BandY1[c][b] = y1[b], m_BandY2[c][b] = y2[b];
  }
  peak[graphic_eq::kBands - 1] *= kTopBandMeter;

  const float leveller = m_pParams->levellerGain;
  for (ULONG b = 0; b < graphic_eq::kBands; ++b) {
    // The stored weight is (gain - 1) x norm, so adding norm gives gain x norm and the meter
    // follows the equaliser setting. Channel 0's gains stand for all channels.
    const float level =
        peak[b] * (graphic_eq::kBandTable[b].norm + (on ? m_BandGain[0][b] : 0.0f)) * kMeterScale * leveller;
    // Levels become 16.16 dB between the floor and 0: 0.5 is -6.0206 dB, stored as -394566. Zero
    // stays at the floor and never reaches the logarithm.
    LONG fixed = kMinus96Db;
    if (level >= 1.0f) {
      fixed = 0;
    } else if (level > 0.0f) {
      const double db = 20.0 * std::log10(static_cast<double>(level));
      fixed = db < -96.0 ? kMinus96Db : static_cast<LONG>(db * 65536.0);
    }
    // A ring of the last 20 blocks: a peak is shown for 20 Process calls and drops out when its
    // slot is overwritten.
    m_MeterHistory[b][m_HistoryIndex] = fixed;
    LONG top = m_MeterHistory[b][0];
    for (ULONG k = 1; k < graphic_eq::kMeterBlocks; ++k) {
      if (m_MeterHistory[b][k] > top) top = m_MeterHistory[b][k];
    }
    m_BandPeak[b] = top;
  }
  m_HistoryIndex = (m_HistoryIndex + 1) % graphic_eq::kMeterBlocks;
  m_pParams->StoreEqMeters(m_BandPeak);
}

// --- The chain's module ---------------------------------------------------------------

namespace {

class CGraphicEqModule final : public CPooledOutputModule {
 public:
  VOID Init(float* const* planes, ULONG channels, CEngineContext* engine) {
    m_Eq.Init(planes, channels, engine->GetParams(), engine->UseSse2());
  }
  // In place, on the planes it is given.
  ULONG Process(float* const* planes, float* const*, ULONG frames) override {
    // The array must hold at least as many planes as Init was told; a null array keeps the planes
    // already set.
    if (planes != nullptr) m_Eq.SetPlanes(planes);
    m_Eq.Process(frames);
    return frames;
  }
  VOID Apply(const OutputModuleSetting& s) override {
    if (s.what == kOutputSettingResetMeters) m_Eq.ResetMeters();
  }

 private:
  alignas(16) CGraphicEq m_Eq;
};

}  // namespace

IOutputModule* CreateGraphicEqModule(const OutputModuleSetup& setup) {
  // Init dereferences the engine, so a setup without one is refused here.
  if (setup.engine == nullptr) return nullptr;
  CGraphicEqModule* eq = new CGraphicEqModule();
  if (eq != nullptr) eq->Init(setup.planes, setup.channels, setup.engine);
  return eq;
}
