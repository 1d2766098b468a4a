// Registry: the machine's in-memory hive, loaded from and saved to a REGEDIT4 text file.
//
// Keys live under "\Registry\Machine" and "\Registry\User" (at most 512
// levels deep); names are compared case-insensitively and kept with their
// case. With a state folder the machine's hive is read from "registry.reg"
// there at start and written back (non-volatile keys only) at shutdown; a
// file that does not load is set aside as "registry.reg.bad" and the run
// starts with an empty hive (LoadError() says why and where it went).
//
// The text form, UTF-8 (a UTF-16LE "Windows Registry Editor Version 5.00"
// export with its byte order mark is read too):
//   REGEDIT4
//
//   [HKEY_LOCAL_MACHINE\Software\Vendor]        ([\Registry\Machine\...] is read too)
//   @="default value"                           REG_SZ, escapes \\ \" \n \r \t \uXXXX
//   "Count"=dword:0000002a                      REG_DWORD
//   "Blob"=hex:01,02,ff                         REG_BINARY
//   "Path"=hex(2):25,00,...                     any other type: hex(type): data bytes
//   "Gone"=-                                    (read only) deletes a value
//   [-\Registry\Machine\Software\Old]           (read only) deletes a key and its subkeys
// Long hex lines continue on the next line after a trailing backslash. Key
// names write control characters as %XX, unpaired surrogates as %uXXXX and
// '%' as %25; text that is not well-formed UTF-8 is refused.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ntdef.h"
#include "zwapi.h"

namespace plat {

class Machine;
namespace reg {
struct Key;
}

struct RegistryValue {
  std::u16string name;  // empty: the key's default value
  ULONG type = 0;
  std::vector<UCHAR> data;
  bool operator==(const RegistryValue&) const = default;
};

class Registry {
 public:
  explicit Registry(Machine& machine);
  ~Registry();
  void Teardown(std::vector<std::string>& problems);

  // Access masks are always recorded on key handles; with checks on (the
  // default) a call the handle's access does not allow gives
  // STATUS_ACCESS_DENIED.
  void SetAccessChecks(bool on);
  bool AccessChecks() const;

  // --- Direct access for tests and the host: absolute paths ("\Registry\Machine\...").
  // Setters create missing keys; they return false for a path outside the
  // hive's two roots or a deleted key.
  bool KeyExists(std::u16string_view path) const;
  bool CreateKey(std::u16string_view path, bool isVolatile = false);
  bool DeleteKey(std::u16string_view path);  // with every subkey
  bool SetValue(std::u16string_view path, std::u16string_view name, ULONG type, const void* data, size_t size);
  bool SetDword(std::u16string_view path, std::u16string_view name, ULONG value);
  bool SetString(std::u16string_view path, std::u16string_view name, std::u16string_view value,
                 ULONG type = REG_SZ);
  bool SetMultiString(std::u16string_view path, std::u16string_view name, const std::vector<std::u16string>& values);
  bool SetBinary(std::u16string_view path, std::u16string_view name, const std::vector<UCHAR>& data);
  bool DeleteValue(std::u16string_view path, std::u16string_view name);
  std::optional<RegistryValue> GetValue(std::u16string_view path, std::u16string_view name) const;
  std::optional<ULONG> GetDword(std::u16string_view path, std::u16string_view name) const;  // 4-byte REG_DWORD
  // REG_SZ or REG_EXPAND_SZ, up to the first null character.
  std::optional<std::u16string> GetString(std::u16string_view path, std::u16string_view name) const;
  std::vector<std::u16string> SubKeys(std::u16string_view path) const;
  std::vector<RegistryValue> Values(std::u16string_view path) const;

  // --- Text form.
  // REGEDIT4 text of `path` and everything below it, volatile keys included.
  std::string Dump(std::u16string_view path = u"\\Registry") const;
  std::string ToText() const;  // the whole hive without volatile keys: what Save writes
  // Merges `text` into the hive. Nothing is changed unless all of it parses;
  // on failure `error` says "line N: ...".
  bool FromText(std::string_view text, std::string* error);
  bool Load(const std::filesystem::path& file, std::string* error);
  bool Save(const std::filesystem::path& file, std::string* error) const;
  // Why the state folder's registry file was not used ("" when it was, or
  // when there was none), and where it was moved ("" when it was not).
  const std::string& LoadError() const { return loadError_; }
  const std::filesystem::path& SetAsidePath() const { return setAside_; }

  // For the Zw entry points (registry.cpp).
  std::mutex& mutex() const { return mutex_; }
  reg::Key& root() const { return *root_; }
  int64_t SystemTime() const;

 private:
  std::string TextLocked(const reg::Key& key, bool withVolatile) const;
  void SetAside(const std::filesystem::path& file);

  Machine& machine_;
  mutable std::mutex mutex_;
  std::shared_ptr<reg::Key> root_;
  bool accessChecks_ = true;
  bool booting_ = true;  // inside the constructor: the clock does not run yet
  std::string loadError_;
  std::filesystem::path setAside_;
};

}  // namespace plat
