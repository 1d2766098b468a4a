/*
 * Receives isochronous audio packets into a ring buffer and hands them to a reader as a stream
 * with a clock-driven position. SelectInterface prepares the device and pipe, then makes the
 * configured sizes live; BuildUrb lays out each transfer with those sizes, AppendCapturedPackets
 * moves what arrived into the ring, and ReadData takes it out. Writer, reader and position query
 * share the ring positions, the underrun and overrun flags and a drift counter, which belong under
 * the ring lock. ReadData counts the drift and GetStreamPosition works it off, a millisecond at a
 * time.
 */
#include "phydma10capture.h"

CPhyDma10Capture::CPhyDma10Capture(PUNKNOWN outer, PUNKNOWN usbUnknown, ULONG interfaceNumber)
    : CPhyDma(outer, usbUnknown, interfaceNumber) {
  m_bCapture = 1;
}

// Runs under the format mutex. A stream keeps running on m_Live, which ResetCapturePosition later
// replaces with m_Configured. A null callback leaves the previous one in place.
STDMETHODIMP CPhyDma10Capture::SetFormat(PWAVEFORMATEX format, ULONG, RateChangeCallback* callback) {
  if (!format) return STATUS_INVALID_PARAMETER;
  AcquireFormatMutex();
  RtlCopyMemory(&m_RateFormat, format, sizeof(WAVEFORMATEX));
  ComputePacketSizes(format);
  if (callback) m_RateCallback = *callback;
  ReleaseFormatMutex();
  return STATUS_SUCCESS;
}

STDMETHODIMP CPhyDma10Capture::Start(ULONG logicalStream) {
  AcquireFormatMutex();
  NTSTATUS status = StartIsoStream(logicalStream);
  ReleaseFormatMutex();
  return status;
}

STDMETHODIMP CPhyDma10Capture::Stop(ULONG logicalStream) {
  AcquireFormatMutex();
  StopIsoStream(logicalStream);
  ReleaseFormatMutex();
  return STATUS_SUCCESS;
}

// The ring must be strictly larger than 20 ms of data: a reset puts the writer that far ahead, and
// in a ring of exactly that size it would wrap onto the reader and look empty.
BOOLEAN CPhyDma10Capture::SizesFit(const IsoSizeSet& s) const {
  return s.FrameBytes > 0 && s.BytesPerMs > 0 && s.BytesPer10Ms > 0 && s.PacketBytes > 0 &&
         ULONG(s.PacketBytes) * kIsoPacketsPerUrb <= s.UrbBytes && s.UrbBytes <= m_TransferBufferBytes &&
         s.RingBytes > 2 * s.BytesPer10Ms && s.RingBytes <= m_RingAllocated;
}

// Whole tens of milliseconds use the exact size and only the remainder uses the per-ms size, so
// rounding never accumulates. With 1764 and 176 bytes, 25 ms gives 2 * 1764 + 5 * 176 = 4408,
// where 25 * 176 would give 4400.
ULONGLONG CPhyDma10Capture::ByteValue(ULONGLONG totalMs) const {
  return (totalMs / 10) * m_Live.BytesPer10Ms + (totalMs % 10) * m_Live.BytesPerMs;
}

STDMETHODIMP_(VOID) CPhyDma10Capture::BuildUrb(IsoIrpRecord* record) {
  PURB urb = record->Urb;
  RtlZeroMemory(urb, kIsoUrbBlockBytes);
  auto& t = urb->UrbIsochronousTransfer;
  t.Hdr.Length = static_cast<USHORT>(kIsoUrbBlockBytes);
  t.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
  t.PipeHandle = m_pPipe ? m_pPipe->PipeHandle : nullptr;
  t.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK | USBD_START_ISO_TRANSFER_ASAP;
  t.TransferBufferLength = m_Live.UrbBytes;
  t.TransferBuffer = record->Buffer;
  t.NumberOfPackets = kIsoPacketsPerUrb;
  for (ULONG i = 0; i < ULONG(kIsoPacketsPerUrb); ++i) {
    // Each packet has a fixed slot, and AppendCapturedPackets finds it again by the same
    // multiplication. The length starts at zero because the USB stack fills it in on an IN
    // transfer.
    t.IsoPacket[i].Offset = i * m_Live.PacketBytes;
    t.IsoPacket[i].Length = 0;
  }
  record->UrbBytes = m_Live.UrbBytes;
}

STDMETHODIMP CPhyDma10Capture::SelectInterface(ULONG logicalStream) {
  NTSTATUS status = SelectStreamingInterface(TRUE);
  if (!NT_SUCCESS(status)) return status;
  SetSamplingFrequency();  // a device that refuses it keeps its rate; the data shows it
  status = PreparePipe();
  if (!NT_SUCCESS(status)) return status;
  if (m_pLoopbackPartner) m_pLoopbackPartner->SetFormat(m_CurrentFormat);
  // Comes last, so a failed selection leaves the live sizes and positions as they were.
  ResetCapturePosition(logicalStream);
  return STATUS_SUCCESS;
}

