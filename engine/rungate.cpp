#include "rungate.h"

VOID CRunGate::Clear() { InterlockedExchange(&m_lCount, 0); }

VOID CRunGate::Raise() { InterlockedIncrement(&m_lCount); }

VOID CRunGate::Lower() { InterlockedDecrement(&m_lCount); }

// An atomic read (a compare-exchange that never changes the word), so the
// reader and the interlocked holders never race.
BOOLEAN CRunGate::IsOpen() const { return InterlockedCompareExchange(&m_lCount, 0, 0) == 0 ? TRUE : FALSE; }
