// The service pass the 2 ms tick drives: while the host stream holds less
// than the latency, pull one block through the graph.
#include "multiratebus.h"
#include "soundengine.h"

namespace {

constexpr ULONG kMainBlock = 128;

}  // namespace

ULONG CSoundEngine::BlockRequestFrames(ULONG outputRate) {
  switch (outputRate) {
    case 192000: return 512;
    case 96000: return 256;
    case 8000: return 22;
    default: return kMainBlock;
  }
}

HRESULT CSoundEngine::Service() { return ServicePass(); }

HRESULT CSoundEngine::ServicePass() {
  // Passes in flight are counted. Event 0 is a waiter's: it is cleared by
  // the one that raised the gate (WaitForPassesToLeave), and set by the last
  // pass to leave while the gate is raised, so a tick whose gate is open
  // touches no event, and one pass ending never reports another as done.
  InterlockedIncrement(&m_lPassesInFlight);
  if (m_RunGate.IsOpen()) {
    m_ServiceLock.Acquire();
    // The gate may have been raised while this pass waited for the lock: a
    // teardown then owns the graph.
    if (m_RunGate.IsOpen() && m_pMainBus != nullptr) {
      const PassSettings settings = m_PassSettings;
      // One floating-point save covers every block of the pass: asking the
      // host stream for room uses no floating point.
      if (settings.maxPasses != 0 && m_pMainBus->NeedsBlock(settings.blockFrames) != 0 && SaveFpuState(&m_FpuSave)) {
        ULONG pass = 0;
        do {
          RunPass();
        } while (++pass < settings.maxPasses && m_pMainBus != nullptr &&
                 m_pMainBus->NeedsBlock(settings.blockFrames) != 0);
        RestoreFpuState(&m_FpuSave);
      }
    }
    m_ServiceLock.Release();
  }
  if (InterlockedDecrement(&m_lPassesInFlight) == 0 && !m_RunGate.IsOpen()) SetEngineEvent(&m_Events, 0);
  return S_OK;
}

VOID CSoundEngine::WaitForPassesToLeave() {
  // The gate is raised before this is called. A pass that leaves from here
  // on sees it raised and sets the event when it is the last; one that left
  // before shows as none in flight.
  ClearEngineEvent(&m_Events, 0);
  if (InterlockedCompareExchange(&m_lPassesInFlight, 0, 0) == 0) SetEngineEvent(&m_Events, 0);
  WaitEventArrayEntry(&m_Events, 0);
}

VOID CSoundEngine::RunPass() {
  CMultirateBus* main = m_pMainBus;
  const ULONG mainRate = main->GetRate();
  // Rows that convert between 44.1 and 48 kHz ask for less or more so that
  // their converter's queue stays bounded.
  ULONG a = kMainBlock;
  CRateStage* row44 = main->GetStage(kRow44k, 0);
  if (mainRate != 44100 && row44 != nullptr && row44->GetQueueCount() > kMainBlock * 201 / 441) a = kMainBlock / 2;
  ULONG b = 0;
  CRateStage* row48 = main->GetStage(kRow48k, 0);
  if (row48 != nullptr) {
    b = (mainRate == 44100 && row48->GetQueueCount() <= kMainBlock * 39 / 480) ? 2 * kMainBlock : kMainBlock;
  }
  const ULONG mixFrames = m_PassSettings.mixRate == 44100 ? a : b;

  if (m_p44kBus != nullptr) m_p44kBus->Step(kStepBegin | kStepPullAll, a);
  if (m_pMixRateBus != nullptr) m_pMixRateBus->Step(kStepBegin | kStepFinish, mixFrames);
  if (m_pMultichannelBus != nullptr) m_pMultichannelBus->Step(kStepBegin | kStepFinish, mixFrames);
  if (m_pHighRateBus != nullptr) m_pHighRateBus->Step(kStepBegin | kStepFinish, kMainBlock);
  main->Step(kStepBegin | kStepVoices, kMainBlock);

  if (m_pReverbBus != nullptr && m_pEnvironmentListener != nullptr) {
    const EngineFactorySlots* slots = GetEngineFactories();
    if (m_EnvironmentModel == kEnvironmentControlPanel) {
      if (slots->ApplyPendingParameters != nullptr) slots->ApplyPendingParameters(m_pEnvironmentListener);
    } else if (m_bLast3dBufferGone) {
      // The applications' environment went with their last 3D buffer: the
      // control panel's returns.
      if (slots->SetListenerModel != nullptr) slots->SetListenerModel(m_pEnvironmentListener, kEnvironmentControlPanel);
      m_EnvironmentModel = kEnvironmentControlPanel;
      m_bReverbRecordGiven = TRUE;
      if (slots->CopyI3dl2Record != nullptr) {
        slots->CopyI3dl2Record(m_pEnvironmentListener, &m_ReverbRecord, m_bReverbLocked);
      }
      if (slots->ApplyPendingParameters != nullptr) slots->ApplyPendingParameters(m_pEnvironmentListener);
      m_bLast3dBufferGone = FALSE;
    }
    m_pReverbBus->Step(kStepBegin | kStepFinish, a);
  }
  main->Step(kStepFinish, kMainBlock);
}
