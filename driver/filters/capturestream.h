// CCaptureStream: the wave-cyclic stream of the capture pin of "AA_Wave".
// A client of the capture engine: the engine hands it each span of
// processed capture data in the engine's format, and the stream converts
// the span with a rate converter straight into the cyclic buffer PortCls
// reads, notifying the capture service group every 2 ms of converted data.
// The stream is its own IDmaChannel.
#pragma once

#include "dmachannel.h"
#include "filterif.h"
#include "samplerateconverter.h"

class CPairMiniport;
struct ICaptureOwner;
struct StreamRequest;
struct IAudioEffect;

inline constexpr ULONG kCaptureStreamTag = MakeTag("CapS");
inline constexpr ULONG kCaptureBufferTag = MakeTag("CAPT");

// 256 frames of the format per full 11025 Hz of its rate (the division
// first), or 256 frames below 11025 Hz.
ULONG CaptureBufferBytes(const WAVEFORMATEX& format);

class CCaptureStream : public IMiniportWaveCyclicStream,
                       public IDrmAudioStream,
                       public ICaptureSink,
                       public CDmaChannel {
 public:
  DECLARE_STD_UNKNOWN();
  explicit CCaptureStream(PUNKNOWN outer) : CDmaChannel(outer) {}
  ~CCaptureStream() override;

  NTSTATUS Init(ICaptureOwner* owner, const WAVEFORMATEX* format);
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
  // --- ICaptureSink
  NTSTATUS OnData(BYTE* data, ULONG bytes) override;
  NTSTATUS OnFormatChange(const WAVEFORMATEX* format) override;

  // State the tests read.
  const WAVEFORMATEX& StreamFormat() const { return m_StreamFormat; }
  const WAVEFORMATEX& EngineFormat() const { return m_EngineFormat; }
  ULONG BufferBytes() const { return m_CaptureBytes; }
  ULONG NotificationBytes() const { return m_NotificationBytes; }
  ULONGLONG TotalBytes() const { return m_TotalBytes; }
  KSSTATE State() const { return m_State; }

 private:
  NTSTATUS ConfigureConverter();
  VOID ClearCounters();

  ICaptureOwner* m_pOwner = nullptr;
  CPairMiniport* m_pMiniport = nullptr;  // counted through its wave-cyclic interface
  KSSTATE m_State = KSSTATE_STOP;
  ULONG m_NotificationInterval = 2;
  ULONGLONG m_RunTime = 0;
  ICaptureEngine* m_pEngine = nullptr;
  ICaptureControl* m_pCaptureControl = nullptr;
  CaptureRing m_Ring = {};
  IAudioEffect* m_pConverter = nullptr;
  ULONG m_CaptureBytes = 0;
  WAVEFORMATEX m_StreamFormat = {};
  WAVEFORMATEX m_EngineFormat = {};
  ULONGLONG m_TotalBytes = 0;
  ULONG m_BytesSinceNotification = 0;
  ULONG m_NotificationBytes = 0;
  ULONG m_BytesPerMs = 0;
  ULONGLONG m_RunStart = 0;
  BOOLEAN m_bRegistered = FALSE;
  BOOLEAN m_bSwapChannels = FALSE;
  BOOLEAN m_bOwnsBusy = FALSE;
};

// The miniport's factory for the capture pin's stream.
NTSTATUS CreateCaptureStream(ICaptureOwner* owner, const StreamRequest& request, PMINIPORTWAVECYCLICSTREAM* stream);
