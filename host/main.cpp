// kt540: puts a simulated machine together and does what a user of the device does.
#include <cstdio>
#include <string>

#include "debuglog.h"
#include "machine.h"
#include "registry.h"
#include "options.h"

namespace {

int Info(const host::Options& o) {
  plat::MachineConfig cfg;
  cfg.seed = o.seed;
  if (!o.stateDir.empty()) cfg.stateDir = o.stateDir;
  plat::Machine machine(cfg);
  machine.debugLog().SetEcho(o.verbose);
  if (!machine.registry().LoadError().empty()) {
    std::fprintf(stderr, "kt540: registry file not used: %s\n", machine.registry().LoadError().c_str());
    machine.Shutdown();
    return 1;
  }
  std::printf("machine\n");
  std::printf("  clock       %.3f ms since boot (virtual)\n", machine.Now() / 10000.0);
  std::printf("  cpus        %d\n", machine.config().cpus);
  std::printf("  seed        %llu\n", static_cast<unsigned long long>(machine.config().seed));
  std::printf("  scheduling  %s\n", machine.config().mode == plat::SchedMode::Free ? "free" : "deterministic");
  std::printf("  state       %s\n", o.stateDir.empty() ? "(in memory)" : o.stateDir.c_str());
  std::printf("plugged in\n  (nothing)\n");
  auto problems = machine.Shutdown();
  for (const auto& p : problems) std::fprintf(stderr, "kt540: %s\n", p.c_str());
  return problems.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  auto options = host::ParseOptions(argc, argv, error);
  if (!options) {
    std::fprintf(stderr, "kt540: %s\n", error.c_str());
    return 2;
  }
  const host::Options& o = *options;
  if (o.help || o.command.empty()) {
    std::fputs(host::UsageText(), o.help ? stdout : stderr);
    return o.help ? 0 : 2;
  }
  if (o.command == "version") {
    std::printf("kt540 %s\n", KT540_VERSION);
    return 0;
  }
  if (o.command == "info") return Info(o);
  std::fprintf(stderr, "kt540: unknown command '%s' (see kt540 --help)\n", o.command.c_str());
  return 2;
}
