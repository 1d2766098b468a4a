// Line parsers of the INI settings importer, driven by tables of lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "iniparse.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Gives the four bytes of a 32-bit number, low byte first, so 31 becomes 1F 00 00 00. A number
// item is expected to take this form in the value buffer.
Bytes ParseNum(uint32_t v) { return {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)}; }
// Widens by putting a zero byte after each character, so byte E9 becomes E9 00. Pass false for the
// terminator when another item follows the text: in a mixed value the text takes the two closing
// zero bytes only when it is the last item.
Bytes ParseWide(const std::string& s, bool terminator = true) {
  Bytes b;
  for (char c : s) {
    b.push_back((uint8_t)c);
    b.push_back(0);
  }
  if (terminator) b.insert(b.end(), {0, 0});
  return b;
}
// The parts keep their order. A part written as {1} is a vector holding the single byte 1, which
// is how the tables spell a byte item.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}
// The cast through uint8_t matters where char is signed: without it byte E9 would be sign-extended
// to FFE9 instead of becoming 00E9.
std::u16string Key(const std::string& s) {
  std::u16string k;
  for (char c : s) k.push_back((char16_t)(uint8_t)c);
  return k;
}

// One line and what the parser should make of it. The key, kind and value fields are compared only
// for accepted lines, so rejected rows fill them with placeholders.
struct ValueCase {
  const char* what;
  std::string line;
  bool accepted;
  std::string key;
  ULONG kind;
  Bytes value;
};

