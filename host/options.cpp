/*
 * Turns the command line into an Options value, or into one message that says why it was refused.
 * ParseOptions reads ahead for the command's name, has MakeApp build a CLI11 parser whose options
 * write plain text into one Raw, and then checks those texts and copies them into Options. The
 * parser holds references into that Raw, so the Raw must live as long as the parser and must be
 * emptied before another parser is built on it. What the parser does not recognise is kept and
 * sorted out afterwards, which is where unknown options, unknown commands and control's operands
 * are told apart. JsonAskedFor scans the arguments by itself, so it also answers for a command
 * line that ParseOptions refuses.
 */
#include "options.h"
#include "statefolder.h"
#include "virtualmixer.h"

#include <CLI/CLI.hpp>
#include <algorithm>

#include <cctype>
#include <charconv>
#include <cmath>
#include <memory>
#include <optional>
#include <string_view>

namespace host {

namespace {

// Succeeds only when the whole text is one decimal number that fits T: "12x" stops at the x, so p
// is not e, and a number too large comes back as an error in ec. from_chars skips no blanks and
// takes no plus sign, and takes a minus only when T is signed. Ranges narrower than T are left to
// the caller.
template <typename T>
bool ParseInt(const std::string& text, T& out) {
  const char* b = text.data();
  const char* e = b + text.size();
  auto [p, ec] = std::from_chars(b, e, out, 10);
  return ec == std::errc() && p == e && !text.empty();
}

// Unplugging after a day of machine time is well past any run, and keeps the
// frame arithmetic (100 ns ticks, frame numbers) far from overflow.
constexpr int64_t kMaxUnplugAtMs = 24LL * 3600 * 1000;
constexpr int32_t kMaxStateWaitSeconds = 3600;

// Every value arrives as text and is checked here, so that each option has
// one clear message whatever the library would have said.
struct Raw {
  // An empty string here stands for an option that was not given, and the checks below rely on
  // that. The program and the command bind their options to the same fields, so a common option
  // may stand before or after the command's name.
  std::string seed, state, family, variant, device, os, cpu, usbLog, skewPpm, unplugAt, badRegistry, stateWait;
  std::string rawChannel, out, seconds, file, volume, pan, rate, channels, bits, input, spdifOut;
  std::string vmRecord, vmPlay, vmFormat;
  std::string play, echoPath, filter;
  std::vector<std::string> settings;
  bool verbose = false;
  bool example = false;
  bool usb = false;
  bool asio = false;
  bool meters = false;
  bool fresh = false;
  bool version = false;
  bool json = false;
  // Each text option as it was added, and to which command: whether one was
  // given is read from it, not looked up by name (CLI11 compares every
  // option's names with each lookup: a third of a short run's parse).
  struct Added {
    // A pointer to member names the field without tying it to one Raw. The two pointers below it
    // point into the parser, so an entry is good only while the parser that made it exists.
    std::string Raw::*field;
    const CLI::App* owner;
    const CLI::Option* option;
  };
  std::vector<Added> added;
  // Whether `owner` has the text option of `field` (known: it was added).
  bool Has(std::string Raw::*field, const CLI::App* owner) const {
    return std::any_of(added.begin(), added.end(), [&](const Added& a) { return a.field == field && a.owner == owner; });
  }
  // Whether the text option of `field` was given to `owner`.
  bool Given(std::string Raw::*field, const CLI::App* owner) const {
    // Counts what the parser received rather than looking at the text: `--seed ""` leaves the
    // field as empty as no --seed at all, but its count is 1.
    return std::any_of(added.begin(), added.end(),
                       [&](const Added& a) { return a.field == field && a.owner == owner && a.option->count() > 0; });
  }
};

// One row describes an option for any Raw: AddCommonOptions and MakeApp apply `field` to the Raw
// at hand to get the string that CLI11 fills, and later checks walk the same rows to find the
// option's text and name.
struct TextOption {
  const char* name;
  std::string Raw::*field;
  const char* meta;
  const char* help;
};

// Added to the program and to each command that is built. TakesValue reads this table too, so an
// option with a value that is declared outside the tables must be named there; otherwise
// CommandNamed would take its value for the command.
const TextOption kTextOptions[] = {
    {"--seed", &Raw::seed, "N", "seed of the deterministic scheduler and of the machine (default 1)"},
    {"--state", &Raw::state, "DIR",
     "keep the registry file, the machine's disk and the device in DIR between runs (default: the user's state "
     "folder, $XDG_STATE_HOME/kt540 or ~/.local/state/kt540)"},
    {"--family", &Raw::family, "X", "plug in the model of chip family X (A..G; default A)"},
    {"--variant", &Raw::variant, "V", "the chip variant of the family (default: the family's first)"},
    {"--device", &Raw::device, "NAME", "plug in the device model NAME instead of a chip (generic-uac1: a plain USB audio device, which the driver does not serve)"},
    {"--os", &Raw::os, "NAME", "the system the driver runs on (vista, xp, 2000, me, 98se, 98; default xp)"},
    {"--cpu", &Raw::cpu, "KIND", "force the processor record: x87, mmx or sse2"},
    {"--skew-ppm", &Raw::skewPpm, "N", "USB frame clock against the host timer, in parts per million"},
    {"--unplug-at", &Raw::unplugAt, "MS", "unplug the device MS milliseconds after boot (at most 86400000)"},
    {"--usb-log", &Raw::usbLog, "FILE", "write every USB request to FILE in the USBPcap format"},
    {"--bad-registry", &Raw::badRegistry, "WHAT",
     "when the state folder's registry file cannot be loaded it is set aside; then stop (default) or continue"},
    {"--state-wait", &Raw::stateWait, "S",
     "wait at most S seconds for another run to release the state folder (default 30; 0: do not wait)"},
};

// Options of play and record only.
const TextOption kStreamOptions[] = {
    {"--raw-channel", &Raw::rawChannel, "N",
     "straight into DMA channel N of the device (play: 0, record: 1), past the driver's streams and engine"},
    {"--out", &Raw::out, "FILE",
     "play: write what the device received to FILE ('-': standard output; default: device-out.wav in the state "
     "folder); record: what it played meanwhile (the microphone monitor), or the recording of --raw-channel"},
    {"--seconds", &Raw::seconds, "S",
     "how long to record, in seconds of the machine's time, as fast as it runs (without it: until stopped, at the wall "
     "clock's pace)"},
    {"--volume", &Raw::volume, "DB", "play: the stream's volume in decibels, -100 to 0 (default 0)"},
    {"--pan", &Raw::pan, "P", "play: the stream's balance, -1 (left only) to 1 (right only) (default 0)"},
    {"--rate", &Raw::rate, "HZ", "record: the recording's sample rate (default 48000)"},
    {"--channels", &Raw::channels, "N", "record: the recording's channels (default 2)"},
    {"--bits", &Raw::bits, "N", "record: the recording's bits per sample (default 16)"},
    {"--input", &Raw::input, "FILE",
     "record: feed FILE to the device's analog input (line in or microphone, as the record source selects); "
     "without it the input is silent; 'counter': the device's own counter pattern"},
    {"--spdif-out", &Raw::spdifOut, "FILE",
     "play: write what the device's S/PDIF output carried to FILE, raw 16-bit little-endian stereo frames"},
    {"--vm-record", &Raw::vmRecord, "NAME",
     "the driver's virtual mixer records the render output (play) or the capture (record) into NAME on the "
     "machine's disk (needs --state)"},
    {"--vm-play", &Raw::vmPlay, "NAME", "record: the virtual mixer plays the WAVE file NAME of the machine's disk into the capture"},
    {"--filter", &Raw::filter, "NAME",
     "the wave filter of the stream: AA_Wave (default) or AB_Wave, the second filter pair's"},
    {"--play", &Raw::play, "FILE", "record: play FILE through the driver's render pin while recording"},
    {"--echo-path", &Raw::echoPath, "IR.wav",
     "record: the device's microphone hears its loudspeakers (the front pair's mean) through this mono impulse "
     "response at the recording's rate, added to --input's signal"},
    {"--vm-format", &Raw::vmFormat, "RATE:CH", "the --vm-record file's format: 48000 or 8000 Hz, 1 or 2 channels (default 48000:2)"},
};

// Options only the recording takes.
bool RecordOnly(std::string Raw::*field) {
  // Used twice: MakeApp keeps these options away from play, and CheckStreamOptions refuses them
  // beside record's --raw-channel. A field added here gets both effects. --seconds is not listed
  // because a --raw-channel recording takes it as well.
  return field == &Raw::rate || field == &Raw::channels || field == &Raw::bits || field == &Raw::input ||
         field == &Raw::play || field == &Raw::echoPath;
}
bool PlayOnly(std::string Raw::*field) {
  return field == &Raw::volume || field == &Raw::pan || field == &Raw::spdifOut;
}

bool IsStreamCommand(const std::string& name) { return name == "play" || name == "record"; }

// Seconds: a plain decimal number, more than 0 and at most an hour.
constexpr double kMaxRecordSeconds = 3600;
// The fixed format reads no exponent: "1e3" stops at the e and is refused, while "0.5" passes.
// Zero is refused and 3600 itself is accepted.
bool ParseSeconds(const std::string& text, double& out) {
  const char* b = text.data();
  const char* e = b + text.size();
  auto [p, ec] = std::from_chars(b, e, out, std::chars_format::fixed);
  return ec == std::errc() && p == e && !text.empty() && std::isfinite(out) && out > 0 && out <= kMaxRecordSeconds;
}

// A plain decimal number, sign allowed. from_chars also reads "nan" and
// "inf", which compare false with every bound: they are refused here.
bool ParseNumber(const std::string& text, double& out) {
  // The whole text must be the number, so "-6.5" passes and "-6dB" does not. ParseOptions
  // therefore has a second test for control's values that carry a unit.
  const char* b = text.data();
  const char* e = b + text.size();
  auto [p, ec] = std::from_chars(b, e, out, std::chars_format::fixed);
  return ec == std::errc() && p == e && !text.empty() && std::isfinite(out);
}

// Runs once for the program and once for each command built, with the same Raw. Every option added
// is noted in raw.added with its owner, because the same field then has several options and Given
// must tell them apart.
void AddCommonOptions(CLI::App& app, Raw& raw) {
  for (const TextOption& o : kTextOptions)
    raw.added.push_back({o.field, &app, app.add_option(o.name, raw.*o.field, o.help)->type_name(o.meta)});
  app.add_flag("-v,--verbose", raw.verbose, "print the driver's debug output");
  app.add_flag("--fresh", raw.fresh, "a new machine in memory: no state folder is read or written");
  app.add_flag("--json", raw.json, "info, control, devices and the play, record and scene summaries: JSON on standard output, for scripts");
  app.add_option("--setting", raw.settings, "set the device's Settings value NAME to VALUE before the start (repeatable); VALUE a 32-bit number "
                 "(decimal or 0x...), or hex:BYTES for a value of any length")
      ->type_name("NAME=VALUE");
  // Without this CLI11 would throw on the first argument it does not know, and ParseOptions could
  // neither name the command an option belongs to nor receive control's operands, "-6dB" among
  // them.
  app.allow_extras();  // operands and unknown options get our own messages
}

// What a command's arguments are built from: every command's options
// (nullopt), or only those of the command named (none for "").
using Built = std::optional<std::string_view>;

// The operands `kt540 control` reads itself, which its usage line names
// as the library names a command's positionals.
constexpr const char* kControlUsage = " [get ITEM | set ITEM VALUE...]";
constexpr const char* kControlFooter =
    "  kt540 control                  every item: numid, id, name, type, range, value\n"
    "  kt540 control get ITEM         one item: NAME, numid=N or N; id=N: each item of property N\n"
    "  kt540 control set ITEM VALUE...\n"
    "                                 change it, then show it; one value sets every channel of a\n"
    "                                 two-channel item (master-volume -6dB), or give one a channel\n"
    "  kt540 --json control ...       one JSON object a line";

class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App* app, std::string name) const override {
    // The operands go in just before the line's final newline, at size() - 1, so that they end the
    // usage line instead of starting a new one. A usage text that does not end in a newline is
    // left as it is.
    std::string usage = CLI::Formatter::make_usage(app, name);
    if (app->get_name() == "control" && !usage.empty() && usage.back() == '\n') usage.insert(usage.size() - 1, kControlUsage);
    return usage;
  }
};

