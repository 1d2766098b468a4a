// What the reverb's two sample forms keep alike: the memory of the line
// network, each line's ring and mix block taken from it, where the network
// writes next, and the memory's life across Init, Reset and Close. `Line`
// is a form's own per-line state, with `buffer` and `mix` of `LineSample`;
// the input lines hold `Sample`.
#pragma once

#include "reverbdsp.h"

template <class Sample, class Line, class LineSample = Sample>
class CReverbLineNetwork : public CReverbDsp {
 public:
  ~CReverbLineNetwork() override { Free(); }

  ULONG Init(ULONG rate, ULONG count, ULONG block) override {
    Free();
    if (CReverbDsp::Init(rate, count, block) != 0) return 1;
    m_LineLength = m_InputLength;
    if (!m_Memory.Allocate(m_InputLength, m_LineLength, block)) return 1;
    for (ULONG i = 0; i < kReverbLines; ++i) {
      m_Line[i].buffer = m_Memory.line[i];
      m_Line[i].mix = m_Memory.mix[i];
    }
    Reset();
    return 0;
  }
  VOID Close() override {
    Reset();
    Free();
  }
  // A form's Reset clears its own line state after this.
  VOID Reset() override {
    CReverbDsp::Reset();
    m_NetWrite = 0;
    m_Memory.Zero();
  }

 protected:
  VOID Free() {
    m_Memory.Free();
    for (Line& line : m_Line) line.buffer = line.mix = nullptr;
  }

  ReverbMemory<Sample, LineSample> m_Memory;
  Line m_Line[kReverbLines] = {};
  ULONG m_NetWrite = 0;
  ULONG m_LineLength = 0;
};
