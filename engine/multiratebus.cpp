/*
 * Takes input at several sample rates, one row of stages per rate, and converts it row by row into
 * the row of the bus's own rate. Build makes the stages and a flat list of conversions; each Step
 * then steps the rows, runs the conversions in list order and, with kStepFinish, calls the sink,
 * which can read the bus-rate row through the Read and Lend methods. Connections tie nodes to
 * stages and pass reads on only while running. The stages and the bus share m_Owner, whose fields
 * let a step pass over quiet rows. Build must come before Step, and without a sink from Connect a
 * step converts nothing.
 */
#include "multiratebus.h"

#include <cstring>
#include <emmintrin.h>

#include "alignednew.h"
#include "engineparams.h"
#include "rendervoice.h"
#include "speakertypes.h"
#include "enginecontext.h"

// The index is the row number used throughout, so the order here must agree with the kRow
// constants and with the cascade tables.
const ULONG kBusRowRates[kBusRows] = {11025, 22050, 44100, 48000, 96000, 192000};

namespace {


// Build turns these into the step kinds RunCascade switches on: 0 for interpolate, 1 for decimate,
// and 2 or 3 for polyphase, depending on which row is the source.
enum ConversionKind { kInterpolate, kDecimate, kPolyphase };

// Both ends are row numbers, so one table entry serves every channel pair of the two rows.
struct Conversion {
  ULONG destination;
  ULONG source;
  ConversionKind kind;
};

// The cascade into the bus-rate row, per bus rate; a conversion whose rows
// the bus does not have is skipped.
const Conversion kTo44k[] = {{kRow22k, kRow11k, kInterpolate}, {kRow44k, kRow22k, kInterpolate},
                             {kRow96k, kRow192k, kDecimate},   {kRow48k, kRow96k, kDecimate},
                             {kRow44k, kRow48k, kPolyphase}};
// The order matters: a row must have received all its own conversions before it is used as a
// source. Here 11025 climbs through 22050 to 44100 and 192000 falls through 96000 before the 44100
// row joins at 48000.
const Conversion kTo48k[] = {{kRow22k, kRow11k, kInterpolate}, {kRow44k, kRow22k, kInterpolate},
                             {kRow96k, kRow192k, kDecimate},   {kRow48k, kRow96k, kDecimate},
                             {kRow48k, kRow44k, kPolyphase}};
const Conversion kTo96k[] = {{kRow22k, kRow11k, kInterpolate}, {kRow44k, kRow22k, kInterpolate},
                             {kRow48k, kRow44k, kPolyphase},   {kRow96k, kRow192k, kDecimate},
                             {kRow96k, kRow48k, kInterpolate}};
// Nothing lies above this rate, so the list is a single climb from 11025 to 192000, in which every
// step reads the row the step before it wrote.
const Conversion kTo192k[] = {{kRow22k, kRow11k, kInterpolate}, {kRow44k, kRow22k, kInterpolate},
                              {kRow48k, kRow44k, kPolyphase},   {kRow96k, kRow48k, kInterpolate},
                              {kRow192k, kRow96k, kInterpolate}};

// Frames of `pairs` channel pairs (3 or 4) from the pairs' planes, null for a
// silent pair, `count` frames from plane offset `from` into ring frame `at`.
// Four frames a step: each pair's two planes paired in registers, then each
// frame's pairs gathered into whole 16-byte stores.
template <ULONG kPairCount>
VOID InterleaveFrames(float* ring, const float* const (*planes)[2], ULONG from, ULONG at, ULONG count) {
  // The ring index is in whole frames and is not wrapped here, so the caller must split a block
  // that crosses the ring's end.
  constexpr ULONG channels = 2 * kPairCount;
  float* frame = ring + static_cast<SIZE_T>(at) * channels;
  ULONG i = 0;
  for (; i + 4 <= count; i += 4, frame += 4 * channels) {
    __m128 low[kPairCount];
    __m128 high[kPairCount];
    for (ULONG p = 0; p < kPairCount; ++p) {
      if (planes[p][0] == nullptr) {
        // A silent pair still has to be written as zeros, as the ring keeps whatever an earlier
        // pass left there. Only plane 0 is tested, so a pair's two planes must be null together.
        low[p] = high[p] = _mm_setzero_ps();
        continue;
      }
      const __m128 l = _mm_loadu_ps(planes[p][0] + from + i);
      const __m128 r = _mm_loadu_ps(planes[p][1] + from + i);
      // With l = l0 l1 l2 l3 and r likewise, low becomes l0 r0 l1 r1 and high becomes l2 r2 l3 r3,
      // so each half register is one frame of the pair.
      low[p] = _mm_unpacklo_ps(l, r);
      high[p] = _mm_unpackhi_ps(l, r);
    }
    _mm_storeu_ps(frame, _mm_movelh_ps(low[0], low[1]));
    // movehl puts the upper half of its second argument first, hence the swapped order: pair 0
    // must come before pair 1 in the frame.
    _mm_storeu_ps(frame + channels, _mm_movehl_ps(low[1], low[0]));
    _mm_storeu_ps(frame + 2 * channels, _mm_movelh_ps(high[0], high[1]));
    _mm_storeu_ps(frame + 3 * channels, _mm_movehl_ps(high[1], high[0]));
    if constexpr (kPairCount == 4) {
      _mm_storeu_ps(frame + 4, _mm_movelh_ps(low[2], low[3]));
      _mm_storeu_ps(frame + channels + 4, _mm_movehl_ps(low[3], low[2]));
      _mm_storeu_ps(frame + 2 * channels + 4, _mm_movelh_ps(high[2], high[3]));
      _mm_storeu_ps(frame + 3 * channels + 4, _mm_movehl_ps(high[3], high[2]));
    } else {
      // With six channels only two floats remain in each frame, so 8-byte stores are used. A
      // 16-byte store would run two floats into the next frame, or past the ring after the last
      // one.
      _mm_storel_pi(reinterpret_cast<__m64*>(frame + 4), low[2]);
      _mm_storeh_pi(reinterpret_cast<__m64*>(frame + channels + 4), low[2]);
      _mm_storel_pi(reinterpret_cast<__m64*>(frame + 2 * channels + 4), high[2]);
      _mm_storeh_pi(reinterpret_cast<__m64*>(frame + 3 * channels + 4), high[2]);
    }
  }
  // The last zero to three frames, one at a time, with the same rule for null planes.
  for (; i < count; ++i, frame += channels) {
    for (ULONG p = 0; p < kPairCount; ++p) {
      frame[2 * p] = planes[p][0] != nullptr ? planes[p][0][from + i] : 0.0f;
      frame[2 * p + 1] = planes[p][1] != nullptr ? planes[p][1][from + i] : 0.0f;
    }
  }
}

// The engine's own render voices unless a test installs others.
constexpr PFN_NEW_RENDER_VOICE kBuiltInRenderVoice = NewRenderVoice;
PFN_NEW_RENDER_VOICE g_pfnNewRenderVoice = kBuiltInRenderVoice;

}  // namespace

