// The example INI data and its data file: well-formed for the importer, and
// what the driver makes of them on a machine.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "driver_fixture.h"
#include "filesystem.h"
#include "gen/inidata.h"
#include "iniparse.h"
#include "registry.h"

namespace {

// Splits the text at each CR LF and returns the lines without it, blank ones included:
// "a\r\n\r\nb\r\n" gives "a", "" and "b". A tail with no CR LF fails the calling test and is left
// out of the result.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find("\r\n", at);
    EXPECT_NE(end, std::string::npos) << "every line ends with CR LF";
    // The expectation above does not stop the function, and npos + 2 would wrap round to 1 and
    // scan the text again, so the loop has to end here.
    if (end == std::string::npos) break;
    lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

TEST(GenIniTest, ExampleIsWellFormed) {
  const std::string text = kt540gen::ExampleIniText(9);
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n') {
      EXPECT_TRUE(i > 0 && text[i - 1] == '\r') << "bare LF at " << i;
    }
  const std::vector<std::string> lines = Lines(text);
  bool inDeviceSection = false;
  bool sawVersion = false;
  int entries = 0;
  CHAR key[INI_DEVICE_KEY_SIZE];
  IniFormatDeviceKey(0x2E5A, 0x0017, 0, key);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    SCOPED_TRACE(l);
    EXPECT_LE(l.size(), (size_t)INI_MAX_LINE);
    EXPECT_EQ(l.find('\r'), std::string::npos);
    EXPECT_EQ(l.find('\n'), std::string::npos);
    if (IniIsSectionHeader(l.data(), (LONG)l.size(), "VERSION")) {
      ULONG version = 0;
      // The version is read from the line right after the header; this check keeps the index in
      // range when the header is the last line.
      ASSERT_LT(i + 1, lines.size());
      ASSERT_TRUE(NT_SUCCESS(ParseVersionLine(lines[i + 1].data(), (LONG)lines[i + 1].size(), &version)));
      EXPECT_EQ(version, 9u);
      sawVersion = true;
    }
    if (l.rfind("PCI\\VEN_", 0) == 0) ++entries;
    // Each header decides afresh whether the lines below it belong to a device section, and is
    // itself not parsed as a value.
    if (IniIsHeader(l.data(), (LONG)l.size())) {
      inDeviceSection = l.rfind("[KT540.", 0) == 0;
      continue;
    }
    if (inDeviceSection && !l.empty()) {
      WCHAR name[INI_KEY_NAME_UNITS];
      UCHAR items[INI_VALUE_SIZE];
      ULONG size = 0, kind = 0;
      EXPECT_TRUE(NT_SUCCESS(ParseValueLine(l.data(), (LONG)l.size(), name, items, &size, &kind)));
    }
  }
  EXPECT_TRUE(sawVersion);
  EXPECT_GE(entries, 4);
}

TEST(GenIniTest, DataFileRoundTrip) {
  const std::string text = kt540gen::ExampleIniText();
  // The size passed to BuildDataFile is not handed to ExtractText, which has to find the text from
  // the bytes alone.
  for (size_t before : {size_t(0), size_t(5), size_t(65536)}) {
    SCOPED_TRACE(before);
    const auto data = kt540gen::BuildDataFile(text, before);
    EXPECT_EQ(kt540gen::ExtractText(data), text);
    EXPECT_EQ(data, kt540gen::BuildDataFile(text, before)) << "the same bytes every time";
    // The text is not readable in the file.
    std::string raw(data.begin(), data.end());
    EXPECT_EQ(raw.find("VANTORO"), std::string::npos);
    EXPECT_EQ(raw.find("IniLength="), std::string::npos);
  }
  // Bytes that hold no text give an empty string.
  EXPECT_EQ(kt540gen::ExtractText(std::vector<uint8_t>(100, 0x41)), "");
}

// The first start of the default device imports the example's stereo
// section from the data file, with its subkey.
TEST(GenIniTest, DefaultDeviceImportsTheExample) {
  kttest::DriverMachine dm;
  const std::string text = kt540gen::ExampleIniText();
  const auto data = kt540gen::BuildDataFile(text);
  // The file has to be in place before Start, because the import runs during the start.
  ASSERT_TRUE(dm.machine().files().PutFile("WINDOWS/system32/KT540.dll", std::string(data.begin(), data.end())));
  ASSERT_EQ(dm.Start(), STATUS_SUCCESS);
  const plat::Registry& reg = dm.machine().registry();
  const std::u16string settings = dm.node().driverKey + u"\\Settings";
  // A missing value or one of another type comes back as an empty vector, so the comparisons below
  // fail cleanly without reading an empty optional.
  auto binary = [&](const std::u16string& path, const char16_t* name) {
    auto v = reg.GetValue(path, name);
    return v && v->type == REG_BINARY ? std::vector<uint8_t>(v->data.begin(), v->data.end()) : std::vector<uint8_t>{};
  };
  // The 32-bit values are stored low byte first, so 4 reads back as 4, 0, 0, 0.
  EXPECT_EQ(binary(settings, u"IniVersion"), (std::vector<uint8_t>{kt540gen::kExampleIniVersion, 0, 0, 0}));
  EXPECT_EQ(binary(settings, u"SpeakerConfig"), (std::vector<uint8_t>{4, 0, 0, 0}));
  EXPECT_EQ(binary(settings, u"GlobalReverb"), (std::vector<uint8_t>{28, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(binary(settings, u"EqEnable"), (std::vector<uint8_t>{0}));
  EXPECT_EQ(binary(settings + u"\\Capture", u"SetMicMonoMode"), (std::vector<uint8_t>{1, 0, 0, 0}));
  // Asks the registry directly, since the helper would also return empty for a value that exists
  // with another type.
  EXPECT_FALSE(reg.GetValue(settings, u"KaraokeSupport").has_value()) << "another model's section";
}

}  // namespace
