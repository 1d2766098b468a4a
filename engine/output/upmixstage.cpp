#include "upmixstage.h"

#include <cmath>
#include <cstring>
#include <emmintrin.h>

#include "alignednew.h"
#include "matrixdecoder.h"
#include "subbandupmixer.h"
#include "multiratebus.h"
#include "enginecontext.h"
#include "speakertypes.h"

namespace {

constexpr ULONG kFront = 0, kBack = 1, kCentre = 2, kSide = 3;

}  // namespace

upmix_stage::Dual2DGains upmix_stage::ComputeDual2DGains(LONG frontShare, LONG centreShare) {
  const float x = static_cast<float>(frontShare) / 14.0f;
  const float y = static_cast<float>(7 - centreShare) / 7.0f;
  // Shares outside their ranges would take roots of negative numbers.
  const float fx = x < 0.0f ? 0.0f : x > 1.0f ? 1.0f : x;
  const float fy = y < 0.0f ? 0.0f : y > 1.0f ? 1.0f : y;
  upmix_stage::Dual2DGains g;
  g.front4 = std::sqrt(fx);
  g.front5 = g.front7 = std::sqrt(fx) * std::sqrt(1.0f - fy / 2.0f);
  g.centre5 = g.centre7 = std::sqrt(fx) * std::sqrt(fy);
  g.rear4 = g.rear5 = std::sqrt(1.0f - fx);
  g.rear7 = std::sqrt(1.0f - fx) * upmix_stage::kSideFromBack;
  return g;
}

ULONG upmix_stage::UpmixOutputs(ULONG speakerType) {
  switch (speakerType) {
    case 3:
    case 5:
    case 19:
      return 4;
    case 6:
      return 5;
    case 7:
      return 7;
    default:
      return 2;
  }
}

CUpmixStage::CUpmixStage()
    : m_pSourceBus(nullptr),
      m_pEngine(nullptr),
      m_pMatrixDecoder(nullptr),
      m_MatrixGroup{},
      m_pSubbandUpmixer(nullptr),
      m_SubbandGroup{},
      m_Rate(48000),
      m_pParams(nullptr),
      m_SpeakerType(0),
      m_OutputChannels(2),
      m_MaxChannels(8),
      m_DirtyBit(upmix_stage::kStereoStageBit),
      m_Dual2D{},
      m_Gains{},
      m_pPartner(nullptr),
      m_Expansion(0),
      m_Frames(0),
      m_pBlock(nullptr),
      m_pPlane{},
      m_DelayFrames(0),
      m_pDelayStart{},
      m_PairFlag{},
      m_PairSound{},
      m_GuardedFrames{},
      m_ClearedFrames(0) {}

CUpmixStage::~CUpmixStage() {
  delete m_pMatrixDecoder;
  m_pMatrixDecoder = nullptr;
  delete m_pSubbandUpmixer;
  m_pSubbandUpmixer = nullptr;
  if (m_pPartner != nullptr) m_pPartner->Release();
  m_pPartner = nullptr;
  if (m_pBlock != nullptr) AlignedDelete(m_pBlock);
  m_pBlock = nullptr;
}

HRESULT CUpmixStage::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  using Row = InterfaceRow<CUpmixStage>;
  static constexpr Row kServed[] = {{IID_IAudioNode, Row::FaceOf<IAudioNode>},
                                    {IID_INodeControl, Row::FaceOf<INodeControl>},
                                    {IID_IUnknown, Row::FaceOf<CUnknownBase>}};
  return AnswerFromTable(this, iid, object, kServed, kEngineQueryCodes);
}

