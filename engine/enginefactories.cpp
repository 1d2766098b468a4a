#include "enginefactories.h"

#include "bussplitstage.h"
#include "directsourcestage.h"
#include "environmentclasses.h"
#include "reverbnode.h"
#include "soundbuffer.h"

namespace {

// The classes the engine builds itself, its environment among them.
constexpr EngineFactorySlots BuiltInEngineFactories() {
  EngineFactorySlots slots = {};
  slots.NewSoundBuffer = NewEngineSoundBuffer;
  slots.NewSplitStage = NewBusSplitStage;
  slots.GetSplitSource = GetBusSplitSource;
  slots.NewDirectSource = NewDirectSourceStage;
  slots.NewListener = NewEnvironmentListener;
  slots.DeleteListener = DeleteEnvironmentListener;
  slots.SwitchListenerModel = SwitchEnvironmentListenerModel;
  slots.SetListenerModel = SetEnvironmentListenerModel;
  slots.LoadListenerDefaults = LoadEnvironmentListenerDefaults;
  slots.CopyI3dl2Record = CopyEnvironmentI3dl2Record;
  slots.ApplyPendingParameters = ApplyEnvironmentParameters;
  slots.AttachReverbDsp = AttachEnvironmentReverbDsp;
  slots.NewReverb = NewEngineReverb;
  slots.DeleteReverbDsp = DeleteEngineReverbDsp;
  return slots;
}

constexpr EngineFactorySlots g_BuiltInFactories = BuiltInEngineFactories();
constinit EngineFactorySlots g_Factories = g_BuiltInFactories;

}  // namespace

plat::TestSeam<EngineFactorySlots> g_EngineFactorySeam("EngineFactories", g_Factories, g_BuiltInFactories);

const EngineFactorySlots* GetEngineFactories() { return &g_Factories; }

const EngineFactorySlots* GetBuiltInEngineFactories() { return &g_BuiltInFactories; }
