// Filters and pins: create, stream I/O, the service copies, cleanup, close
// and what the device's removal does to handles still open.
#include "ks_objects.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "rtl.h"

namespace plat::portcls {
namespace {

// Interval the pin asks its stream to notify at.
constexpr ULONG kNotificationMs = 10;

// Stores the result in the IRP, completes it and hands the same status back, so a dispatch path
// can end with `return CompleteKsIrp(...)`. The IRP no longer belongs to the driver after this
// call and must not be touched again.
NTSTATUS CompleteKsIrp(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// The list and the index change under one hold of the machine mutex, so a lookup never finds an
// object in one and not in the other.
void Register(KsObject* object) {
  MachineState& state = State();
  std::lock_guard<plat::MachineMutex> guard(state.mutex);
  state.ksObjects.push_back(object);
  state.ksIndex.Insert(object);
}

void Unregister(KsObject* object) {
  MachineState& state = State();
  std::lock_guard<plat::MachineMutex> guard(state.mutex);
  auto& list = state.ksObjects;
  list.erase(std::remove(list.begin(), list.end(), object), list.end());
  state.ksIndex.Erase(object);
}

// Pins and the outers of their streams, for stdunk's handshake.
std::mutex g_outersMutex;
// Borrowed pointers: the KsPin constructor adds its pair and the destructor takes it out, so an
// entry lives exactly as long as its pin.
std::vector<std::pair<PUNKNOWN, KsPin*>> g_outers;

// FileName.Length counts bytes, not characters, and no terminator is relied on: a Length of 12
// gives 6 characters. A null buffer gives an empty name.
std::u16string FileName(PFILE_OBJECT file) {
  if (!file->FileName.Buffer) return {};
  return std::u16string(file->FileName.Buffer, file->FileName.Length / sizeof(WCHAR));
}

// Opens a filter by subdevice name, compared without case and with one leading backslash dropped.
// Each outcome, good or bad, completes the IRP here.
NTSTATUS CreateFilter(DeviceRecord* device, PIRP irp, PFILE_OBJECT file) {
  std::u16string name = FileName(file);
  if (!name.empty() && name[0] == u'\\') name.erase(0, 1);
  if (name.empty()) return CompleteKsIrp(irp, STATUS_OBJECT_NAME_INVALID);
  PortCore* port = nullptr;
  {
    std::lock_guard<plat::MachineMutex> guard(State().mutex);
    for (const Subdevice& subdevice : device->subdevices) {
      if (plat::EqualNoCase(subdevice.name, name)) {
        port = subdevice.port;
        // From here on the filter carries the registered spelling, not the one the caller typed.
        name = subdevice.name;
        break;
      }
    }
    // Referenced before the mutex is dropped, so the port cannot go away between the lookup and
    // its use. The refusal below gives the reference back; after a successful create,
    // KsFilter::Shutdown does.
    if (port) port->AddRefCore();
  }
  if (!port) return CompleteKsIrp(irp, STATUS_OBJECT_NAME_NOT_FOUND);
  if (!DescriptorUsable(port->Descriptor())) {
    port->ReleaseCore();
    DbgPrint("PortCls: the filter descriptor of a subdevice is unusable (missing array, or pin/node size too small)\n");
    return CompleteKsIrp(irp, STATUS_INVALID_DEVICE_STATE);
  }
  auto* filter = new KsFilter(port, device, name);
  // One zeroed counter per pin of the descriptor. CreatePin indexes this array by pin id, so it
  // has to be sized before the filter can be found.
  if (const PCFILTER_DESCRIPTOR* descriptor = port->Descriptor()) filter->instances().assign(descriptor->PinCount, 0);
  Register(filter);
  file->FsContext = filter;
  return CompleteKsIrp(irp, STATUS_SUCCESS);
}

// Checks the request from the outside in: name prefix, sizes, pin id, direction, data ranges,
// instance limits. Only then is a pin built, so the refusals up to that point have nothing to
// undo. The caller holds a reference on `filter` throughout.
NTSTATUS CreatePin(DeviceRecord* device, PIRP irp, PFILE_OBJECT file, KsFilter* filter) {
  // The name is the pin's object name followed by KSPIN_CONNECT and the
  // data format, all as the creator laid them out.
  const auto* bytes = reinterpret_cast<const UCHAR*>(file->FileName.Buffer);
  ULONG length = file->FileName.Length;
  if (length >= sizeof(WCHAR) && file->FileName.Buffer[0] == u'\\') {
    bytes += sizeof(WCHAR);
    length -= sizeof(WCHAR);
  }
  // The literal's length without its terminator, in bytes, since the name goes straight on with
  // binary data.
  const ULONG prefix = (sizeof(KSSTRING_Pin) / sizeof(char16_t) - 1) * sizeof(WCHAR);
  if (length < prefix || std::memcmp(bytes, KSSTRING_Pin, prefix) != 0) {
    return CompleteKsIrp(irp, STATUS_OBJECT_NAME_NOT_FOUND);
  }
  bytes += prefix;
  length -= prefix;
  if (length < sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT)) return CompleteKsIrp(irp, STATUS_INVALID_PARAMETER);
  // Copied out rather than read in place: the structures follow a string of 16-bit characters, so
  // nothing guarantees their alignment.
  KSPIN_CONNECT connect;
  std::memcpy(&connect, bytes, sizeof connect);
  KSDATAFORMAT header;
  std::memcpy(&header, bytes + sizeof connect, sizeof header);
  // FormatSize comes from the caller and later decides how much is copied, so it must cover at
  // least the fixed header and end within the name.
  if (header.FormatSize < sizeof(KSDATAFORMAT) || header.FormatSize > length - sizeof(KSPIN_CONNECT)) {
    return CompleteKsIrp(irp, STATUS_INVALID_PARAMETER);
  }
  const PCFILTER_DESCRIPTOR* descriptor = filter->Descriptor();
  if (!descriptor || device->gone) return CompleteKsIrp(irp, STATUS_DEVICE_NOT_CONNECTED);
  if (connect.PinId >= descriptor->PinCount) return CompleteKsIrp(irp, STATUS_INVALID_PARAMETER);
  const PCPIN_DESCRIPTOR* pin = filter->PinDescriptor(connect.PinId);
  const KSPIN_DESCRIPTOR& ks = pin->KsPinDescriptor;
  const bool instantiable =
      ks.Communication == KSPIN_COMMUNICATION_SINK || ks.Communication == KSPIN_COMMUNICATION_BOTH;
  if (filter->port()->Kind() != PortKind::WaveCyclic || !instantiable) {
    return CompleteKsIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
  bool matches = false;
  // The first range that agrees is enough. Wildcards count on the pin's side alone here, so a
  // GUID_NULL in the requested format matches only a range that has GUID_NULL there too.
  for (ULONG i = 0; i < ks.DataRangesCount && !matches; ++i) {
    if (ks.DataRanges && ks.DataRanges[i]) matches = RangeMatches(*ks.DataRanges[i], header, false);
  }
  if (!matches) return CompleteKsIrp(irp, STATUS_NO_MATCH);

  // Held in 64-bit words to give the format 8-byte alignment, with the size rounded up: 82 bytes
  // take (82 + 7) / 8 = 11 words, or 88 bytes.
  std::vector<uint64_t> formatCopy((header.FormatSize + 7) / 8);
  std::memcpy(formatCopy.data(), bytes + sizeof connect, header.FormatSize);
  const bool capture = ks.DataFlow == KSPIN_DATAFLOW_OUT;
  {
    MachineState& state = State();
    std::lock_guard<plat::MachineMutex> guard(state.mutex);
    ULONG& global = state.globalPins[{filter->port(), connect.PinId}];
    ULONG& local = filter->instances()[connect.PinId];
    // Two limits apply: pins of this id on this filter handle, and pins of this id on the port
    // across its filters. Reaching either one refuses the create.
    if (local >= pin->MaxFilterInstanceCount || global >= pin->MaxGlobalInstanceCount) {
      return CompleteKsIrp(irp, STATUS_DEVICE_BUSY);
    }
    // Counted now so that two creates cannot both pass the check.
    ++local;
    ++global;
  }
  // The new pin takes over the two counts just made; its Shutdown gives them back.
  auto* object = new KsPin(filter, connect.PinId, capture, reinterpret_cast<const KSDATAFORMAT*>(formatCopy.data()));
  NTSTATUS status = object->Open();
  if (!NT_SUCCESS(status)) {
    // Shutdown undoes whatever Open got hold of and returns the instance counts; dropping the
    // reference then ends the pin. It was never registered, so there is no list entry to remove.
    object->Shutdown(STATUS_CANCELLED);
    object->ReleaseObject();
    return CompleteKsIrp(irp, status);
  }
  // Registered only once it is open, so that OpenPins and KsDeviceGone do not meet a pin still
  // being built.
  Register(object);
  file->FsContext = object;
  return CompleteKsIrp(irp, STATUS_SUCCESS);
}

}  // namespace

// --- KsObject, KsFilter ---------------------------------------------------------------------------

const PCPIN_DESCRIPTOR* KsObject::PinDescriptor(ULONG pinId) const {
  // Steps through the array by the descriptor's own PinSize, since a miniport may append fields to
  // each entry: with a PinSize of 160, pin 2 lies 320 bytes in. Indexing Pins as a plain array
  // would land inside the wrong entry.
  const PCFILTER_DESCRIPTOR* descriptor = Descriptor();
  if (!descriptor || pinId >= descriptor->PinCount) return nullptr;
  return reinterpret_cast<const PCPIN_DESCRIPTOR*>(reinterpret_cast<const UCHAR*>(descriptor->Pins) +
                                                   static_cast<size_t>(pinId) * descriptor->PinSize);
}

KsFilter::~KsFilter() = default;

// Runs at the handle's close and also when the device goes, in either case possibly a second time;
// the flag keeps the port from being released twice.
void KsFilter::Shutdown(NTSTATUS) {
  if (shut_) return;
  shut_ = true;
  port_->ReleaseCore();
}

// --- KsPin -----------------------------------------------------------------------------------------

KsPin::KsPin(KsFilter* filter, ULONG pinId, bool capture, const KSDATAFORMAT* format)
    : KsObject(Kind::Pin, filter->port(), filter->device()),
      filter_(filter),
      pinId_(pinId),
      capture_(capture),
      outer_(this) {
  // The pin keeps its filter and port alive by itself; both references are dropped at the end of
  // Shutdown, not in the destructor.
  filter_->AddRefObject();
  port_->AddRefCore();
  // Notes that CreatePin has already raised the instance counts, so that Shutdown lowers them even
  // when Open fails.
  counted_ = true;
  const size_t words = (format->FormatSize + 7) / 8;
  format_ = std::make_unique<uint64_t[]>(words);
  std::memcpy(format_.get(), format, format->FormatSize);
  KeInitializeSpinLock(&lock_);
  KeInitializeMutex(&control_, 0);
  std::lock_guard<std::mutex> guard(g_outersMutex);
  // Must be in place before Open calls NewStream, because the stream announces itself through
  // NoteAggregatedInner while it is being made, and the pin is looked up here by its outer.
  g_outers.emplace_back(&outer_, this);
}

// Frees records without completing their IRPs; handing queued requests back is the work of
// Shutdown, which comes first.
KsPin::~KsPin() {
  {
    std::lock_guard<std::mutex> guard(g_outersMutex);
    g_outers.erase(std::remove_if(g_outers.begin(), g_outers.end(), [this](auto& e) { return e.second == this; }),
                   g_outers.end());
  }
  // The exchange moves on to the next record before the current one is deleted, so `link` is not
  // read from freed memory.
  for (StreamIrp* request = queue_.head; request;) delete std::exchange(request, request->link);
  for (StreamIrp* request = spares_; request;) delete std::exchange(request, request->link);
}

// Inline in the stream request's path.
[[gnu::always_inline]] inline KsPin::StreamIrp* KsPin::TakeRecord() {
  {
    // A recycled record keeps the capacity of its buffer array, so a steady stream soon stops
    // allocating.
    std::lock_guard<plat::MachineMutex> guard(sparesMutex_);
    if (StreamIrp* request = spares_) {
      spares_ = request->link;
      return request;
    }
  }
  // Reached after the guard's scope has ended, so the allocation does not hold up others waiting
  // for the spare list.
  return new StreamIrp;
}

// Resets what StreamIo does not overwrite. The record must already be off every list, as its
// `link` is reused to chain the spares.
void KsPin::GiveRecord(StreamIrp* request) {
  request->buffers.clear();
  request->next = 0;
  std::lock_guard<plat::MachineMutex> guard(sparesMutex_);
  request->link = spares_;
  spares_ = request;
}

// Has the miniport build the stream with this pin's outer as its controlling unknown, then joins
// the service group and sets the notification interval. On failure the caller must still run
// Shutdown.
NTSTATUS KsPin::Open() {
  auto* miniport = static_cast<PMINIPORTWAVECYCLIC>(port_->Miniport());
  if (!miniport) return STATUS_DEVICE_NOT_CONNECTED;
  PMINIPORTWAVECYCLICSTREAM stream = nullptr;
  PDMACHANNEL dma = nullptr;
  PSERVICEGROUP group = nullptr;
  NTSTATUS status = miniport->NewStream(&stream, &outer_, NonPagedPool, pinId_, capture_,
                                        reinterpret_cast<PKSDATAFORMAT>(format_.get()), &dma, &group);
  // A miniport that reports success without a stream or a DMA channel has given nothing to play
  // from, so it counts as a failure.
  if (NT_SUCCESS(status) && (!stream || !dma)) status = STATUS_UNSUCCESSFUL;
  // NewStream should have led to SetInner through NoteAggregatedInner; an inner that is still null
  // means the stream ignored the outer it was given.
  if (NT_SUCCESS(status) && outer_.inner_.load() == nullptr) {
    Machine::Require().Fail("NewStream", "the stream was not built with the pin as its outer unknown");
  }
  // Stored even when the call failed, so that Shutdown releases whatever the miniport did hand
  // out.
  stream_ = stream;
  dma_ = dma;
  group_ = group;
  if (!NT_SUCCESS(status)) return status;
  // Membership is what brings the group's notifications to RequestService. A stream may come
  // without a group, and then nothing is joined.
  if (group_) group_->AddMember(this);
  ULONG framing = 0;
  stream_->SetNotificationFreq(kNotificationMs, &framing);
  return STATUS_SUCCESS;
}

NTSTATUS KsPin::QueryInterface(REFIID iid, PVOID* object) {
  if (iid == IID_IUnknown || iid == IID_IServiceSink) {
    AddRefObject();
    *object = static_cast<IServiceSink*>(this);
    return STATUS_SUCCESS;
  }
  *object = nullptr;
  return STATUS_INVALID_PARAMETER;
}

// Holds the control mutex for the whole walk, so state changes and format changes take turns. It
// waits without a timeout, so it must be called below DISPATCH_LEVEL.
NTSTATUS KsPin::SetState(KSSTATE target) {
  if (target < KSSTATE_STOP || target > KSSTATE_RUN) return STATUS_INVALID_PARAMETER;
  KeWaitForSingleObject(&control_, Executive, KernelMode, FALSE, nullptr);
  const NTSTATUS status = StepState(target);
  KeReleaseMutex(&control_, FALSE);
  return status;
}

// Copies under the control mutex because ChangeDataFormat replaces the storage behind `format_`.
std::vector<uint8_t> KsPin::DataFormat() {
  KeWaitForSingleObject(&control_, Executive, KernelMode, FALSE, nullptr);
  const auto* bytes = reinterpret_cast<const uint8_t*>(format_.get());
  std::vector<uint8_t> copy(bytes, bytes + reinterpret_cast<const KSDATAFORMAT*>(bytes)->FormatSize);
  KeReleaseMutex(&control_, FALSE);
  return copy;
}

// The stream decides: `format_` is replaced only when it accepts, so DataFormat goes on reporting
// the format in force. The caller must have checked that `size` covers the FormatSize inside,
// since DataFormat later copies that many bytes.
NTSTATUS KsPin::ChangeDataFormat(const void* format, ULONG size) {
  auto copy = std::make_unique<uint64_t[]>((size + 7) / 8);
  std::memcpy(copy.get(), format, size);
  KeWaitForSingleObject(&control_, Executive, KernelMode, FALSE, nullptr);
  NTSTATUS status = stream_ ? stream_->SetFormat(reinterpret_cast<PKSDATAFORMAT>(copy.get()))
                            : STATUS_DEVICE_NOT_CONNECTED;
  if (NT_SUCCESS(status)) format_ = std::move(copy);
  KeReleaseMutex(&control_, FALSE);
  return status;
}

// Moves one state at a time, as streams expect: from STOP to RUN it passes ACQUIRE and PAUSE, and
// the same way back. If the stream refuses a step, the pin stays in the last state reached. Called
// with the control mutex held.
NTSTATUS KsPin::StepState(KSSTATE target) {
  while (state_ != target) {
    const KSSTATE next = static_cast<KSSTATE>(state_ < target ? state_ + 1 : state_ - 1);
    if (next == KSSTATE_RUN && !capture_ && State().renderCopyPolicy == RenderCopyPolicy::PrefillBeforeRun) {
      PrefillRender();
    }
    // Called before the spin lock is taken, since the miniport's state change may do work that is
    // not allowed at DISPATCH_LEVEL.
    NTSTATUS status = stream_ ? stream_->SetState(next) : STATUS_DEVICE_NOT_CONNECTED;
    if (!NT_SUCCESS(status)) return status;
    IrpList cancelled;
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    state_ = next;
    if (next == KSSTATE_STOP) {
      // A stopped stream starts again at offset 0; what was queued is returned.
      cursor_ = 0;
      cancelled = queue_.TakeAll();
    }
    KeReleaseSpinLock(&lock_, irql);
    // Completion runs code of other drivers, so it waits until the lock is dropped. On steps other
    // than the one to STOP the list is empty.
    CompleteAll(cancelled, STATUS_CANCELLED);
  }
  return STATUS_SUCCESS;
}

// Turns the caller's array of stream headers into one queued record. STATUS_PENDING means the
// queue now owns the IRP; with any other status it is untouched and the caller completes it.
NTSTATUS KsPin::StreamIo(PIRP irp, bool write) {
  // Writes belong to render pins and reads to capture pins; the two flags being equal is exactly
  // the wrong pairing.
  if (write == capture_) return STATUS_INVALID_DEVICE_REQUEST;
  if (state_ == KSSTATE_STOP) return STATUS_INVALID_DEVICE_STATE;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const ULONG length = stack->Parameters.DeviceIoControl.OutputBufferLength;
  auto* headers = static_cast<PUCHAR>(irp->UserBuffer);
  // Together with the loop below this ensures that a queued request has at least one buffer, which
  // the service pass relies on when it indexes the queue's head.
  if (!headers || length < sizeof(KSSTREAM_HEADER)) return STATUS_INVALID_BUFFER_SIZE;
  StreamIrp* request = TakeRecord();
  request->irp = irp;
  request->userHeaders = reinterpret_cast<PKSSTREAM_HEADER>(headers);
  request->information = length;
  // Walks by each header's own Size, which may exceed the structure. With 56-byte headers a length
  // of 112 gives buffers at offsets 0 and 56, while 120 leaves 8 bytes over and the whole request
  // is refused.
  for (ULONG offset = 0; offset < length;) {
    NTSTATUS refused = STATUS_INVALID_BUFFER_SIZE;
    KSSTREAM_HEADER header;
    if (length - offset >= sizeof header) {
      std::memcpy(&header, headers + offset, sizeof header);
      if (header.Size >= sizeof header && header.Size <= length - offset) {
        // A write carries DataUsed bytes, a read may fill up to FrameExtent. A null data pointer
        // is accepted only when there is nothing to move.
        const ULONG bytes = write ? header.DataUsed : header.FrameExtent;
        if ((!write || header.DataUsed <= header.FrameExtent) && (!bytes || header.Data)) {
          request->buffers.push_back({static_cast<PUCHAR>(header.Data), bytes, 0, offset});
          offset += header.Size;
          continue;
        }
        refused = STATUS_INVALID_PARAMETER;
      }
    }
    GiveRecord(request);
    return refused;
  }
  // Done once every header has passed, so a refused read leaves the caller's headers as they were.
  if (!write) {
    for (const Buffer& buffer : request->buffers) {
      reinterpret_cast<PKSSTREAM_HEADER>(headers + buffer.headerOffset)->DataUsed = 0;
    }
  }
  // Marked before it is queued: as soon as the lock is released, a service pass may complete the
  // IRP on another processor.
  IoMarkIrpPending(irp);
  KIRQL irql;
  KeAcquireSpinLock(&lock_, &irql);
  queue_.push_back(request);
  KeReleaseSpinLock(&lock_, irql);
  return STATUS_PENDING;
}

// A capture request reports what each buffer really received, also when it is cancelled half full.
// Information is the size of the header array on success and 0 otherwise.
void KsPin::Complete(StreamIrp& request, NTSTATUS status) {
  if (capture_) {
    auto* headers = reinterpret_cast<PUCHAR>(request.userHeaders);
    for (const Buffer& buffer : request.buffers) {
      reinterpret_cast<PKSSTREAM_HEADER>(headers + buffer.headerOffset)->DataUsed = buffer.done;
    }
  }
  CompleteKsIrp(request.irp, status, NT_SUCCESS(status) ? request.information : 0);
}

// Must be called without the pin's spin lock. The link is read first because GiveRecord reuses it
// for the spare list.
void KsPin::CompleteAll(IrpList requests, NTSTATUS status) {
  for (StreamIrp* request = requests.head; request;) {
    StreamIrp* next = request->link;
    Complete(*request, status);
    GiveRecord(request);
    request = next;
  }
}

// The pass under the lock: what it finished is left in `done`.
[[gnu::always_inline]] inline void KsPin::ServicePass(IrpList& done) {
  // Shutdown clears these pointers under the same lock, so a late notification finds them null and
  // does nothing.
  if (stream_ && dma_ && state_ == KSSTATE_RUN) {
    const ULONG size = dma_->BufferSize();
    auto* base = static_cast<PUCHAR>(dma_->SystemAddress());
    if (size && base) {
      ULONG position = 0;
      stream_->GetPosition(&position);
      // A position outside the buffer is counted as a fault and wrapped so the copy stays in
      // range: 4100 in a buffer of 4096 becomes 4.
      if (position >= size) [[unlikely]] {
        ++stats_.positionFaults;
        position %= size;
      }
      if (cursor_ >= size) [[unlikely]] cursor_ %= size;  // the buffer shrank since the last pass
      ++stats_.services;
      if (capture_) {
        ServiceCapture(base, size, position, done);
      } else {
        ServiceRender(base, size, position, done);
      }
    }
  }
}

// The notification entry point: moves data under the lock, collects the finished requests, and
// completes them after the lock is gone.
void KsPin::RequestService() {
  IrpList done;
  // The pass runs in its group's DPC, at DISPATCH_LEVEL, where the DPC-level
  // lock calls do what the ordinary ones do; anywhere else it takes the
  // ordinary ones.
  if (plat::TryAcquireSpinLockAtDpc(&lock_)) [[likely]] {
    ServicePass(done);
    // If the DPC-level release declines, the ordinary one is told to go back to DISPATCH_LEVEL,
    // the level the lock was taken at.
    if (!plat::TryReleaseSpinLockAtDpc(&lock_)) [[unlikely]] KeReleaseSpinLock(&lock_, DISPATCH_LEVEL);
  } else {
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    ServicePass(done);
    KeReleaseSpinLock(&lock_, irql);
  }
  if (done.empty()) return;
  CompleteAll(done, STATUS_SUCCESS);
}

// Inline in the service pass, which runs every period.
[[gnu::always_inline]] inline void KsPin::FillRender(PUCHAR base, ULONG size, ULONG free, IrpList& done) {
  // Fills `free` bytes from the cursor on, in pieces that stop at the ring's end or the
  // application buffer's end. With size 4096, cursor 3584 and free 1024, the first piece is at
  // most 512; the cursor wraps to 0 and the other 512 follow. Called with the lock held.
  while (free > 0) {
    const ULONG contiguous = std::min(free, size - cursor_);
    ULONG piece = contiguous;
    if (!queue_.empty()) {
      StreamIrp& request = *queue_.head;
      Buffer& buffer = request.buffers[request.next];
      // May be 0 for an empty buffer. The loop still gets on, because such a buffer counts as
      // finished at once and the next one is taken.
      piece = std::min(contiguous, buffer.length - buffer.done);
      if (piece) dma_->CopyTo(base + cursor_, buffer.data + buffer.done, piece);
      buffer.done += piece;
      stats_.bytesCopied += piece;
      if (buffer.done == buffer.length) {
        // Only the last buffer finishes a request. It moves to `done` instead of being completed,
        // since the lock is held.
        if (++request.next == request.buffers.size()) {
          queue_.pop_front();
          done.push_back(&request);
        }
      }
    } else {
      // Silence is written only while nothing is queued, so old samples are not heard again when
      // the application falls behind.
      stream_->Silence(base + cursor_, piece);
      stats_.silenceBytes += piece;
    }
    // The piece ends at the buffer's end at the latest.
    cursor_ += piece;
    if (cursor_ == size) cursor_ = 0;
    free -= piece;
  }
}

// The region from the port's write cursor up to the play position has been
// played and is filled again, with queued application data or silence.
[[gnu::always_inline]] inline void KsPin::ServiceRender(PUCHAR base, ULONG size, ULONG position, IrpList& done) {
  // Distance from cursor to play position around the ring: position 512, cursor 3584 and size 4096
  // give 512 + 4096 - 3584 = 1024. Equal values mean nothing to fill, so a full lap between two
  // passes looks like no movement.
  FillRender(base, size, position >= cursor_ ? position - cursor_ : position + size - cursor_, done);
}

// Fills the whole ring before the stream starts to run, so the first samples played are the
// application's, or silence. Going once round leaves the cursor where it began.
void KsPin::PrefillRender() {
  IrpList done;
  KIRQL irql;
  KeAcquireSpinLock(&lock_, &irql);
  if (stream_ && dma_) {
    const ULONG size = dma_->BufferSize();
    auto* base = static_cast<PUCHAR>(dma_->SystemAddress());
    if (size && base) {
      if (cursor_ >= size) cursor_ %= size;
      FillRender(base, size, size, done);
    }
  }
  KeReleaseSpinLock(&lock_, irql);
  CompleteAll(done, STATUS_SUCCESS);
}

// The region from the port's read cursor up to the record position holds new
// data; it goes into the waiting read buffers or, with none, is dropped.
void KsPin::ServiceCapture(PUCHAR base, ULONG size, ULONG position, IrpList& done) {
  // Wrapped distance from the read cursor to the record position: position 256, cursor 3840 and
  // size 4096 give 512. Both values are below `size` by now, so the result is too.
  ULONG ready = (position + size - cursor_) % size;
  while (ready > 0) {
    const ULONG contiguous = std::min(ready, size - cursor_);
    ULONG piece = contiguous;
    if (!queue_.empty()) {
      StreamIrp& request = *queue_.head;
      Buffer& buffer = request.buffers[request.next];
      piece = std::min(contiguous, buffer.length - buffer.done);
      if (piece) dma_->CopyFrom(buffer.data + buffer.done, base + cursor_, piece);
      buffer.done += piece;
      stats_.bytesCopied += piece;
      if (buffer.done == buffer.length) {
        if (++request.next == request.buffers.size()) {
          queue_.pop_front();
          done.push_back(&request);
        }
      }
    } else {
      // The cursor moves on even without a reader, so a later read starts with fresh data and not
      // with a backlog.
      stats_.droppedBytes += piece;
    }
    cursor_ = (cursor_ + piece) % size;
    ready -= piece;
  }
}

// Returns the queued requests when the last handle goes, because they hold the file open. The
// stream itself and its state are left for Shutdown.
void KsPin::Cleanup() {
  KIRQL irql;
  KeAcquireSpinLock(&lock_, &irql);
  IrpList cancelled = queue_.TakeAll();
  KeReleaseSpinLock(&lock_, irql);
  CompleteAll(cancelled, STATUS_CANCELLED);
}

// Runs for a failed create, a close and a device removal; the flag makes a later call do nothing.
// `pendingStatus` tells waiting callers which of these it was.
void KsPin::Shutdown(NTSTATUS pendingStatus) {
  if (shut_) return;
  shut_ = true;
  // What is queued goes back with the reason first; then the stream stops.
  KIRQL irql;
  KeAcquireSpinLock(&lock_, &irql);
  IrpList cancelled = queue_.TakeAll();
  KeReleaseSpinLock(&lock_, irql);
  CompleteAll(cancelled, pendingStatus);
  // Goes through SetState while `stream_` is still set, so the miniport sees each step down to
  // STOP before its stream is released.
  if (stream_) SetState(KSSTATE_STOP);
  PMINIPORTWAVECYCLICSTREAM stream;
  PDMACHANNEL dma;
  PSERVICEGROUP group;
  // Detached under the lock and released outside it: a service pass either ends before this or
  // finds null pointers, and the miniport's release code does not run at raised IRQL.
  KeAcquireSpinLock(&lock_, &irql);
  stream = stream_;
  dma = dma_;
  group = group_;
  stream_ = nullptr;
  dma_ = nullptr;
  group_ = nullptr;
  KeReleaseSpinLock(&lock_, irql);
  if (group) {
    // Leaves the group before dropping the reference to it, so the group keeps no pointer to a pin
    // that is going away.
    group->RemoveMember(this);
    group->Release();
  }
  if (dma) dma->Release();
  if (stream) stream->Release();
  if (counted_) {
    MachineState& state = State();
    std::lock_guard<plat::MachineMutex> guard(state.mutex);
    // Uses the same key and index as CreatePin, which makes the place free for the next create.
    --state.globalPins[{port_, pinId_}];
    if (pinId_ < filter_->instances().size()) --filter_->instances()[pinId_];
    counted_ = false;
  }
  port_->ReleaseCore();
  // Comes after the counts, because the instance array just updated belongs to the filter.
  filter_->ReleaseObject();
}

// Takes the lock so that the counters come from one moment and not from the middle of a pass.
PinStatistics KsPin::statistics() const {
  auto* self = const_cast<KsPin*>(this);
  KIRQL irql;
  KeAcquireSpinLock(&self->lock_, &irql);
  PinStatistics copy = stats_;
  KeReleaseSpinLock(&self->lock_, irql);
  return copy;
}

// Makes the stream the target of the outer's reference calls. The exchange from null lets only the
// first inner in; a second is ignored.
void KsPin::SetInner(PUNKNOWN inner) {
  PUNKNOWN expected = nullptr;
  if (!outer_.inner_.compare_exchange_strong(expected, inner)) return;
  // Whatever was counted on the outer before belongs to the stream.
  for (long n = outer_.early_.exchange(0); n > 0; --n) inner->AddRef();
  // The outer is a member of the pin, so the pin has to outlive the stream that points at it.
  // InnerGone gives this reference back.
  AddRefObject();
}

// Acts only for the inner currently set, so a stranger or a repeated call cannot drop the
// reference twice. The pin may be deleted by this release.
void KsPin::InnerGone(PUNKNOWN inner) {
  PUNKNOWN expected = inner;
  if (outer_.inner_.compare_exchange_strong(expected, nullptr)) ReleaseObject();
}

NTSTATUS KsPin::Outer::QueryInterface(REFIID iid, PVOID* object) {
  PUNKNOWN inner = inner_.load();
  if (!inner) {
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
  }
  return inner->QueryInterface(iid, object);
}

// The count that matters is the inner object's own. Until that is known, during NewStream,
// references gather in `early_` and SetInner passes them on.
ULONG KsPin::Outer::AddRef() {
  if (PUNKNOWN inner = inner_.load()) return inner->AddRef();
  return static_cast<ULONG>(++early_);
}

ULONG KsPin::Outer::Release() {
  if (PUNKNOWN inner = inner_.load()) return inner->Release();
  return static_cast<ULONG>(--early_);
}

// Compares addresses without calling into `sink`. The pin comes back without a reference, so the
// caller must have another reason to know it stays alive.
KsPin* PinOfSink(PSERVICESINK sink) {
  std::lock_guard<std::mutex> guard(g_outersMutex);
  for (auto& entry : g_outers) {
    if (static_cast<PSERVICESINK>(entry.second) == sink) return entry.second;
  }
  return nullptr;
}

void NoteAggregatedInner(PUNKNOWN outer, PUNKNOWN inner) {
  KsPin* pin = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_outersMutex);
    for (auto& [candidate, owner] : g_outers) {
      if (candidate == outer) pin = owner;
    }
  }
  // Called after the mutex is dropped, since SetInner calls into the stream. An outer that belongs
  // to no pin is ignored.
  if (pin) pin->SetInner(inner);
}

