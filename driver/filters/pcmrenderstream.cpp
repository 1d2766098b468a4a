/*
 * Plays PCM through the sound engine from a ring in nonpaged pool: CopyTo puts the port's bytes
 * in, and the engine's voice pulls them out through Read. The factory makes and initialises a
 * stream, and the voice is created later, by the first run, frequency change or 3D property that
 * needs one. No hardware position exists, so GetPosition derives one from the clock. Read compares
 * the bytes written with the bytes read and leaves a drift in milliseconds, which GetPosition
 * takes up to slow or hurry the writer. Node properties go to the voice's property set, except one
 * private listener record that goes to the reverb control.
 */
#include "pcmrenderstream.h"

#include <cstring>

#include "kernelhelpers.h"
#include "ksmedia.h"
#include "pairminiport.h"
#include "pcmstreamowner.h"
#include "oscode.h"
#include "dspropertyset.h"

namespace {

// What m_TransferCount holds from Init on and again after a pause; a run replaces it with
// BufferSize().
inline constexpr ULONG kPcmTransferCountIdle = 0x4000;
// The most milliseconds one read may hurry the writer by.
inline constexpr ULONGLONG kMostHurryMs = 20;

// The one private set whose id 6 the stream serves without a voice: the
// engine's I3DL2 listener record.
inline constexpr GUID kPcmEnginePrivateSet = {0x24A4A6C0, 0x900D, 0x11D1, {0xB9, 0xD1, 0xD9, 0xD0, 0x9B, 0xDE, 0x7E, 0x20}};
inline constexpr ULONG kPcmEnginePrivateListenerId = 6;

// The engine's codes pass through unchanged; its success codes are success.
NTSTATUS PcmStatusOf(HRESULT hr) { return SUCCEEDED(hr) ? STATUS_SUCCESS : static_cast<NTSTATUS>(hr); }

// 8-bit PCM is unsigned and rests at its midpoint; wider integer samples are signed and rest at 0.
UCHAR PcmSilenceByte(const WAVEFORMATEX& format) { return format.wBitsPerSample == 8 ? 0x80 : 0; }

}  // namespace

// Ring size without the header. A large ring is 2048 frames up to 48000 Hz, and above that grows
// with the rate so that it lasts as long: 96000 Hz stereo 16-bit gives 4 * 96000 * 2048 / 48000 =
// 16384 bytes. The product is taken in 64 bits before the division.
ULONG PcmRingBytes(const WAVEFORMATEX& format, BOOLEAN largeRing) {
  const ULONG rate = format.nSamplesPerSec;
  const ULONG frameBytes = (static_cast<ULONG>(format.nChannels) * format.wBitsPerSample) / 8;
  if (largeRing) {
    if (rate <= 48000) return frameBytes * 2048;
    return static_cast<ULONG>(static_cast<ULONGLONG>(frameBytes) * rate * 2048 / 48000);
  }
  // An ordinary ring holds 50 ms: 48000 Hz stereo 16-bit is 192000 bytes a second, so 9600 bytes.
  return ((rate * format.nChannels * format.wBitsPerSample) / 8) * 5 / 100;
}

// 10 ms in whole frames, the unit in which Read measures the writer's lead. 44100 Hz stereo 16-bit
// gives 4 * 441 = 1764 bytes. A rate under 100 Hz gives 0, which Read tests before it divides by
// it.
ULONG PcmPrerollBytes(const WAVEFORMATEX& format) {
  const ULONG frameBytes = (static_cast<ULONG>(format.nChannels) * format.wBitsPerSample) / 8;
  return frameBytes * (format.nSamplesPerSec / 100);
}

CPcmRenderStream::CPcmRenderStream(PUNKNOWN outerUnknown) : CUnknown(outerUnknown) {}

// Undoes whatever part of Init and of the stream's later life took place, so it also serves a
// stream whose Init failed. The miniport is null when Init refused its arguments, hence the tests
// around each use of it.
CPcmRenderStream::~CPcmRenderStream() {
  IPcmStreamOwner* miniport = m_pMiniport;
  if (miniport) {
    // The counts SetContentId raised for this stream go back here; the last stream to forbid
    // digital output lets it on again.
    if (m_CopyProtect) InterlockedDecrement(&miniport->Routing()->m_nCopyProtected);
    if (m_DigitalOutputDisable && InterlockedDecrement(&miniport->Routing()->m_nDigitalOutDisabled) == 0) {
      miniport->ReapplySpdifOutput(FALSE);
    }
    if (m_PinKind != -1 && m_bOwnsUses && GetOsTraits().OnePcmRenderStream) miniport->OnePcmRenderClosed();
    // The engine's pass only tries this lock, so it never reads the ring or
    // the voice while they go.
    miniport->ConfigurationLock()->LockConfiguration();
  }
  if (m_pRingBlock) ExFreePool(m_pRingBlock);
  m_pRingBlock = nullptr;
  m_pRingData = nullptr;
  if (m_pPartner) {
    INodeControl* partner = m_pPartner;
    m_pPartner = nullptr;  // the voice's own teardown may call Connect(null)
    partner->Stop();
    partner->Release();
  }
  // VoicePropertySet gives the queried reference to its caller and caches the bare pointer, so
  // this is cleared without a Release, and before the voice it belongs to is let go.
  m_pVoiceProps = nullptr;
  ReleaseInterface(m_pVoice);
  if (miniport) {
    // The order matters: the engine use ends under the lock, the busy count falls only once ring
    // and voice are gone, because WaitIdle may return at that moment, and the reference on the
    // pair goes last because the calls before it still use the pair.
    if (m_bOwnsUses) miniport->DeactivateEngine();
    miniport->ConfigurationLock()->UnlockConfiguration();
    if (m_PinKind != -1 && m_bOwnsUses) miniport->Pair()->LeaveBusy();
    if (m_bHoldsMiniport) static_cast<IMiniportWaveCyclic*>(miniport->Pair())->Release();
  }
}

