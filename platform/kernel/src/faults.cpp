#include "faults.h"

#include <algorithm>

#include "machine.h"

namespace plat {

const char* FaultKindName(FaultKind kind) {
  switch (kind) {
    case FaultKind::Pool: return "pool";
    case FaultKind::Irp: return "irp";
    case FaultKind::Thread: return "thread";
    case FaultKind::Registry: return "registry";
    case FaultKind::File: return "file";
  }
  return "?";
}

FaultInjector::FaultInjector(Machine& machine) : mutex_(machine.config().mode == SchedMode::Free) {}

void FaultInjector::Teardown(std::vector<std::string>& problems) { (void)problems; }

size_t FaultInjector::SiteNumberLocked(PerKind& k, const void* site) {
  auto [number, inserted] = k.siteIndex.Insert(site);
  if (inserted) {
    k.sites.push_back(site);
    *number = k.sites.size();
  }
  k.lastSite = site;
  k.lastNumber = *number;
  return *number;
}

bool FaultInjector::ApplyRulesLocked(PerKind& k, FaultKind kind, ULONG tag, const void* site, size_t siteNumber) {
  // Every matching rule sees the call, so two rules on the same calls count
  // independently; the call fails if any of them fires.
  bool fail = false;
  for (FaultRule& r : rules_) {
    if (r.kind != kind || r.count == 0) continue;
    if (r.tag && *r.tag != tag) continue;
    if (r.site != nullptr && r.site != site) continue;
    if (r.distinctSite != 0 && r.distinctSite != siteNumber) continue;
    if (r.skip > 0) {
      --r.skip;
      continue;
    }
    if (r.count != kFaultForever) --r.count;
    fail = true;
  }
  std::erase_if(rules_, [](const FaultRule& r) { return r.count == 0; });
  if (fail) ++k.injected;
  return fail;
}

void FaultInjector::Add(const FaultRule& rule) {
  std::lock_guard<plat::MachineMutex> lock(mutex_);
  if (rule.count > 0) rules_.push_back(rule);
}

void FaultInjector::FailNth(FaultKind kind, uint64_t n, uint64_t count) {
  FaultRule r;
  r.kind = kind;
  r.skip = n > 0 ? n - 1 : 0;
  r.count = count;
  Add(r);
}

void FaultInjector::FailTag(ULONG tag, uint64_t count) {
  FaultRule r;
  r.kind = FaultKind::Pool;
  r.tag = tag;
  r.count = count;
  Add(r);
}

void FaultInjector::FailSite(FaultKind kind, const void* site, uint64_t count) {
  FaultRule r;
  r.kind = kind;
  r.site = site;
  r.count = count;
  Add(r);
}

void FaultInjector::FailNthSite(FaultKind kind, size_t n, uint64_t count) {
  FaultRule r;
  r.kind = kind;
  r.distinctSite = n;
  r.count = count;
  if (n > 0) Add(r);
}

void FaultInjector::Clear() {
  std::lock_guard<plat::MachineMutex> lock(mutex_);
  rules_.clear();
}

uint64_t FaultInjector::Calls(FaultKind kind) const {
  std::lock_guard<plat::MachineMutex> lock(mutex_);
  return kinds_[static_cast<int>(kind)].calls;
}

uint64_t FaultInjector::Injected(FaultKind kind) const {
  std::lock_guard<plat::MachineMutex> lock(mutex_);
  return kinds_[static_cast<int>(kind)].injected;
}

std::vector<const void*> FaultInjector::Sites(FaultKind kind) const {
  std::lock_guard<plat::MachineMutex> lock(mutex_);
  return kinds_[static_cast<int>(kind)].sites;
}

}  // namespace plat
