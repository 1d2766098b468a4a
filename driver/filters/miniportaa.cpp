/*
 * One miniport object serves both the topology and the wave filter of a pair. The topology Init
 * runs first and brings the adapter; the wave Init then builds the render endpoint, sound engine,
 * service groups, filter description and capture engine in that order, and gives them back if a
 * step fails. PCM streams share the engine through a use count: the first use starts it, the last
 * shuts it down. Panel settings are kept in members and reach a running engine through
 * ApplyOutputFormat. Setters call it with the configuration lock held and it takes the lock again,
 * so that lock has to allow nesting.
 */
#include "miniportaa.h"

#include "channelmask.h"
#include "effectfactories.h"
#include "kernelhelpers.h"
#include "micmonitorentries.h"
#include "mixerline.h"
#include "oscode.h"
#include "renderchain.h"
#include "settings.h"
#include "soundsettings.h"
#include "speakertypes.h"
#include "waveoptions.h"

namespace {

// The index is the panel's channel, the value the engine's: panel channel 2 goes to engine channel
// 4, and panel channel 4 to engine channel 2. BuildChannelMap starts from this order and the
// family may replace it.
constexpr LONG kDefaultChannelMap[8] = {0, 1, 4, 5, 2, 3, 6, 7};
// Control-panel channel to engine channel (the id 102 map).

// {7AAEDC18-0B48-408C-8809-85A0C358F815}: the shared mute of family control 13.
constexpr GUID IID_IMuteReference = {0x7AAEDC18, 0x0B48, 0x408C, {0x88, 0x09, 0x85, 0xA0, 0xC3, 0x58, 0xF8, 0x15}};

constexpr ULONG kFamilyControlMicPlaybackMute = 13;
constexpr ULONG kFeatureSpeakerSwitch = 11;
constexpr ULONG kFeatureNonPcm = 12;
constexpr ULONG kDeviceValueChannelOrder = 14;
constexpr ULONG kDeviceValueHeadphoneRear = 9;

// The engine answers with HRESULTs, the driver with NTSTATUS. Lack of memory keeps its meaning
// across the change; the other failures become STATUS_UNSUCCESSFUL.
NTSTATUS StatusOfEngine(HRESULT hr) {
  if (SUCCEEDED(hr)) return STATUS_SUCCESS;
  return hr == E_OUTOFMEMORY ? STATUS_INSUFFICIENT_RESOURCES : STATUS_UNSUCCESSFUL;
}

// Exchanges the values a and b where they stand; a value that is not in the map stays alone.
VOID ExchangeValues(LONG map[8], LONG a, LONG b) {
  // Both places are found before either is written, since a swap during the scan would let the
  // second search hit the value just moved. The search is by value, not by index: exchanging 4 and
  // 5 in {0, 1, 4, 5, 2, 3, 6, 7} gives {0, 1, 5, 4, 2, 3, 6, 7}. Where a value stands twice, its
  // first place is the one that changes.
  LONG* first = nullptr;
  LONG* second = nullptr;
  for (ULONG i = 0; i < 8; ++i) {
    if (map[i] == a && !first) first = &map[i];
    if (map[i] == b && !second) second = &map[i];
  }
  if (first && second) {
    *first = b;
    *second = a;
  }
}

}  // namespace

// The OS record's answer to whether the system carries non-PCM streams.
BOOLEAN OsHasNonPcm() {
  const OsInfo* os = GetOsInfo();
  // The OS traits name a rule and the OS record supplies the numbers for it. Under the PortCls
  // rule version 3 still answers FALSE and 4 answers TRUE; under the update rule a nonzero update
  // level is enough.
  switch (OsTraitsOf(os->OsCode).NonPcm) {
    case OsNonPcm::Always: return TRUE;
    case OsNonPcm::PortClsAbove3: return os->PortClsVersion > 3;
    case OsNonPcm::WithUpdate: return os->UpdateLevel != 0;
    case OsNonPcm::Never: break;
  }
  return FALSE;
}

// --- Creation and destruction ---------------------------------------------------------------

NTSTATUS CreateMiniportAA(PUNKNOWN* unknown, REFCLSID, PUNKNOWN outerUnknown, POOL_TYPE poolType) {
  if (!unknown) return STATUS_INVALID_PARAMETER;
  *unknown = nullptr;
  CMiniportAA* miniport = new (poolType, kMiniportTag) CMiniportAA(outerUnknown);
  if (!miniport) return STATUS_INSUFFICIENT_RESOURCES;
  // Every path of the object reaches the engine through its host: without
  // one the object is not handed out.
  if (!miniport->HasEngineHost()) {
    // The status is read before the delete, because it lives in the object. The object can be
    // deleted directly here, as no reference to it has been handed out. A host that is missing
    // although its creation reported success is turned into a failure, so the caller does not see
    // success with a null object.
    const NTSTATUS status = miniport->EngineHostStatus();
    delete miniport;
    return NT_SUCCESS(status) ? STATUS_INSUFFICIENT_RESOURCES : status;
  }
  *unknown = miniport->NonDelegatingUnknown();
  (*unknown)->AddRef();
  return STATUS_SUCCESS;
}

CMiniportAA::CMiniportAA(PUNKNOWN outer) : CPairMiniport(outer, 0) {
  // The same listener mode and speaker configuration as the reset record in ApplyAllSettings, so
  // an engine started before the settings are loaded already has a defined speaker type.
  m_SpeakerCfg.ListenerMode = 1;
  m_SpeakerCfg.SpeakerConfig = 4;
  m_Spdif[5] = 0xFF;
  m_Spdif[9] = 0xFF;
  // A constructor cannot return a failure: the status is kept for CreateMiniportAA, which asks for
  // it when there is no host. The pointer is cleared on failure so that whatever the factory left
  // in it is not taken for a host.
  m_HostStatus = g_MiniportFactories.CreateEngineHost(this, &m_pEngineHost);
  if (!NT_SUCCESS(m_HostStatus)) m_pEngineHost = nullptr;
}

CMiniportAA::~CMiniportAA() {
  m_bRecSelLoopback = FALSE;
  FreeFilterDescription(&m_Topology);
  ReleaseInterface(m_pTopologyPort);
  // Gives back the reference RegisterControl took on the effect of each entry, and the entry's
  // pool memory with it. The head is moved on before the entry is freed, since Next lies inside
  // it.
  while (ControlEntry* entry = m_pControls) {
    m_pControls = entry->Next;
    entry->Effect->Release();
    ExFreePool(entry);
  }
  ReleaseInterface(m_pMicEffect);
  ReleaseInterface(m_pSpeakerGain);
  ReleaseInterface(m_pUpmix);
  ReleaseInterface(m_pSpeakerManager);
  for (IAudioEffect*& effect : m_pVirtualMixer) ReleaseInterface(effect);
  // The topology filter's record monitor.
  if (m_pTopologyMicMonitor) {
    g_MicMonitorEntries.Close(m_pTopologyMicMonitor);
    g_MicMonitorEntries.Delete(m_pTopologyMicMonitor);
    m_pTopologyMicMonitor = nullptr;
  }
  ReleaseInterface(m_pMatrixDecoder);
  ReleaseInterface(m_pHeadphoneVirt);
  ReleaseInterface(m_pStereoVirt);
  ReleaseInterface(m_pRenderEndpoint);
  ReleaseInterface(m_pCaptureEngine);
  ReleaseInterface(m_pWavePort);
  ReleaseInterface(m_pFamilyInfo);
  ReleaseInterface(m_pAdapter);
  // These interfaces were queried from the engine, so they go before the engine's own reference.
  // The host goes after the engine, which was created with a pointer to it.
  if (m_pEngine) {
    ReleaseInterface(m_pSpeakerPlacement);
    ReleaseInterface(m_pChannelEq);
    ReleaseInterface(m_pReverb);
    ReleaseInterface(m_pKaraoke);
    ReleaseInterface(m_pVoiceOption);
    ReleaseInterface(m_pEngine);
  }
  ReleaseInterface(m_pEngineHost);
  ReleaseInterface(m_pServiceGroupRender);
  ReleaseInterface(m_pServiceGroupCapture);
  FreeFilterDescription(&m_Wave);
}