NTSTATUS CPcmRenderStream::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  using Row = InterfaceRow<CPcmRenderStream>;
  // IAudioSource has no row: BindVoice hands that interface to the engine directly.
  static constexpr Row kServed[] = {
      {IID_IUnknown, OwnUnknown<CPcmRenderStream>},
      {IID_IMiniportWaveCyclicStream, Row::FaceOf<IMiniportWaveCyclicStream>},
      {IID_IDrmAudioStream, Row::FaceOf<IDrmAudioStream>},
      {IID_IDmaChannel, Row::FaceOf<IDmaChannel>},
      {IID_IPcmStreamTarget, Row::FaceOf<IPcmStreamTarget>},
  };
  return AnswerFromTable(this, iid, object, kServed, kPortClsQueryCodes);
}

// Allocates header and samples as one block, the samples starting right after the header. It
// changes nothing in the stream, so SetFormat can try a new ring while the old one stays in use;
// *block is null on failure.
NTSTATUS CPcmRenderStream::AllocateRing(const WAVEFORMATEX& format, PcmRingHeader** block) const {
  *block = nullptr;
  const ULONG size = PcmRingBytes(format, m_bLargeRing);
  if (size == 0) return STATUS_INVALID_PARAMETER;
  auto* ring = static_cast<PcmRingHeader*>(
      ExAllocatePoolWithTag(NonPagedPoolCacheAligned, size + sizeof(PcmRingHeader), kPcmRingTag));
  if (!ring) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(ring, 0, sizeof(PcmRingHeader));
  // The pre-roll the voice reads first is silence in the ring's own format
  // (0x80 for 8-bit samples, not 0: a full-scale step).
  std::memset(ring + 1, PcmSilenceByte(format), size);
  ring->Size = size;
  *block = ring;
  return STATUS_SUCCESS;
}

// Puts the counters where a fresh run expects them. The pre-roll counts as already written, and
// the read offset lies one pre-roll before the ring's end, so the reader reaches offset 0, where
// the writer starts, 10 ms later. With a 9600-byte ring and a 1920-byte pre-roll it starts at
// 7680. If the ring is smaller than the pre-roll the subtraction wraps, and CopyFromRing then
// starts at 0.
VOID CPcmRenderStream::ResetCounters(BOOLEAN withReadOffset) {
  if (withReadOffset && m_pRingBlock) m_pRingBlock->ReadOffset = m_pRingBlock->Size - m_PrerollBytes;
  m_BytesRead = 0;
  m_BytesWritten = m_PrerollBytes;
  m_LastWriteEnd = 0;
  m_LastPosition = 0;
}

// A pinKind of -1 marks a stream without a pin: it takes no reference on the pair and leaves no
// busy count behind. A non-null ring asks for the large ring and receives the address of its
// header, not of its samples. After a failure the caller just releases the stream, and the
// destructor returns what was taken.
NTSTATUS CPcmRenderStream::Init(IPcmStreamOwner* miniport, LONG pinKind, const WAVEFORMATEX* format, BOOLEAN firstUser,
                                BOOLEAN directVoice, PVOID* ring) {
  if (!miniport || !format) return STATUS_INVALID_PARAMETER;
  m_pMiniport = miniport;
  m_PinKind = pinKind;
  if (pinKind != -1) {
    static_cast<IMiniportWaveCyclic*>(miniport->Pair())->AddRef();
    m_bHoldsMiniport = TRUE;
  }
  m_bLargeRing = ring != nullptr;
  WAVEFORMATEX stored = *format;
  // Frame size and rate are divisors and factors further on, so neither may be 0. Mono 4-bit, for
  // example, gives 4 / 8 = 0 and is refused.
  if ((static_cast<ULONG>(stored.nChannels) * stored.wBitsPerSample) / 8 == 0 || stored.nSamplesPerSec == 0) {
    return STATUS_INVALID_PARAMETER;
  }
  NTSTATUS status = AllocateRing(stored, &m_pRingBlock);
  if (!NT_SUCCESS(status)) return status;
  m_pRingData = reinterpret_cast<PUCHAR>(m_pRingBlock + 1);
  m_Format = stored;
  m_PrerollBytes = PcmPrerollBytes(stored);
  m_bFirstUser = firstUser;
  m_bDirectVoice = directVoice;
  m_State = KSSTATE_STOP;
  m_NotificationInterval = 2;
  m_bRunning = FALSE;
  m_bFirstPosition = TRUE;
  // Needs both the ring and m_PrerollBytes, so it comes after them.
  ResetCounters(TRUE);
  m_TransferCount = kPcmTransferCountIdle;
  m_Frequency = 0;
  m_BufferSizeOverride = 0;
  // No voice yet. Until BindVoice makes one, SetFormat only swaps the ring and the level setters
  // only store their values.
  m_pVoice = nullptr;
  m_pVoiceProps = nullptr;
  m_pPartner = nullptr;
  // Copied before the header's address is handed out below.
  m_LargeRingBytes = m_pRingBlock->Size;
  if (ring) *ring = m_pRingBlock;
  return STATUS_SUCCESS;
}

// --- IMiniportWaveCyclicStream -----------------------------------------------------------

