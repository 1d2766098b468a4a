/*
 * Carries control panel records to two engine interfaces and keeps a copy of the values, for
 * saving and for reading back. Each effect gets its interface in LoadSettings, which also pushes
 * the stored or default values, and its destructor releases it. The speaker manager is read in two
 * steps: a set with a negative item stores a selection, and the next get answers it and uses it
 * up. The upmix record passes through whole. If the engine lacks the interface, the load still
 * succeeds, but later sets that need it fail.
 */
#include "speakermanagereffect.h"

#include <cstring>

#include "engineapi.h"

namespace {

constexpr LONG kSpeakerManagerSystem = 8;
constexpr LONG kSpeakerManagerNone = -1;
// Speaker items to the engine's output planes; the low-frequency channel
// (item 3) has no size and no delay.
constexpr LONG kSpeakerManagerPlane[8] = {0, 1, 4, kSpeakerManagerNone, 2, 3, 6, 7};
// Makes an item negative to mark it as a selection: 0x80000004 asks about item 4, and clearing the
// bit gives the 4 back.
constexpr ULONG kSpeakerManagerSelectBit = 0x80000000u;

// The range is tested first because the item can come straight from the caller's record and
// indexes the table.
BOOLEAN IsManagedSpeaker(LONG item) { return item >= 0 && item < 8 && kSpeakerManagerPlane[item] != kSpeakerManagerNone; }

// Which delay a delay item sets: 0 centre, 1 the first pair, 2 the second; -1 none.
LONG ManagedDelayOf(LONG item) {
  switch (item) {
    case 2: return 0;
    case 4:
    case 5: return 1;
    case 6:
    case 7: return 2;
    default: return -1;
  }
}

// Success with a null *out means the engine is there but has no such interface, so callers test
// both the status and the pointer. A returned pointer carries the reference from QueryInterface.
template <class TInterface>
NTSTATUS QueryEngineControl(IMiniportPrivate* miniport, REFIID iid, TInterface** out) {
  ISoundEngine* engine = nullptr;
  const NTSTATUS status = miniport ? miniport->GetSoundEngine(&engine) : STATUS_UNSUCCESSFUL;
  if (!NT_SUCCESS(status)) return status;
  if (!engine) return STATUS_UNSUCCESSFUL;
  if (FAILED(engine->QueryInterface(iid, reinterpret_cast<PVOID*>(out)))) *out = nullptr;
  return STATUS_SUCCESS;
}

const float kNeoDefaultLevel = 0.5f;

}  // namespace

// --- Speaker manager -----------------------------------------------------------------------

CSpeakerManagerEffect::CSpeakerManagerEffect(PUNKNOWN outer, PDEVICE_OBJECT deviceObject)
    : CEffectBase(outer), m_pDeviceObject(deviceObject) {}

CSpeakerManagerEffect::~CSpeakerManagerEffect() {
  if (m_pBass) m_pBass->Release();
}

NTSTATUS CSpeakerManagerEffect::LoadSettings(IMiniportPrivate* miniport) {
  const NTSTATUS status = QueryEngineControl(miniport, IID_IBassManagement, &m_pBass);
  if (!NT_SUCCESS(status) || !m_pBass) return status;
  // With nothing saved these defaults (on, 100 Hz) are what this object
  // pushes and later reports, while the control panel's own loader of the
  // same two values takes them as off and 120 Hz and pushes that at the
  // start too: the engine ends with whichever ran last (the loader), and
  // this object's report differs from it until a value is saved. Each
  // keeps the defaults it is given.
  m_BassManagement = 1;
  LoadEffectSetting(m_pDeviceObject, u"BassManagement", &m_BassManagement, sizeof(LONG));
  m_pBass->SetBassManagement(m_BassManagement, 0);
  m_CornerFrequency = 100;
  LoadEffectSetting(m_pDeviceObject, u"BassCornerFrequency", &m_CornerFrequency, sizeof(LONG));
  m_pBass->SetBassCornerFrequency(m_CornerFrequency);
  m_SpeakerSizes = 0;
  LoadEffectSetting(m_pDeviceObject, u"SpeakerSize", &m_SpeakerSizes, sizeof(LONG));
  // Bit n of the sizes belongs to item n, not to plane n: 0x30 marks items 4 and 5, which are
  // planes 2 and 3.
  for (LONG item = 0; item < 8; ++item) {
    if (IsManagedSpeaker(item)) m_pBass->SetSpeakerSize(static_cast<ULONG>(kSpeakerManagerPlane[item]), (m_SpeakerSizes >> item) & 1);
  }
  m_Compensation = 0;
  LoadEffectSetting(m_pDeviceObject, u"SpeakerCompensation", &m_Compensation, sizeof(LONG));
  m_pBass->SetSpeakerCompensation(m_Compensation);
  m_CentreDelay = 5;
  m_FirstPairDelay = 15;
  m_SecondPairDelay = 15;
  LoadEffectSetting(m_pDeviceObject, u"CenterDelay", &m_CentreDelay, sizeof(LONG));
  LoadEffectSetting(m_pDeviceObject, u"LsRsDelay", &m_FirstPairDelay, sizeof(LONG));
  LoadEffectSetting(m_pDeviceObject, u"LbRbDelay", &m_SecondPairDelay, sizeof(LONG));
  PushDelays();
  return STATUS_SUCCESS;
}

