// The sink of the engine's main mix bus and the source of the device's
// sample stream: once per block it pulls 128 float frames from the bus, runs
// the output chain on them and writes the block into the output stream's
// cyclic buffer in the device's sample format.
#pragma once

#include "wdm.h"
#include "audionode.h"
#include "outputmix.h"
#include "outputmodules.h"
#include "unknownbase.h"

class CEngineContext;
class CEngineParams;
class CMultirateBus;
class CBusConnection;

inline constexpr ULONG kOutputBlockFrames = 128;   // from the bus, at the mix rate
inline constexpr ULONG kOutputMaxFrames = 512;     // after the rate stage
inline constexpr ULONG kMixPlaneHistory = 20;      // floats kept before each mix plane
inline constexpr LONG kOutputProcessorBit = 0x08;  // in the parameter block's per-consumer masks

// What the speaker type makes of the output.
struct SpeakerLayout {
  ULONG outputChannels;
  ULONG bassLayout;
  BOOLEAN lfeOutput;  // the bass manager feeds an LFE speaker
};
// FALSE for a speaker type the engine does not accept (1 to 7, 19, 20).
BOOLEAN GetSpeakerLayout(ULONG speakerType, SpeakerLayout* layout);

class COutputProcessor : public CDelegatingUnknown<AudioNodeDefaults<>, COutputProcessor>,
                         public CDelegatingUnknown<INodeControl, COutputProcessor>,
                         public CUnknownBase {
 public:
  COutputProcessor();
  ~COutputProcessor() override;

  HRESULT NonDelegatingQueryInterface(REFIID iid, PVOID* object) override;

  // 0; E_OUTOFMEMORY for the buffer block or a per-channel rate-stage or
  // dither object; E_INVALIDARG for a null engine or bus, a speaker type the
  // engine does not accept or a channel count outside 1..8; the bus's answer
  // when it has no IAudioNode. Every other module may be missing.
  HRESULT Init(CEngineContext* engine, PUNKNOWN mainBus, ULONG speakerType, ULONG mixRate, ULONG outputRate,
               ULONG mixChannels);

  // One block into the ring at *writePos (bytes), advancing it. The bus's
  // error, with nothing written and the position kept; STATUS_INVALID_PARAMETER
  // for a ring that cannot take a frame at the position.
  NTSTATUS Render(PVOID ringBase, ULONG ringSize, ULONG* writePos);

  HRESULT ConnectDirectSource(PUNKNOWN stage);
  // Drops the direct-source link (the engine's ClearDirectSource).
  VOID DisconnectDirectSource();
  // `bus` is the high-rate bus's node; the bus owns the connection made.
  HRESULT AttachHighRateBus(IAudioNode* bus);
  VOID SetChannelMap(const LONG* map);
  VOID SetChannelAzimuth(ULONG index, float azimuth, float elevation, float gain);
  // `peaks` has room for eight entries whatever `count` is: the back pair's
  // entries are 4 and 5 also with four outputs.
  HRESULT GetOutputPeakLevels(SHORT* peaks, ULONG count);
  VOID StoreOutputFlag(LONG word) { m_OutputFlag = word; }
  VOID SetLevellerEnable(ULONG on);
  // 1 on success, 0 when the convolver cannot be made.
  BOOLEAN EnableHeadphoneConvolver(ULONG on);
  VOID SetHeadphoneConvolverLevel(LONG level);

  // --- IAudioNode ------------------------------------------------------------------
  NTSTATUS Connect(INodeControl* partner) override;
  NTSTATUS ReadInt2(PVOID ring, ULONG ringBytes, ULONG* position) override {
    return Render(ring, ringBytes, position);
  }
  NTSTATUS ReadInt4(PVOID ring, ULONG ringBytes, ULONG* position) override {
    return Render(ring, ringBytes, position);
  }
  NTSTATUS ReadInt6(PVOID ring, ULONG ringBytes, ULONG* position) override {
    return Render(ring, ringBytes, position);
  }
  NTSTATUS ReadInt8(PVOID ring, ULONG ringBytes, ULONG* position) override {
    return Render(ring, ringBytes, position);
  }

  // --- INodeControl: passed on to the connected consumer ------------------------------
  HRESULT Run() override;
  HRESULT Stop() override;
  HRESULT Service() override;
  HRESULT SetFrequency(ULONG) override { return E_NOTIMPL; }
  HRESULT SetVolume(const ULONG*) override { return E_NOTIMPL; }
  HRESULT GetQueuedFrames(ULONG* frames) override;
  HRESULT Advance(ULONG frames) override;
  HRESULT Mute() override { return E_NOTIMPL; }
  HRESULT Unmute(ULONG) override { return E_NOTIMPL; }
  HRESULT HasSpace(ULONG frames) override;

  // --- What tests and the engine look at ---------------------------------------------
  ULONG GetOutputChannels() const { return m_OutputChannels; }
  ULONG GetMixChannels() const { return m_MixChannels; }
  ULONG GetBassLayout() const { return m_BassLayout; }
  BOOLEAN GetLfeOutput() const { return m_bLfeOutput; }
  ULONG GetSpeakerType() const { return m_SpeakerType; }
  ULONG GetFrames() const { return m_Frames; }
  ULONG GetLastOutputFrames() const { return m_LastOutputFrames; }
  LONG GetSampleFormat() const { return m_SampleFormat; }
  BOOLEAN UsesSse() const { return m_bUseSse; }
  const LONG* GetOutputOrder() const { return m_OutputOrder; }
  const float* GetChannelGains() const { return m_ChannelGain; }
  LONG GetPlacementMode() const { return m_PlacementMode; }
  LONG GetOutputFlag() const { return m_OutputFlag; }
  BOOLEAN IsKeyShiftOn() const { return m_bKeyShiftOn; }
  BOOLEAN IsVocalCancelOn() const { return m_bVocalCancelOn; }
  LONG GetVocalCancelLevel() const { return m_VocalCancelLevel; }
  LONG GetKeyShiftSemitones() const { return m_KeyShiftSemitones; }
  LONG GetVirtualizerLevel() const { return m_VirtualizerLevel; }
  IAudioNode* GetSource() const { return m_pSource; }
  IAudioNode* GetDirectSource() const { return m_pDirectSource; }
  INodeControl* GetConsumer() const { return m_pConsumer; }
  CBusConnection* GetHighRateBus() const { return m_pHighRateBus; }
  // The module of a kind made once per processor; null where it is missing.
  const IOutputModule* GetModule(OutputModuleKind kind) const { return m_pModule[kind]; }
  BOOLEAN HasRemapper() const { return m_pModule[kOutputModuleRemapper] != nullptr; }
  BOOLEAN HasEqualizer() const { return m_pModule[kOutputModuleEqualizer] != nullptr; }
  BOOLEAN HasPitchShifter() const { return m_pModule[kOutputModulePitchShifter] != nullptr; }
  BOOLEAN HasBassManager() const { return m_pModule[kOutputModuleBassManager] != nullptr; }
  BOOLEAN HasConvolver() const { return m_pModule[kOutputModuleConvolver] != nullptr; }
  BOOLEAN HasConditioner() const { return m_pModule[kOutputModuleConditioner] != nullptr; }
  BOOLEAN HasRoomVirtualizer() const { return m_pModule[kOutputModuleRoomVirtualizer] != nullptr; }
  BOOLEAN HasBufferBlock() const { return m_pBufferBlock != nullptr; }
  ULONG CountRateStageObjects() const;  // upsamplers, decimators and ditherers
  float* GetMixPlane(ULONG i) const { return m_pPlane[i]; }
  float* GetOutPlane(ULONG i) const { return m_pOutPlane[i]; }

 private:
  // What Init was given, and the layout its first step reads for the type.
  struct InitArgs {
    CEngineContext* engine;
    PUNKNOWN mainBus;
    ULONG speakerType;
    ULONG mixRate;
    ULONG outputRate;
    ULONG mixChannels;
    SpeakerLayout layout;
  };
  struct InitStep {
    ULONG step;
    PCSTR name;  // in the trace of a failure
    HRESULT (COutputProcessor::*run)(InitArgs* args);
  };
  static const InitStep kInitSteps[];
  HRESULT InitArguments(InitArgs* args);
  HRESULT InitBuffers(InitArgs* args);
  HRESULT InitSource(InitArgs* args);
  HRESULT InitModules(InitArgs* args);
  HRESULT InitRateStages(InitArgs* args);
  VOID ProcessOutputBlock(PVOID ringBase, ULONG ringSize, ULONG* writePos, BOOLEAN planesRead);
  VOID RefreshFromParams();
  VOID ApplyChannelVolumes();
  HRESULT EnableKeyShift(BOOLEAN on);
  VOID SetKeyShiftSemitones(LONG n);
  BOOLEAN EnableRoomVirtualizer(BOOLEAN on);
  VOID MixDirectSource();
  // TRUE where it left every mix plane as it was.
  BOOLEAN Downmix();
  // TRUE where the fold was skipped.
  BOOLEAN FoldDownUnlessSilent(BOOLEAN weighted);
  // The block at the device rate: its frame count, and in *planes the planes
  // that hold it.
  ULONG RunRateStage(float* const** planes);
  VOID WriteFrames(float* const* planes, ULONG firstFrame, ULONG frameCount, PVOID destination,
                   BOOLEAN belowWordRange);
  VOID FreeRateStageObjects();
  // The list's row of a kind; null where it has none or none that can create.
  const OutputModuleRow* FindModuleRow(OutputModuleKind kind) const;
  // The list's module of a kind, made from `setup`: null where the list has
  // no row for it or the row could not make it.
  IOutputModule* CreateModule(OutputModuleKind kind, const OutputModuleSetup& setup) const;
  // Frees the module of a kind, if there is one.
  VOID DestroyModule(OutputModuleKind kind);
  // `setting` to the module of a kind, where there is one.
  VOID ApplyToModule(OutputModuleKind kind, const OutputModuleSetting& setting);
  // The setup record every module starts from: the processor's own state.
  OutputModuleSetup ModuleSetup() const;
  DownmixCase CurrentDownmixCase() const;

  IAudioNode* m_pSource;        // no reference: the engine keeps the bus
  CMultirateBus* m_pSourceBus;  // the same, where it is one of the engine's buses: read as planes
  IAudioNode* m_pDirectSource;  // no reference
  INodeControl* m_pConsumer;    // referenced
  CEngineContext* m_pEngine;
  CEngineParams* m_pParams;
  OutputModuleSlots m_Slots;

  // By kind; the rate-stage kinds' entries stay null, theirs are per plane.
  IOutputModule* m_pModule[kOutputModuleKinds];
  IOutputModule* m_pUpsampler[kOutputPlanes];
  IOutputModule* m_pDecimator[kOutputPlanes];
  IOutputModule* m_pDitherer[kOutputPlanes];
  CBusConnection* m_pHighRateBus;  // owned by the bus it is connected to

  LONG m_DirtyBit;
  ULONG m_SpeakerType;
  ULONG m_OutputChannels;
  ULONG m_MixChannels;
  ULONG m_BassLayout;
  BOOLEAN m_bLfeOutput;
  ULONG m_Frames;
  // The mix planes' pairs (bit p: planes 2p and 2p+1) that may hold anything
  // but +0.0 in this block: what the bus said of its planes, widened by
  // every stage that adds to them before the fold.
  ULONG m_SoundPairs;
  // The pairs beyond the device's outputs that the last block left holding
  // +0.0 in every frame: while the bus keeps them silent, they are not read.
  ULONG m_QuietPairs;
  ULONG m_FoldSourcePairs[2];  // FoldDownSourcePairs of the speakers, virtualiser off and on
  ULONG m_LastOutputFrames;
  ULONG m_MixRate;
  ULONG m_OutputRate;
  LONG m_SampleFormat;

  PVOID m_pBufferBlock;
  float* m_pInterleaved;
  float* m_pPlane[kOutputPlanes];
  // The processor's own mix planes: m_pPlane holds these but through a
  // block whose sounding pairs the bus lends.
  float* m_pOwnPlane[kOutputPlanes];
  float* m_pOutPlane[kOutputPlanes];
  float* m_pScratch;

  BOOLEAN m_bUseSse;
  LONG m_PlacementMode;
  float m_ChannelGain[kOutputPlanes];
  LONG m_ChannelMap[kOutputPlanes];
  LONG m_OutputOrder[kOutputPlanes];
  BOOLEAN m_bKeyShiftOn;
  BOOLEAN m_bVocalCancelOn;
  LONG m_VocalCancelLevel;
  LONG m_KeyShiftSemitones;
  LONG m_VirtualizerLevel;
  LONG m_OutputFlag;
};