// Each command is registered with its name and summary whatever `full` holds, so the parser knows
// them all and the program's help lists them all. With a name in `full` only that command gets its
// options, with "" none does, and with nullopt all do. `raw` is kept by reference in the options
// and must outlive the returned parser.
std::unique_ptr<CLI::App> MakeApp(Raw& raw, Built full) {
  auto app = std::make_unique<CLI::App>("Runs a simulated computer with a USB sound device and the kt540 driver.", "kt540");
  auto formatter = std::make_shared<HelpFormatter>();
  formatter->label("Usage", "usage");
  formatter->label("OPTIONS", "options");
  formatter->label("SUBCOMMAND", "command");
  formatter->column_width(24);
  // Set before the loop below, because a subcommand takes its parent's formatter at the moment it
  // is added. The group in the option defaults likewise reaches only options added after it.
  app->formatter(formatter);
  app->option_defaults()->group("options");
  app->set_help_flag("-h,--help", "print this text");
  AddCommonOptions(*app, raw);
  app->add_flag("--version", raw.version, "print the program's version");
  // No command at all is allowed so that `kt540 --version` gets through; ParseOptions decides what
  // else may do without one. At most one means that the chosen command is unique.
  app->require_subcommand(0, 1);
  for (const CommandInfo& c : Commands()) {
    CLI::App* sub = app->add_subcommand(c.name, c.summary);
    sub->group("commands");
    if (full && *full != c.name) continue;
    sub->option_defaults()->group("options");
    sub->set_help_flag("-h,--help", "print this text");
    AddCommonOptions(*sub, raw);
    if (IsStreamCommand(c.name)) {
      for (const TextOption& o : kStreamOptions) {
        // play plays the whole file: it has no length to give.
        if (std::string(c.name) == "play" && o.field == &Raw::seconds) continue;
        // Volume and balance are the stream's, which a recording has not.
        if (std::string(c.name) == "record" && PlayOnly(o.field)) continue;
        // --vm-play is tested apart from RecordOnly, since that function also decides what is
        // refused beside --raw-channel, and the virtual mixer's options are checked by
        // ParseVirtualMixerOptions.
        if (std::string(c.name) == "play" && (RecordOnly(o.field) || o.field == &Raw::vmPlay)) continue;
        raw.added.push_back({o.field, sub, sub->add_option(o.name, raw.*o.field, o.help)->type_name(o.meta)});
      }
    }
    if (IsStreamCommand(c.name) || std::string(c.name) == "scene")
      sub->add_flag("--meters", raw.meters,
                    "read the control panel's level meters while the stream runs: a line a second on a terminal, "
                    "the peaks in the summary");
    if (IsStreamCommand(c.name))
      sub->add_flag("--asio", raw.asio, "through the driver's ASIO buffer service, as an ASIO application");
    if (std::string(c.name) == "play") sub->add_option("FILE", raw.file, "any audio file libsndfile reads ('-': standard input)");
    if (std::string(c.name) == "record") sub->add_option("FILE", raw.file, "the recording, a WAVE file ('-': standard output)");
    if (std::string(c.name) == "control") sub->footer(kControlFooter);
    if (std::string(c.name) == "info")
      sub->add_flag("--usb", raw.usb, "also the device's USB descriptors as the host reads them, in the layout of lsusb -v");
    if (std::string(c.name) == "scene") {
      sub->add_option("FILE", raw.file, "the scene, a JSON file (kt540 scene --example shows one)");
      sub->add_option("--out", raw.out, "write what the device received to FILE")->type_name("FILE");
      sub->add_flag("--example", raw.example, "print a small scene that plays the test signal, and stop");
    }
  }
  return app;
}