NTSTATUS CMiniportAA::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  // The engine host is an object of its own, there once the engine is.
  using Row = InterfaceRow<CMiniportAA>;
  static constexpr Row kServed[] = {
      {IID_IEngineHost, [](CMiniportAA* self) -> PUNKNOWN { return self->m_pEngineHost; }},
  };
  // The table holds the engine host's interface alone; other ids belong to the base class. The
  // test comes first so that an id the base serves is not refused by this one-row table.
  if (!TableLists(kServed, iid)) return CPairMiniport::NonDelegatingQueryInterface(iid, object);
  return AnswerFromTable(this, iid, object, kServed, kPortClsQueryCodes);
}

// --- Settings -----------------------------------------------------------------------------

PDEVICE_OBJECT CMiniportAA::DeviceObject() const { return m_pAdapter ? m_pAdapter->GetDeviceObject() : nullptr; }

ULONG CMiniportAA::ReadSettingDword(PCWSTR name, ULONG defaultValue) const {
  // The variable starts as the default and the status of the read is not looked at: when the read
  // leaves the value alone, the default is the answer. ReadSettingByte works the same way with a
  // one-byte value.
  ULONG value = defaultValue;
  ReadWriteSetting(DeviceObject(), SETTING_OPERATION_READ, &value, sizeof(value), name);
  return value;
}

UCHAR CMiniportAA::ReadSettingByte(PCWSTR name, UCHAR defaultValue) const {
  UCHAR value = defaultValue;
  ReadWriteSetting(DeviceObject(), SETTING_OPERATION_READ, &value, sizeof(value), name);
  return value;
}

// --- Topology Init ------------------------------------------------------------------------

NTSTATUS CMiniportAA::Init(PUNKNOWN unknownAdapter, PRESOURCELIST, PPORTTOPOLOGY port) {
  // The callback fills m_FilterPairInfo before it builds the filter. RendersRate and RenderedRate
  // depend on that member much later, when the engine's output format is worked out, so it has to
  // be there before the first stream.
  const NTSTATUS status = InitTopology(unknownAdapter, port, [this] {
    GetPairInfo(&m_FilterPairInfo);
    return g_MiniportFactories.BuildTopologyFilter(this, &m_Topology);
  });
  if (!NT_SUCCESS(status)) return status;
  m_bHideCenterBass = ReadSettingDword(u"HideCenterBass", 0) != 0;
  m_bHideLRExchange = ReadSettingDword(u"HideLRExchange", 0) != 0;
  m_bHideSideRearExchange = ReadSettingDword(u"HideSideRearExchange", 0) != 0;
  m_bHideBassEnhance = ReadSettingDword(u"HideBassEnhance", 0) != 0;
  m_bTopologyInitDone = TRUE;
  return STATUS_SUCCESS;
}

// --- Wave Init ----------------------------------------------------------------------------

VOID CMiniportAA::ReleaseWaveInitObjects() {
  // Undoes a failed wave Init. The interfaces queried from the engine go before the engine, and
  // the engine before its host. It also gives back the adapter and family info of the topology
  // Init and the host made by the constructor, but leaves the topology description. The destructor
  // releases the same members again, so they have to be null after this.
  ReleaseInterface(m_pMicEffect);
  ReleaseInterface(m_pSpeakerGain);
  ReleaseInterface(m_pUpmix);
  ReleaseInterface(m_pSpeakerManager);
  ReleaseInterface(m_pCaptureEngine);
  ReleaseInterface(m_pRenderEndpoint);
  for (IAudioEffect*& effect : m_pVirtualMixer) ReleaseInterface(effect);
  ReleaseInterface(m_pAdapter);
  ReleaseInterface(m_pFamilyInfo);
  FreeFilterDescription(&m_Wave);
  ReleaseInterface(m_pSpeakerPlacement);
  ReleaseInterface(m_pChannelEq);
  ReleaseInterface(m_pReverb);
  ReleaseInterface(m_pKaraoke);
  ReleaseInterface(m_pHeadphoneVirt);
  ReleaseInterface(m_pStereoVirt);
  ReleaseInterface(m_pEngine);
  ReleaseInterface(m_pEngineHost);
  ReleaseInterface(m_pServiceGroupRender);
  ReleaseInterface(m_pServiceGroupCapture);
  ReleaseInterface(m_pWavePort);
}

namespace {

// The steps of the wave Init that can fail, named in the trace.
enum WaveInitStep : ULONG {
  WaveInitStepRenderStream,
  WaveInitStepSoundEngine,
  WaveInitStepRenderServiceGroup,
  WaveInitStepCaptureServiceGroup,
  WaveInitStepDescriptor,
  WaveInitStepCaptureEngine,
  WaveInitStepCaptureEngineInit,
};

PCSTR WaveInitStepName(ULONG step) {
  switch (step) {
    case WaveInitStepRenderStream: return "hardware render stream";
    case WaveInitStepSoundEngine: return "sound engine";
    case WaveInitStepRenderServiceGroup: return "render service group";
    case WaveInitStepCaptureServiceGroup: return "capture service group";
    case WaveInitStepDescriptor: return "descriptor";
    case WaveInitStepCaptureEngine: return "capture engine";
    case WaveInitStepCaptureEngineInit: return "capture engine Init";
    default: return "?";
  }
}

// The capture engine's mix format: stereo 16-bit at the pair's mix rate.
WAVEFORMATEXTENSIBLE CaptureMixFormat(BOOLEAN at48k) {
  // The derived fields follow from two channels of 16 bits: a frame takes 2 * 2 = 4 bytes, so a
  // second takes 48000 * 4 = 192000 bytes or 8000 * 4 = 32000. The cbSize of 22 is the part of
  // WAVEFORMATEXTENSIBLE that follows the plain WAVEFORMATEX.
  WAVEFORMATEXTENSIBLE mix = {};
  mix.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  mix.Format.nChannels = 2;
  mix.Format.nSamplesPerSec = at48k ? 48000 : 8000;
  mix.Format.nAvgBytesPerSec = at48k ? 192000 : 32000;
  mix.Format.nBlockAlign = 4;
  mix.Format.wBitsPerSample = 16;
  mix.Format.cbSize = 22;
  mix.Samples.wValidBitsPerSample = 16;
  mix.dwChannelMask = kChannelMaskStereo;
  mix.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  return mix;
}

}  // namespace

