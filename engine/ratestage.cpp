#include "ratestage.h"

#include <cstring>
#include <emmintrin.h>
#include <immintrin.h>

#include "alignednew.h"
#include "dspcore.h"
#include "multiratebus.h"
#include "ratefilters.h"
#include "enginecontext.h"

namespace {

ULONG CapacityForRate(ULONG rate) { return rate <= 44100 ? rate * 128 / 44100 : rate * 256 / 48000; }

BOOLEAN HasConverter(ULONG rate) { return rate == 44100 || rate == 48000; }

inline VOID Store(float* out, const float* in, ULONG n, BOOLEAN add) {
  if (add) {
    for (ULONG i = 0; i < n; ++i) out[i] += in[i];
  } else {
    std::memcpy(out, in, n * sizeof(float));
  }
}

// The lanes of one output on one plane, from its oldest input, with the
// taps (16-byte aligned) straight from memory. PolyDotSse2's lanes start
// from zero, these from their first product, and the final sums add the zero
// instead. That gives the same bits: a sum that starts from +0 differs from
// one that does not only where both are zeros, and adding +0 makes any zero
// +0.
template <ULONG kTaps>
inline __m128 PolyLanesSse2(const float* first, const float* taps) {
  __m128 sum = _mm_mul_ps(_mm_loadu_ps(first), _mm_load_ps(taps));
  for (ULONG j = 4; j < kTaps; j += 4) {
    sum = _mm_add_ps(sum, _mm_mul_ps(_mm_loadu_ps(first + j), _mm_load_ps(taps + j)));
  }
  return sum;
}

// One output's final sum from its lanes, in PolyDotSse2's grouping,
// (lane 0 + lane 2) + (lane 1 + lane 3), with the zero added last.
inline float PolyTotalSse2(__m128 v) {
  const __m128 pair = _mm_add_ps(v, _mm_movehl_ps(v, v));
  return _mm_cvtss_f32(_mm_add_ss(_mm_add_ss(pair, _mm_shuffle_ps(pair, pair, 0x55)), _mm_setzero_ps()));
}

// The same for four outputs at once. Pairs of outputs fold first, so the
// sums take two shuffles fewer than a full transpose.
inline __m128 PolyTotals4Sse2(__m128 a, __m128 b, __m128 c, __m128 d) {
  const __m128 ab = _mm_add_ps(_mm_movelh_ps(a, b), _mm_movehl_ps(b, a));  // a0+a2, a1+a3, b0+b2, b1+b3
  const __m128 cd = _mm_add_ps(_mm_movelh_ps(c, d), _mm_movehl_ps(d, c));
  const __m128 total = _mm_add_ps(_mm_shuffle_ps(ab, cd, 0x88), _mm_shuffle_ps(ab, cd, 0xDD));
  return _mm_add_ps(total, _mm_setzero_ps());
}

// The walk's groups of four outputs on both planes. `rows` is the walk table
// at the first output's row; the four outputs read rows 0 to 3 and their
// oldest inputs lie at first[0..3] on plane 0 and `planeGap` floats further
// on plane 1; the outputs go to out and out + outGap. Each output's input
// moves on by its row's advance, so no table of places is read per group.
template <ULONG kTaps>
inline VOID PolyGroupsSse2(const PolyWalkRow<kTaps>* rows, ULONG groups, const float** first, LONG_PTR planeGap,
                           float* out, LONG_PTR outGap) {
  const float* a = first[0];
  const float* b = first[1];
  const float* c = first[2];
  const float* d = first[3];
  auto step = [](const float* x, ULONG_PTR bytes) {
    return reinterpret_cast<const float*>(reinterpret_cast<const UCHAR*>(x) + bytes);
  };
  for (const PolyWalkRow<kTaps>* end = rows + 4 * groups; rows != end; rows += 4, out += 4) {
    for (ULONG p = 0; p < 2; ++p) {
      const LONG_PTR gap = p == 0 ? 0 : planeGap;
      _mm_storeu_ps(out + (p == 0 ? 0 : outGap),
                    PolyTotals4Sse2(PolyLanesSse2<kTaps>(a + gap, rows[0].taps),
                                    PolyLanesSse2<kTaps>(b + gap, rows[1].taps),
                                    PolyLanesSse2<kTaps>(c + gap, rows[2].taps),
                                    PolyLanesSse2<kTaps>(d + gap, rows[3].taps)));
    }
    a = step(a, rows[0].advance);
    b = step(b, rows[1].advance);
    c = step(c, rows[2].advance);
    d = step(d, rows[3].advance);
  }
  first[0] = a;
  first[1] = b;
  first[2] = c;
  first[3] = d;
}

// The same groups with both planes in one 256-bit register, plane 0 in the
// low half and plane 1 in the high: each half's lanes take the same
// products and sums in the same order as PolyLanesSse2 and PolyTotals4Sse2,
// so the outputs are the same bits, in half the arithmetic steps. The taps
// come from the row's paired copy.
__attribute__((target("avx2"))) inline __m256 PolyInputsPairAvx2(const float* x, LONG_PTR planeGap) {
  return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(x)), _mm_loadu_ps(x + planeGap), 1);
}