// Only exact rates match: 44100 gives 2, while 32000 gives kBusRows, which is not a valid index.
// Callers must test for it before they use the row.
ULONG BusRowForRate(ULONG rate) {
  for (ULONG row = 0; row < kBusRows; ++row) {
    if (kBusRowRates[row] == rate) return row;
  }
  return kBusRows;
}

// --- CBusConnection ---------------------------------------------------------------

CBusConnection::CBusConnection(CRateStage* stage, IAudioNode* node, ULONG directWord, ULONG floatWord)
    : m_pStage(stage), m_pNode(node), m_bRunning(0), m_Direct(directWord), m_Float(floatWord) {
  // The link carries the way back from a list entry to the connection that holds it.
  m_Link.m_pOwner = this;
}

CBusConnection::~CBusConnection() {
  // The stage must not keep a link into freed memory, so the connection takes itself off the
  // stage's list first.
  if (m_pStage != nullptr) m_pStage->RemoveConnection(this);
}

HRESULT CBusConnection::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  using Row = InterfaceRow<CBusConnection>;
  // IUnknown is answered with the CUnknownBase face and not with INodeControl, so the two queries
  // go through different bases of the object.
  static constexpr Row kServed[] = {{IID_INodeControl, Row::FaceOf<INodeControl>},
                                    {IID_IUnknown, Row::FaceOf<CUnknownBase>}};
  return AnswerFromTable(this, iid, object, kServed, kEngineQueryCodes);
}

// Run and Stop only set the flag that the reads test; neither calls the node nor changes the
// stage's list.
HRESULT CBusConnection::Run() {
  m_bRunning = 1;
  return S_OK;
}

HRESULT CBusConnection::Stop() {
  m_bRunning = 0;
  return S_OK;
}

// A stopped connection, or one without a node, reports success and leaves the planes and the flag
// as they were, so the caller must have set the flag beforehand to tell silence from data.
NTSTATUS CBusConnection::Read(float* plane0, float* plane1, ULONG* flag, ULONG frames, ULONG pass) {
  if (m_bRunning == 0 || m_pNode == nullptr) return 0;
  return m_pNode->ReadFloat2(plane0, plane1, flag, frames, pass);
}

NTSTATUS CBusConnection::Read4(float* a0, float* a1, ULONG* aFlag, float* b0, float* b1, ULONG* bFlag, ULONG frames,
                               ULONG pass) {
  if (m_bRunning == 0 || m_pNode == nullptr) return 0;
  return m_pNode->ReadFloat4(a0, a1, aFlag, b0, b1, bFlag, frames, pass);
}

NTSTATUS CBusConnection::Read6(float* f0, float* f1, ULONG* fFlag, float* c0, float* c1, ULONG* cFlag, float* b0,
                               float* b1, ULONG* bFlag, ULONG frames, ULONG pass) {
  if (m_bRunning == 0 || m_pNode == nullptr) return 0;
  return m_pNode->ReadFloat6(f0, f1, fFlag, c0, c1, cFlag, b0, b1, bFlag, frames, pass);
}

// The connection is put on the stage's list before the node sees it, so the node's Connect may
// already use it. It starts stopped, and reads give nothing until Run is called.
HRESULT AttachToStage(CRateStage* stage, IAudioNode* node, ULONG directWord, ULONG floatWord) {
  CBusConnection* connection = new CBusConnection(stage, node, directWord, floatWord);
  if (connection == nullptr) return E_OUTOFMEMORY;
  stage->AddConnection(connection);
  // The connection starts without references; the node's Connect takes the
  // only one.
  NTSTATUS status = node->Connect(connection);
  // If the node refused and holds no reference, nobody else would free the connection. Deleting it
  // also takes it off the stage through its destructor.
  if (!NT_SUCCESS(status) && connection->GetReferenceCount() == 0) delete connection;
  return status;
}

// Attaches to the row's first stage, the one for channel pair 0. A rate that is no bus rate, or
// whose row this bus did not build, gives E_INVALIDARG before anything is allocated.
HRESULT AttachByRate(CMultirateBus* bus, IAudioNode* node, ULONG rate, ULONG directWord, ULONG floatWord) {
  ULONG row = BusRowForRate(rate);
  if (row >= kBusRows || bus->GetStage(row, 0) == nullptr) return E_INVALIDARG;
  return AttachToStage(bus->GetStage(row, 0), node, directWord, floatWord);
}

