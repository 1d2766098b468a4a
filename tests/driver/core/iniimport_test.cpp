// The INI settings importer at device start: INI sources in the machine's
// SystemRoot, the Settings values they leave in the device's driver key.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "driver_fixture.h"
#include "faults.h"
#include "filesystem.h"
#include "iniformat.h"
#include "iniimport.h"
#include "registry.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Puts INI text on a simulated machine, as a plain file or scrambled inside a data file, starts
// the device and compares the registry values left under its Settings key with an expected map.
// Small helpers build the expected bytes and the source texts, and IniDevice holds the machine and
// reads the values back. IniVersion is read apart from them, because it decides whether a later
// import happens. A table covers the parsing rules; the other tests cover repeated imports, the
// number of file reads, a FIFO as source and failed allocations.
Bytes Num(uint32_t v) { return {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)}; }
// Widens each character to two bytes, low byte first, which holds for ASCII only: x becomes 78 00.
// `terminator` is false for text inside a mixed binary value, which is stored without the closing
// zero.
Bytes Wide(const std::string& s, bool terminator = true) {
  Bytes b;
  for (char c : s) b.insert(b.end(), {(uint8_t)c, 0});
  if (terminator) b.insert(b.end(), {0, 0});
  return b;
}
Bytes Cat(const Bytes& a, const Bytes& b) {
  Bytes r = a;
  r.insert(r.end(), b.begin(), b.end());
  return r;
}

std::string Join(const std::vector<std::string>& lines, const std::string& end = "\r\n") {
  std::string t;
  for (const std::string& l : lines) t += l + end;
  return t;
}

// The data file: other bytes, then marker, digits, line end and text, all
// XORed with the key byte, then more other bytes.
std::string DataFile(const std::string& text, size_t before = 300, const char* digits = nullptr) {
  using namespace kt540ini;
  // The stated length counts just the text after the line end, as ten zero-padded digits, so 42
  // bytes give 0000000042. `digits` replaces it unchanged for the cases whose length disagrees
  // with the text.
  char length[kLengthDigits + 1];
  std::snprintf(length, sizeof length, "%010zu", text.size());
  std::string scrambled = std::string(kMarker) + (digits ? digits : length) + "\r\n" + text;
  for (char& c : scrambled) c = (char)(c ^ kScrambleKey);
  std::string out;
  for (size_t i = 0; i < before; ++i) out.push_back((char)(i * 7 + 3));
  // The 40 bytes after the text make the stated length, and not the end of the file, decide where
  // the text stops.
  return out + scrambled + std::string(40, '\x11');
}

struct Value {
  ULONG type;
  Bytes data;
  bool operator==(const Value&) const = default;
};
// "Name" for values directly under Settings, "Sub\Name" below a subkey.
using Values = std::map<std::string, Value>;

std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

// Walks down the key and adds each subkey's name and a backslash to the prefix, so Inner in subkey
// Sub comes out as Sub\Inner. IniVersion is left out only directly under Settings, where
// IniDevice::IniVersion reads it; below a subkey it would count as an imported value.
void Collect(const plat::Registry& reg, const std::u16string& path, const std::string& prefix, Values& out) {
  for (const plat::RegistryValue& v : reg.Values(path)) {
    if (prefix.empty() && v.name == u"IniVersion") continue;
    out[prefix + Narrow(v.name)] = Value{v.type, Bytes(v.data.begin(), v.data.end())};
  }
  for (const std::u16string& sub : reg.SubKeys(path)) Collect(reg, path + u"\\" + sub, prefix + Narrow(sub) + "\\", out);
}

// One machine with one device, not yet started, so that a test can put its source files in place
// before Start() runs the import. The default hardware ID has no subsystem, which gives the zero
// subsystem that kEntry names.
class IniDevice {
 public:
  explicit IniDevice(std::vector<std::u16string> hardwareIds = {u"USB\\VID_2E5A&PID_0017&REV_0100"})
      : dm_(Options(std::move(hardwareIds))) {}