template <ULONG kTaps>
__attribute__((target("avx2"))) inline __m256 PolyLanesPairAvx2(const float* first, LONG_PTR planeGap,
                                                                 const float* pairs) {
  __m256 sum = _mm256_mul_ps(PolyInputsPairAvx2(first, planeGap), _mm256_loadu_ps(pairs));
  for (ULONG j = 4; j < kTaps; j += 4) {
    sum = _mm256_add_ps(sum, _mm256_mul_ps(PolyInputsPairAvx2(first + j, planeGap), _mm256_loadu_ps(pairs + 2 * j)));
  }
  return sum;
}

// movelh and movehl of PolyTotals4Sse2 are the low and high 64-bit halves of
// each 128-bit lane.
__attribute__((target("avx2"))) inline __m256 PolyFoldPairAvx2(__m256 a, __m256 b) {
  const __m256d x = _mm256_castps_pd(a), y = _mm256_castps_pd(b);
  return _mm256_add_ps(_mm256_castpd_ps(_mm256_unpacklo_pd(x, y)), _mm256_castpd_ps(_mm256_unpackhi_pd(x, y)));
}

__attribute__((target("avx2"))) inline __m256 PolyTotals4PairAvx2(__m256 a, __m256 b, __m256 c, __m256 d) {
  const __m256 ab = PolyFoldPairAvx2(a, b);
  const __m256 cd = PolyFoldPairAvx2(c, d);
  const __m256 total = _mm256_add_ps(_mm256_shuffle_ps(ab, cd, 0x88), _mm256_shuffle_ps(ab, cd, 0xDD));
  return _mm256_add_ps(total, _mm256_setzero_ps());
}

template <ULONG kTaps>
__attribute__((target("avx2"))) VOID PolyGroupsPairAvx2(const PolyWalkRow<kTaps>* rows, ULONG groups,
                                                        const float** first, LONG_PTR planeGap, float* out,
                                                        LONG_PTR outGap) {
  const float* a = first[0];
  const float* b = first[1];
  const float* c = first[2];
  const float* d = first[3];
  for (const PolyWalkRow<kTaps>* end = rows + 4 * groups; rows != end; rows += 4, out += 4) {
    const __m256 total = PolyTotals4PairAvx2(
        PolyLanesPairAvx2<kTaps>(a, planeGap, rows[0].pairs), PolyLanesPairAvx2<kTaps>(b, planeGap, rows[1].pairs),
        PolyLanesPairAvx2<kTaps>(c, planeGap, rows[2].pairs), PolyLanesPairAvx2<kTaps>(d, planeGap, rows[3].pairs));
    _mm_storeu_ps(out, _mm256_castps256_ps128(total));
    _mm_storeu_ps(out + outGap, _mm256_extractf128_ps(total, 1));
    a = reinterpret_cast<const float*>(reinterpret_cast<const UCHAR*>(a) + rows[0].advance);
    b = reinterpret_cast<const float*>(reinterpret_cast<const UCHAR*>(b) + rows[1].advance);
    c = reinterpret_cast<const float*>(reinterpret_cast<const UCHAR*>(c) + rows[2].advance);
    d = reinterpret_cast<const float*>(reinterpret_cast<const UCHAR*>(d) + rows[3].advance);
  }
  first[0] = a;
  first[1] = b;
  first[2] = c;
  first[3] = d;
}

// The inverse of `step` modulo `phases`: the walk row of a phase is the phase
// times it.
constexpr ULONG InverseModulo(ULONG step, ULONG phases) {
  for (ULONG k = 1; k < phases; ++k) {
    if (k * step % phases == 1) return k;
  }
  return 0;
}

}  // namespace

void* CRateStage::operator new(size_t size) noexcept { return AlignedNew(size); }
void CRateStage::operator delete(void* p) noexcept { AlignedDelete(p); }

