// The optional modules of the output chain, as the output processor sees
// them: one slot of operations per module. A module exists in the chain only
// while its slot can create it; a slot without a Create, or a module that
// could not be made, leaves that step of the chain out. Each module fills
// its own slot (BuiltInOutputModules), so the chain itself never changes
// when a module arrives.
#pragma once

#include "testseam.h"
#include "wdm.h"

class CEngineContext;
class CEngineParams;
class CCoefficientTable;
class CSpeakerRemapper;
class CGraphicEq;
class CPitchShifter;
class CBassManager;
class CHeadphoneConvolver;
class CUpsampler4x;
class CDecimator6x;
class CDither;
class COutputConditioner;
class CRoomVirtualizer;

// Every Create answers null when the module cannot be made or initialised
// (and then leaves nothing behind); every Destroy frees what Create made.
struct SpeakerRemapperSlot {
  CSpeakerRemapper* (*Create)(ULONG mixChannels, ULONG speakerType);  // with its buffers
  VOID (*SetChannelAzimuth)(CSpeakerRemapper* module, ULONG index, float azimuth, float gain);
  VOID (*Process)(CSpeakerRemapper* module, float* const* planes, ULONG frames);
  VOID (*Destroy)(CSpeakerRemapper* module);
};

struct GraphicEqSlot {
  CGraphicEq* (*Create)(float* const* planes, ULONG channels, CEngineContext* engine);
  VOID (*Process)(CGraphicEq* module, ULONG frames);
  VOID (*ResetMeters)(CGraphicEq* module);
  VOID (*Destroy)(CGraphicEq* module);
};

struct PitchShifterSlot {
  CPitchShifter* (*Create)(CEngineContext* engine, ULONG channels, ULONG blockParameter, ULONG mode);
  VOID (*SetSemitones)(CPitchShifter* module, LONG semitones);
  VOID (*ProcessFloat)(CPitchShifter* module, float* const* planes, ULONG frames);
  VOID (*Destroy)(CPitchShifter* module);
};

struct BassManagerSlot {
  // Constructed and configured.
  CBassManager* (*Create)(CEngineParams* params, ULONG layout, BOOLEAN lfeOutput, float cornerHz, float rate,
                          ULONG word1, ULONG word2);
  VOID (*Process)(CBassManager* module, float* const* planes, ULONG frames);
  VOID (*Destroy)(CBassManager* module);
};

struct HeadphoneConvolverSlot {
  CHeadphoneConvolver* (*Create)(CCoefficientTable* table, CEngineContext* engine);  // initialised
  BOOLEAN (*Init)(CHeadphoneConvolver* module);                                   // re-arms
  VOID (*SelectRecord)(CHeadphoneConvolver* module, LONG level, ULONG rate);
  VOID (*Process)(CHeadphoneConvolver* module, float* const* in, float* const* out, ULONG frames);
  VOID (*Destroy)(CHeadphoneConvolver* module);
};

struct UpsamplerSlot {
  CUpsampler4x* (*Create)();
  VOID (*Process)(CUpsampler4x* module, const float* in, float* out);  // 128 in, 512 out
  VOID (*Destroy)(CUpsampler4x* module);
};

struct DecimatorSlot {
  CDecimator6x* (*Create)();
  ULONG (*Process)(CDecimator6x* module, const float* in, float* out, ULONG frames);  // frames out
  VOID (*Destroy)(CDecimator6x* module);
};

struct DitherSlot {
  CDither* (*Create)();
  VOID (*Process)(CDither* module, const float* in, float* out, ULONG frames);
  VOID (*Destroy)(CDither* module);
};

struct OutputConditionerSlot {
  COutputConditioner* (*Create)(ULONG channels, ULONG blockLength, CEngineParams* params, BOOLEAN useSse);
  VOID (*InitWeightingFilter)(COutputConditioner* module, ULONG rate);
  VOID (*EnableLeveller)(COutputConditioner* module, LONG on);
  VOID (*SetChannelGains)(COutputConditioner* module, const float* gains);
  VOID (*SetTargetLevel)(COutputConditioner* module, float level);
  VOID (*Process)(COutputConditioner* module, float* const* planes, ULONG frames);
  VOID (*Destroy)(COutputConditioner* module);
  // No sample of the last processed block is larger than this (a NaN aside);
  // may be missing.
  float (*OutputBound)(COutputConditioner* module);
};

struct RoomVirtualizerSlot {
  // Constructed and initialised with its mode and frames per block.
  CRoomVirtualizer* (*Create)(ULONG mixChannels, CEngineParams* params, ULONG mode, ULONG blockFrames);
  VOID (*Process)(CRoomVirtualizer* module, float* const* planes, ULONG frames);
  VOID (*Destroy)(CRoomVirtualizer* module);
};

struct OutputModuleSlots {
  SpeakerRemapperSlot remapper;
  GraphicEqSlot equalizer;
  PitchShifterSlot pitchShifter;
  BassManagerSlot bassManager;
  HeadphoneConvolverSlot convolver;
  UpsamplerSlot upsampler;
  DecimatorSlot decimator;
  DitherSlot ditherer;
  OutputConditionerSlot conditioner;
  RoomVirtualizerSlot roomVirtualizer;
};

// The slots every output processor made from now on uses (copied at the
// processor's construction); tests install their own here, null installs
// the engine's own modules.
const OutputModuleSlots* GetOutputModules();
extern plat::TestSeam<OutputModuleSlots> g_OutputModuleSeam;