HRESULT CUpmixStage::Init(CEngineContext* engine, CMultirateBus* sourceBus, ULONG speakerType, ULONG rate,
                          ULONG maxChannels, ULONG expansion) {
  if (engine == nullptr || sourceBus == nullptr || expansion > 1) return E_INVALIDARG;
  m_pEngine = engine;
  m_Rate = rate;
  m_pParams = engine->GetParams();
  m_SpeakerType = speakerType;
  m_OutputChannels = upmix_stage::UpmixOutputs(speakerType);
  m_MaxChannels = maxChannels == 6 ? 6 : 8;
  m_DirtyBit = expansion ? upmix_stage::kExpansionStageBit : upmix_stage::kStereoStageBit;
  m_pParams->GetDual2DParams(&m_Dual2D, m_DirtyBit);
  m_Gains = upmix_stage::ComputeDual2DGains(m_Dual2D.FrontShare, m_Dual2D.CentreShare);
  // 7.1 expansion: 5 ms of delay ahead of every plane's block, four-aligned.
  m_DelayFrames = expansion && speakerType == kSpeakerType71 ? (rate * 5 / 1000 + 3) / 4 * 4 : 0;
  const ULONG planeFloats = m_DelayFrames + kMaxFrames;
  const SIZE_T bytes = planeFloats * sizeof(float) * kPairs * 2;
  m_pBlock = AlignedNew(bytes);
  if (m_pBlock == nullptr) return E_OUTOFMEMORY;
  std::memset(m_pBlock, 0, bytes);
  float* p = static_cast<float*>(m_pBlock);
  for (ULONG pair = 0; pair < kPairs; ++pair) {
    for (ULONG k = 0; k < 2; ++k) {
      m_pDelayStart[pair][k] = p;
      m_pPlane[pair][k] = p + m_DelayFrames;
      p += planeFloats;
    }
  }
  m_Expansion = expansion;
  m_pSourceBus = sourceBus;
  sourceBus->Connect(static_cast<INodeControl*>(this));
  // Every consumer of the upmix groups reads them at its next pass.
  m_pParams->dual2DDirty = m_pParams->matrixDecoderDirty = m_pParams->subbandUpmixDirty = kAllChanged;
  return S_OK;
}

NTSTATUS CUpmixStage::Connect(INodeControl* partner) {
  if (partner != nullptr) partner->AddRef();
  if (m_pPartner != nullptr) m_pPartner->Release();
  m_pPartner = partner;
  return STATUS_SUCCESS;
}

HRESULT CUpmixStage::Run() { return m_pPartner != nullptr ? m_pPartner->Run() : S_OK; }

HRESULT CUpmixStage::Stop() { return m_pPartner != nullptr ? m_pPartner->Stop() : S_OK; }

VOID CUpmixStage::ClearPlanes(ULONG from, BOOLEAN guard) {
  for (ULONG i = from; i < m_MaxChannels; ++i) {
    std::memset(GetPlane(i), 0, m_Frames * sizeof(float));
    if (guard && m_Frames != 0) GetPlane(i)[0] = upmix_stage::kDenormalGuard;
  }
}

VOID CUpmixStage::GuardPlanes(ULONG from) {
  if (m_Frames == 0) return;
  // Unsigned frames compared as signed after moving both by 2^31.
  const __m128i bias = _mm_set1_epi32(static_cast<int>(0x80000000u));
  const __m128i frames = _mm_xor_si128(_mm_set1_epi32(static_cast<int>(m_Frames)), bias);
  const __m128i low = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(m_GuardedFrames)), bias);
  const __m128i high = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(m_GuardedFrames + 4)), bias);
  const ULONG shortLanes = static_cast<ULONG>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmplt_epi32(low, frames)))) |
                           static_cast<ULONG>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmplt_epi32(high, frames)))) << 4;
  const ULONG planes = ((1u << m_MaxChannels) - 1) & ~((1u << from) - 1);
  for (ULONG unguarded = shortLanes & planes; unguarded != 0; unguarded &= unguarded - 1) {
    ClearWithGuard(static_cast<ULONG>(__builtin_ctz(unguarded)));
  }
}

