// The I/O manager's work for an application: file objects behind user
// handles, create, cleanup and close requests, and I/O controls with the
// caller's buffers.
#include "ksclient.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "machine.h"
#include "wdm.h"
#include "objects.h"

namespace plat::ks {
namespace {

constexpr ULONG kFileTag = MakeTag("KsFo");
constexpr ULONG kBufferTag = MakeTag("KsSb");

// A file object with its name kept behind it; the pin-create name holds
// binary records, so its length is not a string's.
struct FileBlock {
  FILE_OBJECT file;
  bool created = false;  // IRP_MJ_CREATE succeeded: cleanup and close are owed
  ULONG nameBytes = 0;
  alignas(8) UCHAR name[1];
};

struct Completion {
  KEVENT event;
};

NTSTATUS SignalCompletion(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(&static_cast<Completion*>(context)->event, IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends `irp`, built by `fill`, to the file's device and waits for it.
template <class Fill>
NTSTATUS SendIrpAndWait(PFILE_OBJECT file, PIRP irp, UCHAR major, Fill fill, ULONG_PTR* information) {
  PDEVICE_OBJECT device = file->DeviceObject;
  irp->RequestorMode = UserMode;
  irp->Tail.Overlay.OriginalFileObject = file;
  PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
  stack->MajorFunction = major;
  stack->FileObject = file;
  fill(irp, stack);
  Completion completion;
  KeInitializeEvent(&completion.event, NotificationEvent, FALSE);
  IoSetCompletionRoutine(irp, SignalCompletion, &completion, TRUE, TRUE, TRUE);
  NTSTATUS status;
  {
    // The driver serves the request in the application's thread.
    UserRequestScope user;
    status = IoCallDriver(device, irp);
  }
  if (status == STATUS_PENDING) KeWaitForSingleObject(&completion.event, Executive, UserMode, FALSE, nullptr);
  status = irp->IoStatus.Status;
  if (information) *information = irp->IoStatus.Information;
  return status;
}

// Sends an IRP built by `fill` to the file's device and waits for it.
template <class Fill>
NTSTATUS SendAndWait(PFILE_OBJECT file, UCHAR major, Fill fill, ULONG_PTR* information = nullptr) {
  PDEVICE_OBJECT device = file->DeviceObject;
  // Cleanup and close cannot fail on the system: a handle is always closed.
  const bool mustSucceed = major == IRP_MJ_CLEANUP || major == IRP_MJ_CLOSE;
  PIRP irp = mustSucceed ? Io().AllocateMustSucceedIrp(device->StackSize) : IoAllocateIrp(device->StackSize, FALSE);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  const NTSTATUS status = SendIrpAndWait(file, irp, major, fill, information);
  IoFreeIrp(irp);
  return status;
}

// A request's kept IRP, reused for `device`, or a new one where it has none
// or its stack does not fit the device's; the kept slot is left empty.
PIRP TakeKeptIrp(PIRP* kept, PDEVICE_OBJECT device) {
  PIRP irp = *kept;
  *kept = nullptr;
  if (irp && irp->StackCount == device->StackSize) {
    IoReuseIrp(irp, STATUS_SUCCESS);
    return irp;
  }
  if (irp) IoFreeIrp(irp);
  return IoAllocateIrp(device->StackSize, FALSE);
}

// An I/O control's parameters and the caller's buffers, METHOD_NEITHER.
void FillNeither(PIRP irp, PIO_STACK_LOCATION stack, ULONG code, PVOID input, ULONG inputLength, PVOID output,
                 ULONG outputLength) {
  stack->Parameters.DeviceIoControl.IoControlCode = code;
  stack->Parameters.DeviceIoControl.InputBufferLength = inputLength;
  stack->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
  stack->Parameters.DeviceIoControl.Type3InputBuffer = input;
  irp->UserBuffer = output;
}

void DestroyFile(PVOID object) {
  auto* block = reinterpret_cast<FileBlock*>(object);
  PFILE_OBJECT file = &block->file;
  PDEVICE_OBJECT device = file->DeviceObject;
  if (block->created) {
    SendAndWait(file, IRP_MJ_CLOSE, [](PIRP, PIO_STACK_LOCATION) {});
    InterlockedDecrement(&device->ReferenceCount);
  }
  PFILE_OBJECT related = file->RelatedFileObject;
  ExFreePoolWithTag(block, kFileTag);
  if (related) ObDereferenceObject(related);
  ObDereferenceObject(device);
}

// A file object on `device`, registered with one reference; `related` is
// referenced for as long as it lives.
PFILE_OBJECT NewFile(PDEVICE_OBJECT device, PFILE_OBJECT related, const void* name, ULONG nameBytes) {
  const size_t size = offsetof(FileBlock, name) + nameBytes + sizeof(WCHAR);
  auto* block = static_cast<FileBlock*>(ExAllocatePoolWithTag(NonPagedPool, size, kFileTag));
  if (!block) return nullptr;
  std::memset(static_cast<void*>(block), 0, size);
  PFILE_OBJECT file = &block->file;
  file->Type = IO_TYPE_FILE;
  file->Size = sizeof(FILE_OBJECT);
  file->DeviceObject = device;
  file->RelatedFileObject = related;
  file->ReadAccess = file->WriteAccess = TRUE;
  KeInitializeEvent(&file->Lock, SynchronizationEvent, FALSE);
  KeInitializeEvent(&file->Event, NotificationEvent, FALSE);
  std::memcpy(block->name, name, nameBytes);
  block->nameBytes = nameBytes;
  file->FileName.Buffer = reinterpret_cast<PWCHAR>(block->name);
  file->FileName.Length = static_cast<USHORT>(nameBytes);
  file->FileName.MaximumLength = static_cast<USHORT>(nameBytes);
  ObReferenceObject(device);
  if (related) ObReferenceObject(related);
  Machine::Require().objects().Register(file, *IoFileObjectType, DestroyFile, "kernel-streaming file object");
  return file;
}

// Sends the create; on success the file gets a user handle (which takes
// over the registration's reference), else it is released.
NTSTATUS OpenFile(PFILE_OBJECT file, HANDLE* handle) {
  NTSTATUS status = SendAndWait(file, IRP_MJ_CREATE, [](PIRP, PIO_STACK_LOCATION) {});
  if (!NT_SUCCESS(status)) {
    ObDereferenceObject(file);
    return status;
  }
  reinterpret_cast<FileBlock*>(file)->created = true;
  // The device's open files: Plug and Play removes a surprise-removed
  // device only once none is left.
  InterlockedIncrement(&file->DeviceObject->ReferenceCount);
  *handle = Machine::Require().objects().CreateHandle(file, *IoFileObjectType, FILE_ALL_ACCESS, UserMode);
  ObDereferenceObject(file);
  return STATUS_SUCCESS;
}

NTSTATUS FileOf(HANDLE handle, PFILE_OBJECT* file) {
  PVOID object = nullptr;
  NTSTATUS status =
      Machine::Require().objects().ReferenceByHandle(handle, 0, *IoFileObjectType, UserMode, &object, nullptr);
  if (!NT_SUCCESS(status)) return status;
  *file = static_cast<PFILE_OBJECT>(object);
  return STATUS_SUCCESS;
}

// The file object behind `handle` (referenced) and an IRP for its device,
// the one `kept` holds where it still fits; neither is held on a failure.
[[gnu::always_inline]] inline NTSTATUS FileAndKeptIrp(HANDLE handle, PIRP* kept, PFILE_OBJECT* file, PIRP* irp) {
  NTSTATUS status = FileOf(handle, file);
  if (!NT_SUCCESS(status)) return status;
  *irp = TakeKeptIrp(kept, (*file)->DeviceObject);
  if (!*irp) {
    ObDereferenceObject(*file);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS OpenFilter(PDEVICE_OBJECT device, std::u16string_view name, HANDLE* filter) {
  if (!device || !filter || name.empty()) return STATUS_INVALID_PARAMETER;
  *filter = nullptr;
  std::u16string path = u"\\" + std::u16string(name);
  PFILE_OBJECT file = NewFile(device, nullptr, path.data(), static_cast<ULONG>(path.size() * sizeof(WCHAR)));
  if (!file) return STATUS_INSUFFICIENT_RESOURCES;
  return OpenFile(file, filter);
}

NTSTATUS CreatePin(HANDLE filter, ULONG pinId, const KSDATAFORMAT* format, HANDLE* pin) {
  if (!format || !pin || format->FormatSize < sizeof(KSDATAFORMAT)) return STATUS_INVALID_PARAMETER;
  *pin = nullptr;
  PFILE_OBJECT parent = nullptr;
  NTSTATUS status = FileOf(filter, &parent);
  if (!NT_SUCCESS(status)) return status;
  KSPIN_CONNECT connect{};
  connect.Interface = {KSINTERFACESETID_Standard, KSINTERFACE_STANDARD_STREAMING, 0};
  connect.Medium = {KSMEDIUMSETID_Standard, KSMEDIUM_TYPE_ANYINSTANCE, 0};
  connect.PinId = pinId;
  connect.Priority = {KSPRIORITY_NORMAL, 1};
  // "\{pin name}" followed by the connection and the format.
  std::u16string prefix = u"\\" + std::u16string(KSSTRING_Pin);
  std::vector<UCHAR> name(prefix.size() * sizeof(WCHAR) + sizeof connect + format->FormatSize);
  std::memcpy(name.data(), prefix.data(), prefix.size() * sizeof(WCHAR));
  std::memcpy(name.data() + prefix.size() * sizeof(WCHAR), &connect, sizeof connect);
  std::memcpy(name.data() + prefix.size() * sizeof(WCHAR) + sizeof connect, format, format->FormatSize);
  PFILE_OBJECT file = NewFile(parent->DeviceObject, parent, name.data(), static_cast<ULONG>(name.size()));
  ObDereferenceObject(parent);
  if (!file) return STATUS_INSUFFICIENT_RESOURCES;
  return OpenFile(file, pin);
}

NTSTATUS CloseHandle(HANDLE handle) {
  PFILE_OBJECT file = nullptr;
  NTSTATUS status = FileOf(handle, &file);
  if (!NT_SUCCESS(status)) return status;
  // Each handle here is the only one on its file object.
  SendAndWait(file, IRP_MJ_CLEANUP, [](PIRP, PIO_STACK_LOCATION) {});
  status = Machine::Require().objects().CloseHandle(handle, UserMode);
  ObDereferenceObject(file);
  return status;
}

NTSTATUS DeviceIoControl(HANDLE handle, ULONG code, PVOID input, ULONG inputLength, PVOID output,
                         ULONG outputLength, ULONG* returned) {
  if (returned) *returned = 0;
  PFILE_OBJECT file = nullptr;
  NTSTATUS status = FileOf(handle, &file);
  if (!NT_SUCCESS(status)) return status;
  const bool buffered = METHOD_FROM_CTL_CODE(code) == METHOD_BUFFERED;
  PVOID system = nullptr;
  const ULONG systemLength = std::max(inputLength, outputLength);
  if (buffered && systemLength) {
    system = ExAllocatePoolWithTag(NonPagedPool, systemLength, kBufferTag);
    if (!system) {
      ObDereferenceObject(file);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(system, 0, systemLength);
    if (input && inputLength) std::memcpy(system, input, inputLength);
  }
  ULONG_PTR information = 0;
  status = SendAndWait(
      file, IRP_MJ_DEVICE_CONTROL,
      [&](PIRP irp, PIO_STACK_LOCATION stack) {
        if (buffered) {
          stack->Parameters.DeviceIoControl.IoControlCode = code;
          stack->Parameters.DeviceIoControl.InputBufferLength = inputLength;
          stack->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
          irp->AssociatedIrp.SystemBuffer = system;
          irp->Flags |= IRP_BUFFERED_IO;
        } else {
          FillNeither(irp, stack, code, input, inputLength, output, outputLength);
        }
      },
      &information);
  if (information > outputLength && (buffered || METHOD_FROM_CTL_CODE(code) != METHOD_NEITHER)) {
    information = outputLength;
  }
  if (buffered && system) {
    if (NT_SUCCESS(status) && output) std::memcpy(output, system, std::min<ULONG_PTR>(information, outputLength));
    ExFreePoolWithTag(system, kBufferTag);
  }
  if (returned) *returned = static_cast<ULONG>(information);
  ObDereferenceObject(file);
  return status;
}

NTSTATUS Property(HANDLE handle, const void* request, ULONG requestLength, void* value, ULONG valueLength,
                  ULONG* returned) {
  return DeviceIoControl(handle, IOCTL_KS_PROPERTY, const_cast<void*>(request), requestLength, value, valueLength,
                         returned);
}

NTSTATUS GetPinProperty(HANDLE filter, ULONG id, ULONG pinId, void* value, ULONG valueLength, ULONG* returned) {
  KSP_PIN request{{KSPROPSETID_Pin, id, KSPROPERTY_TYPE_GET}, pinId, 0};
  return Property(filter, &request, sizeof request, value, valueLength, returned);
}

NTSTATUS GetState(HANDLE pin, KSSTATE* state) {
  KSPROPERTY request{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_GET};
  ULONG returned = 0;
  return Property(pin, &request, sizeof request, state, sizeof *state, &returned);
}

NTSTATUS SetState(HANDLE pin, KSSTATE target) {
  KSSTATE state;
  NTSTATUS status = GetState(pin, &state);
  while (NT_SUCCESS(status) && state != target) {
    state = static_cast<KSSTATE>(state < target ? state + 1 : state - 1);
    KSPROPERTY request{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET};
    ULONG returned = 0;
    status = Property(pin, &request, sizeof request, &state, sizeof state, &returned);
  }
  return status;
}

NTSTATUS GetMultipleItem(HANDLE filter, const GUID& set, ULONG id, const ULONG* pinId, std::vector<uint8_t>* item) {
  KSP_PIN request{{set, id, KSPROPERTY_TYPE_GET}, pinId ? *pinId : 0, 0};
  const ULONG requestLength = pinId ? sizeof(KSP_PIN) : sizeof(KSPROPERTY);
  ULONG size = 0;
  NTSTATUS status = Property(filter, &request, requestLength, nullptr, 0, &size);
  if (status != STATUS_BUFFER_OVERFLOW) return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
  item->assign(size, 0);
  ULONG returned = 0;
  status = Property(filter, &request, requestLength, item->data(), size, &returned);
  if (NT_SUCCESS(status)) item->resize(returned);
  return status;
}

// --- Property requests that keep their IRP ------------------------------------------------------

PropertyRequest::~PropertyRequest() {
  if (irp_ && Machine::Current()) Release();
}

void PropertyRequest::Release() {
  if (!irp_) return;
  IoFreeIrp(irp_);
  irp_ = nullptr;
}

NTSTATUS PropertyRequest::Send(HANDLE handle, const void* request, ULONG requestLength, void* value,
                               ULONG valueLength, ULONG* returned) {
  if (returned) *returned = 0;
  PFILE_OBJECT file = nullptr;
  PIRP irp = nullptr;
  NTSTATUS status = FileAndKeptIrp(handle, &irp_, &file, &irp);
  if (!NT_SUCCESS(status)) return status;
  ULONG_PTR information = 0;
  status = SendIrpAndWait(
      file, irp, IRP_MJ_DEVICE_CONTROL,
      [&](PIRP sent, PIO_STACK_LOCATION stack) {
        FillNeither(sent, stack, IOCTL_KS_PROPERTY, const_cast<void*>(request), requestLength, value, valueLength);
      },
      &information);
  irp_ = irp;
  if (returned) *returned = static_cast<ULONG>(information);
  ObDereferenceObject(file);
  return status;
}

// --- Stream requests ------------------------------------------------------------------------------

StreamRequest::~StreamRequest() {
  if (!done_.load()) Machine::Require().Fail("StreamRequest", "destroyed while its request is pending");
  if (irp_ && Machine::Current()) Release();
}

void StreamRequest::Release() {
  if (!irp_ || !done_.load()) return;
  IoFreeIrp(irp_);
  irp_ = nullptr;
}

// Inline in Write and Read.
[[gnu::always_inline]] inline NTSTATUS StreamRequest::Submit(HANDLE pin, ULONG code) {
  if (!done_.load()) return STATUS_DEVICE_BUSY;
  PFILE_OBJECT file = nullptr;
  PIRP irp = nullptr;
  NTSTATUS status = FileAndKeptIrp(pin, &irp_, &file, &irp);
  if (!NT_SUCCESS(status)) return status;
  PDEVICE_OBJECT device = file->DeviceObject;
  irp->RequestorMode = UserMode;
  irp->UserBuffer = &header_;
  irp->Tail.Overlay.OriginalFileObject = file;
  PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
  stack->MajorFunction = IRP_MJ_DEVICE_CONTROL;
  stack->FileObject = file;
  stack->Parameters.DeviceIoControl.IoControlCode = code;
  stack->Parameters.DeviceIoControl.OutputBufferLength = sizeof header_;
  // The request holds the file until it completes.
  file_ = file;
  done_.store(false);
  IoSetCompletionRoutine(irp, Completed, this, TRUE, TRUE, TRUE);
  {
    UserRequestScope user;
    IoCallDriver(device, irp);
  }
  return done_.load() ? status_ : STATUS_PENDING;
}

NTSTATUS StreamRequest::Write(HANDLE pin, const void* data, ULONG bytes) {
  header_ = {};
  header_.Size = sizeof header_;
  header_.FrameExtent = bytes;
  header_.DataUsed = bytes;
  header_.Data = const_cast<void*>(data);
  return Submit(pin, IOCTL_KS_WRITE_STREAM);
}

NTSTATUS StreamRequest::Read(HANDLE pin, void* data, ULONG bytes) {
  header_ = {};
  header_.Size = sizeof header_;
  header_.FrameExtent = bytes;
  header_.Data = data;
  return Submit(pin, IOCTL_KS_READ_STREAM);
}

NTSTATUS StreamRequest::Completed(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* self = static_cast<StreamRequest*>(context);
  self->status_ = irp->IoStatus.Status;
  PFILE_OBJECT file = self->file_;
  self->file_ = nullptr;
  if (self->keep_)
    self->irp_ = irp;
  else
    IoFreeIrp(irp);
  std::atomic<uint32_t>* completions = self->completions_;
  self->done_.store(true);
  if (completions) completions->fetch_add(1);
  ObDereferenceObject(file);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// --- User events ------------------------------------------------------------------------------------

HANDLE CreateUserEvent(bool notification) {
  return Machine::Require().objects().CreateUserEvent(notification ? TRUE : FALSE, FALSE);
}

bool EventSignalled(HANDLE event) {
  PVOID object = nullptr;
  if (!NT_SUCCESS(Machine::Require().objects().ReferenceByHandle(event, 0, *ExEventObjectType, UserMode, &object,
                                                                 nullptr))) {
    return false;
  }
  auto* kevent = static_cast<PKEVENT>(object);
  const bool signalled = KeReadStateEvent(kevent) != 0;
  if (signalled) KeClearEvent(kevent);
  ObDereferenceObject(object);
  return signalled;
}

void CloseUserEvent(HANDLE event) { Machine::Require().objects().CloseHandle(event, UserMode); }

}  // namespace plat::ks
