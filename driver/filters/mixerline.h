// Mixer lines: the driver's model of one topology control (volume, mute,
// selector, switch). A line holds the current left and right values,
// persists them under "Settings" by its index's name, and hands every change
// to the effects attached to it: the hardware control first, when the line
// has one, then any listeners. A filter's lines live in one value store,
// which the filter's descriptor owns.
#pragma once

#include "audioeffect.h"
#include "controlids.h"
#include "pinmap.h"

inline constexpr ULONG kMixerLineTag = MakeTag("TOPO");
inline constexpr ULONG kMixerValueNameCount = 66;
// A right value of this marks a mono line.
inline constexpr LONG kMonoLine = -1;

// The persisted name of line `index`, or null when the line is not persisted.
PCWSTR MixerValueName(ULONG index);

class CMixerValueStore;

// The hardware control a line starts with: its effect (may be null) and
// whether the control has two channels.
struct MixerControlRecord {
  IAudioEffect* Effect;
  BOOLEAN Stereo;
};

class CMixerLine : public CPoolAllocated {
 public:
  CMixerLine() = default;
  ~CMixerLine();
  CMixerLine(const CMixerLine&) = delete;
  CMixerLine& operator=(const CMixerLine&) = delete;

  // side 0 or -1 is the left (or only) value, 1 the right one; other sides
  // succeed without effect. The first failing handler stops the walk and its
  // status is returned.
  NTSTATUS SetValue(LONG value, LONG side);
  // side 0 or -1 the left value, 1 the right value, anything else -1.
  LONG GetValue(LONG side) const;
  // A 32-byte record: word 0 the line index, word 2 zero for a mono line, the
  // rest from the first handler's GetParameters.
  NTSTATUS GetInfo(PVOID record, ULONG size) const;
  // Appends a listener (one reference taken) and hands it the current values
  // at once; nothing for a null effect or when the pool is exhausted.
  VOID AttachControl(IAudioEffect* effect);

  ULONG LineIndex() const { return m_LineIndex; }
  LONG NodeNumber() const { return m_NodeNumber; }
  BOOLEAN IsMono() const { return m_bMono; }
  BOOLEAN IsSoftware() const { return m_bSoftware; }
  CMixerLine* Next() const { return m_pNext; }

 private:
  friend class CMixerValueStore;
  struct Handler {
    ULONG LineIndex;
    IAudioEffect* Effect;
    Handler* Next;
  };
  NTSTATUS Initialize(CMixerValueStore* store, LONG nodeNumber, ULONG lineIndex, const MixerControlRecord* control,
                      LONG initialValue);
  BOOLEAN AppendHandler(IAudioEffect* effect);

  LONG m_Left = 0;
  LONG m_Right = 0;
  Handler* m_pHandlers = nullptr;
  CMixerValueStore* m_pStore = nullptr;
  BOOLEAN m_bSoftware = FALSE;
  BOOLEAN m_bMono = FALSE;
  ULONG m_LineIndex = 0;
  LONG m_NodeNumber = -1;
  CMixerLine* m_pNext = nullptr;
};

class CMixerValueStore : public CPoolAllocated {
 public:
  // `deviceIndex` is 0 for the first device of its kind; later ones add
  // their index to every value name.
  CMixerValueStore(PDEVICE_OBJECT deviceObject, ULONG deviceIndex)
      : m_pDeviceObject(deviceObject), m_DeviceIndex(deviceIndex) {}
  ~CMixerValueStore();
  CMixerValueStore(const CMixerValueStore&) = delete;
  CMixerValueStore& operator=(const CMixerValueStore&) = delete;

  // A new line appended to the list; STATUS_INSUFFICIENT_RESOURCES when the
  // pool is exhausted.
  NTSTATUS CreateMixerLine(LONG nodeNumber, ULONG lineIndex, const MixerControlRecord* control, LONG initialValue,
                           CMixerLine** line = nullptr);
  // The line, or null (callers answer STATUS_INVALID_PARAMETER).
  CMixerLine* FindLine(ULONG lineIndex) const;
  // The other number of the first matching line; -1 when none.
  LONG LineIndexByNode(LONG nodeNumber) const;
  LONG NodeByLineIndex(ULONG lineIndex) const;
  // op SETTING_OPERATION_READ or _WRITE, 4 bytes of REG_BINARY under the
  // line's name, the device index when not 0, and "L" (side 0) or "R"
  // (side 1). STATUS_UNSUCCESSFUL without a device object or a name.
  NTSTATUS LoadSaveMixerValue(ULONG op, LONG side, PLONG value, PCWSTR name) const;

  CMixerLine* First() const { return m_pFirst; }
  PDEVICE_OBJECT DeviceObject() const { return m_pDeviceObject; }

 private:
  CMixerLine* m_pFirst = nullptr;
  CMixerLine* m_pLast = nullptr;
  PDEVICE_OBJECT m_pDeviceObject;
  ULONG m_DeviceIndex;
};

// Sets the value of `lineIndex` in `store` when the line exists (a missing
// line is skipped, STATUS_SUCCESS); otherwise the line's answer.
NTSTATUS SetMixerLineValue(CMixerValueStore* store, ULONG lineIndex, LONG value, LONG side);

// Takes the next node number from *nodeCounter, creates the line for it and
// fills the node descriptor at *cursor (automation table, type, name), then
// advances the cursor.
NTSTATUS AddMixerNode(CMixerValueStore* store, ULONG lineIndex, PCNODE_DESCRIPTOR** cursor, const GUID* nodeType,
                      const GUID* nodeName, const PCAUTOMATION_TABLE* automationTable, ULONG* nodeCounter,
                      const MixerControlRecord* control, LONG initialValue);

// Takes the next pin number from *pinCounter, appends {number, kind} to
// `pins`, sets the pin descriptor's category and name at *cursor and
// advances the cursor by one pin descriptor.
NTSTATUS AddPin(CPinMap* pins, LONG kind, PCPIN_DESCRIPTOR** cursor, const GUID* category, const GUID* name,
                ULONG* pinCounter);