  plat::Machine& machine() { return dm_.machine(); }
  // A failed ASSERT here leaves only this helper, and the calling test runs on.
  void PutIni(const std::string& text) { ASSERT_TRUE(machine().files().PutFile("WINDOWS/KT540.ini", text)); }
  void PutData(const std::string& bytes) {
    ASSERT_TRUE(machine().files().PutFile("WINDOWS/system32/KT540.dll", bytes));
  }
  NTSTATUS Start() { return dm_.Start(); }
  PDEVICE_OBJECT Fdo() { return dm_.Fdo(); }
  std::u16string Settings() { return dm_.node().driverKey + u"\\Settings"; }
  Values Imported() {
    Values v;
    Collect(machine().registry(), Settings(), "", v);
    return v;
  }
  // Gives no version when the value is missing, is not REG_BINARY or is not four bytes long. The
  // bytes are widened before the shift because a byte of 0x80 or more shifted by 24 does not fit
  // an int.
  std::optional<uint32_t> IniVersion() {
    auto v = machine().registry().GetValue(Settings(), u"IniVersion");
    if (!v || v->type != REG_BINARY || v->data.size() != 4) return std::nullopt;
    return (uint32_t)v->data[0] | (uint32_t)v->data[1] << 8 | (uint32_t)v->data[2] << 16 | (uint32_t)v->data[3] << 24;
  }

 private:
  static kttest::MachineOptions Options(std::vector<std::u16string> ids) {
    kttest::MachineOptions o;
    o.hardwareIds = std::move(ids);
    return o;
  }
  kttest::DriverMachine dm_;
};

const std::string kEntry = "PCI\\VEN_2e5a&DEV_0017&SUBSYS_00000000 = Dev";

// Puts the maker section before the device section, the order the import needs. `section` may hold
// further headers, such as [Dev:Ok], since its lines are copied as they are.
std::string Simple(uint32_t version, const std::vector<std::string>& section) {
  std::vector<std::string> lines = {"[VERSION]", "Version = " + std::to_string(version), "[VANTORO]", kEntry, "[Dev]"};
  lines.insert(lines.end(), section.begin(), section.end());
  return Join(lines);
}

struct Case {
  const char* what;
  std::string ini;   // empty: no plain file
  std::string data;  // empty: no data file
  Values expected;
  std::optional<uint32_t> version;  // "IniVersion" afterwards
  std::vector<std::u16string> hardwareIds = {u"USB\\VID_2E5A&PID_0017&REV_0100"};
};