NTSTATUS CMiniportAA::Init(PUNKNOWN, PRESOURCELIST, PPORTWAVECYCLIC port) {
  if (!port) return STATUS_INVALID_PARAMETER;
  // The topology Init comes first and brings the adapter.
  if (!m_pAdapter || !m_pFamilyInfo || !m_pEngineHost) return STATUS_INVALID_DEVICE_REQUEST;
  // The port is kept with a reference of its own, given back by ReleaseWaveInitObjects when a
  // later step fails and by the destructor otherwise.
  port->AddRef();
  m_pWavePort = port;
  m_PowerState = PowerDeviceD0;

  // The settings the descriptor and the engine are built from.
  m_DisablePexaSpk = ReadSettingByte(u"DisablePexaSpk", 0x30);
  m_DisableCommSpk = ReadSettingByte(u"DisableCommSpk", 0x30);
  LONG maxChannels = static_cast<LONG>(ReadSettingDword(u"MaxPexaChannels", 8));
  // Six channels are a possible limit when the speaker switch feature is off, or when either of
  // the two settings just read carries the six-channel bit. The limit ends as 6 or 8 and nothing
  // else: a stored 6 counts if it is allowed, while a stored 4, or a 6 that is not allowed, gives
  // 8. CheckFormat and ConfigureEngine both use the result.
  const BOOLEAN sixAllowed = !m_pFamilyInfo->IsFeatureEnabled(m_nPairIndex, kFeatureSpeakerSwitch) ||
                             (m_DisablePexaSpk & kSpkSixChannels) || (m_DisableCommSpk & kSpkSixChannels);
  m_MaxPexaChannels = (maxChannels == 6 && sixAllowed) ? 6 : 8;
  m_BassEnhancement = static_cast<LONG>(ReadSettingDword(u"BassEnhancement", 0));
  m_OutputRate = ReadSettingDword(u"OutputFormat", 48000);
  ULONG renderChannels = 0;
  if (NT_SUCCESS(m_pFamilyInfo->QueryDeviceValue(kDeviceValueRenderChannels, &renderChannels)) &&
      renderChannels >= 2 && renderChannels <= 8) {
    // Rounded down to an even count, so 7 becomes 6 and 3 becomes 2. An answer outside 2 to 8, or
    // a failed query, leaves the member's earlier limit in place.
    m_RenderChannelLimit = static_cast<USHORT>(renderChannels & ~1u);
  }
  // Non-PCM output needs both the device's feature and an OS that carries such streams; lacking
  // either one sets the flag.
  m_bNoNonPcm = !m_pFamilyInfo->IsFeatureEnabled(m_nPairIndex, kFeatureNonPcm) || !OsHasNonPcm();
  FilterPairInfo fpi = {};
  GetPairInfo(&fpi);
  const BOOLEAN renders = (fpi.CapabilityBits & kPairRenders) != 0;
  const BOOLEAN captures = (fpi.CapabilityBits & kPairCaptures) != 0;
  PDEVICE_OBJECT device = DeviceObject();

  if (fpi.CaptureRateBits & (kRate48000 | kRate8000)) {
    // Made ahead of the streams because they are passed to them: entry 0 goes to the hardware
    // render stream as its recorder, entries 1 and 2 to the capture engine. The mix rate is 48 kHz
    // when the pair captures at it, else 8 kHz.
    CreateVirtualMixerEffects(m_pVirtualMixer, device, nullptr,
                              CaptureMixFormat((fpi.CaptureRateBits & kRate48000) != 0));
  }
  // The step is set ahead of the call it names, and later calls are skipped once the status is a
  // failure, so at the end it still names the call that failed.
  ULONG step = WaveInitStepRenderStream;
  NTSTATUS status = STATUS_SUCCESS;
  // The coefficient file is named here but given to the engine as it is
  // created: the engine takes the name at creation.
  if (renders) {
    status = g_MiniportFactories.CreateHardwareRenderStream(this, m_pAdapter, m_pVirtualMixer[0], &m_pRenderEndpoint);
    if (fpi.ExtendedFunctionBits & kExtHeadphoneVirtualizer) m_pCoefficientFileName = "Fltr540.dll";
  }
  if (NT_SUCCESS(status)) {
    step = WaveInitStepSoundEngine;
    if (m_pCoefficientFileName) SetCoefficientFileName(m_pCoefficientFileName);
    status = StatusOfEngine(CreateSoundEngine(&m_pEngine, m_pEngineHost, nullptr));
  }
  if (NT_SUCCESS(status)) {
    // Runs after the settings above have been read, since it hands m_MaxPexaChannels to the
    // engine, and before the filter is built.
    ConfigureEngine(fpi);
    step = WaveInitStepRenderServiceGroup;
    if (renders) status = PcNewServiceGroup(&m_pServiceGroupRender, nullptr);
  }
  // A pair that does not capture may still need this group: NewStream gives it to non-PCM render
  // streams as well as to capture streams, and leaves the render group to PCM.
  if (NT_SUCCESS(status) && (captures || m_pFamilyInfo->IsFeatureEnabled(m_nPairIndex, kFeatureNonPcm))) {
    step = WaveInitStepCaptureServiceGroup;
    status = PcNewServiceGroup(&m_pServiceGroupCapture, nullptr);
  }
  if (NT_SUCCESS(status)) {
    step = WaveInitStepDescriptor;
    status = g_MiniportFactories.BuildWaveFilter(this, &m_Wave);
  }
  if (NT_SUCCESS(status) && renders) QueryEngineControls(fpi);
  if (NT_SUCCESS(status) && captures) {
    step = WaveInitStepCaptureEngine;
    // The capture engine is created and initialized as two steps, so the trace tells which one
    // failed. The saved record source is applied after both, when there is an engine to apply it
    // to.
    status = g_MiniportFactories.CreateCaptureEngine(this, m_pAdapter, m_pVirtualMixer[1], m_pVirtualMixer[2],
                                                 &m_pCaptureEngine);
    if (NT_SUCCESS(status)) {
      step = WaveInitStepCaptureEngineInit;
      status = m_pCaptureEngine->Init();
    }
    if (NT_SUCCESS(status)) ApplySavedRecordSource();
  }
  if (!NT_SUCCESS(status)) {
    DbgPrint("CMiniportAA: wave Init failed at the %s with status 0x%08X\n", WaveInitStepName(step),
             static_cast<ULONG>(status));
    ReleaseWaveInitObjects();
    return status;
  }
  // A pin kind the filter does not have is passed as -1, and so are all three when there is no pin
  // table. The status of the service's creation is not looked at: the wave filter starts without
  // it.
  const LONG asioPins[3] = {m_Wave.Pins ? m_Wave.Pins->NumberByKind(WavePinCapture) : -1,
                            m_Wave.Pins ? m_Wave.Pins->NumberByKind(WavePinPcmRender) : -1,
                            m_Wave.Pins ? m_Wave.Pins->NumberByKind(WavePinNonPcmRender) : -1};
  g_MiniportFactories.CreateAsioService(device, this, m_pCaptureEngine, asioPins);
  // The effects are optional: each path that uses one tests for null.
  if (renders) CreateRenderEffects(fpi);
  if (captures) CreateCaptureEffects();
  // Comes after the engine controls and the effects exist, because the loaders reach them through
  // this object, and while m_bWaveInitDone is still unset.
  if (renders) ApplyAllSettings();
  if (renders) StartTestRoomVirtualizer();
  m_bWaveInitDone = TRUE;
  return STATUS_SUCCESS;
}

VOID CMiniportAA::ConfigureEngine(const FilterPairInfo& fpi) {
  ULONG dual2D = ReadSettingDword(u"Dual2D", 1);
  // A pair with at least one extended function runs without Dual2D, whatever the setting says. The
  // outcome is kept in m_Dual2D, from which ApplyAllSettings tells the engine again.
  if (fpi.ExtendedFunctionBits != 0) dual2D = 0;
  // Every voice of the device may be a 3D one; the configuration is not
  // stored, the graph's cost is not scaled by the clock, and a busy engine
  // refuses a voice rather than reclaim one.
  constexpr ULONG kTotalVoices = 65;
  constexpr ULONG kVoices3d = 65;
  constexpr ULONG kStored = 0;
  constexpr ULONG kScaleByClock = 0;
  constexpr LONG kConfigurationWord = -1;
  constexpr ULONG kReclaimVoices = 0;
  constexpr ULONG kMaxVoiceRate = 96000;
  constexpr ULONG kMaxOutputRate = 192000;
  constexpr ULONG kLatencyMs = 30;
  m_pEngine->Configure(kTotalVoices, kVoices3d, kStored, kScaleByClock, kConfigurationWord, dual2D != 0,
                       kReclaimVoices, kMaxVoiceRate, kMaxOutputRate, kLatencyMs);
  m_Dual2D = static_cast<LONG>(dual2D);
  const ULONG dolbyDownmix = ReadSettingDword(u"EnableDolbyDownmix", 0);
  if (dolbyDownmix) m_pEngine->SetMatrixDownmix(1);
  // The boost is on by default for the headphone virtualizer; turning it off selects downmix mode
  // 8 instead. The mode 1 call below may follow for the same pair, for instance when
  // EnableDolbyDownmix is set, so the order of these calls is part of the configuration.
  if (fpi.ExtendedFunctionBits & kExtHeadphoneVirtualizer) {
    if (ReadSettingDword(u"EnableDolbyBoost3dB", 1)) {
      m_pEngine->SetDownmixBoost(1);
    } else {
      m_pEngine->SetDownmixMode(8);
    }
  }
  if ((fpi.ExtendedFunctionBits & kExtSpeakerManager) || dolbyDownmix) m_pEngine->SetDownmixMode(1);
  m_pEngine->SetMaxChannels(static_cast<ULONG>(m_MaxPexaChannels));
  ConfigureTestDither();
}

