/*
 * Keeps the data a device family describes itself with and answers queries about it: lists of
 * switches and controls for each filter pair, pair records, a jack table and the power state. Init
 * allocates the lists, finds the adapter and then lets the derived family fill them through the
 * Add methods; the lookups read them afterwards. Jack requests arrive through callback effects
 * whose static handlers forward to JackList and JackSelect. A return to D0 repeats the end of
 * Init, the register restore followed by the control resets.
 */
#include "devicefamily.h"

#include "callbackeffect.h"
#include "settings.h"

namespace {

constexpr ULONG kOperationGet = 1;
constexpr ULONG kOperationSet = 2;
// 100 ns units: the tick timer's 2 ms.
constexpr ULONG kFamilyTimerResolution = 20000;

}  // namespace

CDeviceFamily::CDeviceFamily(PUNKNOWN outer, ULONG poolTag) : CUnknown(outer), m_PoolTag(poolTag) {}

CDeviceFamily::~CDeviceFamily() {
  FreeLists();
  for (IAudioEffect*& effect : m_pJackEffects) {
    if (effect) effect->Release();
    effect = nullptr;
  }
  // A device removed while powered still holds its request.
  if (m_bTimerResolutionHeld) ExSetTimerResolution(0, FALSE);
}

STDMETHODIMP CDeviceFamily::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  using Row = InterfaceRow<CDeviceFamily>;
  static constexpr Row kServed[] = {
      {IID_IUnknown, Row::FaceOf<IDeviceFamily>},
      {IID_IDeviceFamily, Row::FaceOf<IDeviceFamily>},
      {IID_IDeviceFamilyInfo, Row::FaceOf<IDeviceFamilyInfo>},
      {IID_IAdapterPowerManagement, Row::FaceOf<IAdapterPowerManagement>},
  };
  return AnswerFromTable(this, iid, object, kServed, kPortClsQueryCodes);
}

// --- Lists ---------------------------------------------------------------------------------

NTSTATUS CDeviceFamily::AllocateLists() {
  for (PairLists& pair : m_Lists) {
    pair.Features = static_cast<SwitchList*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(SwitchList), kFamilyListTag));
    pair.Topology = static_cast<SwitchList*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(SwitchList), kFamilyListTag));
    pair.Controls = static_cast<ControlList*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(ControlList), kFamilyListTag));
    // Heads are cleared before the check below, so FreeLists can walk whichever lists of this pair
    // did get memory.
    if (pair.Features) pair.Features->First = nullptr;
    if (pair.Topology) pair.Topology->First = nullptr;
    if (pair.Controls) pair.Controls->First = pair.Controls->Last = nullptr;
    if (!pair.Features || !pair.Topology || !pair.Controls) return STATUS_INSUFFICIENT_RESOURCES;
  }
  return STATUS_SUCCESS;
}

// Switches are deleted outright, whereas controls only lose the list's reference and may live on
// with another holder.
VOID CDeviceFamily::FreeLists() {
  for (PairLists& pair : m_Lists) {
    SwitchList* switches[] = {pair.Features, pair.Topology};
    for (SwitchList* list : switches) {
      if (!list) continue;
      while (CFeatureSwitch* node = list->First) {
        list->First = node->m_pNext;
        delete node;
      }
      ExFreePool(list);
    }
    if (pair.Controls) {
      while (CControlNode* node = pair.Controls->First) {
        pair.Controls->First = node->Next();
        // A node that outlives the list must not keep a link to a neighbour that is about to be
        // released.
        node->SetNext(nullptr);
        node->Release();
      }
      ExFreePool(pair.Controls);
    }
    // Null pointers let a repeated call, such as the destructor's after a failed Init, skip this
    // pair.
    pair = PairLists{};
  }
}

NTSTATUS CDeviceFamily::PushSwitch(SwitchList* list, CFeatureSwitch* node) {
  // The Add methods pass the result of new straight in, so a failed allocation becomes a status
  // here.
  if (!node) return STATUS_INSUFFICIENT_RESOURCES;
  node->m_pNext = list->First;
  list->First = node;
  return STATUS_SUCCESS;
}

NTSTATUS CDeviceFamily::AddFeatureSwitch(ULONG pairIndex, ULONG id, UCHAR enabledDefault, PCWSTR valueName) {
  if (pairIndex >= kMaxFilterPairs || !m_Lists[pairIndex].Features) return STATUS_INVALID_PARAMETER;
  PDEVICE_OBJECT device = m_pAdapter ? m_pAdapter->GetDeviceObject() : nullptr;
  return PushSwitch(m_Lists[pairIndex].Features,
                    new (NonPagedPool, m_PoolTag) CFeatureSwitch(id, enabledDefault, device, valueName));
}

