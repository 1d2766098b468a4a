/*
 * Feeds the cyclic buffer of a recording stream from the spans the capture engine delivers. Init
 * builds the buffer, registers with the engine and then creates the converter, which writes
 * through m_Ring. OnData pushes each span through that converter and reads the progress from how
 * far m_Ring.WriteOffset moved; the byte counts, the notifications and GetPosition all rest on
 * that offset. A format change on the client's side or the engine's side replaces the converter
 * under the configuration lock. The engine must let go of the stream before the converter and the
 * miniport are released.
 */
#include "capturestream.h"

#include <cstring>

#include "captureowner.h"
#include "effectfactories.h"
#include "miniportfactories.h"
#include "pairminiport.h"
#include "pinmap.h"

namespace {

// The value the family answers when the device delivers its channels swapped.
constexpr ULONG kDeviceValueSwappedChannels = 13;

// The block size must be set first, as the byte rate is computed from it: 2 channels of 16 bits
// give 4 bytes a frame, and at 48000 Hz 192000 bytes a second.
VOID FillCaptureSizes(WAVEFORMATEX* format) {
  format->nBlockAlign = static_cast<USHORT>(format->nChannels * format->wBitsPerSample / 8);
  format->nAvgBytesPerSec = format->nBlockAlign * format->nSamplesPerSec;
  format->cbSize = 0;
}

}  // namespace

// 48000 Hz, 16 bits, stereo: a channel's 256 samples take 512 bytes, 48000 / 11025 is 4 in whole
// numbers, so the result is 4 * 512 * 2 = 4096 bytes. 44100 Hz gives the same 4096.
ULONG CaptureBufferBytes(const WAVEFORMATEX& f) {
  const ULONG frame = f.wBitsPerSample * 256 / 8;
  if (f.nSamplesPerSec >= 11025) return (f.nSamplesPerSec / 11025 * frame) * f.nChannels;
  return frame * f.nChannels;
}

// --- Creation and destruction -------------------------------------------------------------

NTSTATUS CreateCaptureStream(ICaptureOwner* owner, const StreamRequest& request, PMINIPORTWAVECYCLICSTREAM* stream) {
  if (!stream) return STATUS_INVALID_PARAMETER;
  *stream = nullptr;
  if (!owner || !request.WaveFormat) return STATUS_INVALID_PARAMETER;
  auto* created = new (NonPagedPool, kCaptureStreamTag) CCaptureStream(request.OuterUnknown);
  if (!created) return STATUS_INSUFFICIENT_RESOURCES;
  // This reference holds the object through Init and the query. The release at the end leaves the
  // caller's interface as the owner or, after a failure, destroys the stream.
  created->NonDelegatingAddRef();
  NTSTATUS status = created->Init(owner, request.WaveFormat);
  if (NT_SUCCESS(status)) {
    // Set only after Init succeeded, so that a stream that failed to initialise is destroyed
    // without calling StreamClosed or LeaveBusy.
    created->TakeBusyCount();
    PVOID out = nullptr;
    status = created->NonDelegatingQueryInterface(IID_IMiniportWaveCyclicStream, &out);
    if (NT_SUCCESS(status)) *stream = static_cast<PMINIPORTWAVECYCLICSTREAM>(out);
  }
  created->NonDelegatingRelease();
  return status;
}

