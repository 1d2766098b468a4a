#include "dmachannel.h"

CDmaChannel::~CDmaChannel() { DestroyDmaChannel(this); }

STDMETHODIMP CDmaChannel::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  using Row = InterfaceRow<CDmaChannel>;
  static constexpr Row kServed[] = {
      {IID_IUnknown, Row::FaceOf<IDmaChannel>},
      {IID_IDmaChannel, Row::FaceOf<IDmaChannel>},
  };
  return AnswerFromTable(this, iid, object, kServed, kPortClsQueryCodes);
}

NTSTATUS InitDmaChannel(CDmaChannel* channel, PPORTWAVECYCLIC port) {
  if (!channel) return STATUS_INVALID_PARAMETER;
  DestroyDmaChannel(channel);
  if (port) {
    channel->m_AllocatedSize = kDmaMaximumBufferSize;
    channel->m_BufferSize = kDmaMaximumBufferSize;
    NTSTATUS status = port->NewMasterDmaChannel(&channel->m_pInnerChannel, nullptr, nullptr, kDmaMaximumBufferSize,
                                                TRUE, FALSE);
    if (NT_SUCCESS(status) && !channel->m_pInnerChannel) status = STATUS_INSUFFICIENT_RESOURCES;
    if (NT_SUCCESS(status)) status = channel->m_pInnerChannel->AllocateBuffer(kDmaMaximumBufferSize, nullptr);
    if (!NT_SUCCESS(status)) DestroyDmaChannel(channel);
    return status;
  }
  channel->m_pOwnBuffer =
      static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolCacheAligned, kDmaOwnBufferSize, kDmaChannelTag));
  if (!channel->m_pOwnBuffer) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(channel->m_pOwnBuffer, kDmaOwnBufferSize);
  channel->m_AllocatedSize = kDmaOwnBufferSize;
  channel->m_BufferSize = kDmaOwnBufferSize;
  return STATUS_SUCCESS;
}

VOID DestroyDmaChannel(CDmaChannel* channel) {
  if (!channel) return;
  if (channel->m_pInnerChannel) {
    channel->m_pInnerChannel->Release();
    channel->m_pInnerChannel = nullptr;
  }
  if (channel->m_pOwnBuffer) ExFreePool(channel->m_pOwnBuffer);
  channel->m_pOwnBuffer = nullptr;
  channel->m_AllocatedSize = 0;
  channel->m_BufferSize = 0;
}

STDMETHODIMP CDmaChannel::AllocateBuffer(ULONG bufferSize, PPHYSICAL_ADDRESS) {
  PUCHAR buffer;
  if (m_pInnerChannel) {
    if (bufferSize > kDmaMaximumBufferSize) return STATUS_INSUFFICIENT_RESOURCES;
    buffer = static_cast<PUCHAR>(m_pInnerChannel->SystemAddress());
  } else {
    buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolCacheAligned, bufferSize, kDmaChannelTag));
    if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
    if (m_pOwnBuffer) ExFreePool(m_pOwnBuffer);
    m_pOwnBuffer = buffer;
  }
  m_AllocatedSize = bufferSize;
  m_BufferSize = bufferSize;
  if (buffer) RtlZeroMemory(buffer, bufferSize);
  return STATUS_SUCCESS;
}

STDMETHODIMP_(void) CDmaChannel::FreeBuffer() {
  if (m_pOwnBuffer) ExFreePool(m_pOwnBuffer);
  m_pOwnBuffer = nullptr;
  m_AllocatedSize = 0;
  m_BufferSize = 0;
}

STDMETHODIMP_(PVOID) CDmaChannel::SystemAddress() {
  if (m_pInnerChannel) return m_pInnerChannel->SystemAddress();
  return m_pOwnBuffer;
}

STDMETHODIMP_(PHYSICAL_ADDRESS) CDmaChannel::PhysicalAddress() {
  if (m_pInnerChannel) return m_pInnerChannel->PhysicalAddress();
  PHYSICAL_ADDRESS none;
  none.QuadPart = 0;
  return none;
}

STDMETHODIMP_(PADAPTER_OBJECT) CDmaChannel::GetAdapterObject() {
  return m_pInnerChannel ? m_pInnerChannel->GetAdapterObject() : nullptr;
}

BOOLEAN CDmaChannel::InBuffer(PVOID address, ULONG bytes) {
  PUCHAR buffer = static_cast<PUCHAR>(SystemAddress());
  PUCHAR at = static_cast<PUCHAR>(address);
  if (!buffer || !at || at < buffer) return FALSE;
  // Compared as distances, so a range near the top of the address space
  // cannot wrap into the buffer.
  ULONG_PTR offset = static_cast<ULONG_PTR>(at - buffer);
  return offset <= m_AllocatedSize && bytes <= m_AllocatedSize - offset;
}

// A master channel copies whatever it is given, so its copies are held to
// the buffer here as well.
STDMETHODIMP_(void) CDmaChannel::CopyTo(PVOID destination, PVOID source, ULONG byteCount) {
  if (!source || !InBuffer(destination, byteCount)) return;
  if (m_pInnerChannel) {
    m_pInnerChannel->CopyTo(destination, source, byteCount);
  } else {
    RtlCopyMemory(destination, source, byteCount);
  }
}

STDMETHODIMP_(void) CDmaChannel::CopyFrom(PVOID destination, PVOID source, ULONG byteCount) {
  if (!destination || !InBuffer(source, byteCount)) return;
  if (m_pInnerChannel) {
    m_pInnerChannel->CopyFrom(destination, source, byteCount);
  } else {
    RtlCopyMemory(destination, source, byteCount);
  }
}
