// CDeviceFamily: the common base of the chip-family objects. It holds what
// every family describes (filter pairs, feature and topology switches,
// control nodes, the jack table, the capability word), answers the
// miniports' queries about it, and handles device power: on D0 the chip
// registers are restored and every control value is sent again.
#pragma once

#include "controlnode.h"
#include "featureswitch.h"
#include "usbdevice.h"

inline constexpr ULONG kFamilyListTag = MakeTag("HALB");
inline constexpr ULONG kMaxFilterPairs = 3;
inline constexpr ULONG kMaxJackGroups = 3;
inline constexpr ULONG kMaxJackEntries = 10;

// Jack-table identifiers of the control panel, served through callback effects.
inline constexpr ULONG kJackPropertyConnectors = 42;
inline constexpr ULONG kJackPropertyMasks = 43;
inline constexpr ULONG kJackPropertySelect = 44;

// FilterPairInfo.CapabilityBits
inline constexpr ULONG kPairRenders = 0x01;
inline constexpr ULONG kPairCaptures = 0x02;
inline constexpr ULONG kPairEchoCancelLoopback = 0x04;
inline constexpr ULONG kPairEchoCancel = 0x08;
inline constexpr ULONG kPairMicArray = 0x10;
inline constexpr ULONG kPairLoopback = 0x20;
inline constexpr ULONG kPairSpdifIn = 0x40;
// FilterPairInfo.ExtendedFunctionBits
inline constexpr ULONG kExtAc3Output = 0x01;
inline constexpr ULONG kExtStereoVirtualizer = 0x04;
// The headphone virtualiser and the Dolby downmix with its coefficient file.
inline constexpr ULONG kExtHeadphoneVirtualizer = 0x08;
// The speaker manager and the engine's downmix mode 1.
inline constexpr ULONG kExtSpeakerManager = 0x10;
inline constexpr ULONG kExtDtsOutput = 0x20;
inline constexpr ULONG kExtUpmix = 0x40;
// Capture and render rate bits.
inline constexpr ULONG kRate8000 = 0x01, kRate16000 = 0x04, kRate44100 = 0x10, kRate48000 = 0x20,
                       kRate96000 = 0x40, kRate192000 = 0x80;

struct FilterPairInfo {
  ULONG CapabilityBits;
  ULONG SpeakerMask;
  ULONG CaptureRateBits;
  ULONG RenderRateBits;
  ULONG ExtendedFunctionBits;
};
static_assert(sizeof(FilterPairInfo) == 20, "five words per filter pair");

// What GetControl answers: the node (no reference added) and its exposed flag.
struct FamilyControl {
  IAudioEffect* Effect;
  UCHAR Exposed;
};

struct JackEntry {
  ULONG Type;
  ULONG Mask;
  ULONG DetailMask;
  ULONG Connector;
};
struct JackGroup {
  ULONG Kind;
  ULONG nEntries;
  JackEntry Entries[kMaxJackEntries];
};

// IDeviceFamily and IDeviceFamilyInfo both have a NotifyStreams slot with
// different contracts; these two layers give each its own name below.
struct IDeviceFamilyBase : IDeviceFamily {
  STDMETHODIMP NotifyStreams(DEVICE_POWER_STATE state) override { return NotifyStreamObjects(state); }
  // The family's streams hear of the power state; base STATUS_NOT_IMPLEMENTED.
  STDMETHOD(NotifyStreamObjects)(DEVICE_POWER_STATE state) PURE;
};
struct IDeviceFamilyInfoBase : IDeviceFamilyInfo {
  STDMETHODIMP NotifyStreams(DEVICE_POWER_STATE state) override { return NotifyStreamsQuery(state); }
  STDMETHOD(NotifyStreamsQuery)(DEVICE_POWER_STATE state) PURE;
};