CRateStage::CRateStage()
    : m_bFixed(FALSE),
      m_pTable(nullptr),
      m_PreparedFlag(0),
      m_PreviousDataFlag(0),
      m_PairDataFlag{},
      m_Activated(0),
      m_BusType(0),
      m_pPairLink{},
      m_pPairPlane{},
      m_pEngine(nullptr),
      m_DataFlag(0),
      m_Rate(0),
      m_Capacity(0),
      m_StepFrames(0),
      m_HistoryLength(0),
      m_pHalfBand(kHalfBand),
      m_QueueCount(0),
      m_pBlock(nullptr),
      m_BlockBytes(0),
      m_pPlane{},
      m_pQueue{},
      m_KindCount{},
      m_PresentKinds(0),
      m_pOwner(nullptr),
      m_InputPosition(0),
      m_InputFrames(0),
      m_Phase(0),
      m_bSse2(FALSE) {}

CRateStage::~CRateStage() {
  // The connections belong to their nodes. Those still attached forget this
  // stage, so that a node letting its connection go later touches no freed list.
  for (CEngineListNode* link = m_Connections.First(); link != nullptr; link = m_Connections.Next()) {
    CBusConnection* connection = CBusConnection::FromLink(link);
    m_Connections.Remove(link);
    connection->DetachFromStage();
  }
  AlignedDelete(m_pBlock);
}

HRESULT CRateStage::Init(ULONG rate, CRateStage* pair1, CRateStage* pair2, CRateStage* pair3, CEngineContext* engine,
                         ULONG busType) {
  m_Rate = rate;
  m_Capacity = CapacityForRate(rate);
  m_HistoryLength = rate == 11025 ? 36 : 68;
  m_pEngine = engine;
  m_BusType = busType;
  m_pPairLink[0] = pair1;
  m_pPairLink[1] = pair2;
  m_pPairLink[2] = pair3;
  m_pTable = HasConverter(rate) ? GetPolyphaseTables() : nullptr;
  // The x87 engine's stages run the plain reference; the others the SSE2 form
  // when the processor has it.
  m_bSse2 = m_bFixed && engine != nullptr && engine->UseSse2();

  m_BlockBytes = m_Capacity * 8 + 2 * kRateHistoryBytes + (HasConverter(rate) ? 2 * kConverterQueueFrames * 4 : 0);
  m_pBlock = static_cast<PUCHAR>(AlignedNew(m_BlockBytes));
  if (m_pBlock == nullptr) return E_OUTOFMEMORY;
  std::memset(m_pBlock, 0, m_BlockBytes);
  m_pPlane[0] = reinterpret_cast<float*>(m_pBlock + kRateHistoryBytes);
  m_pPlane[1] = reinterpret_cast<float*>(m_pBlock + 2 * kRateHistoryBytes + m_Capacity * 4);
  if (HasConverter(rate)) {
    m_pQueue[0] = reinterpret_cast<float*>(m_pBlock + 2 * kRateHistoryBytes + m_Capacity * 8);
    m_pQueue[1] = m_pQueue[0] + kConverterQueueFrames;
  }
  for (ULONG p = 0; p < 3; ++p) {
    if (m_pPairLink[p] != nullptr) {
      m_pPairPlane[p][0] = m_pPairLink[p]->m_pPlane[0];
      m_pPairPlane[p][1] = m_pPairLink[p]->m_pPlane[1];
    }
  }
  m_InputPosition = 0;
  m_InputFrames = 0;
  m_Phase = 0;
  m_QueueCount = 0;
  RecordPlanes();
  return S_OK;
}

VOID CRateStage::RecordPlanes() {}

VOID CRateStage::Reset() {
  m_DataFlag = 0;
  m_PreparedFlag = 0;
  m_PreviousDataFlag = 0;
  for (ULONG& flag : m_PairDataFlag) flag = 0;
}

VOID CRateStageFloat::Reset() {
  CRateStage::Reset();
  for (ULONG i = 0; i < 128; ++i) {
    m_FadeIn[i] = static_cast<float>(i) / 128.0f;
    m_FadeOut[i] = static_cast<float>(128 - i) / 128.0f;
  }
}

// --- Mixing -----------------------------------------------------------------------

