#include "phydma10render.h"

#include "devicefamily.h"

CPhyDma10Render::CPhyDma10Render(PUNKNOWN outer, PUNKNOWN usbUnknown, ULONG interfaceNumber)
    : CPhyDma(outer, usbUnknown, interfaceNumber) {
  m_bCapture = 0;
}

// The engine has stopped by now (the last release tears it down first), so
// nothing writes to the loopback buffer any more.
CPhyDma10Render::~CPhyDma10Render() {
  if (m_pLoopbackUnknown) m_pLoopbackUnknown->Release();
  m_pLoopbackUnknown = nullptr;
  m_pLoopbackWriter = nullptr;
  m_pLoopbackReader = nullptr;
}

STDMETHODIMP CPhyDma10Render::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  using Row = InterfaceRow<CPhyDma10Render>;
  static constexpr Row kServed[] = {
      {IID_ILoopbackReader, [](CPhyDma10Render* self) -> PUNKNOWN { return self->m_pLoopbackReader; }},
  };
  if (!TableLists(kServed, iid)) return CPhyDma::NonDelegatingQueryInterface(iid, object);
  return AnswerFromTable(this, iid, object, kServed, kPortClsQueryCodes);
}

STDMETHODIMP CPhyDma10Render::InitIsoStream(ILoopbackReader* loopbackPartner) {
  FilterPairInfo info = {};
  PVOID familyInfo = nullptr;
  if (m_pUsbUnknown && NT_SUCCESS(m_pUsbUnknown->QueryInterface(IID_IDeviceFamilyInfo, &familyInfo)) && familyInfo) {
    auto family = static_cast<IDeviceFamilyInfo*>(familyInfo);
    if (!NT_SUCCESS(family->GetFilterPairInfo(0, &info))) info = {};
    family->Release();
  }
  NTSTATUS status = CPhyDma::InitIsoStream(loopbackPartner);
  if (!NT_SUCCESS(status) || !(info.CapabilityBits & (kPairEchoCancelLoopback | kPairLoopback))) return status;

  status = CreateLoopbackBuffer(GetOuterUnknown(), &m_pLoopbackUnknown);
  if (!NT_SUCCESS(status)) {
    m_pLoopbackUnknown = nullptr;
    return status;
  }
  PVOID writer = nullptr, reader = nullptr;
  status = m_pLoopbackUnknown->QueryInterface(IID_ILoopbackWriter, &writer);
  if (NT_SUCCESS(status)) {
    m_pLoopbackWriter = static_cast<ILoopbackWriter*>(writer);
    NonDelegatingRelease();  // the cached pointer counts on this object
    status = m_pLoopbackWriter->Init(m_Configured.UrbBytes);
  }
  if (NT_SUCCESS(status)) {
    status = m_pLoopbackUnknown->QueryInterface(IID_ILoopbackReader, &reader);
    if (NT_SUCCESS(status)) {
      m_pLoopbackReader = static_cast<ILoopbackReader*>(reader);
      NonDelegatingRelease();
    }
  }
  if (!NT_SUCCESS(status)) {
    m_pLoopbackWriter = nullptr;
    m_pLoopbackReader = nullptr;
    m_pLoopbackUnknown->Release();
    m_pLoopbackUnknown = nullptr;
  }
  return status;
}

BOOLEAN CPhyDma10Render::SizesFit(const IsoSizeSet& s) const {
  return s.FrameBytes > 0 && s.PacketBytes > 0 && s.UrbBytes > 0 &&
         ULONG(s.PacketBytes) * (kIsoPacketsPerUrb - 1) <= s.UrbBytes && s.RingBytes >= 3u * s.UrbBytes &&
         s.RingBytes % s.UrbBytes == 0 && s.RingBytes <= m_RingAllocated;
}

ULONG CPhyDma10Render::PositionOf(ULONGLONG totalMs, const IsoSizeSet& s) {
  if (s.RingBytes == 0) return 0;
  return ULONG(((totalMs / 10) * s.UrbBytes + (totalMs % 10) * s.PacketBytes) % s.RingBytes);
}

