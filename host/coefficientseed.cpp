#include "coefficientseed.h"

#include <filesystem>
#include <fstream>

#include "filesystem.h"
#include "gen/coefficientfile.h"
#include "machine.h"

namespace {

// The file the build wrote (the generator is deterministic), read once per
// process; made here only when the build's copy cannot be read.
const std::vector<uint8_t>& CoefficientFile() {
  static const std::vector<uint8_t> file = [] {
#ifdef KT540_COEFFICIENT_FILE
    // Read whole: a byte-wise stream copy costs more than the rest of start-up.
    std::ifstream in(KT540_COEFFICIENT_FILE, std::ios::binary | std::ios::ate);
    const std::streamoff size = in ? std::streamoff(in.tellg()) : -1;
    if (size > 0) {
      std::vector<uint8_t> bytes(static_cast<size_t>(size));
      in.seekg(0);
      if (in.read(reinterpret_cast<char*>(bytes.data()), size)) return bytes;
    }
#endif
    return kt540gen::BuildCoefficientFile();
  }();
  return file;
}

}  // namespace

bool SeedCoefficientFile(plat::Machine& machine, std::string& error) {
  static const char16_t* const kNames[] = {u"\\SystemRoot\\System32\\ZynFltr.dll",
                                           u"\\SystemRoot\\System32\\Fltr540.dll"};
  for (const char16_t* name : kNames) {
    plat::ResolvedPath path;
    if (!NT_SUCCESS(machine.files().Resolve(name, &path))) {
      error = "the machine's coefficient data file is refused by its disk";
      return false;
    }
    std::error_code ec;
    // Present already, or a link of any kind: left as it is.
    if (path.exists || std::filesystem::is_symlink(std::filesystem::symlink_status(path.host, ec))) continue;
    std::filesystem::create_directories(path.host.parent_path(), ec);
#ifdef KT540_COEFFICIENT_FILE
    // The build's copy as it stands, by the system's own copy: no quarter of
    // a megabyte through this process's memory at every fresh start.
    if (std::filesystem::copy_file(KT540_COEFFICIENT_FILE, path.host, ec)) continue;
#endif
    const std::vector<uint8_t>& file = CoefficientFile();
    std::ofstream out(path.host, std::ios::binary);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    if (!out) {
      error = "cannot write the machine's coefficient data file " + path.host.string();
      return false;
    }
  }
  return true;
}
