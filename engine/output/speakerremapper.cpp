/*
 * Spreads each channel of a mix over the two speakers on either side of its azimuth, in place on
 * the planes. The constructor fixes the channel and speaker counts, and InitBuffers must succeed
 * before Process has any effect. SetChannelAzimuth picks a channel's speaker pair and gains and
 * raises a flag; the next Process call then fades from the previous pairs to the new ones over its
 * block and makes the new ones current. The LFE has no direction and is carried apart with a gain
 * of its own.
 */
#include "speakerremapper.h"

#include <cmath>
#include <cstring>

#include "alignednew.h"

namespace {

constexpr float kSpanEpsilon = 1.1920929e-7f;
constexpr float kChannelDefaults[8] = {-45.0f, 45.0f, -135.0f, 135.0f, 0.0f, -165.0f, 165.0f, 90.0f};

// Turns a difference of angles into the distance going one way round the circle: -90 becomes 270.
float Ahead(float x) { return x < 0.0f ? x + 360.0f : x; }

ULONG SpeakersFor(ULONG speakerType, ULONG channels, BOOLEAN* virtualMode) {
  *virtualMode = FALSE;
  switch (speakerType) {
    case 1:
    case 4:
      *virtualMode = TRUE;
      return channels;
    case 3:
    case 5:
      *virtualMode = TRUE;
      return 4;
    case 6:
      return 5;
    case 7:
      return 7;
    case 19:
      return 4;
    default:
      return channels;
  }
}

}  // namespace

// Being noexcept, it may return null, and the new expression then yields null without running the
// constructor.
void* CSpeakerRemapper::operator new(size_t size) noexcept { return AlignedNew(size); }
void CSpeakerRemapper::operator delete(void* p) noexcept { AlignedDelete(p); }

// One channel of the mix is the LFE and is held apart, so a mix of 6 gives 5. An unusable count
// gives 0, which InitBuffers refuses; testing for 2 first also keeps mixChannels - 1 from wrapping
// at 0.
CSpeakerRemapper::CSpeakerRemapper(ULONG mixChannels, ULONG speakerType)
    : m_Channels(mixChannels >= 2 && mixChannels - 1 <= speaker_remapper::kMaxChannels ? mixChannels - 1 : 0),
      m_Speakers(0),
      m_SpeakerAzimuth{},
      m_ChannelAzimuth{},
      m_bVirtualMode(FALSE),
      m_bChanged(FALSE),
      m_pChannelBuffer{},
      m_pLfeBuffer(nullptr),
      m_LfeGain(1.0f),
      m_PreviousLfeGain(1.0f) {
  m_Speakers = SpeakersFor(speakerType, m_Channels, &m_bVirtualMode);
  if (m_Speakers > speaker_remapper::kMaxChannels) m_Speakers = speaker_remapper::kMaxChannels;
  for (ULONG c = 0; c < speaker_remapper::kMaxChannels; ++c) {
    // Until it is placed, channel c goes to slot c. Previous and current values start equal, so
    // there is nothing to fade from.
    m_NearA[c] = m_NearB[c] = m_PreviousNearA[c] = m_PreviousNearB[c] = c;
    m_GainA[c] = m_PreviousGainA[c] = 1.0f;
    m_GainB[c] = m_PreviousGainB[c] = speaker_remapper::kGainFloor;
  }
}

CSpeakerRemapper::~CSpeakerRemapper() { FreeBuffers(); }

VOID CSpeakerRemapper::FreeBuffers() {
  for (float*& b : m_pChannelBuffer) {
    if (b != nullptr) AlignedDelete(b);
    b = nullptr;
  }
  if (m_pLfeBuffer != nullptr) AlignedDelete(m_pLfeBuffer);
  m_pLfeBuffer = nullptr;
}

