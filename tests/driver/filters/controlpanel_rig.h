// What the control panel's tests share: the main miniport with a stand-in
// adapter that tells the family's answers and logs what the family is
// told, a recording effect for the forwarded items, and a panel that sends
// property requests and reads what landed in Settings.
#pragma once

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

namespace controlpaneltest {

using minitest::MiniportRig;

inline constexpr ULONG kGet = KSPROPERTY_TYPE_GET;
inline constexpr ULONG kSet = KSPROPERTY_TYPE_SET;

// One list, created on first use, is shared by the adapter, the recorders and the tests, so its
// order is the order of the calls across all of them. The Panel constructor empties it.
inline std::vector<std::string>& PanelLog() {
  static std::vector<std::string> log;
  return log;
}

// What the family answers, and what it was told.
struct FamilyPlan {
  FilterPairInfo pair = {kPairRenders | kPairCaptures, 0xFF, 0x30, 0x30, 0};
  // Indexed by feature id. Zero means the feature is off, so a test has to switch on the ones its
  // items need.
  UCHAR features[32] = {};
  ULONG pairCount = 1;
  ULONG info[3] = {0x00011D6B, 0x00011D6B, 540};
  NTSTATUS infoStatus = STATUS_SUCCESS;
  bool spdifLines = true;  // the topology has mixer lines 53 and 57
  // QueryDeviceValue(17), the render stream's format check: the rates it
  // takes as rate bits; 0: the family does not answer the type.
  ULONG renderFormatRates = 0;
};
// The plan is read afresh on each query, so a change takes effect at once. Constructing a Panel
// resets it to the defaults: set fields after that, and before Start() if the start is to see
// them.
inline FamilyPlan& Family() {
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
  // The three words are copied even when infoStatus is a failure. That lets the refused case show
  // that the handler keeps them from the client.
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
  // The pair index is ignored, and ids from 32 up answer 0 instead of reading past the array.
  STDMETHODIMP_(UCHAR) IsFeatureEnabled(ULONG, ULONG id) override { return id < 32 ? Family().features[id] : 0; }
  STDMETHODIMP_(UCHAR) IsTopologyFeatureEnabled(ULONG, ULONG) override { return 0; }
  STDMETHODIMP GetControl(ULONG, ULONG, FamilyControl*) override { return STATUS_UNSUCCESSFUL; }
  STDMETHODIMP NotifyStreams(DEVICE_POWER_STATE) override { return STATUS_SUCCESS; }
  STDMETHODIMP QueryDeviceValue(ULONG type, PVOID value) override {
    // With the plan at kRate48000 | kRate96000, a format of 96000 succeeds and 44100 is refused. A
    // rate missing from kBits is refused whatever the plan says. With a plan of 0 the query drops
    // through to STATUS_NOT_IMPLEMENTED.
    if (type == kDeviceValueRenderFormat && Family().renderFormatRates != 0) {
      static const struct {
        ULONG rate, bit;
      } kBits[] = {{8000, kRate8000}, {44100, kRate44100}, {48000, kRate48000}, {96000, kRate96000}, {192000, kRate192000}};
      const ULONG rate = static_cast<const WAVEFORMATEX*>(value)->nSamplesPerSec;
      for (const auto& b : kBits)
        if (b.rate == rate && (Family().renderFormatRates & b.bit)) return STATUS_SUCCESS;
      return STATUS_UNSUCCESSFUL;
    }
    // Type 9 carries at least two bytes, types 1 and 10 a whole ULONG. They are logged and still
    // answered with STATUS_NOT_IMPLEMENTED, so the log, not the status, shows that the family was
    // told.
    if (type == 9) {
      const UCHAR* bytes = static_cast<const UCHAR*>(value);
      PanelLog().push_back("family 9 = " + std::to_string(bytes[0]) + "," + std::to_string(bytes[1]));
    } else if (type == 1 || type == 10) {
      PanelLog().push_back("family " + std::to_string(type) + " = " + std::to_string(*static_cast<PULONG>(value)));
    }
    return STATUS_NOT_IMPLEMENTED;
  }

 private:
  PDEVICE_OBJECT m_pDevice;
};
inline NTSTATUS PanelAdapter::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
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
  // The fill covers exactly the size passed in, so data must have room for it. On a failure status
  // the buffer stays as the caller left it.
  STDMETHODIMP GetParameters(PVOID data, ULONG size) override {
    Note("get", size);
    if (NT_SUCCESS(status)) std::memset(data, 0x5A, size);
    return status;
  }
  STDMETHODIMP SetChannelValues(PLONG left, PLONG, ULONG tag) override {
    if (left) PanelLog().push_back("line " + std::to_string(tag) + " = " + std::to_string(*left));
    return STATUS_SUCCESS;
  }
  STDMETHODIMP Process(PVOID, ULONG) override { return STATUS_SUCCESS; }
  STDMETHODIMP Reset() override { return STATUS_SUCCESS; }
  // Returned by both SetParameters and GetParameters; a test changes it before sending the
  // request.
  NTSTATUS status = STATUS_SUCCESS;