VOID CRateStage::ConvertOwnAndPairPlanes() {
  // A pair's two planes in place, thirty-two words a step: each word
  // converts on its own, rounding as the scalar conversion does.
  const ULONG n = m_StepFrames;
  auto convert = [n](float* left, float* right) {
    auto four = [](float* at) {
      _mm_storeu_ps(at, _mm_cvtepi32_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at))));
    };
    // Moving pointers with fixed offsets: indexed from a count, the compiler
    // computed every address apart.
    float* l = left;
    float* r = right;
    for (float* end = left + (n & ~15u); l != end; l += 16, r += 16) {
      four(l);
      four(l + 4);
      four(l + 8);
      four(l + 12);
      four(r);
      four(r + 4);
      four(r + 8);
      four(r + 12);
    }
    for (float* end = left + (n & ~3u); l != end; l += 4, r += 4) {
      four(l);
      four(r);
    }
    for (ULONG i = n & ~3u; i < n; ++i) {
      LONG word;
      std::memcpy(&word, left + i, sizeof(word));
      left[i] = static_cast<float>(word);
      std::memcpy(&word, right + i, sizeof(word));
      right[i] = static_cast<float>(word);
    }
  };
  if (m_DataFlag != 0) convert(m_pPlane[0], m_pPlane[1]);
  for (ULONG p = 0; p < 3; ++p) {
    if (m_pPairLink[p] != nullptr && m_PairDataFlag[p] != 0) convert(m_pPairPlane[p][0], m_pPairPlane[p][1]);
  }
}

VOID CRateStageFixed::ConvertIntegerPlanes() { ConvertOwnAndPairPlanes(); }

NTSTATUS CRateStage::PullConnection(CBusConnection* connection, ULONG pass) {
  if (!connection->IsRunning()) return STATUS_SUCCESS;
  IAudioNode* node = connection->GetNode();
  if (node == nullptr) return STATUS_SUCCESS;
  const ULONG n = m_StepFrames;
  if (m_pPairLink[2] != nullptr) {
    return node->ReadFloat8(m_pPlane[0], m_pPlane[1], &m_DataFlag, m_pPairPlane[1][0], m_pPairPlane[1][1],
                     &m_PairDataFlag[1], m_pPairPlane[0][0], m_pPairPlane[0][1], &m_PairDataFlag[0],
                     m_pPairPlane[2][0], m_pPairPlane[2][1], &m_PairDataFlag[2], n, pass);
  }
  if (m_pPairLink[1] != nullptr) {
    return node->ReadFloat6(m_pPlane[0], m_pPlane[1], &m_DataFlag, m_pPairPlane[1][0], m_pPairPlane[1][1],
                     &m_PairDataFlag[1], m_pPairPlane[0][0], m_pPairPlane[0][1], &m_PairDataFlag[0], n, pass);
  }
  if (m_pPairLink[0] != nullptr) {
    return node->ReadFloat4(m_pPlane[0], m_pPlane[1], &m_DataFlag, m_pPairPlane[0][0], m_pPairPlane[0][1],
                            &m_PairDataFlag[0], n, pass);
  }
  return node->ReadFloat2(m_pPlane[0], m_pPlane[1], &m_DataFlag, n, pass);
}

inline ULONG CRateStage::KindOf(const CBusConnection* connection) {
  return (connection->GetDirectWord() != 0 ? 2u : 0u) | (connection->GetFloatWord() != 0 ? 1u : 0u);
}

VOID CRateStage::AddConnection(CBusConnection* connection) {
  const ULONG before = m_Connections.Count();
  m_Connections.AddHead(connection->GetLink());
  if (m_Connections.Count() == before) return;
  ++m_KindCount[KindOf(connection)];
  m_PresentKinds |= 1u << KindOf(connection);
  if (m_pOwner != nullptr) {
    ++m_pOwner->connections;
    m_pOwner->settled = FALSE;
    m_pOwner->restingRows = 0;
  }
}

VOID CRateStage::RemoveConnection(CBusConnection* connection) {
  if (!m_Connections.Remove(connection->GetLink())) return;
  if (--m_KindCount[KindOf(connection)] == 0) m_PresentKinds &= ~(1u << KindOf(connection));
  if (m_pOwner != nullptr) --m_pOwner->connections;
}

VOID CRateStage::PullConnections(ULONG kinds, ULONG pass) {
  for (CEngineListNode* link = m_Connections.First(); link != nullptr; link = m_Connections.Next()) {
    CBusConnection* connection = CBusConnection::FromLink(link);
    if (kinds & (1u << KindOf(connection))) PullConnection(connection, pass);
  }
}

