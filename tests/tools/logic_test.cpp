// The uninstaller's pure logic: command line, Windows families, branding,
// paths and their limits, INI-driven lists, wininit text, ID matching and the
// device finder's search with its dump lines.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "commandline.h"
#include "dumplines.h"
#include "finder.h"
#include "matching.h"
#include "paths.h"
#include "text.h"
#include "wininit.h"
#include "windowsfamily.h"
#include "../../tools/uninstaller/resource.h"

using namespace kt::uninst;

namespace {

// A row gives the argument text and the full result expected from ParseCommandLine, so a switch
// that spills into another field fails its row. SILENCE and FORCE are found in either letter case,
// while "/TITLE" counts only in capitals: "FORCE /title x" has no title.
TEST(CommandLine, SwitchesAsTheLineGivesThem) {
  struct Row {
    const char* line;
    bool silent, force;
    // Parsed as a signed number and kept unsigned: "-3" becomes 4294967293, "12ab" stops at the
    // letter and gives 12, and a number too large for 32 bits is held at 2147483647.
    std::uint32_t window;
    // The title starts right after "/TITLE", so the space that follows the switch belongs to it:
    // "/TITLE Setup" gives " Setup".
    const char* title;
    const char* brand;
    const char* icon;
  };
  // "SILENCE " is eight characters, which puts the window number at index 8. In "x SILENCE 4660"
  // that index holds the last E of the switch, so the number reads as 0 although the line is still
  // silent. When both switches are present SILENCE wins, as "SILENCE 7 FORCE" shows. An icon field
  // runs up to "/TITLE" and keeps the blank before it.
  const Row rows[] = {
      {"", false, false, 0, "", "Vantoro", ""},
      {"SILENCE 4660 /TITLE Setup", true, false, 4660, " Setup", "Vantoro", ""},
      {"silence 4660", true, false, 4660, "", "Vantoro", ""},
      // The number is read at index 8 whatever sits there.
      {"x SILENCE 4660", true, false, 0, "", "Vantoro", ""},
      {"SILENCE 12ab", true, false, 12, "", "Vantoro", ""},
      {"SILENCE -3", true, false, static_cast<std::uint32_t>(-3), "", "Vantoro", ""},
      {"SILENCE", true, false, 0, "", "Vantoro", ""},
      {"SILENCE 99999999999", true, false, 2147483647u, "", "Vantoro", ""},
      // "/TITLE" at the very start is no switch and stays searched text.
      {"/TITLE force", false, true, 0, "", "Vantoro", ""},
      {"FORCE /title x", false, true, 0, "", "Vantoro", ""},
      {"SILENCE 7 FORCE", true, false, 7, "", "Vantoro", ""},
      {"FORCE", false, true, 0, "", "Vantoro", ""},
      {"fOrCe#Acme#C:\\a b\\logo.ico", false, true, 0, "", "Acme", "C:\\a b\\logo.ico"},
      {"FORCE#Acme", false, true, 0, "", "Acme", ""},
      {"FORCE#Acme#x.ico /TITLE T", false, true, 0, " T", "Acme", "x.ico "},
      // "#" fields count only with FORCE.
      {"#Acme#x.ico", false, false, 0, "", "Vantoro", ""},
      {"SILENCE 5 #Acme", true, false, 5, "", "Vantoro", ""},
      // Title keeps everything after the first "/TITLE", further switches included.
      {" /TITLE a /TITLE SILENCE", false, false, 0, " a /TITLE SILENCE", "Vantoro", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    // The fields are compared one by one after a single parse, and the trace above names the row's
    // line, so one wrong switch shows every field it disturbed.
    CommandLine cl = ParseCommandLine(r.line);
    EXPECT_EQ(cl.silent, r.silent);
    EXPECT_EQ(cl.force, r.force);
    EXPECT_EQ(cl.callerWindow, r.window);
    EXPECT_EQ(cl.title, r.title);
    EXPECT_EQ(cl.brand, r.brand);
    EXPECT_EQ(cl.iconPath, r.icon);
  }
}

// The limit is 259 characters, which with the terminator makes the 260 of MAX_PATH. A field of 260
// falls back to its default instead of being shortened, because a cut icon path could name a
// different file. FORCE itself stays in effect when its fields are dropped.
TEST(CommandLine, OverLongBrandOrIconIsIgnoredNotCut) {
  const std::string fits(259, 'b'), tooLong(260, 'b');
  EXPECT_EQ(ParseCommandLine("FORCE#" + fits + "#" + fits).brand, fits);
  EXPECT_EQ(ParseCommandLine("FORCE#" + fits + "#" + fits).iconPath, fits);
  CommandLine cl = ParseCommandLine("FORCE#" + tooLong + "#" + tooLong);
  EXPECT_EQ(cl.brand, "Vantoro");
  EXPECT_EQ(cl.iconPath, "");
  EXPECT_TRUE(cl.force);
}

// A quoted program name ends at its closing quote, so the blank in "Program Files" does not split
// it; an unquoted one ends at the first blank. Blanks before the arguments are skipped, and a
// quote that is never closed takes the whole line, leaving no arguments.
TEST(CommandLine, ArgumentsFollowTheProgramName) {
  EXPECT_EQ(ArgumentsOf("\"C:\\Program Files\\Z.exe\"  SILENCE 1"), "SILENCE 1");
  EXPECT_EQ(ArgumentsOf("Z.exe FORCE"), "FORCE");
  EXPECT_EQ(ArgumentsOf("Z.exe"), "");
  EXPECT_EQ(ArgumentsOf("\"unterminated"), "");
}

TEST(WindowsFamily, VersionTable) {
  struct Row {
    std::uint32_t platform, major, minor;
    // The service pack text of the version record. On 4.10 it separates Windows 98 from its second
    // edition, and the letter counts only after a leading blank: " A " is the second edition, "A"
    // and " " are not.
    const char* csd;
    int family;
  };
  // Families are wider than single versions: NT 3.51 is treated as NT 4.0 and 5.2 as XP. What fits
  // no row of the rules, such as 9x 4.20, NT 6.0 and later, or a platform number that is neither
  // 9x nor NT, becomes kWinOther.
  const Row rows[] = {
      {kPlatform9x, 4, 0, "", kWin95},        {kPlatform9x, 4, 0, " C", kWin95},
      {kPlatform9x, 4, 10, "", kWin98},       {kPlatform9x, 4, 10, " ", kWin98},
      {kPlatform9x, 4, 10, " A ", kWin98SE},  {kPlatform9x, 4, 10, "A", kWin98},
      {kPlatform9x, 4, 90, "", kWinMe},       {kPlatform9x, 4, 20, "", kWinOther},
      {kPlatform9x, 5, 0, "", kWinOther},     {kPlatformNT, 3, 51, "", kWinNT4},
      {kPlatformNT, 4, 0, "Service Pack 6", kWinNT4},
      {kPlatformNT, 5, 0, "", kWin2000},      {kPlatformNT, 5, 1, "", kWinXP},
      {kPlatformNT, 5, 2, "", kWinXP},        {kPlatformNT, 6, 0, "", kWinOther},
      {kPlatformNT, 10, 0, "", kWinOther},    {0, 4, 0, "", kWinOther},
      {3, 5, 1, "", kWinOther},
  };
  for (const Row& r : rows) {
    // An empty service pack text would be invisible in a failure message, hence the quotes around
    // it.
    SCOPED_TRACE(testing::Message() << r.platform << " " << r.major << "." << r.minor << " '" << r.csd << "'");
    EXPECT_EQ(WindowsFamilyFromVersion(r.platform, r.major, r.minor, r.csd), r.family);
  }
}

// The row index is handed to RemovalPlanFor as the family, so the rows must stay in the order of
// the family numbers. The last row, for systems the uninstaller does not know, has no step
// switched on.
TEST(WindowsFamily, StepsPerFamily) {
  //                          hidserv devices+INF+products  at restart  services
  const bool matrix[8][4] = {
      {false, true, true, false},   // 0 Windows 95
      {true, true, true, false},    // 1 Windows 98
      {true, true, true, false},    // 2 Windows 98 SE
      {false, true, true, false},   // 3 Windows Me
      {false, true, false, false},  // 4 NT 4.0
      {false, true, false, true},   // 5 Windows 2000
      {false, true, false, true},   // 6 XP / Server 2003
      {false, false, false, false}, // 7 Vista and later
  };
  // The bound equals the number of rows in the matrix; a new family needs a row and a higher bound
  // together, or its plan goes untested.
  for (int f = 0; f < 8; ++f) {
    SCOPED_TRACE(f);
    RemovalPlan p = RemovalPlanFor(f);
    EXPECT_EQ(p.endHidServ, matrix[f][0]);
    EXPECT_EQ(p.devicesInfsProducts, matrix[f][1]);
    EXPECT_EQ(p.deleteAtRestart, matrix[f][2]);
    EXPECT_EQ(p.deleteServices, matrix[f][3]);
  }
}

// Checks two things at once: which texts take a brand, and what the replacement makes of them.
// Rows that repeat the English constant in the last column must come out unchanged.
TEST(Branding, PerTextId) {
  struct Row {
    int id;
    const char* english;
    // The text expected for the brand "Acme". The double blank in "Acme  Uninstallation" comes
    // from the English text; replacing the name leaves the characters around it alone.
    const char* acme;
  };
  const Row rows[] = {
      {IDS_UNINSTALLWND, TXT_EN_UNINSTALLWND, "Acme  Uninstallation"},
      {IDS_UNINSTALLDRIVER, TXT_EN_UNINSTALLDRIVER, "Start to uninstall Acme driver...."},
      {IDS_UNINSTALLCOMPLETE_DRIVER, TXT_EN_UNINSTALLCOMPLETE_DRIVER, "Acme driver successfully uninstalled."},
      {IDS_REBOOTWND, TXT_EN_REBOOTWND, "To Complete the uninstall process Windows needs to Restart."},
      {IDS_CONFIRMREMOVE, TXT_EN_CONFIRMREMOVE, "Do you want to uninstall the Acme driver?"},
      {IDS_RESTART_NOW, TXT_EN_RESTART_NOW, TXT_EN_RESTART_NOW},
      {IDS_RESTART_LATER, TXT_EN_RESTART_LATER, TXT_EN_RESTART_LATER},
      {IDS_FINISH, TXT_EN_FINISH, TXT_EN_FINISH},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.id);
    // IsBrandedString decides first, and BrandText runs only on the texts it names; the others
    // pass through as they are.
    std::string text = IsBrandedString(r.id) ? BrandText(r.english, "Acme") : r.english;
    EXPECT_EQ(text, r.acme);
  }
  // Each occurrence of the name is replaced, not just the first.
  EXPECT_EQ(BrandText("Vantoro Vantoro", "V"), "V V");
  // The inserted brand contains the searched name itself. The search must go on behind the
  // inserted text; starting again at its beginning would find the name anew each time and never
  // finish.
  EXPECT_EQ(BrandText("VantoroVantoro", "Vantoro Vantoro"), "Vantoro VantoroVantoro Vantoro");
  // An empty brand is inserted as given and does not fall back to the default name, so both blanks
  // before the next word remain.
  EXPECT_EQ(BrandText(TXT_EN_UNINSTALLWND, ""), "  Uninstallation");
}

// The joined length includes the separators: 250 + 1 + 8 = 259 fits, and one more character gives
// no path at all instead of a shortened one.
TEST(Paths, JoinedPathsFitExactlyAt259) {
  const std::string dir(250, 'd');
  ASSERT_TRUE(JoinPath(dir, std::string(8, 'f')));
  EXPECT_EQ(JoinPath(dir, std::string(8, 'f'))->size(), 259u);
  EXPECT_FALSE(JoinPath(dir, std::string(9, 'f')));
  EXPECT_EQ(JoinPath("a", "b", "c"), "a\\b\\c");
  // With three parts there are two separators: 255 + 1 + 1 + 1 + 1 = 259, so 256 in the first part
  // is one too many.
  EXPECT_TRUE(JoinPath(std::string(255, 'd'), "b", "c"));
  EXPECT_FALSE(JoinPath(std::string(256, 'd'), "b", "c"));
  // ConcatPath adds no separator, so the backslash is part of the second argument: "\Vtrenu.ini"
  // is 11 characters, and 248 + 11 = 259.
  EXPECT_TRUE(ConcatPath(std::string(248, 'w'), "\\Vtrenu.ini"));
  EXPECT_FALSE(ConcatPath(std::string(249, 'w'), "\\Vtrenu.ini"));
}

// ProductIniPath only turns a value into one absolute path or refuses it; whether the file may be
// deleted is judged by IniFileRefusal, tested next. That is why "..\b.ico" passes here as
// "C:\b.ico", outside the Windows directory.
TEST(Paths, IniPathsAreNormalisedBeforeTheyAreJudged) {
  struct Row {
    const char* value;
    // True for keys whose value is taken from the Windows directory; then a value with a drive, a
    // leading backslash or a share is refused. False for keys that must hold a full path, where a
    // bare name such as "logo.bmp" is refused.
    bool relative;
    const char* path;  // nullptr: names no file on a drive
  };
  // Several refusals guard against a name that Windows would read as something else: it drops a
  // dot or blank at the end, opens a stream after a colon, and takes NUL or com1.ico as a device
  // despite the folder or extension. The prefixes "\\?\" and "\\.\" are taken off only before a
  // drive path, so "\\?\C:\WINDOWS\kt540.ico" is accepted but "\\.\PhysicalDrive0" is not. Case is
  // kept as written.
  const Row rows[] = {
      {"kt540.ico", true, "C:\\WINDOWS\\kt540.ico"},
      {"System/./kt540.ico", true, "C:\\WINDOWS\\System\\kt540.ico"},
      {"System\\\\kt540.ico", true, "C:\\WINDOWS\\System\\kt540.ico"},
      {"system32\\..\\kt540.ico", true, "C:\\WINDOWS\\kt540.ico"},
      {"..\\b.ico", true, "C:\\b.ico"},
      {"..\\..\\..\\b.ico", true, nullptr},  // above the drive's root
      {"a\\..", true, "C:\\WINDOWS"},
      {"\\b.ico", true, nullptr},
      {"C:\\b.ico", true, nullptr},
      {"C:b.ico", true, nullptr},
      {"\\\\host\\share\\b.ico", true, nullptr},
      {"b.ico:stream", true, nullptr},
      {"b.ico.", true, nullptr},
      {"b.ico ", true, nullptr},
      {"System\\NUL", true, nullptr},
      {"com1.ico", true, nullptr},
      {"", true, nullptr},
      {"C:\\Vendor\\logo.bmp", false, "C:\\Vendor\\logo.bmp"},
      {"c:/Vendor//logo.bmp", false, "c:\\Vendor\\logo.bmp"},
      {"D:\\Vendor\\logo.bmp", false, "D:\\Vendor\\logo.bmp"},
      {"\\\\?\\C:\\WINDOWS\\kt540.ico", false, "C:\\WINDOWS\\kt540.ico"},
      {"\\\\.\\C:\\WINDOWS\\..\\ntldr", false, "C:\\ntldr"},
      {"\\\\?\\unix\\tmp\\x.bmp", false, nullptr},
      {"\\\\?\\UNC\\host\\share\\x.bmp", false, nullptr},
      {"\\\\?\\Volume{12345678-1234-1234-1234-123456789abc}\\x.bmp", false, nullptr},
      {"\\\\.\\PhysicalDrive0", false, nullptr},
      {"\\??\\C:\\x.bmp", false, nullptr},
      {"\\\\host\\share\\x.bmp", false, nullptr},
      {"C:\\Vendor\\..\\boot.ini", false, "C:\\boot.ini"},
      {"C:\\", false, nullptr},
      {"C:\\..\\x.bmp", false, nullptr},
      {"logo.bmp", false, nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.value);
    auto p = ProductIniPath(r.value, r.relative, "C:\\WINDOWS");
    // A row without a path expects an empty optional; the message then prints the path that was
    // wrongly returned.
    if (r.path)
      EXPECT_EQ(p, std::optional<std::string>(r.path));
    else
      EXPECT_FALSE(p) << *p;
  }
  // "C:\WINDOWS" is 10 characters and the separator makes 11, so a name of 248 reaches 259 exactly
  // and a name of 249 is refused.
  EXPECT_TRUE(ProductIniPath(std::string(259 - 11, 'a'), true, "C:\\WINDOWS"));
  EXPECT_FALSE(ProductIniPath(std::string(259 - 10, 'a'), true, "C:\\WINDOWS"));
}

// The files a hostile INI names, each judged by where it lies and what it is.
TEST(Paths, IniFilesMustBeTheProductsPictures) {
  // The Windows directory, the product's folder and the roots of the users' profiles. Inside the
  // product's folder the place is enough for a picture; in the Windows directory the file's name
  // must also belong to the product.
  const ProductPlaces places{"C:\\WINDOWS", "C:\\Program Files\\Vantoro", {"C:\\Documents and Settings"}};
  using K = IniFileKind;
  // To be allowed a value must pass on kind, place and name together. "kt540.ico" is fine in the
  // Windows directory and in System32, yet refused under Web\Wallpaper, System32\spool or a
  // profile. The product's own files, such as Kt540.CPL in System, are allowed although they are
  // no pictures, but not when the same name lies in Desktop.
  struct Row {
    const char* value;
    bool relative;
    // The kind of key that holds the value. A logo may be a bitmap, JPEG, PNG or icon, an icon key
    // takes no bitmap: "vantoro.bmp" in the Windows directory passes as a logo and fails as an
    // icon.
    K kind;
    bool allowed;
  } rows[] = {
      {"kt540.ico", true, K::kIcon, true},
      {"System32\\KT540UN.ICO", true, K::kIcon, true},
      {"System\\Kt540.CPL", true, K::kIcon, true},  // one of the product's own files
      {"Inf\\Catalog\\Kt540.CAT", true, K::kIcon, true},
      {"C:\\Program Files\\Vantoro\\logo.bmp", false, K::kLogo, true},
      {"C:\\Program Files\\Vantoro\\art\\logo.JPG", false, K::kLogo, true},
      {"C:\\WINDOWS\\kt540logo.ico", false, K::kLogo, true},
      {"C:\\WINDOWS\\Kt540 Logo.bmp", false, K::kLogo, true},
      // named after the product's other names: its files, services and brand
      {"zyn540.ico", true, K::kIcon, true},
      {"ZynFltr.ico", true, K::kIcon, true},
      {"v540prop.ico", true, K::kIcon, true},
      {"System32\\vtrenu.ico", true, K::kIcon, true},
      {"a3d540.ico", true, K::kIcon, true},
      {"System\\fltr540.ico", true, K::kIcon, true},
      {"C:\\WINDOWS\\vantoro.bmp", false, K::kLogo, true},
      {"C:\\WINDOWS\\System32\\Vantoro Logo.JPG", false, K::kLogo, true},
      {"vantoro.bmp", true, K::kIcon, false},     // still an icon key
      {"vantoro.exe", true, K::kIcon, false},     // still a picture
      {"System32\\vtrenu.dll", true, K::kIcon, false},
      {"540.ico", true, K::kIcon, false},         // the stems, not any part of them
      {"a3d.ico", true, K::kIcon, false},
      {"vtr.ico", true, K::kIcon, false},
      {"van.bmp", true, K::kIcon, false},
      {"C:\\WINDOWS\\Web\\vantoro.bmp", false, K::kLogo, false},  // below the folders
      {"\\\\?\\C:\\Program Files\\Vantoro\\logo.png", false, K::kLogo, true},
      {"logo.bmp", true, K::kIcon, false},  // an icon key names no bitmap
      // system files
      {"C:\\ntldr", false, K::kLogo, false},
      {"C:\\boot.ini", false, K::kLogo, false},
      {"system32\\drivers\\etc\\hosts", true, K::kIcon, false},
      {"system32\\locale.nls", true, K::kIcon, false},
      {"system32\\l_intl.nls", true, K::kIcon, false},
      {"system32\\stdole2.tlb", true, K::kIcon, false},
      {"system32\\imaadp32.acm", true, K::kIcon, false},
      {"system32\\notepad.exe", true, K::kIcon, false},
      {"win.ini", true, K::kIcon, false},
      {"INF\\machine.inf", true, K::kIcon, false},
      // the system's and other programs' pictures in the Windows directory
      {"C:\\WINDOWS\\Coffee Bean.bmp", false, K::kLogo, false},
      {"C:\\WINDOWS\\logo.ico", false, K::kLogo, false},
      {"system32\\setup.ico", true, K::kIcon, false},
      {"C:\\WINDOWS\\Web\\Wallpaper\\Bliss.jpg", false, K::kLogo, false},
      {"Web\\Wallpaper\\kt540.ico", true, K::kIcon, false},       // below the folders, named after the product or not
      {"System32\\spool\\kt540.ico", true, K::kIcon, false},
      {"system32\\drivers\\etc\\Kt540.SYS", true, K::kIcon, false},
      // users' profiles: of Windows 9x and NT 4.0 in the Windows directory, and the profile list's folder
      {"C:\\WINDOWS\\Desktop\\family.jpg", false, K::kLogo, false},
      {"C:\\WINDOWS\\Profiles\\user1\\Desktop\\photo.jpg", false, K::kLogo, false},
      {"Desktop\\desk.ico", true, K::kIcon, false},
      {"Profiles\\user1\\Desktop\\user.ico", true, K::kIcon, false},
      {"Start Menu\\Programs\\kt540.ico", true, K::kIcon, false},
      {"Desktop\\Kt540.CPL", true, K::kIcon, false},
      {"C:\\Documents and Settings\\bob\\My Documents\\letter.doc", false, K::kLogo, false},
      {"C:\\Documents and Settings\\bob\\My Documents\\photo.bmp", false, K::kLogo, false},
      {"C:\\Documents and Settings\\bob\\kt540.ico", false, K::kLogo, false},
      // pictures outside both folders
      {"C:\\Program Files\\Other\\logo.bmp", false, K::kLogo, false},
      {"C:\\Program Files\\Vantoro2\\logo.bmp", false, K::kLogo, false},
      {"D:\\Program Files\\Vantoro\\logo.bmp", false, K::kLogo, false},
      {"C:\\kt540.ico", false, K::kLogo, false},
      // ways out of the folders
      {"..\\canary.ico", true, K::kIcon, false},
      {"C:\\Program Files\\Vantoro\\..\\Other\\logo.bmp", false, K::kLogo, false},
      {"\\\\?\\C:\\ntldr", false, K::kLogo, false},
      {"\\\\?\\unix\\home\\bob\\photo.bmp", false, K::kLogo, false},
      {"\\\\host\\share\\logo.bmp", false, K::kLogo, false},
      {"C:\\WINDOWS", false, K::kLogo, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.value);
    std::string path;
    // The answer is the reason for refusing, so an empty string means allowed. The reason is
    // printed when a row disagrees with its expected verdict.
    const std::string why = IniFileRefusal(r.value, r.relative, r.kind, places, &path);
    EXPECT_EQ(why.empty(), r.allowed) << why;
  }
  // Without a product folder only the Windows directory holds the product's files.
  EXPECT_FALSE(IniFileRefusal("C:\\Program Files\\Vantoro\\logo.bmp", false, K::kLogo, {"C:\\WINDOWS", ""}, nullptr)
                   .empty());
  // A value is judged by its long names: the product's logo by a short name
  // is the product's, and a short name cannot hide a user's picture.
  const LongName longName = [](std::string_view p) {
    // Plays the system's long-name lookup. It searches the whole path because the short part can
    // stand behind a folder, as KT54~XYZ.ICO does once it is joined to the Windows directory; a
    // path without a known short name is returned unchanged.
    std::string s(p);
    for (auto [from, to] : {std::pair{"C:\\PROG~FBU", "C:\\Program Files"}, {"C:\\DOCU~ABC", "C:\\Documents and Settings"},
                            {"KT54~XYZ.ICO", "kt540 panel.ico"}})
      if (auto at = s.find(from); at != std::string::npos) s.replace(at, std::strlen(from), to);
    return s;
  };
  struct Short {
    const char* value;
    bool relative;
    const char* path;  // nullptr: refused
  } shorts[] = {
      {"C:\\PROG~FBU\\Vantoro\\logo.bmp", false, "C:\\Program Files\\Vantoro\\logo.bmp"},
      {"KT54~XYZ.ICO", true, "C:\\WINDOWS\\kt540 panel.ico"},
      {"C:\\DOCU~ABC\\bob\\kt540.ico", false, nullptr},
  };
  // Each value is judged twice. Without a lookup all three are refused, since a short name matches
  // neither the product's folder nor its name; with the lookup the first two are accepted and the
  // profile picture stays refused.
  for (const Short& s : shorts) {
    SCOPED_TRACE(s.value);
    EXPECT_FALSE(IniFileRefusal(s.value, s.relative, K::kLogo, places, nullptr).empty()) << "judged by its short name";
    std::string path;
    // The path handed back is the long form that was judged, so the deletion that follows works on
    // the same name as the verdict.
    const std::string why = IniFileRefusal(s.value, s.relative, K::kLogo, places, &path, longName);
    EXPECT_EQ(why.empty(), s.path != nullptr) << why;
    if (s.path) EXPECT_EQ(path, s.path);
  }
}

TEST(Paths, ProductFolderFromTheUninstallEntry) {
  // The folders that programs share, in order: the Windows directory, the programs folders, the
  // profile roots, and the folder this program runs from. The product's folder must be none of the
  // first three, because files found in it may be deleted and programs found in it ended.
  const SharedFolders shared{"C:\\WINDOWS",
                             {"C:\\Program Files", "C:\\Program Files (x86)"},
                             {"C:\\Documents and Settings", "C:\\WINDOWS\\system32\\config\\systemprofile"},
                             "C:\\Setup"};
  // The entry offers an install location and an uninstall command. The expected folder comes from
  // the location, or from the program's path in the command when the location is empty; an empty
  // result means that no folder is recognised.
  struct Row {
    const char* location;
    const char* uninstall;
    const char* folder;
  } rows[] = {
      {"C:\\Program Files\\Vantoro\\", "", "C:\\Program Files\\Vantoro"},
      {"C:\\Program Files (x86)\\Vantoro\\Driver", "", "C:\\Program Files (x86)\\Vantoro\\Driver"},
      {"", "\"C:\\Program Files\\Vantoro\\ZynRemoveDriver.exe\" FORCE", "C:\\Program Files\\Vantoro"},
      {"", "C:\\Program Files\\Vantoro\\ZynRemoveDriver.exe FORCE#A b#c", "C:\\Program Files\\Vantoro"},
      {"", "C:\\Setup\\Zyn.exe", "C:\\Setup"},        // the folder this program runs from
      {"c:\\setup", "", "c:\\setup"},
      {"", "C:\\Vendor\\Zyn.exe", ""},                // neither below a programs folder nor this program's
      {"C:\\Setup\\Data", "", ""},
      {"C:\\users\\Public", "", ""},
      {"C:\\Documents and Settings\\bob\\Vantoro", "", ""},  // a user's profile
      {"C:\\Documents and Settings", "", ""},
      {"", "C:\\Zyn.exe", ""},                        // the drive's root
      {"C:\\", "", ""},
      {"", "C:\\WINDOWS\\System32\\Zyn.exe", ""},     // inside the Windows directory
      {"C:\\windows", "", ""},
      {"", "C:\\Program Files\\Zyn.exe", ""},         // the programs folder itself
      {"C:\\Program Files (x86)", "", ""},
      {"C:\\Program Files\\Vantoro\\..", "", ""},
      {"\\\\host\\share\\Vantoro", "", ""},
      {"", "Zyn.exe", ""},
      {"", "", ""},
  };
  // An unquoted command with blanks in its path must still be split after the program: "C:\Program
  // Files\Vantoro\ZynRemoveDriver.exe FORCE#A b#c" yields the Vantoro folder. A backslash at the
  // end of a location is dropped, and its letter case is kept.
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.location) + "|" + r.uninstall);
    EXPECT_EQ(ProductFolderFrom(r.location, r.uninstall, shared), r.folder);
  }
  // The folders all programs share are no product's, by the system's values
  // or by their name below a programs folder; nor is a folder that holds one.
  SharedFolders common = shared;
  // One common folder lies below a programs folder and one elsewhere on another drive, so the rows
  // can tell the refusal by the system's value from the refusal by name.
  common.commonDirs = {"C:\\Program Files\\Common Files", "D:\\Shared\\Common"};
  // Folders are compared by whole components: "Common Filesystem" is not "Common Files". The name
  // alone counts only directly below a programs folder, so a "Common Files" inside the product's
  // own folder is accepted. "D:\Shared" is refused because taking it would take in the common
  // folder below it.
  const Row commonRows[] = {
      {"C:\\Program Files\\Common Files", "", ""},
      {"C:\\program files\\common files\\", "", ""},
      {"C:\\Program Files\\Common Files\\Vantoro", "", ""},
      {"", "C:\\Program Files\\Common Files\\System\\ZynRemoveDriver.exe", ""},
      {"C:\\Program Files (x86)\\Common Files", "", ""},   // by its name alone
      {"C:\\Program Files (x86)\\Common Files\\Vantoro", "", ""},
      {"D:\\Shared\\Common\\Vantoro", "", ""},
      {"D:\\Shared", "", ""},                              // holds one
      {"C:\\Program Files\\Common Filesystem", "", "C:\\Program Files\\Common Filesystem"},
      {"C:\\Program Files\\Vantoro\\Common Files", "", "C:\\Program Files\\Vantoro\\Common Files"},
  };
  for (const Row& r : commonRows) {
    SCOPED_TRACE(std::string(r.location) + "|" + r.uninstall);
    EXPECT_EQ(ProductFolderFrom(r.location, r.uninstall, common), r.folder);
  }
  // A folder the user chose (neither below a programs folder nor this
  // program's) is the product's when the uninstall entry's program is the
  // uninstaller in that folder and that file is there.
  const std::set<std::string> files = {"C:\\Vantoro\\ZynRemoveDriver.exe", "C:\\Vantoro\\tool.exe",
                                       "C:\\Vantoro\\Zyn.exe", "C:\\Vantoro\\Driver\\ZynRemoveDriver.exe",
                                       "C:\\users\\Public\\ZynRemoveDriver.exe"};
  // The file system ignores letter case.
  const FileExists exists = [&](std::string_view p) {
    // The fake file system holds only the files listed above, so a row whose program is not among
    // them, such as the one in C:\Vendor, stands for an entry that outlived its files.
    for (const std::string& f : files)
      if (EqualsNoCase(f, p)) return true;
    return false;
  };
  SharedFolders named = shared;
  // Lets the uninstaller be recognised by the name it runs under as well as by
  // ZynRemoveDriver.exe; the row with Zyn.exe depends on it.
  named.ownName = "Zyn.exe";
  // The uninstaller must lie directly in the named folder: one level deeper or one level higher
  // gives no folder, even though those files exist. tool.exe exists in the right folder and still
  // proves nothing.
  const Row chosen[] = {
      {"C:\\Vantoro", "C:\\Vantoro\\ZynRemoveDriver.exe FORCE", "C:\\Vantoro"},
      {"c:\\vantoro\\", "\"C:\\Vantoro\\zynremovedriver.EXE\" FORCE", "c:\\vantoro"},
      {"", "C:\\Vantoro\\ZynRemoveDriver.exe", "C:\\Vantoro"},
      {"", "C:\\Vantoro\\Zyn.exe", "C:\\Vantoro"},                     // by this program's own name
      {"C:\\Vantoro", "C:\\Vantoro\\tool.exe", ""},                   // not the uninstaller
      {"C:\\Vantoro", "C:\\Other\\ZynRemoveDriver.exe", ""},          // not in that folder
      {"C:\\Vantoro", "C:\\Vantoro\\Driver\\ZynRemoveDriver.exe", ""},
      {"C:\\Vantoro\\Driver", "C:\\Vantoro\\ZynRemoveDriver.exe", ""},
      {"C:\\Vendor", "C:\\Vendor\\ZynRemoveDriver.exe", ""},          // not there
      {"C:\\Vantoro", "", ""},
  };
  for (const Row& r : chosen) {
    SCOPED_TRACE(std::string(r.location) + "|" + r.uninstall);
    // The empty argument leaves out the long-name lookup, and the last one supplies the file
    // check. The same row without that check must give no folder, accepted rows included, since an
    // unproven entry is not enough for a folder of the user's choice.
    EXPECT_EQ(ProductFolderFrom(r.location, r.uninstall, named, {}, exists), r.folder);
    EXPECT_EQ(ProductFolderFrom(r.location, r.uninstall, named), "") << "nothing tells the uninstaller is there";
  }
  // Never a user's folder, nor a shared one.
  SharedFolders publicShared = named;
  // The file list does contain an uninstaller in this folder, so the file check passes and the
  // profile root is the sole reason for the refusal.
  publicShared.profileRoots.push_back("C:\\users\\Public");
  EXPECT_EQ(ProductFolderFrom("", "C:\\users\\Public\\ZynRemoveDriver.exe", publicShared, {}, exists), "");
  // Here the check says yes to any file, which shows that finding the uninstaller does not
  // outweigh the rule on shared folders.
  EXPECT_EQ(ProductFolderFrom("C:\\Program Files\\Common Files", "C:\\Program Files\\Common Files\\ZynRemoveDriver.exe",
                              common, {}, [](std::string_view) { return true; }),
            "");
  // The folder this program runs from is never the product's where it is a user's.
  SharedFolders onDesktop = shared;
  // Running from a folder normally makes it acceptable, as C:\Setup was above. On a user's desktop
  // that would hand the user's own files to the removal, so the profile rule comes first; the
  // second case is the desktop of Windows 9x, inside the Windows directory.
  onDesktop.ownDir = "C:\\Documents and Settings\\bob\\Desktop";
  EXPECT_EQ(ProductFolderFrom("", "C:\\Documents and Settings\\bob\\Desktop\\Zyn.exe", onDesktop), "");
  onDesktop.ownDir = "C:\\WINDOWS\\Desktop";
  EXPECT_EQ(ProductFolderFrom("C:\\WINDOWS\\Desktop", "", onDesktop), "");
  // Judged by its long names.
  const LongName longName = [](std::string_view p) {
    std::string s(p);
    // The count must equal the length of the short prefix: "C:\PROG~FBU" is 11 characters, and
    // "C:\USERS~1" in the next line is 10. A different count would leave part of the short name or
    // eat the separator behind it.
    if (s.rfind("C:\\PROG~FBU", 0) == 0) s.replace(0, 11, "C:\\Program Files");
    if (s.rfind("C:\\USERS~1", 0) == 0) s.replace(0, 10, "C:\\Documents and Settings");
    return s;
  };
  // The accepted folder is returned in its long form, and in the next check a short name does not
  // hide a profile.
  EXPECT_EQ(ProductFolderFrom("C:\\PROG~FBU\\Vantoro", "", shared, longName), "C:\\Program Files\\Vantoro");
  EXPECT_EQ(ProductFolderFrom("C:\\USERS~1\\bob", "", shared, longName), "");
}

