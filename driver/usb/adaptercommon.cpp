/*
 * Sets up a USB audio adapter and carries its USB requests: it creates the adapter object, reads
 * and checks the device's descriptors, selects the configuration and hands device-specific work to
 * a chip family object. Init runs these steps in order, because the pools must exist before
 * CallUsbd can send anything and the family is detected from the checked configuration. URBs and
 * IRPs come from fixed pools, each a free and a busy list under one mutex. Synchronous requests
 * take an IRP, wait on its event and give it back, while asynchronous pipe requests carry their
 * own memory and free it on completion.
 */
#include "adaptercommon.h"

#include "oscode.h"

namespace {

constexpr CCHAR kPriorityBoost = 8;

// Stopping completion here keeps the IRP with the pool: the I/O manager does not free it, and the
// waiter can still read IoStatus after the event wakes it.
NTSTATUS SignalIrpEntry(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(&static_cast<IrpEntry*>(context)->Event, kPriorityBoost, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// The context is the URB copy made by SubmitPipeRequestAsync. Nobody waits for this request, so
// its completion is the one place where copy and IRP can be freed, and completion processing must
// stop because the IRP no longer exists.
NTSTATUS FreeAsyncRequest(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  ExFreePool(context);
  IoFreeIrp(irp);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// IoInitializeIrp clears the allocation flags; the pool's IRPs keep theirs.
VOID ReinitializeIrp(PIRP irp, UCHAR stackSize) {
  UCHAR flags = irp->AllocationFlags;
  // The stack size must be the one the IRP was allocated with, since it sets how many bytes are
  // cleared; a larger count would write past the IRP's block.
  IoInitializeIrp(irp, IoSizeOfIrp(static_cast<CCHAR>(stackSize)), static_cast<CCHAR>(stackSize));
  irp->AllocationFlags = flags;
}

// Has to follow initialisation of the IRP, which wipes the stack locations. The three TRUE values
// run the routine on success, error and cancellation alike, so a waiter is woken whatever the
// outcome.
VOID SetInternalIoctl(PIRP irp, ULONG code, PVOID argument1, IrpEntry* entry) {
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = code;
  next->Parameters.Others.Argument1 = argument1;
  IoSetCompletionRoutine(irp, SignalIrpEntry, entry, TRUE, TRUE, TRUE);
}

struct UrbNode {
  UrbEntry* Entry;
};

}  // namespace

// Walks the descriptor chain by each bLength and succeeds only if the lengths add up exactly to
// wTotalLength. With a total of 25, lengths 9, 9 and 7 give offsets 0, 9, 18 and 25, which passes;
// a last length of 8 exceeds the 7 bytes left and is refused. Received may be larger than the
// total, and the bytes beyond it are ignored.
NTSTATUS ValidateConfigurationDescriptor(const UCHAR* bytes, ULONG received) {
  if (!bytes || received < sizeof(USB_CONFIGURATION_DESCRIPTOR)) return STATUS_DEVICE_DATA_ERROR;
  auto config = reinterpret_cast<const USB_CONFIGURATION_DESCRIPTOR*>(bytes);
  if (config->bLength < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
      config->bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE)
    return STATUS_DEVICE_DATA_ERROR;
  ULONG total = config->wTotalLength;
  if (total < sizeof(USB_CONFIGURATION_DESCRIPTOR) || total > received) return STATUS_DEVICE_DATA_ERROR;
  for (ULONG offset = 0; offset < total;) {
    if (total - offset < 2) return STATUS_DEVICE_DATA_ERROR;
    UCHAR length = bytes[offset];
    UCHAR type = bytes[offset + 1];
    // A length below 2 could not cover its own length and type bytes, and a length of 0 would keep
    // the loop at the same offset forever.
    if (length < 2 || length > total - offset) return STATUS_DEVICE_DATA_ERROR;
    if (type == USB_INTERFACE_DESCRIPTOR_TYPE && length < sizeof(USB_INTERFACE_DESCRIPTOR))
      return STATUS_DEVICE_DATA_ERROR;
    if (type == USB_ENDPOINT_DESCRIPTOR_TYPE && length < sizeof(USB_ENDPOINT_DESCRIPTOR))
      return STATUS_DEVICE_DATA_ERROR;
    offset += length;
  }
  return STATUS_SUCCESS;
}

NTSTATUS CreateAdapterCommonObject(PUNKNOWN* unknown) {
  if (!unknown) return STATUS_INSUFFICIENT_RESOURCES;
  *unknown = nullptr;
  // The object starts without an outer unknown. The AddRef below gives the caller its own
  // reference, which also keeps the object alive while Init drops the family's references.
  CAdapterCommon* adapter = new (NonPagedPool, kAdapterTag) CAdapterCommon(nullptr);
  if (!adapter) return STATUS_INSUFFICIENT_RESOURCES;
  *unknown = adapter->NonDelegatingUnknown();
  (*unknown)->AddRef();
  return STATUS_SUCCESS;
}

STDMETHODIMP CAdapterCommon::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  // Power management and the family's information are faces of the family
  // object, null until the family is made.
  using Row = InterfaceRow<CAdapterCommon>;
  // The two lambdas read the member when the query arrives, so a constant table still reflects
  // what Init has stored by then.
  static constexpr Row kServed[] = {
      {IID_IUnknown, Row::FaceOf<IAdapterCommon>},
      {IID_IAdapterCommon, Row::FaceOf<IAdapterCommon>},
      {IID_IUsbDevice, Row::FaceOf<IUsbDevice>},
      {IID_IAdapterPowerManagement, [](CAdapterCommon* self) -> PUNKNOWN { return self->m_PowerManagement; }},
      {IID_IDeviceFamilyInfo, [](CAdapterCommon* self) -> PUNKNOWN { return self->m_FamilyInfo; }},
  };
  return AnswerFromTable(this, iid, object, kServed, kPortClsQueryCodes);
}

CAdapterCommon::~CAdapterCommon() {
  // The family (and its streams and controls) ends before any pool goes.
  if (m_FamilyUnknown) {
    // The member is cleared before the release, so code that runs while the family is being torn
    // down does not find the dying pointer here.
    PUNKNOWN family = m_FamilyUnknown;
    m_FamilyUnknown = nullptr;
    family->Release();
  }
  FreeConfiguration();
  ListHead* urbLists[] = {m_UrbFree, m_UrbBusy};
  // Busy entries are freed along with free ones. A head may be null if AllocatePools stopped
  // early, and the next pointer is read before its entry is freed.
  for (ListHead* list : urbLists) {
    if (!list) continue;
    for (UrbEntry* e = static_cast<UrbEntry*>(list->First); e;) {
      UrbEntry* next = e->Next;
      if (e->Urb) ExFreePool(e->Urb);
      ExFreePool(e);
      e = next;
    }
    ExFreePool(list);
  }
  ListHead* irpLists[] = {m_IrpFree, m_IrpBusy};
  for (ListHead* list : irpLists) {
    if (!list) continue;
    for (IrpEntry* e = static_cast<IrpEntry*>(list->First); e;) {
      IrpEntry* next = e->Next;
      if (e->Irp) IoFreeIrp(e->Irp);
      ExFreePool(e);
      e = next;
    }
    ExFreePool(list);
  }
  // Withdraws the timer request made in Init; the flag keeps the two calls paired when Init never
  // got that far.
  if (m_TimerResolutionSet) ExSetTimerResolution(0, FALSE);
}

VOID CAdapterCommon::FreeConfiguration() {
  if (m_Config) {
    ExFreePool(m_Config);
    m_Config = nullptr;
  }
  m_ConfigHandle = nullptr;
}

template <typename Entry>
VOID CAdapterCommon::PushEntry(ListHead* list, Entry* entry) {
  // New entries go to the front, so the entry returned last is the next one taken. Once the pools
  // are in use, the caller must hold m_PoolMutex.
  entry->Next = static_cast<Entry*>(list->First);
  list->First = entry;
}

template <typename Entry>
BOOLEAN CAdapterCommon::UnlinkEntry(ListHead* list, Entry* entry) {
  // Walks the links rather than the entries, so removing the first entry needs no special case. An
  // entry that is not on the list leaves it untouched and yields FALSE, which is how the return
  // methods ignore a second return of the same entry.
  Entry** link = reinterpret_cast<Entry**>(&list->First);
  while (*link && *link != entry) link = &(*link)->Next;
  if (!*link) return FALSE;
  *link = entry->Next;
  entry->Next = nullptr;
  return TRUE;
}

NTSTATUS CAdapterCommon::AllocatePools() {
  // Each head is emptied as soon as it exists: after a failure part-way the
  // destructor walks whatever heads there are, and pool memory is not zero.
  ListHead** heads[] = {&m_IrpFree, &m_IrpBusy, &m_UrbFree, &m_UrbBusy};
  const ULONG tags[] = {kIrpEntryTag, kIrpEntryTag, kUrbEntryTag, kUrbEntryTag};
  for (ULONG i = 0; i < 4; ++i) {
    ListHead* head = static_cast<ListHead*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(ListHead), tags[i]));
    if (!head) return STATUS_INSUFFICIENT_RESOURCES;
    head->First = nullptr;
    *heads[i] = head;
  }
  KeInitializeMutex(&m_PoolMutex, 0);
  m_PoolMutexReady = TRUE;
  for (ULONG i = 0; i < kUsbPoolEntries; ++i) {
    auto irpEntry = static_cast<IrpEntry*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(IrpEntry), kIrpEntryTag));
    if (!irpEntry) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(irpEntry, sizeof(IrpEntry));
    // Allocated with m_StackSize, the same count ReinitializeIrp uses later, so Init has to set it
    // before calling this method.
    irpEntry->Irp = IoAllocateIrp(static_cast<CCHAR>(m_StackSize), FALSE);
    if (!irpEntry->Irp) {
      // This entry is on no list yet, so the destructor could not find it; entries already pushed
      // are left for the destructor.
      ExFreePool(irpEntry);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    // A synchronization event resets itself when it releases a waiter, so one completion satisfies
    // one wait.
    KeInitializeEvent(&irpEntry->Event, SynchronizationEvent, FALSE);
    PushEntry(m_IrpFree, irpEntry);

    auto urbEntry = static_cast<UrbEntry*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(UrbEntry), kUrbEntryTag));
    if (!urbEntry) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(urbEntry, sizeof(UrbEntry));
    urbEntry->Urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, kUrbBlockSize, kUrbEntryTag));
    if (!urbEntry->Urb) {
      ExFreePool(urbEntry);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    PushEntry(m_UrbFree, urbEntry);
  }
  return STATUS_SUCCESS;
}