NTSTATUS CPcmRenderStream::SetFormat(PKSDATAFORMAT dataFormat) {
  // A running stream keeps its format, since the voice is reading the ring that would be replaced.
  if (m_State == KSSTATE_RUN) return STATUS_UNSUCCESSFUL;
  WAVEFORMATEX* wfx = nullptr;
  if (!NT_SUCCESS(m_pMiniport->Pair()->CheckFormat(FALSE, dataFormat, &wfx)) || !wfx) return STATUS_UNSUCCESSFUL;
  // The same rate, channels and sample size leave the ring, its contents and the counters alone.
  if (wfx->nSamplesPerSec == m_Format.nSamplesPerSec && wfx->nChannels == m_Format.nChannels &&
      wfx->wBitsPerSample == m_Format.wBitsPerSample) {
    return STATUS_SUCCESS;
  }
  // A mapped ring is its client's for the stream's life: replacing it
  // would leave the client writing freed pool. Its format changes by a new
  // stream.
  if (m_bLargeRing) return STATUS_INVALID_DEVICE_REQUEST;
  const WAVEFORMATEX format = *wfx;
  // The new ring first, so that a refusal of either kind leaves the
  // stream, its ring and its voice as they were.
  PcmRingHeader* block = nullptr;
  NTSTATUS status = AllocateRing(format, &block);
  if (!NT_SUCCESS(status)) return status;
  if (m_pVoice) {
    IBufferFormat* bufferFormat = nullptr;
    if (!NT_SUCCESS(m_pVoice->QueryInterface(IID_IBufferFormat, reinterpret_cast<PVOID*>(&bufferFormat))) ||
        !bufferFormat) {
      ExFreePool(block);
      return STATUS_UNSUCCESSFUL;
    }
    // The voice must accept the format before the ring changes; if it refuses, only the new block
    // is freed.
    const HRESULT hr = bufferFormat->SetFormat(&format);
    bufferFormat->Release();
    if (FAILED(hr)) {
      ExFreePool(block);
      return STATUS_UNSUCCESSFUL;
    }
    // What the voice may still read of the old format is silence.
    if (m_pRingBlock) std::memset(m_pRingData, PcmSilenceByte(m_Format), m_pRingBlock->Size);
  }
  if (m_pRingBlock) ExFreePool(m_pRingBlock);
  m_pRingBlock = block;
  m_pRingData = reinterpret_cast<PUCHAR>(block + 1);
  m_Format = format;
  // The pre-roll depends on the format, and ResetCounters places the read offset by it, so it is
  // worked out first.
  m_PrerollBytes = PcmPrerollBytes(format);
  ResetCounters(TRUE);
  return STATUS_SUCCESS;
}

// The interval asked for is ignored. The answer is the 2 ms set by Init, with a framing size for
// the same time in whole frames: 44100 Hz stereo 16-bit gives 88 frames, or 352 bytes.
ULONG CPcmRenderStream::SetNotificationFreq(ULONG, PULONG framingSize) {
  if (framingSize) {
    *framingSize = m_Format.nSamplesPerSec * 2 / 1000 * (m_Format.wBitsPerSample / 8) * m_Format.nChannels;
  }
  return m_NotificationInterval;
}

NTSTATUS CPcmRenderStream::SetState(KSSTATE state) {
  // ACQUIRE is treated as PAUSE, so moving between the two does nothing.
  LONG target = state == KSSTATE_ACQUIRE ? KSSTATE_PAUSE : state;
  if (target != KSSTATE_STOP && target != KSSTATE_PAUSE && target != KSSTATE_RUN) return STATUS_INVALID_PARAMETER;
  if (target == m_State) return STATUS_SUCCESS;
  NTSTATUS status = STATUS_SUCCESS;
  switch (target) {
    case KSSTATE_STOP:
      m_bRunning = FALSE;
      m_bFirstPosition = TRUE;
      m_Drift = 0;
      m_Correction = 0;
      ResetCounters(TRUE);
      break;
    case KSSTATE_PAUSE:
      // Only a running stream has something to halt; coming from STOP, just the state changes.
      if (m_State != KSSTATE_RUN) break;
      m_TransferCount = kPcmTransferCountIdle;
      m_bRunning = FALSE;
      m_bFirstPosition = TRUE;
      m_Drift = 0;
      m_Correction = 0;
      if (m_pVoice) {
        m_pVoice->Stop();
        // The read offset may stay where it is, because the run case sets it again before the
        // voice starts.
        ResetCounters(FALSE);
      }
      break;
    default:  // run
      m_TransferCount = BufferSize();
      if (!m_pRingBlock) {
        status = STATUS_UNSUCCESSFUL;
        break;
      }
      m_pRingBlock->ReadOffset = m_pRingBlock->Size - m_PrerollBytes;
      // Creates the voice on the first run; later runs find it in place and only start it.
      status = BindVoice();
      if (NT_SUCCESS(status)) status = PcmStatusOf(m_pVoice->Run());
      m_Drift = 0;
      m_Correction = 0;
      m_bFirstPosition = TRUE;
      m_bRunning = TRUE;
      // The zero point of GetPosition's clock. Each run starts a new one, so time spent paused
      // does not count.
      m_RunStart = KeQueryInterruptTime();
      break;
  }
  m_State = target;
  return status;
}

NTSTATUS CPcmRenderStream::GetPosition(PULONG position) {
  // The position is the time since the run began, less 1 ms, turned into bytes and wrapped at the
  // ring size. At 192000 bytes a second with a 9600-byte ring, 61 ms gives 60 * 192 = 11520,
  // reported as 1920. While the stream is not running the answer is 0.
  if (!position) return STATUS_INVALID_PARAMETER;
  *position = 0;
  if (!m_bRunning) return STATUS_SUCCESS;
  IPcmStreamOwner* miniport = m_pMiniport;
  // The first user's position runs the engine; the others' need not ask.
  if (m_bFirstUser && miniport->EngineActive() && miniport->EngineHost()) miniport->EngineHost()->RunEngineService();
  // Interrupt time counts in 100 ns units, so 10000 of them make a millisecond.
  const ULONGLONG ms = (KeQueryInterruptTime() - m_RunStart) / 10000;
  if (ms <= 1) return STATUS_SUCCESS;
  const ULONGLONG bytesPerSecond = static_cast<ULONGLONG>(m_Format.nSamplesPerSec) * FrameBytes();
  LONGLONG computed = static_cast<LONGLONG>((ms - 1) * bytesPerSecond / 1000);
  if (m_bFirstPosition) {
    // Drift that Read banked before the first position of a run is dropped, so that the run starts
    // uncorrected.
    m_Drift = 0;
    m_Correction = 0;
    m_bFirstPosition = FALSE;
  } else {
    // The whole drift moves at once: a reader that runs faster than the
    // format's rate (a Doppler shift, a raised frequency) banks the
    // milliseconds the writer fell behind, and one step per position would
    // let it overtake the writer for good.
    const LONG drift = InterlockedExchange(&m_Drift, 0);
    if (drift != 0) InterlockedExchangeAdd(&m_Correction, drift);
    // m_Correction is in milliseconds and accumulates over the run: +5 at 192000 bytes a second
    // moves the position on by 960 bytes.
    computed += static_cast<LONGLONG>(m_Correction) * static_cast<LONGLONG>(bytesPerSecond) / 1000;
  }
  // The unwrapped position must not go back, or the port would see almost a whole ring of
  // progress. When a negative correction or two calls in the same millisecond give nothing larger,
  // it moves on by one frame instead.
  if (computed > 0 && static_cast<ULONGLONG>(computed) > m_LastPosition) {
    m_LastPosition = static_cast<ULONGLONG>(computed);
  } else {
    m_LastPosition += FrameBytes();
  }
  const ULONG size = BufferSize();
  *position = size ? static_cast<ULONG>(m_LastPosition % size) : 0;
  return STATUS_SUCCESS;
}

