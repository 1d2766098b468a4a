// CFamilyARenderStream: family A's playback stream on streaming interface 1.
// The chip always takes eight 16-bit channels, so the stream's 2-, 4-, 6- or
// 8-channel frames are placed into the device's 16-byte frame as they are
// written; the ring, packets and positions count device frames.
#pragma once

#include "phydma10render.h"

class CFamilyARenderStream : public CPhyDma10Render {
 public:
  // `adapter` is the adapter's unknown (the USB device and its Settings).
  CFamilyARenderStream(PUNKNOWN outer, PUNKNOWN adapter, ULONG interfaceNumber);

  STDMETHODIMP CheckFormat(PWAVEFORMATEX format, ULONG logicalStream, BOOLEAN propose) override;
  STDMETHODIMP ComputePacketSizes(PWAVEFORMATEX format) override;
  STDMETHODIMP ComputeLogicalStreamSizes(ULONG logicalStream, PWAVEFORMATEX format) override;

  UCHAR SurroundToBack() const { return m_bSurroundToBack; }

 protected:
  VOID CopyFramesToRing(ULONG position, const VOID* source, ULONG frames, ULONG bytes) override;

 private:
  // "SendSurroundToBackIn6ChannelMode": the rear pair of a 4- or 6-channel
  // stream goes to the back speakers instead of the surround ones.
  UCHAR m_bSurroundToBack = 0;
};
