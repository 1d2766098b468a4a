#include "capturehooks.h"

#include "controlids.h"
#include "mixerline.h"
#include "mixerlines.h"

namespace {


// A mixer line's left/right pair: a left value sets the right one too on a
// mono control; a right value sets the right one.
VOID StorePair(LONG pair[2], const LONG* left, const LONG* right, BOOLEAN stereo) {
  if (left) {
    pair[0] = *left;
    if (!stereo) pair[1] = *left;
  }
  if (right) pair[1] = *right;
}

// As StorePair, for a listener of a line that may be mono. A mono line hands
// over its right side as the mono mark when the hook attaches, and only left
// values after that: its one value is both sides' level, and the mark is no
// level (as a level it would leave the right side near 0 dB, as a mute it
// would silence it).
VOID StoreLinePair(LONG pair[2], const LONG* left, const LONG* right, BOOLEAN stereo, BOOLEAN* mono) {
  if (left && right && *right == kMonoLine) *mono = TRUE;
  if (*mono) {
    StorePair(pair, left, nullptr, FALSE);
  } else {
    StorePair(pair, left, right, stereo);
  }
}

}  // namespace

// --- CRecordVolumeHook ---------------------------------------------------------------------

CRecordVolumeHook::CRecordVolumeHook(PUNKNOWN outer, IAudioEffect* recordVolume)
    : CEffectBase(outer), m_pVolume(recordVolume) {
  m_pVolume->AddRef();
}

CRecordVolumeHook::~CRecordVolumeHook() { m_pVolume->Release(); }

VOID CRecordVolumeHook::SetSourceLine(ULONG source, BOOLEAN stereo) {
  if (source < 1 || source > kRecordSources) return;
  m_bPresent[source] = TRUE;
  m_bStereo[source] = stereo;
}

NTSTATUS CRecordVolumeHook::SetParameters(PVOID data, ULONG size) { return m_pVolume->SetParameters(data, size); }

NTSTATUS CRecordVolumeHook::SetChannelValues(PLONG left, PLONG right, ULONG line) {
  if (line == kLineRecordSel) {
    if (!left) return STATUS_INVALID_PARAMETER;
    // The value indexes the level table: only the sources there are taken.
    if (*left < 1 || *left > static_cast<LONG>(kRecordSources)) return STATUS_INVALID_PARAMETER;
    m_Source = static_cast<ULONG>(*left);
  } else if (line == kLineInputWaveOutVol) {
    // The wave-out level has no control of its own to be absent.
    StoreLinePair(m_Level[RecordSourceWaveOut], left, right, TRUE, &m_bMono[RecordSourceWaveOut]);
  } else if (line >= kFirstInputLevelLine && line < kFirstInputLevelLine + kRecordSources) {
    const ULONG source = line - kFirstInputLevelLine + 1;
    if (m_bPresent[source]) StoreLinePair(m_Level[source], left, right, m_bStereo[source], &m_bMono[source]);
  } else {
    return STATUS_UNSUCCESSFUL;
  }
  LONG levels[2] = {m_Level[m_Source][0], m_Level[m_Source][1]};
  return m_pVolume->SetChannelValues(&levels[0], &levels[1], 0);
}

// --- CMicVolumeHook ------------------------------------------------------------------------

CMicVolumeHook::CMicVolumeHook(PUNKNOWN outer, IAudioEffect* micVolume) : CEffectBase(outer), m_pVolume(micVolume) {
  m_pVolume->AddRef();
}

CMicVolumeHook::~CMicVolumeHook() { m_pVolume->Release(); }

NTSTATUS CMicVolumeHook::SetChannelValues(PLONG left, PLONG right, ULONG line) {
  LONG* pair;
  BOOLEAN* mono;
  switch (line) {
    case kLineMicVol: pair = m_MicVol, mono = &m_bMono[0]; break;
    case kLineInputMicVol: pair = m_InputMicVol, mono = &m_bMono[1]; break;
    case kLineMicMute: pair = m_Mute, mono = &m_bMono[2]; break;
    default: return STATUS_UNSUCCESSFUL;
  }
  StoreLinePair(pair, left, right, m_bStereo, mono);
  LONG gain[2];
  for (ULONG side = 0; side < 2; ++side) {
    gain[side] = m_Mute[side] ? kVolumeMute : m_MicVol[side] - m_InputMicVol[side];
  }
  return m_pVolume->SetChannelValues(&gain[0], &gain[1], 0);
}

// --- CDcCutHook ----------------------------------------------------------------------------

CDcCutHook::CDcCutHook(PUNKNOWN outer, IAudioEffect* dcCut) : CEffectBase(outer), m_pFilter(dcCut) {
  m_pFilter->AddRef();
}

CDcCutHook::~CDcCutHook() { m_pFilter->Release(); }

NTSTATUS CDcCutHook::SetParameters(PVOID data, ULONG size) { return m_pFilter->SetParameters(data, size); }

NTSTATUS CDcCutHook::SetChannelValues(PLONG left, PLONG, ULONG line) {
  if (line != kLineRecordSel || !left) return STATUS_UNSUCCESSFUL;
  m_Source = static_cast<ULONG>(*left);
  if (!m_bEnabled) return STATUS_SUCCESS;
  const BOOLEAN digital = m_Source == RecordSourceSpdifIn || m_Source == RecordSourceWaveOut;
  if (digital && m_bActive) {
    m_bActive = FALSE;
    m_pFilter->Reset();
  } else if (!digital) {
    m_bActive = TRUE;
  }
  return STATUS_SUCCESS;
}

NTSTATUS CDcCutHook::Process(PVOID data, ULONG count) {
  return m_bActive ? m_pFilter->Process(data, count) : STATUS_SUCCESS;
}

NTSTATUS CDcCutHook::Reset() { return m_pFilter->Reset(); }
