// One channel pair of one rate row of a multirate bus: two float planes into
// which the row's inputs are summed, the connections that feed them, the
// filter history in front of the planes, and in the 44100 and 48000 rows the
// queue and phase of the converter between those two rates.
#pragma once

#include "wdm.h"
#include "enginelist.h"

class CEngineContext;
class CMultirateBus;
class CBusConnection;

// StageStep flags.
inline constexpr ULONG kStepBegin = 0x1;     // clear the data flags (reset once)
inline constexpr ULONG kStepPullAll = 0x2;   // every connection, pass 1
inline constexpr ULONG kStepVoices = 0x4;    // the voice connections, pass 0
inline constexpr ULONG kStepFinish = 0x8;    // buses and stages, pass 0

inline constexpr ULONG kRateHistoryBytes = 288;  // 72 samples in front of each plane
inline constexpr ULONG kConverterQueueFrames = 256;

// What the stages of one bus tell it: how many inputs they have in all, and
// whether the bus may take them as settled (nothing feeds them, nothing is
// left to clear or convert), which any new input or data flag undoes.
struct CStageOwner {
  ULONG connections = 0;
  BOOLEAN settled = FALSE;
  // The rows (bit r for row r) the bus found at rest: no inputs, no data,
  // nothing left to clear, and stepped with the frames it keeps for them. A
  // step leaves such a row as it is; the same events as above end the rest.
  ULONG restingRows = 0;
};

class CRateStage {
 public:
  // Slot order of the stage's own operations.
  virtual VOID RecordPlanes();
  virtual VOID Reset();
  // The stereo crossfeed of the low-rate rows; it runs only with the 3D-quad
  // switch off, which this system never sets.
  virtual VOID ProcessHook() {}
  virtual ~CRateStage();
  virtual const float* FadeInRamp() { return nullptr; }
  virtual const float* FadeOutRamp() { return nullptr; }
  virtual ULONG QueuedFrames() { return m_QueueCount; }
  // The same without the call, for the bus's per-block row rules.
  ULONG GetQueueCount() const { return m_QueueCount; }

  static void* operator new(size_t size) noexcept;
  static void operator delete(void* p) noexcept;

  // 0 or E_OUTOFMEMORY. Links are the pair stages 1, 2 and 3 of a row's
  // first stage (null where absent, and in every other stage).
  HRESULT Init(ULONG rate, CRateStage* pair1, CRateStage* pair2, CRateStage* pair3, CEngineContext* engine,
               ULONG busType);

  VOID StageStep(CMultirateBus* bus, ULONG flags, ULONG frames);
  // StageStep for the first stage of a row, with the common cases inline: a
  // row with no input the step pulls only takes the frames and, at a block's
  // start, has its flags cleared; later in the block, with no flag set, there
  // is nothing to convert and its pairs' flags stay clear.
  VOID StepRow(CMultirateBus* bus, ULONG flags, ULONG frames) {
    if ((m_PresentKinds & KindsPulledBy(flags)) != 0) {
      StageStep(bus, flags, frames);
      return;
    }
    if ((flags & kStepBegin) == 0) {
      if (AnyPairFlag()) {
        StageStep(bus, flags, frames);
        return;
      }
      m_StepFrames = frames;
      for (CRateStage* pair : m_pPairLink) {
        if (pair != nullptr) {
          pair->m_StepFrames = frames;
          pair->m_DataFlag = 0;
        }
      }
      return;
    }
    if (m_Activated == 0) {
      StageStep(bus, flags, frames);
      return;
    }
    m_StepFrames = frames;
    m_DataFlag = 0;
    for (ULONG p = 0; p < 3; ++p) {
      m_PairDataFlag[p] = 0;
      if (m_pPairLink[p] != nullptr) {
        m_pPairLink[p]->m_StepFrames = frames;
        m_pPairLink[p]->m_DataFlag = 0;
      }
    }
  }
  // The node's answer, or 0 for a connection that is not running.
  NTSTATUS PullConnection(CBusConnection* connection, ULONG pass);

