/*
 * Runs one capture stream shared by several sinks. On a timer tick it moves new bytes from the
 * device's DMA ring, or from the render output through the format broker, into a work ring,
 * processes them in place and hands the same memory to the active clients. The first AddClient
 * fixes the format, opens the channel and sizes the rings; the first StartClient starts the
 * channel and registers the tick; the last StopClient and RemoveClient undo this. Configuration
 * runs under the owner's configuration lock, which the tick tries but never waits for, while
 * m_Lock guards the swap of rings and channel pointers against the tick.
 */
#include "captureengine.h"

#include <cstring>

#include "capturehooks.h"
#include "captureowner.h"
#include "controlids.h"
#include "devicefamily.h"
#include "effectfactories.h"
#include "kernelhelpers.h"
#include "mixerline.h"
#include "mixerlines.h"
#include "pairminiport.h"
#include "settings.h"
#include "ticktimer.h"

namespace {

// A fixed rate, because Init creates the echo canceller before any channel is open and the
// device's rate is known.
constexpr ULONG kEchoCancelRate = 48000;
// The 16-byte head of the engine format that the DC cut and the record volume take.
constexpr ULONG kEffectFormatBytes = 16;

// The pair's mixer lines live in the topology filter's line store; before
// the topology's Init there is none, and so no line.
CMixerLine* FindPairLine(CPairMiniport* miniport, ULONG line) {
  CMixerValueStore* lines = miniport ? miniport->MixerLines() : nullptr;
  return lines ? lines->FindLine(line) : nullptr;
}
BOOLEAN PairHasMixerLine(CPairMiniport* miniport, ULONG line) { return FindPairLine(miniport, line) != nullptr; }
// Both volume steps of the Init treat a failure here as an exposed line, so an unreadable record
// does not disable a control.
NTSTATUS PairMixerLineInfo(CPairMiniport* miniport, ULONG line, ControlRange* record) {
  CMixerLine* found = FindPairLine(miniport, line);
  if (!found || !record) return STATUS_INVALID_PARAMETER;
  return found->GetInfo(record, sizeof(*record));
}

// Highest capture rate the device offers, by FilterPairInfo word 2.
ULONG CaptureRate(ULONG rateBits) {
  // Ordered from the highest rate down, because the loop stops at the first match: bits 0x60 give
  // 96000, not 48000. With none of these bits set the result is 48000.
  static const struct {
    ULONG Bit;
    ULONG Rate;
  } kRates[] = {{0x80, 192000}, {0x40, 96000}, {0x20, 48000}, {0x10, 44100}, {0x04, 16000}, {0x01, 8000}};
  for (const auto& entry : kRates) {
    if (rateBits & entry.Bit) return entry.Rate;
  }
  return 48000;
}

// 256 frames for each full 11025 Hz of rate (one step below 11025 Hz).
ULONG RingBytes(ULONG frameBytes, ULONG rate) {
  // Whole steps only: 48000 / 11025 gives 4, so 4-byte frames need 4 * 256 * 4 = 4096 bytes;
  // 192000 gives 17 steps and 17408 bytes. The result is a whole number of frames, which the wrap
  // arithmetic of the tick relies on.
  const ULONG steps = rate / 11025 ? rate / 11025 : 1;
  return frameBytes * 256 * steps;
}

// An all-zero format is how a client asks AddClient for slot 0. The test covers the whole
// structure, cbSize included, so one stray byte sends the client to an ordinary slot.
BOOLEAN AllZero(const WAVEFORMATEX* format) {
  const UCHAR* bytes = reinterpret_cast<const UCHAR*>(format);
  for (ULONG i = 0; i < sizeof(WAVEFORMATEX); ++i) {
    if (bytes[i]) return FALSE;
  }
  return TRUE;
}

// Non-paged, because the tick reads and writes the rings while holding a spin lock, where a page
// fault cannot be served. Zeroed, so unwritten parts are silence.
PUCHAR AllocateRing(ULONG bytes) {
  PUCHAR ring = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, bytes, kCaptureRingTag));
  if (ring) std::memset(ring, 0, bytes);
  return ring;
}

// Takes the pointer by reference and clears it, so a second call for the same member does nothing.
VOID FreeRing(PUCHAR& ring) {
  if (ring) ExFreePool(ring);
  ring = nullptr;
}

// An effect the pair announces: without it the Init fails with its status.
NTSTATUS AnnouncedEffect(NTSTATUS status, IAudioEffect*& effect) {
  if (NT_SUCCESS(status)) return STATUS_SUCCESS;
  effect = nullptr;
  return status;
}

// The hook is what the mixer controls talk to, and it passes their changes on to the wrapped
// effect. `object` receives the concrete class for setup calls outside IAudioEffect; it carries no
// reference of its own, so it is usable only while *hook is held.
template <class THook>
NTSTATUS WrapInHook(IAudioEffect* wrapped, IAudioEffect** hook, THook** object) {
  THook* created = NewEffectObject<THook>(nullptr, wrapped);
  if (!created) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = HandOutEffect(created, hook);
  if (NT_SUCCESS(status) && object) *object = created;
  return status;
}

}  // namespace

const CaptureEngineServices g_BuiltInCaptureEngineServices = {
    CreateVolumeEffect, CreateDcCutFilter, CreateEchoCancelEffect, CreateArrayMicEffect, PairHasMixerLine,
    PairMixerLineInfo};
// The Init steps reach the factories and mixer lookups through this copy, so a replaced entry
// affects engines initialised afterwards and not those already built.
CaptureEngineServices g_CaptureEngineServices = g_BuiltInCaptureEngineServices;
plat::TestSeam<CaptureEngineServices> g_CaptureEngineServiceSeam("CaptureEngineServices", g_CaptureEngineServices,
                                                                 g_BuiltInCaptureEngineServices);

// Builds the object but does not run Init; the caller does that through the returned interface.
// The caller owns the one reference handed out.
NTSTATUS CreateCaptureEngine(ICaptureOwner* owner, IAdapterCommon* adapter, IAudioEffect* playbackTap,
                             IAudioEffect* mixtureTap, ICaptureEngine** engine) {
  if (!engine) return STATUS_INVALID_PARAMETER;
  *engine = nullptr;
  if (!owner || !adapter) return STATUS_INVALID_PARAMETER;
  CCaptureEngine* created =
      new (NonPagedPool, kCaptureEngineTag) CCaptureEngine(nullptr, owner, adapter, playbackTap, mixtureTap);
  if (!created) return STATUS_INSUFFICIENT_RESOURCES;
  // A CUnknown object starts with no references. This temporary one keeps it alive across
  // QueryInterface; the Release below then leaves the caller's reference alone, or destroys the
  // object when the query failed.
  created->AddRef();
  const NTSTATUS status = created->QueryInterface(IID_ICaptureEngine, reinterpret_cast<PVOID*>(engine));
  created->Release();
  return status;
}

