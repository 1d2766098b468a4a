// The run gate: holds the engine's service pass off while the graph or a
// voice's running state changes. Open while no holder has it raised.
#pragma once

#include "wdm.h"

class CRunGate {
 public:
  CRunGate() : m_lCount(0) {}
  CRunGate(const CRunGate&) = delete;
  CRunGate& operator=(const CRunGate&) = delete;

  VOID Clear();
  VOID Raise();
  VOID Lower();
  // A sequentially consistent load: the holders change the word only through
  // interlocked (full-barrier) calls, and the pass counts itself in flight with
  // one before it reads, so the plain load orders as a compare-exchange would
  // without the cost of one on every tick. Read without a lock.
  BOOLEAN IsOpen() const { return __atomic_load_n(&m_lCount, __ATOMIC_SEQ_CST) == 0 ? TRUE : FALSE; }

 private:
  mutable volatile LONG m_lCount;
};
