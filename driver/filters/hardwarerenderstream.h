// CHardwareRenderStream: the device end of the render chain. It opens the
// device's virtual DMA channel 0, copies what its provider delivers into the
// channel's ring, and while it runs its 2 ms tick client drives PortCls's
// PCM render streams (service group 1) and the engine's service pass.
#pragma once

#include "audioeffect.h"
#include "renderchain.h"
#include "ticktimer.h"

struct IEngineOwner;
struct IAdapterCommon;
struct IVirtualDmaStream;

class CHardwareRenderStream : public IRenderEndpoint,
                              public INodeControl,
                              public IRenderBufferInfo,
                              public IRenderConsumer,
                              public CUnknown {
 public:
  DECLARE_STD_UNKNOWN();
  // Takes references on the adapter and the record tap (the virtual mixer's
  // render-output recorder, may be null).
  CHardwareRenderStream(IEngineOwner* miniport, IAdapterCommon* adapter, PUNKNOWN outerUnknown,
                        IAudioEffect* recordTap);
  ~CHardwareRenderStream() override;

  // --- IRenderEndpoint
  STDMETHODIMP Open(const WAVEFORMATEX* format) override;
  STDMETHODIMP Close() override;
  STDMETHODIMP Attach(REFIID iid, IAudioNode* node) override;
  // Kind 1: *value is the device power state the device goes to.
  STDMETHODIMP SetState(ULONG kind, ULONG* value) override;

  // --- INodeControl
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

  // --- IRenderBufferInfo: the channel's ring.
  STDMETHODIMP GetBufferInfo(BYTE** address, ULONG* bytes, WAVEFORMATEX* format) override;
  STDMETHODIMP GetWritePosition(ULONG* offset) override;

  // --- IRenderConsumer
  STDMETHODIMP SetProvider(IRenderProvider* provider) override;

  // The tick client: service group 1, then the engine's pass while running.
  NTSTATUS RenderPump();

  BOOLEAN Running() const { return m_bRunning; }
  BOOLEAN ResumeAfterPower() const { return m_bResumeAfterPower; }
  BOOLEAN TickRegistered() const { return m_bTickRegistered; }
  ULONG RingBytes() const { return m_RingBytes; }
  ULONGLONG RunStart() const { return m_RunStart; }

 private:
  NTSTATUS StartChannel();
  NTSTATUS StopChannel();
  VOID CopyPiece(PUCHAR base, ULONG offset, PUCHAR data, ULONG bytes);
  ULONG ReadPosition();
  VOID ForgetPosition() { m_bPositionKnown = FALSE; }

  IEngineOwner* m_pMiniport;
  IAdapterCommon* m_pAdapter;  // counted
  IAudioNode* m_pSource;       // not counted
  IRenderProvider* m_pProvider;  // not counted
  ULONGLONG m_RunStart;
  IVirtualDmaStream* m_pChannel;  // the opener's reference, given back by its Close
  IDmaChannel* m_pChannelDma;     // counted
  ULONG m_RingBytes;
  ULONG m_FrameBytes;
  ULONG m_WriteOffset;
  CTickTimer* m_pTickTimer;
  ULONG m_TickSlot;
  WAVEFORMATEX m_Format;
  UCHAR m_bRunning;
  UCHAR m_bResumeAfterPower;
  IAudioEffect* m_pRecordTap;  // counted
  BOOLEAN m_bTickRegistered;
  BOOLEAN m_bBrokerRegistered;  // this ring is the one the format broker reads
  // The channel's read position as last asked, and the interrupt time it
  // was asked at.
  BOOLEAN m_bPositionKnown = FALSE;
  ULONG m_Position = 0;
  ULONGLONG m_PositionTime = 0;
};

// The factory the wave Init calls when the filter pair renders: the stream
// from non-paged pool (tag "WAVE") with one reference, as its IRenderEndpoint.
NTSTATUS CreateHardwareRenderStream(IEngineOwner* owner, IAdapterCommon* adapter, IAudioEffect* recorder,
                                    IRenderEndpoint** endpoint);
