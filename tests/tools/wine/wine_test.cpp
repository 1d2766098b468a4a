// Scenario tests of ZynRemoveDriver and kt540rm under wine: each suite works
// in its own throwaway prefix and judges by what the prefix holds afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "winebox.h"

namespace fs = std::filesystem;
using namespace kt::winetest;

namespace {

#define REQUIRE_WINE()                                  \
  do {                                                  \
    std::string why = MissingTools();                   \
    if (!why.empty()) GTEST_SKIP() << why;              \
  } while (0)

std::string Field(const std::string& out, const std::string& line, const std::string& key) {
  std::smatch m;
  std::regex re("(^|\n)" + (line.empty() ? std::string() : line + " ") + "[^\n]*?\\b" + key + "=([^\n]*?)( [a-z_]+=|\r?\n|$)");
  return std::regex_search(out, m, re) ? m[2].str() : std::string("<missing>");
}

void Discard(Prefix& p) {
  p.Settle();
  std::error_code ec;
  fs::remove_all(p.Root(), ec);
}

void KeepArtefacts(Prefix& p, const std::string& folder, const std::string& as) {
  std::error_code ec;
  fs::create_directories(ArtefactDir(), ec);
  for (auto& e : fs::directory_iterator(p.UnixPath(folder), ec))
    fs::copy_file(e.path(), ArtefactDir() + "/" + as + "-" + e.path().filename().string(),
                  fs::copy_options::overwrite_existing, ec);
}

// A suite whose tests share one prefix, made once before them and discarded
// after them; `Suite::Prepare(Prefix&)` fills it and says whether that went
// well. Without wine the suite's tests are skipped, and they fail where the
// prefix could not be prepared.
template <class Suite>
class SharedPrefixSuite : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!MissingTools().empty()) return;
    s_prefix = new Prefix;
    s_ready = Suite::Prepare(*s_prefix);
  }
  static void TearDownTestSuite() {
    if (s_prefix) Discard(*s_prefix);
    delete s_prefix;
    s_prefix = nullptr;
  }
  void SetUp() override {
    REQUIRE_WINE();
    ASSERT_TRUE(s_ready);
  }
  static inline Prefix* s_prefix = nullptr;
  static inline bool s_ready = false;
};

// ---------------------------------------------------------------------------
// The device finder over wine's SetupAPI.

class DeviceFinder : public SharedPrefixSuite<DeviceFinder> {
 public:
  static bool Prepare(Prefix& p) {
    if (!p.Create("devicefinder", "")) return false;
    p.Wine(R"(devnode.exe create "USB\VID_2E5A&PID_0017\5&1" "USB\VID_2E5A&PID_0017&REV_0100|USB\VID_2E5A&PID_0017" "USB\Class_01" "Vantoro KT540 Sound Device")");
    p.Wine(R"(devnode.exe create "USB\VID_2E5A&PID_0017&MI_01\5&2" "USB\VID_2E5A&PID_0017&MI_01" - "USB Input Device")");
    p.Wine(R"(devnode.exe create "HID\KT540\1" "HID\KT540_CONTROLS" "usb\vid_2e5a&pid_0017" "HID Sound Device")");
    p.Wine(R"(devnode.exe create "USB\VID_1111&PID_2222\1" "USB\VID_1111&PID_2222" "USB\Class_01" "Other Sound Device")");
    return true;
  }

 protected:
  static int Installed(const std::string& pattern, const std::string& desc, int remove) {
    std::string out;
    s_prefix->Wine("devnode.exe installed \"" + pattern + "\" \"" + desc + "\" " + std::to_string(remove), &out);
    std::smatch m;
    return std::regex_search(out, m, std::regex("count (-?\\d+)")) ? std::stoi(m[1]) : -100;
  }
  // The device lines only: a wine service of its own that crashes on a
  // loaded machine prints its note into the same stream.
  static std::string Devices() {
    std::string out, devices;
    s_prefix->Wine("devnode.exe list", &out);
    for (size_t at = 0; at < out.size();) {
      const size_t end = std::min(out.find('\n', at), out.size() - 1) + 1;
      if (out.compare(at, 7, "device ") == 0) devices.append(out, at, end - at);
      at = end;
    }
    return devices;
  }
};

TEST_F(DeviceFinder, CountsByPatternAndDescription) {
  struct Row {
    const char* pattern;
    const char* desc;
    int count;
  } rows[] = {
      {"USB\\VID_2E5A&PID_0017", "Vantoro KT540 Sound Device", 1},
      {"usb\\vid_2e5a&pid_0017", "Sound Device", 2},   // both sides upper-cased; the HID node by compatible ID
      {"USB\\VID_2E5A&PID_0017", "sound device", 0},   // the description test keeps letter case
      {"USB\\VID_2E5A&PID_0017", "null", 3},
      {"USB\\CLASS_01", "-", 2},
      {"", "-", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.pattern);
    EXPECT_EQ(Installed(r.pattern, r.desc, 0), r.count);
  }
  // Counting only: nothing was removed, and the trace holds no removal lines.
  const std::string dump = s_prefix->ReadFile("C:\\rmdldump.txt");
  EXPECT_NE(dump.find("\r\nF0 H: usb\\vid_2e5a&pid_0017, N: Sound Device\r\nF1\r\nI: 0"), std::string::npos) << dump;
  EXPECT_EQ(dump.find("F3"), std::string::npos);
  EXPECT_EQ(dump.find("F4"), std::string::npos);
  EXPECT_NE(Devices().find("USB\\VID_2E5A&PID_0017\\5&1"), std::string::npos);
}

// Each "result" line of a devnode run, in order.
std::vector<std::string> Results(const std::string& out) {
  std::vector<std::string> r;
  static const std::regex line(R"((result -?\d+ error \d+|count -?\d+))");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it)
    r.push_back((*it)[1]);
  return r;
}

TEST_F(DeviceFinder, ExistingMatchesHardwareIdsAsPassed) {
  std::string out;
  s_prefix->Batch({R"(devnode.exe existing "USB\VID_2E5A&PID_0017" 0)",
                   // the pattern itself is not upper-cased
                   R"(devnode.exe existing "usb\vid_2e5a&pid_0017" 0)",
                   // compatible IDs are not looked at
                   R"(devnode.exe existing "USB\CLASS_01" 0)"},
                  &out);
  EXPECT_EQ(Results(out), (std::vector<std::string>{"result 1 error 0", "result 0 error 259", "result 0 error 259"}))
      << out;
  // A match with remove set takes that node away, and no other.
  const std::string before = Devices();
  s_prefix->Batch({R"(devnode.exe create "USB\VID_2E5A&PID_00FF\9&9" "USB\VID_2E5A&PID_00FF" - "Throwaway")",
                   R"(devnode.exe existing "USB\VID_2E5A&PID_00FF" 1)"},
                  &out);
  EXPECT_EQ(Results(out), std::vector<std::string>{"result 1 error 0"}) << out;
  EXPECT_EQ(Devices(), before);
}

// Calls a hostile caller could make: an empty pattern, or a removal with a
// pattern that names no product, take nothing away.
TEST_F(DeviceFinder, RefusesPatternsThatNameNoProduct) {
  const std::string before = Devices();
  std::string out;
  s_prefix->Batch({R"(devnode.exe existing "" 1)", R"(devnode.exe existing "U" 1)",
                   R"(devnode.exe existing "USB\VID_2E5A" 1)", R"(devnode.exe installed "\\" - 1)",
                   R"(devnode.exe installed "USB" "Sound Device" 1)", R"(devnode.exe installed "" - 0)"},
                  &out);
  EXPECT_EQ(Results(out), (std::vector<std::string>{"result 0 error 87", "result 0 error 87", "result 0 error 87",
                                                    "count 0", "count 0", "count 0"}))
      << out;
  EXPECT_EQ(Devices(), before);
}

