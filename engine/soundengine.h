// The software audio engine that one main miniport owns: its state, its
// creation, and its control surface (ISoundEngine and the further control
// interfaces). Setters store into the parameter block, which the output
// processing reads on its next block.
#pragma once

#include "cpuinfo.h"
#include "ds3dlistener.h"
#include "enginecontext.h"
#include "enginefactories.h"
#include "engineparams.h"
#include "enginelist.h"
#include "environmenthost.h"
#include "eventarray.h"
#include "fpustate.h"
#include "rungate.h"
#include "soundengineif.h"
#include "spinlock.h"
#include "voicehost.h"

class CMultirateBus;
class CUpmixStage;
class CReverbNode;
class CReverbDsp;
class CEax2Listener;
class COutputProcessor;
class CDirectSourceStage;
class CCoefficientTable;

// 2^-23: the smallest distance and coordinate the placement works with.
inline constexpr float kPlacementEpsilon = 1.1920929e-7f;
inline constexpr float kPlacementMaxGain = 2.37f;

// External speaker index (control-panel order) to internal placement order.
extern const ULONG kSpeakerIndexToInternal[kEngineChannels];

// What the service pass reads of the graph's settings. The graph build hands
// it over whole under the service lock, so a pass never sees half of a
// change.
struct PassSettings {
  ULONG outputRate;
  ULONG mixRate;
  ULONG blockFrames;  // the room the pass asks the host stream for
  ULONG maxPasses;    // blocks that fill the latency, and one more
};

// The base whose table the engine's own operations sit in.
class CSoundEngineBase {
 public:
  CSoundEngineBase();
  virtual HRESULT OpenHostStream(ULONG kind, INodeControl** out, PUNKNOWN node, const WAVEFORMATEX* format,
                                 ULONG flags) = 0;
  // The table's second slot: nothing calls it and its three words carry
  // nothing; it holds the slot and answers S_OK.
  virtual HRESULT ReservedOperation(ULONG, ULONG, ULONG) { return S_OK; }

 protected:
  ~CSoundEngineBase() = default;
};