VOID CUpmixStage::ClearWithGuard(ULONG i) {
  float* x = GetPlane(i);
  std::memset(x, 0, m_Frames * sizeof(float));
  x[0] = upmix_stage::kDenormalGuard;
  m_GuardedFrames[i] = m_Frames;
}

VOID CUpmixStage::Scale(ULONG plane, float gain) {
  float* x = GetPlane(plane);
  for (ULONG s = 0; s < m_Frames; ++s) x[s] *= gain;
}

VOID CUpmixStage::RefreshDual2D() {
  if (!m_pParams->IsDual2DDirty(m_DirtyBit)) return;
  m_pParams->GetDual2DParams(&m_Dual2D, m_DirtyBit);
  m_Gains = upmix_stage::ComputeDual2DGains(m_Dual2D.FrontShare, m_Dual2D.CentreShare);
}

VOID CUpmixStage::Spread(ULONG outputs) {
  float* l = GetPlane(0);
  float* r = GetPlane(1);
  float* bl = GetPlane(2);
  float* br = GetPlane(3);
  float* c = GetPlane(4);
  const BOOLEAN sides = m_MaxChannels == 8;
  const float rear = outputs == 4 ? m_Gains.rear4 : outputs == 5 ? m_Gains.rear5 : m_Gains.rear7;
  const float front = outputs == 4 ? m_Gains.front4 : outputs == 5 ? m_Gains.front5 : m_Gains.front7;
  const float centre = outputs == 5 ? m_Gains.centre5 : m_Gains.centre7;
  for (ULONG s = 0; s < m_Frames; ++s) {
    bl[s] = rear * l[s];
    br[s] = rear * r[s];
    if (outputs != 4) c[s] = centre * (l[s] + r[s]);
    l[s] *= front;
    r[s] *= front;
  }
  if (outputs == 4) {
    std::memset(c, 0, m_Frames * sizeof(float));
    std::memset(GetPlane(5), 0, m_Frames * sizeof(float));
  }
  if (!sides) return;
  if (outputs == 7) {
    std::memcpy(GetPlane(6), bl, m_Frames * sizeof(float));
    std::memcpy(GetPlane(7), br, m_Frames * sizeof(float));
  } else {
    std::memset(GetPlane(6), 0, m_Frames * sizeof(float));
    std::memset(GetPlane(7), 0, m_Frames * sizeof(float));
  }
}

VOID CUpmixStage::ApplyMatrixGroup() {
  if (m_MatrixGroup.Enable == 0) {
    delete m_pMatrixDecoder;
    m_pMatrixDecoder = nullptr;
    return;
  }
  if (m_pMatrixDecoder == nullptr) {
    // The expansion stage decodes only for 7.1 speakers.
    if (m_Expansion != 0 && m_SpeakerType != kSpeakerType71) return;
    CMatrixDecoder* decoder = new CMatrixDecoder(m_pEngine);
    if (decoder == nullptr) return;
    const ULONG layout = m_Expansion != 0 ? 6 : (m_MaxChannels == 6 ? 7 : 9);
    if (!decoder->Init(layout, m_Expansion, m_Rate)) {
      delete decoder;
      return;
    }
    m_pMatrixDecoder = decoder;
  }
  CMatrixDecoder* d = m_pMatrixDecoder;
  d->SetEnable(static_cast<ULONG>(m_MatrixGroup.Enable));
  d->SetMode(m_MatrixGroup.Mode);
  static const LONG kMode2[4] = {0, 1, 1, 0}, kMode3[4] = {0, 0, 0, 1};
  static const LONG kStereoSpeakers[4] = {1, 0, 1, 0}, kHeadphones[4] = {1, 0, 0, 0};
  static const LONG kExpansion[4] = {1, 0, 0, 0};
  const LONG* preset = nullptr;
  if (m_Expansion != 0 && (d->GetMode() == 2 || d->GetMode() == 3)) {
    d->SetCentreWidth(d->GetMode() == 2 ? 3 : 0);
    d->SetDimension(3);
    d->SetPanorama(0);
    preset = kExpansion;
  } else if (d->GetMode() == 2) {
    d->SetCentreWidth(m_MatrixGroup.CentreWidth);
    d->SetDimension(m_MatrixGroup.Dimension);
    d->SetPanorama(m_MatrixGroup.Panorama);
    preset = kMode2;
  } else {
    d->SetCentreWidth(0);
    d->SetDimension(3);
    d->SetPanorama(0);
    if (d->GetMode() == 3) {
      preset = kMode3;
    } else if (m_SpeakerType == kSpeakerTypeStereo) {
      preset = kStereoSpeakers;
    } else if (m_SpeakerType == kSpeakerTypeHeadphones) {
      preset = kHeadphones;
    }
  }
  if (preset != nullptr) d->SetPreset(preset);
}