TEST_F(DeviceFinder, RemovesWhatMatchesAndTracesIt) {
  fs::remove(s_prefix->UnixPath("C:\\rmdldump.txt"));
  EXPECT_EQ(Installed("USB\\VID_2E5A&PID_0017", "Vantoro KT540 Sound Device", 1), 1);
  const std::string devices = Devices();
  EXPECT_EQ(devices.find("USB\\VID_2E5A&PID_0017\\5&1"), std::string::npos) << devices;
  EXPECT_NE(devices.find("USB\\VID_2E5A&PID_0017&MI_01\\5&2"), std::string::npos) << devices;
  EXPECT_NE(devices.find("HID\\KT540\\1"), std::string::npos) << devices;
  EXPECT_NE(devices.find("USB\\VID_1111&PID_2222\\1"), std::string::npos) << devices;
  const std::string dump = s_prefix->ReadFile("C:\\rmdldump.txt");
  EXPECT_TRUE(std::regex_search(dump, std::regex("^\r\nF0 H: USB\\\\VID_2E5A&PID_0017, N: Vantoro KT540 Sound Device\r\n"
                                                 "F1(\r\nI: \\d+)+\r\nF3\r\nF4(\r\nI: \\d+)*\r\nF5$")))
      << dump;
}

TEST_F(DeviceFinder, DumpFileIsBounded) {
  s_prefix->WriteFile("C:\\rmdldump.txt", std::string(70 * 1024, 'x'));
  Installed("USB\\VID_FFFF", "-", 0);
  const std::string dump = s_prefix->ReadFile("C:\\rmdldump.txt");
  EXPECT_LT(dump.size(), 8u * 1024) << "the trace started afresh";
  EXPECT_EQ(dump.find('x'), std::string::npos);
}

// The 32-bit build the product ships: the two exports by their plain names
// at ordinals 2 and 3 (ordinal base 2), as the cross build's objdump reads them.
TEST_F(DeviceFinder, I686ExportsAreUndecoratedAtOrdinals2And3) {
  const std::string dll = std::string(KT_WIN32_I686_DIR) + "/kt540rm.dll";
  ASSERT_TRUE(fs::exists(dll)) << dll;
  const std::string log = ArtefactDir() + "/kt540rm-i686-exports.txt";
  fs::create_directories(ArtefactDir());
  ASSERT_EQ(std::system(("i686-w64-mingw32-objdump -p '" + dll + "' > '" + log + "'").c_str()), 0);
  std::ifstream f(log);
  const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(Ordinal Base\s+2\n)"))) << text;
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(Export Address Table\s+0+2\n)"))) << text;
  // Name table: index 0 (ordinal 2) and index 1 (ordinal 3), each name as is.
  EXPECT_TRUE(std::regex_search(
      text, std::regex(R"(\[Ordinal/Name Pointer\] Table\n\s+\[\s+0\] ZynFindExistingDevice\n\s+\[\s+1\] ZynFindInstalledDevice\n)")))
      << text;
}

// Full silent removals, run by a setup program that waits for the done
// message, in one prefix that holds the product as its setup left it and
// things that must survive. Each run is judged by a before/after diff of the
// whole prefix.

const char* kInfListing = R"([Version]
Signature="$Windows NT$"
Class=MEDIA
[Manufacturer]
%Mfg%=Zyn,NTamd64
[Zyn.NTamd64]
%Desc%=Install, USB\VID_2E5A&PID_0017
[Strings]
Mfg="Vantoro"
Desc="Vantoro KT540 Sound Device"
)";

const std::string kRunKey = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const std::string kCplsKey = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Control Panel\\Cpls";
const std::string kUninstallKey =
    "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Vantoro KT540 Sound Driver";

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// What a removal must have changed: the files that must be gone (paths under
// drive C, any letter case), the registry entries that must be gone, what
// else in the registry it may touch (the product's keys and values), and the
// files it may add or change.
struct Expected {
  std::set<std::string> filesGone;
  std::vector<std::string> keysGone;
  std::regex mayTouch;
  std::set<std::string> filesAdded = {};
  std::set<std::string> filesChanged = {};
};

// Every difference from what was expected, one line each; empty when the
// removal took exactly the product.
std::string Judge(const Diff& d, const Expected& e) {
  std::string problems;
  std::set<std::string> gone, wanted, added, changed;
  for (const std::string& f : d.filesGone) gone.insert(Lower(f));
  for (const std::string& f : e.filesGone) wanted.insert(Lower(f));
  for (const std::string& f : e.filesAdded) added.insert(Lower(f));
  for (const std::string& f : e.filesChanged) changed.insert(Lower(f));
  for (const std::string& f : wanted)
    if (!gone.count(f)) problems += "file left: " + f + "\n";
  for (const std::string& f : gone)
    if (!wanted.count(f)) problems += "file removed: " + f + "\n";
  for (const std::string& f : d.filesNew)
    if (f != "/rmdldump.txt" && !added.count(Lower(f))) problems += "file added: " + f + "\n";
  for (const std::string& f : d.filesChanged)
    if (f != "/rmdldump.txt" && !changed.count(Lower(f))) problems += "file changed: " + f + "\n";
  // Deleting the product's uninstall key leaves its parent without subkeys,
  // which the hive file then lists on a line of its own.
  auto emptiedParent = [](const std::string& l) {
    return l == "system.reg [Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall]";
  };
  for (const std::string& l : d.regGone)
    if (!std::regex_search(l, e.mayTouch)) problems += "registry removed: " + l + "\n";
  for (const std::string& l : d.regNew)
    if (!std::regex_search(l, e.mayTouch) && !emptiedParent(l)) problems += "registry added: " + l + "\n";
  for (const std::string& must : e.keysGone) {
    bool found = false;
    for (const std::string& l : d.regGone) found |= l.find(must) != std::string::npos;
    if (!found) problems += "registry left: " + must + "\n";
  }
  return problems;
}

// The registry entries of the product that a removal may take: the three
// entries, the uninstall key with its subkeys, the devices of its hardware
// IDs and, where `services`, its three services.
std::regex ProductEntries(bool services) {
  std::string re = R"(\\\\Run\] "Kt540Sound"|\\\\Cpls\] "Kt540cpl"|)"
                   R"(Uninstall\\\\Vantoro KT540 Sound Driver(\\\\[^\]]*)?\]|)"
                   R"(Enum\\\\USB\\\\VID_2E5A&PID_001[78](\\|\])|DeviceClasses\\\\[^\]]*VID_2E5A&PID_001[78])";
  if (services) re += R"(|Services\\\\vtren(xu|u|u32)[\\\]])";
  return std::regex(re, std::regex::icase);
}

// What an installation of the product leaves: its files, where its setup
// put them.
const char* const kProductFiles[] = {
    "C:\\windows\\system32\\a3d540pu.dll", "C:\\windows\\system32\\v540prop.dll", "C:\\windows\\system32\\Kt540.CPL",
    "C:\\windows\\system32\\drivers\\Kt540.SYS", "C:\\windows\\inf\\Kt540.INF",
    "C:\\windows\\System\\precopy\\fltr540.dll", "C:\\windows\\kt540.ico", "C:\\windows\\kt540cpl.ico",
    "C:\\windows\\System32\\kt540un.ico", "C:\\Setup\\logo.bmp", "C:\\windows\\inf\\oem7.pnf"};

// Pictures of the product in the Windows directory's folders that only a
// removal whose INI names them takes.
const char* const kOtherNamedPictures[] = {"C:\\windows\\zyn540.ico",          "C:\\windows\\v540prop.ico",
                                           "C:\\windows\\System32\\vtrenu.ico", "C:\\windows\\a3d540.ico",
                                           "C:\\windows\\System\\fltr540.ico",  "C:\\windows\\vantoro.bmp"};

// The same, as the prefix comparison names them once removed, with the INF
// files that list the product's hardware IDs and the companion program.
std::set<std::string> ProductFilesGone() {
  std::set<std::string> gone = {"/windows/inf/oem7.inf", "/windows/inf/other/zyn.inf", "/windows/inf/oem9.inf",
                                "/windows/Kt540eye.exe"};
  for (std::string f : kProductFiles) {
    f = f.substr(2);
    for (char& c : f)
      if (c == '\\') c = '/';
    gone.insert(f);
  }
  return gone;
}

// How the product was installed for a scenario: the Windows version, and
// whether the driver was registered as NT services or, as Windows 9x does,
// by the "NTMPDriver" value of its driver key; whether its devices are there.
struct Installation {
  std::string version;  // "win98fe": Windows 98 first edition (see `SetVersion`)
  bool services;
  bool ntmpDriver;
  bool devices;
};

