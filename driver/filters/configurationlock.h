// CConfigurationLock: what keeps the main pair's configuration paths and
// its tick apart. Engine start and stop, output-format changes, preset and
// settings paths run inside LockConfiguration at PASSIVE_LEVEL; the tick
// (render pump, capture tick) runs at DISPATCH_LEVEL between TryEnterTick
// and LeaveTick and skips its work while a configuration runs.
#pragma once

#include "wdm.h"

class CConfigurationLock {
 public:
  CConfigurationLock();

  // Takes the mutex (one thread may nest) and then the tick exclusion,
  // waiting for a tick that is running.
  VOID LockConfiguration();
  VOID UnlockConfiguration();
  // TRUE when the tick may do its work, FALSE (skip this tick) while a
  // configuration runs. Interlocked, so it works whichever thread the DPC
  // interrupted; inline because every engine pass goes through both.
  BOOLEAN TryEnterTick() {
    return InterlockedCompareExchange(&m_lTickExclusion, kTickRunning, kTickIdle) == kTickIdle;
  }
  VOID LeaveTick() { InterlockedExchange(&m_lTickExclusion, kTickIdle); }

 private:
  static constexpr LONG kTickIdle = 0;
  static constexpr LONG kTickRunning = 1;
  static constexpr LONG kConfigurationRunning = 2;
  KMUTEX m_Mutex;
  LONG volatile m_lTickExclusion = kTickIdle;  // kTickIdle, kTickRunning or kConfigurationRunning
  LONG m_nConfigurationDepth = 0;              // touched only by the mutex's owner
};