// Whether the argument after `option` is its value. It matches whole names only, so callers first
// rule out the joined form "--seed=5". The stream options count whatever the command is, because
// the command is not known yet when CommandNamed asks.
bool TakesValue(std::string_view option) {
  if (option == "--setting") return true;
  for (const TextOption& o : kTextOptions)
    if (option == o.name) return true;
  for (const TextOption& o : kStreamOptions)
    if (option == o.name) return true;
  return false;
}

// The command the arguments name, read ahead of the parse: the first
// argument that is neither an option nor an option's value. Empty when none
// is named before an operand that is not a command.
std::string_view CommandNamed(int argc, char** argv) {
  // For `kt540 --seed 5 play a.wav`, --seed takes a value, so 5 is stepped over and "play" is
  // found. The name is returned from the table in Commands(), which lives as long as the program.
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--") return {};
    // A lone "-" is no option but the name of standard input or output, hence the size test.
    if (a.size() > 1 && a[0] == '-') {
      if (a.find('=') == std::string_view::npos && TakesValue(a)) ++i;
      continue;
    }
    for (const CommandInfo& c : Commands())
      if (a == c.name) return c.name;
    return {};
  }
  return {};
}

// CLI11 reports a missing value as "--seed: 1 required TEXT missing".
std::string Translate(const CLI::ParseError& e) {
  // For the message above, the colon is at 6 and substr(0, 6) gives "--seed", so the user reads
  // "option --seed needs a value". Other parse errors keep the library's words and gain a pointer
  // to the help.
  std::string what = e.what();
  if (e.get_name() == "ArgumentMismatch") {
    const size_t colon = what.find(':');
    if (colon != std::string::npos) return "option " + what.substr(0, colon) + " needs a value";
  }
  return what + " (see kt540 --help)";
}