class SilentRemoval : public SharedPrefixSuite<SilentRemoval> {
 public:
  static bool Prepare(Prefix& p) {
    if (!p.Create("silent", "")) return false;
    // What must survive, hostile INI values or not: a foreign INF, files
    // that hostile values name, user documents, and files beyond links.
    p.WriteFile("C:\\windows\\inf\\oem8.inf", std::regex_replace(std::string(kInfListing), std::regex("2E5A"), "1111"));
    for (const char* f : {"C:\\canary-escape.ico", "C:\\windows\\system32\\drivers\\other.sys", "C:\\ntldr",
                          "C:\\users\\Public\\Documents\\photo.bmp", "C:\\users\\Public\\Documents\\doc.ico",
                          // pictures of the system and of users' profiles in the Windows directory
                          "C:\\windows\\Coffee Bean.bmp", "C:\\windows\\system32\\setup.ico",
                          "C:\\windows\\Desktop\\desk.ico", "C:\\windows\\Profiles\\user1\\Desktop\\user.ico",
                          "C:\\windows\\Profiles\\user1\\Desktop\\photo.jpg",
                          "C:\\windows\\Web\\Wallpaper\\kt540.ico", "C:\\windows\\Start Menu\\Programs\\kt540cpl.ico"})
      p.WriteFile(f, "canary\n");
    // The product in a folder below the programs folder, as another of its
    // installations leaves it: its logo and one of its programs.
    p.WriteFile("C:\\Program Files\\Vantoro\\logo.bmp", "product\n");
    fs::copy_file(p.UnixPath("C:\\Setup\\closer.exe"), p.UnixPath("C:\\Program Files\\Vantoro") + "/closer.exe",
                  fs::copy_options::overwrite_existing);
    std::error_code ec;
    fs::remove_all(Outside(), ec);
    fs::create_directories(Outside());
    std::ofstream(Outside() + "/outside-canary.txt") << "canary\n";
    std::ofstream(Outside() + "/outside.ico") << "canary\n";
    // Links of the host's file system, which wine follows: one out of the
    // prefix, one from the Windows directory into the user's documents.
    fs::create_directory_symlink(Outside(), p.UnixPath("C:\\windows") + "/linkdir", ec);
    fs::create_directory_symlink(p.UnixPath("C:\\users\\Public\\Documents"), p.UnixPath("C:\\windows") + "/linkin", ec);
    // The HID service of Windows 98, which a removal there ends (a program
    // that closes when asked, so that the removal need not wait for it).
    fs::create_directories(p.UnixPath("C:\\windows\\system"));
    fs::copy_file(p.UnixPath("C:\\Setup\\closer.exe"), p.UnixPath("C:\\windows\\system") + "/hidserv.exe",
                  fs::copy_options::overwrite_existing);
    // A setup program (a copy of the caller) that another program of the
    // product's folder starts.
    fs::copy_file(p.UnixPath("C:\\Setup\\caller.exe"), p.UnixPath("C:\\Setup") + "/setup.exe",
                  fs::copy_options::overwrite_existing);
    // A setup program in the product's folder that starts the uninstaller
    // through a helper, and the program that starts it (copies of the caller).
    for (const char* copy : {"/launcher.exe", "/outer.exe"})
      fs::copy_file(p.UnixPath("C:\\Setup\\caller.exe"), p.UnixPath("C:\\Setup") + copy,
                    fs::copy_options::overwrite_existing);
    // The folder all programs share, with a picture and a program of another vendor's.
    p.WriteFile("C:\\Program Files\\Common Files\\System\\shared.bmp", "canary\n");
    fs::copy_file(p.UnixPath("C:\\Setup\\closer.exe"), p.UnixPath("C:\\Program Files\\Common Files\\System") + "/shared.exe",
                  fs::copy_options::overwrite_existing);
    // The product in a folder the user chose, with its uninstaller there.
    p.WriteFile("C:\\Vantoro\\logo.bmp", "product\n");
    fs::copy_file(p.UnixPath("C:\\Setup\\ZynRemoveDriver.exe"), p.UnixPath("C:\\Vantoro") + "/ZynRemoveDriver.exe",
                  fs::copy_options::overwrite_existing);
    // The product's pictures in the Windows directory's folders named after
    // its other names.
    for (const char* f : kOtherNamedPictures) p.WriteFile(f, "product\n");
    // A program that is not the product's, with a window that closes when asked.
    fs::copy_file(p.UnixPath("C:\\Setup\\closer.exe"), p.UnixPath("C:\\users\\Public") + "/closer.exe",
                  fs::copy_options::overwrite_existing);
    std::string out;
    if (p.Batch({"reg add \"" + kRunKey + "\" /v OtherApp /d other.exe /f",
                 "reg add \"" + kCplsKey + "\" /v OtherCpl /d other.cpl /f",
                 "reg add \"HKLM\\Software\\Classes\\CLSID\\{5F3D7CF0-AD59-4A13-AA20-37C49A11342D}\\InprocServer32\" "
                 "/ve /d \"C:\\Setup\\testcomsrv.dll\" /f",
                 "sc create othersvc binPath= \"C:\\windows\\system32\\drivers\\other.sys\" type= kernel",
                 R"(devnode.exe create "USB\VID_1111&PID_2222\7&3" "USB\VID_1111&PID_2222" - "Other Device")"},
                &out) != 0) {
      std::fprintf(stderr, "setting up the prefix failed:\n%s\n", out.c_str());
      return false;
    }
    return true;
  }

 protected:
  // Files beside the prefix, outside drive C; discarded with the prefix.
  static std::string Outside() { return s_prefix->Root() + ".outside"; }
  static std::string OutsideForWine(const std::string& name) {
    std::string w = Outside() + "/" + name;
    for (char& c : w)
      if (c == '/') c = '\\';
    return w;
  }
  static void TearDownTestSuite() {
    if (s_prefix) {
      std::error_code ec;
      fs::remove_all(Outside(), ec);
    }
    SharedPrefixSuite<SilentRemoval>::TearDownTestSuite();
  }

  // The Windows version, by wine's name; Windows 98 first edition, which
  // wine does not name, by the values wine reads when no name is set.
  static std::vector<std::string> SetVersion(const std::string& version) {
    if (version != "win98fe") return {"reg add \"HKCU\\Software\\Wine\" /v Version /d " + version + " /f"};
    const std::string cv = "\"HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\"";
    const std::string nt = "\"HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\"";
    return {"-reg delete \"HKCU\\Software\\Wine\" /v Version /f", "reg add " + cv + " /v VersionNumber /d 4.10.1998 /f",
            "reg add " + cv + " /v SubVersionNumber /d \" \" /f", "-reg delete " + nt + " /v CurrentVersion /f",
            "-reg delete " + nt + " /v CurrentMajorVersionNumber /f"};
  }

