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

USHORT Sample(const UCHAR* frame, ULONG index) {
  return static_cast<USHORT>(frame[2 * index] | (frame[2 * index + 1] << 8));
}

VOID Put(PUCHAR frame, ULONG index, USHORT value) {
  frame[2 * index] = static_cast<UCHAR>(value);
  frame[2 * index + 1] = static_cast<UCHAR>(value >> 8);
}

// One stream frame into one device frame.
VOID PlaceFrame(PUCHAR device, const UCHAR* stream, ULONG channels, BOOLEAN surroundToBack) {
  if (channels == 8) {
    RtlCopyMemory(device, stream, kFamilyADeviceFrameBytes);
    return;
  }
  Put(device, 0, Sample(stream, 0));
  Put(device, 1, Sample(stream, 1));
  if (channels == 2) {
    Put(device, 2, 0);
    Put(device, 3, 0);
    return;  // 4 to 7 keep what the ring held
  }
  ULONG rear = 2;  // first rear sample of a 4-channel frame
  if (channels == 6) {
    Put(device, 2, Sample(stream, 2));
    Put(device, 3, Sample(stream, 3));
    rear = 4;
  } else {
    Put(device, 2, 0);
    Put(device, 3, 0);
  }
  const ULONG to = surroundToBack ? 6 : 4, other = surroundToBack ? 4 : 6;
  Put(device, to, Sample(stream, rear));
  Put(device, to + 1, Sample(stream, rear + 1));
  Put(device, other, 0);
  Put(device, other + 1, 0);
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
  for (ULONG i = 0; i < count; ++i) {
    PlaceFrame(ring + static_cast<SIZE_T>(at) * kFamilyADeviceFrameBytes, in, channels, surroundToBack);
    in += streamFrameBytes;
    if (++at == ringFrames) at = 0;
  }
  return count;
}

ULONG FamilyAWriteRenderFrames(PUCHAR ring, ULONG ringBytes, ULONG writePosition, const VOID* source, ULONG frames,
                               ULONG channels, BOOLEAN surroundToBack) {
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
