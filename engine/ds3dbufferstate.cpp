#include "ds3dbufferstate.h"

#include <cmath>

#include "conversions.h"
#include "engineparams.h"
#include "enginecontext.h"
#include "voicehost.h"

namespace {

constexpr float kInverseSpeedOfSound = 0.0029239766f;  // 1/342 m/s
constexpr float kMaxDopplerRatio = 10.0f;
// A source receding at or above the speed of sound keeps the smallest
// positive 16.16 ratio rather than a negative one that would wrap.
constexpr ULONG kMinDopplerRatio = 1;
constexpr float kOneNinetieth = 0.011111111f;

float Dot(const float a[3], const D3DVECTOR& b) { return a[0] * b.x + a[1] * b.y + a[2] * b.z; }

template <typename T>
VOID TakeIfChanged(T& applied, const T& current, ULONG bits, ULONG* mask) {
  if (applied == current) return;
  applied = current;
  *mask |= bits;
}

VOID TakeVectorIfChanged(D3DVECTOR& applied, const D3DVECTOR& current, ULONG bits, ULONG* mask) {
  if (Ds3dSameVector(applied, current)) return;
  applied = current;
  *mask |= bits;
}

float Elevation(float f, float s, float u) {
  const float p = std::sqrt(f * f + s * s);
  const float au = std::fabs(u);
  // A source straight along a degenerate (zero) listener frame has no angle.
  if (p == 0.0f && au == 0.0f) return 0.0f;
  const float e = au < p ? 45.0f * au / p : 90.0f - 45.0f * p / au;
  return u < 0.0f ? -e : e;
}

float Azimuth(float f, float s) {
  const float af = std::fabs(f);
  const float as = std::fabs(s);
  float a;
  if (af > as) {
    a = 45.0f * as / af;
  } else if (s != 0.0f) {
    a = 90.0f - 45.0f * af / as;
  } else {
    a = 0.0f;
  }
  if (f < 0.0f) a = 180.0f - a;
  if (s < 0.0f) a = -a;
  if (a == -180.0f) a = 180.0f;
  return a;
}

float ConeAngle(const D3DVECTOR& orientation, const float v[3]) {
  // The cone orientation is made a unit vector first: the angle formula
  // holds for unit vectors only, and applications pass any length.
  float c[3];
  NormalizeVector(orientation.x, orientation.y, orientation.z, c);
  const float ex = c[0] + v[0], ey = c[1] + v[1], ez = c[2] + v[2];
  const float hx = c[0] - v[0], hy = c[1] - v[1], hz = c[2] - v[2];
  const float e = std::sqrt(ex * ex + ey * ey + ez * ez);
  const float h = std::sqrt(hx * hx + hy * hy + hz * hz);
  if (e == 0.0f && h == 0.0f) return 0.0f;
  return e < h ? 180.0f * e / h : 4.0f * (90.0f - 45.0f * h / e);
}

}  // namespace

DS3DBUFFER DefaultDs3dBuffer() {
  DS3DBUFFER r;
  r.dwSize = sizeof(DS3DBUFFER);
  r.vPosition = {0.0f, 0.0f, 0.0f};
  r.vVelocity = {0.0f, 0.0f, 0.0f};
  r.dwInsideConeAngle = 360;
  r.dwOutsideConeAngle = 360;
  r.vConeOrientation = {0.0f, 0.0f, 1.0f};
  r.lConeOutsideVolume = 0;
  r.flMinDistance = 1.0f;
  r.flMaxDistance = 1000000000.0f;
  r.dwMode = kDs3dModeNormal;
  return r;
}

C3dBufferState::C3dBufferState(IVoiceHost* engine, CDs3dListener* ownListener)
    : m_Applied(DefaultDs3dBuffer()),
      m_Current(DefaultDs3dBuffer()),
      m_ChangeMask(0),
      m_Direction{0.0f, 0.0f, 0.0f},
      m_Projection{0.0f, 0.0f, 0.0f},
      m_Distance(0.0),
      m_Azimuth(0.0f),
      m_Elevation(0.0f),
      m_DistanceAttenuation(0.0f),
      m_ConeAttenuation(0.0f),
      m_Gain(1.0f),
      m_ConeAngle(0.0f),
      m_GridAzimuth(0),
      m_GridElevation(0),
      m_Volume(0xFFFF),
      m_Doppler(0x10000),
      m_FrontGain(0x10000),
      m_RearGain(0),
      m_pStateEngine(engine),
      m_pOwnListener(ownListener) {
  // The first apply sees a change of mode.
  m_Applied.dwMode = kDs3dModeHeadRelative;
}

