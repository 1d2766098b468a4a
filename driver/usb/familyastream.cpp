#include "familyastream.h"

#include "kernelhelpers.h"

namespace {

constexpr ULONG kProposedRate = 48000;
// Seven URBs, the whole allocation. The writer's overrun check measures
// against the send position, behind which three URBs are still in flight;
// the drift step that slows a fast writer fires once more than three URBs
// are filled. With six URBs in the ring those two points coincide, and a
// device clock slower than the host's let the writer overwrite URBs before
// they were sent; the seventh URB keeps a URB of room between them.
constexpr ULONG kRingUrbs = 7;

BOOLEAN IsChipFormat(const WAVEFORMATEX& f) {
  const BOOLEAN channels = f.nChannels == 2 || f.nChannels == 4 || f.nChannels == 6 || f.nChannels == 8;
  const BOOLEAN rate = f.nSamplesPerSec == 44100 || f.nSamplesPerSec == 48000;
  return channels && rate && f.wBitsPerSample == 16;
}

// A run of stream frames into consecutive device frames, with the channel
// count fixed so each frame is a few whole-word moves. Samples keep their
// byte order: the device frame is the stream's little-endian words placed.
template <ULONG Channels>
VOID PlaceRun(PUCHAR device, const UCHAR* stream, ULONG count, BOOLEAN surroundToBack) {
  constexpr ULONG kStreamBytes = Channels * 2;
  const ULONG to = surroundToBack ? 12 : 8, other = surroundToBack ? 8 : 12;
  const ULONG zero = 0;
  ULONG i = 0;
  if constexpr (Channels == 2) {
    // Sixteen frames a step, each frame's word widened by a silent centre/LFE
    // pair into the first half of its device frame. Whole-word integer moves
    // only: stereo, the common write, then needs no floating-point state.
    auto one = [&](ULONG k) {
      ULONG pair;
      RtlCopyMemory(&pair, stream + k * kStreamBytes, 4);
      const ULONGLONG front = pair;
      RtlCopyMemory(device + k * kFamilyADeviceFrameBytes, &front, 8);
    };
    for (ULONG steps = count / 16; steps != 0; --steps) {
      one(0), one(1), one(2), one(3), one(4), one(5), one(6), one(7);
      one(8), one(9), one(10), one(11), one(12), one(13), one(14), one(15);
      device += 16 * kFamilyADeviceFrameBytes;
      stream += 16 * kStreamBytes;
      // Opaque steps keep the compiler from turning the loop into vector
      // shuffles of its own.
      __asm__("" : "+r"(device), "+r"(stream));
    }
    i = count & ~15u;
  }
  for (; i < count; ++i, device += kFamilyADeviceFrameBytes, stream += kStreamBytes) {
    if constexpr (Channels == 8) {
      RtlCopyMemory(device, stream, kFamilyADeviceFrameBytes);
    } else if constexpr (Channels == 2) {
      // Front pair, centre and LFE silent; 4 to 7 keep what the ring held.
      ULONGLONG front = 0;
      RtlCopyMemory(&front, stream, 4);
      RtlCopyMemory(device, &front, 8);
    } else {
      // The front pair and, with six channels, centre and LFE; then the rear
      // pair on its speakers and the other pair silent.
      ULONGLONG front = 0;
      RtlCopyMemory(&front, stream, Channels == 6 ? 8 : 4);
      RtlCopyMemory(device, &front, 8);
      RtlCopyMemory(device + to, stream + (Channels == 6 ? 8 : 4), 4);
      RtlCopyMemory(device + other, &zero, 4);
    }
  }
}

VOID PlaceFrames(PUCHAR device, const UCHAR* stream, ULONG count, ULONG channels, BOOLEAN surroundToBack) {
  switch (channels) {
    case 2: return PlaceRun<2>(device, stream, count, surroundToBack);
    case 4: return PlaceRun<4>(device, stream, count, surroundToBack);
    case 6: return PlaceRun<6>(device, stream, count, surroundToBack);
    default: return PlaceRun<8>(device, stream, count, surroundToBack);
  }
}

}  // namespace

NTSTATUS FamilyACheckFormat(PWAVEFORMATEX format, BOOLEAN propose) {
  if (!format) return STATUS_INVALID_PARAMETER;
  if (IsChipFormat(*format)) return STATUS_SUCCESS;
  if (!propose) return STATUS_UNSUCCESSFUL;
  format->nChannels = 2;
  format->nSamplesPerSec = kProposedRate;
  format->wBitsPerSample = 16;
  format->nBlockAlign = 4;
  format->nAvgBytesPerSec = kProposedRate * 4;
  format->cbSize = 0;
  return STATUS_SUCCESS;
}

