// The EAX models of the environment source: EAX 1.0's reverb mix and EAX
// 2.0's buffer record with deferred changes, obstruction, occlusion, the
// cone's outside HF and the room-send direction. `CEax2Source` is the class
// every 3D buffer gets; its model code picks the level computation.
#pragma once

#include "envsource.h"

class CEax1Source : public CEnvSource {
 public:
  explicit CEax1Source(CEnvListener* listener);

  // DSPROPSETID_EAXBUFFER_ReverbProperties: -1.0 (follow the distance) or
  // 0.0 to 1.0; E_INVALIDARG outside -1.0..1.0.
  HRESULT SetReverbMix(float mix);
  // Model 1 following the distance.
  VOID Eax1Reset();
  // Model 2 from the I3DL2 buffer defaults.
  VOID ApplySource();

  BOOLEAN SetDistance(float distance) override;
  VOID Compute() override;
  VOID ComputeEax1Levels();
};

class CEax2Source : public CEax1Source {
 public:
  explicit CEax2Source(CEnvListener* listener);

  // DSPROPSETID_EAX20_BufferProperties ids 1 to 14 (the low 16 bits of the
  // request's id): E_INVALIDARG for a value outside its range (nothing
  // stored; id 1 keeps the fields before the failing one) or a null value,
  // E_NOTIMPL for another id. Values wait for Commit.
  HRESULT SetEax2Property(ULONG id, const VOID* value);
  HRESULT GetEax2Property(ULONG id, VOID* value) const;
  static ULONG Eax2PropertyBytes(ULONG id);
  VOID Commit();
  const EAXBUFFERPROPERTIES* GetEax2Record() const { return &m_Eax2; }
  ULONG GetEax2Pending() const { return m_Eax2Pending; }

  // Model 8 from the EAX 2.0 buffer defaults, committed.
  VOID SwitchToEax2Model();
  // From the sound buffer's 3D state.
  VOID SetConeFraction(float fraction);
  // Scaled to length 1 when longer; E_INVALIDARG for null.
  HRESULT SetRoomSendDirection(const float* direction);

  VOID Compute() override;
  VOID ComputeEax2Levels();

 private:
  float m_OcclusionRoomRatio;
  LONG m_lOutsideVolumeHF;
  float m_AirAbsorptionFactor;
  ULONG m_dwFlags;
  ULONG m_Eax2Pending;
  EAXBUFFERPROPERTIES m_Eax2;  // its dwFlags mirrors m_dwFlags
  float m_ConeFraction;
};
