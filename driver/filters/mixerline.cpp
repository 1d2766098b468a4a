/*
 * Keeps a filter's mixer controls as a linked list of lines, each with its values, a chain of
 * effects and a name in the settings. AddMixerNode creates a line while the filter's descriptor is
 * being built, and the line loads its saved values and sends them to its first effect. Later
 * changes enter through SetValue, which limits software volumes, passes the value along the
 * effects in order and then saves it through the store. The store owns its lines, and a line holds
 * one reference on each attached effect.
 */
#include "mixerline.h"

#include "settings.h"

namespace {

// The position is the line index, so moving an entry would make a line read another line's saved
// value: 4 is MicVol, 22 RecordSel, 65 Ac3Mute. At a null entry LoadSaveMixerValue fails, so that
// line keeps its initial value and its changes are not saved.
const PCWSTR kMixerValueNames[kMixerValueNameCount] = {
    u"WaveOutVol",     u"LineInVol",       u"AuxVol",         u"CDVol",          u"MicVol",
    u"PcBeepVol",      u"VideoVol",        u"PhoneVol",       u"MasterVol",      u"WaveOutMute",
    u"LineInMute",     u"AuxMute",         u"CDMute",         u"MicMute",        u"MicBoost",
    u"MicSel",         u"PcBeepMute",      u"VideoMute",      u"PhoneMute",      u"MasterMute",
    u"MasterLoudness", nullptr,            u"RecordSel",      u"InputLineInVol", u"InputAuxVol",
    u"InputCDVol",     u"InputMicVol",     u"InputVideoVol",  u"InputPhoneVol",  u"InputSpdifVol",
    u"InputWaveOutVol", u"InputSMixVol",   u"InputMMixVol",   u"RearVol",        u"CentreLfeVol",
    u"SideVol",        u"RearMute",        u"CentrelfeMute",  u"SideMute",       nullptr,
    nullptr,           nullptr,            nullptr,           nullptr,           nullptr,
    nullptr,           nullptr,            nullptr,           nullptr,           nullptr,
    nullptr,           nullptr,            nullptr,           nullptr,           nullptr,
    nullptr,           nullptr,            nullptr,           nullptr,           nullptr,
    nullptr,           nullptr,            nullptr,           nullptr,           nullptr,
    u"Ac3Mute",
};

// Volumes count in 1/65536 dB, so this is -64 * 65536 = -4194304.
constexpr LONG kMinusSixtyFourDb = static_cast<LONG>(0xFFC00000u);

// Software volumes: the playback volumes and the record selector's input volumes.
bool IsSoftwareVolumeLine(ULONG index) { return index <= 8 || (index >= 23 && index <= 31); }

// Appends `text` at `cursor` within `end`, leaving room for the terminator.
WCHAR* AppendText(WCHAR* cursor, const WCHAR* end, PCWSTR text) {
  while (*text && cursor < end) *cursor++ = *text++;
  return cursor;
}

}  // namespace

PCWSTR MixerValueName(ULONG index) { return index < kMixerValueNameCount ? kMixerValueNames[index] : nullptr; }

// --- CMixerLine ----------------------------------------------------------------------------

CMixerLine::~CMixerLine() {
  // The head moves on before the block is freed, since Next lies inside it. Release gives back the
  // reference AppendHandler took.
  while (m_pHandlers) {
    Handler* handler = m_pHandlers;
    m_pHandlers = handler->Next;
    if (handler->Effect) handler->Effect->Release();
    ExFreePool(handler);
  }
}

// Allocates before taking the reference, so a failure leaves nothing to undo. New handlers go to
// the tail, which keeps the control given to Initialize ahead of later listeners, as SetValue
// needs. m_LineIndex must be set first because it is copied here.
BOOLEAN CMixerLine::AppendHandler(IAudioEffect* effect) {
  Handler* handler = static_cast<Handler*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Handler), kMixerLineTag));
  if (!handler) return FALSE;
  effect->AddRef();
  handler->LineIndex = m_LineIndex;
  handler->Effect = effect;
  handler->Next = nullptr;
  Handler** tail = &m_pHandlers;
  while (*tail) tail = &(*tail)->Next;
  *tail = handler;
  return TRUE;
}

NTSTATUS CMixerLine::Initialize(CMixerValueStore* store, LONG nodeNumber, ULONG lineIndex,
                                const MixerControlRecord* control, LONG initialValue) {
  m_LineIndex = lineIndex;
  m_NodeNumber = nodeNumber;
  m_Left = m_Right = initialValue;
  m_pStore = store;
  if (control) {
    if (control->Effect && !AppendHandler(control->Effect)) return STATUS_INSUFFICIENT_RESOURCES;
    // Only a control record can make a line mono; a line without one is a software line and keeps
    // two channels.
    if (!control->Stereo) {
      m_Right = kMonoLine;
      m_bMono = TRUE;
    }
    m_bSoftware = FALSE;
  } else {
    m_bSoftware = TRUE;
  }
  if (!store) return STATUS_SUCCESS;
  const BOOLEAN mono = m_bMono;
  PCWSTR name = MixerValueName(lineIndex);
  LONG value = m_Left;
  // A failed read leaves the initial value in place, and the effect is sent whichever value
  // results. It gets the address of the member itself, so it can write back the level it took.
  if (NT_SUCCESS(store->LoadSaveMixerValue(SETTING_OPERATION_READ, mono ? -1 : 0, &value, name))) m_Left = value;
  if (m_pHandlers) m_pHandlers->Effect->SetChannelValues(&m_Left, nullptr, lineIndex);
  if (!mono) {
    value = m_Right;
    if (NT_SUCCESS(store->LoadSaveMixerValue(SETTING_OPERATION_READ, 1, &value, name))) m_Right = value;
    if (m_pHandlers) m_pHandlers->Effect->SetChannelValues(nullptr, &m_Right, lineIndex);
  }
  return STATUS_SUCCESS;
}

