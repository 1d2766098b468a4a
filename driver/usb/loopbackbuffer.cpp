#include "loopbackbuffer.h"

namespace {

// Samples are handled left-justified in 32 bits whatever their width, so the
// Q12 mix saturates and rounds exactly as it does on 16-bit samples.
LONG LoadSample(const UCHAR* p, ULONG sampleBytes) {
  switch (sampleBytes) {
    case 1:
      return static_cast<LONG>(static_cast<ULONG>(p[0] ^ 0x80) << 24);
    case 2:
      return static_cast<LONG>((static_cast<ULONG>(p[0]) << 16) | (static_cast<ULONG>(p[1]) << 24));
    case 3:
      return static_cast<LONG>((static_cast<ULONG>(p[0]) << 8) | (static_cast<ULONG>(p[1]) << 16) |
                               (static_cast<ULONG>(p[2]) << 24));
    default:
      return static_cast<LONG>(static_cast<ULONG>(p[0]) | (static_cast<ULONG>(p[1]) << 8) |
                               (static_cast<ULONG>(p[2]) << 16) | (static_cast<ULONG>(p[3]) << 24));
  }
}

VOID StoreSample(UCHAR* p, ULONG sampleBytes, LONG value) {
  ULONG v = static_cast<ULONG>(value);
  switch (sampleBytes) {
    case 1:
      p[0] = static_cast<UCHAR>((v >> 24) ^ 0x80);
      break;
    case 2:
      p[0] = static_cast<UCHAR>(v >> 16);
      p[1] = static_cast<UCHAR>(v >> 24);
      break;
    case 3:
      p[0] = static_cast<UCHAR>(v >> 8);
      p[1] = static_cast<UCHAR>(v >> 16);
      p[2] = static_cast<UCHAR>(v >> 24);
      break;
    default:
      p[0] = static_cast<UCHAR>(v);
      p[1] = static_cast<UCHAR>(v >> 8);
      p[2] = static_cast<UCHAR>(v >> 16);
      p[3] = static_cast<UCHAR>(v >> 24);
      break;
  }
}

LONG MixQ12(LONG destination, LONG source, SHORT gain) {
  LONGLONG sum = static_cast<LONGLONG>(destination) + ((static_cast<LONGLONG>(gain) * source) >> 12);
  if (sum > 0x7FFFFFFFLL) return 0x7FFFFFFF;
  if (sum < -0x80000000LL) return static_cast<LONG>(-0x7FFFFFFF - 1);
  return static_cast<LONG>(sum);
}

// Bytes per sample of a format whose samples are whole bytes, else 0.
ULONG SampleBytesOf(const WAVEFORMATEX& format) {
  if (format.nChannels == 0 || format.wBitsPerSample % 8 != 0) return 0;
  ULONG bytes = format.wBitsPerSample / 8u;
  return bytes >= 1 && bytes <= 4 ? bytes : 0;
}

}  // namespace

CLoopbackBuffer::CLoopbackBuffer(PUNKNOWN outerUnknown) : CUnknown(outerUnknown) { KeInitializeSpinLock(&m_Lock); }

CLoopbackBuffer::~CLoopbackBuffer() {
  if (m_pRing) ExFreePool(m_pRing);
}

STDMETHODIMP CLoopbackBuffer::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  using Row = InterfaceRow<CLoopbackBuffer>;
  static constexpr Row kServed[] = {
      {IID_IUnknown, Row::FaceOf<ILoopbackWriter>},
      {IID_ILoopbackWriter, Row::FaceOf<ILoopbackWriter>},
      {IID_ILoopbackReader, Row::FaceOf<ILoopbackReader>},
  };
  return AnswerFromTable(this, iid, object, kServed, kPortClsQueryCodes);
}

NTSTATUS CreateLoopbackBuffer(PUNKNOWN outer, PUNKNOWN* inner) {
  if (!inner) return STATUS_INVALID_PARAMETER;
  *inner = nullptr;
  auto* buffer = new (NonPagedPool, kLoopbackTag) CLoopbackBuffer(outer);
  if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
  *inner = buffer->NonDelegatingUnknown();
  (*inner)->AddRef();
  return STATUS_SUCCESS;
}

