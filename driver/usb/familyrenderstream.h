// CFamilyRenderStream: a chip family's playback stream, on the interface
// and in the wire frame its family's stream layout row gives. The chips of
// families A, E and F take 2, 4, 6 and 8 channels of 16 bits at 44.1 or
// 48 kHz; how those frames travel (placed into an eight-channel frame, or
// in their own frame on an alternate setting per channel count) is the row's.
#pragma once

#include "familystreamlayout.h"
#include "phydma10render.h"

class CFamilyRenderStream : public CPhyDma10Render {
 public:
  // `adapter` is the adapter's unknown (the USB device and its Settings).
  // `stereoAlternate` non-zero: the device has no surround outputs. Where
  // the row has stereo packet sizes the stream then takes stereo frames
  // only, in those packets, on that alternate setting: a multichannel
  // chip's stereo setting, so that the chip reads the frames it is sent
  // (its setting 1 takes eight channels), or a stereo chip's only one.
  CFamilyRenderStream(PUNKNOWN outer, PUNKNOWN adapter, const FamilyRenderLayout& layout, UCHAR stereoAlternate);

  STDMETHODIMP CheckFormat(PWAVEFORMATEX format, ULONG logicalStream, BOOLEAN propose) override;
  STDMETHODIMP ComputePacketSizes(PWAVEFORMATEX format) override;
  STDMETHODIMP ComputeLogicalStreamSizes(ULONG logicalStream, PWAVEFORMATEX format) override;
  STDMETHODIMP_(VOID) ChooseAlternateSetting() override;

  UCHAR SurroundToBack() const { return m_bSurroundToBack; }
  UCHAR StereoDevice() const { return m_bStereo; }

 protected:
  VOID CopyFramesToRing(ULONG position, const VOID* source, ULONG frames, ULONG bytes) override;

 private:
  const FamilyRenderLayout& m_Layout;
  UCHAR m_bStereo;
  UCHAR m_StereoAlternate;
  // "SendSurroundToBackIn6ChannelMode": the rear pair of a 4- or 6-channel
  // stream goes to the back speakers instead of the surround ones.
  UCHAR m_bSurroundToBack = 0;
};
