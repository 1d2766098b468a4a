/*
 * Puts the lock in its free state, needed before the first Acquire.
 */
#include "spinlock.h"

BOOLEAN CSpinLock::Initialize() {
  KeInitializeSpinLock(&m_Lock);
  return TRUE;
}
