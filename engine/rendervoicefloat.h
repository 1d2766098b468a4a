#pragma once

#include "rendervoice.h"

// The x87 engine's class: float input mixed into float planes.
class CRenderVoiceFloat : public CRenderVoice {
 public:
  CRenderVoiceFloat();
  ~CRenderVoiceFloat() override;

 protected:
  HRESULT AllocateInput(InputBuffers* buffers) override;
  VOID ClearHistory() override;
  VOID Mix2d(MixPlanes* planes) override;
  VOID Mix3d(MixPlanes* planes) override;
  ULONG FloatWord() const override { return 1; }
  HRESULT CheckBus(const CMultirateBus* bus, ULONG is3d) const override;

 private:
  // One ear: its delay and its front and back gains.
  struct PanHalf {
    LONG delay;
    float front;
    float back;
  };
  struct PanRecord {
    PanHalf half[2];
  };

  VOID MixFade(float* plane, const float* input, ULONG frames, float gain, BOOLEAN falling, BOOLEAN add) const;
  const float* Input2d(ULONG position) const;

  float* m_pBlock;    // the one allocation: history, mono or mean, channels
  float* m_pMono;     // kRenderHistorySamples floats of history in front
  ULONG m_ChannelBuffers;
  float* m_pChannel[kRenderPositions];
  float m_Applied[kRenderPositions];
  float m_New[kRenderPositions];
  PanRecord m_AppliedPan;
  PanRecord m_NewPan;
};