STDMETHODIMP CAdapterCommon::Init(PRESOURCELIST, PDEVICE_OBJECT deviceObject, PDeviceIds deviceIds) {
  GetOsCode();
  m_DeviceObject = deviceObject;
  if (deviceIds) {
    m_VendorId = m_VendorIdCopy = deviceIds->VendorId;
    m_ProductId = m_ProductIdCopy = deviceIds->ProductId;
  }
  // All bits set means "not asked yet"; GetDeviceInfo replaces it on first use.
  m_Capability = 0xFFFFFFFF;
  m_Connected = 1;
  m_LowerDevice = (deviceObject && deviceObject->DeviceExtension) ? GetDeviceContext(deviceObject)->LowerDevice : nullptr;

  NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
  // Declared ahead of the first goto because C++ does not allow a jump past an initialised
  // variable into its scope.
  PFNCREATEFAMILY factory = nullptr;
  if (!m_LowerDevice) goto done;
  // One stack location more than the lower device needs. The pool IRPs and the asynchronous ones
  // are all allocated with this count.
  m_StackSize = static_cast<UCHAR>(m_LowerDevice->StackSize + 1);
  status = AllocatePools();
  if (!NT_SUCCESS(status)) goto done;
  status = ReadDeviceDescriptors();
  if (!NT_SUCCESS(status)) goto done;
  status = SelectConfiguration();
  if (!NT_SUCCESS(status)) goto done;

  status = DetectChipFamily(this, m_Config, &m_Detection);
  if (!NT_SUCCESS(status)) goto done;
  DbgPrint("CAdapterCommon: chip family %c\n", ChipFamilyLetter(m_Detection.Family));
  factory = g_FamilyFactories[m_Detection.Family];
  // This object is passed as the outer unknown, so the family is aggregated: m_FamilyUnknown
  // controls its lifetime, while references to its other interfaces are counted here.
  status = factory ? factory(&m_FamilyUnknown, static_cast<PUNKNOWN>(static_cast<IAdapterCommon*>(this)))
                   : STATUS_NOT_IMPLEMENTED;
  if (!NT_SUCCESS(status)) {
    m_FamilyUnknown = nullptr;
    goto done;
  }
  // Catches a factory that reports success without delivering an object, before the pointer is
  // used.
  if (!m_FamilyUnknown) {
    status = STATUS_UNSUCCESSFUL;
    goto done;
  }
  status = m_FamilyUnknown->QueryInterface(IID_IDeviceFamilyInfo, reinterpret_cast<PVOID*>(&m_FamilyInfo));
  if (NT_SUCCESS(status))
    status = m_FamilyUnknown->QueryInterface(IID_IAdapterPowerManagement, reinterpret_cast<PVOID*>(&m_PowerManagement));
  if (NT_SUCCESS(status))
    status = m_FamilyUnknown->QueryInterface(IID_IDeviceFamily, reinterpret_cast<PVOID*>(&m_Family));
  if (NT_SUCCESS(status)) {
    status = m_Family->Init(deviceObject, deviceIds);
    // The unit is 100 ns, so 20000 asks for a 2 ms system timer. It is requested even when the
    // family's Init fails, and the flag lets the destructor undo it in both cases.
    ExSetTimerResolution(20000, TRUE);
    m_TimerResolutionSet = TRUE;
  }

done:
  // Interfaces of the aggregated family count on this object: the cached
  // pointers carry no reference of their own.
  if (m_FamilyInfo) NonDelegatingRelease();
  if (m_PowerManagement) NonDelegatingRelease();
  if (m_Family) NonDelegatingRelease();
  if (!NT_SUCCESS(status)) FreeConfiguration();
  return status;
}

