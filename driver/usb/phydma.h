// CPhyDma: the engine that keeps one isochronous endpoint of the device busy.
// Three IRPs, each with a 10-packet isochronous URB, circulate between the
// driver and the USB stack: the completion routine queues a DPC that rebuilds
// and resubmits them, and a worker thread does everything that must wait
// (the end of a drained stop, error recovery, rate changes). The state word
// `m_DmaState` moves only through CommitDmaCommand (dmastate.h). Every path
// that cancels, re-initialises or submits the IRPs runs under the format
// mutex, so two contexts never hand the same IRPs down.
//
// The class is abstract: CPhyDma10Capture and CPhyDma10Render add the data
// paths, and each device family derives its own pair from those two.
#pragma once

#include "audioeffect.h"
#include "dmastate.h"
#include "isostream.h"
#include "loopback.h"
#include "stdunk.h"
#include "usbdevice.h"

inline constexpr ULONG kIsoStreamTag = MakeTag("IsoS");
inline constexpr LONG kIsoPacketsPerUrb = 10;
inline constexpr LONG kIsoIrpCount = 3;
// The URB block of each IRP record: room for a 10-packet isochronous URB.
inline constexpr ULONG kIsoUrbBlockBytes =
    GET_ISO_URB_SIZE(kIsoPacketsPerUrb) > 216 ? GET_ISO_URB_SIZE(kIsoPacketsPerUrb) : 216;
inline constexpr ULONG kSelectUrbBytes = GET_SELECT_INTERFACE_REQUEST_SIZE(kSelectInterfaceMaxPipes);

// Sizes of one stream format on the wire and in the ring.
struct IsoSizeSet {
  ULONG FrameBytes;    // one device frame
  ULONG BytesPerMs;    // of the stream
  ULONG BytesPer10Ms;  // of the stream (exact at 44.1 kHz, where per-ms is not)
  USHORT PacketBytes;  // one 1 ms packet
  USHORT UrbBytes;     // ten packets
  ULONG RingBytes;     // bytes of the ring in use
};

class CPhyDma;

// One of the three circulating IRPs with its URB.
struct IsoIrpRecord {
  PIRP Irp;
  PURB Urb;
  CPhyDma* Owner;
  ULONG UrbBytes;            // carried by the URB
  PUCHAR Buffer;             // capture: the URB's transfer buffer
  ULONGLONG CompletionTime;  // interrupt time
  LONG StateAtCompletion;
  UCHAR FirstCompletion;     // the first completion after a position reset
  // Set by a successful completion until the DPC takes the record: a
  // failed or cancelled IRP in between is never handed to the DPC, so the
  // DPC follows the flags, not a blind rotation.
  LONG volatile Completed;
};

class CPhyDma : public IIsoStream, public IAudioEffect, public CUnknown {
 public:
  DECLARE_STD_UNKNOWN();
  CPhyDma(PUNKNOWN outer, PUNKNOWN usbUnknown, ULONG interfaceNumber);
  ~CPhyDma() override;
  // The last reference stops the engine while the whole object still exists.
  STDMETHODIMP_(ULONG) NonDelegatingRelease() override;