ULONGLONG CPhyDma10Render::RoundedMsSince(ULONGLONG start) {
  ULONGLONG now = KeQueryInterruptTime();
  return now > start ? (now - start + 5000) / 10000 : 0;
}

// --- Logical streams (under the format mutex) ----------------------------------------

STDMETHODIMP CPhyDma10Render::SetFormat(PWAVEFORMATEX format, ULONG logicalStream, RateChangeCallback* callback) {
  if (!format) return STATUS_INVALID_PARAMETER;
  AcquireFormatMutex();
  NTSTATUS status = STATUS_SUCCESS;
  if (logicalStream == IsoLogicalSpdif) {
    if (m_bPcmOpen) {
      if (m_bPcmStarted) StopIsoStream(IsoLogicalPcm);
      m_PcmMsOffset += m_MsOffset;
    }
    ComputePacketSizes(format);
    InterlockedExchange(&m_bSpdifOpen, 1);
    m_SpdifSizes = m_Configured;
  } else if (logicalStream == IsoLogicalPcm) {
    if (m_bPcmOpen) {
      status = STATUS_UNSUCCESSFUL;
    } else {
      m_SavedPcmFormat = *format;
      if (m_bSpdifOpen) {
        ComputeLogicalStreamSizes(IsoLogicalPcm, format);
      } else {
        ComputePacketSizes(format);
        m_PcmSizes = m_Configured;
      }
      InterlockedExchange(&m_bPcmOpen, 1);
      m_RateFormat = *format;
    }
  }
  if (NT_SUCCESS(status) && callback && (logicalStream == IsoLogicalPcm || logicalStream == IsoLogicalSpdif))
    m_RateCallback = *callback;
  ReleaseFormatMutex();
  return status;
}

STDMETHODIMP CPhyDma10Render::Start(ULONG logicalStream) {
  AcquireFormatMutex();
  NTSTATUS status = STATUS_SUCCESS;
  if (logicalStream == IsoLogicalSpdif) {
    if (!m_bAc3Started) {
      status = StartIsoStream(IsoLogicalSpdif);
      if (NT_SUCCESS(status)) InterlockedExchange(&m_bAc3Started, 1);
    }
  } else if (logicalStream == IsoLogicalPcm && !m_bPcmStarted) {
    if (m_bSpdifOpen) {
      // The S/PDIF stream owns the endpoint: PCM only runs its clock.
      KIRQL irql = AcquireRingLock();
      m_PcmStartTime = KeQueryInterruptTime();
      m_PcmTotalMs = 0;
      m_PcmShadowWrite = 0;
      ReleaseRingLock(irql);
      InterlockedExchange(&m_bPcmStarted, 1);
    } else {
      status = StartIsoStream(IsoLogicalPcm);
      m_PcmShadowWrite = 0;
      if (NT_SUCCESS(status)) InterlockedExchange(&m_bPcmStarted, 1);
    }
  }
  ReleaseFormatMutex();
  return status;
}

STDMETHODIMP CPhyDma10Render::Stop(ULONG logicalStream) {
  AcquireFormatMutex();
  if (logicalStream == IsoLogicalSpdif) {
    InterlockedExchange(&m_bAc3Started, 0);
    StopIsoStream(IsoLogicalSpdif);
  } else if (logicalStream == IsoLogicalPcm) {
    InterlockedExchange(&m_bPcmStarted, 0);
    if (!m_bSpdifOpen) StopIsoStream(IsoLogicalPcm);
  }
  ReleaseFormatMutex();
  return STATUS_SUCCESS;
}

STDMETHODIMP CPhyDma10Render::Close(ULONG logicalStream) {
  AcquireFormatMutex();
  if (logicalStream == IsoLogicalSpdif) {
    InterlockedExchange(&m_bSpdifOpen, 0);
    m_RateCallback = {nullptr, nullptr};
    if (m_bPcmOpen && m_bPcmStarted) {
      // PCM takes the endpoint back with its own format.
      ComputePacketSizes(&m_SavedPcmFormat);
      StartIsoStream(IsoLogicalPcm);
    }
  } else if (logicalStream == IsoLogicalPcm) {
    InterlockedExchange(&m_bPcmOpen, 0);
    m_RateCallback = {nullptr, nullptr};
  }
  ReleaseFormatMutex();
  return STATUS_SUCCESS;
}

