// The mixing point of the graph: one row of rate stages per rate (11025 to
// 192000 Hz), inputs summed at their own rate, and once per block the rows
// cascaded into the row of the bus's own rate, which the consumer reads.
#pragma once

#include "testseam.h"
#include "wdm.h"
#include "audionode.h"
#include "enginelist.h"
#include "ratestage.h"
#include "unknownbase.h"

class CEngineContext;

inline constexpr ULONG kBusRows = 6;
// The rows by rate: 11025, 22050, 44100, 48000, 96000 and 192000 Hz.
inline constexpr ULONG kRow11k = 0;
inline constexpr ULONG kRow22k = 1;
inline constexpr ULONG kRow44k = 2;
inline constexpr ULONG kRow48k = 3;
inline constexpr ULONG kRow96k = 4;
inline constexpr ULONG kRow192k = 5;
inline constexpr ULONG kBusPairs = 4;  // front, back, centre/LFE, side
extern const ULONG kBusRowRates[kBusRows];

enum BusType : ULONG {
  kBusMain = 0,          // sink: the output processor
  kBus3d44k = 1,         // the 44.1 kHz bus of 3D voices (3 rows)
  kBusMixRate = 2,       // stereo, sink: an upmix stage
  kBusMultichannel = 3,  // 7.1 output, sink: an upmix stage with expansion
  kBusHighRate = 4,      // read by the output processor after its stage
  kBusReverbSend = 5,    // 3 rows, sink: the reverb node
};

// The row of a rate; kBusRows for any other rate.
ULONG BusRowForRate(ULONG rate);

class CBusConnection;

// A connection's place in its stage's list.
struct CConnectionLink : public CEngineListNode {
  CBusConnection* m_pOwner = nullptr;
};

// An input of a stage. The node attached holds it as its partner (the only
// counted reference) and runs and stops it; the stage pulls the node through it.
class CBusConnection : public CDelegatingUnknown<INodeControl, CBusConnection>, public CUnknownBase {
 public:
  CBusConnection(CRateStage* stage, IAudioNode* node, ULONG directWord, ULONG floatWord);
  ~CBusConnection() override;

  HRESULT NonDelegatingQueryInterface(REFIID iid, PVOID* object) override;

  HRESULT Run() override;
  HRESULT Stop() override;
  HRESULT Service() override { return 0; }
  HRESULT SetFrequency(ULONG) override { return E_NOTIMPL; }
  HRESULT SetVolume(const ULONG*) override { return E_NOTIMPL; }
  HRESULT GetQueuedFrames(ULONG*) override { return E_NOTIMPL; }
  HRESULT Advance(ULONG) override { return E_NOTIMPL; }
  HRESULT Mute() override { return E_NOTIMPL; }
  HRESULT Unmute(ULONG) override { return E_NOTIMPL; }
  HRESULT HasSpace(ULONG) override { return 1; }

  // The output processor's reads of the high-rate bus: forwarded while the
  // connection runs, 0 otherwise.
  NTSTATUS Read(float* plane0, float* plane1, ULONG* flag, ULONG frames, ULONG pass);
  NTSTATUS Read4(float* a0, float* a1, ULONG* aFlag, float* b0, float* b1, ULONG* bFlag, ULONG frames, ULONG pass);
  NTSTATUS Read6(float* f0, float* f1, ULONG* fFlag, float* c0, float* c1, ULONG* cFlag, float* b0, float* b1,
                 ULONG* bFlag, ULONG frames, ULONG pass);

  CEngineListNode* GetLink() { return &m_Link; }
  // The stage is going away first: the connection stays with its node.
  VOID DetachFromStage() { m_pStage = nullptr; }
  static CBusConnection* FromLink(CEngineListNode* link) { return static_cast<CConnectionLink*>(link)->m_pOwner; }
  BOOLEAN IsRunning() const { return m_bRunning != 0; }
  IAudioNode* GetNode() const { return m_pNode; }
  CRateStage* GetStage() const { return m_pStage; }
  ULONG GetDirectWord() const { return m_Direct; }
  ULONG GetFloatWord() const { return m_Float; }

 private:
  CConnectionLink m_Link;
  CRateStage* m_pStage;
  IAudioNode* m_pNode;  // no reference: the node holds this connection
  ULONG m_bRunning;
  ULONG m_Direct;
  ULONG m_Float;
};

class CMultirateBus : public CDelegatingUnknown<AudioNodeDefaults<>, CMultirateBus>, public CUnknownBase {
 public:
  CMultirateBus();
  ~CMultirateBus() override;

  HRESULT NonDelegatingQueryInterface(REFIID iid, PVOID* object) override;