// The three delays go in one call, so changing one sends the other two again from the members. The
// caller must have checked m_pBass.
NTSTATUS CSpeakerManagerEffect::PushDelays() {
  // The engine takes the side pair (planes 6 and 7) before the back pair
  // (planes 2 and 3); the first pair of the record is the back pair.
  return m_pBass->SetSpeakerDelays(m_CentreDelay, m_SecondPairDelay, m_FirstPairDelay);
}

NTSTATUS CSpeakerManagerEffect::SetParameters(PVOID data, ULONG size) {
  // The record is the caller's: a shorter one is refused, not read past.
  if (!data || size < sizeof(SpeakerManagerParam)) return STATUS_INVALID_PARAMETER;
  SpeakerManagerParam p;
  std::memcpy(&p, data, sizeof p);
  // Storing a selection needs no engine, so this comes before the test of m_pBass.
  if (p.Item < 0) {
    m_Selection = p;
    return STATUS_SUCCESS;
  }
  if (!m_pBass) return STATUS_UNSUCCESSFUL;
  if (p.Kind == SpeakerManagerDelay) {
    const LONG delay = ManagedDelayOf(p.Item);
    if (delay >= 0) {
      // PushDelays reads the members, so the new value is stored first; the settings are written
      // once the engine has accepted the delays.
      LONG* target[3] = {&m_CentreDelay, &m_FirstPairDelay, &m_SecondPairDelay};
      *target[delay] = p.Value;
      const NTSTATUS status = PushDelays();
      if (NT_SUCCESS(status)) {
        SaveEffectSetting(m_pDeviceObject, u"CenterDelay", &m_CentreDelay, sizeof(LONG));
        SaveEffectSetting(m_pDeviceObject, u"LsRsDelay", &m_FirstPairDelay, sizeof(LONG));
        SaveEffectSetting(m_pDeviceObject, u"LbRbDelay", &m_SecondPairDelay, sizeof(LONG));
      }
      return status;
    }
    if (p.Item == kSpeakerManagerSystem) {
      // The engine is asked first: a refused value changes neither the member nor the setting.
      const NTSTATUS status = m_pBass->SetSpeakerCompensation(p.Value);
      if (!NT_SUCCESS(status)) return status;
      m_Compensation = p.Value;
      SaveEffectSetting(m_pDeviceObject, u"SpeakerCompensation", &m_Compensation, sizeof(LONG));
      return STATUS_SUCCESS;
    }
    return STATUS_INVALID_PARAMETER;
  }
  if (p.Kind == SpeakerManagerSize) {
    if (IsManagedSpeaker(p.Item)) {
      const NTSTATUS status = m_pBass->SetSpeakerSize(static_cast<ULONG>(kSpeakerManagerPlane[p.Item]), p.Value);
      if (!NT_SUCCESS(status)) return status;
      // Any nonzero value sets the bit: with sizes of 0x20, setting item 4 gives 0x30, and a zero
      // for item 4 brings back 0x20.
      if (p.Value) {
        m_SpeakerSizes |= 1 << p.Item;
      } else {
        m_SpeakerSizes &= ~(1 << p.Item);
      }
      SaveEffectSetting(m_pDeviceObject, u"SpeakerSize", &m_SpeakerSizes, sizeof(LONG));
      return STATUS_SUCCESS;
    }
    if (p.Item == kSpeakerManagerSystem) {
      // The switch and the corner frequency share a record but are judged separately: each is kept
      // and saved if the engine accepts it, and the caller gets success either way.
      if (NT_SUCCESS(m_pBass->SetBassManagement(p.Value, 0))) {
        m_BassManagement = p.Value;
        SaveEffectSetting(m_pDeviceObject, u"BassManagement", &m_BassManagement, sizeof(LONG));
      }
      if (NT_SUCCESS(m_pBass->SetBassCornerFrequency(p.SecondValue))) {
        m_CornerFrequency = p.SecondValue;
        SaveEffectSetting(m_pDeviceObject, u"BassCornerFrequency", &m_CornerFrequency, sizeof(LONG));
      }
      return STATUS_SUCCESS;
    }
  }
  return STATUS_INVALID_PARAMETER;
}

