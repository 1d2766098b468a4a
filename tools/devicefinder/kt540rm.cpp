// kt540rm.dll: finds device nodes by a hardware-ID pattern in SetupAPI's
// device-information sets and removes them on request.
#include <windows.h>
#include <setupapi.h>

#include <cstdio>
#include <cstring>

#include "dumplines.h"
#include "finder.h"
#include "text.h"

namespace {

using namespace kt::uninst;

class CSetupDiDeviceSet : public IDeviceSet {
 public:
  explicit CSetupDiDeviceSet(HDEVINFO set) : m_set(set) {}
  bool Enum(int index) override {
    std::memset(&m_data, 0, sizeof m_data);
    m_data.cbSize = sizeof m_data;
    return ::SetupDiEnumDeviceInfo(m_set, static_cast<DWORD>(index), &m_data) != FALSE;
  }
  bool Read(DeviceProperty p, char* buf, std::size_t size, std::uint32_t* error, std::size_t* required) override {
    DWORD prop = p == DeviceProperty::HardwareIds     ? SPDRP_HARDWAREID
                 : p == DeviceProperty::CompatibleIds ? SPDRP_COMPATIBLEIDS
                                                      : SPDRP_DEVICEDESC;
    DWORD type = 0, need = 0;
    if (::SetupDiGetDeviceRegistryPropertyA(m_set, &m_data, prop, &type, reinterpret_cast<BYTE*>(buf),
                                            static_cast<DWORD>(size), &need)) {
      *required = need;
      return true;
    }
    *error = ::GetLastError();
    *required = need;
    return false;
  }
  bool Remove() override { return ::SetupDiRemoveDevice(m_set, &m_data) != FALSE; }
  std::uint32_t LastError() override { return ::GetLastError(); }
  void ClearLastError() override { ::SetLastError(ERROR_SUCCESS); }

 private:
  HDEVINFO m_set;
  SP_DEVINFO_DATA m_data{};
};

// Each line is appended on its own, so a trace survives a crash of the caller.
class CDumpFile : public IDumpSink {
 public:
  void Append(const std::string& line) override {
    const char* mode = "at";
    if (FILE* probe = std::fopen(kDumpFile, "rb")) {
      std::fseek(probe, 0, SEEK_END);
      if (std::ftell(probe) > kDumpFileLimit) mode = "wt";
      std::fclose(probe);
    }
    FILE* f = std::fopen(kDumpFile, mode);
    if (!f) return;
    std::fprintf(f, "%s", line.c_str());
    std::fclose(f);
  }
};

}  // namespace

extern "C" int __cdecl ZynFindInstalledDevice(const char* pattern, const char* description, int remove) {
  if (!IsAcceptedPattern(pattern, remove)) return 0;
  // A pattern that does not fit is refused: a cut pattern would match more devices.
  char copy[kMaxPath];
  if (!CopyBounded(copy, sizeof copy, pattern)) return 0;
  UpperInPlace(copy, sizeof copy);
  CDumpFile dump;
  dump.Append(DumpStartLine(pattern, description));
  HDEVINFO set = ::SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
  if (set == INVALID_HANDLE_VALUE) return 0;
  CSetupDiDeviceSet devices(set);
  int count = FindInstalledDevices(devices, copy, description, remove, dump);
  ::SetupDiDestroyDeviceInfoList(set);
  return count;
}

extern "C" int __cdecl ZynFindExistingDevice(const char* pattern, int remove) {
  if (!IsAcceptedPattern(pattern, remove)) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  HDEVINFO set = ::SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES);
  if (set == INVALID_HANDLE_VALUE) return 0;
  CSetupDiDeviceSet devices(set);
  std::uint32_t err = 0;
  int found = FindExistingDevice(devices, pattern, remove, &err);
  ::SetupDiDestroyDeviceInfoList(set);
  ::SetLastError(err);
  return found;
}

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
