// The DirectSound 3D state of one sound buffer: its DS3DBUFFER record and
// what an apply against a listener makes of it (direction, distance, angles,
// cone and distance attenuation, Doppler ratio, front/rear balance, volume).
// Only the results whose change bits are set are recomputed.
#pragma once

#include "ds3dlistener.h"

#ifndef DS3DBUFFER_DEFINED
#define DS3DBUFFER_DEFINED
struct DS3DBUFFER {
  ULONG dwSize;
  D3DVECTOR vPosition;
  D3DVECTOR vVelocity;
  ULONG dwInsideConeAngle;
  ULONG dwOutsideConeAngle;
  D3DVECTOR vConeOrientation;
  LONG lConeOutsideVolume;
  float flMinDistance;
  float flMaxDistance;
  ULONG dwMode;
};
#endif
static_assert(sizeof(DS3DBUFFER) == 64, "the published buffer record");

inline constexpr ULONG kDs3dModeNormal = 0;
inline constexpr ULONG kDs3dModeHeadRelative = 1;
inline constexpr ULONG kDs3dModeDisable = 2;

// The DirectSound defaults of a buffer record.
DS3DBUFFER DefaultDs3dBuffer();

class IVoiceHost;

class C3dBufferState {
 public:
  // `ownListener`: the engine's built-in listener of head-relative mode.
  C3dBufferState(IVoiceHost* engine, CDs3dListener* ownListener);
  virtual ~C3dBufferState() = default;

  // 1 when results the voice must hear were recomputed, else 0.
  virtual ULONG Apply(CDs3dListener* listener);

  DS3DBUFFER m_Applied;
  DS3DBUFFER m_Current;
  ULONG m_ChangeMask;
  float m_Direction[3];
  float m_Projection[3];
  double m_Distance;
  float m_Azimuth;
  float m_Elevation;
  float m_DistanceAttenuation;  // millibels
  float m_ConeAttenuation;      // millibels
  float m_Gain;
  float m_ConeAngle;
  LONG m_GridAzimuth;
  LONG m_GridElevation;
  ULONG m_Volume;       // 0 ... 0xFFFF
  ULONG m_Doppler;      // 16.16
  ULONG m_FrontGain;    // 16.16
  ULONG m_RearGain;     // 16.16

 protected:
  IVoiceHost* m_pStateEngine;
  CDs3dListener* m_pOwnListener;
};

// The grid of the measured head responses: elevation in steps of 6, azimuth
// in steps of 3, 6 or 12 by elevation, -180 reported as 180.
VOID QuantizeHrtfAngle(float azimuth, float elevation, LONG* gridAzimuth, LONG* gridElevation);
// The front/rear balance in 16.16 from the angles and the scaled distance.
VOID ComputeFrontRearGains(float azimuth, float elevation, float scaledDistance, ULONG* front, ULONG* rear);
