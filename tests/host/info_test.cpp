// kt540 info beside its text: --usb, the device's descriptors as the host
// reads them from the device (whether or not the driver starts), and
// --json, the whole view as one object for scripts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "host_rig.h"

namespace {

using namespace hostrig;

// Search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa". No match gives 0.
size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The number after `field` in an lsusb-style line.
long UsbField(const std::string& text, const std::string& field) {
  // The space after the name keeps a longer field that merely begins with it from matching. Only
  // the first match in the text is read, so the caller's cut of the text decides whose field this
  // is. A missing field gives -1.
  const size_t at = text.find(field + " ");
  // The pointer lands on the space after the name; strtol skips the padding and stops at the first
  // character that is no digit. Base 0 takes decimal and 0x-prefixed values alike, so "0x10" reads
  // as 16.
  return at == std::string::npos ? -1 : std::strtol(text.c_str() + at + field.size(), nullptr, 0);
}

// Cuts the descriptor listing out of the mixed stdout and stderr text, between its heading and the
// driver-start line, then checks that part alone. The device that does not start goes through the
// same checks, with only its exit code differing.
TEST(InfoUsb, EachDevicesDescriptorsDecodeWhole) {
  const struct {
    const char* device;
    int code;  // generic-uac1 is none of the driver's chips: it does not start
  } cases[] = {{"--family A", 0}, {"--family B", 0}, {"--family C", 0}, {"--family D", 0}, {"--family E", 0},
               {"--family F", 0}, {"--family G", 0}, {"--family E --variant 7312", 0}, {"--device generic-uac1", 1}};
  for (const auto& c : cases) {
    const RunResult r = Kt540(std::string(c.device) + " info --usb");
    EXPECT_EQ(r.code, c.code) << c.device << "\n" << r.out;
    const size_t from = r.out.find("usb descriptors\n"), to = r.out.find("\ndriver start:");
    // Fatal, because substr throws when its start is npos; the return also ends the loop for the
    // remaining devices.
    ASSERT_NE(from, std::string::npos) << c.device << "\n" << r.out;
    ASSERT_NE(to, std::string::npos) << c.device;
    const std::string usb = r.out.substr(from, to - from);
    // The device descriptor leads the listing, so the first bLength and bDescriptorType are its
    // own: USB fixes them at 18 bytes and type 1.
    EXPECT_EQ(UsbField(usb, "bLength"), 18) << c.device;
    EXPECT_EQ(UsbField(usb, "bDescriptorType"), 1) << c.device;
    EXPECT_EQ(Occurrences(usb, "Configuration Descriptor:"), 1u) << c.device;
    // Every interface the configuration counts has a setting of its own.
    EXPECT_GE(long(Occurrences(usb, "    Interface Descriptor:")), UsbField(usb, "bNumInterfaces")) << c.device << "\n" << usb;
    // These headings also end in "Interface Descriptor:", with a single space before it; the four
    // spaces in the count above keep them out of that one.
    EXPECT_GE(Occurrences(usb, "AudioControl Interface Descriptor:"), 2u) << c.device << ": a header and terminals";
    EXPECT_GE(Occurrences(usb, "Transfer Type            Isochronous"), 1u) << c.device;
    EXPECT_EQ(Occurrences(usb, "runs past"), 0u) << c.device << "\n" << usb;
    EXPECT_EQ(Occurrences(usb, "(unknown)"), 0u) << c.device << "\n" << usb;
    EXPECT_NE(usb.find("iProduct"), std::string::npos) << c.device;
  }
}

// Parses the object and holds it against a second run in text form. That run's arguments are the
// case's with the first seven characters, "--json ", cut off, so every case must begin with
// exactly that.
TEST(InfoJson, TheWholeViewIsOneObject) {
  const struct {
    const char* args;
    int code;
    bool started;
    const char* status;
  } cases[] = {{"--json info", 0, true, "STATUS_SUCCESS"},
               {"--json --family G info --usb", 0, true, "STATUS_SUCCESS"},
               {"--json --device generic-uac1 info", 1, false, "STATUS_UNSUCCESSFUL"}};
  for (const auto& c : cases) {
    int status = -1;
    // Kt540() would merge stderr into the output, and a stray diagnostic there would break both
    // the line count and the parse, so the command is run directly with stderr dropped.
    const std::string out = testsupport::Shell(Kt540Command(c.args) + " 2>/dev/null", &status);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, c.code) << c.args;
    ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << c.args << ": one line\n" << out;
    const nlohmann::json j = nlohmann::json::parse(out);
    EXPECT_EQ(j["driver_start"]["started"], c.started) << c.args;
    EXPECT_EQ(j["driver_start"]["name"], c.status) << c.args;
    EXPECT_GE(j["machine"]["cpus"].get<int>(), 2) << c.args;
    EXPECT_FALSE(j["processor"].empty()) << c.args;
    EXPECT_EQ(j["plugged"]["port"], 1) << c.args;
    EXPECT_EQ(j.contains("usb"), std::string(c.args).find("--usb") != std::string::npos) << c.args;
    // `j` is const, so [] cannot create a missing key and needs it to exist; hence the contains()
    // test first.
    if (j.contains("usb")) EXPECT_EQ(j["usb"][0], "Device Descriptor:") << c.args;
    // A started driver must give exactly one adapter, which the [0] lookups below rely on. After a
    // failed start the size is compared with itself, so any count passes.
    ASSERT_EQ(j["adapters"].size(), c.started ? 1u : j["adapters"].size()) << c.args;
    if (!c.started) continue;
    // The text view of the same machine: each filter's counts are the object's.
    const std::string text = testsupport::Shell(Kt540Command(std::string(c.args).substr(7)) + " 2>/dev/null", &status);
    std::vector<std::string> filters;
    for (const auto& f : j["adapters"][0]["filters"]) {
      SCOPED_TRACE(f["name"].get<std::string>());
      filters.push_back(f["name"]);
      ASSERT_TRUE(f["pins"].is_array()) << f;
      // The newline ends the name, so a filter whose name merely starts the same is not taken. The
      // count searches below begin here, past the filters listed earlier.
      const size_t section = text.find("  filter " + f["name"].get<std::string>() + "\n");
      ASSERT_NE(section, std::string::npos) << text;
      EXPECT_NE(text.find("    pins " + std::to_string(f["pins"].size()) + "\n", section), std::string::npos);
      EXPECT_NE(text.find("    nodes " + std::to_string(f["nodes"].size()) + "\n", section), std::string::npos);
      EXPECT_NE(text.find("    connections " + std::to_string(f["connections"].size()) + "\n", section), std::string::npos);
      for (const auto& pin : f["pins"]) {
        EXPECT_TRUE(pin["flow"] == "in" || pin["flow"] == "out") << pin;
        EXPECT_TRUE(pin["data_ranges"].is_array()) << pin;
      }
      // Every connection joins a pin or a node the filter has.
      for (const auto& link : f["connections"])
        for (const char* end : {"from", "to"}) {
          // An end names either a node or a pin by zero-based index, so with 3 pins the highest
          // valid one is 2. A negative index turns into a huge size_t and fails as well.
          if (link[end].contains("node")) EXPECT_LT(link[end]["node"].get<size_t>(), f["nodes"].size()) << link;
          else EXPECT_LT(link[end]["pin"].get<size_t>(), f["pins"].size()) << link;
        }
    }
    EXPECT_NE(std::find(filters.begin(), filters.end(), "AA_Wave"), filters.end()) << c.args;
    EXPECT_NE(std::find(filters.begin(), filters.end(), "AA_Topology"), filters.end()) << c.args;
    // The wave filter's PCM render pin and its ranges, as numbers.
    bool render = false;
    // One range is enough, but it must meet every condition itself: 48000 within its rates and at
    // least two channels. A range of 8000 to 48000 Hz with 2 channels passes; one ending at 44100
    // does not.
    for (const auto& f : j["adapters"][0]["filters"])
      if (f["name"] == "AA_Wave")
        for (const auto& pin : f["pins"])
          for (const auto& range : pin["data_ranges"])
            if (pin["flow"] == "in" && pin["communication"] == "sink" && range["subformat"] == "PCM")
              render = render || (range["min_rate"].get<int>() <= 48000 && range["max_rate"].get<int>() >= 48000 &&
                                  range["max_channels"].get<int>() >= 2);
    EXPECT_TRUE(render) << c.args;
    const nlohmann::json& panel = j["adapters"][0]["control_panel"];
    // Compared as parsed objects, so key order does not matter, but an extra key would fail.
    EXPECT_EQ(panel["interface_version"], nlohmann::json::parse(R"({"major": 6, "minor": 9})")) << panel;
    EXPECT_EQ(panel["output_rate"], 48000) << panel;
    EXPECT_TRUE(panel["device"]["capability"].is_number()) << panel;
    EXPECT_TRUE(panel["speakers"]["speaker_config"].is_string()) << panel;
    // Fatal, since the next line reads the first mixer entry.
    ASSERT_FALSE(panel["mixer"].empty()) << panel;
    EXPECT_TRUE(panel["mixer"][0]["values"].is_array()) << panel;
    EXPECT_FALSE(j["adapters"][0]["settings_read"].empty()) << c.args;
    EXPECT_TRUE(j["drivers_view"]["chip_family"].is_string()) << c.args;
    EXPECT_TRUE(j["drivers_view"]["capability"].is_number()) << c.args;
  }
}

}  // namespace