NTSTATUS CPcmRenderStream::NormalizePhysicalPosition(PLONGLONG physicalPosition) {
  if (!physicalPosition) return STATUS_INVALID_PARAMETER;
  const ULONG sampleBytes = static_cast<ULONG>(m_Format.nChannels) * (m_Format.wBitsPerSample / 8);
  if (sampleBytes == 0 || m_Format.nSamplesPerSec == 0) return STATUS_INVALID_DEVICE_STATE;
  // Turns a byte position into 100 ns units. For stereo 16-bit this is 10000000 / 4 = 2500000, so
  // 192000 bytes at 48000 Hz become 10000000, one second. Multiplying before dividing by the rate
  // keeps the fraction.
  const LONGLONG per = 10000000 / sampleBytes;
  *physicalPosition = *physicalPosition * per / static_cast<LONGLONG>(m_Format.nSamplesPerSec);
  return STATUS_SUCCESS;
}

void CPcmRenderStream::Silence(PVOID buffer, ULONG byteCount) {
  if (!buffer || !m_pRingBlock) return;
  const PUCHAR at = static_cast<PUCHAR>(buffer);
  // Addresses outside the ring, and lengths that run past its end, are ignored. The byte counters
  // do not move here: CopyTo credits a stretch it finds skipped.
  if (at < m_pRingData || at > m_pRingData + m_pRingBlock->Size) return;
  if (byteCount > static_cast<ULONG>(m_pRingData + m_pRingBlock->Size - at)) return;
  std::memset(at, PcmSilenceByte(m_Format), byteCount);
}

// --- IDrmAudioStream ---------------------------------------------------------------------

NTSTATUS CPcmRenderStream::SetContentId(ULONG, PCDRMRIGHTS drmRights) {
  if (!drmRights) return STATUS_INVALID_PARAMETER;
  IPcmStreamOwner* miniport = m_pMiniport;
  // The rights are flags: any non-zero value counts once, so that the
  // miniport's counters come back to 0 when the rights are lifted.
  const LONG copyProtect = drmRights->CopyProtect ? 1 : 0;
  // Only a change moves the shared counter, so setting the same rights twice counts once, and the
  // destructor knows from the stored flag whether to give it back.
  if (copyProtect != m_CopyProtect) {
    if (copyProtect) {
      InterlockedIncrement(&miniport->Routing()->m_nCopyProtected);
    } else {
      InterlockedDecrement(&miniport->Routing()->m_nCopyProtected);
    }
    m_CopyProtect = copyProtect;
  }
  const LONG digitalOff = drmRights->DigitalOutputDisable ? 1 : 0;
  if (digitalOff != m_DigitalOutputDisable) {
    if (digitalOff) {
      // The count spans the streams sharing this routing, so the output is reapplied only when the
      // first stream forbids it and when the last one lifts that.
      if (InterlockedIncrement(&miniport->Routing()->m_nDigitalOutDisabled) == 1) {
        miniport->ReapplySpdifOutput(TRUE);
      }
    } else if (InterlockedDecrement(&miniport->Routing()->m_nDigitalOutDisabled) == 0) {
      miniport->ReapplySpdifOutput(FALSE);
    }
    m_DigitalOutputDisable = digitalOff;
  }
  return STATUS_SUCCESS;
}

// --- IDmaChannel -------------------------------------------------------------------------

NTSTATUS CPcmRenderStream::AllocateBuffer(ULONG bufferSize, PPHYSICAL_ADDRESS) {
  // The upper bound keeps the size plus the header within 32 bits; a sum that wrapped would
  // allocate a block too small for the memset below.
  if (bufferSize == 0 || bufferSize > 0xFFFFFFFFu - sizeof(PcmRingHeader)) return STATUS_INVALID_PARAMETER;
  if (m_bLargeRing) return STATUS_INVALID_DEVICE_REQUEST;  // mapped: see SetFormat
  auto* block = static_cast<PcmRingHeader*>(
      ExAllocatePoolWithTag(NonPagedPoolCacheAligned, bufferSize + sizeof(PcmRingHeader), kPcmRingTag));
  if (!block) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(block, 0, sizeof(PcmRingHeader));
  std::memset(block + 1, PcmSilenceByte(m_Format), bufferSize);
  block->Size = bufferSize;
  block->ReadOffset = 0;
  // The old ring goes only once the new one exists, so a failed allocation leaves the stream as it
  // was.
  if (m_pRingBlock) ExFreePool(m_pRingBlock);
  m_pRingBlock = block;
  m_pRingData = reinterpret_cast<PUCHAR>(block + 1);
  // The writer's cursor belongs to the old ring.
  m_LastWriteEnd = 0;
  return STATUS_SUCCESS;
}

// With the ring gone, BufferSize returns 0, Read and a change to RUN fail, and CopyTo and Silence
// do nothing until a new ring is allocated.
void CPcmRenderStream::FreeBuffer() {
  if (m_bLargeRing) return;  // mapped: it goes with the stream
  if (m_pRingBlock) ExFreePool(m_pRingBlock);
  m_pRingBlock = nullptr;
  m_pRingData = nullptr;
}

