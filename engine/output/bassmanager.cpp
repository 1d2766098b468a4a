/*
 * Moves bass away from small speakers and delays the speaker feeds, working in place on blocks of
 * float planes. Configure allocates the crossovers, band buffers and delay lines and then loads
 * the settings; until it succeeds, Process leaves the audio as it is. Each block first takes
 * changed settings from the engine parameters, then splits the speakers into high and low bands,
 * and then mixes, delays and writes back sample by sample. The low bands go to the LFE plane where
 * the layout has one, otherwise to the large speakers. A module at the end wraps this for the
 * output chain.
 */
#include "bassmanager.h"

#include <cstring>
#include <new>

#include "alignednew.h"
#include "engineparams.h"

namespace {

constexpr LONG kTakeMode = 0x01;
constexpr LONG kTakeCorner = 0x02;
constexpr LONG kTakeSizes = 0x04;
constexpr LONG kTakeValues = 0x08;
constexpr LONG kTakeCompensation = 0x10;
constexpr LONG kTakeDelays = 0x20;
constexpr LONG kTakeAll = kTakeMode | kTakeCorner | kTakeSizes | kTakeCompensation | kTakeDelays;

// Speakers by layout, in speaker order, as planes.
constexpr ULONG kLayoutPlanes[bass_manager::kMaxSpeakers] = {0, 1, 2, 3, 4, 6, 7};

// A layout number is its own speaker count, without the LFE. Any other number, such as 6, gives 0,
// which makes Configure fail.
ULONG SpeakersOf(ULONG layout) {
  switch (layout) {
    case 2:
    case 4:
    case 5:
    case 7:
      return layout;
    default:
      return 0;
  }
}

}  // namespace

// Being noexcept, a null result makes the new expression yield null without running the
// constructor.
void* CBassManager::operator new(size_t size) noexcept { return AlignedNew(size); }
void CBassManager::operator delete(void* p) noexcept { AlignedDelete(p); }

CBassManager::CBassManager(CEngineParams* params, ULONG layout, BOOLEAN hasLfeOutput, float cornerFrequency,
                           float rate)
    : m_pParams(params),
      m_bConfigured(FALSE),
      m_BassMode(0),
      m_SpeakerCompensation(0),
      m_BassEnhancement(0),
      m_Layout(layout),
      m_Speakers(SpeakersOf(layout)),
      m_pCrossover{},
      m_Size{},
      m_bHasLfeOutput(hasLfeOutput),
      m_pHigh{},
      m_pLow{},
      m_pDelayLine{},
      m_DelayLength(0),
      m_WriteIndex(0),
      m_ReadIndex{},
      m_CornerFrequency(cornerFrequency),
      m_Rate(rate) {}

CBassManager::~CBassManager() { Release(); }

// Speaker indices are dense while planes have a gap: speaker 4 is plane 4, but speaker 5 is plane
// 6. The argument must be below kMaxSpeakers.
ULONG CBassManager::PlaneOf(ULONG speaker) const { return kLayoutPlanes[speaker]; }

// Also cleans up a half-finished Configure: null entries are skipped and freed ones nulled, so a
// second call does nothing. The loop runs one past the speakers because the LFE has a crossover
// and band buffers too, but no delay line.
VOID CBassManager::Release() {
  for (ULONG i = 0; i <= bass_manager::kMaxSpeakers; ++i) {
    if (m_pCrossover[i] != nullptr) AlignedDelete(m_pCrossover[i]);
    if (m_pHigh[i] != nullptr) AlignedDelete(m_pHigh[i]);
    if (m_pLow[i] != nullptr) AlignedDelete(m_pLow[i]);
    m_pCrossover[i] = nullptr;
    m_pHigh[i] = m_pLow[i] = nullptr;
    if (i < bass_manager::kMaxSpeakers) {
      if (m_pDelayLine[i] != nullptr) AlignedDelete(m_pDelayLine[i]);
      m_pDelayLine[i] = nullptr;
    }
  }
  m_bConfigured = FALSE;
}

