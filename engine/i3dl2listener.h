// The I3DL2 model of the environment listener: the I3DL2 listener record
// with its setters and clamping apply, and the control panel's record, which
// the control panel's reverb presets hand the engine.
#pragma once

#include "eax1listener.h"

class CI3dl2Listener : public CEax1Listener {
 public:
  explicit CI3dl2Listener(CSoundEngine* engine);

  // The control panel's record; `external` locks the reverb to it.
  VOID CopyI3dl2Record(const I3DL2_LISTENERPROPERTIES* record, ULONG external);
  // DSPROPSETID_I3DL2_ListenerProperties: id 0 the whole record, ids 1 to
  // 12 one 32-bit field each (LONG or float, as the record has it).
  VOID SetI3dl2All(const I3DL2_LISTENERPROPERTIES* record);
  // FALSE for an id outside 1..12 (nothing stored).
  BOOLEAN SetI3dl2Field(ULONG id, const VOID* value);
  const I3DL2_LISTENERPROPERTIES* GetI3dl2Record() const { return &m_I3dl2; }
  const I3DL2_LISTENERPROPERTIES* GetControlRecord() const { return &m_Control; }
  ULONG GetI3dl2Pending() const { return m_I3dl2Pending; }
  BOOLEAN IsControlRecordPending() const { return m_bControlPending != 0; }

  VOID ApplyI3dl2Listener();
  // Model 2 (applications' I3DL2) or 4 (the control panel's), each from the
  // I3DL2 defaults.
  VOID SetI3dl2Model();
  VOID SetEax2Model();
  // Applies the control record when pending, then the I3DL2 changes unless
  // locked, then the EAX 1.0 step, which pushes the block.
  VOID UpdateListener();

 protected:
  // Limits the room levels, decay and delays that open both the I3DL2 and
  // the EAX 2.0 listener records (`record`) into the block, by pending bit.
  VOID ApplyRoomAndDecay(EnvListenerRoom* record, ULONG pending);
  // The same fields of `record` as `block` holds them.
  static VOID RoomFromBlock(EnvListenerRoom* record, const EnvParameters& block);
  // Limits the fields of `record` named by `pending` into the block (and
  // back into the record).
  VOID ApplyI3dl2Fields(I3DL2_LISTENERPROPERTIES& record, ULONG pending);
  VOID ApplyControlRecord();
  // The I3DL2 record as the block now stands (density kept).
  VOID RewriteI3dl2FromBlock();

  I3DL2_LISTENERPROPERTIES m_Control;
  I3DL2_LISTENERPROPERTIES m_I3dl2;
  ULONG m_bControlPending;
  ULONG m_I3dl2Pending;
  float m_AppliedDensity;  // what a NaN density keeps
};