// --- CMultirateBus ----------------------------------------------------------------

CMultirateBus::CMultirateBus()
    : m_pEngine(nullptr),
      m_Rate(0),
      m_OutputRate(0),
      m_RowIndex(0),
      m_Channels(0),
      m_StepFrames(0),
      m_bX87(FALSE),
      m_pSink(nullptr),
      m_StepFlags(0),
      m_BusType(0),
      m_RowCount(0),
      m_LatencyFrames(0),
      m_pRows{},
      m_RowFrames{},
      m_Cascade{},
      m_CascadeSteps(0),
      m_StepsFrom{},
      m_PolyStepMask(0),
      m_LastFrames44(~0u),
      m_LastFrames48(~0u),
      m_PolySteps{},
      m_PolyCount(0),
      m_PairCount(0),
      m_BuiltRows(0),
      m_Owner{} {}

// The stages are deleted in the destructor's body, while m_Owner, whose address each of them was
// given, still exists.
CMultirateBus::~CMultirateBus() {
  if (m_pSink != nullptr) m_pSink->Release();
  for (auto& row : m_pRows) {
    for (CRateStage*& stage : row) {
      delete stage;
      stage = nullptr;
    }
  }
}

HRESULT CMultirateBus::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  using Row = InterfaceRow<CMultirateBus>;
  // All three identifiers are answered with the same IAudioNode pointer, so a query for IUnknown
  // always gives the same address.
  static constexpr Row kServed[] = {{IID_IAudioNode, Row::FaceOf<IAudioNode>},
                                    {IID_IAudioNodeBus, Row::FaceOf<IAudioNode>},
                                    {IID_IUnknown, Row::FaceOf<IAudioNode>}};
  return AnswerFromTable(this, iid, object, kServed, kEngineQueryCodes);
}

// Each stage is stored in m_pRows before its Init, so when a later one fails the destructor finds
// and frees those already made. Any result other than S_OK ends the build, other success codes
// included.
HRESULT CMultirateBus::Build(CEngineContext* engine, ULONG rate, ULONG channels, ULONG, ULONG busType) {
  m_pEngine = engine;
  m_BusType = busType;
  m_OutputRate = engine->GetOutputRate();
  m_Rate = rate;
  m_RowIndex = BusRowForRate(rate);
  m_Channels = channels;
  m_bX87 = engine->MixesInFloat();
  CEngineParams* params = engine->GetParams();
  // The two named bus types stop at the third row, 44100. The others take their row count from the
  // parameters, cut to the size of the row arrays.
  m_RowCount = (busType == kBus3d44k || busType == kBusReverbSend) ? 3 : static_cast<ULONG>(params->maxRateIndex);
  if (m_RowCount > kBusRows) m_RowCount = kBusRows;

  const ULONG pairs = channels / 2;
  for (ULONG row = 0; row < m_RowCount; ++row) {
    const ULONG rowRate = kBusRowRates[row];
    auto newStage = [this]() -> CRateStage* {
      if (m_bX87) return new CRateStageFloat();
      return new CRateStageFixed();
    };
    // The stages of pairs 1 and up are made first because the Init of pair 0's stage takes
    // pointers to them. Pairs the bus lacks stay null: six channels fill entries 0 to 2 and leave
    // 3 empty.
    for (ULONG pair = 1; pair < pairs && pair < kBusPairs; ++pair) {
      CRateStage* stage = newStage();
      if (stage == nullptr) return E_OUTOFMEMORY;
      m_pRows[row][pair] = stage;
      stage->SetOwner(&m_Owner);
      HRESULT hr = stage->Init(rowRate, nullptr, nullptr, nullptr, engine, busType);
      if (hr != S_OK) return hr;
    }
    CRateStage* first = newStage();
    if (first == nullptr) return E_OUTOFMEMORY;
    m_pRows[row][0] = first;
    // The bit tells RunCascade that the row has a first stage, so its walks over rows need no null
    // test.
    m_BuiltRows |= 1u << row;
    first->SetOwner(&m_Owner);
    HRESULT hr = first->Init(rowRate, m_pRows[row][1], m_pRows[row][2], m_pRows[row][3], engine, busType);
    if (hr != S_OK) return hr;
  }
  // Milliseconds turned into frames at the output rate, not the bus rate: 40 ms at 48000 gives 40
  // * 48000 / 1000 = 1920.
  m_LatencyFrames = static_cast<ULONG>(params->latencyMs) * m_OutputRate / 1000;

  const Conversion* order = kTo44k;
  switch (m_Rate) {
    case 48000: order = kTo48k; break;
    case 96000: order = kTo96k; break;
    case 192000: order = kTo192k; break;
    default: break;
  }
  m_CascadeSteps = 0;
  m_PolyCount = 0;
  // The pair is the outer loop, so each pair's conversions stand together in m_Cascade and keep
  // the table's order, which RunCascade relies on.
  for (ULONG pair = 0; pair < m_Channels / 2 && pair < kBusPairs; ++pair) {
    for (ULONG i = 0; i < 5; ++i) {
      const Conversion& c = order[i];
      CRateStage* destination = m_pRows[c.destination][pair];
      CRateStage* source = m_pRows[c.source][pair];
      // On a three-row bus only 11025 to 22050 and 22050 to 44100 pass this test; the rest name
      // rows that were never built.
      if (destination == nullptr || source == nullptr) continue;
      const ULONG kind = c.kind == kInterpolate ? 0 : c.kind == kDecimate ? 1 : c.source == kRow44k ? 2 : 3;
      const CascadeStep step{destination, source, kind, c.source, c.destination};
      // Bit i stands for m_Cascade[i], so the steps that read a given row can be picked out with
      // one mask.
      m_StepsFrom[c.source] |= 1u << m_CascadeSteps;
      if (kind >= 2) {
        // Polyphase steps carry a phase that must move even through silence. The mask puts them
        // into every full step, and the separate list serves StepSettled, which does not walk the
        // cascade.
        m_PolyStepMask |= 1u << m_CascadeSteps;
        m_PolySteps[m_PolyCount++] = step;
      }
      m_Cascade[m_CascadeSteps++] = step;
    }
  }
  m_PairCount = pairs > 1 ? (pairs < kBusPairs ? pairs : kBusPairs) : 1;
  // The reference is taken only after everything has been built; a failed Build leaves the count
  // untouched.
  NonDelegatingAddRef();
  return S_OK;
}