  // IIsoStream: the engine's own slots; the data classes override the rest.
  STDMETHODIMP InitIsoStream(ILoopbackReader* loopbackPartner) override;
  STDMETHODIMP SetFormat(PWAVEFORMATEX, ULONG, RateChangeCallback*) override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP Close(ULONG) override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP WriteData(ULONG, PVOID, PVOID, ULONG) override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP ReadData(ULONG, PVOID, PVOID, ULONG) override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP Start(ULONG) override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP Stop(ULONG) override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP_(ULONG) GetRingSize(ULONG, ULONG) override { return m_Configured.RingBytes; }
  STDMETHODIMP_(PVOID) GetRingBuffer(ULONG, ULONG) override { return m_pRing; }
  STDMETHODIMP_(ULONG) GetFrameSize(ULONG) override { return m_Live.FrameBytes; }
  STDMETHODIMP_(ULONG) GetStreamPosition(ULONG) override { return static_cast<ULONG>(STATUS_NOT_IMPLEMENTED); }
  STDMETHODIMP CheckFormat(PWAVEFORMATEX, ULONG, BOOLEAN) override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP SetWritePosition(ULONG, ULONG) override { return STATUS_SUCCESS; }
  STDMETHODIMP SetDeviceState(ULONG devicePowerState) override;
  STDMETHODIMP ComputePacketSizes(PWAVEFORMATEX) override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP_(VOID) BuildUrb(IsoIrpRecord*) override {}
  STDMETHODIMP_(VOID) ChooseAlternateSetting() override { m_AlternateSetting = 1; }
  STDMETHODIMP SelectInterface(ULONG) override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP SelectZeroBandwidth() override { return STATUS_SUCCESS; }
  STDMETHODIMP ZeroFillSent(IsoIrpRecord*) override { return STATUS_SUCCESS; }
  STDMETHODIMP_(VOID) Reserved21() override {}
  STDMETHODIMP_(LONG) GetPacketsPerUrb() override { return -1; }
  STDMETHODIMP_(LONG) GetIrpCount() override { return -1; }
  STDMETHODIMP ProcessCapturedData(IsoIrpRecord*) override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP StartIsoStreaming() override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP_(VOID) ResetStreamState(ULONG) override {}
  STDMETHODIMP_(VOID) ProcessCompletedIrps(PVOID systemArgument1, PVOID systemArgument2) override;
  STDMETHODIMP IsoIrpCompletion(PDEVICE_OBJECT deviceObject, PIRP irp, IsoIrpRecord* record) override;

  // IAudioEffect: the stream offers no effect.
  STDMETHODIMP SetParameters(PVOID, ULONG) override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP SetChannelValues(PLONG, PLONG, ULONG) override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP GetParameters(PVOID, ULONG) override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP Process(PVOID, ULONG) override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP Reset() override { return STATUS_NOT_IMPLEMENTED; }

  // For tests and diagnostics.
  LONG DmaState() const { return m_DmaState; }
  LONG PendingIrps() const { return m_nPendingIrps; }
  LONG QueuedCompletions() const { return m_nQueuedCompletions; }

 protected:
  // Under the format mutex (the classes' Start and Stop).
  NTSTATUS StartIsoStream(ULONG logicalStream);
  NTSTATUS StopIsoStream(ULONG logicalStream);
  NTSTATUS StartIsoTransfers(ULONG logicalStream);
  NTSTATUS SubmitIsoIrp(IsoIrpRecord* record);
  // Cancels the three IRPs, waits until none is in flight and makes them
  // ready for reuse.
  VOID CancelAndWait();
  VOID ReinitializeIrp(PIRP irp);
  // Builds, counts and submits the three IRPs afresh (positions untouched);
  // a failed submission cancels the ones already submitted and waits.
  NTSTATUS SubmitAllIrps();
  // A family's capture step that saw a new device rate (the rate-change
  // format filled in): only a running stream takes the request.
  BOOLEAN RequestRateChange();

  VOID AcquireFormatMutex();
  VOID ReleaseFormatMutex();
  // Inline: every position query and ring write takes the lock.
  KIRQL AcquireRingLock() { return KfAcquireSpinLock(&m_RingLock); }
  VOID ReleaseRingLock(KIRQL irql) { KfReleaseSpinLock(&m_RingLock, irql); }

  // Steps shared by both interface selections: the configured sizes are
  // checked (a URB that would cross the ring's end, or a ring larger than
  // its allocation, is refused), then the alternate setting, the
  // select-interface request and the data pipe of direction `in`.
  NTSTATUS SelectStreamingInterface(BOOLEAN in);
  NTSTATUS SelectAlternateZero();
  NTSTATUS SetSamplingFrequency();  // SET_CUR on the data endpoint
  NTSTATUS PreparePipe();           // the pipe URBs, then the pipe reset
  virtual BOOLEAN SizesFit(const IsoSizeSet&) const { return TRUE; }

  // The DPC's per-record hooks, under the ring lock.
  virtual VOID CompletedUnderLock(IsoIrpRecord*) {}
  // The data step of a record resubmitted in the running state.
  virtual VOID RunningDataStep(IsoIrpRecord*) {}
  // Render: the first completion after a reset is resubmitted as running.
  virtual BOOLEAN FirstCompletionRuns() const { return FALSE; }

  // Copies into and out of the ring in two pieces across its end.
  VOID CopyToRing(ULONG position, const UCHAR* source, ULONG bytes);
  VOID CopyFromRing(ULONG position, PUCHAR destination, ULONG bytes) const;
  VOID ZeroRing(ULONG position, ULONG bytes);

