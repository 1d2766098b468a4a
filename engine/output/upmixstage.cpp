#include "upmixstage.h"

#include <cstring>

#include "alignednew.h"
#include "multiratebus.h"

CUpmixStage::CUpmixStage()
    : m_pSourceBus(nullptr), m_pPartner(nullptr), m_Expansion(0), m_Frames(0), m_pBlock(nullptr), m_pPlane{},
      m_PairFlag{} {}

CUpmixStage::~CUpmixStage() {
  if (m_pPartner != nullptr) m_pPartner->Release();
  m_pPartner = nullptr;
  if (m_pBlock != nullptr) AlignedDelete(m_pBlock);
  m_pBlock = nullptr;
}

HRESULT CUpmixStage::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (object == nullptr) return E_POINTER;
  if (IsEqualGUIDAligned(iid, IID_IAudioNode)) return ReturnInterface(static_cast<IAudioNode*>(this), object);
  if (IsEqualGUIDAligned(iid, IID_INodeControl)) return ReturnInterface(static_cast<INodeControl*>(this), object);
  return CUnknownBase::NonDelegatingQueryInterface(iid, object);
}

HRESULT CUpmixStage::Init(CSoundEngine* engine, CMultirateBus* sourceBus, ULONG, ULONG, ULONG, ULONG expansion) {
  if (engine == nullptr || sourceBus == nullptr || expansion > 1) return E_INVALIDARG;
  const SIZE_T planeBytes = kMaxFrames * sizeof(float);
  m_pBlock = AlignedNew(planeBytes * kPairs * 2);
  if (m_pBlock == nullptr) return E_OUTOFMEMORY;
  std::memset(m_pBlock, 0, planeBytes * kPairs * 2);
  float* p = static_cast<float*>(m_pBlock);
  for (ULONG pair = 0; pair < kPairs; ++pair) {
    m_pPlane[pair][0] = p;
    m_pPlane[pair][1] = p + kMaxFrames;
    p += 2 * kMaxFrames;
  }
  m_Expansion = expansion;
  m_pSourceBus = sourceBus;
  sourceBus->Connect(static_cast<INodeControl*>(this));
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

HRESULT CUpmixStage::Service() {
  for (ULONG& flag : m_PairFlag) flag = 0;
  m_Frames = 0;
  if (m_pSourceBus == nullptr) return S_OK;
  const ULONG row = m_pSourceBus->GetRowIndex();
  m_Frames = row < kBusRows ? m_pSourceBus->GetRowFrames(row) : 0;
  if (m_Frames > kMaxFrames) m_Frames = kMaxFrames;
  if (m_Expansion == 0) {
    m_pSourceBus->ReadFloat2(m_pPlane[0][0], m_pPlane[0][1], &m_PairFlag[0], m_Frames, 0);
  } else {
    // The bus's own pair order is front, back, centre/LFE, side.
    m_pSourceBus->ReadFloat8(m_pPlane[0][0], m_pPlane[0][1], &m_PairFlag[0], m_pPlane[2][0], m_pPlane[2][1],
                             &m_PairFlag[2], m_pPlane[1][0], m_pPlane[1][1], &m_PairFlag[1], m_pPlane[3][0],
                             m_pPlane[3][1], &m_PairFlag[3], m_Frames, 0);
  }
  return S_OK;
}

VOID CUpmixStage::GivePair(ULONG pair, float* plane0, float* plane1, ULONG* flag) {
  if (m_PairFlag[pair] == 0 || plane0 == nullptr || plane1 == nullptr || flag == nullptr) return;
  const float* a = m_pPlane[pair][0];
  const float* b = m_pPlane[pair][1];
  if (*flag == 0) {
    std::memcpy(plane0, a, m_Frames * sizeof(float));
    std::memcpy(plane1, b, m_Frames * sizeof(float));
  } else {
    for (ULONG i = 0; i < m_Frames; ++i) {
      plane0[i] += a[i];
      plane1[i] += b[i];
    }
  }
  *flag = 1;
}

NTSTATUS CUpmixStage::ReadFloat2(float* plane0, float* plane1, ULONG* flag, ULONG, ULONG) {
  GivePair(0, plane0, plane1, flag);
  return STATUS_SUCCESS;
}

NTSTATUS CUpmixStage::ReadFloat4(float* a0, float* a1, ULONG* aFlag, float* b0, float* b1, ULONG* bFlag, ULONG,
                                 ULONG) {
  GivePair(0, a0, a1, aFlag);
  GivePair(1, b0, b1, bFlag);
  return STATUS_SUCCESS;
}

NTSTATUS CUpmixStage::ReadFloat6(float* f0, float* f1, ULONG* fFlag, float* c0, float* c1, ULONG* cFlag, float* b0,
                                 float* b1, ULONG* bFlag, ULONG, ULONG) {
  GivePair(0, f0, f1, fFlag);
  GivePair(2, c0, c1, cFlag);
  GivePair(1, b0, b1, bFlag);
  return STATUS_SUCCESS;
}

NTSTATUS CUpmixStage::ReadFloat8(float* f0, float* f1, ULONG* fFlag, float* c0, float* c1, ULONG* cFlag, float* b0,
                                 float* b1, ULONG* bFlag, float* s0, float* s1, ULONG* sFlag, ULONG, ULONG) {
  GivePair(0, f0, f1, fFlag);
  GivePair(2, c0, c1, cFlag);
  GivePair(1, b0, b1, bFlag);
  GivePair(3, s0, s1, sFlag);
  return STATUS_SUCCESS;
}