// In the product's folder an .exe at any depth counts, whatever its name. In the Windows directory
// and System32 the file must be one of the product's own programs, such as Kt540eye.exe, so
// notepad.exe is left running.
TEST(Paths, OnlyTheProductsProgramsAreEnded) {
  const ProductPlaces places{"C:\\WINDOWS", "C:\\Program Files\\Vantoro"};
  for (const char* ok : {"C:\\Program Files\\Vantoro\\tray.exe", "c:\\program files\\vantoro\\bin\\Panel.EXE",
                         "C:\\WINDOWS\\Kt540eye.exe", "C:\\WINDOWS\\System32\\KT540EYE.EXE"}) {
    SCOPED_TRACE(ok);
    EXPECT_TRUE(IsProductProgram(ok, places));
  }
  // Covers the near misses: a path that leaves the folder through "..", a library, a name without
  // a folder, and a neighbour whose name merely begins with the product's.
  for (const char* bad : {"C:\\WINDOWS\\System32\\notepad.exe", "C:\\Setup\\caller.exe",
                          "C:\\Program Files\\Vantoro\\..\\Other\\tray.exe", "C:\\Program Files\\Vantoro\\tray.dll",
                          "tray.exe", "", "C:\\Program Files\\Vantoro2\\tray.exe"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(IsProductProgram(bad, places));
  }
  // The same path was accepted above; without a known product folder nothing ties it to the
  // product.
  EXPECT_FALSE(IsProductProgram("C:\\Program Files\\Vantoro\\tray.exe", {"C:\\WINDOWS", ""}));
}

TEST(Paths, DriverFileNameMustBeAServiceImage) {
  // The three forms in which a service names its image: a full path, a path relative to the
  // system's directory, and a quoted path with arguments. Matching needs the file name from each,
  // so "q.sys" must be found and the argument "-x" must not be taken for a name.
  const std::vector<std::string> images = {"C:\\windows\\system32\\drivers\\Kt540.SYS", "system32\\DRIVERS\\zyn540.sys",
                                           "\"\\SystemRoot\\System32\\drivers\\q.sys\" -x"};
  for (const char* ok : {"kt540.sys", "ZYN540.SYS", "q.sys"}) {
    SCOPED_TRACE(ok);
    EXPECT_TRUE(NamesServiceImage(ok, images));
  }
  // The value must be a bare file name. "drivers\zyn540.sys" and "C:zyn540.sys" end in a known
  // image's name but carry a folder or a drive, which could lead the deletion elsewhere.
  for (const char* bad : {"other.sys", "", "..", "drivers\\zyn540.sys", "C:zyn540.sys", "-x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(NamesServiceImage(bad, images));
  }
  EXPECT_FALSE(NamesServiceImage("kt540.sys", {}));
  // A Windows 9x installation names its driver first in "NTMPDriver", then
  // the system's drivers that the device loads beside it.
  struct Ntmp {
    const char* value;
    const char* driver;
  } lists[] = {
      {" zyn540.sys, ks.sys,,\tother.sys ", "zyn540.sys"},
      {"zyn540.sys", "zyn540.sys"},
      {"\tzyn540.sys ,sysaudio.sys", "zyn540.sys"},
      {", ks.sys", ""},
      {"", ""},
  };
  // The driver is the text before the first comma without the blanks and tabs around it. If that
  // first place is empty, as in ", ks.sys", the answer is empty and not the next name, which would
  // be a system driver.
  for (const Ntmp& l : lists) {
    SCOPED_TRACE(l.value);
    EXPECT_EQ(NtmpDeviceDriver(l.value), l.driver);
  }
  // Feeds the first name alone into the image list, so the driver matches while ks.sys, named in
  // the same value, is not taken for the product's.
  const std::vector<std::string> ntmp = {NtmpDeviceDriver("zyn540.sys, ks.sys")};
  EXPECT_TRUE(NamesServiceImage("ZYN540.SYS", ntmp));
  EXPECT_FALSE(NamesServiceImage("ks.sys", ntmp));
}

// A process from the INI may be ended only if it is given as a bare name with .exe. The system's
// own processes are refused in any letter case, and so is the uninstaller, whose name is taken
// from the path passed as the second argument.
TEST(Paths, IniProcessesToEnd) {
  const char* self = "C:\\Setup\\ZynRemoveDriver.exe";
  for (const char* ok : {"windowless.exe", "Kt540Tray.EXE"}) {
    SCOPED_TRACE(ok);
    EXPECT_TRUE(MayEndProcess(ok, self));
  }
  for (const char* bad : {"zynremovedriver.exe", "services.exe", "SVCHOST.EXE", "explorer.exe", "winlogon.exe",
                          "csrss.exe", "C:\\x\\tool.exe", "tool.com", "tool", "", "..\\tool.exe"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(MayEndProcess(bad, self));
  }
}

// Only the extension at the very end is exchanged: the ".exe" in "a.exe.dir" and the ".inf" in
// "my.inf.d" survive. The results change letter case as a whole, upper for the twin and lower for
// the precompiled INF, and a path with another extension gives no result.
TEST(Paths, ExtensionReplacementsTouchOnlyTheExtension) {
  EXPECT_EQ(SelfDeleteTwin("C:\\Setup\\ZynRemoveDriver.exe"), "C:\\SETUP\\ZYNREMOVEDRIVER.DLL");
  EXPECT_EQ(SelfDeleteTwin("C:\\a.exe.dir\\Zyn.EXE"), "C:\\A.EXE.DIR\\ZYN.DLL");
  EXPECT_FALSE(SelfDeleteTwin("C:\\a.exe.dir\\Zyn.com"));
  EXPECT_EQ(PrecompiledInfPath("C:\\WINDOWS\\INF\\OEM3.INF"), "c:\\windows\\inf\\oem3.pnf");
  EXPECT_EQ(PrecompiledInfPath("C:\\my.inf.d\\INF\\OEM3.INF"), "c:\\my.inf.d\\inf\\oem3.pnf");
  EXPECT_FALSE(PrecompiledInfPath("C:\\x.inf.bak"));
}

TEST(Paths, ProductFilePlacesInOrderAndWithinLimits) {
  auto paths = ProductFilePaths("C:\\W", "C:\\W\\S32");
  // The list goes through the places of one file before it turns to the next. The checked indexes
  // fit eight places for each of ten files: index 7 is the catalog folder for the first file, and
  // 79 = 9 * 8 + 7 is the same folder for the last.
  ASSERT_EQ(paths.size(), 80u);
  EXPECT_EQ(paths[0], "C:\\W\\a3d540pu.dll");
  EXPECT_EQ(paths[1], "C:\\W\\S32\\a3d540pu.dll");
  EXPECT_EQ(paths[2], "C:\\W\\System\\a3d540pu.dll");
  EXPECT_EQ(paths[5], "C:\\W\\System32\\drivers\\a3d540pu.dll");
  EXPECT_EQ(paths[7], "C:\\W\\Inf\\Catalog\\a3d540pu.dll");
  EXPECT_EQ(paths[79], "C:\\W\\Inf\\Catalog\\Kt540eye.exe");
  // A Windows directory so long that only the short places fit.
  const std::string w(259 - std::string("\\a3d540pu.dll").size(), 'w');
  auto longPaths = ProductFilePaths(w, "C:\\S");
  for (const auto& p : longPaths) EXPECT_LE(p.size(), 259u);
  EXPECT_EQ(longPaths.front(), w + "\\a3d540pu.dll");
}

TEST(IniLists, FilesNamedByTheProductIni) {
  std::map<std::string, std::string> ini = {
      {"PRODUCT/PRODUCTICON", "kt540.ico"},
      {"PRODUCT/CPLSHORTCUTICON", "..\\..\\boot.ini"},
      {"LOGO/FILE1", "C:\\Vendor\\logo.bmp"},
      {"UNINSTALL/DisplayIcon", "System\\kt540un.ico"},
      {"ICON/TRAY", "system32\\notepad.exe"},
      {"ICON/SHEET", "kt540sheet.ico"},
  };
  // Answers an absent key with an empty string, so the list cannot tell an absent key from an
  // empty one and leaves out both.
  IniReader read = [&](std::string_view s, std::string_view k) {
    auto it = ini.find(std::string(s) + "/" + std::string(k));
    return it == ini.end() ? std::string() : it->second;
  };
  // The product's folder is C:\Vendor here, which is what makes the logo acceptable; the icon keys
  // are taken from the Windows directory.
  const auto files = IniListedFiles({"C:\\WINDOWS", "C:\\Vendor"}, read);
  // A refused entry stays in the list with its reason and without a path, so the caller can log it
  // and has nothing to delete.
  std::vector<std::string> seen;
  for (const IniListedFile& f : files)
    seen.push_back(f.section + "/" + f.key + "=" + (f.path.empty() ? "refused: " + f.refusal : f.path));
  // In the order they are deleted; the missing key "PANEL" is left out.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "PRODUCT/PRODUCTICON=C:\\WINDOWS\\kt540.ico",
                      "PRODUCT/CPLSHORTCUTICON=refused: not a file below the Windows directory",
                      "LOGO/FILE1=C:\\Vendor\\logo.bmp",
                      "UNINSTALL/DisplayIcon=C:\\WINDOWS\\System\\kt540un.ico",
                      "ICON/TRAY=refused: not an icon",
                      "ICON/SHEET=C:\\WINDOWS\\kt540sheet.ico",
                  }));
}