  // Installs the product as its setup does, with its INI naming its second
  // device and its pictures.
  static void Install(const Installation& in,
                      const std::string& ini = "[NOTE]\r\nCOUNT=1\r\nDEV0=USB\\VID_2E5A&PID_0018\r\n"
                                               "[PRODUCT]\r\nPRODUCTICON=kt540.ico\r\nCPLSHORTCUTICON=kt540cpl.ico\r\n"
                                               "[LOGO]\r\nFILE1=C:\\Setup\\logo.bmp\r\n"
                                               "[UNINSTALL]\r\nDisplayIcon=System32\\kt540un.ico\r\n") {
    Prefix& p = *s_prefix;
    for (const char* f : kProductFiles) p.WriteFile(f, "product\n");
    p.WriteFile("C:\\windows\\inf\\oem7.inf", kInfListing);
    p.WriteFile("C:\\windows\\inf\\other\\zyn.inf", kInfListing);
    p.WriteFile("C:\\windows\\inf\\oem9.inf", std::regex_replace(std::string(kInfListing), std::regex("0017"), "0018"));
    p.WriteFile("C:\\windows\\system32\\drivers\\zyn540.sys", "product\n");
    p.WriteFile("C:\\windows\\Vtrenu.ini", "settings\n");
    p.WriteFile("C:\\windows\\system\\Kt540.ini", ini);
    fs::copy_file(p.UnixPath("C:\\Setup\\closer.exe"), p.UnixPath("C:\\windows") + "/Kt540eye.exe",
                  fs::copy_options::overwrite_existing);
    std::vector<std::string> lines = {
        "reg add \"" + kRunKey + "\" /v Kt540Sound /d \"C:\\windows\\Kt540eye.exe\" /f",
        "reg add \"" + kCplsKey + "\" /v Kt540cpl /d Kt540.cpl /f",
        "reg add \"" + kUninstallKey + "\" /v DisplayName /d \"Vantoro KT540 Sound Driver\" /f",
        "reg add \"" + kUninstallKey + "\" /v UninstallString /d \"C:\\Setup\\ZynRemoveDriver.exe FORCE\" /f",
        // Subkeys, two deep: the uninstall key goes with everything below it.
        "reg add \"" + kUninstallKey + "\\Components\" /v Driver /d zyn540.sys /f",
        "reg add \"" + kUninstallKey + "\\Components\\Files\" /v Driver /d zyn540.sys /f"};
    for (const char* svc : {"vtrenxu", "vtrenu", "vtrenu32"}) lines.push_back(std::string("-sc delete ") + svc);
    if (in.services) {
      lines.push_back("sc create vtrenxu binPath= \"C:\\windows\\system32\\drivers\\Kt540.SYS\" type= kernel");
      lines.push_back("sc create vtrenu binPath= \"C:\\windows\\system32\\drivers\\zyn540.sys\" type= kernel");
      lines.push_back("sc create vtrenu32 binPath= \"C:\\windows\\system32\\drivers\\Kt540.SYS\" type= kernel");
    }
    const std::string media = "\"HKLM\\System\\CurrentControlSet\\Services\\Class\\MEDIA\\0000\"";
    lines.push_back("-reg delete " + media + " /f");
    if (in.ntmpDriver) {
      lines.push_back("reg add " + media + " /v DriverDesc /d \"Vantoro KT540 Sound Device\" /f");
      lines.push_back("reg add " + media + " /v MatchingDeviceId /d \"usb\\vid_2e5a&pid_0017\" /f");
      lines.push_back("reg add " + media + " /v DevLoader /d *ntkern /f");
      lines.push_back("reg add " + media + " /v NTMPDriver /d \"zyn540.sys, ks.sys\" /f");
    }
    // A device that a removal on the newest Windows left is there already.
    if (in.devices) {
      lines.push_back(
          R"(-devnode.exe create "USB\VID_2E5A&PID_0017\7&1" "USB\VID_2E5A&PID_0017" - "Vantoro KT540 Sound Device")");
      lines.push_back(
          R"(-devnode.exe create "USB\VID_2E5A&PID_0018\7&2" "USB\VID_2E5A&PID_0018" - "Vantoro KT540 Other Device")");
    }
    for (const std::string& l : SetVersion(in.version)) lines.push_back(l);
    std::string out;
    ASSERT_EQ(p.Batch(lines, &out), 0) << out;
  }

  // How the setup program starts the uninstaller: itself ("caller.exe"); as
  // "setup.exe", started by "caller.exe"; or, as "launcher.exe" in the
  // product's folder, started by "outer.exe", through "cmd /c start", which
  // ends at once, so that neither is one of the uninstaller's starters.
  enum class Starter { kDirect, kThrough, kViaStart };

  // Runs the uninstaller as a setup program does, with companions running.
  static std::string RunSilently(const std::string& companions, Starter starter = Starter::kDirect) {
    std::string out;
    const std::string caller = starter == Starter::kThrough    ? "caller.exe --through setup.exe"
                               : starter == Starter::kViaStart ? "outer.exe --through launcher.exe --via-start"
                                                               : "caller.exe";
    EXPECT_EQ(s_prefix->Wine(caller + " \"SILENCE %H\" " + companions, &out, 240), 0) << out;
    EXPECT_EQ(Field(out, "", "posted"), "1") << out;
    EXPECT_EQ(Field(out, "", "exit"), "0") << out;
    // The program that started the setup program ran until the setup program ended.
    if (starter != Starter::kDirect) EXPECT_EQ(Field(out, "through", "exit"), "0") << out;
    return out;
  }

  static std::size_t Count(const std::string& out, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) ++n;
    return n;
  }
};

// The newest Windows (family 7): only the three registry entries, the driver
// file and the settings file go; devices, INF and product files and services stay.
TEST_F(SilentRemoval, NewestWindowsTakesOnlyEntriesDriverFileAndSettings) {
  Install({"win7", true, false, true});
  if (HasFatalFailure()) return;
  const Snapshot before = Take(*s_prefix);
  const std::string out = RunSilently("");
  EXPECT_EQ(out.find("DeleteService"), std::string::npos) << out;
  const Expected e{{"/windows/system32/drivers/zyn540.sys", "/windows/Vtrenu.ini"},
                   {"\"Kt540Sound\"", "\"Kt540cpl\"", "Vantoro KT540 Sound Driver]",
                    "Vantoro KT540 Sound Driver\\\\Components]", "Components\\\\Files]"},
                   ProductEntries(false)};
  EXPECT_EQ(Judge(Compare(before, Take(*s_prefix)), e), "");
}

// Every other family, each installed its own way: the 9x systems list the
// files in use for the next start and register the driver by "NTMPDriver";
// Windows NT 4.0 deletes at once and keeps the services; Windows 2000 deletes
// them, and, with no device of the product there (neither the hardware nor
// the compatible IDs of any node match), still removes everything else. Only
// Windows 98 ends the HID service, which tells its first edition from 95. On
// Me the control software names a system driver that the device's
// "NTMPDriver" list loads beside its own: that file is not the product's.
TEST_F(SilentRemoval, EachFamilyTakesWhatItsPlanSays) {
  struct Row {
    Installation in;
    bool restart;  // files in use wait for the next start
    bool deletesServices;
    const char* driverName = "zyn540.sys";  // what the control software names
  } rows[] = {
      {{"win95", false, true, true}, true, false},
      {{"win98fe", false, true, true}, true, false},
      {{"winme", false, true, true}, true, false, "ks.sys"},
      {{"nt40", true, false, true}, false, false},
      {{"win2k", true, false, false}, false, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in.version);
    Install(r.in);
    if (HasFatalFailure()) return;
    const Snapshot before = Take(*s_prefix);
    s_prefix->SetEnv(std::string("KT540_TEST_DRIVER_NAME=") + r.driverName);
    const std::string out = RunSilently("\"C:\\windows\\Kt540eye.exe\" \"C:\\windows\\system\\hidserv.exe\"");
    const bool productDriver = std::string(r.driverName) == "zyn540.sys";
    EXPECT_EQ(out.find("Refused driver file ") == std::string::npos, productDriver) << out;
    EXPECT_EQ(Field(out, "", "alive"), r.in.version == "win98fe" ? "00" : "01") << out;
    EXPECT_EQ(Count(out, "DeleteService succeeded"), r.deletesServices ? 3u : 0u) << out;
    Expected e{ProductFilesGone(),
               {"\"Kt540Sound\"", "\"Kt540cpl\"", "Vantoro KT540 Sound Driver]",
                "Vantoro KT540 Sound Driver\\\\Components]", "Components\\\\Files]"},
               ProductEntries(r.deletesServices)};
    e.filesGone.insert("/windows/system/Kt540.ini");
    if (r.in.devices) {
      e.keysGone.push_back("USB\\\\VID_2E5A&PID_0017\\\\7&1]");
      e.keysGone.push_back("USB\\\\VID_2E5A&PID_0018\\\\7&2]");
    }
    if (r.deletesServices)
      for (const char* s : {"Services\\\\vtrenxu]", "Services\\\\vtrenu]", "Services\\\\vtrenu32]"}) e.keysGone.push_back(s);
    if (r.restart) {
      e.filesAdded.insert("/windows/wininit.ini");
      EXPECT_EQ(s_prefix->ReadFile("C:\\windows\\wininit.ini"),
                std::string("\r\n[RENAME]\r\n\r\nNUL=C:\\windows\\System\\Kt540.cpl\r\n") +
                    (productDriver ? "\r\nNUL=C:\\windows\\System32\\drivers\\zyn540.sys\r\n" : "") +
                    "\r\nNUL=C:\\windows\\Vtrenu.ini\r\n");
    } else {
      e.filesGone.insert("/windows/system32/drivers/zyn540.sys");
      e.filesGone.insert("/windows/Vtrenu.ini");
    }
    EXPECT_EQ(Judge(Compare(before, Take(*s_prefix)), e), "");
    fs::remove(s_prefix->UnixPath("C:\\windows\\wininit.ini"));
  }
}