// The decoder in place on the stage's planes; FALSE when it is not to run.
BOOLEAN CUpmixStage::DecoderRuns() const {
  return m_pMatrixDecoder != nullptr && m_pParams->IsMatrixDecoderActive();
}

BOOLEAN CUpmixStage::DecodeStereo() {
  if (!DecoderRuns()) return FALSE;
  float* planes[8];
  for (ULONG i = 0; i < 8; ++i) planes[i] = GetPlane(i);
  m_pMatrixDecoder->Process(planes, planes, m_Frames, 0);
  if (m_pParams->IsDownmixToSurround()) {
    if (m_MaxChannels == 8) {
      std::memset(GetPlane(6), 0, m_Frames * sizeof(float));
      std::memset(GetPlane(7), 0, m_Frames * sizeof(float));
    }
    if (m_pParams->matrixDownmix != 0) {
      Scale(2, upmix_stage::kBackCompensation);
      Scale(3, upmix_stage::kBackCompensation);
    }
  }
  if (m_Frames != 0) {
    for (ULONG i = 0; i < m_MaxChannels; ++i) GetPlane(i)[0] += upmix_stage::kDenormalGuard;
  }
  return TRUE;
}

VOID CUpmixStage::ApplySubbandGroup() {
  if (m_SubbandGroup.Enable == 0) {
    delete m_pSubbandUpmixer;
    m_pSubbandUpmixer = nullptr;
    return;
  }
  if (m_pSubbandUpmixer == nullptr) {
    // Five outputs for a 6-channel engine, seven for 8.
    m_pSubbandUpmixer = new CSubbandUpmixer(m_pEngine, m_MaxChannels == 8 ? 7 : 5, m_Rate);
    if (m_pSubbandUpmixer == nullptr) return;
  }
  m_pSubbandUpmixer->SetLevel(m_SubbandGroup.Level);
  m_pSubbandUpmixer->Configure(m_SubbandGroup.Type);
  m_pSubbandUpmixer->SetPreset(static_cast<ULONG>(m_SubbandGroup.Preset));
}

BOOLEAN CUpmixStage::SubbandsRun() const {
  // It works on whole 128-frame blocks, and only once configured.
  return m_pSubbandUpmixer != nullptr && m_pParams->IsSubbandUpmixActive() && m_Frames == 128 &&
         m_pSubbandUpmixer->GetType() >= 1 && m_pSubbandUpmixer->GetType() <= 3;
}

BOOLEAN CUpmixStage::UpmixSubbands() {
  if (!SubbandsRun()) return FALSE;
  float* planes[8];
  for (ULONG i = 0; i < 8; ++i) planes[i] = GetPlane(i);
  m_pSubbandUpmixer->Process(planes, planes);
  for (ULONG i = 0; i < m_MaxChannels; ++i) GetPlane(i)[0] += upmix_stage::kDenormalGuard;
  return TRUE;
}

