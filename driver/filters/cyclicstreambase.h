// CCyclicStreamBase: what the streams that own their PortCls cyclic buffer
// and feed it to or from a device channel of the adapter on the device's
// tick have in common: the object's interfaces, the buffer (the stream is
// its own IDmaChannel), the channel with its ring, the tick registration
// while running, the state steps and the counted miniport. Each stream adds
// its Init, its format rule and its tick.
#pragma once

#include "dmachannel.h"
#include "filterif.h"

class CTickTimer;
struct DmaChannelRequest;
struct IAdapterCommon;
struct IVirtualDmaStream;

inline constexpr ULONG kCyclicStreamBufferTag = MakeTag("CAPT");

class CCyclicStreamBase : public IMiniportWaveCyclicStream, public IDrmAudioStream, public CDmaChannel {
 public:
  DECLARE_STD_UNKNOWN();
  explicit CCyclicStreamBase(PUNKNOWN outer) : CDmaChannel(outer) {}
  ~CCyclicStreamBase() override;

  // The miniport counts the stream busy once it is handed out: from then on
  // its destruction gives the count back.
  VOID TakeBusyCount() { m_bOwnsBusy = TRUE; }

  // --- IMiniportWaveCyclicStream (SetFormat and GetPosition are the stream's own)
  STDMETHODIMP_(ULONG) SetNotificationFreq(ULONG interval, PULONG framingSize) override;
  STDMETHODIMP SetState(KSSTATE state) override;
  STDMETHODIMP NormalizePhysicalPosition(PLONGLONG physicalPosition) override;
  STDMETHODIMP_(void) Silence(PVOID buffer, ULONG byteCount) override;
  // --- IDrmAudioStream
  STDMETHODIMP SetContentId(ULONG contentId, PCDRMRIGHTS drmRights) override;
  // --- IDmaChannel (the rest is CDmaChannel's). The old buffer goes only
  // once the new one is there.
  STDMETHODIMP AllocateBuffer(ULONG bufferSize, PPHYSICAL_ADDRESS constraint) override;
  STDMETHODIMP_(void) FreeBuffer() override;

  // State the tests read.
  const WAVEFORMATEX& StreamFormat() const { return m_Format; }
  ULONG DeviceRingBytes() const { return m_DeviceRingBytes; }
  KSSTATE State() const { return m_State; }

 protected:
  static constexpr ULONG kNoTickSlot = 0xFFFFFFFF;

  // The start of Init: the miniport kept with a reference, the pin kind, the
  // stopped state and the tick timer of the adapter's device.
  VOID Attach(IMiniportWaveCyclic* miniport, LONG pinKind, IAdapterCommon* adapter);
  // The checked format becomes the stream's and the channel's.
  VOID TakeFormat(const WAVEFORMATEX& format);
  // The channel `request` names, opened with the channel format, and its
  // ring of device ring bytes; a failure leaves no channel.
  NTSTATUS OpenDeviceChannel(IAdapterCommon* adapter, DmaChannelRequest* request);
  // What Init and destruction undo: the tick, the buffer and the channel.
  VOID ReleaseResources();
  BOOLEAN OwnsBusy() const { return m_bOwnsBusy; }
  IMiniportWaveCyclic* MiniportWave() const { return m_pMiniportWave; }
  BOOLEAN SameShape(const WAVEFORMATEX& format) const {
    return format.nSamplesPerSec == m_Format.nSamplesPerSec && format.nChannels == m_Format.nChannels &&
           format.wBitsPerSample == m_Format.wBitsPerSample;
  }

  // The span of the device ring the channel moved since the last tick, from
  // the device position to its position now (rounded down by `frameMask`):
  // one piece, or two where it passed the ring's end. The device position
  // follows.
  struct RingPieces {
    ULONG At[2];
    ULONG Bytes[2];
  };
  RingPieces TakeDevicePieces(ULONG frameMask);
  // `bytes` of the buffer's first `size` from the position on, in pieces of
  // at most `most` that end where the buffer ends: move(buffer offset,
  // device ring offset, n) for each, the position advancing (wrapping).
  template <class Move>
  VOID WalkBuffer(ULONG size, ULONG at, ULONG bytes, ULONG most, Move move) {
    while (bytes && size) {
      if (m_Position >= size) m_Position = 0;
      ULONG n = size - m_Position;
      if (n > bytes) n = bytes;
      if (n > most) n = most;
      move(m_Position, at, n);
      m_Position = (m_Position + n) % size;
      at += n;
      bytes -= n;
    }
  }

  // The run's steps around the tick's registration and the channel's start:
  // PrepareRun before, Started after both succeeded, Stopped once the tick
  // is gone and the channel stopped.
  virtual VOID PrepareRun() {}
  virtual VOID Started() {}
  virtual VOID Stopped() {}
  // One tick of the device's tick timer while running.
  virtual VOID OnTick() = 0;

  LONG m_PinKind = -1;
  KSSTATE m_State = KSSTATE_STOP;
  CTickTimer* m_pTickTimer = nullptr;
  ULONG m_TickSlot = kNoTickSlot;
  ULONG m_NotificationInterval = 10;
  WAVEFORMATEX m_Format = {};
  // Where the next byte is read from (render) or written to (capture) the
  // buffer: the position reported to PortCls.
  ULONG m_Position = 0;
  IVirtualDmaStream* m_pChannel = nullptr;
  IDmaChannel* m_pChannelDma = nullptr;
  WAVEFORMATEX m_ChannelFormat = {};
  ULONG m_DeviceRingBytes = 0;
  ULONG m_DevicePosition = 0;

 private:
  static VOID TickCallback(PVOID context, PVOID, PVOID);
  VOID StopRunning();
  VOID ReleaseChannel();

  IMiniportWaveCyclic* m_pMiniportWave = nullptr;  // counted
  BOOLEAN m_bOwnsBusy = FALSE;
};