VOID CMiniportAA::QueryEngineControls(const FilterPairInfo& fpi) {
  // The results of the queries are not looked at: an engine without a control leaves its pointer
  // unset, and the code that uses one tests it first, as ApplyAllSettings does with the equalizer.
  // The placement control can also be kept out by a bit of the ControlFlags setting.
  const ULONG controlFlags = ReadSettingDword(u"ControlFlags", 0);
  if (!(controlFlags & kControlFlagNoSpeakerPlacement)) {
    m_pEngine->QueryInterface(IID_ISpeakerPlacement, reinterpret_cast<PVOID*>(&m_pSpeakerPlacement));
  }
  m_pEngine->QueryInterface(IID_IChannelEqualizer, reinterpret_cast<PVOID*>(&m_pChannelEq));
  m_pEngine->QueryInterface(IID_IReverbControl, reinterpret_cast<PVOID*>(&m_pReverb));
  if (fpi.ExtendedFunctionBits & kExtHeadphoneVirtualizer) {
    m_pEngine->QueryInterface(IID_IHeadphoneVirtualizer, reinterpret_cast<PVOID*>(&m_pHeadphoneVirt));
  }
  if (fpi.ExtendedFunctionBits & kExtStereoVirtualizer) {
    m_pEngine->QueryInterface(IID_IStereoVirtualizer, reinterpret_cast<PVOID*>(&m_pStereoVirt));
  }
}

VOID CMiniportAA::CreateRenderEffects(const FilterPairInfo& fpi) {
  PDEVICE_OBJECT device = DeviceObject();
  CreateSpeakerGainEffect(&m_pSpeakerGain, this, device, fpi.SpeakerMask, nullptr);
  if (fpi.ExtendedFunctionBits & kExtUpmix) CreateUpmixEffect(&m_pUpmix, this, device, nullptr);
  // The setting can bring in the speaker manager on a pair that does not report it; without the
  // setting the pair's own bit decides.
  if ((fpi.ExtendedFunctionBits & kExtSpeakerManager) || ReadSettingDword(u"EnableSpeakerManger", 0)) {
    CreateSpeakerManagerEffect(&m_pSpeakerManager, this, device, nullptr);
  }
}

VOID CMiniportAA::CreateCaptureEffects() {
  PDEVICE_OBJECT device = DeviceObject();
  CMicMonitor* monitor = nullptr;
  PVOID mute = nullptr;
  if (m_pFamilyInfo->IsFeatureEnabled(0, 3) && m_pFamilyInfo->IsTopologyFeatureEnabled(0, 2)) {
    FamilyControl control = {};
    if (NT_SUCCESS(m_pFamilyInfo->GetControl(m_nPairIndex, kFamilyControlMicPlaybackMute, &control)) &&
        control.Effect) {
      control.Effect->QueryInterface(IID_IMuteReference, &mute);
    }
    if (!NT_SUCCESS(g_MiniportFactories.CreateMicMonitor(this, &monitor))) monitor = nullptr;
  }
  // The microphone effect is given the monitor and the mute. If its creation fails, the monitor
  // still belongs to this method and is deleted here; it has not been opened yet, so no Close is
  // needed before that. On success this method does not touch it again.
  if (!NT_SUCCESS(CreateMicEffect(&m_pMicEffect, this, device, monitor, static_cast<IMuteReference*>(mute),
                                  nullptr))) {
    if (monitor) g_MicMonitorEntries.Delete(monitor);
  }
  // The effect takes its own reference to the mute when it keeps it.
  if (mute) static_cast<IUnknown*>(mute)->Release();
}

// --- IMiniportPrivate ---------------------------------------------------------------------

NTSTATUS CMiniportAA::RegisterControl(LONG id, IAudioEffect* effect, BOOL byPropertyId) {
  if (!effect) return STATUS_UNSUCCESSFUL;
  // A control goes to one of two places. By line, the topology's mixer line with that number takes
  // the effect, and an unknown line is a failure. By property id, it is put at the head of
  // m_pControls with a counted reference; an id registered twice has two entries, the newer one
  // first.
  if (!byPropertyId) {
    CMixerLine* line = m_Topology.MixerLines ? m_Topology.MixerLines->FindLine(static_cast<ULONG>(id)) : nullptr;
    if (!line) return STATUS_UNSUCCESSFUL;
    line->AttachControl(effect);
    return STATUS_SUCCESS;
  }
  ControlEntry* entry = static_cast<ControlEntry*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(ControlEntry), kWaveTag));
  if (!entry) return STATUS_UNSUCCESSFUL;
  effect->AddRef();
  entry->Id = id;
  entry->Effect = effect;
  entry->Next = m_pControls;
  m_pControls = entry;
  return STATUS_SUCCESS;
}

