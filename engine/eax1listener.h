// The EAX 1.0 model of the environment listener: one of 26 environments with
// a volume, a decay time and a damping, turned into the applied block. It
// also carries the external-control flag with which the control panel locks
// the reverb: property changes are then stored but not applied.
#pragma once

#include "envlistener.h"

class CEax1Listener : public CEnvListener {
 public:
  explicit CEax1Listener(CSoundEngine* engine);

  // DSPROPSETID_EAX_ReverbProperties ids 0 to 4.
  VOID SetEax1All(const EAX_REVERBPROPERTIES* record);
  VOID SetEax1Environment(ULONG environment);
  VOID SetEax1Volume(float volume);
  VOID SetEax1DecayTime(float decayTime);
  VOID SetEax1Damping(float damping);
  const EAX_REVERBPROPERTIES* GetEax1Record() const { return &m_Eax1; }
  ULONG GetEax1Pending() const { return m_Eax1Pending; }

  VOID ApplyEax1Listener();
  // The EAX 1.0 step of every update: apply what is pending unless the
  // control panel holds the reverb, then hand the block to the DSP.
  VOID UpdateEax1Step();
  // The EAX 1.0 record as the block now stands.
  VOID RefreshEax1View();
  // Model 1 with the EAX 1.0 defaults.
  VOID SwitchToEax1Model();

  BOOLEAN IsExternallyControlled() const { return m_bExternal != 0; }
  float GetRoomRolloffWeight() const override { return m_RoomRolloffWeight; }

 protected:
  EAX_REVERBPROPERTIES m_Eax1;
  ULONG m_bExternal;
  ULONG m_Eax1Pending;
  float m_RoomRolloffWeight;  // nothing sets it
};
