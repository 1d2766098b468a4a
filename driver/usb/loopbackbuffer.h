// CLoopbackBuffer: the last 60 ms of what the render endpoint sent, indexed
// by USB frame number, for a capture stream of the same device to mix in or
// put in place of what it recorded. Aggregated under the render stream.
#pragma once

#include "loopback.h"
#include "stdunk.h"

inline constexpr ULONG kLoopbackTag = MakeTag("WAVC");

// ILoopbackWriter and ILoopbackReader both have SetFormat and Reset slots
// with different contracts; these layers give each its own name.
struct ILoopbackWriterBase : ILoopbackWriter {
  STDMETHODIMP SetFormat(WAVEFORMATEX format) override { return SetWriterFormat(format); }
  STDMETHODIMP Reset() override { return ResetWriter(); }
  STDMETHODIMP ResetAgain() override { return ResetWriter(); }
  STDMETHOD(SetWriterFormat)(WAVEFORMATEX format) PURE;
  STDMETHOD(ResetWriter)() PURE;
};
struct ILoopbackReaderBase : ILoopbackReader {
  STDMETHODIMP SetFormat(WAVEFORMATEX format) override { return SetReaderFormat(format); }
  STDMETHODIMP Reset() override { return ResetReader(); }
  STDMETHODIMP ResetAgain() override { return ResetReader(); }
  STDMETHOD(SetReaderFormat)(WAVEFORMATEX format) PURE;
  STDMETHOD(ResetReader)() PURE;
};

class CLoopbackBuffer : public ILoopbackWriterBase, public ILoopbackReaderBase, public CUnknown {
 public:
  DECLARE_STD_UNKNOWN();
  explicit CLoopbackBuffer(PUNKNOWN outerUnknown);
  ~CLoopbackBuffer() override;

  // ILoopbackWriter
  STDMETHODIMP Init(ULONG bytesPer10Ms) override;
  // STATUS_INVALID_PARAMETER for a format whose 60 ms the ring cannot hold,
  // or whose frames are not whole bytes; such a writer keeps nothing.
  STDMETHODIMP SetWriterFormat(WAVEFORMATEX format) override;
  STDMETHODIMP ResetWriter() override;
  STDMETHODIMP Write(ULONGLONG startFrame, ULONG bytes, PVOID data) override;

  // ILoopbackReader
  STDMETHODIMP SetReaderFormat(WAVEFORMATEX format) override;
  STDMETHODIMP ResetReader() override;
  STDMETHODIMP Read(ULONGLONG frame, ULONG mode, ULONG bytes, PVOID destination, PSHORT leftGain,
                    PSHORT rightGain) override;

  static constexpr LONG kRingLengthMs = 60;
  static constexpr LONG kSlideMs = 10;

 private:
  // Where a millisecond that the ring holds begins: the stream frame index
  // (frames written since the buffer was made, silence of gaps included) and
  // its packet within the sender's URB. A table rather than arithmetic: at
  // 44.1 kHz a millisecond is not a whole number of frames (nine packets of
  // 44 and one of 45), and after a frame gap a URB no longer starts at a
  // multiple of 10 ms from the origin.
  struct MsEntry {
    ULONGLONG Index;
    UCHAR Packet;
  };
  static constexpr ULONG kMsSlots = 64;  // more than a window of 60 ms and the 9 ms a slide may leave behind

  MsEntry& Slot(ULONGLONG frame) { return m_Ms[static_cast<ULONG>(frame) % kMsSlots]; }
  ULONG FramesOfPacket(ULONG packet) const;
  // Frames of `count` milliseconds starting with packet `packet`.
  ULONGLONG FramesOfSpan(ULONG packet, ULONG count) const;
  // Milliseconds that `frames` frames of one write cover, whole ones only.
  ULONG MsInFrames(ULONG frames) const;
  VOID CopyIntoRing(ULONGLONG index, const UCHAR* data, ULONGLONG frames);
  VOID ZeroRing(ULONGLONG index, ULONGLONG frames);
  VOID Anchor(ULONGLONG frame);
  VOID ReadWithoutData(ULONG mode, ULONG bytes, PUCHAR destination);

  PUCHAR m_pRing = nullptr;
  ULONG m_AllocatedBytes = 0;

  WAVEFORMATEX m_WriterFormat = {};
  ULONG m_FrameBytes = 0;   // 0: no usable writer format
  ULONG m_SampleBytes = 0;
  ULONG m_FramesPerMs = 0;  // packets 0 to 8 of a URB
  ULONG m_FramesPer10Ms = 0;
  ULONG m_RingFrames = 0;
  LONG m_RingLength = kRingLengthMs;

  UCHAR m_bHasData = 0;
  ULONGLONG m_OriginFrame = 0;
  LONG m_FilledMs = 0;
  ULONGLONG m_CertainEndFrame = 0;  // end of the newest URB known to have been sent where it is held
  ULONGLONG m_HeadIndex = 0;  // one past the newest frame held
  UCHAR m_HeadPacket = 0;     // packet of the millisecond that starts at the head
  MsEntry m_Ms[kMsSlots] = {};

  WAVEFORMATEX m_ReaderFormat = {};
  ULONG m_ReaderFrameBytes = 0;
  ULONG m_ReaderSampleBytes = 0;
  UCHAR m_bReaderLocked = 0;
  ULONGLONG m_ReadIndex = 0;

  KSPIN_LOCK m_Lock = 0;
};
