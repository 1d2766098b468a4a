// The EAX 2.0 model of the environment listener, and the class the engine
// makes for every model: the EAX 2.0 listener record with deferred changes,
// the environment-size scaling and the clamping apply into the block.
#pragma once

#include "i3dl2listener.h"

class CEax2Listener : public CI3dl2Listener {
 public:
  explicit CEax2Listener(CSoundEngine* engine);

  // DSPROPSETID_EAX20_ListenerProperties: id 1 the whole record, ids 2 to 15
  // one 32-bit field each. Changes wait in the pending mask until Commit.
  VOID SetEax2All(const EAXLISTENERPROPERTIES* record);
  // FALSE for an id outside 2..15 (nothing stored).
  BOOLEAN SetEax2Field(ULONG id, const VOID* value);
  VOID Commit();
  const EAXLISTENERPROPERTIES* GetEax2Record() const { return &m_Eax2; }
  ULONG GetEax2Pending() const { return m_Eax2Pending; }
  ULONG GetEax2Committed() const { return m_Eax2Committed; }

  VOID ApplyEax2Listener();
  // The EAX 2.0 step, then the I3DL2 and EAX 1.0 ones.
  VOID UpdateListener();
  // Model 8 at environment 0, committed.
  VOID SwitchToEax2Model();

  float GetAirAbsorptionWeight() const override { return m_AirAbsorptionWeight; }

 private:
  VOID SetEnvironment(ULONG environment);
  VOID SetEnvironmentSize(float size);
  VOID Rebase();
  VOID ScaleToSize();

  EAXLISTENERPROPERTIES m_Eax2;
  // What the environment size scales from: the values last set explicitly.
  struct {
    float decayTime;
    LONG reflections;
    float reflectionsDelay;
    LONG reverb;
    float reverbDelay;
    float size;
  } m_Base;
  ULONG m_Eax2Pending;
  ULONG m_Eax2Committed;
  float m_AirAbsorptionWeight;  // nothing sets it
};