class CSoundEngine : public CSoundEngineBase,
                     public CEngineContext,
                     public IVoiceHost,
                     public IEnvironmentHost,
                     public CDelegatingUnknown<ISoundEngine, CSoundEngine>,
                     public CDelegatingUnknown<IEngineOptions, CSoundEngine>,
                     public CDelegatingUnknown<IReverbControl, CSoundEngine>,
                     public CDelegatingUnknown<IVoiceOption, CSoundEngine>,
                     public CDelegatingUnknown<ISpeakerPlacement, CSoundEngine>,
                     public CDelegatingUnknown<IChannelEqualizer, CSoundEngine>,
                     public CDelegatingUnknown<IKaraokeControl, CSoundEngine>,
                     public CDelegatingUnknown<IMatrixDecoderControl, CSoundEngine>,
                     public CDelegatingUnknown<IHeadphoneVirtualizer, CSoundEngine>,
                     public CDelegatingUnknown<IStereoVirtualizer, CSoundEngine>,
                     public CDelegatingUnknown<IRoomVirtualizerControl, CSoundEngine>,
                     public CDelegatingUnknown<ISubbandUpmixControl, CSoundEngine>,
                     public CDelegatingUnknown<IBassManagement, CSoundEngine>,
                     public CDelegatingUnknown<ILevellerControl, CSoundEngine>,
                     public CUnknownBase {
 public:
  explicit CSoundEngine(PUNKNOWN outer);
  ~CSoundEngine() override;

  // Creation's initialisation: keeps the host, creates the shared objects,
  // reads the processor (`cpu`, or GetCpuInfo when null). Leaves one
  // reference on the non-delegating unknown.
  HRESULT InitWithHost(IEngineHost* host, const CpuInfo* cpu);

  CEngineContext* GetContext() override { return this; }

  HRESULT NonDelegatingQueryInterface(REFIID iid, PVOID* object) override;

  // --- CSoundEngineBase -----------------------------------------------------------
  HRESULT OpenHostStream(ULONG kind, INodeControl** out, PUNKNOWN node, const WAVEFORMATEX* format,
                         ULONG flags) override;

  // --- ISoundEngine ---------------------------------------------------------------
  HRESULT Init(ULONG rate, ULONG speakerTypeWord) override;
  HRESULT Shutdown() override;
  HRESULT Configure(ULONG totalVoices, ULONG voices3d, ULONG flagA, ULONG flagB, LONG word, ULONG dual2D, ULONG flagC,
                    ULONG maxVoiceRate, ULONG maxOutputRate, ULONG latencyMs) override;
  HRESULT CreateVoice(IVoiceControl** voice, IAudioSource* source, const WAVEFORMATEX* format, ULONG is3d,
                      ULONG deferred, PUNKNOWN outer) override;
  HRESULT Service() override;
  HRESULT SetSpeakerType(ULONG speakerTypeWord) override;
  HRESULT SetOutputFormat(ULONG speakerTypeWord, ULONG rate) override;
  HRESULT SetSpeakerGains(const LONG gains[8]) override;
  HRESULT SetChannelMap(const LONG* map) override;
  HRESULT ReservedSoundEngine12(ULONG a, ULONG b, ULONG c) override { return S_OK; }
  HRESULT SetBassManagement(LONG mode, LONG enhancement) override;  // also IBassManagement's
  HRESULT SetBassCornerFrequency(LONG hz) override;                 // also IBassManagement's
  HRESULT ReservedSoundEngine15(ULONG a) override { return S_OK; }
  HRESULT CreateDirectSource(IVoiceControl** voice, IAudioSource* source, const WAVEFORMATEX* format,
                             ULONG word) override;
  HRESULT GetOutputPeakLevels(SHORT* levels, ULONG count) override;
  HRESULT SetMaxChannels(ULONG count) override;
  HRESULT CreateVoiceEffect(IVoiceEffect** effect) override;
  HRESULT SetDual2D(ULONG on) override;
  HRESULT SetDual2DParams(const LONG params[3]) override;
  HRESULT SetOutputOption(LONG word) override;
  HRESULT SetOutputSampleFormat(LONG code) override;
  HRESULT EnableEqMeters(ULONG on) override;
  HRESULT GetEqMeters(LONG meters[10]) override;
  HRESULT SetMuteSubwoofer(ULONG on) override;
  HRESULT SetBassManagerBypass(ULONG on) override;
  HRESULT CreateMultichannelVoice(IVoiceControl** voice, IAudioSource* source, const WAVEFORMATEX* format,
                                  PUNKNOWN outer) override;
  HRESULT SetDither(ULONG on) override;
  HRESULT GetLibraryVersion(UCHAR record[128]) override;
  HRESULT SetDownmixBoost(ULONG on) override;
  HRESULT SetMatrixDownmix(ULONG on) override;
  HRESULT SetDownmixMode(LONG flags) override;
  HRESULT EnableHighRateBus(ULONG on) override;
  HRESULT SetDistanceFactor(float factor) override;
  HRESULT CreateStereoVoice(IVoiceControl** voice, IAudioSource* source, const WAVEFORMATEX* format,
                            PUNKNOWN outer) override;

  // --- IEngineOptions, IReverbControl, IVoiceOption --------------------------------
  HRESULT SetEngineOption1(LONG word) override;
  HRESULT SetEngineOption2(LONG word) override;
  HRESULT SetEngineOption3(LONG word) override;
  HRESULT SetListenerProperties(const I3DL2_LISTENERPROPERTIES* record, ULONG flags) override;
  HRESULT SetReverbLevel(LONG level, LONG level2) override;
  HRESULT SetVoiceOption(ULONG flag) override;

  // --- ISpeakerPlacement ----------------------------------------------------------
  HRESULT EnableSpeakerPlacement(LONG mode) override;
  HRESULT SetSpeakerPosition(ULONG index, float x, float y, float z) override;
  HRESULT SetReferenceDistance(float distance) override;
  HRESULT GetSpeakerLevel(ULONG index, LONG* level) override;
  HRESULT ReservedPlacement7(ULONG a, ULONG b) override { return S_OK; }
  HRESULT ReservedPlacement8(ULONG a) override { return S_OK; }

  // --- IChannelEqualizer, IKaraokeControl -------------------------------------------
  HRESULT EnableEqualizer(ULONG on) override;
  HRESULT SetBandGainAllChannels(ULONG band, LONG gain) override;
  HRESULT SetBandGain(ULONG channel, ULONG band, LONG gain) override;
  HRESULT EnableKaraoke(ULONG on) override;
  HRESULT EnableKeyShift(ULONG on) override;
  HRESULT SetKeyShiftLevel(LONG level) override;
  HRESULT EnableVocalCancel(ULONG on) override;
  HRESULT SetVocalCancelLevel(LONG level) override;

  // --- IMatrixDecoderControl, virtualisers, ISubbandUpmixControl ----------------------
  HRESULT SetMatrixDecoder(LONG record[5]) override;
  HRESULT GetMatrixDecoder(LONG record[5]) override;
  HRESULT ReservedMatrixDecoder5(ULONG a) override { return S_OK; }
  HRESULT EnableHeadphoneVirtualizer(ULONG on) override;
  HRESULT SetHeadphoneVirtualizerLevel(LONG level) override;
  HRESULT EnableStereoVirtualizer(ULONG on) override;
  HRESULT SetStereoVirtualizerLevel(LONG level) override;
  HRESULT EnableRoomVirtualizer(ULONG on) override;
  HRESULT SetRoomVirtualizerPreset(LONG index) override;
  HRESULT SetRoomVirtualizerEnvironment(LONG index) override;
  HRESULT SetUpmixParams(const LONG record[4]) override;
  HRESULT SetUpmixOption(LONG word) override;

  // --- IBassManagement (beyond the two ISoundEngine shares), ILevellerControl -------
  HRESULT SetSpeakerSize(ULONG index, LONG large) override;
  HRESULT SetSpeakerCompensation(LONG on) override;
  HRESULT SetSpeakerValues(ULONG index, float a, float b) override;
  HRESULT SetSpeakerDelays(LONG centreMs, LONG sideMs, LONG backMs) override;
  HRESULT EnableLeveller(ULONG on) override;
  HRESULT SetOutputLevel(LONG level) override;

  // --- Identification property of the engine's private set ---------------------------
  // E_INVALIDARG (state kept) for a record shorter than four words.
  HRESULT SetIdentification(const VOID* record, ULONG bytes) override;
  // 84 bytes: the version record when identified, else 0x42 bytes.
  HRESULT GetVersionInfo(VOID* out, ULONG bytes) override;

  // --- Lists -----------------------------------------------------------------------
  VOID AddVoiceToList(CVoiceListEntry* buffer) override;
  VOID RemoveVoiceFromList(CVoiceListEntry* buffer) override;
  CVoiceListEntry* FirstVoice();
  CVoiceListEntry* NextVoice();
  ULONG GetVoiceCount() const { return m_VoiceList.Count(); }
  BOOLEAN AddListenerInstance(ULONG instanceId) override;
  CDs3dListener* FindListenerInstance(ULONG instanceId) override;
  BOOLEAN RemoveListenerInstance(ULONG instanceId) override;
  VOID FreeListenerInstances();
  ULONG GetListenerInstanceCount() const { return m_ListenerList.Count(); }
  VOID ReapplyListenerInstance(ULONG instanceId) override;
  // The environment listener when one exists and its model code is at least
  // `level`; the I3DL2/EAX layer attaches it with its model code.
  CEax2Listener* GetEnvironmentListener(ULONG level) const override;
  VOID SetEnvironmentListener(CEax2Listener* listener, ULONG modelCode);
  CDs3dListener* GetOwnListener() override { return &m_OwnListener; }

  // --- What the output processing and the voices read --------------------------------
  COutputProcessor* GetOutputProcessor() const { return m_pOutputProcessor; }
  CUpmixStage* GetUpmixStage() const { return m_pUpmixStage; }
  IUnknown* GetDirectSource() const { return m_pDirectSource; }
  HRESULT SetDirectSource(IUnknown* stage) override;
  HRESULT ClearDirectSource() override;
  const CpuInfo* GetCpuRecord() const { return &m_CpuInfo; }
  ULONG GetSpeakerTypeWord() const override { return m_CurrentSpeakerType; }
  ULONG GetSpeakerType() const override { return m_CurrentSpeakerType & 0xFF; }
  ULONG GetRequestedSpeakerType() const { return m_RequestedSpeakerType; }
  ULONG GetReverbBusRate() const { return m_ReverbBusRate; }
  BOOLEAN IsInitialized() const { return m_bInitialized; }
  const EngineConfiguration* GetConfiguration() const override { return &m_Configuration; }
  ULONG GetMaxVoiceRate() const override { return m_MaxVoiceRate; }
  ULONG GetMaxTotalVoices() const { return m_MaxTotalVoices; }
  ULONG GetMax3dVoices() const { return m_Max3dVoices; }
  LONG GetOutputOption() const { return m_OutputOption; }
  const LONG* GetEngineOptions() const { return m_EngineOptions; }
  const I3DL2_LISTENERPROPERTIES* GetReverbRecord() const { return &m_ReverbRecord; }
  BOOLEAN IsReverbLocked() const { return m_bReverbLocked; }
  BOOLEAN IsReverbRecordGiven() const override { return m_bReverbRecordGiven; }
  BOOLEAN AreReverbDefaultsInUse() const override { return m_bReverbDefaultsInUse; }
  ULONG GetIdentificationState() const { return m_Identification; }
  // The private set's client word (the float 1.0 after Init).
  ULONG GetClientValue() const override { return m_ClientValue; }
  VOID SetClientValue(ULONG value) override { m_ClientValue = value; }
  CRunGate* GetRunGate() override { return &m_RunGate; }
  FpuSaveArea* GetFpuSaveArea() { return &m_FpuSave; }

  // --- Voice manager (voicemanager.cpp) ----------------------------------------------
  // Binds `buffer`'s voice, reclaiming a stopped voice or stealing one as the
  // configuration and the voice-manager mode allow: 0, DSERR_ALLOCATED or
  // E_FAIL. Callers hold the configuration lock.
  HRESULT AllocateVoice(CVoiceListEntry* buffer, ULONG force) override;
  // Adds (add 1) or removes `count` voices of `buffer` in its slot table.
  VOID ClaimVoiceSlot(CVoiceListEntry* buffer, ULONG count, ULONG add) override;
  // Chooses the bus by the six rules and creates the render voice on the row
  // of its rate: 0, DSERR_ALLOCATED or E_OUTOFMEMORY. `format` comes back as
  // the voice's format; `bound` (may be null) receives what was made.
  HRESULT BindVoiceToBus(IAudioSource* source, WAVEFORMATEX* format, ULONG is3d, ULONG* voiceCount,
                         ULONG multichannel, ULONG stereoOnly, BoundVoice* bound) override;
  VOID CountThreeDBuffer() override;
  VOID UncountThreeDBuffer() override;
  HRESULT AttachToMainBus(IAudioNode* node, ULONG rate) override;
  HRESULT AttachToReverbBus(IAudioNode* node, ULONG rate) override;
  ULONG GetVoiceManagerMode() const override { return m_VoiceManagerMode; }
  VOID SetVoiceManagerMode(ULONG mode) override { m_VoiceManagerMode = mode; }
  // Audibility: ((left + right) / 2) * 3D volume + 1, unsigned 32-bit.
  static ULONG Audibility(CVoiceListEntry* buffer);
  ULONG GetVoicesInUse() const { return m_nVoicesTotal; }
  ULONG GetVoicesInUse2d() const { return m_nVoices2d; }
  ULONG GetVoicesInUse3d() const { return m_nVoices3d; }
  ULONG GetMax2dVoices() const { return m_Max2dVoices; }
  ULONG GetLive3dBuffers() const { return m_n3dBuffers; }
  BOOLEAN IsLast3dBufferGone() const { return m_bLast3dBufferGone; }
  CVoiceListEntry* GetSlot(BOOLEAN threeD, ULONG index) const;

  // --- Graph (graph.cpp) ---------------------------------------------------------------
  HRESULT BuildGraph();
  VOID TearDownGraph();
  HRESULT SetEnvironmentModel(ULONG code);
  HRESULT UseEax1Environment() override;
  HRESULT UseI3dl2Environment() override;
  HRESULT UseEax2Environment() override;
  HRESULT ApplyControlPanelReverb();
  BOOLEAN IsGraphBuilt() const { return m_bGraphBuilt; }
  CMultirateBus* Get44kBus() const { return m_p44kBus; }
  CMultirateBus* GetHighRateBus() const { return m_pHighRateBus; }
  CMultirateBus* GetReverbBus() const { return m_pReverbBus; }
  CEax2Listener* GetListener() const { return m_pEnvironmentListener; }
  CReverbDsp* GetReverbDsp() const override { return m_pReverbDsp; }
  ULONG GetListenerModel() const override { return m_EnvironmentModel; }

  // The engine's configuration lock: graph builds, speaker-type changes,
  // voice creation and the environment switches hold it, so none of them
  // overlaps another. It is recursive; PASSIVE_LEVEL only.
  VOID AcquireConfiguration() override;
  VOID ReleaseConfiguration() override;
  // Keeps the service pass off the graph: raises the run gate and returns
  // once no pass is inside the graph. ResumeServicePass lowers the gate.
  VOID HoldServicePass() override;
  // The service pass's own lock, for a request that changes what the pass
  // reads (the environment's listener and sources) without stopping it.
  VOID AcquireServiceLock() override { m_ServiceLock.Acquire(); }
  VOID ReleaseServiceLock() override { m_ServiceLock.Release(); }
  VOID ResumeServicePass() override;

  // --- Service pass (servicepass.cpp) ------------------------------------------------------
  HRESULT ServicePass();
  // With the run gate raised: returns once no pass is in flight.
  VOID WaitForPassesToLeave();
  // The frames the pass asks the host stream's room for at an output rate.
  static ULONG BlockRequestFrames(ULONG outputRate);
  const PassSettings* GetPassSettings() const { return &m_PassSettings; }
  LONG GetPassesInFlight() const { return m_lPassesInFlight; }

 private:
  HRESULT ApplySpeakerType();
  HRESULT InitEngine(ULONG rate, ULONG speakerTypeWord);
  HRESULT ApplyOutputFormat(ULONG speakerTypeWord, ULONG rate);
  HRESULT CreateSoundBuffer(IVoiceControl** voice, IAudioSource* source, const WAVEFORMATEX* format, ULONG is3d,
                            ULONG deferred, ULONG multichannel, ULONG stereoOnly, PUNKNOWN outer);
  HRESULT BindOnBus(CMultirateBus* bus, IVoiceControl** voice, IAudioSource* source, const WAVEFORMATEX* format,
                    ULONG flags);
  HRESULT BindSplit(IAudioSource* source, WAVEFORMATEX* format, BoundVoice* bound);
  VOID ReleaseBus(CMultirateBus*& bus);
  HRESULT NewBus(CMultirateBus*& bus, ULONG rate, ULONG channels, ULONG busType);
  HRESULT BuildReverb();
  // The graph build's steps, one function each, run in the order of the rows.
  struct GraphStepRow {
    ULONG step;
    PCSTR name;  // in the trace of a failure
    HRESULT (CSoundEngine::*run)();
  };
  static const GraphStepRow kGraphSteps[];
  HRESULT BuildMainBus();
  HRESULT BuildOutputProcessor();
  HRESULT BuildHostStream();
  HRESULT BuildReverbStep();
  HRESULT Build44kBus();
  HRESULT BuildMixRateBus();
  HRESULT BuildMultichannelBus();
  HRESULT BuildHighRateBus();
  VOID FreeSlotTables();
  HRESULT AllocateHeld(CVoiceListEntry* buffer, ULONG force);
  VOID RunPass();
  VOID RecomputeEqChannel(ULONG channel);
  VOID StorePlacementGain(ULONG internal, float gain);

  // The output post-processor's side of the setters, for when a graph has
  // built one.
  VOID ProcessorSetChannelMap(const LONG* map);
  BOOLEAN ProcessorEnableHeadphoneConvolver(ULONG on);
  VOID ProcessorSetHeadphoneConvolverLevel(LONG level);
  VOID ProcessorSetLevellerEnable(ULONG on);
  VOID ProcessorStoreOutputFlag(LONG word);
  VOID ProcessorSetChannelAzimuth(ULONG internal);
  HRESULT ProcessorGetOutputPeakLevels(SHORT* levels, ULONG count);

  // Graph objects (built by the graph build).
  CMultirateBus* m_p44kBus;
  CMultirateBus* m_pHighRateBus;
  CUpmixStage* m_pUpmixStage;
  CUpmixStage* m_pExpansionUpmixStage;
  CMultirateBus* m_pReverbBus;
  CReverbNode* m_pReverbNode;
  CReverbDsp* m_pReverbDsp;
  CEax2Listener* m_pEnvironmentListener;
  ULONG m_EnvironmentModel;
  COutputProcessor* m_pOutputProcessor;
  IUnknown* m_pDirectSource;

  // Shared objects.

  // Rates and speaker type.
  ULONG m_ReverbBusRate;
  ULONG m_RequestedSpeakerType;  // low byte the type, byte 2 a geometry value
  ULONG m_CurrentSpeakerType;
  BOOLEAN m_bNotifyHost;

  // Channels.

  // Voice manager.
  ULONG m_VoiceManagerMode;
  EngineConfiguration m_Configuration;
  ULONG m_MaxTotalVoices;
  ULONG m_Max2dVoices;
  ULONG m_Max3dVoices;
  ULONG m_n3dBuffers;
  BOOLEAN m_bLast3dBufferGone;
  CVoiceListEntry** m_p3dSlots;  // one entry more than the maximum; null when free
  CVoiceListEntry** m_p2dSlots;
  ULONG m_n3dSlots;
  ULONG m_n2dSlots;
  ULONG m_nVoicesTotal;
  ULONG m_nVoices2d;
  ULONG m_nVoices3d;

  // Processor.
  CpuInfo m_CpuInfo;

  // Life cycle.
  BOOLEAN m_bInitialized;
  BOOLEAN m_bGraphBuilt;
  BOOLEAN m_bDeferGraph;
  BOOLEAN m_bGraphHoldsGate;  // the raise of Init or a teardown, until a build lowers it
  CRunGate m_RunGate;
  FpuSaveArea m_FpuSave;
  CSpinLock m_ServiceLock;
  KMUTEX m_ConfigLock;
  volatile LONG m_lPassesInFlight;
  PassSettings m_PassSettings;
  CSpinLock m_VoiceListLock;
  CEngineList m_VoiceList;
  CEngineList m_ListenerList;
  CDs3dListener m_OwnListener;

  // Reverb control.
  BOOLEAN m_bReverbLocked;
  BOOLEAN m_bReverbRecordGiven;
  BOOLEAN m_bReverbDefaultsInUse;
  I3DL2_LISTENERPROPERTIES m_ReverbRecord;

  // Options.
  LONG m_EngineOptions[3];
  LONG m_OutputOption;
  ULONG m_MaxVoiceRate;

  // Identification.
  ULONG m_Identification;
  ULONG m_ClientValue = 0x3F800000;
  UCHAR m_ZeroBlock[32];

  IEngineHost* m_pHost;  // not referenced: the host owns the engine
};
