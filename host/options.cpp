#include "options.h"

#include <charconv>
#include <cstring>

namespace host {

namespace {

bool ParseU64(const std::string& text, uint64_t& out) {
  const char* b = text.data();
  const char* e = b + text.size();
  auto [p, ec] = std::from_chars(b, e, out, 10);
  return ec == std::errc() && p == e && !text.empty();
}

}  // namespace

const char* UsageText() {
  return "usage: kt540 [options] <command> [arguments]\n"
         "\n"
         "Runs a simulated computer with a USB sound device and the kt540 driver.\n"
         "\n"
         "commands:\n"
         "  info       start the machine and print what it has and what is plugged in\n"
         "  version    print the program's version\n"
         "  help       print this text\n"
         "\n"
         "options:\n"
         "  --seed N       seed of the deterministic scheduler and of the machine (default 1)\n"
         "  --state DIR    keep the registry file and the machine's disk in DIR between runs\n"
         "  --verbose      print the driver's debug output\n"
         "  -h, --help     print this text\n";
}

std::optional<Options> ParseOptions(int argc, char** argv, std::string& error) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* name) -> std::optional<std::string> {
      if (i + 1 >= argc) {
        error = std::string("option ") + name + " needs a value";
        return std::nullopt;
      }
      return std::string(argv[++i]);
    };
    if (a == "-h" || a == "--help") {
      o.help = true;
    } else if (a == "--verbose" || a == "-v") {
      o.verbose = true;
    } else if (a == "--seed") {
      auto v = value("--seed");
      if (!v) return std::nullopt;
      if (!ParseU64(*v, o.seed)) {
        error = "--seed needs a non-negative integer, not '" + *v + "'";
        return std::nullopt;
      }
    } else if (a == "--state") {
      auto v = value("--state");
      if (!v) return std::nullopt;
      o.stateDir = *v;
    } else if (a.size() > 1 && a[0] == '-') {
      error = "unknown option '" + a + "' (see kt540 --help)";
      return std::nullopt;
    } else if (o.command.empty()) {
      o.command = a;
    } else {
      o.operands.push_back(a);
    }
  }
  if (o.command == "help") o.help = true;
  return o;
}

}  // namespace host