NTSTATUS CDeviceFamily::AddTopologySwitch(ULONG pairIndex, ULONG id, UCHAR enabledDefault, PCWSTR valueName) {
  if (pairIndex >= kMaxFilterPairs || !m_Lists[pairIndex].Topology) return STATUS_INVALID_PARAMETER;
  PDEVICE_OBJECT device = m_pAdapter ? m_pAdapter->GetDeviceObject() : nullptr;
  return PushSwitch(m_Lists[pairIndex].Topology,
                    new (NonPagedPool, m_PoolTag) CFeatureSwitch(id, enabledDefault, device, valueName));
}

NTSTATUS CDeviceFamily::AddControl(ULONG pairIndex, CControlNode* node) {
  if (!node) return STATUS_INSUFFICIENT_RESOURCES;
  if (pairIndex >= kMaxFilterPairs || !m_Lists[pairIndex].Controls) return STATUS_INVALID_PARAMETER;
  ControlList* list = m_Lists[pairIndex].Controls;
  // The list's own reference, dropped again in FreeLists. The rejected cases above take none.
  node->AddRef();
  node->SetNext(nullptr);
  if (list->Last)
    list->Last->SetNext(node);
  else
    list->First = node;
  list->Last = node;
  return STATUS_SUCCESS;
}

CControlNode* CDeviceFamily::FindControlById(ULONG pairIndex, ULONG id) const {
  if (pairIndex >= kMaxFilterPairs || !m_Lists[pairIndex].Controls) return nullptr;
  for (CControlNode* node = m_Lists[pairIndex].Controls->First; node; node = node->Next())
    if (node->ControlId() == id) return node;
  return nullptr;
}

// An unknown id or a missing list gives 0, the same answer as a disabled switch. With duplicate
// ids the one added last wins, since PushSwitch inserts at the head.
UCHAR CDeviceFamily::FindSwitch(const SwitchList* list, ULONG id) {
  for (const CFeatureSwitch* node = list ? list->First : nullptr; node; node = node->m_pNext)
    if (node->m_Id == id) return node->m_bEnabled;
  return 0;
}

NTSTATUS CDeviceFamily::ResetControls() {
  for (PairLists& pair : m_Lists) {
    if (!pair.Controls) continue;
    for (CControlNode* node = pair.Controls->First; node; node = node->Next()) {
      NTSTATUS status = node->Reset();
      if (!NT_SUCCESS(status)) return status;
    }
  }
  return STATUS_SUCCESS;
}

VOID CDeviceFamily::OfferSecondPair(PDEVICE_OBJECT device, BOOLEAN captures) {
  ULONG maximumDevices = 1, multiStreaming = 0;
  if (device) {
    ReadWriteSetting(device, SETTING_OPERATION_READ, &maximumDevices, sizeof(maximumDevices), u"MaximumDevice");
    ReadWriteSetting(device, SETTING_OPERATION_READ, &multiStreaming, sizeof(multiStreaming), u"MultiStreaming");
  }
  // Cleared first, so a refused offer leaves no old data, and an accepted one has no extended
  // function bits.
  m_PairInfo[1] = FilterPairInfo{};
  m_nFilterPairs = 1;
  if (maximumDevices <= 1 || multiStreaming == 0) return;
  m_nFilterPairs = 2;
  // On a capturing device the capability bits become 0x01 | 0x02 = 0x03 and both rate words 0x10 |
  // 0x20 = 0x30; otherwise the capture rates are 0.
  m_PairInfo[1].CapabilityBits = captures ? kPairRenders | kPairCaptures : kPairRenders;
  m_PairInfo[1].SpeakerMask = 0x3;
  m_PairInfo[1].CaptureRateBits = captures ? kRate44100 | kRate48000 : 0;
  m_PairInfo[1].RenderRateBits = kRate44100 | kRate48000;
}

// --- IDeviceFamily -------------------------------------------------------------------------

