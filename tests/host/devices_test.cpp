// kt540 devices: one line a chip variant, as the driver sees each one.
#include <gtest/gtest.h>

#ifdef KT540_HAVE_RAW_CHANNEL

#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "host_rig.h"
#include "sim/families/chip_device.h"

namespace {

using namespace hostrig;

// Checks the table two ways: the number of rows against the simulator's own profiles, then a few
// rows by their text.
TEST(HostDevices, OneLineAVariantWithWhatTheDriverOffersOnIt) {
  const RunResult r = Kt540("devices");
  ASSERT_EQ(r.code, 0) << r.out;
  size_t variants = 0;
  // Counted from the profile tables, so a variant added there must also get its row in the output.
  for (char family = 'A'; family <= 'G'; ++family) variants += sim::families::FamilyProfiles(family).size();
  std::istringstream lines(r.out);
  std::string line;
  // A row is a family letter followed by a space, so a heading that starts with a longer word is
  // not counted.
  size_t rows = 0;
  while (std::getline(lines, line)) rows += line.size() > 1 && line[0] >= 'A' && line[0] <= 'G' && line[1] == ' ';
  EXPECT_EQ(rows, variants) << r.out;
  struct Row {
    // The trailing space ends the variant's name, so a longer name with the same beginning does
    // not match.
    const char* start;  // family and variant
    const char* has;
  };
  // What each variant's Parts give it: the encoders, the echo canceller, the
  // headphone virtualiser, S/PDIF, and a variant without a capture pin.
  const Row rows_[] = {
      {"E      7312 ", "capture,spdif,ac3,dts"}, {"E      7305 ", "capture,echo-cancel"},
      {"C      21C ", "headphone-virtualizer"}, {"G      7406 ", "capture,spdif,headphone-virtualizer"},
      {"F      7611 ", "capture,spdif"},         {"A      render-only ", "-       44100/48000"},
      {"G      capture-only ", "0x00001CEC -"},  {"E      7310 ", "0x00001C8E 8/2/4/6"},
  };
  for (const Row& row : rows_) {
    // The leading newline ties the match to the start of a line; the + 1 below steps over it.
    const size_t at = r.out.find(std::string("\n") + row.start);
    ASSERT_NE(at, std::string::npos) << row.start << "\n" << r.out;
    const std::string text = r.out.substr(at + 1, r.out.find('\n', at + 1) - at - 1);
    EXPECT_NE(text.find(row.has), std::string::npos) << text;
  }
  // The spacing is part of the match, so this string has to change together with the column
  // layout.
  EXPECT_EQ(r.out.find("C      21C           0x0000021C 2         2"), std::string::npos) << "21C records nothing";
}

// --json: the same catalogue, one object a line, and the control items
// with their values as numbers, switches and names.
TEST(HostDevices, JsonForScripts) {
  RunResult r = Kt540("--json devices");
  ASSERT_EQ(r.code, 0) << r.out;
  std::istringstream lines(r.out);
  std::string line;
  size_t rows = 0;
  // Stays false if the 7312 row never appears, so a missing row fails the test as well as wrong
  // features.
  bool encoders = false;
  while (std::getline(lines, line)) {
    // parse throws on text that is not JSON, so a heading or blank line among the objects fails
    // the test.
    const auto j = nlohmann::json::parse(line);
    ++rows;
    if (j["family"] == "E" && j["variant"] == "7312") {
      // Arrays compare element by element, so the order of the features counts too.
      encoders = j["features"] == nlohmann::json({"capture", "spdif", "ac3", "dts", "upmix"});
      EXPECT_EQ(j["render_channels"], nlohmann::json({8, 2, 4, 6}));
      EXPECT_EQ(j["rates"], nlohmann::json({48000}));
    }
  }
  size_t variants = 0;
  for (char family = 'A'; family <= 'G'; ++family) variants += sim::families::FamilyProfiles(family).size();
  EXPECT_EQ(rows, variants);
  EXPECT_TRUE(encoders) << r.out;

  Folder dir;
  // The run that sets and the runs that get share this state folder, which carries the levels from
  // one to the next.
  const std::string state = "--state " + dir / "state" + " --json control ";
  ASSERT_EQ(Kt540(state + "set reverb-level -6 -3").code, 0);
  struct Case {
    const char* get;
    nlohmann::json values;
  };
  // Only reverb-level was set above; the other items are expected at what a new state folder
  // gives. JSON types count: false does not equal 0.
  const Case cases[] = {{"reverb-level", {-6.0, -3.0}}, {"speaker-config", {"stereo"}}, {"eq", {false}},
                        {"master-mute", {false, false}}, {"driver-file", {"KT540.SYS"}}};
  for (const Case& c : cases) {
    r = Kt540(state + "get " + c.get);
    ASSERT_EQ(r.code, 0) << r.out;
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["name"], c.get);
    EXPECT_EQ(j["values"], c.values) << r.out;
  }
  r = Kt540(state + "get reverb-level");
  const auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["unit"], "dB");
  EXPECT_EQ(j["min"], -100.0);
  r = Kt540("--json control");
  std::istringstream all(r.out);
  // Still holds the variant count from above, so it must start again at zero.
  rows = 0;
  while (std::getline(all, line)) rows += nlohmann::json::parse(line).contains("name");
  // A lower bound, so new control items do not break the test.
  EXPECT_GT(rows, 220u);
}

}  // namespace

#endif
