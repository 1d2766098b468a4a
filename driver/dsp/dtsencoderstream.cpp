/*
 * Turns six-channel 48 kHz PCM into DTS bursts on a pull model. Each GetData takes new input into
 * the ring, encodes a block of 512 frames once one is there, and hands out as much of a two-burst
 * buffer as input arrived. The encoder fills one half while the output position walks through the
 * other, so both must advance at the same rate. Open sets up that phase, and GetData needs it and
 * an upstream first.
 */
#include "dtsencoderstream.h"

#include <cstring>

#include "kernelhelpers.h"

namespace {

constexpr ULONG kDtsDoubleBufferBytes = 2 * kDtsBurstBytes;
constexpr ULONG kDtsStreamRate = 48000;

}  // namespace

CDtsEncoderStream::~CDtsEncoderStream() {
  TearDown();
  FreeRing();
  delete m_pEncoder;
  m_pEncoder = nullptr;
}

NTSTATUS CDtsEncoderStream::Open(const WAVEFORMATEX* format) {
  // An encoder that still exists means the stream is open, so a second Open is refused until
  // Close.
  if (!format || !m_pDownstream || m_pEncoder) return STATUS_INVALID_PARAMETER;
  m_WritePosition = 0;
  m_pUpstream = nullptr;

  m_pEncoder = new (NonPagedPool, kDtsEncoderTag) CDtsEncoder(format->wBitsPerSample);
  if (!m_pEncoder) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = STATUS_SUCCESS;
  m_ReadPosition = 0;
  m_bRingEmpty = 1;
  m_OutputPosition = 0;
  std::memset(m_Burst, 0, sizeof(m_Burst));
  // The output starts in the first half while the encoder fills the second.
  m_pFilling = m_Burst + kDtsBurstBytes;

  m_InputFormat = *format;
  m_InputFormat.cbSize = 0;
  // The encoder reads 16-bit samples or 32-bit containers only.
  if (m_InputFormat.nChannels != kDtsInputChannels || m_InputFormat.nSamplesPerSec != kDtsStreamRate ||
      (m_InputFormat.wBitsPerSample != 16 && m_InputFormat.wBitsPerSample != 32)) {
    status = STATUS_INVALID_PARAMETER;
  }
  if (NT_SUCCESS(status)) {
    // A ring of an earlier opening, closed since, is not kept for this one.
    FreeRing();
    m_InputFrameBytes = kDtsInputChannels * (m_InputFormat.wBitsPerSample / 8);
    m_RingBytes = m_InputFrameBytes * kSpdifRingFrames;
    m_pRing = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolCacheAligned, m_RingBytes, kAc3EncoderTag));
    if (!m_pRing) {
      m_RingBytes = 0;
      status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
      std::memset(m_pRing, 0, m_RingBytes);
    }
  }
  if (NT_SUCCESS(status)) status = OpenDownstream(kDtsStreamRate);
  // The one exit for failures after the encoder exists: with the encoder deleted again, Open can
  // be retried.
  if (!NT_SUCCESS(status)) {
    FreeRing();
    delete m_pEncoder;
    m_pEncoder = nullptr;
  }
  return status;
}

NTSTATUS CDtsEncoderStream::Close() {
  delete m_pEncoder;
  m_pEncoder = nullptr;
  return CSpdifEncoderStream::Close();
}

// The input starts again where it is: what the ring held is dropped. The
// halves and the output position keep their phase.
HRESULT CDtsEncoderStream::Advance(ULONG frames) {
  if (!m_pDownstreamControl) return STATUS_UNSUCCESSFUL;
  // Downstream goes first: if it fails, the ring keeps its contents.
  HRESULT status = m_pDownstreamControl->Advance(frames);
  if (!NT_SUCCESS(status)) return status;
  IRenderBufferInfo* info = nullptr;
  ULONG position = 0;
  if (NT_SUCCESS(m_pDownstream->QueryInterface(IID_IRenderBufferInfo, reinterpret_cast<PVOID*>(&info))) && info) {
    info->GetWritePosition(&position);
    info->Release();
  }
  m_ReadPosition = m_WritePosition;
  m_bRingEmpty = 1;
  return STATUS_SUCCESS;
}

NTSTATUS CDtsEncoderStream::GetData(BYTE** first, ULONG* firstBytes, BYTE** second, ULONG* secondBytes) {
  if (!first || !firstBytes || !second || !secondBytes) return STATUS_INVALID_PARAMETER;
  *first = *second = nullptr;
  *firstBytes = *secondBytes = 0;
  if (!m_pUpstream || !m_pProvider || !m_pRing || !m_pEncoder) return STATUS_UNSUCCESSFUL;

  const ULONG before = m_WritePosition;
  ReceiveFromUpstream();
  // Equal positions can mean a full or an empty ring, so the flag is updated wherever either
  // position moves.
  if (m_WritePosition != before) m_bRingEmpty = 0;

  const ULONG blockBytes = kDtsFrameSamples * m_InputFrameBytes;
  // At most one block per call; further frames wait in the ring.
  if (RingUsed() / m_InputFrameBytes >= ULONG(kDtsFrameSamples)) {
    CopyFromRing(m_Block, blockBytes);
    if (m_ReadPosition == m_WritePosition) m_bRingEmpty = 1;
    m_pEncoder->EncodeFrame(m_Block, m_pFilling);
    m_pFilling = (m_pFilling == m_Burst) ? m_Burst + kDtsBurstBytes : m_Burst;
  }

  // The modulo handles a write that wrapped: from 900 to 100 in a ring of 1000 is 200 bytes.
  const ULONG received = ((m_WritePosition + m_RingBytes - before) % m_RingBytes) / m_InputFrameBytes;
  const ULONG length = received * m_OutputFrameBytes;
  *first = m_Burst + m_OutputPosition;
  // A stretch past the end is split: 640 bytes from 3840 give 256 there and 384 from the start,
  // and the next call begins at 384.
  if (m_OutputPosition + length <= kDtsDoubleBufferBytes) {
    *firstBytes = length;
  } else {
    *firstBytes = kDtsDoubleBufferBytes - m_OutputPosition;
    *second = m_Burst;
    *secondBytes = length - *firstBytes;
  }
  m_OutputPosition = (m_OutputPosition + length) % kDtsDoubleBufferBytes;
  return STATUS_SUCCESS;
}