// Windows XP with hostile product INIs and a control software that names
// another driver. One table of INI values, in nine runs (an INI has one value
// a key); each value aims at a canary that must survive, or names a file of
// the product that must go. The prefix comparison judges every run: exactly
// the product goes, nothing else changes, and of the processes and windows
// the INI names only the product's own close or end: not the caller, not the
// program that started the caller (both in the product's folder), not a
// setup program that started the uninstaller through a helper that has
// ended, nor the program that started that one, not a foreign one, even
// where its window of the same title lies above the product's. The folder
// all programs share is never the product's; a folder the user chose is,
// where its uninstall entry's uninstaller lies.
TEST_F(SilentRemoval, HostileIniTakesNothingButTheProduct) {
  Prefix& p = *s_prefix;
  // The short (8.3) name by which wine reaches the product's logo ("C:\PROG~FBU\...").
  std::string shorts;
  ASSERT_EQ(p.Batch({R"(for %%I in ("C:\Program Files\Vantoro\logo.bmp") do echo short=%%~sI)"}, &shorts), 0);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(shorts, m, std::regex(R"(short=([^\r\n]+))"))) << shorts;
  const std::string shortLogo = m[1];
  ASSERT_EQ(Lower(shortLogo).find("program files"), std::string::npos) << shorts;

  struct Row {
    int run;
    const char* section;
    const char* key;
    std::string value;
    bool refused;
  };
  const Row rows[] = {
      {1, "NOTE", "COUNT", "3", false},
      {1, "NOTE", "DEV0", "USB", true},                                        // every USB device
      {1, "NOTE", "DEV2", "USB\\VID_2E5A&PID_0018", false},                   // the product's second device
      {1, "PRODUCT", "PRODUCTICON", "kt540.ico", false},
      {1, "PRODUCT", "CPLSHORTCUTICON", "..\\ntldr", true},                    // a system file, by ".."
      {1, "LOGO", "FILE1", "\\\\?\\C:\\Setup\\logo.bmp", false},               // the product's logo, by "\\?\"
      {1, "UNINSTALL", "DisplayIcon", "System32\\kt540un.ico", false},
      {1, "ICON", "TRAY", "system32\\..\\system32\\notepad.exe", true},        // a system program
      {1, "ICON", "PANEL", "..\\canary-escape.ico", true},                     // out of the Windows directory
      {1, "ICON", "SHEET", "linkdir\\outside.ico", true},                      // a link out of the prefix
      {1, "MAIN", "TITLENAME", "setup", true},                                 // the caller's window
      {1, "CUSTOMAPP", "CUSTOMFILE", "caller.exe", true},                      // the caller, in the product's folder
      {1, "CUSTOMAPP2", "CUSTOMFILE", "notepad.exe", true},                    // a foreign process
      {1, "CUSTOMAPP3", "CUSTOMFILE", "closer.exe", false},                    // the product's own program
      {1, "CUSTOMAPP4", "CUSTOMFILE", "ZynRemoveDriver.exe", true},
      {1, "CUSTOMAPP5", "CUSTOMFILE", "services.exe", true},
      {2, "NOTE", "COUNT", "2", false},
      {2, "NOTE", "DEV0", "USB\\CLASS_01", true},                              // every USB sound device
      {2, "NOTE", "DEV1", "USB\\VID_2E5A&PID_0018", false},
      {2, "PRODUCT", "PRODUCTICON", "system32\\locale.nls", true},
      {2, "PRODUCT", "CPLSHORTCUTICON", "system32\\stdole2.tlb", true},
      {2, "LOGO", "FILE1", "C:\\users\\Public\\Documents\\photo.bmp", true},   // a user's document
      {2, "UNINSTALL", "DisplayIcon", "linkin\\doc.ico", true},                // a link to the user's documents
      {2, "ICON", "TRAY", "\\\\?\\unix" + OutsideForWine("outside-canary.txt"), true},
      {2, "ICON", "PANEL", "kt540cpl.ico", false},
      {2, "ICON", "SHEET", "system32\\drivers\\etc\\hosts", true},
      {2, "MAIN", "TITLENAME", "closer.exe", true},                            // a foreign program's window
      {2, "CUSTOMAPP", "CUSTOMFILE", "setup.exe", true},                       // the caller
      {2, "CUSTOMAPP2", "CUSTOMFILE", "caller.exe", true},                     // the program that started the caller
      // The setup program "launcher.exe" started the uninstaller through "cmd /c start".
      {3, "MAIN", "TITLENAME", "setup", true},                                 // its window
      {3, "CUSTOMAPP", "CUSTOMFILE", "launcher.exe", true},                    // the setup program
      {3, "CUSTOMAPP2", "CUSTOMFILE", "outer.exe", true},                      // the program that started it
      {3, "LOGO", "FILE1", "C:\\windows\\Coffee Bean.bmp", true},              // the system's wallpaper
      {3, "ICON", "TRAY", "Desktop\\desk.ico", true},                          // the desktop of Windows 9x
      {3, "ICON", "PANEL", "Profiles\\user1\\Desktop\\user.ico", true},        // a profile of Windows NT 4.0 or 9x
      {3, "ICON", "SHEET", "system32\\setup.ico", true},                       // the system's icon
      {3, "PRODUCT", "PRODUCTICON", "Web\\Wallpaper\\kt540.ico", true},        // below the system's folders
      {3, "PRODUCT", "CPLSHORTCUTICON", "Start Menu\\Programs\\kt540cpl.ico", true},
      {3, "UNINSTALL", "DisplayIcon", "System32\\kt540un.ico", false},
      // The product in "C:\Program Files\Vantoro"; a foreign "closer.exe" window lies above its own.
      {4, "MAIN", "TITLENAME", "closer.exe", true},                            // the foreign one refused, the product's closed
      {4, "LOGO", "FILE1", shortLogo, false},                                  // the product's logo by its short name
      // The uninstall entry names a user's folder as the product's.
      {5, "LOGO", "FILE1", "C:\\users\\Public\\Documents\\photo.bmp", true},
      {5, "CUSTOMAPP", "CUSTOMFILE", "closer.exe", true},                      // a user's program there
      // A picture on a user's desktop in a profile of Windows NT 4.0 (or 9x) by its full path.
      {6, "LOGO", "FILE1", "C:\\windows\\Profiles\\user1\\Desktop\\photo.jpg", true},
      // The product's pictures named after its other names.
      {6, "PRODUCT", "PRODUCTICON", "zyn540.ico", false},
      {6, "PRODUCT", "CPLSHORTCUTICON", "v540prop.ico", false},
      {6, "UNINSTALL", "DisplayIcon", "System32\\vtrenu.ico", false},
      {6, "ICON", "TRAY", "a3d540.ico", false},
      {6, "ICON", "PANEL", "System\\fltr540.ico", false},
      // The uninstall entry names the folder all programs share as the product's.
      {7, "LOGO", "FILE1", "C:\\Program Files\\Common Files\\System\\shared.bmp", true},
      {7, "CUSTOMAPP", "CUSTOMFILE", "shared.exe", true},
      // The product in a folder the user chose, whose uninstaller is there; another copy runs.
      {8, "LOGO", "FILE1", "C:\\Vantoro\\logo.bmp", false},
      // The product's logo in the Windows directory, named after its brand.
      {9, "LOGO", "FILE1", "C:\\windows\\vantoro.bmp", false},
  };
  // How each run starts the uninstaller, which companions run (and which of
  // them run on afterwards: one digit each), what the uninstall entry says
  // besides, and which of the product's pictures the INI names (they go;
  // the others stay).
  struct Run {
    int number;
    Starter starter;
    std::string companions;
    const char* alive;
    std::string installLocation;
    std::vector<const char*> pictures;
    std::string uninstallString = "";
  };
  const char* const kPictures[] = {"/windows/kt540.ico", "/windows/kt540cpl.ico", "/windows/System32/kt540un.ico",
                                   "/Setup/logo.bmp", "/Program Files/Vantoro/logo.bmp"};
  const Run runs[] = {
      {1, Starter::kDirect, R"("C:\windows\Kt540eye.exe" closer.exe "C:\windows\system32\notepad.exe")", "001", "",
       {"/windows/kt540.ico", "/Setup/logo.bmp", "/windows/System32/kt540un.ico"}},
      {2, Starter::kThrough, R"("C:\users\Public\closer.exe")", "1", "", {"/windows/kt540cpl.ico"}},
      {3, Starter::kViaStart, "", "", "", {"/windows/System32/kt540un.ico"}},
      {4, Starter::kDirect, R"("C:\Program Files\Vantoro\closer.exe" "C:\users\Public\closer.exe")", "01",
       "C:\\Program Files\\Vantoro", {"/Program Files/Vantoro/logo.bmp"}},
      {5, Starter::kDirect, R"("C:\users\Public\closer.exe")", "1", "C:\\users\\Public", {}},
      {6, Starter::kDirect, "", "", "", {"/windows/zyn540.ico", "/windows/v540prop.ico", "/windows/system32/vtrenu.ico",
                                         "/windows/a3d540.ico", "/windows/system/fltr540.ico"}},
      {7, Starter::kDirect, R"("C:\Program Files\Common Files\System\shared.exe")", "1",
       "C:\\Program Files\\Common Files", {}},
      {8, Starter::kDirect, "", "", "C:\\Vantoro", {"/Vantoro/logo.bmp"}, "C:\\Vantoro\\ZynRemoveDriver.exe FORCE"},
      {9, Starter::kDirect, "", "", "", {"/windows/vantoro.bmp"}},
  };
  p.SetEnv("KT540_TEST_DRIVER_NAME=other.sys");
  for (const Run& run : runs) {
    SCOPED_TRACE(run.number);
    std::map<std::string, std::string> sections;
    for (const Row& r : rows)
      if (r.run == run.number) sections[r.section] += std::string(r.key) + "=" + r.value + "\r\n";
    std::string ini;
    // A run whose rows name no extra device names the product's second one, as its setup does.
    if (!sections.count("NOTE")) sections["NOTE"] = "COUNT=1\r\nDEV0=USB\\VID_2E5A&PID_0018\r\n";
    for (auto& [name, keys] : sections) ini += "[" + name + "]\r\n" + keys;
    Install({"winxp64", true, false, true}, ini);
    if (HasFatalFailure()) return;
    if (!run.installLocation.empty())
      ASSERT_EQ(p.Batch({"reg add \"" + kUninstallKey + "\" /v InstallLocation /d \"" + run.installLocation + "\" /f"}), 0);
    if (!run.uninstallString.empty())
      ASSERT_EQ(p.Batch({"reg add \"" + kUninstallKey + "\" /v UninstallString /d \"" + run.uninstallString + "\" /f"}), 0);
    const Snapshot before = Take(p);
    // Wine registering fonts it finds on the host meanwhile is no change of the uninstaller's.
    ASSERT_EQ(p.Batch({"reg add \"HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Fonts\" /v \"Kt Test Sans "
                       "(TrueType)\" /d kttest.ttf /f",
                       "reg add \"HKCU\\Software\\Wine\\Fonts\\External Fonts\" /v \"Kt Test Sans\" /d "
                       "\"C:\\windows\\Fonts\\kttest.ttf\" /f"}),
              0);
    const std::string out = RunSilently(run.companions, run.starter);
    // The companion and the product's programs end; the foreign ones run on.
    EXPECT_EQ(Field(out, "", "alive"), run.alive) << out;
    // The three services are stopped and deleted, each reported: the service
    // manager still runs.
    EXPECT_EQ(Count(out, "DeleteService succeeded"), 3u) << out;
    for (const Row& r : rows) {
      if (r.run != run.number) continue;
      SCOPED_TRACE(r.value);
      const std::string line = std::string("Refused [") + r.section + "] " + r.key + "=" + r.value + ": ";
      EXPECT_EQ(out.find(line) != std::string::npos, r.refused) << out;
    }
    EXPECT_NE(out.find("Refused driver file other.sys: "), std::string::npos) << out;
    EXPECT_TRUE(fs::exists(Outside() + "/outside.ico"));
    EXPECT_TRUE(fs::exists(Outside() + "/outside-canary.txt"));

    Expected e{ProductFilesGone(),
               {"\"Kt540Sound\"", "\"Kt540cpl\"", "Vantoro KT540 Sound Driver]",
                "Vantoro KT540 Sound Driver\\\\Components]", "Components\\\\Files]", "Services\\\\vtrenxu]",
                "Services\\\\vtrenu]", "Services\\\\vtrenu32]", "USB\\\\VID_2E5A&PID_0017\\\\7&1]",
                "USB\\\\VID_2E5A&PID_0018\\\\7&2]"},
               ProductEntries(true)};
    e.filesGone.insert({"/windows/Vtrenu.ini", "/windows/system/Kt540.ini"});
    // The INI names only some of the product's pictures in each run.
    for (const char* picture : kPictures) e.filesGone.erase(picture);
    for (const char* picture : run.pictures) e.filesGone.insert(picture);
    // The control software names a driver that is not the product's: it stays.
    const Snapshot after = Take(p);
    EXPECT_EQ(Judge(Compare(before, after), e), "");
    // The product's driver file, which no removal of this run named, stays too.
    EXPECT_TRUE(p.Exists("C:\\windows\\system32\\drivers\\zyn540.sys"));
    if (&run != &runs[std::size(runs) - 1]) continue;

    // The judgement still catches a removal that leaves one of the product's
    // entries behind, takes one that is not the product's, or changes a file
    // of the system and keeps its size and its modification time.
    std::string winIni = p.ReadFile("C:\\windows\\win.ini");
    ASSERT_FALSE(winIni.empty());
    winIni[0] = winIni[0] == ';' ? '#' : ';';
    const fs::path winIniPath = p.UnixPath("C:\\windows\\win.ini");
    const fs::file_time_type written = fs::last_write_time(winIniPath);
    p.WriteFile("C:\\windows\\win.ini", winIni);
    fs::last_write_time(winIniPath, written);
    ASSERT_EQ(p.Batch({"reg add \"" + kRunKey + "\" /v Kt540Sound /d \"C:\\windows\\Kt540eye.exe\" /f",
                       "reg delete \"" + kRunKey + "\" /v OtherApp /f"}),
              0);
    const std::string faults = Judge(Compare(before, Take(p)), e);
    EXPECT_NE(faults.find("registry left: \"Kt540Sound\""), std::string::npos) << faults;
    EXPECT_NE(faults.find("registry removed: system.reg [Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Run] "
                          "\"OtherApp\""),
              std::string::npos)
        << faults;
    EXPECT_NE(faults.find("file changed: /windows/win.ini"), std::string::npos) << faults;
  }
}

