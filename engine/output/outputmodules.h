// The module list every output processor made from now on reads (copied at
// the processor's construction): the chain itself never changes when a
// module arrives, the list gains a row.
#pragma once

#include "outputmodule.h"

// `{}` is the list without modules. The rows outlive every processor made
// while they are installed. No padding: two lists compare by their bytes.
struct OutputModuleSlots {
  const OutputModuleRow* rows;
  SIZE_T count;
};

// Null restores the engine's own modules.
VOID RegisterOutputModules(const OutputModuleSlots* slots);
const OutputModuleSlots* GetOutputModules();
