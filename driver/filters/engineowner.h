// IEngineOwner: the main miniport as the software engine's users see it
// (the engine host, its output stream, the PCM render streams): the
// engine's activation and its host, the output format the engine renders
// in, the render endpoint that output feeds, and the configuration lock
// the engine's passes run under.
#pragma once

#include "engineapi.h"  // first: the engine's headers over PortCls's IUnknown
#include "capturerouting.h"
#include "configurationlock.h"

class CPairMiniport;
struct FilterPairInfo;
struct IRenderEndpoint;

struct IEngineOwner {
  // The pair the engine belongs to and what it was told of the device.
  virtual CPairMiniport* Pair() = 0;
  virtual const FilterPairInfo& PairInfo() const = 0;
  virtual CConfigurationLock* ConfigurationLock() = 0;
  virtual CaptureRouting* Routing() = 0;

  // The first engine user starts the engine; *firstUser tells the caller
  // it was that user. The user is counted even when the engine's Init
  // fails; the caller then gives it back with DeactivateEngine.
  virtual NTSTATUS ActivateEngine(BOOLEAN* firstUser) = 0;
  // Inside LockConfiguration: the last user stops the engine.
  virtual VOID DeactivateEngine() = 0;
  virtual BOOLEAN EngineActive() const = 0;
  virtual IEngineHost* EngineHost() const = 0;
  virtual ISoundEngine* SoundEngine() const = 0;

  // The engine's output: the format the device takes for the speaker type
  // in *speakerType (which it may change), the channel map for it, and the
  // speaker configuration the control panel last stored.
  virtual VOID ComputeOutputFormat(WAVEFORMATEX* format, ULONG* speakerType) const = 0;
  virtual VOID ApplyOutputFormat() = 0;
  virtual VOID BuildChannelMap(LONG map[8]) = 0;
  virtual LONG SpeakerConfig() const = 0;
  virtual IRenderEndpoint* RenderEndpoint() const = 0;
  virtual IServiceGroup* RenderServiceGroup() const = 0;
  // Set while the engine's output stream is open; only that stream sets and clears it.
  virtual BOOLEAN OutputOpen() const = 0;
  virtual VOID SetOutputOpen(BOOLEAN open) = 0;

 protected:
  ~IEngineOwner() = default;
};
