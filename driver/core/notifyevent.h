// CNotifyEvent: holds the one user-mode event that the control panel
// registers through a device I/O control; the driver signals it when the
// speaker configuration changes.
#pragma once

#include "stdunk.h"

class CNotifyEvent : public CPoolAllocated {
 public:
  // Null when the pool is exhausted.
  static CNotifyEvent* Create();
  ~CNotifyEvent();  // drops an event still held
  CNotifyEvent(const CNotifyEvent&) = delete;
  CNotifyEvent& operator=(const CNotifyEvent&) = delete;

  // The handle is the first 4 bytes of the IRP's system buffer (the caller
  // checked there are 4). STATUS_UNSUCCESSFUL while an event is held.
  NTSTATUS RegisterNotifyEvent(PIRP irp);
  // STATUS_SUCCESS when an event was released, STATUS_UNSUCCESSFUL when none was held.
  NTSTATUS UnregisterNotifyEvent();
  VOID SignalNotifyEvent();

  BOOLEAN IsHolding() const { return m_pEvent != nullptr; }

 private:
  CNotifyEvent();

  PKEVENT m_pEvent;  // referenced
  // Guards the holder: a signal never reaches a released event.
  KSPIN_LOCK m_Lock;
};