VOID CUpmixStage::ProcessStereo(const LONG* placementTaken) {
  CEngineParams* p = m_pParams;
  // Only the path that clears the other pairs again keeps them known clear.
  const ULONG cleared = m_ClearedFrames;
  m_ClearedFrames = 0;
  m_PairSound[kFront] = TRUE;
  if (DecodeStereo() || UpmixSubbands()) {
    for (BOOLEAN& sound : m_PairSound) sound = TRUE;
    ForgetGuarded(2);
    return;
  }
  const LONG placement = placementTaken != nullptr ? *placementTaken : p->GetSpeakerPlacementMode(m_DirtyBit);
  if (m_Dual2D.Enable != 0) {
    ForgetGuarded(2);
    if (m_OutputChannels == 2 && placement == 0) {
      if (m_Frames != 0 && cleared >= m_Frames) {
        // Still zeros from the last block but for this block's guard.
        for (ULONG i = 2; i < m_MaxChannels; ++i) GetPlane(i)[0] = 0.0f;
      } else {
        ClearPlanes(2, FALSE);
      }
      m_ClearedFrames = m_Frames;
      return;
    }
    for (BOOLEAN& sound : m_PairSound) sound = TRUE;
    if (m_OutputChannels == 2) {
      Spread(m_MaxChannels == 8 ? 7 : 5);
    } else {
      Spread(m_OutputChannels);
    }
    return;
  }
  // The other pairs stay silent: those still guarded from the last block
  // are left as they are.
  GuardPlanes(2);
  if ((p->downmixFlags & 1) != 0 && IsFrontPairSpeakerType(m_SpeakerType) && !p->IsAnyVirtualizerActive() &&
      p->matrixDownmix != 0) {
    Scale(0, upmix_stage::kFrontCompensation);
    Scale(1, upmix_stage::kFrontCompensation);
  }
}

BOOLEAN CUpmixStage::ExpansionDecodes() const {
  return m_Expansion != 0 && m_SpeakerType == kSpeakerType71 && m_pMatrixDecoder != nullptr && m_pParams->IsMatrixDecoderActive();
}

VOID CUpmixStage::ProcessExpansion() {
  CEngineParams* p = m_pParams;
  if (ExpansionDecodes()) {
    for (BOOLEAN& sound : m_PairSound) sound = TRUE;
    // The back pair in; back and side pairs out, at the delay lines' heads,
    // level with the delayed rest of the block.
    float* in[8] = {GetPlane(2), GetPlane(3)};
    float* out[8];
    for (ULONG i = 0; i < 8; ++i) out[i] = m_pDelayStart[i / 2][i % 2];
    m_pMatrixDecoder->Process(in, out, m_Frames, 1);
    return;
  }
  if (m_Dual2D.Enable != 0) {
    const LONG placement = p->GetSpeakerPlacementMode(m_DirtyBit);
    if (m_MaxChannels != 8 || (m_SpeakerType != kSpeakerType71 && placement == 0)) return;
    float* bl = GetPlane(2);
    float* br = GetPlane(3);
    float* sl = GetPlane(6);
    float* sr = GetPlane(7);
    m_PairSound[kSide] = m_PairSound[kSide] || m_PairSound[kBack];
    for (ULONG s = 0; s < m_Frames; ++s) {
      bl[s] *= upmix_stage::kSideFromBack;
      br[s] *= upmix_stage::kSideFromBack;
      sl[s] += bl[s];
      sr[s] += br[s];
    }
    return;
  }
  if ((p->IsDownmixToSurround() || p->IsDownmixToStereo()) && p->matrixDownmix != 0) {
    Scale(2, upmix_stage::kBackCompensation);
    Scale(3, upmix_stage::kBackCompensation);
  }
}