TEST(IniLists, ExtraDevicesAndCustomApps) {
  std::map<std::string, std::string> ini = {
      {"DEV1", "USB\\VID_1234&PID_00aF"}, {"DEV2", "USB"},   {"DEV3", "USB\\CLASS_01"},
      {"DEV4", "VID_12G4&PID_0001"},      {"DEV5", "vid_abcd&pid_0001&mi_00"},
      {"DEV6", "USB\\VID_2E5A&PID_0017" + std::string(260, 'x')},
  };
  // The section is ignored because the device keys are distinct by themselves.
  IniReader read = [&](std::string_view, std::string_view k) {
    auto it = ini.find(std::string(k));
    return it == ini.end() ? std::string() : it->second;
  };
  // A count of 2 with only DEV1 present removes only that device.
  EXPECT_EQ(ExtraDevicePatterns(read, 2), (std::vector<std::string>{"USB\\VID_1234&PID_00aF"}));
  // DEV4 fails on the G, which is no hexadecimal digit. DEV5 passes without the "USB\" in front,
  // in lower case and with an interface number, and is returned as written. DEV6 holds a valid ID
  // but is 21 + 260 = 281 characters long.
  EXPECT_EQ(ExtraDevicePatterns(read, 6),
            (std::vector<std::string>{"USB\\VID_1234&PID_00aF", "vid_abcd&pid_0001&mi_00"}));
  EXPECT_TRUE(ExtraDevicePatterns(read, -5).empty());
  // The refused ones, each with its key and why, for the removal's log.
  std::vector<std::string> refused;
  // The count asks for one key more than there are; DEV7 is absent and therefore is not reported
  // as refused.
  for (const IniListedDevice& d : IniListedDevices(read, 7))
    if (!d.refusal.empty()) refused.push_back(d.key + ": " + d.refusal);
  EXPECT_EQ(refused, (std::vector<std::string>{
                         "DEV2: names no device by vendor and product (VID_xxxx&PID_xxxx)",
                         "DEV3: names no device by vendor and product (VID_xxxx&PID_xxxx)",
                         "DEV4: names no device by vendor and product (VID_xxxx&PID_xxxx)",
                         "DEV6: longer than 259 characters",
                     }));
  EXPECT_EQ(BoundedDeviceCount(2000000000), kMaxExtraDevices);
  // Counts the reads to show that the limit holds inside the loop: a count of two billion from the
  // INI costs kMaxExtraDevices reads, and empty answers do not end the loop early.
  int reads = 0;
  ExtraDevicePatterns([&](std::string_view, std::string_view) { ++reads; return std::string(); }, 2000000000);
  EXPECT_EQ(reads, kMaxExtraDevices);
  auto sections = CustomAppSections();
  // The first section carries no number and the second is number 2, so there is no CUSTOMAPP1.
  ASSERT_EQ(sections.size(), 10u);
  EXPECT_EQ(sections[0], "CUSTOMAPP");
  EXPECT_EQ(sections[1], "CUSTOMAPP2");
  EXPECT_EQ(sections[9], "CUSTOMAPP10");
}

