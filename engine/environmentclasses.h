// The engine's environment classes as its factory slots reach them: the
// EAX 2.0 listener (every model) and the reverb node with its DSP.
#pragma once

#include "wdm.h"
#include "soundengineif.h"

class CEax2Listener;
class CReverbDsp;
class CSoundEngine;
struct EnvironmentLayerSlots;

CEax2Listener* NewEnvironmentListener(CSoundEngine* engine);
VOID DeleteEnvironmentListener(CEax2Listener* listener);
VOID SwitchEnvironmentListenerModel(CEax2Listener* listener, ULONG model);
VOID SetEnvironmentListenerModel(CEax2Listener* listener, ULONG model);
VOID LoadEnvironmentListenerDefaults(CEax2Listener* listener, ULONG model);
VOID CopyEnvironmentI3dl2Record(CEax2Listener* listener, const I3DL2_LISTENERPROPERTIES* record, ULONG locked);
VOID ApplyEnvironmentParameters(CEax2Listener* listener);
VOID AttachEnvironmentReverbDsp(CEax2Listener* listener, CReverbDsp* dsp);
// The environment layer the engine starts with: these classes.
const EnvironmentLayerSlots* GetBuiltInEnvironmentLayer();