NTSTATUS CMultirateBus::Connect(INodeControl* partner) {
  if (partner != nullptr) {
    // The new partner is referenced before the old one is released, so connecting the same sink
    // again cannot drop its last reference. A null partner disconnects.
    partner->AddRef();
    if (m_pSink != nullptr) m_pSink->Release();
    m_pSink = partner;
  } else if (m_pSink != nullptr) {
    m_pSink->Release();
    m_pSink = nullptr;
  }
  return STATUS_SUCCESS;
}

// Without a sink, Start and Stop count as done, while Advance and GetQueuedFrames fail, as there
// is no queue to move or measure.
HRESULT CMultirateBus::Start() { return m_pSink != nullptr ? m_pSink->Run() : S_OK; }
HRESULT CMultirateBus::Stop() { return m_pSink != nullptr ? m_pSink->Stop() : S_OK; }
HRESULT CMultirateBus::Advance(ULONG frames) { return m_pSink != nullptr ? m_pSink->Advance(frames) : E_FAIL; }
HRESULT CMultirateBus::GetQueuedFrames(ULONG* frames) {
  return m_pSink != nullptr ? m_pSink->GetQueuedFrames(frames) : E_FAIL;
}

// Zero means that no block is wanted, though it is also the value of S_OK; otherwise the answer is
// the sink's own from HasSpace. The queue length starts at zero, so a sink that does not fill it
// in counts as empty.
HRESULT CMultirateBus::NeedsBlock(ULONG frames) {
  if (m_pSink == nullptr) return 0;
  ULONG queued = 0;
  m_pSink->GetQueuedFrames(&queued);
  // The space is asked only when the queue is short: most ticks find it full.
  if (queued >= m_LatencyFrames) return 0;
  return m_pSink->HasSpace(frames);
}

// Looks only at the stages, not at their connections; Step checks those before it calls this.
BOOLEAN CMultirateBus::FindSettled() const {
  // A row's first stage steps (and once activates) its pair stages.
  for (ULONG row = 0; row < kBusRows; ++row) {
    if (m_pRows[row][0] != nullptr && !m_pRows[row][0]->IsSettled()) return FALSE;
    for (ULONG pair = 1; pair < kBusPairs; ++pair) {
      if (m_pRows[row][pair] != nullptr && !m_pRows[row][pair]->IsQuiet()) return FALSE;
    }
  }
  return TRUE;
}

VOID CMultirateBus::StepSettled(ULONG n, ULONG frames44, ULONG frames48, BOOLEAN framesKept) {
  // Build made rows 0 .. m_RowCount-1, each of m_PairCount stages. Every
  // step leaves a row's stages at the row's frames, so a row whose frames
  // stay has nothing to set.
  for (ULONG row = 0; row < m_RowCount && !framesKept; ++row) {
    SetRowFrames(row, RowFramesOf(row, frames44, frames48));
  }
  // RunCascade runs no conversion in a kStepVoices step either, so the phases must stand still
  // here too.
  if (m_StepFlags & kStepVoices) return;
  for (ULONG i = 0; i < m_PolyCount; ++i) {
    const CascadeStep& c = m_PolySteps[i];
    // Only the two polyphase kinds are in this list, so whatever is not 2 is 3.
    if (c.kind == 2) {
      CRateStage::Advance44kTo48k(c.source, n);
    } else {
      CRateStage::Advance48kTo44k(c.source, n);
    }
  }
}

// At rest means that the row has no connections, its first stage is settled and its other stages
// are quiet. RunCascade may then leave out the row's StepRow until something wakes it.
BOOLEAN CMultirateBus::RowAtRest(ULONG row) const {
  CRateStage* const* stages = m_pRows[row];
  if (stages[0] == nullptr || stages[0]->GetConnections()->Count() != 0 || !stages[0]->IsSettled()) return FALSE;
  for (ULONG pair = 1; pair < kBusPairs; ++pair) {
    if (stages[pair] != nullptr && !stages[pair]->IsQuiet()) return FALSE;
  }
  return TRUE;
}