// Each step runs only if the ones before it succeeded. A failure undoes nothing here: the members
// hold what was acquired, and the destructor gives it back.
NTSTATUS CCaptureStream::Init(ICaptureOwner* owner, const WAVEFORMATEX* format) {
  if (!owner || !format) return STATUS_INVALID_PARAMETER;
  CPairMiniport* miniport = owner->Pair();
  owner->ConfigurationLock()->LockConfiguration();
  // 1
  m_pOwner = owner;
  m_pMiniport = miniport;
  static_cast<IMiniportWaveCyclic*>(miniport)->AddRef();
  m_State = KSSTATE_STOP;
  m_NotificationInterval = 2;
  ClearCounters();
  // 2
  m_StreamFormat = *format;
  FillCaptureSizes(&m_StreamFormat);
  m_EngineFormat = m_StreamFormat;
  // Two milliseconds of data: 2 * 192000 / 1000 = 384 bytes for 48000 Hz, 16 bits, stereo.
  m_NotificationBytes = 2 * m_StreamFormat.nAvgBytesPerSec / 1000;
  m_Ring.Format = m_StreamFormat;
  m_CaptureBytes = CaptureBufferBytes(m_StreamFormat);
  // 3
  NTSTATUS status = InitDmaChannel(this, nullptr);
  // Must precede ConfigureConverter, since it gives m_Ring the memory and size the converter
  // writes to.
  if (NT_SUCCESS(status)) status = AllocateBuffer(m_CaptureBytes, nullptr);
  // 4
  if (NT_SUCCESS(status)) {
    m_pEngine = owner->CaptureEngine();
    if (!m_pEngine) status = STATUS_INVALID_DEVICE_STATE;
  }
  if (NT_SUCCESS(status)) {
    m_pEngine->AddRef();
    // ConfigureConverter reads m_EngineFormat after this call, so whatever the engine leaves there
    // becomes the converter's source format. The destructor calls RemoveClient only if this
    // succeeded.
    status = m_pEngine->AddClient(this, &m_EngineFormat);
    m_bRegistered = NT_SUCCESS(status);
  }
  if (NT_SUCCESS(status)) {
    status = m_pEngine->QueryInterface(IID_ICaptureControl, reinterpret_cast<PVOID*>(&m_pCaptureControl));
    if (NT_SUCCESS(status) && !m_pCaptureControl) status = STATUS_UNSUCCESSFUL;
  }
  // 5
  if (NT_SUCCESS(status)) status = ConfigureConverter();
  // 6
  if (NT_SUCCESS(status)) {
    m_BytesPerMs = m_StreamFormat.nAvgBytesPerSec / 1000;
    m_NotificationBytes = m_NotificationInterval * m_StreamFormat.nAvgBytesPerSec / 1000;
    ULONG swapped = 0;
    IDeviceFamilyInfo* family = miniport->FamilyInfo();
    // A missing family interface or a failed query counts as not swapped.
    m_bSwapChannels = family && NT_SUCCESS(family->QueryDeviceValue(kDeviceValueSwappedChannels, &swapped)) &&
                      swapped != 0;
  }
  if (!NT_SUCCESS(status)) DbgPrint("Capture Fail\n");
  owner->ConfigurationLock()->UnlockConfiguration();
  return status;
}

// Builds a converter from m_EngineFormat to the format in m_Ring, which it reaches by pointer.
// Callers update both formats first and hold the configuration lock. The current converter stays
// in place until the new one has accepted its parameters.
NTSTATUS CCaptureStream::ConfigureConverter() {
  IAudioEffect* converter = nullptr;
  NTSTATUS status = CreateSampleRateConverter(&converter, nullptr);
  if (!NT_SUCCESS(status)) return status;
  if (!converter) return STATUS_INSUFFICIENT_RESOURCES;
  WAVEFORMATEX engine = m_EngineFormat;
  FillCaptureSizes(&engine);
  RateConverterFormat record = {&m_Ring,          engine.wFormatTag, engine.nChannels, engine.nSamplesPerSec,
                                engine.nAvgBytesPerSec, engine.nBlockAlign, engine.wBitsPerSample};
  status = converter->SetParameters(&record, sizeof(record));
  if (!NT_SUCCESS(status)) {
    converter->Release();
    return status;
  }
  // The member is switched before the old converter is released, so it does not point at a
  // destroyed object.
  IAudioEffect* old = m_pConverter;
  m_pConverter = converter;
  if (old) old->Release();
  return STATUS_SUCCESS;
}