TEST(IniParseTest, ValueLines) {
  // Both sides of the key limit: 249 characters are accepted and 250 are not, so a key with its
  // terminator takes at most 250 units.
  const std::string longKey(249, 'k'), tooLongKey(250, 'k');
  // Both sides of the limit on a single item, which holds however much room the value buffer still
  // has.
  const std::string item79(79, 'a'), item80(80, 'a');
  std::string numbers256 = "N =", numbers257;
  // Each number takes 4 bytes, so 256 of them come to exactly 1024 bytes and fit because a binary
  // value gets no terminator. The 257th makes 1028 and the line is rejected.
  for (int i = 0; i < 256; ++i) numbers256 += " 1";
  numbers257 = numbers256 + " 1";
  // 7 items of 73 characters: 1022 bytes of text and the terminator.
  std::string text511 = "T =", text512;
  for (int i = 0; i < 7; ++i) text511 += " " + std::string(73, 't');
  // The extra letter joins the last item and makes it 74 characters, still under the item limit.
  // So the total alone can reject the line: 512 characters are 1024 bytes, and 1026 with the
  // terminator.
  text512 = text511 + "u";
  Bytes ones;
  for (int i = 0; i < 256; ++i) ones = Cat({ones, ParseNum(1)});

  // The rows pin down how bytes and kind are chosen. Hex with one or two digits, seen here with
  // two, gives one byte, while 0x01F gives a 4-byte number. The last item decides the kind: "5 x"
  // is text and gets a terminator, "x 5" is binary and gets none.
  const ValueCase cases[] = {
      {"one byte", "A = 0x1F", true, "A", INI_KIND_BINARY, {0x1F}},
      {"upper-case X", "A = 0X1f", true, "A", INI_KIND_BINARY, {0x1F}},
      {"0x with 3 digits is a number", "A = 0x01F", true, "A", INI_KIND_BINARY, ParseNum(31)},
      {"three bytes, comma and space", "A = 0x01,0x02 0x03", true, "A", INI_KIND_BINARY, {1, 2, 3}},
      {"two numbers", "A = 1, 2", true, "A", INI_KIND_BINARY, Cat({ParseNum(1), ParseNum(2)})},
      {"number wraps at 32 bits", "A = 4294967297", true, "A", INI_KIND_BINARY, ParseNum(1)},
      {"text with terminator", "A = Text", true, "A", INI_KIND_SZ, ParseWide("Text")},
      {"text items are joined", "Name = KT540 USB", true, "Name", INI_KIND_SZ, ParseWide("KT540USB")},
      {"nothing after =", "A =", true, "A", INI_KIND_SZ, ParseWide("")},
      {"comment after an item", "A = 5 ; five", true, "A", INI_KIND_BINARY, ParseNum(5)},
      {"spaces after the last item", "A = 5   ", true, "A", INI_KIND_BINARY, ParseNum(5)},
      {"comment right after =", "A =;c", true, "A", INI_KIND_SZ, ParseWide("")},
      {"leading spaces", "    A=7", true, "A", INI_KIND_BINARY, ParseNum(7)},
      {"tab ends the key", "Ab\tjunk = 7", true, "Ab", INI_KIND_BINARY, ParseNum(7)},
      {"leading tab gives an empty key", "\tA=7", true, "", INI_KIND_BINARY, ParseNum(7)},
      {"words before = are passed over", "Key Name = 1", true, "Key", INI_KIND_BINARY, ParseNum(1)},
      {"mixed: text then number", "A = x 5", true, "A", INI_KIND_BINARY, Cat({ParseWide("x", false), ParseNum(5)})},
      {"mixed: number then text", "A = 5 x", true, "A", INI_KIND_SZ, Cat({ParseNum(5), ParseWide("x")})},
      {"mixed: byte, text, byte", "A = 0x01 ab 0x02", true, "A", INI_KIND_BINARY, Cat({{1}, ParseWide("ab", false), {2}})},
      {"bytes above 127", "\xE9=\xE9", true, "\xE9", INI_KIND_SZ, ParseWide("\xE9")},
      {"LF is an ordinary character", "A = x\ny", true, "A", INI_KIND_SZ, ParseWide("x\ny")},
      {"key of 249", longKey + "=1", true, longKey, INI_KIND_BINARY, ParseNum(1)},
      {"key of 250", tooLongKey + "=1", false, "", 0, {}},
      {"item of 79", "A=" + item79, true, "A", INI_KIND_SZ, ParseWide(item79)},
      {"item of 80", "A=" + item80, false, "", 0, {}},
      {"1024 bytes of numbers", numbers256, true, "N", INI_KIND_BINARY, ones},
      {"1028 bytes of numbers", numbers257, false, "", 0, {}},
      {"1022 bytes of text and terminator", text511, true, "T", INI_KIND_SZ,
       ParseWide(std::string(7 * 73, 't'))},
      {"text with no room for the terminator", text512, false, "", 0, {}},
      {"empty line", "", false, "", 0, {}},
      {"spaces only", "   ", false, "", 0, {}},
      {"comment line", "; A = 1", false, "", 0, {}},
      {"indented comment", "   ; A = 1", false, "", 0, {}},
      {"no =", "A 1 2", false, "", 0, {}},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.what);
    WCHAR key[INI_KEY_NAME_UNITS];
    UCHAR items[INI_VALUE_SIZE];
    // Preset to a value that no row expects, so an accepted line passes only if the parser writes
    // both.
    ULONG size = 0xDEAD, kind = 0xDEAD;
    NTSTATUS status = ParseValueLine(c.line.data(), (LONG)c.line.size(), key, items, &size, &kind);
    // This has to stop the test on a mismatch: the checks below read key, items and size, which
    // are not set up here for a line that was wrongly rejected.
    ASSERT_EQ(NT_SUCCESS(status), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
      continue;
    }
    // The key is read up to its terminator, so the parser must have written one.
    EXPECT_EQ(std::u16string(key), Key(c.key));
    EXPECT_EQ(kind, c.kind);
    // Compares exactly size bytes, terminator included: "Text" must give 10 bytes, not 8.
    EXPECT_EQ(Bytes(items, items + size), c.value);
  }
}