BOOLEAN CBassManager::Configure() {
  if (m_bConfigured) return TRUE;
  if (m_Speakers == 0 || m_Rate <= 0.0f) {
    m_bConfigured = FALSE;
    return FALSE;
  }
  // The LFE's filter takes the slot just after the last speaker, so 5 speakers with an LFE use
  // slots 0 to 5.
  const ULONG filters = m_Speakers + (m_bHasLfeOutput ? 1 : 0);
  for (ULONG i = 0; i < filters; ++i) {
    m_pHigh[i] = static_cast<float*>(AlignedNew(bass_manager::kBlockFrames * sizeof(float)));
    m_pLow[i] = static_cast<float*>(AlignedNew(bass_manager::kBlockFrames * sizeof(float)));
    m_pCrossover[i] = static_cast<CCrossoverFilter*>(AlignedNew(sizeof(CCrossoverFilter)));
    if (m_pHigh[i] == nullptr || m_pLow[i] == nullptr || m_pCrossover[i] == nullptr) {
      Release();
      return FALSE;
    }
    new (m_pCrossover[i]) CCrossoverFilter{};
    m_pCrossover[i]->Init(m_CornerFrequency, m_Rate);
  }
  // The extra sample lets the line hold a full 20 ms: at 48000 Hz it has 961 entries, for delays
  // of 0 to 960 samples.
  m_DelayLength = 1 + static_cast<ULONG>(m_Rate * 0.02f);
  for (ULONG i = 0; i < m_Speakers; ++i) {
    m_pDelayLine[i] = static_cast<float*>(AlignedNew(m_DelayLength * sizeof(float)));
    if (m_pDelayLine[i] == nullptr) {
      Release();
      return FALSE;
    }
    std::memset(m_pDelayLine[i], 0, m_DelayLength * sizeof(float));
    m_ReadIndex[i] = 0;
  }
  m_WriteIndex = 0;
  // Must be set before Refresh, because SetDelays returns at once on an unconfigured manager and
  // the initial delays would be lost.
  m_bConfigured = TRUE;
  Refresh(kTakeAll);
  return TRUE;
}

BOOLEAN CBassManager::SetCornerFrequency(float frequency) {
  // Written as a negated range test so that a NaN is refused as well; a refused value leaves the
  // old corner in place.
  if (!(frequency >= bass_manager::kMinCorner && frequency <= bass_manager::kMaxCorner)) return FALSE;
  m_CornerFrequency = frequency;
  for (CCrossoverFilter* filter : m_pCrossover) {
    if (filter != nullptr) filter->SetCutoff(frequency, m_Rate);
  }
  return TRUE;
}

VOID CBassManager::SetDelays(LONG centreMs, LONG backPairMs, LONG sidePairMs) {
  if (!m_bConfigured) return;
  // The line holds delayLength samples: a longer delay takes the longest it
  // holds, a negative one none, so that no position outside it is read.
  auto position = [&](LONG ms) {
    LONGLONG n = static_cast<LONGLONG>(static_cast<double>(ms) * m_Rate * 0.001);
    if (n < 0) n = 0;
    if (n > static_cast<LONGLONG>(m_DelayLength) - 1) n = m_DelayLength - 1;
    // Adding the length first keeps the unsigned subtraction from wrapping. With 961 entries and
    // the write index at 0, 10 ms at 48000 Hz is 480 samples and reads from 481; 25 ms is cut to
    // 960 and reads from 1.
    return (m_WriteIndex + m_DelayLength - static_cast<ULONG>(n)) % m_DelayLength;
  };
  // A stereo layout has only the front pair, whose read positions have matched the write position
  // since Configure, so its delay stays 0.
  if (m_Layout == 2) return;
  m_ReadIndex[0] = m_ReadIndex[1] = m_WriteIndex;
  m_ReadIndex[2] = m_ReadIndex[3] = position(backPairMs);
  if (m_Layout >= 5) m_ReadIndex[4] = position(centreMs);
  if (m_Layout == 7) m_ReadIndex[5] = m_ReadIndex[6] = position(sidePairMs);
}

ULONG CBassManager::GetDelay(ULONG i) const {
  if (i >= m_Speakers || m_DelayLength == 0) return 0;
  return (m_WriteIndex + m_DelayLength - m_ReadIndex[i]) % m_DelayLength;
}

VOID CBassManager::Refresh(LONG mask) {
  if (m_pParams == nullptr) return;
  if (mask & kTakeMode) {
    LONG switches[2];
    m_pParams->GetBassSwitches(switches);
    m_BassMode = switches[0];
    m_BassEnhancement = switches[1];
  }
  if (mask & kTakeCorner) SetCornerFrequency(static_cast<float>(m_pParams->GetBassCornerFrequency()));
  if (mask & kTakeSizes) {
    const LONG* sizes = m_pParams->GetSpeakerSizes();
    // The parameters hold sizes by plane, m_Size by speaker: speaker 5 takes sizes[6].
    for (ULONG i = 0; i < m_Speakers; ++i) m_Size[i] = sizes[PlaneOf(i)];
  }
  if (mask & kTakeValues) {
    float* a = nullptr;
    float* b = nullptr;
    m_pParams->GetSpeakerFloatPairs(&a, &b);
  }
  if (mask & kTakeCompensation) m_SpeakerCompensation = m_pParams->GetSpeakerCompensation();
  if (mask & kTakeDelays) {
    LONG delays[3];
    m_pParams->GetSpeakerDelays(delays);
    SetDelays(delays[0], delays[1], delays[2]);
  }
}