void NoteAggregatedInnerGone(PUNKNOWN outer, PUNKNOWN inner) {
  KsPin* pin = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_outersMutex);
    for (auto& [candidate, owner] : g_outers) {
      if (candidate == outer) pin = owner;
    }
  }
  // Has to be outside the mutex: InnerGone may drop the last reference, and the pin's destructor
  // locks the same non-recursive mutex.
  if (pin) pin->InnerGone(inner);
}

// --- Dispatch ---------------------------------------------------------------------------------------

KsObject* ReferenceObjectOf(PFILE_OBJECT file) {
  bool gone;
  return ReferenceObjectOf(file, &gone);
}

// On success the caller owns one reference and must release it. Without a file or context it
// returns early and leaves `*gone` unwritten, so callers that read it set it beforehand.
KsObject* ReferenceObjectOf(PFILE_OBJECT file, bool* gone) {
  if (!file || !file->FsContext) return nullptr;
  MachineState& state = State();
  std::lock_guard<plat::MachineMutex> guard(state.mutex);
  return ReferenceObjectLocked(state, file, gone);
}


bool KsOwnsFile(PFILE_OBJECT file) {
  KsObject* object = ReferenceObjectOf(file);
  if (object) object->ReleaseObject();
  // The pointer is only compared with null here; the reference behind it is already given back.
  return object != nullptr;
}

