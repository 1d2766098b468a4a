// The device finder's search over a device-information set, behind a narrow
// interface so the same code runs over SetupAPI in kt540rm.dll and over a
// small fake in the unit tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kt::uninst {

// Last-error values the search looks at (the platform's codes).
inline constexpr std::uint32_t kErrorSuccess = 0;
inline constexpr std::uint32_t kErrorInsufficientBuffer = 122;
inline constexpr std::uint32_t kErrorInvalidData = 13;
inline constexpr std::uint32_t kErrorNoMoreItems = 259;

inline constexpr std::size_t kIdListBytes = 1024;
inline constexpr std::size_t kDescriptionBytes = 260;

enum class DeviceProperty { HardwareIds, CompatibleIds, Description };

// One open device-information set.
class IDeviceSet {
 public:
  virtual ~IDeviceSet() = default;
  // False once the index is past the last device.
  virtual bool Enum(int index) = 0;
  // Reads a property of the device last enumerated into buf[size]; on failure
  // returns false and *error holds the platform's error; *required the size
  // the property needs.
  virtual bool Read(DeviceProperty p, char* buf, std::size_t size, std::uint32_t* error,
                    std::size_t* required) = 0;
  virtual bool Remove() = 0;
  // The thread's last-error value (the platform's GetLastError), and setting it to 0.
  virtual std::uint32_t LastError() = 0;
  virtual void ClearLastError() = 0;
};

// Appends one trace line to the dump.
class IDumpSink {
 public:
  virtual ~IDumpSink() = default;
  virtual void Append(const std::string& line) = 0;
};

// Both exports refuse an empty pattern, and a removal with a pattern that does
// not name one product ("VID_xxxx&PID_xxxx"): "USB" or "\" would remove every
// device node of a kind, or all of them.
bool IsAcceptedPattern(const char* pattern, int remove);

// `ZynFindInstalledDevice` after its set is open. `pattern` is already
// checked non-empty and at most 259 characters.
int FindInstalledDevices(IDeviceSet& set, const char* pattern, const char* description, int remove,
                         IDumpSink& dump);

// `ZynFindExistingDevice` after its set is open: 1 when the search ended with
// last error 0; *lastError the value to leave as the thread's last error. A
// successful read may leave an error of the platform's own inner calls behind
// (wine leaves 2), so a match starts from 0: only the removal can then set one.
int FindExistingDevice(IDeviceSet& set, const char* pattern, int remove, std::uint32_t* lastError);

}  // namespace kt::uninst
