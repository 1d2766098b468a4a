/*
 * Hands out pool blocks made from host memory and checks them when they are freed. Allocate puts a
 * header before the caller's bytes and a guard after them, and records the block under the
 * caller's address. Free finds that record, runs its checks, fills the bytes and keeps the record
 * marked as freed, so that a second free is recognised. Host memory then goes to a spare list for
 * its size or back to malloc. One mutex covers the records, counts and spare lists. Teardown
 * reports what is still live, in order of allocation, and empties the pool.
 */
#include "pool.h"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ex.h"
#include "faults.h"
#include "machine.h"
#include "rtl_internal.h"
#include "scheduler.h"

namespace plat {
namespace {

constexpr uint32_t kHeaderMagic = 0x6C6F6F50;  // "Pool"
constexpr size_t kGuardBytes = 16;
constexpr UCHAR kGuardByte = 0xFE;
constexpr std::array<UCHAR, kGuardBytes> kGuard = [] {
  std::array<UCHAR, kGuardBytes> a{};
  a.fill(kGuardByte);
  return a;
}();
// Freed records are kept up to 1,048,576, which bounds the table. A double free is recognised as
// such while the record lasts.
constexpr size_t kFreedMemory = 1u << 20;  // entries kept to recognise a double free

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Under a sanitizer freed memory goes back to the host at once, so that the tool can see a later
// use of it.
constexpr bool kRecycleRaw = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kRecycleRaw = false;
#else
constexpr bool kRecycleRaw = true;
#endif
#else
constexpr bool kRecycleRaw = true;
#endif

// Lies directly below the caller's address, so a write before the block damages it. It repeats
// what the block's record holds, and a difference between the two shows the damage.
struct alignas(8) Header {
  uint32_t magic;
  ULONG tag;
  uint64_t size;
};
static_assert(sizeof(Header) % 8 == 0);

Header* HeaderOf(uintptr_t user) { return reinterpret_cast<Header*>(user - sizeof(Header)); }

// Reads the bits of the WDK's pool type numbers: bit 0 means paged, bit 2 cache aligned.
// PagedPoolCacheAligned is 5 and has both.
bool IsPaged(POOL_TYPE type) { return (static_cast<int>(type) & 1) != 0; }
size_t AlignmentOf(POOL_TYPE type) { return (static_cast<int>(type) & 4) ? kPoolCacheLine : kPoolAlignment; }
// The host block behind a block of the pool: header, room to align, the
// caller's bytes and the guard.
size_t RawBytes(POOL_TYPE type, size_t bytes) { return sizeof(Header) + AlignmentOf(type) + bytes + kGuardBytes; }

// Allocate asks this before it uses the type's bits, since a driver can pass any number as a
// POOL_TYPE.
bool IsKnownType(POOL_TYPE type) {
  switch (type) {
    case NonPagedPool:
    case PagedPool:
    case NonPagedPoolMustSucceed:
    case NonPagedPoolCacheAligned:
    case PagedPoolCacheAligned:
      return true;
  }
  return false;
}

std::string Describe(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", p);
  return buf;
}

}  // namespace

// The pool's lifetime is the machine's run-time: the per-machine rand_k state
// goes with it, so a later machine at the same address starts afresh.
Pool::Pool(Machine& machine) : machine_(machine), mutex_(machine.config().mode == SchedMode::Free) {
  detail::ForgetCrtState(&machine);
}

Pool::~Pool() {
  detail::ForgetCrtState(&machine_);
  // Teardown normally empties the pool; a machine torn down abnormally
  // must still not leak host memory.
  blocks_.ForEach([](uintptr_t, Block& b) {
    if (b.live) std::free(b.raw);
  });
  FreeSpareRawLocked();
}

// Sizes are rounded up to whole units, so any block on a list fits any request for that list. With
// an alignment of 8, 50 bytes are 7 units and 56 bytes are taken from the host. Null means that
// the host has no memory.
inline void* Pool::TakeRawLocked(size_t total) {
  const size_t units = (total + kPoolAlignment - 1) / kPoolAlignment;
  if (!kRecycleRaw || units > kSpareRawUnits) return std::malloc(total);
  std::vector<void*>& spares = spareRaw_[units];
  if (spares.empty()) return std::malloc(units * kPoolAlignment);
  void* raw = spares.back();
  spares.pop_back();
  return raw;
}

// The total must be the one given to TakeRawLocked, or the block lands on a list for another size.
// Free computes it again from the recorded type and size. A full list sends the block back to the
// host.
inline void Pool::GiveRawLocked(void* raw, size_t total) {
  const size_t units = (total + kPoolAlignment - 1) / kPoolAlignment;
  if (!kRecycleRaw || units > kSpareRawUnits) return std::free(raw);
  std::vector<void*>& spares = spareRaw_[units];
  if (spares.size() >= kSpareRawPerSize) return std::free(raw);
  spares.push_back(raw);
}

void Pool::FreeSpareRawLocked() {
  for (std::vector<void*>& spares : spareRaw_) {
    for (void* raw : spares) std::free(raw);
    spares.clear();
    spares.shrink_to_fit();
  }
}

// The slot keeps a pointer into tags_, so a tag's entry must not be erased or moved while slots
// still refer to it.
PoolTagStats& Pool::TagStatsMissLocked(TagSlot& slot, ULONG tag) {
  slot.tag = tag;
  slot.stats = &tags_[tag];
  return *slot.stats;
}

// Reads the tag from its low byte up, as it lies in little-endian memory: 0x6C6F6F50 gives 'Pool'.
// A byte that cannot be printed is shown in hex, so a zero byte reads \x00.
std::string Pool::TagName(ULONG tag) {
  std::string s = "'";
  for (int i = 0; i < 4; ++i) {
    auto c = static_cast<unsigned char>(tag >> (8 * i));
    if (c >= 0x20 && c < 0x7F) {
      s += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      s += hex;
    }
  }
  return s + "'";
}

const char* Pool::TypeName(POOL_TYPE type) {
  switch (type) {
    case NonPagedPool: return "NonPagedPool";
    case PagedPool: return "PagedPool";
    case NonPagedPoolMustSucceed: return "NonPagedPoolMustSucceed";
    case NonPagedPoolCacheAligned: return "NonPagedPoolCacheAligned";
    case PagedPoolCacheAligned: return "PagedPoolCacheAligned";
  }
  return "unknown pool type";
}

// Prefers symbol and offset, then module and offset, then the bare address. A site 0x40 bytes into
// a symbol reads as its name followed by +0x40. Names too long for the buffer are cut off.
std::string DescribeSite(const void* site) {
  if (site == nullptr) return "(platform code)";
  char text[320];
  // Starts zeroed, so the test of dli_fname also works when dladdr fails.
  Dl_info info{};
  if (dladdr(site, &info) != 0 && info.dli_sname != nullptr) {
    std::snprintf(text, sizeof text, "%s+0x%zx", info.dli_sname,
                  (size_t)((const char*)site - (const char*)info.dli_saddr));
  } else if (info.dli_fname != nullptr) {
    // No exported symbol: module and offset, which addr2line resolves.
    const char* base = std::strrchr(info.dli_fname, '/');
    std::snprintf(text, sizeof text, "%s+0x%zx (%p)", base ? base + 1 : info.dli_fname,
                  (size_t)((const char*)site - (const char*)info.dli_fbase), site);
  } else {
    std::snprintf(text, sizeof text, "%p", site);
  }
  return text;
}

// Returns null for an injected fault, a pool at its limit or a host without memory. A wrong type
// or IRQL is reported through Fail or the IRQL check instead. A request for zero bytes still gets
// a block of its own with header and guard.
PVOID Pool::Allocate(POOL_TYPE type, SIZE_T bytes, ULONG tag, const void* site, bool zeroed) {
  if (!IsKnownType(type)) [[unlikely]] {
    machine_.Fail("pool", "ExAllocatePoolWithTag: unknown pool type " + std::to_string(static_cast<int>(type)) +
                              " for tag " + TagName(tag));
  }
  RequireIrqlAtMost(IsPaged(type) ? APC_LEVEL : DISPATCH_LEVEL,
                    IsPaged(type) ? "ExAllocatePoolWithTag(PagedPool)" : "ExAllocatePoolWithTag");
  // A must-succeed request is not offered to fault injection, since its callers do not expect
  // null.
  if (type != NonPagedPoolMustSucceed && machine_.faults().ShouldFail(FaultKind::Pool, tag, site)) return nullptr;

  const size_t align = AlignmentOf(type);
  // As the real pool: more than the pool can hold is a failure, not a
  // crash, and not the host's memory. The bytes are held before the block
  // is made (under the same lock), so two callers cannot both take the last
  // of it.
  const int kind = IsPaged(type) ? 1 : 0;
  const size_t limit = kind ? machine_.config().pagedPoolLimit : machine_.config().nonPagedPoolLimit;
  std::unique_lock<plat::MachineMutex> lock(mutex_);
  // Written with a subtraction because adding the two sizes could overflow; the first test keeps
  // limit - bytes from going below zero. With a limit of 100 and 90 held, 20 bytes fail since 90
  // is more than 80. With 80 held they fit exactly.
  if (bytes > limit || livePoolBytes_[kind] > limit - bytes) [[unlikely]] {
    const size_t held = livePoolBytes_[kind];
    lock.unlock();
    // The system stops when the pool a caller may not see fail is empty.
    if (type == NonPagedPoolMustSucceed)
      machine_.Fail("pool", "NonPagedPoolMustSucceed of " + std::to_string(bytes) + " bytes (tag " + TagName(tag) +
                                ") with " + std::to_string(held) + " bytes of the pool held");
    return nullptr;
  }
  void* raw = TakeRawLocked(RawBytes(type, bytes));
  if (raw == nullptr) [[unlikely]] return nullptr;
  livePoolBytes_[kind] += bytes;
  // Leaves room for the header, then rounds up to the alignment. With raw at 0x1008, a 16-byte
  // header and an alignment of 64, the caller gets 0x1040 and the header lies at 0x1030. The
  // rounding adds less than one alignment, which RawBytes has allowed for.
  uintptr_t user = (reinterpret_cast<uintptr_t>(raw) + sizeof(Header) + align - 1) & ~(uintptr_t)(align - 1);
  Header* h = HeaderOf(user);
  h->magic = kHeaderMagic;
  h->tag = tag;
  h->size = bytes;
  // Memory that was not asked for as zeroed gets a fill byte, so a driver that reads it before
  // writing does not find zeros by luck.
  std::memset(reinterpret_cast<void*>(user), zeroed ? 0 : kPoolFillByte, bytes);
  std::memcpy(reinterpret_cast<void*>(user + bytes), kGuard.data(), kGuardBytes);

  // The host may hand out an address whose freed record is still kept. That record is taken over,
  // so it no longer counts as freed.
  auto [block, made] = blocks_.Insert(user);
  if (!made && !block->live) --freedBlocks_;
  *block = Block{tag, type, bytes, ++serial_, raw, site, true};
  ++liveBlocks_;
  PoolTagStats& s = TagStatsLocked(tag);
  ++s.allocations;
  ++s.liveBlocks;
  s.liveBytes += bytes;
  s.peakBlocks = std::max(s.peakBlocks, s.liveBlocks);
  s.peakBytes = std::max(s.peakBytes, s.liveBytes);
  liveBytes_ += bytes;
  return reinterpret_cast<PVOID>(user);
}

// The common answer of CheckIntegrity, with no text made.
inline bool Pool::Intact(uintptr_t user, const Block& b) const {
  const Header* h = HeaderOf(user);
  if (h->magic != kHeaderMagic || h->tag != b.tag || h->size != b.size) return false;
  return std::memcmp(reinterpret_cast<const void*>(user + b.size), kGuard.data(), kGuardBytes) == 0;
}

// An empty string means that the block is intact. The guard is found with the recorded size, not
// the one in the header, so a damaged header cannot send the search to a wrong place.
std::string Pool::CheckIntegrity(uintptr_t user, const Block& b) const {
  const Header* h = HeaderOf(user);
  if (h->magic != kHeaderMagic || h->tag != b.tag || h->size != b.size) {
    return "pool header of block " + Describe(reinterpret_cast<void*>(user)) + " (tag " + TagName(b.tag) + ", " +
           std::to_string(b.size) + " bytes) was overwritten (underrun)";
  }
  const auto* guard = reinterpret_cast<const UCHAR*>(user + b.size);
  for (size_t i = 0; i < kGuardBytes; ++i) {
    if (guard[i] != kGuardByte) {
      return "write past the end of block " + Describe(reinterpret_cast<void*>(user)) + " (tag " + TagName(b.tag) +
             ", " + std::to_string(b.size) + " bytes)";
    }
  }
  return {};
}

// One lookup of the block, under one taking of the lock, answers every
// check; the texts are made only for a check that fails, in the order the
// checks are made: the IRQL, what the scheduler still uses inside the
// block, the block itself, the tag.
void Pool::Free(PVOID block, std::optional<ULONG> tag, const char* call) {
  const auto user = reinterpret_cast<uintptr_t>(block);
  std::unique_lock<plat::MachineMutex> lock(mutex_);
  Block* found = blocks_.Find(user);
  if (found == nullptr || !found->live) [[unlikely]] {
    std::string problem;
    if (block == nullptr) {
      problem = std::string(call) + "(NULL)";
    } else if (found != nullptr) {
      problem = std::string(call) + ": block " + Describe(block) + " (tag " + TagName(found->tag) + ", " +
                std::to_string(found->size) + " bytes) freed twice";
    } else {
      problem = std::string(call) + ": " + Describe(block) + " is not a block from the pool";
    }
    lock.unlock();
    // A wrong IRQL is reported ahead of the bad pointer, in keeping with the order of the checks.
    RequireIrqlAtMost(DISPATCH_LEVEL, call);
    machine_.Fail("pool", problem);
  }
  // Paged blocks may only be freed where paging is allowed.
  const bool paged = IsPaged(found->type);
  const ExecCore* ex = t_exec;
  // A thread without an ExecCore fails this check too, whatever its level.
  if (!ex || ex->irql > (paged ? APC_LEVEL : DISPATCH_LEVEL)) [[unlikely]] {
    lock.unlock();
    IrqlCheckFailed(paged ? APC_LEVEL : DISPATCH_LEVEL, paged ? "ExFreePool(PagedPool block)" : call);
  }
  // Freed memory that a timer, DPC queue, waiter or work queue still
  // points into would be used after the free.
  Scheduler* sched = machine_.schedulerIfBuilt();
  if (sched && sched->HoldsLiveObjectsIn(block, found->size)) [[unlikely]] {
    // Copied because the record may change or move once the lock is gone, and the report still
    // needs its fields.
    const Block b = *found;
    lock.unlock();
    std::string live = sched->LiveObjectsIn(block, b.size);
    machine_.Fail("lifetime", std::string(call) + " of block " + Describe(block) + " (tag " + TagName(b.tag) + ", " +
                                  std::to_string(b.size) + " bytes, allocated at " + DescribeSite(b.site) +
                                  ") that still holds " + live);
  }
  if (!Intact(user, *found)) [[unlikely]] {
    std::string problem = CheckIntegrity(user, *found);
    lock.unlock();
    machine_.Fail("pool", problem);
  }
  // ExFreePool gives no tag and skips this check; ExFreePoolWithTag must name the tag of the
  // allocation.
  if (tag && *tag != found->tag) [[unlikely]] {
    std::string problem = std::string(call) + ": tag " + TagName(*tag) + " given for block " + Describe(block) +
                          " of tag " + TagName(found->tag);
    lock.unlock();
    machine_.Fail("pool", problem);
  }
  // A full memory of freed blocks starts afresh.
  if (freedBlocks_ >= kFreedMemory) [[unlikely]] {
    // The block being freed is still marked live at this point, so it survives the sweep. The
    // table may move its entries, which is why the record is looked up again.
    blocks_.Retain([](uintptr_t, const Block& b) { return b.live; });
    freedBlocks_ = 0;
    found = blocks_.Find(user);
  }
  Block& b = *found;
  b.live = false;
  --liveBlocks_;
  ++freedBlocks_;
  PoolTagStats& s = TagStatsLocked(b.tag);
  ++s.frees;
  --s.liveBlocks;
  s.liveBytes -= b.size;
  liveBytes_ -= b.size;
  livePoolBytes_[paged ? 1 : 0] -= b.size;
  // The fill makes a later read through a stale pointer stand out. It must come before the memory
  // is given back, as the host may reuse it from then on.
  std::memset(block, kPoolFreedByte, b.size);
  GiveRawLocked(b.raw, RawBytes(b.type, b.size));
}

// Returns a copy, all zeros for a tag that was not used.
PoolTagStats Pool::Stats(ULONG tag) const {
  std::lock_guard<plat::MachineMutex> lock(mutex_);
  auto it = tags_.find(tag);
  return it == tags_.end() ? PoolTagStats{} : it->second;
}

std::vector<std::pair<ULONG, PoolTagStats>> Pool::AllStats() const {
  std::lock_guard<plat::MachineMutex> lock(mutex_);
  return {tags_.begin(), tags_.end()};
}

size_t Pool::LiveBlocks() const {
  std::lock_guard<plat::MachineMutex> lock(mutex_);
  return liveBlocks_;
}

size_t Pool::LiveBytes() const {
  std::lock_guard<plat::MachineMutex> lock(mutex_);
  return liveBytes_;
}

size_t Pool::LiveBytesOf(bool paged) const {
  std::lock_guard<plat::MachineMutex> lock(mutex_);
  return livePoolBytes_[paged ? 1 : 0];
}

// True for the exact address that Allocate returned; a pointer into the middle of a block is not
// found.
bool Pool::IsLiveBlock(const void* block) const {
  std::lock_guard<plat::MachineMutex> lock(mutex_);
  const Block* b = blocks_.Find(reinterpret_cast<uintptr_t>(block));
  return b != nullptr && b->live;
}

void Pool::Teardown(std::vector<std::string>& problems) {
  std::lock_guard<plat::MachineMutex> lock(mutex_);
  std::vector<std::pair<uintptr_t, Block>> leaks;
  blocks_.ForEach([&](uintptr_t user, const Block& b) {
    if (b.live) leaks.emplace_back(user, b);
  });
  // The table has no useful order, so the serial number puts the leaks in the order they were
  // allocated.
  std::sort(leaks.begin(), leaks.end(), [](const auto& a, const auto& b) { return a.second.serial < b.second.serial; });
  for (const auto& [user, b] : leaks) {
    // Reads the header and guard, so it must come before the host memory is freed below. An
    // overrun is added to the leak's own line.
    std::string overrun = CheckIntegrity(user, b);
    problems.push_back("pool leak: tag " + TagName(b.tag) + ", " + std::to_string(b.size) + " bytes (" +
                       TypeName(b.type) + "), allocated at " + DescribeSite(b.site) +
                       (overrun.empty() ? "" : "; " + overrun));
    std::free(b.raw);
  }
  // Without this the destructor would find the same live records and free their memory a second
  // time. The statistics by tag are left in place.
  blocks_.Clear();
  FreeSpareRawLocked();
  liveBlocks_ = freedBlocks_ = 0;
  liveBytes_ = 0;
  livePoolBytes_[0] = livePoolBytes_[1] = 0;
}

}  // namespace plat

// --- WDK entry points -----------------------------------------------------------
// Kept out of line so that __builtin_return_address(0) names the driver code.

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
  // The return address is taken here, in the function the driver calls; one level deeper it would
  // name this wrapper.
  return plat::Machine::Require().pool().Allocate(PoolType, NumberOfBytes, Tag, __builtin_return_address(0));
}

PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes) {
  return plat::Machine::Require().pool().Allocate(PoolType, NumberOfBytes, plat::kPoolUntaggedTag,
                                                  __builtin_return_address(0));
}

// With no tag given, Free skips its tag check and makes the others.
VOID ExFreePool(PVOID P) { plat::Machine::Require().pool().Free(P, std::nullopt, "ExFreePool"); }

VOID ExFreePoolWithTag(PVOID P, ULONG Tag) { plat::Machine::Require().pool().Free(P, Tag, "ExFreePoolWithTag"); }