// Sends one get-descriptor request and waits for it. The count is capped at the buffer's length,
// so a larger reported value cannot lead a caller past its buffer. It means something only when
// the status is a success, because a request that was never sent still holds the length asked for.
NTSTATUS CAdapterCommon::GetDescriptor(UCHAR type, PVOID buffer, ULONG length, PULONG received) {
  PURB urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, kUrbBlockSize, kAdapterTag));
  if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(urb, kUrbBlockSize);
  UsbBuildGetDescriptorRequest(urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), type, 0, 0, buffer, nullptr, length,
                               nullptr);
  NTSTATUS status = CallUsbd(urb);
  ULONG got = urb->UrbControlDescriptorRequest.TransferBufferLength;
  *received = got < length ? got : length;
  ExFreePool(urb);
  return status;
}

// Everything the device sends is checked before anything is taken from it:
// the device descriptor must arrive whole, the configuration header must
// name a plausible wTotalLength, and the full read must bring exactly that
// many bytes with an unbroken descriptor chain.
NTSTATUS CAdapterCommon::ReadDeviceDescriptors() {
  ULONG received = 0;
  PUCHAR device = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, sizeof(USB_DEVICE_DESCRIPTOR), kAdapterTag));
  if (!device) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(device, sizeof(USB_DEVICE_DESCRIPTOR));
  NTSTATUS status = GetDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, device, sizeof(USB_DEVICE_DESCRIPTOR), &received);
  // The device descriptor serves only as a check here; its contents are dropped once the size and
  // type have been confirmed.
  if (NT_SUCCESS(status) && (received < sizeof(USB_DEVICE_DESCRIPTOR) || device[0] < sizeof(USB_DEVICE_DESCRIPTOR) ||
                             device[1] != USB_DEVICE_DESCRIPTOR_TYPE))
    status = STATUS_DEVICE_DATA_ERROR;
  ExFreePool(device);
  if (!NT_SUCCESS(status)) return status;

  // The header alone is read first because only its wTotalLength tells how large the buffer for
  // the whole configuration must be.
  USB_CONFIGURATION_DESCRIPTOR head;
  RtlZeroMemory(&head, sizeof head);
  status = GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, &head, sizeof head, &received);
  if (!NT_SUCCESS(status)) return status;
  if (received < sizeof head || head.bLength < sizeof head || head.bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE ||
      head.wTotalLength < sizeof head)
    return STATUS_DEVICE_DATA_ERROR;

  ULONG total = head.wTotalLength;
  auto config = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(ExAllocatePoolWithTag(NonPagedPool, total, kAdapterTag));
  if (!config) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(config, total);
  status = GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, config, total, &received);
  if (NT_SUCCESS(status)) {
    // Both checks are needed. If the header promised 200 bytes, a second read of 180 that still
    // claims 200 fails the validation, whereas a consistent descriptor that now claims 150 passes
    // it and is stopped by the comparison with the first total.
    status = ValidateConfigurationDescriptor(reinterpret_cast<PUCHAR>(config), received);
    // A device that changes its story between the two reads is not believed.
    if (NT_SUCCESS(status) && (received != total || config->wTotalLength != total)) status = STATUS_DEVICE_DATA_ERROR;
  }
  if (!NT_SUCCESS(status)) {
    ExFreePool(config);
    return status;
  }
  // Ownership passes to the object; FreeConfiguration releases the block after a failed Init or in
  // the destructor.
  m_Config = config;
  return STATUS_SUCCESS;
}