ULONG CPcmRenderStream::BufferSize() {
  if (!m_pRingBlock) return 0;
  // A non-zero override changes only the size reported, and with it where GetPosition wraps; the
  // block itself keeps its own size.
  return m_BufferSizeOverride ? m_BufferSizeOverride : m_pRingBlock->Size;
}

PHYSICAL_ADDRESS CPcmRenderStream::PhysicalAddress() {
  PHYSICAL_ADDRESS address;
  // The voice fetches samples through Read, so there is no bus address to report.
  address.QuadPart = 0;
  return address;
}

void CPcmRenderStream::CopyTo(PVOID destination, PVOID source, ULONG byteCount) {
  if (!destination || !source || !m_pRingBlock) return;
  const ULONG size = m_pRingBlock->Size;
  const PUCHAR at = static_cast<PUCHAR>(destination);
  if (at < m_pRingData || at >= m_pRingData + size) return;
  const ULONG offset = static_cast<ULONG>(at - m_pRingData);
  // A copy that would cross the ring's end is dropped whole, not split, so each call must stay
  // within one lap.
  if (byteCount > size - offset) return;
  // What the writer stepped over counts as written: the reader is owed
  // only the distance, not the bytes.
  if (offset != m_LastWriteEnd) {
    // The second form is for a step over the ring's end: with 9600 bytes, a last end of 9000 and a
    // new offset of 200, 600 + 200 = 800 bytes were skipped.
    m_BytesWritten += offset > m_LastWriteEnd ? offset - m_LastWriteEnd : size - m_LastWriteEnd + offset;
  }
  // A copy that ends exactly at the ring's end leaves 0, so the next one at offset 0 shows no gap.
  m_LastWriteEnd = (offset + byteCount) % size;
  std::memcpy(at, source, byteCount);
  m_BytesWritten += byteCount;
}

// --- IAudioSource ------------------------------------------------------------------------

VOID CPcmRenderStream::CopyFromRing(PUCHAR buffer, ULONG bytes) {
  // A mapped ring's header is its client's to write: the size is the one
  // the stream allocated, and any read offset stays inside it.
  const ULONG size = m_bLargeRing ? m_LargeRingBytes : m_pRingBlock->Size;
  ULONG readOffset = m_pRingBlock->ReadOffset;
  if (readOffset >= size) readOffset = 0;  // the ring was replaced under the reader
  // The part of the read the writer has not reached is silence, never what
  // the ring held from an earlier lap. The client of a mapped ring writes it
  // directly, keeping ahead of the read offset: all of it is played.
  const ULONGLONG written = m_BytesWritten;
  const ULONGLONG read = m_BytesRead;
  // How many of the bytes asked for are real: with 5000 written, 4000 read and 1920 wanted, 1000
  // are valid and the last 920 become silence.
  const ULONG valid = m_bLargeRing ? bytes
                                   : written <= read ? 0
                                                     : (written - read >= bytes ? bytes : static_cast<ULONG>(written - read));
  ULONG done = 0;
  // Each piece ends at the ring's end or at the request's. Reading 1920 bytes from offset 9000 of
  // 9600, with 1000 valid, copies 600, wraps, copies 400 and fills 920 with silence. The loop
  // needs a non-zero size to advance, which Read and AllocateRing see to.
  while (done < bytes) {
    ULONG piece = size - readOffset;
    if (piece > bytes - done) piece = bytes - done;
    if (done >= valid) {
      std::memset(buffer + done, PcmSilenceByte(m_Format), piece);
    } else if (done + piece > valid) {
      const ULONG part = valid - done;
      std::memcpy(buffer + done, m_pRingData + readOffset, part);
      std::memset(buffer + done + part, PcmSilenceByte(m_Format), piece - part);
    } else {
      std::memcpy(buffer + done, m_pRingData + readOffset, piece);
    }
    done += piece;
    readOffset += piece;
    if (readOffset >= size) readOffset -= size;
  }
  // The offset moves by the full request, silence included, so the reader keeps its pace when the
  // writer falls behind.
  m_pRingBlock->ReadOffset = readOffset;
}

NTSTATUS CPcmRenderStream::Read(PVOID buffer, ULONG frames) {
  if (!m_pRingBlock || m_pRingBlock->Size == 0) return STATUS_UNSUCCESSFUL;
  // Multiplied in 64 bits so that a huge frame count is refused and not wrapped into a small one.
  const ULONGLONG bytes64 = static_cast<ULONGLONG>(frames) * FrameBytes();
  if (bytes64 > 0xFFFFFFFFu || (!buffer && bytes64)) return STATUS_INVALID_PARAMETER;
  const ULONG bytes = static_cast<ULONG>(bytes64);
  // More than 30 ms ahead: PortCls is slowed.
  if (m_BytesWritten > m_BytesRead + 3ull * m_PrerollBytes) {
    // Lowers the drift by 1 ms but holds it at -1: from 0 it goes to -1, and the next read takes
    // it to -2 and straight back. However many reads pass between two positions, the writer is
    // thus slowed by at most 1 ms.
    if (InterlockedDecrement(&m_Drift) < -1) InterlockedIncrement(&m_Drift);
  }
  CopyFromRing(static_cast<PUCHAR>(buffer), bytes);
  m_BytesRead += bytes;
  // Less than 10 ms ahead: PortCls is hurried by the milliseconds it lacks
  // (at least one, at most 20 so that no position jumps a whole ring).
  const ULONGLONG wanted = m_BytesRead + m_PrerollBytes;
  if (m_BytesWritten < wanted && m_PrerollBytes != 0) {
    // The shortfall in milliseconds, rounded up, since m_PrerollBytes stands for 10 ms. With a
    // pre-roll of 1920 and 500 bytes missing, (5000 + 1919) / 1920 = 3.
    const ULONGLONG lacking = ((wanted - m_BytesWritten) * 10 + m_PrerollBytes - 1) / m_PrerollBytes;
    const LONG hurry = static_cast<LONG>(lacking > kMostHurryMs ? kMostHurryMs : lacking);
    // A larger hurry still waiting for GetPosition is kept, not replaced by a smaller one.
    if (m_Drift < hurry) InterlockedExchange(&m_Drift, hurry);
  }
  return STATUS_SUCCESS;
}

