// One optional module of the output chain, as the output processor sees it:
// it is made from a setup record, runs a block, takes the few settings the
// processor hands on, and may say how large its last block can be. The
// processor knows where in the chain each kind runs; the module knows only
// its own work. A kind without a row, or a row whose Create answers null,
// leaves that step of the chain out.
#pragma once

#include "wdm.h"
#include "alignednew.h"

class CEngineContext;
class CEngineParams;
class CCoefficientTable;

// Where in the chain a module runs. The rate-stage kinds are made once per
// output plane; every other kind once per processor.
enum OutputModuleKind : ULONG {
  kOutputModuleRemapper,         // speaker placement, in place of the fold
  kOutputModuleEqualizer,        // on the planes it was made for
  kOutputModulePitchShifter,     // the key shift
  kOutputModuleBassManager,
  kOutputModuleConvolver,        // the headphone and stereo virtualisers
  kOutputModuleUpsampler,        // one plane, 128 frames in, 512 out
  kOutputModuleDecimator,        // one plane, a sixth of the frames out
  kOutputModuleDither,           // one output plane, all 512 samples
  kOutputModuleConditioner,      // the leveller and the channel gains
  kOutputModuleRoomVirtualizer,
  kOutputModuleKinds,
};

// What the processor decided for the module it makes; a kind reads the
// fields it needs and leaves the rest.
struct OutputModuleSetup {
  CEngineContext* engine;
  CEngineParams* params;
  CCoefficientTable* table;  // the convolver's records
  float* const* planes;      // the planes a module bound to them works on
  ULONG channels;            // the planes the module works on
  ULONG speakerType;         // as the chain runs it (mono as stereo)
  ULONG blockLength;         // frames in a block of the module's own
  ULONG mode;                // the variant the kind offers (the wide key shift, the stereo room)
  ULONG bassLayout;
  BOOLEAN lfeOutput;
  BOOLEAN useSse;
  float cornerHz;
  float rate;                // the rate the module runs at
};

// The settings the processor passes on after the module was made.
enum OutputModuleSettingKind : ULONG {
  kOutputSettingChannelAzimuth,  // index, azimuth, gain
  kOutputSettingResetMeters,
  kOutputSettingSemitones,       // value
  kOutputSettingRearm,           // back to its state after Create
  kOutputSettingRecord,          // value (the level) at rate
  kOutputSettingWeightingFilter, // rate
  kOutputSettingLeveller,        // value (on)
  kOutputSettingChannelGains,    // gains, one per output plane
  kOutputSettingTargetLevel,     // level
};

struct OutputModuleSetting {
  OutputModuleSettingKind what;
  ULONG index;
  LONG value;
  ULONG rate;
  float azimuth;
  float gain;
  float level;
  const float* gains;
};

// No bound known: the writer clamps as usual.
inline constexpr float kOutputUnbounded = 3.402823466e+38f;

class IOutputModule {
 public:
  virtual ~IOutputModule() = default;
  // One block from `in` into `out` (the same planes for a module that works
  // in place); the frames written.
  virtual ULONG Process(float* const* in, float* const* out, ULONG frames) = 0;
  // A setting the kind does not take is ignored.
  virtual VOID Apply(const OutputModuleSetting&) {}
  // No sample of the last processed block is larger than this (a NaN aside).
  virtual float OutputBound() const { return kOutputUnbounded; }
};

// The engine's own modules live in its pool, 16-aligned as the classes they
// hold were when each was made alone.
class CPooledOutputModule : public IOutputModule {
 public:
  static void* operator new(size_t size) noexcept { return AlignedNew(size); }
  static void operator delete(void* p) noexcept { AlignedDelete(p); }
};

// One row of a module list: null from Create when the module cannot be made
// or initialised (and then it leaves nothing behind); delete frees the rest.
struct OutputModuleRow {
  OutputModuleKind kind;
  IOutputModule* (*Create)(const OutputModuleSetup& setup);
};