NTSTATUS CAdapterCommon::SelectConfiguration() {
  if (!m_Config) return STATUS_UNSUCCESSFUL;
  ULONG n = m_Config->bNumInterfaces;
  // The extra zeroed entry ends the list: USBD_CreateConfigurationRequestEx stops at the first
  // null InterfaceDescriptor.
  ULONG bytes = (n + 1) * sizeof(USBD_INTERFACE_LIST_ENTRY);
  auto list = static_cast<PUSBD_INTERFACE_LIST_ENTRY>(ExAllocatePoolWithTag(NonPagedPool, bytes, kAdapterTag));
  if (!list) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(list, bytes);
  ULONG found = 0;
  // Interface numbers need not be consecutive, so every possible value is tried until
  // bNumInterfaces have been found. With interfaces 0 and 3, numbers 1 and 2 are skipped and
  // entries 0 and 1 are filled. The found < n test also keeps writes inside the list.
  for (ULONG number = 0; number <= 255 && found < n; ++number) {
    PUSB_INTERFACE_DESCRIPTOR d =
        USBD_ParseConfigurationDescriptorEx(m_Config, m_Config, static_cast<LONG>(number), 0, -1, -1, -1);
    if (!d) continue;
    list[found++].InterfaceDescriptor = d;
    // Class 1 with subclass 1 is the USB audio control interface. If several match, the highest
    // number stays.
    if (d->bInterfaceClass == 1 && d->bInterfaceSubClass == 1) m_ControlInterface = d->bInterfaceNumber;
  }
  NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
  PURB urb = USBD_CreateConfigurationRequestEx(m_Config, list);
  if (urb) {
    // The request builder fills in the Interface pointers, so they can be read only after it has
    // succeeded; the pointer stays null if no interface was found.
    PUSBD_INTERFACE_INFORMATION first = list[0].Interface;
    for (ULONG i = 0; first && i < first->NumberOfPipes; ++i) {
      first->Pipes[i].MaximumTransferSize = 0xFFFFFFFF;
      first->Pipes[i].PipeFlags = 0;
      first->Pipes[i].PipeHandle = nullptr;
    }
    status = CallUsbd(urb);
    // BuildSelectInterfaceUrb needs this handle for each later change of alternate setting.
    if (NT_SUCCESS(status)) m_ConfigHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
    ExFreePool(urb);
  }
  ExFreePool(list);
  return status;
}

