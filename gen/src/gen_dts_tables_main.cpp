// kt540-gen-dts-tables DTS_CORE_TABLES_TXT OUT_CPP: writes the driver's DTS
// table source from the standard's tables in gen/data.
#include <cstdio>
#include <fstream>

#include "gen/dtstables.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kt540-gen-dts-tables dts-core-tables.txt dtstables.cpp\n");
    return 2;
  }
  kt540gen::TableSections core;
  std::string source, error;
  if (!kt540gen::ReadTableSections(argv[1], &core, &error) || !kt540gen::WriteDtsTablesSource(core, &source, &error)) {
    std::fprintf(stderr, "kt540-gen-dts-tables: %s\n", error.c_str());
    return 1;
  }
  std::ofstream out(argv[2], std::ios::binary);
  out << source;
  if (!out) {
    std::fprintf(stderr, "kt540-gen-dts-tables: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