BOOLEAN CBassManager::Process(float* const* planes, ULONG frames) {
  if (frames > bass_manager::kBlockFrames) return FALSE;
  // Settings change only here, between blocks, so the sample loop below sees one consistent set.
  if (m_pParams != nullptr && m_pParams->bassDirty != 0) Refresh(m_pParams->bassDirty);
  if (!m_bConfigured || planes == nullptr || (m_BassMode == 0 && m_SpeakerCompensation == 0)) return TRUE;

  const ULONG speakers = m_Speakers;
  BOOLEAN split[bass_manager::kMaxSpeakers] = {};
  for (ULONG i = 0; i < speakers; ++i) {
    float* plane = planes[PlaneOf(i)];
    // Size 0 marks a small speaker. Large ones are split only under bass enhancement.
    split[i] = m_BassMode != 0 && (m_Size[i] == 0 || m_BassEnhancement != 0);
    if (split[i]) {
      m_pCrossover[i]->Process(plane, m_pHigh[i], m_pLow[i], frames);
      // Bass enhancement keeps the speaker's full range; its bass still goes.
      if (m_BassEnhancement != 0) std::memcpy(m_pHigh[i], plane, frames * sizeof(float));
    } else {
      // An unsplit speaker still fills both buffers, so the mixing loop can treat every speaker
      // alike.
      std::memcpy(m_pHigh[i], plane, frames * sizeof(float));
      std::memset(m_pLow[i], 0, frames * sizeof(float));
    }
  }
  float* lfe = planes[bass_manager::kLfePlane];
  const ULONG lfeIndex = speakers;
  if (m_bHasLfeOutput) {
    if (m_BassMode != 0) {
      // Only the low band is used afterwards, so LFE content above the corner is dropped.
      m_pCrossover[lfeIndex]->Process(lfe, m_pHigh[lfeIndex], m_pLow[lfeIndex], frames);
    } else {
      std::memcpy(m_pLow[lfeIndex], lfe, frames * sizeof(float));
    }
  }

  for (ULONG s = 0; s < frames; ++s) {
    float out[bass_manager::kMaxSpeakers];
    if (m_bHasLfeOutput) {
      float sum = 0.0f;
      for (ULONG i = 0; i < speakers; ++i) {
        out[i] = m_pHigh[i][s];
        sum += m_pLow[i][s];
      }
      // With bass mode off the speakers' low bands are zero and the LFE's buffer is a plain copy,
      // so the plane keeps its samples. The LFE is not delayed.
      lfe[s] = bass_manager::kToSubwoofer * sum + m_pLow[lfeIndex][s];
    } else {
      float sum = 1e-12f;
      for (ULONG i = 0; i < speakers; ++i) {
        // Under enhancement large speakers have a low band too, but they keep their full range, so
        // adding it here would double their bass.
        if (m_Size[i] == 0) sum += m_pLow[i][s];
      }
      const float bass = bass_manager::kToLargeSpeakers * sum;
      for (ULONG i = 0; i < speakers; ++i) out[i] = m_pHigh[i][s] + (m_Size[i] != 0 ? bass : 0.0f);
    }
    if (m_SpeakerCompensation != 0) {
      for (ULONG i = 0; i < speakers; ++i) {
        // Storing before reading lets a delay of 0 return the current sample. All speakers share
        // one write index, so it moves only after the last of them.
        m_pDelayLine[i][m_WriteIndex] = out[i];
        out[i] = m_pDelayLine[i][m_ReadIndex[i]];
        m_ReadIndex[i] = (m_ReadIndex[i] + 1) % m_DelayLength;
      }
      m_WriteIndex = (m_WriteIndex + 1) % m_DelayLength;
    }
    for (ULONG i = 0; i < speakers; ++i) planes[PlaneOf(i)][s] = out[i];
  }
  return TRUE;
}

// --- The chain's module ---------------------------------------------------------------

namespace {

class CBassManagerModule final : public CPooledOutputModule {
 public:
  CBassManagerModule(CEngineParams* params, ULONG layout, BOOLEAN lfeOutput, float cornerHz, float rate)
      : m_Manager(params, layout, lfeOutput, cornerHz, rate) {}
  BOOLEAN Configure() { return m_Manager.Configure(); }
  ULONG Process(float* const* planes, float* const*, ULONG frames) override {
    m_Manager.Process(planes, frames);
    return frames;
  }

 private:
  alignas(16) CBassManager m_Manager;
};

}  // namespace

// Returns null when Configure fails, for an unsupported layout, a rate not above 0 or lack of
// memory; otherwise the module is ready to process.
IOutputModule* CreateBassManagerModule(const OutputModuleSetup& setup) {
  CBassManagerModule* manager =
      new CBassManagerModule(setup.params, setup.bassLayout, setup.lfeOutput, setup.cornerHz, setup.rate);
  if (manager != nullptr && !manager->Configure()) {
    delete manager;
    return nullptr;
  }
  return manager;
}
