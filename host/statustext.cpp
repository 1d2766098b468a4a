/*
 * Turns a driver's NTSTATUS into text for messages by looking the code up in a fixed table, and
 * falls back to the bare number when the table has no entry.
 */
#include "statustext.h"

#include <cstdio>

namespace host {

// With `meaning` false a known status gives its name alone, without number or explanation; an
// unknown one reads the same either way.
std::string StatusName(NTSTATUS status, bool meaning) {
  struct Known {
    NTSTATUS status;
    const char* name;
    const char* meaning;
  };
  // Searched from the top by exact value, so the order of the rows does not matter as long as each
  // status has one row. STATUS_SUCCESS has none and would come out as "status 0x00000000".
  static const Known kKnown[] = {
      {STATUS_UNSUCCESSFUL, "STATUS_UNSUCCESSFUL", "the driver has nothing that answers it"},
      {STATUS_NOT_IMPLEMENTED, "STATUS_NOT_IMPLEMENTED", "the driver does not implement it"},
      {STATUS_INVALID_PARAMETER, "STATUS_INVALID_PARAMETER", "the driver does not take this request or value"},
      {STATUS_INVALID_DEVICE_REQUEST, "STATUS_INVALID_DEVICE_REQUEST", "the device does not take this request"},
      {STATUS_NOT_SUPPORTED, "STATUS_NOT_SUPPORTED", "not supported"},
      {STATUS_NOT_FOUND, "STATUS_NOT_FOUND", "not found"},
      {STATUS_BUFFER_TOO_SMALL, "STATUS_BUFFER_TOO_SMALL", "the answer needs a larger buffer"},
      {STATUS_BUFFER_OVERFLOW, "STATUS_BUFFER_OVERFLOW", "the answer needs a larger buffer"},
      {STATUS_INSUFFICIENT_RESOURCES, "STATUS_INSUFFICIENT_RESOURCES", "out of memory"},
      {STATUS_NO_MEMORY, "STATUS_NO_MEMORY", "out of memory"},
      {STATUS_OBJECT_NAME_NOT_FOUND, "STATUS_OBJECT_NAME_NOT_FOUND", "no such file or object"},
      {STATUS_OBJECT_PATH_NOT_FOUND, "STATUS_OBJECT_PATH_NOT_FOUND", "no such folder"},
      {STATUS_OBJECT_PATH_SYNTAX_BAD, "STATUS_OBJECT_PATH_SYNTAX_BAD", "the name is not allowed"},
      {STATUS_OBJECT_NAME_INVALID, "STATUS_OBJECT_NAME_INVALID", "the name is not allowed"},
      {STATUS_ACCESS_DENIED, "STATUS_ACCESS_DENIED", "access denied"},
      {STATUS_SHARING_VIOLATION, "STATUS_SHARING_VIOLATION", "in use by another"},
      {STATUS_END_OF_FILE, "STATUS_END_OF_FILE", "the file ends too early"},
      {STATUS_DEVICE_NOT_CONNECTED, "STATUS_DEVICE_NOT_CONNECTED", "the device is not connected"},
      {STATUS_DEVICE_REMOVED, "STATUS_DEVICE_REMOVED", "the device was removed"},
      {STATUS_NO_SUCH_DEVICE, "STATUS_NO_SUCH_DEVICE", "no such device"},
      {STATUS_INVALID_DEVICE_STATE, "STATUS_INVALID_DEVICE_STATE", "the device is not in a state to do it"},
      {STATUS_DEVICE_CONFIGURATION_ERROR, "STATUS_DEVICE_CONFIGURATION_ERROR", "the device's configuration is refused"},
  };
  char code[16];
  // The cast gives %X the unsigned value it expects, since NTSTATUS is signed:
  // STATUS_INVALID_PARAMETER prints as 0xC000000D. That is ten characters and the terminator,
  // within the 16 of `code`.
  std::snprintf(code, sizeof code, "0x%08X", unsigned(status));
  for (const Known& k : kKnown)
    if (k.status == status) return meaning ? std::string(k.name) + " (" + code + ": " + k.meaning + ")" : k.name;
  return std::string("status ") + code;
}

}  // namespace host