STDMETHODIMP_(ULONG) CPhyDma10Render::GetFrameSize(ULONG logicalStream) {
  return logicalStream == IsoLogicalSpdif ? m_SpdifSizes.FrameBytes : m_PcmSizes.FrameBytes;
}

// --- Ring ------------------------------------------------------------------------------

STDMETHODIMP CPhyDma10Render::WriteData(ULONG logicalStream, PVOID, PVOID source, ULONG frames) {
  KIRQL irql = AcquireRingLock();
  const BOOLEAN accepted = (logicalStream == IsoLogicalSpdif && m_bAc3Started) ||
                           (logicalStream == IsoLogicalPcm && m_bPcmStarted && !m_bSpdifOpen);
  if (!accepted) {
    if (logicalStream == IsoLogicalPcm && m_PcmSizes.RingBytes) {
      m_PcmShadowWrite = ULONG((m_PcmShadowWrite + ULONGLONG(frames) * m_PcmSizes.FrameBytes) % m_PcmSizes.RingBytes);
    }
    ReleaseRingLock(irql);
    return STATUS_SUCCESS;
  }
  const ULONG ring = m_Live.RingBytes;
  if (!source || ring == 0 || m_Live.FrameBytes == 0) {
    ReleaseRingLock(irql);
    return source ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
  }
  // A write never covers more than the ring: what does not fit is dropped.
  ULONGLONG asked = ULONGLONG(frames) * m_Live.FrameBytes;
  ULONG length = asked > ring ? ring - ring % m_Live.FrameBytes : ULONG(asked);
  const ULONG space = (m_ReadPosition + ring - m_WritePosition) % ring;
  if (m_bUnderrun) {
    if (m_bZeroFillPending) {
      if (space < length) {
        m_bUnderrun = m_bZeroFillPending = 0;
      } else if (space == length) {
        m_bZeroFillPending = 0;
      }
    } else {
      m_bUnderrun = 0;
    }
  } else if (m_bOverrun) {
    m_bOverrunContinuing = 1;
  } else if (space < length) {
    m_bOverrun = m_bOverrunContinuing = 1;
  } else if (space == length) {
    m_bOverrun = 1;
  }
  CopyFramesToRing(m_WritePosition, source, length / m_Live.FrameBytes, length);
  m_WritePosition = (m_WritePosition + length) % ring;
  if (logicalStream == IsoLogicalPcm) m_PcmShadowWrite = m_WritePosition;
  ReleaseRingLock(irql);
  return STATUS_SUCCESS;
}

VOID CPhyDma10Render::CopyFramesToRing(ULONG position, const VOID* source, ULONG, ULONG bytes) {
  CopyToRing(position, static_cast<const UCHAR*>(source), bytes);
}

STDMETHODIMP CPhyDma10Render::SetWritePosition(ULONG, ULONG bytes) {
  KIRQL irql = AcquireRingLock();
  const ULONG ring = m_Live.RingBytes;
  if (ring) {
    InterlockedExchange(&m_DriftCounter, 0);
    const LONGLONG ahead = LONGLONG(bytes) - 3 * LONGLONG(m_Live.UrbBytes);
    LONGLONG write = (LONGLONG(m_ReadPosition) + ahead) % LONGLONG(ring);
    if (write < 0) write += ring;
    m_WritePosition = ULONG(write);
    if (ahead < 0) {
      m_bUnderrun = m_bZeroFillPending = 1;
    } else if (ahead % LONGLONG(ring) == 0) {
      m_bUnderrun = 1;
    }
    m_bOverrun = m_bOverrunContinuing = 0;
  }
  ReleaseRingLock(irql);
  return STATUS_SUCCESS;
}

