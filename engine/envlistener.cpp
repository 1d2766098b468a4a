/*
 * Keeps the list of sources and the parameter block with its change mask, and passes changed
 * parameters to the reverb DSP. Listener and DSP point at each other, as do listener and sources,
 * so whichever goes first has to tell the other.
 */
#include "envlistener.h"

#include <cstring>

#include "envsource.h"
#include "reverbdsp.h"

CEnvListener::CEnvListener(CSoundEngine* engine)
    : m_pSources(nullptr), m_pDsp(nullptr), m_Block{}, m_ChangeMask(0), m_Model(0), m_pEngine(engine) {}

CEnvListener::~CEnvListener() {
  while (m_pSources != nullptr) {
    SourceNode* next = m_pSources->next;
    // Without this the source's destructor would call RemoveSource on a dead listener.
    m_pSources->source->ForgetListener();
    AlignedDelete(m_pSources);
    m_pSources = next;
  }
  if (m_pDsp != nullptr) m_pDsp->AttachListener(nullptr);
}

BOOLEAN CEnvListener::AddSource(CEnvSource* source) {
  SourceNode* node = static_cast<SourceNode*>(AlignedNew(sizeof(SourceNode)));
  if (node == nullptr) return FALSE;
  node->source = source;
  node->next = m_pSources;
  m_pSources = node;
  return TRUE;
}

VOID CEnvListener::RemoveSource(CEnvSource* source) {
  // Walking the links rather than the nodes lets the head be unlinked like any other node.
  for (SourceNode** link = &m_pSources; *link != nullptr; link = &(*link)->next) {
    if ((*link)->source == source) {
      SourceNode* node = *link;
      *link = node->next;
      AlignedDelete(node);
      return;
    }
  }
}

ULONG CEnvListener::GetSourceCount() const {
  ULONG n = 0;
  for (const SourceNode* node = m_pSources; node != nullptr; node = node->next) ++n;
  return n;
}

BOOLEAN CEnvListener::AttachReverbDsp(CReverbDsp* dsp) {
  if (m_pDsp != nullptr && m_pDsp != dsp) m_pDsp->AttachListener(nullptr);
  m_pDsp = dsp;
  if (dsp != nullptr) dsp->AttachListener(this);
  // Marks every word changed, so a newly attached DSP gets the full block on the next push.
  ResetParameters();
  return TRUE;
}

VOID CEnvListener::ForgetReverbDsp(CReverbDsp* dsp) {
  // A late goodbye from a replaced DSP must not drop its successor.
  if (m_pDsp == dsp) m_pDsp = nullptr;
}

VOID CEnvListener::ResetParameters() {
  std::memset(&m_Block, 0, sizeof(m_Block));
  m_Block.flHFDecayLimit = 20.0f;
  m_Block.flHFReference = 5000.0f;
  m_ChangeMask = env_bits::kReset;
}

VOID CEnvListener::PushParameters() {
  // Without a DSP the mask stays set, so the changes wait.
  if (m_ChangeMask == 0 || m_pDsp == nullptr) return;
  m_pDsp->SetParameters(&m_Block, m_ChangeMask);
  // The DSP takes every changed word it uses; the rest have no effect there.
  m_ChangeMask = 0;
}