// Moves an entry from the free to the busy list and returns null when none is free. The URB still
// holds its previous contents, so the caller must fill it completely. The mutex wait may block,
// which rules out calls at DISPATCH_LEVEL.
STDMETHODIMP_(UrbEntry*) CAdapterCommon::TakeUrb() {
  KeWaitForSingleObject(&m_PoolMutex, Executive, KernelMode, FALSE, nullptr);
  auto entry = static_cast<UrbEntry*>(m_UrbFree->First);
  if (entry) {
    m_UrbFree->First = entry->Next;
    PushEntry(m_UrbBusy, entry);
  }
  KeReleaseMutex(&m_PoolMutex, FALSE);
  return entry;
}

STDMETHODIMP CAdapterCommon::ReturnUrb(UrbEntry* entry) {
  if (!entry) return STATUS_INVALID_PARAMETER;
  KeWaitForSingleObject(&m_PoolMutex, Executive, KernelMode, FALSE, nullptr);
  // An entry that is not busy is left alone, and the call still reports success. Pushing it
  // regardless could put it on the free list twice and hand it to two callers.
  if (UnlinkEntry(m_UrbBusy, entry)) PushEntry(m_UrbFree, entry);
  KeReleaseMutex(&m_PoolMutex, FALSE);
  return STATUS_SUCCESS;
}