STDMETHODIMP CPhyDma10Capture::SelectZeroBandwidth() {
  if (m_pLoopbackPartner) m_pLoopbackPartner->Reset();
  if (m_DevicePowerState != PowerDeviceD0) return STATUS_SUCCESS;
  return SelectAlternateZero();
}

// The caller holds the ring lock and has already set m_Live. m_ByteLimit counts bytes written
// without wrapping and starts at the silent lead, so it matches the write position modulo the
// ring.
VOID CPhyDma10Capture::ResetPositionsLocked() {
  const ULONG lead = 2 * m_Configured.BytesPer10Ms;  // the reader starts 20 ms behind
  const ULONG ring = m_Live.RingBytes;
  m_WritePosition = ring ? lead % ring : 0;
  m_ReadPosition = 0;
  m_ByteLimit = lead;
  m_bUnderrun = m_bZeroFillPending = m_bOverrun = m_bOverrunContinuing = 0;
  m_DrainCounter = 50;
  InterlockedExchange(&m_RateConfirmations, 2);
  m_TimeBase = m_LastPositionTime = KeQueryInterruptTime();
  m_TotalMs = 0;
  m_Carry = 0;
  InterlockedExchange(&m_DriftCounter, 0);
  ZeroRing(0, ring);
  InterlockedExchange(&m_FirstCompletion, 1);
}

STDMETHODIMP_(VOID) CPhyDma10Capture::ResetCapturePosition(ULONG) {
  KIRQL irql = AcquireRingLock();
  // Sizes and positions change under one hold of the lock, so a reader or position query never
  // combines new sizes with old positions.
  m_Live = m_Configured;
  m_LiveFormat = m_CurrentFormat;
  m_NextCompletion = 0;
  ResetPositionsLocked();
  ReleaseRingLock(irql);
}

STDMETHODIMP_(VOID) CPhyDma10Capture::ResetStreamState(ULONG) {
  KIRQL irql = AcquireRingLock();
  ResetPositionsLocked();
  ReleaseRingLock(irql);
  if (m_pLoopbackPartner) m_pLoopbackPartner->Reset();
}

STDMETHODIMP CPhyDma10Capture::StartIsoStreaming() {
  if (m_pLoopbackPartner) m_pLoopbackPartner->Reset();
  return SubmitAllIrps();
}

// Takes no lock itself, so the caller must hold the ring lock. Equal positions can mean empty or
// full; the flags tell which.
VOID CPhyDma10Capture::AppendToRing(const UCHAR* data, ULONG length) {
  const ULONG ring = m_Live.RingBytes;
  if (ring == 0 || length == 0) return;
  if (length > ring) length = ring;
  if (m_bOverrun) {
    m_bOverrunContinuing = 1;
  } else if (!m_bUnderrun) {
    ULONG free = (m_ReadPosition + ring - m_WritePosition) % ring;
    // With a ring of 9600, reader at 1000 and writer at 900, 100 bytes are free: a 192-byte packet
    // overwrites unread data and sets both flags, while 100 bytes fill the ring exactly and set
    // only m_bOverrun.
    if (free < length) {
      m_bOverrun = m_bOverrunContinuing = 1;
    } else if (free == length) {
      m_bOverrun = 1;
    }
  } else {
    ULONG free = (m_ReadPosition + ring - m_WritePosition) % ring;
    if (m_bZeroFillPending) {
      if (free < length) {
        m_bUnderrun = m_bZeroFillPending = 0;
      } else if (free == length) {
        m_bZeroFillPending = 0;
      }
    } else {
      m_bUnderrun = 0;
    }
  }
  CopyToRing(m_WritePosition, data, length);
  m_ByteLimit += length;
  m_WritePosition = (m_WritePosition + length) % ring;
}

ULONG CPhyDma10Capture::AppendCapturedPackets(IsoIrpRecord* record, PULONG packets) {
  auto& t = record->Urb->UrbIsochronousTransfer;
  ULONG bytes = 0, carried = 0;
  const ULONG count = t.NumberOfPackets < ULONG(kIsoPacketsPerUrb) ? t.NumberOfPackets : kIsoPacketsPerUrb;
  for (ULONG i = 0; i < count; ++i) {
    const USBD_ISO_PACKET_DESCRIPTOR& p = t.IsoPacket[i];
    ULONG length = p.Length;
    // A failed or empty packet adds nothing to the ring, not even silence, so the next good packet
    // follows directly on the last one.
    if (!USBD_SUCCESS(p.Status) || length == 0) continue;
    // The length is the device's word: it never reaches past the packet's slot.
    const ULONG offset = i * m_Live.PacketBytes;
    if (offset >= m_TransferBufferBytes) break;
    if (length > m_Live.PacketBytes) length = m_Live.PacketBytes;
    if (length > m_TransferBufferBytes - offset) length = m_TransferBufferBytes - offset;
    AppendToRing(record->Buffer + offset, length);
    bytes += length;
    ++carried;
  }
  if (packets) *packets = carried;
  return bytes;
}