BOOLEAN CSpeakerRemapper::InitBuffers() {
  if (m_Channels == 0 || m_Speakers == 0) return FALSE;
  for (ULONG c = 0; c < m_Channels; ++c) {
    m_pChannelBuffer[c] = static_cast<float*>(AlignedNew(speaker_remapper::kBlockFrames * sizeof(float)));
    if (m_pChannelBuffer[c] == nullptr) {
      FreeBuffers();
      return FALSE;
    }
  }
  m_pLfeBuffer = static_cast<float*>(AlignedNew(speaker_remapper::kBlockFrames * sizeof(float)));
  if (m_pLfeBuffer == nullptr) {
    FreeBuffers();
    return FALSE;
  }
  static constexpr float kFour[4] = {-45.0f, 45.0f, -135.0f, 135.0f};
  static constexpr float kFive[5] = {-45.0f, 45.0f, -135.0f, 135.0f, 0.0f};
  static constexpr float kSeven[7] = {-45.0f, 45.0f, -135.0f, 135.0f, 0.0f, -165.0f, 165.0f};
  for (ULONG s = 0; s < m_Speakers; ++s) {
    switch (m_Speakers) {
      case 4: m_SpeakerAzimuth[s] = kFour[s]; break;
      case 5: m_SpeakerAzimuth[s] = kFive[s]; break;
      case 7: m_SpeakerAzimuth[s] = kSeven[s]; break;
      default: m_SpeakerAzimuth[s] = 360.0f / static_cast<float>(m_Speakers) * static_cast<float>(s); break;
    }
  }
  // Records the positions only; pairs and gains stay as they were until SetChannelAzimuth is
  // called.
  for (ULONG c = 0; c < 8; ++c) m_ChannelAzimuth[c] = kChannelDefaults[c];
  m_LfeGain = m_PreviousLfeGain = 1.0f;
  return TRUE;
}

BOOLEAN CSpeakerRemapper::SetChannelAzimuth(ULONG index, float azimuth, float gain) {
  if (index > speaker_remapper::kLfeIndex) return TRUE;
  // Wrapped by whole turns in one step: a huge azimuth would keep a
  // subtract-360 loop going for ever, and one that is not a number has no place.
  float az = std::isfinite(azimuth) ? std::fmod(azimuth, 360.0f) : 0.0f;
  // After fmod the angle is less than a turn either way, so one correction is enough: 270 becomes
  // -90.
  if (az > 180.0f) az -= 360.0f;
  if (az < -180.0f) az += 360.0f;
  m_ChannelAzimuth[index] = az;
  if (index == speaker_remapper::kLfeIndex) {
    m_LfeGain = m_bVirtualMode ? gain * speaker_remapper::kLfeToFront : gain;
    m_bChanged = TRUE;
    return TRUE;
  }
  if (index >= m_Channels || m_Speakers == 0) return TRUE;
  // Going round the circle, a is the nearest speaker at or before the angle and b the nearest at
  // or after it. With four speakers, 180 falls between 135 (a = 3) and -135 (b = 2).
  ULONG a = 0, b = 0;
  for (ULONG s = 1; s < m_Speakers; ++s) {
    if (Ahead(az - m_SpeakerAzimuth[s]) < Ahead(az - m_SpeakerAzimuth[a])) a = s;
    if (Ahead(m_SpeakerAzimuth[s] - az) < Ahead(m_SpeakerAzimuth[b] - az)) b = s;
  }
  m_NearA[index] = a;
  m_NearB[index] = b;
  const float dA = Ahead(az - m_SpeakerAzimuth[a]);
  const float span = Ahead(dA + m_SpeakerAzimuth[b] - az);
  float ga = 1.0f, gb = speaker_remapper::kGainFloor;
  // For that 180, dA is 45 and span 90, so both gains are sqrt(0.5), about 0.707. The squares add
  // up to 1, which keeps the power steady between speakers. Exactly on a speaker a and b coincide
  // and span is 0; the division is skipped and a takes the signal.
  if (span > kSpanEpsilon) {
    ga = std::sqrt(1.0f - dA / span);
    gb = std::sqrt(dA / span);
  }
  ga *= gain;
  gb *= gain;
  m_GainA[index] = ga == 0.0f ? speaker_remapper::kGainFloor : ga;
  m_GainB[index] = gb == 0.0f ? speaker_remapper::kGainFloor : gb;
  m_bChanged = TRUE;
  return TRUE;
}