STDMETHODIMP_(IrpEntry*) CAdapterCommon::TakeIrp() {
  KeWaitForSingleObject(&m_PoolMutex, Executive, KernelMode, FALSE, nullptr);
  auto entry = static_cast<IrpEntry*>(m_IrpFree->First);
  if (entry) {
    m_IrpFree->First = entry->Next;
    PushEntry(m_IrpBusy, entry);
  }
  KeReleaseMutex(&m_PoolMutex, FALSE);
  if (entry) {
    // Can run outside the mutex, because the entry is already on the busy list and belongs to this
    // caller.
    ReinitializeIrp(entry->Irp, m_StackSize);
    KeClearEvent(&entry->Event);
  }
  return entry;
}

STDMETHODIMP CAdapterCommon::ReturnIrp(IrpEntry* entry) {
  if (!entry) return STATUS_INVALID_PARAMETER;
  // Cleared while the entry is still the caller's; after the push another thread may take it and
  // start waiting on the event.
  KeClearEvent(&entry->Event);
  KeWaitForSingleObject(&m_PoolMutex, Executive, KernelMode, FALSE, nullptr);
  if (UnlinkEntry(m_IrpBusy, entry)) PushEntry(m_IrpFree, entry);
  KeReleaseMutex(&m_PoolMutex, FALSE);
  return STATUS_SUCCESS;
}