NTSTATUS CPcmRenderStream::Connect(INodeControl* partner) {
  if (partner) {
    // The new partner is referenced before the old one is released, so connecting the same partner
    // again cannot destroy it. Null disconnects, with the member cleared before the Release in
    // case that leads back here.
    partner->AddRef();
    INodeControl* old = m_pPartner;
    m_pPartner = partner;
    if (old) old->Release();
  } else if (m_pPartner) {
    INodeControl* old = m_pPartner;
    m_pPartner = nullptr;
    old->Release();
  }
  return STATUS_SUCCESS;
}

// --- The voice ---------------------------------------------------------------------------

NTSTATUS CPcmRenderStream::BindVoice() {
  // Callers may ask every time: once a voice exists, this returns at once and the choices below
  // are not made again.
  if (m_pVoice) return STATUS_SUCCESS;
  m_bVoice3d = m_b3d;
  ISoundEngine* engine = m_pMiniport->SoundEngine();
  if (!engine) return STATUS_INVALID_DEVICE_STATE;
  IVoiceControl* created = nullptr;
  IAudioSource* source = static_cast<IAudioSource*>(this);
  HRESULT hr;
  // Init's directVoice takes a direct source, the first user's 8-channel format a multichannel
  // voice where the system's traits allow it, and the rest an ordinary voice carrying the 3D flag
  // as it stands now.
  if (m_bDirectVoice) {
    hr = engine->CreateDirectSource(&created, source, &m_Format, 0);
  } else if (m_bFirstUser && m_Format.nChannels == 8 && GetOsTraits().MultichannelVoice) {
    hr = engine->CreateMultichannelVoice(&created, source, &m_Format, nullptr);
  } else {
    hr = engine->CreateVoice(&created, source, &m_Format, static_cast<ULONG>(m_b3d), 0, nullptr);
  }
  if (FAILED(hr)) {
    if (created) created->Release();
    return static_cast<NTSTATUS>(hr);
  }
  if (!created) return STATUS_UNSUCCESSFUL;
  IVoiceControl* voice = nullptr;
  // The creation reference is exchanged for one on the queried interface, so the stream ends up
  // holding exactly one.
  NTSTATUS status = created->QueryInterface(IID_IVoiceControl, reinterpret_cast<PVOID*>(&voice));
  created->Release();
  if (!NT_SUCCESS(status) || !voice) return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
  // Stored before the levels are applied, as ApplyLevels returns at once without a voice.
  m_pVoice = voice;
  // The levels the pin was given before its voice existed (unity when none).
  ApplyLevels();
  return STATUS_SUCCESS;
}

// Shared by volume and pan, with levels pointing at the array concerned. A negative channel sets
// them all to one level. Otherwise, in 4, 6 and 8-channel formats, channels 0 and 1 decide the
// rest, so a level given to a higher channel there is overwritten. With six channels, -600 on 0
// and -300 on 1 give -600 on 4, -300 on 5, and the louder -300 on 2 and 3.
NTSTATUS CPcmRenderStream::SetLevel(LONG* levels, LONG channel, LONG level) {
  const ULONG channels = LevelChannels();
  if (channel >= 8) return STATUS_INVALID_PARAMETER;
  if (channel < 0) {
    for (ULONG i = 0; i < channels && i < 8; ++i) levels[i] = level;
  } else {
    levels[channel] = level;
    const LONG front = levels[0] > levels[1] ? levels[0] : levels[1];
    switch (m_Format.nChannels) {
      case 4:
        levels[2] = levels[0];
        levels[3] = levels[1];
        break;
      case 6:
        levels[4] = levels[0];
        levels[5] = levels[1];
        levels[2] = levels[3] = front;
        break;
      case 8:
        levels[4] = levels[6] = levels[0];
        levels[5] = levels[7] = levels[1];
        levels[2] = levels[3] = front;
        break;
      default:
        break;
    }
  }
  ApplyLevels();
  return STATUS_SUCCESS;
}

VOID CPcmRenderStream::ApplyLevels() {
  if (!m_pVoice) return;
  const ULONG channels = LevelChannels();
  for (ULONG i = 0; i < channels && i < 8; ++i) {
    // The voice takes one gain per channel, so a change of either volume or pan is sent as both
    // combined.
    m_pVoice->SetChannelVolume(i, AttenuationToGainQ16(m_VolumeLevel[i], m_PanLevel[i]));
  }
}

NTSTATUS CPcmRenderStream::SetVolumeLevel(LONG channel, LONG level) { return SetLevel(m_VolumeLevel, channel, level); }

NTSTATUS CPcmRenderStream::SetPanLevel(LONG channel, LONG level) { return SetLevel(m_PanLevel, channel, level); }

NTSTATUS CPcmRenderStream::SetFrequency(ULONG rate) {
  // A frequency may be set before the first run, so the voice is created here if need be. The rate
  // is remembered only when the engine accepted it.
  NTSTATUS status = BindVoice();
  if (!NT_SUCCESS(status)) return status;
  status = PcmStatusOf(m_pVoice->SetFrequency(rate));
  if (NT_SUCCESS(status)) m_Frequency = rate;
  return status;
}

ULONG CPcmRenderStream::GetFrequency() {
  // 0 means that no rate has been set yet, and the format's own rate stands in.
  if (m_Frequency == 0) m_Frequency = m_Format.nSamplesPerSec;
  return m_Frequency;
}

// --- Node properties ---------------------------------------------------------------------