// --- Writer ------------------------------------------------------------------------------

STDMETHODIMP CLoopbackBuffer::Init(ULONG bytesPer10Ms) {
  KeInitializeSpinLock(&m_Lock);
  if (bytesPer10Ms == 0 || bytesPer10Ms > 0xFFFFFFFFu / 6) return STATUS_INVALID_PARAMETER;
  ULONG bytes = 6 * bytesPer10Ms;
  PUCHAR ring = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, bytes, kLoopbackTag));
  if (!ring) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(ring, bytes);
  KIRQL oldIrql;
  KeAcquireSpinLock(&m_Lock, &oldIrql);
  PUCHAR old = m_pRing;
  m_pRing = ring;
  m_AllocatedBytes = bytes;
  m_FrameBytes = 0;  // a format is needed again: the old one was sized for the old ring
  m_bHasData = 0;
  m_bReaderLocked = 0;
  KeReleaseSpinLock(&m_Lock, oldIrql);
  if (old) ExFreePool(old);
  return STATUS_SUCCESS;
}

STDMETHODIMP CLoopbackBuffer::SetWriterFormat(WAVEFORMATEX format) {
  ULONG sampleBytes = SampleBytesOf(format);
  ULONG frameBytes = sampleBytes * format.nChannels;
  ULONG perMs = format.nSamplesPerSec / 1000;
  ULONG per10Ms = format.nSamplesPerSec / 100;
  ULONG ringFrames = frameBytes ? m_AllocatedBytes / frameBytes : 0;
  BOOLEAN usable = m_pRing && frameBytes && perMs && ringFrames >= 6ull * per10Ms;
  KIRQL oldIrql;
  KeAcquireSpinLock(&m_Lock, &oldIrql);
  m_WriterFormat = format;
  m_bHasData = 0;
  m_OriginFrame = 0;
  m_FilledMs = 0;
  m_FrameBytes = usable ? frameBytes : 0;
  m_SampleBytes = sampleBytes;
  m_FramesPerMs = perMs;
  m_FramesPer10Ms = per10Ms;
  m_RingFrames = usable ? ringFrames : 0;
  m_RingLength = kRingLengthMs;
  KeReleaseSpinLock(&m_Lock, oldIrql);
  return usable ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

STDMETHODIMP CLoopbackBuffer::ResetWriter() {
  KIRQL oldIrql;
  KeAcquireSpinLock(&m_Lock, &oldIrql);
  m_bHasData = 0;
  m_bReaderLocked = 0;
  m_OriginFrame = 0;
  m_FilledMs = 0;
  KeReleaseSpinLock(&m_Lock, oldIrql);
  return STATUS_SUCCESS;
}

// The sender's URB: packets 0 to 8 carry a millisecond's whole frames, packet
// 9 the rest of the 10 ms.
ULONG CLoopbackBuffer::FramesOfPacket(ULONG packet) const {
  return packet < 9 ? m_FramesPerMs : m_FramesPer10Ms - 9 * m_FramesPerMs;
}

ULONGLONG CLoopbackBuffer::FramesOfSpan(ULONG packet, ULONG count) const {
  // Offsets from the start of a URB: L(j) = (j / 10) per-10-ms + (j % 10) per-ms.
  auto offset = [this](ULONGLONG j) { return (j / 10) * m_FramesPer10Ms + (j % 10) * m_FramesPerMs; };
  return offset(static_cast<ULONGLONG>(packet) + count) - offset(packet);
}

ULONG CLoopbackBuffer::MsInFrames(ULONG frames) const {
  ULONG urbs = frames / m_FramesPer10Ms;
  ULONG rest = (frames % m_FramesPer10Ms) / m_FramesPerMs;
  return urbs * 10 + (rest < 9 ? rest : 9);
}

VOID CLoopbackBuffer::CopyIntoRing(ULONGLONG index, const UCHAR* data, ULONGLONG frames) {
  ULONG at = static_cast<ULONG>(index % m_RingFrames);
  ULONG first = static_cast<ULONG>(frames < m_RingFrames - at ? frames : m_RingFrames - at);
  RtlCopyMemory(m_pRing + static_cast<SIZE_T>(at) * m_FrameBytes, data, static_cast<SIZE_T>(first) * m_FrameBytes);
  if (frames > first) {
    RtlCopyMemory(m_pRing, data + static_cast<SIZE_T>(first) * m_FrameBytes,
                  static_cast<SIZE_T>(frames - first) * m_FrameBytes);
  }
}

VOID CLoopbackBuffer::ZeroRing(ULONGLONG index, ULONGLONG frames) {
  if (frames > m_RingFrames) frames = m_RingFrames;
  ULONG at = static_cast<ULONG>(index % m_RingFrames);
  ULONG first = static_cast<ULONG>(frames < m_RingFrames - at ? frames : m_RingFrames - at);
  RtlZeroMemory(m_pRing + static_cast<SIZE_T>(at) * m_FrameBytes, static_cast<SIZE_T>(first) * m_FrameBytes);
  if (frames > first) RtlZeroMemory(m_pRing, static_cast<SIZE_T>(frames - first) * m_FrameBytes);
}

// A new timeline: the reader must find its place in it again.
VOID CLoopbackBuffer::Anchor(ULONGLONG frame) {
  m_OriginFrame = frame;
  m_FilledMs = 0;
  m_HeadPacket = 0;
  m_bHasData = 1;
  m_bReaderLocked = 0;
  m_CertainEndFrame = frame;
  Slot(frame) = MsEntry{m_HeadIndex, 0};
}

// Every write starts at the start of a URB the sender made (its packet 0)
// and covers the milliseconds [f, f + m). Only the first URB's frame is
// known for certain (it has completed): the URBs behind it are still in
// flight and taken to follow without a gap, which a late resubmission proves
// wrong. So each write replaces what the ring holds from f on and ends the
// held window at its own end, and the next completed URB's write tells
// where the certain part really goes on: what was taken to lie between is
// silence, as is every millisecond between the newest held one and f. A
// write that continues the last one exactly (the second piece of a URB run
// split at the sender's ring end) carries no new certainty. The window keeps
// the newest 60 ms in steps of 10.
STDMETHODIMP CLoopbackBuffer::Write(ULONGLONG startFrame, ULONG bytes, PVOID data) {
  if (!data) return STATUS_SUCCESS;
  KeAcquireSpinLockAtDpcLevel(&m_Lock);
  if (!m_FrameBytes) {
    KeReleaseSpinLockFromDpcLevel(&m_Lock);
    return STATUS_SUCCESS;
  }
  const UCHAR* source = static_cast<const UCHAR*>(data);
  ULONG m = MsInFrames(bytes / m_FrameBytes);
  if (m > static_cast<ULONG>(m_RingLength)) {
    // Only the newest URBs fit.
    ULONG drop = (m - m_RingLength + 9) / 10 * 10;
    source += FramesOfSpan(0, drop) * m_FrameBytes;
    startFrame += drop;
    m -= drop;
  }
  if (m == 0) {
    KeReleaseSpinLockFromDpcLevel(&m_Lock);
    return STATUS_SUCCESS;
  }
  if (!m_bHasData) Anchor(startFrame);
  // Frame numbers are compared in 32 bits, as the bus counts them.
  LONG r = static_cast<LONG>(static_cast<ULONG>(startFrame - m_OriginFrame));
  if (r < 0) {
    // Older than the window: the sender started over.
    Anchor(startFrame);
    r = 0;
  }
  LONG held = m_FilledMs;
  LONG certain = static_cast<LONG>(static_cast<ULONG>(m_CertainEndFrame - m_OriginFrame));
  BOOLEAN continuation = r == held && r != certain;
  if (!continuation && r > certain && certain < held) {
    LONG from = certain > 0 ? certain : 0;
    ULONGLONG start = Slot(m_OriginFrame + static_cast<ULONG>(from)).Index;
    ULONGLONG stop = r < held ? Slot(m_OriginFrame + static_cast<ULONG>(r)).Index : m_HeadIndex;
    ZeroRing(start, stop - start);
  }
  if (!continuation) m_CertainEndFrame = startFrame + (m < 10 ? m : 10);
  LONG end = r + static_cast<LONG>(m);
  LONG slide = end > m_RingLength ? (end - m_RingLength + kSlideMs - 1) / kSlideMs * kSlideMs : 0;

  if (r > held) {
    // A gap: the milliseconds that slide out at once are only counted.
    LONG skipped = (r < slide ? r : slide) - held;
    if (skipped > 0) {
      m_HeadIndex += FramesOfSpan(m_HeadPacket, static_cast<ULONG>(skipped));
      m_HeadPacket = static_cast<UCHAR>((m_HeadPacket + skipped) % 10);
      held += skipped;
    }
    for (; held < r; ++held) {
      ULONG frames = FramesOfPacket(m_HeadPacket);
      Slot(m_OriginFrame + static_cast<ULONG>(held)) = MsEntry{m_HeadIndex, m_HeadPacket};
      ZeroRing(m_HeadIndex, frames);
      m_HeadIndex += frames;
      m_HeadPacket = static_cast<UCHAR>((m_HeadPacket + 1) % 10);
    }
  } else if (r < held) {
    const MsEntry& entry = Slot(m_OriginFrame + static_cast<ULONG>(r));
    m_HeadIndex = entry.Index;
    m_HeadPacket = entry.Packet;
  }
  m_OriginFrame += static_cast<ULONG>(slide);
  r -= slide;

  for (ULONG j = 0; j < m; ++j) {
    Slot(m_OriginFrame + static_cast<ULONG>(r + static_cast<LONG>(j))) =
        MsEntry{m_HeadIndex + FramesOfSpan(0, j), static_cast<UCHAR>(j % 10)};
  }
  ULONGLONG frames = FramesOfSpan(0, m);
  ULONGLONG newHead = m_HeadIndex + frames;
  // Milliseconds of mixed packet layouts may not fit 60 ms into the ring:
  // the window then gives up its oldest 10 ms more.
  while (newHead - Slot(m_OriginFrame).Index > m_RingFrames) {
    m_OriginFrame += kSlideMs;
    r -= kSlideMs;
  }
  CopyIntoRing(m_HeadIndex, source, frames);
  m_HeadIndex = newHead;
  m_HeadPacket = static_cast<UCHAR>(m % 10);
  m_FilledMs = r + static_cast<LONG>(m);
  if (static_cast<LONG>(static_cast<ULONG>(m_CertainEndFrame - m_OriginFrame)) > m_FilledMs) {
    m_CertainEndFrame = m_OriginFrame + static_cast<ULONG>(m_FilledMs);
  }
  KeReleaseSpinLockFromDpcLevel(&m_Lock);
  return STATUS_SUCCESS;
}

// --- Reader ------------------------------------------------------------------------------

STDMETHODIMP CLoopbackBuffer::SetReaderFormat(WAVEFORMATEX format) {
  ULONG sampleBytes = SampleBytesOf(format);
  KIRQL oldIrql;
  KeAcquireSpinLock(&m_Lock, &oldIrql);
  m_ReaderFormat = format;
  m_ReaderSampleBytes = sampleBytes;
  m_ReaderFrameBytes = sampleBytes * format.nChannels;
  m_bReaderLocked = 0;
  m_ReadIndex = 0;
  KeReleaseSpinLock(&m_Lock, oldIrql);
  return STATUS_SUCCESS;
}

STDMETHODIMP CLoopbackBuffer::ResetReader() {
  KIRQL oldIrql;
  KeAcquireSpinLock(&m_Lock, &oldIrql);
  m_bReaderLocked = 0;
  m_ReadIndex = 0;
  KeReleaseSpinLock(&m_Lock, oldIrql);
  return STATUS_SUCCESS;
}

VOID CLoopbackBuffer::ReadWithoutData(ULONG mode, ULONG bytes, PUCHAR destination) {
  if (mode == LoopbackReadMix) return;
  if (mode == LoopbackReadCopy) {
    RtlZeroMemory(destination, bytes);
    return;
  }
  if (!m_ReaderFrameBytes) return;
  for (ULONG at = 0; at + m_ReaderFrameBytes <= bytes; at += m_ReaderFrameBytes) {
    RtlZeroMemory(destination + at, m_ReaderSampleBytes);
  }
}

// A read for a frame the ring holds starts exactly where that frame's
// millisecond starts, so the capture side never slips against the render
// timeline: not at 44.1 kHz, where the two ends may split 10 ms into 44- and
// 45-frame packets differently, not after a frame gap, and not when the two
// rates differ. A locked reader asked for a frame the ring does not hold
// goes on from where its last read ended; frames outside the writer's window
// (overwritten, or not written yet) read as silence.
STDMETHODIMP CLoopbackBuffer::Read(ULONGLONG frame, ULONG mode, ULONG bytes, PVOID destination, PSHORT leftGain,
                                   PSHORT rightGain) {
  if (!destination) return STATUS_SUCCESS;
  PUCHAR out = static_cast<PUCHAR>(destination);
  KeAcquireSpinLockAtDpcLevel(&m_Lock);
  if (!m_bHasData || !m_FrameBytes) {
    ReadWithoutData(mode, bytes, out);
    KeReleaseSpinLockFromDpcLevel(&m_Lock);
    return STATUS_SUCCESS;
  }
  LONG d = static_cast<LONG>(static_cast<ULONG>(frame - m_OriginFrame));
  if (m_ReaderFrameBytes && d > 0 && d < m_FilledMs) {
    m_bReaderLocked = 1;
    m_ReadIndex = Slot(frame).Index;
  }
  if (!m_bReaderLocked) {
    KeReleaseSpinLockFromDpcLevel(&m_Lock);
    return STATUS_SUCCESS;
  }
  ULONGLONG origin = Slot(m_OriginFrame).Index;
  ULONG frames = bytes / m_ReaderFrameBytes;
  BOOLEAN readerStereo = m_ReaderFormat.nChannels > 1;
  BOOLEAN writerStereo = m_WriterFormat.nChannels > 1;
  for (ULONG i = 0; i < frames; ++i) {
    ULONGLONG index = m_ReadIndex + i;
    LONG first = 0, second = 0;
    if (index >= origin && index < m_HeadIndex) {
      const UCHAR* source = m_pRing + static_cast<SIZE_T>(index % m_RingFrames) * m_FrameBytes;
      first = LoadSample(source, m_SampleBytes);
      second = writerStereo ? LoadSample(source + m_SampleBytes, m_SampleBytes) : first;
    }
    PUCHAR left = out + static_cast<SIZE_T>(i) * m_ReaderFrameBytes;
    PUCHAR right = readerStereo ? left + m_ReaderSampleBytes : nullptr;
    if (mode == LoopbackReadMix) {
      if (leftGain) StoreSample(left, m_ReaderSampleBytes, MixQ12(LoadSample(left, m_ReaderSampleBytes), first, *leftGain));
      if (right && rightGain) {
        StoreSample(right, m_ReaderSampleBytes, MixQ12(LoadSample(right, m_ReaderSampleBytes), second, *rightGain));
      }
    } else if (mode == LoopbackReadCopy) {
      StoreSample(left, m_ReaderSampleBytes, first);
      if (right) StoreSample(right, m_ReaderSampleBytes, second);
    } else {
      StoreSample(left, m_ReaderSampleBytes, second);
    }
  }
  m_ReadIndex += frames;
  KeReleaseSpinLockFromDpcLevel(&m_Lock);
  return STATUS_SUCCESS;
}
