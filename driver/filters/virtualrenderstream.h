// CVirtualRenderStream: the engine's output endpoint. The engine's final node
// renders into its cyclic mix buffer; the next link (the hardware render
// stream, or an S/PDIF encoder stream in front of it when the output is AC-3
// or DTS) takes what was rendered through IRenderProvider and steers the
// flow back through the INodeControl calls passed down the chain.
#pragma once

#include "renderchain.h"

struct IEngineOwner;
class CVirtualRenderStream;

// What the stream tells the host that opened it: it is gone.
struct IOutputStreamHost {
  virtual VOID StreamGone(CVirtualRenderStream* stream) = 0;

 protected:
  ~IOutputStreamHost() = default;
};

inline constexpr ULONG kRenderStreamTag = MakeTag("REND");
inline constexpr ULONG kMixBufferTag = MakeTag("VRND");

class CVirtualRenderStream : public IRenderEndpoint,
                             public AudioNodeDefaults<>,
                             public NodeControlDefaults<>,
                             public IRenderBufferInfo,
                             public IRenderProvider,
                             public CUnknown {
 public:
  DECLARE_STD_UNKNOWN();
  // Takes a reference on `next`.
  CVirtualRenderStream(IEngineOwner* owner, IOutputStreamHost* host, IRenderEndpoint* next);
  ~CVirtualRenderStream() override;

  // --- IRenderEndpoint
  STDMETHODIMP Open(const WAVEFORMATEX* format) override;
  STDMETHODIMP Close() override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP Attach(REFIID iid, IAudioNode* node) override;
  STDMETHODIMP SetState(ULONG, ULONG*) override { return STATUS_SUCCESS; }

  // --- IAudioNode: only Connect; the stream is a sink, nothing reads from it.
  NTSTATUS Connect(INodeControl* partner) override;

  // --- INodeControl: passed on to the next link's control.
  HRESULT Run() override;
  HRESULT Stop() override;
  HRESULT Service() override;
  HRESULT SetFrequency(ULONG) override { return STATUS_NOT_IMPLEMENTED; }
  HRESULT SetVolume(const ULONG*) override { return STATUS_NOT_IMPLEMENTED; }
  HRESULT GetQueuedFrames(ULONG* frames) override;
  HRESULT Advance(ULONG frames) override;
  HRESULT Mute() override { return STATUS_NOT_IMPLEMENTED; }
  HRESULT Unmute(ULONG) override { return STATUS_NOT_IMPLEMENTED; }
  HRESULT HasSpace(ULONG frames) override;

  // --- IRenderBufferInfo: the mix buffer.
  STDMETHODIMP GetBufferInfo(BYTE** address, ULONG* bytes, WAVEFORMATEX* format) override;
  STDMETHODIMP GetWritePosition(ULONG* offset) override;

  // --- IRenderProvider
  STDMETHODIMP GetData(BYTE** first, ULONG* firstBytes, BYTE** second, ULONG* secondBytes) override;

  BOOLEAN Running() const { return m_bRunning; }
  ULONG MixBufferBytes() const { return m_MixBufferBytes; }
  const WAVEFORMATEX& DeviceFormat() const { return m_DeviceFormat; }

 private:
  // Open's body; *step names the step that is running.
  NTSTATUS OpenSteps(const WAVEFORMATEX* format, ULONG* step);
  BOOLEAN InsertEncoder();
  VOID FreeMixBuffer();

  IEngineOwner* m_pOwner;
  IOutputStreamHost* m_pHost;
  IRenderEndpoint* m_pNext;           // counted
  IAudioNode* m_pSource;              // not counted: the engine's final node holds this stream
  INodeControl* m_pDownstream;        // counted
  PUCHAR m_pMixBuffer;
  ULONG m_MixBufferBytes;
  ULONG m_WriteOffset;
  ULONG m_EngineFrameBytes;
  ULONG m_DeviceFrameBytes;
  WAVEFORMATEX m_EngineFormat;
  WAVEFORMATEX m_DeviceFormat;
  UCHAR m_bRunning;
  UCHAR m_bProviding;  // the next link holds this stream as its provider
  UCHAR m_bAttached;   // the next link holds this stream as its source
  UCHAR m_bEncoderInserted;  // the next link is an S/PDIF encoder stream
};