VOID CRateStage::PullIntegerKinds(ULONG kinds) {
  // One integer voice alone, onto planes nothing has written this step, is
  // offered the conversion: sums it stores as floats need none.
  constexpr ULONG kVoiceKind = 0, kDirectIntegerKind = 2;
  const BOOLEAN lone = m_bFixed && !AnyPairFlag() && (kinds & (1u << kVoiceKind)) != 0 &&
                       m_KindCount[kVoiceKind] == 1 &&
                       ((kinds & (1u << kDirectIntegerKind)) == 0 || m_KindCount[kDirectIntegerKind] == 0);
  if (lone) {
    for (CEngineListNode* link = m_Connections.First(); link != nullptr; link = m_Connections.Next()) {
      CBusConnection* connection = CBusConnection::FromLink(link);
      if (KindOf(connection) != kVoiceKind) continue;
      if (PullConnection(connection, kPassFloatSums) == kStatusFloatSums) return;
      break;
    }
  } else {
    PullKinds(kinds, 0);
  }
  if (AnyPairFlag()) ConvertIntegerPlanes();
}

VOID CRateStage::StageStep(CMultirateBus*, ULONG flags, ULONG frames) {
  m_StepFrames = frames;
  for (CRateStage* pair : m_pPairLink) {
    if (pair != nullptr) pair->m_StepFrames = frames;
  }
  if (flags & kStepBegin) {
    m_DataFlag = 0;
    for (ULONG& flag : m_PairDataFlag) flag = 0;
    if (m_Activated == 0) {
      Reset();
      for (CRateStage* pair : m_pPairLink) {
        if (pair != nullptr) pair->Reset();
      }
      m_Activated = 1;
    }
  }
  // A stage nothing feeds has, once its flags are cleared, nothing to pull
  // or convert.
  if (m_Connections.Count() != 0 || (flags & kStepBegin) == 0) {
    // The integer sums become floats before the float inputs add; a
    // conversion finds nothing to do while no flag is set.
    auto convert = [this]() {
      if (AnyPairFlag()) ConvertIntegerPlanes();
    };
    // Pulls by the connections' pass words: `direct` marks buses and stages,
    // `float` the inputs that deliver floats.
    if (flags & kStepPullAll) {
      PullKinds(kAllKinds, 1);
      convert();
    }
    if (flags & kStepVoices) {
      PullIntegerKinds(kVoicesInteger);
      PullKinds(kVoicesFloat, 0);
    }
    if (flags & kStepFinish) {
      if (m_BusType == 0) {
        PullKinds(kDirect, 0);
      } else {
        PullIntegerKinds(kIntegerWord);
        PullKinds(kFloatWord, 0);
      }
    }
  }
  for (ULONG p = 0; p < 3; ++p) {
    if (m_pPairLink[p] != nullptr) m_pPairLink[p]->m_DataFlag = m_PairDataFlag[p];
  }
}

// --- Reads ------------------------------------------------------------------------

VOID CRateStage::ZeroHistory() {
  std::memset(reinterpret_cast<PUCHAR>(m_pPlane[0]) - kRateHistoryBytes, 0, kRateHistoryBytes);
  std::memset(reinterpret_cast<PUCHAR>(m_pPlane[1]) - kRateHistoryBytes, 0, kRateHistoryBytes);
}

VOID CRateStage::PrepareForRead() {
  if (m_PreparedFlag != 0 && m_DataFlag == 0) {
    std::memset(m_pBlock, 0, m_BlockBytes);
  } else if (m_PreparedFlag == 0 && m_DataFlag != 0) {
    ZeroHistory();
  }
  m_PreparedFlag = m_DataFlag;
}

VOID CRateStage::PrepareRowForRead() {
  PrepareForRead();
  for (CRateStage* pair : m_pPairLink) {
    if (pair != nullptr) pair->PrepareForRead();
  }
}

ULONG CRateStage::ReadFloatPair(float* plane0, float* plane1, ULONG* flag) {
  PrepareForRead();
  if (m_DataFlag != 0) {
    Store(plane0, m_pPlane[0], m_StepFrames, *flag != 0);
    Store(plane1, m_pPlane[1], m_StepFrames, *flag != 0);
    *flag = 1;
  }
  return m_StepFrames;
}

VOID CRateStage::ReadStereoPair(float* plane0, float* plane1) {
  PrepareForRead();
  if (m_DataFlag != 0) {
    std::memcpy(plane0, m_pPlane[0], m_StepFrames * sizeof(float));
    std::memcpy(plane1, m_pPlane[1], m_StepFrames * sizeof(float));
  } else {
    std::memset(plane0, 0, m_StepFrames * sizeof(float));
    std::memset(plane1, 0, m_StepFrames * sizeof(float));
  }
}

