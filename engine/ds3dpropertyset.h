// The property sets a sound buffer serves through IDsDriverPropertySet.
// CListenerPropertySet answers the listener-wide sets (DirectSound 3D
// listener, speaker configuration); CBufferPropertySet adds the buffer's own
// (DirectSound 3D buffer, EAX 1.0/2.0, I3DL2, voice manager, the engine's
// private set). Every request runs under the engine's configuration lock,
// so that requests from several applications and graph rebuilds never
// interleave.
#pragma once

#include "dspropertyset.h"
#include "ds3dbufferstate.h"

class IEnvironmentHost;
class CSoundBuffer;

class CListenerPropertySet {
 public:
  explicit CListenerPropertySet(IEnvironmentHost* engine) : m_pEngine(engine) {}
  virtual ~CListenerPropertySet() = default;

  HRESULT Get(const DSPROPERTY* property, PVOID data, ULONG dataLength, ULONG* returned);
  HRESULT Set(const DSPROPERTY* property, const VOID* data, ULONG dataLength);
  HRESULT QuerySupport(REFGUID set, ULONG id, ULONG* support);

 protected:
  // S_FALSE when the set is not one of this class's.
  HRESULT GetListener(const DSPROPERTY* property, PVOID data, ULONG dataLength, ULONG* returned);
  HRESULT SetListener(const DSPROPERTY* property, const VOID* data, ULONG dataLength);
  ULONG ListenerSupport(REFGUID set, ULONG id, BOOLEAN* known);

  IEnvironmentHost* m_pEngine;
};

class CBufferPropertySet : public CListenerPropertySet {
 public:
  CBufferPropertySet(IEnvironmentHost* engine, CSoundBuffer* buffer) : CListenerPropertySet(engine), m_pBuffer(buffer) {}

  HRESULT Get(const DSPROPERTY* property, PVOID data, ULONG dataLength, ULONG* returned);
  HRESULT Set(const DSPROPERTY* property, const VOID* data, ULONG dataLength);
  HRESULT QuerySupport(REFGUID set, ULONG id, ULONG* support);

 private:
  HRESULT GetBuffer3d(ULONG id, PVOID data, ULONG dataLength, ULONG* returned);
  HRESULT SetBuffer3d(const DSPROPERTY* property, const VOID* data, ULONG dataLength);
  HRESULT GetEnvironment(const DSPROPERTY* property, PVOID data, ULONG dataLength, ULONG* returned);
  HRESULT SetEnvironment(const DSPROPERTY* property, const VOID* data, ULONG dataLength);
  HRESULT GetVoiceManager(ULONG id, PVOID data, ULONG dataLength, ULONG* returned);
  HRESULT SetVoiceManager(ULONG id, const VOID* data, ULONG dataLength);
  HRESULT GetPrivate(ULONG id, PVOID data, ULONG dataLength, ULONG* returned);
  HRESULT SetPrivate(ULONG id, const VOID* data, ULONG dataLength);

  CSoundBuffer* m_pBuffer;
};

// The engine's DirectSound 3D values must be finite; distances positive and
// factors not negative. The published model divides by the minimum distance
// and takes the logarithm of the rolloff term.
BOOLEAN IsValidDs3dBuffer(const DS3DBUFFER& r);
BOOLEAN IsValidDs3dListener(const DS3DLISTENER& r);
