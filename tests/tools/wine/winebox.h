// Wine prefixes for the scenario tests: one throwaway prefix per test suite,
// copied from a template built once per build tree, with no drive letter or
// folder link that reaches outside the prefix. The test binary re-runs itself
// under bubblewrap so that only its work folder is writable.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace kt::winetest {

// Empty when wine scenarios can run here; else why not (for GTEST_SKIP).
std::string MissingTools();

class Prefix {
 public:
  // A fresh prefix named `name` under the work folder, set to Windows `version`
  // ("winxp64", "win98", ...), with the built programs in C:\Setup.
  bool Create(const std::string& name, const std::string& version);
  const std::string& Root() const { return m_root; }
  std::string Drive() const { return m_root + "/drive_c"; }
  // Runs a Windows command line in C:\Setup; stdout and stderr into *out.
  int Wine(const std::string& commandLine, std::string* out = nullptr, int timeoutSeconds = 180);
  // Runs Windows command lines one after the other in one start of wine (a
  // batch file in C:\Setup that stops at the first line that fails; a line
  // that starts with "-" may fail, and its output is dropped).
  int Batch(const std::vector<std::string>& lines, std::string* out = nullptr);
  // Starts a Windows program in C:\Setup and leaves it running.
  void WineDetached(const std::string& commandLine);
  // Waits until the prefix's wine server has written the registry and ended.
  void Settle();
  // An environment variable ("NAME=value") for every later Windows program.
  void SetEnv(const std::string& assignment) { m_env += assignment + " "; }
  void WriteFile(const std::string& windowsPath, const std::string& text);
  bool Exists(const std::string& windowsPath) const;
  std::string ReadFile(const std::string& windowsPath) const;
  std::string UnixPath(const std::string& windowsPath) const;

 private:
  std::string Env() const;
  std::string m_root;
  std::string m_env;
};

// What a prefix holds: files of drive C: (path -> a hash of the content, or
// -1 for a folder) and registry lines
// ("[key] value line", from system.reg and user.reg), less the keys that wine
// itself writes whenever it starts in a prefix (the host's fonts, the display
// classes): those depend on the machine, not on the programs under test.
struct Snapshot {
  std::map<std::string, std::uint64_t> files;
  std::set<std::string> registry;
};
Snapshot Take(Prefix& p);

struct Diff {
  std::set<std::string> filesGone, filesNew, filesChanged, regGone, regNew;
};
Diff Compare(const Snapshot& before, const Snapshot& after);

std::string ArtefactDir();

}  // namespace kt::winetest
