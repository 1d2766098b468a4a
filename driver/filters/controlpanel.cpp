// The control-panel property set of "AA_Topology" and the paths that apply
// its values: the table, the checks every item shares, the forwarding to
// the effects registered by identifier, and the items that configure the
// device, the speakers and the output.
#include "controlpanel.h"

#include "adapterif.h"
#include "audioeffect.h"
#include "controlpanelstate.h"
#include "devicefamily.h"
#include "effectfactories.h"
#include "kernelhelpers.h"
#include "settings.h"

namespace cpanel {

constexpr ULONG kGet = KSPROPERTY_TYPE_GET;
constexpr ULONG kSet = KSPROPERTY_TYPE_SET;
constexpr ULONG kBoth = kGet | kSet;

// Who answers an item.
enum Server : UCHAR {
  ServeDeviceInfo,
  ServeSpdif,
  ServeForward,
  ServeSpeakerConfig,
  ServeSpeakerCheck,
  // Reaches SelectThenGet first, which passes on to ControlPanelSoundSetting what it does not
  // settle itself.
  ServeSoundSetting,
  ServeInterfaceVersion,
  ServePanelOptions,
  ServeMultiStreaming,
  ServeOutputOptions,
  ServeUserValue,
  ServeVirtualMixer,
  ServeVersion,
  ServeChannelMask,
  ServeOutputRate,
};

// One item: its verbs, the smallest value a get and a set accept, and its
// server. The forwarded items carry the smallest record their effects take,
// so that no effect is handed less than it reads.
struct Rule {
  ULONG Id;
  ULONG Verbs;
  // Both minimums are checked by the property handler before a server runs, so servers read and
  // write up to them without checking again. A 0 admits any length, but the value pointer must
  // still be present.
  ULONG MinGet;
  ULONG MinSet;
  Server By;
};

// In the order the set's table lists them. Id 44 takes a set (the jack
// selection) before its get, so it carries both verbs.
constexpr Rule kRules[] = {
    {2, kBoth, 12, 12, ServeSpdif},
    {3, kBoth, 40, 4, ServeForward},
    {4, kBoth, 12, 12, ServeSpeakerConfig},
    {5, kBoth, 8, 8, ServeSoundSetting},
    {1, kGet, 12, 12, ServeDeviceInfo},
    {6, kSet, 12, 12, ServeSpeakerCheck},
    {10, kBoth, 20, 20, ServeSoundSetting},
    {9, kBoth, 8, 8, ServeSoundSetting},
    {11, kGet, 8, 8, ServeInterfaceVersion},
    {12, kGet, 12, 12, ServePanelOptions},
    {17, kGet, 24, 24, ServeSoundSetting},
    {16, kBoth, 8, 8, ServeSoundSetting},
    {24, kBoth, 8, 8, ServeForward},
    {29, kBoth, 20, 20, ServeSoundSetting},
    {30, kBoth, 8, 8, ServeSoundSetting},
    {31, kBoth, 8, 8, ServeSoundSetting},
    {32, kBoth, 20, 20, ServeSoundSetting},
    {33, kBoth, 40, 40, ServeSoundSetting},
    {34, kBoth, 4, 4, ServeMultiStreaming},
    {35, kBoth, 6, 6, ServeOutputOptions},
    {37, kBoth, 260, 260, ServeUserValue},
    {45, kGet, 0, 0, ServeForward},
    {44, kBoth, 20, 12, ServeForward},
    {42, kGet, 4, 4, ServeForward},
    {43, kBoth, 4, 4, ServeForward},
    {40, kBoth, 0, 0, ServeForward},
    {41, kBoth, 0, 0, ServeForward},
    {38, kBoth, 16, 16, ServeForward},
    {36, kBoth, 16, 16, ServeForward},
    {47, kBoth, 528, 528, ServeVirtualMixer},
    {48, kBoth, 68, 68, ServeVersion},
    {100, kBoth, 40, 40, ServeForward},
    {102, kBoth, 12, 12, ServeSoundSetting},
    {101, kBoth, 8, 8, ServeSoundSetting},
    {104, kGet, 4, 4, ServeChannelMask},
    {105, kBoth, 8, 8, ServeOutputRate},
    {106, kBoth, 260, 260, ServeUserValue},
};
constexpr ULONG kRuleCount = sizeof(kRules) / sizeof(kRules[0]);
// kItems below is written out index by index, so a new rule needs its own Item entry as well as a
// new count here. Without the entry the table would end in an empty item.
static_assert(kRuleCount == 37, "the set has 37 items");

// Takes identifier and verbs from the rule, so that the published table and the checks cannot
// disagree. Every item shares one handler.
constexpr PCPROPERTY_ITEM Item(ULONG index) {
  return {&KSPROPSETID_ControlPanel, kRules[index].Id, kRules[index].Verbs, ControlPanelPropertyHandler};
}
constexpr PCPROPERTY_ITEM kItems[kRuleCount] = {
    Item(0),  Item(1),  Item(2),  Item(3),  Item(4),  Item(5),  Item(6),  Item(7),  Item(8),  Item(9),
    Item(10), Item(11), Item(12), Item(13), Item(14), Item(15), Item(16), Item(17), Item(18), Item(19),
    Item(20), Item(21), Item(22), Item(23), Item(24), Item(25), Item(26), Item(27), Item(28), Item(29),
    Item(30), Item(31), Item(32), Item(33), Item(34), Item(35), Item(36),
};

// Searches by set and identifier instead of relying on the item's place in the table. A null
// result makes the handler refuse the request.
const Rule* FindRule(const PCPROPERTY_ITEM* item) {
  if (!item || !item->Set || !IsEqualGUIDAligned(*item->Set, KSPROPSETID_ControlPanel)) return nullptr;
  for (const Rule& rule : kRules) {
    if (rule.Id == item->Id) return &rule;
  }
  return nullptr;
}

constexpr ULONG kDeviceValueHeadphoneRear = 9;

// The configurations the panel may offer (id 6).
struct SpeakerCheckRow {
  // Compared with the low 16 bits of the SpeakerConfig that was sent.
  ULONG Config;
  ULONG Features[3];  // 0 ends the list
  ULONG EarphoneBit;  // kAlways, kNever or the "EarphonePlusMask" bit HeadphonesAsRear needs
  UCHAR RefusedBy;    // the bit of the mode's mask that refuses the configuration
};
constexpr ULONG kAlways = 0;
// All bits set would pass a mask test against any nonzero mask, so SpeakerCheck compares with this
// value before it looks at the mask.
constexpr ULONG kNever = 0xFFFFFFFF;
// Configuration 6, for instance, needs kFeatureCenterLfe, allows HeadphonesAsRear only if
// m_EarphonePlusMask has 0x04, and is refused if the mask of listener mode 0 or 1 has 0x08.
constexpr SpeakerCheckRow kSpeakerChecks[] = {
    {1, {0, 0, 0}, kAlways, 0x01},
    {3, {kFeatureSurround, 0, 0}, 0x01, 0x04},
    {5, {kFeatureSurround, 0, 0}, 0x01, 0x04},
    {4, {0, 0, 0}, kAlways, 0x02},
    {6, {kFeatureCenterLfe, 0, 0}, 0x04, 0x08},
    {7, {kFeatureSurround, kFeatureCenterLfe, kFeatureBack}, 0x08, 0x40},
    {19, {kFeatureCenterLfe, 0, 0}, 0x02, 0x20},
    {20, {kFeatureCenterLfe, 0, 0}, kNever, 0x10},
};

// Version texts (id 48): a fixed text or a field of the engine's library
// version record, and the capability bit the text needs (0: none).
struct VersionRow {
  ULONG Selector;
  PCSTR Text;
  ULONG EngineField;  // offset in the engine's record when Text is null
  ULONG Capability;
};
// The engine fields are 12 bytes each, at offsets 80, 92, 104 and 116, so the last ends at 128,
// the size of the record buffer in Version. A field further on would need a larger buffer there.
constexpr VersionRow kVersions[] = {
    {1, "5.12.01.1701 (Lib v75)", 0, 0}, {2, nullptr, 80, 0x08},  {3, nullptr, 92, 0x04},
    {4, "1.0.2", 0, 0x01},                {5, nullptr, 104, 0x02}, {7, nullptr, 116, 0x40},
    {8, "1.00.22", 0, 0x20},              {9, "KT540.SYS", 0, 0},
};
// With the 4-byte selector before it, the answer is 68 bytes, the minimum kRules sets for id 48.
constexpr ULONG kVersionTextBytes = 64;
constexpr ULONG kEngineVersionFieldBytes = 12;

// "User_", 250 characters and the terminator make 256, which also fits the 256-character wide
// buffers in UserValue.
constexpr ULONG kUserNameLimit = 250;
// The value follows the 256-byte name area, so a whole record is 260 bytes, the minimum for ids 37
// and 106.
constexpr ULONG kUserValueOffset = 256;
constexpr ULONG kVirtualMixerCommandBytes = 528;
constexpr ULONG kVirtualMixerSelect = 2;

// Copies the bytes instead of casting the pointer, so the source need not be aligned.
ULONG ReadDword(const UCHAR* bytes) {
  ULONG value;
  RtlCopyMemory(&value, bytes, sizeof(value));
  return value;
}
VOID WriteDword(UCHAR* bytes, ULONG value) { RtlCopyMemory(bytes, &value, sizeof(value)); }

}  // namespace cpanel

