#include "enginefactories.h"

#include "bussplitstage.h"
#include "directsourcestage.h"
#include "soundbuffer.h"

namespace {

// The classes the engine builds itself; the other slots wait for theirs.
constexpr EngineFactorySlots BuiltInEngineFactories() {
  EngineFactorySlots slots = {};
  slots.NewSoundBuffer = NewEngineSoundBuffer;
  slots.NewSplitStage = NewBusSplitStage;
  slots.GetSplitSource = GetBusSplitSource;
  slots.NewDirectSource = NewDirectSourceStage;
  return slots;
}

constexpr EngineFactorySlots g_BuiltInFactories = BuiltInEngineFactories();
constinit EngineFactorySlots g_Factories = g_BuiltInFactories;

}  // namespace

VOID RegisterEngineFactories(const EngineFactorySlots* slots) {
  g_Factories = slots == nullptr ? g_BuiltInFactories : *slots;
}

const EngineFactorySlots* GetEngineFactories() { return &g_Factories; }

const EngineFactorySlots* GetBuiltInEngineFactories() { return &g_BuiltInFactories; }
