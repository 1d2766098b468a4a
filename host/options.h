// Command line of the kt540 host program: a command and the options common
// to every command.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace host {

struct Options {
  std::string command;  // "info", "version", ...
  uint64_t seed = 1;
  std::string stateDir;  // registry file and sandbox root: --state, else the user's state folder
  bool fresh = false;    // --fresh: no state folder, the machine lives in memory
  bool json = false;     // --json: info and the play, record and scene runs print one JSON object, control and devices one a line
  bool usb = false;      // info --usb: the device's USB descriptors too
  bool verbose = false;
  bool help = false;
  std::string helpText;  // what --help prints: the top level's or the command's
  std::string device;    // model by name
  std::string family;    // model by chip family letter
  std::string variant;   // chip variant of that family ("" = its default)
  std::string os;        // OS profile
  std::string cpu;       // forced processor record
  std::string usbLog;    // USBPcap file
  int32_t skewPpm = 0;
  int64_t unplugAtMs = -1;
  // A registry file in the state folder that cannot be loaded is set aside;
  // then the run stops (the default) or goes on with empty settings.
  bool continueOnBadRegistry = false;
  // How long a run waits for another run to release the state folder.
  int32_t stateWaitSeconds = 30;
  // --setting NAME=VALUE: 4-byte values written into the device's Settings
  // before the driver starts, in the order given.
  std::vector<std::pair<std::string, uint32_t>> settings;
  // --setting NAME=hex:BYTES: values of any length (REG_BINARY), written
  // after the 4-byte ones, in the order given.
  std::vector<std::pair<std::string, std::vector<uint8_t>>> binarySettings;

  // play and record.
  std::string file;      // play: the file to play
  int rawChannel = -1;   // --raw-channel: the DMA channel, -1 when not given
  std::string out;       // play: what the device received; record: the recording
  std::string spdifOut;  // play: what the device's S/PDIF output carried (raw 16-bit stereo)
  double seconds = 0;    // record: how long
  std::optional<double> volumeDb;  // play: the stream's volume node
  std::optional<double> pan;       // play: -1 left .. 1 right, on the stream's pan node
  bool example = false;            // scene --example: print a scene instead of playing one

  // control: the operands after the command (get|set NAME|ID VALUE...), checked by the command.
  std::vector<std::string> operands;
  // record through the capture pin: the format asked for (0: the default)
  // and the file fed to the device's analog input ("" = its own pattern).
  uint32_t rate = 0;
  uint16_t channels = 0;
  uint16_t bits = 0;
  std::string input;
  // record --play FILE: played through the render pin while the recording
  // runs; --echo-path IR.wav: the room from the loudspeakers to the microphone.
  std::string play, echoPath;
  // play and record --filter: the wave filter the stream goes through
  // ("" = "AA_Wave"; "AB_Wave" is the second filter pair's).
  std::string filter;
  // play and record --asio: through the driver's ASIO buffer service.
  bool asio = false;
  // play, record and scene --meters: the level meters read while it runs.
  bool meters = false;
  // The driver's virtual mixer (virtualmixer.h): files on the machine's disk.
  std::string vmRecord, vmPlay;
  uint32_t vmRate = 48000;
  uint16_t vmChannels = 2;
};

// The commands, in the order --help lists them. A new command is one row
// here and one handler in main.cpp.
struct CommandInfo {
  const char* name;
  const char* summary;
};
const std::vector<CommandInfo>& Commands();

// Parses argv; on a bad command line returns nullopt and sets `error` to one
// line saying what was wrong.
std::optional<Options> ParseOptions(int argc, char** argv, std::string& error);

// What a command line that could not be parsed asked for, as far as it can
// be told: the command it names, and whether it gave --json with standard
// output left free for the object (no '-' output).
struct JsonAsk {
  std::string command;
  bool json = false;
};
JsonAsk JsonAskedFor(int argc, char** argv);

// The top level's help text.
std::string UsageText();

}  // namespace host