ULONG CRateStage::ReadInterleaved(BOOLEAN first, float* ring, ULONG channels, ULONG start, ULONG ringFrames) {
  if (first) PrepareRowForRead();
  const BOOLEAN data = m_DataFlag != 0;
  auto write = [&](ULONG from, ULONG at, ULONG count) {
    float* frame = ring + static_cast<SIZE_T>(at) * channels;
    if (!data) {
      const __m128i zero = _mm_setzero_si128();
      for (ULONG i = 0; i < count; ++i, frame += channels) _mm_storel_epi64(reinterpret_cast<__m128i*>(frame), zero);
      return;
    }
    const float* left = m_pPlane[0] + from;
    const float* right = m_pPlane[1] + from;
    // Four frames a step: the two planes' samples paired in registers, each
    // frame's pair one 8-byte store.
    ULONG i = 0;
    for (; i + 4 <= count; i += 4) {
      const __m128 l = _mm_loadu_ps(left + i);
      const __m128 r = _mm_loadu_ps(right + i);
      const __m128 low = _mm_unpacklo_ps(l, r);
      const __m128 high = _mm_unpackhi_ps(l, r);
      _mm_storel_pi(reinterpret_cast<__m64*>(frame), low);
      _mm_storeh_pi(reinterpret_cast<__m64*>(frame + channels), low);
      _mm_storel_pi(reinterpret_cast<__m64*>(frame + 2 * channels), high);
      _mm_storeh_pi(reinterpret_cast<__m64*>(frame + 3 * channels), high);
      frame += 4 * channels;
    }
    for (; i < count; ++i, frame += channels) {
      frame[0] = left[i];
      frame[1] = right[i];
    }
  };
  ULONG frames = m_StepFrames;
  ULONG c = frames < ringFrames - start ? frames : ringFrames - start;
  write(0, start, c);
  if (start + c < ringFrames) return start + c;
  ULONG rest = frames - c;
  write(c, 0, rest);
  return rest;
}

// --- Conversions ------------------------------------------------------------------

VOID CRateStage::KeepHistory(ULONG consumed, ULONG length) {
  // A short step (11025 row) keeps samples that are partly history: each
  // plane's loads come before its stores, as memmove has it. The polyphase
  // converters' histories (20 and 24 samples) move as a few vectors in place
  // of the call.
  if (length % 4 == 0 && length <= 24) {
    for (float* plane : m_pPlane) {
      const float* from = plane + static_cast<LONG>(consumed) - static_cast<LONG>(length);
      __m128 kept[6];
      for (ULONG j = 0; j < length; j += 4) kept[j / 4] = _mm_loadu_ps(from + j);
      for (ULONG j = 0; j < length; j += 4) _mm_storeu_ps(plane - length + j, kept[j / 4]);
    }
    return;
  }
  for (float* plane : m_pPlane) {
    std::memmove(plane - length, plane + static_cast<LONG>(consumed) - static_cast<LONG>(length),
                 length * sizeof(float));
  }
}

VOID CRateStage::Convert2x(CRateStage* destination, CRateStage* source, ULONG mode) {
  // The source is read here: history left from before a silence must not
  // reach the filter.
  source->PrepareForRead();
  if (source->m_DataFlag == 0) return;
  const BOOLEAN add = destination->m_DataFlag != 0;
  const ULONG n = mode == 0 ? destination->m_StepFrames / 2 : destination->m_StepFrames;
  const BOOLEAN sse2 = destination->m_bSse2;
  for (ULONG p = 0; p < 2; ++p) {
    if (mode == 0) {
      (sse2 ? HalfBandInterpolateSse2 : HalfBandInterpolatePlain)(destination->m_pPlane[p], source->m_pPlane[p], n,
                                                                  add);
    } else {
      (sse2 ? HalfBandDecimateSse2 : HalfBandDecimatePlain)(destination->m_pPlane[p], source->m_pPlane[p], n, add);
    }
  }
  destination->m_DataFlag = 1;
  source->KeepHistory(mode == 0 ? n : 2 * n, source->m_HistoryLength);
}

