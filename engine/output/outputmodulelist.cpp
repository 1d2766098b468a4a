#include "outputmodulelist.h"

#include "bassmanager.h"
#include "graphiceq.h"
#include "outputconditioner.h"

OutputModuleSlots BuiltInOutputModules() {
  OutputModuleSlots slots = {};
  slots.equalizer = GraphicEqSlotOps();
  slots.bassManager = BassManagerSlotOps();
  slots.conditioner = OutputConditionerSlotOps();
  return slots;
}