// The appended text begins with a line break, so an entry cannot run into a last line that lacks
// one. The header is looked for in either letter case.
TEST(Wininit, HeaderOnlyWhenTheFirst500BytesLackIt) {
  EXPECT_EQ(WininitAppendText("", "C:\\W\\Kt540.cpl"), "\n[RENAME]\n\nNUL=C:\\W\\Kt540.cpl\n");
  EXPECT_EQ(WininitAppendText("[Rename]\r\nNUL=x\r\n", "p"), "\nNUL=p\n");
  // 495 + 8 puts the end of the header at byte 503, beyond the 500 that are searched, so a second
  // header is written. With 492 in front it ends at byte 500 and is found.
  std::string late(495, ';');
  late += "[RENAME]";
  EXPECT_EQ(WininitAppendText(late, "p"), "\n[RENAME]\n\nNUL=p\n");
  std::string atEdge(492, ';');
  atEdge += "[RENAME]";
  EXPECT_EQ(WininitAppendText(atEdge, "p"), "\nNUL=p\n");
  // The length is passed because a string built from the bare literal would stop at its first NUL.
  // The two NULs in front of the header must not end the search either.
  std::string withNul("\0\0[rename]", 10);
  EXPECT_EQ(WininitAppendText(withNul, "p"), "\nNUL=p\n");
}

