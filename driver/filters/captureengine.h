// CCaptureEngine: the main filter pair's one hardware capture path. It
// opens the device's capture channel for its clients, and every 2 ms tick
// takes what arrived into a work ring, runs the capture effects over it in
// a fixed order and hands each span to its clients. Instead of the device
// it can record what the driver plays (wave out), or mix that into the
// device's signal (stereo mix), through the format broker.
#pragma once

#include "audioeffect.h"
#include "filterif.h"
#include "formatbroker.h"
#include "stdunk.h"
#include "testseam.h"
#include "virtualdma.h"

class CPairMiniport;
class CConfigurationLock;
struct CaptureRouting;
struct ICaptureOwner;
struct CaptureInitContext;
class CTickTimer;
class CRecordVolumeHook;
struct IAdapterCommon;
struct IMiniportPrivate;
struct ControlRange;

inline constexpr ULONG kCaptureEngineTag = MakeTag("WAVE");
inline constexpr ULONG kCaptureRingTag = MakeTag("PHCP");
inline constexpr ULONG kCaptureClientSlots = 8;

// What the engine builds its effects with and where it learns about the
// pair's mixer lines; tests put their own in.
struct CaptureEngineServices {
  NTSTATUS (*CreateVolumeEffect)(IAudioEffect** out, ULONG sampleWidth, PUNKNOWN outer);
  NTSTATUS (*CreateDcCutFilter)(IAudioEffect** out, PUNKNOWN outer);
  NTSTATUS (*CreateEchoCancelEffect)(IAudioEffect** out, IMiniportPrivate* miniport, PDEVICE_OBJECT deviceObject,
                                     ULONG sampleRate, PUNKNOWN outer);
  NTSTATUS (*CreateArrayMicEffect)(IAudioEffect** out, IMiniportPrivate* miniport, PDEVICE_OBJECT deviceObject,
                                   PUNKNOWN outer);
  // Whether the miniport holds mixer line `line`, and its 32-byte information record.
  BOOLEAN (*HasMixerLine)(CPairMiniport* miniport, ULONG line);
  NTSTATUS (*GetMixerLineInfo)(CPairMiniport* miniport, ULONG line, ControlRange* record);
};
extern CaptureEngineServices g_CaptureEngineServices;
extern const CaptureEngineServices g_BuiltInCaptureEngineServices;
extern plat::TestSeam<CaptureEngineServices> g_CaptureEngineServiceSeam;

// The miniport's built-in factory: the engine from non-paged pool, tag
// "WAVE", handed out as its ICaptureEngine with one reference.
NTSTATUS CreateCaptureEngine(ICaptureOwner* owner, IAdapterCommon* adapter, IAudioEffect* playbackTap,
                             IAudioEffect* mixtureTap, ICaptureEngine** engine);

class CCaptureEngine : public ICaptureEngine, public ICaptureControl, public CUnknown {
 public:
  DECLARE_STD_UNKNOWN();
  CCaptureEngine(PUNKNOWN outer, ICaptureOwner* owner, IAdapterCommon* adapter, IAudioEffect* playbackTap,
                 IAudioEffect* mixtureTap);
  ~CCaptureEngine() override;

  // --- ICaptureEngine
  STDMETHODIMP Init() override;
  // `format`: in, what the client wants (all zero: the slot-0 client); out,
  // the engine's format.
  STDMETHODIMP AddClient(ICaptureSink* sink, WAVEFORMATEX* format) override;
  STDMETHODIMP RemoveClient(ICaptureSink* sink) override;
  STDMETHODIMP ReservedCaptureEngine6() override { return STATUS_NOT_IMPLEMENTED; }
  // --- ICaptureControl
  STDMETHODIMP StartClient(ICaptureSink* sink) override;
  STDMETHODIMP StopClient(ICaptureSink* sink) override;
  STDMETHODIMP ProcessTick() override;
  STDMETHODIMP SetPowerState(ULONG state) override;

  // The record volume's two peak levels while started, else zeros.
  NTSTATUS GetInputLevels(SHORT levels[2]);

  // State the pair's other objects and the tests read.
  const WAVEFORMATEX& Format() const { return m_Format; }
  ULONG WorkRingBytes() const { return m_WorkRingBytes; }
  ULONG DeviceRingBytes() const { return m_DeviceRingBytes; }
  BOOLEAN ChannelOpen() const { return m_pChannel != nullptr; }
  BOOLEAN Started() const { return m_bStarted; }
  BOOLEAN Suspended() const { return m_bSuspended; }
  BOOLEAN LoopbackMode() const { return m_bLoopbackMode; }
  BOOLEAN NoMicVolume() const { return m_bNoMicVolume; }
  ULONG ActiveMask() const { return m_ActiveMask; }
  LONG TickSlot() const { return m_TickSlot; }
  ULONG SkippedTicks() const { return m_SkippedTicks; }
  IAudioEffect* EchoCancel() const { return m_pEchoCancel; }
  IAudioEffect* ArrayMic() const { return m_pArrayMic; }