STDMETHODIMP_(VOID) CPhyDma10Render::BuildUrb(IsoIrpRecord* record) {
  const ULONG ring = m_Live.RingBytes;
  const ULONG length = m_Live.UrbBytes;
  const ULONG packet = m_Live.PacketBytes;
  PURB urb = record->Urb;
  RtlZeroMemory(urb, kIsoUrbBlockBytes);
  auto& t = urb->UrbIsochronousTransfer;
  t.Hdr.Length = static_cast<USHORT>(kIsoUrbBlockBytes);
  t.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
  t.PipeHandle = m_pPipe ? m_pPipe->PipeHandle : nullptr;
  t.TransferFlags = USBD_TRANSFER_DIRECTION_OUT | USBD_START_ISO_TRANSFER_ASAP;
  t.TransferBuffer = m_pRing + m_ReadPosition;
  t.TransferBufferLength = length;
  t.NumberOfPackets = kIsoPacketsPerUrb;
  for (ULONG i = 0; i < ULONG(kIsoPacketsPerUrb); ++i) {
    t.IsoPacket[i].Offset = i * packet;
    t.IsoPacket[i].Length = i + 1 < ULONG(kIsoPacketsPerUrb) ? packet : length - i * packet;
  }

  // Fill accounting: `fresh` is how much of this URB the writer delivered.
  const ULONG available = (m_WritePosition + ring - m_ReadPosition) % ring;
  ULONG fresh = length;
  if (m_bOverrun) {
    if (m_bOverrunContinuing) {
      if (available < length) {
        m_bOverrun = m_bOverrunContinuing = 0;
      } else if (available == length) {
        m_bOverrunContinuing = 0;
      } else {
        InterlockedDecrement(&m_DriftCounter);
      }
    }
  } else if (m_bUnderrun) {
    m_bZeroFillPending = 1;
    InterlockedIncrement(&m_DriftCounter);
    fresh = 0;
  } else if (available < length) {
    m_bUnderrun = m_bZeroFillPending = 1;
    InterlockedIncrement(&m_DriftCounter);
    fresh = available;
  } else if (available == length) {
    m_bUnderrun = 1;
    InterlockedIncrement(&m_DriftCounter);
  } else if (available - length < 5 * packet) {
    InterlockedIncrement(&m_DriftCounter);
  } else if (available - length > 2 * length) {
    InterlockedDecrement(&m_DriftCounter);
  }
  if (fresh < length) {
    // What the writer has not delivered goes out as silence, never as what
    // the ring held a cycle ago; the writer goes on after this URB.
    ZeroRing(m_ReadPosition + fresh, length - fresh);
    m_WritePosition = (m_ReadPosition + length) % ring;
    m_bZeroFillPending = 0;
  }
  m_ReadPosition = (m_ReadPosition + length) % ring;
  record->UrbBytes = length;
}

STDMETHODIMP CPhyDma10Render::ZeroFillSent(IsoIrpRecord*) {
  const ULONG ring = m_Live.RingBytes;
  const ULONG length = m_Live.UrbBytes;
  if (ring == 0) return STATUS_SUCCESS;
  if (m_bZeroFillPending) {
    ZeroRing(m_WritePosition, (m_ReadPosition + ring - m_WritePosition) % ring);
    m_WritePosition = m_ReadPosition;
    m_bZeroFillPending = 0;
  }
  if (!m_bOverrun) {
    if ((m_WritePosition + ring - m_ReadPosition) % ring < length) {
      ZeroRing(m_WritePosition, length);
      m_WritePosition = (m_WritePosition + length) % ring;
    }
    m_bUnderrun = 0;
  }
  return STATUS_SUCCESS;
}

// --- Interface ---------------------------------------------------------------------