// A version comes from the first item alone, so "3, 9" gives 3. Text or a missing item gives 0 and
// still succeeds, while a line without = or with an item of 80 characters fails.
TEST(IniParseTest, VersionLines) {
  struct {
    std::string line;
    bool accepted;
    ULONG version;
  } const cases[] = {
      {"IniVersion = 7", true, 7},      {"V=0x1F", true, 0x1F},   {"V = 0x01FF", true, 0x1FF},
      {"V = 3, 9", true, 3},            {"V = abc 4", true, 0},   {"V =", true, 0},
      {"V = 4294967298", true, 2},      {"; V = 1", false, 0},    {"V 1", false, 0},
      {"", false, 0},                   {"V = " + std::string(80, '1'), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Several accepted rows expect 0. Starting from another value shows that the parser stored
    // that 0 itself.
    ULONG version = 0xDEAD;
    NTSTATUS status = ParseVersionLine(c.line.data(), (LONG)c.line.size(), &version);
    ASSERT_EQ(NT_SUCCESS(status), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(version, c.version);
    }
  }
}

// There is no failure result: text that is not a number gives 0, just as "0" does. Larger values
// keep their low 32 bits, so 0x100000001 gives 1 and 4294967296 gives 0.
TEST(IniParseTest, Numbers) {
  struct {
    const char* text;
    ULONG value;
  } const cases[] = {
      {"0", 0},           {"42", 42},          {"0x2a", 42},  {"0X2A", 42}, {"0x", 0},
      {"x12", 0},         {"", 0},             {"007", 7},    {"0xFFFFFFFF", 0xFFFFFFFF},
      {"0x100000001", 1}, {"4294967296", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseIniNumber(c.text, (LONG)std::strlen(c.text)), c.value) << c.text;
}

TEST(IniParseTest, MakerLines) {
  CHAR key[INI_DEVICE_KEY_SIZE];
  IniFormatDeviceKey(0x12AB, 0x0034, 0, key);
  // The rows below are all matched against this key, so a wrong format ends the test here. The
  // digits come out in lower case and padded with zeros, yet matching ignores case.
  ASSERT_STREQ(key, "PCI\\VEN_12ab&DEV_0034&SUBSYS_00000000");
  // Both sides of the name limit: 51 characters plus the terminator make 52.
  const std::string name51(51, 'n'), name52(52, 'n');
  struct {
    std::string line;
    NTSTATUS status;
    std::string name;
  } const cases[] = {
      {"PCI\\VEN_12ab&DEV_0034&SUBSYS_00000000=Dev", STATUS_SUCCESS, "Dev"},
      {"pci\\ven_12AB&dev_0034&subsys_00000000 = Dev ; comment", STATUS_SUCCESS, "Dev"},
      {"PCI\\VEN_12AB&DEV_0034&SUBSYS_00000000\t:\tDev.Two\tmore", STATUS_SUCCESS, "Dev.Two"},
      {"PCI\\VEN_12ab&DEV_0034&SUBSYS_00000000 Dev", STATUS_SUCCESS, "ev"},  // any separator
      {"PCI\\VEN_12ab&DEV_0034&SUBSYS_00000000=Dev;c", STATUS_SUCCESS, "Dev"},
      {"PCI\\VEN_12ab&DEV_0034&SUBSYS_00000000=" + name51, STATUS_SUCCESS, name51},
      {"PCI\\VEN_12ab&DEV_0034&SUBSYS_00000000=" + name52, STATUS_OBJECT_NAME_INVALID, ""},
      {"PCI\\VEN_12ab&DEV_0034&SUBSYS_00000000", STATUS_OBJECT_NAME_INVALID, ""},
      {"PCI\\VEN_12ab&DEV_0034&SUBSYS_00000000 =   ", STATUS_OBJECT_NAME_INVALID, ""},
      {"PCI\\VEN_12ab&DEV_0035&SUBSYS_00000000=Other", STATUS_NOT_FOUND, ""},
      {"PCI\\VEN_12ab&DEV_0034&SUBSYS_0000", STATUS_NOT_FOUND, ""},
      {"; PCI\\VEN_12ab&DEV_0034&SUBSYS_00000000=Dev", STATUS_NOT_FOUND, ""},
  };
  // Two failures are told apart. STATUS_NOT_FOUND means the line does not begin with the key, and
  // STATUS_OBJECT_NAME_INVALID means the key matched but the name is missing or too long. The
  // separator is the first character after the key that is not blank, whatever it is, so " Dev"
  // loses its D and yields "ev".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    CHAR name[INI_SECTION_NAME_SIZE] = "unchanged";
    EXPECT_EQ(IniMatchMakerLine(c.line.data(), (LONG)c.line.size(), key, name), c.status);
    if (c.status == STATUS_SUCCESS) {
      EXPECT_EQ(std::string(name), c.name);
    }
  }
  IniFormatDeviceKey(0x2E5A, 0x0017, 0x2E5A0001, key);
  EXPECT_STREQ(key, "PCI\\VEN_2e5a&DEV_0017&SUBSYS_2e5a0001");
}

TEST(IniParseTest, Headers) {
  // Both sides of the subkey limit, counted without the brackets and the section name.
  const std::string sub79(79, 's'), sub80(80, 's');
  struct {
    std::string line;
    NTSTATUS status;
    std::string subkey;
  } const cases[] = {
      {"[Dev]", STATUS_SUCCESS, ""},
      {"[Dev]ignored text", STATUS_SUCCESS, ""},
      {"[Dev:Sub]", STATUS_SUCCESS, "Sub"},
      {"[Dev:Sub] ; trailing", STATUS_SUCCESS, "Sub"},
      {"[Dev:]", STATUS_SUCCESS, ""},
      {"[Dev:" + sub79 + "]", STATUS_SUCCESS, sub79},
      {"[Dev:" + sub80 + "]", STATUS_OBJECT_NAME_INVALID, ""},
      {"[Dev:A\\B]", STATUS_OBJECT_NAME_INVALID, ""},
      {"[Dev:\\Registry\\Machine]", STATUS_OBJECT_NAME_INVALID, ""},
      {"[Dev:Sub", STATUS_OBJECT_NAME_INVALID, ""},
      {"[Dev", STATUS_NOT_FOUND, ""},
      {"[dev]", STATUS_NOT_FOUND, ""},
      {"[Device]", STATUS_NOT_FOUND, ""},
      {"[De]", STATUS_NOT_FOUND, ""},
      {" [Dev]", STATUS_NOT_FOUND, ""},
      {"Dev]", STATUS_NOT_FOUND, ""},
  };
  // The section name is matched with its case and must be followed by ] or a colon. Without the
  // closing bracket "[Dev" is simply another line, but "[Dev:Sub" has already matched the section
  // and is an invalid name. A backslash is refused at the start of the subkey and inside it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Rows without a subkey name pass only if the function overwrites this text.
    CHAR subkey[INI_SUBKEY_SIZE] = "unchanged";
    EXPECT_EQ(IniMatchDeviceHeader(c.line.data(), (LONG)c.line.size(), "Dev", subkey), c.status);
    if (c.status == STATUS_SUCCESS) {
      EXPECT_EQ(std::string(subkey), c.subkey);
    }
  }
  // Text after the bracket is allowed. The next three lines fail on a missing bracket, on case and
  // on a longer name.
  EXPECT_TRUE(IniIsSectionHeader("[VERSION]x", 10, "VERSION"));
  EXPECT_FALSE(IniIsSectionHeader("[VERSION", 8, "VERSION"));
  EXPECT_FALSE(IniIsSectionHeader("[version]", 9, "VERSION"));
  EXPECT_FALSE(IniIsSectionHeader("[VERSIONS]", 10, "VERSION"));
}

}  // namespace
