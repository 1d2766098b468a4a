#include "streamgroup.h"

NTSTATUS FamilyStreamGroup::OpenChannel(DmaChannelRequest* request, IVirtualDmaStream** channel,
                                        ULONG pairCount) const {
  if (!request || !channel) return STATUS_INVALID_PARAMETER;
  *channel = nullptr;
  const BOOLEAN laterPair = request->FilterPair != 0;
  if (laterPair && (request->FilterPair >= pairCount || request->SecondStream)) return STATUS_UNSUCCESSFUL;
  const ULONG index = request->Capture ? DmaChannelCapture : request->SecondStream ? DmaChannelSecond : DmaChannelPcm;
  IVirtualDmaStream* target = m_pChannel[index];
  if (!target) return STATUS_UNSUCCESSFUL;
  const BOOLEAN prefill = request->SecondStream || (laterPair && !request->Capture);
  NTSTATUS status = target->SetFormatAndStart(&request->Format, request->Capture ? 1 : 0, prefill ? 1 : 0,
                                              request->Callback);
  if (NT_SUCCESS(status)) *channel = target;
  return status;
}

NTSTATUS FamilyStreamGroup::Notify(DEVICE_POWER_STATE state) const {
  if (m_pRenderStream) m_pRenderStream->SetDeviceState(state);
  if (m_pCaptureStream) m_pCaptureStream->SetDeviceState(state);
  return STATUS_SUCCESS;
}

VOID FamilyStreamGroup::Release() {
  for (IVirtualDmaStream*& channel : m_pChannel) {
    if (channel) channel->Release();
    channel = nullptr;
  }
  IIsoStream** streams[] = {&m_pRenderStream, &m_pCaptureStream};
  for (IIsoStream** stream : streams) {
    if (*stream) (*stream)->Release();
    *stream = nullptr;
  }
}
