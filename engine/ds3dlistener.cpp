/*
 * Keeps a listener's 3D settings in two records, so that a commit can tell which results need
 * recomputing. The setters write the current record and then commit; a commit compares it with the
 * applied record, copies over what differs and gathers change bits into a mask. The engine is then
 * asked to reapply the instance while that mask is still set. During deferral the setters touch
 * only the current record, and clearing the flag commits all of it at once.
 */
#include "ds3dlistener.h"

#include "alignednew.h"
#include "environmenthost.h"

namespace {

DS3DLISTENER DefaultListener() {
  DS3DLISTENER r;
  r.dwSize = sizeof(DS3DLISTENER);
  r.vPosition = {0.0f, 0.0f, 0.0f};
  r.vVelocity = {0.0f, 0.0f, 0.0f};
  r.vOrientFront = {0.0f, 0.0f, 1.0f};
  r.vOrientTop = {0.0f, 1.0f, 0.0f};
  r.flDistanceFactor = 1.0f;
  r.flRolloffFactor = 1.0f;
  r.flDopplerFactor = 1.0f;
  return r;
}

// Copies a group that changed into the applied record and reports it.
BOOLEAN TakeVector(D3DVECTOR& applied, const D3DVECTOR& current) {
  if (Ds3dSameVector(applied, current)) return FALSE;
  applied = current;
  return TRUE;
}

BOOLEAN TakeFloat(float& applied, float current) {
  if (applied == current) return FALSE;
  applied = current;
  return TRUE;
}

}  // namespace

void* CDs3dListener::operator new(size_t size) noexcept { return AlignedNew(size); }
void CDs3dListener::operator delete(void* p) noexcept { AlignedDelete(p); }

// Both records start equal, so the first comparison reports only what setters changed. The right
// axis matches the default orientation: top (0,1,0) cross front (0,0,1) gives (1,0,0).
CDs3dListener::CDs3dListener(CSoundEngine* engine, ULONG instanceId)
    : m_Current(DefaultListener()),
      m_Applied(DefaultListener()),
      m_bDeferred(0),
      m_bPreviousDeferred(0),
      m_RightAxis{1.0f, 0.0f, 0.0f},
      m_ChangeMask(0),
      m_InstanceId(instanceId),
      m_pEngine(engine) {}

VOID CDs3dListener::UpdateChangeFlags(BOOLEAN initial) {
  ULONG mask = initial ? kListenerInitialChanges : 0;
  if (TakeVector(m_Applied.vPosition, m_Current.vPosition)) mask |= kDs3dChangePosition;
  if (TakeVector(m_Applied.vVelocity, m_Current.vVelocity)) mask |= kDs3dChangeDoppler;
  if (TakeVector(m_Applied.vOrientFront, m_Current.vOrientFront)) mask |= kDs3dChangeOrientation;
  if (TakeVector(m_Applied.vOrientTop, m_Current.vOrientTop)) mask |= kDs3dChangeOrientation;
  if (TakeFloat(m_Applied.flDistanceFactor, m_Current.flDistanceFactor)) mask |= kDs3dChangeDoppler;
  if (TakeFloat(m_Applied.flRolloffFactor, m_Current.flRolloffFactor)) mask |= kDs3dChangeDistance;
  if (TakeFloat(m_Applied.flDopplerFactor, m_Current.flDopplerFactor)) mask |= kDs3dChangeDoppler;
  m_ChangeMask = mask;
  // Orientation changes (0x08D) and the initial mask (0x1EF) carry this bit; a pure move (0x1EE)
  // does not and keeps the old axis. The product is top cross front, not normalised.
  if (mask & kDs3dBitRightAxis) {
    const D3DVECTOR& f = m_Applied.vOrientFront;
    const D3DVECTOR& t = m_Applied.vOrientTop;
    m_RightAxis[0] = t.y * f.z - t.z * f.y;
    m_RightAxis[1] = t.z * f.x - t.x * f.z;
    m_RightAxis[2] = t.x * f.y - t.y * f.x;
  }
}

VOID CDs3dListener::Reapply() {
  UpdateChangeFlags(FALSE);
  if (m_pEngine != nullptr) EnvironmentHostOf(m_pEngine)->ReapplyListenerInstance(m_InstanceId);
  // Cleared only after the engine call, so the mask describes the changes for the duration of that
  // call.
  m_ChangeMask = 0;
}

VOID CDs3dListener::Commit() {
  if (m_bDeferred) return;
  Reapply();
}

VOID CDs3dListener::SetAll(const DS3DLISTENER* record) {
  m_Current = *record;
  Commit();
}

VOID CDs3dListener::SetPosition(const D3DVECTOR* v) {
  m_Current.vPosition = *v;
  Commit();
}

VOID CDs3dListener::SetVelocity(const D3DVECTOR* v) {
  m_Current.vVelocity = *v;
  Commit();
}

VOID CDs3dListener::SetOrientation(const D3DVECTOR* front, const D3DVECTOR* top) {
  m_Current.vOrientFront = *front;
  m_Current.vOrientTop = *top;
  Commit();
}

VOID CDs3dListener::SetDeferred(ULONG deferred) {
  m_bDeferred = deferred;
  // Acts only on the step from set to clear; clearing a flag that is already clear does nothing.
  if (m_bPreviousDeferred != 0 && deferred == 0) Reapply();
  m_bPreviousDeferred = deferred;
}

VOID GetListenerOrientation(const CDs3dListener* listener, float out[6]) {
  const DS3DLISTENER& r = listener->m_Current;
  out[0] = r.vOrientFront.x;
  out[1] = r.vOrientFront.y;
  out[2] = r.vOrientFront.z;
  out[3] = r.vOrientTop.x;
  out[4] = r.vOrientTop.y;
  out[5] = r.vOrientTop.z;
}
