// CMiniportAA: the miniport of the main filter pair. One object serves
// PortCls twice, as the topology miniport of "AA_Topology" and the
// wave-cyclic miniport of "AA_Wave", and owns what hangs off the pair: the
// software engine and its host, the render endpoint, the capture engine,
// the driver-side effects, the service groups and the descriptors.
#pragma once

#include "adapterif.h"
#include "audioeffect.h"
#include "captureowner.h"
#include "channelmask.h"
#include "capturerouting.h"
#include "configurationlock.h"
#include "controlpanelstate.h"
#include "engineowner.h"
#include "pcmstreamowner.h"
#include "devicefamily.h"
#include "engineapi.h"
#include "miniportfactories.h"
#include "pairfactories.h"
#include "pairminiport.h"

class CFormatBroker;
class CMixerValueStore;

inline constexpr ULONG kMiniportTag = MakeTag("PcCr");

class CMiniportAA : public CPairMiniport,
                    public CConfigurationLock,
                    public CaptureRouting,
                    public SoundSettingsState,
                    public ControlPanelState,
                    public IPcmStreamOwner,
                    public ICaptureOwner,
                    public IControlPanelOwner {
 public:
  // The pair's interfaces, and the engine host's.
  STDMETHODIMP NonDelegatingQueryInterface(REFIID iid, PVOID* object) override;
  explicit CMiniportAA(PUNKNOWN outer);
  ~CMiniportAA() override;

  // The constructor's engine host; false when it could not be made.
  BOOLEAN HasEngineHost() const { return m_pEngineHost != nullptr; }
  NTSTATUS EngineHostStatus() const { return m_HostStatus; }

  // --- IMiniport (both ports)
  STDMETHODIMP DataRangeIntersection(ULONG pinId, PKSDATARANGE dataRange, PKSDATARANGE matchingDataRange,
                                     ULONG outputBufferLength, PVOID resultantFormat,
                                     PULONG resultantFormatLength) override;
  // --- IMiniportWaveCyclic
  STDMETHODIMP Init(PUNKNOWN unknownAdapter, PRESOURCELIST resourceList, PPORTWAVECYCLIC port) override;
  using CPairMiniport::NewStream;
  // --- IMiniportTopology
  STDMETHODIMP Init(PUNKNOWN unknownAdapter, PRESOURCELIST resourceList, PPORTTOPOLOGY port) override;
  // --- IMiniportPrivate
  STDMETHODIMP RegisterControl(LONG id, IAudioEffect* effect, BOOL byPropertyId) override;
  STDMETHODIMP GetSoundEngine(ISoundEngine** engine) override;
  STDMETHODIMP NewStream(IMiniportWaveCyclicStream** stream, PUNKNOWN outerUnknown, POOL_TYPE poolType, ULONG pin,
                         BOOLEAN capture, KSDATAFORMAT* dataFormat, IDmaChannel** dmaChannel,
                         IServiceGroup** serviceGroup, PVOID* ring) override;
  STDMETHODIMP CheckFormat(BOOLEAN capture, KSDATAFORMAT* format, WAVEFORMATEX** waveFormat) override;
  // --- IPowerNotify
  STDMETHODIMP_(void) PowerChangeNotify(POWER_STATE powerState) override;

  // An internal PCM render stream outside PortCls (the microphone monitor's).
  NTSTATUS CreateInternalRenderStream(WAVEFORMATEX* format, PMINIPORTWAVECYCLICSTREAM* stream,
                                      PDMACHANNEL* dmaChannel, BOOLEAN capture) override;

  // The first engine user starts the engine; *firstUser tells the caller
  // it was that user. The user is counted even when the engine's Init
  // fails; the caller then gives it back with DeactivateEngine.
  NTSTATUS ActivateEngine(BOOLEAN* firstUser) override;
  // Inside LockConfiguration: the last user stops the engine.
  VOID DeactivateEngine() override;
  VOID ComputeOutputFormat(WAVEFORMATEX* format, ULONG* speakerType) const override;
  BOOLEAN RendersRate(ULONG rate, ULONG bit, USHORT channels) const;
  ULONG RenderedRate(ULONG rate, USHORT channels) const;
  VOID ApplyOutputFormat() override;
  VOID BuildChannelMap(LONG map[8]) override;
  CConfigurationLock* ConfigurationLock() override { return this; }
  CPairMiniport* Pair() override { return this; }
  CaptureRouting* Routing() override { return this; }
  LONG SpeakerConfig() const override { return m_SpeakerCfg.SpeakerConfig; }
  LONG ListenerMode() const override { return m_SpeakerCfg.ListenerMode; }
  SoundSettingsState& SoundSettings() override { return *this; }
  ControlPanelState& PanelState() override { return *this; }
  IAdapterCommon* Adapter() const override { return CPairMiniport::Adapter(); }
  IDeviceFamilyInfo* FamilyInfo() const override { return CPairMiniport::FamilyInfo(); }
  ULONG PairIndex() const override { return CPairMiniport::PairIndex(); }
  VOID ApplyAllSettings();
  // A capture (WavePinCapture) or AC-3 (WavePinNonPcmRender) stream is gone.
  VOID StreamClosed(LONG pinKind) override;
  // On OS code 1, the one PCM render stream is gone.
  VOID OnePcmRenderClosed() override { m_bOnePcmRenderOpen = FALSE; }

  // State other objects of the pair read.
  IEngineHost* EngineHost() const override { return m_pEngineHost; }
  ISoundEngine* SoundEngine() const override { return m_pEngine; }  // GetSoundEngine without the call
  IServiceGroup* RenderServiceGroup() const override { return m_pServiceGroupRender; }
  IRenderEndpoint* RenderEndpoint() const override { return m_pRenderEndpoint; }
  // Set while the engine's output stream is open; only that stream sets and clears it.
  BOOLEAN OutputOpen() const override { return m_bOutputOpen; }
  VOID SetOutputOpen(BOOLEAN open) override { m_bOutputOpen = open; }
  IServiceGroup* CaptureServiceGroup() const override { return m_pServiceGroupCapture; }
  ICaptureEngine* CaptureEngine() const override { return m_pCaptureEngine; }
  const FilterPairInfo& PairInfo() const override { return m_FilterPairInfo; }
  LONG EngineUsers() const override { return m_nEngineUsers; }
  BOOLEAN EngineActive() const override { return m_bEngineActive; }
  BOOLEAN CaptureOpen() const { return m_bCaptureOpen; }
  BOOLEAN Ac3Open() const { return m_bAc3Open; }
  BOOLEAN OnePcmRenderOpen() const { return m_bOnePcmRenderOpen; }
  LONG MaxPexaChannels() const { return m_MaxPexaChannels; }
  BOOLEAN NoNonPcm() const { return m_bNoNonPcm; }
  BOOLEAN Loading() const override { return m_bLoading; }
  // The coefficient file the engine was created with, or null for its default.
  PCSTR CoefficientFileName() const { return m_pCoefficientFileName; }
  ULONG PowerState() const { return m_PowerState; }
  IAudioEffect* VirtualMixer(ULONG index) const override { return index < 3 ? m_pVirtualMixer[index] : nullptr; }
  IAudioEffect* MicEffect() const override { return m_pMicEffect; }
  IAudioEffect* SpeakerGain() const override { return m_pSpeakerGain; }

  // --- Control-panel paths the filters and streams share
  NTSTATUS AccessSpeakerConfig(ULONG op, SpeakerConfigRecord* record) override;
  NTSTATUS SetSpdifOutput(const UCHAR record[12], BOOLEAN forceOff) override;
  // The last step of ApplyAllSettings: the saved S/PDIF output.
  VOID LoadSpdifOutput();
  NTSTATUS ReapplySpdifOutput(BOOLEAN forceOff) override { return SetSpdifOutput(m_Spdif, forceOff); }

  // The most channels the device's render stream takes (the family's
  // answer at the wave Init; 8 when it gives none): the output asks for no
  // more, whatever the speaker configuration.
  USHORT m_RenderChannelLimit = 8;


  // --- The topology filter's record selector, switches and monitor (topologyfilter.cpp)
  // Input `input` (1 to m_RecSelCount) becomes the record source: line 22
  // takes its source value, and the software mix, the loopback flag, the
  // monitor and the capture path's loopback mode follow it.
  NTSTATUS SetRecordSource(LONG input);
  // Opens the record monitor while the selected source's switch line is
  // on, and closes it otherwise.
  VOID UpdateTopologyMicMonitor();
  // The wave Init's part: the capture path's loopback mode from the record
  // source line 22 loaded (its own record tells a hardware mix).
  VOID ApplySavedRecordSource();
  static constexpr LONG kMaxRecordInputs = 16;
  // Selector inputs numbered from 1; m_RecSelSource[i] is the value line 22
  // takes for input i.
  LONG m_RecSelCount = 0;
  LONG m_RecSelSource[kMaxRecordInputs + 1] = {};
  CMicMonitor* m_pTopologyMicMonitor = nullptr;
  // Mixer line 65 "Ac3Mute", read by the AC-3 stream.
  BOOLEAN m_bAc3Mute = FALSE;
  BOOLEAN Ac3Mute() const override { return m_bAc3Mute; }

 private:
  VOID ReleaseWaveInitObjects();
  // Parts of the wave Init that cannot fail.
  VOID ConfigureEngine(const FilterPairInfo& fpi);
  VOID QueryEngineControls(const FilterPairInfo& fpi);
  // The test seams (testseams.cpp): read once; the pair's information with
  // "TestCapabilityBits" added; the room virtualiser of "TestRoomVirtualizer"
  // (its reverb in the environment of "TestRoomEnvironment"); the engine's
  // output dither of "TestDither", switched on while the engine is configured.
  VOID ReadTestSeams();
  VOID GetPairInfo(FilterPairInfo* info);
  VOID StartTestRoomVirtualizer();
  VOID ConfigureTestDither();
  BOOLEAN m_bTestSeamsRead = FALSE;
  ULONG m_TestCapabilityBits = 0;
  BOOLEAN m_bTestRoomVirtualizer = FALSE;
  LONG m_TestRoomPreset = 0;
  LONG m_TestRoomEnvironment = -1;
  BOOLEAN m_bTestDither = FALSE;
  VOID CreateRenderEffects(const FilterPairInfo& fpi);
  VOID CreateCaptureEffects();
  LONG WavePinKind(ULONG pin) const;
  PDEVICE_OBJECT DeviceObject() const override;
  ULONG ReadSettingDword(PCWSTR name, ULONG defaultValue) const override;
  UCHAR ReadSettingByte(PCWSTR name, UCHAR defaultValue) const;
  NTSTATUS BuildStream(LONG pinKind, BOOLEAN capture, const StreamRequest& request,
                       PMINIPORTWAVECYCLICSTREAM* stream);

  BOOLEAN m_bCaptureOpen = FALSE;
  BOOLEAN m_bAc3Open = FALSE;
  BOOLEAN m_bLoading = FALSE;
  UCHAR m_bCutMsSpeaker = 0;
  ULONG m_PowerState = 0;
  LONG volatile m_nEngineUsers = 0;
  IEngineHost* m_pEngineHost = nullptr;
  ISoundEngine* m_pEngine = nullptr;
  IVoiceOption* m_pVoiceOption = nullptr;
  IServiceGroup* m_pServiceGroupRender = nullptr;
  IServiceGroup* m_pServiceGroupCapture = nullptr;
  IRenderEndpoint* m_pRenderEndpoint = nullptr;
  ICaptureEngine* m_pCaptureEngine = nullptr;
  FilterPairInfo m_FilterPairInfo = {};
  IAudioEffect* m_pSpeakerGain = nullptr;
  IAudioEffect* m_pUpmix = nullptr;
  IAudioEffect* m_pSpeakerManager = nullptr;
  IAudioEffect* m_pMicEffect = nullptr;
  IAudioEffect* m_pVirtualMixer[3] = {};
  BOOLEAN m_bNoNonPcm = FALSE;
  BOOLEAN m_bOnePcmRenderOpen = FALSE;
  BOOLEAN m_bEngineActive = FALSE;
  BOOLEAN m_bOutputOpen = FALSE;
  PCSTR m_pCoefficientFileName = nullptr;
  NTSTATUS m_HostStatus = STATUS_SUCCESS;


  // --- The "AA_Wave" filter (wavefilter.cpp): the descriptor build, the
  // data-range intersection and the node property handlers. The handlers
  // are static because PortCls calls them from the node tables; the
  // request's major target is this object's wave-cyclic interface.
 public:
  NTSTATUS BuildWaveDescriptor(FilterDescription* description);
  static NTSTATUS HandleWaveVolume(PPCPROPERTY_REQUEST request);
  static NTSTATUS HandleSamplingRate(PPCPROPERTY_REQUEST request);
  static NTSTATUS HandleSpeakerProperty(PPCPROPERTY_REQUEST request);
  static NTSTATUS HandleDs3dBuffer(PPCPROPERTY_REQUEST request);
  static NTSTATUS HandleDs3dListener(PPCPROPERTY_REQUEST request);
  static NTSTATUS HandleNodeEnable(PPCPROPERTY_REQUEST request);
  static NTSTATUS HandleEffectProperty(PPCPROPERTY_REQUEST request);
  // What the PCM streams' 3D forwarding asks of the miniport.
  BOOLEAN IsWave3dNode(ULONG node) const override;
  IReverbControl* GetReverbControl() const override { return m_pReverb; }

 private:
  LONG WaveNodeKind(ULONG node) const;
  VOID SignalSpeakerChange();
  // "ControlFlags", read at each build.
  BOOLEAN m_bNo3dNode = FALSE;
  BOOLEAN m_bSimpleRender = FALSE;
  BOOLEAN m_bNoSpeakerPlacement = FALSE;
  // 16.16 dB levels of volume nodes 1 and 4 set without a stream.
  LONG m_NodeVolume[8] = {};
  LONG m_NodePan[8] = {};
  // The last stereo geometry the operating system set (its channel mask
  // is m_ChannelMask, which the control panel also answers).
  LONG m_SpeakerGeometry = 0;
};

// Whether the system carries non-PCM (AC-3) streams, from the OS record.
BOOLEAN OsHasNonPcm();