// The item servers, over the miniport's control-panel record.
class CControlPanel {
 public:
  static NTSTATUS Serve(const cpanel::Rule& rule, const ControlPanelCall& call);

 private:
  static NTSTATUS DeviceInfo(const ControlPanelCall& call);
  static NTSTATUS Spdif(const ControlPanelCall& call);
  static NTSTATUS Forward(const ControlPanelCall& call);
  static NTSTATUS SpeakerConfig(const ControlPanelCall& call);
  static NTSTATUS SpeakerCheck(const ControlPanelCall& call);
  static NTSTATUS SelectThenGet(const ControlPanelCall& call);
  static NTSTATUS PanelOptions(const ControlPanelCall& call);
  static NTSTATUS MultiStreaming(const ControlPanelCall& call);
  static NTSTATUS OutputOptions(const ControlPanelCall& call);
  static NTSTATUS UserValue(const ControlPanelCall& call);
  static NTSTATUS VirtualMixer(const ControlPanelCall& call);
  static NTSTATUS Version(const ControlPanelCall& call);
  static NTSTATUS OutputRate(const ControlPanelCall& call);

  // The value starts as the default and the status is ignored, so the default stands unless the
  // read stores something.
  static ULONG ReadSetting(IControlPanelOwner* m, PCWSTR name, ULONG defaultValue) {
    ULONG value = defaultValue;
    ReadWriteSetting(m->DeviceObject(), SETTING_OPERATION_READ, &value, sizeof(value), name);
    return value;
  }
  // Settings writes are not checked: a failed write leaves the running
  // value applied.
  static VOID WriteSetting(IControlPanelOwner* m, PCWSTR name, ULONG value) {
    ReadWriteSetting(m->DeviceObject(), SETTING_OPERATION_WRITE, &value, sizeof(value), name);
  }
  // Without family information a feature counts as absent, so what depends on it is refused.
  static BOOLEAN Feature(IControlPanelOwner* m, ULONG id) {
    return m->FamilyInfo() && m->FamilyInfo()->IsFeatureEnabled(m->PairIndex(), id);
  }
};