TEST(IniImportTest, TableOfSources) {
  // The second [Dev] section adds Later and replaces Byte, so 0x1F must end up as 0x2E. Foreign
  // stands in another device's section and must not appear.
  const std::vector<std::string> full = {
      "; presets of the test device",
      "[VERSION]",
      "DataVersion = 2 ; any key",
      "[VANTORO]",
      "PCI\\VEN_2e5a&DEV_0018&SUBSYS_00000000 = Other",
      "pci\\ven_2E5A&dev_0017&subsys_00000000\t=\tDev ; this device, key in mixed case",
      "[Dev]",
      "Byte = 0x1F",
      "Number = 0x01F",
      "Bytes = 0x01,0x02 0x03",
      "Numbers = 1, 2",
      "Text = Text",
      "Joined = KT540 USB",
      "Empty =",
      "Commented = 5 ; five",
      "Trailing = 5   ",
      "   Indented = 7",
      "Mixed = x 5",
      "[Other]",
      "Foreign = 1",
      "[Dev:Sub] anything after the bracket",
      "Inner = Deep",
      "[Dev]",
      "Later = 9",
      "Byte = 0x2E",
  };
  // Two hex digits give one byte, while 0x01F with three gives the four-byte number 31, stored as
  // 1F 00 00 00 like a decimal one. Text alone becomes REG_SZ with the spaces between its words
  // dropped. Text next to a number makes the value REG_BINARY, so `x 5` is 78 00 05 00 00 00.
  const Values fullValues = {
      {"Byte", {REG_BINARY, {0x2E}}},
      {"Number", {REG_BINARY, Num(31)}},
      {"Bytes", {REG_BINARY, {1, 2, 3}}},
      {"Numbers", {REG_BINARY, Cat(Num(1), Num(2))}},
      {"Text", {REG_SZ, Wide("Text")}},
      {"Joined", {REG_SZ, Wide("KT540USB")}},
      {"Empty", {REG_SZ, Wide("")}},
      {"Commented", {REG_BINARY, Num(5)}},
      {"Trailing", {REG_BINARY, Num(5)}},
      {"Indented", {REG_BINARY, Num(7)}},
      {"Mixed", {REG_BINARY, Cat(Wide("x", false), Num(5))}},
      {"Sub\\Inner", {REG_SZ, Wide("Deep")}},
      {"Later", {REG_BINARY, Num(9)}},
  };
  // With its 7-character start the line has 5007 characters, over the 4096 limit.
  const std::string tooLong = "Long = " + std::string(5000, 'x');
  std::string numbers257 = "Big =";
  // 257 numbers of four bytes are 1028 bytes, just past the 1024-byte limit.
  for (int i = 0; i < 257; ++i) numbers257 += " 1";
  // The stated length ends the text right before "B = 2".
  const std::string shortText = Simple(1, {"A = 1", "B = 2"});
  char shortLength[11];
  // The offset of B equals the count of bytes before it, so the stated length covers the text up
  // to and including the line end of A = 1.
  std::snprintf(shortLength, sizeof shortLength, "%010zu", shortText.find("B = 2"));
  const std::string withoutLastEnd = Simple(1, {"First = 1"}) + "Last = 2";

  // When both sources exist the higher version is used, and a tie goes to the plain file. In the
  // row for the marker across two blocks, filler of INI_LINE_BUFFER_SIZE - 5 bytes leaves the
  // marker's first five bytes at the end of one block. 4294967295 is the largest 32-bit value, so
  // adding it to a start offset in 32 bits lands one below that start; 2147483647 is the largest
  // signed 32-bit offset, so a start above zero takes the end past it.
  const Case cases[] = {
      {"CR LF text: every value kind, comments, a subkey, another device's section", Join(full), "", fullValues, 2},
      {"LF only: the text is one long line, nothing is imported", Join(full, "\n"), "", {}, std::nullopt},
      {"data file only", "", DataFile(Join(full)), fullValues, 2},
      {"data file with its marker at offset 0", "", DataFile(Simple(1, {"A = 1"}), 0), {{"A", {REG_BINARY, Num(1)}}}, 1},
      {"data file marker across two search blocks", "", DataFile(Simple(1, {"A = 1"}), INI_LINE_BUFFER_SIZE - 5),
       {{"A", {REG_BINARY, Num(1)}}}, 1},
      {"both sources at the same version: the plain file", Simple(4, {"Src = Plain"}), DataFile(Simple(4, {"Src = Data"})),
       {{"Src", {REG_SZ, Wide("Plain")}}}, 4},
      {"the data file at a higher version", Simple(4, {"Src = Plain"}), DataFile(Simple(5, {"Src = Data"})),
       {{"Src", {REG_SZ, Wide("Data")}}}, 5},
      {"the plain file at a higher version", Simple(6, {"Src = Plain"}), DataFile(Simple(5, {"Src = Data"})),
       {{"Src", {REG_SZ, Wide("Plain")}}}, 6},
      {"an empty line ends a section; the next header of the name starts one",
       Simple(1, {"First = 1", "", "Skipped = 2", "[Dev]", "Again = 3"}),
       "",
       {{"First", {REG_BINARY, Num(1)}}, {"Again", {REG_BINARY, Num(3)}}},
       1},
      {"a comment line and a line without = end a section",
       Simple(1, {"A = 1", "; note", "B = 2", "[Dev]", "C = 3", "no equals", "D = 4"}),
       "",
       {{"A", {REG_BINARY, Num(1)}}, {"C", {REG_BINARY, Num(3)}}},
       1},
      {"a device section before the maker section is not imported",
       Join({"[VERSION]", "v=1", "[Dev]", "Early = 1", "[VANTORO]", kEntry, "[Dev]", "Late = 2"}),
       "",
       {{"Late", {REG_BINARY, Num(2)}}},
       1},
      {"only another device's entry: nothing, and IniVersion stays unwritten",
       Join({"[VERSION]", "v=1", "[VANTORO]", "PCI\\VEN_2e5a&DEV_0018&SUBSYS_00000000 = Dev", "[Dev]", "A = 1"}),
       "",
       {},
       std::nullopt},
      {"the entry with this device's subsystem identifier",
       Join({"[VERSION]", "v=1", "[VANTORO]", "PCI\\VEN_2e5a&DEV_0017&SUBSYS_00000000 = Plain",
             "PCI\\VEN_2e5a&DEV_0017&SUBSYS_2e5a0001 = Sub1", "[Plain]", "Which = 0x00", "[Sub1]", "Which = 0x01"}),
       "",
       {{"Which", {REG_BINARY, {1}}}},
       1,
       {u"PCI\\VEN_2E5A&DEV_0017&SUBSYS_2E5A0001"}},
      {"no VERSION section: version 0, nothing imported", Join({"[VANTORO]", kEntry, "[Dev]", "A = 1"}), "", {},
       std::nullopt},
      {"subkeys that would name other keys are passed over with their values",
       Simple(1, {"A = 1", "[Dev:X\\Y]", "B = 2", "[Dev:\\Registry\\Machine\\Software\\Evil]", "C = 3", "[Dev:Ok]",
                  "D = 4"}),
       "",
       {{"A", {REG_BINARY, Num(1)}}, {"Ok\\D", {REG_BINARY, Num(4)}}},
       1},
      {"a line over 4096 characters ends its section and is not used",
       Simple(1, {"A = 1", tooLong, "B = 2", "[Dev]", "C = 3"}),
       "",
       {{"A", {REG_BINARY, Num(1)}}, {"C", {REG_BINARY, Num(3)}}},
       1},
      {"a value over 1024 bytes ends its section", Simple(1, {"A = 1", numbers257, "B = 2"}), "",
       {{"A", {REG_BINARY, Num(1)}}}, 1},
      {"the last line without CR LF", withoutLastEnd, "",
       {{"First", {REG_BINARY, Num(1)}}, {"Last", {REG_BINARY, Num(2)}}}, 1},
      {"a data file length that wraps below the start: no text", "",
       DataFile(Simple(1, {"A = 1"}), 300, "4294967295"), {}, std::nullopt},
      {"a data file length past the largest offset: no text", "", DataFile(Simple(1, {"A = 1"}), 300, "2147483647"),
       {}, std::nullopt},
      {"a data file length shorter than the text ends it early", "", DataFile(shortText, 300, shortLength),
       {{"A", {REG_BINARY, Num(1)}}}, 1},
      {"a data file without the marker", "", std::string(5000, 'M'), {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new machine per row, so no IniVersion stored by an earlier row can hold back the import.
    IniDevice device(c.hardwareIds);
    if (!c.ini.empty()) device.PutIni(c.ini);
    if (!c.data.empty()) device.PutData(c.data);
    ASSERT_EQ(device.Start(), STATUS_SUCCESS);
    EXPECT_EQ(device.Imported(), c.expected);
    EXPECT_EQ(device.IniVersion(), c.version);
    // Imported() sees only what lies below Settings, so a key created at the absolute path in a
    // subkey header has to be looked for here.
    EXPECT_FALSE(device.machine().registry().KeyExists(u"\\Registry\\Machine\\Software\\Evil"));
  }
}

TEST(IniImportTest, ImportsOncePerDataVersion) {
  IniDevice device;
  device.PutIni(Simple(3, {"A = 1"}));
  ASSERT_EQ(device.Start(), STATUS_SUCCESS);
  EXPECT_EQ(device.Imported(), (Values{{"A", {REG_BINARY, Num(1)}}}));
  EXPECT_EQ(device.IniVersion(), 3u);

  // The user changes the value; the same data version does not import again.
  const DeviceIds ids = {0x2E5A, 0x0017, 0};
  ASSERT_TRUE(device.machine().registry().SetBinary(device.Settings(), u"A", Num(7)));
  // Runs the import again directly on the started device, without a second start; `ids` must name
  // the device of kEntry.
  ImportIniSettings(device.Fdo(), &ids);
  EXPECT_EQ(device.Imported(), (Values{{"A", {REG_BINARY, Num(7)}}}));

  // New data: imported once more.
  device.PutIni(Simple(4, {"A = 2"}));
  ImportIniSettings(device.Fdo(), &ids);
  // Version 4 is above the stored 3, so the file's 2 replaces the user's 7.
  EXPECT_EQ(device.Imported(), (Values{{"A", {REG_BINARY, Num(2)}}}));
  EXPECT_EQ(device.IniVersion(), 4u);

  // Newer data without this device: nothing, and the version stays so that
  // the next start tries again.
  device.PutIni(Join({"[VERSION]", "v=5", "[VANTORO]", "[Dev]", "A = 3"}));
  ImportIniSettings(device.Fdo(), &ids);
  EXPECT_EQ(device.Imported(), (Values{{"A", {REG_BINARY, Num(2)}}}));
  EXPECT_EQ(device.IniVersion(), 4u);

  // An older data version than the stored one is not imported either.
  device.PutIni(Simple(2, {"A = 4"}));
  ImportIniSettings(device.Fdo(), &ids);
  EXPECT_EQ(device.Imported(), (Values{{"A", {REG_BINARY, Num(2)}}}));
}

TEST(IniImportTest, SearchesTheDataFileInLargeBlocks) {
  IniDevice device;
  device.PutData(DataFile(Simple(1, {"A = 1"}), 1 << 20));
  ASSERT_EQ(device.Start(), STATUS_SUCCESS);
  EXPECT_EQ(device.Imported(), (Values{{"A", {REG_BINARY, Num(1)}}}));

  // A search per offset would make a million reads for each of the two
  // passes over the file; blocks of the line buffer make a few hundred.
  device.PutData(DataFile(Simple(2, {"A = 2"}), 1 << 20));
  const DeviceIds ids = {0x2E5A, 0x0017, 0};
  // The counter is a running total, so the difference leaves out the reads of the first start.
  const uint64_t before = device.machine().faults().Calls(plat::FaultKind::File);
  ImportIniSettings(device.Fdo(), &ids);
  const uint64_t calls = device.machine().faults().Calls(plat::FaultKind::File) - before;
  // Shows that the counted call did import; had it skipped the file as already imported, the low
  // count would prove nothing.
  EXPECT_EQ(device.Imported(), (Values{{"A", {REG_BINARY, Num(2)}}}));
  EXPECT_LT(calls, 2000u);
}

// The text itself is read through a cache, not a byte per read: 1 MB of
// INI text in both sources, including lines beyond the 4096-character limit
// (which import nothing), gives the same values with a few hundred reads.
TEST(IniImportTest, ReadsTheTextInBlocks) {
  std::vector<std::string> section;
  // Each value is five bytes, a four-byte decimal number and the one byte 0x2A: V300 holds 2C 01
  // 00 00 2A.
  for (int i = 0; i < 20000; ++i) section.push_back("V" + std::to_string(i) + " = " + std::to_string(i) + ", 0x2a");
  // Of these only L is imported. The line beginning with 5000 x characters is over the limit and
  // ends the section, so M and the N line of exactly 4096 characters after it belong to no
  // section.
  std::vector<std::string> tail = {"[Dev:Long]", "L = 1", std::string(5000, 'x') + " = 2", "M = 3",
                                   std::string(4096, 'y').replace(0, 4, "N = ")};
  std::string text = Simple(1, section) + Join(tail);
  text += std::string(1 << 20, ';');  // a comment line of a megabyte, in the text's last line
  Values expected;
  for (int i = 0; i < 20000; ++i) expected["V" + std::to_string(i)] = {REG_BINARY, Cat(Num(i), {0x2a})};
  expected["Long\\L"] = {REG_BINARY, Num(1)};
  for (bool plain : {true, false}) {
    SCOPED_TRACE(plain ? "plain file" : "data file");
    IniDevice device;
    if (plain) device.PutIni(text);
    else device.PutData(DataFile(text));
    ASSERT_EQ(device.Start(), STATUS_SUCCESS);
    EXPECT_EQ(device.Imported(), expected);
    EXPECT_EQ(device.IniVersion(), 1u);
    EXPECT_LT(device.machine().faults().Calls(plat::FaultKind::File), 2000u);
  }
}

// A FIFO at the INI file's place would hang the start: it is not opened,
// and the data file is used as if the INI file were missing.
TEST(IniImportTest, AFifoIsNoSource) {
  IniDevice device;
  device.PutData(DataFile(Simple(1, {"A = 1"})));
  // Opening a FIFO for reading normally waits for a writer, and this one gets none.
  ASSERT_EQ(::mkfifo((device.machine().files().root() / "WINDOWS" / "KT540.ini").c_str(), 0600), 0);
  ASSERT_EQ(device.Start(), STATUS_SUCCESS);
  EXPECT_EQ(device.Imported(), (Values{{"A", {REG_BINARY, Num(1)}}}));
}

TEST(IniImportTest, OutOfPoolImportsNothing) {
  // Each tag fails on a machine of its own, so either failure alone must be enough to import
  // nothing.
  for (ULONG tag : {MakeTag("PINI"), MakeTag(" INI")}) {
    SCOPED_TRACE(tag);
    IniDevice device;
    device.PutIni(Simple(1, {"A = 1"}));
    device.machine().faults().FailTag(tag);
    ASSERT_EQ(device.Start(), STATUS_SUCCESS);
    device.machine().faults().Clear();
    EXPECT_EQ(device.Imported(), Values{});
    // No version is stored either, so the failed import is not taken as done.
    EXPECT_EQ(device.IniVersion(), std::nullopt);
  }
}

}  // namespace
