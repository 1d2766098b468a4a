// The reverb on 32-bit floats (the x87 class): broadband decay per line.
#pragma once

#include "reverblines.h"

// One delay line's buffers, gains and read place; the gains stay zero from Reset until
// SetParameters derives them.
struct ReverbFloatLine {
  float* buffer;  // L samples
  // Filled by ReadLines, then added to by MixLines.
  float* mix;     // B samples
  float earlyA;
  float earlyB;
  float late;
  // Applied once per pass, in WriteLines.
  float feedback;
  // Ring index of the next read, not a distance behind the write position.
  ULONG readOffset;
};

class CReverbDspFloat : public CReverbLineNetwork<float, ReverbFloatLine> {
 public:
  CReverbDspFloat();

  VOID SetParameters(const EnvParameters* p, ULONG mask) override;
  VOID Reset() override;
  VOID WriteInput(const VOID* left, const VOID* right, ULONG running) override;
  VOID MixLines() override;
  VOID WriteLines() override;
  VOID ReadLines() override;
  VOID OutputQuad(VOID* fl, VOID* fr, VOID* rl, VOID* rr, ULONG accumulate) override;

  ULONG GetReadOffset(ULONG line) const { return m_Line[line].readOffset; }
  ULONG GetNetworkWrite() const { return m_NetWrite; }
  float GetFeedbackGain(ULONG line) const { return m_Line[line].feedback; }
  float GetLateGain(ULONG line) const { return m_Line[line].late; }
  float GetEarlyGainA(ULONG line) const { return m_Line[line].earlyA; }

 private:
  using Line = ReverbFloatLine;

  // Weight of a line's own mix; m_Other weighs the sum of the other three.
  float m_Own;
  float m_Other;
};
