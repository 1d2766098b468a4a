// IPcmStreamOwner: the main miniport as its PCM render streams see it: an
// engine user's face, and what a stream's rights and 3D node forwarding
// ask of the miniport.
#pragma once

#include "engineowner.h"

struct IPcmStreamOwner : IEngineOwner {
  // The saved S/PDIF output again, with the output switch kept off while
  // `forceOff` (a stream's rights ask for the digital output to be off).
  virtual NTSTATUS ReapplySpdifOutput(BOOLEAN forceOff) = 0;
  // On OS code 1, the one PCM render stream is gone.
  virtual VOID OnePcmRenderClosed() = 0;
  // Whether wave node `node` is the 3D node, and the engine's reverb.
  virtual BOOLEAN IsWave3dNode(ULONG node) const = 0;
  virtual IReverbControl* GetReverbControl() const = 0;

 protected:
  ~IPcmStreamOwner() = default;
};