ULONG C3dBufferState::Apply(CDs3dListener* listener) {
  ULONG mask = 0;
  if (!Ds3dSameVector(m_Current.vPosition, m_Applied.vPosition)) {
    m_Applied.vPosition = m_Current.vPosition;
    mask = kDs3dChangePosition;
  }
  CDs3dListener* L = listener;
  if (m_Current.dwMode == m_Applied.dwMode) {
    if (m_Current.dwMode == kDs3dModeDisable) {
      m_ChangeMask = mask;
      return 0;
    }
    if (m_Current.dwMode == kDs3dModeHeadRelative) L = m_pOwnListener;
  } else {
    switch (m_Current.dwMode) {
      case kDs3dModeNormal: mask |= kDs3dChangeModeNormal; break;
      case kDs3dModeHeadRelative:
        L = m_pOwnListener;
        mask |= kDs3dChangeModeOther;
        break;
      case kDs3dModeDisable:
        // The source sits at the listener from now on.
        m_Applied.vPosition = L->m_Current.vPosition;
        m_Applied.vVelocity = L->m_Current.vVelocity;
        mask |= kDs3dChangeModeOther;
        break;
      default: break;
    }
    m_Applied.dwMode = m_Current.dwMode;
  }
  TakeVectorIfChanged(m_Applied.vVelocity, m_Current.vVelocity, kDs3dChangeDoppler, &mask);
  TakeIfChanged(m_Applied.dwInsideConeAngle, m_Current.dwInsideConeAngle, kDs3dChangeConeVolume, &mask);
  TakeIfChanged(m_Applied.dwOutsideConeAngle, m_Current.dwOutsideConeAngle, kDs3dChangeConeVolume, &mask);
  TakeVectorIfChanged(m_Applied.vConeOrientation, m_Current.vConeOrientation, kDs3dChangeConeOrientation, &mask);
  TakeIfChanged(m_Applied.lConeOutsideVolume, m_Current.lConeOutsideVolume, kDs3dChangeConeVolume, &mask);
  TakeIfChanged(m_Applied.flMinDistance, m_Current.flMinDistance, kDs3dChangeDistance, &mask);
  TakeIfChanged(m_Applied.flMaxDistance, m_Current.flMaxDistance, kDs3dChangeDistance, &mask);
  mask |= L->GetChangeMask();
  m_ChangeMask = mask;
  if (mask == 0) return 0;

  const DS3DLISTENER& lr = L->m_Current;
  if (mask & kDs3dBitDirection) {
    const double rx = static_cast<double>(m_Applied.vPosition.x) - lr.vPosition.x;
    const double ry = static_cast<double>(m_Applied.vPosition.y) - lr.vPosition.y;
    const double rz = static_cast<double>(m_Applied.vPosition.z) - lr.vPosition.z;
    m_Distance = NormalizeVector(rx, ry, rz, m_Direction);
  }
  if (mask & kDs3dBitAngles) {
    const float f = Dot(m_Direction, lr.vOrientFront);
    const D3DVECTOR right = {L->m_RightAxis[0], L->m_RightAxis[1], L->m_RightAxis[2]};
    const float s = Dot(m_Direction, right);
    const float u = Dot(m_Direction, lr.vOrientTop);
    m_Projection[0] = s;
    m_Projection[1] = 0.0f;
    m_Projection[2] = f;
    m_Elevation = m_Distance == 0.0 ? 0.0f : Elevation(f, s, u);
    m_Azimuth = m_Distance == 0.0 ? 0.0f : Azimuth(f, s);
  }
  if (mask & kDs3dBitConeAngle) m_ConeAngle = ConeAngle(m_Applied.vConeOrientation, m_Direction);
  if (mask & kDs3dBitConeAtt) {
    const ULONG inside = m_Applied.dwInsideConeAngle;
    const ULONG outside = m_Applied.dwOutsideConeAngle;
    if (m_ConeAngle <= static_cast<float>(inside)) {
      m_ConeAttenuation = 0.0f;
    } else if (m_ConeAngle >= static_cast<float>(outside)) {
      m_ConeAttenuation = static_cast<float>(m_Applied.lConeOutsideVolume);
    } else {
      m_ConeAttenuation = (m_ConeAngle - static_cast<float>(inside)) / static_cast<float>(outside - inside) *
                          static_cast<float>(m_Applied.lConeOutsideVolume);
    }
  }
  if (mask & kDs3dBitDoppler) {
    const float dv[3] = {m_Applied.vVelocity.x - lr.vVelocity.x, m_Applied.vVelocity.y - lr.vVelocity.y,
                         m_Applied.vVelocity.z - lr.vVelocity.z};
    const D3DVECTOR dir = {m_Direction[0], m_Direction[1], m_Direction[2]};
    float q = 1.0f - Dot(dv, dir) * lr.flDopplerFactor * lr.flDistanceFactor * kInverseSpeedOfSound;
    if (q > kMaxDopplerRatio) q = kMaxDopplerRatio;
    const LONG fixed = FloatToIntTowardZero(q * 65536.0f);
    m_Doppler = fixed < static_cast<LONG>(kMinDopplerRatio) ? kMinDopplerRatio : static_cast<ULONG>(fixed);
  }
  if ((mask & (kDs3dBitAngles | kDs3dBitDistanceAtt | kDs3dBitGain | kDs3dBitDoppler)) == 0) return 0;

  QuantizeHrtfAngle(m_Azimuth, m_Elevation, &m_GridAzimuth, &m_GridElevation);
  ComputeFrontRearGains(m_Azimuth, m_Elevation, static_cast<float>(m_Distance) * lr.flDistanceFactor, &m_FrontGain,
                        &m_RearGain);
  if (mask & kDs3dBitDistanceAtt) {
    const float m = m_Applied.flMinDistance;
    const float M = m_Applied.flMaxDistance;
    if (m_Distance <= m || M <= m) {
      m_DistanceAttenuation = 0.0f;
    } else {
      const float k = m_pStateEngine->GetContext()->GetParams()->distanceFactor * lr.flRolloffFactor;
      const float d = m_Distance < M ? static_cast<float>(m_Distance) : M;
      m_DistanceAttenuation = -2000.0f * std::log10(1.0f + k * (d / m - 1.0f));
    }
  }
  if (mask & kDs3dBitGain) {
    float gain = Pow10((m_ConeAttenuation + m_DistanceAttenuation) * 0.0005f);
    if (gain < 0.0f) gain = 0.0f;
    m_Gain = gain;
    const LONG v = FloatToIntTowardZero(gain * 65535.0f);
    m_Volume = v > 0xFFFF ? 0xFFFF : static_cast<ULONG>(v < 0 ? 0 : v);
  }
  return 1;
}

