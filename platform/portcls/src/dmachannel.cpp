// Master DMA channels of the wave-cyclic port: a cyclic buffer from the
// machine's pool (tag "PcDm", so a channel nobody releases shows as a leak),
// plain copies in and out of it, and bus addresses that only need to look
// like ones: no device on this machine reads memory behind the driver's back.
#include <cstring>

#include "counted.h"
#include "portcls_state.h"

struct _ADAPTER_OBJECT {
  ULONG maximumLength;
};

namespace plat::portcls {
namespace {

constexpr ULONG kDmaBufferTag = MakeTag("PcDm");
// Where the buffers seem to lie on the bus: below 4 GB for channels that
// asked for 32-bit addresses.
constexpr LONGLONG kBusBase32 = 0x01000000;
constexpr LONGLONG kBusBase64 = 0x100000000LL;

class MasterDmaChannel final : public Counted<IDmaChannel> {
 public:
  MasterDmaChannel(MachineState& state, ULONG maximumLength, BOOLEAN dma32BitAddresses)
      : state_(state), busBase_(dma32BitAddresses ? kBusBase32 : kBusBase64) {
    adapter_.maximumLength = maximumLength;
    ++state_.liveDmaChannels;
  }
  ~MasterDmaChannel() {
    FreeBuffer();
    --state_.liveDmaChannels;
  }

  NTSTATUS QueryInterface(REFIID iid, PVOID* object) override {
    if (!object) return STATUS_INVALID_PARAMETER;
    if (iid == IID_IUnknown || iid == IID_IDmaChannel) {
      AddRef();
      *object = static_cast<IDmaChannel*>(this);
      return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
  }

  NTSTATUS AllocateBuffer(ULONG bufferSize, PPHYSICAL_ADDRESS) override {
    if (buffer_) return STATUS_UNSUCCESSFUL;  // one buffer per channel, as on the real port
    if (bufferSize == 0 || bufferSize > adapter_.maximumLength) return STATUS_INVALID_PARAMETER;
    PVOID block = ExAllocatePoolWithTag(NonPagedPoolCacheAligned, bufferSize, kDmaBufferTag);
    if (!block) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(block, 0, bufferSize);
    buffer_ = static_cast<PUCHAR>(block);
    allocated_ = bufferSize;
    size_ = bufferSize;
    return STATUS_SUCCESS;
  }
  void FreeBuffer() override {
    if (buffer_) ExFreePool(buffer_);
    buffer_ = nullptr;
    allocated_ = 0;
    size_ = 0;
  }
  ULONG TransferCount() override { return allocated_; }
  ULONG MaximumBufferSize() override { return adapter_.maximumLength; }
  ULONG AllocatedBufferSize() override { return allocated_; }
  ULONG BufferSize() override { return size_; }
  void SetBufferSize(ULONG bufferSize) override { size_ = bufferSize <= allocated_ ? bufferSize : allocated_; }
  PVOID SystemAddress() override { return buffer_; }
  PHYSICAL_ADDRESS PhysicalAddress() override {
    PHYSICAL_ADDRESS address;
    address.QuadPart = buffer_ ? busBase_ : 0;
    return address;
  }
  PADAPTER_OBJECT GetAdapterObject() override { return &adapter_; }
  // The port's copies are plain memory moves; the stream checks its ranges.
  void CopyTo(PVOID destination, PVOID source, ULONG byteCount) override {
    if (destination && source && byteCount) std::memmove(destination, source, byteCount);
  }
  void CopyFrom(PVOID destination, PVOID source, ULONG byteCount) override {
    if (destination && source && byteCount) std::memmove(destination, source, byteCount);
  }

 private:
  MachineState& state_;
  _ADAPTER_OBJECT adapter_{};
  LONGLONG busBase_;
  PUCHAR buffer_ = nullptr;
  ULONG allocated_ = 0;
  ULONG size_ = 0;
};

}  // namespace

NTSTATUS NewMasterDmaChannel(MachineState& state, PDMACHANNEL* dmaChannel, PUNKNOWN outerUnknown,
                             ULONG maximumLength, BOOLEAN dma32BitAddresses) {
  if (!dmaChannel) return STATUS_INVALID_PARAMETER;
  *dmaChannel = nullptr;
  if (outerUnknown || maximumLength == 0) return STATUS_INVALID_PARAMETER;
  NTSTATUS status;
  if (InjectedFailure(Call::NewMasterDmaChannel, &status)) return status;
  auto* channel = new MasterDmaChannel(state, maximumLength, dma32BitAddresses);
  channel->AddRef();
  *dmaChannel = channel;
  return STATUS_SUCCESS;
}

}  // namespace plat::portcls
