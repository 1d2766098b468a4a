// CPcmRenderStream: the wave-cyclic stream of a PCM render pin of
// "AA_Wave". PortCls copies the application's data into the stream's own
// small ring (the stream is its IDmaChannel), and a voice of the software
// engine pulls from that ring through the stream's IAudioSource. The
// position PortCls sees comes from the interrupt time since run, steered
// by 1 ms corrections that keep PortCls writing 10 to 30 ms ahead of the
// voice. The stream also carries its pin's volume, pan and frequency to
// the voice.
#pragma once

#include "engineapi.h"  // first: the engine's headers over PortCls's IUnknown
#include "audionode.h"
#include "pcmstreamops.h"
#include "stdunk.h"

struct IPcmStreamOwner;
struct StreamRequest;

inline constexpr ULONG kPcmRingTag = MakeTag("CHAN");
inline constexpr ULONG kPcmRenderStreamTag = MakeTag("PcmR");

// The ring block's header; the ring's data follows it.
struct PcmRingHeader {
  ULONG Size;        // bytes of data
  ULONG ReadOffset;  // where the voice reads next
};
static_assert(sizeof(PcmRingHeader) == 8, "the block's data starts 8 bytes in");

// Ring sizes by format: 50 ms, or 2048 frames per 48 kHz for a ring an
// ASIO client maps.
ULONG PcmRingBytes(const WAVEFORMATEX& format, BOOLEAN largeRing);
// 10 ms of data, the rate divided first.
ULONG PcmPrerollBytes(const WAVEFORMATEX& format);

