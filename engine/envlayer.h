// What the DirectSound property sets and the 3D side of a sound buffer ask of
// the environment layers (the I3DL2 and EAX listeners and sources). The
// engine starts with its own classes; a table registered here replaces them,
// and an empty slot then means no environment of that kind: the request that
// needs it answers E_NOTIMPL.
#pragma once

#include "testseam.h"
#include "wdm.h"

class CEax2Listener;
class CEnvSource;
class C3dVoice;

// The environment property kinds, by the model code each needs.
enum EnvPropertyKind : ULONG {
  kEnvEax1 = 1,   // EAX 1.0 (model code 1)
  kEnvI3dl2 = 2,  // I3DL2 (model code 2)
  kEnvEax2 = 8,   // EAX 2.0 (model code 8)
};

struct EnvironmentLayerSlots {
  // --- Listener requests (the engine's environment listener) ---------------------
  // `id` as the request carries it (EAX 2.0 keeps its deferred bit); the
  // length was checked against the property's size. Get writes *returned.
  HRESULT (*GetListenerProperty)(CEax2Listener* listener, EnvPropertyKind kind, ULONG id, PVOID data, ULONG length,
                                 ULONG* returned);
  // Stores and, unless deferred, commits (EAX 2.0) or applies (EAX 1.0,
  // I3DL2: `UpdateListener`); the caller then re-applies the listener's buffers.
  HRESULT (*SetListenerProperty)(CEax2Listener* listener, EnvPropertyKind kind, ULONG id, const VOID* data,
                                 ULONG length);

  // --- Source requests (a buffer's environment source) ---------------------------
  HRESULT (*GetSourceProperty)(CEnvSource* source, EnvPropertyKind kind, ULONG id, PVOID data, ULONG length,
                               ULONG* returned);
  HRESULT (*SetSourceProperty)(CEnvSource* source, EnvPropertyKind kind, ULONG id, const VOID* data, ULONG length);

  // --- The source's life and the 3D apply -----------------------------------------
  // A `CEax2Source` for the listener, or null.
  CEnvSource* (*NewSource)(CEax2Listener* listener);
  VOID (*DeleteSource)(CEnvSource* source);
  ULONG (*GetSourceModel)(CEnvSource* source);
  // The EAX 1.0 reset, `ApplySource` (I3DL2) or the EAX 2.0 model switch.
  VOID (*SetSourceModel)(CEnvSource* source, ULONG model);
  VOID (*AttachVoice)(CEnvSource* source, C3dVoice* voice);
  VOID (*SetDistance)(CEnvSource* source, float distance);
  // EAX 2.0: the room send's direction (x, 0, z) and the cone fraction.
  VOID (*SetRoomDirection)(CEnvSource* source, const float direction[3]);
  VOID (*SetConeFraction)(CEnvSource* source, float fraction);
  ULONG (*GetSourceChangeMask)(CEnvSource* source);
  // `CEnvSource::Update`; then the source's direct level in millibels.
  VOID (*UpdateSource)(CEnvSource* source);
  LONG (*GetDirectLevel)(CEnvSource* source);
  VOID (*SetVolumePair)(CEnvSource* source, ULONG volume1, ULONG volume2);

  // --- Filter design of the environment send --------------------------------------
  // `ComputeFilterKind` (level, HF level in millibels, reference Hz, rate):
  // the kind (0 pass, 1 silence, 2 gain, 3 one-pole), pole A and gain B.
  VOID (*ComputeFilterKind)(LONG level, LONG hfLevel, float referenceHz, ULONG rate, ULONG* kind, float* a, float* b);
};

const EnvironmentLayerSlots* GetEnvironmentLayer();
// Tests install their own table here; null installs the engine's own
// environment classes.
extern plat::TestSeam<EnvironmentLayerSlots> g_EnvironmentLayerSeam;
