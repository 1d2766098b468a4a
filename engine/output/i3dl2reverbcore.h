// CI3dl2ReverbCore: the room virtualiser's block reverb, driven by the
// twelve I3DL2 listener values. Two inputs, four outputs (front left,
// front right, back left, back right): early reflections are taps on two
// input rings; the late reverb is four recirculating delay lines with
// Householder mixing and one-pole absorption in their loops, fed from
// further taps on the same rings. Fixed-point variant, 48 kHz, blocks of
// 128 frames, as the virtualiser runs it.
#pragma once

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

 private:
  struct Tap {
    ULONG Current;
    ULONG New;
    float Gain;
    BOOLEAN Pending;
  };
  VOID Commit();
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
