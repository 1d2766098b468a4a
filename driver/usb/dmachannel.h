// CDmaChannel: the driver's own IDmaChannel for wave-cyclic streams, either
// wrapping a master channel that a port makes or holding a plain buffer of
// its own. Virtual DMA channels and the capture stream build on it.
#pragma once

#include "stdunk.h"

inline constexpr ULONG kDmaChannelTag = MakeTag("CDMA");
inline constexpr ULONG kDmaMaximumBufferSize = 0x10000;  // also the master channel's buffer
inline constexpr ULONG kDmaOwnBufferSize = 0x4000;

class CDmaChannel : public IDmaChannel, public CUnknown {
 public:
  DECLARE_STD_UNKNOWN();
  explicit CDmaChannel(PUNKNOWN outerUnknown) : CUnknown(outerUnknown) {}
  ~CDmaChannel() override;

  // IDmaChannel
  STDMETHODIMP AllocateBuffer(ULONG bufferSize, PPHYSICAL_ADDRESS physicalAddressConstraint) override;
  STDMETHODIMP_(void) FreeBuffer() override;
  STDMETHODIMP_(ULONG) TransferCount() override { return m_AllocatedSize; }
  STDMETHODIMP_(ULONG) MaximumBufferSize() override { return kDmaMaximumBufferSize; }
  STDMETHODIMP_(ULONG) AllocatedBufferSize() override { return m_AllocatedSize; }
  STDMETHODIMP_(ULONG) BufferSize() override { return m_BufferSize ? m_BufferSize : m_AllocatedSize; }
  STDMETHODIMP_(void) SetBufferSize(ULONG bufferSize) override { m_BufferSize = bufferSize; }
  STDMETHODIMP_(PVOID) SystemAddress() override;
  STDMETHODIMP_(PHYSICAL_ADDRESS) PhysicalAddress() override;
  STDMETHODIMP_(PADAPTER_OBJECT) GetAdapterObject() override;
  STDMETHODIMP_(void) CopyTo(PVOID destination, PVOID source, ULONG byteCount) override;
  STDMETHODIMP_(void) CopyFrom(PVOID destination, PVOID source, ULONG byteCount) override;

  friend NTSTATUS InitDmaChannel(CDmaChannel* channel, PPORTWAVECYCLIC port);
  friend VOID DestroyDmaChannel(CDmaChannel* channel);

 protected:
  // Whether [address, address + bytes) lies inside the allocated buffer.
  BOOLEAN InBuffer(PVOID address, ULONG bytes);

  PDMACHANNEL m_pInnerChannel = nullptr;  // counted
  ULONG m_AllocatedSize = 0;
  ULONG m_BufferSize = 0;  // 0: the allocated size
  PUCHAR m_pOwnBuffer = nullptr;
};

// The construction step: with a port a master channel of 64 KB, without one
// a 16 KB buffer of the channel's own. A failure leaves nothing behind; a
// channel made before is destroyed first.
NTSTATUS InitDmaChannel(CDmaChannel* channel, PPORTWAVECYCLIC port);
// Releases the master channel and frees the own buffer (again: nothing).
VOID DestroyDmaChannel(CDmaChannel* channel);
