#include "spinlock.h"

BOOLEAN CSpinLock::Initialize() {
  KeInitializeSpinLock(&m_Lock);
  return TRUE;
}

VOID CSpinLock::Acquire() {
  // Stored only once the lock is held: the previous owner's value is no
  // longer needed then.
  KIRQL old = KfAcquireSpinLock(&m_Lock);
  m_OldIrql = old;
}

VOID CSpinLock::Release() { KfReleaseSpinLock(&m_Lock, m_OldIrql); }
