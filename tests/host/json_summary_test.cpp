// --json on the streaming commands: one object on standard output per run,
// whatever its end, saying what the text summary says; the text stays on
// standard error as it is without --json.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "host_rig.h"

namespace {

using namespace hostrig;

// A run that was killed by a signal, or that the shell could not report, leaves code at -1. No
// case expects that value, so such a run fails the exit code check.
struct Streams {
  int code = -1;
  std::string out, err;
};

// The run with its two streams kept apart.
Streams RunApart(const Folder& dir, const std::string& args) {
  // Every run in the same folder writes this file anew, so its text has to be read before the next
  // run starts.
  const std::string err = dir / "stderr.txt";
  int status = -1;
  Streams s;
  // The redirection goes after the arguments and takes standard error out of what Shell returns.
  // The path is not quoted, so the folder's name must hold no spaces or shell characters.
  s.out = testsupport::Shell(Kt540Command(args) + " 2>" + err, &status);
  // The status is in the form wait() gives, so the exit code has to be unpacked from it: a run
  // ending with 2 is not a status of 2.
  s.code = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  s.err = Slurp(err);
  return s;
}

// With a null outcome the checks stop after the exit code, standard error and the empty standard
// output; expected and reasonHas are then not looked at.
struct JsonCase {
  const char* name;
  std::string args;        // after "--json"; {dir} is the test's folder
  int code;
  const char* outcome;     // nullptr: nothing on standard output
  // This is a subset: keys the object holds beyond these go unnoticed, also inside a nested object
  // such as format.
  nlohmann::json expected;  // keys the object must hold with these values
  const char* reasonHas;   // part of the reason (failed runs)
  const char* stderrHas;   // part of standard error: the summary or the message
};

// Each pass searches from the start again and replaces one five-character mark, so "play
// {dir}/tone.wav --out {dir}/dev.wav" takes two passes. The loop ends only because the folder's
// own path does not contain the mark.
std::string Expand(std::string text, const std::string& dir) {
  for (size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir);
  return text;
}

TEST(HostJsonSummary, PlayRecordAndSceneSayTheirRunAsOneObject) {
  Folder dir;
  // The same string fills the commands and the expected values, so the object must give each path
  // exactly as the command line had it.
  const std::string d = dir.path.string();
  // The lengths give round times: 12000 frames at 48000 Hz are 0.25 s, and the mono file's 4410 at
  // 44100 Hz are 0.1 s.
  WriteWav(dir / "tone.wav", 48000, 2, SF_FORMAT_PCM_16, 12000);
  WriteWav(dir / "mono44.wav", 44100, 1, SF_FORMAT_PCM_16, 4410);
  WriteShorts(dir / "source.wav", 1, std::vector<short>(24000, 3000));
  // The stream is a temporary, closed at the end of the statement, so the scene is complete on
  // disk before a run reads it.
  std::ofstream(dir / "scene.json") << "{\"seconds\": 0.5, \"sources\": [{\"file\": \"" << dir / "source.wav"
                                    << "\", \"position\": [1, 0, 2]}]}";
  // The source is far shorter than these 300 s, so the run ends with the file: seconds is 0.5
  // while scene_seconds keeps 300.
  std::ofstream(dir / "long-scene.json") << "{\"seconds\": 300, \"sources\": [{\"file\": \"" << dir / "source.wav"
                                         << "\", \"position\": [1, 0, 2]}]}";
  using nlohmann::json;
  // A nullptr among the expected values is a JSON null: a completed play must have the reason key,
  // holding null. Frame counts follow from time and rate: 0.2 s at 44100 Hz are 8820 frames, and
  // the unplugged take's 9120 frames at 48000 Hz are 0.19 s.
  const std::vector<JsonCase> cases = {
      {"play", "play {dir}/tone.wav --out {dir}/dev.wav", 0, "completed",
       {{"command", "play"}, {"file", d + "/tone.wav"}, {"frames", 12000}, {"seconds", 0.25},
        {"pin", "PCM render pin"}, {"filter", "AA_Wave"}, {"out", d + "/dev.wav"}, {"reason", nullptr},
        {"format", {{"rate", 48000}, {"channels", 2}, {"bits", 16}, {"float", false}, {"text", "48000 Hz, 2 ch, 16 bit"}}}},
       nullptr, "PCM render pin: 48000 Hz, 2 ch, 16 bit from"},
      {"play of a mono 44.1 kHz file", "--family B play {dir}/mono44.wav --out {dir}/dev44.wav", 0, "completed",
       {{"frames", 4410}, {"seconds", 0.1}, {"file_format", {{"rate", 44100}, {"channels", 1}, {"bits", 16}}},
        {"format", {{"rate", 44100}, {"channels", 2}}}},
       nullptr, "mono to both front channels"},
      {"record", "record {dir}/take.wav --seconds 0.2 --rate 44100", 0, "completed",
       {{"command", "record"}, {"frames", 8820}, {"seconds", 0.2}, {"pin", "capture pin"}, {"out", d + "/take.wav"},
        {"source", "silence at the analog input"}, {"format", {{"rate", 44100}, {"channels", 2}, {"bits", 16}}}},
       nullptr, "capture pin: 44100 Hz, 2 ch, 16 bit from silence"},
      {"scene", "scene {dir}/scene.json --out {dir}/scene-out.wav", 0, "completed",
       {{"command", "scene"}, {"file", d + "/scene.json"}, {"sources", 1}, {"seconds", 0.5}, {"pin", "3D render pins"},
        {"out", d + "/scene-out.wav"}},
       nullptr, "1 3D sources for 0.500 s"},
      {"a scene whose file ends before its time", "scene {dir}/long-scene.json --out {dir}/scene-out.wav", 0, "completed",
       {{"seconds", 0.5}, {"scene_seconds", 300}}, nullptr,
       "1 3D sources for 0.500 s (the sources' files ended; the scene gives 300.000 s)"},
      {"a file that is not there", "play {dir}/missing.wav", 2, "failed",
       {{"command", "play"}, {"exit_code", 2}}, "not an audio file", "not an audio file"},
      {"an unplug", "play {dir}/tone.wav --out {dir}/cut.wav --unplug-at 100", 1, "failed",
       {{"exit_code", 1}}, "went away", "went away"},
      // A take that ended early says what its file kept, not only why.
      {"an unplugged take", "record {dir}/cut.wav --seconds 1 --unplug-at 300 --meters", 1, "failed",
       {{"frames", 9120}, {"seconds", 0.19}, {"out", d + "/cut.wav"}, {"format", {{"rate", 48000}, {"channels", 2}, {"bits", 16}}},
        {"meters", {{"readings", 20}, {"clipped_readings", 0}}}},
       "holds what was recorded until then: 0.190 s (9120 frames)", "went away"},
      // Runs that end before they begin say so in the object too.
      {"a usage error", "play {dir}/tone.wav --volume nan", 2, "failed", {{"command", "play"}},
       "--volume needs decibels from -100 to 0, not 'nan'", "--volume needs decibels"},
      {"a --setting the driver never reads", "--setting SpeakerConfg=7 record {dir}/never.wav --seconds 0.1", 2, "failed",
       {{"command", "record"}, {"file", d + "/never.wav"}}, "did you mean SpeakerConfig?", "nothing was run"},
      {"a control refusal", "control set master-mute maybe", 2, "failed", {{"command", "control"}},
       "master-mute takes 1 value (every channel) or 2 (left, right): on or off, not 'maybe'", "not 'maybe'"},
      {"--out - beside the object", "play {dir}/tone.wav --out -", 2, nullptr, {}, nullptr,
       "--json prints to standard output, which '-' gives to the sound data"},
      {"record - beside the object", "record - --seconds 0.1", 2, nullptr, {}, nullptr,
       "--json prints to standard output, which '-' gives to the sound data"},
  };
  for (const JsonCase& c : cases) {
    SCOPED_TRACE(c.name);
    // --json comes first, so a case can begin with another global option, such as --family or
    // --setting, before its command.
    const Streams s = RunApart(dir, "--json " + Expand(c.args, d));
    EXPECT_EQ(s.code, c.code) << s.err;
    EXPECT_NE(s.err.find(c.stderrHas), std::string::npos) << s.err;
    if (!c.outcome) {
      EXPECT_EQ(s.out, "");
      continue;
    }
    // One line, one object.
    ASSERT_FALSE(s.out.empty()) << s.err;
    // The first newline must also be the last character. Empty output has to be ruled out
    // beforehand: there both sides would be npos and the comparison would pass.
    EXPECT_EQ(s.out.find('\n'), s.out.size() - 1) << s.out;
    // With exceptions switched off, bad JSON gives a discarded value, which is no object, so the
    // next check fails and prints the text.
    const json j = json::parse(s.out, nullptr, false);
    ASSERT_TRUE(j.is_object()) << s.out;
    EXPECT_EQ(j.value("outcome", ""), c.outcome) << s.out;
    EXPECT_EQ(j.value("exit_code", -1), c.code) << s.out;
    for (const auto& [key, value] : c.expected.items()) {
      ASSERT_TRUE(j.contains(key)) << key << " in " << s.out;
      // Nested objects are compared one level down and exactly; their expected values are
      // integers, booleans and strings.
      if (value.is_object()) {
        for (const auto& [sub, subValue] : value.items()) EXPECT_EQ(j[key][sub], subValue) << key << "." << sub;
      } else if (value.is_number_float()) {
        // Times such as 0.1 have no exact binary form, so they get a tolerance.
        EXPECT_NEAR(j[key].get<double>(), value.get<double>(), 1e-9) << key;
      } else {
        // Numbers compare by value here, so the expected integer 300 also matches a 300.0 in the
        // object.
        EXPECT_EQ(j[key], value) << key;
      }
    }
    // The guard matters: value() falls back to its default only for a missing key and throws on
    // the null reason of a completed run.
    if (c.reasonHas) EXPECT_NE(j.value("reason", "").find(c.reasonHas), std::string::npos) << s.out;
    if (c.code == 0) {
      // The device that ran it, by the name the state folder would keep.
      EXPECT_EQ(j["device"]["model"].get<std::string>().rfind("family ", 0), 0u) << s.out;
      // The count is taken from frames_received, or else from frames_sent. If neither key is there
      // the result is 0, which fails.
      EXPECT_GT(j["device"].value("frames_received", j["device"].value("frames_sent", uint64_t(0))), 0u) << s.out;
    }
  }
}

// Without --json the run prints nothing on standard output, as before.
TEST(HostJsonSummary, WithoutItStandardOutputStaysEmpty) {
  Folder dir;
  WriteWav(dir / "tone.wav", 48000, 2, SF_FORMAT_PCM_16, 4800);
  // The sound goes to a file through --out, so anything on standard output would be text that
  // belongs on standard error.
  const Streams s = RunApart(dir, "play " + dir / "tone.wav" + " --out " + dir / "dev.wav");
  EXPECT_EQ(s.code, 0) << s.err;
  EXPECT_EQ(s.out, "");
  EXPECT_NE(s.err.find("PCM render pin"), std::string::npos) << s.err;
}

}  // namespace