HRESULT CUpmixStage::Service() {
  // Every path but the stereo one's clear may write the other pairs.
  const ULONG cleared = m_ClearedFrames;
  m_ClearedFrames = 0;
  for (ULONG& flag : m_PairFlag) flag = 0;
  for (BOOLEAN& sound : m_PairSound) sound = FALSE;
  m_Frames = 0;
  if (m_pSourceBus != nullptr) {
    const ULONG row = m_pSourceBus->GetRowIndex();
    m_Frames = row < kBusRows ? m_pSourceBus->GetRowFrames(row) : 0;
    if (m_Frames > kMaxFrames) m_Frames = kMaxFrames;
    if (m_Expansion == 0) {
      RefreshDual2D();
      if (m_pParams->IsMatrixDecoderDirty(m_DirtyBit)) {
        m_pParams->GetMatrixDecoderParams(&m_MatrixGroup, m_DirtyBit);
        ApplyMatrixGroup();
      }
      if (m_pParams->IsSubbandUpmixDirty(m_DirtyBit) && (m_MaxChannels == 6 || m_MaxChannels == 8)) {
        m_pParams->GetSubbandUpmixParams(&m_SubbandGroup, m_DirtyBit);
        ApplySubbandGroup();
      }
      // The front pair is worked on where the bus summed it: only the main
      // bus's read of this block copies it.
      float* front[2] = {m_pDelayStart[kFront][0] + m_DelayFrames, m_pDelayStart[kFront][1] + m_DelayFrames};
      m_PairFlag[kFront] = m_pSourceBus->LendFrontPair(&front[0], &front[1], m_Frames) ? 1 : 0;
      m_pPlane[kFront][0] = front[0];
      m_pPlane[kFront][1] = front[1];
      if (m_PairFlag[kFront] == 0) {
        // Silence: every plane zeros and the guard.
        GuardPlanes(0);
        if (m_pPartner != nullptr) m_pPartner->Service();
        return S_OK;
      }
      m_GuardedFrames[0] = m_GuardedFrames[1] = 0;
      // The placement is taken here where the block is not decoded: Dual2D
      // on two speakers without it clears the other pairs again.
      const BOOLEAN decodes = DecoderRuns() || SubbandsRun();
      LONG placement = 0;
      if (!decodes) placement = m_pParams->GetSpeakerPlacementMode(m_DirtyBit);
      const BOOLEAN othersCleared = !decodes && m_Dual2D.Enable != 0 && m_OutputChannels == 2 && placement == 0;
      if (m_Frames != 0) {
        // The other pairs take the guard too unless the plain path or the
        // Dual2D clear is to clear them again anyway.
        const ULONG guarded = (decodes || m_Dual2D.Enable != 0) && !othersCleared ? m_MaxChannels : 2;
        for (ULONG i = 0; i < guarded; ++i) GetPlane(i)[0] += upmix_stage::kDenormalGuard;
        for (ULONG i = 2; i < guarded; ++i) m_GuardedFrames[i] = 0;
      }
      m_ClearedFrames = cleared;
      ProcessStereo(decodes ? nullptr : &placement);
    } else {
      if (m_SpeakerType == kSpeakerType71 && m_pParams->IsMatrixDecoderDirty(m_DirtyBit)) {
        m_pParams->GetMatrixDecoderParams(&m_MatrixGroup, m_DirtyBit);
        ApplyMatrixGroup();
      }
      for (ULONG pair = 0; pair < kPairs; ++pair) {
        for (ULONG k = 0; k < 2; ++k) m_pPlane[pair][k] = m_pDelayStart[pair][k] + m_DelayFrames;
      }
      if (ExpansionDecodes()) {
        // The block goes into the delay lines. The bus's own pair order is
        // front, centre/LFE, back, side.
        m_pSourceBus->ReadFloat8(GetPlane(0), GetPlane(1), &m_PairFlag[kFront], GetPlane(4), GetPlane(5),
                                 &m_PairFlag[kCentre], GetPlane(2), GetPlane(3), &m_PairFlag[kBack], GetPlane(6),
                                 GetPlane(7), &m_PairFlag[kSide], m_Frames, 0);
      } else {
        // Undelayed, the pairs that sound are worked on where the bus summed
        // them, as the stereo stage does its front pair: only the main bus's
        // read copies them. The silent ones stay the stage's own.
        const ULONG lent = m_pSourceBus->LendPairs(m_pPlane, m_Frames);
        for (ULONG pair = 0; pair < kPairs; ++pair) m_PairFlag[pair] = (lent >> pair) & 1;
      }
      if ((m_PairFlag[kFront] | m_PairFlag[kBack] | m_PairFlag[kCentre] | m_PairFlag[kSide]) == 0) {
        // Nothing came (a settled bus gives nothing): every plane the
        // silence of the guard, and nothing to delay or expand.
        GuardPlanes(0);
        if (m_pPartner != nullptr) m_pPartner->Service();
        return S_OK;
      }
      for (ULONG pair = 0; pair < kPairs; ++pair) {
        m_PairSound[pair] = m_PairFlag[pair] != 0;
        if (m_PairFlag[pair] != 0) {
          m_GuardedFrames[2 * pair] = m_GuardedFrames[2 * pair + 1] = 0;
        } else if (2 * pair < m_MaxChannels) {
          GuardPlane(2 * pair);
          GuardPlane(2 * pair + 1);
        }
      }
      if (ExpansionDecodes()) {
        // What leaves the delay lines now; the decoder overwrites the backs.
        for (ULONG pair : {kFront, kCentre, kSide}) {
          if (m_PairFlag[pair] == 0) continue;
          for (ULONG k = 0; k < 2; ++k) {
            float* x = m_pDelayStart[pair][k];
            for (ULONG s = 0; s < m_Frames; ++s) x[s] *= upmix_stage::kDelayedLevel;
          }
        }
      }
      if (m_Frames != 0) {
        for (ULONG i = 0; i < m_MaxChannels; ++i) {
          if (m_PairFlag[i / 2] != 0) GetPlane(i)[0] += upmix_stage::kDenormalGuard;
        }
      }
      if (m_PairFlag[kFront] != 0) {
        ProcessExpansion();
        ForgetGuarded(0);
      }
    }
  }
  if (m_pPartner != nullptr) m_pPartner->Service();
  return S_OK;
}