namespace {

// The size set of a stream of `f` whose device packets and URBs carry
// `packet` and `urb` bytes; refused when a field would not hold its value.
NTSTATUS FillSizes(const WAVEFORMATEX& f, ULONGLONG packet, ULONGLONG urb, FamilyAStreamSizes* sizes) {
  const ULONGLONG c = f.nChannels, r = f.nSamplesPerSec, n = f.wBitsPerSample;
  const ULONGLONG perMs = c * ((r / 1000) * n / 8);
  const ULONGLONG per10Ms = c * ((r / 100) * n / 8);
  if (urb > 0xFFFF || perMs > 0xFFFFFFFF || per10Ms > 0xFFFFFFFF) return STATUS_INVALID_PARAMETER;
  sizes->DeviceFrameBytes = kFamilyADeviceFrameBytes;
  sizes->BytesPerMs = static_cast<ULONG>(perMs);
  sizes->BytesPer10Ms = static_cast<ULONG>(per10Ms);
  sizes->PacketBytes = static_cast<USHORT>(packet);
  sizes->UrbBytes = static_cast<USHORT>(urb);
  sizes->RingBytes = kRingUrbs * sizes->UrbBytes;
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS FamilyARenderSizes(const WAVEFORMATEX& f, FamilyAStreamSizes* sizes) {
  if (!sizes || f.nChannels == 0 || f.wBitsPerSample == 0) return STATUS_INVALID_PARAMETER;
  const ULONGLONG c = f.nChannels, r = f.nSamplesPerSec, n = f.wBitsPerSample;
  // Integer division in this order: 44.1 kHz keeps its odd tenth in the URB.
  const ULONGLONG perMs = c * ((r / 1000) * n / 8);
  const ULONGLONG per10Ms = c * ((r / 100) * n / 8);
  return FillSizes(f, (perMs / c) * 8, (per10Ms / c) * 8, sizes);
}

NTSTATUS FamilyALogicalStreamSizes(const WAVEFORMATEX& f, FamilyAStreamSizes* sizes) {
  if (!sizes || f.nChannels == 0 || f.wBitsPerSample == 0) return STATUS_INVALID_PARAMETER;
  const ULONGLONG r = f.nSamplesPerSec;
  return FillSizes(f, (r / 1000) * kFamilyADeviceFrameBytes, (r / 100) * kFamilyADeviceFrameBytes, sizes);
}

ULONG FamilyAPlaceRenderFrames(PUCHAR ring, ULONG ringBytes, ULONG writePosition, const VOID* source, ULONG frames,
                               ULONG channels, BOOLEAN surroundToBack) {
  if (!ring || !source || (channels != 2 && channels != 4 && channels != 6 && channels != 8)) return 0;
  if (ringBytes < kFamilyADeviceFrameBytes || ringBytes % kFamilyADeviceFrameBytes ||
      writePosition >= ringBytes || writePosition % kFamilyADeviceFrameBytes)
    return 0;
  const ULONG ringFrames = ringBytes / kFamilyADeviceFrameBytes;
  const ULONG streamFrameBytes = channels * 2;
  // Frames a longer write would overwrite again are skipped, not copied twice.
  const ULONG skip = frames > ringFrames ? frames - ringFrames : 0;
  const UCHAR* in = static_cast<const UCHAR*>(source) + static_cast<SIZE_T>(skip) * streamFrameBytes;
  ULONG at = static_cast<ULONG>((writePosition / kFamilyADeviceFrameBytes + static_cast<ULONGLONG>(skip)) % ringFrames);
  const ULONG count = frames - skip;
  // Up to the ring's end, then the rest from its base.
  const ULONG first = count < ringFrames - at ? count : ringFrames - at;
  PlaceFrames(ring + static_cast<SIZE_T>(at) * kFamilyADeviceFrameBytes, in, first, channels, surroundToBack);
  if (count > first) {
    PlaceFrames(ring, in + static_cast<SIZE_T>(first) * streamFrameBytes, count - first, channels, surroundToBack);
  }
  return count;
}

ULONG FamilyAWriteRenderFrames(PUCHAR ring, ULONG ringBytes, ULONG writePosition, const VOID* source, ULONG frames,
                               ULONG channels, BOOLEAN surroundToBack) {
  // Stereo is placed with integer moves alone; the wider frames' copies may
  // take vector registers, which DISPATCH_LEVEL code only uses saved.
  if (channels == 2) {
    return FamilyAPlaceRenderFrames(ring, ringBytes, writePosition, source, frames, channels, surroundToBack);
  }
  FpuContextArea area;
  const BOOLEAN saved = NT_SUCCESS(SaveFpuStateChecked(&area));
  ULONG placed = FamilyAPlaceRenderFrames(ring, ringBytes, writePosition, source, frames, channels, surroundToBack);
  if (saved) RestoreFpuStateChecked(&area);
  return placed;
}

BOOLEAN FamilyADetectCaptureRate(const USBD_ISO_PACKET_DESCRIPTOR* packets, ULONG count, ULONG slotBytes,
                                 PULONG rate) {
  if (!packets || !rate) return FALSE;
  ULONGLONG bytes = 0;
  ULONG carrying = 0;
  for (ULONG i = 0; i < count; ++i) {
    if (packets[i].Status != USBD_STATUS_SUCCESS || packets[i].Length == 0) continue;
    bytes += packets[i].Length < slotBytes ? packets[i].Length : slotBytes;
    ++carrying;
  }
  if (!carrying) return FALSE;
  *rate = bytes / carrying >= kFamilyA48kPacketBytes ? 48000 : 44100;
  return TRUE;
}

BOOLEAN FamilyAFollowCaptureRate(ULONG detectedRate, PWAVEFORMATEX format, volatile LONG* confirmations) {
  if (!format || !confirmations) return FALSE;
  if (format->nSamplesPerSec == detectedRate) {
    InterlockedExchange(confirmations, 2);
    return FALSE;
  }
  if (InterlockedDecrement(confirmations) != 0) return FALSE;
  format->nSamplesPerSec = detectedRate;
  format->nAvgBytesPerSec = detectedRate == 48000 ? 192000 : 176400;
  InterlockedExchange(confirmations, 2);
  return TRUE;
}
