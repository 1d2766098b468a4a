// The control-panel property set on the main miniport: the table and the
// checks every item shares, forwarding to registered effects, select-then-
// get, and the items that configure the S/PDIF output, the speakers, the
// output options, versions and user values, with what each writes to
// Settings and asks of the family and the engine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "controlpanel.h"
#include "miniport_rig.h"
#include "mixerline.h"
#include "pool.h"
#include "queryinterface.h"
#include "soundengine.h"
#include "soundsettings.h"
#include "engineparams.h"

namespace {

using minitest::MiniportRig;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr ULONG kGet = KSPROPERTY_TYPE_GET;
constexpr ULONG kSet = KSPROPERTY_TYPE_SET;

std::vector<std::string>& Log() {
  static std::vector<std::string> log;
  return log;
}

// What the family answers, and what it was told.
struct FamilyPlan {
  FilterPairInfo pair = {kPairRenders | kPairCaptures, 0xFF, 0x30, 0x30, 0};
  UCHAR features[32] = {};
  ULONG pairCount = 1;
  ULONG info[3] = {0x00011D6B, 0x00011D6B, 540};
  NTSTATUS infoStatus = STATUS_SUCCESS;
  bool spdifLines = true;  // the topology has mixer lines 53 and 57
};
FamilyPlan& Family() {
  static FamilyPlan plan;
  return plan;
}

class PanelAdapter : public CUnknown, public IAdapterCommon, public IDeviceFamilyInfo {
 public:
  explicit PanelAdapter(PDEVICE_OBJECT device) : CUnknown(nullptr), m_pDevice(device) {}
  DECLARE_STD_UNKNOWN()
  STDMETHODIMP Init(PRESOURCELIST, PDEVICE_OBJECT, PDeviceIds) override { return STATUS_SUCCESS; }
  STDMETHODIMP_(PDEVICE_OBJECT) GetDeviceObject() override { return m_pDevice; }
  STDMETHODIMP OpenDmaChannel(DmaChannelRequest*, IVirtualDmaStream**) override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP GetDeviceInfo(ULONG info[3]) override {
    std::memcpy(info, Family().info, sizeof(Family().info));
    return Family().infoStatus;
  }
  STDMETHODIMP DispatchIrp(PDEVICE_OBJECT, PIRP) override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP_(BOOLEAN) IsConnected() override { return TRUE; }
  STDMETHODIMP ReservedQuery(ULONG, ULONG) override { return STATUS_SUCCESS; }
  STDMETHODIMP GetFilterPairCount(PULONG count) override {
    *count = Family().pairCount;
    return STATUS_SUCCESS;
  }
  STDMETHODIMP RegisterJackProperties(ULONG) override { return STATUS_SUCCESS; }
  STDMETHODIMP GetFilterPairInfo(ULONG, FilterPairInfo* info) override {
    *info = Family().pair;
    return STATUS_SUCCESS;
  }
  STDMETHODIMP_(UCHAR) IsFeatureEnabled(ULONG, ULONG id) override { return id < 32 ? Family().features[id] : 0; }
  STDMETHODIMP_(UCHAR) IsTopologyFeatureEnabled(ULONG, ULONG) override { return 0; }
  STDMETHODIMP GetControl(ULONG, ULONG, FamilyControl*) override { return STATUS_UNSUCCESSFUL; }
  STDMETHODIMP NotifyStreams(DEVICE_POWER_STATE) override { return STATUS_SUCCESS; }
  STDMETHODIMP QueryDeviceValue(ULONG type, PVOID value) override {
    if (type == 9) {
      const UCHAR* bytes = static_cast<const UCHAR*>(value);
      Log().push_back("family 9 = " + std::to_string(bytes[0]) + "," + std::to_string(bytes[1]));
    } else if (type == 1 || type == 10) {
      Log().push_back("family " + std::to_string(type) + " = " + std::to_string(*static_cast<PULONG>(value)));
    }
    return STATUS_NOT_IMPLEMENTED;
  }

 private:
  PDEVICE_OBJECT m_pDevice;
};
NTSTATUS PanelAdapter::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  return kttest::AnswerQuery(iid, object,
                             {{IID_IUnknown, NonDelegatingUnknown()},
                              {IID_IAdapterCommon, static_cast<IAdapterCommon*>(this)},
                              {IID_IDeviceFamilyInfo, static_cast<IDeviceFamilyInfo*>(this)}});
}

// An effect that logs what it is asked: a registered control-panel effect,
// or the hardware control behind a mixer line.
class Recorder : public CUnknown, public IAudioEffect {
 public:
  Recorder(std::string name, CMiniportAA* owner) : CUnknown(nullptr), m_Name(std::move(name)), m_pOwner(owner) {}
  DECLARE_STD_UNKNOWN()
  STDMETHODIMP SetParameters(PVOID, ULONG size) override {
    Note("set", size);
    return status;
  }
  STDMETHODIMP GetParameters(PVOID data, ULONG size) override {
    Note("get", size);
    if (NT_SUCCESS(status)) std::memset(data, 0x5A, size);
    return status;
  }
  STDMETHODIMP SetChannelValues(PLONG left, PLONG, ULONG tag) override {
    if (left) Log().push_back("line " + std::to_string(tag) + " = " + std::to_string(*left));
    return STATUS_SUCCESS;
  }
  STDMETHODIMP Process(PVOID, ULONG) override { return STATUS_SUCCESS; }
  STDMETHODIMP Reset() override { return STATUS_SUCCESS; }
  NTSTATUS status = STATUS_SUCCESS;

 private:
  void Note(const char* verb, ULONG size) {
    // A request runs inside the configuration: the tick stays out meanwhile.
    const BOOLEAN tick = m_pOwner && m_pOwner->TryEnterTick();
    if (tick) m_pOwner->LeaveTick();
    Log().push_back(m_Name + " " + verb + " " + std::to_string(size) + (tick ? " beside a tick" : ""));
  }
  std::string m_Name;
  CMiniportAA* m_pOwner;
};
NTSTATUS Recorder::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  PUNKNOWN result = nullptr;
  if (IsEqualGUIDAligned(iid, IID_IUnknown)) result = NonDelegatingUnknown();
  if (IsEqualGUIDAligned(iid, IID_IAudioEffect)) result = static_cast<IAudioEffect*>(this);
  *object = result;
  if (!result) return STATUS_INVALID_PARAMETER;
  result->AddRef();
  return STATUS_SUCCESS;
}

NTSTATUS (*g_RigTopology)(CMiniportAA*, FilterDescription*) = nullptr;

// The rig's topology with the two S/PDIF switches as mono lines over a
// recording control.
NTSTATUS BuildTopologyWithSpdifLines(CMiniportAA* owner, FilterDescription* d) {
  NTSTATUS status = g_RigTopology(owner, d);
  if (!NT_SUCCESS(status) || !Family().spdifLines) return status;
  d->MixerLines = new (NonPagedPool, kMixerLineTag) CMixerValueStore(owner->Adapter()->GetDeviceObject(), 0);
  if (!d->MixerLines) return STATUS_INSUFFICIENT_RESOURCES;
  Recorder* control = new (NonPagedPool, minitest::kFakeTag) Recorder("switch", nullptr);
  control->AddRef();
  MixerControlRecord record = {control, FALSE};
  status = d->MixerLines->CreateMixerLine(-1, 53, &record, 0);
  if (NT_SUCCESS(status)) status = d->MixerLines->CreateMixerLine(-1, 57, &record, 0);
  control->Release();
  return status;
}

struct Answer {
  NTSTATUS status;
  ULONG size;
  std::vector<UCHAR> value;
};

std::vector<UCHAR> Dwords(std::initializer_list<ULONG> words, size_t bytes = 0) {
  std::vector<UCHAR> out(std::max(bytes, words.size() * 4));
  size_t at = 0;
  for (ULONG w : words) {
    std::memcpy(out.data() + at, &w, 4);
    at += 4;
  }
  return out;
}
ULONG DwordAt(const std::vector<UCHAR>& v, size_t at) {
  ULONG w = 0;
  if (v.size() >= at + 4) std::memcpy(&w, v.data() + at, 4);
  return w;
}
std::vector<UCHAR> SpeakerRecord(LONG mode, LONG config, UCHAR centreBass = 0, UCHAR frontRear = 0,
                                 UCHAR bass = 0, UCHAR headphonesAsRear = 0) {
  std::vector<UCHAR> v = Dwords({static_cast<ULONG>(mode), static_cast<ULONG>(config)}, 12);
  v[8] = centreBass;
  v[9] = frontRear;
  v[10] = bass;
  v[11] = headphonesAsRear;
  return v;
}

const PCPROPERTY_ITEM* FindItem(ULONG id) {
  const PCAUTOMATION_TABLE& table = g_ControlPanelAutomationTable;
  for (ULONG i = 0; i < table.PropertyCount; ++i) {
    if (table.Properties[i].Id == id) return &table.Properties[i];
  }
  return nullptr;
}

// The miniport behind the family above, with requests sent to it as the
// topology port sends them.
class Panel {
 public:
  Panel() {
    Family() = FamilyPlan{};
    Log().clear();
    rig.adapter->Release();
    PanelAdapter* adapter = new (NonPagedPool, minitest::kFakeTag) PanelAdapter(rig.dm().Fdo());
    rig.adapter = adapter->NonDelegatingUnknown();
    rig.adapter->AddRef();
    g_RigTopology = g_MiniportFactories.BuildTopologyFilter;
    g_MiniportFactories.BuildTopologyFilter = BuildTopologyWithSpdifLines;
  }

  NTSTATUS Start() {
    NTSTATUS status = rig.InitBoth();
    Log().clear();
    Snapshot();
    return status;
  }

  // A new miniport on the same machine and Settings, as after a restart.
  NTSTATUS Restart() {
    CloseEngine();
    rig.unknown->Release();
    rig.topologyPort->Release();
    rig.wavePort->Release();
    EXPECT_EQ(CreateMiniportAA(&rig.unknown, IID_IUnknown, nullptr, NonPagedPool), STATUS_SUCCESS);
    PVOID wave = nullptr;
    EXPECT_EQ(rig.unknown->QueryInterface(IID_IMiniportWaveCyclic, &wave), STATUS_SUCCESS);
    rig.miniport = static_cast<CMiniportAA*>(static_cast<IMiniportWaveCyclic*>(wave));
    rig.miniport->Release();
    PPORT port = nullptr;
    EXPECT_EQ(PcNewPort(&port, CLSID_PortTopology), STATUS_SUCCESS);
    rig.topologyPort = static_cast<PPORTTOPOLOGY>(port);
    EXPECT_EQ(PcNewPort(&port, CLSID_PortWaveCyclic), STATUS_SUCCESS);
    rig.wavePort = static_cast<PPORTWAVECYCLIC>(port);
    return Start();
  }

