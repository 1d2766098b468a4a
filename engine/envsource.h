// The environment source of one 3D sound buffer: registered with the
// environment listener, it turns its model's record into four levels
// (direct, direct HF, room, room HF) and hands them to the buffer's 3D voice.
// This class carries the I3DL2 source record and its arithmetic; the EAX
// models derive from it.
#pragma once

#include "wdm.h"
#include "alignednew.h"
#include "envrecords.h"

class CEnvListener;

// What an environment source sets in its buffer's 3D voice (the reverb
// send): filter A works on the direct samples, filter B on the send.
struct I3dVoiceSend {
  virtual VOID SetFilterA(LONG hfLevel, float reference) = 0;
  virtual VOID SetFilterB(LONG hfLevel, float reference) = 0;
  virtual VOID SetVolumes(ULONG volume1, ULONG volume2) = 0;
  // The send gain and the direction the voice reads on every block.
  virtual VOID SetLevel(float level, const float* direction) = 0;
};

// Source change bits.
namespace env_source_bits {
inline constexpr ULONG kDirect = 0x1;
inline constexpr ULONG kDirectHF = 0x2;
inline constexpr ULONG kRoom = 0x4;
inline constexpr ULONG kRoomHF = 0x8;
inline constexpr ULONG kSendDirection = 0x40 | 0x80;
inline constexpr ULONG kHFReference = 0x200;
inline constexpr ULONG kVolumePair = 0x1000;
inline constexpr ULONG kAll = 0x1FFF;
}  // namespace env_source_bits

// Filter kinds of the 3D voice.
enum EnvFilterKind : ULONG {
  kEnvFilterPass = 0,
  kEnvFilterSilent = 1,
  kEnvFilterGain = 2,
  kEnvFilterLowPass = 3,
};

// The one-pole low-pass y[n] = gain x[n] + a y[n-1] with `level` at DC and
// `level` + `hfLevel` (mB) at `reference`. `kind` may be null.
VOID ComputeFilterKind(LONG level, LONG hfLevel, float reference, float rate, ULONG* kind, float* coefficient,
                       float* gain);
// The pole of a one-pole low-pass y[n] = (1 - a) x[n] + a y[n-1] whose
// amplitude at `omega` (radians per sample) is `amplitude` (below 1) of DC.
double OnePolePole(double amplitude, double omega);

class CEnvSource {
 public:
  explicit CEnvSource(CEnvListener* listener);
  virtual ~CEnvSource();
  CEnvSource(const CEnvSource&) = delete;
  CEnvSource& operator=(const CEnvSource&) = delete;

  static void* operator new(size_t size) noexcept { return AlignedNew(size); }
  static void operator delete(void* p) noexcept { AlignedDelete(p); }

  // 1; every level is handed to the new voice at the next update. Null
  // detaches (the voice goes).
  BOOLEAN AttachVoice(I3dVoiceSend* voice);
  // 0 for a negative distance (nothing stored).
  virtual BOOLEAN SetDistance(float distance);
  virtual VOID SetVolumePair(ULONG left, ULONG right);
  // The level computation of the model; nothing in the base.
  virtual VOID Compute() {}
  // Computes and commits when something changed and a voice is attached; 1.
  BOOLEAN Update();
  BOOLEAN CommitToVoice();

  // DSPROPSETID_I3DL2_BufferProperties ids 0 to 11: E_INVALIDARG for a
  // value outside its range (nothing stored; for id 0 the fields before the
  // failing one stay set) or a null value, E_NOTIMPL for another id.
  HRESULT SetI3dl2Property(ULONG id, const VOID* value);
  HRESULT GetI3dl2Property(ULONG id, VOID* value) const;
  // The value size of each id, 0 for an unknown id.
  static ULONG I3dl2PropertyBytes(ULONG id);
  // The levels of the I3DL2 model (2 and 4).
  VOID ComputeSourceLevels();

  LONG GetDirect() const { return m_lDirect; }
  LONG GetDirectHF() const { return m_lDirectHF; }
  LONG GetRoom() const { return m_lRoom; }
  LONG GetRoomHF() const { return m_lRoomHF; }
  const float* GetRoomSendDirection() const { return m_RoomSendDirection; }
  float GetHFReference() const { return m_HFReference; }
  float GetDistance() const { return m_Distance; }
  ULONG GetChangeMask() const { return m_ChangeMask; }
  ULONG GetModel() const { return m_Model; }
  CEnvListener* GetListener() const { return m_pListener; }
  const I3DL2_BUFFERPROPERTIES* GetI3dl2Record() const { return &m_I3dl2; }
  float GetReverbMix() const { return m_ReverbMix; }

  // The listener goes before its sources (engine shutdown).
  VOID ForgetListener() { m_pListener = nullptr; }

 protected:
  LONG m_lDirect;
  LONG m_lDirectHF;
  LONG m_lRoom;
  LONG m_lRoomHF;
  float m_RoomSendDirection[3];
  float m_HFReference;
  float m_Distance;
  ULONG m_Volume[2];
  ULONG m_ChangeMask;
  CEnvListener* m_pListener;
  I3dVoiceSend* m_pVoice;
  ULONG m_Model;
  float m_ReverbMix;
  I3DL2_BUFFERPROPERTIES m_I3dl2;
};