 private:
  // Probes the lock by trying to enter a tick. If that works, the request was not inside the
  // configuration and the entry gains " beside a tick", which makes an exact log comparison fail.
  // Without an owner there is no probe.
  void Note(const char* verb, ULONG size) {
    // A request runs inside the configuration: the tick stays out meanwhile.
    const BOOLEAN tick = m_pOwner && m_pOwner->TryEnterTick();
    // A successful probe has really entered the tick, so it must be left again before the test
    // goes on.
    if (tick) m_pOwner->LeaveTick();
    PanelLog().push_back(m_Name + " " + verb + " " + std::to_string(size) + (tick ? " beside a tick" : ""));
  }
  std::string m_Name;
  // Not counted, so the miniport must still exist whenever the recorder is called.
  CMiniportAA* m_pOwner;
};
inline NTSTATUS Recorder::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  return kttest::AnswerQuery(iid, object,
                             {{IID_IUnknown, NonDelegatingUnknown()}, {IID_IAudioEffect, static_cast<IAudioEffect*>(this)}});
}

// The rig's own builder, kept here because the replacement is a plain function with nowhere to
// carry state. If it ever held BuildTopologyWithSpdifLines itself, that function would call itself
// without end.
inline NTSTATUS (*g_RigTopology)(CMiniportAA*, FilterDescription*) = nullptr;

// The rig's topology with the two S/PDIF switches as mono lines over a
// recording control.
inline NTSTATUS BuildTopologyWithSpdifLines(CMiniportAA* owner, FilterDescription* d) {
  // The rig's builder runs first and fills the description; the lines are added to its result. A
  // failure, or spdifLines switched off, returns before anything is added.
  NTSTATUS status = g_RigTopology(owner, d);
  if (!NT_SUCCESS(status) || !Family().spdifLines) return status;
  d->MixerLines = new (NonPagedPool, kMixerLineTag) CMixerValueStore(owner->Adapter()->GetDeviceObject(), 0);
  if (!d->MixerLines) return STATUS_INSUFFICIENT_RESOURCES;
  Recorder* control = new (NonPagedPool, minitest::kFakeTag) Recorder("switch", nullptr);
  // A new CUnknown starts with a count of zero. This reference keeps the control alive while both
  // lines are created from the same record.
  control->AddRef();
  MixerControlRecord record = {control, FALSE};
  // Both lines share one control, so the tag in the log is what tells 53 from 57.
  status = d->MixerLines->CreateMixerLine(-1, 53, &record, 0);
  if (NT_SUCCESS(status)) status = d->MixerLines->CreateMixerLine(-1, 57, &record, 0);
  // Given up on success and failure alike; from here on the control lives by whatever references
  // the lines hold.
  control->Release();
  return status;
}

// The outcome of one request. size is what the handler left in ValueSize, while value is the whole
// buffer, not cut to size, so bytes beyond the answer can be checked too.
struct Answer {
  NTSTATUS status;
  ULONG size;
  std::vector<UCHAR> value;
};

// Lays the words out one after another and pads with zeros up to bytes. Dwords({5}, 68) gives 68
// bytes with 5 in the first four; a bytes smaller than the words need does not cut them off.
inline std::vector<UCHAR> Dwords(std::initializer_list<ULONG> words, size_t bytes = 0) {
  std::vector<UCHAR> out(std::max(bytes, words.size() * 4));
  size_t at = 0;
  for (ULONG w : words) {
    std::memcpy(out.data() + at, &w, 4);
    at += 4;
  }
  return out;
}
// Gives 0 when fewer than four bytes are left at the offset, so an expected 0 does not prove that
// the value was that long.
inline ULONG DwordAt(const std::vector<UCHAR>& v, size_t at) {
  ULONG w = 0;
  if (v.size() >= at + 4) std::memcpy(&w, v.data() + at, 4);
  return w;
}
// Twelve bytes: mode at 0, config at 4, then the four single bytes at 8 to 11. SpeakerRecord(1, 6,
// 1) holds 1, 6 and the bytes 1, 0, 0, 0.
inline std::vector<UCHAR> SpeakerRecord(LONG mode, LONG config, UCHAR centreBass = 0, UCHAR frontRear = 0,
                                 UCHAR bass = 0, UCHAR headphonesAsRear = 0) {
  std::vector<UCHAR> v = Dwords({static_cast<ULONG>(mode), static_cast<ULONG>(config)}, 12);
  v[8] = centreBass;
  v[9] = frontRear;
  v[10] = bass;
  v[11] = headphonesAsRear;
  return v;
}

