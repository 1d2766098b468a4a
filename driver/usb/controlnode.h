// CControlNode: one hardware control of a device family (a volume, a mute,
// a selector or a register switch) behind IAudioEffect. The base keeps the
// accepted values and hands every accepted change on to its listeners.
#pragma once

#include "audioeffect.h"
#include "controlids.h"
#include "adapterif.h"
#include "stdunk.h"

inline constexpr ULONG kListenerTag = MakeTag("UWIG");

class CControlNode : public IAudioEffect, public CUnknown {
 public:
  DECLARE_STD_UNKNOWN();
  CControlNode(IAdapterCommon* adapter, ULONG controlId);
  ~CControlNode() override;

  // IAudioEffect
  STDMETHODIMP SetParameters(PVOID, ULONG) override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP SetChannelValues(PLONG left, PLONG right, ULONG tag) override;
  STDMETHODIMP GetParameters(PVOID, ULONG) override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP Process(PVOID, ULONG) override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP Reset() override { return STATUS_SUCCESS; }
  // The two slots control nodes add behind Reset.
  STDMETHOD(SetEnabled)(UCHAR exposed, UCHAR hardware);
  STDMETHOD(InitRange)(const VolumeRange*, UCHAR, UCHAR) { return STATUS_NOT_IMPLEMENTED; }

  // Adds a listener (one reference held) and sends the current values to
  // every listener again, the new one and the older ones.
  NTSTATUS AddListener(IAudioEffect* listener);
  // Lets every listener go (their references released), so an owner can
  // end a listener's life before its own nodes go.
  VOID ClearListeners();

  ULONG ControlId() const { return m_ControlId; }
  UCHAR Exposed() const { return m_bExposed; }
  LONG Value(ULONG side) const { return m_Value[side & 1]; }
  CControlNode* Next() const { return m_pNext; }
  void SetNext(CControlNode* next) { m_pNext = next; }

 protected:
  // Newest listener first; each side separately; results are ignored.
  VOID NotifyListeners(const LONG* left, const LONG* right, ULONG tag);
  // The node's view of the USB device, with a reference (release it).
  NTSTATUS QueryUsbDevice(struct IUsbDevice** usb);

  IAdapterCommon* m_pAdapter;  // no reference: the adapter owns the family that owns the node
  UCHAR m_bExposed = 0;
  LONG m_Value[2] = {0, 0};

 private:
  struct Listener {
    IAudioEffect* Effect;
    Listener* Next;
  };
  Listener* m_pListeners = nullptr;
  CControlNode* m_pNext = nullptr;
  ULONG m_ControlId;
};
