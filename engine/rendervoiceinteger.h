#pragma once

#include "rendervoice.h"

// The MMX engine's classes: int16 input mixed into 32-bit integer sums with
// Q14 gains (2D, with the voice option's scale) and the class's 3D scale,
// delayed Q15 centre and side feeds; float input (voice formats above 16
// bits, 2D only) through one plain float mix after the integer sums have
// become floats.
class CRenderVoiceInteger : public CRenderVoice {
 public:
  ~CRenderVoiceInteger() override;

  // The Q14 gains of an accepted gain (0 ... 0xFFFF unity), at most 0x7FFF.
  static SHORT Gain2dQ14(ULONG gain, ULONG voiceOption);
  static SHORT Gain3dQ14(ULONG gain, BOOLEAN sse2);
  // The plain float mix's factor: 0xFFFF is 1.0.
  static float GainFloatMix(ULONG gain);

 protected:
  CRenderVoiceInteger(BOOLEAN sse2, const MixKernels& kernels2d);

  HRESULT AllocateInput(InputBuffers* buffers) override;
  VOID ClearHistory() override;
  VOID Mix2d(MixPlanes* planes) override;
  VOID Mix3d(MixPlanes* planes) override;
  NTSTATUS Render2d(MixPlanes* planes) override;
  VOID DerivePanFeeds(LONG azimuth, LONG elevation) override;
  ULONG FloatWord() const override { return FloatInput() ? 1 : 0; }
  HRESULT CheckBus(const CMultirateBus* bus, ULONG is3d) const override;

 private:
  struct PanHalf {
    LONG delay;
    SHORT front;
    SHORT back;
  };
  struct PanRecord {
    PanHalf half[2];
  };

  BOOLEAN FloatInput() const { return VoiceFormat().wBitsPerSample > 16; }
  const SHORT* Input16(ULONG position) const;
  VOID MixFloat(MixPlanes* planes);
  // The int16 2D mix of the input buffers with the gains taken.
  VOID Mix16(MixPlanes* planes, BOOLEAN crossfade);
  NTSTATUS RenderMulti16(CSoundBufferSource* direct, MixPlanes* planes);
  // The 2D mix straight from the split stage's planes; FALSE, with nothing
  // read, where the stage does not lend them.
  BOOLEAN RenderLent(ISplitSource* split, MixPlanes* planes);
  VOID MixFeeds(MixPlanes* planes, const SHORT* x);
  static VOID MixChannel(const MixKernels& kernels, LONG* plane, const SHORT* input, ULONG frames, ULONG half,
                         SHORT from, SHORT to, BOOLEAN crossfade, BOOLEAN add, LONG fromDelay, LONG toDelay);

  const BOOLEAN m_bSse2;
  const MixKernels m_Kernels2d;
  PUCHAR m_pBlock;  // the one allocation: history, mono or mean, channels
  PUCHAR m_pMono;   // kRenderHistorySamples samples of history in front
  ULONG m_ChannelBuffers;
  PUCHAR m_pChannel[kRenderPositions];
  // A split stage's planes lent for this read in place of the input
  // buffers (null: the position's own buffer).
  const SHORT* m_pLent[kRenderPositions];
  SHORT m_Applied[kRenderPositions];
  SHORT m_New[kRenderPositions];
  PanRecord m_AppliedPan;
  PanRecord m_NewPan;
};

// 2D with the MMX kernels.
class CRenderVoiceMmx final : public CRenderVoiceInteger {
 public:
  CRenderVoiceMmx();
};

// 2D with the SSE2 kernels (8 samples a register); 3D with the MMX ones.
class CRenderVoiceSse2 final : public CRenderVoiceInteger {
 public:
  CRenderVoiceSse2();
};
