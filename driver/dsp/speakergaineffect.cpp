/*
 * Turns eight speaker gains, a master volume and mute for each side and a low-frequency trim into
 * one set of levels for the sound engine. LoadSettings takes the engine reference, reads the
 * stored gains and makes a first push. The setters change the members and then, like the load, end
 * in ApplySpeakerGains, which recomputes the whole set from the members. Until an engine is held
 * nothing is pushed, though valid sets still succeed.
 */
#include "speakergaineffect.h"

#include <cstring>

#include "engineapi.h"

namespace {

// The lowest LONG, so taking the louder of two sides passes over a muted one.
constexpr LONG kGainMute = static_cast<LONG>(0x80000000u);
constexpr ULONG kGainMasterVolumeLine = 8;
constexpr ULONG kGainMasterMuteLine = 19;

// The record's fields with the Settings value a set writes and the one a
// load reads. They differ: a set's values are also the names the mixer
// lines save their own levels under ("WaveOutVolL" is the wave volume), so
// a load takes only the "r"-prefixed values, which the device's INI seeds.
struct GainField {
  PCWSTR Saved;
  PCWSTR Loaded;
};
constexpr GainField kGainFields[8] = {
    {u"WaveOutVolL", u"rWaveOutVolL"}, {u"WaveOutVolR", u"rWaveOutVolR"}, {u"CentreVol", u"rCentreVol"},
    {u"LfeVol", u"rLfeVol"},           {u"RearVolL", u"rRearVolL"},       {u"RearVolR", u"rRearVolR"},
    {u"SideVolL", u"rSideVolL"},       {u"SideVolR", u"rSideVolR"},
};

// Indexes into m_Gains and kGainFields; the engine's plane order differs, with the rear pair
// before the centre.
enum SpeakerGainIndex { GainFrontLeft, GainFrontRight, GainCentre, GainLowFrequency, GainRearLeft, GainRearRight, GainSideLeft, GainSideRight };

}  // namespace

CSpeakerGainEffect::CSpeakerGainEffect(PUNKNOWN outer, PDEVICE_OBJECT deviceObject, ULONG speakerMask)
    : CEffectBase(outer), m_pDeviceObject(deviceObject), m_SpeakerMask(speakerMask) {}

CSpeakerGainEffect::~CSpeakerGainEffect() {
  if (m_pEngine) m_pEngine->Release();
}

NTSTATUS CSpeakerGainEffect::LoadSettings(IMiniportPrivate* miniport) {
  ISoundEngine* engine = nullptr;
  const NTSTATUS status = miniport ? miniport->GetSoundEngine(&engine) : STATUS_UNSUCCESSFUL;
  if (!NT_SUCCESS(status)) return status;
  if (!engine) return STATUS_UNSUCCESSFUL;
  engine->AddRef();
  m_pEngine = engine;
  for (ULONG i = 0; i < 8; ++i) {
    m_Gains[i] = 0;
    LoadEffectSetting(m_pDeviceObject, kGainFields[i].Loaded, &m_Gains[i], sizeof(LONG));
  }
  return ApplySpeakerGains();
}

// The master is 0 or negative, so a true sum cannot exceed the capped gain; a larger one has
// wrapped and becomes a mute. A gain of +18 dB is capped to 0x000C0000, and a master of -6 dB
// makes that 0x00060000, +6 dB. A speaker outside the mask ignores the master's mute as well as
// its volume.
LONG CSpeakerGainEffect::CombineGain(LONG gain, LONG master, ULONG bit) const {
  const LONG capped = gain > kGainCap ? kGainCap : gain;
  if (!(m_SpeakerMask & bit)) return capped;
  if (master == kGainMute) return kGainMute;
  const LONG sum = static_cast<LONG>(static_cast<ULONG>(capped) + static_cast<ULONG>(master));
  return sum > capped ? kGainMute : sum;
}

NTSTATUS CSpeakerGainEffect::ApplySpeakerGains() {
  if (!m_pEngine) return STATUS_SUCCESS;
  LONG master[2];
  for (int side = 0; side < 2; ++side) {
    // A mute outranks the volume, and a positive volume is cut to 0, which the wrap test in
    // CombineGain relies on.
    master[side] = m_MasterMute[side] ? kGainMute : (m_MasterVolume[side] > 0 ? 0 : m_MasterVolume[side]);
  }
  // Centre and low frequency follow the louder side: with the left muted and the right at -6 dB,
  // their master is -6 dB.
  const LONG both = master[0] > master[1] ? master[0] : master[1];
  // The engine's plane order: front, rear, centre and low frequency, side.
  const LONG levels[8] = {
      CombineGain(m_Gains[GainFrontLeft], master[0], 0x01),
      CombineGain(m_Gains[GainFrontRight], master[1], 0x02),
      CombineGain(m_Gains[GainRearLeft], master[0], 0x04),
      CombineGain(m_Gains[GainRearRight], master[1], 0x08),
      CombineGain(m_Gains[GainCentre], both, 0x10),
      CombineGain(static_cast<LONG>(static_cast<ULONG>(m_Gains[GainLowFrequency]) + static_cast<ULONG>(m_LowFrequencyTrim)),
                  both, 0x20),
      CombineGain(m_Gains[GainSideLeft], master[0], 0x40),
      CombineGain(m_Gains[GainSideRight], master[1], 0x80),
  };
  m_pEngine->SetSpeakerGains(levels);
  return STATUS_SUCCESS;
}

NTSTATUS CSpeakerGainEffect::SetParameters(PVOID data, ULONG size) {
  if (!data) return STATUS_UNSUCCESSFUL;
  // The size tells the two records apart: exactly 4 bytes is the low-frequency trim, which is not
  // saved.
  if (size == sizeof(LONG)) {
    std::memcpy(&m_LowFrequencyTrim, data, sizeof(LONG));
    return ApplySpeakerGains();
  }
  if (size < sizeof(SpeakerGainParam)) return STATUS_UNSUCCESSFUL;
  LONG fields[8];
  std::memcpy(fields, data, sizeof fields);
  for (ULONG i = 0; i < 8; ++i) {
    // An unchanged gain costs no settings write.
    if (fields[i] == m_Gains[i]) continue;
    m_Gains[i] = fields[i];
    SaveEffectSetting(m_pDeviceObject, kGainFields[i].Saved, &m_Gains[i], sizeof(LONG));
  }
  return ApplySpeakerGains();
}

NTSTATUS CSpeakerGainEffect::SetChannelValues(PLONG left, PLONG right, ULONG tag) {
  if (!left && !right) return STATUS_UNSUCCESSFUL;
  LONG* target = tag == kGainMasterVolumeLine ? m_MasterVolume : tag == kGainMasterMuteLine ? m_MasterMute : nullptr;
  if (!target) return STATUS_UNSUCCESSFUL;
  // A null side keeps its former value.
  if (left) target[0] = *left;
  if (right) target[1] = *right;
  return ApplySpeakerGains();
}

NTSTATUS CSpeakerGainEffect::GetParameters(PVOID data, ULONG size) {
  if (!data || size < sizeof(SpeakerGainParam)) return STATUS_UNSUCCESSFUL;
  std::memcpy(data, m_Gains, sizeof m_Gains);
  return STATUS_SUCCESS;
}