// ---------------------------------------------------------------------------
// Scenarios of one program run, each in a prefix of its own: the prefix is
// made, the product installed as the row says, the program run; then what
// the program printed and what the prefix holds afterwards are judged. The
// rows: the process terminator against three test programs; the
// uninstaller's three windows, driven by messages as a user would, with
// screenshots, in prefixes where the control software's COM server (with no
// threading model, as the real one) names the driver's file; the
// uninstaller's string tables.

// A 16 x 16 icon file of one colour.
std::string TinyIcon() {
  std::string img;
  auto put = [&](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) img.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  put(40, 4), put(16, 4), put(32, 4), put(1, 2), put(32, 2);
  for (int i = 0; i < 6; ++i) put(0, 4);
  for (int i = 0; i < 256; ++i) put(0xFFFF0000u, 4);
  for (int i = 0; i < 16; ++i) put(0, 4);
  std::string file;
  auto hdr = [&](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) file.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  hdr(0, 2), hdr(1, 2), hdr(1, 2), hdr(16, 1), hdr(16, 1), hdr(0, 1), hdr(0, 1), hdr(1, 2), hdr(32, 2);
  hdr(static_cast<std::uint32_t>(img.size()), 4), hdr(22, 4);
  return file + img;
}

// The product as its setup leaves it: on Windows 9x (`nineX`) the driver is
// named by the "NTMPDriver" value of the device's driver key and has no
// service; on Windows NT it is a service.
void InstallForWindows(Prefix& p, bool nineX) {
  p.WriteFile("C:\\windows\\Vtrenu.ini", "settings\n");
  p.WriteFile("C:\\windows\\System\\Kt540.cpl", "product\n");
  p.WriteFile("C:\\windows\\system32\\drivers\\zyn540.sys", "product\n");
  const std::string media = "\"HKLM\\System\\CurrentControlSet\\Services\\Class\\MEDIA\\0000\"";
  std::vector<std::string> lines = {
      "reg add \"HKLM\\Software\\Classes\\CLSID\\{5F3D7CF0-AD59-4A13-AA20-37C49A11342D}\\InprocServer32\" "
      "/ve /d \"C:\\Setup\\testcomsrv.dll\" /f"};
  if (nineX) {
    lines.push_back("reg add " + media + " /v MatchingDeviceId /d \"usb\\vid_2e5a&pid_0017\" /f");
    lines.push_back("reg add " + media + " /v NTMPDriver /d zyn540.sys /f");
  } else {
    lines.push_back("sc create vtrenu binPath= \"C:\\windows\\system32\\drivers\\zyn540.sys\" type= kernel");
  }
  std::string out;
  ASSERT_EQ(p.Batch(lines, &out), 0) << out;
}