namespace {

// A converter's walk over its input: one output per phase, `next` moving the
// phase and the input position on, into `out` from index `q`; the index
// reached. Outputs step `kStep` along the 7,056,000 Hz grid, inputs
// `kPhases`. The SSE2 form takes the outputs four at a time as far as the
// input lasts for whole groups, along the walk table `rows`, and the last
// few one by one.
template <ULONG kTaps, ULONG kPhases, ULONG kStep, class Next>
ULONG WalkConverter(const float (*taps)[kTaps], const PolyWalkRow<kTaps>* rows, BOOLEAN sse2, float* const* planes,
                    float* const* out, ULONG q, ULONG frames, ULONG& inputPosition, ULONG& phaseNow, Next next) {
  ULONG ip = inputPosition;
  ULONG phase = phaseNow;
  if (sse2 && ip < frames) {
    // The outputs before the input's end: those whose grid position lies
    // before frames * kPhases.
    const ULONG outputs = ((frames - ip) * kPhases - phase + kStep - 1) / kStep;
    const LONG_PTR planeGap = planes[1] - planes[0];
    const LONG_PTR outGap = out[1] - out[0];
    ULONG row = phase * InverseModulo(kStep % kPhases, kPhases) % kPhases;
    const float* first[4];
    first[0] = planes[0] + ip - (kTaps - 1);
    for (ULONG o = 1; o < 4; ++o) first[o] = first[o - 1] + rows[row + o - 1].next;
    float* at = out[0] + q;
    const bool pair = DspGetCpu() == DspCpuAvx2;
    // Runs of groups up to the table's end, where the row comes round.
    for (ULONG left = outputs / 4; left != 0;) {
      const ULONG untilEnd = (kPhases - row + 3) / 4;
      const ULONG run = left < untilEnd ? left : untilEnd;
      (pair ? PolyGroupsPairAvx2<kTaps> : PolyGroupsSse2<kTaps>)(rows + row, run, first, planeGap, at, outGap);
      at += 4 * run;
      left -= run;
      row = row + 4 * run >= kPhases ? row + 4 * run - kPhases : row + 4 * run;
    }
    // The last few are the first outputs of the group that did not fit.
    for (ULONG o = 0; o < outputs % 4; ++o) {
      at[o] = PolyTotalSse2(PolyLanesSse2<kTaps>(first[o], rows[row + o].taps));
      at[o + outGap] = PolyTotalSse2(PolyLanesSse2<kTaps>(first[o] + planeGap, rows[row + o].taps));
    }
    const ULONG position = phase + outputs * kStep;
    ip += position / kPhases;
    phase = position % kPhases;
    q += outputs;
  }
  for (; ip < frames; ++q) {
    for (ULONG p = 0; p < 2; ++p) out[p][q] = PolyDotPlain(taps[phase], planes[p] + ip, kTaps);
    next(phase, ip);
  }
  inputPosition = ip;
  phaseNow = phase;
  return q;
}

}  // namespace

// Both polyphase directions hand over the same way: the queued outputs and
// then the walk's `outputs` fill the destination's n frames, the rest waits
// in the queue, and the input keeps its filter history. A destination with
// no data yet, whose planes have room for all the outputs, takes them
// straight into its planes (the few past n then go to the queue); one with
// data adds the n it takes from the queue. A plane's frames past the step's
// are free: nothing reads them before they are written again.
template <class Walk>
VOID CRateStage::RunConverter(CRateStage* d, ULONG n, ULONG outputs, ULONG taps, Walk walk) {
  const ULONG frames = m_StepFrames;
  const ULONG queued = m_QueueCount;
  if (d->m_DataFlag == 0 && queued <= n && queued + outputs <= d->m_Capacity) {
    for (ULONG p = 0; p < 2; ++p) std::memcpy(d->m_pPlane[p], m_pQueue[p], queued * sizeof(float));
    const ULONG reached = walk(d->m_pPlane, queued);
    if (reached > n) {
      for (ULONG p = 0; p < 2; ++p) std::memcpy(m_pQueue[p], d->m_pPlane[p] + n, (reached - n) * sizeof(float));
    }
    m_QueueCount = reached - n;
  } else {
    m_QueueCount = walk(m_pQueue, queued);
    for (ULONG p = 0; p < 2; ++p) {
      Store(d->m_pPlane[p], m_pQueue[p], n, d->m_DataFlag != 0);
      std::memmove(m_pQueue[p], m_pQueue[p] + n, (m_QueueCount - n) * sizeof(float));
    }
    m_QueueCount -= n;
  }
  d->m_DataFlag = 1;
  KeepHistory(frames, taps);
  m_InputPosition -= frames;
}