namespace {

// The engine record behind the KS DirectSound 3D sets: dwSize, then the
// 60 bytes that travel in the request's value.
inline constexpr ULONG kPcmDs3dRecordBytes = 64;
inline constexpr ULONG kPcmDs3dValueBytes = kPcmDs3dRecordBytes - sizeof(ULONG);
// Private id 6: the twelve-field I3DL2 listener record and a 32-bit switch.
inline constexpr ULONG kPcmListenerRecordBytes = sizeof(I3DL2_LISTENERPROPERTIES) + sizeof(ULONG);

// The listener instance is the first word of the request's instance data;
// a request without one names instance 0, which no application allocates.
ULONG PcmInstanceOf(PPCPROPERTY_REQUEST request) {
  ULONG instance = 0;
  if (request->Instance && request->InstanceSize >= sizeof(ULONG)) {
    std::memcpy(&instance, request->Instance, sizeof(ULONG));
  }
  return instance;
}

// The engine's set identifier for a set the 3D node carries under its KS name.
const GUID& PcmEngineSetOf(const GUID& set) {
  // Only the basic-support query translates this way; Ds3dProperty picks the engine's set by its
  // isListener argument, and ForwardNodeProperty passes the set on unchanged.
  if (IsEqualGUIDAligned(set, KSPROPSETID_DirectSound3DBuffer)) return DSPROPSETID_DirectSound3DBuffer;
  if (IsEqualGUIDAligned(set, KSPROPSETID_DirectSound3DListener)) return DSPROPSETID_DirectSound3DListener;
  return set;
}

BOOLEAN PcmIsPrivateListenerRequest(PPCPROPERTY_REQUEST request) {
  return IsEqualGUIDAligned(*request->PropertyItem->Set, kPcmEnginePrivateSet) &&
                 request->PropertyItem->Id == kPcmEnginePrivateListenerId
             ? TRUE
             : FALSE;
}

}  // namespace

// Hands out the voice's property set with a reference the caller must release, creating the voice
// if there is none. The first call passes on the reference QueryInterface gave; later ones add
// their own to the cached pointer.
NTSTATUS CPcmRenderStream::VoicePropertySet(IDsDriverPropertySet** set) {
  *set = nullptr;
  if (!NT_SUCCESS(BindVoice()) || !m_pVoice) return STATUS_UNSUCCESSFUL;
  if (m_pVoiceProps) {
    m_pVoiceProps->AddRef();
    *set = m_pVoiceProps;
    return STATUS_SUCCESS;
  }
  IDsDriverPropertySet* found = nullptr;
  if (FAILED(m_pVoice->QueryInterface(IID_IDsDriverPropertySet, reinterpret_cast<PVOID*>(&found))) || !found) {
    return STATUS_UNSUCCESSFUL;
  }
  m_pVoiceProps = found;
  *set = found;
  return STATUS_SUCCESS;
}

NTSTATUS CPcmRenderStream::Ds3dProperty(PPCPROPERTY_REQUEST request, BOOLEAN isListener) {
  if (!request || !request->PropertyItem) return STATUS_INVALID_PARAMETER;
  // Set before the voice is asked for, so that a voice created by this very request is a 3D one.
  // It also opens ForwardNodeProperty, which refuses until then.
  m_b3d = 1;
  IDsDriverPropertySet* set = nullptr;
  NTSTATUS status = VoicePropertySet(&set);
  if (!NT_SUCCESS(status)) return status;
  // Runs once; a break from any check below reaches the shared Release of the property set.
  do {
    if (!m_pMiniport->IsWave3dNode(request->Node)) {
      status = STATUS_UNSUCCESSFUL;
      break;
    }
    if (request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) {
      // NodePropertyBasicSupport fetches the set for itself, so this reference is returned before
      // leaving the block.
      set->Release();
      return NodePropertyBasicSupport(request);
    }
    DSPROPERTY property = {isListener ? DSPROPSETID_DirectSound3DListener : DSPROPSETID_DirectSound3DBuffer,
                           request->PropertyItem->Id, request->PropertyItem->Flags, PcmInstanceOf(request)};
    const ULONG id = property.Id;
    if (id > 8) {
      status = STATUS_UNSUCCESSFUL;
      break;
    }
    if (!request->Value && request->ValueSize != 0) {
      status = STATUS_INVALID_PARAMETER;
      break;
    }
    const BOOLEAN get = (request->Verb & KSPROPERTY_TYPE_GET) != 0;
    if (!get && !(request->Verb & KSPROPERTY_TYPE_SET)) {
      status = STATUS_UNSUCCESSFUL;
      break;
    }
    HRESULT hr;
    if (id == 0) {
      // The whole record: its size word is the engine's, the rest the value's.
      if (request->ValueSize < kPcmDs3dValueBytes) {
        status = STATUS_BUFFER_TOO_SMALL;
        break;
      }
      // The caller's 60 bytes sit at offset 4, behind a size word of 64. Working on a local record
      // also leaves the caller's value untouched when a get fails.
      UCHAR record[kPcmDs3dRecordBytes] = {};
      const ULONG size = kPcmDs3dRecordBytes;
      std::memcpy(record, &size, sizeof(size));
      if (get) {
        ULONG returned = 0;
        hr = set->Get(&property, nullptr, 0, record, sizeof(record), &returned);
        if (SUCCEEDED(hr)) {
          std::memcpy(request->Value, record + sizeof(ULONG), kPcmDs3dValueBytes);
          request->ValueSize = kPcmDs3dValueBytes;
        }
      } else {
        std::memcpy(record + sizeof(ULONG), request->Value, kPcmDs3dValueBytes);
        hr = set->Set(&property, nullptr, 0, record, sizeof(record));
      }
    } else if (get) {
      ULONG returned = 0;
      hr = set->Get(&property, nullptr, 0, request->Value, request->ValueSize, &returned);
      // Only the bytes the engine wrote go back to the caller.
      if (SUCCEEDED(hr)) request->ValueSize = returned;
    } else {
      hr = set->Set(&property, nullptr, 0, request->Value, request->ValueSize);
    }
    status = PcmStatusOf(hr);
  } while (false);
  set->Release();
  return status;
}

