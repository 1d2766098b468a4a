// IGainStreamOwner: the second pair's miniport as its gain streams see it:
// the pair they belong to, the gains they apply (single 32-bit stores, read
// by the ticks without a lock), the service group each direction notifies,
// and the notice that a stream of one direction is gone.
#pragma once

#include "portcls.h"

class CPairMiniport;

struct IGainStreamOwner {
  virtual CPairMiniport* Pair() = 0;
  virtual float RenderGain(ULONG side) const = 0;
  virtual float CaptureGain(ULONG side) const = 0;
  virtual IServiceGroup* ServiceGroup(BOOLEAN capture) const = 0;
  virtual VOID StreamClosed(BOOLEAN capture) = 0;

 protected:
  ~IGainStreamOwner() = default;
};
