// CI3dl2ReverbCore: the room virtualiser's block reverb, driven by the
// twelve I3DL2 listener values. Two inputs, four outputs (front left,
// front right, back left, back right): early reflections are taps on two
// input rings; the late reverb is four recirculating delay lines with
// Householder mixing and one-pole absorption in their loops, fed from
// further taps on the same rings. Fixed-point variant, 48 kHz, blocks of
// 128 frames, as the virtualiser runs it.
// Beside the listener values the core takes environment requests: one of
// the 26 environments as a whole, then a volume, a decay time and a damping
// over it. After every commit of either kind the environment's volume,
// decay and damping read back what the reverb runs with.
#pragma once

#include "envrecords.h"
#include "soundengineif.h"
#include "wdm.h"

class CI3dl2ReverbCore {
 public:
  static constexpr LONG kLines = 4;

  CI3dl2ReverbCore() = default;
  ~CI3dl2ReverbCore() { Free(); }
  CI3dl2ReverbCore(const CI3dl2ReverbCore&) = delete;
  CI3dl2ReverbCore& operator=(const CI3dl2ReverbCore&) = delete;

  // 0, or 1 when an allocation failed (what was obtained stays for Free).
  // Only the fixed-point variant is built: a non-zero variant is refused.
  ULONG Init(ULONG rate, ULONG ignored, ULONG variant, ULONG blockFrames);
  VOID Free();
  // Taken at the next Process.
  VOID SetParameters(const I3DL2_LISTENERPROPERTIES* record);
  // Environment requests, each taken at the next Process: an environment
  // index (above the last, the last), a volume (0..1, linear), a decay
  // time (0.1..20 s) and a damping (the decay HF ratio, 0..2). Values out
  // of range are clamped when they are taken.
  VOID SetEnvironment(ULONG index);
  VOID SetEnvironmentVolume(float volume);
  VOID SetEnvironmentDecayTime(float seconds);
  VOID SetEnvironmentDamping(float ratio);
  // 1 while the reverb sounds, 0 once it has died out. Bit k of `addMask`
  // makes output k accumulate. n must be the block size.
  ULONG Process(const LONG* inputA, const LONG* inputB, BOOLEAN inputPresent, SHORT* out[4], ULONG addMask,
                ULONG n);

  // State tests read.
  const I3DL2_LISTENERPROPERTIES& Requested() const { return m_Requested; }
  float RoomSize() const { return m_RoomSize; }
  ULONG TailLength() const { return m_TailLength; }
  ULONG LineLength(ULONG i) const { return m_LineLength[i & 3]; }
  SHORT CoefficientWord(ULONG line, ULONG word) const { return m_Coefficients[line & 3][word & 31]; }
  ULONG Environment() const { return m_EnvIndex; }
  float EnvironmentVolume() const { return m_EnvVolume; }
  float EnvironmentDecayTime() const { return m_EnvDecayTime; }
  float EnvironmentDamping() const { return m_EnvDamping; }
  float DecayHfLimit() const { return m_DecayHfLimit; }
  float AirAbsorption() const { return m_AirAbsorption; }
  float DiffusionFraction() const { return m_DiffusionFraction; }

 private:
  struct Tap {
    ULONG Current;
    ULONG New;
    float Gain;
    BOOLEAN Pending;
  };
  VOID Commit();
  VOID CommitEnvironment();
  VOID Recompute();
  ULONG TapPosition(ULONG distance) const;
  // n samples of `ring` at tap `t`, crossfaded from its old position when
  // it is pending (which then clears).
  VOID ReadTap(const SHORT* ring, Tap& t, LONG* samples, BOOLEAN* crossfaded);
  VOID AddEarly(SHORT* out, const SHORT* ring, Tap& t, SHORT gain, BOOLEAN store);
  VOID CopyFromRing(const SHORT* ring, ULONG at, SHORT* to, ULONG n) const;

  ULONG m_Rate = 0;
  ULONG m_Block = 0;
  ULONG m_Frames = 0;
  ULONG m_Ring = 0;  // R, samples of every ring
  BOOLEAN m_bInitialised = FALSE;

  I3DL2_LISTENERPROPERTIES m_Requested = {};
  ULONG m_PendingFields = 0;
  BOOLEAN m_bRecompute = FALSE;
  // Committed values.
  I3DL2_LISTENERPROPERTIES m_Committed = {};
  float m_DecayHfLimit = 20.0f;
  float m_RoomSize = 1.0f;
  float m_DiffusionFraction = 0.0f;
  float m_AirAbsorption = 0.0f;  // dB per loop and metre of room size, in hundredths
  // Environment requests and what they read back.
  enum : ULONG { kEnvIndex = 1, kEnvVolume = 2, kEnvDecay = 4, kEnvDamping = 8 };
  ULONG m_EnvPending = 0;
  ULONG m_EnvIndex = 0;
  float m_EnvVolume = 0.0f;
  float m_EnvDecayTime = 0.0f;
  float m_EnvDamping = 0.0f;
  ULONG m_TailLength = 0;
  ULONG m_Countdown = 0;

  SHORT* m_pInput[2] = {};
  ULONG m_InputWrite = 0;
  SHORT m_InputGain = 0, m_InputPole = 0;
  SHORT m_InputState[2] = {};

  SHORT* m_pLineRing[kLines] = {};
  SHORT* m_pLineOut[kLines] = {};
  LONG* m_pLineMix[kLines] = {};
  LONG* m_pScratch = nullptr;  // one block of crossfaded tap samples
  SHORT m_Coefficients[kLines][32] = {};
  SHORT m_LoopState[kLines] = {};
  ULONG m_LineWrite = 0;
  ULONG m_LineRead[kLines] = {};
  ULONG m_LineLength[kLines] = {};
  Tap m_Early1[kLines] = {}, m_Early2[kLines] = {}, m_Late[kLines] = {};
};