// Expects the configuration lock to be held and the verb and minimum size to be checked, as
// ControlPanelPropertyHandler does. A server sets the value size to what it answered; small fixed
// answers are written right here.
NTSTATUS CControlPanel::Serve(const cpanel::Rule& rule, const ControlPanelCall& call) {
  using namespace cpanel;
  IControlPanelOwner* m = call.Miniport;
  ControlPanelState& p = m->PanelState();
  const BOOLEAN get = call.Verb == kGet;
  switch (rule.By) {
    case ServeDeviceInfo: return DeviceInfo(call);
    case ServeSpdif: return Spdif(call);
    case ServeForward: return Forward(call);
    case ServeSpeakerConfig: return SpeakerConfig(call);
    case ServeSpeakerCheck: return SpeakerCheck(call);
    case ServeSoundSetting: return SelectThenGet(call);
    case ServeInterfaceVersion:
      WriteDword(call.Value, 6);
      WriteDword(call.Value + 4, 9);
      *call.ValueSize = 8;
      return STATUS_SUCCESS;
    case ServePanelOptions: return PanelOptions(call);
    case ServeMultiStreaming: return MultiStreaming(call);
    case ServeOutputOptions: return OutputOptions(call);
    case ServeUserValue: return UserValue(call);
    case ServeVirtualMixer: return VirtualMixer(call);
    case ServeVersion: return Version(call);
    case ServeChannelMask:
      if (!get) return STATUS_INVALID_PARAMETER;
      WriteDword(call.Value, p.m_ChannelMask);
      *call.ValueSize = 4;
      return STATUS_SUCCESS;
    case ServeOutputRate: return OutputRate(call);
  }
  return STATUS_INVALID_PARAMETER;
}

NTSTATUS CControlPanel::DeviceInfo(const ControlPanelCall& call) {
  using namespace cpanel;
  IAdapterCommon* adapter = call.Miniport->Adapter();
  if (!adapter) return STATUS_UNSUCCESSFUL;
  // Filled locally and copied only on success, so a failed query leaves the caller's value
  // untouched.
  ULONG info[3] = {};
  const NTSTATUS status = adapter->GetDeviceInfo(info);
  if (!NT_SUCCESS(status)) return status;
  RtlCopyMemory(call.Value, info, sizeof(info));
  *call.ValueSize = sizeof(info);
  return STATUS_SUCCESS;
}

