/*
 * Turns a sound source's I3DL2 buffer properties into levels and filter settings for its 3D voice.
 * Property writes are range-checked, stored in the record and marked in m_ChangeMask; the level
 * computation then redoes just the marked values. Update runs Compute and then CommitToVoice,
 * which sends the marked groups and clears the mask, so that order matters. The listener supplies
 * the rolloff weight and the HF reference. The filter design at the top is free-standing and is
 * also reached through the environment layer's table.
 */
#include "envsource.h"

#include <cmath>
#include <cstring>

#include "conversions.h"
#include "envlistener.h"

namespace {

using namespace env_source_bits;

constexpr float kFilterTwoPi = 6.2831855f;
// In millibels, hundredths of a decibel, so this is -100 dB.
constexpr LONG kSourceSilence = -10000;
constexpr ULONG kSourceInitialVolume = 0x7FFF;

bool InSourceRange(LONG v, LONG lo, LONG hi) { return v >= lo && v <= hi; }
// A NaN is in no range.
bool InSourceRange(float v, float lo, float hi) { return v >= lo && v <= hi; }

LONG SourceLevelWord(const VOID* value) {
  LONG v;
  std::memcpy(&v, value, 4);
  return v;
}
float SourceFloatWord(const VOID* value) {
  float v;
  std::memcpy(&v, value, 4);
  return v;
}

// One bracketed term of the level arithmetic.
LONG LevelTerm(float millibels) { return FloatToIntTowardZero(millibels); }

}  // namespace

// Clearing the fraction gives a quadratic in a whose two roots multiply to 1; the minus sign picks
// the one inside the unit circle, which keeps the filter stable. With amplitude 0.5 and omega
// pi/2, g is 0.25, c is 0, root is about 0.661 and the pole about 0.451.
double OnePolePole(double amplitude, double omega) {
  // Power ratio G at omega: G = (1 - a)^2 / (1 - 2a cos w + a^2), solved for a.
  const double g = amplitude * amplitude;
  // A one-pole low-pass cannot boost, so a gain of 1 or more gets no pole, which also avoids
  // dividing by zero below. The negated test catches NaN too.
  if (!(g < 1.0)) return 0.0;
  const double c = std::cos(omega);
  // The exact value is never negative for g below 1; fmax only absorbs rounding before the square
  // root.
  const double root = std::sqrt(std::fmax(0.0, 2.0 * g * (1.0 - c) - g * g * (1.0 - c * c)));
  return (1.0 - g * c - root) / (1.0 - g);
}

// Picks the cheapest filter that does the job. Silence is tested first, so a muted level wins
// whatever the HF level is; the low-pass is left for a nonzero HF level. The output pointers may
// each be null.
VOID ComputeFilterKind(LONG level, LONG hfLevel, float reference, float rate, ULONG* kind, float* coefficient,
                       float* gain) {
  float a = 0.0f;
  float b = 0.0f;
  ULONG k;
  // Radians per sample: 5000 Hz at a rate of 48000 gives about 0.654.
  const float omega = kFilterTwoPi * reference / rate;
  if (level <= kSourceSilence) {
    k = kEnvFilterSilent;
  } else if (level != 0 && hfLevel == 0) {
    k = kEnvFilterGain;
    b = MillibelsToGain(level);
  } else if (level == 0 && hfLevel == 0) {
    k = kEnvFilterPass;
    b = 1.0f;
  } else {
    k = kEnvFilterLowPass;
    // The HF level is held 10 mB above silence. An amplitude of zero would give a pole of 1 and so
    // a gain of 0, muting the low frequencies as well.
    if (hfLevel <= kSourceSilence) hfLevel = kSourceSilence + 10;
    // The HF level is the amplitude at the reference frequency.
    a = static_cast<float>(OnePolePole(MillibelsToGain(hfLevel), omega));
    // A one-pole filter has a gain of b / (1 - a) at 0 Hz, so this factor makes the low end come
    // out at exactly `level`.
    b = (1.0f - a) * MillibelsToGain(level);
  }
  if (kind != nullptr) *kind = k;
  if (coefficient != nullptr) *coefficient = a;
  if (gain != nullptr) *gain = b;
}