 private:
  static VOID TickCallback(PVOID context, PVOID, PVOID);
  static VOID ChannelFormatCallback(PVOID context, PWAVEFORMATEX format);
  static VOID BrokerModeCallback(PVOID context, const WAVEFORMATEX* renderFormat);

  // The Init's steps, in the order of Init's step table.
  NTSTATUS InitDevice(CaptureInitContext* context);
  NTSTATUS InitEffects(CaptureInitContext* context);
  NTSTATUS InitWorkRing(CaptureInitContext* context);
  NTSTATUS InitFormatBroker(CaptureInitContext* context);
  NTSTATUS InitRecordVolume(CaptureInitContext* context);
  NTSTATUS InitMicVolume(CaptureInitContext* context);
  NTSTATUS InitDcCut(CaptureInitContext* context);
  NTSTATUS InitMixtureMirror(CaptureInitContext* context);
  BOOLEAN LoopbackOnly() const;
  LONG SlotOf(ICaptureSink* sink) const;
  ULONG ClientCount() const;
  VOID SetEngineFormat(const WAVEFORMATEX& format);
  VOID GiveFormatToHooks();
  VOID TellClients(const WAVEFORMATEX* format);
  NTSTATUS OpenChannel();
  VOID CloseChannel();
  NTSTATUS StartChannel();
  // Inside the configuration lock: a new channel format, as the channel
  // signals it or after a reopen.
  VOID ApplyChannelFormat(const WAVEFORMATEX* format);
  VOID OnBrokerMode(const WAVEFORMATEX* renderFormat);
  NTSTATUS ResizeRings();
  VOID ReleaseEffects();

  // The tick's steps.
  ULONG CaptureFromDevice(BOOLEAN mixRender);
  ULONG CaptureFromRender();
  VOID MixRenderOutput(PUCHAR piece, ULONG bytes);
  VOID ProcessSpan(PUCHAR span, ULONG bytes, BOOLEAN deviceData, BOOLEAN deviceCapture);
  BOOLEAN TapFormat(BOOLEAN with8k) const;

  ICaptureOwner* m_pOwner;
  CPairMiniport* m_pPair;
  CConfigurationLock* m_pLock;
  CaptureRouting* m_pRouting;
  IAdapterCommon* m_pAdapter;
  KSPIN_LOCK m_Lock;
  CTickTimer* m_pTickTimer = nullptr;
  LONG m_TickSlot = -1;
  ICaptureSink* m_Clients[kCaptureClientSlots] = {};
  IAudioEffect* m_pRecordVolumeHook = nullptr;
  IAudioEffect* m_pMicVolumeHook = nullptr;
  IAudioEffect* m_pMicVolume = nullptr;
  IAudioEffect* m_pRecordVolume = nullptr;
  IAudioEffect* m_pDcCut = nullptr;
  IAudioEffect* m_pDcCutHook = nullptr;
  IAudioEffect* m_pPlaybackTap;
  IAudioEffect* m_pMixtureTap;
  IAudioEffect* m_pEchoCancel = nullptr;
  IAudioEffect* m_pArrayMic = nullptr;
  PUCHAR m_pWorkRing = nullptr;
  ULONG m_WorkEnd = 0;
  ULONG m_WorkRingBytes = 0;
  ULONGLONG m_SilenceClock = 0;
  IVirtualDmaStream* m_pChannel = nullptr;
  IDmaChannel* m_pChannelDma = nullptr;
  PUCHAR m_pDeviceRing = nullptr;
  ULONG m_DeviceRingBytes = 0;
  ULONG m_DevicePosition = 0;
  PUCHAR m_pMixtureMirror = nullptr;
  BOOLEAN m_bMixtureStarted = FALSE;
  ULONG m_FrameBytes = 0;
  WAVEFORMATEX m_Format = {};
  WAVEFORMATEX m_BrokerFormat = {};
  ULONG m_ActiveMask = 0;
  UCHAR m_bStarted = 0;
  UCHAR m_bSuspended = 0;
  UCHAR m_bLoopbackMode = 0;
  UCHAR m_bNoMicVolume = 0;
  BOOLEAN m_bOwnsBroker = FALSE;
  RateChangeCallback m_ChannelCallback = {};
  ULONG m_SkippedTicks = 0;
};