BOOLEAN CRateStage::ReadsOnlyZeros(ULONG taps) const {
  // Four samples a vector without their sign bits, sixteen or'd a step; a
  // pair that sounds mostly shows it in its first eight, looked at first.
  const __m128i magnitude = _mm_set1_epi32(0x7FFFFFFF);
  auto zeros = [magnitude](__m128i bits) {
    return _mm_movemask_epi8(_mm_cmpeq_epi32(_mm_and_si128(bits, magnitude), _mm_setzero_si128())) == 0xFFFF;
  };
  const ULONG count = taps + m_StepFrames;
  for (const float* plane : m_pPlane) {
    const __m128i* x = reinterpret_cast<const __m128i*>(plane - taps);
    if (count >= 8 && !zeros(_mm_or_si128(_mm_loadu_si128(x), _mm_loadu_si128(x + 1)))) return FALSE;
  }
  for (const float* plane : m_pPlane) {
    const __m128i* x = reinterpret_cast<const __m128i*>(plane - taps);
    ULONG at = 0;
    for (; at + 64 <= count; at += 64) {
      __m128i bits = _mm_loadu_si128(x + at / 4);
      for (ULONG j = 4; j < 64; j += 4) bits = _mm_or_si128(bits, _mm_loadu_si128(x + (at + j) / 4));
      if (!zeros(bits)) return FALSE;
    }
    __m128i bits = _mm_setzero_si128();
    for (; at + 4 <= count; at += 4) bits = _mm_or_si128(bits, _mm_loadu_si128(x + at / 4));
    for (; at < count; ++at) bits = _mm_or_si128(bits, _mm_cvtsi32_si128(reinterpret_cast<const int*>(x)[at]));
    if (!zeros(bits)) return FALSE;
  }
  return TRUE;
}

VOID CRateStage::Convert44kTo48k(CRateStage* s, CRateStage* d, ULONG n) {
  if (!s->IsQuiet()) s->PrepareForRead();
  // Nothing to compute without data, but the phase and the queue move on so
  // that an input starting later stays in time.
  if (s->m_DataFlag == 0) {
    Advance44kTo48k(s, n);
    return;
  }
  if (s->ReadsOnlyZeros(kUpTaps)) {
    // A pair that carries zeros (the 7.1 split's front pair on the wider
    // bus) converts to zeros: every walk's sum of zero products ends on +0.
    // The outputs are stored as such, and the phase and input position
    // move on as the walk would move them.
    s->RunConverter(d, n, Outputs44kTo48k(s), kUpTaps, [s](float* const* out, ULONG q) {
      const ULONG outputs = Outputs44kTo48k(s);
      for (ULONG p = 0; p < 2; ++p) std::memset(out[p] + q, 0, outputs * sizeof(float));
      const ULONG position = s->m_Phase + outputs * 147;
      s->m_InputPosition += position / 160;
      s->m_Phase = position % 160;
      return q + outputs;
    });
    return;
  }
  const PolyphaseTables* t = GetPolyphaseTables();
  s->RunConverter(d, n, Outputs44kTo48k(s), kUpTaps, [&](float* const* out, ULONG q) {
    return WalkConverter<kUpTaps, kUpPhases, kDownPhases>(t->up, t->upWalk, s->m_bSse2, s->m_pPlane, out, q,
                                                          s->m_StepFrames, s->m_InputPosition, s->m_Phase,
                                                          [](ULONG& phase, ULONG& ip) {
                                                            phase += 147;
                                                            if (phase >= 160) {
                                                              phase -= 160;
                                                              ++ip;
                                                            }
                                                          });
  });
}

VOID CRateStage::Convert48kTo44k(CRateStage* s, CRateStage* d, ULONG n) {
  if (!s->IsQuiet()) s->PrepareForRead();
  if (s->m_DataFlag == 0) {
    Advance48kTo44k(s, n);
    return;
  }
  const PolyphaseTables* t = GetPolyphaseTables();
  s->RunConverter(d, n, Outputs48kTo44k(s), kDownTaps, [&](float* const* out, ULONG q) {
    return WalkConverter<kDownTaps, kDownPhases, kUpPhases>(t->down, t->downWalk, s->m_bSse2, s->m_pPlane, out, q,
                                                            s->m_StepFrames, s->m_InputPosition, s->m_Phase,
                                                            [](ULONG& phase, ULONG& ip) {
                                                              if (phase + 13 >= 147) {
                                                                phase = phase + 13 - 147;
                                                                ip += 2;
                                                              } else {
                                                                phase += 13;
                                                                ip += 1;
                                                              }
                                                            });
  });
}