// play FILE --raw-channel 0 [--out DEV.wav]; record --raw-channel 1 --seconds S --out FILE.wav.
bool CheckStreamOptions(const std::string& command, const Raw& raw, const CLI::App& sub, Options& o,
                        std::string& error) {
  // Fills the stream part of `o` as the checks pass. On a refusal `o` may be half filled;
  // ParseOptions then drops it and returns only the message.
  const bool play = command == "play";
  const int channel = play ? 0 : 1;
  if (play && raw.file.empty()) {
    // An empty raw.file comes from `play` and from `play ""` alike; the parser's count for FILE
    // tells which message fits.
    error = sub.count("FILE") ? "play needs a FILE, not an empty name" : "play needs a FILE to play";
    return false;
  }
  // ParseInt writes straight into o.rawChannel, so an accepted value is 0 or 1 there. ParseOptions
  // later takes o.rawChannel >= 0 as the sign that the raw path was chosen.
  if (!raw.rawChannel.empty() && (!ParseInt(raw.rawChannel, o.rawChannel) || o.rawChannel != channel)) {
    error = command + " --raw-channel takes " + std::to_string(channel) + (play ? " (render)" : " (capture)") +
            ", not '" + raw.rawChannel + "'";
    return false;
  }
  if (!play) {
    // Without --seconds a recording goes on until a stop signal ends it.
    if (!raw.seconds.empty() && !ParseSeconds(raw.seconds, o.seconds)) {
      error = "--seconds needs a number of seconds more than 0 and at most 3600, not '" + raw.seconds + "'";
      return false;
    }
    // The short returns from here on assign the message first; the comma operator then yields
    // false as the function's result.
    const bool rawPath = !raw.rawChannel.empty();
    if (rawPath) {
      // The developer's path names its file with --out, as it always has.
      if (raw.out.empty()) return error = "record needs --out FILE.wav for the recording", false;
      if (!raw.file.empty()) return error = "record --raw-channel 1 takes its file with --out, not '" + raw.file + "'", false;
      // Only the first such option in table order is reported. --seconds is not among RecordOnly's
      // fields, so `record --raw-channel 1 --seconds 5 --out a.wav` passes.
      for (const TextOption& t : kStreamOptions) {
        if (RecordOnly(t.field) && !(raw.*t.field).empty())
          return error = std::string(t.name) + " is the capture pin's; --raw-channel has none", false;
      }
    } else {
      if (raw.file.empty()) return error = "record needs a FILE.wav for the recording", false;
      struct Number {
        const char* name;
        const std::string& text;
        uint32_t low, high;
        uint32_t* out;
      };
      // Zero means not given. No accepted value can look like it, because the lowest ones are
      // 1000, 1 and 8.
      uint32_t rate = 0, channels = 0, bits = 0;
      const Number numbers[] = {{"--rate", raw.rate, 1000, 1000000, &rate},
                                {"--channels", raw.channels, 1, 32, &channels},
                                {"--bits", raw.bits, 8, 32, &bits}};
      for (const Number& n : numbers) {
        if (n.text.empty()) continue;
        if (!ParseInt(n.text, *n.out) || *n.out < n.low || *n.out > n.high) {
          error = std::string(n.name) + " needs a whole number from " + std::to_string(n.low) + " to " +
                  std::to_string(n.high) + ", not '" + n.text + "'";
          return false;
        }
      }
      // Copied only after all three passed. Channels and bits are at most 32 here, so the
      // narrowing to 16 bits loses nothing.
      o.rate = rate;
      o.channels = uint16_t(channels);
      o.bits = uint16_t(bits);
      o.input = raw.input;
      o.play = raw.play;
      o.echoPath = raw.echoPath;
    }
  }
  if (play) {
    const bool raw0 = !raw.rawChannel.empty();
    // o.volumeDb is written only when --volume was given, so otherwise the default in Options
    // stands; --pan below works the same way. ParseNumber has already refused "nan", which would
    // slip through both comparisons.
    if (!raw.volume.empty()) {
      double db = 0;
      if (raw0) return error = "--volume is the driver stream's; --raw-channel has none", false;
      if (!ParseNumber(raw.volume, db) || db < -100 || db > 0)
        return error = "--volume needs decibels from -100 to 0, not '" + raw.volume + "'", false;
      o.volumeDb = db;
    }
    if (!raw.pan.empty()) {
      double pan = 0;
      if (raw0) return error = "--pan is the driver stream's; --raw-channel has none", false;
      if (!ParseNumber(raw.pan, pan) || pan < -1 || pan > 1)
        return error = "--pan needs a number from -1 (left) to 1 (right), not '" + raw.pan + "'", false;
      o.pan = pan;
    }
    if (!raw.spdifOut.empty() && raw0) return error = "--spdif-out is the driver's; --raw-channel has none", false;
    o.spdifOut = raw.spdifOut;
  }
  if (raw.asio) {
    // The ASIO service has its own buffers on the main pair: none of the
    // wave streams' options apply to them.
    for (const TextOption& t : kStreamOptions) {
      // The options that keep their meaning with --asio. All others in the table are refused,
      // --raw-channel too, so the two paths exclude each other. --out is kept for play only:
      // `record --asio --out x.wav a.wav` is refused. Options the command does not have are empty
      // in `raw` and pass the loop unnoticed.
      const bool own = (t.field == &Raw::out && command == "play") || t.field == &Raw::seconds || t.field == &Raw::rate ||
                       t.field == &Raw::channels || t.field == &Raw::bits || t.field == &Raw::input;
      if (!own && !(raw.*t.field).empty()) return error = std::string(t.name) + " is the wave streams'; --asio has none", false;
    }
    o.asio = true;
  }
  if (!raw.filter.empty()) {
    if (raw.filter != "AA_Wave" && raw.filter != "AB_Wave")
      return error = "--filter needs AA_Wave or AB_Wave, not '" + raw.filter + "'", false;
    if (!raw.rawChannel.empty()) return error = "--filter is the driver's; --raw-channel has none", false;
    o.filter = raw.filter;
  }
  o.file = raw.file;
  o.out = raw.out;
  return true;
}

