// Registry text form: REGEDIT4 save, load and their round trip.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "machine.h"
#include "registry.h"
#include "wdm.h"

namespace {

using plat::Machine;
using plat::MachineConfig;
namespace fs = std::filesystem;

constexpr std::u16string_view kKey = u"\\Registry\\Machine\\Software\\Kt";

std::u16string Sub(std::u16string_view tail) { return std::u16string(kKey) + u"\\" + std::u16string(tail); }

// Every kind of value the driver or the host keeps, with the awkward cases.
void Fill(plat::Registry& r) {
  r.SetString(kKey, u"", u"default text");
  r.SetString(kKey, u"Quote \"and\" \\slash", u"C:\\Program Files\\\"x\"\ttab\nline");
  r.SetString(kKey, u"Unicode", u"Gr\u00fc\u00dfe \u4e16\u754c \U0001F3B5");
  r.SetString(kKey, u"Path", u"%SystemRoot%\\system32", REG_EXPAND_SZ);
  r.SetDword(kKey, u"Count", 0xDEADBEEF);
  r.SetBinary(kKey, u"Empty", {});
  std::vector<UCHAR> blob(300);
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<UCHAR>(i * 7);
  r.SetBinary(kKey, u"Long", blob);
  r.SetMultiString(kKey, u"Ids", {u"USB\\VID_0D8C", u"", u"x"});
  const char16_t noTerminator[] = {u'a', u'b'};  // REG_SZ written without its null
  r.SetValue(kKey, u"Bare", REG_SZ, noTerminator, sizeof noTerminator);
  const UCHAR shortDword[2] = {1, 2};
  r.SetValue(kKey, u"ShortDword", REG_DWORD, shortDword, 2);
  const UCHAR qword[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  r.SetValue(kKey, u"Q", REG_QWORD, qword, 8);
  r.CreateKey(Sub(u"Empty Key"));
  r.SetDword(Sub(u"Deep\\Deeper\\Deepest"), u"N", 1);
  r.SetDword(u"\\Registry\\User\\S-1-5-18", u"U", 2);
}

void ExpectSameHive(const plat::Registry& a, const plat::Registry& b, std::u16string_view path) {
  EXPECT_EQ(a.Values(path), b.Values(path)) << plat::Utf16ToUtf8(path);
  ASSERT_EQ(a.SubKeys(path), b.SubKeys(path)) << plat::Utf16ToUtf8(path);
  for (const auto& k : a.SubKeys(path)) ExpectSameHive(a, b, std::u16string(path) + u"\\" + k);
}

std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

fs::path TempDir() {
  fs::path d = fs::temp_directory_path() / ("kt540-regtest-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

TEST(RegistryTextTest, SaveAndLoadGiveTheSameHive) {
  fs::path dir = TempDir();
  Machine a;
  Fill(a.registry());
  std::string error;
  ASSERT_TRUE(a.registry().Save(dir / "hive.reg", &error)) << error;

  Machine b;
  ASSERT_TRUE(b.registry().Load(dir / "hive.reg", &error)) << error;
  ExpectSameHive(a.registry(), b.registry(), u"\\Registry");
  EXPECT_EQ(a.registry().ToText(), b.registry().ToText());
  fs::remove_all(dir);
}

// Large hives the platform itself writes load back whole: a 2 MB value over
// some 84,000 continuation lines, and a key with 60,000 values. (Loading used
// to rescan the whole value at every continuation line.)
TEST(RegistryTextTest, LargeValuesAndKeysRoundTrip) {
  Machine a;
  std::vector<UCHAR> blob(2 << 20);
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<UCHAR>(i * 131 + (i >> 9));
  ASSERT_TRUE(a.registry().SetBinary(kKey, u"Big", blob));
  for (int i = 0; i < 60000; ++i) {
    std::string name = "Value " + std::to_string(i);
    a.registry().SetDword(Sub(u"Many"), std::u16string(name.begin(), name.end()), ULONG(i));
  }
  const std::string text = a.registry().ToText();
  Machine b;
  std::string error;
  ASSERT_TRUE(b.registry().FromText(text, &error)) << error;
  auto big = b.registry().GetValue(kKey, u"Big");
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->data, blob);
  EXPECT_EQ(b.registry().Values(Sub(u"Many")).size(), 60000u);
  EXPECT_TRUE(b.registry().ToText() == text) << "the reloaded hive saves differently";
}

// Files whose work once grew with the square of their size load whole, and
// save as files of their own size: each row's text, and what the loaded
// hive must hold. (Deletions moved every later value; every value line under
// a deep section copied the section's whole path; a chain of keys repeated
// its path at every level when saved.) registry_bench runs them at the
// sizes that took minutes or ran out of memory, and fits their complexity.
TEST(RegistryTextTest, LargeFilesStayLinear) {
  // A key 511 levels deep with the longest names, and the text of its path.
  const std::string name(255, 'k');
  std::string base = "HKEY_LOCAL_MACHINE";
  std::u16string basePath = u"\\Registry\\Machine";
  for (size_t level = 2; level <= 511; ++level) {
    base += "\\" + name;
    basePath += u"\\" + std::u16string(name.begin(), name.end());
  }
  std::string deletions = "REGEDIT4\n[HKEY_LOCAL_MACHINE\\Software\\Kt]\n";
  for (int i = 0; i < 10000; ++i) deletions += "\"V" + std::to_string(i) + "\"=dword:1\n";
  for (int i = 0; i < 10000; i += 2) deletions += "\"V" + std::to_string(i) + "\"=-\n";
  std::string values = "REGEDIT4\n[" + base + "\\" + name + "]\n";
  size_t valueCount = 0;
  for (; values.size() < 200000; ++valueCount) values += "\"V" + std::to_string(valueCount) + "\"=dword:1\n";
  std::string chains = "REGEDIT4\n";
  size_t chainCount = 0;
  for (; chains.size() < 500000; ++chainCount) chains += "[" + base + "\\" + std::to_string(chainCount) + "]\n";
  struct Case {
    const char* what;
    const std::string& text;
    std::function<void(const plat::Registry&)> expect;
  };
  const Case cases[] = {
      {"10,000 values, half of them deleted one by one", deletions,
       [](const plat::Registry& r) {
         const auto left = r.Values(kKey);
         ASSERT_EQ(left.size(), 5000u);
         EXPECT_EQ(left.front().name, u"V1");
         EXPECT_EQ(left[1234].name, u"V2469") << "the values keep their order";
         EXPECT_EQ(left.back().name, u"V9999");
       }},
      {"0.2 MB of values in a key 512 levels deep", values,
       [&](const plat::Registry& r) {
         EXPECT_EQ(r.Values(basePath + u"\\" + std::u16string(name.begin(), name.end())).size(), valueCount);
       }},
      {"0.5 MB of keys 512 levels deep", chains,
       [&](const plat::Registry& r) { EXPECT_EQ(r.SubKeys(basePath).size(), chainCount); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Machine m;
    std::string error;
    ASSERT_TRUE(m.registry().FromText(c.text, &error)) << error;
    c.expect(m.registry());
    const std::string saved = m.registry().ToText();
    EXPECT_LE(saved.size(), 2 * c.text.size()) << "the saved file follows the loaded one's size";
    Machine again;
    ASSERT_TRUE(again.registry().FromText(saved, &error)) << error;
    EXPECT_TRUE(again.registry().ToText() == saved) << "the saved file loads back as it was";
  }
}

TEST(RegistryTextTest, WrittenForm) {
  Machine m;
  plat::Registry& r = m.registry();
  r.SetString(kKey, u"", u"d");
  r.SetString(kKey, u"S", u"a\"b\\c");
  r.SetDword(kKey, u"D", 42);
  r.SetBinary(kKey, u"B", {0x01, 0xff});
  r.SetString(kKey, u"E", u"%x%", REG_EXPAND_SZ);
  EXPECT_EQ(r.Dump(kKey),
            "REGEDIT4\n\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Kt]\n"
            "@=\"d\"\n"
            "\"S\"=\"a\\\"b\\\\c\"\n"
            "\"D\"=dword:0000002a\n"
            "\"B\"=hex:01,ff\n"
            "\"E\"=hex(2):25,00,78,00,25,00,00,00\n\n");
}

TEST(RegistryTextTest, ReadsHandWrittenFiles) {
  Machine m;
  plat::Registry& r = m.registry();
  r.SetDword(Sub(u"Old"), u"X", 1);
  r.SetDword(kKey, u"Gone", 1);
  std::string error;
  ASSERT_TRUE(r.FromText("\xEF\xBB\xBFREGEDIT4\r\n"
                         "; a comment\r\n"
                         "\r\n"
                         "[HKEY_LOCAL_MACHINE\\Software\\Kt]\r\n"
                         "\"Blob\"=hex:01,02,\\\r\n"
                         "  03,04\r\n"
                         "\"Gone\"=-\r\n"
                         "\"Trail\"=\"ends with \\\\\"\r\n"
                         "[-\\Registry\\Machine\\Software\\Kt\\Old]\r\n",
                         &error))
      << error;
  auto blob = r.GetValue(kKey, u"Blob");
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->data, (std::vector<UCHAR>{1, 2, 3, 4}));
  EXPECT_FALSE(r.GetValue(kKey, u"Gone"));
  EXPECT_EQ(r.GetString(kKey, u"Trail"), u"ends with \\");
  EXPECT_FALSE(r.KeyExists(Sub(u"Old")));
}

TEST(RegistryTextTest, BadFilesChangeNothing) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "not a REGEDIT4 file"},
      {"REGEDIT5\n", "line 1: not a REGEDIT4 file"},
      {"REGEDIT4\n\"V\"=dword:1\n", "line 2: value outside a key section"},
      {"REGEDIT4\n[\\Registry\\Machine\\X]\n\"V\"=dword:123456789\n", "line 3: dword needs 1 to 8 hex digits"},
      {"REGEDIT4\n[\\Registry\\Machine\\X]\n\"V\"=hex:1,02\n", "line 3: bad hex byte"},
      {"REGEDIT4\n[\\Registry\\Machine\\X]\n\"V\"=hex:01,\n", "line 3: trailing ','"},
      {"REGEDIT4\n[\\Registry\\Machine\\X]\n\"V=\"x\"\n", "line 3: expected '='"},
      {"REGEDIT4\n[\\Registry\\Machine\\X]\n\"V\"=\"open\n", "line 3: missing closing quote"},
      {"REGEDIT4\n[\\Registry\\Machine\\X]\n\"V\"=\"a\\qb\"\n", "line 3: unknown escape"},
      {"REGEDIT4\n[\\Registry\\Machine\\X]\n\"V\"=word:1\n", "line 3: unknown value form"},
      {"REGEDIT4\n[\\Elsewhere\\X]\n", "line 2: key \"\\Elsewhere\\X\" is not under"},
      {"REGEDIT4\n[\\Registry\\Machine\\X\n", "line 2: section without closing ']'"},
      {"REGEDIT4\n[-\\Registry\\Machine]\n", "line 2: a root key cannot be deleted"},
  };
  for (const Case& c : cases) {
    Machine m;
    std::string before = m.registry().ToText();
    std::string error;
    EXPECT_FALSE(m.registry().FromText(c.text, &error)) << c.text;
    EXPECT_NE(error.find(c.error), std::string::npos) << "got \"" << error << "\" for " << c.text;
    EXPECT_EQ(m.registry().ToText(), before);
  }
}

TEST(RegistryTextTest, MachineWithAStateFolderKeepsItsHive) {
  fs::path dir = TempDir();
  MachineConfig config;
  config.stateDir = dir;
  {
    Machine m(config);
    m.registry().SetDword(kKey, u"Persisted", 9);
    m.registry().CreateKey(Sub(u"Session"), true);
    EXPECT_TRUE(m.Shutdown().empty());
  }
  ASSERT_TRUE(fs::exists(dir / "registry.reg"));
  {
    Machine m(config);
    EXPECT_TRUE(m.registry().LoadError().empty());
    EXPECT_EQ(m.registry().GetDword(kKey, u"Persisted"), 9u);
    EXPECT_FALSE(m.registry().KeyExists(Sub(u"Session")));
  }
  // A file that does not load is set aside, named in the message, and kept
  // as it was; the run goes on with an empty hive, which is saved.
  { std::ofstream(dir / "registry.reg") << "REGEDIT4\nnonsense\n"; }
  {
    Machine m(config);
    const std::string& error = m.registry().LoadError();
    EXPECT_NE(error.find("line 2: unexpected text"), std::string::npos) << error;
    EXPECT_NE(error.find("set aside as " + (dir / "registry.reg.bad").string()), std::string::npos) << error;
    EXPECT_EQ(m.registry().SetAsidePath(), dir / "registry.reg.bad");
    m.registry().SetDword(kKey, u"New", 1);
    EXPECT_TRUE(m.Shutdown().empty());
  }
  EXPECT_EQ(ReadAll(dir / "registry.reg.bad"), "REGEDIT4\nnonsense\n");
  {
    Machine m(config);
    EXPECT_EQ(m.registry().LoadError(), "");
    EXPECT_EQ(m.registry().GetDword(kKey, u"New"), 1u);
  }
  // A second bad file does not replace the first one set aside; a FIFO in
  // the file's place is not waited on.
  { std::ofstream(dir / "registry.reg") << "not a registry file\n"; }
  { Machine m(config); }
  EXPECT_EQ(ReadAll(dir / "registry.reg.bad2"), "not a registry file\n");
  fs::remove(dir / "registry.reg");
  ASSERT_EQ(::mkfifo((dir / "registry.reg").c_str(), 0600), 0);
  {
    Machine m(config);
    EXPECT_NE(m.registry().LoadError().find("not a regular file"), std::string::npos) << m.registry().LoadError();
    EXPECT_EQ(m.registry().SetAsidePath(), dir / "registry.reg.bad3");
  }
  EXPECT_EQ(fs::status(dir / "registry.reg").type(), fs::file_type::regular);
  fs::remove_all(dir);
}

// A hard link at the temporary's name (to a file of the user's, anywhere on
// the same disk) is a name to replace, not a file to write into.
TEST(RegistryTextTest, ASaveNeverWritesThroughAHardLinkAtItsTemporary) {
  fs::path dir = TempDir();
  const fs::path victim = dir.parent_path() / (dir.filename().string() + "-victim");
  { std::ofstream(victim) << "the user's own file\n"; }
  ASSERT_EQ(::link(victim.c_str(), (dir / "registry.reg.tmp").c_str()), 0) << std::strerror(errno);
  MachineConfig config;
  config.stateDir = dir;
  {
    Machine m(config);
    m.registry().SetDword(kKey, u"Saved", 3);
    EXPECT_TRUE(m.Shutdown().empty());
  }
  EXPECT_EQ(ReadAll(victim), "the user's own file\n");
  EXPECT_EQ(fs::hard_link_count(victim), 1u);
  EXPECT_FALSE(fs::exists(dir / "registry.reg.tmp"));
  EXPECT_NE(ReadAll(dir / "registry.reg").find("\"Saved\"=dword:00000003"), std::string::npos);
  fs::remove(victim);
  fs::remove_all(dir);
}

// Names may hold any unit: a line feed from an INI section header, other
// control characters, '%', brackets, unpaired surrogates. Each one saves and
// loads back unit for unit, and names that differ only there stay apart.
TEST(RegistryTextTest, EveryNameRoundTrips) {
  const std::u16string names[] = {
      u"line\nfeed", u"line\rreturn", u"tab\there", std::u16string(u"nul\0in", 6), u"\x01\x1f", u"100%",
      u"%25", u"%0a", u"%u0041", u"[brackets]", u"]", u"caf\u00e9", u"\U0001F3B5",
      std::u16string(1, char16_t(0xD800)) + u"high", u"low" + std::u16string(1, char16_t(0xDC01)),
      std::u16string(1, char16_t(0xDFFF)) + std::u16string(1, char16_t(0xD800)), u"\"quoted\" \\",
  };
  Machine a;
  for (const auto& n : names) {
    ASSERT_TRUE(a.registry().SetDword(Sub(n), n, 1)) << plat::Utf16ToUtf8(n);
    ASSERT_TRUE(a.registry().SetString(kKey, n, n)) << plat::Utf16ToUtf8(n);
  }
  const std::string text = a.registry().ToText();
  Machine b;
  std::string error;
  ASSERT_TRUE(b.registry().FromText(text, &error)) << error << "\n" << text;
  ExpectSameHive(a.registry(), b.registry(), u"\\Registry");
  EXPECT_EQ(b.registry().SubKeys(kKey).size(), std::size(names));
  EXPECT_EQ(b.registry().Values(kKey).size(), std::size(names));
  EXPECT_EQ(b.registry().ToText(), text);
}

// Text that is not well-formed UTF-8 is refused with the line, never turned
// into a replacement character that two names would share.
TEST(RegistryTextTest, InvalidUtf8IsRefused) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A\xff]\n", "line 2: invalid UTF-8 in a key name"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A\xc3]\n", "line 2: invalid UTF-8 in a key name"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A\xed\xa0\x80]\n", "line 2: invalid UTF-8 in a key name"},  // a surrogate
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"V\xc0\xaf\"=dword:1\n", "line 3: invalid UTF-8"},  // overlong
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"V\"=\"x\\n\x80\"\n", "line 3: invalid UTF-8"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"V\"=\"\\u12\"\n", "line 3: \\u needs 4 hex digits"},
  };
  for (const Case& c : cases) {
    Machine m;
    std::string before = m.registry().ToText();
    std::string error;
    EXPECT_FALSE(m.registry().FromText(c.text, &error)) << c.text;
    EXPECT_NE(error.find(c.error), std::string::npos) << "got \"" << error << "\" for " << c.text;
    EXPECT_EQ(m.registry().ToText(), before);
  }
}

