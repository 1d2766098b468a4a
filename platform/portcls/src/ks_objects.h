// The kernel-streaming objects behind an adapter's file objects: a filter
// opened on a registered subdevice, and the pins created on it. A wave-cyclic
// pin is the outer unknown of its miniport stream and copies the
// application's stream buffers into and out of the stream's cyclic buffer
// when its service group is serviced.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "portcls_state.h"
#include "recycledallocator.h"

namespace plat::portcls {

class KsFilter;

class KsObject {
 public:
  enum class Kind { Filter, Pin };
  KsObject(Kind kind, PortCore* port, DeviceRecord* device) : kind_(kind), port_(port), device_(device) {}
  virtual ~KsObject() = default;
  KsObject(const KsObject&) = delete;
  KsObject& operator=(const KsObject&) = delete;

  Kind kind() const { return kind_; }
  void AddRefObject() { ++refs_; }
  void ReleaseObject() {
    if (--refs_ == 0) delete this;
  }
  // Under the state mutex: the device is gone and the object answers no more.
  bool Gone() const { return gone_; }
  void MarkGone() { gone_ = true; }
  PortCore* port() const { return port_; }
  DeviceRecord* device() const { return device_; }
  // The filter's descriptor while the device is present, else null.
  const PCFILTER_DESCRIPTOR* Descriptor() const { return gone_ ? nullptr : port_->Descriptor(); }
  const PCPIN_DESCRIPTOR* PinDescriptor(ULONG pinId) const;

  // IRP_MJ_CLEANUP and IRP_MJ_CLOSE, and the device's removal.
  virtual void Cleanup() {}
  virtual void Shutdown(NTSTATUS pendingStatus) = 0;

 protected:
  const Kind kind_;
  std::atomic<long> refs_{1};
  PortCore* port_;  // counted until Shutdown of a filter
  DeviceRecord* device_;
  bool gone_ = false;
};

class KsFilter final : public KsObject {
 public:
  KsFilter(PortCore* port, DeviceRecord* device, std::u16string name)
      : KsObject(Kind::Filter, port, device), name_(std::move(name)) {}
  ~KsFilter() override;
  void Shutdown(NTSTATUS) override;

  const std::u16string& name() const { return name_; }
  // Instances of each pin type on this filter (under the state mutex).
  std::vector<ULONG>& instances() { return instances_; }

 private:
  std::u16string name_;
  std::vector<ULONG> instances_;
  bool shut_ = false;
};

class KsPin final : public KsObject, public IServiceSink {
 public:
  KsPin(KsFilter* filter, ULONG pinId, bool capture, const KSDATAFORMAT* format);
  ~KsPin() override;

  // Creates the miniport stream; on failure the pin is left for release.
  NTSTATUS Open();
  void Cleanup() override;
  void Shutdown(NTSTATUS pendingStatus) override;

  // --- IServiceSink (the service group's member)
  NTSTATUS QueryInterface(REFIID iid, PVOID* object) override;
  ULONG AddRef() override {
    AddRefObject();
    return 1;
  }
  ULONG Release() override {
    ReleaseObject();
    return 1;
  }
  void RequestService() override;

  ULONG pinId() const { return pinId_; }
  KsFilter* filter() const { return filter_; }
  PMINIPORTWAVECYCLICSTREAM stream() const { return stream_; }
  KSSTATE state() const { return state_; }
  // Steps the stream through every state between the current and `target`.
  NTSTATUS SetState(KSSTATE target);
  // KSPROPERTY_CONNECTION_DATAFORMAT: a copy of the pin's data format, and
  // a new one handed to the stream's SetFormat, whose answer is the answer;
  // only a format the stream took becomes the pin's. `format` is the
  // format's `size` bytes, its FormatSize checked by the caller.
  std::vector<uint8_t> DataFormat();
  NTSTATUS ChangeDataFormat(const void* format, ULONG size);
  // IOCTL_KS_WRITE_STREAM and IOCTL_KS_READ_STREAM; STATUS_PENDING when queued.
  NTSTATUS StreamIo(PIRP irp, bool write);
  PUNKNOWN outer() { return &outer_; }

  // The stream's inner unknown (stdunk's handshake).
  void SetInner(PUNKNOWN inner);
  void InnerGone(PUNKNOWN inner);

  PinStatistics statistics() const;

