// FaultInjector: injected failures of pool, IRP, thread, registry and file calls.
//
// Every injectable platform call asks ShouldFail(kind, tag, site) before it
// does its work; `site` is the return address of the WDK entry point (the
// driver code that made the call), `tag` the pool tag where there is one.
// Rules are counted from the moment they are added: FailNth(kPool, 3) fails
// the third pool allocation made after the call.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "addresstable.h"
#include "machinemutex.h"
#include "ntdef.h"

namespace plat {

class Machine;

enum class FaultKind : int {
  Pool,      // ExAllocatePool*: the caller gets null
  Irp,       // IoAllocateIrp: the caller gets null
  Thread,    // PsCreateSystemThread: STATUS_INSUFFICIENT_RESOURCES
  Registry,  // Zw*Key calls: STATUS_INSUFFICIENT_RESOURCES
  File,      // Zw*File calls: STATUS_INSUFFICIENT_RESOURCES
};
inline constexpr int kFaultKinds = 5;
const char* FaultKindName(FaultKind kind);

inline constexpr uint64_t kFaultForever = std::numeric_limits<uint64_t>::max();

// A rule matches calls of its kind (and, when set, of its tag, its call site
// or its distinct-site number). Of the matching calls the first `skip` pass,
// the next `count` fail, and the rule is spent after that.
struct FaultRule {
  FaultKind kind = FaultKind::Pool;
  std::optional<ULONG> tag;
  const void* site = nullptr;
  size_t distinctSite = 0;  // 1-based number in Sites(kind); 0: any site
  uint64_t skip = 0;
  uint64_t count = 1;
};

class FaultInjector {
 public:
  explicit FaultInjector(Machine& machine);
  void Teardown(std::vector<std::string>& problems);

  // Platform side: true when this call is to fail. Counts the call and
  // records its site. Inline: every pool allocation and IRP asks, almost
  // always from the site asked about last and with no rule set.
  bool ShouldFail(FaultKind kind, ULONG tag, const void* site) {
    std::lock_guard<plat::MachineMutex> lock(mutex_);
    PerKind& k = kinds_[static_cast<int>(kind)];
    ++k.calls;
    size_t siteNumber = 0;
    if (site != nullptr) siteNumber = site == k.lastSite ? k.lastNumber : SiteNumberLocked(k, site);
    if (rules_.empty()) [[likely]] return false;
    return ApplyRulesLocked(k, kind, tag, site, siteNumber);
  }

  void Add(const FaultRule& rule);
  void FailNth(FaultKind kind, uint64_t n, uint64_t count = 1);
  void FailTag(ULONG tag, uint64_t count = kFaultForever);  // pool allocations of this tag
  void FailSite(FaultKind kind, const void* site, uint64_t count = kFaultForever);
  // The n-th distinct call site of `kind` (1-based, in order of first call,
  // counted over the machine's life; it may be reached only later).
  void FailNthSite(FaultKind kind, size_t n, uint64_t count = kFaultForever);
  void Clear();  // drops every rule; counts and sites stay

  uint64_t Calls(FaultKind kind) const;     // injectable calls made
  uint64_t Injected(FaultKind kind) const;  // of those, failed by a rule
  std::vector<const void*> Sites(FaultKind kind) const;  // distinct sites, first call first

 private:
  struct PerKind {
    uint64_t calls = 0;
    uint64_t injected = 0;
    std::vector<const void*> sites;
    AddressTable<size_t, 1, 4> siteIndex;  // site -> 1-based number
    // The site asked about last: calls come in runs from one site.
    const void* lastSite = nullptr;
    size_t lastNumber = 0;
  };

  [[gnu::noinline]] size_t SiteNumberLocked(PerKind& k, const void* site);
  [[gnu::noinline]] bool ApplyRulesLocked(PerKind& k, FaultKind kind, ULONG tag, const void* site, size_t siteNumber);

  mutable MachineMutex mutex_;
  PerKind kinds_[kFaultKinds];
  std::vector<FaultRule> rules_;
};

}  // namespace plat