VOID CUpmixStage::GivePair(ULONG pair, float* plane0, float* plane1, BOOLEAN add, BOOLEAN delayed) {
  if (plane0 == nullptr || plane1 == nullptr) return;
  const float* a = delayed ? m_pDelayStart[pair][0] : m_pPlane[pair][0];
  const float* b = delayed ? m_pDelayStart[pair][1] : m_pPlane[pair][1];
  if (!add) {
    std::memcpy(plane0, a, m_Frames * sizeof(float));
    std::memcpy(plane1, b, m_Frames * sizeof(float));
  } else {
    for (ULONG i = 0; i < m_Frames; ++i) {
      plane0[i] += a[i];
      plane1[i] += b[i];
    }
  }
}

// dest and flags in the stage's pair order front, back, centre/LFE, side.
// Every pair of the read is written and flagged, the silent ones too: the
// caller's flags nest, so a pair left unflagged before a flagged one would
// make the next input's read overwrite what this one gave.
VOID CUpmixStage::GiveAll(float* const* dest, ULONG* const* flags, ULONG pairs, BOOLEAN delayed) {
  BOOLEAN holds = TRUE;
  for (ULONG pair = 0; pair < pairs; ++pair) {
    // The caller's flags nest: a pair holds signal only when every pair
    // before it in this order does.
    holds = holds && flags[pair] != nullptr && *flags[pair] != 0;
    if (m_PairSound[pair] || delayed) {
      GivePair(pair, dest[2 * pair], dest[2 * pair + 1], holds, delayed);
    } else if (!holds) {
      GiveSilence(dest[2 * pair], dest[2 * pair + 1]);
    }
    // A silent pair added onto signal changes nothing but the guard.
  }
  for (ULONG pair = 0; pair < pairs; ++pair) {
    if (flags[pair] != nullptr) *flags[pair] = 1;
  }
}