NTSTATUS CMiniportAA::GetSoundEngine(ISoundEngine** engine) {
  // The engine is lent without a reference: the caller must not release it, and must not keep it
  // beyond the miniport's life.
  if (!engine) return STATUS_INVALID_PARAMETER;
  *engine = m_pEngine;
  return m_pEngine ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// --- Formats ------------------------------------------------------------------------------

NTSTATUS CMiniportAA::CheckFormat(BOOLEAN capture, KSDATAFORMAT* format, WAVEFORMATEX** waveFormat) {
  WAVEFORMATEX* wfx = WaveFormatOf(format, waveFormat);
  if (!wfx) return STATUS_INVALID_PARAMETER;
  const BOOLEAN audio = IsEqualGUIDAligned(format->MajorFormat, KSDATAFORMAT_TYPE_AUDIO);
  const ULONG rate = wfx->nSamplesPerSec;
  const ULONG channels = wfx->nChannels;
  const ULONG bits = wfx->wBitsPerSample;
  // Encoded audio is told by its subformat and settled before the PCM rules. It is accepted as
  // 16-bit stereo at 44.1 or 48 kHz, the frame layout its bursts are carried in, so these numbers
  // describe the carrier and not the channels encoded inside.
  if (audio && (IsEqualGUIDAligned(format->SubFormat, KSDATAFORMAT_SUBTYPE_IEC61937_DOLBY_DIGITAL) ||
                IsEqualGUIDAligned(format->SubFormat, KSDATAFORMAT_SUBTYPE_IEC61937_WMA_PRO))) {
    if ((rate != 48000 && rate != 44100) || bits != 16 || channels != 2) return STATUS_INVALID_PARAMETER;
    DbgPrint("SPDIF Raw Data\n");
    *waveFormat = wfx;
    return STATUS_SUCCESS;
  }
  if (!audio || !IsEqualGUIDAligned(format->SubFormat, KSDATAFORMAT_SUBTYPE_PCM)) return STATUS_INVALID_PARAMETER;
  if (wfx->wFormatTag != WAVE_FORMAT_PCM && wfx->wFormatTag != WAVE_FORMAT_EXTENSIBLE) {
    return STATUS_INVALID_PARAMETER;
  }
  if (capture) {
    if ((rate != 44100 && rate != 48000) || bits != 16 || channels != 2) return STATUS_INVALID_PARAMETER;
  } else {
    // Render formats take an even channel count from 2 up to the limit set in the wave Init, at
    // 5000 to 96000 Hz. Six channels of 24 bits at 96000 pass; eight channels fail where the limit
    // is 6. Samples of 8 bits are taken in stereo alone, so six channels of 8 bits fail at the
    // last test.
    if (static_cast<LONG>(channels) > m_MaxPexaChannels) return STATUS_INVALID_PARAMETER;
    if (channels != 2 && channels != 4 && channels != 6 && channels != 8) return STATUS_INVALID_PARAMETER;
    if (rate < 5000 || rate > 96000) return STATUS_INVALID_PARAMETER;
    if (bits != 8 && bits != 16 && bits != 24 && bits != 32) return STATUS_INVALID_PARAMETER;
    if (bits == 8 && channels != 2) return STATUS_INVALID_PARAMETER;
  }
  *waveFormat = wfx;
  return STATUS_SUCCESS;
}

// --- Streams ------------------------------------------------------------------------------

LONG CMiniportAA::WavePinKind(ULONG pin) const {
  // Without a pin table the answer is -1, the same as for a pin that is not there; NewStream
  // refuses both by the sign.
  return m_Wave.Pins ? m_Wave.Pins->KindByNumber(static_cast<LONG>(pin)) : -1;
}

NTSTATUS CMiniportAA::BuildStream(LONG pinKind, BOOLEAN capture, const StreamRequest& request,
                                  PMINIPORTWAVECYCLICSTREAM* stream) {
  // The direction is tested before the pin kind, which then decides between the two render
  // streams.
  if (capture) return g_MiniportFactories.CreateCaptureStream(this, request, stream);
  if (pinKind == WavePinNonPcmRender) return g_MiniportFactories.CreateAc3RenderStream(this, request, stream);
  return g_MiniportFactories.CreatePcmRenderStream(this, request, stream);
}

NTSTATUS CMiniportAA::NewStream(IMiniportWaveCyclicStream** stream, PUNKNOWN outerUnknown, POOL_TYPE poolType,
                                ULONG pin, BOOLEAN capture, KSDATAFORMAT* dataFormat, IDmaChannel** dmaChannel,
                                IServiceGroup** serviceGroup, PVOID* ring) {
  if (!stream || !dmaChannel || !serviceGroup) return STATUS_INVALID_PARAMETER;
  *stream = nullptr;
  *dmaChannel = nullptr;
  *serviceGroup = nullptr;
  const LONG kind = WavePinKind(pin);
  // A pin the filter does not have gets no stream: one without a pin would
  // never give back the busy count it takes, and WaitIdle would wait forever.
  if (kind < 0) return STATUS_INVALID_PARAMETER;
  const NTSTATUS refused = STATUS_INVALID_DEVICE_REQUEST;
  const BOOLEAN onePcmStream = GetOsTraits().OnePcmRenderStream;
  // One capture stream and one non-PCM stream may be open at a time, and one PCM stream on an OS
  // whose traits say so. The flags are tested here but set near the end, once the stream and its
  // DMA channel exist, so a failure in between has no flag to take back.
  if (capture) {
    if (m_bCaptureOpen) return refused;
  } else if (kind == WavePinNonPcmRender) {
    if (m_bAc3Open) {
      DbgPrint("New AC3 Stream when AC3 Stream is Allocated\n");
      return refused;
    }
  } else if (kind == WavePinPcmRender && onePcmStream && m_bOnePcmRenderOpen) {
    return refused;
  }
  WAVEFORMATEX* wfx = nullptr;
  NTSTATUS status = CheckFormat(capture, dataFormat, &wfx);
  if (!NT_SUCCESS(status)) return status;

  const BOOLEAN pcm = !capture && kind != WavePinNonPcmRender;
  StreamRequest request = {outerUnknown, poolType, kind, wfx, dataFormat, FALSE, FALSE, ring};
  // A PCM stream's engine use is taken before the stream exists and handed
  // to it with the stream; until then a failure gives it back here.
  if (pcm) {
    status = ActivateEngine(&request.FirstUser);
    // ActivateEngine counts its caller even when the engine does not start, so the failure path
    // has to give that use back. DeactivateEngine expects the configuration lock to be held.
    if (!NT_SUCCESS(status)) {
      LockConfiguration();
      DeactivateEngine();
      UnlockConfiguration();
      return status;
    }
  }
  PMINIPORTWAVECYCLICSTREAM created = nullptr;
  status = BuildStream(kind, capture, request, &created);
  // Without a stream nobody else owns the engine use, so it is returned here. A builder that
  // reports success but delivers no stream is treated as a failure too.
  if (!NT_SUCCESS(status) || !created) {
    if (pcm) {
      LockConfiguration();
      DeactivateEngine();
      UnlockConfiguration();
    }
    return NT_SUCCESS(status) ? STATUS_INSUFFICIENT_RESOURCES : status;
  }
  // Counted from here: the stream's destruction gives the count back,
  // whether it ends below or after the stream's last use.
  EnterBusy();
  PDMACHANNEL channel = nullptr;
  status = created->QueryInterface(IID_IDmaChannel, reinterpret_cast<PVOID*>(&channel));
  // The release is enough here: the stream by now owns both the engine use and the busy count, and
  // gives them back as it ends. Another DeactivateEngine would count the same use down twice.
  if (!NT_SUCCESS(status) || !channel) {
    created->Release();
    return NT_SUCCESS(status) ? STATUS_INVALID_DEVICE_REQUEST : status;
  }
  // Non-PCM render streams share the capture group. The group may be null, so it is tested before
  // the caller's reference is taken; the stream and the channel already carry theirs.
  IServiceGroup* group = pcm ? m_pServiceGroupRender : m_pServiceGroupCapture;
  if (capture) {
    m_bCaptureOpen = TRUE;
  } else if (kind == WavePinNonPcmRender) {
    m_bAc3Open = TRUE;
  } else if (onePcmStream) {
    m_bOnePcmRenderOpen = TRUE;
  }
  if (group) group->AddRef();
  *stream = created;
  *dmaChannel = channel;
  *serviceGroup = group;
  return STATUS_SUCCESS;
}

NTSTATUS CMiniportAA::CreateInternalRenderStream(WAVEFORMATEX* format, PMINIPORTWAVECYCLICSTREAM* stream,
                                                 PDMACHANNEL* dmaChannel, BOOLEAN capture) {
  if (capture) return STATUS_INVALID_DEVICE_REQUEST;
  if (!format || !stream || !dmaChannel) return STATUS_INVALID_PARAMETER;
  *stream = nullptr;
  *dmaChannel = nullptr;
  // An internal stream belongs to no pin: its kind is -1 and it has no KSDATAFORMAT and no ring
  // pointer. For the same reason EnterBusy is not called, as a stream without a pin would not give
  // the count back. The format skips CheckFormat, so the caller has to bring one the PCM stream
  // can play. CMicMonitor gets its voice this way.
  StreamRequest request = {nullptr, NonPagedPool, -1, format, nullptr, FALSE, TRUE, nullptr};
  NTSTATUS status = ActivateEngine(&request.FirstUser);
  PMINIPORTWAVECYCLICSTREAM created = nullptr;
  if (NT_SUCCESS(status)) status = g_MiniportFactories.CreatePcmRenderStream(this, request, &created);
  if (NT_SUCCESS(status) && !created) status = STATUS_INSUFFICIENT_RESOURCES;
  if (!NT_SUCCESS(status)) {
    LockConfiguration();
    DeactivateEngine();
    UnlockConfiguration();
    return status;
  }
  PDMACHANNEL channel = nullptr;
  status = created->QueryInterface(IID_IDmaChannel, reinterpret_cast<PVOID*>(&channel));
  if (!NT_SUCCESS(status) || !channel) {
    created->Release();
    return NT_SUCCESS(status) ? STATUS_INVALID_DEVICE_REQUEST : status;
  }
  *stream = created;
  *dmaChannel = channel;
  return STATUS_SUCCESS;
}

VOID CMiniportAA::StreamClosed(LONG pinKind) {
  // Lets NewStream accept the next stream of that kind. PCM pins and the -1 of an internal stream
  // change nothing here.
  if (pinKind == WavePinCapture) m_bCaptureOpen = FALSE;
  if (pinKind == WavePinNonPcmRender) m_bAc3Open = FALSE;
}

// --- Engine -------------------------------------------------------------------------------

NTSTATUS CMiniportAA::ActivateEngine(BOOLEAN* firstUser) {
  NTSTATUS status = STATUS_SUCCESS;
  LockConfiguration();
  // Read under the lock and before the count goes up, so among callers arriving together one sees
  // itself as first and starts the engine.
  const BOOLEAN first = m_nEngineUsers == 0;
  if (first && !m_bEngineActive) {
    if (!m_pEngine) {
      status = STATUS_INVALID_DEVICE_STATE;
    } else {
      WAVEFORMATEX format;
      ULONG speakerType = static_cast<ULONG>(m_SpeakerCfg.SpeakerConfig);
      ComputeOutputFormat(&format, &speakerType);
      // The engine is told the kind of samples before Init: 0 for PCM, 2 for the two encoded
      // outputs that ComputeOutputFormat can choose.
      m_pEngine->SetOutputSampleFormat(format.wFormatTag == WAVE_FORMAT_PCM ? 0 : 2);
      status = StatusOfEngine(m_pEngine->Init(format.nSamplesPerSec, speakerType));
      if (NT_SUCCESS(status)) {
        m_bEngineActive = TRUE;
        // The voice option is an extra: an engine without it still counts as started. It is
        // fetched at each start, because DeactivateEngine releases it ahead of the shutdown.
        if (NT_SUCCESS(m_pEngine->QueryInterface(IID_IVoiceOption, reinterpret_cast<PVOID*>(&m_pVoiceOption))) &&
            m_pVoiceOption) {
          m_pVoiceOption->SetVoiceOption(1);
        } else {
          m_pVoiceOption = nullptr;
        }
      }
    }
  }
  // Counted whatever the status, so a caller that gets a failure must still call DeactivateEngine
  // once. Leaving that out would keep the count above zero, and no later caller would be first and
  // start the engine.
  InterlockedIncrement(&m_nEngineUsers);
  UnlockConfiguration();
  if (firstUser) *firstUser = first;
  return status;
}

VOID CMiniportAA::DeactivateEngine() {
  // Takes no lock itself: the callers here hold the configuration lock around it, which keeps a
  // new first user from starting the engine halfway through the shutdown. If the start had failed,
  // m_bEngineActive is unset and the count alone goes down.
  if (InterlockedDecrement(&m_nEngineUsers) == 0 && m_bEngineActive) {
    m_bEngineActive = FALSE;
    ReleaseInterface(m_pVoiceOption);
    m_pEngine->Shutdown();
  }
}

// Whether the render stream takes 16-bit PCM frames of `channels` at
// `rate`: its family's format check answers; a family that does not answer
// it has its pair's render rates (`bit`).
BOOLEAN CMiniportAA::RendersRate(ULONG rate, ULONG bit, USHORT channels) const {
  WAVEFORMATEX format = {};
  format.wFormatTag = WAVE_FORMAT_PCM;
  format.nChannels = channels;
  format.nSamplesPerSec = rate;
  format.wBitsPerSample = 16;
  format.nBlockAlign = static_cast<USHORT>(channels * 2);
  format.nAvgBytesPerSec = format.nBlockAlign * rate;
  const NTSTATUS status =
      m_pFamilyInfo ? m_pFamilyInfo->QueryDeviceValue(kDeviceValueRenderFormat, &format) : STATUS_NOT_IMPLEMENTED;
  // STATUS_NOT_IMPLEMENTED means the family has no such check, and the pair's rate bits decide.
  // Another failure is a real refusal of the format and answers FALSE even where the rate bit is
  // set. Six channels at 48000, for instance, are asked about as 12-byte frames and 576000 bytes a
  // second.
  if (status == STATUS_NOT_IMPLEMENTED) return (m_FilterPairInfo.RenderRateBits & bit) != 0;
  return NT_SUCCESS(status);
}

// The output rate the device plays for `rate` in frames of `channels`: the
// rate itself when the render stream takes it, else, of the pair's render
// rates that the stream takes (any it takes where it takes none of those),
// the highest below it, else the lowest. The panel stores any of its four
// rates, and a rate saved on another device may be one this one lacks; the
// engine must not be started at a rate the endpoint cannot carry.
ULONG CMiniportAA::RenderedRate(ULONG rate, USHORT channels) const {
  static const struct {
    ULONG Rate, Bit;
  } kRenderRates[] = {{8000, kRate8000},   {44100, kRate44100},   {48000, kRate48000},
                      {96000, kRate96000}, {192000, kRate192000}};
  BOOLEAN takes[ARRAYSIZE(kRenderRates)] = {};
  BOOLEAN reported = FALSE;
  for (ULONG i = 0; i < ARRAYSIZE(kRenderRates); ++i) {
    takes[i] = RendersRate(kRenderRates[i].Rate, kRenderRates[i].Bit, channels);
    if (takes[i] && kRenderRates[i].Rate == rate) return rate;
    // Set once an accepted rate is also among the pair's reported rates. From then on the second
    // loop passes over accepted rates that the pair does not report; if there is no such rate, all
    // accepted ones stay in the choice.
    if (takes[i] && (m_FilterPairInfo.RenderRateBits & kRenderRates[i].Bit)) reported = TRUE;
  }
  ULONG below = 0, above = 0;
  for (ULONG i = 0; i < ARRAYSIZE(kRenderRates); ++i) {
    if (!takes[i] || (reported && !(m_FilterPairInfo.RenderRateBits & kRenderRates[i].Bit))) continue;
    const ULONG r = kRenderRates[i].Rate;
    // This relies on the table rising: below is overwritten up to the highest rate under the
    // wanted one, while above keeps the first one over it. If 44100, 48000 and 96000 are left, a
    // wanted 192000 gives 96000 and a wanted 8000 gives 44100. With nothing left the wanted rate
    // is returned unchanged.
    if (r < rate) below = r;
    if (r > rate && above == 0) above = r;
  }
  if (below) return below;
  return above ? above : rate;
}

VOID CMiniportAA::ComputeOutputFormat(WAVEFORMATEX* format, ULONG* speakerType) const {
  const UCHAR mode = m_Spdif[0];
  const UCHAR lacking = m_Spdif[1];
  std::memset(format, 0, sizeof(*format));
  // Byte 0 holds the chosen mode, byte 1 a mask in which a set bit means the device lacks that
  // mode. An encoded output the device has fixes the format at 48 kHz in 16-bit stereo, 48000 * 4
  // = 192000 bytes a second, and the user's speaker configuration is left out. A lacking encoder
  // falls through to PCM at m_OutputRate.
  if ((mode == kSpdifAc3 && !(lacking & kSpdifAc3)) || (mode == kSpdifDts && !(lacking & kSpdifDts))) {
    format->wFormatTag = mode == kSpdifAc3 ? WAVE_FORMAT_DOLBY_AC3_SPDIF : WAVE_FORMAT_DTS;
    format->nChannels = 2;
    format->nSamplesPerSec = 48000;
    format->wBitsPerSample = 16;
    format->nBlockAlign = 4;
    format->nAvgBytesPerSec = 192000;
    *speakerType = 6;
    return;
  }
  ULONG rate;
  switch (mode) {
    case kSpdifPcm48k: rate = 48000; break;
    case kSpdifPcm44k: rate = 44100; break;
    case kSpdifPcm96k: rate = 96000; break;
    case kSpdifPcm192k: rate = 192000; break;
    default: rate = m_OutputRate; break;
  }
  // A saved PCM mode at a rate the device lacks (the panel refuses to set
  // one, a setting saved before may hold one) plays at the output rate, as
  // a lacking encoder's mode does.
  if (mode & lacking & (kSpdifPcm48k | kSpdifPcm44k | kSpdifPcm96k | kSpdifPcm192k)) rate = m_OutputRate;
  ULONG config = static_cast<ULONG>(m_SpeakerCfg.SpeakerConfig);
  // The low 16 bits are the speaker type, the upper ones are flags that must survive the changes
  // below. A type missing from the table counts as stereo.
  const SpeakerTypeRow* typeRow = FindSpeakerType(config & 0xFFFF);
  USHORT channels = static_cast<USHORT>(typeRow ? typeRow->OutputChannels : 2);
  // A configuration the device cannot carry plays as the widest one it
  // can: stereo, quad or 5.1 with the engine's downmix of the rest.
  if (channels > m_RenderChannelLimit) {
    // By the channel count 2..8.
    static const ULONG kWidestConfig[] = {kSpeakerTypeStereo, kSpeakerTypeStereo, kSpeakerTypeQuad, kSpeakerTypeQuad,
                                          kSpeakerType51,     kSpeakerType51,     kSpeakerType71};
    // The table is indexed by the count less 2: a limit of 6 takes entry 4, which is 5.1, and a
    // limit of 4 takes entry 2, quad. A limit below 2 is raised first, as the index would
    // otherwise fall before the table. A 7.1 configuration on a device limited to 6 channels thus
    // starts the engine as 5.1.
    channels = m_RenderChannelLimit < 2 ? 2 : m_RenderChannelLimit;
    config = (config & ~0xFFFFu) | kWidestConfig[channels - 2];
  }
  // The rate is settled after the channel count, because the device may take a rate for stereo and
  // refuse it for more channels.
  rate = RenderedRate(rate, channels);
  format->wFormatTag = WAVE_FORMAT_PCM;
  format->nChannels = channels;
  format->nSamplesPerSec = rate;
  format->wBitsPerSample = 16;
  format->nBlockAlign = static_cast<USHORT>(channels * 2);
  format->nAvgBytesPerSec = format->nBlockAlign * rate;
  *speakerType = config;
}

VOID CMiniportAA::ApplyOutputFormat() {
  // A cheap test without the lock, repeated under it because the last stream may shut the engine
  // down in between. With the engine stopped nothing needs doing: the next ActivateEngine computes
  // the output format from the same members.
  if (!m_bEngineActive) return;
  LockConfiguration();
  if (m_bEngineActive) {
    WAVEFORMATEX format;
    ULONG speakerType = static_cast<ULONG>(m_SpeakerCfg.SpeakerConfig);
    ComputeOutputFormat(&format, &speakerType);
    m_pEngine->SetOutputSampleFormat(format.wFormatTag == WAVE_FORMAT_PCM ? 0 : 2);
    LONG map[8];
    BuildChannelMap(map);
    m_pEngine->SetChannelMap(map);
    m_pEngine->SetOutputFormat(speakerType, format.nSamplesPerSec);
  }
  UnlockConfiguration();
}

VOID CMiniportAA::BuildChannelMap(LONG map[8]) {
  std::memcpy(map, kDefaultChannelMap, sizeof(kDefaultChannelMap));
  // The family gets the map as a buffer it may overwrite with its own order. The exchanges below
  // look for engine channels by value, so they work on either order.
  if (m_pFamilyInfo) m_pFamilyInfo->QueryDeviceValue(kDeviceValueChannelOrder, map);
  if (m_SpeakerCfg.CenterBassXchg) ExchangeValues(map, 4, 5);
  if (m_SideRearXchg) {
    // Two pairs move together: the default {0, 1, 4, 5, 2, 3, 6, 7} becomes {0, 1, 4, 5, 6, 7, 2,
    // 3}. The left and right exchange that follows applies to speaker configuration 1 alone.
    ExchangeValues(map, 2, 6);
    ExchangeValues(map, 3, 7);
  }
  if (m_HeadphoneLRXchg && m_SpeakerCfg.SpeakerConfig == 1) ExchangeValues(map, 0, 1);
}

VOID CMiniportAA::ApplyAllSettings() {
  PDEVICE_OBJECT device = DeviceObject();
  // While this is set, AccessSpeakerConfig applies a record even if it equals the current one, and
  // does not write it to the settings. Without it the reset below would overwrite the user's saved
  // configuration before it is read.
  m_bLoading = TRUE;
  m_EarphonePlusMask = ReadSettingDword(u"EarphonePlusMask", 0);
  // The reverb environment and its level.
  CSoundSettings::LoadReverb(this);
  if (m_pChannelEq) {
    FpuContextArea fpu;
    // The equalizer is set up inside a saved floating-point state, as kernel code must save that
    // state before using it. If it cannot be saved, the stored gains are neither read nor applied
    // and the rest of the settings still load.
    if (NT_SUCCESS(SaveFpuStateChecked(&fpu))) {
      m_bEqEnable = ReadSettingByte(u"EqEnable", 0);
      m_pChannelEq->EnableEqualizer(m_bEqEnable);
      ReadWriteSetting(device, SETTING_OPERATION_READ, m_EqGain, sizeof(m_EqGain), u"EqGain");
      for (ULONG channel = 0; channel < 8; ++channel) {
        for (ULONG band = 0; band < 10; ++band) {
          m_pChannelEq->SetBandGain(kEqChannelMap[channel], band, m_EqGain[channel][band]);
        }
      }
      RestoreFpuStateChecked(&fpu);
    }
  }
  m_bCutMsSpeaker = ReadSettingDword(u"CutMsSpeaker", 1) != 0;
  // The reset runs the whole set path, so that the family and the
  // engine start from the same configuration as the miniport.
  SpeakerConfigRecord reset = {1, 4, 0, 0, 0, 0};
  AccessSpeakerConfig(2, &reset);
  // Starts from the reset configuration, so a setting that is not stored keeps its reset value.
  SpeakerConfigRecord saved = m_SpeakerCfg;
  saved.ListenerMode = static_cast<LONG>(ReadSettingDword(u"ListenerMode", static_cast<ULONG>(saved.ListenerMode)));
  saved.SpeakerConfig =
      static_cast<LONG>(ReadSettingDword(u"SpeakerConfig", static_cast<ULONG>(saved.SpeakerConfig)));
  saved.CenterBassXchg = static_cast<UCHAR>(ReadSettingDword(u"CenterBassXchg", saved.CenterBassXchg));
  saved.FrontRearXchg = static_cast<UCHAR>(ReadSettingDword(u"FrontRearXchg", saved.FrontRearXchg));
  saved.HeadphonesAsRear = static_cast<UCHAR>(ReadSettingDword(u"HeadphonesAsRear", saved.HeadphonesAsRear));
  // The engine's sound settings, each through its own loader.
  CSoundSettings::LoadVirtualSpeakers(this);
  CSoundSettings::LoadKaraoke(this);
  CSoundSettings::LoadMatrixDecoder(this);
  CSoundSettings::LoadVirtualizers(this);
  CSoundSettings::LoadBassManagement(this);
  if (m_pEngine && ReadSettingDword(u"EnableLP", 0)) m_pEngine->ReservedSoundEngine15(1);
  m_MuteSubwoofer = static_cast<LONG>(ReadSettingDword(u"MuteSubwoofer", static_cast<ULONG>(m_MuteSubwoofer)));
  m_HeadphoneLRXchg = static_cast<LONG>(ReadSettingDword(u"HeadphoneLRXchg", static_cast<ULONG>(m_HeadphoneLRXchg)));
  m_SideRearXchg = static_cast<LONG>(ReadSettingDword(u"SideRearXchg", static_cast<ULONG>(m_SideRearXchg)));
  m_HeadphoneMuteRear = static_cast<LONG>(ReadSettingDword(u"HeadphoneMuteRear", 1));
  UCHAR headphoneRear[2] = {2, static_cast<UCHAR>(m_HeadphoneMuteRear)};
  if (m_pFamilyInfo) m_pFamilyInfo->QueryDeviceValue(kDeviceValueHeadphoneRear, headphoneRear);
  if (m_pEngine) {
    m_pEngine->SetDual2D(static_cast<ULONG>(m_Dual2D));
    m_pEngine->SetMuteSubwoofer(static_cast<ULONG>(m_MuteSubwoofer));
  }
  // Applied after the exchange flags are loaded: on a running engine this call rebuilds the
  // channel map, which reads m_SideRearXchg and m_HeadphoneLRXchg. A stored speaker type the
  // engine does not know is refused as a whole, and the reset configuration stays in force.
  AccessSpeakerConfig(2, &saved);
  m_bLoading = FALSE;
  LoadSpdifOutput();
}

// --- Power --------------------------------------------------------------------------------

void CMiniportAA::PowerChangeNotify(POWER_STATE powerState) {
  const ULONG state = static_cast<ULONG>(powerState.DeviceState);
  // A repeat of the current state is dropped, so the endpoints see changes only; a value outside
  // D0 to D3 is dropped too. A change between two sleeping states, D1 to D3 for example, takes the
  // power-down branch again.
  if (state == m_PowerState || state < PowerDeviceD0 || state > PowerDeviceD3) return;
  ICaptureControl* capture = nullptr;
  // Queried for this one call and released at its end. It stays null on a pair without a capture
  // engine, which the tests below allow for.
  if (m_pCaptureEngine) m_pCaptureEngine->QueryInterface(IID_ICaptureControl, reinterpret_cast<PVOID*>(&capture));
  ULONG value = state;
  // The family's streams come up before the endpoints that use them and go down after them.
  if (state == PowerDeviceD0) {
    if (m_pFamilyInfo) m_pFamilyInfo->NotifyStreams(powerState.DeviceState);
    if (m_pRenderEndpoint) m_pRenderEndpoint->SetState(1, &value);
    if (capture) capture->SetPowerState(state);
  } else {
    if (m_pRenderEndpoint) m_pRenderEndpoint->SetState(1, &value);
    if (capture) capture->SetPowerState(state);
    if (m_pFamilyInfo) m_pFamilyInfo->NotifyStreams(powerState.DeviceState);
  }
  if (capture) capture->Release();
  m_PowerState = state;
}

// --- The control-panel paths the filters and streams share ---------------------------------

namespace panelpaths {

// The mixer lines of the two S/PDIF switches and the device values the
// speaker configuration is told to.
constexpr ULONG kLineSpdifOut = 53;
constexpr ULONG kLineSpdifSecond = 57;
constexpr ULONG kDeviceValueFrontRear = 1;
constexpr ULONG kDeviceValueSpeakerConfig = 10;

// The speaker types the engine can be started with (low 16 bits of
// SpeakerConfig); anything else would leave the device without output.
BOOLEAN IsEngineSpeakerType(LONG config) {
  return FindSpeakerType(static_cast<ULONG>(config) & 0xFFFF) != nullptr;
}

}  // namespace panelpaths

NTSTATUS CMiniportAA::AccessSpeakerConfig(ULONG op, SpeakerConfigRecord* record) {
  if (!record) return STATUS_INVALID_PARAMETER;
  // Op 1 copies the configuration out, op 2 sets it; other values are refused. The speaker type is
  // tested before the lock and before the first store, so a refused record leaves the miniport,
  // the family and the engine as they were.
  if (op == 1) {
    *record = m_SpeakerCfg;
    return STATUS_SUCCESS;
  }
  if (op != 2) return STATUS_INVALID_PARAMETER;
  if (!panelpaths::IsEngineSpeakerType(record->SpeakerConfig)) return STATUS_INVALID_PARAMETER;
  LockConfiguration();
  const SpeakerConfigRecord& s = m_SpeakerCfg;
  const BOOLEAN same = record->ListenerMode == s.ListenerMode && record->SpeakerConfig == s.SpeakerConfig &&
                       record->CenterBassXchg == s.CenterBassXchg && record->FrontRearXchg == s.FrontRearXchg &&
                       record->HeadphonesAsRear == s.HeadphonesAsRear;
  if (same && !m_bLoading) {
    UnlockConfiguration();
    return STATUS_SUCCESS;
  }
  m_SpeakerCfg.ListenerMode = record->ListenerMode;
  m_SpeakerCfg.SpeakerConfig = record->SpeakerConfig;
  m_SpeakerCfg.CenterBassXchg = record->CenterBassXchg;
  // The front and rear exchange has a meaning in listener mode 1 alone: a record with ListenerMode
  // 2 and FrontRearXchg 1 stores 0, and 0 is also what the family and the settings receive.
  m_SpeakerCfg.FrontRearXchg = record->ListenerMode == 1 ? record->FrontRearXchg : 0;
  m_SpeakerCfg.HeadphonesAsRear = record->HeadphonesAsRear;
  if (m_pFamilyInfo) {
    // The family gets the address of a local copy, so whatever it writes there does not reach
    // m_SpeakerCfg.
    ULONG config = static_cast<ULONG>(m_SpeakerCfg.SpeakerConfig);
    m_pFamilyInfo->QueryDeviceValue(panelpaths::kDeviceValueSpeakerConfig, &config);
    ULONG frontRear = m_SpeakerCfg.FrontRearXchg;
    m_pFamilyInfo->QueryDeviceValue(panelpaths::kDeviceValueFrontRear, &frontRear);
  }
  if (m_pSpeakerPlacement) m_pSpeakerPlacement->ReservedPlacement8(m_SpeakerCfg.HeadphonesAsRear);
  if (!m_bLoading) {
    PDEVICE_OBJECT device = DeviceObject();
    ULONG words[5] = {static_cast<ULONG>(m_SpeakerCfg.ListenerMode), static_cast<ULONG>(m_SpeakerCfg.SpeakerConfig),
                      m_SpeakerCfg.CenterBassXchg, m_SpeakerCfg.FrontRearXchg, m_SpeakerCfg.HeadphonesAsRear};
    static const PCWSTR kNames[5] = {u"ListenerMode", u"SpeakerConfig", u"CenterBassXchg", u"FrontRearXchg",
                                     u"HeadphonesAsRear"};
    for (ULONG i = 0; i < 5; ++i) ReadWriteSetting(device, SETTING_OPERATION_WRITE, &words[i], 4, kNames[i]);
  }
  // Called with the lock still held, so another thread cannot change the configuration between the
  // stores above and the engine taking it over.
  ApplyOutputFormat();
  UnlockConfiguration();
  return STATUS_SUCCESS;
}

NTSTATUS CMiniportAA::SetSpdifOutput(const UCHAR record[12], BOOLEAN forceOff) {
  if (!record) return STATUS_INVALID_PARAMETER;
  const UCHAR mode = record[0];
  LONG spdifOut;
  LONG second = 0;
  switch (mode) {
    case kSpdifOff: spdifOut = 0; break;
    case kSpdifPcm48k:
    case kSpdifPcm44k:
    case kSpdifAc3:
    case kSpdifDts:
    case kSpdifPcm96k:
    case kSpdifPcm192k: spdifOut = 1; break;
    case kSpdifPcmAtOutputRate:
      spdifOut = 1;
      second = 1;
      break;
    default:
      // Nothing changes for a mode the device has no meaning for, but a
      // stream whose rights forbid the digital output still has it off.
      if (forceOff) {
        LockConfiguration();
        SetMixerLineValue(MixerLines(), panelpaths::kLineSpdifOut, 0, 0);
        UnlockConfiguration();
      }
      return STATUS_UNSUCCESSFUL;
  }
  LockConfiguration();
  // Compared before the store below overwrites the old mode; afterwards the engine's format is
  // changed only if the mode really differs.
  const BOOLEAN changed = m_Spdif[0] != mode;
  m_Spdif[0] = mode;
  ULONG saved = mode;
  ReadWriteSetting(DeviceObject(), SETTING_OPERATION_WRITE, &saved, sizeof(saved), u"SpDigitalOut");
  // The ban works on the mixer line alone. The chosen mode has already been stored and saved, so
  // the user's choice is still there for a later call without the ban.
  if (forceOff) spdifOut = 0;
  SetMixerLineValue(MixerLines(), panelpaths::kLineSpdifOut, spdifOut, 0);
  SetMixerLineValue(MixerLines(), panelpaths::kLineSpdifSecond, second, 0);
  if (changed) ApplyOutputFormat();
  UnlockConfiguration();
  return STATUS_SUCCESS;
}

VOID CMiniportAA::LoadSpdifOutput() {
  m_Spdif[1] = 0xFF;
  m_Spdif[5] = 0xFF;
  m_Spdif[9] = 0xFF;
  FilterPairInfo pair0 = {};
  if (m_pFamilyInfo) m_pFamilyInfo->GetFilterPairInfo(0, &pair0);
  // Built from what pair 0 reports, not this object's own pair. The supported bits are then
  // cleared from a mask of ones: a device with 44.1 and 48 kHz and nothing more keeps the other
  // modes marked as lacking.
  UCHAR supported = 0;
  if (pair0.RenderRateBits & kRate44100) supported |= kSpdifPcm44k;
  if (pair0.RenderRateBits & kRate48000) supported |= kSpdifPcm48k;
  if (pair0.RenderRateBits & kRate96000) supported |= kSpdifPcm96k;
  if (pair0.RenderRateBits & kRate192000) supported |= kSpdifPcm192k;
  if (pair0.ExtendedFunctionBits & kExtAc3Output) supported |= kSpdifAc3;
  if (pair0.ExtendedFunctionBits & kExtDtsOutput) supported |= kSpdifDts;
  if (pair0.CapabilityBits & kPairSpdifIn) supported |= kSpdifPcmAtOutputRate;
  m_Spdif[1] = static_cast<UCHAR>(m_Spdif[1] & ~supported);
  const BOOLEAN hasOutput = m_pFamilyInfo && m_pFamilyInfo->IsFeatureEnabled(m_nPairIndex, kFeatureSpdifOut);
  ULONG saved = hasOutput ? 1 : 0;
  // The saved mode describes the device's digital line: a device without
  // one plays at the output rate, whatever value the first start's INI file
  // seeded.
  if (hasOutput) ReadWriteSetting(DeviceObject(), SETTING_OPERATION_READ, &saved, sizeof(saved), u"SpDigitalOut");
  m_Spdif[0] = static_cast<UCHAR>(saved);
  // The record passed is m_Spdif itself, with the mode already in place, so it compares as
  // unchanged: the two mixer lines are switched, but ApplyOutputFormat is not run from here.
  SetSpdifOutput(m_Spdif, FALSE);
}

IControlPanelOwner* ControlPanelOwnerOf(PUNKNOWN majorTarget) {
  // The pointer must be the miniport's IMiniportTopology face. The object has several bases, so
  // the cast goes through that one first to let the compiler adjust the address; a pointer to a
  // different face would give a wrong object.
  return static_cast<CMiniportAA*>(static_cast<IMiniportTopology*>(majorTarget));
}