TEST(Matching, MultiStringsNeverReadPastTheBuffer) {
  // The literal's own terminator follows the written NUL, which gives the double NUL that closes a
  // multi-string.
  char list[] = "usb\\vid_2e5a&pid_0017&rev_0100\0usb\\class_01\0";
  EXPECT_TRUE(MultiSzContains(list, sizeof list, "CLASS_01", true));
  // With the last argument true the buffer is changed to upper case in place, so a caller that
  // needs the original spelling must copy it first.
  EXPECT_STREQ(list, "USB\\VID_2E5A&PID_0017&REV_0100");
  char raw[] = "usb\\vid_2e5a\0";
  // Without the conversion the comparison is exact, and the lower-case entry does not match.
  EXPECT_FALSE(MultiSzContains(raw, sizeof raw, "USB\\VID_2E5A", false));
  char empty[] = "\0usb\0";
  // An empty string ends the list, so "usb" behind it is not looked at, though it lies inside the
  // buffer.
  EXPECT_FALSE(MultiSzContains(empty, sizeof empty, "USB", true));
  // Four bytes with no NUL check that the size alone bounds the search: "CD" ends on the last
  // byte, while "DE" would need one byte beyond it.
  char full[4] = {'A', 'B', 'C', 'D'};  // no terminator at all
  EXPECT_TRUE(MultiSzContains(full, sizeof full, "CD", true));
  EXPECT_FALSE(MultiSzContains(full, sizeof full, "DE", true));
  EXPECT_TRUE(InfFieldMatches("usb\\Vid_2E5A&Pid_0017&MI_00", "VID_2E5A&PID_0017"));
  EXPECT_FALSE(InfFieldMatches("USB\\VID_2E5A&PID_0018", "VID_2E5A&PID_0017"));
  // Process names are compared by the last path component, ignoring case. A folder named
  // kt540eye.exe or a longer name that begins with it is no match.
  EXPECT_TRUE(ProcessNameMatches("C:\\PROGRAM FILES\\KT540\\KT540EYE.EXE", "kt540eye.exe"));
  EXPECT_TRUE(ProcessNameMatches("kt540eye.exe", "KT540EYE.EXE"));
  EXPECT_FALSE(ProcessNameMatches("C:\\kt540eye.exe\\other.exe", "kt540eye.exe"));
  EXPECT_FALSE(ProcessNameMatches("kt540eye.exe.bak", "kt540eye.exe"));
  // The plain section comes first, then one per decoration. Six decorations are given and five are
  // used, so "d" does not appear.
  EXPECT_EQ(ModelsSections("Zyn", {"NTx86", "NTamd64", "a", "b", "c", "d"}),
            (std::vector<std::string>{"Zyn", "Zyn.NTx86", "Zyn.NTamd64", "Zyn.a", "Zyn.b", "Zyn.c"}));
}

