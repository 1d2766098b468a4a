// FamilyStreamGroup: the isochronous stream objects and virtual DMA channels
// a device family owns (channel 0 PCM render, 1 capture, 2 the render
// endpoint's second stream), and the operations the families share on them.
#pragma once

#include "virtualdma.h"

struct FamilyStreamGroup {
  IIsoStream* m_pRenderStream;
  IIsoStream* m_pCaptureStream;
  IVirtualDmaStream* m_pChannel[kDmaChannelCount];

  // A wave stream's request: channel 1 for capture, else 2 for the second
  // stream, else 0; a channel the device does not have is refused. The
  // channel checks and takes the format and admits one user. Pairs from 1
  // up to `pairCount` share channels 0 and 1 with pair 0 (one user at a
  // time), a render channel with 30 ms of silence ahead of its data, as
  // their streams only replace what the device consumed.
  NTSTATUS OpenChannel(DmaChannelRequest* request, IVirtualDmaStream** channel, ULONG pairCount = 1) const;
  // The device power state to both streams, each when present.
  NTSTATUS Notify(DEVICE_POWER_STATE state) const;
  // Channels 0 to 2, then the render and the capture stream; all cleared.
  VOID Release();
};
