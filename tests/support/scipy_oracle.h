// Runs a numpy/scipy script as the outside oracle of a signal test: arrays
// go in as text lines "name v0 v1 ...", the script prints "key value" lines
// back. The interpreter is the one the build found (KT_PYTHON3: Debian's,
// which has the packages; the python3 on PATH may not); tests skip only
// where it lacks numpy and scipy.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace scipy_oracle {

inline const std::string& Python() {
  static const std::string found = [] {
#ifdef KT_PYTHON3
    const std::string candidate = KT_PYTHON3;
#else
    const std::string candidate = "/usr/bin/python3";
#endif
    if (candidate.empty()) return std::string();
    const std::string probe = candidate + " -c 'import numpy, scipy.signal' >/dev/null 2>&1";
    return std::system(probe.c_str()) == 0 ? candidate : std::string();
  }();
  return found;
}

// The script reads the arrays as `data[name]` (numpy arrays) and writes its
// answers with `put(key, value)`.
inline std::map<std::string, double> Run(const std::string& script,
                                         const std::map<std::string, std::vector<double>>& arrays) {
  std::map<std::string, double> answers;
  const auto dir = std::filesystem::temp_directory_path() /
                   ("kt540-oracle-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                    std::to_string(reinterpret_cast<uintptr_t>(&arrays)));
  std::filesystem::create_directories(dir);
  {
    std::ofstream in(dir / "in.txt");
    in.precision(17);
    for (const auto& [name, values] : arrays) {
      in << name;
      for (double v : values) in << ' ' << v;
      in << '\n';
    }
    std::ofstream py(dir / "run.py");
    py << "import numpy as np\nfrom scipy import signal\ndata = {}\n"
          "for line in open(r'" << (dir / "in.txt").string() << "'):\n"
          "    parts = line.split()\n"
          "    data[parts[0]] = np.array([float(v) for v in parts[1:]])\n"
          "def put(key, value):\n    print(key, repr(float(value)))\n"
       << script << '\n';
  }
  const std::string command = Python() + " " + (dir / "run.py").string() + " > " + (dir / "out.txt").string();
  const int rc = std::system(command.c_str());
  std::ifstream out(dir / "out.txt");
  std::string key;
  double value;
  while (out >> key >> value) answers[key] = value;
  std::filesystem::remove_all(dir);
  EXPECT_EQ(rc, 0) << "the oracle script failed";
  return answers;
}

}  // namespace scipy_oracle

#define SKIP_WITHOUT_SCIPY()                                                                   \
  if (scipy_oracle::Python().empty()) GTEST_SKIP() << "python3 with numpy and scipy is missing"