// --- Construction and destruction ---------------------------------------------------------

CCaptureEngine::CCaptureEngine(PUNKNOWN outer, ICaptureOwner* owner, IAdapterCommon* adapter,
                               IAudioEffect* playbackTap, IAudioEffect* mixtureTap)
    : CUnknown(outer),
      m_pOwner(owner),
      m_pPair(owner->Pair()),
      m_pLock(owner->ConfigurationLock()),
      m_pRouting(owner->Routing()),
      m_pAdapter(adapter), m_pPlaybackTap(playbackTap),
      m_pMixtureTap(mixtureTap) {
  // The adapter and the taps are referenced, but the owner, its pair, lock and routing are not.
  // Those must outlive the engine, whose destructor still uses the routing.
  m_pAdapter->AddRef();
  if (m_pPlaybackTap) m_pPlaybackTap->AddRef();
  if (m_pMixtureTap) m_pMixtureTap->AddRef();
  KeInitializeSpinLock(&m_Lock);
  // A consistent default until the first client settles the real format: 2 channels of 16 bits are
  // 4 bytes a frame, and 48000 frames make 192000 bytes a second.
  m_Format.wFormatTag = WAVE_FORMAT_PCM;
  m_Format.nChannels = 2;
  m_Format.nSamplesPerSec = 48000;
  m_Format.wBitsPerSample = 16;
  m_Format.nBlockAlign = 4;
  m_Format.nAvgBytesPerSec = 192000;
  m_FrameBytes = 4;
}

CCaptureEngine::~CCaptureEngine() {
  // Clients remove themselves first; a tick still registered would run on freed state.
  if (m_TickSlot >= 0 && m_pTickTimer) m_pTickTimer->UnregisterClient(static_cast<ULONG>(m_TickSlot));
  m_TickSlot = -1;
  // The broker is shared through the routing, so only the engine that created it deletes it. Any
  // other engine leaves it in place and must withdraw the callback, which would otherwise point at
  // a destroyed object.
  if (m_bOwnsBroker && m_pRouting->m_pFormatBroker) {
    delete m_pRouting->m_pFormatBroker;
    m_pRouting->m_pFormatBroker = nullptr;
  } else if (m_pRouting->m_pFormatBroker) {
    m_pRouting->m_pFormatBroker->SetCallback(nullptr, nullptr, nullptr);
  }
  FreeRing(m_pWorkRing);
  FreeRing(m_pMixtureMirror);
  ReleaseInterface(m_pPlaybackTap);
  ReleaseInterface(m_pMixtureTap);
  ReleaseEffects();
  CloseChannel();
  ReleaseInterface(m_pAdapter);
}

// Hooks go before the effects they were built around, the reverse of the order in which Init made
// them.
VOID CCaptureEngine::ReleaseEffects() {
  ReleaseInterface(m_pRecordVolumeHook);
  ReleaseInterface(m_pMicVolumeHook);
  ReleaseInterface(m_pDcCutHook);
  ReleaseInterface(m_pRecordVolume);
  ReleaseInterface(m_pMicVolume);
  ReleaseInterface(m_pDcCut);
  ReleaseInterface(m_pEchoCancel);
  ReleaseInterface(m_pArrayMic);
}

NTSTATUS CCaptureEngine::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  using Row = InterfaceRow<CCaptureEngine>;
  // The class has two interface bases, so IUnknown is answered through a fixed one of them. COM
  // compares identities by that pointer, and it must come out the same whichever interface was
  // asked.
  static constexpr Row kServed[] = {
      {IID_IUnknown, Row::FaceOf<ICaptureEngine>},
      {IID_ICaptureEngine, Row::FaceOf<ICaptureEngine>},
      {IID_ICaptureControl, Row::FaceOf<ICaptureControl>},
  };
  return AnswerFromTable(this, iid, object, kServed, kPortClsQueryCodes);
}

// --- Init ---------------------------------------------------------------------------------

// What the Init's steps share: the device, its family and the main pair's
// information, read by the first steps.
struct CaptureInitContext {
  PDEVICE_OBJECT Device;
  IDeviceFamilyInfo* Family;
  // Stays zero until InitEffects reads it, so a step that tests capability bits must come later.
  FilterPairInfo Pair;
};

namespace {

// The steps of the Init that can fail, in order, each named in the trace.
struct CaptureInitStepRow {
  PCSTR Name;
  NTSTATUS (CCaptureEngine::*Run)(CaptureInitContext* context);
};

}  // namespace

NTSTATUS CCaptureEngine::Init() {
  // The order matters. InitDevice supplies the device, the family and the ring size, InitEffects
  // reads the pair information that InitFormatBroker tests, and both rings are allocated from the
  // size set in the first step.
  static constexpr CaptureInitStepRow kSteps[] = {
      {"device", &CCaptureEngine::InitDevice},
      {"capture effects", &CCaptureEngine::InitEffects},
      {"work ring", &CCaptureEngine::InitWorkRing},
      {"format broker", &CCaptureEngine::InitFormatBroker},
      {"record volume", &CCaptureEngine::InitRecordVolume},
      {"microphone volume", &CCaptureEngine::InitMicVolume},
      {"DC cut", &CCaptureEngine::InitDcCut},
      {"mixture mirror", &CCaptureEngine::InitMixtureMirror},
  };
  CaptureInitContext context = {};
  for (const CaptureInitStepRow& step : kSteps) {
    const NTSTATUS status = (this->*step.Run)(&context);
    // Whatever earlier steps created stays in the members, and the destructor releases it; the
    // steps need no unwinding of their own.
    if (!NT_SUCCESS(status)) {
      DbgPrint("CCaptureEngine: Init failed at the %s with status 0x%08X\n", step.Name, static_cast<ULONG>(status));
      return status;
    }
  }
  return STATUS_SUCCESS;
}

