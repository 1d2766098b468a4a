#include "finder.h"

#include <cstring>
#include <string_view>
#include <vector>

#include "dumplines.h"
#include "matching.h"
#include "paths.h"
#include "text.h"

namespace kt::uninst {

namespace {

bool ReadList(IDeviceSet& set, DeviceProperty p, char* buf, std::uint32_t* err) {
  std::memset(buf, 0, kIdListBytes);
  std::size_t required = 0;
  // One byte stays NUL, so a full buffer still ends its last string.
  return set.Read(p, buf, kIdListBytes - 1, err, &required);
}

}  // namespace

bool IsAcceptedPattern(const char* pattern, int remove) {
  if (!pattern || pattern[0] == '\0') return false;
  return !remove || IsProductDevicePattern(pattern);
}

int FindInstalledDevices(IDeviceSet& set, const char* pattern, const char* description, int remove,
                         IDumpSink& dump) {
  const std::string upper = ToUpper(pattern);
  char ids[kIdListBytes];
  char desc[kDescriptionBytes];
  int count = 0;
  dump.Append(kDumpSetOpen);
  for (int index = 0; set.Enum(index); ++index) {
    dump.Append(DumpIndexLine(index));
    std::uint32_t err = 0;
    bool marked = false;
    if (ReadList(set, DeviceProperty::HardwareIds, ids, &err) && ids[0] != '\0')
      marked = MultiSzContains(ids, kIdListBytes, upper, true);
    if (!marked) {
      if (!ReadList(set, DeviceProperty::CompatibleIds, ids, &err) || ids[0] == '\0') continue;
      if (!MultiSzContains(ids, kIdListBytes, upper, true)) continue;
    }
    if (description && description[0] != '\0') {
      std::memset(desc, 0, sizeof desc);
      std::size_t required = 0;
      if (!set.Read(DeviceProperty::Description, desc, sizeof desc - 1, &err, &required)) continue;
      if (std::string_view(desc).find(description) == std::string_view::npos) continue;
    }
    ++count;
    if (remove) {
      dump.Append(kDumpBeforeRemove);
      set.Remove();
      dump.Append(kDumpAfterRemove);
    }
  }
  dump.Append(kDumpEnd);
  return count;
}

int FindExistingDevice(IDeviceSet& set, const char* pattern, int remove, std::uint32_t* lastError) {
  const std::string_view wanted(pattern ? pattern : "");
  std::vector<char> ids(kIdListBytes);
  for (int index = 0; set.Enum(index); ++index) {
    std::fill(ids.begin(), ids.end(), 0);
    std::uint32_t err = 0;
    std::size_t required = 0;
    bool ok = set.Read(DeviceProperty::HardwareIds, ids.data(), ids.size() - 1, &err, &required);
    if (!ok && err == kErrorInsufficientBuffer && required > 0 && required < (1u << 20)) {
      // A list larger than the usual buffer is read again at its own size.
      ids.assign(required + 1, 0);
      ok = set.Read(DeviceProperty::HardwareIds, ids.data(), ids.size() - 1, &err, &required);
      if (!ok && err == kErrorInsufficientBuffer) {
        ids.assign(kIdListBytes, 0);
        continue;
      }
    }
    if (!ok) {
      if (err == kErrorInvalidData || err == kErrorInsufficientBuffer) {
        if (ids.size() != kIdListBytes) ids.assign(kIdListBytes, 0);
        continue;
      }
      *lastError = err;
      return 0;
    }
    const bool match = MultiSzContains(ids.data(), ids.size(), wanted, true);
    if (ids.size() != kIdListBytes) ids.assign(kIdListBytes, 0);
    if (!match) continue;
    set.ClearLastError();
    if (remove) set.Remove();
    *lastError = set.LastError();
    return *lastError == kErrorSuccess ? 1 : 0;
  }
  *lastError = set.LastError();
  return 0;
}

}  // namespace kt::uninst
