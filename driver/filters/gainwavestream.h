// CGainWaveStream: the wave-cyclic stream of both pins of "AB_Wave", 16-bit
// stereo PCM at 44.1 or 48 kHz in either direction. It owns the PortCls
// cyclic buffer (it is its own IDmaChannel) and a device channel of the
// adapter; on every 2 ms tick it moves exactly the span the channel moved
// since the tick before, between the two, scaling each frame by the
// miniport's per-channel gains, and notifies the port every 10 ms.
#pragma once

#include "dmachannel.h"
#include "filterif.h"

class CMiniportAB;
class CTickTimer;
struct IAdapterCommon;
struct IVirtualDmaStream;

inline constexpr ULONG kGainStreamBufferTag = MakeTag("CAPT");

class CGainWaveStream : public IMiniportWaveCyclicStream, public IDrmAudioStream, public CDmaChannel {
 public:
  DECLARE_STD_UNKNOWN();
  explicit CGainWaveStream(PUNKNOWN outer) : CDmaChannel(outer) {}
  ~CGainWaveStream() override;

  // The miniport's NewStream: the format, the device channel (request
  // {pair 1, direction}) with its ring, and the stream's first buffer. A
  // failure leaves nothing behind.
  NTSTATUS Init(CMiniportAB* miniport, LONG pinKind, BOOLEAN capture, KSDATAFORMAT* dataFormat,
                IAdapterCommon* adapter);
  // The miniport counts the stream once it is handed out: from then on its
  // destruction clears the miniport's open flag and gives the count back.
  VOID TakeBusyCount() { m_bOwnsBusy = TRUE; }

  // --- IMiniportWaveCyclicStream
  STDMETHODIMP SetFormat(PKSDATAFORMAT dataFormat) override;
  STDMETHODIMP_(ULONG) SetNotificationFreq(ULONG interval, PULONG framingSize) override;
  STDMETHODIMP SetState(KSSTATE state) override;
  STDMETHODIMP GetPosition(PULONG position) override;
  STDMETHODIMP NormalizePhysicalPosition(PLONGLONG physicalPosition) override;
  STDMETHODIMP_(void) Silence(PVOID buffer, ULONG byteCount) override;
  // --- IDrmAudioStream
  STDMETHODIMP SetContentId(ULONG contentId, PCDRMRIGHTS drmRights) override;
  // --- IDmaChannel (the rest is the base's)
  STDMETHODIMP AllocateBuffer(ULONG bufferSize, PPHYSICAL_ADDRESS constraint) override;
  STDMETHODIMP_(void) FreeBuffer() override;

  // One tick: the tick timer's client while running, and GetPosition's.
  VOID ServiceTick();

  // State the tests read.
  const WAVEFORMATEX& StreamFormat() const { return m_Format; }
  ULONG DeviceRingBytes() const { return m_DeviceRingBytes; }
  ULONG Position() const { return m_Position; }
  ULONG DevicePosition() const { return m_DevicePosition; }
  KSSTATE State() const { return m_State; }
  BOOLEAN Capture() const { return m_bCapture; }

 private:
  static VOID TickCallback(PVOID context, PVOID, PVOID);
  // The span [at, at + bytes) of the device ring and the stream's buffer
  // from its position on, in pieces where the buffer ends.
  VOID RenderSpan(PUCHAR base, ULONG at, ULONG bytes);
  VOID CaptureSpan(PUCHAR base, ULONG at, ULONG bytes);
  VOID ApplyGains(PUCHAR frames, ULONG bytes) const;
  ULONG CyclicBytes() { return BufferSize() < m_AllocatedSize ? BufferSize() : m_AllocatedSize; }
  VOID StopRunning();
  VOID ReleaseChannel();

  CMiniportAB* m_pMiniport = nullptr;  // counted
  LONG m_PinKind = -1;
  BOOLEAN m_bCapture = FALSE;
  BOOLEAN m_bOwnsBusy = FALSE;
  KSSTATE m_State = KSSTATE_STOP;
  CTickTimer* m_pTickTimer = nullptr;
  ULONG m_TickSlot = 0xFFFFFFFF;
  ULONG m_NotificationInterval = 10;
  ULONGLONG m_LastNotification = 0;
  // The tick's exclusion: the timer's DPC and GetPosition try it and skip
  // the tick while the other one holds it.
  LONG volatile m_lTickBusy = 0;
  WAVEFORMATEX m_Format = {};
  ULONG m_Position = 0;
  IVirtualDmaStream* m_pChannel = nullptr;
  IDmaChannel* m_pChannelDma = nullptr;
  WAVEFORMATEX m_ChannelFormat = {};
  ULONG m_DeviceRingBytes = 0;
  ULONG m_DevicePosition = 0;
  // Rendered frames are scaled here on their way to the device: the
  // channel hands what it is given on at the copy, and the application's
  // buffer keeps what the application wrote.
  static constexpr ULONG kScratchBytes = 512;
  UCHAR m_Scratch[kScratchBytes] = {};
};