  // Mode 0 interpolates `source` (half this rate) into `destination`, mode 1
  // decimates it (twice this rate).
  static VOID Convert2x(CRateStage* destination, CRateStage* source, ULONG mode);
  static VOID Convert44kTo48k(CRateStage* source, CRateStage* destination, ULONG frames);
  // The same where the source is quiet: only the phase and the queue move on.
  static VOID Advance44kTo48k(CRateStage* s, ULONG n) {
    const ULONG m = Outputs44kTo48k(s);
    s->m_Phase = (s->m_Phase + 147 * m) % 160;
    s->m_QueueCount = s->m_QueueCount + m - n;
    s->m_InputPosition = 0;
  }
  // How many outputs the step's input gives from the converter's phase and
  // input position: those on the output grid before the input's end.
  static ULONG Outputs44kTo48k(const CRateStage* s) {
    const LONG a = static_cast<LONG>((s->m_StepFrames - s->m_InputPosition) * 160) - static_cast<LONG>(s->m_Phase);
    return a > 0 ? static_cast<ULONG>(a + 146) / 147 : 0;
  }
  static ULONG Outputs48kTo44k(const CRateStage* s) {
    const LONG a = static_cast<LONG>(s->m_StepFrames * 147) - static_cast<LONG>(s->m_InputPosition * 147 + s->m_Phase);
    return a > 0 ? static_cast<ULONG>(a + 159) / 160 : 0;
  }
  static VOID Convert48kTo44k(CRateStage* source, CRateStage* destination, ULONG frames);
  static VOID Advance48kTo44k(CRateStage* s, ULONG n) {
    const ULONG frames = s->m_StepFrames;
    const ULONG m = Outputs48kTo44k(s);
    const ULONG advanced = s->m_Phase + 160 * m;
    s->m_InputPosition = s->m_InputPosition + advanced / 147 - frames;
    s->m_Phase = advanced % 147;
    s->m_QueueCount = s->m_QueueCount + m - n;
  }

  VOID PrepareForRead();
  // The same for this stage and the stages paired with it, before a read of
  // the whole row.
  VOID PrepareRowForRead();
  ULONG ReadFloatPair(float* plane0, float* plane1, ULONG* flag);
  VOID ReadStereoPair(float* plane0, float* plane1);
  // ReadFloatPair into a clear flag without the copy: the stage's own planes
  // while it has data (TRUE), else FALSE.
  BOOLEAN LendPair(float** plane0, float** plane1) {
    PrepareForRead();
    if (m_DataFlag == 0) return FALSE;
    *plane0 = m_pPlane[0];
    *plane1 = m_pPlane[1];
    return TRUE;
  }
  // Writes the step's frames as 32-bit pairs with a stride of `channels`
  // values from frame `start` of a ring of `ringFrames`; the new frame index.
  ULONG ReadInterleaved(BOOLEAN first, float* ring, ULONG channels, ULONG start, ULONG ringFrames);

  // Converts the summed integer planes of this stage and of the pair stages
  // that have data to floats (the MMX engine's voices mix in integers).
  virtual VOID ConvertIntegerPlanes() {}

  // The connections feeding this stage.
  CEngineList* GetConnections() { return &m_Connections; }
  // Links and unlinks an input; the stage keeps count of its inputs by their
  // pass words, so that a step walks the list only for a pass that has any.
  VOID AddConnection(CBusConnection* connection);
  VOID RemoveConnection(CBusConnection* connection);
  float* Plane(ULONG index) const { return m_pPlane[index]; }
  ULONG* DataFlag() { return &m_DataFlag; }
  BOOLEAN HasData() const { return m_DataFlag != 0; }
  // No data now and none left to clear: the planes and history are zeros,
  // so a conversion from this stage has nothing to do.
  BOOLEAN IsQuiet() const { return m_DataFlag == 0 && m_PreparedFlag == 0; }
  VOID SetDataFlag(ULONG value) {
    m_DataFlag = value;
    if (value != 0 && m_pOwner != nullptr) {
      m_pOwner->settled = FALSE;
      m_pOwner->restingRows = 0;
    }
  }
  // The bus the stage reports its inputs to (null for a stage of its own).
  VOID SetOwner(CStageOwner* owner) { m_pOwner = owner; }
  // A row's first stage: activated, no data now (its own or its pairs' as
  // it last pulled them) and none left to clear.
  BOOLEAN IsSettled() const { return m_Activated != 0 && IsQuiet() && !AnyPairFlag(); }
  ULONG GetRate() const { return m_Rate; }
  ULONG GetCapacity() const { return m_Capacity; }
  ULONG GetStepFrames() const { return m_StepFrames; }
  VOID SetStepFrames(ULONG frames) { m_StepFrames = frames; }
  ULONG GetHistoryLength() const { return m_HistoryLength; }
  ULONG GetPhase() const { return m_Phase; }
  ULONG GetInputPosition() const { return m_InputPosition; }
  CRateStage* PairLink(ULONG pair) const { return m_pPairLink[pair - 1]; }
  // Choose the plain or the SSE2 inner products (Init picks by the engine).
  VOID SetUseSse2(BOOLEAN useSse2) { m_bSse2 = useSse2; }