// Leaves the engine first, because OnData uses the converter, the owner and the miniport that are
// given up below. The miniport reference goes last, after StreamClosed and LeaveBusy have been
// called through it and the owner.
CCaptureStream::~CCaptureStream() {
  if (m_pEngine && m_bRegistered) m_pEngine->RemoveClient(this);
  m_bRegistered = FALSE;
  ReleaseInterface(m_pCaptureControl);
  ReleaseInterface(m_pEngine);
  ReleaseInterface(m_pConverter);
  if (m_pMiniport) {
    if (m_bOwnsBusy) {
      m_pOwner->StreamClosed(WavePinCapture);
      m_pMiniport->LeaveBusy();
    }
    static_cast<IMiniportWaveCyclic*>(m_pMiniport)->Release();
    m_pMiniport = nullptr;
    m_pOwner = nullptr;
  }
}

STDMETHODIMP CCaptureStream::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  using Row = InterfaceRow<CCaptureStream>;
  static constexpr Row kServed[] = {
      {IID_IUnknown, OwnUnknown<CCaptureStream>},
      {IID_IMiniportWaveCyclicStream, Row::FaceOf<IMiniportWaveCyclicStream>},
      {IID_IDmaChannel, Row::FaceOf<IDmaChannel>},
      {IID_IDrmAudioStream, Row::FaceOf<IDrmAudioStream>},
  };
  return AnswerFromTable(this, iid, object, kServed, kPortClsQueryCodes);
}

// Sends the next converted byte to the start of the buffer; the buffer's contents stay as they
// are.
VOID CCaptureStream::ClearCounters() {
  m_TotalBytes = 0;
  m_BytesSinceNotification = 0;
  m_Ring.WriteOffset = 0;
}

// --- IDmaChannel --------------------------------------------------------------------------

STDMETHODIMP CCaptureStream::AllocateBuffer(ULONG bufferSize, PPHYSICAL_ADDRESS) {
  // The new buffer is obtained before the old one is freed, so a refused size or a failed
  // allocation leaves the stream with the buffer it had. The pool is nonpaged because the capture
  // tick can run at DISPATCH_LEVEL.
  if (bufferSize == 0 || bufferSize > MaximumBufferSize()) return STATUS_INSUFFICIENT_RESOURCES;
  PUCHAR buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolCacheAligned, bufferSize, kCaptureBufferTag));
  if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(buffer, 0, bufferSize);
  if (m_pOwnBuffer) ExFreePool(m_pOwnBuffer);
  m_pOwnBuffer = buffer;
  m_AllocatedSize = bufferSize;
  m_BufferSize = bufferSize;
  m_CaptureBytes = bufferSize;
  m_Ring.Buffer = buffer;
  m_Ring.Size = bufferSize;
  m_Ring.WriteOffset = 0;
  return STATUS_SUCCESS;
}

// With the ring's buffer null, OnData drops the spans that still arrive.
STDMETHODIMP_(void) CCaptureStream::FreeBuffer() {
  CDmaChannel::FreeBuffer();
  m_CaptureBytes = 0;
  m_Ring.Buffer = nullptr;
  m_Ring.Size = 0;
  m_Ring.WriteOffset = 0;
}

// --- IMiniportWaveCyclicStream ------------------------------------------------------------