  IUsbDevice* Usb() const { return m_pUsb; }

  // Slots 22 and 23 of the classes; the engine reads them once in Init.
  LONG m_PacketsPerUrb = 0;
  LONG m_IrpCount = 0;

  PUNKNOWN m_pUsbUnknown;       // no reference: the adapter outlives its streams
  IUsbDevice* m_pUsb = nullptr;  // no reference, as above
  ULONG m_InterfaceNumber;
  ULONG m_AlternateSetting = 1;
  UCHAR m_bCapture = 0;
  ULONG m_DevicePowerState = PowerDeviceD0;
  UCHAR m_bConnected = 1;
  UCHAR m_bNonAudio = 0;
  WAVEFORMATEX m_CurrentFormat = {};
  WAVEFORMATEX m_LiveFormat = {};
  IsoSizeSet m_Configured = {};
  IsoSizeSet m_Live = {};

  PUCHAR m_pRing = nullptr;
  ULONG m_RingAllocated = 0;
  PMDL m_pRingMdl = nullptr;
  ULONG m_WritePosition = 0;
  ULONG m_ReadPosition = 0;  // render: the send position
  UCHAR m_bUnderrun = 0;
  UCHAR m_bZeroFillPending = 0;
  UCHAR m_bOverrun = 0;
  UCHAR m_bOverrunContinuing = 0;
  LONG m_DrainCounter = 0;
  LONG volatile m_DriftCounter = 0;

  USHORT m_EndpointAddress = 0;
  PUSBD_PIPE_INFORMATION m_pPipe = nullptr;
  PURB m_pSelectUrb = nullptr;
  PURB m_pResetPipeUrb = nullptr;
  PURB m_pAbortPipeUrb = nullptr;
  IsoIrpRecord m_Irps[kIsoIrpCount] = {};
  ULONG m_TransferBufferBytes = 0;  // capture: the size of each record's buffer

  LONG volatile m_DmaState = DmaIdle;
  LONG volatile m_nPendingIrps = 0;
  KEVENT m_evNoIrpPending;
  KEVENT m_evWork;
  KEVENT m_evIdle;
  KEVENT m_evExit;
  PKTHREAD m_pWorkerThread = nullptr;
  KMUTEX m_FormatMutex;
  KSPIN_LOCK m_RingLock;
  KDPC m_Dpc;
  LONG volatile m_nQueuedCompletions = 0;
  ULONG m_NextCompletion = 0;
  LONG volatile m_FirstCompletion = 0;
  LONG volatile m_RateConfirmations = 2;
  RateChangeCallback m_RateCallback = {nullptr, nullptr};
  WAVEFORMATEX m_RateFormat = {};
  ILoopbackReader* m_pLoopbackPartner = nullptr;
  UCHAR m_StackSize = 0;

 private:
  static VOID WorkerThunk(PVOID context);
  static VOID DpcThunk(PKDPC dpc, PVOID context, PVOID argument1, PVOID argument2);
  static NTSTATUS CompletionThunk(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context);
  VOID StreamWorkerThread();
  // Carries out what a committed command leaves to its caller (stops,
  // restarts, suspension) and returns the resulting status.
  NTSTATUS RunStep(DMA_STEP step, ULONG logicalStream);
  NTSTATUS StopNow();
  NTSTATUS RecoverFromError(LONG from);
  // *atRest FALSE: the port did not answer and the state stays recovering.
  NTSTATUS RecoverTransfers(LONG from, BOOLEAN* atRest);
  BOOLEAN ChangeRate();  // TRUE: the rate callback is to be called
  NTSTATUS ResetPort();
  VOID MarkDeviceGone();
  VOID FinishIrp();
  VOID EndWorker();
  VOID TeardownIsoStream();
  VOID FreeAllocations();

  IsoIrpRecord* TakeCompletedRecord();
  // Sends a port request on a pooled IRP, which it gives back.
  NTSTATUS SendPortIoctl(IrpEntry* entry, ULONG code, PVOID argument);

  BOOLEAN m_bTornDown = FALSE;
  BOOLEAN m_bInitialised = FALSE;
  BOOLEAN m_bWorkerRunning = FALSE;
};