NTSTATUS CControlPanel::Spdif(const ControlPanelCall& call) {
  using namespace cpanel;
  IControlPanelOwner* m = call.Miniport;
  ControlPanelState& p = m->PanelState();
  // Without the feature neither verb is served.
  if (!Feature(m, kFeatureSpdifOut)) return STATUS_INVALID_PARAMETER;
  if (call.Verb == kSet) {
    // A PCM mode at a rate the device does not play would stop every
    // stream; the panel is told so here. A lacking encoder is not refused:
    // its mode plays PCM.
    const UCHAR mode = call.Value[0];
    const UCHAR pcmRates = kSpdifPcm48k | kSpdifPcm44k | kSpdifPcm96k | kSpdifPcm192k;
    // Byte 1 of the stored record marks what is lacking, in the same bits as the mode:
    // kSpdifPcm96k is refused if that bit is also set there. A mode with no PCM bit goes straight
    // on to SetSpdifOutput.
    if ((mode & pcmRates) && (mode & p.m_Spdif[1])) return STATUS_NOT_SUPPORTED;
    return m->SetSpdifOutput(call.Value, FALSE);
  }
  RtlCopyMemory(call.Value, p.m_Spdif, sizeof(p.m_Spdif));
  *call.ValueSize = sizeof(p.m_Spdif);
  return STATUS_SUCCESS;
}

NTSTATUS CControlPanel::Forward(const ControlPanelCall& call) {
  using namespace cpanel;
  IAudioEffect* effect = nullptr;
  // The first entry with the identifier wins. An item whose effect is not registered is refused as
  // an invalid parameter.
  for (ControlEntry* entry = call.Miniport->PanelState().m_pControls; entry; entry = entry->Next) {
    if (entry->Id == static_cast<LONG>(call.Id)) {
      effect = entry->Effect;
      break;
    }
  }
  if (!effect) return STATUS_INVALID_PARAMETER;
  // The record's layout and persistence are the effect's; it sees the
  // value's true length.
  if (call.Verb == kSet) return effect->SetParameters(call.Value, *call.ValueSize);
  // The size is passed in but no written length comes back, so a successful get reports the
  // caller's whole buffer size.
  const NTSTATUS status = effect->GetParameters(call.Value, *call.ValueSize);
  if (!NT_SUCCESS(status)) *call.ValueSize = 0;
  return status;
}

NTSTATUS CControlPanel::SpeakerConfig(const ControlPanelCall& call) {
  using namespace cpanel;
  IControlPanelOwner* m = call.Miniport;
  ControlPanelState& p = m->PanelState();
  SpeakerConfigRecord current;
  // Both verbs start from the record in force: operation 1 fetches it, and operation 2 below hands
  // over the new one.
  m->AccessSpeakerConfig(1, &current);
  if (call.Verb == kGet) {
    SpeakerConfigRecord answer = current;
    // 255 tells the panel that the item is hidden; otherwise the value is reduced to 0 or 1.
    answer.CenterBassXchg = p.m_bHideCenterBass ? 255 : (current.CenterBassXchg ? 1 : 0);
    // The front and rear exchange is not offered to the panel.
    answer.FrontRearXchg = 255;
    // Bass enhancement has no stored value of its own here: the panel
    // reads whether it is on from "BassEnhancement", read at start.
    answer.Spare = p.m_bHideBassEnhance ? 255 : (m->SoundSettings().m_BassEnhancement ? 1 : 0);
    RtlCopyMemory(call.Value, &answer, sizeof(answer));
    *call.ValueSize = sizeof(answer);
    return STATUS_SUCCESS;
  }
  SpeakerConfigRecord sent;
  RtlCopyMemory(&sent, call.Value, sizeof(sent));
  // Starting from the current record keeps the fields the panel does not own. FrontRearXchg is
  // answered as 255, so taking it from a panel that sends back what it read would store that
  // marker.
  SpeakerConfigRecord next = current;
  next.ListenerMode = sent.ListenerMode;
  next.SpeakerConfig = sent.SpeakerConfig;
  next.HeadphonesAsRear = sent.HeadphonesAsRear;
  // The marker 255 would count as on, so a hidden item keeps its present value.
  if (!p.m_bHideCenterBass) next.CenterBassXchg = sent.CenterBassXchg != 0;
  // Byte 10 (bass enhancement) is taken as a boolean and not stored.
  return m->AccessSpeakerConfig(2, &next);
}