// A device-information set in memory.
struct FakeDevice {
  std::string hw, compat, desc;  // multi-strings as given ('|' separates strings)
  bool removed = false;
  std::uint32_t hwError = 0;     // error the hardware-ID read fails with
};

// Holds one current device, as the real set does: Enum chooses it, and Read and Remove act on it.
// They may be called only after Enum returned true, because a failed Enum leaves the index past
// the end.
class FakeSet : public IDeviceSet {
 public:
  explicit FakeSet(std::vector<FakeDevice> d) : devs(std::move(d)) {}
  bool Enum(int i) override {
    cur = i;
    if (i >= static_cast<int>(devs.size())) {
      // This error is how a caller tells the normal end of the list from a failure.
      last = kErrorNoMoreItems;
      return false;
    }
    return true;
  }
  // Follows the contract of the system's property read: the required size is reported before the
  // buffer is judged, so after kErrorInsufficientBuffer the caller can allocate that much and read
  // again.
  bool Read(DeviceProperty p, char* buf, std::size_t size, std::uint32_t* err, std::size_t* req) override {
    FakeDevice& d = devs[cur];
    if (p == DeviceProperty::HardwareIds && d.hwError) {
      *err = last = d.hwError;
      return false;
    }
    std::string v = p == DeviceProperty::HardwareIds ? d.hw : p == DeviceProperty::CompatibleIds ? d.compat : d.desc;
    // An empty field stands for a property the device does not have, which is reported as invalid
    // data and not as an empty string.
    if (v.empty()) {
      *err = last = kErrorInvalidData;
      return false;
    }
    for (char& c : v)
      if (c == '|') c = '\0';
    v.push_back('\0');
    // ID lists need a second NUL to end the list; a description is a single string and gets one.
    if (p != DeviceProperty::Description) v.push_back('\0');
    *req = v.size();
    if (v.size() > size) {
      *err = last = kErrorInsufficientBuffer;
      return false;
    }
    std::copy(v.begin(), v.end(), buf);
    // A successful read may leave an error code behind, so a caller that looks at the last error
    // after success would be misled.
    last = staleAfterRead;
    return true;
  }
  // Marks the device and leaves it in the list, so the indexes of the devices after it do not
  // shift during a removal.
  bool Remove() override {
    devs[cur].removed = true;
    last = 0;
    return true;
  }
  std::uint32_t LastError() override { return last; }
  void ClearLastError() override { last = 0; }
  std::vector<FakeDevice> devs;
  int cur = 0;
  std::uint32_t last = 0;
  std::uint32_t staleAfterRead = 0;  // what a successful read leaves as last error (wine: 2)
};

