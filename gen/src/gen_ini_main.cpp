// kt540-gen-ini: writes the example INI data and the scrambled data file.
//   kt540-gen-ini [--version N] [--filler BYTES] [--ini FILE] [--dll FILE] [--root DIR]
// --root DIR writes DIR/KT540.ini and DIR/system32/KT540.dll (DIR being the
// machine's SystemRoot folder). --filler sets how many bytes of other data
// come before the text in the data file (default 65536).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "gen/inidata.h"

namespace {

bool WriteFile(const std::filesystem::path& path, const void* data, size_t size) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream f(path, std::ios::binary);
  f.write(static_cast<const char*>(data), (std::streamsize)size);
  f.close();
  if (!f) {
    std::fprintf(stderr, "kt540-gen-ini: cannot write %s\n", path.string().c_str());
    return false;
  }
  return true;
}

int Usage() {
  std::fprintf(stderr, "usage: kt540-gen-ini [--version N] [--filler BYTES] [--ini FILE] [--dll FILE] [--root DIR]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t version = kt540gen::kExampleIniVersion;
  size_t filler = 64 * 1024;
  std::string ini, dll;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return Usage();
    std::string v = argv[++i];
    if (a == "--version" || a == "--filler") {
      char* end = nullptr;
      unsigned long long n = std::strtoull(v.c_str(), &end, 0);
      const unsigned long long limit = a == "--version" ? 0xFFFFFFFFull : (1ull << 30);
      if (v.empty() || v[0] == '-' || *end != 0 || n > limit) {
        std::fprintf(stderr, "kt540-gen-ini: bad value '%s' for %s\n", v.c_str(), a.c_str());
        return 2;
      }
      if (a == "--version")
        version = (uint32_t)n;
      else
        filler = (size_t)n;
    } else if (a == "--ini") {
      ini = v;
    } else if (a == "--dll") {
      dll = v;
    } else if (a == "--root") {
      ini = (std::filesystem::path(v) / "KT540.ini").string();
      dll = (std::filesystem::path(v) / "system32" / "KT540.dll").string();
    } else {
      return Usage();
    }
  }
  if (ini.empty() && dll.empty()) return Usage();
  std::string text = kt540gen::ExampleIniText(version);
  if (!ini.empty() && !WriteFile(ini, text.data(), text.size())) return 1;
  if (!dll.empty()) {
    auto data = kt540gen::BuildDataFile(text, filler);
    if (!WriteFile(dll, data.data(), data.size())) return 1;
  }
  return 0;
}
