#include "rungate.h"

VOID CRunGate::Clear() { InterlockedExchange(&m_lCount, 0); }

VOID CRunGate::Raise() { InterlockedIncrement(&m_lCount); }

VOID CRunGate::Lower() { InterlockedDecrement(&m_lCount); }

// A sequentially consistent load: the holders change the word only through
// interlocked (full-barrier) calls, and the pass counts itself in flight with
// one before it reads, so the plain load orders as a compare-exchange would
// without the cost of one on every tick.
BOOLEAN CRunGate::IsOpen() const { return __atomic_load_n(&m_lCount, __ATOMIC_SEQ_CST) == 0 ? TRUE : FALSE; }