NTSTATUS CMixerLine::SetValue(LONG value, LONG side) {
  const BOOLEAN mono = IsMono();
  if (side == 1 && mono) return STATUS_SUCCESS;
  if (side != 0 && side != -1 && side != 1) return STATUS_SUCCESS;
  // Limits a software volume to -64..0 dB and clears the fraction, which rounds down to whole
  // decibels: -0.5 dB (0xFFFF8000) becomes -1 dB (0xFFFF0000). kVolumeMute is exempt so that the
  // effects receive that exact marker.
  if (m_bSoftware && IsSoftwareVolumeLine(m_LineIndex) && value != kVolumeMute) {
    if (value > 0) value = 0;
    if (value < kMinusSixtyFourDb) value = kMinusSixtyFourDb;
    value = static_cast<LONG>(static_cast<ULONG>(value) & 0xFFFF0000u);
  }
  const BOOLEAN right = side == 1;
  NTSTATUS status = STATUS_SUCCESS;
  // The handlers share the one value: a hardware control that writes back
  // the level it took (its own step) hands that level to the listeners
  // behind it, and the line keeps what the device really plays.
  for (Handler* handler = m_pHandlers; handler; handler = handler->Next) {
    status = right ? handler->Effect->SetChannelValues(nullptr, &value, m_LineIndex)
                   : handler->Effect->SetChannelValues(&value, nullptr, m_LineIndex);
    if (!NT_SUCCESS(status)) break;
  }
  if (!m_pStore) return status;
  PCWSTR name = MixerValueName(m_LineIndex);
  if (!right) {
    // A refused left value is neither kept nor saved, so GetValue goes on returning the last
    // accepted one.
    if (NT_SUCCESS(status)) {
      m_Left = value;
      m_pStore->LoadSaveMixerValue(SETTING_OPERATION_WRITE, mono ? -1 : 0, &m_Left, name);
    }
  } else {
    // The right value follows the request whatever the handlers said, as
    // the control panel expects to read back what it set.
    m_Right = value;
    m_pStore->LoadSaveMixerValue(SETTING_OPERATION_WRITE, 1, &m_Right, name);
  }
  return status;
}

LONG CMixerLine::GetValue(LONG side) const {
  if (side == 0 || side == -1) return m_Left;
  if (side == 1) return m_Right;
  return -1;
}

NTSTATUS CMixerLine::GetInfo(PVOID record, ULONG size) const {
  // The record is treated as eight LONGs, hence the 32 bytes. A line without handlers fails
  // because its first effect has to fill in the rest.
  if (!record || size < 32 || !m_pHandlers) return STATUS_UNSUCCESSFUL;
  PLONG words = static_cast<PLONG>(record);
  words[0] = static_cast<LONG>(m_LineIndex);
  // A stereo line leaves the caller's word 2 in place for the effect to read.
  words[2] = IsMono() ? 0 : words[2];
  return m_pHandlers->Effect->GetParameters(record, 32);
}

VOID CMixerLine::AttachControl(IAudioEffect* effect) {
  if (!effect || !AppendHandler(effect)) return;
  // The listener gets copies, so writing back here cannot alter the line, unlike in SetValue.
  LONG left = m_Left;
  LONG right = IsMono() ? kMonoLine : m_Right;
  effect->SetChannelValues(&left, &right, m_LineIndex);
}

// --- CMixerValueStore ----------------------------------------------------------------------

CMixerValueStore::~CMixerValueStore() {
  while (m_pFirst) {
    CMixerLine* line = m_pFirst;
    m_pFirst = line->m_pNext;
    delete line;
  }
  m_pLast = nullptr;
}

NTSTATUS CMixerValueStore::CreateMixerLine(LONG nodeNumber, ULONG lineIndex, const MixerControlRecord* control,
                                           LONG initialValue, CMixerLine** out) {
  if (out) *out = nullptr;
  CMixerLine* line = new (NonPagedPool, kMixerLineTag) CMixerLine();
  if (!line) return STATUS_INSUFFICIENT_RESOURCES;
  const NTSTATUS status = line->Initialize(this, nodeNumber, lineIndex, control, initialValue);
  // The line joins the list only after Initialize succeeds, so the delete needs no unlinking and
  // searches do not meet a half-built line.
  if (!NT_SUCCESS(status)) {
    delete line;
    return status;
  }
  if (m_pLast) {
    m_pLast->m_pNext = line;
  } else {
    m_pFirst = line;
  }
  m_pLast = line;
  if (out) *out = line;
  return STATUS_SUCCESS;
}

