/*
 * Converts what a registered render stream has newly written to its ring into 16-bit stereo for a
 * reader. The read offset trails the stream's write position. While the synchronised flag is
 * clear, a read only moves the offset to the write position and fails; later reads deliver the
 * frames written since. The spin lock keeps registration and reads apart, while the change
 * callback is called without it.
 */
#include "formatbroker.h"

#include <cstring>

namespace {

constexpr USHORT kAc3SpdifTag = 0x92;

// The range is symmetric, so -32768 also comes out as -32767.
SHORT Clamp16(LONG value) {
  if (value > 32767) return 32767;
  if (value < -32767) return -32767;
  return static_cast<SHORT>(value);
}

// The upper 16 bits of a sample stored in `container` bytes (little endian);
// 8-bit samples are unsigned.
SHORT Upper16(const UCHAR* sample, ULONG container) {
  // 128 is the silent level: 128 gives 0, 255 gives 32512 and 0 gives -32768.
  if (container == 1) return static_cast<SHORT>((static_cast<LONG>(sample[0]) - 128) * 256);
  // The two highest bytes are taken and the rest is dropped without rounding: a 3-byte sample uses
  // bytes 1 and 2.
  return static_cast<SHORT>(static_cast<USHORT>(sample[container - 2] | (sample[container - 1] << 8)));
}

}  // namespace

CFormatBroker::CFormatBroker() {
  // A complete format from the start, so SetCallback can hand one out before any stream registers:
  // 2 channels of 2 bytes make 4 bytes a frame, times 48000 is 192000.
  m_RenderFormat.wFormatTag = WAVE_FORMAT_PCM;
  m_RenderFormat.nChannels = 2;
  m_RenderFormat.nSamplesPerSec = 48000;
  m_RenderFormat.wBitsPerSample = 16;
  m_RenderFormat.nBlockAlign = 4;
  m_RenderFormat.nAvgBytesPerSec = 192000;
  KeInitializeSpinLock(&m_Lock);
}

VOID CFormatBroker::NotifyChange() {
  if (!m_pCallback) return;
  m_bSynchronised = 0;
  // The callback gets a pointer to this local copy, which is valid only until it returns.
  const WAVEFORMATEX format = m_RenderFormat;
  m_pCallback(m_pCallbackContext, &format);
}

NTSTATUS CFormatBroker::RegisterRenderInfo(IRenderBufferInfo* renderInfo) {
  if (!renderInfo) return STATUS_INVALID_PARAMETER;
  BYTE* address = nullptr;
  ULONG bytes = 0;
  WAVEFORMATEX format = {};
  // Queried before the lock is taken and before any member changes, so a failure leaves the broker
  // as it was.
  const NTSTATUS status = renderInfo->GetBufferInfo(&address, &bytes, &format);
  if (!NT_SUCCESS(status)) return status;
  KIRQL irql;
  KeAcquireSpinLock(&m_Lock, &irql);
  if (m_pRenderInfo) {
    KeReleaseSpinLock(&m_Lock, irql);
    return STATUS_UNSUCCESSFUL;
  }
  m_pRenderInfo = renderInfo;
  m_pRing = address;
  m_RingBytes = address ? bytes : 0;
  m_ReadOffset = 0;
  // Only the record itself is taken; the gains stay as they are.
  std::memcpy(&m_RenderFormat, &format, sizeof(WAVEFORMATEX));
  m_RenderFormat.cbSize = 0;
  // Both sizes are derived again from channels, bits and rate instead of being taken from the
  // stream: 6 channels of 24 bits give 18 bytes a frame. Reads step through the ring by this
  // value.
  m_RenderFormat.nBlockAlign = static_cast<USHORT>(m_RenderFormat.nChannels * m_RenderFormat.wBitsPerSample / 8);
  m_RenderFormat.nAvgBytesPerSec = m_RenderFormat.nBlockAlign * m_RenderFormat.nSamplesPerSec;
  m_Channels = m_RenderFormat.nChannels;
  m_bSynchronised = 0;
  KeReleaseSpinLock(&m_Lock, irql);
  // The engine's handler takes the miniport's mutex: called outside the lock.
  if (m_Mode == 1) NotifyChange();
  return STATUS_SUCCESS;
}

