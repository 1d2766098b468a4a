/*
 * Changes the gate's count atomically; Clear drops all outstanding raises at once.
 */
#include "rungate.h"

VOID CRunGate::Clear() { InterlockedExchange(&m_lCount, 0); }

VOID CRunGate::Raise() { InterlockedIncrement(&m_lCount); }

VOID CRunGate::Lower() { InterlockedDecrement(&m_lCount); }