// NAME=VALUE: a Settings value name (printable, no backslash, at most 255
// characters) and a 32-bit value, decimal or 0x hexadecimal.
// hex:BYTES: two hexadecimal digits a byte, 1 to 4096 bytes, for the values
// that are records rather than numbers (the echo canceller's 40 bytes).
constexpr size_t kMaxBinarySetting = 4096;
bool ParseBinarySetting(const std::string& name, const std::string& value, std::vector<uint8_t>& bytes,
                        std::string& error) {
  // The caller has already seen the "hex:" prefix, whose four characters are cut off here.
  // "hex:0aff" leaves "0aff", which becomes the two bytes 0x0A and 0xFF.
  const std::string digits = value.substr(4);
  bytes.clear();
  // The length is checked before any digit is read: the loop takes two characters at a time, and
  // an odd count would make the last pair run past the text. The limit of 4096 bytes is 8192
  // digits.
  bool ok = !digits.empty() && digits.size() % 2 == 0 && digits.size() / 2 <= kMaxBinarySetting;
  for (size_t i = 0; ok && i < digits.size(); i += 2) {
    uint8_t byte = 0;
    auto [p, ec] = std::from_chars(digits.data() + i, digits.data() + i + 2, byte, 16);
    // Both characters must have been used: "1g" converts to 1 without an error but stops one
    // short. The byte is still appended, which does no harm because the caller drops the list on
    // failure.
    ok = ec == std::errc() && p == digits.data() + i + 2;
    bytes.push_back(byte);
  }
  if (!ok)
    error = "--setting " + name + "=hex: needs 1 to " + std::to_string(kMaxBinarySetting) +
            " bytes as pairs of hexadecimal digits, not '" + digits + "'";
  return ok;
}

// Numbers go to `out` and byte strings to `binary`, each in the order given; a name given twice is
// entered twice. The first bad setting ends the loop, with the earlier ones already appended.
bool ParseSettings(const std::vector<std::string>& given, std::vector<std::pair<std::string, uint32_t>>& out,
                   std::vector<std::pair<std::string, std::vector<uint8_t>>>& binary, std::string& error) {
  for (const std::string& text : given) {
    // Split at the first '=', so a value may contain more of them while a name cannot.
    const size_t eq = text.find('=');
    const std::string name = eq == std::string::npos ? text : text.substr(0, eq);
    const std::string value = eq == std::string::npos ? std::string() : text.substr(eq + 1);
    // The bounds leave out the space, control characters and DEL. Bytes from 0x80 up fail as well,
    // whether char is signed (they are negative) or not (they are above 0x7F).
    const bool nameOk = !name.empty() && name.size() <= 255 &&
                        std::all_of(name.begin(), name.end(), [](char c) { return c > 0x20 && c < 0x7F && c != '\\'; });
    if (eq == std::string::npos || !nameOk) {
      error = "--setting needs NAME=VALUE with a name of printable characters (no '\\'), not '" + text + "'";
      return false;
    }
    // compare looks at no more than the characters there are, so a value shorter than the prefix
    // is simply unequal.
    if (value.compare(0, 4, "hex:") == 0) {
      std::vector<uint8_t> bytes;
      if (!ParseBinarySetting(name, value, bytes, error)) return false;
      binary.emplace_back(name, std::move(bytes));
      continue;
    }
    // A bare "0x" is not taken as hexadecimal: it goes the decimal way, where reading stops at the
    // x and the value is refused. "0x10" skips two characters and gives 16. 4294967296 does not
    // fit the 32 bits, and from_chars reports it as out of range.
    const bool hex = value.size() > 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X');
    const char* b = value.data() + (hex ? 2 : 0);
    const char* e = value.data() + value.size();
    uint32_t number = 0;
    auto [p, ec] = std::from_chars(b, e, number, hex ? 16 : 10);
    if (value.empty() || ec != std::errc() || p != e) {
      error = "--setting " + name + " needs a whole number from 0 to 4294967295 (or 0x...), not '" + value + "'";
      return false;
    }
    out.emplace_back(name, number);
  }
  return true;
}