// Starts with every change bit set, so the first update computes and sends everything. The room
// level stays silent until then.
CEnvSource::CEnvSource(CEnvListener* listener)
    : m_lDirect(0),
      m_lDirectHF(0),
      m_lRoom(kSourceSilence),
      m_lRoomHF(0),
      m_RoomSendDirection{},
      m_HFReference(5000.0f),
      m_Distance(0.0f),
      m_Volume{kSourceInitialVolume, kSourceInitialVolume},
      m_ChangeMask(kAll),
      m_pListener(nullptr),
      m_pVoice(nullptr),
      m_Model(0),
      m_ReverbMix(0.0f),
      m_I3dl2{} {
  // The listener is kept only if registration worked. Otherwise it could be destroyed without
  // telling this source; the source then runs with no rolloff and its own reference frequency.
  if (listener != nullptr && listener->AddSource(this)) m_pListener = listener;
}

CEnvSource::~CEnvSource() {
  if (m_pListener != nullptr) m_pListener->RemoveSource(this);
}

BOOLEAN CEnvSource::AttachVoice(I3dVoiceSend* voice) {
  m_pVoice = voice;
  // A new voice knows none of the current settings, so all of them are sent again.
  m_ChangeMask = kAll;
  return TRUE;
}

BOOLEAN CEnvSource::SetDistance(float distance) {
  // Written as a negated test so that NaN is refused along with negative distances.
  if (!(distance >= 0.0f)) return FALSE;
  m_Distance = distance;
  return TRUE;
}

VOID CEnvSource::SetVolumePair(ULONG left, ULONG right) {
  m_Volume[0] = left;
  m_Volume[1] = right;
  m_ChangeMask |= kVolumePair;
}

BOOLEAN CEnvSource::Update() {
  // With no voice the mask is kept, so changes made now reach the voice attached later.
  // CommitToVoice alone would clear it.
  if (m_ChangeMask == 0 || m_pVoice == nullptr) return TRUE;
  Compute();
  return CommitToVoice();
}

BOOLEAN CEnvSource::CommitToVoice() {
  if (m_pVoice != nullptr) {
    // Level and direction travel in one call, so a change to either sends both. The direct level
    // is not sent here; callers fetch it with GetDirect.
    if (m_ChangeMask & (kRoom | kSendDirection)) m_pVoice->SetLevel(MillibelsToGain(m_lRoom), m_RoomSendDirection);
    if (m_ChangeMask & kVolumePair) m_pVoice->SetVolumes(m_Volume[0], m_Volume[1]);
    // The reference frequency shapes both filters, so changing it resends A and B even when their
    // levels stand.
    if (m_ChangeMask & (kHFReference | kDirectHF)) m_pVoice->SetFilterA(m_lDirectHF, m_HFReference);
    if (m_ChangeMask & (kHFReference | kRoomHF)) m_pVoice->SetFilterB(m_lRoomHF, m_HFReference);
  }
  m_ChangeMask = 0;
  return TRUE;
}

ULONG CEnvSource::I3dl2PropertyBytes(ULONG id) {
  switch (id) {
    case I3DL2_BUFFER_ALL: return sizeof(I3DL2_BUFFERPROPERTIES);
    case I3DL2_BUFFER_OBSTRUCTIONALL:
    case I3DL2_BUFFER_OCCLUSIONALL: return sizeof(I3DL2_OBSTRUCTIONPROPERTIES);
    // Every remaining id up to the last is a single 32-bit word; 0 marks an id that does not
    // exist.
    default: return id <= I3DL2_BUFFER_OCCLUSIONLFRATIO ? 4 : 0;
  }
}

