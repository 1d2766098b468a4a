// DebugLog: captured DbgPrint text of one machine.
//
// Each DbgPrint call is one entry with the virtual time and the name of the
// context that printed it. With echo on (the host's --verbose), entries are
// also written to stderr as they come.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ntdef.h"

namespace plat {

class Machine;

struct DebugLine {
  int64_t time;         // interrupt time, 100 ns units
  std::string context;  // who printed it
  std::string text;     // as formatted, newlines included
};

class DebugLog {
 public:
  explicit DebugLog(Machine& machine);
  void Teardown(std::vector<std::string>& problems);

  void Add(int64_t time, std::string context, std::string text);

  std::string Text() const;  // every entry's text, in order
  std::vector<DebugLine> Lines() const;
  bool Contains(std::string_view text) const;
  void Clear();

  void SetEcho(bool echo);
  bool Echo() const;

 private:
  Machine& machine_;
  mutable std::mutex mutex_;
  std::vector<DebugLine> lines_;
  bool echo_ = false;
};

}  // namespace plat
