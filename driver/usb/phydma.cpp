/*
 * Streams isochronous USB audio with a fixed set of IRPs that circulate between the lower driver,
 * a completion routine and a DPC. Owner calls, the DPC and the worker thread commit commands to
 * one shared state, m_DmaState, and carry out the action that comes back, mostly through RunStep.
 * A good completion flags its record and leaves data and resubmission to the DPC; a failed one
 * wakes the worker, which can wait and recover. m_nPendingIrps counts the IRPs not yet given back,
 * and m_evNoIrpPending is what stop, recovery and teardown wait for before they reuse or free
 * them. InitIsoStream has to succeed before a stream can start.
 */
#include "phydma.h"

namespace {

constexpr KPRIORITY kEventBoost = 8;
// 16 is the lowest of the real-time priorities, so ordinary threads do not hold up a stop or a
// recovery.
constexpr KPRIORITY kWorkerPriority = 16;

// Returning STATUS_MORE_PROCESSING_REQUIRED keeps the I/O manager from finishing the IRP, so
// SendPortIoctl can still read its status and give it back to the pool.
NTSTATUS SignalPortIrp(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(&static_cast<IrpEntry*>(context)->Event, kEventBoost, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

CPhyDma::CPhyDma(PUNKNOWN outer, PUNKNOWN usbUnknown, ULONG interfaceNumber)
    : CUnknown(outer), m_pUsbUnknown(usbUnknown), m_InterfaceNumber(interfaceNumber) {
  if (m_pUsbUnknown) {
    PVOID usb = nullptr;
    if (NT_SUCCESS(m_pUsbUnknown->QueryInterface(IID_IUsbDevice, &usb)) && usb) {
      m_pUsb = static_cast<IUsbDevice*>(usb);
      // The reference is dropped at once and the pointer kept, so the device object has to outlive
      // this stream.
      m_pUsb->Release();
    }
  }
  // The defaults agree with one another: 192 bytes per ms make 1920 in 10 ms. InitIsoStream sizes
  // its allocations from whatever m_Configured holds at that moment.
  m_Configured.BytesPerMs = 192;
  m_Configured.BytesPer10Ms = 1920;
  m_Configured.PacketBytes = 192;
  m_Configured.UrbBytes = 1920;
  // This event and m_evIdle start set because nothing is in flight yet, so a wait before the first
  // start returns at once. As notification events they stay set for every waiter until cleared
  // explicitly.
  KeInitializeEvent(&m_evNoIrpPending, NotificationEvent, TRUE);
  KeInitializeEvent(&m_evWork, NotificationEvent, FALSE);
  KeInitializeEvent(&m_evIdle, NotificationEvent, TRUE);
  KeInitializeEvent(&m_evExit, NotificationEvent, FALSE);
  KeInitializeMutex(&m_FormatMutex, 0);
  KeInitializeSpinLock(&m_RingLock);
}

CPhyDma::~CPhyDma() { TeardownIsoStream(); }

STDMETHODIMP_(ULONG) CPhyDma::NonDelegatingRelease() {
  LONG count = InterlockedDecrement(&m_lRefCount);
  if (count == 0) {
    // With the count back at 1, an AddRef and Release pair during teardown goes to 2 and back
    // instead of reaching 0 again and deleting the object twice. The destructor's own teardown
    // call then returns at once through m_bTornDown.
    m_lRefCount = 1;
    TeardownIsoStream();
    delete this;
  }
  return static_cast<ULONG>(count);
}

STDMETHODIMP CPhyDma::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  using Row = InterfaceRow<CPhyDma>;
  static constexpr Row kServed[] = {
      {IID_IUnknown, Row::FaceOf<IIsoStream>},
      {IID_IIsoStream, Row::FaceOf<IIsoStream>},
  };
  return AnswerFromTable(this, iid, object, kServed, kPortClsQueryCodes);
}

// --- Set-up and teardown -----------------------------------------------------------

STDMETHODIMP CPhyDma::InitIsoStream(ILoopbackReader* loopbackPartner) {
  if (m_bInitialised || m_bTornDown) return STATUS_INVALID_DEVICE_REQUEST;
  if (!m_pUsb) return STATUS_INVALID_PARAMETER;
  m_PacketsPerUrb = GetPacketsPerUrb();
  m_IrpCount = GetIrpCount();
  // The records, the URB blocks and the packet layout are built for this shape.
  if (m_PacketsPerUrb != kIsoPacketsPerUrb || m_IrpCount != kIsoIrpCount) return STATUS_INVALID_PARAMETER;
  m_StackSize = m_pUsb->GetStackSize();
  m_DevicePowerState = PowerDeviceD0;

  const ULONG irps = static_cast<ULONG>(m_IrpCount), packets = static_cast<ULONG>(m_PacketsPerUrb);
  // Capture gets room for two rounds of all IRPs, render for two rounds and one URB more. If there
  // were 3 IRPs of 10 packets, the default sizes would give 192 * 3 * 10 * 2 = 11520 bytes for
  // capture and 1920 * 7 = 13440 for render.
  m_RingAllocated = m_bCapture ? ULONG(m_Configured.PacketBytes) * irps * packets * 2
                               : ULONG(m_Configured.UrbBytes) * (2 * irps + 1);
  m_TransferBufferBytes = m_Configured.UrbBytes;

  // Preset so that a failed allocation needs only the goto. These variables stand before the loop
  // because C++ does not let a goto jump forward past an initialisation.
  NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
  HANDLE thread = nullptr;
  PVOID threadObject = nullptr;
  OBJECT_ATTRIBUTES threadAttributes;
  for (ULONG i = 0; i < irps; ++i) {
    IsoIrpRecord& r = m_Irps[i];
    r.Owner = this;
    r.Irp = IoAllocateIrp(static_cast<CCHAR>(m_StackSize), FALSE);
    r.Urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, kIsoUrbBlockBytes, kIsoStreamTag));
    if (r.Urb) RtlZeroMemory(r.Urb, kIsoUrbBlockBytes);
    if (m_bCapture) {
      r.Buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, m_TransferBufferBytes, kIsoStreamTag));
      if (r.Buffer) RtlZeroMemory(r.Buffer, m_TransferBufferBytes);
    }
    if (!r.Irp || !r.Urb || (m_bCapture && !r.Buffer)) goto failed;
  }
  m_pSelectUrb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, kSelectUrbBytes, kIsoStreamTag));
  m_pResetPipeUrb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, sizeof(struct _URB_PIPE_REQUEST), kIsoStreamTag));
  m_pAbortPipeUrb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, sizeof(struct _URB_PIPE_REQUEST), kIsoStreamTag));
  if (!m_pSelectUrb || !m_pResetPipeUrb || !m_pAbortPipeUrb) goto failed;
  RtlZeroMemory(m_pSelectUrb, kSelectUrbBytes);
  RtlZeroMemory(m_pResetPipeUrb, sizeof(struct _URB_PIPE_REQUEST));
  RtlZeroMemory(m_pAbortPipeUrb, sizeof(struct _URB_PIPE_REQUEST));

  m_pRing = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, m_RingAllocated, kIsoStreamTag));
  if (!m_pRing) goto failed;
  m_pRingMdl = IoAllocateMdl(m_pRing, m_RingAllocated, FALSE, FALSE, nullptr);
  if (!m_pRingMdl) goto failed;
  // Nonpaged pool is resident, so the MDL only needs its page list filled in; nothing is locked,
  // and IoFreeMdl alone undoes it.
  MmBuildMdlForNonPagedPool(m_pRingMdl);
  RtlZeroMemory(m_pRing, m_RingAllocated);

  // A kernel handle: the call may run in an application's process, whose
  // handle table is no place for the driver's thread.
  InitializeObjectAttributes(&threadAttributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
  status = PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, &threadAttributes, nullptr, nullptr, WorkerThunk, this);
  if (!NT_SUCCESS(status)) goto failed;
  // Set before the handle is turned into an object pointer: if that step fails, the thread already
  // runs and EndWorker still has to wait for its exit event.
  m_bWorkerRunning = TRUE;
  status = ObReferenceObjectByHandle(thread, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &threadObject, nullptr);
  ZwClose(thread);
  if (!NT_SUCCESS(status)) goto failed;
  m_pWorkerThread = static_cast<PKTHREAD>(threadObject);
  KeSetPriorityThread(m_pWorkerThread, kWorkerPriority);

  KeInitializeDpc(&m_Dpc, DpcThunk, this);
  m_pLoopbackPartner = loopbackPartner;
  // Set last, because interface selection and SubmitAllIrps refuse to work until then, and
  // teardown takes it as proof that every record has an IRP to cancel.
  m_bInitialised = TRUE;
  return STATUS_SUCCESS;

