// The C++ source of the DTS encoder's tables (driver/dsp/dtstables.cpp), built
// from the sections of gen/data/dts-core-tables.txt.
#pragma once

#include <string>

#include "gen/a52tables.h"

namespace kt540gen {

// The encoder's own representatives of the first three coefficient groups;
// the other groups are represented by the means of their 64 entries.
inline constexpr int kDtsGroupRows[3][4] = {{10465, -2174, -1230, -993}, {8199, -400, -3950, 461}, {5053, -3186, -3261, 496}};

bool WriteDtsTablesSource(const TableSections& core, std::string* source, std::string* error);

}  // namespace kt540gen
