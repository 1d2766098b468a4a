#include "configurationlock.h"

CConfigurationLock::CConfigurationLock() { KeInitializeMutex(&m_Mutex, 0); }

VOID CConfigurationLock::LockConfiguration() {
  // The mutex orders configurations among threads (and lets one nest);
  // the exclusion word keeps the tick out, and waits out a tick that runs.
  KeWaitForSingleObject(&m_Mutex, Executive, KernelMode, FALSE, nullptr);
  if (m_nConfigurationDepth++ == 0) {
    while (InterlockedCompareExchange(&m_lTickExclusion, kConfigurationRunning, kTickIdle) != kTickIdle) {
      LARGE_INTEGER pause;
      pause.QuadPart = -100;  // 10 us: a tick's work is short
      KeDelayExecutionThread(KernelMode, FALSE, &pause);
    }
  }
}

VOID CConfigurationLock::UnlockConfiguration() {
  if (--m_nConfigurationDepth == 0) InterlockedExchange(&m_lTickExclusion, kTickIdle);
  KeReleaseMutex(&m_Mutex, FALSE);
}