class CDeviceFamily : public IDeviceFamilyBase,
                      public IDeviceFamilyInfoBase,
                      public IAdapterPowerManagement,
                      public CUnknown {
 public:
  DECLARE_STD_UNKNOWN();
  CDeviceFamily(PUNKNOWN outer, ULONG poolTag);
  ~CDeviceFamily() override;

  // IDeviceFamily: what the base provides; families override the rest.
  STDMETHODIMP Init(PDEVICE_OBJECT deviceObject, PDeviceIds deviceIds) final;
  STDMETHODIMP OpenDmaChannel(DmaChannelRequest*, IVirtualDmaStream**) override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP_(VOID) ReservedOperation(ULONG) override {}
  STDMETHODIMP SetNonAudioMode(BOOLEAN, ULONG) override { return STATUS_SUCCESS; }
  STDMETHODIMP SetMuteLed(BOOLEAN) override { return STATUS_SUCCESS; }
  STDMETHODIMP DispatchIrp(PDEVICE_OBJECT, PIRP) override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP BuildControls() override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP RestoreRegisters() override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP CreateStreams() override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP NotifyStreamObjects(DEVICE_POWER_STATE) override { return STATUS_NOT_IMPLEMENTED; }

  // IDeviceFamilyInfo
  STDMETHODIMP ReservedQuery(ULONG, ULONG) override { return STATUS_SUCCESS; }
  STDMETHODIMP GetFilterPairCount(PULONG count) override;
  STDMETHODIMP RegisterJackProperties(ULONG pairIndex) override;
  STDMETHODIMP GetFilterPairInfo(ULONG pairIndex, FilterPairInfo* info) override;
  STDMETHODIMP_(UCHAR) IsFeatureEnabled(ULONG pairIndex, ULONG id) override;
  STDMETHODIMP_(UCHAR) IsTopologyFeatureEnabled(ULONG pairIndex, ULONG id) override;
  STDMETHODIMP GetControl(ULONG pairIndex, ULONG id, FamilyControl* control) override;
  STDMETHODIMP NotifyStreamsQuery(DEVICE_POWER_STATE state) override;
  // Type 0: the capability word; 10: apply a speaker configuration (the
  // argument points to its code); 14: the device's channel order (eight
  // words); 16: the render stream's channel limit (one word). Types a
  // family does not know: STATUS_NOT_IMPLEMENTED.
  STDMETHODIMP QueryDeviceValue(ULONG type, PVOID value) override;

  // IAdapterPowerManagement
  STDMETHODIMP_(void) PowerChangeState(POWER_STATE newState) override;
  STDMETHODIMP QueryPowerChangeState(POWER_STATE newStateQuery) override;
  STDMETHODIMP QueryDeviceCapabilities(struct _DEVICE_CAPABILITIES* capabilities) override;

  // The control-panel handlers of the jack table (operation 1 get, 2 set).
  static NTSTATUS JackConnectorHandler(ULONG operation, PVOID data, ULONG size, PVOID family);
  static NTSTATUS JackMaskHandler(ULONG operation, PVOID data, ULONG size, PVOID family);
  static NTSTATUS JackSelectHandler(ULONG operation, PVOID data, ULONG size, PVOID family);

  DEVICE_POWER_STATE PowerState() const { return m_PowerState; }
  ULONG Capability() const { return m_Capability; }

 protected:
  // For the families' BuildControls. Switches go to the head of their list;
  // controls are kept in the order they are added (the order Reset runs in),
  // and the list takes one reference on each.
  NTSTATUS AddFeatureSwitch(ULONG pairIndex, ULONG id, UCHAR enabledDefault, PCWSTR valueName);
  NTSTATUS AddTopologySwitch(ULONG pairIndex, ULONG id, UCHAR enabledDefault, PCWSTR valueName);
  NTSTATUS AddControl(ULONG pairIndex, CControlNode* node);
  CControlNode* FindControlById(ULONG pairIndex, ULONG id) const;
  // Reset of every control node of every pair in list order; the first failure ends it.
  NTSTATUS ResetControls();
  // The second filter pair, on the device's own endpoints: offered when the
  // installation allows more than one device ("MaximumDevice" above 1) and
  // the control panel's multi-streaming switch ("MultiStreaming") is on.
  // The pair plays and (on a device that captures) records stereo 16-bit
  // PCM at 44.1 and 48 kHz; it has no features or controls of its own.
  VOID OfferSecondPair(PDEVICE_OBJECT device, BOOLEAN captures);

  // The family's answers to QueryDeviceValue types 10 and 14: the status of
  // the register write it made, so a refused write is reported.
  virtual NTSTATUS ApplySpeakerConfiguration(ULONG) { return STATUS_NOT_IMPLEMENTED; }
  virtual NTSTATUS GetChannelOrder(PULONG) { return STATUS_NOT_IMPLEMENTED; }
  // Type 16 (kDeviceValueRenderChannels): what the render stream takes.
  virtual NTSTATUS GetRenderChannelLimit(PULONG) { return STATUS_NOT_IMPLEMENTED; }
  // Type 17 (kDeviceValueRenderFormat): the render stream's format check.
  virtual NTSTATUS CheckRenderFormat(const WAVEFORMATEX*) { return STATUS_NOT_IMPLEMENTED; }

  IAdapterCommon* m_pAdapter = nullptr;  // no reference: the adapter owns the family
  DEVICE_POWER_STATE m_PowerState = PowerDeviceUnspecified;
  ULONG m_nFilterPairs = 1;
  ULONG m_Capability = 0;
  FilterPairInfo m_PairInfo[kMaxFilterPairs] = {};
  ULONG m_nJackGroups = 0;
  JackGroup m_JackGroups[kMaxJackGroups] = {};
  ULONG m_SelectedJackEntry = 0;
  ULONG m_SelectedJackGroup = 0;
  UCHAR m_bNonAudio = 0;
  ULONG m_PoolTag;

 private:
  struct SwitchList {
    CFeatureSwitch* First;
  };
  struct ControlList {
    CControlNode* First;
    CControlNode* Last;
  };
  struct PairLists {
    SwitchList* Features;
    SwitchList* Topology;
    ControlList* Controls;
  };

  NTSTATUS AllocateLists();
  VOID FreeLists();
  static NTSTATUS PushSwitch(SwitchList* list, CFeatureSwitch* node);
  static UCHAR FindSwitch(const SwitchList* list, ULONG id);
  NTSTATUS JackList(ULONG operation, PULONG words, ULONG size, BOOLEAN masks);
  NTSTATUS JackSelect(ULONG operation, PULONG words, ULONG size);
  ULONG JackGroupCount() const { return m_nJackGroups < kMaxJackGroups ? m_nJackGroups : kMaxJackGroups; }
  ULONG JackEntryCount(ULONG group) const;

  PairLists m_Lists[kMaxFilterPairs] = {};
  IAudioEffect* m_pJackEffects[3] = {nullptr, nullptr, nullptr};  // ids 42, 44, 43
  BOOLEAN m_bTimerResolutionHeld = FALSE;
};

// The factory every family has: the zero-filled object from the pool with
// the family's tag (TFamily::kPoolTag), aggregated into `outer`, handed out
// as its non-delegating unknown with one reference.
template <class TFamily>
NTSTATUS CreateDeviceFamilyObject(PUNKNOWN* inner, PUNKNOWN outer) {
  if (!inner) return STATUS_INVALID_PARAMETER;
  *inner = nullptr;
  TFamily* family = new (NonPagedPool, TFamily::kPoolTag) TFamily(outer);
  if (!family) return STATUS_INSUFFICIENT_RESOURCES;
  *inner = family->NonDelegatingUnknown();
  (*inner)->AddRef();
  return STATUS_SUCCESS;
}
