// The pool tags of the driver-side effect objects and the control-panel
// identifiers and mixer lines each registers with: what an effect's own
// file needs of the effect list without seeing its factories.
#pragma once

#include "effectbase.h"

// Pool tags of the effect objects.
inline constexpr ULONG kMicEffectTag = MakeTag("DRLX");
inline constexpr ULONG kSpeakerManagerEffectTag = MakeTag("SPMG");
inline constexpr ULONG kUpmixEffectTag = MakeTag("DTSN");
inline constexpr ULONG kSpeakerGainEffectTag = MakeTag("RDVL");
inline constexpr ULONG kVirtualMixerEffectTag = MakeTag("VKTG");
inline constexpr ULONG kEchoCancelEffectTag = MakeTag("WAEC");
inline constexpr ULONG kArrayMicEffectTag = MakeTag("DUAL");
inline constexpr ULONG kSampleRateConverterTag = MakeTag("SRC1");
inline constexpr ULONG kDcCutFilterTag = MakeTag("DCCL");
inline constexpr ULONG kVolumeEffectTag = MakeTag("VOLU");

// Control-panel identifiers and mixer lines the effects register with.
inline constexpr EffectRegistration kMicEffectRegistration = {24, {-1, -1}};
inline constexpr EffectRegistration kMicEffectMonitorRegistration = {-1, {22, -1}};
inline constexpr EffectRegistration kSpeakerManagerRegistration = {36, {-1, -1}};
inline constexpr EffectRegistration kUpmixRegistration = {38, {-1, -1}};
inline constexpr EffectRegistration kSpeakerGainRegistration = {3, {19, 8}};
inline constexpr EffectRegistration kEchoCancelRegistration = {100, {22, -1}};
inline constexpr EffectRegistration kArrayMicRegistration = {103, {22, -1}};

inline constexpr ULONG kVirtualMixerInstances = 3;  // 0 render record, 1 playback tap, 2 mixture tap
