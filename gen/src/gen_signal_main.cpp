// kt540-gen-signal: writes the test signal WAVE file.
//   kt540-gen-signal [--channels 2|6|8] [--rate 44100|48000] [--seconds S]
//                    [--pattern tones|counter] OUT.wav
#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

#include "gen/testsignal.h"

// Options are bound straight to the fields of `signal`; parsing, checking and writing then follow
// in that order, so a bad value ends the run before the output is touched.
int main(int argc, char** argv) {
  kt540gen::TestSignal signal;
  std::string out;
  CLI::App app{"Writes the 16-bit PCM test signal (every channel distinct) as a WAVE file."};
  app.add_option("--channels", signal.channels, "2, 6 or 8")->capture_default_str();
  app.add_option("--rate", signal.rate, "44100 or 48000 Hz")->capture_default_str();
  app.add_option("--seconds", signal.seconds, "length, more than 0 and at most 600")->capture_default_str();
  // Set before add_option, as capture_default_str copies the current value into the help text at
  // once.
  std::string pattern = "tones";
  app.add_option("--pattern", pattern,
                 "tones: channel N (from 1) sounds at N x 250 Hz; counter: each sample holds its channel and frame number")
      ->check(CLI::IsMember({"tones", "counter"}))
      ->capture_default_str();
  app.add_option("OUT", out, "the WAVE file to write")->required();
  app.set_version_flag("--version", std::string("kt540-gen-signal ") + KT540_VERSION);
  // As every program of the project: 0 done, 1 the run failed, 2 a bad command line.
  try {
    // The help and version requests derive from CLI::ParseError, so their handlers must come
    // first; otherwise they would be reported as errors with code 2.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e), 0;
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e), 0;
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "kt540-gen-signal: %s (see kt540-gen-signal --help)\n", e.what());
    return 2;
  }
  // IsMember lets only the two names through, so whatever is not "counter" is "tones".
  signal.pattern = pattern == "counter" ? kt540gen::SignalPattern::Counter : kt540gen::SignalPattern::Tones;
  // WriteTestSignal makes the same check, but there a bad value would end the run with 1 rather
  // than 2.
  if (std::string why = kt540gen::CheckTestSignal(signal); !why.empty()) {
    std::fprintf(stderr, "kt540-gen-signal: %s\n", why.c_str());
    return 2;
  }
  if (std::string error = kt540gen::WriteTestSignal(out, signal); !error.empty()) {
    std::fprintf(stderr, "kt540-gen-signal: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