HRESULT CEnvSource::SetI3dl2Property(ULONG id, const VOID* value) {
  if (value == nullptr) return E_INVALIDARG;
  const PUCHAR bytes = static_cast<PUCHAR>(const_cast<VOID*>(value));
  I3DL2_BUFFERPROPERTIES& r = m_I3dl2;
  switch (id) {
    case I3DL2_BUFFER_ALL: {
      // Field by field in record order; the first refusal ends the call.
      constexpr ULONG kOrder[] = {I3DL2_BUFFER_DIRECT,     I3DL2_BUFFER_DIRECTHF,          I3DL2_BUFFER_ROOM,
                                  I3DL2_BUFFER_ROOMHF,     I3DL2_BUFFER_ROOMROLLOFFFACTOR, I3DL2_BUFFER_OBSTRUCTION,
                                  I3DL2_BUFFER_OBSTRUCTIONLFRATIO, I3DL2_BUFFER_OCCLUSION,
                                  I3DL2_BUFFER_OCCLUSIONLFRATIO};
      for (ULONG i = 0; i < sizeof(kOrder) / sizeof(kOrder[0]); ++i) {
        // The order matches the record's layout, so entry 5, the obstruction level, is read at
        // byte 20. Fields stored before a refusal keep their new values and change bits.
        HRESULT hr = SetI3dl2Property(kOrder[i], bytes + 4 * i);
        if (FAILED(hr)) return hr;
      }
      return S_OK;
    }
    case I3DL2_BUFFER_OBSTRUCTIONALL:
    case I3DL2_BUFFER_OCCLUSIONALL: {
      const LONG level = SourceLevelWord(bytes);
      const float ratio = SourceFloatWord(bytes + 4);
      // Both words are checked before either is stored, so the pair changes together or not at
      // all.
      if (!InSourceRange(level, kSourceSilence, 0) || !InSourceRange(ratio, 0.0f, 1.0f)) return E_INVALIDARG;
      I3DL2_OBSTRUCTIONPROPERTIES& o = id == I3DL2_BUFFER_OBSTRUCTIONALL ? r.Obstruction : r.Occlusion;
      o.lHFLevel = level;
      o.flLFRatio = ratio;
      // Obstruction affects the direct path only, while occlusion muffles the room send too and so
      // marks its levels as well.
      m_ChangeMask |= id == I3DL2_BUFFER_OBSTRUCTIONALL ? (kDirect | kDirectHF) : (kDirect | kDirectHF | kRoom | kRoomHF);
      return S_OK;
    }
    case I3DL2_BUFFER_DIRECT:
    case I3DL2_BUFFER_ROOM: {
      const LONG v = SourceLevelWord(bytes);
      // Direct and room levels may be raised by up to 1000 mB (10 dB); the HF levels below can
      // only cut.
      if (!InSourceRange(v, kSourceSilence, 1000)) return E_INVALIDARG;
      (id == I3DL2_BUFFER_DIRECT ? r.lDirect : r.lRoom) = v;
      m_ChangeMask |= id == I3DL2_BUFFER_DIRECT ? kDirect : kRoom;
      return S_OK;
    }
    case I3DL2_BUFFER_DIRECTHF:
    case I3DL2_BUFFER_ROOMHF: {
      const LONG v = SourceLevelWord(bytes);
      if (!InSourceRange(v, kSourceSilence, 0)) return E_INVALIDARG;
      (id == I3DL2_BUFFER_DIRECTHF ? r.lDirectHF : r.lRoomHF) = v;
      m_ChangeMask |= id == I3DL2_BUFFER_DIRECTHF ? kDirectHF : kRoomHF;
      return S_OK;
    }
    case I3DL2_BUFFER_ROOMROLLOFFFACTOR: {
      const float v = SourceFloatWord(bytes);
      if (!InSourceRange(v, 0.0f, 10.0f)) return E_INVALIDARG;
      r.flRoomRolloffFactor = v;
      // The rolloff factor enters nothing but the room level.
      m_ChangeMask |= kRoom;
      return S_OK;
    }
    case I3DL2_BUFFER_OBSTRUCTION:
    case I3DL2_BUFFER_OCCLUSION: {
      const LONG v = SourceLevelWord(bytes);
      if (!InSourceRange(v, kSourceSilence, 0)) return E_INVALIDARG;
      const bool obstruction = id == I3DL2_BUFFER_OBSTRUCTION;
      (obstruction ? r.Obstruction : r.Occlusion).lHFLevel = v;
      m_ChangeMask |= obstruction ? (kDirect | kDirectHF) : (kDirect | kDirectHF | kRoom | kRoomHF);
      return S_OK;
    }
    case I3DL2_BUFFER_OBSTRUCTIONLFRATIO:
    case I3DL2_BUFFER_OCCLUSIONLFRATIO: {
      const float v = SourceFloatWord(bytes);
      if (!InSourceRange(v, 0.0f, 1.0f)) return E_INVALIDARG;
      const bool obstruction = id == I3DL2_BUFFER_OBSTRUCTIONLFRATIO;
      (obstruction ? r.Obstruction : r.Occlusion).flLFRatio = v;
      m_ChangeMask |= obstruction ? (kDirect | kDirectHF) : (kDirect | kDirectHF | kRoom | kRoomHF);
      return S_OK;
    }
    default: return E_NOTIMPL;
  }
}

