/*
 * Serves as the base of a hardware control: it fans value changes out to a linked list of
 * listeners and reaches the USB device through the adapter. A change enters through
 * SetChannelValues and leaves through NotifyListeners, which AddListener also uses to replay
 * m_Value. Each list entry owns one reference on its listener until ClearListeners, also run by
 * the destructor, drops it.
 */
#include "controlnode.h"

#include "usbdevice.h"

CControlNode::CControlNode(IAdapterCommon* adapter, ULONG controlId)
    : CUnknown(nullptr), m_pAdapter(adapter), m_ControlId(controlId) {}

CControlNode::~CControlNode() { ClearListeners(); }

VOID CControlNode::ClearListeners() {
  while (m_pListeners) {
    Listener* node = m_pListeners;
    // Unlinked before the release, so the list no longer points at the entry being freed.
    m_pListeners = node->Next;
    node->Effect->Release();
    ExFreePool(node);
  }
}

STDMETHODIMP CControlNode::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  using Row = InterfaceRow<CControlNode>;
  static constexpr Row kServed[] = {
      {IID_IUnknown, Row::FaceOf<IAudioEffect>},
      {IID_IAudioEffect, Row::FaceOf<IAudioEffect>},
  };
  return AnswerFromTable(this, iid, object, kServed, kPortClsQueryCodes);
}

STDMETHODIMP CControlNode::SetChannelValues(PLONG left, PLONG right, ULONG tag) {
  NotifyListeners(left, right, tag);
  return STATUS_SUCCESS;
}

STDMETHODIMP CControlNode::SetEnabled(UCHAR exposed, UCHAR) {
  m_bExposed = exposed;
  return STATUS_SUCCESS;
}

NTSTATUS CControlNode::AddListener(IAudioEffect* listener) {
  if (!listener) return STATUS_INVALID_PARAMETER;
  auto node = static_cast<Listener*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Listener), kListenerTag));
  if (!node) return STATUS_INSUFFICIENT_RESOURCES;
  // Taken only after the allocation succeeded, so the failure path above has no reference to give
  // back.
  listener->AddRef();
  node->Effect = listener;
  node->Next = m_pListeners;
  m_pListeners = node;
  NotifyListeners(&m_Value[0], nullptr, m_ControlId);
  NotifyListeners(nullptr, &m_Value[1], m_ControlId);
  return STATUS_SUCCESS;
}

VOID CControlNode::NotifyListeners(const LONG* left, const LONG* right, ULONG tag) {
  for (Listener* node = m_pListeners; node; node = node->Next) {
    // Copies: a listener may write back into what it is given.
    if (left) {
      LONG copy = *left;
      node->Effect->SetChannelValues(&copy, nullptr, tag);
    }
    if (right) {
      LONG copy = *right;
      node->Effect->SetChannelValues(nullptr, &copy, tag);
    }
  }
}

NTSTATUS CControlNode::QueryUsbDevice(IUsbDevice** usb) {
  *usb = nullptr;
  // The result is already null here, so a failed call leaves no stale pointer.
  if (!m_pAdapter) return STATUS_UNSUCCESSFUL;
  return m_pAdapter->QueryInterface(IID_IUsbDevice, reinterpret_cast<PVOID*>(usb));
}
