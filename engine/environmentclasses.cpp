#include "environmentclasses.h"

#include "eax2listener.h"
#include "soundengine.h"

CEax2Listener* NewEnvironmentListener(CSoundEngine* engine) { return new CEax2Listener(engine); }

VOID DeleteEnvironmentListener(CEax2Listener* listener) { delete listener; }

VOID SwitchEnvironmentListenerModel(CEax2Listener* listener, ULONG model) {
  switch (model) {
    case kEnvironmentEax1: listener->SwitchToEax1Model(); break;
    case kEnvironmentI3dl2: listener->SetI3dl2Model(); break;
    case kEnvironmentControlPanel: listener->SetEax2Model(); break;
    case kEnvironmentEax2: listener->SwitchToEax2Model(); break;
    default: break;
  }
}

VOID SetEnvironmentListenerModel(CEax2Listener* listener, ULONG model) { listener->SetModel(model); }

VOID LoadEnvironmentListenerDefaults(CEax2Listener* listener, ULONG model) {
  SwitchEnvironmentListenerModel(listener, model);
}

VOID CopyEnvironmentI3dl2Record(CEax2Listener* listener, const I3DL2_LISTENERPROPERTIES* record, ULONG locked) {
  listener->CopyI3dl2Record(record, locked);
}

VOID ApplyEnvironmentParameters(CEax2Listener* listener) { listener->UpdateListener(); }

VOID AttachEnvironmentReverbDsp(CEax2Listener* listener, CReverbDsp* dsp) { listener->AttachReverbDsp(dsp); }