struct Dump : IDumpSink {
  void Append(const std::string& l) override { text += l; }
  std::string text;
};

// Device 0 is the product itself, 2 matches by a hardware ID with an interface number, and 3 only
// by a lower-case compatible ID. Device 1 is unrelated, and device 4 has no property at all, so a
// search must get past failed reads.
std::vector<FakeDevice> ProductTree() {
  return {
      {"USB\\VID_2E5A&PID_0017&REV_0100|USB\\VID_2E5A&PID_0017", "USB\\Class_01", "Vantoro KT540 Sound Device"},
      {"USB\\ROOT_HUB", "", "USB Root Hub"},
      {"USB\\VID_2E5A&PID_0017&MI_01", "", "USB Input Device"},
      {"HID\\Other", "usb\\vid_2e5a&pid_0017", "HID Sound Device"},
      {"", "", ""},
  };
}

TEST(DeviceFinder, InstalledDevicesMatchHardwareThenCompatibleIds) {
  struct Row {
    const char* pattern;
    const char* desc;
    int count;
  };
  // The first number is a filter on the ID, the second on the description. For "Sound Device"
  // devices 0 and 3 remain and "USB Input Device" drops out, giving 2; a null or empty description
  // filters nothing, giving 3.
  const Row rows[] = {
      {"USB\\VID_2E5A&PID_0017", "Vantoro KT540 Sound Device", 1},
      {"usb\\vid_2e5a&pid_0017", "Sound Device", 2},  // lower case matches; device 3 via compatible IDs
      {"USB\\VID_2E5A&PID_0017", "sound device", 0},  // description test keeps letter case
      {"USB\\VID_2E5A&PID_0017", nullptr, 3},
      {"USB\\VID_2E5A&PID_0017", "", 3},
      {"CLASS_01", nullptr, 1},
      {"VID_FFFF", nullptr, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.pattern);
    // A fresh set for each row, so neither a removal mark nor a last error is carried over.
    FakeSet set(ProductTree());
    Dump dump;
    EXPECT_EQ(FindInstalledDevices(set, r.pattern, r.desc, 0, dump), r.count);
    for (auto& d : set.devs) EXPECT_FALSE(d.removed);
  }
}