 protected:
  CRateStage();
  BOOLEAN IsFixed() const { return m_bFixed; }
  VOID ConvertOwnAndPairPlanes();

  BOOLEAN m_bFixed;

 private:
  VOID ZeroHistory();
  VOID KeepHistory(ULONG consumed, ULONG length);
  // Whether every sample a converter of `taps` reads this step, the kept
  // history and the step's frames of both planes, is a zero of either sign.
  BOOLEAN ReadsOnlyZeros(ULONG taps) const;
  template <class Walk>
  VOID RunConverter(CRateStage* destination, ULONG n, ULONG outputs, ULONG taps, Walk walk);
  // A connection's kind: bit 1 for a nonzero direct word (buses and
  // stages), bit 0 for a nonzero float word (inputs that deliver floats);
  // sets of kinds have one bit per kind.
  static ULONG KindOf(const CBusConnection* connection);
  static constexpr ULONG kVoicesInteger = 1u << 0;  // direct 0, float 0
  static constexpr ULONG kVoicesFloat = 1u << 1;    // direct 0, float nonzero
  static constexpr ULONG kDirect = (1u << 2) | (1u << 3);
  static constexpr ULONG kIntegerWord = (1u << 0) | (1u << 2);
  static constexpr ULONG kFloatWord = (1u << 1) | (1u << 3);
  static constexpr ULONG kAllKinds = 0xF;
  // The kinds a step with `flags` pulls.
  ULONG KindsPulledBy(ULONG flags) const {
    ULONG kinds = 0;
    if (flags & kStepPullAll) kinds |= kAllKinds;
    if (flags & kStepVoices) kinds |= kVoicesInteger | kVoicesFloat;
    if (flags & kStepFinish) kinds |= m_BusType == 0 ? kDirect : kAllKinds;
    return kinds;
  }
  // Pulls the connections whose kinds fall in `kinds`, without a call where
  // the stage has none of them.
  VOID PullKinds(ULONG kinds, ULONG pass) {
    if ((m_PresentKinds & kinds) != 0) PullConnections(kinds, pass);
  }
  VOID PullConnections(ULONG kinds, ULONG pass);
  // The integer inputs among `kinds` (pass 0), then their sums made floats.
  VOID PullIntegerKinds(ULONG kinds);
  // Any data flag of this stage or of its pair stages is set.
  BOOLEAN AnyPairFlag() const {
    return (m_DataFlag | m_PairDataFlag[0] | m_PairDataFlag[1] | m_PairDataFlag[2]) != 0;
  }

  const VOID* m_pTable;
  ULONG m_PreparedFlag;
  ULONG m_PreviousDataFlag;
  ULONG m_PairDataFlag[3];
  ULONG m_Activated;
  ULONG m_BusType;
  CRateStage* m_pPairLink[3];
  float* m_pPairPlane[3][2];
  CEngineContext* m_pEngine;
  ULONG m_DataFlag;
  ULONG m_Rate;
  ULONG m_Capacity;
  ULONG m_StepFrames;
  ULONG m_HistoryLength;
  [[maybe_unused]] const float* m_pHalfBand;  // the filters read the table directly
  ULONG m_QueueCount;
  PUCHAR m_pBlock;
  ULONG m_BlockBytes;
  float* m_pPlane[2];
  float* m_pQueue[2];
  CEngineList m_Connections;
  // The inputs by kind: [direct word != 0][float word != 0].
  ULONG m_KindCount[4];
  ULONG m_PresentKinds;  // bit k while m_KindCount[k] is nonzero
  CStageOwner* m_pOwner;
  ULONG m_InputPosition;
  ULONG m_InputFrames;
  ULONG m_Phase;
  BOOLEAN m_bSse2;
};

// The x87 engine's stage: floats throughout, and the render voices' ramps.
class CRateStageFloat : public CRateStage {
 public:
  CRateStageFloat() = default;
  VOID Reset() override;
  const float* FadeInRamp() override { return m_FadeIn; }
  const float* FadeOutRamp() override { return m_FadeOut; }

 private:
  float m_FadeIn[128] = {};
  float m_FadeOut[128] = {};
};

// The MMX engine's stage: 16-bit voices sum into 32-bit integer planes, which
// become floats (same value, no scaling) before float inputs add.
class CRateStageFixed : public CRateStage {
 public:
  CRateStageFixed() { m_bFixed = TRUE; }
  VOID ConvertIntegerPlanes() override;
};
