// CFamilyACaptureStream: family A's recording stream on streaming interface
// 2 (stereo, 16 bits). The chip may change its recording rate between
// 44.1 and 48 kHz by itself; the data step sees it in the packet lengths
// and has the stream follow once two URBs in a row agree.
#pragma once

#include "phydma10capture.h"

class CFamilyACaptureStream : public CPhyDma10Capture {
 public:
  CFamilyACaptureStream(PUNKNOWN outer, PUNKNOWN adapter, ULONG interfaceNumber);

  STDMETHODIMP CheckFormat(PWAVEFORMATEX format, ULONG logicalStream, BOOLEAN propose) override;
  // Packets of up to 200 bytes, 2000 per URB, a ring of 12000: room for
  // stereo at either rate, whatever the chip switches to.
  STDMETHODIMP ComputePacketSizes(PWAVEFORMATEX format) override;
  STDMETHODIMP ProcessCapturedData(IsoIrpRecord* record) override;
};