STDMETHODIMP CPhyDma10Render::SelectInterface(ULONG logicalStream) {
  NTSTATUS status = SelectStreamingInterface(FALSE);
  if (NT_SUCCESS(status)) {
    status = SetSamplingFrequency();
    if (!NT_SUCCESS(status)) {
      DbgPrint("ZYN KORLEN :: Fail at CallUsbd after Set Endpoint FREQ\n");
      DbgPrint("ZYN KORLEN :: Endpoint = %d, Freq = %d \n", m_EndpointAddress, m_CurrentFormat.nSamplesPerSec);
    }
  }
  if (NT_SUCCESS(status)) {
    status = PreparePipe();
    if (!NT_SUCCESS(status)) DbgPrint("ZYN KORLEN :: Fail at CallUsbd after ReSetIrp\n");
  }
  if (!NT_SUCCESS(status)) {
    DbgPrint("Failed in select interface \n");
    SelectAlternateZero();
    return status;
  }
  if (m_pLoopbackWriter) m_pLoopbackWriter->SetFormat(m_CurrentFormat);
  ResetRenderPosition(logicalStream);
  m_bNonAudio = m_CurrentFormat.wFormatTag != WAVE_FORMAT_PCM && m_CurrentFormat.wFormatTag != WAVE_FORMAT_EXTENSIBLE;
  if (IDeviceFamily* family = m_pUsb->GetDeviceFamily()) family->SetNonAudioMode(m_bNonAudio, 2);
  return STATUS_SUCCESS;
}

STDMETHODIMP CPhyDma10Render::SelectZeroBandwidth() {
  if (m_pLoopbackWriter) m_pLoopbackWriter->Reset();
  NTSTATUS status = SelectAlternateZero();
  if (m_DevicePowerState != PowerDeviceD0) return STATUS_SUCCESS;
  if (IDeviceFamily* family = m_pUsb->GetDeviceFamily()) family->SetNonAudioMode(m_bNonAudio, 0);
  return status;
}

STDMETHODIMP_(VOID) CPhyDma10Render::ResetRenderPosition(ULONG logicalStream) {
  KIRQL irql = AcquireRingLock();
  m_Live = m_Configured;
  m_LiveFormat = m_CurrentFormat;
  const ULONG ring = m_Live.RingBytes;
  const ULONGLONG now = KeQueryInterruptTime();
  m_ReadPosition = m_WritePosition = 0;
  m_NextCompletion = 0;
  m_DrainCounter = 6;
  m_bUnderrun = 1;
  m_bZeroFillPending = m_bOverrun = m_bOverrunContinuing = 0;
  InterlockedExchange(&m_RateConfirmations, 2);
  InterlockedExchange(&m_MsOffset, 0);
  InterlockedExchange(&m_DriftCounter, -3);
  m_TimeBase = now;
  if (logicalStream == IsoLogicalSpdif) {
    m_SpdifStartTime = now;
    m_SpdifTotalMs = 0;
  } else if (!m_bPcmStarted) {
    m_PcmStartTime = now;
    m_PcmTotalMs = 0;
    m_PcmMsOffset = 0;
  } else {
    // PCM takes the endpoint back while its clock runs on.
    m_PcmTotalMs = RoundedMsSince(m_PcmStartTime) + ULONGLONG(LONGLONG(m_PcmMsOffset));
    const ULONGLONG q = m_PcmTotalMs / 10;
    const LONG r = LONG(m_PcmTotalMs % 10);
    if (ring) m_ReadPosition = ULONG((q * m_Live.UrbBytes) % ring);
    InterlockedExchangeAdd(&m_DriftCounter, r);
    m_bUnderrun = m_bZeroFillPending = m_bOverrun = m_bOverrunContinuing = 0;
    InterlockedExchange(&m_bSpdifOpen, 0);
    m_WritePosition = ring ? m_PcmShadowWrite % ring : 0;
  }
  InterlockedExchange(&m_FirstCompletion, 1);
  ReleaseRingLock(irql);
}

STDMETHODIMP CPhyDma10Render::StartIsoStreaming() {
  KIRQL irql = AcquireRingLock();
  const ULONG ring = m_Live.RingBytes;
  LONGLONG t;
  const ULONGLONG now = KeQueryInterruptTime();
  if (m_bSpdifOpen) {
    t = LONGLONG((now - m_SpdifStartTime) / 10000) + m_MsOffset;
  } else {
    t = LONGLONG((now - m_PcmStartTime) / 10000) + m_PcmMsOffset + m_MsOffset;
  }
  if (t < 0) t = 0;
  if (ring) m_ReadPosition = ULONG((ULONGLONG(t / 10) * m_Live.UrbBytes) % ring);
  m_bUnderrun = m_bZeroFillPending = m_bOverrun = m_bOverrunContinuing = 0;
  InterlockedExchangeAdd(&m_DriftCounter, -10);
  ReleaseRingLock(irql);
  if (m_pLoopbackWriter) m_pLoopbackWriter->Reset();
  return SubmitAllIrps();
}

