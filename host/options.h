// Command line of the kt540 host program: a command and the options common
// to every command.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace host {

struct Options {
  std::string command;               // "info", "version", ...
  std::vector<std::string> operands; // what follows the command
  uint64_t seed = 1;
  std::string stateDir;              // registry file and sandbox root
  bool verbose = false;
  bool help = false;
  std::string device;   // model by name
  std::string family;   // model by chip family letter
  std::string variant;  // chip variant of that family ("" = its default)
  std::string os;       // OS profile
  std::string cpu;      // forced processor record
  std::string usbLog;   // USBPcap file
  int32_t skewPpm = 0;
  int64_t unplugAtMs = -1;
};

// Parses argv; on a bad command line returns nullopt and sets `error` to one
// line saying what was wrong.
std::optional<Options> ParseOptions(int argc, char** argv, std::string& error);

const char* UsageText();

}  // namespace host
