// The reverb on 32-bit floats (the x87 class): broadband decay per line.
#pragma once

#include "reverbdsp.h"

class CReverbDspFloat : public CReverbDsp {
 public:
  CReverbDspFloat();
  ~CReverbDspFloat() override;

  ULONG Init(ULONG rate, ULONG count, ULONG block) override;
  VOID Close() override;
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
  struct Line {
    float* buffer;  // L samples
    float* mix;     // B samples
    float earlyA;
    float earlyB;
    float late;
    float feedback;
    ULONG readOffset;
  };
  VOID Free();

  ReverbMemory<float> m_Memory;
  Line m_Line[kReverbLines];
  ULONG m_NetWrite;
  ULONG m_LineLength;
  float m_Own;
  float m_Other;
};