NTSTATUS CCaptureEngine::InitDevice(CaptureInitContext* context) {
  context->Device = m_pAdapter->GetDeviceObject();
  context->Family = m_pPair->FamilyInfo();
  if (!context->Device || !context->Family) return STATUS_INVALID_DEVICE_STATE;
  // The size RingBytes gives for the constructor's default format. ResizeRings replaces it when
  // the first client arrives.
  m_WorkRingBytes = 4096;
  // A missing timer does not fail the Init. It shows up in StartClient, which then returns
  // STATUS_INVALID_DEVICE_STATE.
  m_pTickTimer = GetDeviceContext(context->Device)->TickTimer;
  return STATUS_SUCCESS;
}

NTSTATUS CCaptureEngine::InitEffects(CaptureInitContext* context) {
  const CaptureEngineServices& services = g_CaptureEngineServices;
  context->Family->GetFilterPairInfo(0, &context->Pair);
  const ULONG capabilities = context->Pair.CapabilityBits;
  NTSTATUS status = STATUS_SUCCESS;
  if (capabilities & kPairMicArray) {
    status = AnnouncedEffect(services.CreateArrayMicEffect(&m_pArrayMic, m_pPair, context->Device, nullptr),
                             m_pArrayMic);
  }
  // Either echo-cancel bit is enough. A failed microphone array skips this, so its status is the
  // one reported.
  if (NT_SUCCESS(status) && (capabilities & (kPairEchoCancelLoopback | kPairEchoCancel))) {
    status = AnnouncedEffect(
        services.CreateEchoCancelEffect(&m_pEchoCancel, m_pPair, context->Device, kEchoCancelRate, nullptr),
        m_pEchoCancel);
  }
  return status;
}

NTSTATUS CCaptureEngine::InitWorkRing(CaptureInitContext*) {
  m_pWorkRing = AllocateRing(m_WorkRingBytes);
  if (!m_pWorkRing) return STATUS_INSUFFICIENT_RESOURCES;
  m_WorkEnd = 0;
  return STATUS_SUCCESS;
}

// Only a pair that renders has a broker; the first engine to get here makes it.
NTSTATUS CCaptureEngine::InitFormatBroker(CaptureInitContext* context) {
  if (!(context->Pair.CapabilityBits & kPairRenders) || m_pRouting->m_pFormatBroker) return STATUS_SUCCESS;
  m_pRouting->m_pFormatBroker = new (NonPagedPool, kFormatBrokerTag) CFormatBroker();
  if (!m_pRouting->m_pFormatBroker) return STATUS_INSUFFICIENT_RESOURCES;
  // Marks this engine as the one whose destructor deletes the shared broker.
  m_bOwnsBroker = TRUE;
  return STATUS_SUCCESS;
}

NTSTATUS CCaptureEngine::InitRecordVolume(CaptureInitContext*) {
  const CaptureEngineServices& services = g_CaptureEngineServices;
  // Recording works without a volume effect, so its absence is accepted and the pointer cleared
  // for the null tests in the tick. Once the effect exists, failing to wrap it does fail the Init.
  if (!NT_SUCCESS(services.CreateVolumeEffect(&m_pRecordVolume, 16, nullptr)) || !m_pRecordVolume) {
    m_pRecordVolume = nullptr;
    return STATUS_SUCCESS;
  }
  CRecordVolumeHook* hook = nullptr;
  const NTSTATUS status = WrapInHook(m_pRecordVolume, &m_pRecordVolumeHook, &hook);
  if (!NT_SUCCESS(status)) return status;
  // The hook learns its sources before it listens: a line hands its saved
  // values over at registration, and a source not yet known drops them.
  for (ULONG source = 1; source <= kRecordSources; ++source) {
    // Sources count from 1 while lines count from the first input level: source 1 is
    // kFirstInputLevelLine itself, source 3 is two lines further.
    const ULONG line = kFirstInputLevelLine + source - 1;
    if (!services.HasMixerLine(m_pPair, line)) continue;
    ControlRange info = {};
    const BOOLEAN read = NT_SUCCESS(services.GetMixerLineInfo(m_pPair, line, &info));
    hook->SetSourceLine(source, !read || info.Exposed != 0);
  }
  for (ULONG source = 1; source <= kRecordSources; ++source) {
    m_pPair->RegisterControl(static_cast<LONG>(kFirstInputLevelLine + source - 1), m_pRecordVolumeHook, FALSE);
  }
  // Registered after the level lines, so the saved selection reaches a hook that has already been
  // offered the levels.
  m_pPair->RegisterControl(kLineRecordSel, m_pRecordVolumeHook, FALSE);
  return STATUS_SUCCESS;
}

NTSTATUS CCaptureEngine::InitMicVolume(CaptureInitContext*) {
  const CaptureEngineServices& services = g_CaptureEngineServices;
  if (!NT_SUCCESS(services.CreateVolumeEffect(&m_pMicVolume, 16, nullptr)) || !m_pMicVolume) {
    m_pMicVolume = nullptr;
    return STATUS_SUCCESS;
  }
  CMicVolumeHook* hook = nullptr;
  const NTSTATUS status = WrapInHook(m_pMicVolume, &m_pMicVolumeHook, &hook);
  if (!NT_SUCCESS(status)) return status;
  // Stereo is chosen when the line is exposed or its record cannot be read. Without the line the
  // hook keeps its own default.
  if (services.HasMixerLine(m_pPair, kLineInputMicVol)) {
    ControlRange info = {};
    const BOOLEAN read = NT_SUCCESS(services.GetMixerLineInfo(m_pPair, kLineInputMicVol, &info));
    hook->SetStereo(!read || info.Exposed != 0);
  }
  // The presence of the one microphone volume line decides for the whole group; without it none of
  // the three controls is connected.
  if (services.HasMixerLine(m_pPair, kLineMicVol)) {
    for (ULONG line : {kLineInputMicVol, kLineMicVol, kLineMicMute}) {
      m_pPair->RegisterControl(static_cast<LONG>(line), m_pMicVolumeHook, FALSE);
    }
  }
  return STATUS_SUCCESS;
}

