// The reverb on 16-bit samples with Q15 coefficients (the MMX class): an
// input low-pass for the room's HF level, per-line damping filters that
// shorten the high band's decay, modulated line reads and crossfaded tap
// changes. The input lines hold 16-bit samples; the network's lines and
// mixes hold 32-bit ones with 15 bits below the sample's unit (the damping
// filter's own state), narrowed to whole samples only at the outputs, so
// that a quiet tail decays at the rate a loud one does.
#pragma once

#include "reverblines.h"

struct ReverbMmxLine {
  LONG* buffer;  // L wide samples
  LONG* mix;     // B wide samples
  // The output gains as Q15 values with their right shifts: a loud room's
  // gains above 1.0 keep their size.
  SHORT earlyA;
  SHORT earlyB;
  SHORT late;
  LONG earlyAShift;
  LONG earlyBShift;
  LONG lateShift;
  SHORT dampB;  // input weight
  SHORT dampA;  // pole
  LONG dampState;  // with 15 bits below the sample's unit
  ULONG readPos;  // 16.16 with readFrac
  ULONG readFrac;
  LONG step;
  LONG delta;
};

class CReverbDspMmx : public CReverbLineNetwork<SHORT, ReverbMmxLine, LONG> {
 public:
  CReverbDspMmx();

  VOID SetParameters(const EnvParameters* p, ULONG mask) override;
  VOID Reset() override;
  VOID WriteInput(const VOID* left, const VOID* right, ULONG running) override;
  VOID MixLines() override;
  VOID WriteLines() override;
  VOID ReadLines() override;
  VOID OutputQuad(VOID* fl, VOID* fr, VOID* rl, VOID* rr, ULONG accumulate) override;
  BOOLEAN TakesIntegers() const override { return TRUE; }

  ULONG GetReadPosition(ULONG line) const { return m_Line[line].readPos; }
  LONG GetStep(ULONG line) const { return m_Line[line].step; }
  LONG GetStepChange(ULONG line) const { return m_Line[line].delta; }
  SHORT GetDampingA(ULONG line) const { return m_Line[line].dampA; }
  SHORT GetDampingB(ULONG line) const { return m_Line[line].dampB; }

 private:
  using Line = ReverbMmxLine;

  LONG m_InputState[2];  // the input low-pass's, with 15 bits below the unit
  SHORT m_LowB;
  SHORT m_LowA;
  SHORT m_Own;
  SHORT m_Other;
  LONG m_StepLow;
  LONG m_StepHigh;
};