// The test seams that take an index: a value past their rows would run as
// the nearest row (the driver clamps it) without a word.
struct SeamRange {
  const char* name;
  // The highest value accepted, itself included: TestRoomVirtualizer=2 passes and 3 is refused.
  uint32_t last;
  const char* what;
};
const SeamRange kSeamRanges[] = {
    {"TestRoomVirtualizer", 2, "a room virtualiser preset, 0, 1 or 2"},
    {"TestRoomEnvironment", 25, "an environment index from 0 to 25"},
};

// Needs the list that ParseSettings filled. Names that are not in kSeamRanges pass with any value,
// and settings given as hex: bytes are not looked at.
bool CheckSeamRanges(const std::vector<std::pair<std::string, uint32_t>>& settings, std::string& error) {
  for (const auto& [name, value] : settings)
    for (const SeamRange& seam : kSeamRanges)
      if (name == seam.name && value > seam.last) {
        error = "--setting " + name + " takes " + seam.what + ", not " + std::to_string(value) + "; nothing was run";
        return false;
      }
  return true;
}

}  // namespace

// Built on the first call and kept, so references and views into it stay good; CommandNamed hands
// such views out. The order here is also the order in which commands are added to the parser and
// named in messages.
const std::vector<CommandInfo>& Commands() {
  static const std::vector<CommandInfo> commands = {
      {"info", "start the machine and print what it has and what is plugged in"},
      {"play", "play an audio file through the driver into the device (FILE [--out DEV.wav] [--raw-channel 0])"},
      {"record", "record the device's input as an application does (FILE.wav [--seconds S: else until stopped, at the wall "
                 "clock's pace] [--rate R] [--channels C] "
                 "[--bits B] [--input IN])"},
      {"scene", "play a 3D scene through the 3D node's property sets, as a game does (SCENE.json [--out DEV.wav])"},
      {"devices", "list the device models: one line a chip variant, with what the driver offers on it"},
      {"control", "list, get or set the control panel's settings ([get ITEM | set ITEM VALUE...], ITEM: a name, numid=N or id=N)"},
      {"version", "print the program's version"},
      {"help", "print this text"},
  };
  return commands;
}

std::string UsageText() {
  Raw raw;
  return MakeApp(raw, std::nullopt)->help();
}

// The answer is no when sound goes to standard output, even with --json on the line. `record -
// --json` finds the command, then sees "-" as its file and sets soundOut, so ask.json ends up
// false.
JsonAsk JsonAskedFor(int argc, char** argv) {
  JsonAsk ask;
  ask.command = std::string(CommandNamed(argc, argv));
  bool soundOut = false, afterCommand = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--") break;
    if (a == "--json") ask.json = true;
    // The joined spelling; the spelling with "-" as a separate argument is handled where the value
    // is stepped over.
    if (a == "--out=-" || a == "--spdif-out=-") soundOut = true;
    if (a.size() > 1 && a[0] == '-') {
      // The bound on i protects the look at argv[i + 1] when the option is the last argument and
      // its value is missing.
      if (a.find('=') == std::string_view::npos && TakesValue(a) && i + 1 < argc) {
        soundOut = soundOut || ((a == "--out" || a == "--spdif-out") && std::string_view(argv[i + 1]) == "-");
        ++i;
      }
      continue;
    }
    // record -: the recording on standard output.
    if (afterCommand && a == "-" && ask.command == "record") soundOut = true;
    afterCommand = afterCommand || a == ask.command;
  }
  ask.json = ask.json && !soundOut;
  return ask;
}