BOOLEAN CSpeakerRemapper::Process(float* const* planes, ULONG frames) {
  if (frames > speaker_remapper::kBlockFrames) return FALSE;
  if (planes == nullptr || m_pLfeBuffer == nullptr) return TRUE;
  // The inputs are copied first because the speaker outputs overwrite the same planes.
  for (ULONG c = 0; c < m_Channels; ++c) std::memcpy(m_pChannelBuffer[c], planes[ChannelPlane(c)], frames * sizeof(float));
  std::memcpy(m_pLfeBuffer, planes[5], frames * sizeof(float));
  for (ULONG i = 0; i < frames; ++i) {
    float acc[speaker_remapper::kMaxChannels] = {};
    float lfe;
    if (!m_bChanged) {
      for (ULONG c = 0; c < m_Channels; ++c) {
        const float x = m_pChannelBuffer[c][i];
        acc[m_NearA[c]] += m_GainA[c] * x;
        acc[m_NearB[c]] += m_GainB[c] * x;
      }
      lfe = m_pLfeBuffer[i] * m_LfeGain;
    } else {
      // Old and new pairs both play during the fade, since the speakers may differ and not just
      // the gains. The new weight starts at 0 and ends one step short of 1; the next block uses
      // the new values alone.
      const float wNew = static_cast<float>(i) / static_cast<float>(frames);
      const float wOld = 1.0f - wNew;
      for (ULONG c = 0; c < m_Channels; ++c) {
        const float x = m_pChannelBuffer[c][i];
        acc[m_PreviousNearA[c]] += m_PreviousGainA[c] * x * wOld;
        acc[m_PreviousNearB[c]] += m_PreviousGainB[c] * x * wOld;
        acc[m_NearA[c]] += m_GainA[c] * x * wNew;
        acc[m_NearB[c]] += m_GainB[c] * x * wNew;
      }
      lfe = m_pLfeBuffer[i] * (m_PreviousLfeGain * wOld + m_LfeGain * wNew);
    }
    for (ULONG s = 0; s < m_Speakers; ++s) planes[ChannelPlane(s)][i] = acc[s];
    if (m_bVirtualMode) {
      // Must follow the speaker loop, which assigns these planes. Plane 5 is cleared because its
      // signal now plays from the front pair.
      planes[0][i] += lfe;
      planes[1][i] += lfe;
      planes[5][i] = 0.0f;
    } else {
      planes[5][i] = lfe;
    }
  }
  if (m_bChanged) {
    for (ULONG c = 0; c < speaker_remapper::kMaxChannels; ++c) {
      m_PreviousNearA[c] = m_NearA[c];
      m_PreviousNearB[c] = m_NearB[c];
      m_PreviousGainA[c] = m_GainA[c];
      m_PreviousGainB[c] = m_GainB[c];
    }
    m_PreviousLfeGain = m_LfeGain;
    m_bChanged = FALSE;
  }
  return TRUE;
}

// --- The chain's module ---------------------------------------------------------------

namespace {

class CSpeakerRemapperModule final : public CPooledOutputModule {
 public:
  CSpeakerRemapperModule(ULONG mixChannels, ULONG speakerType) : m_Remapper(mixChannels, speakerType) {}
  BOOLEAN Init() { return m_Remapper.InitBuffers(); }
  ULONG Process(float* const* planes, float* const*, ULONG frames) override {
    m_Remapper.Process(planes, frames);
    return frames;
  }
  VOID Apply(const OutputModuleSetting& s) override {
    if (s.what == kOutputSettingChannelAzimuth) m_Remapper.SetChannelAzimuth(s.index, s.azimuth, s.gain);
  }
  const CSpeakerRemapper* Remapper() const { return &m_Remapper; }

 private:
  alignas(16) CSpeakerRemapper m_Remapper;
};

}  // namespace

IOutputModule* CreateSpeakerRemapperModule(const OutputModuleSetup& setup) {
  CSpeakerRemapperModule* r = new CSpeakerRemapperModule(setup.channels, setup.speakerType);
  if (r != nullptr && !r->Init()) {
    delete r;
    return nullptr;
  }
  return r;
}

const CSpeakerRemapper* SpeakerRemapperOf(const IOutputModule* module) {
  // The cast is unchecked, so a module that is not null must come from
  // CreateSpeakerRemapperModule.
  return module != nullptr ? static_cast<const CSpeakerRemapperModule*>(module)->Remapper() : nullptr;
}