  // 0, E_OUTOFMEMORY or a stage's result; ends with one reference for the
  // engine's pointer.
  HRESULT Build(CEngineContext* engine, ULONG rate, ULONG channels, ULONG ignored, ULONG busType);

  // IAudioNode
  NTSTATUS Connect(INodeControl* partner) override;
  NTSTATUS ReadStereo(float* plane0, float* plane1, ULONG word) override;
  NTSTATUS ReadFloat2(float* plane0, float* plane1, ULONG* flag, ULONG frames, ULONG pass) override;
  NTSTATUS ReadFloat4(float* a0, float* a1, ULONG* aFlag, float* b0, float* b1, ULONG* bFlag, ULONG frames,
                      ULONG pass) override;
  NTSTATUS ReadInt2(PVOID ring, ULONG ringBytes, ULONG* position) override;
  NTSTATUS ReadInt4(PVOID ring, ULONG ringBytes, ULONG* position) override;
  NTSTATUS ReadInt6(PVOID ring, ULONG ringBytes, ULONG* position) override;
  NTSTATUS ReadFloat6(float* f0, float* f1, ULONG* fFlag, float* c0, float* c1, ULONG* cFlag, float* b0, float* b1,
                      ULONG* bFlag, ULONG frames, ULONG pass) override;
  NTSTATUS ReadFloat8(float* f0, float* f1, ULONG* fFlag, float* c0, float* c1, ULONG* cFlag, float* b0, float* b1,
                      ULONG* bFlag, float* s0, float* s1, ULONG* sFlag, ULONG frames, ULONG pass) override;
  NTSTATUS ReadInt8(PVOID ring, ULONG ringBytes, ULONG* position) override;

  // Start and stop run and stop the sink; latency and queue are the sink's.
  HRESULT Start();
  HRESULT Stop();
  HRESULT Advance(ULONG frames);
  HRESULT GetQueuedFrames(ULONG* frames);
  // The sink's HasSpace while it holds less than the latency, else 0.
  HRESULT NeedsBlock(ULONG frames);

  VOID Step(ULONG flags, ULONG frames);

  CRateStage* GetStage(ULONG row, ULONG pair) const { return m_pRows[row][pair]; }
  ULONG GetRowCount() const { return m_RowCount; }
  ULONG GetRate() const { return m_Rate; }
  ULONG GetRowIndex() const { return m_RowIndex; }
  ULONG GetChannels() const { return m_Channels; }
  ULONG GetBusType() const { return m_BusType; }
  BOOLEAN IsX87() const { return m_bX87; }
  CEngineContext* GetEngine() const { return m_pEngine; }
  INodeControl* GetSink() const { return m_pSink; }
  // The pairs of the bus-rate row that hold sound after the last step: bit p
  // for pair p (front, back, centre/LFE, side). The others read as zeros, so
  // a reader may skip their work.
  ULONG GetSoundPairs() const;
  // The bus-rate row's pairs straight into planes (pair p into planes 2p and
  // 2p+1), the same samples an interleaved read gives, for a reader that works
  // on planes. FALSE, and nothing read, where the row did not step `frames`.
  BOOLEAN ReadPlanes(float* const* planes, ULONG channels, ULONG frames);
  // The same, where a pair that holds sound is lent instead of copied: its
  // entries in `planes` become the row's own planes, which the reader may
  // change until the next step (as LendFrontPair's); a silent pair's planes
  // are cleared as ReadPlanes clears them.
  BOOLEAN LendPlanes(float** planes, ULONG channels, ULONG frames);
  // What ReadFloat2 of `frames` would copy into planes whose flag is clear, lent in
  // place instead: TRUE with the bus-rate row's front planes, which the
  // reader may change until the next step (nothing reads them after the
  // sink: the row is no conversion's source, and the voices store into a
  // row whose flag is clear). FALSE where that read would give nothing.
  virtual BOOLEAN LendFrontPair(float** plane0, float** plane1, ULONG frames);
  // The same for every pair of the row: bit p of the result for pair p
  // (front, back, centre/LFE, side) lent into planes[p], which ReadFloat8
  // would have copied and flagged; the other pairs' planes are left as they
  // are. 0 where that read would give nothing.
  virtual ULONG LendPairs(float* (*planes)[2], ULONG frames);
  // The frames each row was stepped with in the last cascade.
  ULONG GetRowFrames(ULONG row) const { return m_RowFrames[row]; }