STDMETHODIMP CPhyDma10Capture::ReadData(ULONG, PVOID destination, PVOID, ULONG frames) {
  if (!destination) return STATUS_INVALID_PARAMETER;
  KIRQL irql = AcquireRingLock();
  const ULONG ring = m_Live.RingBytes;
  if (ring == 0 || !m_pRing) {
    ReleaseRingLock(irql);
    return STATUS_INVALID_DEVICE_STATE;
  }
  const ULONGLONG asked = ULONGLONG(frames) * m_Live.FrameBytes;
  // A read never takes more than the ring holds.
  ULONG length = asked > ring ? ring : ULONG(asked);
  ULONG available = (m_WritePosition + ring - m_ReadPosition) % ring;
  // The drift counter falls when the reader catches up with the writer and rises when more than 20
  // ms is waiting or the ring has overrun.
  if (m_bUnderrun) {
    m_bZeroFillPending = 1;
    InterlockedDecrement(&m_DriftCounter);
  } else if (!m_bOverrun) {
    if (available < length) {
      m_bUnderrun = m_bZeroFillPending = 1;
      InterlockedDecrement(&m_DriftCounter);
    } else if (available == length) {
      m_bUnderrun = 1;
      InterlockedDecrement(&m_DriftCounter);
    } else if (available > 2 * m_Configured.BytesPer10Ms) {
      InterlockedIncrement(&m_DriftCounter);
    }
  } else {
    if (m_bOverrunContinuing) {
      if (available < length) {
        m_bOverrun = m_bOverrunContinuing = 0;
      } else if (available == length) {
        m_bOverrunContinuing = 0;
      }
    }
    InterlockedIncrement(&m_DriftCounter);
  }
  // Only bytes the device delivered since they were last read leave the
  // ring; what is missing is silence, and the reader stays behind the
  // writer so that nothing received later is skipped.
  ULONG copy = (m_bOverrun || available >= length) ? length : available;
  auto out = static_cast<PUCHAR>(destination);
  CopyFromRing(m_ReadPosition, out, copy);
  // Covers both a shortage and a request larger than the ring. If 480 bytes are asked for and 300
  // are there, 180 become silence and the reader stops at the writer.
  if (asked > copy) RtlZeroMemory(out + copy, SIZE_T(asked - copy));
  m_ReadPosition = (m_ReadPosition + copy) % ring;
  ReleaseRingLock(irql);
  return STATUS_SUCCESS;
}

STDMETHODIMP_(ULONG) CPhyDma10Capture::GetStreamPosition(ULONG) {
  if (m_DevicePowerState != PowerDeviceD0) return 0;
  KIRQL irql = AcquireRingLock();
  const ULONGLONG now = KeQueryInterruptTime();
  // Interrupt time runs in 100 ns units, 10000 to the millisecond. The remainder is carried over
  // so frequent queries lose no time: 25000 units give 2 ms and carry 5000.
  const ULONGLONG elapsed = now - m_LastPositionTime + m_Carry;
  const ULONGLONG ms = elapsed / 10000;
  m_Carry = elapsed % 10000;
  if (!m_bConnected) {
    m_TotalMs += ms;
    DbgPrint("Empty and Not Connected get Positon");
  } else if (!m_bUnderrun) {
    ULONGLONG total = m_TotalMs + ms;
    // At least 2 ms must have passed, so that taking one away still moves the position forward.
    // Each query corrects by at most one millisecond, which spreads the adjustment out.
    if (ms > 1) {
      if (m_DriftCounter > 0) {
        InterlockedDecrement(&m_DriftCounter);
        ++total;
      } else if (m_DriftCounter < 0) {
        InterlockedIncrement(&m_DriftCounter);
        --total;
      }
    }
    // The position never passes the data written. An advance that would do so is dropped whole,
    // and since m_LastPositionTime still moves on, that time is not made up later.
    if (ByteValue(total) <= m_ByteLimit) m_TotalMs = total;
  }
  m_LastPositionTime = now;
  const ULONG ring = m_Live.RingBytes;
  ULONG position = ring ? ULONG(ByteValue(m_TotalMs) % ring) : 0;
  ReleaseRingLock(irql);
  return position;
}
