// The application side of kernel streaming, for the host and the tests. An
// application reaches a filter only as a real one does: through a user-mode
// handle on a file object that the I/O manager opened on the adapter's
// device, and I/O controls on that handle. Calls run at PASSIVE_LEVEL in a
// context of the machine; those that wait let virtual time pass.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>
#include <vector>

#include "ksmedia.h"

namespace plat::ks {

// Opens the filter registered under `name` ("AA_Wave") on `device` (the
// adapter's functional device object, as the filter's interface names it).
NTSTATUS OpenFilter(PDEVICE_OBJECT device, std::u16string_view name, HANDLE* filter);

// Creates pin `pinId` of an open filter with a data format of
// format->FormatSize bytes (an instance of the pin, connected to nothing).
NTSTATUS CreatePin(HANDLE filter, ULONG pinId, const KSDATAFORMAT* format, HANDLE* pin);

// Closes a filter or pin handle: cleanup when it is the last handle, close
// when the last reference (pending requests, pins of a filter) is gone.
NTSTATUS CloseHandle(HANDLE handle);

// Any I/O control. METHOD_BUFFERED copies through a system buffer and back
// `returned` bytes; METHOD_NEITHER hands the driver the caller's buffers.
NTSTATUS DeviceIoControl(HANDLE handle, ULONG code, PVOID input, ULONG inputLength, PVOID output,
                         ULONG outputLength, ULONG* returned);

// IOCTL_KS_PROPERTY: `request` is a KSPROPERTY (or a longer record that
// starts with one), `value` the caller's buffer of its true size.
NTSTATUS Property(HANDLE handle, const void* request, ULONG requestLength, void* value, ULONG valueLength,
                  ULONG* returned);

// Convenience forms of common requests.
NTSTATUS GetPinProperty(HANDLE filter, ULONG id, ULONG pinId, void* value, ULONG valueLength, ULONG* returned);
NTSTATUS GetState(HANDLE pin, KSSTATE* state);
// Walks the pin to `target` one state at a time, as applications do.
NTSTATUS SetState(HANDLE pin, KSSTATE target);
// A KSMULTIPLE_ITEM answer of the pin or topology set, whole.
NTSTATUS GetMultipleItem(HANDLE filter, const GUID& set, ULONG id, const ULONG* pinId, std::vector<uint8_t>* item);

// One IOCTL_KS_WRITE_STREAM or IOCTL_KS_READ_STREAM request in flight. The
// buffers stay the caller's until Done(); the object must outlive the
// request (destroying it while pending is a failure of the caller).
class StreamRequest {
 public:
  StreamRequest() = default;
  ~StreamRequest();
  StreamRequest(const StreamRequest&) = delete;
  StreamRequest& operator=(const StreamRequest&) = delete;

  // Render: `bytes` of `data` to play. Capture: room for `bytes`.
  NTSTATUS Write(HANDLE pin, const void* data, ULONG bytes);
  NTSTATUS Read(HANDLE pin, void* data, ULONG bytes);

  // From now on the request keeps its IRP between requests and reuses it,
  // as a player reissuing its requests many times a second does; Release()
  // gives it back (before the machine's leak check).
  void KeepIrp() { keep_ = true; }
  void Release();
  // Each completion from now on also adds one to `counter`: a caller with
  // several requests in flight looks at them only when one has completed.
  void CountCompletionsIn(std::atomic<uint32_t>* counter) { completions_ = counter; }

  bool Done() const { return done_.load(); }
  NTSTATUS Status() const { return status_; }
  ULONG DataUsed() const { return header_.DataUsed; }  // capture: bytes received

 private:
  NTSTATUS Submit(HANDLE pin, ULONG code);
  static NTSTATUS Completed(PDEVICE_OBJECT, PIRP irp, PVOID context);

  KSSTREAM_HEADER header_{};
  std::atomic<bool> done_{true};
  NTSTATUS status_ = STATUS_SUCCESS;
  PFILE_OBJECT file_ = nullptr;
  bool keep_ = false;
  PIRP irp_ = nullptr;  // kept between requests
  std::atomic<uint32_t>* completions_ = nullptr;
};

// IOCTL_KS_PROPERTY as Property() sends it, one request at a time, keeping
// its IRP between requests and reusing it, as a game setting its sources'
// positions many times a second does. Release() gives the IRP back (before
// the machine's leak check).
class PropertyRequest {
 public:
  PropertyRequest() = default;
  ~PropertyRequest();
  PropertyRequest(const PropertyRequest&) = delete;
  PropertyRequest& operator=(const PropertyRequest&) = delete;

  NTSTATUS Send(HANDLE handle, const void* request, ULONG requestLength, void* value, ULONG valueLength,
                ULONG* returned);
  void Release();

 private:
  PIRP irp_ = nullptr;  // kept between requests
};

// A user-mode event, as an application hands one to the driver.
HANDLE CreateUserEvent(bool notification = false);
bool EventSignalled(HANDLE event);
void CloseUserEvent(HANDLE event);

}  // namespace plat::ks
