// "AB_Topology": the mixer side of the second filter pair. Its descriptor is
// built at start from the family's feature and topology switches for the
// pair; every control node is a mixer line persisted with the pair's index,
// and the node handlers here keep the miniport's render and capture gains
// that the pair's streams apply to every sample.
//
//   pin 0 (wave) -> wave volume -> wave mute -> sum -> master volume -> master mute -> pin 13
//   sources      -> volume -> mute -> sum;   sources -> input volume -> selector -> pin 14 (wave)
#pragma once

#include "portcls.h"

class CMiniportAB;

// Mixer lines the gains are made of.
inline constexpr ULONG kLineWaveVolAB = 0;
inline constexpr ULONG kLineMasterVolAB = 8;
inline constexpr ULONG kLineWaveMuteAB = 9;
inline constexpr ULONG kLineMasterMuteAB = 19;
inline constexpr ULONG kLineRecordSelAB = 22;

// Node property handlers of the pair's topology. The request's major
// target is the miniport's topology interface; the instance's first dword
// is the channel (0 left, 1 right, -1 both).
NTSTATUS HandleVolumePropertyAB(PPCPROPERTY_REQUEST request);
NTSTATUS HandleBooleanPropertyAB(PPCPROPERTY_REQUEST request);
NTSTATUS HandleMuxPropertyAB(PPCPROPERTY_REQUEST request);
NTSTATUS HandleCpuResourcesPropertyAB(PPCPROPERTY_REQUEST request);
