// The output chain's own modules: the table every output processor starts
// with, one slot per module that exists.
#pragma once

#include "outputmodules.h"

OutputModuleSlots BuiltInOutputModules();