NTSTATUS CCaptureEngine::InitDcCut(CaptureInitContext* context) {
  const CaptureEngineServices& services = g_CaptureEngineServices;
  // The value's name is the one the installation writes.
  ULONG keepDc = 1;
  ReadWriteSetting(context->Device, SETTING_OPERATION_READ, &keepDc, sizeof(keepDc), u"DisabeRemoveDc");
  // keepDc starts at 1, so a read that leaves it untouched means no filter. Only a 0 creates the
  // DC cut.
  if (keepDc == 0) {
    if (NT_SUCCESS(services.CreateDcCutFilter(&m_pDcCut, nullptr)) && m_pDcCut) {
      const NTSTATUS status = WrapInHook<CDcCutHook>(m_pDcCut, &m_pDcCutHook, nullptr);
      if (!NT_SUCCESS(status)) return status;
      // The filter follows the record selection, just as the record volume does.
      m_pPair->RegisterControl(kLineRecordSel, m_pDcCutHook, FALSE);
    } else {
      m_pDcCut = nullptr;
    }
  }
  // The software microphone level reaches slot 0 only where the wave
  // Init builds the monitor for the microphone effect.
  m_bNoMicVolume =
      !(context->Family->IsFeatureEnabled(0, 3) && context->Family->IsTopologyFeatureEnabled(0, 2));
  return STATUS_SUCCESS;
}

