/*
 * Ties each kind of output module to the function that creates it and hands the table out as its
 * first row and a row count.
 */
#include "outputmodulelist.h"

#include "bassmanager.h"
#include "graphiceq.h"
#include "headphoneconvolver.h"
#include "outputconditioner.h"
#include "pitchshifter.h"
#include "ratestages.h"
#include "roomvirtualizer.h"
#include "speakerremapper.h"

namespace {

// One row for each kind before kOutputModuleKinds; no compile-time check demands a row for a newly
// added kind.
const OutputModuleRow kBuiltInOutputModules[] = {
    {kOutputModuleRemapper, CreateSpeakerRemapperModule},
    {kOutputModuleEqualizer, CreateGraphicEqModule},
    {kOutputModulePitchShifter, CreatePitchShifterModule},
    {kOutputModuleBassManager, CreateBassManagerModule},
    {kOutputModuleConvolver, CreateHeadphoneConvolverModule},
    {kOutputModuleUpsampler, CreateUpsamplerModule},
    {kOutputModuleDecimator, CreateDecimatorModule},
    {kOutputModuleDither, CreateDitherModule},
    {kOutputModuleConditioner, CreateOutputConditionerModule},
    {kOutputModuleRoomVirtualizer, CreateRoomVirtualizerModule},
};

}  // namespace

OutputModuleSlots BuiltInOutputModules() {
  // The count follows the table, ten rows now; static storage keeps the rows valid after the
  // return.
  return {kBuiltInOutputModules, sizeof(kBuiltInOutputModules) / sizeof(kBuiltInOutputModules[0])};
}