 private:
  struct Buffer {
    PUCHAR data = nullptr;
    ULONG length = 0;  // DataUsed (render) or FrameExtent (capture)
    ULONG done = 0;
    ULONG headerOffset = 0;  // byte offset of its header in the user's array
  };
  // A stream request's record. Records are the pin's own and recycled, so
  // a warm stream keeps its buffer lists and never goes to the heap; a
  // request moves between the queue, a pass's finished list and the spares
  // by its link alone.
  struct StreamIrp {
    StreamIrp* link = nullptr;
    PIRP irp = nullptr;
    PKSSTREAM_HEADER userHeaders = nullptr;
    std::vector<Buffer, RecycledAllocator<Buffer, 4>> buffers;
    size_t next = 0;
    ULONG_PTR information = 0;
  };
  // Records in order, linked through their `link`.
  struct IrpList {
    StreamIrp* head = nullptr;
    StreamIrp* tail = nullptr;
    bool empty() const { return head == nullptr; }
    void push_back(StreamIrp* request) {
      request->link = nullptr;
      if (tail) {
        tail->link = request;
      } else {
        head = request;
      }
      tail = request;
    }
    void pop_front() {
      head = head->link;
      if (!head) tail = nullptr;
    }
    // The whole list, leaving this one empty.
    IrpList TakeAll() {
      IrpList all = *this;
      head = tail = nullptr;
      return all;
    }
  };
  // The outer unknown handed to NewStream: its slots reach the stream's
  // inner unknown, which keeps the pin alive while it exists.
  struct Outer final : IUnknown {
    explicit Outer(KsPin* pin) : pin_(pin) {}
    NTSTATUS QueryInterface(REFIID iid, PVOID* object) override;
    ULONG AddRef() override;
    ULONG Release() override;
    KsPin* pin_;
    std::atomic<PUNKNOWN> inner_{nullptr};
    std::atomic<long> early_{0};  // references taken before the inner was known
  };

  // A spare record (or a new one), and a record given back after its
  // request completed or was refused.
  StreamIrp* TakeRecord();
  void GiveRecord(StreamIrp* request);
  // Outside the lock: completes, in order, what a pass finished or what was
  // cancelled, and keeps the records.
  void CompleteAll(IrpList requests, NTSTATUS status);
  void ServicePass(IrpList& done);
  void ServiceRender(PUCHAR base, ULONG size, ULONG position, IrpList& done);
  // Writes `bytes` from the cursor on: queued application data, else silence.
  void FillRender(PUCHAR base, ULONG size, ULONG bytes, IrpList& done);
  // Under RenderCopyPolicy::PrefillBeforeRun, the whole buffer before run.
  void PrefillRender();
  void ServiceCapture(PUCHAR base, ULONG size, ULONG position, IrpList& done);
  void Complete(StreamIrp& request, NTSTATUS status);
  NTSTATUS StepState(KSSTATE target);  // under control_

  KsFilter* filter_;  // counted until Shutdown
  const ULONG pinId_;
  const bool capture_;
  // 8-aligned copy the stream may point into until the format changes.
  std::unique_ptr<uint64_t[]> format_;
  // State and format changes reach the stream one at a time, as the port's
  // control requests do.
  KMUTEX control_;
  Outer outer_;
  PMINIPORTWAVECYCLICSTREAM stream_ = nullptr;
  PDMACHANNEL dma_ = nullptr;
  PSERVICEGROUP group_ = nullptr;
  KSSTATE state_ = KSSTATE_STOP;
  bool shut_ = false;
  bool counted_ = false;

  KSPIN_LOCK lock_ = 0;  // the queue, the cursor and the counters
  IrpList queue_;
  // Spare records. Their own lock is no scheduling point: a record is taken
  // before the request is queued and given back after it completed, at any
  // IRQL, so neither adds a spin lock to the stream's path.
  plat::MachineMutex sparesMutex_{Machine::Require().config().mode == SchedMode::Free};
  StreamIrp* spares_ = nullptr;
  ULONG cursor_ = 0;  // render: next byte the port writes; capture: next byte it reads
  PinStatistics stats_;
};

// The live object a file object's context names, referenced; null otherwise.
KsObject* ReferenceObjectOf(PFILE_OBJECT file);
// The same, also telling (under the same lock) whether the device is gone.
KsObject* ReferenceObjectOf(PFILE_OBJECT file, bool* gone);
// The same with the state mutex held (inline: every request asks it).
inline KsObject* ReferenceObjectLocked(MachineState& state, PFILE_OBJECT file, bool* gone) {
  if (!file || !file->FsContext || !state.ksIndex.Contains(file->FsContext)) return nullptr;
  auto* object = static_cast<KsObject*>(file->FsContext);
  object->AddRefObject();
  *gone = object->Gone();
  return object;
}

// The live pin whose service-sink face `sink` is, or null (nothing behind
// `sink` is called or read).
KsPin* PinOfSink(PSERVICESINK sink);

// IOCTL_KS_PROPERTY on a filter or pin: answers the status and sets the
// IRP's Information to what goes back to the caller.
NTSTATUS KsHandleProperty(KsObject* object, PIRP irp);

// Whether a format or a client range may meet a pin's range: major format,
// subformat and specifier each equal, or the range's own a wildcard.
bool RangeMatches(const KSDATARANGE& range, const KSDATARANGE& format, bool clientWildcards);

}  // namespace plat::portcls
