// CTickTimer: the device's single 2 ms periodic clock. Its DPC calls up to
// six registered clients; while it exists the system timer resolution is
// held at 2 ms.
#pragma once

#include "stdunk.h"

typedef VOID (*PFNTICKCALLBACK)(PVOID context, PVOID argument1, PVOID argument2);

// The record a client passes in, and one slot of the table. A slot is free
// exactly when its callback is null.
typedef struct _TickClient {
  ULONG Tag;  // not interpreted
  PVOID Context;
  PFNTICKCALLBACK Callback;
} TickClient, *PTickClient;

#define TICK_CLIENT_SLOTS 6
#define TICK_PERIOD_MS 2

class CTickTimer : public CPoolAllocated {
 public:
  // Null when the pool is exhausted.
  static CTickTimer* Create();
  // Cancels the timer and waits for its DPC, so no client is called after it returns.
  ~CTickTimer();
  CTickTimer(const CTickTimer&) = delete;
  CTickTimer& operator=(const CTickTimer&) = delete;

  // Both may be called from a client's own callback.
  NTSTATUS RegisterClient(const TickClient* client, PULONG slotIndex);
  // Once it has returned, the slot's callback is neither running nor called
  // again. At PASSIVE_LEVEL it waits for a call of that slot in progress; from
  // the slot's own callback it returns at once, and the call in progress is
  // the last.
  NTSTATUS UnregisterClient(ULONG slotIndex);

  ULONG ClientCount() const { return m_ulClientCount; }

 private:
  CTickTimer();
  static VOID TimerDpc(PKDPC dpc, PVOID context, PVOID argument1, PVOID argument2);

  ULONG m_ulPeriod;
  KTIMER m_Timer;
  KDPC m_Dpc;
  ULONG m_ulClientCount;
  TickClient m_Clients[TICK_CLIENT_SLOTS];
  // Guards the table and the walk's state below. The DPC never holds it
  // while a client runs, so a client may (un)register, or take locks that a
  // registering thread holds.
  KSPIN_LOCK m_Lock;
  BOOLEAN m_bWalking;    // a DPC is walking the table
  ULONG m_ulCalling;     // slot whose callback runs now, or TICK_CLIENT_SLOTS
  KEVENT m_CallDone[TICK_CLIENT_SLOTS];  // signalled while no unregistering caller waits for that slot's call
  BOOLEAN m_bCallWaited[TICK_CLIENT_SLOTS] = {};  // a caller waits on m_CallDone for the call in progress
};
