// A spin lock member of the engine (service lock, voice-list lock). It keeps
// the IRQL of its last acquire, so one owner at a time releases it.
#pragma once

#include "wdm.h"

class CSpinLock {
 public:
  CSpinLock() : m_Lock(0), m_OldIrql(PASSIVE_LEVEL) {}
  CSpinLock(const CSpinLock&) = delete;
  CSpinLock& operator=(const CSpinLock&) = delete;

  BOOLEAN Initialize();  // always 1
  // Inline: the service pass takes the service lock on every tick.
  VOID Acquire() {  // raises to DISPATCH_LEVEL
    // Stored only once the lock is held: the previous owner's value is no
    // longer needed then.
    KIRQL old = KfAcquireSpinLock(&m_Lock);
    m_OldIrql = old;
  }
  VOID Release() { KfReleaseSpinLock(&m_Lock, m_OldIrql); }  // back to the IRQL of the matching Acquire
  VOID Shutdown() {}     // the engine calls it for each lock as it shuts down

 private:
  KSPIN_LOCK m_Lock;
  KIRQL m_OldIrql;
};