failed:
  if (NT_SUCCESS(status)) status = STATUS_INSUFFICIENT_RESOURCES;
  EndWorker();
  FreeAllocations();
  return status;
}

VOID CPhyDma::EndWorker() {
  // The command is committed before the event is set, since the worker clears the event first and
  // reads the state afterwards. The caller must not hold the format mutex: the worker needs it to
  // see the command, and the wait below would never end.
  CommitDmaCommand(&m_DmaState, DmaCmdExit, nullptr);
  if (!m_bWorkerRunning) return;
  KeSetEvent(&m_evWork, 0, FALSE);
  KeWaitForSingleObject(&m_evExit, Executive, KernelMode, FALSE, nullptr);
  if (m_pWorkerThread) {
    // The exit event comes just before the thread ends: the object is freed
    // only once the thread is gone from it.
    KeWaitForSingleObject(m_pWorkerThread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(m_pWorkerThread);
    m_pWorkerThread = nullptr;
  }
  m_bWorkerRunning = FALSE;
}

// Teardown ends the worker, then cancels whatever is still in flight (a
// stream released while running) and waits for it, and lets a DPC that is
// still finishing its pass leave before anything is freed.
VOID CPhyDma::TeardownIsoStream() {
  if (m_bTornDown) return;
  m_bTornDown = TRUE;
  EndWorker();
  if (m_bInitialised) {
    for (IsoIrpRecord& r : m_Irps) IoCancelIrp(r.Irp);
    KeWaitForSingleObject(&m_evNoIrpPending, Executive, KernelMode, FALSE, nullptr);
    KeFlushQueuedDpcs();
  }
  FreeAllocations();
}

// Frees whatever exists, so it serves a half-finished InitIsoStream as well as teardown. Each
// pointer is nulled after its release, which lets a later call pass over it. No IRP may be in
// flight here.
VOID CPhyDma::FreeAllocations() {
  for (IsoIrpRecord& r : m_Irps) {
    if (r.Irp) IoFreeIrp(r.Irp);
    if (r.Urb) ExFreePool(r.Urb);
    if (r.Buffer) ExFreePool(r.Buffer);
    r.Irp = nullptr;
    r.Urb = nullptr;
    r.Buffer = nullptr;
  }
  PURB* urbs[] = {&m_pSelectUrb, &m_pResetPipeUrb, &m_pAbortPipeUrb};
  for (PURB* urb : urbs) {
    if (*urb) ExFreePool(*urb);
    *urb = nullptr;
  }
  // The pipe record lies inside the select URB that has just been freed.
  m_pPipe = nullptr;
  if (m_pRingMdl) IoFreeMdl(m_pRingMdl);
  m_pRingMdl = nullptr;
  if (m_pRing) ExFreePool(m_pRing);
  m_pRing = nullptr;
  m_bInitialised = FALSE;
}

// --- Locks ----------------------------------------------------------------------------

VOID CPhyDma::AcquireFormatMutex() { KeWaitForSingleObject(&m_FormatMutex, Executive, KernelMode, FALSE, nullptr); }
// A kernel mutex belongs to a thread: the one that acquired it has to release it, once for each
// time it was acquired.
VOID CPhyDma::ReleaseFormatMutex() { KeReleaseMutex(&m_FormatMutex, FALSE); }

// --- Ring copies --------------------------------------------------------------------

VOID CPhyDma::CopyToRing(ULONG position, const UCHAR* source, ULONG bytes) {
  // The length comes from the live format and is checked against the allocation, so a format that
  // is too large copies nothing. The copy splits at the end: in a ring of 1000 bytes, 300 bytes at
  // position 900 put 100 at the end and 200 at the start. Of a source longer than the ring only
  // the first ring length is copied.
  const ULONG ring = m_Live.RingBytes;
  if (!m_pRing || ring == 0 || ring > m_RingAllocated) return;
  position %= ring;
  if (bytes > ring) bytes = ring;
  ULONG first = ring - position < bytes ? ring - position : bytes;
  RtlCopyMemory(m_pRing + position, source, first);
  if (bytes > first) RtlCopyMemory(m_pRing, source + first, bytes - first);
}

VOID CPhyDma::CopyFromRing(ULONG position, PUCHAR destination, ULONG bytes) const {
  // Without a usable ring the destination is left untouched, and so is whatever part of it exceeds
  // one ring length; a caller that needs silence there has to write it.
  const ULONG ring = m_Live.RingBytes;
  if (!m_pRing || ring == 0 || ring > m_RingAllocated) return;
  position %= ring;
  if (bytes > ring) bytes = ring;
  ULONG first = ring - position < bytes ? ring - position : bytes;
  RtlCopyMemory(destination, m_pRing + position, first);
  if (bytes > first) RtlCopyMemory(destination + first, m_pRing, bytes - first);
}

VOID CPhyDma::ZeroRing(ULONG position, ULONG bytes) {
  const ULONG ring = m_Live.RingBytes;
  if (!m_pRing || ring == 0 || ring > m_RingAllocated) return;
  position %= ring;
  if (bytes > ring) bytes = ring;
  ULONG first = ring - position < bytes ? ring - position : bytes;
  RtlZeroMemory(m_pRing + position, first);
  if (bytes > first) RtlZeroMemory(m_pRing, bytes - first);
}

// --- Owner paths (under the format mutex) --------------------------------------------

NTSTATUS CPhyDma::RunStep(DMA_STEP step, ULONG logicalStream) {
  // Carries out the action the state machine chose. Several actions commit a follow-up command
  // when their work is done and run its step by recursion. Some of them wait for IRPs, so this
  // must not be called from the DPC or the completion routine.
  switch (step.Action) {
    case DmaActNone:
      return STATUS_SUCCESS;
    case DmaActRefuse:
      return STATUS_UNSUCCESSFUL;
    case DmaActStartTransfers: {
      NTSTATUS status = StartIsoTransfers(logicalStream);
      // The outcome is committed only once it is known. The caller gets the status of the
      // transfers, not that of the follow-up step.
      RunStep(CommitDmaCommand(&m_DmaState, NT_SUCCESS(status) ? DmaCmdStarted : DmaCmdStartFailed, nullptr),
              logicalStream);
      return status;
    }
    case DmaActCancelThenStart:
      CancelAndWait();
      SelectZeroBandwidth();
      return RunStep(CommitDmaCommand(&m_DmaState, DmaCmdRestart, nullptr), logicalStream);
    case DmaActStopNow:
      return StopNow();
    case DmaActWakeWorker:
      // Success means only that the request was handed to the worker, which may not have acted on
      // it when this returns.
      KeSetEvent(&m_evWork, 0, FALSE);
      return STATUS_SUCCESS;
    case DmaActSuspend:
      CancelAndWait();
      SelectZeroBandwidth();
      KeSetEvent(&m_evIdle, kEventBoost, FALSE);
      return STATUS_SUCCESS;
    case DmaActMarkRunning:
      // From here a wait on m_evIdle blocks until a suspend, settle or signal step sets it again.
      KeClearEvent(&m_evIdle);
      return STATUS_SUCCESS;
    case DmaActSettleIdle:
      SelectZeroBandwidth();
      KeSetEvent(&m_evIdle, kEventBoost, FALSE);
      return STATUS_SUCCESS;
    case DmaActSignalIdle:
      KeSetEvent(&m_evIdle, kEventBoost, FALSE);
      return STATUS_SUCCESS;
    case DmaActResume: {
      NTSTATUS status = StartIsoStreaming();
      // Nothing is in flight after a failed resume: the stream stops, so
      // that a start afterwards submits afresh.
      if (!NT_SUCCESS(status)) RunStep(CommitDmaCommand(&m_DmaState, DmaCmdStop, nullptr), logicalStream);
      return status;
    }
    case DmaActRecover:
    case DmaActChangeRate:
    case DmaActLeave:
      break;  // the worker's own actions
  }
  return STATUS_SUCCESS;
}

NTSTATUS CPhyDma::StartIsoStream(ULONG logicalStream) {
  return RunStep(CommitDmaCommand(&m_DmaState, DmaCmdStart, nullptr), logicalStream);
}

NTSTATUS CPhyDma::StopIsoStream(ULONG logicalStream) {
  return RunStep(CommitDmaCommand(&m_DmaState, DmaCmdStop, nullptr), logicalStream);
}

NTSTATUS CPhyDma::StopNow() {
  // The IRPs come back before the interface setting changes under them, and DmaCmdSettled is
  // committed only after both. The result of SelectZeroBandwidth is ignored, so a device that no
  // longer answers still comes to a stop.
  CancelAndWait();
  SelectZeroBandwidth();
  RunStep(CommitDmaCommand(&m_DmaState, DmaCmdSettled, nullptr), 0);
  return STATUS_SUCCESS;
}

NTSTATUS CPhyDma::StartIsoTransfers(ULONG logicalStream) {
  NTSTATUS status = SelectInterface(logicalStream);
  if (!NT_SUCCESS(status)) return status;
  KIRQL irql = AcquireRingLock();
  // Cleared before the first URB is built, so that nothing of an earlier run is played or read.
  // The lock is given back before SubmitAllIrps, which takes it again for each URB.
  ZeroRing(0, m_Live.RingBytes);
  ReleaseRingLock(irql);
  return SubmitAllIrps();
}

NTSTATUS CPhyDma::SubmitAllIrps() {
  if (!m_bInitialised) return STATUS_INVALID_DEVICE_STATE;
  // Cleared before the first submission, since a completion may run before the submitting call
  // returns. Nothing may be in flight on entry, because each IRP is initialised anew below.
  KeClearEvent(&m_evNoIrpPending);
  m_NextCompletion = 0;
  for (LONG i = 0; i < m_IrpCount; ++i) {
    IsoIrpRecord& r = m_Irps[i];
    ReinitializeIrp(r.Irp);
    InterlockedExchange(&r.Completed, 0);
    // From the second IRP on, the DPC may already be working on the ring for an earlier one, so
    // building the URB needs the lock.
    KIRQL irql = AcquireRingLock();
    BuildUrb(&r);
    ReleaseRingLock(irql);
    // Counted before it is sent: the completion routine can run inside the call, and it would take
    // the count below zero without setting the event.
    InterlockedIncrement(&m_nPendingIrps);
    NTSTATUS status = SubmitIsoIrp(&r);
    if (!NT_SUCCESS(status)) {
      // The refused IRP has been completed (and counted off) already.
      for (LONG j = 0; j < i; ++j) IoCancelIrp(m_Irps[j].Irp);
      KeWaitForSingleObject(&m_evNoIrpPending, Executive, KernelMode, FALSE, nullptr);
      // Clears the cancel mark as well, which would otherwise make the next submission of these
      // IRPs end at once.
      for (LONG j = 0; j <= i; ++j) ReinitializeIrp(m_Irps[j].Irp);
      return status;
    }
  }
  return STATUS_SUCCESS;
}

NTSTATUS CPhyDma::SubmitIsoIrp(IsoIrpRecord* record) {
  PIRP irp = record->Irp;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.Others.Argument1 = record->Urb;
  // Called on success, error and cancellation alike, so a request refused by the lower driver is
  // counted off too and callers must not count it off themselves. Reinitialising an IRP wipes this
  // setting and the stack location, hence both are filled in on each submission.
  IoSetCompletionRoutine(irp, CompletionThunk, record, TRUE, TRUE, TRUE);
  return m_pUsb->CallLowerDriver(irp);
}

VOID CPhyDma::ReinitializeIrp(PIRP irp) {
  if (!irp) return;
  // IoInitializeIrp zeroes the whole IRP, including these flags, which IoFreeIrp needs to tell how
  // the memory was allocated. They are saved and put back.
  UCHAR flags = irp->AllocationFlags;
  IoInitializeIrp(irp, IoSizeOfIrp(static_cast<CCHAR>(m_StackSize)), static_cast<CCHAR>(m_StackSize));
  irp->AllocationFlags = flags;
}

VOID CPhyDma::CancelAndWait() {
  // The state must have left DmaRunning before this is called; otherwise the DPC would resubmit
  // what completes and the wait might not end. The IRPs are initialised afterwards, when nobody
  // else holds them, to drop their cancel marks.
  for (IsoIrpRecord& r : m_Irps) IoCancelIrp(r.Irp);
  KeWaitForSingleObject(&m_evNoIrpPending, Executive, KernelMode, FALSE, nullptr);
  for (IsoIrpRecord& r : m_Irps) ReinitializeIrp(r.Irp);
}

STDMETHODIMP CPhyDma::SetDeviceState(ULONG devicePowerState) {
  // Under the format mutex, like every other path that takes the IRPs back.
  AcquireFormatMutex();
  // Stored before the command is run: from here on completions below D0 are only counted off,
  // neither processed by the DPC nor reported as errors, which lets a suspend drain the IRPs.
  m_DevicePowerState = devicePowerState;
  if (devicePowerState == PowerDeviceD0) {
    // Only the command is committed; its step is not run, so this call starts no transfers.
    CommitDmaCommand(&m_DmaState, DmaCmdPowerUp, nullptr);
  } else {
    RunStep(CommitDmaCommand(&m_DmaState, DmaCmdPowerDown, nullptr), 0);
  }
  ReleaseFormatMutex();
  return STATUS_SUCCESS;
}

BOOLEAN CPhyDma::RequestRateChange() {
  // Takes no mutex and does not wait. TRUE means the worker has been woken to make the change in
  // ChangeRate and call back; FALSE means the state machine did not take the request.
  DMA_STEP step = CommitDmaCommand(&m_DmaState, DmaCmdRateChange, nullptr);
  if (step.Action != DmaActWakeWorker) return FALSE;
  KeSetEvent(&m_evWork, 0, FALSE);
  return TRUE;
}

// --- Interface selection helpers ----------------------------------------------------

NTSTATUS CPhyDma::SelectStreamingInterface(BOOLEAN in) {
  if (!m_bInitialised || !m_pSelectUrb) return STATUS_INVALID_DEVICE_STATE;
  if (!SizesFit(m_Configured)) return STATUS_INVALID_PARAMETER;
  ChooseAlternateSetting();
  PUSB_CONFIGURATION_DESCRIPTOR config = m_pUsb->GetConfigurationDescriptor();
  if (!config) return STATUS_INVALID_DEVICE_STATE;
  // In the USB audio class, 1 is the audio interface class and 2 the streaming subclass; -1
  // accepts any protocol.
  PUSB_INTERFACE_DESCRIPTOR descriptor = USBD_ParseConfigurationDescriptorEx(
      config, config, static_cast<LONG>(m_InterfaceNumber), static_cast<LONG>(m_AlternateSetting), 1, 2, -1);
  if (!descriptor) return STATUS_INVALID_PARAMETER;
  ULONG endpoints = descriptor->bNumEndpoints;
  ULONG length = GET_SELECT_INTERFACE_REQUEST_SIZE(endpoints ? endpoints : 1);
  // The pointer leads into the select URB, which is about to be rebuilt. Nulled first, a failure
  // on the way leaves no stale pipe, and the DPC resubmits nothing without one.
  m_pPipe = nullptr;
  NTSTATUS status = m_pUsb->BuildSelectInterfaceUrb(descriptor, length, m_pSelectUrb);
  if (!NT_SUCCESS(status)) return status;
  status = m_pUsb->CallUsbd(m_pSelectUrb);
  if (!NT_SUCCESS(status)) return status;
  PUSBD_INTERFACE_INFORMATION info = &m_pSelectUrb->UrbSelectInterface.Interface;
  // The smaller count keeps the loop within both what was asked for and what was returned.
  ULONG pipes = info->NumberOfPipes < endpoints ? info->NumberOfPipes : endpoints;
  for (ULONG i = 0; i < pipes; ++i) {
    // Bit 7 of an endpoint address is its direction: 0x81 is an input, 0x01 an output. The loop
    // does not stop at a match, so the last pipe of the wanted direction is taken.
    BOOLEAN pipeIn = (info->Pipes[i].EndpointAddress & 0x80) != 0;
    if (pipeIn == in) m_pPipe = &info->Pipes[i];
  }
  if (!m_pPipe) return STATUS_INVALID_PARAMETER;
  m_EndpointAddress = m_pPipe->EndpointAddress;
  return STATUS_SUCCESS;
}

NTSTATUS CPhyDma::SetSamplingFrequency() {
  UrbEntry* entry = m_pUsb->TakeUrb();
  if (!entry) return STATUS_UNSUCCESSFUL;
  ULONG rate = m_CurrentFormat.nSamplesPerSec;
  // The rate travels as three bytes, lowest first: 48000 is 0x00BB80 and goes out as 80 BB 00.
  entry->Data[0] = static_cast<UCHAR>(rate);
  entry->Data[1] = static_cast<UCHAR>(rate >> 8);
  entry->Data[2] = static_cast<UCHAR>(rate >> 16);
  RtlZeroMemory(entry->Urb, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
  // This is the audio class request SET_CUR for the sampling frequency control, addressed to the
  // endpoint. SelectStreamingInterface must have stored m_EndpointAddress before.
  UsbBuildVendorRequest(entry->Urb, URB_FUNCTION_CLASS_ENDPOINT, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                        USBD_TRANSFER_DIRECTION_OUT, 0, 1, 0x0100, m_EndpointAddress, entry->Data, nullptr, 3, nullptr);
  NTSTATUS status = m_pUsb->CallUsbd(entry->Urb);
  m_pUsb->ReturnUrb(entry);
  return status;
}

NTSTATUS CPhyDma::PreparePipe() {
  // Both URBs are built for the current pipe but only the reset is sent. The abort is kept ready
  // for RecoverTransfers, which sends the two without building them again.
  NTSTATUS status = m_pUsb->BuildResetPipeUrb(m_pPipe, m_pResetPipeUrb);
  if (NT_SUCCESS(status)) status = m_pUsb->BuildAbortPipeUrb(m_pPipe, m_pAbortPipeUrb);
  if (NT_SUCCESS(status)) status = m_pUsb->CallUsbd(m_pResetPipeUrb);
  return status;
}

NTSTATUS CPhyDma::SelectAlternateZero() {
  if (!m_bInitialised || !m_pSelectUrb) return STATUS_INVALID_DEVICE_STATE;
  PUSB_CONFIGURATION_DESCRIPTOR config = m_pUsb->GetConfigurationDescriptor();
  if (!config) return STATUS_INVALID_DEVICE_STATE;
  // Alternate setting 0 of an audio streaming interface carries no isochronous data, so selecting
  // it gives the bus bandwidth back.
  PUSB_INTERFACE_DESCRIPTOR descriptor =
      USBD_ParseConfigurationDescriptorEx(config, config, static_cast<LONG>(m_InterfaceNumber), 0, 1, 2, -1);
  if (!descriptor) return STATUS_INVALID_PARAMETER;
  ULONG endpoints = descriptor->bNumEndpoints;
  // The pipe of the streaming setting goes with it.
  m_pPipe = nullptr;
  NTSTATUS status = m_pUsb->BuildSelectInterfaceUrb(
      descriptor, GET_SELECT_INTERFACE_REQUEST_SIZE(endpoints ? endpoints : 1), m_pSelectUrb);
  if (!NT_SUCCESS(status)) return status;
  return m_pUsb->CallUsbd(m_pSelectUrb);
}

// --- Worker thread ------------------------------------------------------------------

VOID CPhyDma::WorkerThunk(PVOID context) { static_cast<CPhyDma*>(context)->StreamWorkerThread(); }

VOID CPhyDma::StreamWorkerThread() {
  for (;;) {
    KeWaitForSingleObject(&m_evWork, Executive, KernelMode, FALSE, nullptr);
    // Cleared before the state is read: a request made after this point
    // wakes the next round.
    KeClearEvent(&m_evWork);
    AcquireFormatMutex();
    LONG from = DmaIdle;
    // Each round carries out one action. The value received in from later tells the recovery
    // whether the stream was running when the error came.
    DMA_STEP step = CommitDmaCommand(&m_DmaState, DmaCmdWork, &from);
    if (step.Action == DmaActLeave) {
      // A system thread must not end while it owns a mutex.
      ReleaseFormatMutex();
      break;
    }
    switch (step.Action) {
      case DmaActStopNow:
        StopNow();
        break;
      case DmaActRecover:
        RecoverFromError(from);
        break;
      case DmaActChangeRate:
        if (ChangeRate()) {
          // The callback takes its owner's locks, and their holders stop
          // this stream under the format mutex: it is called without it.
          const RateChangeCallback callback = m_RateCallback;
          // Copied while the mutex is still held, as the member may change once it is released.
          // The continue below skips the second release at the end of the loop.
          WAVEFORMATEX format = m_RateFormat;
          ReleaseFormatMutex();
          callback.Function(callback.Context, &format);
          continue;
        }
        break;
      default:
        break;
    }
    ReleaseFormatMutex();
  }
  // If the thread object could not be referenced, EndWorker waits for this event alone, so nothing
  // of the object may be touched after it.
  KeSetEvent(&m_evExit, 0, FALSE);
  PsTerminateSystemThread(STATUS_SUCCESS);
}

BOOLEAN CPhyDma::ChangeRate() {
  // In this state the DPC resubmits nothing: the IRPs drain by themselves.
  KeWaitForSingleObject(&m_evNoIrpPending, Executive, KernelMode, FALSE, nullptr);
  if (!m_RateCallback.Function) return FALSE;
  // Nothing is in flight any more, so the wait inside returns at once; the call is needed to
  // initialise the IRPs for the next start.
  CancelAndWait();
  SelectZeroBandwidth();
  ComputePacketSizes(&m_RateFormat);
  return TRUE;
}

// Takes over the entry and returns it to the pool whatever the outcome, so the caller must not use
// it afterwards. The call does not return before the request has completed, which is why argument
// may point to a caller's local variable.
NTSTATUS CPhyDma::SendPortIoctl(IrpEntry* entry, ULONG code, PVOID argument) {
  PIRP irp = entry->Irp;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = code;
  next->Parameters.Others.Argument1 = argument;
  IoSetCompletionRoutine(irp, SignalPortIrp, entry, TRUE, TRUE, TRUE);
  NTSTATUS status = m_pUsb->CallLowerDriver(irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&entry->Event, Executive, KernelMode, FALSE, nullptr);
    // Read before ReturnIrp, after which the IRP may serve another request.
    status = irp->IoStatus.Status;
  }
  m_pUsb->ReturnIrp(entry);
  return status;
}

NTSTATUS CPhyDma::ResetPort() {
  IrpEntry* entry = m_pUsb->TakeIrp();
  // An empty pool counts as a failed reset, and the callers then give the device up as gone.
  NTSTATUS status =
      entry ? SendPortIoctl(entry, IOCTL_INTERNAL_USB_RESET_PORT, nullptr) : STATUS_INSUFFICIENT_RESOURCES;
  if (!NT_SUCCESS(status)) DbgPrint("Device Reset Port Failed\n");
  return status;
}

VOID CPhyDma::MarkDeviceGone() {
  // Also reached from the completion routine, which may run at DISPATCH_LEVEL, so nothing here may
  // wait.
  m_pUsb->SetConnected(0);
  m_bConnected = 0;
}

NTSTATUS CPhyDma::RecoverFromError(LONG from) {
  DbgPrint("Enter RecoverFromError\n");
  for (IsoIrpRecord& r : m_Irps) IoCancelIrp(r.Irp);
  DbgPrint("Waiting For m_evNoIrpPending m_nPendingIrps = %d\n", m_nPendingIrps);
  KeWaitForSingleObject(&m_evNoIrpPending, Executive, KernelMode, FALSE, nullptr);
  DbgPrint("End Waiting For m_evNoIrpPending m_nPendingIrps = %d\n", m_nPendingIrps);
  if (m_pLoopbackPartner) m_pLoopbackPartner->Reset();
  for (IsoIrpRecord& r : m_Irps) ReinitializeIrp(r.Irp);

  BOOLEAN atRest = TRUE;
  NTSTATUS status = RecoverTransfers(from, &atRest);
  // A successful recovery has already committed its own closing command. Of the failures, only an
  // unanswered port query clears atRest and leaves the state as it is.
  if (!NT_SUCCESS(status) && atRest) {
    // The stream comes to rest with the idle event set, so stop, start,
    // power-down and close all complete afterwards.
    RunStep(CommitDmaCommand(&m_DmaState, DmaCmdRecoveryEnded, nullptr), 0);
  }
  return status;
}

// Goes from the mildest remedy to the strongest. A port that is connected but disabled gets a pipe
// abort and a port reset; then the pipe is reset, and if that is refused, the port is reset and
// the interface selected again. A device that is unplugged or refuses a needed abort or port reset
// is marked as gone.
NTSTATUS CPhyDma::RecoverTransfers(LONG from, BOOLEAN* atRest) {
  // Without a pooled request the port can be neither asked nor reset: the
  // recovery gives the device up as gone.
  IrpEntry* entry = m_pUsb->TakeIrp();
  if (!entry) {
    MarkDeviceGone();
    return STATUS_UNSUCCESSFUL;
  }
  ULONG port = 0;
  NTSTATUS status = SendPortIoctl(entry, IOCTL_INTERNAL_USB_GET_PORT_STATUS, &port);
  if (!NT_SUCCESS(status)) {
    // The port did not answer: nothing is known of the device, and the
    // stream stays recovering with nothing in flight until its owner stops
    // or starts it again.
    *atRest = FALSE;
    return status;
  }
  if (!(port & USBD_PORT_CONNECTED)) {
    DbgPrint("Device Not Connected bCapture = %d\n", m_bCapture);
    MarkDeviceGone();
    return STATUS_DEVICE_NOT_CONNECTED;
  }
  if (!(port & USBD_PORT_ENABLED)) {
    DbgPrint("Device Abort Pipe\n");
    status = m_pUsb->CallUsbd(m_pAbortPipeUrb);
    if (!NT_SUCCESS(status)) {
      DbgPrint("Device Abort Pipe Failed\n");
      MarkDeviceGone();
      return STATUS_DEVICE_NOT_CONNECTED;
    }
    status = ResetPort();
    if (!NT_SUCCESS(status)) {
      MarkDeviceGone();
      return STATUS_DEVICE_NOT_CONNECTED;
    }
  }
  status = m_pUsb->CallUsbd(m_pResetPipeUrb);
  if (!NT_SUCCESS(status)) {
    DbgPrint("Device Reset Pipe Failed\n");
    SelectZeroBandwidth();
    status = ResetPort();
    if (!NT_SUCCESS(status)) {
      MarkDeviceGone();
      return STATUS_DEVICE_NOT_CONNECTED;
    }
    // The zero-bandwidth setting above replaced the streaming one, which has to be selected again
    // before any transfer.
    status = SelectInterface(0);
    if (!NT_SUCCESS(status)) return status;
  }
  // Only a stream that was running commits DmaCmdRecovered; one that met the error in another
  // state just ends its recovery. Success is returned in both cases, even if the step that follows
  // fails.
  if (from == DmaErrorRunning) {
    RunStep(CommitDmaCommand(&m_DmaState, DmaCmdRecovered, nullptr), 0);
  } else {
    RunStep(CommitDmaCommand(&m_DmaState, DmaCmdRecoveryEnded, nullptr), 0);
  }
  return STATUS_SUCCESS;
}

// --- Completion and DPC -------------------------------------------------------------

NTSTATUS CPhyDma::CompletionThunk(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context) {
  auto record = static_cast<IsoIrpRecord*>(context);
  return record->Owner->IsoIrpCompletion(deviceObject, irp, record);
}

VOID CPhyDma::DpcThunk(PKDPC, PVOID context, PVOID argument1, PVOID argument2) {
  static_cast<CPhyDma*>(context)->ProcessCompletedIrps(argument1, argument2);
}

VOID CPhyDma::FinishIrp() {
  // Must run exactly once for each increment in SubmitAllIrps. The IRP that brings the count to 0
  // releases the waiters, which may then reuse or free all of them.
  if (InterlockedDecrement(&m_nPendingIrps) == 0) KeSetEvent(&m_evNoIrpPending, kEventBoost, FALSE);
}

STDMETHODIMP CPhyDma::IsoIrpCompletion(PDEVICE_OBJECT, PIRP irp, IsoIrpRecord* record) {
  LONG state = m_DmaState;
  record->CompletionTime = KeQueryInterruptTime();
  // The exchange reads and clears the flag in one step, so just one completion after it is set
  // sees it.
  record->FirstCompletion = static_cast<UCHAR>(InterlockedExchange(&m_FirstCompletion, 0));
  record->StateAtCompletion = state;
  NTSTATUS status = irp->IoStatus.Status;
  USBD_STATUS urbStatus = record->Urb->UrbHeader.Status;
  if (NT_SUCCESS(status) && USBD_SUCCESS(urbStatus) && m_DevicePowerState == PowerDeviceD0) {
    // The flag is set before the count goes up, because the DPC trusts the count and then looks
    // for a flagged record.
    InterlockedExchange(&record->Completed, 1);
    // Only the completion that raises the count from 0 to 1 queues the DPC. If two more arrive
    // before it runs, the count is 3 and the one DPC goes round its loop three times.
    if (InterlockedIncrement(&m_nQueuedCompletions) == 1 && !KeInsertQueueDpc(&m_Dpc, record, nullptr)) {
      DbgBreakPoint();
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  // A cancelled IRP, or one that fails below D0, is the expected end of a stop or suspend and
  // starts no recovery.
  if (m_DevicePowerState == PowerDeviceD0 && status != STATUS_CANCELLED) {
    DbgPrint("Streaming Error ntStatus = %x, UrbStatus = %x\n", status, urbStatus);
    if (status == STATUS_DEVICE_NOT_CONNECTED) MarkDeviceGone();
    // Recovery has to wait for IRPs, which is not allowed at DISPATCH_LEVEL, so only the state is
    // moved here and the worker does the rest.
    DMA_STEP step = CommitDmaCommand(&m_DmaState, DmaCmdError, nullptr);
    if (step.Action == DmaActWakeWorker) KeSetEvent(&m_evWork, 0, FALSE);
  }
  // Last: a stop path may free the IRPs once this count reaches 0.
  FinishIrp();
  return STATUS_MORE_PROCESSING_REQUIRED;
}

IsoIrpRecord* CPhyDma::TakeCompletedRecord() {
  for (LONG n = 0; n < m_IrpCount; ++n) {
    // The search starts at the record expected next, so records completed together are handled in
    // submission order. With three IRPs and m_NextCompletion at 2 it looks at 2, 0 and 1. The
    // exchange makes sure that a record is taken only once.
    ULONG index = (m_NextCompletion + static_cast<ULONG>(n)) % static_cast<ULONG>(m_IrpCount);
    IsoIrpRecord& r = m_Irps[index];
    if (InterlockedExchange(&r.Completed, 0)) {
      m_NextCompletion = (index + 1) % static_cast<ULONG>(m_IrpCount);
      return &r;
    }
  }
  return nullptr;
}

STDMETHODIMP_(VOID) CPhyDma::ProcessCompletedIrps(PVOID, PVOID) {
  // Read once, so that every record of this pass is judged by the same state.
  const LONG state = m_DmaState;
  do {
    IsoIrpRecord* r = TakeCompletedRecord();
    // In a do-while loop, continue goes to the condition, so this round is still taken off the
    // queued count.
    if (!r) continue;  // cannot happen: every queued completion flagged its record
    BOOLEAN finished = TRUE;
    if (m_DevicePowerState == PowerDeviceD0 && m_pPipe) {
      KeAcquireSpinLockAtDpcLevel(&m_RingLock);
      CompletedUnderLock(r);
      ReinitializeIrp(r->Irp);
      const BOOLEAN moving = state == DmaRunning || state == DmaStopPending || state == DmaDrained ||
                             state == DmaStarting;
      // The first completion after a reset is resubmitted as a running one
      // (it sets the render clock), but only while transfers may go on.
      if (state == DmaRunning || (moving && r->FirstCompletion && FirstCompletionRuns())) {
        RunningDataStep(r);
        BuildUrb(r);
        // Released before the IRP is sent, since a spin lock must not be held across a call into
        // another driver.
        KeReleaseSpinLockFromDpcLevel(&m_RingLock);
        SubmitIsoIrp(r);  // a refusal completes the IRP, which counts it off
        finished = FALSE;
      } else if (moving) {
        // A stopping stream goes on with silence for a while. From a counter of 6, the first
        // completion makes it 5 and is resubmitted; the next makes it 4, is resubmitted and
        // reports the drain; those that make it 3 to 0 are still resubmitted, and the one that
        // makes it -1 is not.
        if (--m_DrainCounter >= 0) {
          ZeroFillSent(r);
          BuildUrb(r);
          KeReleaseSpinLockFromDpcLevel(&m_RingLock);
          SubmitIsoIrp(r);
          finished = FALSE;
          // The state is read afresh here, because it may have moved since the pass began and the
          // drain should be reported only while a stop is still pending.
          if (m_DrainCounter < 5 && m_DmaState == DmaStopPending) {
            DMA_STEP step = CommitDmaCommand(&m_DmaState, DmaCmdDrained, nullptr);
            if (step.Action == DmaActWakeWorker) KeSetEvent(&m_evWork, 0, FALSE);
          }
        } else {
          KeReleaseSpinLockFromDpcLevel(&m_RingLock);
        }
      } else {
        KeReleaseSpinLockFromDpcLevel(&m_RingLock);
      }
    }
    // A resubmitted IRP stays counted as pending. After the last one is counted off, the loop
    // condition still reads a member, which is why teardown flushes the DPCs before the object
    // goes away.
    if (finished) FinishIrp();
  } while (InterlockedDecrement(&m_nQueuedCompletions) > 0);
}