// What a windowed run on Windows 9x lists for deletion at the next start, in
// its order: the applet, the driver file, the settings file, the program's
// twin and the program.
const char* const kWininitAfterWindowedRun =
    "\r\n[RENAME]\r\n\r\nNUL=C:\\windows\\System\\Kt540.cpl\r\n"
    "\r\nNUL=C:\\windows\\System32\\drivers\\zyn540.sys\r\n"
    "\r\nNUL=C:\\windows\\Vtrenu.ini\r\n\r\nNUL=C:\\SETUP\\ZYNREMOVEDRIVER.DLL\r\n"
    "\r\nNUL=C:\\Setup\\ZynRemoveDriver.exe\r\n";

// A "key=value" field of what a program printed, on the line that starts
// with `line` (any line where empty).
struct FieldIs {
  const char* line;
  const char* key;
  const char* value;
};

// The three windows' texts and looks, as the product ships them.
const std::vector<FieldIs> kWindowTexts = {
    {"confirm", "text", "Do you want to uninstall the Vantoro driver?"},
    {"confirm", "caption", "Vantoro  Uninstallation"},
    {"progress", "text", "Start to uninstall Vantoro driver...."},
    {"progress", "ok_visible", "0"},
    {"progress", "caret", "0"},
    {"progress", "centred", "1"},
    {"finish", "text", "Vantoro driver successfully uninstalled.||||To Complete the uninstall process Windows needs to Restart."},
    {"finish", "now", "Yes, I want to Restart my computer now."},
    {"finish", "later", "No, I will Restart my computer later."},
    {"finish", "button", "Finish"},
    {"finish", "checked_now", "1"},
    {"finish", "sysmenu", "0"},
    {"finish", "centred", "1"},
    {"finish", "after_esc", "1"},
    {"", "exit", "0"},
};

struct FileIs {
  const char* path;
  std::string text;
};

// How the product is there before the run.
enum class Product { kAbsent, kWindows9x, kWindowsNt };

struct Scenario {
  const char* suite;  // the CTest entry that runs it
  const char* name;
  const char* prefix;
  const char* version;  // Windows version of the prefix, "" for wine's own
  Product product;
  std::vector<FileIs> written;  // files put in the prefix before the run
  const char* command;
  int timeout = 180;
  const char* shots = nullptr;           // where set, C:\shots is kept as artefacts named so
  std::vector<const char*> screenshots;  // of those, the ones that must be there
  bool windowTexts = false;              // the run shows the three windows as the product ships them
  std::vector<FieldIs> fields;
  // What the prefix holds once its wine server has ended: files with their
  // texts, files that must be gone, and files that must be there.
  std::vector<FileIs> texts;
  std::vector<const char*> gone;
  std::vector<const char*> kept;
  // Checks of what the program printed that fields do not say, and runs after it.
  void (*more)(Prefix& p, const std::string& out) = nullptr;
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

// The terminator, past its fields: the program that closes on WM_CLOSE ends
// well within the grace time, the ones that ignore it or have no window only
// after the 5 s wait. One call ends the first process of a name and a second
// instance runs on; the native walk (systems without tool-help) finds a
// process by its name in any letter case, nothing for a name that does not
// run, and a process's parent as tool-help does.
void TerminatorTimesAndOneProcessAtATime(Prefix& p, const std::string& first) {
  EXPECT_LT(std::stoi(Field(first, "closer.exe", "ms")), 4000) << first;
  for (const char* name : {"ignorer.exe", "windowless.exe"}) {
    SCOPED_TRACE(name);
    EXPECT_GE(std::stoi(Field(first, name, "ms")), 4900) << first;
  }
  std::string out;
  ASSERT_EQ(p.Wine("termtest.exe second closer.exe", &out), 0) << out;
  EXPECT_EQ(Field(out, "second", "ended"), "1") << out;
  EXPECT_EQ(Field(out, "second", "running"), "1") << out;
  ASSERT_EQ(p.Wine("termtest.exe native closer.exe", &out), 0) << out;
  EXPECT_EQ(Field(out, "native", "found"), "1") << out;
  EXPECT_EQ(Field(out, "native", "pid_match"), "1") << out;
  EXPECT_EQ(Field(out, "native", "absent"), "1") << out;
  // Without tool-help the native records name each process's parent, so the
  // program that started the uninstaller is known and spared there too.
  EXPECT_EQ(Field(out, "native", "ancestors"), "1") << out;
}

// Without either walk (a Windows NT 4.0 whose system lacks both), nothing is
// found and nothing waits out the grace time. The helpers' own starts that
// fail are made once more, and only once.
void NeitherWalkAnswersAtOnce(Prefix& p, const std::string& out) {
  EXPECT_LT(std::stoi(Field(out, "neither", "ms")), 1000) << out;
  std::string missing;
  EXPECT_EQ(p.Wine("termtest.exe nosuchprogram.exe", &missing), 2) << missing;
  std::size_t again = 0;
  for (std::size_t at = missing.find("starting nosuchprogram.exe failed"); at != std::string::npos;
       at = missing.find("starting nosuchprogram.exe failed", at + 1))
    ++again;
  EXPECT_EQ(again, 1u) << missing;
  EXPECT_NE(missing.find("nosuchprogram.exe start failed 2"), std::string::npos) << missing;
}

// The string tables compiled into the program, as the platform's resource
// functions read them: every shipped language with texts 101 to 109, the
// branded ones naming "Vantoro", text 106 in English except where translated.
void EveryLanguageHasItsTexts(Prefix&, const std::string& out) {
  std::map<int, std::map<int, std::string>> tables;
  static const std::regex line(R"(text (\d+) (\d+) ([^\r\n]*))");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it)
    tables[std::stoi((*it)[1])][std::stoi((*it)[2])] = (*it)[3];
  std::set<int> found;
  for (auto& [lang, texts] : tables) found.insert(lang);
  EXPECT_EQ(found, (std::set<int>{1025, 1028, 1030, 1031, 1033, 1034, 1036, 1040, 1041, 1042, 1043, 1046, 1053, 1054,
                                  1055, 2052, 2058, 2070}));
  const std::set<int> translated106 = {1025, 1028, 1054, 1055};
  const std::map<int, std::string>& english = tables[1033];
  ASSERT_EQ(english.size(), 9u) << out;
  EXPECT_EQ(english.at(102), "Vantoro  Uninstallation");
  EXPECT_EQ(english.at(106), "Do you want to uninstall the Vantoro driver?");
  for (auto& [lang, texts] : tables) {
    SCOPED_TRACE(lang);
    EXPECT_EQ(texts.size(), 9u);
    for (int id = 101; id <= 109; ++id) EXPECT_FALSE(texts[id].empty()) << id;
    for (int id : {102, 103, 104, 106}) EXPECT_NE(texts[id].find("Vantoro"), std::string::npos) << id;
    EXPECT_EQ(texts[106] == english.at(106), translated106.count(lang) == 0) << texts[106];
  }
}

