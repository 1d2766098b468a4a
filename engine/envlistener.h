// The environment listener's common ground: the sources registered with it,
// the applied parameter block the reverb DSP reads with its change mask, and
// the hand-over of changed parameters to the DSP. The models (EAX 1.0,
// I3DL2, EAX 2.0) derive from it; the engine makes the most derived one.
#pragma once

#include <cmath>

#include "wdm.h"
#include "alignednew.h"
#include "envrecords.h"

class CEnvSource;
class CReverbDsp;
class CSoundEngine;

// Listener values are limited, never refused: a value outside [lo, hi] is
// taken at the limit, and a NaN leaves the applied value as it was.
inline float LimitListenerValue(float value, float lo, float hi, float applied) {
  if (std::isnan(value)) return applied;
  return value < lo ? lo : (value > hi ? hi : value);
}
inline LONG LimitListenerLevel(LONG value, LONG lo, LONG hi) { return value < lo ? lo : (value > hi ? hi : value); }

class CEnvListener {
 public:
  explicit CEnvListener(CSoundEngine* engine);
  virtual ~CEnvListener();
  CEnvListener(const CEnvListener&) = delete;
  CEnvListener& operator=(const CEnvListener&) = delete;

  static void* operator new(size_t size) noexcept { return AlignedNew(size); }
  static void operator delete(void* p) noexcept { AlignedDelete(p); }

  // 1, or 0 when the list node cannot be allocated.
  BOOLEAN AddSource(CEnvSource* source);
  VOID RemoveSource(CEnvSource* source);
  ULONG GetSourceCount() const;

  // Keeps the DSP (null: none) and resets the block; the DSP tells the
  // listener when it goes, so a torn-down graph leaves no stale pointer.
  BOOLEAN AttachReverbDsp(CReverbDsp* dsp);
  VOID ForgetReverbDsp(CReverbDsp* dsp);

  VOID ResetParameters();
  // Hands the changed words to the DSP, which takes them whole.
  VOID PushParameters();

  const EnvParameters* GetParameters() const { return &m_Block; }
  ULONG GetChangeMask() const { return m_ChangeMask; }
  ULONG GetModel() const { return m_Model; }
  VOID SetModel(ULONG model) { m_Model = model; }
  CReverbDsp* GetReverbDsp() const { return m_pDsp; }
  CSoundEngine* GetEngine() const { return m_pEngine; }

  // The weights of the sources' distance terms (the EAX models keep
  // them; the base has none).
  virtual float GetRoomRolloffWeight() const { return 0.0f; }
  virtual float GetAirAbsorptionWeight() const { return 0.0f; }

 protected:
  struct SourceNode {
    CEnvSource* source;
    SourceNode* next;
  };

  SourceNode* m_pSources;  // newest first
  CReverbDsp* m_pDsp;
  EnvParameters m_Block;
  ULONG m_ChangeMask;
  ULONG m_Model;
  CSoundEngine* m_pEngine;
};