STDMETHODIMP CDeviceFamily::Init(PDEVICE_OBJECT, PDeviceIds) {
  // The lists must exist before BuildControls, as the Add methods reject a pair whose list pointer
  // is null.
  NTSTATUS status = AllocateLists();
  if (NT_SUCCESS(status)) {
    // The adapter owns the family: keep its interface without a reference.
    IAdapterCommon* adapter = nullptr;
    status = GetOuterUnknown()->QueryInterface(IID_IAdapterCommon, reinterpret_cast<PVOID*>(&adapter));
    if (NT_SUCCESS(status)) {
      m_pAdapter = adapter;
      // Keeping this reference would tie owner and family in a cycle, and neither would be freed.
      adapter->Release();
    }
  }
  // The adapter must be known by now, because the Add methods take the switches' device object
  // from it. A family has to override all three steps, since the base versions return
  // STATUS_NOT_IMPLEMENTED and that ends Init.
  if (NT_SUCCESS(status)) status = BuildControls();
  if (NT_SUCCESS(status)) status = CreateStreams();
  if (NT_SUCCESS(status)) status = RestoreRegisters();
  if (NT_SUCCESS(status)) status = ResetControls();
  if (!NT_SUCCESS(status)) FreeLists();
  return status;
}

// --- IDeviceFamilyInfo ---------------------------------------------------------------------

STDMETHODIMP CDeviceFamily::GetFilterPairCount(PULONG count) {
  if (!count) return STATUS_INVALID_PARAMETER;
  *count = m_nFilterPairs;
  return STATUS_SUCCESS;
}

STDMETHODIMP CDeviceFamily::GetFilterPairInfo(ULONG pairIndex, FilterPairInfo* info) {
  if (pairIndex >= m_nFilterPairs || pairIndex >= kMaxFilterPairs || !info) return STATUS_UNSUCCESSFUL;
  *info = m_PairInfo[pairIndex];
  return STATUS_SUCCESS;
}

STDMETHODIMP_(UCHAR) CDeviceFamily::IsFeatureEnabled(ULONG pairIndex, ULONG id) {
  // Checked against the array size, not m_nFilterPairs, so a pair that is not offered still
  // answers from its own list.
  return pairIndex < kMaxFilterPairs ? FindSwitch(m_Lists[pairIndex].Features, id) : 0;
}

STDMETHODIMP_(UCHAR) CDeviceFamily::IsTopologyFeatureEnabled(ULONG pairIndex, ULONG id) {
  return pairIndex < kMaxFilterPairs ? FindSwitch(m_Lists[pairIndex].Topology, id) : 0;
}

STDMETHODIMP CDeviceFamily::GetControl(ULONG pairIndex, ULONG id, FamilyControl* control) {
  if (!control) return STATUS_INVALID_PARAMETER;
  CControlNode* node = FindControlById(pairIndex, id);
  if (!node) return STATUS_UNSUCCESSFUL;
  // The pointer is good only while something, normally the family's list, holds the node. The flag
  // is a snapshot that a later SetEnabled does not update.
  control->Effect = node;
  control->Exposed = node->Exposed();
  return STATUS_SUCCESS;
}

STDMETHODIMP CDeviceFamily::NotifyStreamsQuery(DEVICE_POWER_STATE state) {
  // The cast picks one of the two inherited NotifyStreams slots, the one that leads to
  // NotifyStreamObjects. Its result is dropped, so a family that answers STATUS_NOT_IMPLEMENTED
  // still reports success here.
  static_cast<IDeviceFamily*>(this)->NotifyStreams(state);
  return STATUS_SUCCESS;
}

STDMETHODIMP CDeviceFamily::QueryDeviceValue(ULONG type, PVOID value) {
  if (!value) return STATUS_INVALID_PARAMETER;
  // The value is an input for type 10 and for the format check, and an output for the others. No
  // size is passed, so the caller must supply a buffer that fits the type.
  switch (type) {
    case 0:
      *static_cast<PULONG>(value) = m_Capability;
      return STATUS_SUCCESS;
    case 10:
      return ApplySpeakerConfiguration(*static_cast<PULONG>(value));
    case 14:
      return GetChannelOrder(static_cast<PULONG>(value));
    case kDeviceValueRenderChannels:
      return GetRenderChannelLimit(static_cast<PULONG>(value));
    case kDeviceValueRenderFormat:
      return CheckRenderFormat(static_cast<const WAVEFORMATEX*>(value));
    default:
      return STATUS_NOT_IMPLEMENTED;
  }
}

