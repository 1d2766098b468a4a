// The format-dependent pieces of family A's render and capture streams, as
// functions the stream classes call: which formats the chip takes, the
// render sizes of its 16-byte eight-channel frame, the placement of 2-, 4-,
// 6- and 8-channel streams into that frame, and how the capture side sees
// the chip change its recording rate.
#pragma once

#include "ksmedia.h"
#include "portcls.h"
#include "usb.h"

inline constexpr ULONG kFamilyADeviceFrameBytes = 16;  // eight 16-bit channels
inline constexpr ULONG kFamilyADeviceChannels = 8;
// A capture URB whose packets average at least this many bytes was recorded at 48 kHz.
inline constexpr ULONG kFamilyA48kPacketBytes = 184;

// Device channels: 0 FL, 1 FR, 2 centre, 3 LFE, 4/5 surround, 6/7 back.

// 2, 4, 6 or 8 channels at 44100 or 48000 Hz, 16 bits: success. Otherwise,
// with `propose`, the format becomes 2 channels, 48000 Hz, 16 bits (tag
// kept) and the answer is success; else STATUS_UNSUCCESSFUL.
NTSTATUS FamilyACheckFormat(PWAVEFORMATEX format, BOOLEAN propose);

// One size set of an isochronous stream.
struct FamilyAStreamSizes {
  ULONG DeviceFrameBytes;
  ULONG BytesPerMs;    // of the stream's own format
  ULONG BytesPer10Ms;
  USHORT PacketBytes;  // on the wire: 16 bytes per frame
  USHORT UrbBytes;
  ULONG RingBytes;     // 70 ms of wire bytes
};

// Render ComputePacketSizes: 48 kHz gives 768, 7680 and 53760 wire bytes,
// 44.1 kHz 704, 7056 and 49392. A format without channels or bits, or one
// whose URB would not fit 16 bits, is refused with STATUS_INVALID_PARAMETER.
NTSTATUS FamilyARenderSizes(const WAVEFORMATEX& format, FamilyAStreamSizes* sizes);
// ComputeLogicalStreamSizes (logical streams 0 and 2): wire sizes from the rate alone.
NTSTATUS FamilyALogicalStreamSizes(const WAVEFORMATEX& format, FamilyAStreamSizes* sizes);

// Places `frames` stream frames of `channels` 16-bit samples into the ring
// of 16-byte device frames from `writePosition` on, across the ring's end.
// Stereo keeps what device channels 4 to 7 held; 4 and 6 channels put their
// rear pair on 4/5, or on 6/7 with `surroundToBack`; 8 channels are copied.
// Never more than the ring holds: of a longer write only the frames that
// the ring keeps are placed, where the whole write would have left them.
// Returns the frames placed (0 for another channel count, or a ring or
// position that is not whole device frames).
ULONG FamilyAPlaceRenderFrames(PUCHAR ring, ULONG ringBytes, ULONG writePosition, const VOID* source, ULONG frames,
                               ULONG channels, BOOLEAN surroundToBack);
// The same with the floating-point state saved around it where the
// placement may take vector registers (every channel count but stereo), as
// the render stream's WriteData runs it at DISPATCH_LEVEL.
ULONG FamilyAWriteRenderFrames(PUCHAR ring, ULONG ringBytes, ULONG writePosition, const VOID* source, ULONG frames,
                               ULONG channels, BOOLEAN surroundToBack);

// The rate a completed capture URB was recorded at, from the packets that
// arrived whole (success, length not 0), each counted up to `slotBytes`
// (the bytes a packet's slot holds). FALSE when no packet carried data.
BOOLEAN FamilyADetectCaptureRate(const USBD_ISO_PACKET_DESCRIPTOR* packets, ULONG count, ULONG slotBytes,
                                 PULONG rate);
// One URB's step of following the chip: a detected rate equal to the
// rate-change format's sets the confirmation counter to 2; otherwise the
// counter counts down, and when it reaches 0 the format takes the new rate
// (and byte rate), the counter is 2 again and the answer is TRUE: the
// stream must ask for the rate change. Two URBs in a row at a new rate are
// needed.
BOOLEAN FamilyAFollowCaptureRate(ULONG detectedRate, PWAVEFORMATEX rateChangeFormat, volatile LONG* confirmations);
