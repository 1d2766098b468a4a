// One DirectSound 3D listener: the engine keeps one per listener instance of
// its applications (the listener-instance list) and a built-in one for
// head-relative buffers. The 3D computation reads the applied record.
#pragma once

#include "enginelist.h"

#ifndef DS3DLISTENER_DEFINED
#define DS3DLISTENER_DEFINED
struct D3DVECTOR {
  float x, y, z;
};
struct DS3DLISTENER {
  ULONG dwSize;
  D3DVECTOR vPosition;
  D3DVECTOR vVelocity;
  D3DVECTOR vOrientFront;
  D3DVECTOR vOrientTop;
  float flDistanceFactor;
  float flRolloffFactor;
  float flDopplerFactor;
};
#endif
static_assert(sizeof(DS3DLISTENER) == 64, "the published listener record");

inline BOOLEAN Ds3dSameVector(const D3DVECTOR& a, const D3DVECTOR& b) {
  return a.x == b.x && a.y == b.y && a.z == b.z;
}

class CSoundEngine;

// The change bits of the 3D state: each names a result to recompute.
inline constexpr ULONG kDs3dBitRightAxis = 0x001;
inline constexpr ULONG kDs3dBitDirection = 0x002;  // direction and distance
inline constexpr ULONG kDs3dBitAngles = 0x004;     // azimuth, elevation, projection
inline constexpr ULONG kDs3dBitDistanceAtt = 0x008;
inline constexpr ULONG kDs3dBitConeAngle = 0x020;
inline constexpr ULONG kDs3dBitConeAtt = 0x040;
inline constexpr ULONG kDs3dBitGain = 0x080;  // gain and volume
inline constexpr ULONG kDs3dBitDoppler = 0x100;

// What each kind of change sets.
inline constexpr ULONG kDs3dChangePosition = 0x1EE;
inline constexpr ULONG kDs3dChangeDoppler = 0x100;
inline constexpr ULONG kDs3dChangeOrientation = 0x08D;
inline constexpr ULONG kDs3dChangeDistance = 0x088;
inline constexpr ULONG kDs3dChangeConeVolume = 0x0C0;
inline constexpr ULONG kDs3dChangeConeOrientation = 0x0E0;
inline constexpr ULONG kDs3dChangeModeNormal = 0x1EF;
inline constexpr ULONG kDs3dChangeModeOther = 0x1EE;

// Every change bit set: what a new listener has pending until its first commit.
inline constexpr ULONG kListenerInitialChanges = 0x1EF;

class CDs3dListener : public CEngineListNode {
 public:
  // The built-in listener has no engine and instance 0.
  CDs3dListener(CSoundEngine* engine, ULONG instanceId);

  static void* operator new(size_t size) noexcept;
  static void operator delete(void* p) noexcept;

  // With `initial` every change is pending; otherwise only what the
  // comparison of the current with the applied record finds.
  VOID UpdateChangeFlags(BOOLEAN initial);

  // The setters store into the current record and commit.
  VOID SetAll(const DS3DLISTENER* record);
  VOID SetPosition(const D3DVECTOR* v);
  VOID SetVelocity(const D3DVECTOR* v);
  VOID SetOrientation(const D3DVECTOR* front, const D3DVECTOR* top);
  // Nothing while deferred; otherwise the changes reach every buffer bound
  // to this instance.
  VOID Commit();
  // Clearing a set flag commits everything stored meanwhile.
  VOID SetDeferred(ULONG deferred);

  ULONG GetInstanceId() const { return m_InstanceId; }
  ULONG GetChangeMask() const { return m_ChangeMask; }
  CSoundEngine* GetEngine() const { return m_pEngine; }

  DS3DLISTENER m_Current;  // what the setters write
  DS3DLISTENER m_Applied;  // what the last change detection saw
  ULONG m_bDeferred;
  ULONG m_bPreviousDeferred;
  float m_RightAxis[3];

 private:
  VOID Reapply();

  ULONG m_ChangeMask;
  ULONG m_InstanceId;
  CSoundEngine* m_pEngine;
};

// Copies front (x, y, z) then top (x, y, z) of the listener's current record.
VOID GetListenerOrientation(const CDs3dListener* listener, float out[6]);
