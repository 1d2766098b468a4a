#include "outputmodulelist.h"

#include "bassmanager.h"
#include "graphiceq.h"
#include "headphoneconvolver.h"
#include "outputconditioner.h"
#include "pitchshifter.h"
#include "ratestages.h"
#include "roomvirtualizer.h"
#include "speakerremapper.h"

OutputModuleSlots BuiltInOutputModules() {
  OutputModuleSlots slots = {};
  slots.remapper = SpeakerRemapperSlotOps();
  slots.equalizer = GraphicEqSlotOps();
  slots.pitchShifter = PitchShifterSlotOps();
  slots.bassManager = BassManagerSlotOps();
  slots.convolver = HeadphoneConvolverSlotOps();
  slots.conditioner = OutputConditionerSlotOps();
  slots.upsampler = UpsamplerSlotOps();
  slots.decimator = DecimatorSlotOps();
  slots.ditherer = DitherSlotOps();
  slots.roomVirtualizer = RoomVirtualizerSlotOps();
  return slots;
}
