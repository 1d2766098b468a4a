// kt540-gen-coefficients: writes the project's own coefficient data file.
//   kt540-gen-coefficients FILE
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "gen/coefficientfile.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kt540-gen-coefficients FILE\n");
    return 2;
  }
  const std::vector<uint8_t> file = kt540gen::BuildCoefficientFile();
  const std::filesystem::path path(argv[1]);
  std::error_code ec;
  // A bare file name has no parent, so nothing is created. `ec` is not looked at: a folder that
  // could not be made shows when the stream fails below.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  // Closing flushes the buffered bytes, so a write that fails late still sets the state tested
  // next.
  out.close();
  if (!out) {
    std::fprintf(stderr, "kt540-gen-coefficients: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