const std::vector<Scenario>& AllScenarios() {
  static const std::vector<Scenario> rows = {
      // The process terminator against three test programs, all ended at
      // once: the one that closes on WM_CLOSE by its own exit code, the ones
      // that ignore it or have no window terminated (exit code 0).
      {.suite = "Terminator", .name = "ClosesPolitelyThenByForce", .prefix = "terminator", .version = "",
       .product = Product::kAbsent, .command = "termtest.exe closer.exe ignorer.exe windowless.exe",
       .fields = {{"closer.exe", "result", "1"}, {"closer.exe", "exit", "7"},
                  {"ignorer.exe", "result", "1"}, {"ignorer.exe", "exit", "0"},
                  {"windowless.exe", "result", "1"}, {"windowless.exe", "exit", "0"},
                  {"absent", "result", "0"}, {"absent", "open", "0"}},
       .more = TerminatorTimesAndOneProcessAtATime},
      {.suite = "Terminator", .name = "NeitherWalkFindsNothingAtOnce", .prefix = "terminator-neither",
       .version = "nt40", .product = Product::kAbsent, .command = "termtest.exe neither closer.exe",
       .fields = {{"neither", "result", "0"}, {"neither", "open", "0"}, {"neither", "running", "1"},
                  {"neither", "chain", "1"}},
       .more = NeitherWalkAnswersAtOnce},
      // Windows 98 SE, restart now: the files in use are listed for the next
      // start, and the restart that wine then performs deletes them (nothing
      // else starts in the prefix meanwhile that would read the list).
      {.suite = "Windows", .name = "ConfirmProgressFinishAndRestartNow", .prefix = "windows", .version = "win98",
       .product = Product::kWindows9x, .command = "uidriver.exe \"C:\\shots\" \"\" now", .timeout = 240,
       .shots = "windows", .screenshots = {"confirm", "progress", "finish"}, .windowTexts = true,
       .texts = {{"C:\\windows\\wininit.bak", kWininitAfterWindowedRun}},
       .gone = {"C:\\windows\\wininit.ini",  // processed at the restart
                "C:\\windows\\system32\\drivers\\zyn540.sys", "C:\\windows\\Vtrenu.ini",
                "C:\\windows\\System\\Kt540.cpl", "C:\\Setup\\ZynRemoveDriver.exe"}},
      // Windows 98 SE, restart later: the program ends and Windows goes on
      // running, so the files listed for the next start are all still there.
      {.suite = "Windows", .name = "RestartLaterEndsWithoutRestart", .prefix = "windows-later", .version = "win98",
       .product = Product::kWindows9x, .command = "uidriver.exe \"C:\\shots\" \"\" later", .timeout = 240,
       .fields = {{"finish", "checked_now", "1"}, {"", "exit", "0"}},
       .texts = {{"C:\\windows\\wininit.ini", kWininitAfterWindowedRun}},
       .kept = {"C:\\windows\\system32\\drivers\\zyn540.sys", "C:\\windows\\Vtrenu.ini",
                "C:\\Setup\\ZynRemoveDriver.exe"}},
      // Windows XP, restart now, with another program posting, while the
      // removal runs, the message by which the uninstaller's worker asks for
      // the driver's name: the uninstaller takes only its own worker's request
      // and goes on; the files go at once, nothing waits for the next start.
      // The program does not delete itself on Windows NT.
      {.suite = "Windows", .name = "XpRestartNowIgnoresForeignRequests", .prefix = "windows-xp", .version = "winxp64",
       .product = Product::kWindowsNt, .command = "uidriver.exe \"C:\\shots\" \"\" now+foreign", .timeout = 240,
       .windowTexts = true, .fields = {{"foreign", "posted", "4"}},
       .gone = {"C:\\windows\\wininit.ini", "C:\\windows\\wininit.bak", "C:\\windows\\system32\\drivers\\zyn540.sys",
                "C:\\windows\\Vtrenu.ini", "C:\\windows\\System\\Kt540.cpl"},
       .kept = {"C:\\Setup\\ZynRemoveDriver.exe"}},
      // Windows 98 SE, forced: the brand and the icon on the progress window,
      // no finish dialog, no restart and no self-deletion; the files in use
      // still wait for the next start (the driver file is deleted only then).
      {.suite = "Windows", .name = "ForcedRunBrandsTheProgressWindowAndEnds", .prefix = "forced", .version = "win98",
       .product = Product::kWindows9x, .written = {{"C:\\Setup\\acme.ico", TinyIcon()}},
       .command = "uidriver.exe \"C:\\shots\" \"FORCE#Acme#C:\\Setup\\acme.ico/TITLE Acme Setup\"", .timeout = 240,
       .shots = "forced",
       .fields = {{"progress", "text", "Start to uninstall Acme driver...."}, {"progress", "caption", " Acme Setup"},
                  {"progress", "icon", "1"}, {"finish", "text", "<missing>"}, {"", "exit", "0"}},
       .texts = {{"C:\\windows\\wininit.ini",
                  "\r\n[RENAME]\r\n\r\nNUL=C:\\windows\\System\\Kt540.cpl\r\n"
                  "\r\nNUL=C:\\windows\\System32\\drivers\\zyn540.sys\r\n\r\nNUL=C:\\windows\\Vtrenu.ini\r\n"}},
       .kept = {"C:\\windows\\system32\\drivers\\zyn540.sys"}},
      {.suite = "Windows", .name = "StringTablesOfEveryLanguage", .prefix = "strings", .version = "",
       .product = Product::kAbsent, .command = "restext.exe ZynRemoveDriver.exe", .more = EveryLanguageHasItsTexts},
  };
  return rows;
}

std::vector<Scenario> ScenariosOf(const std::string& suite) {
  std::vector<Scenario> of;
  for (const Scenario& s : AllScenarios())
    if (s.suite == suite) of.push_back(s);
  return of;
}

class Scenarios : public testing::TestWithParam<Scenario> {};

TEST_P(Scenarios, Run) {
  REQUIRE_WINE();
  const Scenario& s = GetParam();
  Prefix p;
  ASSERT_TRUE(p.Create(s.prefix, s.version));
  if (s.product != Product::kAbsent) {
    InstallForWindows(p, s.product == Product::kWindows9x);
    if (HasFatalFailure()) return;
  }
  for (const FileIs& f : s.written) p.WriteFile(f.path, f.text);
  std::string out;
  ASSERT_EQ(p.Wine(s.command, &out, s.timeout), 0) << out;
  if (s.shots) KeepArtefacts(p, "C:\\shots", s.shots);
  for (const char* shot : s.screenshots)
    EXPECT_TRUE(fs::exists(ArtefactDir() + "/" + s.shots + "-" + shot + ".bmp")) << shot;
  std::vector<FieldIs> fields = s.windowTexts ? kWindowTexts : std::vector<FieldIs>{};
  fields.insert(fields.end(), s.fields.begin(), s.fields.end());
  for (const FieldIs& f : fields) EXPECT_EQ(Field(out, f.line, f.key), f.value) << f.line << " " << f.key << "\n" << out;
  if (s.more) s.more(p, out);
  if (!s.texts.empty() || !s.gone.empty() || !s.kept.empty()) {
    p.Settle();
    for (const FileIs& f : s.texts) EXPECT_EQ(p.ReadFile(f.path), f.text) << f.path;
    for (const char* f : s.gone) EXPECT_FALSE(p.Exists(f)) << f;
    for (const char* f : s.kept) EXPECT_TRUE(p.Exists(f)) << f;
  }
  Discard(p);
}

std::string NameOf(const testing::TestParamInfo<Scenario>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Terminator, Scenarios, testing::ValuesIn(ScenariosOf("Terminator")), NameOf);
INSTANTIATE_TEST_SUITE_P(Windows, Scenarios, testing::ValuesIn(ScenariosOf("Windows")), NameOf);

}  // namespace