// Submits a URB and blocks until it completes, without a timeout. A failure leads to a check
// whether the device is still attached, so callers can tell a failed request from an unplugged
// device. Once m_Connected is 0, further calls return at once.
STDMETHODIMP CAdapterCommon::CallUsbd(PURB urb) {
  if (!m_Connected) return STATUS_DEVICE_NOT_CONNECTED;
  IrpEntry* entry = TakeIrp();
  if (!entry) return STATUS_INSUFFICIENT_RESOURCES;  // a shortage, not an unplug
  PIRP irp = entry->Irp;
  SetInternalIoctl(irp, IOCTL_INTERNAL_USB_SUBMIT_URB, urb, entry);
  NTSTATUS status = IofCallDriver(m_LowerDevice, irp);
  // STATUS_PENDING counts as a success code, so this branch covers both pending and immediately
  // completed requests. The completion routine signals the event in either case, and the final
  // result is taken from the IRP.
  if (NT_SUCCESS(status)) {
    KeWaitForSingleObject(&entry->Event, Executive, KernelMode, FALSE, nullptr);
    status = irp->IoStatus.Status;
  }
  if (!NT_SUCCESS(status)) {
    if (status == STATUS_DEVICE_NOT_CONNECTED) {
      m_Connected = 0;
    } else {
      // The failed submission has completed (its routine may already have
      // signalled the event): start the port query from a clean event and a
      // cleared word, and wait for it whenever it pends, so neither a stale
      // signal nor a stale word can decide and the IRP is ours again before
      // it goes back to the pool.
      ULONG portStatus = 0;
      ReinitializeIrp(irp, m_StackSize);
      KeClearEvent(&entry->Event);
      SetInternalIoctl(irp, IOCTL_INTERNAL_USB_GET_PORT_STATUS, &portStatus, entry);
      NTSTATUS query = CallLowerDriver(irp);
      if (query == STATUS_PENDING) {
        KeWaitForSingleObject(&entry->Event, Executive, KernelMode, FALSE, nullptr);
        query = irp->IoStatus.Status;
      }
      if (NT_SUCCESS(query) && (portStatus & USBD_PORT_CONNECTED)) {
        // the URB's own failure stands; the device is still there
      } else if (query == STATUS_INSUFFICIENT_RESOURCES) {
        // The port could not be asked for want of memory: that says nothing
        // about the device, so it stays connected.
      } else {
        // Reached when the port reports no connection or the query failed for a reason other than
        // memory. The URB's own error is replaced, so the caller sees a disconnect.
        m_Connected = 0;
        status = STATUS_DEVICE_NOT_CONNECTED;
      }
    }
  }
  ReturnIrp(entry);
  return status;
}

// Fills the caller's buffer, which must really have urbLength bytes, with a request for the
// descriptor's alternate setting. A setting without endpoints is measured as if it had one,
// because the URB structure already contains one pipe entry. The upper limit exists because the
// header stores the length in 16 bits: 0x10010 would be recorded as 0x10.
STDMETHODIMP CAdapterCommon::BuildSelectInterfaceUrb(PUSB_INTERFACE_DESCRIPTOR descriptor, ULONG urbLength, PURB urb) {
  if (!descriptor || !urb) return STATUS_INVALID_PARAMETER;
  ULONG pipes = descriptor->bNumEndpoints;
  // The streaming objects' select buffer has room for two pipes; a setting
  // with more would write past it.
  if (pipes > kSelectInterfaceMaxPipes || urbLength < GET_SELECT_INTERFACE_REQUEST_SIZE(pipes ? pipes : 1) ||
      urbLength > 0xFFFF)
    return STATUS_INVALID_PARAMETER;
  RtlZeroMemory(urb, urbLength);
  urb->UrbHeader.Length = static_cast<USHORT>(urbLength);
  urb->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;
  urb->UrbSelectInterface.ConfigurationHandle = m_ConfigHandle;
  PUSBD_INTERFACE_INFORMATION info = &urb->UrbSelectInterface.Interface;
  info->Length = GET_USBD_INTERFACE_SIZE(pipes);
  info->InterfaceNumber = descriptor->bInterfaceNumber;
  info->AlternateSetting = descriptor->bAlternateSetting;
  info->NumberOfPipes = pipes;
  for (ULONG i = 0; i < pipes; ++i) {
    info->Pipes[i].MaximumTransferSize = kStreamMaxTransferSize;
    info->Pipes[i].PipeFlags = 0;
  }
  return STATUS_SUCCESS;
}

