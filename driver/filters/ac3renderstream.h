// CAc3RenderStream: the wave-cyclic stream of the non-PCM (AC-3 over
// S/PDIF) pin of "AA_Wave". It passes the software engine by: on every 2 ms
// tick it copies from the PortCls cyclic buffer exactly as many bytes as
// the device consumed from its own ring since the tick before, into the
// consumed region of that ring, so the device ring stays full and the bursts
// reach the S/PDIF output unchanged. The device ring is virtual DMA channel
// 2, the render endpoint's second logical stream. The stream is its own
// IDmaChannel; the miniport allows one at a time.
#pragma once

#include "dmachannel.h"
#include "filterif.h"

class CMiniportAA;
class CTickTimer;
struct StreamRequest;
struct IVirtualDmaStream;

inline constexpr ULONG kAc3StreamTag = MakeTag("PcCr");
inline constexpr ULONG kAc3BufferTag = MakeTag("CAPT");

class CAc3RenderStream : public IMiniportWaveCyclicStream, public IDrmAudioStream, public CDmaChannel {
 public:
  DECLARE_STD_UNKNOWN();
  explicit CAc3RenderStream(PUNKNOWN outer) : CDmaChannel(outer) {}
  ~CAc3RenderStream() override;

  NTSTATUS Init(CMiniportAA* miniport, LONG pinKind, KSDATAFORMAT* dataFormat);
  // The miniport counts the stream busy once it is built: from then on its
  // destruction gives the count back.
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

  // One 2 ms tick (the tick timer's client while running).
  NTSTATUS Tick();

  // State the tests read.
  const WAVEFORMATEX& StreamFormat() const { return m_Format; }
  ULONG DeviceRingBytes() const { return m_DeviceRingBytes; }
  ULONG NotificationBytes() const { return m_NotificationBytes; }
  ULONG ReadOffset() const { return m_ReadOffset; }
  KSSTATE State() const { return m_State; }

 private:
  static VOID TickCallback(PVOID context, PVOID, PVOID);
  VOID CopyPiece(PUCHAR base, ULONG at, ULONG bytes);
  VOID StopRunning();
  VOID ReleaseChannel();

  CMiniportAA* m_pMiniport = nullptr;
  LONG m_PinKind = 0;
  KSSTATE m_State = KSSTATE_STOP;
  CTickTimer* m_pTickTimer = nullptr;
  ULONG m_TickSlot = 0xFFFFFFFF;
  ULONG m_NotificationInterval = 10;
  LONGLONG m_RunTime = 0;
  ULONG m_BytesSinceNotification = 0;
  ULONG m_NotificationBytes = 0;
  WAVEFORMATEX m_Format = {};
  ULONG m_ReadOffset = 0;
  IVirtualDmaStream* m_pChannel = nullptr;
  IDmaChannel* m_pChannelDma = nullptr;
  WAVEFORMATEX m_ChannelFormat = {};
  ULONG m_DeviceRingBytes = 0;
  ULONG m_DevicePosition = 0;
  ULONGLONG m_RunStart = 0;
  BOOLEAN m_bRunning = FALSE;
  BOOLEAN m_bOwnsBusy = FALSE;
};

// The miniport's factory for the non-PCM pin's stream.
NTSTATUS CreateAc3RenderStream(CMiniportAA* owner, const StreamRequest& request, PMINIPORTWAVECYCLICSTREAM* stream);