VOID CMultirateBus::RunCascade(ULONG n) {
  ULONG frames44 = n;
  // 480 frames at 48000 last as long as 441 at 44100, so giving this row the full n puts in 39 too
  // many, and half of n, 240, puts in 201 too few. The queue count decides between them: for n =
  // 480 the limit is 480 * 201 / 441 = 218, and a count of 219 gives 240 frames.
  if (m_Rate != 44100 && m_pRows[kRow44k][0] != nullptr && m_pRows[kRow44k][0]->GetQueueCount() > n * 201 / 441) {
    frames44 = n / 2;
  }
  ULONG frames48 = 0;
  if (m_pRows[kRow48k][0] != nullptr) {
    // On a 44100 bus 441 frames last as long as 480 at 48000, so n alone falls 39 short. When the
    // queue count is down to 441 * 39 / 480 = 35 or less, the row takes a double step of 882 to
    // make up for it.
    frames48 = (m_Rate == 44100 && m_pRows[kRow48k][0]->GetQueueCount() <= n * 39 / 480) ? 2 * n : n;
  }
  // Every row's frames follow from these two; while they stay, so do the
  // frames the rows hold.
  const BOOLEAN framesKept = frames44 == m_LastFrames44 && frames48 == m_LastFrames48;
  // Stored before the settled return below, so the comparison holds from one step to the next
  // whichever path is taken.
  m_LastFrames44 = frames44;
  m_LastFrames48 = frames48;
  if (m_Owner.settled) {
    // Kept frames and no converter to move on leave nothing to do.
    if (!framesKept || (m_PolyCount != 0 && (m_StepFlags & kStepVoices) == 0)) {
      StepSettled(n, frames44, frames48, framesKept);
    }
    return;
  }
  // A resting row would only be given the flags and frames it holds; only
  // new frames are set on its stages. The rows are independent here, so the
  // resting ones are seen to only when frames change, and the walk visits
  // the others alone.
  ULONG resting = m_Owner.restingRows;
  // The awake rows are fixed before any StepRow runs. Both the stepping and the choice of
  // conversions use this same set.
  const ULONG awake = m_BuiltRows & ~resting;
  if (!framesKept) {
    // Each pass takes the lowest set bit and then clears it, so 0b101 visits rows 0 and 2. The
    // test for zero also guards __builtin_ctz, which is undefined for 0.
    for (ULONG rows = m_BuiltRows & resting; rows != 0; rows &= rows - 1) {
      const ULONG row = static_cast<ULONG>(__builtin_ctz(rows));
      SetRowFrames(row, RowFramesOf(row, frames44, frames48));
    }
  }
  for (ULONG rows = awake; rows != 0; rows &= rows - 1) {
    const ULONG row = static_cast<ULONG>(__builtin_ctz(rows));
    const ULONG frames = RowFramesOf(row, frames44, frames48);
    m_RowFrames[row] = frames;
    m_pRows[row][0]->StepRow(this, m_StepFlags, frames);
  }
  // A kStepVoices step ends here: it converts nothing, moves no phase and leaves the record of
  // resting rows as it is.
  if (m_StepFlags & kStepVoices) return;

  // The steps from rows that may hold sound, in the cascade's order, and the
  // polyphase steps, which move their phase on from quiet rows too. A
  // conversion into a resting row wakes it and the steps from it. (Only
  // built rows have steps.)
  ULONG steps = m_PolyStepMask;
  for (ULONG rows = awake; rows != 0; rows &= rows - 1) steps |= m_StepsFrom[__builtin_ctz(rows)];
  while (steps != 0) {
    // Taking the lowest bit first runs the steps in the order Build listed them, including those
    // added while the loop runs.
    const ULONG i = static_cast<ULONG>(__builtin_ctz(steps));
    steps &= steps - 1;
    const CascadeStep& c = m_Cascade[i];
    // A source in a resting row is quiet by definition, so its stage is asked only when the row is
    // awake.
    const BOOLEAN quiet = ((resting >> c.sourceRow) & 1) != 0 || c.source->IsQuiet();
    if (!quiet && ((resting >> c.destinationRow) & 1) != 0) {
      resting &= ~(1u << c.destinationRow);
      // The mask keeps only steps after i: for i = 3, (2 << 3) - 1 = 15 drops bits 0 to 3. Steps
      // already passed must not come back, or a source would be converted twice.
      steps |= m_StepsFrom[c.destinationRow] & ~((2u << i) - 1);
    }
    switch (c.kind) {
      case 0:
      case 1:
        // The 2:1 converters can be left out for a quiet source, unlike the polyphase ones below.
        // Note the argument order: Convert2x takes the destination first, the polyphase calls the
        // source first.
        if (!quiet) CRateStage::Convert2x(c.destination, c.source, c.kind);
        break;
      case 2:
        if (quiet) {
          CRateStage::Advance44kTo48k(c.source, n);
        } else {
          CRateStage::Convert44kTo48k(c.source, c.destination, n);
        }
        break;
      default:
        if (quiet) {
          CRateStage::Advance48kTo44k(c.source, n);
        } else {
          CRateStage::Convert48kTo44k(c.source, c.destination, n);
        }
        break;
    }
  }
  // The rows this step left at rest stay so until an input or a data flag
  // comes, or a conversion into them runs. One that came during the step
  // (which clears the owner's rows) ends the rests found before it. A row
  // with inputs is never at rest, and its first stage says so at once.
  resting &= m_Owner.restingRows;
  for (ULONG rows = m_BuiltRows & ~resting; rows != 0; rows &= rows - 1) {
    const ULONG row = static_cast<ULONG>(__builtin_ctz(rows));
    if (m_pRows[row][0]->GetConnections()->Count() == 0 && RowAtRest(row)) resting |= 1u << row;
  }
  // This is the set the next step starts from; a row left out of it is stepped again.
  m_Owner.restingRows = resting;
}

// The flags and frames are stored even without a sink, but nothing runs then. The sink is serviced
// after the cascade because only then is the bus-rate row complete.
VOID CMultirateBus::Step(ULONG flags, ULONG frames) {
  m_StepFlags = flags;
  m_StepFrames = frames;
  if (m_pSink == nullptr) return;
  RunCascade(frames);
  if (flags & kStepFinish) m_pSink->Service();
  // Once the sink has read the rows, a bus nothing feeds is usually settled.
  if (!m_Owner.settled && m_Owner.connections == 0) m_Owner.settled = FindSettled();
}