VOID QuantizeHrtfAngle(float azimuth, float elevation, LONG* gridAzimuth, LONG* gridElevation) {
  const LONG ge = FloatToIntTowardZero(elevation < 0.0f ? elevation - 3.0f : elevation + 3.0f) / 6 * 6;
  *gridElevation = ge;
  const LONG age = ge < 0 ? -ge : ge;
  LONG ga = 0;
  if (age != 90) {
    const LONG step = age > 60 ? 12 : (age > 30 ? 6 : 3);
    const float half = static_cast<float>(step) * 0.5f;
    ga = FloatToIntTowardZero(azimuth < 0.0f ? azimuth - half : azimuth + half) / step * step;
    if (ga < -177) ga += 360;
  }
  *gridAzimuth = ga;
}

VOID ComputeFrontRearGains(float azimuth, float elevation, float scaledDistance, ULONG* front, ULONG* rear) {
  float t = ((1.0f - std::fabs(elevation) * kOneNinetieth) * (std::fabs(azimuth) * kOneNinetieth - 1.0f) + 1.0f) * 0.5f;
  if (t < 0.25f) t = 0.25f;
  if (t > 0.75f) t = 0.75f;
  if (scaledDistance < 0.5f) t = 0.5f + 2.0f * scaledDistance * (t - 0.5f);
  const LONG f = FloatToIntTowardZero((0.75f - t) * 131072.0f);
  *front = static_cast<ULONG>(f);
  *rear = 65536u - static_cast<ULONG>(f);
}