  Answer Call(ULONG id, ULONG verb, std::vector<UCHAR> value, std::optional<ULONG> size = std::nullopt,
              bool nullValue = false) {
    const PCPROPERTY_ITEM* item = FindItem(id);
    EXPECT_NE(item, nullptr) << "id " << id;
    if (!item) return {STATUS_NOT_FOUND, 0, {}};
    PCPROPERTY_REQUEST request{};
    request.MajorTarget = static_cast<IMiniportTopology*>(rig.miniport);
    request.PropertyItem = item;
    request.Verb = verb;
    request.ValueSize = size ? *size : static_cast<ULONG>(value.size());
    request.Value = nullValue || value.empty() ? nullptr : value.data();
    const NTSTATUS status = item->Handler(&request);
    return {status, request.ValueSize, value};
  }
  Answer Get(ULONG id, size_t bytes) { return Call(id, kGet, std::vector<UCHAR>(bytes)); }

  // Settings values written since the last look, as "Name=value" (dwords as numbers).
  std::vector<std::string> Writes() {
    std::vector<std::string> out;
    for (const plat::RegistryValue& v : Values()) {
      bool same = false;
      for (const plat::RegistryValue& old : m_Seen) same = same || (old == v);
      if (same) continue;
      std::string name(v.name.begin(), v.name.end());
      std::string data;
      if (v.data.size() == 4) {
        data = std::to_string(DwordAt(v.data, 0));
      } else {
        for (UCHAR b : v.data) data += std::to_string(b) + ".";
      }
      out.push_back(name + "=" + data);
    }
    Snapshot();
    return out;
  }
  // Drops Settings values, so that the next look shows every write of them, changed or not.
  void Forget(std::initializer_list<std::u16string_view> names) {
    for (std::u16string_view name : names) {
      rig.dm().machine().registry().DeleteValue(rig.dm().node().driverKey + u"\\Settings", name);
    }
    Snapshot();
  }
  std::vector<std::string> TakeLog() {
    std::vector<std::string> out = Log();
    Log().clear();
    return out;
  }

  CSoundEngine* Engine() {
    ISoundEngine* engine = nullptr;
    rig.miniport->GetSoundEngine(&engine);
    return static_cast<CSoundEngine*>(engine);
  }
  // The first PCM stream starts the engine.
  void StartEngine() {
    std::vector<uint64_t> format = minitest::BuildFormat(minitest::Pcm(2, 48000, 16));
    ASSERT_EQ(static_cast<IMiniportWaveCyclic*>(rig.miniport)
                  ->NewStream(&m_Stream, nullptr, NonPagedPool, 2, FALSE, reinterpret_cast<PKSDATAFORMAT>(format.data()),
                              &m_Dma, &m_Group),
              STATUS_SUCCESS);
    ASSERT_TRUE(rig.miniport->EngineActive());
  }
  void CloseEngine() {
    if (m_Group) m_Group->Release();
    if (m_Dma) m_Dma->Release();
    if (m_Stream) m_Stream->Release();
    m_Group = nullptr;
    m_Dma = nullptr;
    m_Stream = nullptr;
  }
  std::vector<std::string> Finish() {
    CloseEngine();
    g_MiniportFactories.BuildTopologyFilter = g_RigTopology;
    return rig.Finish();
  }
  ~Panel() {
    CloseEngine();
    g_MiniportFactories.BuildTopologyFilter = g_RigTopology;
  }

  MiniportRig rig;

 private:
  std::vector<plat::RegistryValue> Values() {
    return rig.dm().machine().registry().Values(rig.dm().node().driverKey + u"\\Settings");
  }
  void Snapshot() { m_Seen = Values(); }
  std::vector<plat::RegistryValue> m_Seen;
  PMINIPORTWAVECYCLICSTREAM m_Stream = nullptr;
  PDMACHANNEL m_Dma = nullptr;
  PSERVICEGROUP m_Group = nullptr;
};

// --- The table and the shared checks --------------------------------------------------------

TEST(ControlPanelTest, TheTableListsEveryItemInOrderWithItsVerbs) {
  const PCAUTOMATION_TABLE& table = g_ControlPanelAutomationTable;
  std::vector<ULONG> ids;
  for (ULONG i = 0; i < table.PropertyCount; ++i) {
    EXPECT_EQ(*table.Properties[i].Set, KSPROPSETID_ControlPanel);
    EXPECT_NE(table.Properties[i].Handler, nullptr);
    ids.push_back(table.Properties[i].Id);
  }
  EXPECT_THAT(ids, ElementsAreArray({2u,  3u,  4u,  5u,  1u,  6u,  10u, 9u,  11u, 12u, 17u, 16u, 24u,
                                     29u, 30u, 31u, 32u, 33u, 34u, 35u, 37u, 45u, 44u, 42u, 43u, 40u,
                                     41u, 38u, 36u, 47u, 48u, 100u, 102u, 101u, 104u, 105u, 106u}));
  EXPECT_EQ(table.PropertyItemSize, sizeof(PCPROPERTY_ITEM));
  // The get-only and set-only items; the jack selection (44) is set, then got.
  const struct {
    ULONG id;
    ULONG flags;
  } kVerbs[] = {{1, kGet}, {6, kSet}, {11, kGet}, {12, kGet}, {17, kGet}, {42, kGet},
                {44, kGet | kSet}, {45, kGet}, {104, kGet}, {105, kGet | kSet}};
  for (const auto& row : kVerbs) EXPECT_EQ(FindItem(row.id)->Flags, row.flags) << row.id;
}

// Every item: a value one byte short of its minimum, a null value, a verb
// it does not serve, and the foreign verbs are refused with no data, no
// Settings write and no change.
TEST(ControlPanelTest, EveryItemRefusesAShortOrNullValueAndOtherVerbs) {
  struct Minimum {
    ULONG id;
    ULONG get;  // 0: not a get item
    ULONG set;  // 0: not a set item
  };
  const Minimum kMinimums[] = {
      {1, 12, 0},    {2, 12, 12},   {3, 40, 4},     {4, 12, 12},    {5, 8, 8},      {6, 0, 12},     {9, 8, 8},
      {10, 20, 20},  {11, 8, 0},    {12, 12, 0},    {16, 8, 8},     {17, 24, 0},    {24, 8, 8},     {29, 20, 20},
      {30, 8, 8},    {31, 8, 8},    {32, 20, 20},   {33, 40, 40},   {34, 4, 4},     {35, 6, 6},     {36, 16, 16},
      {37, 260, 260}, {38, 16, 16}, {40, 1, 1},     {41, 1, 1},     {42, 4, 0},     {43, 4, 4},     {44, 20, 12},
      {45, 1, 0},    {47, 528, 528}, {48, 68, 68},  {100, 40, 40},  {101, 8, 8},    {102, 12, 12},  {104, 4, 0},
      {105, 8, 8},   {106, 260, 260},
  };
  Panel p;
  Family().features[12] = 1;
  Family().pair.ExtendedFunctionBits = 0xFF;
  p.rig.StoreDword(u"MaximumDevice", 2);
  ASSERT_EQ(p.Start(), STATUS_SUCCESS);
  // Every forwarded item has an effect, so that only the checks can refuse.
  for (LONG id : {3, 24, 36, 38, 40, 41, 42, 43, 44, 45, 100}) {
    Recorder* effect = new (NonPagedPool, minitest::kFakeTag) Recorder("effect", p.rig.miniport);
    effect->AddRef();
    ASSERT_EQ(p.rig.miniport->RegisterControl(id, effect, TRUE), STATUS_SUCCESS);
    effect->Release();
  }
  const UCHAR spdif = p.rig.miniport->m_Spdif[0];
  const SpeakerConfigRecord speakers = p.rig.miniport->m_SpeakerCfg;
  for (const Minimum& row : kMinimums) {
    SCOPED_TRACE("id " + std::to_string(row.id));
    for (ULONG verb : {kGet, kSet}) {
      const ULONG min = verb == kGet ? row.get : row.set;
      if (min == 0) {
        EXPECT_EQ(p.Call(row.id, verb, std::vector<UCHAR>(600, 0x01)).status, STATUS_INVALID_PARAMETER);
        continue;
      }
      if (min > 1) {
        const Answer shortValue = p.Call(row.id, verb, std::vector<UCHAR>(min - 1, 0x01));
        EXPECT_EQ(shortValue.status, STATUS_INVALID_PARAMETER);
        if (verb == kGet) EXPECT_EQ(shortValue.size, 0u);
      }
      const Answer null = p.Call(row.id, verb, {}, 600, true);
      EXPECT_EQ(null.status, STATUS_INVALID_PARAMETER);
      if (verb == kGet) EXPECT_EQ(null.size, 0u);
    }
    for (ULONG verb : {0u, ULONG(KSPROPERTY_TYPE_BASICSUPPORT), kGet | kSet}) {
      EXPECT_EQ(p.Call(row.id, verb, std::vector<UCHAR>(600)).status, STATUS_INVALID_PARAMETER);
    }
  }
  // An item of another set, or one this set does not have (103), is not its own.
  PCPROPERTY_ITEM foreign = *FindItem(1);
  PCPROPERTY_ITEM unknown = *FindItem(1);
  foreign.Set = &KSPROPSETID_Pin;
  unknown.Id = 103;
  for (PCPROPERTY_ITEM* item : {&foreign, &unknown}) {
    std::vector<UCHAR> value(64);
    PCPROPERTY_REQUEST request{static_cast<IMiniportTopology*>(p.rig.miniport), nullptr, 0, item, kGet, 0,
                               nullptr, 64, value.data(), nullptr};
    EXPECT_EQ(ControlPanelPropertyHandler(&request), STATUS_INVALID_PARAMETER);
  }
  EXPECT_THAT(p.TakeLog(), IsEmpty());  // no effect, family or switch was reached
  EXPECT_THAT(p.Writes(), IsEmpty());
  EXPECT_EQ(p.rig.miniport->m_Spdif[0], spdif);
  EXPECT_EQ(std::memcmp(&p.rig.miniport->m_SpeakerCfg, &speakers, sizeof(speakers)), 0);
  EXPECT_THAT(p.Finish(), IsEmpty());
}

// --- Forwarding ------------------------------------------------------------------------------