// Lines stand in creation order, so if an index was added twice the earlier line answers.
CMixerLine* CMixerValueStore::FindLine(ULONG lineIndex) const {
  for (CMixerLine* line = m_pFirst; line; line = line->m_pNext) {
    if (line->m_LineIndex == lineIndex) return line;
  }
  return nullptr;
}

LONG CMixerValueStore::LineIndexByNode(LONG nodeNumber) const {
  for (CMixerLine* line = m_pFirst; line; line = line->m_pNext) {
    if (line->m_NodeNumber == nodeNumber) return static_cast<LONG>(line->m_LineIndex);
  }
  return -1;
}

LONG CMixerValueStore::NodeByLineIndex(ULONG lineIndex) const {
  const CMixerLine* line = FindLine(lineIndex);
  return line ? line->m_NodeNumber : -1;
}

// Joins name, device index and side: MicVol on device 2 gives MicVol2L and MicVol2R, or MicVol2
// for a mono line's side -1. Device 0 adds no number, giving MicVolL.
NTSTATUS CMixerValueStore::LoadSaveMixerValue(ULONG op, LONG side, PLONG value, PCWSTR name) const {
  if (!m_pDeviceObject || !name || !value) return STATUS_UNSUCCESSFUL;
  WCHAR full[64] = {};
  // Points at the last of the 64 slots, which is kept for the terminator, so a longer name is cut
  // to 63 characters.
  WCHAR* const end = full + (sizeof(full) / sizeof(full[0])) - 1;
  WCHAR* cursor = AppendText(full, end, name);
  if (m_DeviceIndex != 0) {
    WCHAR digits[12];
    ULONG count = 0;
    // Digits come out lowest first, so 12 is stored as 2, 1 and then copied backwards. A ULONG has
    // at most ten digits, so the array suffices.
    for (ULONG rest = m_DeviceIndex; rest != 0 && count < 12; rest /= 10) {
      digits[count++] = static_cast<WCHAR>(u'0' + rest % 10);
    }
    while (count > 0 && cursor < end) *cursor++ = digits[--count];
  }
  if (side == 0) cursor = AppendText(cursor, end, u"L");
  if (side == 1) cursor = AppendText(cursor, end, u"R");
  *cursor = 0;
  return ReadWriteSetting(m_pDeviceObject, op, value, sizeof(LONG), full);
}

NTSTATUS SetMixerLineValue(CMixerValueStore* store, ULONG lineIndex, LONG value, LONG side) {
  CMixerLine* line = store ? store->FindLine(lineIndex) : nullptr;
  return line ? line->SetValue(value, side) : STATUS_SUCCESS;
}

// --- Descriptor builders -------------------------------------------------------------------

NTSTATUS AddMixerNode(CMixerValueStore* store, ULONG lineIndex, PCNODE_DESCRIPTOR** cursor, const GUID* nodeType,
                      const GUID* nodeName, const PCAUTOMATION_TABLE* automationTable, ULONG* nodeCounter,
                      const MixerControlRecord* control, LONG initialValue) {
  if (!store || !cursor || !*cursor || !nodeCounter) return STATUS_INVALID_PARAMETER;
  const ULONG number = *nodeCounter;
  const NTSTATUS status = store->CreateMixerLine(static_cast<LONG>(number), lineIndex, control, initialValue);
  // Leaving before the counter and cursor move keeps node numbers free of gaps and equal to
  // positions in the descriptor array. Starting at 3, success makes node 3 and leaves the counter
  // at 4; failure leaves 3 for the next node.
  if (!NT_SUCCESS(status)) return status;
  *nodeCounter = number + 1;
  PCNODE_DESCRIPTOR* node = *cursor;
  node->AutomationTable = automationTable;
  node->Type = nodeType;
  node->Name = nodeName;
  *cursor = node + 1;
  return STATUS_SUCCESS;
}

NTSTATUS AddPin(CPinMap* pins, LONG kind, PCPIN_DESCRIPTOR** cursor, const GUID* category, const GUID* name,
                ULONG* pinCounter) {
  if (!pins || !cursor || !*cursor || !pinCounter) return STATUS_INVALID_PARAMETER;
  const ULONG number = *pinCounter;
  // The map entry comes first because Append can fail, and then neither the counter nor the cursor
  // has moved. Beyond category and name, the pin descriptor stays as the caller prepared it.
  const NTSTATUS status = pins->Append(static_cast<LONG>(number), kind);
  if (!NT_SUCCESS(status)) return status;
  *pinCounter = number + 1;
  PCPIN_DESCRIPTOR* pin = *cursor;
  pin->KsPinDescriptor.Category = category;
  pin->KsPinDescriptor.Name = name;
  *cursor = pin + 1;
  return STATUS_SUCCESS;
}