// The visit lines are the same in both runs; removal adds F3 and F4 right after the line of the
// device removed. Devices 2 and 3 match the ID but not the full description, so only device 0 is
// touched.
TEST(DeviceFinder, DumpLinesWithAndWithoutRemoval) {
  for (int remove : {0, 1}) {
    SCOPED_TRACE(remove);
    FakeSet set(ProductTree());
    Dump dump;
    EXPECT_EQ(FindInstalledDevices(set, "USB\\VID_2E5A&PID_0017", "Vantoro KT540 Sound Device", remove, dump), 1);
    const std::string visits = "\nI: 0\nI: 1\nI: 2\nI: 3\nI: 4";
    if (remove)
      EXPECT_EQ(dump.text, "F1\nI: 0\nF3\nF4\nI: 1\nI: 2\nI: 3\nI: 4\nF5");
    else
      EXPECT_EQ(dump.text, "F1" + visits + "\nF5");
    EXPECT_EQ(set.devs[0].removed, remove == 1);
    EXPECT_FALSE(set.devs[3].removed);
  }
  EXPECT_EQ(DumpStartLine("usb\\x", "Vantoro KT540 Sound Device"), "\nF0 H: usb\\x, N: Vantoro KT540 Sound Device\n");
  EXPECT_EQ(DumpStartLine("p", nullptr), "\nF0 H: p, N: \n");
  // The line is cut at 259 characters, unlike paths, which are refused when too long: a shortened
  // log line does no harm.
  EXPECT_EQ(DumpStartLine(std::string(300, 'p'), "d").size(), 259u);
}

TEST(DeviceFinder, ExistingDeviceUsesHardwareIdsAsPassed) {
  struct Row {
    const char* pattern;
    int result;
    std::uint32_t lastError;
  };
  const Row rows[] = {
      {"USB\\VID_2E5A&PID_0017", 1, 0},
      {"usb\\vid_2e5a&pid_0017", 0, kErrorNoMoreItems},  // the pattern is not upper-cased
      {"USB\\CLASS_01", 0, kErrorNoMoreItems},            // compatible IDs are not read
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.pattern);
    FakeSet set(ProductTree());
    // A value the finder does not return here, so the check below shows that the error was
    // written, also when it is 0.
    std::uint32_t err = 99;
    EXPECT_EQ(FindExistingDevice(set, r.pattern, 1, &err), r.result);
    EXPECT_EQ(err, r.lastError);
    // The removal flag is set for each row, so the rows without a match also show that a failed
    // search removes nothing.
    EXPECT_EQ(set.devs[0].removed, r.result == 1);
  }
}

TEST(DeviceFinder, ExistingDeviceMatchIsNotHiddenByAStaleError) {
  FakeSet set(ProductTree());
  // From here on each successful read leaves error 2. A match must still report 1 with error 0,
  // and the search that finds nothing must end with kErrorNoMoreItems and not with the leftover 2.
  set.staleAfterRead = 2;
  std::uint32_t err = 99;
  EXPECT_EQ(FindExistingDevice(set, "USB\\VID_2E5A&PID_0017", 0, &err), 1);
  EXPECT_EQ(err, 0u);
  EXPECT_EQ(FindExistingDevice(set, "USB\\NONE", 0, &err), 0);
  EXPECT_EQ(err, kErrorNoMoreItems);
}

// A search accepts any pattern that is not empty, but a removal demands both vendor and product.
// "U" or "\" would match nearly every USB device, and a vendor alone would take in that vendor's
// other products.
TEST(DeviceFinder, PatternsTheExportsAccept) {
  struct Row {
    const char* pattern;
    int remove;
    bool accepted;
  };
  const Row rows[] = {
      {nullptr, 0, false}, {"", 0, false}, {"", 1, false}, {"U", 0, true}, {"U", 1, false}, {"\\", 1, false},
      {"USB\\VID_2E5A", 1, false}, {"USB\\VID_2E5A&PID_0017", 1, true}, {"vid_2e5a&pid_0017&mi_01", 1, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << (r.pattern ? r.pattern : "null") << " " << r.remove);
    EXPECT_EQ(IsAcceptedPattern(r.pattern, r.remove), r.accepted);
  }
}

TEST(DeviceFinder, ExistingDeviceErrorsAndLongLists) {
  // The wanted ID stands behind a string of 1100 characters. The whole list takes 1124 bytes with
  // its terminators, so a finder that starts with a smaller buffer has to read again at the size
  // reported.
  std::string longList = std::string(1100, 'X') + "|USB\\VID_2E5A&PID_0017";
  FakeSet set({{"", "", "", false, 5 /* access denied */}, {longList, "", ""}});
  std::uint32_t err = 0;
  // Access denied on the first device ends the search with that error, although the second device
  // would match; the caller thus learns that the answer is not a plain "not there".
  EXPECT_EQ(FindExistingDevice(set, "USB\\VID_2E5A&PID_0017", 0, &err), 0);
  EXPECT_EQ(err, 5u);
  // Invalid data only means that the device has no hardware IDs. It is passed over, and the second
  // device is found, removed and reported with error 0.
  FakeSet set2({{"", "", "", false, kErrorInvalidData}, {longList, "", ""}});
  EXPECT_EQ(FindExistingDevice(set2, "USB\\VID_2E5A&PID_0017", 1, &err), 1);
  EXPECT_EQ(err, 0u);
  EXPECT_TRUE(set2.devs[1].removed);
}

}  // namespace
