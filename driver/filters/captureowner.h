// ICaptureOwner: the main miniport as its capture side sees it (the
// capture engine, the capture and AC-3 streams, the microphone monitor):
// the pair it belongs to, the capture service group and engine, the
// configuration lock and the shared capture routing, and the notice that a
// stream of one of its kinds is gone.
#pragma once

#include "capturerouting.h"
#include "configurationlock.h"
#include "filterif.h"

class CPairMiniport;
struct IAudioEffect;

struct ICaptureOwner {
  virtual CPairMiniport* Pair() = 0;
  virtual CConfigurationLock* ConfigurationLock() = 0;
  virtual CaptureRouting* Routing() = 0;
  virtual IServiceGroup* CaptureServiceGroup() const = 0;
  virtual ICaptureEngine* CaptureEngine() const = 0;
  // The microphone effect the capture engine runs on what it records, or null.
  virtual IAudioEffect* MicEffect() const = 0;
  // Mixer line 65 "Ac3Mute": the AC-3 stream plays silence while it is on.
  virtual BOOLEAN Ac3Mute() const = 0;
  // A capture (WavePinCapture) or AC-3 (WavePinNonPcmRender) stream is gone.
  virtual VOID StreamClosed(LONG pinKind) = 0;
  // An internal PCM render stream outside PortCls (the microphone monitor's).
  virtual NTSTATUS CreateInternalRenderStream(WAVEFORMATEX* format, PMINIPORTWAVECYCLICSTREAM* stream,
                                              PDMACHANNEL* dmaChannel, BOOLEAN capture) = 0;

 protected:
  ~ICaptureOwner() = default;
};
