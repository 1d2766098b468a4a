// kt540-gen-a52-tables BIT_ALLOCATION_TXT EXTRAS_TXT OUT_CPP: writes the driver's
// A/52 table source from the standard's tables in gen/data.
#include <cstdio>
#include <fstream>

#include "gen/a52tables.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: kt540-gen-a52-tables a52-bit-allocation.txt a52-extras.txt ac3tables.cpp\n");
    return 2;
  }
  kt540gen::TableSections bitAllocation, extras;
  std::string source, error;
  // The chain stops at the first step that fails, so `error` holds that step's message.
  if (!kt540gen::ReadTableSections(argv[1], &bitAllocation, &error) ||
      !kt540gen::ReadTableSections(argv[2], &extras, &error) ||
      !kt540gen::WriteAc3TablesSource(bitAllocation, extras, &source, &error)) {
    std::fprintf(stderr, "kt540-gen-a52-tables: %s\n", error.c_str());
    return 1;
  }
  // Opened only once the whole source stands in memory, so tables that cannot be read or turned
  // into code leave an existing output file as it was.
  std::ofstream out(argv[3], std::ios::binary);
  out << source;
  if (!out) {
    std::fprintf(stderr, "kt540-gen-a52-tables: cannot write %s\n", argv[3]);
    return 1;
  }
  return 0;
}
