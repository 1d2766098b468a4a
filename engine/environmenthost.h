// What the 3D property sets ask of the engine: the speaker configuration,
// the listener instances, the voice manager, the environment models and the
// engine's private set. The engine is the host; a property set sees this face
// and the engine context, not the engine.
#pragma once

#include "wdm.h"
#include "voicehost.h"

// The private set's version record, and the fourth word of the client record
// that identifies the engine's own control software and the state it leaves.
inline constexpr ULONG kVersionInfoBytes = 84;
inline constexpr ULONG kIdentificationValue = 0x4B543534;  // "45TK"
inline constexpr ULONG kIdentifiedMarker = 0x1D;

class CDs3dListener;
class CEax2Listener;
class CEngineContext;
class CSoundEngine;

class IEnvironmentHost {
 public:
  virtual CEngineContext* GetContext() = 0;

  // The configuration lock, and the service pass's own lock for a change the
  // pass reads without stopping.
  virtual VOID AcquireConfiguration() = 0;
  virtual VOID ReleaseConfiguration() = 0;
  virtual VOID AcquireServiceLock() = 0;
  virtual VOID ReleaseServiceLock() = 0;

  virtual HRESULT SetSpeakerType(ULONG speakerTypeWord) = 0;
  virtual ULONG GetSpeakerTypeWord() const = 0;
  virtual ULONG GetVoiceManagerMode() const = 0;
  virtual VOID SetVoiceManagerMode(ULONG mode) = 0;

  virtual BOOLEAN AddListenerInstance(ULONG instanceId) = 0;
  virtual CDs3dListener* FindListenerInstance(ULONG instanceId) = 0;
  virtual BOOLEAN RemoveListenerInstance(ULONG instanceId) = 0;
  virtual VOID ReapplyListenerInstance(ULONG instanceId) = 0;

  virtual CEax2Listener* GetEnvironmentListener(ULONG level) const = 0;
  virtual HRESULT UseEax1Environment() = 0;
  virtual HRESULT UseI3dl2Environment() = 0;
  virtual HRESULT UseEax2Environment() = 0;

  // The engine's private set: the identification and the client word.
  virtual HRESULT SetIdentification(const VOID* record, ULONG bytes) = 0;
  virtual HRESULT GetVersionInfo(VOID* out, ULONG bytes) = 0;
  virtual ULONG GetClientValue() const = 0;
  virtual VOID SetClientValue(ULONG value) = 0;

 protected:
  ~IEnvironmentHost() = default;
};

// The environment host of an engine that a factory hands over as the whole
// class (null for null).
IEnvironmentHost* EnvironmentHostOf(CSoundEngine* engine);
