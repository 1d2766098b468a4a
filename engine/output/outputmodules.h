// The module list every output processor made from now on reads (copied at
// the processor's construction): the chain itself never changes when a
// module arrives, the list gains a row.
#pragma once

#include "outputmodule.h"
#include "testseam.h"

// `{}` is the list without modules. The rows outlive every processor made
// while they are installed. No padding: two lists compare by their bytes.
struct OutputModuleSlots {
  const OutputModuleRow* rows;
  SIZE_T count;
};

// The list every output processor made from now on uses (copied at the
// processor's construction); tests install their own through the seam, null
// installs the engine's own modules.
const OutputModuleSlots* GetOutputModules();
extern plat::TestSeam<OutputModuleSlots> g_OutputModuleSeam;