 private:
  // Step's own, and only Step's: inlined there.
  __attribute__((always_inline)) inline VOID RunCascade(ULONG frames);
  // The step of a settled bus: the rows take their frames and the converters
  // move their phase on; nothing else would change.
  VOID StepSettled(ULONG n, ULONG frames44, ULONG frames48, BOOLEAN framesKept);
  // A row's frames in a step whose 44.1 and 48 kHz rows take these.
  static ULONG RowFramesOf(ULONG row, ULONG frames44, ULONG frames48) {
    return row <= kRow44k ? frames44 >> (kRow44k - row) : frames48 << (row - kRow48k);
  }
  // A row that does not step takes new frames on its stages only when they change.
  VOID SetRowFrames(ULONG row, ULONG frames) {
    if (m_RowFrames[row] == frames) return;
    m_RowFrames[row] = frames;
    for (ULONG pair = 0; pair < m_PairCount; ++pair) m_pRows[row][pair]->SetStepFrames(frames);
  }
  // Whether every stage is settled, with nothing attached to any.
  BOOLEAN FindSettled() const;
  // The same for one row, whose first stage has nothing attached.
  BOOLEAN RowAtRest(ULONG row) const;
  NTSTATUS ReadInterleavedPairs(PVOID ring, ULONG ringBytes, ULONG* position, ULONG channels);
  // ReadPlanes, or with `lend` LendPlanes.
  BOOLEAN ReadRowPlanes(float** planes, ULONG channels, ULONG frames, BOOLEAN lend);
  // The same for all pairs of a frame at once, where the row allows it.
  BOOLEAN ReadWholeFrames(float* ring, ULONG ringFrames, ULONG start, ULONG channels, ULONG* position);

  CEngineContext* m_pEngine;
  ULONG m_Rate;
  ULONG m_OutputRate;
  ULONG m_RowIndex;
  ULONG m_Channels;
  ULONG m_StepFrames;
  BOOLEAN m_bX87;
  INodeControl* m_pSink;
  ULONG m_StepFlags;
  ULONG m_BusType;
  ULONG m_RowCount;
  // The host stream's frames that hold the latency: asked on every tick.
  ULONG m_LatencyFrames;
  CRateStage* m_pRows[kBusRows][kBusPairs];
  ULONG m_RowFrames[kBusRows];
  // The cascade's conversions between stages the bus has, pair by pair in
  // the order of the bus rate's table; kind 0 interpolates, 1 decimates,
  // 2 converts 44100 to 48000 Hz and 3 48000 to 44100 Hz.
  struct CascadeStep {
    CRateStage* destination;
    CRateStage* source;
    ULONG kind;
    ULONG sourceRow;
    ULONG destinationRow;
  };
  CascadeStep m_Cascade[kBusPairs * 5];
  ULONG m_CascadeSteps;
  // Bit i for cascade step i: the steps from each row, and the polyphase ones.
  ULONG m_StepsFrom[kBusRows];
  ULONG m_PolyStepMask;
  // The 44.1 and 48 kHz frames of the last step, from which every row's follow.
  ULONG m_LastFrames44;
  ULONG m_LastFrames48;
  // The polyphase steps among them, which a settled bus still takes.
  CascadeStep m_PolySteps[kBusPairs];
  ULONG m_PolyCount;
  ULONG m_PairCount;  // the stages of each row
  ULONG m_BuiltRows;  // bit r for a row whose first stage Build made
  CStageOwner m_Owner;
};

// Attaches `node` to `stage` through a new stopped connection: the node's
// Connect result or E_OUTOFMEMORY.
HRESULT AttachToStage(CRateStage* stage, IAudioNode* node, ULONG directWord, ULONG floatWord);
// The same on the first stage of the row of `rate`.
HRESULT AttachByRate(CMultirateBus* bus, IAudioNode* node, ULONG rate, ULONG directWord, ULONG floatWord);

// The render voice classes a bus picks from.
enum RenderVoiceClass : ULONG {
  kRenderVoiceFloat = 0,
  kRenderVoiceMmx = 1,
  kRenderVoiceSse2 = 2,
};
// The class for a bus: Float on the x87 engine, else Sse2 with SSE2, else Mmx.
RenderVoiceClass RenderVoiceClassForBus(const CMultirateBus* bus);
// A new render voice of a class (one reference), null when out of memory.
typedef IVoiceControl* (*PFN_NEW_RENDER_VOICE)(RenderVoiceClass voiceClass);
// Tests install their own render voices' constructor here; null installs the
// engine's own (NewRenderVoice).
extern plat::TestSeam<PFN_NEW_RENDER_VOICE> g_RenderVoiceSeam;
// The output channels of a voice on a bus.
ULONG VoiceChannelsForBus(const CMultirateBus* bus, const WAVEFORMATEX* format, ULONG speakerType);

// 0, DSERR_ALLOCATED, E_OUTOFMEMORY or the voice's Initialize result.
HRESULT CreateVoiceForFormat(CMultirateBus* bus, IVoiceControl** out, IAudioSource* source,
                             const WAVEFORMATEX* format, ULONG index, ULONG flags, ULONG speakerType);