NTSTATUS CSpeakerManagerEffect::GetParameters(PVOID data, ULONG size) {
  if (!data || size < sizeof(SpeakerManagerParam)) return STATUS_UNSUCCESSFUL;
  // A selection is pending while its item is negative. The zeroed initial one and a used one are
  // not, so a get without a fresh selection fails.
  if (m_Selection.Item >= 0) return STATUS_UNSUCCESSFUL;
  // The selection is used up even when the answer fails.
  m_Selection.Item = static_cast<LONG>(static_cast<ULONG>(m_Selection.Item) & ~kSpeakerManagerSelectBit);
  // The answer is written into the selection and copied out whole, so fields not filled below
  // return as the caller sent them.
  SpeakerManagerParam& s = m_Selection;
  if (s.Kind == SpeakerManagerDelay) {
    const LONG delay = ManagedDelayOf(s.Item);
    const LONG delays[3] = {m_CentreDelay, m_FirstPairDelay, m_SecondPairDelay};
    if (delay >= 0) {
      s.Value = delays[delay];
    } else if (s.Item == kSpeakerManagerSystem) {
      s.Value = m_Compensation;
    } else {
      return STATUS_INVALID_PARAMETER;
    }
  } else if (s.Kind == SpeakerManagerSize) {
    if (IsManagedSpeaker(s.Item)) {
      s.Value = (m_SpeakerSizes >> s.Item) & 1;
    } else if (s.Item == kSpeakerManagerSystem) {
      s.Value = m_BassManagement;
      s.SecondValue = m_CornerFrequency;
    } else {
      return STATUS_INVALID_PARAMETER;
    }
  } else {
    return STATUS_UNSUCCESSFUL;
  }
  std::memcpy(data, &s, sizeof s);
  return STATUS_SUCCESS;
}

// --- Upmix -----------------------------------------------------------------------------------

CUpmixEffect::CUpmixEffect(PUNKNOWN outer, PDEVICE_OBJECT deviceObject)
    : CEffectBase(outer), m_pDeviceObject(deviceObject) {}

CUpmixEffect::~CUpmixEffect() {
  if (m_pUpmix) m_pUpmix->Release();
}

NTSTATUS CUpmixEffect::LoadSettings(IMiniportPrivate* miniport) {
  const NTSTATUS status = QueryEngineControl(miniport, IID_ISubbandUpmixControl, &m_pUpmix);
  if (!NT_SUCCESS(status) || !m_pUpmix) return status;
  m_Record[0] = 0;
  m_Record[1] = 1;
  // The slot is a LONG but holds the float's bits: 0.5 is stored as 0x3F000000, where an
  // assignment would convert it to 0.
  std::memcpy(&m_Record[2], &kNeoDefaultLevel, sizeof(float));
  m_Record[3] = 7;
  LoadEffectSetting(m_pDeviceObject, u"NeoParam", m_Record, sizeof m_Record);
  m_pUpmix->SetUpmixParams(m_Record);
  return STATUS_SUCCESS;
}

NTSTATUS CUpmixEffect::SetParameters(PVOID data, ULONG size) {
  if (!data || size < sizeof m_Record || !m_pUpmix) return STATUS_UNSUCCESSFUL;
  LONG record[4];
  std::memcpy(record, data, sizeof record);
  // The engine is given a local copy, so a refusal leaves m_Record, and what GetParameters
  // reports, at the former values.
  const HRESULT result = m_pUpmix->SetUpmixParams(record);
  if (FAILED(result)) return result;
  std::memcpy(m_Record, record, sizeof record);
  SaveEffectSetting(m_pDeviceObject, u"NeoParam", m_Record, sizeof m_Record);
  return STATUS_SUCCESS;
}

// Answers from m_Record without the engine; the record is all zeros until a load finds the
// interface.
NTSTATUS CUpmixEffect::GetParameters(PVOID data, ULONG size) {
  if (!data || size < sizeof m_Record) return STATUS_UNSUCCESSFUL;
  std::memcpy(data, m_Record, sizeof m_Record);
  return STATUS_SUCCESS;
}