// Only tests whether a configuration may be offered and changes nothing. Success means that the
// features, the headphone use and the listener mode all permit it.
NTSTATUS CControlPanel::SpeakerCheck(const ControlPanelCall& call) {
  using namespace cpanel;
  IControlPanelOwner* m = call.Miniport;
  ControlPanelState& p = m->PanelState();
  SpeakerConfigRecord sent;
  RtlCopyMemory(&sent, call.Value, sizeof(sent));
  const ULONG config = static_cast<ULONG>(sent.SpeakerConfig) & 0xFFFF;
  const SpeakerCheckRow* row = nullptr;
  for (const SpeakerCheckRow& candidate : kSpeakerChecks) {
    // The loop needs no break, as each configuration appears once in the table.
    if (candidate.Config == config) row = &candidate;
  }
  if (!row) return STATUS_INVALID_PARAMETER;
  for (ULONG feature : row->Features) {
    // Every listed feature is required: configuration 7 needs surround, centre/LFE and back
    // together. Zero entries are skipped.
    if (feature && !Feature(m, feature)) return STATUS_INVALID_PARAMETER;
  }
  if (sent.HeadphonesAsRear) {
    if (row->EarphoneBit == kNever) return STATUS_INVALID_PARAMETER;
    if (row->EarphoneBit != kAlways && !(p.m_EarphonePlusMask & row->EarphoneBit)) return STATUS_INVALID_PARAMETER;
  }
  const LONG mode = sent.ListenerMode;
  // Only modes 0 and 1 have a mask; another mode is not restricted here. In mode 1, configuration
  // 20 is refused if m_DisablePexaSpk has 0x10.
  if (mode == 0 || mode == 1) {
    const UCHAR mask = mode == 1 ? p.m_DisablePexaSpk : p.m_DisableCommSpk;
    if (mask & row->RefusedBy) return STATUS_INVALID_PARAMETER;
  }
  return STATUS_SUCCESS;
}

// Handles the two-step read. For id 9, a set with selector 0x80000003 is only stored; the next get
// turns it into 3, copies the record to the caller's buffer and lets ControlPanelSoundSetting
// answer it. A second get without a new selection is refused.
NTSTATUS CControlPanel::SelectThenGet(const ControlPanelCall& call) {
  using namespace cpanel;
  IControlPanelOwner* m = call.Miniport;
  ControlPanelState& p = m->PanelState();
  // A get carries no input: ids 9, 10, 16 and 102 take a set with bit 31
  // of the selector word as the request the next get answers, once.
  PLONG stored = nullptr;
  ULONG bytes = 0;
  ULONG selectorWord = 0;
  switch (call.Id) {
    case 9:
      stored = p.m_EqSelect;
      bytes = sizeof(p.m_EqSelect);
      break;
    case 10:
      stored = p.m_VSpeakerSelect;
      bytes = sizeof(p.m_VSpeakerSelect);
      break;
    case 16:
      stored = p.m_KaraokeSelect;
      bytes = sizeof(p.m_KaraokeSelect);
      break;
    case 102:
      stored = p.m_ChannelEqSelect;
      bytes = sizeof(p.m_ChannelEqSelect);
      // Id 102 carries its selector in the second dword, at byte 4; the other three use the first.
      selectorWord = 1;
      break;
    default: return ControlPanelSoundSetting(call);
  }
  const ULONG selectBit = 0x80000000u;
  if (call.Verb == kSet) {
    // Without bit 31 the set is a real change, not a selection, and is applied at once.
    if (!(ReadDword(call.Value + selectorWord * 4) & selectBit)) return ControlPanelSoundSetting(call);
    RtlCopyMemory(stored, call.Value, bytes);
    return STATUS_SUCCESS;
  }
  if (static_cast<ULONG>(stored[selectorWord]) & selectBit) {
    // Cleared before the copy, so that the sound setting sees the bare selector and the request is
    // used up, even if the call below fails.
    stored[selectorWord] = static_cast<LONG>(static_cast<ULONG>(stored[selectorWord]) & ~selectBit);
    RtlCopyMemory(call.Value, stored, bytes);
  } else if (call.Id != 16) {
    // Nothing was selected, so there is nothing to answer. Id 16 goes on instead, with the
    // caller's buffer as it came.
    return STATUS_INVALID_PARAMETER;
  }
  return ControlPanelSoundSetting(call);
}

NTSTATUS CControlPanel::PanelOptions(const ControlPanelCall& call) {
  using namespace cpanel;
  IControlPanelOwner* m = call.Miniport;
  // The caller's second dword supplies the remaining flag bits; only the lowest two are replaced.
  // An incoming 0x10 with "DisableCPL" on and "DisableAdvanced" off becomes 0x11.
  ULONG flags = ReadDword(call.Value + 4);
  flags = ReadSetting(m, u"DisableCPL", 0) ? (flags | 0x01) : (flags & ~0x01u);
  flags = ReadSetting(m, u"DisableAdvanced", 0) ? (flags | 0x02) : (flags & ~0x02u);
  WriteDword(call.Value, ReadSetting(m, u"OemLogo", 0));
  WriteDword(call.Value + 4, flags);
  WriteDword(call.Value + 8, 0);
  *call.ValueSize = 12;
  return STATUS_SUCCESS;
}