// Both root forms are read, and a registry editor's UTF-16 export seeds the
// hive: byte order mark, CR LF, the version 5 header, its value forms.
TEST(RegistryTextTest, ReadsBothRootFormsAndAUtf16Export) {
  const std::u16string exported =
      u"\uFEFFWindows Registry Editor Version 5.00\r\n\r\n"
      u"[HKEY_LOCAL_MACHINE\\Software\\Kt]\r\n"
      u"\"Name\"=\"Gr\u00fc\u00dfe \u4e16\u754c\"\r\n"
      u"\"Count\"=dword:0000002a\r\n"
      u"\"Multi\"=hex(7):61,00,00,00,62,00,00,00,00,00\r\n"
      u"\"Path\"=hex(2):25,00,78,00,25,00,00,00\r\n\r\n"
      u"[HKEY_USERS\\S-1-5-18\\Kt]\r\n"
      u"@=\"user\"\r\n\r\n"
      u"[\\Registry\\Machine\\Software\\Kt\\Kernel]\r\n"
      u"\"K\"=dword:00000001\r\n";
  std::string bytes;
  for (char16_t c : exported) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  Machine m;
  plat::Registry& r = m.registry();
  std::string error;
  ASSERT_TRUE(r.FromText(bytes, &error)) << error;
  EXPECT_EQ(r.GetString(kKey, u"Name"), u"Gr\u00fc\u00dfe \u4e16\u754c");
  EXPECT_EQ(r.GetDword(kKey, u"Count"), 42u);
  auto multi = r.GetValue(kKey, u"Multi");
  ASSERT_TRUE(multi);
  EXPECT_EQ(multi->type, ULONG(REG_MULTI_SZ));
  EXPECT_EQ(multi->data.size(), 10u);
  EXPECT_EQ(r.GetValue(kKey, u"Path")->type, ULONG(REG_EXPAND_SZ));
  EXPECT_EQ(r.GetString(u"\\Registry\\User\\S-1-5-18\\Kt", u""), u"user");
  EXPECT_EQ(r.GetDword(Sub(u"Kernel"), u"K"), 1u);
  // What is saved again is the UTF-8 REGEDIT4 form under the conventional roots.
  const std::string saved = r.ToText();
  EXPECT_EQ(saved.rfind("REGEDIT4\n", 0), 0u);
  EXPECT_NE(saved.find("[HKEY_USERS\\S-1-5-18\\Kt]\n@=\"user\"\n"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("\\Registry"), std::string::npos) << saved;

  const struct {
    std::string bytes;
    const char* error;
  } bad[] = {
      {bytes + "x", "the UTF-16 text ends in half a character"},
      {std::string("\xFF\xFE" "R\0E\0" "\x00\xD8" "\n\0", 10), "line 1: an unpaired UTF-16 surrogate"},
  };
  for (const auto& c : bad) {
    Machine other;
    EXPECT_FALSE(other.registry().FromText(c.bytes, &error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

// Keys go 512 levels deep, as in a real hive, and no deeper: through the
// store, in a file, and through ZwCreateKey.
TEST(RegistryTextTest, NestingStopsAt512Levels) {
  std::u16string path = u"\\Registry\\Machine";  // level 1
  for (int level = 2; level <= 512; ++level) path += u"\\K";
  Machine m;
  plat::Registry& r = m.registry();
  EXPECT_TRUE(r.SetDword(path, u"V", 1));
  EXPECT_FALSE(r.SetDword(path + u"\\K", u"V", 1));
  EXPECT_FALSE(r.KeyExists(path + u"\\K"));

  std::string error;
  Machine reloaded;
  EXPECT_TRUE(reloaded.registry().FromText(r.ToText(), &error)) << error;
  EXPECT_EQ(reloaded.registry().GetDword(path, u"V"), 1u);
  std::string deeper = "REGEDIT4\n[" + plat::Utf16ToUtf8(path) + "\\K]\n";
  EXPECT_FALSE(reloaded.registry().FromText(deeper, &error));
  EXPECT_NE(error.find("line 2: key nested deeper than 512 levels"), std::string::npos) << error;

  UNICODE_STRING name;
  std::u16string last = path;
  name.Buffer = last.data();
  name.Length = name.MaximumLength = static_cast<USHORT>(last.size() * 2);
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE deepest = nullptr;
  ASSERT_EQ(ZwOpenKey(&deepest, KEY_ALL_ACCESS, &oa), STATUS_SUCCESS);
  std::u16string child = u"K";
  UNICODE_STRING childName{USHORT(2), USHORT(2), child.data()};
  InitializeObjectAttributes(&oa, &childName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, deepest, nullptr);
  HANDLE h = nullptr;
  EXPECT_EQ(ZwCreateKey(&h, KEY_ALL_ACCESS, &oa, 0, nullptr, REG_OPTION_NON_VOLATILE, nullptr),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(h, nullptr);
  ZwClose(deepest);
}

}  // namespace