// --- Reads of the bus-rate row ----------------------------------------------------

ULONG CMultirateBus::GetSoundPairs() const {
  // Bit p stands for channel pair p of the bus-rate row, so sound in pairs 0 and 2 gives 5.
  ULONG pairs = 0;
  if (m_RowIndex >= kBusRows) return 0;
  for (ULONG pair = 0; pair < kBusPairs; ++pair) {
    const CRateStage* stage = m_pRows[m_RowIndex][pair];
    if (stage != nullptr && stage->HasData()) pairs |= 1u << pair;
  }
  return pairs;
}

// Unlike ReadFloat2 this does not stop at a settled bus, so the stage is still asked to fill the
// planes. If there is no front stage, the planes stay as they were.
NTSTATUS CMultirateBus::ReadStereo(float* plane0, float* plane1, ULONG) {
  CRateStage* front = m_RowIndex < kBusRows ? m_pRows[m_RowIndex][0] : nullptr;
  if (front != nullptr) front->ReadStereoPair(plane0, plane1);
  return STATUS_SUCCESS;
}

NTSTATUS CMultirateBus::ReadFloat2(float* plane0, float* plane1, ULONG* flag, ULONG, ULONG) {
  if (m_Owner.settled) return STATUS_SUCCESS;  // nothing to give
  // A bus whose rate matched no row has m_RowIndex equal to kBusRows; row 0 is used then to keep
  // the index inside the array.
  CRateStage* const* row = m_pRows[m_RowIndex < kBusRows ? m_RowIndex : 0];
  if (row[0] != nullptr) row[0]->ReadFloatPair(plane0, plane1, flag);
  return STATUS_SUCCESS;
}

BOOLEAN CMultirateBus::LendFrontPair(float** plane0, float** plane1, ULONG) {
  if (m_Owner.settled) return FALSE;
  CRateStage* front = m_pRows[m_RowIndex < kBusRows ? m_RowIndex : 0][0];
  return front != nullptr && front->LendPair(plane0, plane1);
}

// The caller's array needs kBusPairs entries, and only those whose bit is set in the result may be
// used.
ULONG CMultirateBus::LendPairs(float* (*planes)[2], ULONG) {
  if (m_Owner.settled) return 0;
  CRateStage* const* row = m_pRows[m_RowIndex < kBusRows ? m_RowIndex : 0];
  ULONG lent = 0;
  for (ULONG pair = 0; pair < kBusPairs; ++pair) {
    if (row[pair] != nullptr && row[pair]->LendPair(&planes[pair][0], &planes[pair][1])) lent |= 1u << pair;
  }
  return lent;
}

NTSTATUS CMultirateBus::ReadFloat4(float* a0, float* a1, ULONG* aFlag, float* b0, float* b1, ULONG* bFlag, ULONG,
                                   ULONG) {
  if (m_Owner.settled) return STATUS_SUCCESS;  // nothing to give
  CRateStage* const* row = m_pRows[m_RowIndex < kBusRows ? m_RowIndex : 0];
  if (row[0] != nullptr) row[0]->ReadFloatPair(a0, a1, aFlag);
  if (row[1] != nullptr) row[1]->ReadFloatPair(b0, b1, bFlag);
  return STATUS_SUCCESS;
}

// The parameter order is not the pair order: f comes from pair 0, c from pair 2 and b from pair 1.
// ReadFloat8 keeps this and adds s from pair 3.
NTSTATUS CMultirateBus::ReadFloat6(float* f0, float* f1, ULONG* fFlag, float* c0, float* c1, ULONG* cFlag, float* b0,
                                   float* b1, ULONG* bFlag, ULONG, ULONG) {
  if (m_Owner.settled) return STATUS_SUCCESS;  // nothing to give
  CRateStage* const* row = m_pRows[m_RowIndex < kBusRows ? m_RowIndex : 0];
  if (row[0] != nullptr) row[0]->ReadFloatPair(f0, f1, fFlag);
  if (row[2] != nullptr) row[2]->ReadFloatPair(c0, c1, cFlag);
  if (row[1] != nullptr) row[1]->ReadFloatPair(b0, b1, bFlag);
  return STATUS_SUCCESS;
}

NTSTATUS CMultirateBus::ReadFloat8(float* f0, float* f1, ULONG* fFlag, float* c0, float* c1, ULONG* cFlag, float* b0,
                                   float* b1, ULONG* bFlag, float* s0, float* s1, ULONG* sFlag, ULONG, ULONG) {
  if (m_Owner.settled) return STATUS_SUCCESS;  // nothing to give
  CRateStage* const* row = m_pRows[m_RowIndex < kBusRows ? m_RowIndex : 0];
  if (row[0] != nullptr) row[0]->ReadFloatPair(f0, f1, fFlag);
  if (row[2] != nullptr) row[2]->ReadFloatPair(c0, c1, cFlag);
  if (row[1] != nullptr) row[1]->ReadFloatPair(b0, b1, bFlag);
  if (row[3] != nullptr) row[3]->ReadFloatPair(s0, s1, sFlag);
  return STATUS_SUCCESS;
}

BOOLEAN CMultirateBus::ReadPlanes(float* const* planes, ULONG channels, ULONG frames) {
  // The cast is sound because the pointers in the array are replaced only when lending, and lend
  // is FALSE here.
  return ReadRowPlanes(const_cast<float**>(planes), channels, frames, FALSE);
}