NTSTATUS CControlPanel::MultiStreaming(const ControlPanelCall& call) {
  using namespace cpanel;
  IControlPanelOwner* m = call.Miniport;
  // The setting defaults to 1, so both verbs are refused unless it has been raised.
  if (ReadSetting(m, u"MaximumDevice", 1) <= 1) return STATUS_INVALID_PARAMETER;
  if (call.Verb == kSet) {
    // Only the setting is written here. The get below does not read it but reports whether more
    // than one filter pair exists.
    WriteSetting(m, u"MultiStreaming", ReadDword(call.Value) ? 1 : 0);
    return STATUS_SUCCESS;
  }
  WriteDword(call.Value, 0);
  // One pair is assumed when there is no family information, which answers 0.
  ULONG pairs = 1;
  if (m->FamilyInfo()) m->FamilyInfo()->GetFilterPairCount(&pairs);
  WriteDword(call.Value, pairs > 1 ? 1 : 0);
  *call.ValueSize = 4;
  return STATUS_SUCCESS;
}

NTSTATUS CControlPanel::OutputOptions(const ControlPanelCall& call) {
  using namespace cpanel;
  IControlPanelOwner* m = call.Miniport;
  ControlPanelState& p = m->PanelState();
  UCHAR* v = call.Value;
  if (call.Verb == kGet) {
    v[0] = p.m_bHideLRExchange ? 255 : static_cast<UCHAR>(p.m_HeadphoneLRXchg);
    v[1] = static_cast<UCHAR>(p.m_Dual2D);
    v[2] = static_cast<UCHAR>(p.m_MuteSubwoofer);
    v[3] = static_cast<UCHAR>(p.m_HeadphoneMuteRear);
    v[4] = p.m_bHideSideRearExchange ? 255 : static_cast<UCHAR>(p.m_SideRearXchg);
    v[5] = 0;
    *call.ValueSize = 6;
    return STATUS_SUCCESS;
  }
  // Five bytes are compared, the sixth is ignored. A hidden exchange that comes back as 255
  // differs from its stored 0 and so counts as a change, but 0 is stored for it again.
  const BOOLEAN changed = v[0] != p.m_HeadphoneLRXchg || v[1] != p.m_Dual2D || v[2] != p.m_MuteSubwoofer ||
                          v[3] != p.m_HeadphoneMuteRear || v[4] != p.m_SideRearXchg;
  if (changed) {
    p.m_Dual2D = v[1];
    p.m_MuteSubwoofer = v[2];
    p.m_HeadphoneMuteRear = v[3];
    p.m_HeadphoneLRXchg = p.m_bHideLRExchange ? 0 : v[0];
    p.m_SideRearXchg = p.m_bHideSideRearExchange ? 0 : v[4];
    WriteSetting(m, u"Dual2D", static_cast<ULONG>(p.m_Dual2D));
    WriteSetting(m, u"MuteSubwoofer", static_cast<ULONG>(p.m_MuteSubwoofer));
    WriteSetting(m, u"HeadphoneLRXchg", static_cast<ULONG>(p.m_HeadphoneLRXchg));
    WriteSetting(m, u"SideRearXchg", static_cast<ULONG>(p.m_SideRearXchg));
    WriteSetting(m, u"HeadphoneMuteRear", static_cast<ULONG>(p.m_HeadphoneMuteRear));
    // The engine gets its new values before the output format is applied. Without an engine the
    // values are still kept and saved.
    if (m->SoundEngine()) {
      m->SoundEngine()->SetDual2D(static_cast<ULONG>(p.m_Dual2D));
      m->SoundEngine()->SetMuteSubwoofer(static_cast<ULONG>(p.m_MuteSubwoofer));
      m->ApplyOutputFormat();
    }
  }
  // Here the query carries data in: the buffer holds a 2 and the mute flag. It is made on a set
  // even when nothing changed, and its result does not affect the status.
  UCHAR headphoneRear[2] = {2, static_cast<UCHAR>(p.m_HeadphoneMuteRear)};
  if (m->FamilyInfo()) m->FamilyInfo()->QueryDeviceValue(kDeviceValueHeadphoneRear, headphoneRear);
  return STATUS_SUCCESS;
}