inline const PCPROPERTY_ITEM* FindItem(ULONG id) {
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
    PanelLog().clear();
    // The rig's adapter is swapped before any Init. The new object starts with a count of zero, so
    // the AddRef below leaves rig.adapter with one counted reference of its own.
    rig.adapter->Release();
    PanelAdapter* adapter = new (NonPagedPool, minitest::kFakeTag) PanelAdapter(rig.dm().Fdo());
    rig.adapter = adapter->NonDelegatingUnknown();
    rig.adapter->AddRef();
    rig.ChangeFactories([](MiniportFactories& f) {
      // Save before replacing: in the other order the wrapper would be stored as the rig's
      // builder.
      g_RigTopology = f.BuildTopologyFilter;
      f.BuildTopologyFilter = BuildTopologyWithSpdifLines;
    });
  }

  // Clears the log and takes the snapshot after the start, so tests see just what their own
  // requests cause. A test that wants the start's own entries calls rig.InitBoth() instead.
  NTSTATUS Start() {
    NTSTATUS status = rig.InitBoth();
    PanelLog().clear();
    Snapshot();
    return status;
  }

  // A new miniport on the same machine and Settings, as after a restart.
  NTSTATUS Restart() {
    // The stream objects belong to the old miniport, so they go before it and its ports do.
    CloseEngine();
    rig.unknown->Release();
    rig.topologyPort->Release();
    rig.wavePort->Release();
    EXPECT_EQ(CreateMiniportAA(&rig.unknown, IID_IUnknown, nullptr, NonPagedPool), STATUS_SUCCESS);
    PVOID wave = nullptr;
    EXPECT_EQ(rig.unknown->QueryInterface(IID_IMiniportWaveCyclic, &wave), STATUS_SUCCESS);
    // QueryInterface returned the wave interface as a bare pointer. It has to be cast to that
    // interface before the downcast, because the miniport has several bases and a direct cast
    // could give the wrong address.
    rig.miniport = static_cast<CMiniportAA*>(static_cast<IMiniportWaveCyclic*>(wave));
    // rig.miniport is borrowed; the reference in rig.unknown keeps the object alive.
    rig.miniport->Release();
    PPORT port = nullptr;
    EXPECT_EQ(PcNewPort(&port, CLSID_PortTopology), STATUS_SUCCESS);
    rig.topologyPort = static_cast<PPORTTOPOLOGY>(port);
    EXPECT_EQ(PcNewPort(&port, CLSID_PortWaveCyclic), STATUS_SUCCESS);
    rig.wavePort = static_cast<PPORTWAVECYCLIC>(port);
    return Start();
  }

  // Calls the item's handler directly. value is a copy, so the caller's vector stays unchanged and
  // the answer comes back in Answer. size overrides the length told to the handler: an empty value
  // with size 600 claims 600 bytes behind a null pointer. With a real buffer it must not exceed
  // the vector.
  Answer Call(ULONG id, ULONG verb, std::vector<UCHAR> value, std::optional<ULONG> size = std::nullopt,
              bool nullValue = false) {
    const PCPROPERTY_ITEM* item = FindItem(id);
    EXPECT_NE(item, nullptr) << "id " << id;
    if (!item) return {STATUS_NOT_FOUND, 0, {}};
    PCPROPERTY_REQUEST request{};
    // The cast picks one of the miniport's interfaces, since a direct conversion to IUnknown would
    // be ambiguous.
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
    // A value is reported if nothing equal was in the last snapshot. Going from 1 to 0 shows
    // "Name=0", but writing 0 again shows nothing, and neither does a deletion.
    for (const plat::RegistryValue& v : Values()) {
      bool same = false;
      for (const plat::RegistryValue& old : m_Seen) same = same || (old == v);
      if (same) continue;
      std::string name(v.name.begin(), v.name.end());
      std::string data;
      // The length decides, not the registry type: four bytes print as one number, while bytes 1
      // and 2 print as "1.2.".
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
    std::vector<std::string> out = PanelLog();
    PanelLog().clear();
    return out;
  }

  CSoundEngine* Engine() {
    ISoundEngine* engine = nullptr;
    rig.miniport->GetSoundEngine(&engine);
    return static_cast<CSoundEngine*>(engine);
  }
  // The first PCM stream starts the engine.
  void StartEngine() {
    // 64-bit elements give the buffer the alignment that KSDATAFORMAT needs.
    std::vector<uint64_t> format = minitest::BuildFormat(minitest::Pcm(2, 48000, 16));
    // FALSE asks for a render stream. The stream, DMA channel and service group come back as
    // references that this class holds until CloseEngine().
    ASSERT_EQ(static_cast<IMiniportWaveCyclic*>(rig.miniport)
                  ->NewStream(&m_Stream, nullptr, NonPagedPool, 2, FALSE, reinterpret_cast<PKSDATAFORMAT>(format.data()),
                              &m_Dma, &m_Group),
              STATUS_SUCCESS);
    ASSERT_TRUE(rig.miniport->EngineActive());
  }
  // Clearing the pointers lets Restart(), Finish() and the destructor all call this, in any
  // combination, without a second release.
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
    return rig.Finish();
  }
  // Covers tests that leave early through an ASSERT. The body runs before the members are
  // destroyed, so the stream goes before the rig.
  ~Panel() { CloseEngine(); }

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

}  // namespace controlpaneltest