HRESULT CEnvSource::GetI3dl2Property(ULONG id, VOID* value) const {
  if (value == nullptr) return E_INVALIDARG;
  const I3DL2_BUFFERPROPERTIES& r = m_I3dl2;
  // The record's words in property-id order from id 3 on.
  const VOID* const words[] = {&r.lDirect, &r.lDirectHF, &r.lRoom, &r.lRoomHF, &r.flRoomRolloffFactor,
                               &r.Obstruction.lHFLevel, &r.Obstruction.flLFRatio, &r.Occlusion.lHFLevel,
                               &r.Occlusion.flLFRatio};
  switch (id) {
    case I3DL2_BUFFER_ALL: std::memcpy(value, &r, sizeof(r)); return S_OK;
    case I3DL2_BUFFER_OBSTRUCTIONALL: std::memcpy(value, &r.Obstruction, sizeof(r.Obstruction)); return S_OK;
    case I3DL2_BUFFER_OCCLUSIONALL: std::memcpy(value, &r.Occlusion, sizeof(r.Occlusion)); return S_OK;
    default:
      if (id > I3DL2_BUFFER_OCCLUSIONLFRATIO) return E_NOTIMPL;
      // Ids 0 to 2 were handled above, so the index cannot go below zero: id 3 reads words[0] and
      // id 8 reads words[5], the obstruction level.
      std::memcpy(value, words[id - I3DL2_BUFFER_DIRECT], 4);
      return S_OK;
  }
}

// The LF ratio splits each obstruction or occlusion level between the whole band and the high
// frequencies. An obstruction of -2000 mB with ratio 0.25 takes 500 mB off the direct level and a
// further 1500 off its HF level, 2000 in all at the top.
VOID CEnvSource::ComputeSourceLevels() {
  const I3DL2_BUFFERPROPERTIES& r = m_I3dl2;
  const float obstruction = static_cast<float>(r.Obstruction.lHFLevel);
  const float occlusion = static_cast<float>(r.Occlusion.lHFLevel);
  const float obstructionLF = r.Obstruction.flLFRatio;
  const float occlusionLF = r.Occlusion.flLFRatio;
  // The products are summed before LevelTerm cuts the fraction, so only one truncation enters the
  // result.
  if (m_ChangeMask & kDirect) m_lDirect = r.lDirect + LevelTerm(occlusion * occlusionLF + obstruction * obstructionLF);
  if (m_ChangeMask & kDirectHF) {
    m_lDirectHF = r.lDirectHF + LevelTerm((1.0f - obstructionLF) * obstruction + (1.0f - occlusionLF) * occlusion);
  }
  if (m_ChangeMask & kRoom) {
    float rolloff = 0.0f;
    // Up to distance 1 there is no rolloff; the logarithm would be zero or negative there and
    // would raise the level. At distance 2 the gain is about 602 mB, so weight 1 and factor 0.5
    // take off about 301.
    if (m_Distance > 1.0f && m_pListener != nullptr) {
      rolloff = static_cast<float>(GainToMillibels(m_Distance)) * m_pListener->GetRoomRolloffWeight() *
                r.flRoomRolloffFactor;
    }
    m_lRoom = r.lRoom + LevelTerm(occlusion * occlusionLF - rolloff);
  }
  if (m_ChangeMask & kRoomHF) m_lRoomHF = r.lRoomHF + LevelTerm((1.0f - occlusionLF) * occlusion);
  // Without a listener the source keeps the reference it has, 5000 Hz from the constructor.
  if ((m_ChangeMask & kHFReference) && m_pListener != nullptr) {
    m_HFReference = m_pListener->GetParameters()->flHFReference;
  }
}