// A set leaves a name, and a get reads the setting of that name. Ids 37 and 106 keep separate
// names, so selecting one to write does not disturb the one to read.
NTSTATUS CControlPanel::UserValue(const ControlPanelCall& call) {
  using namespace cpanel;
  IControlPanelOwner* m = call.Miniport;
  ControlPanelState& p = m->PanelState();
  PCHAR name = call.Id == 37 ? p.m_UserReadName : p.m_UserWriteName;
  if (call.Verb == kSet) {
    // The name must end inside its 250 characters: the buffer holds
    // "User_", the name and the terminator, and nothing beyond.
    const PCSTR sent = reinterpret_cast<PCSTR>(call.Value);
    ULONG length = 0;
    while (length <= kUserNameLimit && sent[length]) ++length;
    // The scan stops after 251 characters at the latest, so it stays inside the 256-byte name area
    // even if no terminator was sent.
    if (length > kUserNameLimit) return STATUS_INVALID_PARAMETER;
    RtlCopyMemory(name, "User_", 5);
    RtlCopyMemory(name + 5, sent, length);
    name[5 + length] = 0;
    const ULONG value = ReadDword(call.Value + kUserValueOffset);
    // Id 37 only selects a name. Id 106 also writes the value, unless it is 0xFFFFFFFF, which
    // selects the name without writing.
    if (call.Id == 106 && value != 0xFFFFFFFFu) {
      WCHAR wide[256];
      if (NT_SUCCESS(AnsiToWide(name, wide, sizeof(wide)))) {
        ULONG data = value;
        ReadWriteSetting(m->DeviceObject(), SETTING_OPERATION_WRITE, &data, sizeof(data), wide);
      }
    }
    // Succeeds once the name is stored; a failed conversion or write is not reported.
    return STATUS_SUCCESS;
  }
  *call.ValueSize = 0;
  WCHAR wide[256];
  NTSTATUS status = AnsiToWide(name, wide, sizeof(wide));
  if (!NT_SUCCESS(status)) return status;
  ULONG data = 0;
  status = ReadWriteSetting(m->DeviceObject(), SETTING_OPERATION_READ, &data, sizeof(data), wide);
  if (NT_SUCCESS(status)) {
    // Only the value is filled in; the 256 bytes before it keep what the caller's buffer held.
    WriteDword(call.Value + kUserValueOffset, data);
    *call.ValueSize = kUserValueOffset + 4;
  }
  return status;
}

// Command 2 is stored and waits for a get, while other commands go directly to the chosen
// instance's effect. A get is answered from the stored command.
NTSTATUS CControlPanel::VirtualMixer(const ControlPanelCall& call) {
  using namespace cpanel;
  IControlPanelOwner* m = call.Miniport;
  ControlPanelState& p = m->PanelState();
  // Checks the instance in the caller's buffer for both verbs, so a get must carry a valid one
  // too, although the stored command decides which instance answers.
  if (ReadDword(call.Value + 4) >= kVirtualMixerInstances) return STATUS_INVALID_PARAMETER;
  if (call.Verb == kSet) {
    if (ReadDword(call.Value) == kVirtualMixerSelect) {
      RtlCopyMemory(p.m_VirtualMixerCmd, call.Value, kVirtualMixerCommandBytes);
      return STATUS_SUCCESS;
    }
    IAudioEffect* effect = m->VirtualMixer(ReadDword(call.Value + 4));
    if (!effect) return STATUS_INVALID_PARAMETER;
    return effect->SetParameters(call.Value, kVirtualMixerCommandBytes);
  }
  // The index comes from the stored command, not from the buffer checked above, so it needs its
  // own range check.
  const ULONG index = ReadDword(p.m_VirtualMixerCmd + 4);
  IAudioEffect* effect = index < kVirtualMixerInstances ? m->VirtualMixer(index) : nullptr;
  if (!effect) return STATUS_INVALID_PARAMETER;
  // The stored command is both the request and the place for the answer, so a later get without a
  // new selection starts from what the effect left there.
  const NTSTATUS status = effect->GetParameters(p.m_VirtualMixerCmd, kVirtualMixerCommandBytes);
  if (!NT_SUCCESS(status)) return status;
  RtlCopyMemory(call.Value, p.m_VirtualMixerCmd, kVirtualMixerCommandBytes);
  *call.ValueSize = kVirtualMixerCommandBytes;
  return STATUS_SUCCESS;
}