// The caller must still pass real buffers: a pair with data has its two pointers replaced by the
// stage's own planes, while the other pairs are written into the buffers given.
BOOLEAN CMultirateBus::LendPlanes(float** planes, ULONG channels, ULONG frames) {
  return ReadRowPlanes(planes, channels, frames, TRUE);
}

BOOLEAN CMultirateBus::ReadRowPlanes(float** planes, ULONG channels, ULONG frames, BOOLEAN lend) {
  if (planes == nullptr || m_RowIndex >= kBusRows || channels / 2 > kBusPairs) return FALSE;
  CRateStage* const* row = m_pRows[m_RowIndex];
  if (row[0] == nullptr) return FALSE;
  // Every stage is checked before anything is written, so on FALSE the caller's planes and
  // pointers are untouched. A pair without a stage passes and is zeroed below.
  for (ULONG pair = 0; pair < channels / 2; ++pair) {
    if (row[pair] != nullptr && row[pair]->GetStepFrames() != frames) return FALSE;
  }
  row[0]->PrepareRowForRead();
  for (ULONG pair = 0; pair < channels / 2; ++pair) {
    if (lend && row[pair] != nullptr && row[pair]->HasData()) {
      planes[2 * pair] = row[pair]->Plane(0);
      planes[2 * pair + 1] = row[pair]->Plane(1);
    } else if (row[pair] != nullptr) {
      row[pair]->ReadStereoPair(planes[2 * pair], planes[2 * pair + 1]);
    } else {
      std::memset(planes[2 * pair], 0, static_cast<SIZE_T>(frames) * sizeof(float));
      std::memset(planes[2 * pair + 1], 0, static_cast<SIZE_T>(frames) * sizeof(float));
    }
  }
  return TRUE;
}

// The position is a byte offset, rounded down to a whole frame and wrapped. With 6 channels a
// frame is 24 bytes, so a 4800-byte ring has 200 frames and position 4848 starts at frame 202 %
// 200 = 2.
NTSTATUS CMultirateBus::ReadInterleavedPairs(PVOID ring, ULONG ringBytes, ULONG* position, ULONG channels) {
  if (ring == nullptr || position == nullptr || m_RowIndex >= kBusRows) return STATUS_INVALID_PARAMETER;
  const ULONG frameBytes = channels * 4;
  const ULONG ringFrames = ringBytes / frameBytes;
  if (ringFrames == 0) return STATUS_INVALID_PARAMETER;
  const ULONG start = (*position / frameBytes) % ringFrames;
  float* values = static_cast<float*>(ring);
  if (ReadWholeFrames(values, ringFrames, start, channels, position)) return STATUS_SUCCESS;
  // Every pair writes from the same start frame, and pair 0 alone decides where the next call
  // begins. If it has no stage, the position stays at the start frame.
  ULONG next = start;
  for (ULONG pair = 0; pair < channels / 2; ++pair) {
    CRateStage* stage = m_pRows[m_RowIndex][pair];
    if (stage == nullptr) {
      // A pair the bus does not carry is silent.
      ULONG frames = m_pRows[m_RowIndex][0] != nullptr ? m_pRows[m_RowIndex][0]->GetStepFrames() : 0;
      for (ULONG i = 0; i < frames; ++i) {
        // The index is wrapped for each frame, and 2 * pair then selects this pair's two slots
        // within it.
        float* frame = values + static_cast<SIZE_T>((start + i) % ringFrames) * channels + 2 * pair;
        frame[0] = 0.0f;
        frame[1] = 0.0f;
      }
      continue;
    }
    ULONG result = stage->ReadInterleaved(pair == 0, values + 2 * pair, channels, start, ringFrames);
    if (pair == 0) next = result;
  }
  *position = next * frameBytes;
  return STATUS_SUCCESS;
}

// Returns FALSE before it has touched the ring or the position, so the caller can start afresh
// pair by pair.
BOOLEAN CMultirateBus::ReadWholeFrames(float* ring, ULONG ringFrames, ULONG start, ULONG channels, ULONG* position) {
  // The six- and eight-channel rows whose pairs all stepped alike, which is
  // how the cascade leaves them; anything else goes pair by pair.
  const ULONG pairs = channels / 2;
  if (pairs != 3 && pairs != 4) return FALSE;
  CRateStage* const* row = m_pRows[m_RowIndex];
  if (row[0] == nullptr) return FALSE;
  const ULONG frames = row[0]->GetStepFrames();
  for (ULONG pair = 1; pair < pairs; ++pair) {
    // PrepareRowForRead is called on the first stage alone, so each other stage must be the one
    // linked to it and have the same frame count. A missing pair is allowed and becomes silence.
    if (row[pair] != nullptr && (row[pair] != row[0]->PairLink(pair) || row[pair]->GetStepFrames() != frames)) {
      return FALSE;
    }
  }
  row[0]->PrepareRowForRead();
  // Entries left null mark silent pairs for InterleaveFrames. If all are null, the write below
  // takes the shorter way and clears whole frames.
  const float* planes[kBusPairs][2] = {};
  BOOLEAN sound = FALSE;
  for (ULONG pair = 0; pair < pairs; ++pair) {
    if (row[pair] != nullptr && row[pair]->HasData()) {
      planes[pair][0] = row[pair]->Plane(0);
      planes[pair][1] = row[pair]->Plane(1);
      sound = TRUE;
    }
  }
  auto write = [&](ULONG from, ULONG at, ULONG count) {
    if (!sound) {
      // Whole frames of zeros.
      float* out = ring + static_cast<SIZE_T>(at) * channels;
      const SIZE_T values = static_cast<SIZE_T>(count) * channels;
      const __m128 zero = _mm_setzero_ps();
      SIZE_T i = 0;
      for (; i + 8 <= values; i += 8) {
        _mm_storeu_ps(out + i, zero);
        _mm_storeu_ps(out + i + 4, zero);
      }
      for (; i < values; ++i) out[i] = 0.0f;
    } else if (pairs == 4) {
      InterleaveFrames<4>(ring, planes, from, at, count);
    } else {
      InterleaveFrames<3>(ring, planes, from, at, count);
    }
  };
  // The block is cut at the ring's end: with 1000 frames, start 900 and a step of 480, 100 frames
  // go to the end and 380 to the front, and the next position is frame 380. A block that ends
  // exactly at the end continues at 0.
  const ULONG c = frames < ringFrames - start ? frames : ringFrames - start;
  write(0, start, c);
  ULONG next = start + c;
  if (next >= ringFrames) {
    next = frames - c;
    write(c, 0, next);
  }
  *position = next * channels * 4;
  return TRUE;
}