STDMETHODIMP CDeviceFamily::RegisterJackProperties(ULONG) {
  PDEVICE_OBJECT device = m_pAdapter ? m_pAdapter->GetDeviceObject() : nullptr;
  // Without a device or, below, a miniport there is nothing to register with, which counts as
  // success. No slot is filled, so a later call can still do the work.
  if (!device || !device->DeviceExtension) return STATUS_SUCCESS;
  IMiniportPrivate* miniport = GetDeviceContext(device)->MiniportPrivate[0];
  if (!miniport) return STATUS_SUCCESS;
  struct Registration {
    ULONG Id;
    ULONG Slot;
    PFNEFFECTCALLBACK Handler;
  };
  static const Registration kRegistrations[] = {
      {kJackPropertyMasks, 2, JackMaskHandler},
      {kJackPropertyConnectors, 0, JackConnectorHandler},
      {kJackPropertySelect, 1, JackSelectHandler},
  };
  NTSTATUS status = STATUS_SUCCESS;
  for (const Registration& r : kRegistrations) {
    // A filled slot means an earlier call created this effect, so a further call does not register
    // it twice.
    if (m_pJackEffects[r.Slot]) continue;
    // The handlers cast their last argument back to CDeviceFamily, so this pointer must be the one
    // passed here. The slot keeps the effect until the destructor releases it.
    m_pJackEffects[r.Slot] = CreateCallbackEffect(this, r.Handler);
    if (!m_pJackEffects[r.Slot]) {
      status = STATUS_INSUFFICIENT_RESOURCES;
      continue;
    }
    status = miniport->RegisterControl(static_cast<LONG>(r.Id), m_pJackEffects[r.Slot], TRUE);
  }
  return status;
}

// --- Jack table ----------------------------------------------------------------------------

ULONG CDeviceFamily::JackEntryCount(ULONG group) const {
  // The family sets the count; the cap keeps readers inside Entries.
  ULONG n = m_JackGroups[group].nEntries;
  return n < kMaxJackEntries ? n : kMaxJackEntries;
}

// Writes a zero word and the group count, then for each group its kind, its entry count and three
// words per entry. An entry gives its index followed by connector and type, or by its mask twice
// when masks is set.
NTSTATUS CDeviceFamily::JackList(ULONG operation, PULONG words, ULONG size, BOOLEAN masks) {
  if (operation != kOperationGet || !words) return STATUS_INVALID_PARAMETER;
  const ULONG groups = JackGroupCount();
  ULONG required = 8;
  // Counted in bytes: two groups with 3 and 1 entries need 8 + (8 + 36) + (8 + 12) = 72, the 18
  // words written below.
  for (ULONG g = 0; g < groups; ++g) required += 8 + 12 * JackEntryCount(g);
  // A four-byte buffer asks for the size. It cannot be a data read, since even an empty table
  // needs 8 bytes.
  if (size == sizeof(ULONG)) {
    words[0] = required;
    return STATUS_SUCCESS;
  }
  if (size < required) return STATUS_INVALID_PARAMETER;
  ULONG at = 0;
  words[at++] = 0;
  words[at++] = groups;
  for (ULONG g = 0; g < groups; ++g) {
    const JackGroup& group = m_JackGroups[g];
    words[at++] = group.Kind;
    words[at++] = JackEntryCount(g);
    for (ULONG e = 0; e < JackEntryCount(g); ++e) {
      const JackEntry& entry = group.Entries[e];
      words[at++] = e;
      words[at++] = masks ? entry.Mask : entry.Connector;
      words[at++] = masks ? entry.Mask : entry.Type;
    }
  }
  return STATUS_SUCCESS;
}

// Works in two steps: a set stores a group and an entry, and the next get answers for them and
// clears the selection, so a second get without a new set fails.
NTSTATUS CDeviceFamily::JackSelect(ULONG operation, PULONG words, ULONG size) {
  if (!words) return STATUS_INVALID_PARAMETER;
  const ULONG groups = JackGroupCount();
  if (operation == kOperationSet) {
    // The order of the tests matters: the size comes before any word is read, and the group before
    // JackEntryCount uses it as an index.
    if (size < 12 || words[0] != 0 || words[1] >= groups || words[2] >= JackEntryCount(words[1]))
      return STATUS_INVALID_PARAMETER;
    m_SelectedJackGroup = words[1];
    m_SelectedJackEntry = words[2];
    return STATUS_SUCCESS;
  }
  // After a read the stored group equals m_nJackGroups, which is out of range and so means that
  // nothing is selected. The 20 bytes cover words 0 to 4.
  if (operation != kOperationGet || m_SelectedJackGroup >= groups || size < 20) return STATUS_INVALID_PARAMETER;
  const ULONG group = m_SelectedJackGroup;
  NTSTATUS status = STATUS_INVALID_PARAMETER;
  if (m_SelectedJackEntry < JackEntryCount(group)) {
    const JackEntry& entry = m_JackGroups[group].Entries[m_SelectedJackEntry];
    words[0] = 0;
    words[1] = group;
    words[3] = entry.DetailMask;
    words[4] = entry.DetailMask;
    m_SelectedJackEntry = m_JackGroups[group].nEntries;
    status = STATUS_SUCCESS;
  }
  // Every read needs a new selection.
  m_SelectedJackGroup = m_nJackGroups;
  return status;
}