NTSTATUS CFormatBroker::UnregisterRenderInfo() {
  KIRQL irql;
  KeAcquireSpinLock(&m_Lock, &irql);
  const BOOLEAN registered = m_pRenderInfo != nullptr;
  // Taking the lock waits for a read in progress to finish, and later reads fail until another
  // stream registers. m_RenderFormat keeps the last stream's format.
  m_pRenderInfo = nullptr;
  m_pRing = nullptr;
  m_RingBytes = 0;
  m_ReadOffset = 0;
  KeReleaseSpinLock(&m_Lock, irql);
  return registered ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

VOID CFormatBroker::SetMode(UCHAR mode) {
  if (mode == m_Mode) return;
  m_Mode = mode;
  if (m_pCallbackContext) NotifyChange();
}

VOID CFormatBroker::SetCallback(PFNFORMATBROKERCALLBACK callback, PVOID context, WAVEFORMATEX* format) {
  m_pCallback = callback;
  // The context goes with the callback, because SetMode looks at the context to decide whether to
  // notify.
  m_pCallbackContext = callback ? context : nullptr;
  m_bSynchronised = 0;
  if (callback && format) std::memcpy(format, &m_RenderFormat, sizeof(WAVEFORMATEX));
}

NTSTATUS CFormatBroker::ReadRenderOutput(PVOID destination, PULONG bytes, BOOLEAN mix) {
  if (!bytes) return STATUS_INVALID_PARAMETER;
  // An output frame is 4 bytes, so 1023 bytes ask for 255 frames. A null destination asks for
  // none, but the call can still synchronise.
  const ULONG wanted = destination ? *bytes / 4 : 0;
  *bytes = 0;
  KIRQL irql;
  KeAcquireSpinLock(&m_Lock, &irql);
  if (!m_pRenderInfo) {
    KeReleaseSpinLock(&m_Lock, irql);
    return STATUS_UNSUCCESSFUL;
  }
  ULONG write = 0;
  // Called with the spin lock held, so the render stream must neither block here nor call back
  // into the registration methods.
  NTSTATUS status = m_pRenderInfo->GetWritePosition(&write);
  const ULONG frameBytes = m_RenderFormat.nBlockAlign;
  // A position outside the ring, or a ring without whole frames, cannot be read.
  if (NT_SUCCESS(status) && (!m_pRing || frameBytes == 0 || m_RingBytes < frameBytes || write >= m_RingBytes)) {
    status = STATUS_UNSUCCESSFUL;
  }
  if (!NT_SUCCESS(status)) {
    // Forces the next good read to start at the current write position instead of an offset that
    // may be out of date.
    m_bSynchronised = 0;
    KeReleaseSpinLock(&m_Lock, irql);
    return status;
  }
  // Rounded down so that a partly written frame is not read: with 4-byte frames, 102 becomes 100.
  write -= write % frameBytes;
  if (!m_bSynchronised) {
    m_ReadOffset = write;
    m_bSynchronised = 1;
    KeReleaseSpinLock(&m_Lock, irql);
    return STATUS_UNSUCCESSFUL;
  }
  const ULONG usable = m_RingBytes - m_RingBytes % frameBytes;
  const ULONG channels = m_Channels ? m_Channels : 1;
  const ULONG container = frameBytes / channels ? frameBytes / channels : 1;
  const ULONG bits = m_RenderFormat.wBitsPerSample;
  const BOOLEAN ac3 = m_RenderFormat.wFormatTag == kAc3SpdifTag;
  SHORT* out = static_cast<SHORT*>(destination);
  ULONG produced = 0;
  // Stops at the caller's room or at the write position, whichever comes first; producing fewer
  // frames than asked, even none, is still success.
  while (produced < wanted && m_ReadOffset != write) {
    const UCHAR* frame = m_pRing + m_ReadOffset;
    SHORT* target = out + 2 * produced;
    if (ac3) {
      // Encoded data is not played as samples: it reads as silence, or leaves the destination
      // alone when mixing. Its frames are still consumed, so the offset keeps up.
      if (!mix) target[0] = target[1] = 0;
    } else {
      SHORT left, right;
      // Only the first two channels are used, and mono goes to both sides. The gains apply solely
      // in the last branch, where 4096 is unity: 1000 * 4096 >> 12 is 1000.
      if (bits > 16 || mix) {
        left = Upper16(frame, container);
        right = channels > 1 ? Upper16(frame + container, container) : left;
      } else if (channels == 2 && bits == 16) {
        std::memcpy(&left, frame, 2);
        std::memcpy(&right, frame + 2, 2);
      } else {
        const SHORT first = Upper16(frame, container);
        const SHORT second = channels > 1 ? Upper16(frame + container, container) : first;
        left = Clamp16((static_cast<LONG>(first) * m_Gain[0]) >> 12);
        right = Clamp16((static_cast<LONG>(second) * m_Gain[1]) >> 12);
      }
      if (mix) {
        // Summed as LONG before clamping: 30000 plus 10000 gives 32767 instead of wrapping.
        target[0] = Clamp16(static_cast<LONG>(target[0]) + left);
        target[1] = Clamp16(static_cast<LONG>(target[1]) + right);
      } else {
        target[0] = left;
        target[1] = right;
      }
    }
    ++produced;
    m_ReadOffset += frameBytes;
    if (m_ReadOffset >= usable) m_ReadOffset = 0;
  }
  KeReleaseSpinLock(&m_Lock, irql);
  *bytes = produced * 4;
  return STATUS_SUCCESS;
}