// The four ReadInt methods differ only in the channel count, and despite the name the samples are
// written as floats. Two and four channels always go pair by pair; six and eight try whole frames
// first.
NTSTATUS CMultirateBus::ReadInt2(PVOID ring, ULONG ringBytes, ULONG* position) {
  return ReadInterleavedPairs(ring, ringBytes, position, 2);
}
NTSTATUS CMultirateBus::ReadInt4(PVOID ring, ULONG ringBytes, ULONG* position) {
  return ReadInterleavedPairs(ring, ringBytes, position, 4);
}
NTSTATUS CMultirateBus::ReadInt6(PVOID ring, ULONG ringBytes, ULONG* position) {
  return ReadInterleavedPairs(ring, ringBytes, position, 6);
}
NTSTATUS CMultirateBus::ReadInt8(PVOID ring, ULONG ringBytes, ULONG* position) {
  return ReadInterleavedPairs(ring, ringBytes, position, 8);
}

// --- Voices -----------------------------------------------------------------------

RenderVoiceClass RenderVoiceClassForBus(const CMultirateBus* bus) {
  // Build picks float or fixed stages by the same flag, so the voice class must follow it before
  // the processor's SSE2 is considered.
  if (bus->IsX87()) return kRenderVoiceFloat;
  return bus->GetEngine()->UseSse2() ? kRenderVoiceSse2 : kRenderVoiceMmx;
}

plat::TestSeam<PFN_NEW_RENDER_VOICE> g_RenderVoiceSeam("RenderVoice", g_pfnNewRenderVoice, kBuiltInRenderVoice);

ULONG VoiceChannelsForBus(const CMultirateBus* bus, const WAVEFORMATEX* format, ULONG speakerType) {
  ULONG channels = 2;
  switch (bus->GetBusType()) {
    case kBusMain:
    case kBusMultichannel:
    case kBusHighRate:
      // On these three bus types a voice has as many channels as its format, whatever the speaker
      // type says.
      channels = format->nChannels;
      break;
    case kBusMixRate:
      channels = 2;
      break;
    default:
      switch (speakerType) {
        case kSpeakerTypeQuad:
        case kSpeakerTypeSurround:
        // kSpeakerTypeSixChannel gets four channels here; only kSpeakerType51 gives six.
        case kSpeakerTypeSixChannel: channels = 4; break;
        case kSpeakerType51: channels = 6; break;
        case kSpeakerType71: channels = 8; break;
        default: channels = 2; break;
      }
      // An engine limited to six channels has no fourth pair to mix into, so eight is cut to six.
      if (bus->GetEngine()->GetMaxChannels() == 6 && channels > 6) channels = 6;
      break;
  }
  return channels;
}

HRESULT CreateVoiceForFormat(CMultirateBus* bus, IVoiceControl** out, IAudioSource* source,
                             const WAVEFORMATEX* format, ULONG, ULONG flags, ULONG speakerType) {
  // Only 16 and 32 bits at exactly one of the bus rates are accepted, and this is checked before a
  // voice is made.
  if (format == nullptr || (format->wBitsPerSample != 16 && format->wBitsPerSample != 32) ||
      BusRowForRate(format->nSamplesPerSec) >= kBusRows) {
    return DSERR_ALLOCATED;
  }
  IVoiceControl* voice = g_pfnNewRenderVoice != nullptr ? g_pfnNewRenderVoice(RenderVoiceClassForBus(bus)) : nullptr;
  if (voice == nullptr) return E_OUTOFMEMORY;
  const ULONG row = BusRowForRate(format->nSamplesPerSec);
  // The format's rate may belong to a row this bus lacks, such as 48000 on a three-row bus. Row
  // 0's stage then supplies the fade ramps, the only thing this pointer is used for.
  CRateStage* first = bus->GetStage(row, 0) != nullptr ? bus->GetStage(row, 0) : bus->GetStage(0, 0);
  // Cleared first, so a field not set below reaches Initialize as zero.
  VoiceInitialize init{};
  init.bus = bus;
  init.out = out;
  init.source = source;
  init.format = format;
  init.flags = flags;
  init.threeDQuad = bus->GetEngine()->GetParams()->threeDQuad;
  init.fadeIn = first != nullptr ? first->FadeInRamp() : nullptr;
  init.fadeOut = first != nullptr ? first->FadeOutRamp() : nullptr;
  init.channels = VoiceChannelsForBus(bus, format, speakerType);
  HRESULT hr = voice->Initialize(&init);
  // Any result but S_OK counts as failure: the voice is released here and the caller gets no
  // pointer from this function. On success the voice's reference passes to the caller.
  if (hr != S_OK) {
    voice->Release();
    return hr;
  }
  *out = voice;
  return S_OK;
}
