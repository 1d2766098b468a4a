// The output chain's own modules: the list every output processor starts
// with, one row per module that exists.
#pragma once

#include "outputmodules.h"

OutputModuleSlots BuiltInOutputModules();