NTSTATUS CControlPanel::Version(const ControlPanelCall& call) {
  using namespace cpanel;
  IControlPanelOwner* m = call.Miniport;
  ControlPanelState& p = m->PanelState();
  *call.ValueSize = 0;
  if (call.Verb == kSet) {
    // Any selector is accepted here; an unknown one, such as 6, is refused by the get.
    p.m_VersionSelect = ReadDword(call.Value);
    return STATUS_SUCCESS;
  }
  const VersionRow* row = nullptr;
  for (const VersionRow& candidate : kVersions) {
    if (candidate.Selector == p.m_VersionSelect) row = &candidate;
  }
  if (!row) return STATUS_INVALID_PARAMETER;
  // Selector 2, for example, is answered only if the pair has bit 0x08. A capability of 0 skips
  // the test.
  if (row->Capability && !(m->PairInfo().ExtendedFunctionBits & row->Capability)) return STATUS_UNSUCCESSFUL;
  UCHAR* text = call.Value + 4;
  // Clearing the whole area supplies the terminator and keeps old buffer bytes out of the answer.
  RtlZeroMemory(text, kVersionTextBytes);
  if (row->Text) {
    ULONG length = 0;
    while (row->Text[length]) ++length;
    // The length is not limited here, so a fixed text in kVersions must stay under 64 characters
    // to keep its terminator. The longest now has 22.
    RtlCopyMemory(text, row->Text, length);
  } else {
    UCHAR record[128];
    // The whole record is fetched locally, and only the 12 bytes of the chosen field are passed
    // on.
    if (!m->SoundEngine() || FAILED(m->SoundEngine()->GetLibraryVersion(record))) return STATUS_UNSUCCESSFUL;
    // The field need not end in a terminator; the text area keeps one behind it.
    RtlCopyMemory(text, record + row->EngineField, kEngineVersionFieldBytes);
  }
  WriteDword(call.Value, p.m_VersionSelect);
  *call.ValueSize = 4 + kVersionTextBytes;
  return STATUS_SUCCESS;
}

NTSTATUS CControlPanel::OutputRate(const ControlPanelCall& call) {
  using namespace cpanel;
  IControlPanelOwner* m = call.Miniport;
  ControlPanelState& p = m->PanelState();
  if (call.Verb == kGet) {
    WriteDword(call.Value, p.m_OutputRate);
    WriteDword(call.Value + 4, p.m_OutputRateExtra);
    *call.ValueSize = 8;
    return STATUS_SUCCESS;
  }
  const ULONG rate = ReadDword(call.Value);
  if (rate != 44100 && rate != 48000 && rate != 96000 && rate != 192000) return STATUS_INVALID_PARAMETER;
  // Stored whatever the device renders: the output format plays a rate it
  // lacks at one it has.
  p.m_OutputRate = rate;
  // Kept only in the panel state; the setting written next holds the rate alone.
  p.m_OutputRateExtra = ReadDword(call.Value + 4);
  WriteSetting(m, u"OutputFormat", rate);
  // A digital output mode fixes its own rate; the new one waits for PCM.
  if (p.m_Spdif[0] == kSpdifOff) m->ApplyOutputFormat();
  return STATUS_SUCCESS;
}

// --- The table and the shared checks --------------------------------------------------------

const PCAUTOMATION_TABLE g_ControlPanelAutomationTable = {
    sizeof(PCPROPERTY_ITEM), cpanel::kRuleCount, cpanel::kItems, 0, 0, nullptr, 0, 0, nullptr, 0};

// Makes the shared checks before a server sees the request: known item, permitted verb, a target
// and a large enough value. The servers depend on these and do not repeat them.
NTSTATUS ControlPanelPropertyHandler(PPCPROPERTY_REQUEST request) {
  using namespace cpanel;
  if (!request) return STATUS_INVALID_PARAMETER;
  const Rule* rule = FindRule(request->PropertyItem);
  const ULONG verb = request->Verb;
  const BOOLEAN get = verb == kGet;
  // A refused get answers no data.
  const ULONG size = request->ValueSize;
  // The incoming size was saved first, so clearing the field makes each early return of a get
  // report no data without losing the length to check.
  if (get) request->ValueSize = 0;
  if (!rule || !request->MajorTarget || (verb != kGet && verb != kSet) || !(rule->Verbs & verb)) {
    return STATUS_INVALID_PARAMETER;
  }
  // The two verbs can have different minimums: id 3 needs 40 bytes for a get but only 4 for a set.
  if (!request->Value || size < (get ? rule->MinGet : rule->MinSet)) return STATUS_INVALID_PARAMETER;
  // The request reaches the miniport through its topology interface.
  IControlPanelOwner* miniport = ControlPanelOwnerOf(request->MajorTarget);
  // Servers work on this local copy, which goes back to the request only after the status is
  // known.
  ULONG valueSize = size;
  const ControlPanelCall call = {miniport, miniport, rule->Id, verb, static_cast<PUCHAR>(request->Value), &valueSize};
  // Requests are serialised with each other and with engine configuration,
  // and keep the tick's data path out of the objects they change.
  miniport->ConfigurationLock()->LockConfiguration();
  // The result is held until the lock is given back, so refusals inside a server also pass through
  // the unlock. The lock may nest, so a server may call a path that takes it again on this thread.
  const NTSTATUS status = CControlPanel::Serve(*rule, call);
  miniport->ConfigurationLock()->UnlockConfiguration();
  // A failed get reports 0 even if its server left the size unchanged. A set returns the size its
  // server left, which is the incoming one unless it was altered.
  request->ValueSize = (get && !NT_SUCCESS(status)) ? 0 : valueSize;
  return status;
}