TEST(ControlPanelTest, ForwardedItemsGoToTheRegisteredEffectWithTheTrueLength) {
  struct Case {
    const char* name;
    LONG registered;  // -1: none
    NTSTATUS effect;
    ULONG id, verb, size;
    NTSTATUS status;
    ULONG answered;
    std::vector<std::string> log;
  };
  const Case kCases[] = {
      {"get", 3, STATUS_SUCCESS, 3, kGet, 64, STATUS_SUCCESS, 64, {"effect get 64"}},
      {"set", 3, STATUS_SUCCESS, 3, kSet, 4, STATUS_SUCCESS, 4, {"effect set 4"}},
      {"the effect's failure", 3, STATUS_UNSUCCESSFUL, 3, kGet, 40, STATUS_UNSUCCESSFUL, 0, {"effect get 40"}},
      {"the effect's refused set", 36, STATUS_INVALID_PARAMETER, 36, kSet, 16, STATUS_INVALID_PARAMETER, 16,
       {"effect set 16"}},
      {"nothing registered", -1, STATUS_SUCCESS, 24, kSet, 8, STATUS_INVALID_PARAMETER, 8, {}},
      {"another id registered", 38, STATUS_SUCCESS, 100, kGet, 40, STATUS_INVALID_PARAMETER, 0, {}},
      {"the jack selection", 44, STATUS_SUCCESS, 44, kSet, 12, STATUS_SUCCESS, 12, {"effect set 12"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Panel p;
    ASSERT_EQ(p.Start(), STATUS_SUCCESS);
    if (c.registered >= 0) {
      Recorder* effect = new (NonPagedPool, minitest::kFakeTag) Recorder("effect", p.rig.miniport);
      effect->status = c.effect;
      effect->AddRef();
      ASSERT_EQ(p.rig.miniport->RegisterControl(c.registered, effect, TRUE), STATUS_SUCCESS);
      effect->Release();
    }
    const Answer a = p.Call(c.id, c.verb, std::vector<UCHAR>(c.size));
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.size, c.answered);
    EXPECT_THAT(p.TakeLog(), ElementsAreArray(c.log));
    EXPECT_THAT(p.Finish(), IsEmpty());
  }
}

// --- Device information, fixed answers ---------------------------------------------------------

TEST(ControlPanelTest, FixedAnswersAndDeviceInformation) {
  struct Case {
    const char* name;
    void (*setUp)(Panel&);
    ULONG id;
    ULONG bytes;
    NTSTATUS status;
    ULONG size;
    std::vector<ULONG> words;
  };
  const Case kCases[] = {
      {"device info", nullptr, 1, 12, STATUS_SUCCESS, 12, {0x00011D6B, 0x00011D6B, 540}},
      {"device info refused by the adapter", [](Panel&) { Family().infoStatus = STATUS_DEVICE_NOT_CONNECTED; }, 1,
       12, STATUS_DEVICE_NOT_CONNECTED, 0, {0, 0, 0}},
      {"interface version", nullptr, 11, 16, STATUS_SUCCESS, 8, {6, 9, 0, 0}},
      {"panel options by default", nullptr, 12, 12, STATUS_SUCCESS, 12, {0, 0, 0}},
      {"panel options from Settings",
       [](Panel& p) {
         p.rig.StoreDword(u"OemLogo", 7);
         p.rig.StoreDword(u"DisableCPL", 5);
         p.rig.StoreDword(u"DisableAdvanced", 1);
       },
       12, 12, STATUS_SUCCESS, 12, {7, 3, 0}},
      {"channel mask after start", nullptr, 104, 4, STATUS_SUCCESS, 4, {3}},
      {"output rate by default", nullptr, 105, 8, STATUS_SUCCESS, 8, {48000, 0}},
      {"multi-streaming needs MaximumDevice above 1", nullptr, 34, 4, STATUS_INVALID_PARAMETER, 0, {0}},
      {"multi-streaming with one pair", [](Panel& p) { p.rig.StoreDword(u"MaximumDevice", 2); }, 34, 4,
       STATUS_SUCCESS, 4, {0}},
      {"multi-streaming with two pairs",
       [](Panel& p) {
         p.rig.StoreDword(u"MaximumDevice", 2);
         Family().pairCount = 2;
       },
       34, 4, STATUS_SUCCESS, 4, {1}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Panel p;
    if (c.setUp) c.setUp(p);
    ASSERT_EQ(p.Start(), STATUS_SUCCESS);
    const Answer a = p.Get(c.id, c.bytes);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.size, c.size);
    for (size_t i = 0; i < c.words.size(); ++i) EXPECT_EQ(DwordAt(a.value, i * 4), c.words[i]) << "word " << i;
    EXPECT_THAT(p.Writes(), IsEmpty());
    EXPECT_THAT(p.Finish(), IsEmpty());
  }
}

TEST(ControlPanelTest, MultiStreamingSetWritesItsSwitch) {
  Panel p;
  p.rig.StoreDword(u"MaximumDevice", 3);
  ASSERT_EQ(p.Start(), STATUS_SUCCESS);
  EXPECT_EQ(p.Call(34, kSet, Dwords({5})).status, STATUS_SUCCESS);
  EXPECT_THAT(p.Writes(), ElementsAre("MultiStreaming=1"));
  EXPECT_EQ(p.Call(34, kSet, Dwords({0})).status, STATUS_SUCCESS);
  EXPECT_THAT(p.Writes(), ElementsAre("MultiStreaming=0"));
  EXPECT_THAT(p.Finish(), IsEmpty());
}

// --- S/PDIF output ---------------------------------------------------------------------------

TEST(ControlPanelTest, SpdifOutputSwitchesTheLinesAndPersistsTheMode) {
  struct Case {
    const char* name;
    bool feature;
    ULONG verb;
    UCHAR mode;
    NTSTATUS status;
    ULONG size;
    std::vector<std::string> writes;
    std::vector<std::string> lines;
    UCHAR modeAfter;
  };
  const Case kCases[] = {
      {"get without an S/PDIF output", false, kGet, 0, STATUS_INVALID_PARAMETER, 0, {}, {}, 0},
      {"set without an S/PDIF output", false, kSet, 1, STATUS_INVALID_PARAMETER, 12, {}, {}, 0},
      {"get", true, kGet, 0, STATUS_SUCCESS, 12, {}, {}, 1},
      {"off", true, kSet, 0, STATUS_SUCCESS, 12, {"SpDigitalOut=0"}, {"line 53 = 0", "line 57 = 0"}, 0},
      {"PCM 48 kHz again", true, kSet, 1, STATUS_SUCCESS, 12, {}, {"line 53 = 1", "line 57 = 0"}, 1},
      {"PCM at the output rate", true, kSet, 4, STATUS_SUCCESS, 12, {"SpDigitalOut=4"},
       {"line 53 = 1", "line 57 = 1"}, 4},
      {"AC-3", true, kSet, 16, STATUS_SUCCESS, 12, {"SpDigitalOut=16"}, {"line 53 = 1", "line 57 = 0"}, 16},
      {"192 kHz", true, kSet, 128, STATUS_SUCCESS, 12, {"SpDigitalOut=128"}, {"line 53 = 1", "line 57 = 0"}, 128},
      {"mode 3", true, kSet, 3, STATUS_UNSUCCESSFUL, 12, {}, {}, 1},
      {"mode 8", true, kSet, 8, STATUS_UNSUCCESSFUL, 12, {}, {}, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Panel p;
    Family().features[12] = c.feature;
    ASSERT_EQ(p.Start(), STATUS_SUCCESS);
    std::vector<UCHAR> record(12);
    record[0] = c.mode;
    record[1] = 0xAA;  // a set reads byte 0 only
    const Answer a = p.Call(2, c.verb, record);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.size, c.size);
    EXPECT_THAT(p.Writes(), ElementsAreArray(c.writes));
    EXPECT_THAT(p.TakeLog(), ElementsAreArray(c.lines));
    EXPECT_EQ(p.rig.miniport->m_Spdif[0], c.modeAfter);
    if (c.verb == kGet && NT_SUCCESS(c.status)) {
      // The device's pair lacks every mode but PCM at 44.1 and 48 kHz (0x30).
      EXPECT_THAT(a.value, ElementsAre(1, 0xFF & ~0x03, 0, 0, 0, 0xFF, 0, 0, 0, 0xFF, 0, 0));
    }
    EXPECT_THAT(p.Finish(), IsEmpty());
  }
}

TEST(ControlPanelTest, AModeChangeRecomputesTheRunningOutput) {
  Panel p;
  Family().features[12] = 1;
  Family().pair.ExtendedFunctionBits = 0x01;  // the AC-3 encoder
  ASSERT_EQ(p.Start(), STATUS_SUCCESS);
  p.StartEngine();
  EXPECT_EQ(p.Engine()->GetRequestedSpeakerType(), 4u);
  std::vector<UCHAR> record(12);
  record[0] = kSpdifAc3;
  ASSERT_EQ(p.Call(2, kSet, record).status, STATUS_SUCCESS);
  EXPECT_EQ(p.Engine()->GetRequestedSpeakerType(), 6u);
  EXPECT_EQ(p.Engine()->GetOutputRate(), 48000u);
  record[0] = kSpdifPcm44k;
  ASSERT_EQ(p.Call(2, kSet, record).status, STATUS_SUCCESS);
  EXPECT_EQ(p.Engine()->GetRequestedSpeakerType(), 4u);
  EXPECT_EQ(p.Engine()->GetOutputRate(), 44100u);
  EXPECT_THAT(p.Finish(), IsEmpty());
}

TEST(ControlPanelTest, AForcedOffKeepsTheOutputSwitchOffWhateverTheMode) {
  Panel p;
  Family().features[12] = 1;
  p.rig.StoreDword(u"SpDigitalOut", 3);  // a saved mode the device has no meaning for
  ASSERT_EQ(p.Start(), STATUS_SUCCESS);
  EXPECT_EQ(p.rig.miniport->m_Spdif[0], 3);
  EXPECT_EQ(p.rig.miniport->SetSpdifOutput(p.rig.miniport->m_Spdif, TRUE), STATUS_UNSUCCESSFUL);
  EXPECT_THAT(p.TakeLog(), ElementsAre("line 53 = 0"));
  UCHAR record[12] = {kSpdifPcm48k};
  EXPECT_EQ(p.rig.miniport->SetSpdifOutput(record, TRUE), STATUS_SUCCESS);
  EXPECT_THAT(p.TakeLog(), ElementsAre("line 53 = 0", "line 57 = 0"));
  EXPECT_EQ(p.rig.miniport->SetSpdifOutput(record, FALSE), STATUS_SUCCESS);
  EXPECT_THAT(p.TakeLog(), ElementsAre("line 53 = 1", "line 57 = 0"));
  EXPECT_THAT(p.Finish(), IsEmpty());
}

TEST(ControlPanelTest, TheStartLoadsTheLackingModesAndTheSavedMode) {
  struct Case {
    const char* name;
    FilterPairInfo pair;
    bool feature;
    std::optional<ULONG> saved;
    UCHAR mode;
    UCHAR lacking;
    std::vector<std::string> lines;
  };
  const Case kCases[] = {
      {"no rate bits", {kPairRenders, 0xFF, 0, 0, 0}, true, std::nullopt, 1, 0xFF, {"line 53 = 1", "line 57 = 0"}},
      {"44.1 and 48 kHz", {kPairRenders, 0xFF, 0, 0x30, 0}, true, std::nullopt, 1, 0xFC,
       {"line 53 = 1", "line 57 = 0"}},
      {"every rate, both encoders and the input",
       {kPairRenders | 0x40, 0xFF, 0, 0xF0, 0x21}, true, 32u, 32, 0x08, {"line 53 = 1", "line 57 = 0"}},
      {"no S/PDIF output", {kPairRenders, 0xFF, 0, 0x30, 0}, false, std::nullopt, 0, 0xFC,
       {"line 53 = 0", "line 57 = 0"}},
      {"saved at the output rate", {kPairRenders, 0xFF, 0, 0x30, 0}, true, 0x104u, 4, 0xFC,
       {"line 53 = 1", "line 57 = 1"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Panel p;
    Family().pair = c.pair;
    Family().features[12] = c.feature;
    if (c.saved) p.rig.StoreDword(u"SpDigitalOut", *c.saved);
    ASSERT_EQ(p.rig.InitBoth(), STATUS_SUCCESS);
    EXPECT_EQ(p.rig.miniport->m_Spdif[0], c.mode);
    EXPECT_EQ(p.rig.miniport->m_Spdif[1], c.lacking);
    std::vector<std::string> lines;
    for (const std::string& entry : Log()) {
      if (entry.rfind("line 5", 0) == 0) lines.push_back(entry);
    }
    // The lines' own start values (0), then what the load delivered.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_THAT(std::vector<std::string>(lines.begin() + 2, lines.end()), ElementsAreArray(c.lines));
    EXPECT_THAT(p.Finish(), IsEmpty());
  }
}

// --- Speaker configuration --------------------------------------------------------------------

TEST(ControlPanelTest, SpeakerConfigGetHidesWhatThePanelMayNotChange) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::u16string, ULONG>> saved;
    std::vector<UCHAR> expected;
  };
  const Case kCases[] = {
      {"defaults", {}, SpeakerRecord(1, 4, 0, 255, 0, 0)},
      {"saved values",
       {{u"ListenerMode", 0}, {u"SpeakerConfig", 6}, {u"CenterBassXchg", 1}, {u"FrontRearXchg", 1},
        {u"HeadphonesAsRear", 1}, {u"BassEnhancement", 1}},
       SpeakerRecord(0, 6, 1, 255, 1, 1)},
      {"hidden", {{u"HideCenterBass", 1}, {u"HideBassEnhance", 1}, {u"CenterBassXchg", 1}},
       SpeakerRecord(1, 4, 255, 255, 255, 0)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Panel p;
    for (const auto& [name, value] : c.saved) p.rig.StoreDword(name, value);
    ASSERT_EQ(p.Start(), STATUS_SUCCESS);
    const Answer a = p.Get(4, 12);
    EXPECT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_EQ(a.size, 12u);
    EXPECT_EQ(a.value, c.expected);
    EXPECT_THAT(p.Finish(), IsEmpty());
  }
}

std::vector<std::string> SpeakerWrites(ULONG mode, ULONG config, ULONG centreBass, ULONG frontRear,
                                       ULONG headphonesAsRear) {
  return {"ListenerMode=" + std::to_string(mode), "SpeakerConfig=" + std::to_string(config),
          "CenterBassXchg=" + std::to_string(centreBass), "FrontRearXchg=" + std::to_string(frontRear),
          "HeadphonesAsRear=" + std::to_string(headphonesAsRear)};
}

TEST(ControlPanelTest, SpeakerConfigSetStoresPersistsAndTellsTheFamily) {
  struct Case {
    const char* name;
    bool hideCenterBass;
    std::vector<UCHAR> sent;
    NTSTATUS status;
    SpeakerConfigRecord stored;
    std::vector<std::string> writes;
    std::vector<std::string> family;
  };
  const Case kCases[] = {
      {"the stored values again", false, SpeakerRecord(1, 4, 0, 0, 0, 0), STATUS_SUCCESS, {1, 4, 0, 1, 0, 0}, {}, {}},
      {"byte 10 is not stored", false, SpeakerRecord(1, 4, 0, 0, 1, 0), STATUS_SUCCESS, {1, 4, 0, 1, 0, 0}, {}, {}},
      {"5.1 with the centre exchanged", false, SpeakerRecord(1, 6, 7, 0, 0, 1), STATUS_SUCCESS, {1, 6, 1, 1, 0, 1},
       SpeakerWrites(1, 6, 1, 1, 1), {"family 10 = 6", "family 1 = 1"}},
      {"the common mode clears the front-rear exchange", false, SpeakerRecord(0, 4, 0, 1, 0, 0), STATUS_SUCCESS,
       {0, 4, 0, 0, 0, 0}, SpeakerWrites(0, 4, 0, 0, 0), {"family 10 = 4", "family 1 = 0"}},
      {"a hidden centre exchange keeps its value", true, SpeakerRecord(1, 7, 1, 0, 0, 0), STATUS_SUCCESS,
       {1, 7, 0, 1, 0, 0}, SpeakerWrites(1, 7, 0, 1, 0), {"family 10 = 7", "family 1 = 1"}},
      {"a layout the engine cannot start with", false, SpeakerRecord(1, 99, 0, 0, 0, 0), STATUS_INVALID_PARAMETER,
       {1, 4, 0, 1, 0, 0}, {}, {}},
      {"the geometry word above the layout", false, SpeakerRecord(1, 0x50006, 0, 0, 0, 0), STATUS_SUCCESS,
       {1, 0x50006, 0, 1, 0, 0}, SpeakerWrites(1, 0x50006, 0, 1, 0), {"family 10 = 327686", "family 1 = 1"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Panel p;
    p.rig.StoreDword(u"FrontRearXchg", 1);  // stored; the panel never sees it
    if (c.hideCenterBass) p.rig.StoreDword(u"HideCenterBass", 1);
    ASSERT_EQ(p.Start(), STATUS_SUCCESS);
    p.Forget({u"ListenerMode", u"SpeakerConfig", u"CenterBassXchg", u"FrontRearXchg", u"HeadphonesAsRear"});
    const Answer a = p.Call(4, kSet, c.sent);
    EXPECT_EQ(a.status, c.status);
    const SpeakerConfigRecord& s = p.rig.miniport->m_SpeakerCfg;
    EXPECT_EQ(s.ListenerMode, c.stored.ListenerMode);
    EXPECT_EQ(s.SpeakerConfig, c.stored.SpeakerConfig);
    EXPECT_EQ(s.CenterBassXchg, c.stored.CenterBassXchg);
    EXPECT_EQ(s.FrontRearXchg, c.stored.FrontRearXchg);
    EXPECT_EQ(s.HeadphonesAsRear, c.stored.HeadphonesAsRear);
    EXPECT_THAT(p.Writes(), ::testing::UnorderedElementsAreArray(c.writes));
    EXPECT_THAT(p.TakeLog(), ElementsAreArray(c.family));
    EXPECT_THAT(p.Finish(), IsEmpty());
  }
}

TEST(ControlPanelTest, ARunningEngineFollowsTheSpeakerConfiguration) {
  Panel p;
  ASSERT_EQ(p.Start(), STATUS_SUCCESS);
  p.StartEngine();
  ASSERT_EQ(p.Call(4, kSet, SpeakerRecord(1, 6)).status, STATUS_SUCCESS);
  EXPECT_EQ(p.Engine()->GetRequestedSpeakerType(), 6u);
  ASSERT_EQ(p.Call(4, kSet, SpeakerRecord(0, 1)).status, STATUS_SUCCESS);
  EXPECT_EQ(p.Engine()->GetRequestedSpeakerType(), 1u);
  EXPECT_THAT(p.Finish(), IsEmpty());
}

// The id 6 matrix: feature tests, the mode's mask, and the headphones-as-rear bit.
TEST(ControlPanelTest, SpeakerConfigCheckFollowsFeaturesAndMasks) {
  struct Case {
    LONG mode, config;
    UCHAR headphonesAsRear;
    std::vector<ULONG> features;
    std::optional<UCHAR> pexaMask, commMask;  // default 0x30
    ULONG earphoneMask;
    NTSTATUS status;
  };
  const NTSTATUS ok = STATUS_SUCCESS, no = STATUS_INVALID_PARAMETER;
  const Case kCases[] = {
      {1, 1, 0, {}, {}, {}, 0, ok},
      {1, 1, 1, {}, {}, {}, 0, ok},
      {1, 1, 0, {}, 0x01, {}, 0, no},
      {0, 1, 0, {}, 0x01, {}, 0, ok},  // the branded mode's mask does not bind the common mode
      {1, 4, 0, {}, {}, {}, 0, ok},
      {0, 4, 0, {}, {}, 0x02, 0, no},
      {1, 3, 0, {}, {}, {}, 0, no},  // needs feature 9
      {1, 3, 0, {9}, {}, {}, 0, ok},
      {1, 5, 1, {9}, {}, {}, 0, no},
      {1, 5, 1, {9}, {}, {}, 0x01, ok},
      {1, 5, 0, {9}, 0x04, {}, 0, no},
      {1, 6, 0, {10}, {}, {}, 0, ok},
      {1, 6, 1, {10}, {}, {}, 0x03, no},
      {1, 6, 1, {10}, {}, {}, 0x04, ok},
      {0, 6, 0, {10}, {}, 0x08, 0, no},
      {1, 7, 0, {9, 10}, {}, {}, 0, no},
      {1, 7, 0, {10, 11}, {}, {}, 0, no},
      {1, 7, 0, {9, 10, 11}, {}, {}, 0, ok},
      {1, 7, 1, {9, 10, 11}, {}, {}, 0x08, ok},
      {1, 7, 0, {9, 10, 11}, 0x40, {}, 0, no},
      {1, 19, 0, {10}, {}, {}, 0, no},  // both masks default to 0x30
      {1, 19, 0, {10}, 0x00, {}, 0, ok},
      {1, 19, 1, {10}, 0x00, {}, 0x02, ok},
      {1, 20, 0, {10}, {}, 0x00, 0, no},
      {0, 20, 0, {10}, {}, 0x00, 0, ok},
      {0, 20, 1, {10}, {}, 0x00, 0xFF, no},  // never with headphones as rear
      {2, 20, 0, {10}, {}, {}, 0, ok},       // another mode skips the mask test
      {2, 20, 0, {}, {}, {}, 0, no},         // but not the feature test
      {1, 0x10006, 0, {10}, {}, {}, 0, ok},  // only the low 16 bits name the layout
      {1, 2, 0, {}, {}, {}, 0, no},
      {1, 8, 0, {9, 10, 11}, 0x00, 0x00, 0xFF, no},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + " config " + std::to_string(c.config) + " rear " +
                 std::to_string(c.headphonesAsRear));
    Panel p;
    for (ULONG f : c.features) Family().features[f] = 1;
    if (c.pexaMask) p.rig.Store(u"DisablePexaSpk", {*c.pexaMask});
    if (c.commMask) p.rig.Store(u"DisableCommSpk", {*c.commMask});
    p.rig.StoreDword(u"EarphonePlusMask", c.earphoneMask);
    ASSERT_EQ(p.Start(), STATUS_SUCCESS);
    const SpeakerConfigRecord before = p.rig.miniport->m_SpeakerCfg;
    EXPECT_EQ(p.Call(6, kSet, SpeakerRecord(c.mode, c.config, 0, 0, 0, c.headphonesAsRear)).status, c.status);
    // A check stores nothing.
    EXPECT_EQ(std::memcmp(&p.rig.miniport->m_SpeakerCfg, &before, sizeof(before)), 0);
    EXPECT_THAT(p.Writes(), IsEmpty());
    EXPECT_THAT(p.Finish(), IsEmpty());
  }
}

// --- Output options and rate ------------------------------------------------------------------

std::vector<std::string> OptionWrites(ULONG dual2D, ULONG muteSub, ULONG lr, ULONG sideRear, ULONG muteRear) {
  return {"Dual2D=" + std::to_string(dual2D), "MuteSubwoofer=" + std::to_string(muteSub),
          "HeadphoneLRXchg=" + std::to_string(lr), "SideRearXchg=" + std::to_string(sideRear),
          "HeadphoneMuteRear=" + std::to_string(muteRear)};
}

TEST(ControlPanelTest, OutputOptionsStoreWriteAndTellTheFamily) {
  struct Case {
    const char* name;
    bool hideLR, hideSideRear;
    std::vector<UCHAR> sent;
    std::vector<UCHAR> reported;  // a get after the set
    std::vector<std::string> writes;
  };
  const Case kCases[] = {
      {"unchanged", false, false, {0, 0, 0, 1, 0, 0}, {0, 0, 0, 1, 0, 0}, {}},
      {"all changed", false, false, {1, 1, 1, 0, 1, 9}, {1, 1, 1, 0, 1, 0}, OptionWrites(1, 1, 1, 1, 0)},
      {"hidden exchanges store 0", true, true, {1, 0, 1, 0, 1, 0}, {255, 0, 1, 0, 255, 0},
       OptionWrites(0, 1, 0, 0, 0)},
      // Bytes 0 and 4 are compared as sent: a hidden 1 against a stored 0 is a change.
      {"a hidden exchange alone", true, false, {1, 0, 0, 1, 0, 0}, {255, 0, 0, 1, 0, 0},
       OptionWrites(0, 0, 0, 0, 1)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Panel p;
    if (c.hideLR) p.rig.StoreDword(u"HideLRExchange", 1);
    if (c.hideSideRear) p.rig.StoreDword(u"HideSideRearExchange", 1);
    p.rig.StoreDword(u"Dual2D", 0);
    ASSERT_EQ(p.Start(), STATUS_SUCCESS);
    p.Forget({u"Dual2D", u"MuteSubwoofer", u"HeadphoneLRXchg", u"SideRearXchg", u"HeadphoneMuteRear"});
    ASSERT_EQ(p.Call(35, kSet, c.sent).status, STATUS_SUCCESS);
    EXPECT_THAT(p.Writes(), ::testing::UnorderedElementsAreArray(c.writes));
    // The family hears the headphone rear mute in every case.
    EXPECT_THAT(p.TakeLog(), ElementsAre("family 9 = 2," + std::to_string(c.sent[3])));
    const Answer a = p.Get(35, 6);
    EXPECT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_EQ(a.size, 6u);
    EXPECT_EQ(a.value, c.reported);
    EXPECT_THAT(p.Finish(), IsEmpty());
  }
}

TEST(ControlPanelTest, OutputOptionsReachTheEngine) {
  Panel p;
  p.rig.StoreDword(u"Dual2D", 0);
  ASSERT_EQ(p.Start(), STATUS_SUCCESS);
  p.StartEngine();
  ASSERT_EQ(p.Call(35, kSet, {0, 1, 1, 1, 0, 0}).status, STATUS_SUCCESS);
  EXPECT_EQ(p.Engine()->GetParams()->lfeMute, 1);
  EXPECT_NE(p.Engine()->GetConfiguration()->Flags & kConfigDual2D, 0u);
  ASSERT_EQ(p.Call(35, kSet, {0, 0, 0, 1, 0, 0}).status, STATUS_SUCCESS);
  EXPECT_EQ(p.Engine()->GetParams()->lfeMute, 0);
  EXPECT_EQ(p.Engine()->GetConfiguration()->Flags & kConfigDual2D, 0u);
  EXPECT_THAT(p.Finish(), IsEmpty());
}

TEST(ControlPanelTest, OutputRateIsCheckedStoredAndAppliedOnlyWithoutADigitalMode) {
  struct Case {
    const char* name;
    UCHAR spdifMode;
    ULONG rate;
    NTSTATUS status;
    std::vector<std::string> writes;
    ULONG engineRate;  // after the set
  };
  const Case kCases[] = {
      {"32 kHz", 0, 32000, STATUS_INVALID_PARAMETER, {}, 48000},
      {"0 Hz", 0, 0, STATUS_INVALID_PARAMETER, {}, 48000},
      {"96 kHz", 0, 96000, STATUS_SUCCESS, {"OutputFormat=96000"}, 96000},
      {"44.1 kHz", 0, 44100, STATUS_SUCCESS, {"OutputFormat=44100"}, 44100},
      {"96 kHz under PCM 48 kHz", kSpdifPcm48k, 96000, STATUS_SUCCESS, {"OutputFormat=96000"}, 48000},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Panel p;
    Family().features[12] = 1;
    p.rig.StoreDword(u"SpDigitalOut", c.spdifMode);
    ASSERT_EQ(p.Start(), STATUS_SUCCESS);
    p.StartEngine();
    EXPECT_EQ(p.Call(105, kSet, Dwords({c.rate, 7})).status, c.status);
    EXPECT_THAT(p.Writes(), ElementsAreArray(c.writes));
    EXPECT_EQ(p.Engine()->GetOutputRate(), c.engineRate);
    const Answer a = p.Get(105, 8);
    EXPECT_EQ(DwordAt(a.value, 0), NT_SUCCESS(c.status) ? c.rate : 48000u);
    EXPECT_EQ(DwordAt(a.value, 4), NT_SUCCESS(c.status) ? 7u : 0u);
    if (c.spdifMode != 0 && NT_SUCCESS(c.status)) {
      // The stored rate takes over once the output is back to plain PCM.
      std::vector<UCHAR> off(12);
      ASSERT_EQ(p.Call(2, kSet, off).status, STATUS_SUCCESS);
      EXPECT_EQ(p.Engine()->GetOutputRate(), c.rate);
    }
    EXPECT_THAT(p.Finish(), IsEmpty());
  }
}

// --- Versions, user values, the virtual mixer ---------------------------------------------------

TEST(ControlPanelTest, VersionTextsBySelectorAndCapability) {
  struct Case {
    ULONG selector;
    ULONG capabilities;
    NTSTATUS status;
    std::string text;  // "engine N": the engine record's field at byte N
  };
  const Case kCases[] = {
      {1, 0, STATUS_SUCCESS, "5.12.01.1701 (Lib v75)"},
      {9, 0, STATUS_SUCCESS, "KT540.SYS"},
      {4, 0x01, STATUS_SUCCESS, "1.0.2"},
      {4, 0xFE, STATUS_UNSUCCESSFUL, ""},
      {8, 0x20, STATUS_SUCCESS, "1.00.22"},
      {8, 0xDF, STATUS_UNSUCCESSFUL, ""},
      {2, 0x08, STATUS_SUCCESS, "engine 80"},
      {2, 0xF7, STATUS_UNSUCCESSFUL, ""},
      {3, 0x04, STATUS_SUCCESS, "engine 92"},
      {3, 0xFB, STATUS_UNSUCCESSFUL, ""},
      {5, 0x02, STATUS_SUCCESS, "engine 104"},
      {5, 0xFD, STATUS_UNSUCCESSFUL, ""},
      {7, 0x40, STATUS_SUCCESS, "engine 116"},
      {7, 0xBF, STATUS_UNSUCCESSFUL, ""},
      {0, 0xFF, STATUS_INVALID_PARAMETER, ""},
      {6, 0xFF, STATUS_INVALID_PARAMETER, ""},
      {10, 0xFF, STATUS_INVALID_PARAMETER, ""},
      {0x80000009, 0xFF, STATUS_INVALID_PARAMETER, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE("selector " + std::to_string(c.selector) + " capabilities " + std::to_string(c.capabilities));
    Panel p;
    Family().pair.ExtendedFunctionBits = c.capabilities;
    const std::string coefficients = GetCoefficientFileName();  // bit 0x08 names the engine's file
    ASSERT_EQ(p.Start(), STATUS_SUCCESS);
    SetCoefficientFileName(coefficients.c_str());
    const Answer set = p.Call(48, kSet, Dwords({c.selector}, 68));
    EXPECT_EQ(set.status, STATUS_SUCCESS);
    EXPECT_EQ(set.size, 0u);
    std::vector<UCHAR> filled(68, 0xEE);  // the text comes with its terminator
    const Answer a = p.Call(48, kGet, filled);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.size, NT_SUCCESS(c.status) ? 68u : 0u);
    if (!NT_SUCCESS(c.status)) continue;
    std::string expected = c.text;
    if (c.text.rfind("engine ", 0) == 0) {
      UCHAR record[128];
      ASSERT_EQ(p.Engine()->GetLibraryVersion(record), S_OK);
      const size_t at = std::stoul(c.text.substr(7));
      expected.assign(reinterpret_cast<const char*>(record + at), strnlen(reinterpret_cast<const char*>(record + at), 12));
      EXPECT_FALSE(expected.empty());
    }
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.value.data() + 4)), expected);
    EXPECT_EQ(a.value[4 + 63], 0);
    EXPECT_THAT(p.Finish(), IsEmpty());
  }
}

TEST(ControlPanelTest, UserValuesSelectANameAndReadOrWriteIt) {
  struct Step {
    ULONG id, verb;
    std::string name;
    ULONG value;
    NTSTATUS status;
    ULONG size;
    std::vector<std::string> writes;
    ULONG read;  // the value at 256 after a get
  };
  const ULONG kNone = 0xFFFFFFFF;
  const std::string kLong(251, 'x');
  const std::string kLongest(250, 'y');
  const Step kSteps[] = {
      {37, kGet, "", 0, STATUS_OBJECT_NAME_NOT_FOUND, 0, {}, 0},  // no name selected yet
      {106, kSet, "Colour", kNone, STATUS_SUCCESS, 260, {}, 0},     // -1 only selects
      {106, kSet, "Colour", 12, STATUS_SUCCESS, 260, {"User_Colour=12"}, 0},
      {106, kGet, "", 0, STATUS_SUCCESS, 260, {}, 12},
      {37, kGet, "", 0, STATUS_OBJECT_NAME_NOT_FOUND, 0, {}, 0},  // its own name buffer
      {37, kSet, "Colour", 99, STATUS_SUCCESS, 260, {}, 0},        // a read selection writes nothing
      {37, kGet, "", 0, STATUS_SUCCESS, 260, {}, 12},
      {106, kSet, kLong, 5, STATUS_INVALID_PARAMETER, 260, {}, 0},
      {106, kGet, "", 0, STATUS_SUCCESS, 260, {}, 12},  // the refused name left the selection alone
      {106, kSet, kLongest, 5, STATUS_SUCCESS, 260, {"User_" + kLongest + "=5"}, 0},
      {106, kGet, "", 0, STATUS_SUCCESS, 260, {}, 5},
  };
  Panel p;
  ASSERT_EQ(p.Start(), STATUS_SUCCESS);
  for (const Step& s : kSteps) {
    SCOPED_TRACE(std::to_string(s.id) + (s.verb == kGet ? " get " : " set ") + s.name.substr(0, 10));
    std::vector<UCHAR> record(260);
    std::memcpy(record.data(), s.name.data(), s.name.size());
    std::memcpy(record.data() + 256, &s.value, 4);
    const Answer a = p.Call(s.id, s.verb, record);
    EXPECT_EQ(a.status, s.status);
    EXPECT_EQ(a.size, s.size);
    EXPECT_THAT(p.Writes(), ElementsAreArray(s.writes));
    if (s.verb == kGet && NT_SUCCESS(s.status)) EXPECT_EQ(DwordAt(a.value, 256), s.read);
  }
  EXPECT_THAT(p.Finish(), IsEmpty());
}

TEST(ControlPanelTest, VirtualMixerWithoutItsEffectsStoresOnlyTheSelection) {
  struct Case {
    const char* name;
    ULONG verb, op, instance;
    NTSTATUS status;
  };
  const Case kCases[] = {
      {"select", kSet, 2, 1, STATUS_SUCCESS},
      {"open", kSet, 1, 0, STATUS_INVALID_PARAMETER},
      {"instance 3", kSet, 2, 3, STATUS_INVALID_PARAMETER},
      {"get", kGet, 0, 0, STATUS_INVALID_PARAMETER},
      {"get with instance 3", kGet, 0, 3, STATUS_INVALID_PARAMETER},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Panel p;
    ASSERT_EQ(p.Start(), STATUS_SUCCESS);
    const Answer a = p.Call(47, c.verb, Dwords({c.op, c.instance, 0xCAFE}, 528));
    EXPECT_EQ(a.status, c.status);
    if (c.verb == kGet) EXPECT_EQ(a.size, 0u);
    EXPECT_THAT(p.Finish(), IsEmpty());
  }
}

// --- Select-then-get and the sound settings ------------------------------------------------------

TEST(ControlPanelTest, ASelectionIsAnsweredByOneGetOnly) {
  struct Case {
    ULONG id;
    ULONG bytes;
    ULONG selectorWord;
  };
  const Case kCases[] = {{9, 8, 0}, {10, 20, 0}, {102, 12, 1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE("id " + std::to_string(c.id));
    Panel p;
    ASSERT_EQ(p.Start(), STATUS_SUCCESS);
    // Without a selection a get fails with no data.
    EXPECT_EQ(p.Get(c.id, c.bytes).status, STATUS_INVALID_PARAMETER);
    std::vector<UCHAR> select(c.bytes);
    const ULONG selector = 0x80000003u;
    std::memcpy(select.data() + c.selectorWord * 4, &selector, 4);
    EXPECT_EQ(p.Call(c.id, kSet, select).status, STATUS_SUCCESS);
    // The first get goes on to the setting with the request (bit 31
    // cleared) and answers it.
    const Answer first = p.Get(c.id, c.bytes);
    EXPECT_EQ(first.status, STATUS_SUCCESS);
    EXPECT_EQ(first.size, c.bytes);
    EXPECT_EQ(DwordAt(first.value, c.selectorWord * 4), 3u);
    const Answer second = p.Get(c.id, c.bytes);
    EXPECT_EQ(second.status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(second.size, 0u);
    EXPECT_THAT(p.Finish(), IsEmpty());
  }
}

// --- The engine's sound settings -------------------------------------------------------------

std::vector<UCHAR> Floats(std::initializer_list<float> values, size_t at, size_t bytes) {
  std::vector<UCHAR> out(bytes);
  for (float v : values) {
    std::memcpy(out.data() + at, &v, 4);
    at += 4;
  }
  return out;
}
// `words` at the start of a `bytes` record with `floats` behind them.
std::vector<UCHAR> Record(std::initializer_list<ULONG> words, std::initializer_list<float> floats, size_t bytes) {
  std::vector<UCHAR> out = Floats(floats, words.size() * 4, bytes);
  size_t at = 0;
  for (ULONG w : words) {
    std::memcpy(out.data() + at, &w, 4);
    at += 4;
  }
  return out;
}
std::vector<UCHAR> WithByte(std::vector<UCHAR> v, size_t at, UCHAR b) {
  v[at] = b;
  return v;
}
std::vector<std::string> Names(const std::vector<std::string>& writes) {
  std::vector<std::string> out;
  for (const std::string& w : writes) out.push_back(w.substr(0, w.find('=')));
  return out;
}
std::vector<UCHAR> Bytes(const CEngineParams& params) {
  const UCHAR* at = reinterpret_cast<const UCHAR*>(&params);
  return std::vector<UCHAR>(at, at + sizeof(params));
}
constexpr ULONG Db(int db) { return static_cast<ULONG>(db * 65536); }

// A start with every sound setting's engine interface present.
struct SoundPanel : Panel {
  SoundPanel() {
    Family().pair.ExtendedFunctionBits = 0x0E;  // matrix decoder, stereo and headphone virtualisers
    rig.StoreDword(u"KaraokeSupport", 1);
  }
  // A get as the panel sends it: a select of the request, then the get;
  // id 16 takes its item in the get itself.
  Answer Read(ULONG id, std::vector<UCHAR> request) {
    const int selectWord = id == 102 ? 1 : 0;
    if (id == 9 || id == 10 || id == 102) {
      std::vector<UCHAR> select = request;
      const ULONG word = DwordAt(select, selectWord * 4) | 0x80000000u;
      std::memcpy(select.data() + selectWord * 4, &word, 4);
      EXPECT_EQ(Call(id, kSet, select).status, STATUS_SUCCESS);
      return Get(id, request.size());
    }
    return Call(id, kGet, request);
  }
  CEngineParams& Params() { return *Engine()->GetParams(); }
};

// Every settable id: the set is answered, written under its names, got
// back, and got back again after a restart.
TEST(SoundSettingsTest, EachSettingIsStoredWrittenAndSurvivesARestart) {
  struct Case {
    const char* name;
    ULONG id;
    std::vector<UCHAR> set;
    std::vector<UCHAR> request;  // the get's request (the selection)
    std::vector<UCHAR> answer;   // what the get answers
    std::vector<std::string> writes;
  };
  const std::vector<Case> kCases = {
      {"reverb preset", 5, Dwords({5, 2}), Dwords({0, 0}), Dwords({5, 2}), {"GlobalReverb", "RoomSize"}},
      {"reverb level", 101, Dwords({ULONG(-500), 300}), Dwords({0, 0}), Dwords({ULONG(-500), 300}), {"ReverbLevel"}},
      {"equaliser switch", 9, WithByte(Dwords({10, 0}), 4, 1), Dwords({10, 0}), WithByte(Dwords({10, 0}), 4, 1),
       {"EqEnable"}},
      {"band of all channels", 9, Dwords({4, Db(3)}), Dwords({4, 0}), Dwords({4, Db(3)}), {"EqGain"}},
      {"band of one channel", 102, Dwords({3, 2, Db(-2)}), Dwords({3, 2, 0}), Dwords({3, 2, Db(-2)}), {"EqGain"}},
      {"speaker position", 10, Record({2, 0}, {0.5f, 0.25f, -1.0f}, 20), Dwords({2, 0}, 20),
       Record({2, 0}, {0.5f, 0.25f, -1.0f}, 20), {"VSpeakerPos"}},
      {"3D switch", 10, WithByte(Dwords({8, 3}, 20), 8, 1), Dwords({8, 3}, 20), WithByte(Dwords({8, 3}, 20), 8, 1),
       {"EnablePexa3D"}},
      {"reference distance", 10, Record({8, 4}, {0.75f}, 20), Dwords({8, 4}, 20), Record({8, 4}, {0.75f}, 20),
       {"PexaDist0dB"}},
      {"head", 10, Record({9, 0}, {0.1f, 0.0f, -0.2f}, 20), Dwords({9, 0}, 20), Record({9, 0}, {0.1f, 0.0f, -0.2f}, 20),
       {"HeadPos"}},
      {"karaoke switch", 16, WithByte(Dwords({0, 0}), 4, 1), Dwords({0, 0}), WithByte(Dwords({0, 0}), 4, 1),
       {"EnableKaraoke"}},
      {"key-shift level", 16, Dwords({2, ULONG(-3)}), Dwords({2, 0}), Dwords({2, ULONG(-3)}), {"KeyShiftLevel"}},
      {"vocal-cancel level", 16, Dwords({4, 80}), Dwords({4, 0}), Dwords({4, 80}), {"VocalCancelLevel"}},
      // Mode 3 leaves the last three words free: the engine marks them, and the mark is kept.
      {"matrix decoder", 29, Dwords({1, 3, 4, 2, 1}), Dwords({}, 20),
       Dwords({1, 3, 0x80000004u, 0x80000002u, 0x80000001u}), {"Pl2xParam"}},
      {"headphone virtualiser", 30, WithByte(Dwords({0, 3}), 0, 1), Dwords({0, 0}), WithByte(Dwords({0, 3}), 0, 1),
       {"DHEnable", "DHRoom"}},
      {"stereo virtualiser", 31, WithByte(Dwords({0, 2}), 0, 1), Dwords({0, 0}), WithByte(Dwords({0, 2}), 0, 1),
       {"DVSEnable", "DVSMode"}},
      {"bass management", 32, Dwords({1, 0, 80, 0, 5}), Dwords({}, 20), Dwords({1, 1, 80, 0, 5}),
       {"BassCornerFrequency", "BassBasedBLevel", "BassManagement"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SoundPanel p;
    ASSERT_EQ(p.Start(), STATUS_SUCCESS);
    EXPECT_EQ(p.Call(c.id, kSet, c.set).status, STATUS_SUCCESS);
    EXPECT_THAT(Names(p.Writes()), ::testing::UnorderedElementsAreArray(c.writes));
    Answer got = p.Read(c.id, c.request);
    EXPECT_EQ(got.status, STATUS_SUCCESS);
    EXPECT_EQ(got.size, c.answer.size());
    EXPECT_EQ(got.value, c.answer);
    ASSERT_EQ(p.Restart(), STATUS_SUCCESS);
    got = p.Read(c.id, c.request);
    EXPECT_EQ(got.status, STATUS_SUCCESS);
    EXPECT_EQ(got.value, c.answer) << "after a restart";
    EXPECT_THAT(p.Writes(), IsEmpty()) << "the start writes nothing back";
    EXPECT_THAT(p.Finish(), IsEmpty());
  }
}

// Short values, values out of range and items that do not exist are
// refused; nothing is written and the stored value stays.
TEST(SoundSettingsTest, RefusedValuesChangeNothing) {
  struct Case {
    const char* name;
    ULONG id;
    std::vector<UCHAR> set;
    std::optional<ULONG> size;   // a shorter ValueSize than the value
    std::vector<UCHAR> request;  // the get that must answer as before
    NTSTATUS status;
    ULONG listenerMode = 1;
  };
  const std::vector<Case> kCases = {
      {"preset beyond custom", 5, Dwords({29, 1}), {}, Dwords({0, 0}), STATUS_INVALID_PARAMETER},
      {"negative preset", 5, Dwords({ULONG(-1), 1}), {}, Dwords({0, 0}), STATUS_INVALID_PARAMETER},
      {"room size 3", 5, Dwords({5, 3}), {}, Dwords({0, 0}), STATUS_INVALID_PARAMETER},
      {"custom with room size 3", 5, Dwords({28, 3}), {}, Dwords({0, 0}), STATUS_INVALID_PARAMETER},
      {"short preset", 5, Dwords({5, 2}), 7, Dwords({0, 0}), STATUS_INVALID_PARAMETER},
      {"short reverb level", 101, Dwords({1, 1}), 4, Dwords({0, 0}), STATUS_INVALID_PARAMETER},
      {"band 11", 9, Dwords({11, Db(3)}), {}, Dwords({0, 0}), STATUS_INVALID_PARAMETER},
      {"short band", 9, Dwords({0, Db(3)}), 7, Dwords({0, 0}), STATUS_INVALID_PARAMETER},
      {"channel 8", 102, Dwords({8, 0, Db(3)}), {}, Dwords({0, 0, 0}), STATUS_INVALID_PARAMETER},
      {"channel band 11", 102, Dwords({0, 11, Db(3)}), {}, Dwords({0, 0, 0}), STATUS_INVALID_PARAMETER},
      {"short channel band", 102, Dwords({0, 0, Db(3)}), 11, Dwords({0, 0, 0}), STATUS_INVALID_PARAMETER},
      {"speaker 10", 10, Record({10, 0}, {1, 1, 1}, 20), {}, Dwords({0, 0}, 20), STATUS_INVALID_PARAMETER},
      {"sub-item 7", 10, Record({0, 7}, {1, 1, 1}, 20), {}, Dwords({0, 0}, 20), STATUS_INVALID_PARAMETER},
      {"speaker level is not set", 10, Record({0, 2}, {1}, 20), {}, Dwords({0, 0}, 20), STATUS_INVALID_PARAMETER},
      {"position in the common mode", 10, Record({0, 0}, {1, 1, 1}, 20), {}, Dwords({0, 0}, 20),
       STATUS_INVALID_PARAMETER, 0},
      {"short position", 10, Record({0, 0}, {1, 1, 1}, 20), 19, Dwords({0, 0}, 20), STATUS_INVALID_PARAMETER},
      {"karaoke item 5", 16, Dwords({5, 1}), {}, Dwords({0, 0}), STATUS_INVALID_PARAMETER},
      {"short karaoke", 16, Dwords({2, 5}), 7, Dwords({2, 0}), STATUS_INVALID_PARAMETER},
      {"short matrix decoder", 29, Dwords({1, 3, 4, 2, 1}), 19, Dwords({}, 20), STATUS_INVALID_PARAMETER},
      {"short virtualiser", 30, Dwords({1, 3}), 7, Dwords({0, 0}), STATUS_INVALID_PARAMETER},
      {"short bass management", 32, Dwords({1, 0, 80, 0, 5}), 19, Dwords({}, 20), STATUS_INVALID_PARAMETER},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SoundPanel p;
    p.rig.StoreDword(u"ListenerMode", c.listenerMode);
    ASSERT_EQ(p.Start(), STATUS_SUCCESS);
    const Answer before = p.Read(c.id, c.request);
    ASSERT_EQ(before.status, STATUS_SUCCESS);
    p.Writes();
    const std::vector<UCHAR> engine = Bytes(p.Params());
    EXPECT_EQ(p.Call(c.id, kSet, c.set, c.size).status, c.status);
    EXPECT_THAT(p.Writes(), IsEmpty());
    EXPECT_EQ(p.Read(c.id, c.request).value, before.value);
    EXPECT_EQ(Bytes(p.Params()), engine) << "the engine was not told";
    EXPECT_THAT(p.Finish(), IsEmpty());
  }
}

TEST(SoundSettingsTest, ReverbPresetsReachTheEngineAndCustomStaysCustom) {
  SoundPanel p;
  ASSERT_EQ(p.Start(), STATUS_SUCCESS);
  const I3DL2_LISTENERPROPERTIES defaults = *p.Engine()->GetReverbRecord();
  // Stored 28 (the start's), sent 28 with another room: only the room changes.
  EXPECT_EQ(p.Call(5, kSet, Dwords({28, 2})).status, STATUS_SUCCESS);
  EXPECT_THAT(p.Writes(), ElementsAre("GlobalReverb=28.0.0.0.2.0.0.0.", "RoomSize=2"));
  EXPECT_EQ(std::memcmp(p.Engine()->GetReverbRecord(), &defaults, sizeof(defaults)), 0);
  // A preset takes its row of the room's bank.
  EXPECT_EQ(p.Call(5, kSet, Dwords({11, 2})).status, STATUS_SUCCESS);
  const I3DL2_LISTENERPROPERTIES& large11 = *p.Engine()->GetReverbRecord();
  EXPECT_EQ(large11.flDecayTime, 20.0f);
  EXPECT_EQ(large11.lReflections, -696);
  EXPECT_EQ(large11.flReflectionsDelay, 0.258f);
  // Back to custom: the engine's defaults again.
  EXPECT_EQ(p.Call(5, kSet, Dwords({28, 2})).status, STATUS_SUCCESS);
  EXPECT_EQ(std::memcmp(p.Engine()->GetReverbRecord(), &defaults, sizeof(defaults)), 0);
  // The same pair again does nothing.
  p.Writes();
  EXPECT_EQ(p.Call(5, kSet, Dwords({28, 2})).status, STATUS_SUCCESS);
  EXPECT_THAT(p.Writes(), IsEmpty());
  EXPECT_THAT(p.Finish(), IsEmpty());
}

// The table's rows of the documented environments, and every row inside
// the I3DL2 listener ranges.
TEST(SoundSettingsTest, ThePresetTableKeepsItsKnownRowsAndTheI3dl2Ranges) {
  struct Known {
    int bank, row;
    I3DL2_LISTENERPROPERTIES r;
  };
  const Known kKnown[] = {
      {0, 0, {{-10000, -10000, 0, 0.1f, 0.5f, -10000, 0.02f, -10000, 0.001f}, 100, 100, 5000}},
      {1, 0, {{-10000, -10000, 0, 0.1f, 0.5f, -10000, 0.02f, -10000, 0.001f}, 100, 100, 5000}},
      {2, 0, {{-10000, -10000, 0, 0.1f, 0.5f, -10000, 0.02f, -10000, 0.001f}, 100, 100, 5000}},
      {1, 1, {{-1000, -100, 0, 1.49f, 0.83f, -1479, 0.02f, 200, 0.03f}, 100, 100, 5000}},
      {2, 1, {{-1000, -100, 0, 3.246f, 0.83f, -2155, 0.044f, -476, 0.065f}, 100, 100, 5000}},
      {0, 1, {{-1000, -100, 0, 0.755f, 0.83f, -889, 0.01f, 790, 0.015f}, 100, 100, 5000}},
      {1, 4, {{-1000, -200, 0, 1.49f, 0.6f, 400, 0.007f, 700, 0.011f}, 100, 60, 5000}},
      {1, 11, {{-1000, -1200, 0, 12.15f, 0.23f, -100, 0.13f, 250, 0.05f}, 10, 100, 5000}},
      {2, 11, {{-1000, -1200, 0, 20, 0.23f, -696, 0.258f, -346, 0.099f}, 10, 100, 5000}},
  };
  for (const Known& k : kKnown) {
    EXPECT_EQ(std::memcmp(&g_ReverbPresetTable.Rows[k.bank][k.row], &k.r, sizeof(k.r)), 0) << k.bank << "," << k.row;
  }
  for (int bank = 0; bank < 3; ++bank) {
    for (int row = 0; row < 28; ++row) {
      SCOPED_TRACE(std::to_string(bank) + "," + std::to_string(row));
      const I3DL2_LISTENERPROPERTIES& r = g_ReverbPresetTable.Rows[bank][row];
      EXPECT_TRUE(r.lRoom >= -10000 && r.lRoom <= 0);
      EXPECT_TRUE(r.lRoomHF >= -10000 && r.lRoomHF <= 0);
      EXPECT_TRUE(r.flRoomRolloffFactor >= 0 && r.flRoomRolloffFactor <= 10);
      EXPECT_TRUE(r.flDecayTime >= 0.1f && r.flDecayTime <= 20);
      EXPECT_TRUE(r.flDecayHFRatio >= 0.1f && r.flDecayHFRatio <= 2);
      EXPECT_TRUE(r.lReflections >= -10000 && r.lReflections <= 1000);
      EXPECT_TRUE(r.flReflectionsDelay >= 0 && r.flReflectionsDelay <= 0.3f);
      EXPECT_TRUE(r.lReverb >= -10000 && r.lReverb <= 2000);
      EXPECT_TRUE(r.flReverbDelay >= 0 && r.flReverbDelay <= 0.1f);
      EXPECT_TRUE(r.flDiffusion >= 0 && r.flDiffusion <= 100);
      EXPECT_TRUE(r.flDensity >= 0 && r.flDensity <= 100);
      EXPECT_TRUE(r.flHFReference >= 20 && r.flHFReference <= 20000);
      // Decay grows with the room.
      if (row > 0 && bank > 0) EXPECT_GE(r.flDecayTime, g_ReverbPresetTable.Rows[bank - 1][row].flDecayTime);
    }
  }
}

TEST(SoundSettingsTest, EqualiserBandsMapPanelChannelsToEngineChannels) {
  SoundPanel p;
  ASSERT_EQ(p.Start(), STATUS_SUCCESS);
  // A band of all channels lands in every row; one channel's get answers it.
  ASSERT_EQ(p.Call(9, kSet, Dwords({4, Db(3)})).status, STATUS_SUCCESS);
  EXPECT_EQ(DwordAt(p.Read(102, Dwords({6, 4, 0})).value, 8), Db(3));
  for (int ch = 0; ch < 8; ++ch) EXPECT_EQ(p.Params().eqBandGain[ch][4], LONG(Db(3))) << ch;
  // Panel channel 3 (LFE) is the engine's channel 5; its row 3 of "EqGain" changes alone.
  ASSERT_EQ(p.Call(102, kSet, Dwords({3, 7, Db(-6)})).status, STATUS_SUCCESS);
  EXPECT_EQ(p.Params().eqBandGain[5][7], LONG(Db(-6)));
  EXPECT_EQ(p.Params().eqBandGain[3][7], 0);
  std::vector<std::string> writes = p.Writes();
  ASSERT_EQ(writes.size(), 1u);
  LONG gains[8][10] = {};
  const auto stored = p.rig.dm().machine().registry().GetValue(p.rig.dm().node().driverKey + u"\\Settings", u"EqGain");
  ASSERT_TRUE(stored && stored->data.size() == sizeof(gains));
  std::memcpy(gains, stored->data.data(), sizeof(gains));
  for (int ch = 0; ch < 8; ++ch) EXPECT_EQ(gains[ch][7], ch == 3 ? LONG(Db(-6)) : 0) << ch;
  // The start gives the saved gains to the mapped engine channels.
  ASSERT_EQ(p.Restart(), STATUS_SUCCESS);
  EXPECT_EQ(p.Params().eqBandGain[5][7], LONG(Db(-6)));
  EXPECT_EQ(p.Params().eqBandGain[2][4], LONG(Db(3)));
  EXPECT_THAT(p.Finish(), IsEmpty());
}

TEST(SoundSettingsTest, SpeakersReachTheEngineRelativeToTheHead) {
  SoundPanel p;
  ASSERT_EQ(p.Start(), STATUS_SUCCESS);
  auto distances = [&] {
    std::vector<float> d(p.Params().speakerDistance, p.Params().speakerDistance + 8);
    std::sort(d.begin(), d.end());
    return d;
  };
  // The defaults, placed around a head at the origin.
  auto expected = [](float hx, float hy, float hz) {
    const float pos[8][3] = {{-0.303f, 0.05f, 0.303f},  {0.303f, 0.05f, 0.303f}, {0, 0.05f, 3.0f / 7.0f},
                             {3.0f / 7.0f, 0.05f, 0},    {-0.303f, 0.05f, -0.303f}, {0.303f, 0.05f, -0.303f},
                             {-0.111f, 0.05f, -0.414f}, {0.111f, 0.05f, -0.414f}};
    std::vector<float> d;
    for (const auto& s : pos) {
      const float x = s[0] - hx, y = s[1] - hy, z = s[2] - hz;
      d.push_back(std::sqrt(x * x + y * y + z * z));
    }
    std::sort(d.begin(), d.end());
    return d;
  };
  EXPECT_THAT(distances(), ::testing::Pointwise(::testing::FloatNear(1e-6f), expected(0, 0, 0)));
  // A head move re-sends all eight.
  ASSERT_EQ(p.Call(10, kSet, Record({9, 0}, {0.1f, 0.05f, 0.2f}, 20)).status, STATUS_SUCCESS);
  EXPECT_THAT(distances(), ::testing::Pointwise(::testing::FloatNear(1e-6f), expected(0.1f, 0.05f, 0.2f)));
  EXPECT_EQ(p.Params().referenceDistance, 3.0f / 7.0f);
  // The common listener mode takes no positions.
  ASSERT_EQ(p.Call(4, kSet, SpeakerRecord(0, 4)).status, STATUS_SUCCESS);
  EXPECT_EQ(p.Call(10, kSet, Record({9, 0}, {0, 0, 0}, 20)).status, STATUS_INVALID_PARAMETER);
  EXPECT_THAT(distances(), ::testing::Pointwise(::testing::FloatNear(1e-6f), expected(0.1f, 0.05f, 0.2f)));
  EXPECT_THAT(p.Finish(), IsEmpty());
}

TEST(SoundSettingsTest, BassManagementAppliesOnlyWhatChanged) {
  SoundPanel p;
  p.rig.StoreDword(u"BassCornerFrequency", 80);
  ASSERT_EQ(p.Start(), STATUS_SUCCESS);
  // The start applies the saved corner and the defaults.
  EXPECT_EQ(p.Params().cornerFrequency, 80);
  EXPECT_EQ(DwordAt(p.Get(32, 20).value, 8), 80u);
  EXPECT_EQ(p.Call(32, kSet, Dwords({0, 7, 80, 9, 0})).status, STATUS_SUCCESS);
  EXPECT_THAT(p.Writes(), IsEmpty()) << "an unchanged record does nothing";
  EXPECT_EQ(p.Call(32, kSet, Dwords({2, 0, 80, 0, 0})).status, STATUS_SUCCESS);
  EXPECT_THAT(p.Writes(), ElementsAre("BassManagement=2"));
  EXPECT_EQ(p.Params().bassMode, 2);
  EXPECT_EQ(p.Call(32, kSet, Dwords({0, 0, 80, 0, 0})).status, STATUS_SUCCESS);
  EXPECT_EQ(p.Params().bassMode, 0);
  EXPECT_THAT(p.Finish(), IsEmpty());
}

TEST(SoundSettingsTest, MetersCountTheOutputChannelsAndReadTheEngine) {
  struct Case {
    const char* name;
    ULONG config;
    UCHAR spdifMode;
    ULONG count;
  };
  const Case kCases[] = {{"headphones", 1, 0, 2}, {"quad", 3, 0, 4}, {"5.1", 6, 0, 6}, {"7.1", 7, 0, 8},
                         {"mono", 2, 0, 0},       {"AC-3 out", 4, kSpdifAc3, 6}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SoundPanel p;
    Family().features[12] = 1;
    Family().features[9] = Family().features[10] = Family().features[11] = 1;
    Family().pair.ExtendedFunctionBits |= 0x01;  // the AC-3 encoder
    p.rig.StoreDword(u"SpeakerConfig", c.config);
    p.rig.StoreDword(u"SpDigitalOut", c.spdifMode);
    minitest::Plan().inputLevels[0] = 1200;
    minitest::Plan().inputLevels[1] = -5;
    ASSERT_EQ(p.Start(), STATUS_SUCCESS);
    const Answer a = p.Get(17, 24);
    EXPECT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_EQ(a.size, 24u);
    EXPECT_EQ(DwordAt(a.value, 0), c.count);
    // The engine is stopped: no output levels; the capture engine's two.
    EXPECT_THAT(std::vector<UCHAR>(a.value.begin() + 4, a.value.begin() + 20), ::testing::Each(0));
    EXPECT_EQ(DwordAt(a.value, 20), (0xFFFBu << 16) | 1200u);
    EXPECT_THAT(p.Finish(), IsEmpty());
  }
}

TEST(SoundSettingsTest, EqMetersAnswerOnceSwitchedOn) {
  SoundPanel p;
  ASSERT_EQ(p.Start(), STATUS_SUCCESS);
  EXPECT_EQ(p.Get(33, 40).status, STATUS_UNSUCCESSFUL) << "meters off";
  EXPECT_EQ(p.Call(33, kSet, Dwords({1}, 40)).status, STATUS_SUCCESS);
  const Answer a = p.Get(33, 40);
  EXPECT_EQ(a.status, STATUS_SUCCESS);
  EXPECT_EQ(a.size, 40u);
  EXPECT_THAT(p.Writes(), IsEmpty());
  EXPECT_THAT(p.Finish(), IsEmpty());
}

// Without the engine interface behind it an item is refused with its own status.
TEST(SoundSettingsTest, AMissingEngineInterfaceRefusesItsItems) {
  struct Case {
    ULONG id;
    std::vector<UCHAR> value;
    NTSTATUS status;
  };
  const Case kCases[] = {
      {16, Dwords({0, 0}), STATUS_UNSUCCESSFUL},        {29, Dwords({}, 20), STATUS_UNSUCCESSFUL},
      {30, Dwords({0, 0}), STATUS_UNSUCCESSFUL},        {31, Dwords({0, 0}), STATUS_UNSUCCESSFUL},
      {10, Record({8, 4}, {1}, 20), STATUS_INVALID_PARAMETER},
  };
  Panel p;  // no "KaraokeSupport", no matrix decoder or virtualisers, no speaker placement
  p.rig.StoreDword(u"ControlFlags", 0x04);
  ASSERT_EQ(p.Start(), STATUS_SUCCESS);
  for (const Case& c : kCases) {
    for (ULONG verb : {kGet, kSet}) {
      const Answer a = p.Call(c.id, verb, c.value);
      EXPECT_EQ(a.status, c.status) << c.id << " verb " << verb;
      if (verb == kGet) EXPECT_EQ(a.size, 0u);
    }
  }
  EXPECT_THAT(p.Writes(), IsEmpty());
  EXPECT_THAT(p.Finish(), IsEmpty());
}
// --- Persistence and the start -------------------------------------------------------------------

TEST(ControlPanelTest, AcceptedValuesSurviveARestart) {
  Panel p;
  Family().features[12] = 1;
  Family().features[10] = 1;
  ASSERT_EQ(p.Start(), STATUS_SUCCESS);
  ASSERT_EQ(p.Call(4, kSet, SpeakerRecord(1, 6, 1, 0, 0, 0)).status, STATUS_SUCCESS);
  ASSERT_EQ(p.Call(35, kSet, {1, 1, 1, 0, 1, 0}).status, STATUS_SUCCESS);
  ASSERT_EQ(p.Call(105, kSet, Dwords({44100, 0})).status, STATUS_SUCCESS);
  std::vector<UCHAR> spdif(12);
  spdif[0] = kSpdifPcm96k;
  ASSERT_EQ(p.Call(2, kSet, spdif).status, STATUS_SUCCESS);
  ASSERT_EQ(p.Restart(), STATUS_SUCCESS);
  EXPECT_EQ(p.Get(4, 12).value, SpeakerRecord(1, 6, 1, 255, 0, 0));
  EXPECT_THAT(p.Get(35, 6).value, ElementsAre(1, 1, 1, 0, 1, 0));
  EXPECT_EQ(DwordAt(p.Get(105, 8).value, 0), 44100u);
  EXPECT_EQ(p.Get(2, 12).value[0], kSpdifPcm96k);
  EXPECT_THAT(p.Finish(), IsEmpty());
}

TEST(ControlPanelTest, TheStartAppliesTheSpeakerConfigurationThroughItsSetPath) {
  struct Case {
    const char* name;
    ULONG savedConfig;
    LONG config;
    std::vector<std::string> family;
  };
  const Case kCases[] = {
      {"saved 5.1", 6, 6, {"family 10 = 4", "family 1 = 0", "family 10 = 6", "family 1 = 0"}},
      // A layout the engine cannot start with stays at the reset.
      {"saved nonsense", 99, 4, {"family 10 = 4", "family 1 = 0"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Panel p;
    p.rig.StoreDword(u"SpeakerConfig", c.savedConfig);
    ASSERT_EQ(p.rig.InitBoth(), STATUS_SUCCESS);
    std::vector<std::string> family;
    for (const std::string& entry : Log()) {
      if (entry.rfind("family 1", 0) == 0) family.push_back(entry);
    }
    EXPECT_THAT(family, ElementsAreArray(c.family));
    EXPECT_EQ(p.rig.miniport->m_SpeakerCfg.SpeakerConfig, c.config);
    // Loading writes nothing back but the S/PDIF mode.
    const auto values = p.rig.dm().machine().registry().Values(p.rig.dm().node().driverKey + u"\\Settings");
    for (const plat::RegistryValue& v : values) {
      EXPECT_TRUE(v.name == u"SpeakerConfig" || v.name == u"SpDigitalOut") << std::string(v.name.begin(), v.name.end());
    }
    p.StartEngine();
    EXPECT_EQ(p.Engine()->GetRequestedSpeakerType(), static_cast<ULONG>(c.config));
    EXPECT_THAT(p.Finish(), IsEmpty());
  }
}

}  // namespace