STDMETHODIMP CCaptureStream::SetFormat(PKSDATAFORMAT dataFormat) {
  if (m_State == KSSTATE_RUN) return STATUS_UNSUCCESSFUL;
  WAVEFORMATEX* wfx = nullptr;
  if (!NT_SUCCESS(m_pMiniport->CheckFormat(TRUE, dataFormat, &wfx)) || !wfx) return STATUS_UNSUCCESSFUL;
  // An unchanged format keeps the converter and the counters.
  if (wfx->nSamplesPerSec == m_StreamFormat.nSamplesPerSec && wfx->nChannels == m_StreamFormat.nChannels &&
      wfx->wBitsPerSample == m_StreamFormat.wBitsPerSample) {
    return STATUS_SUCCESS;
  }
  // The converter writes the ring in the ring's format; a new rate needs a
  // converter configured for it, which is built first so that a failure
  // leaves the stream as it was.
  const WAVEFORMATEX oldStream = m_StreamFormat;
  const WAVEFORMATEX oldRing = m_Ring.Format;
  m_pOwner->ConfigurationLock()->LockConfiguration();
  m_StreamFormat = *wfx;
  FillCaptureSizes(&m_StreamFormat);
  // Set before ConfigureConverter, which hands the converter this ring. The buffer keeps its size
  // whatever the new format is.
  m_Ring.Format = m_StreamFormat;
  NTSTATUS status = ConfigureConverter();
  if (!NT_SUCCESS(status)) {
    m_StreamFormat = oldStream;
    m_Ring.Format = oldRing;
  } else {
    m_NotificationBytes = m_NotificationInterval * m_StreamFormat.nAvgBytesPerSec / 1000;
    m_BytesPerMs = m_StreamFormat.nAvgBytesPerSec / 1000;
    // The counts were bytes of the old format and mean nothing in the new one.
    ClearCounters();
  }
  m_pOwner->ConfigurationLock()->UnlockConfiguration();
  return NT_SUCCESS(status) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// The requested interval is ignored and 2 ms is answered. The frames are rounded down first: 44100
// Hz gives 88 frames, so 352 bytes for 16-bit stereo.
STDMETHODIMP_(ULONG) CCaptureStream::SetNotificationFreq(ULONG, PULONG framingSize) {
  if (framingSize) {
    *framingSize = m_StreamFormat.nSamplesPerSec * 2 / 1000 * (m_StreamFormat.wBitsPerSample / 8) *
                   m_StreamFormat.nChannels;
  }
  return m_NotificationInterval;
}

// Only entering and leaving KSSTATE_RUN touch the engine; moves among the other states just record
// the new state.
STDMETHODIMP CCaptureStream::SetState(KSSTATE state) {
  if (state == m_State) return STATUS_SUCCESS;
  NTSTATUS status = STATUS_SUCCESS;
  if (state == KSSTATE_RUN) {
    m_RunTime = PcGetTimeInterval(0);
    // Counters and converter are reset before the client starts, so that the first span lands at
    // offset 0 with no remains of an earlier run.
    ClearCounters();
    if (m_pConverter) m_pConverter->Reset();
    status = m_pCaptureControl ? m_pCaptureControl->StartClient(this) : STATUS_INVALID_DEVICE_STATE;
    m_RunStart = KeQueryInterruptTime();
    // A refused start leaves the stream where it was.
    if (!NT_SUCCESS(status)) return status;
  } else if (m_State == KSSTATE_RUN) {
    // Stopped before the counters are cleared, as a span arriving after the clear would make them
    // nonzero again.
    if (m_pCaptureControl) m_pCaptureControl->StopClient(this);
    ClearCounters();
  }
  m_State = state;
  return status;
}

STDMETHODIMP CCaptureStream::GetPosition(PULONG position) {
  if (!position) return STATUS_INVALID_PARAMETER;
  // The position includes what arrived since the engine's last tick.
  if (m_pCaptureControl) m_pCaptureControl->ProcessTick();
  // Interrupt time counts 100 ns units, so 10000 make a millisecond. The position stays 0 until
  // data has arrived and 2 full milliseconds have passed since the start.
  const ULONGLONG ms = (KeQueryInterruptTime() - m_RunStart) / 10000;
  *position = (m_TotalBytes != 0 && ms > 1) ? m_Ring.WriteOffset : 0;
  return STATUS_SUCCESS;
}

STDMETHODIMP CCaptureStream::NormalizePhysicalPosition(PLONGLONG physicalPosition) {
  if (!physicalPosition) return STATUS_INVALID_PARAMETER;
  // Turns a byte position into 100 ns units. With 4-byte frames at 48000 Hz, 192000 bytes give
  // 192000 * 2500000 / 48000 = 10000000, one second. Both divisors are checked for zero first.
  const ULONG frameBytes = m_StreamFormat.nChannels * (m_StreamFormat.wBitsPerSample / 8);
  if (!frameBytes || !m_StreamFormat.nSamplesPerSec) return STATUS_INVALID_DEVICE_STATE;
  *physicalPosition = *physicalPosition * (10000000 / frameBytes) / m_StreamFormat.nSamplesPerSec;
  return STATUS_SUCCESS;
}

STDMETHODIMP_(void) CCaptureStream::Silence(PVOID buffer, ULONG byteCount) {
  if (!InBuffer(buffer, byteCount)) return;
  // Unsigned 8-bit samples rest at 0x80, wider ones at 0.
  std::memset(buffer, m_StreamFormat.wBitsPerSample == 8 ? 0x80 : 0, byteCount);
}

STDMETHODIMP CCaptureStream::SetContentId(ULONG, PCDRMRIGHTS) { return STATUS_SUCCESS; }

// --- ICaptureSink -------------------------------------------------------------------------

NTSTATUS CCaptureStream::OnData(BYTE* data, ULONG bytes) {
  if (!data) return STATUS_INVALID_PARAMETER;
  // Exchanges the two 16-bit halves of each 4 bytes, in the engine's own buffer: 01 02 03 04
  // becomes 03 04 01 02. Up to 3 bytes at the end stay untouched.
  if (m_bSwapChannels) {
    for (ULONG word = 0; word < bytes / 4; ++word) {
      USHORT halves[2];
      std::memcpy(halves, data + 4 * word, 4);
      const USHORT first = halves[0];
      halves[0] = halves[1];
      halves[1] = first;
      std::memcpy(data + 4 * word, halves, 4);
    }
  }
  if (!m_pConverter || !m_Ring.Buffer || !m_EngineFormat.nBlockAlign) return STATUS_SUCCESS;
  const ULONG before = m_Ring.WriteOffset;
  m_pConverter->Process(data, bytes / m_EngineFormat.nBlockAlign);
  const ULONG after = m_Ring.WriteOffset;
  // Process moves the offset, and a smaller value means it wrapped: from 4000 to 100 in a
  // 4096-byte ring is 196 bytes. This holds only while one span yields less than a whole ring.
  const ULONG produced = after >= before ? after - before : after + m_Ring.Size - before;
  m_TotalBytes += produced;
  m_BytesSinceNotification += produced;
  if (m_NotificationBytes && m_BytesSinceNotification >= m_NotificationBytes) {
    // The surplus is kept for the next span, so the average pace holds. A span raises at most one
    // notification, even if it covers several intervals.
    m_BytesSinceNotification -= m_NotificationBytes;
    PPORTWAVECYCLIC port = m_pMiniport->WavePort();
    IServiceGroup* group = m_pOwner->CaptureServiceGroup();
    if (port && group) port->Notify(group);
  }
  return STATUS_SUCCESS;
}

NTSTATUS CCaptureStream::OnFormatChange(const WAVEFORMATEX* format) {
  if (!format) return STATUS_INVALID_PARAMETER;
  // Only a new rate rebuilds the converter. The ring's format is left alone, so the client goes on
  // reading the format it asked for.
  if (format->nSamplesPerSec == m_EngineFormat.nSamplesPerSec) return STATUS_SUCCESS;
  m_pOwner->ConfigurationLock()->LockConfiguration();
  const WAVEFORMATEX old = m_EngineFormat;
  m_EngineFormat.nSamplesPerSec = format->nSamplesPerSec;
  m_EngineFormat.wBitsPerSample = format->wBitsPerSample;
  m_EngineFormat.nChannels = format->nChannels;
  FillCaptureSizes(&m_EngineFormat);
  // The converter takes its source rate once: one for the new rate replaces
  // it, so that the recording keeps its pitch.
  const NTSTATUS status = ConfigureConverter();
  // Matches the format to the old converter, which is still in place after a failure.
  if (!NT_SUCCESS(status)) m_EngineFormat = old;
  m_pOwner->ConfigurationLock()->UnlockConfiguration();
  return status;
}