// Compares major format, subformat and specifier; sizes and rates are not looked at. GUID_NULL in
// `range` agrees with anything, while GUID_NULL in `format` does so only with `clientWildcards`.
bool RangeMatches(const KSDATARANGE& range, const KSDATARANGE& format, bool clientWildcards) {
  auto agree = [clientWildcards](const GUID& mine, const GUID& theirs) {
    return mine == theirs || mine == GUID_NULL || (clientWildcards && theirs == GUID_NULL);
  };
  return agree(range.MajorFormat, format.MajorFormat) && agree(range.SubFormat, format.SubFormat) &&
         agree(range.Specifier, format.Specifier);
}

namespace {

// A device control on the object its file names (referenced, or null when
// it names none); the reference is dropped here.
[[gnu::always_inline]] inline NTSTATUS ServeDeviceControl(KsObject* object, bool gone, PIRP irp) {
  if (!object) return CompleteKsIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
  const ULONG code = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
  NTSTATUS status;
  if (gone) {
    status = CompleteKsIrp(irp, STATUS_DEVICE_NOT_CONNECTED);
  } else if (code == IOCTL_KS_PROPERTY) {
    status = KsHandleProperty(object, irp);
    // Completed directly, because CompleteKsIrp would overwrite the Information field with 0.
    IoCompleteRequest(irp, IO_NO_INCREMENT);
  } else if ((code == IOCTL_KS_WRITE_STREAM || code == IOCTL_KS_READ_STREAM) && object->kind() == KsObject::Kind::Pin) {
    status = static_cast<KsPin*>(object)->StreamIo(irp, code == IOCTL_KS_WRITE_STREAM);
    // With STATUS_PENDING the IRP may already have been completed by a service pass, so it is not
    // touched here.
    if (status != STATUS_PENDING) CompleteKsIrp(irp, status);
  } else {
    status = CompleteKsIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
  object->ReleaseObject();
  return status;
}

}  // namespace

// Routes a file's life: create, device controls, cleanup when the last handle goes, and close when
// the last reference to the file goes.
NTSTATUS KsDispatch(PDEVICE_OBJECT deviceObject, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  PFILE_OBJECT file = stack->FileObject;
  switch (stack->MajorFunction) {
    case IRP_MJ_CREATE: {
      DeviceRecord* device = RecordOf(deviceObject);
      if (!device || !file) return CompleteKsIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
      if (device->gone) return CompleteKsIrp(irp, STATUS_DEVICE_NOT_CONNECTED);
      // A file opened on its own is a filter; one opened relative to another file is a pin on that
      // filter.
      if (!file->RelatedFileObject) return CreateFilter(device, irp, file);
      KsObject* parent = ReferenceObjectOf(file->RelatedFileObject);
      if (!parent || parent->kind() != KsObject::Kind::Filter || parent->Gone()) {
        if (parent) parent->ReleaseObject();
        // `parent` serves only as a yes or no here, after its reference is gone: a parent of the
        // wrong kind or already removed gives one status, no parent the other.
        return CompleteKsIrp(irp, parent ? STATUS_INVALID_DEVICE_REQUEST : STATUS_INVALID_PARAMETER);
      }
      NTSTATUS status = CreatePin(device, irp, file, static_cast<KsFilter*>(parent));
      // The lookup's reference covered the create; a pin that was made holds one of its own on the
      // filter.
      parent->ReleaseObject();
      return status;
    }
    case IRP_MJ_CLEANUP: {
      if (KsObject* object = ReferenceObjectOf(file)) {
        object->Cleanup();
        object->ReleaseObject();
      }
      return CompleteKsIrp(irp, STATUS_SUCCESS);
    }
    case IRP_MJ_CLOSE: {
      KsObject* object = ReferenceObjectOf(file);
      if (object) {
        // Taken off the list before Shutdown, so OpenPins and KsDeviceGone no longer pick up an
        // object that is being taken down.
        Unregister(object);
        file->FsContext = nullptr;
        object->Shutdown(STATUS_CANCELLED);
        object->ReleaseObject();  // the file's
        object->ReleaseObject();  // ours
      }
      return CompleteKsIrp(irp, STATUS_SUCCESS);
    }
    case IRP_MJ_DEVICE_CONTROL: {
      bool gone = false;
      KsObject* object = ReferenceObjectOf(file, &gone);
      return ServeDeviceControl(object, gone, irp);
    }
    default:
      return CompleteKsIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
}

// Does the work of the IRP_MJ_DEVICE_CONTROL case above, but logs the request and looks up the
// object under a single hold of the mutex.
NTSTATUS KsDeviceControl(MachineState& state, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  KsObject* object;
  bool gone = false;
  {
    std::lock_guard<plat::MachineMutex> guard(state.mutex);
    state.LogDispatch(stack->MajorFunction, stack->MinorFunction);
    object = ReferenceObjectLocked(state, stack->FileObject, &gone);
  }
  return ServeDeviceControl(object, gone, irp);
}

// Marks and references the device's objects under the mutex, then shuts them down without it,
// because Shutdown takes that mutex itself and calls into the miniport.
void KsDeviceGone(DeviceRecord* device) {
  std::vector<KsObject*> objects;
  {
    MachineState& state = State();
    std::lock_guard<plat::MachineMutex> guard(state.mutex);
    device->gone = true;
    for (KsObject* object : state.ksObjects) {
      if (object->device() != device || object->Gone()) continue;
      object->MarkGone();
      object->AddRefObject();
      objects.push_back(object);
    }
  }
  // Pins first: they hold their filters.
  std::stable_partition(objects.begin(), objects.end(),
                        [](KsObject* o) { return o->kind() == KsObject::Kind::Pin; });
  for (KsObject* object : objects) {
    // The objects stay registered until their handles are closed; that close finds Shutdown
    // already done and just drops the references.
    object->Shutdown(STATUS_DEVICE_NOT_CONNECTED);
    object->ReleaseObject();
  }
}

void KsTeardown(MachineState& state, std::vector<std::string>& problems) {
  if (!state.ksObjects.empty()) {
    problems.push_back("portcls: " + std::to_string(state.ksObjects.size()) +
                       " filter or pin handle(s) never closed");
  }
}

// Read when a render pin steps to RUN, so a change does not affect a pin that is already running.
void SetRenderCopyPolicy(Machine& machine, RenderCopyPolicy policy) { StateOf(machine).renderCopyPolicy = policy; }

RenderCopyPolicy GetRenderCopyPolicy(Machine& machine) { return StateOf(machine).renderCopyPolicy; }

// Gathers referenced pins under the mutex and questions them after it is released, so the machine
// mutex is not held while a pin's spin lock is taken. Pins of a removed device are included until
// closed.
std::vector<PinInfo> OpenPins(Machine& machine) {
  MachineState& state = StateOf(machine);
  std::vector<KsPin*> pins;
  {
    std::lock_guard<plat::MachineMutex> guard(state.mutex);
    for (KsObject* object : state.ksObjects) {
      if (object->kind() != KsObject::Kind::Pin) continue;
      object->AddRefObject();
      pins.push_back(static_cast<KsPin*>(object));
    }
  }
  std::vector<PinInfo> result;
  for (KsPin* pin : pins) {
    PinInfo info;
    info.filter = plat::Utf16ToUtf8(pin->filter()->name());
    info.pinId = pin->pinId();
    info.state = pin->state();
    info.gone = pin->Gone();
    info.statistics = pin->statistics();
    result.push_back(info);
    pin->ReleaseObject();
  }
  return result;
}

// Counts filters and pins together, including those whose device is gone but whose handle is still
// open.
size_t LiveKsObjects(Machine& machine) {
  MachineState& state = StateOf(machine);
  std::lock_guard<plat::MachineMutex> guard(state.mutex);
  return state.ksObjects.size();
}

size_t LiveServiceGroups(Machine& machine) {
  return static_cast<size_t>(StateOf(machine).liveServiceGroups.load());
}

}  // namespace plat::portcls
