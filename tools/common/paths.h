// Path building for the removal: every joined path must fit the 260-character
// buffers, and paths that come from outside (the product INI, the control
// software) must not leave the directory they are meant for.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kt::uninst {

// a + "\" + b (+ "\" + c); nothing when the result would exceed 259 characters.
std::optional<std::string> JoinPath(std::string_view a, std::string_view b);
std::optional<std::string> JoinPath(std::string_view a, std::string_view b, std::string_view c);
// a + b, the same limit (for fixed tails such as "\Vtrenu.ini").
std::optional<std::string> ConcatPath(std::string_view a, std::string_view b);

// The folders that hold what the product installed: the Windows directory
// and the product's own folder (empty when it is not known), and the folders
// of users' profiles, which hold nothing of the product's (besides the
// Windows directory's "Profiles", "Desktop" and "Start Menu", which always
// count). All normalised.
struct ProductPlaces {
  std::string windowsDir;
  std::string productDir;
  std::vector<std::string> profileRoots;
};

// A full path from outside, normalised the way the platform resolves it
// before the path is judged: "/" as "\", "." parts and doubled separators
// dropped, ".." parts applied (never above the drive's root), and the "\\?\"
// and "\\.\" forms of a drive path ("\\?\C:\...") taken as the drive path.
// Nothing for a path that names no file on a drive: UNC paths and the other
// "\\?\" and "\\.\" forms, "\??\", relative paths, a drive's root, device
// names, streams, and names the platform would change (trailing dot or blank).
std::optional<std::string> NormaliseFullPath(std::string_view path);

// A value of the product INI as the path it names: `relative` joins it to the
// Windows directory; otherwise it must be a full path. Normalised as above.
std::optional<std::string> ProductIniPath(std::string_view value, bool relative, std::string_view windowsDir);

// `path` lies below `folder` (both normalised), letter case ignored.
bool IsInsideFolder(std::string_view path, std::string_view folder);

// The folders that the product's folder is judged against, all normalised:
// the Windows directory, the programs folders ("ProgramFilesDir" and, on
// 64-bit systems, the other two), the folders the programs share
// ("CommonFilesDir" and, on 64-bit systems, the other two), the folders of
// users' profiles, and the folder and file name of this program.
struct SharedFolders {
  std::string windowsDir;
  std::vector<std::string> programsDirs;
  std::vector<std::string> profileRoots;
  std::string ownDir;
  std::vector<std::string> commonDirs = {};
  std::string ownName = {};
};

// A path with its short (8.3) names written out long, as the platform tells
// them; the path itself where it cannot tell.
using LongName = std::function<std::string(std::string_view)>;
// Whether a file (not a folder) is there.
using FileExists = std::function<bool(std::string_view)>;

// The uninstaller's own file name, as its setup installs it.
inline constexpr std::string_view kUninstallerName = "ZynRemoveDriver.exe";

// The product's folder as its uninstall entry names it: "InstallLocation",
// else the folder of the program of "UninstallString" (quoted or not, with
// arguments after it), with its names written out long. The product owns
// a folder of its own below a programs folder, the folder this program
// runs from, or a folder the user chose for it when that folder holds the
// uninstaller that "UninstallString" names (by the uninstaller's file name,
// and `exists` says it is there); never a drive's root, a folder in the
// Windows directory, one that is or holds the Windows directory or a
// programs folder, one that is, holds or lies in a folder the programs
// share ("Common Files" below each programs folder counts as one), nor one
// that is, holds or lies below a user's profile. Empty when the entry names
// no such folder.
std::string ProductFolderFrom(std::string_view installLocation, std::string_view uninstallString,
                              const SharedFolders& shared, const LongName& longName = {},
                              const FileExists& exists = {});

// What an INI key names: an icon ("PRODUCT", "UNINSTALL", "ICON") or the
// logo ("LOGO").
enum class IniFileKind { kIcon, kLogo };

// Why the INI's value may not be deleted, or empty when it may. The value is
// judged as the path it names with its names written out long (`longName`,
// where given), and `path` receives that path. The file must lie in the
// product's folder, or directly in the Windows directory or in one of the
// product's folders there (`kProductSubdirs`, not below them), and never in
// a user's profile. It must be a picture of the key's kind (an icon; the
// logo: an icon or an image) or carry one of the product's own file names;
// in the Windows directory's folders, which the system and other programs
// share, a picture must carry the product's name (`IsNamedAfterProduct`).
std::string IniFileRefusal(std::string_view value, bool relative, IniFileKind kind, const ProductPlaces& places,
                           std::string* path, const LongName& longName = {});