// --- DPC steps -------------------------------------------------------------------------

VOID CPhyDma10Render::CompletedUnderLock(IsoIrpRecord* record) {
  if (!m_pLoopbackWriter || !m_pRing) return;
  const ULONG ring = m_Live.RingBytes;
  auto& t = record->Urb->UrbIsochronousTransfer;
  const PUCHAR start = static_cast<PUCHAR>(t.TransferBuffer);
  if (ring == 0 || start < m_pRing || start >= m_pRing + ring) return;
  const ULONG offset = ULONG(start - m_pRing);
  const ULONG bytes = (m_ReadPosition + ring - offset) % ring;
  const ULONG first = bytes < ring - offset ? bytes : ring - offset;
  const ULONGLONG frame = t.StartFrame;
  if (first) m_pLoopbackWriter->Write(frame, first, start);
  if (bytes > first && m_Live.PacketBytes)
    m_pLoopbackWriter->Write(frame + first / m_Live.PacketBytes, bytes - first, m_pRing);
}

VOID CPhyDma10Render::RunningDataStep(IsoIrpRecord* record) {
  if (!record->FirstCompletion) return;
  // The first completion shows when the device really began: the clock
  // moves by what it lost or gained against the reset.
  const LONGLONG delta = LONGLONG(record->CompletionTime) - LONGLONG(m_TimeBase);
  const LONG ms = LONG((delta < 0 ? -delta : delta) / 10000);
  InterlockedExchangeAdd(&m_DriftCounter, delta < 0 ? 10 + ms : 10 - ms);
}

VOID CPhyDma10Render::DriftStep(LONGLONG* elapsed) {
  if (m_DriftCounter > 0) {
    InterlockedDecrement(&m_DriftCounter);
    InterlockedIncrement(&m_MsOffset);
    ++*elapsed;
  } else if (m_DriftCounter < 0) {
    InterlockedIncrement(&m_DriftCounter);
    InterlockedDecrement(&m_MsOffset);
    --*elapsed;
  }
}

STDMETHODIMP_(ULONG) CPhyDma10Render::GetStreamPosition(ULONG logicalStream) {
  if (m_DevicePowerState != PowerDeviceD0) return 0;
  KIRQL irql = AcquireRingLock();
  ULONG position = 0;
  if (logicalStream == IsoLogicalSpdif) {
    if (!m_bAc3Started) {
      DbgPrint("m_bAc3Started = FALSE but want to get position\n");
    } else {
      LONGLONG e = LONGLONG(RoundedMsSince(m_SpdifStartTime)) + m_MsOffset - LONGLONG(m_SpdifTotalMs);
      if (e > 0) {
        DriftStep(&e);
        m_SpdifTotalMs += ULONGLONG(e);
      }
      position = PositionOf(m_SpdifTotalMs, m_SpdifSizes);
    }
  } else if (logicalStream == IsoLogicalPcm) {
    if (!m_bPcmStarted) {
      DbgPrint("m_bPcmStarted = FALSE but want to get position\n");
    } else {
      if (m_bSpdifOpen) {
        LONGLONG total = LONGLONG(RoundedMsSince(m_PcmStartTime)) + m_PcmMsOffset;
        if (total > LONGLONG(m_PcmTotalMs)) m_PcmTotalMs = ULONGLONG(total);
      } else {
        LONGLONG e = LONGLONG(RoundedMsSince(m_PcmStartTime)) + m_PcmMsOffset + m_MsOffset - LONGLONG(m_PcmTotalMs);
        if (e > 0) {
          DriftStep(&e);
          m_PcmTotalMs += ULONGLONG(e);
        }
      }
      position = PositionOf(m_PcmTotalMs, m_PcmSizes);
    }
  }
  ReleaseRingLock(irql);
  return position;
}
