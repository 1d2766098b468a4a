// The S/PDIF encoder streams: a link of the render chain between the engine's
// output and the device that encodes the engine's multichannel PCM and hands
// the device as many 4-byte IEC 61937 frames as it received PCM frames, from
// a double buffer of finished bursts. CAc3EncoderStream carries A/52 frames.
#pragma once

#include "renderchain.h"
#include "ac3encoder.h"

inline constexpr ULONG kSpdifStreamTag = MakeTag("VRND");
inline constexpr ULONG kSpdifRingFrames = 2048;
inline constexpr ULONG kSpdifOutputFrameBytes = 4;

// What both encoder streams share: the chain's bookkeeping and the input ring.
class CSpdifEncoderStream : public IRenderEndpoint,
                            public AudioNodeDefaults<>,
                            public NodeControlDefaults<>,
                            public IRenderBufferInfo,
                            public IRenderProvider,
                            public IRenderConsumer,
                            public CUnknown {
 public:
  DECLARE_STD_UNKNOWN();
  // Takes a reference on `downstream`.
  CSpdifEncoderStream(IRenderEndpoint* downstream, PUNKNOWN outerUnknown);
  ~CSpdifEncoderStream() override;

  // --- IRenderEndpoint (Open by the encoding class)
  STDMETHODIMP Close() override;
  STDMETHODIMP Attach(REFIID iid, IAudioNode* node) override;
  STDMETHODIMP SetState(ULONG, ULONG*) override { return STATUS_SUCCESS; }

  // --- IAudioNode
  NTSTATUS Connect(INodeControl* control) override;

  // --- INodeControl: forwarded downstream, except the queue and the room.
  HRESULT Run() override;
  HRESULT Stop() override;
  HRESULT Service() override;
  HRESULT SetFrequency(ULONG) override { return STATUS_NOT_IMPLEMENTED; }
  HRESULT SetVolume(const ULONG*) override { return STATUS_NOT_IMPLEMENTED; }
  HRESULT GetQueuedFrames(ULONG* frames) override;
  HRESULT Mute() override { return STATUS_NOT_IMPLEMENTED; }
  HRESULT Unmute(ULONG) override { return STATUS_NOT_IMPLEMENTED; }
  HRESULT HasSpace(ULONG frames) override;

  // --- IRenderBufferInfo
  STDMETHODIMP GetBufferInfo(BYTE**, ULONG*, WAVEFORMATEX*) override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP GetWritePosition(ULONG* offset) override;

  // --- IRenderConsumer
  STDMETHODIMP SetProvider(IRenderProvider* provider) override;

 protected:
  ULONG RingUsed() const { return (m_WritePosition + m_RingBytes - m_ReadPosition) % m_RingBytes; }
  // Whole input frames written since the write position was `before`.
  ULONG ReceivedFrames(ULONG before) const {
    return ((m_WritePosition + m_RingBytes - before) % m_RingBytes) / m_InputFrameBytes;
  }
  // Copies what the upstream provider produced into the ring; false without one.
  bool ReceiveFromUpstream();
  VOID CopyFromRing(PUCHAR destination, ULONG bytes);
  VOID FreeRing();
  // Opens the downstream with 16-bit stereo S/PDIF frames at `rate` and
  // becomes its provider; on a failure the downstream is left closed.
  NTSTATUS OpenDownstream(ULONG rate);
  // Takes back what Open gave the downstream and lets it go; idempotent.
  VOID TearDown();

  IRenderEndpoint* m_pDownstream;     // counted
  IAudioNode* m_pUpstream = nullptr;  // not counted
  INodeControl* m_pDownstreamControl = nullptr;  // counted
  IRenderProvider* m_pProvider = nullptr;        // not counted
  PUCHAR m_pRing = nullptr;
  ULONG m_RingBytes = 0;
  ULONG m_WritePosition = 0;
  ULONG m_ReadPosition = 0;
  ULONG m_InputFrameBytes = 0;
  ULONG m_OutputFrameBytes = kSpdifOutputFrameBytes;
  WAVEFORMATEX m_InputFormat = {};
  WAVEFORMATEX m_OutputFormat = {};
  UCHAR m_bRingEmpty = 0;
  UCHAR m_bDownstreamOpen = 0;
};

class CAc3EncoderStream : public CSpdifEncoderStream {
 public:
  CAc3EncoderStream(IRenderEndpoint* downstream, PUNKNOWN outerUnknown)
      : CSpdifEncoderStream(downstream, outerUnknown) {}
  ~CAc3EncoderStream() override;

  STDMETHODIMP Open(const WAVEFORMATEX* format) override;
  HRESULT Advance(ULONG frames) override;
  STDMETHODIMP GetData(BYTE** first, ULONG* firstBytes, BYTE** second, ULONG* secondBytes) override;
  // The pull form of GetData, for a consumer that reads this stream as a
  // node: the attached node fills the input ring, and the S/PDIF frames go
  // into the caller's ring of `destinationBytes` at *position.
  NTSTATUS ReadInt2(PVOID destination, ULONG destinationBytes, ULONG* position) override;

  const CAc3Encoder* Encoder() const { return m_pEncoder; }

 private:
  NTSTATUS EncodeReceived(ULONG before);
  NTSTATUS EncodeFrame();

  CAc3Encoder* m_pEncoder = nullptr;
  UCHAR m_Block[kAc3BlockSamples * kAc3MaxChannels * 4] = {};
  ULONG m_OutputPosition = 0;
  SHORT m_BlockIndex = 0;
  SHORT m_WordsSoFar = 0;
};