// The stems of the product's own names: its files and services ("Kt540.SYS",
// "kt540rm.dll", "a3d540pu.dll", "v540prop.dll", "fltr540.dll", "ZynFltr.dll",
// "ZynRemoveDriver.exe", "Vtrenu.ini", "vtrenxu") and its brand.
extern const char* const kProductNameStems[7];

// A file name that begins with one of the stems and has more after it
// ("zyn540.ico", "Vantoro.bmp"), letter case ignored: how the product's
// pictures in the Windows directory are named.
bool IsNamedAfterProduct(std::string_view fileName);

// `path` lies in a user's profile: below one of `places.profileRoots`, or
// below the Windows directory's "Profiles", "Desktop" or "Start Menu".
bool InUserProfile(std::string_view path, const ProductPlaces& places);

// A running program that the INI names ("CUSTOMFILE") is ended only when its
// image (a normalised full path) is one of the product's: in the product's
// folder, or one of the product's own file names in the Windows directory.
bool IsProductProgram(std::string_view imagePath, const ProductPlaces& places);

// A bare file name: no directory part, no drive, not "." or "..".
bool IsBareFileName(std::string_view name);

// The name the control software reports for the driver is deleted only when
// the product registered that file as its driver: the file part of a
// service's ImagePath value, or the device's own driver of its "NTMPDriver"
// list (Windows 9x), letter case ignored.
bool NamesServiceImage(std::string_view fileName, const std::vector<std::string>& imagePaths);

// The device's own driver in an "NTMPDriver" value: the first name of its
// comma-separated list (blanks around it dropped), empty when there is none.
// The names after it are the system's kernel-streaming drivers that the
// device loads beside its own ("ks.sys", "sysaudio.sys"): never the product's.
std::string NtmpDeviceDriver(std::string_view value);

// A process that the product INI names ("CUSTOMFILE") may be ended only when
// it is a bare ".exe" name that is neither this program (`ownImage`, a path or
// a name) nor a process of the system.
bool MayEndProcess(std::string_view imageName, std::string_view ownImage);

// The program's ".DLL" twin: the extension ".EXE" of the upper-cased path,
// replaced. Nothing when the program's own name does not end in ".EXE".
std::optional<std::string> SelfDeleteTwin(std::string_view modulePath);

// The precompiled INF beside an INF: the lower-cased path with its extension
// ".inf" replaced by ".pnf". Nothing when the path does not end in ".inf".
std::optional<std::string> PrecompiledInfPath(std::string_view infPath);

// The ten product files, in the order they are deleted.
extern const char* const kProductFiles[10];
// The subdirectories of the Windows directory searched for them.
extern const char* const kProductSubdirs[6];

// Every place a product file is deleted from, in order: the Windows directory,
// the System directory, then the six subdirectories. Paths that do not fit are
// left out.
std::vector<std::string> ProductFilePaths(std::string_view windowsDir, std::string_view systemDir);

// Reads one value of the product INI file: (section, key) -> value, empty when missing.
using IniReader = std::function<std::string(std::string_view section, std::string_view key)>;

// A file the product INI names for deletion: where in the INI, the value, and
// either the path to delete or why it is refused.
struct IniListedFile {
  std::string section, key, value, path, refusal;
};
// Every file the product INI names, in the order they are deleted; missing
// keys are left out.
std::vector<IniListedFile> IniListedFiles(const ProductPlaces& places, const IniReader& ini,
                                          const LongName& longName = {});

// "CUSTOMAPP", then "CUSTOMAPP2" to "CUSTOMAPP10".
std::vector<std::string> CustomAppSections();

// The INI may name this many extra devices at most ("NOTE", "COUNT").
inline constexpr int kMaxExtraDevices = 256;
int BoundedDeviceCount(int count);

// An extra device pattern from the INI must name one product: a vendor and a
// product identifier ("VID_xxxx&PID_xxxx"). A wider pattern would match, across
// every device class and every OEM INF, far more than the product.
bool IsProductDevicePattern(std::string_view pattern);

// An extra device that "NOTE" names: its key ("DEV3"), the pattern, and why
// it is refused (empty when it is not).
struct IniListedDevice {
  std::string key, value, refusal;
};
// DEV0..DEV(COUNT-1) of "NOTE" (the count bounded), empty ones left out.
std::vector<IniListedDevice> IniListedDevices(const IniReader& ini, int count);

// The extra device patterns of "NOTE": DEV0..DEV(COUNT-1), empty and refused ones left out.
std::vector<std::string> ExtraDevicePatterns(const IniReader& ini, int count);

}  // namespace kt::uninst