NTSTATUS CDeviceFamily::JackConnectorHandler(ULONG operation, PVOID data, ULONG size, PVOID family) {
  return static_cast<CDeviceFamily*>(family)->JackList(operation, static_cast<PULONG>(data), size, FALSE);
}

NTSTATUS CDeviceFamily::JackMaskHandler(ULONG operation, PVOID data, ULONG size, PVOID family) {
  return static_cast<CDeviceFamily*>(family)->JackList(operation, static_cast<PULONG>(data), size, TRUE);
}

NTSTATUS CDeviceFamily::JackSelectHandler(ULONG operation, PVOID data, ULONG size, PVOID family) {
  return static_cast<CDeviceFamily*>(family)->JackSelect(operation, static_cast<PULONG>(data), size);
}

// --- Power ---------------------------------------------------------------------------------

STDMETHODIMP CDeviceFamily::QueryPowerChangeState(POWER_STATE newStateQuery) {
  // D1 and D2 are refused here, although PowerChangeState handles them when they are set.
  const DEVICE_POWER_STATE state = newStateQuery.DeviceState;
  return (state == PowerDeviceD0 || state == PowerDeviceD3) ? STATUS_SUCCESS : STATUS_NOT_IMPLEMENTED;
}

// The timer resolution is requested once per stay in D0 and withdrawn only
// when this object holds a request, so the requests stay balanced from the
// first transition on (which starts from the unspecified state).
STDMETHODIMP_(void) CDeviceFamily::PowerChangeState(POWER_STATE newState) {
  const DEVICE_POWER_STATE state = newState.DeviceState;
  // A repeated notice of the same state does nothing. The initial PowerDeviceUnspecified differs
  // from D0, so the first D0 does the full work.
  if (state == m_PowerState) return;
  switch (state) {
    case PowerDeviceD0:
      // If the restore fails, no control is reset, but D0 is still recorded and the timer
      // resolution requested.
      if (NT_SUCCESS(RestoreRegisters())) ResetControls();
      m_PowerState = PowerDeviceD0;
      if (!m_bTimerResolutionHeld) {
        ExSetTimerResolution(kFamilyTimerResolution, TRUE);
        m_bTimerResolutionHeld = TRUE;
      }
      break;
    case PowerDeviceD1:
    case PowerDeviceD2:
    case PowerDeviceD3:
      m_PowerState = state;
      // A step between low states, say D2 to D3, finds no request held and only updates the state.
      if (m_bTimerResolutionHeld) {
        ExSetTimerResolution(0, FALSE);
        m_bTimerResolutionHeld = FALSE;
      }
      break;
    default:
      break;
  }
}

STDMETHODIMP CDeviceFamily::QueryDeviceCapabilities(struct _DEVICE_CAPABILITIES* capabilities) {
  if (!capabilities) return STATUS_SUCCESS;
  capabilities->WakeFromD0 = 0;
  capabilities->WakeFromD1 = 0;
  capabilities->WakeFromD2 = 0;
  capabilities->WakeFromD3 = 0;
  capabilities->SystemWake = PowerSystemUnspecified;
  capabilities->DeviceWake = PowerDeviceUnspecified;
  capabilities->DeviceState[PowerSystemWorking] = PowerDeviceD0;
  // Every state from S1 to shutdown maps to D3, which QueryPowerChangeState accepts, unlike D1 and
  // D2.
  for (int s = PowerSystemSleeping1; s <= PowerSystemShutdown; ++s) capabilities->DeviceState[s] = PowerDeviceD3;
  capabilities->UniqueID = 0;
  capabilities->Removable = 1;
  capabilities->SurpriseRemovalOK = 1;
  return STATUS_SUCCESS;
}