NTSTATUS CPcmRenderStream::ForwardNodeProperty(PPCPROPERTY_REQUEST request, BOOLEAN isSet) {
  if (!request || !request->PropertyItem || !request->PropertyItem->Set) return STATUS_INVALID_PARAMETER;
  if (!m_b3d) return STATUS_UNSUCCESSFUL;
  if (!request->Value && request->ValueSize != 0) return STATUS_INVALID_PARAMETER;
  // Handled before any voice is asked for, so this record does not create one. It can only be set,
  // and without a reverb control it is accepted with no effect.
  if (PcmIsPrivateListenerRequest(request)) {
    if (!isSet) return STATUS_UNSUCCESSFUL;
    if (request->ValueSize < kPcmListenerRecordBytes) return STATUS_BUFFER_TOO_SMALL;
    IReverbControl* reverb = m_pMiniport->GetReverbControl();
    if (reverb) {
      I3DL2_LISTENERPROPERTIES record;
      ULONG on;
      std::memcpy(&record, request->Value, sizeof(record));
      std::memcpy(&on, static_cast<const UCHAR*>(request->Value) + sizeof(record), sizeof(on));
      // The word after the record selects the second argument: 3 when it is non-zero, 2 when it is
      // 0.
      reverb->SetListenerProperties(&record, on != 0 ? 3 : 2);
    }
    return STATUS_SUCCESS;
  }
  IDsDriverPropertySet* set = nullptr;
  NTSTATUS status = VoicePropertySet(&set);
  if (!NT_SUCCESS(status)) return status;
  const DSPROPERTY property = {*request->PropertyItem->Set, request->PropertyItem->Id, request->PropertyItem->Flags,
                               PcmInstanceOf(request)};
  HRESULT hr;
  if (isSet) {
    hr = set->Set(&property, nullptr, 0, request->Value, request->ValueSize);
  } else {
    ULONG returned = 0;
    hr = set->Get(&property, nullptr, 0, request->Value, request->ValueSize, &returned);
    // Only the bytes the engine wrote go back to the caller.
    if (SUCCEEDED(hr)) request->ValueSize = returned;
  }
  set->Release();
  return PcmStatusOf(hr);
}

// Works out the access flags first, then answers in whichever form fits the caller's buffer.
// Before the stream is 3D, sets other than the private listener report no access, and no voice is
// created to find out.
NTSTATUS CPcmRenderStream::NodePropertyBasicSupport(PPCPROPERTY_REQUEST request) {
  if (!request || !request->PropertyItem || !request->PropertyItem->Set) return STATUS_INVALID_PARAMETER;
  ULONG access;
  if (PcmIsPrivateListenerRequest(request)) {
    access = KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_SET;
  } else if (!m_b3d) {
    access = 0;
  } else {
    IDsDriverPropertySet* set = nullptr;
    NTSTATUS status = VoicePropertySet(&set);
    if (!NT_SUCCESS(status)) return status;
    ULONG support = 0;
    const HRESULT hr = set->QuerySupport(PcmEngineSetOf(*request->PropertyItem->Set), request->PropertyItem->Id,
                                         &support);
    set->Release();
    if (FAILED(hr)) return STATUS_UNSUCCESSFUL;
    access = KSPROPERTY_TYPE_BASICSUPPORT;
    if (support & kDsSupportGet) access |= KSPROPERTY_TYPE_GET;
    if (support & kDsSupportSet) access |= KSPROPERTY_TYPE_SET;
  }
  if (!request->Value) return STATUS_UNSUCCESSFUL;
  // A buffer large enough gets the full description; a smaller one that still holds a ULONG gets
  // the access flags alone. ValueSize returns the bytes filled in.
  if (request->ValueSize >= sizeof(KSPROPERTY_DESCRIPTION)) {
    KSPROPERTY_DESCRIPTION description = {};
    description.AccessFlags = access;
    // No member list follows, so the description is as long as its header.
    description.DescriptionSize = sizeof(KSPROPERTY_DESCRIPTION);
    description.PropTypeSet.Set = KSPROPSETID_Audio;
    description.PropTypeSet.Id = 11;
    description.PropTypeSet.Flags = 0;
    description.MembersListCount = 0;
    description.Reserved = 0;
    std::memcpy(request->Value, &description, sizeof(description));
    request->ValueSize = sizeof(KSPROPERTY_DESCRIPTION);
    return STATUS_SUCCESS;
  }
  if (request->ValueSize >= sizeof(ULONG)) {
    std::memcpy(request->Value, &access, sizeof(access));
    request->ValueSize = sizeof(ULONG);
    return STATUS_SUCCESS;
  }
  return STATUS_UNSUCCESSFUL;
}

// --- The miniport's factory --------------------------------------------------------------

NTSTATUS CreatePcmRenderStream(IPcmStreamOwner* owner, const StreamRequest& request, PMINIPORTWAVECYCLICSTREAM* stream) {
  if (!stream) return STATUS_INVALID_PARAMETER;
  *stream = nullptr;
  if (!owner || !request.WaveFormat) return STATUS_INVALID_PARAMETER;
  auto* created = new (NonPagedPool, kPcmRenderStreamTag) CPcmRenderStream(request.OuterUnknown);
  if (!created) return STATUS_INSUFFICIENT_RESOURCES;
  // This reference keeps the object alive through Init and the query. The release at the end
  // destroys a stream that failed, and leaves a good one with the reference the query gave the
  // caller.
  created->NonDelegatingAddRef();
  NTSTATUS status = created->Init(owner, request.PinKind, request.WaveFormat, request.FirstUser, request.Internal,
                                  request.Ring);
  if (NT_SUCCESS(status)) {
    // Taken only after a successful Init, so that a stream that failed has no uses to give back
    // when it is destroyed.
    created->TakeUses();
    PVOID out = nullptr;
    status = created->NonDelegatingQueryInterface(IID_IMiniportWaveCyclicStream, &out);
    if (NT_SUCCESS(status)) *stream = static_cast<PMINIPORTWAVECYCLICSTREAM>(out);
  }
  created->NonDelegatingRelease();
  return status;
}