class CPcmRenderStream : public IMiniportWaveCyclicStream,
                         public IDrmAudioStream,
                         public IDmaChannel,
                         public AudioSourceDefaults<IAudioSource>,
                         public IPcmStreamTarget,
                         public CUnknown {
 public:
  DECLARE_STD_UNKNOWN();
  explicit CPcmRenderStream(PUNKNOWN outerUnknown);
  ~CPcmRenderStream() override;

  // `pinKind` -1 is a stream without a pin (the microphone monitor's).
  // `ring`, when given, marks a large ring and receives the ring block.
  NTSTATUS Init(IPcmStreamOwner* miniport, LONG pinKind, const WAVEFORMATEX* format, BOOLEAN firstUser,
                BOOLEAN directVoice, PVOID* ring);
  // The stream took its engine use (and, for a pin, the miniport's busy
  // count) from its creator: its destruction gives them back.
  VOID TakeUses() { m_bOwnsUses = TRUE; }

  // --- IMiniportWaveCyclicStream
  STDMETHODIMP SetFormat(PKSDATAFORMAT dataFormat) override;
  STDMETHODIMP_(ULONG) SetNotificationFreq(ULONG interval, PULONG framingSize) override;
  STDMETHODIMP SetState(KSSTATE state) override;
  STDMETHODIMP GetPosition(PULONG position) override;
  STDMETHODIMP NormalizePhysicalPosition(PLONGLONG physicalPosition) override;
  STDMETHODIMP_(void) Silence(PVOID buffer, ULONG byteCount) override;

  // --- IDrmAudioStream
  STDMETHODIMP SetContentId(ULONG contentId, PCDRMRIGHTS drmRights) override;

  // --- IDmaChannel
  STDMETHODIMP AllocateBuffer(ULONG bufferSize, PPHYSICAL_ADDRESS constraint) override;
  STDMETHODIMP_(void) FreeBuffer() override;
  STDMETHODIMP_(ULONG) TransferCount() override { return m_TransferCount; }
  STDMETHODIMP_(ULONG) MaximumBufferSize() override { return 0x10000; }
  STDMETHODIMP_(ULONG) AllocatedBufferSize() override { return RingSize(); }
  STDMETHODIMP_(ULONG) BufferSize() override;
  STDMETHODIMP_(void) SetBufferSize(ULONG bufferSize) override { m_BufferSizeOverride = bufferSize; }
  STDMETHODIMP_(PVOID) SystemAddress() override { return m_pRingData; }
  STDMETHODIMP_(PHYSICAL_ADDRESS) PhysicalAddress() override;
  STDMETHODIMP_(PADAPTER_OBJECT) GetAdapterObject() override { return nullptr; }
  STDMETHODIMP_(void) CopyTo(PVOID destination, PVOID source, ULONG byteCount) override;
  STDMETHODIMP_(void) CopyFrom(PVOID, PVOID, ULONG) override {}

  // --- IAudioSource (the voice's; QueryInterface does not answer it)
  NTSTATUS Read(PVOID buffer, ULONG frames) override;
  NTSTATUS Connect(INodeControl* partner) override;

  // --- IPcmStreamTarget (the wave filter's node handlers)
  NTSTATUS SetVolumeLevel(LONG channel, LONG level) override;
  NTSTATUS SetPanLevel(LONG channel, LONG level) override;
  NTSTATUS SetFrequency(ULONG rate) override;
  ULONG GetFrequency() override;
  NTSTATUS Ds3dProperty(PPCPROPERTY_REQUEST request, BOOLEAN isListener) override;
  NTSTATUS ForwardNodeProperty(PPCPROPERTY_REQUEST request, BOOLEAN isSet) override;
  NTSTATUS NodePropertyBasicSupport(PPCPROPERTY_REQUEST request) override;
  ULONG Channels() const override { return m_Format.nChannels; }

  // Creates the voice on first need (run, a frequency change, a node
  // property); a volume change does not.
  NTSTATUS BindVoice();
  // The bound voice's property-set interface (one reference).
  NTSTATUS VoicePropertySet(struct IDsDriverPropertySet** set);

  // State tests and the wave filter read.
  KSSTATE State() const { return static_cast<KSSTATE>(m_State); }
  const WAVEFORMATEX& Format() const { return m_Format; }
  ULONG PrerollBytes() const { return m_PrerollBytes; }
  ULONG RingSize() const { return m_pRingBlock ? m_pRingBlock->Size : 0; }
  ULONG ReadOffset() const { return m_pRingBlock ? m_pRingBlock->ReadOffset : 0; }
  ULONGLONG BytesRead() const { return m_BytesRead; }
  ULONGLONG BytesWritten() const { return m_BytesWritten; }
  ULONG LastWriteEnd() const { return m_LastWriteEnd; }
  LONG Drift() const { return m_Drift; }
  LONG Correction() const { return m_Correction; }
  IVoiceControl* Voice() const { return m_pVoice; }
  LONG VolumeLevel(ULONG channel) const override { return channel < 8 ? m_VolumeLevel[channel] : 0; }
  LONG PanLevel(ULONG channel) const override { return channel < 8 ? m_PanLevel[channel] : 0; }

 private:
  NTSTATUS AllocateRing(const WAVEFORMATEX& format, PcmRingHeader** block) const;
  VOID ResetCounters(BOOLEAN withReadOffset);
  NTSTATUS SetLevel(LONG* levels, LONG channel, LONG level);
  VOID ApplyLevels();
  ULONG FrameBytes() const { return (static_cast<ULONG>(m_Format.nChannels) * m_Format.wBitsPerSample) / 8; }
  ULONG LevelChannels() const { return m_Format.nChannels > 2 ? m_Format.nChannels : 2; }
  VOID CopyFromRing(PUCHAR buffer, ULONG bytes);

  IPcmStreamOwner* m_pMiniport = nullptr;
  LONG m_PinKind = -1;
  ULONG m_NotificationInterval = 2;
  LONG m_State = KSSTATE_STOP;
  LONG m_CopyProtect = 0;
  LONG m_DigitalOutputDisable = 0;
  WAVEFORMATEX m_Format = {};
  ULONG m_PrerollBytes = 0;
  ULONGLONG m_RunStart = 0;
  IVoiceControl* m_pVoice = nullptr;
  // The voice's property-set interface once asked for, without a reference
  // of its own (m_pVoice's keeps the voice): a request, and a game moves each
  // source a hundred times a second, then takes its reference without the
  // voice's table lookup.
  struct IDsDriverPropertySet* m_pVoiceProps = nullptr;
  INodeControl* m_pPartner = nullptr;
  LONG m_b3d = 0;
  LONG m_bVoice3d = 0;
  ULONG m_BufferSizeOverride = 0;
  ULONG m_TransferCount = 0x4000;
  ULONG m_Frequency = 0;
  LONG m_VolumeLevel[8] = {};
  LONG m_PanLevel[8] = {};
  ULONGLONG m_BytesRead = 0;
  ULONGLONG m_BytesWritten = 0;
  ULONGLONG m_LastPosition = 0;
  BOOLEAN m_bFirstUser = FALSE;
  BOOLEAN m_bDirectVoice = FALSE;
  BOOLEAN m_bLargeRing = FALSE;
  ULONG m_LargeRingBytes = 0;  // the mapped ring's size, as allocated
  PUCHAR m_pRingData = nullptr;
  PcmRingHeader* m_pRingBlock = nullptr;
  BOOLEAN m_bRunning = FALSE;
  BOOLEAN m_bFirstPosition = TRUE;
  LONG volatile m_Drift = 0;
  LONG volatile m_Correction = 0;
  ULONG m_LastWriteEnd = 0;
  BOOLEAN m_bHoldsMiniport = FALSE;
  BOOLEAN m_bOwnsUses = FALSE;
};

// The miniport's factory: a stream for `request`, handed out with one
// reference; on failure nothing is left and the engine use stays with the
// caller.
NTSTATUS CreatePcmRenderStream(IPcmStreamOwner* owner, const StreamRequest& request, PMINIPORTWAVECYCLICSTREAM* stream);
