// The removal engine: everything the uninstaller takes away, in its order.
// Every step is best effort; a missing item is skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// `RemoveDriver` fills this with the name the running driver reported.
extern char g_szDriverFileName[260];

// How the removal learns the running driver's file name. COM objects of the
// control software's server live on the thread that created them (the server
// names no threading model), so a removal on another thread hands the query
// to the thread that runs COM.
using DriverNameQuery = void (*)(char* out, std::size_t size);
// Asks the control software's COM server on the calling thread.
void QueryDriverFileName(char* out, std::size_t size);

// `callerWindow`: the window of a silent run's caller ("SILENCE"), 0 for none;
// its program is never closed or ended, and the window never closed.
int RemoveDriver(DriverNameQuery queryName = nullptr, std::uint32_t callerWindow = 0);

class CDriverRemover {
 public:
  int RemoveDevicesAndFiles();
  int CallDeviceFinder(const char* pattern, const char* description, int remove);
  int CloseRunningApps();
  int DeleteProductFiles();
  int DeleteIniListedFiles();
  int CleanInfFiles(const char* pattern);
  int InfListsHardwareId(const char* infPath, const char* pattern);
  int GetInfStringField(void* context, unsigned field, std::string& out);
};

int FindFiles(std::vector<std::string>& list, const char* dir, int recurse, const char* pattern);
int DeleteFileForced(const char* path);
int ScheduleDeleteOnReboot(const char* path);
int DeleteDriverServices();

// The product's fixed names.
inline constexpr char kHardwareId[] = "VID_2E5A&PID_0017";
inline constexpr char kDeviceDescription[] = "Vantoro KT540 Sound Device";
