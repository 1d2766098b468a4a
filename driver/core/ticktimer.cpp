#include "ticktimer.h"

namespace {
constexpr ULONG kTickTimerTag = MakeTag("TIME");
constexpr ULONG kTimerResolution = TICK_PERIOD_MS * 10000;  // 100 ns units
}  // namespace

CTickTimer* CTickTimer::Create() { return new (NonPagedPool, kTickTimerTag) CTickTimer(); }

CTickTimer::CTickTimer()
    : m_ulPeriod(TICK_PERIOD_MS), m_ulClientCount(0), m_bWalking(FALSE), m_ulCalling(TICK_CLIENT_SLOTS) {
  KeInitializeSpinLock(&m_Lock);
  for (KEVENT& done : m_CallDone) KeInitializeEvent(&done, NotificationEvent, TRUE);
  KeInitializeDpc(&m_Dpc, &CTickTimer::TimerDpc, this);
  KeInitializeTimer(&m_Timer);
  ExSetTimerResolution(kTimerResolution, TRUE);
}

CTickTimer::~CTickTimer() {
  if (m_ulClientCount != 0) DbgPrint("CTickTimer destroyed with %u clients registered\n", m_ulClientCount);
  KeCancelTimer(&m_Timer);
  // A DPC already queued or running finishes before the memory goes.
  KeFlushQueuedDpcs();
  ExSetTimerResolution(0, FALSE);
}

NTSTATUS CTickTimer::RegisterClient(const TickClient* client, PULONG slotIndex) {
  if (!client || !slotIndex || !client->Callback) return STATUS_INVALID_PARAMETER;
  KIRQL oldIrql;
  KeAcquireSpinLock(&m_Lock, &oldIrql);
  ULONG slot = 0;
  while (slot < TICK_CLIENT_SLOTS && m_Clients[slot].Callback) ++slot;
  if (slot == TICK_CLIENT_SLOTS) {
    KeReleaseSpinLock(&m_Lock, oldIrql);
    return STATUS_INVALID_PARAMETER;
  }
  m_Clients[slot].Tag = client->Tag;
  m_Clients[slot].Context = client->Context;
  m_Clients[slot].Callback = client->Callback;
  *slotIndex = slot;
  if (m_ulClientCount == 0) {
    LARGE_INTEGER due;
    due.QuadPart = -static_cast<LONGLONG>(m_ulPeriod) * 10000;
    KeSetTimerEx(&m_Timer, due, static_cast<LONG>(m_ulPeriod), &m_Dpc);
  }
  ++m_ulClientCount;
  KeReleaseSpinLock(&m_Lock, oldIrql);
  return STATUS_SUCCESS;
}

NTSTATUS CTickTimer::UnregisterClient(ULONG slotIndex) {
  if (slotIndex >= TICK_CLIENT_SLOTS) return STATUS_INVALID_PARAMETER;
  KIRQL oldIrql;
  KeAcquireSpinLock(&m_Lock, &oldIrql);
  if (!m_Clients[slotIndex].Callback) {
    KeReleaseSpinLock(&m_Lock, oldIrql);
    return STATUS_INVALID_PARAMETER;
  }
  m_Clients[slotIndex].Callback = nullptr;
  if (m_ulClientCount > 0 && --m_ulClientCount == 0) KeCancelTimer(&m_Timer);
  // The DPC may be inside this slot's callback right now. A caller that can
  // wait does so; one at DISPATCH_LEVEL is that callback itself (the only
  // dispatch-level caller a client has), whose call is then the last.
  // The event is cleared here, under the lock the walk takes again after the
  // call, so the walk signals it only for a caller that waits: a tick whose
  // clients are never unregistered mid-call touches no event.
  const bool wait = m_ulCalling == slotIndex && oldIrql < DISPATCH_LEVEL;
  if (wait) {
    KeClearEvent(&m_CallDone[slotIndex]);
    m_bCallWaited[slotIndex] = TRUE;
  }
  KeReleaseSpinLock(&m_Lock, oldIrql);
  if (wait) KeWaitForSingleObject(&m_CallDone[slotIndex], Executive, KernelMode, FALSE, nullptr);
  return STATUS_SUCCESS;
}

VOID CTickTimer::TimerDpc(PKDPC, PVOID context, PVOID, PVOID) {
  auto* self = static_cast<CTickTimer*>(context);
  KeAcquireSpinLockAtDpcLevel(&self->m_Lock);
  // A periodic DPC queued again while a slow walk still runs on another
  // processor drops its tick rather than call clients twice at once.
  if (self->m_bWalking) {
    KeReleaseSpinLockFromDpcLevel(&self->m_Lock);
    return;
  }
  self->m_bWalking = TRUE;
  for (ULONG slot = 0; slot < TICK_CLIENT_SLOTS; ++slot) {
    const TickClient& client = self->m_Clients[slot];
    PFNTICKCALLBACK callback = client.Callback;
    if (!callback) continue;
    PVOID clientContext = client.Context;
    self->m_ulCalling = slot;
    KeReleaseSpinLockFromDpcLevel(&self->m_Lock);
    callback(clientContext, nullptr, nullptr);
    KeAcquireSpinLockAtDpcLevel(&self->m_Lock);
    self->m_ulCalling = TICK_CLIENT_SLOTS;
    if (self->m_bCallWaited[slot]) {
      self->m_bCallWaited[slot] = FALSE;
      KeSetEvent(&self->m_CallDone[slot], 0, FALSE);
    }
  }
  self->m_bWalking = FALSE;
  KeReleaseSpinLockFromDpcLevel(&self->m_Lock);
}