// The buffer must hold at least a _URB_PIPE_REQUEST. This only prepares the request; the caller
// submits it, through CallUsbd to wait or SubmitPipeRequestAsync not to.
STDMETHODIMP CAdapterCommon::BuildResetPipeUrb(PUSBD_PIPE_INFORMATION pipe, PURB urb) {
  if (!pipe || !urb) return STATUS_INVALID_PARAMETER;
  RtlZeroMemory(urb, sizeof(struct _URB_PIPE_REQUEST));
  urb->UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
  urb->UrbHeader.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
  urb->UrbPipeRequest.PipeHandle = pipe->PipeHandle;
  return STATUS_SUCCESS;
}

// Built like the reset request, but it cancels the transfers outstanding on the pipe instead of
// clearing a stall.
STDMETHODIMP CAdapterCommon::BuildAbortPipeUrb(PUSBD_PIPE_INFORMATION pipe, PURB urb) {
  if (!pipe || !urb) return STATUS_INVALID_PARAMETER;
  RtlZeroMemory(urb, sizeof(struct _URB_PIPE_REQUEST));
  urb->UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
  urb->UrbHeader.Function = URB_FUNCTION_ABORT_PIPE;
  urb->UrbPipeRequest.PipeHandle = pipe->PipeHandle;
  return STATUS_SUCCESS;
}

// Sends a pipe request without waiting and without using the pools. The URB is copied, so the
// caller may reuse or discard its own as soon as this returns. The final result reaches nobody, as
// the completion routine only frees memory.
STDMETHODIMP CAdapterCommon::SubmitPipeRequestAsync(PURB pipeRequest) {
  if (!pipeRequest) return STATUS_INVALID_PARAMETER;
  PIRP irp = IoAllocateIrp(static_cast<CCHAR>(m_StackSize), FALSE);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  auto copy = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, sizeof(struct _URB_PIPE_REQUEST), kUrbEntryTag));
  if (!copy) {
    IoFreeIrp(irp);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlCopyMemory(copy, pipeRequest, sizeof(struct _URB_PIPE_REQUEST));
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.Others.Argument1 = copy;
  IoSetCompletionRoutine(irp, FreeAsyncRequest, copy, TRUE, TRUE, TRUE);
  // The IRP and the copy may already be freed when this call returns, so neither may be touched
  // afterwards.
  return IofCallDriver(m_LowerDevice, irp);
}

// Before Init has obtained the family there is nothing to forward to, so the call fails instead of
// using a null pointer.
STDMETHODIMP CAdapterCommon::OpenDmaChannel(DmaChannelRequest* request, IVirtualDmaStream** channel) {
  if (!m_Family) return STATUS_INVALID_DEVICE_STATE;
  return m_Family->OpenDmaChannel(request, channel);
}

STDMETHODIMP CAdapterCommon::DispatchIrp(PDEVICE_OBJECT deviceObject, PIRP irp) {
  if (!m_Family) return STATUS_NOT_IMPLEMENTED;
  return m_Family->DispatchIrp(deviceObject, irp);
}

// The capability is fetched from the family on first need and then cached. If the query leaves the
// value unset, the marker stays and the next call asks again.
STDMETHODIMP CAdapterCommon::GetDeviceInfo(ULONG info[3]) {
  if (m_Capability == 0xFFFFFFFF && m_FamilyInfo) {
    ULONG value = 0xFFFFFFFF;
    m_FamilyInfo->QueryDeviceValue(0, &value);
    m_Capability = value;
  }
  // The vendor takes the low half and the product the high half: vendor 0x1234 with product 0x5678
  // gives 0x56781234.
  info[0] = static_cast<ULONG>(m_VendorId) | (static_cast<ULONG>(m_ProductId) << 16);
  info[1] = static_cast<ULONG>(m_VendorIdCopy) | (static_cast<ULONG>(m_ProductIdCopy) << 16);
  info[2] = m_Capability;
  return STATUS_SUCCESS;
}