// What a silent pair of the stage holds: zeros and the denormal guard.
VOID CUpmixStage::GiveSilence(float* plane0, float* plane1) const {
  for (float* x : {plane0, plane1}) {
    if (x == nullptr || m_Frames == 0) continue;
    std::memset(x, 0, m_Frames * sizeof(float));
    x[0] = upmix_stage::kDenormalGuard;
  }
}

BOOLEAN CUpmixStage::GiveFrontAlone(float* plane0, float* plane1, ULONG* flag) {
  if ((m_PairSound[1] | m_PairSound[2] | m_PairSound[3]) != 0) return FALSE;
  // The expansion stage of an idle multichannel bus gives nothing block
  // after block, the stereo stage mostly the front pair alone.
  if (m_PairSound[0]) {
    GivePair(0, plane0, plane1, flag != nullptr && *flag != 0, FALSE);
    if (flag != nullptr) *flag = 1;
  }
  return TRUE;
}

NTSTATUS CUpmixStage::ReadFloat2(float* plane0, float* plane1, ULONG* flag, ULONG, ULONG) {
  if (GiveFrontAlone(plane0, plane1, flag)) return STATUS_SUCCESS;
  float* dest[2] = {plane0, plane1};
  ULONG* flags[1] = {flag};
  GiveAll(dest, flags, 1, FALSE);
  return STATUS_SUCCESS;
}

NTSTATUS CUpmixStage::ReadFloat4(float* a0, float* a1, ULONG* aFlag, float* b0, float* b1, ULONG* bFlag, ULONG,
                                 ULONG) {
  if (GiveFrontAlone(a0, a1, aFlag)) return STATUS_SUCCESS;
  float* dest[4] = {a0, a1, b0, b1};
  ULONG* flags[2] = {aFlag, bFlag};
  GiveAll(dest, flags, 2, FALSE);
  return STATUS_SUCCESS;
}

NTSTATUS CUpmixStage::ReadFloat6(float* f0, float* f1, ULONG* fFlag, float* c0, float* c1, ULONG* cFlag, float* b0,
                                 float* b1, ULONG* bFlag, ULONG, ULONG) {
  if (GiveFrontAlone(f0, f1, fFlag)) return STATUS_SUCCESS;
  float* dest[6] = {f0, f1, b0, b1, c0, c1};
  ULONG* flags[3] = {fFlag, bFlag, cFlag};
  GiveAll(dest, flags, 3, FALSE);
  return STATUS_SUCCESS;
}

NTSTATUS CUpmixStage::ReadFloat8(float* f0, float* f1, ULONG* fFlag, float* c0, float* c1, ULONG* cFlag, float* b0,
                                 float* b1, ULONG* bFlag, float* s0, float* s1, ULONG* sFlag, ULONG, ULONG) {
  // The decoding 7.1 expansion gives the 5 ms delayed samples.
  const BOOLEAN delayed = ExpansionDecodes();
  if (!delayed && GiveFrontAlone(f0, f1, fFlag)) return STATUS_SUCCESS;
  float* dest[8] = {f0, f1, b0, b1, c0, c1, s0, s1};
  ULONG* flags[4] = {fFlag, bFlag, cFlag, sFlag};
  GiveAll(dest, flags, 4, delayed);
  if (delayed) AdvanceDelayLines();
  return STATUS_SUCCESS;
}

VOID CUpmixStage::AdvanceDelayLines() {
  for (ULONG pair = 0; pair < kPairs; ++pair) {
    for (ULONG k = 0; k < 2; ++k) {
      float* line = m_pDelayStart[pair][k];
      std::memmove(line, line + m_Frames, m_DelayFrames * sizeof(float));
    }
  }
}