// Refusals come in a fixed order: first what the parser rejects, then leftover arguments, then the
// values. A line with an unknown option and a bad --seed therefore reports the option. Each
// refusal puts its message in `error` and returns nullopt.
std::optional<Options> ParseOptions(int argc, char** argv, std::string& error) {
  // Building every command's options is most of a short run's parse: only
  // the named command's are built. A parse that fails, asks for help or
  // chooses another command than the one named is made again with them all,
  // so that what it says is what it always said.
  Raw raw;
  const std::string_view named = CommandNamed(argc, argv);
  auto app = MakeApp(raw, named);
  bool again = false;
  try {
    app->parse(argc, argv);
    const auto subs = app->get_subcommands();
    // get_subcommands() gives the commands the parser actually met. With no command on the line
    // both sides are empty and equal, so the first parse stands.
    again = (subs.empty() ? std::string() : subs.back()->get_name()) != named;
  } catch (const CLI::ParseError&) {
    // A request for help lands here as well, since CLI11's CallForHelp is a ParseError; the second
    // parse then raises it again with every command built.
    again = true;
  }
  if (again) {
    // Clears what the first parse stored, and also raw.added, whose entries point into the parser
    // that the next line destroys. It must come before MakeApp, which fills that list anew.
    raw = Raw{};
    app = MakeApp(raw, std::nullopt);
  }
  Options o;
  try {
    if (again) app->parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // This handler has to stand before the one for ParseError, its base class, or a request for
    // help would be reported as a mistake. When a command was met, help() gives that command's
    // text.
    o.help = true;
    o.helpText = app->help();
    return o;
  } catch (const CLI::ParseError& e) {
    error = Translate(e);
    return std::nullopt;
  }
  CLI::App* chosen = nullptr;
  for (CLI::App* sub : app->get_subcommands()) chosen = sub;
  if (chosen) o.command = chosen->get_name();

  std::vector<std::string> extras = app->remaining();
  if (chosen) {
    const auto more = chosen->remaining();
    // Arguments left over before the command's name come first, then the command's own.
    extras.insert(extras.end(), more.begin(), more.end());
  }
  // control's values may be negative numbers.
  const bool operands = o.command == "control";
  for (const std::string& a : extras) {
    double number = 0;
    // "-6" and "-6dB" are values: no option starts with a digit.
    if (operands && (ParseNumber(a, number) || (a.size() > 1 && a[0] == '-' && (std::isdigit(
                                                     static_cast<unsigned char>(a[1])) || a[1] == '.'))))
      continue;
    if (a.size() > 1 && a[0] == '-') {
      // An option of another command, given to this one (or before it).
      const std::string option = a.substr(0, a.find('='));
      std::string owners;
      // `app` may hold the options of one command only, so a parser with all of them is built just
      // to look up owners; nothing is parsed with it. `kt540 info --rate 8000` finds --rate at
      // record alone and says so.
      Raw unused;
      const auto all = MakeApp(unused, std::nullopt);
      for (const CommandInfo& c : Commands()) {
        // With a filter, get_subcommands returns the matching commands whether or not they were
        // parsed; without one this unused parser would return none.
        const auto subs = all->get_subcommands([&](const CLI::App* a) { return a->get_name() == c.name; });
        const CLI::App* sub = subs.empty() ? nullptr : subs.front();
        if (sub && sub->get_option_no_throw(option)) owners += (owners.empty() ? "" : ", ") + std::string(c.name);
      }
      if (!owners.empty())
        error = (o.command.empty() ? "'" + option + "' goes after its command" : "'" + o.command + "' has no option " + option) +
                " (" + option + " is an option of " + owners + ")";
      else
        error = "unknown option '" + a + "' (see kt540 --help)";
      return std::nullopt;
    }
  }
  // Comes before the checks of values and of other leftovers, so the version is printed without
  // looking at them.
  if (raw.version) {
    if (chosen) return error = "--version is an option of its own, not of '" + o.command + "'", std::nullopt;
    o.command = "version";
    return o;
  }
  if (!chosen && !extras.empty()) {
    error = "unknown command '" + extras.front() + "' (see kt540 --help)";
    return std::nullopt;
  }
  // help COMMAND: that command's help, as COMMAND --help gives it.
  if (o.command == "help" && extras.size() == 1) {
    // Calls this function again as if `kt540 COMMAND --help` had been typed. The strings are
    // locals that outlive the call, and the list ends in a null pointer as argv does. "help"
    // itself is left out, so `help help` ends in the message below.
    for (const CommandInfo& c : Commands())
      if (extras.front() == c.name && extras.front() != "help") {
        std::string program = argc > 0 ? argv[0] : "kt540", command = c.name, flag = "--help";
        char* asked[] = {program.data(), command.data(), flag.data(), nullptr};
        return ParseOptions(3, asked, error);
      }
    error = "help takes a command (" + [] {
      std::string names;
      for (const CommandInfo& c : Commands())
        if (std::string(c.name) != "help") names += (names.empty() ? "" : ", ") + std::string(c.name);
      return names;
    }() + "), not '" + extras.front() + "'";
    return std::nullopt;
  }
  // Beyond play's and record's FILE and control's operands no command takes arguments:
  // one that was given would be silently ignored.
  if (operands) {
    o.operands = extras;
  } else if (!extras.empty()) {
    error = "'" + o.command + "' takes no arguments, not '" + extras.front() + "'";
    return std::nullopt;
  }
  // An empty value would silently mean the default.
  for (const TextOption& t : kTextOptions) {
    // The program and the command each have their own option for the same text, so both are asked.
    // Testing the text alone would refuse every option that was not given.
    if ((raw.Given(t.field, app.get()) || (chosen && raw.Given(t.field, chosen))) && (raw.*t.field).empty()) {
      error = std::string("option ") + t.name + " needs a value, not an empty one";
      return std::nullopt;
    }
  }
  if (raw.fresh && !raw.state.empty()) {
    error = "--fresh runs a machine in memory; --state keeps one in a folder: give one";
    return std::nullopt;
  }
  o.fresh = raw.fresh;
  o.json = raw.json;
  o.usb = raw.usb;
  // An empty folder name stands for the machine in memory. An empty raw.state can only mean that
  // --state was not given, because an empty value was refused above.
  o.stateDir = raw.fresh ? std::string() : raw.state.empty() ? DefaultStateDir() : raw.state;
  if (chosen && IsStreamCommand(o.command)) {
    for (const TextOption& t : kStreamOptions) {
      if (!raw.Has(t.field, chosen)) continue;
      if (raw.Given(t.field, chosen) && (raw.*t.field).empty()) {
        error = std::string("option ") + t.name + " needs a value, not an empty one";
        return std::nullopt;
      }
    }
    if (!CheckStreamOptions(o.command, raw, *chosen, o, error)) return std::nullopt;
    // Reads o.stateDir, so it has to come after that has been set.
    if (!ParseVirtualMixerOptions(o.command, raw.vmRecord, raw.vmPlay, raw.vmFormat, o.stateDir, !raw.rawChannel.empty(),
                                  o, error))
      return std::nullopt;
  }

  o.verbose = raw.verbose;
  // Must follow CheckStreamOptions, which sets o.asio and o.rawChannel.
  if (raw.meters && (o.asio || o.rawChannel >= 0))
    return error = std::string("--meters reads the wave streams' meters; ") + (o.asio ? "--asio" : "--raw-channel") +
                   " has none", std::nullopt;
  o.meters = raw.meters;
  o.family = raw.family;
  o.variant = raw.variant;
  o.device = raw.device;
  o.os = raw.os;
  o.cpu = raw.cpu;
  o.usbLog = raw.usbLog;
  // Here and in the number checks below, an empty text skips the check and leaves the default of
  // Options in place.
  if (!raw.seed.empty() && !ParseInt(raw.seed, o.seed)) {
    error = "--seed needs a non-negative integer, not '" + raw.seed + "'";
    return std::nullopt;
  }
  // The limits are one percent either way: 10000 parts per million is 0.01.
  if (!raw.skewPpm.empty() && (!ParseInt(raw.skewPpm, o.skewPpm) || o.skewPpm < -10000 || o.skewPpm > 10000)) {
    error = "--skew-ppm needs an integer from -10000 to 10000, not '" + raw.skewPpm + "'";
    return std::nullopt;
  }
  // Both ends are accepted, so 0 unplugs at boot. The upper limit comes to 86400000, a number the
  // help text of --unplug-at repeats in words; the two must be changed together.
  if (!raw.unplugAt.empty() &&
      (!ParseInt(raw.unplugAt, o.unplugAtMs) || o.unplugAtMs < 0 || o.unplugAtMs > kMaxUnplugAtMs)) {
    error = "--unplug-at needs milliseconds from 0 to " + std::to_string(kMaxUnplugAtMs) + " (one day), not '" +
            raw.unplugAt + "'";
    return std::nullopt;
  }
  if (!raw.badRegistry.empty()) {
    if (raw.badRegistry != "stop" && raw.badRegistry != "continue") {
      error = "--bad-registry needs 'stop' or 'continue', not '" + raw.badRegistry + "'";
      return std::nullopt;
    }
    o.continueOnBadRegistry = raw.badRegistry == "continue";
  }
  if (!raw.stateWait.empty() && (!ParseInt(raw.stateWait, o.stateWaitSeconds) || o.stateWaitSeconds < 0 ||
                                 o.stateWaitSeconds > kMaxStateWaitSeconds)) {
    error = "--state-wait needs seconds from 0 to " + std::to_string(kMaxStateWaitSeconds) + ", not '" +
            raw.stateWait + "'";
    return std::nullopt;
  }
  // Fills o.settings, which the range check on the next line reads.
  if (!ParseSettings(raw.settings, o.settings, o.binarySettings, error)) return std::nullopt;
  if (!CheckSeamRanges(o.settings, error)) return std::nullopt;
  {
    // "-" is standard output for a file written; only one can be.
    const bool recording = o.command == "record" && o.file == "-";
    // Counts the outputs sent to "-": `play a.wav --out - --spdif-out -` makes 2 and is refused.
    // `play - --out -` makes 1 and passes, since play's "-" is standard input.
    if (int(recording) + int(o.out == "-") + int(o.spdifOut == "-") > 1)
      return error = "only one output can be standard output ('-')", std::nullopt;
  }
  if (o.command == "scene") {
    // True when both or neither were given: with no file and no --example it compares false with
    // false. Exactly one of the two must be present.
    if (raw.example == !raw.file.empty()) return error = "scene needs a SCENE.json, or --example alone", std::nullopt;
    if (raw.example && !raw.out.empty()) return error = "scene --example prints a scene; --out is for playing one", std::nullopt;
    // Set before the --json check below, so that `scene --out -` is caught there too.
    o.example = raw.example, o.file = raw.file, o.out = raw.out;
  }
  {
    // --json prints its object on standard output, where '-' puts the sound:
    // the two would be one stream no reader could take apart.
    const bool recording = o.command == "record" && o.file == "-";
    if (o.json && (recording || o.out == "-" || o.spdifOut == "-"))
      return error = "--json prints to standard output, which '-' gives to the sound data: write the sound to a file, "
                     "or leave --json out",
             std::nullopt;
  }
  // Only `help` without operands gets here: one operand was answered or refused above, and several
  // were refused as arguments.
  if (o.command == "help") {
    o.help = true;
    o.helpText = UsageText();
  }
  if (!o.device.empty() && !o.family.empty()) {
    error = "--device and --family both choose the device: give one";
    return std::nullopt;
  }
  // --variant without --family is accepted here; only its use beside --device is refused.
  if (!o.variant.empty() && !o.device.empty()) {
    error = "--variant chooses a chip of a --family, not of a --device";
    return std::nullopt;
  }
  return o;
}

}  // namespace host
