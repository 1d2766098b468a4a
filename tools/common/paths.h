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

// A path from the product INI, checked and normalised ("/" as "\", "." parts
// and doubled separators dropped). `relative` asks for a path below the
// Windows directory; otherwise a full path on the Windows directory's drive.
// Nothing for anything else: "\\?\", "\\.\" and UNC paths, device names,
// streams, names with trailing dots or blanks, and any ".." part (an INI that
// climbs out of a folder names no file of the product's).
std::optional<std::string> ProductIniPath(std::string_view value, bool relative, std::string_view windowsDir);

// The INI names the product's pictures (icons, a logo). A program, library,
// driver or setup file is never one of them unless it carries one of the
// product's own file names: such a name would delete a file of the system.
bool MayDeleteIniListedFile(std::string_view path);

// A bare file name: no directory part, no drive, not "." or "..".
bool IsBareFileName(std::string_view name);

// The name the control software reports for the driver is deleted only when
// one of the product's services names that file as its image: the file part
// of an ImagePath value, letter case ignored.
bool NamesServiceImage(std::string_view fileName, const std::vector<std::string>& imagePaths);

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

// The files the product INI names for deletion, in order, each through
// `ProductIniPath` and `MayDeleteIniListedFile`; refused values are left out.
std::vector<std::string> IniListedFiles(std::string_view windowsDir, const IniReader& ini);

// "CUSTOMAPP", then "CUSTOMAPP2" to "CUSTOMAPP10".
std::vector<std::string> CustomAppSections();

// The INI may name this many extra devices at most ("NOTE", "COUNT").
inline constexpr int kMaxExtraDevices = 256;
int BoundedDeviceCount(int count);

// An extra device pattern from the INI must name one product: a vendor and a
// product identifier ("VID_xxxx&PID_xxxx"). A wider pattern would match, across
// every device class and every OEM INF, far more than the product.
bool IsProductDevicePattern(std::string_view pattern);

// The extra device patterns of "NOTE": DEV0..DEV(COUNT-1), empty and refused ones left out.
std::vector<std::string> ExtraDevicePatterns(const IniReader& ini, int count);

}  // namespace kt::uninst
