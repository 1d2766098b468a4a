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
  BOOLEAN IsOpen() const;  // read without a lock, as the service pass does

 private:
  mutable volatile LONG m_lCount;
};