NTSTATUS CCaptureEngine::InitMixtureMirror(CaptureInitContext*) {
  if (!m_pMixtureTap) return STATUS_SUCCESS;
  // As large as the work ring, because the tick addresses both with the same offsets.
  m_pMixtureMirror = AllocateRing(m_WorkRingBytes);
  return m_pMixtureMirror ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

// --- Clients ------------------------------------------------------------------------------

BOOLEAN CCaptureEngine::LoopbackOnly() const { return m_bLoopbackMode && !m_pRouting->m_bRecSelLoopback; }

// The slot number is also the client's bit in m_ActiveMask. The callers hold the configuration
// lock, so the answer stays true while they act on it.
LONG CCaptureEngine::SlotOf(ICaptureSink* sink) const {
  for (ULONG slot = 0; slot < kCaptureClientSlots; ++slot) {
    if (m_Clients[slot] == sink) return static_cast<LONG>(slot);
  }
  return -1;
}

ULONG CCaptureEngine::ClientCount() const {
  ULONG count = 0;
  for (ICaptureSink* client : m_Clients) count += client != nullptr;
  return count;
}

VOID CCaptureEngine::SetEngineFormat(const WAVEFORMATEX& format) {
  m_Format = format;
  // Only the plain structure is kept, so no extension bytes may be announced behind it.
  m_Format.cbSize = 0;
  // Clients size their buffers by these; the channel's request leaves them 0.
  m_Format.nBlockAlign = static_cast<USHORT>(m_Format.nChannels * m_Format.wBitsPerSample / 8);
  m_Format.nAvgBytesPerSec = m_Format.nBlockAlign * m_Format.nSamplesPerSec;
  // The tick divides and rounds by this value, so it has to change together with the format: 2
  // channels of 16 bits give 4.
  m_FrameBytes = m_Format.nBlockAlign;
}

VOID CCaptureEngine::GiveFormatToHooks() {
  if (m_pDcCutHook) m_pDcCutHook->SetParameters(&m_Format, kEffectFormatBytes);
  if (m_pRecordVolumeHook) m_pRecordVolumeHook->SetParameters(&m_Format, kEffectFormatBytes);
}

// Attached clients are told even when stopped, since the format AddClient gave them is no longer
// the one they will receive.
VOID CCaptureEngine::TellClients(const WAVEFORMATEX* format) {
  for (ICaptureSink* client : m_Clients) {
    if (client) client->OnFormatChange(format);
  }
}

// Sizes the rings for the current engine format, which must therefore be settled first. Both
// allocations happen before anything is replaced, so a failure leaves the old rings in use.
NTSTATUS CCaptureEngine::ResizeRings() {
  const ULONG bytes = RingBytes(m_FrameBytes, m_Format.nSamplesPerSec);
  PUCHAR ring = AllocateRing(bytes);
  PUCHAR mirror = m_pMixtureTap ? AllocateRing(bytes) : nullptr;
  if (!ring || (m_pMixtureTap && !mirror)) {
    FreeRing(ring);
    FreeRing(mirror);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  KIRQL irql;
  // Pointers, size and write offset change as one step for the tick, which reads them under the
  // same lock. The offset restarts at 0 because the old one may lie beyond the new end.
  KeAcquireSpinLock(&m_Lock, &irql);
  PUCHAR oldRing = m_pWorkRing;
  PUCHAR oldMirror = m_pMixtureMirror;
  m_pWorkRing = ring;
  m_pMixtureMirror = mirror;
  m_WorkRingBytes = bytes;
  m_WorkEnd = 0;
  KeReleaseSpinLock(&m_Lock, irql);
  // Freed only after the swap: a tick that was using the old rings held m_Lock and has finished,
  // and a later one sees the new pointers.
  FreeRing(oldRing);
  FreeRing(oldMirror);
  return STATUS_SUCCESS;
}

// `format` goes both ways: on entry it selects the kind of slot, on success it returns the
// engine's format. The requested values are not applied, so a client that wants another format
// converts for itself.
NTSTATUS CCaptureEngine::AddClient(ICaptureSink* sink, WAVEFORMATEX* format) {
  if (!sink || !format) return STATUS_INVALID_PARAMETER;
  m_pLock->LockConfiguration();
  LONG slot = -1;
  // Zeros select slot 0, the one whose data also passes the microphone volume. Anything else takes
  // the first free slot from 1 upwards, or fails when none is left.
  if (AllZero(format)) {
    slot = 0;
  } else {
    for (ULONG i = 1; i < kCaptureClientSlots && slot < 0; ++i) {
      if (!m_Clients[i]) slot = static_cast<LONG>(i);
    }
  }
  NTSTATUS status = slot < 0 ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
  if (NT_SUCCESS(status) && ClientCount() == 0) {
    // The first client prepares the engine.
    CFormatBroker* broker = m_pRouting->m_pFormatBroker;
    m_bLoopbackMode = 0;
    if (broker) {
      // The callback is set before the mode is read, and the broker's format supplies the rate.
      // Channels and sample size are forced to stereo 16 bit.
      broker->SetCallback(BrokerModeCallback, this, &m_BrokerFormat);
      WAVEFORMATEX engine = m_BrokerFormat;
      engine.nChannels = 2;
      engine.wBitsPerSample = 16;
      SetEngineFormat(engine);
      m_bLoopbackMode = broker->GetMode();
    }
    // Recording purely from the render output needs no device channel. Otherwise OpenChannel
    // replaces the format set above with the device's own, which is why the rings are sized after
    // it.
    if (!LoopbackOnly()) status = OpenChannel();
    if (NT_SUCCESS(status)) {
      status = ResizeRings();
      if (!NT_SUCCESS(status)) CloseChannel();
    }
    if (NT_SUCCESS(status)) {
      GiveFormatToHooks();
    } else if (broker) {
      broker->SetCallback(nullptr, nullptr, nullptr);
    }
  }
  if (NT_SUCCESS(status)) {
    // Stored without a reference, so a sink must call RemoveClient before it goes away.
    m_Clients[slot] = sink;
    std::memcpy(format, &m_Format, sizeof(WAVEFORMATEX));
  }
  m_pLock->UnlockConfiguration();
  return status;
}

NTSTATUS CCaptureEngine::RemoveClient(ICaptureSink* sink) {
  if (!sink) return STATUS_UNSUCCESSFUL;
  m_pLock->LockConfiguration();
  const LONG slot = SlotOf(sink);
  if (slot < 0) {
    m_pLock->UnlockConfiguration();
    return STATUS_UNSUCCESSFUL;
  }
  // Must come before the slot is cleared, because StopClient finds the client by its slot. It
  // takes the configuration lock again, so that lock has to admit its holder a second time.
  StopClient(sink);
  m_Clients[slot] = nullptr;
  if (ClientCount() == 0) {
    if (m_pRouting->m_pFormatBroker) m_pRouting->m_pFormatBroker->SetCallback(nullptr, nullptr, nullptr);
    if (!LoopbackOnly()) CloseChannel();
  }
  m_pLock->UnlockConfiguration();
  return STATUS_SUCCESS;
}

// A started channel is read from the beginning of its ring, so the read offset returns to 0 first.
// Without a channel this succeeds, as loopback recording has nothing to start.
NTSTATUS CCaptureEngine::StartChannel() {
  m_DevicePosition = 0;
  return m_pChannel ? m_pChannel->Start() : STATUS_SUCCESS;
}

NTSTATUS CCaptureEngine::StartClient(ICaptureSink* sink) {
  m_pLock->LockConfiguration();
  const LONG slot = sink ? SlotOf(sink) : -1;
  NTSTATUS status = slot < 0 ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
  if (NT_SUCCESS(status)) {
    // With the engine already running this bit alone starts the client, and the next tick serves
    // it.
    m_ActiveMask |= 1u << slot;
    if (!m_bStarted) {
      if (!LoopbackOnly()) status = StartChannel();
      if (NT_SUCCESS(status)) {
        const TickClient client = {static_cast<ULONG>(-1), this, TickCallback};
        ULONG tickSlot = 0;
        status = m_pTickTimer ? m_pTickTimer->RegisterClient(&client, &tickSlot) : STATUS_INVALID_DEVICE_STATE;
        if (NT_SUCCESS(status)) {
          m_TickSlot = static_cast<LONG>(tickSlot);
          // The silence of CaptureFromRender is measured from here; an older clock would count the
          // time before the start as missing audio.
          m_SilenceClock = KeQueryInterruptTime();
          m_bStarted = 1;
        } else if (!LoopbackOnly() && m_pChannel) {
          // Without a tick nobody would empty the device ring, so the channel just started is
          // stopped again. The client's bit is taken back below.
          m_pChannel->Stop();
        }
      }
      if (!NT_SUCCESS(status)) m_ActiveMask &= ~(1u << slot);
    }
  }
  m_pLock->UnlockConfiguration();
  return status;
}

NTSTATUS CCaptureEngine::StopClient(ICaptureSink* sink) {
  m_pLock->LockConfiguration();
  const LONG slot = sink ? SlotOf(sink) : -1;
  if (slot < 0) {
    m_pLock->UnlockConfiguration();
    return STATUS_UNSUCCESSFUL;
  }
  m_ActiveMask &= ~(1u << slot);
  // The channel and the tick belong to all clients together, so they go only with the last active
  // one.
  if (m_bStarted && m_ActiveMask == 0) {
    NTSTATUS stopped = STATUS_SUCCESS;
    if (!LoopbackOnly() && m_pChannel) stopped = m_pChannel->Stop();
    m_bMixtureStarted = FALSE;
    if (m_TickSlot >= 0 && m_pTickTimer) m_pTickTimer->UnregisterClient(static_cast<ULONG>(m_TickSlot));
    m_TickSlot = -1;
    // The effects drop their history so that the next recording does not begin with remains of
    // this one. Loopback recording has no channel to stop and counts as stopped.
    if (NT_SUCCESS(stopped)) {
      if (m_pRecordVolume) m_pRecordVolume->Reset();
      if (m_pDcCutHook) m_pDcCutHook->Reset();
    }
    m_bStarted = 0;
    // Cleared as well, so a later return to D0 does not restart a channel nobody listens to.
    m_bSuspended = 0;
  }
  m_pLock->UnlockConfiguration();
  return STATUS_SUCCESS;
}

NTSTATUS CCaptureEngine::SetPowerState(ULONG state) {
  m_pLock->LockConfiguration();
  if (state == PowerDeviceD0) {
    if (m_bStarted && m_bSuspended) {
      if (!LoopbackOnly() && m_pChannel) {
        // The channel gets its format again before it starts, rather than relying on it having
        // survived the low-power state.
        m_pChannel->StoreFormat(&m_Format);
        StartChannel();
      }
      m_bSuspended = 0;
    }
  } else if (m_bStarted) {
    // The tick stays registered during suspension; CaptureFromDevice returns 0 until m_bSuspended
    // is cleared.
    if (!LoopbackOnly() && m_pChannel) m_pChannel->Stop();
    m_bSuspended = 1;
  }
  m_pLock->UnlockConfiguration();
  return STATUS_SUCCESS;
}

NTSTATUS CCaptureEngine::GetInputLevels(SHORT levels[2]) {
  if (!levels) return STATUS_INVALID_PARAMETER;
  levels[0] = levels[1] = 0;
  // Not recording is reported as level 0 with success, not as an error.
  if (!m_bStarted || !m_pRecordVolume) return STATUS_SUCCESS;
  SHORT peaks[2] = {};
  const NTSTATUS status = m_pRecordVolume->GetParameters(peaks, sizeof(peaks));
  if (NT_SUCCESS(status)) {
    levels[0] = peaks[0];
    levels[1] = peaks[1];
  }
  return status;
}

// --- The capture channel ------------------------------------------------------------------

NTSTATUS CCaptureEngine::OpenChannel() {
  // Callers may ask for the channel without knowing whether it is open, as OnBrokerMode does when
  // stereo mix has kept it.
  if (m_pChannel) return STATUS_SUCCESS;
  FilterPairInfo fpi = {};
  if (m_pPair->FamilyInfo()) m_pPair->FamilyInfo()->GetFilterPairInfo(0, &fpi);
  // The callback record is a member because the channel can call it long after this method has
  // returned.
  m_ChannelCallback.Function = ChannelFormatCallback;
  m_ChannelCallback.Context = this;
  DmaChannelRequest request = {};
  request.FilterPair = 0;
  request.Capture = 1;
  request.SecondStream = 0;
  request.Callback = &m_ChannelCallback;
  request.Format.wFormatTag = WAVE_FORMAT_PCM;
  request.Format.nChannels = 2;
  // If there is no family information the bits are 0 and CaptureRate answers 48000.
  request.Format.nSamplesPerSec = CaptureRate(fpi.CaptureRateBits & 0xFF);
  request.Format.wBitsPerSample = 16;
  IVirtualDmaStream* channel = nullptr;
  NTSTATUS status = m_pAdapter->OpenDmaChannel(&request, &channel);
  if (!NT_SUCCESS(status)) return status;
  if (!channel) return STATUS_UNSUCCESSFUL;
  m_pChannel = channel;
  // Fills in the block size that the request leaves at 0; the ring size below is computed from it.
  SetEngineFormat(request.Format);
  status = channel->QueryInterface(IID_IDmaChannel, reinterpret_cast<PVOID*>(&m_pChannelDma));
  if (NT_SUCCESS(status) && !m_pChannelDma) status = STATUS_UNSUCCESSFUL;
  if (NT_SUCCESS(status)) {
    m_DeviceRingBytes = RingBytes(m_FrameBytes, m_Format.nSamplesPerSec);
    m_DevicePosition = 0;
    status = m_pChannelDma->AllocateBuffer(m_DeviceRingBytes, nullptr);
  }
  if (NT_SUCCESS(status)) status = channel->StoreFormat(&m_Format);
  if (NT_SUCCESS(status)) {
    m_pDeviceRing = static_cast<PUCHAR>(m_pChannelDma->SystemAddress());
    if (!m_pDeviceRing) status = STATUS_INSUFFICIENT_RESOURCES;
  }
  // m_pChannel was set right after the open, so CloseChannel can undo however many of these steps
  // succeeded.
  if (!NT_SUCCESS(status)) CloseChannel();
  return status;
}

VOID CCaptureEngine::CloseChannel() {
  KIRQL irql;
  // The members are cleared under m_Lock and the objects let go after it. A tick has either
  // finished with the channel or finds null pointers and captures nothing.
  KeAcquireSpinLock(&m_Lock, &irql);
  IVirtualDmaStream* channel = m_pChannel;
  IDmaChannel* dma = m_pChannelDma;
  m_pChannel = nullptr;
  m_pChannelDma = nullptr;
  m_pDeviceRing = nullptr;
  m_DeviceRingBytes = 0;
  m_DevicePosition = 0;
  KeReleaseSpinLock(&m_Lock, irql);
  if (dma) dma->Release();
  // Close releases the reference the open handed to us.
  if (channel) channel->Close();
}

// Expects the configuration lock to be held. The channel stops before its format changes, and the
// ring address is read again afterwards.
VOID CCaptureEngine::ApplyChannelFormat(const WAVEFORMATEX* format) {
  if (!m_pChannel || !format) return;
  m_pChannel->Stop();
  // OnBrokerMode passes m_Format itself, and StoreFormat takes a writable pointer. Working on a
  // copy leaves the engine's format alone if the channel refuses.
  WAVEFORMATEX copy = *format;
  if (!NT_SUCCESS(m_pChannel->StoreFormat(&copy))) return;
  m_pDeviceRing = static_cast<PUCHAR>(m_pChannelDma->SystemAddress());
  m_DevicePosition = 0;
  // The clients get the format as the engine keeps it, with its sizes filled in.
  SetEngineFormat(copy);
  TellClients(&m_Format);
  GiveFormatToHooks();
  // Restarts only what was running. During suspension the start is left to SetPowerState.
  if (m_ActiveMask && m_bStarted && !m_bSuspended) StartChannel();
}

VOID CCaptureEngine::ChannelFormatCallback(PVOID context, PWAVEFORMATEX format) {
  CCaptureEngine* engine = static_cast<CCaptureEngine*>(context);
  engine->m_pLock->LockConfiguration();
  engine->ApplyChannelFormat(format);
  engine->m_pLock->UnlockConfiguration();
}

VOID CCaptureEngine::BrokerModeCallback(PVOID context, const WAVEFORMATEX* renderFormat) {
  static_cast<CCaptureEngine*>(context)->OnBrokerMode(renderFormat);
}

VOID CCaptureEngine::OnBrokerMode(const WAVEFORMATEX* renderFormat) {
  CFormatBroker* broker = m_pRouting->m_pFormatBroker;
  if (!broker || !renderFormat) return;
  if (broker->GetMode() == 1) {
    if (LoopbackOnly()) return;
    m_pLock->LockConfiguration();
    // The channel is stopped before CloseChannel gives it up. From here the engine runs at the
    // render output's rate, always as 16-bit stereo.
    if (m_pChannel && m_bStarted && !m_bSuspended) m_pChannel->Stop();
    CloseChannel();
    m_bLoopbackMode = 1;
    WAVEFORMATEX format = *renderFormat;
    format.nChannels = 2;
    format.wBitsPerSample = 16;
    SetEngineFormat(format);
    TellClients(&m_Format);
    GiveFormatToHooks();
    // Stereo mix records the device with the render output mixed in.
    if (m_pRouting->m_bRecSelLoopback && NT_SUCCESS(OpenChannel())) ApplyChannelFormat(&m_Format);
    m_pLock->UnlockConfiguration();
    return;
  }
  // Already recording from the device alone, so there is nothing to switch back.
  if (!m_bLoopbackMode && !m_pRouting->m_bRecSelLoopback) return;
  m_pLock->LockConfiguration();
  if (NT_SUCCESS(OpenChannel())) {
    ApplyChannelFormat(&m_Format);
    // Loopback mode ends only once the channel is open; if the open fails, the engine goes on
    // recording the render output.
    m_bLoopbackMode = 0;
    GiveFormatToHooks();
  }
  m_pLock->UnlockConfiguration();
}

// --- The tick -----------------------------------------------------------------------------

VOID CCaptureEngine::TickCallback(PVOID context, PVOID, PVOID) { static_cast<CCaptureEngine*>(context)->ProcessTick(); }

// Both taps take 16-bit stereo at 48000. With `with8k` a rate of 8000 passes too, which the
// playback tap and the mirror copy allow but the mixture tap's own processing does not.
BOOLEAN CCaptureEngine::TapFormat(BOOLEAN with8k) const {
  const ULONG rate = m_Format.nSamplesPerSec;
  return m_Format.nChannels == 2 && m_Format.wBitsPerSample == 16 && (rate == 48000 || (with8k && rate == 8000));
}

VOID CCaptureEngine::MixRenderOutput(PUCHAR piece, ULONG bytes) {
  CFormatBroker* broker = m_pRouting->m_pFormatBroker;
  // While protected content is playing, the piece is left as it was captured.
  if (m_pRouting->m_nCopyProtected != 0 || !broker) return;
  broker->ReadRenderOutput(piece, &bytes, TRUE);
}

ULONG CCaptureEngine::CaptureFromDevice(BOOLEAN mixRender) {
  if (!m_pChannel || !m_pChannelDma || !m_pDeviceRing || m_bSuspended) return 0;
  const ULONG frame = m_FrameBytes;
  // Both the ring length and the hardware position are rounded down to whole frames, so a
  // half-written frame waits for the next tick.
  const ULONG deviceRing = m_DeviceRingBytes - m_DeviceRingBytes % frame;
  ULONG position = m_pChannel->GetPosition();
  position -= position % frame;
  // A position outside the ring the engine gave the channel is not trusted.
  if (position >= deviceRing || m_DevicePosition >= deviceRing) return 0;
  // The second form handles the wrap: in a ring of 4096 with the last read at 3072 and the device
  // at 512, 4096 - 3072 + 512 = 1536 bytes are new.
  ULONG available = position >= m_DevicePosition ? position - m_DevicePosition : deviceRing - m_DevicePosition + position;
  // Never more than the work ring holds less a frame: the oldest bytes go.
  const ULONG room = m_WorkRingBytes - m_WorkRingBytes % frame - frame;
  if (available > room) {
    // Moves the read offset so that exactly `room` bytes remain. With a device ring of 8192, a
    // work ring of 4096, 4-byte frames, offset 0 and 6000 bytes waiting, room is 4092 and reading
    // starts at 1908.
    m_DevicePosition = (m_DevicePosition + available - room) % deviceRing;
    available = room;
  }
  ULONG taken = 0;
  while (taken < available) {
    const ULONG fromDevice = deviceRing - m_DevicePosition;
    const ULONG toWorkEnd = m_WorkRingBytes - m_WorkEnd;
    ULONG piece = available - taken;
    // A piece ends at whichever comes first, the end of the device ring, the end of the work ring
    // or the end of the data, so each copy is contiguous on both sides.
    if (piece > fromDevice) piece = fromDevice;
    if (piece > toWorkEnd) piece = toWorkEnd;
    PUCHAR target = m_pWorkRing + m_WorkEnd;
    m_pChannelDma->CopyFrom(target, m_pDeviceRing + m_DevicePosition, piece);
    if (mixRender) MixRenderOutput(target, piece);
    taken += piece;
    m_DevicePosition = (m_DevicePosition + piece) % deviceRing;
    m_WorkEnd = (m_WorkEnd + piece) % m_WorkRingBytes;
  }
  return taken;
}

ULONG CCaptureEngine::CaptureFromRender() {
  CFormatBroker* broker = m_pRouting->m_pFormatBroker;
  const ULONG oldEnd = m_WorkEnd;
  ULONG bytes = m_WorkRingBytes - oldEnd;
  NTSTATUS status = broker ? broker->ReadRenderOutput(m_pWorkRing + oldEnd, &bytes, FALSE) : STATUS_UNSUCCESSFUL;
  const ULONGLONG now = KeQueryInterruptTime();
  if (NT_SUCCESS(status)) {
    m_SilenceClock = now;
    ULONG taken = bytes;
    m_WorkEnd = (oldEnd + bytes) % m_WorkRingBytes;
    // The first read stopped at the ring's end, so more may be waiting. The second is limited to
    // oldEnd bytes, which keeps it off the data just read: with a ring of 4096 and oldEnd 3072
    // they take at most 1024 and 3072. With oldEnd 0 the first read already covered the whole
    // ring.
    if (oldEnd + bytes == m_WorkRingBytes && oldEnd) {
      ULONG second = oldEnd;
      if (NT_SUCCESS(broker->ReadRenderOutput(m_pWorkRing, &second, FALSE))) {
        taken += second;
        m_WorkEnd = second % m_WorkRingBytes;
      }
    }
    return taken;
  }
  // Nothing to read: silence paced by the clock keeps the clients fed.
  const ULONG rate = m_Format.nSamplesPerSec;
  // Interrupt time counts 100 ns units, 10000000 a second: at 48000 Hz, 100000 units (10 ms) make
  // 480 frames.
  const ULONGLONG frames = now > m_SilenceClock ? rate * (now - m_SilenceClock) / 10000000ull : 0;
  const ULONGLONG silence = frames * m_FrameBytes;
  // A gap as long as the ring is dropped and the clock restarted, which also keeps the count below
  // within one ring.
  if (silence >= m_WorkRingBytes) {
    m_SilenceClock = now;
    return 0;
  }
  // Advances by the time of the whole frames only, so fractions are not lost. At 44100 Hz, 10000
  // units make 44 frames worth 9977 units, and the other 23 count towards the next tick.
  if (rate) m_SilenceClock += frames * 10000000ull / rate;
  ULONG written = 0;
  while (written < silence) {
    ULONG piece = static_cast<ULONG>(silence) - written;
    if (piece > m_WorkRingBytes - m_WorkEnd) piece = m_WorkRingBytes - m_WorkEnd;
    std::memset(m_pWorkRing + m_WorkEnd, 0, piece);
    written += piece;
    m_WorkEnd = (m_WorkEnd + piece) % m_WorkRingBytes;
  }
  return written;
}

// Works on one contiguous piece of the work ring, in place, so the order of the calls decides what
// each stage hears. Some stages take frames, while the taps and the clients take bytes.
VOID CCaptureEngine::ProcessSpan(PUCHAR span, ULONG bytes, BOOLEAN deviceData, BOOLEAN deviceCapture) {
  const ULONG frames = bytes / m_FrameBytes;
  if (m_pEchoCancel) m_pEchoCancel->Process(span, frames);
  if (m_pArrayMic) m_pArrayMic->Process(span, frames);
  if (m_pPlaybackTap && TapFormat(TRUE)) m_pPlaybackTap->Process(span, bytes);
  // The DC cut runs through its hook, the record volume directly; both come before the clients, so
  // they hear the result.
  if (m_pDcCutHook) m_pDcCutHook->Process(span, frames);
  if (m_pRecordVolume) m_pRecordVolume->Process(span, frames);
  IAudioEffect* mic = m_pOwner->MicEffect();
  // Applies to data from the device, with or without the render output mixed in, but not to pure
  // loopback or its silence.
  if (mic && deviceData) mic->Process(span, frames);
  if (m_pMixtureTap && m_pMixtureMirror && TapFormat(TRUE) && m_bMixtureStarted && deviceCapture) {
    // Copied to the same offset in the mirror, so ProcessTick can mix the render output into the
    // copy without the clients hearing it.
    std::memcpy(m_pMixtureMirror + (span - m_pWorkRing), span, bytes);
  }
  // Slot 0 is served last because its microphone volume changes the span in place; the other
  // clients must receive the data before that.
  for (ULONG slot = 1; slot < kCaptureClientSlots; ++slot) {
    if (m_Clients[slot] && (m_ActiveMask & (1u << slot))) m_Clients[slot]->OnData(span, bytes);
  }
  if (m_Clients[0] && (m_ActiveMask & 1u)) {
    if (!m_bNoMicVolume && m_pMicVolume) m_pMicVolume->Process(span, frames);
    m_Clients[0]->OnData(span, bytes);
  }
}

// The whole tick, the clients' OnData included, runs under a spin lock at DISPATCH_LEVEL, so
// nothing called from here may wait or touch pageable memory.
NTSTATUS CCaptureEngine::ProcessTick() {
  KIRQL irql;
  KeAcquireSpinLock(&m_Lock, &irql);
  // A configuration in progress owns the engine's state: this tick is
  // skipped, and the data waits in the device ring for the next one.
  if (!m_pLock->TryEnterTick()) {
    ++m_SkippedTicks;
    KeReleaseSpinLock(&m_Lock, irql);
    return STATUS_SUCCESS;
  }
  FpuContextArea fpu;
  // Kernel code has to save the floating-point state before effects may use it. If that fails the
  // tick is given up, leaving in the reverse order of entry.
  if (!NT_SUCCESS(SaveFpuStateChecked(&fpu))) {
    m_pLock->LeaveTick();
    KeReleaseSpinLock(&m_Lock, irql);
    return STATUS_SUCCESS;
  }
  // Two frames are the least that works, as CaptureFromDevice keeps one frame of the ring free.
  if (m_pWorkRing && m_WorkRingBytes && m_FrameBytes && m_WorkRingBytes >= 2 * m_FrameBytes) {
    // The capture calls move m_WorkEnd, so the start of the new data must be remembered
    // beforehand.
    const ULONG oldEnd = m_WorkEnd;
    ULONG bytes = 0;
    BOOLEAN deviceData = FALSE;
    BOOLEAN deviceCapture = FALSE;
    if (!m_bLoopbackMode) {
      bytes = CaptureFromDevice(FALSE);
      deviceData = deviceCapture = TRUE;
    } else if (m_pRouting->m_bRecSelLoopback && m_pChannel) {
      // Stereo mix: deviceData is set but deviceCapture is not, since the span already contains
      // the render output and must not have it mixed in again for the mixture tap.
      bytes = CaptureFromDevice(m_pRouting->m_nCopyProtected == 0);
      deviceData = TRUE;
    } else {
      bytes = CaptureFromRender();
    }
    if (bytes) {
      PUCHAR spans[2] = {m_pWorkRing + oldEnd, m_pWorkRing};
      ULONG lengths[2] = {bytes, 0};
      // New data that wraps becomes two spans: with a ring of 4096, oldEnd 3072 and 1536 bytes,
      // 1024 lie at the end and 512 at the start.
      if (oldEnd + bytes > m_WorkRingBytes) {
        lengths[0] = m_WorkRingBytes - oldEnd;
        lengths[1] = bytes - lengths[0];
      }
      // Silences the new bytes before any effect, tap or client sees them; their number stays the
      // same, so the clients' timing is kept.
      if (m_pRouting->m_bSoftwareStereoMix && m_pRouting->m_nCopyProtected != 0) {
        for (ULONG i = 0; i < 2; ++i) std::memset(spans[i], 0, lengths[i]);
      }
      for (ULONG i = 0; i < 2; ++i) {
        if (lengths[i]) ProcessSpan(spans[i], lengths[i], deviceData, deviceCapture);
      }
      if (m_pMixtureTap && m_pMixtureMirror && TapFormat(FALSE)) {
        // The first pass only sets the flag. ProcessSpan fills the mirror once it is set, so
        // before that there is no captured data in it to mix.
        if (!m_bMixtureStarted) {
          m_bMixtureStarted = TRUE;
        } else {
          for (ULONG i = 0; i < 2; ++i) {
            if (!lengths[i]) continue;
            if (deviceCapture) {
              PUCHAR mirror = m_pMixtureMirror + (spans[i] - m_pWorkRing);
              MixRenderOutput(mirror, lengths[i]);
              m_pMixtureTap->Process(mirror, lengths[i]);
            } else {
              m_pMixtureTap->Process(spans[i], lengths[i]);
            }
          }
          // The mirror is not used on this path, and clearing it keeps old device data from
          // turning up later.
          if (!deviceCapture) std::memset(m_pMixtureMirror, 0, m_WorkRingBytes);
        }
      }
    }
  }
  RestoreFpuStateChecked(&fpu);
  m_pLock->LeaveTick();
  KeReleaseSpinLock(&m_Lock, irql);
  return STATUS_SUCCESS;
}
