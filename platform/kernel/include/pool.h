// Pool: tagged pool with per-tag accounting and a leak report.
//
// Every block carries a header (magic, tag, type, size) before it and a guard
// after it, and the pool keeps a registry of live blocks, so a free of a
// foreign pointer, a double free, a tag mismatch or an overrun is a verifier
// failure instead of heap corruption. New blocks are filled with 0xCD: the
// real pool does not zero them and callers must not rely on it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "addresstable.h"
#include "machinemutex.h"
#include "ntdef.h"

namespace plat {

class Machine;

inline constexpr UCHAR kPoolFillByte = 0xCD;   // new blocks
inline constexpr UCHAR kPoolFreedByte = 0xDD;  // freed blocks, before they go back
inline constexpr size_t kPoolAlignment = 16;
inline constexpr size_t kPoolCacheLine = 64;   // NonPagedPoolCacheAligned
inline constexpr ULONG kPoolUntaggedTag = MakeTag("None");  // ExAllocatePool

struct PoolTagStats {
  uint64_t allocations = 0;
  uint64_t frees = 0;
  size_t liveBlocks = 0;
  size_t liveBytes = 0;
  size_t peakBlocks = 0;
  size_t peakBytes = 0;
};

class Pool {
 public:
  explicit Pool(Machine& machine);
  ~Pool();
  void Teardown(std::vector<std::string>& problems);

  // The work of ExAllocatePool(WithTag) and ExFreePool(WithTag): IRQL and
  // verifier checks, fault injection (`site` is the caller's return address).
  // `zeroed`: the block comes filled with zeros instead of kPoolFillByte,
  // for platform callers that would clear it at once (an IRP).
  PVOID Allocate(POOL_TYPE type, SIZE_T bytes, ULONG tag, const void* site, bool zeroed = false);
  void Free(PVOID block, std::optional<ULONG> tag, const char* call);

  PoolTagStats Stats(ULONG tag) const;  // zeros for a tag never used
  std::vector<std::pair<ULONG, PoolTagStats>> AllStats() const;  // by tag value
  size_t LiveBlocks() const;
  size_t LiveBytes() const;
  // Bytes held now in the non-paged or the paged pool, against the
  // machine's limits (MachineConfig).
  size_t LiveBytesOf(bool paged) const;
  bool IsLiveBlock(const void* block) const;

  // "'PcCr'"; bytes outside printable ASCII show as hex.
  static std::string TagName(ULONG tag);
  static const char* TypeName(POOL_TYPE type);

 private:
  // A live block, or one freed recently (only its tag and size then
  // count): one record per address, so a block made where one was freed
  // takes over its record instead of adding one and dropping the other.
  struct Block {
    ULONG tag;
    POOL_TYPE type;
    size_t size;
    uint64_t serial;
    void* raw;
    const void* site;  // return address into the allocating code
    bool live;
  };

  std::string CheckIntegrity(uintptr_t user, const Block& b) const;
  bool Intact(uintptr_t user, const Block& b) const;
  PoolTagStats& TagStatsLocked(ULONG tag) {
    TagSlot& slot = tagCache_[TagSlotOf(tag)];
    if (slot.stats != nullptr && slot.tag == tag) [[likely]] return *slot.stats;
    return TagStatsMissLocked(slot, tag);
  }

  Machine& machine_;
  mutable MachineMutex mutex_;
  // Live and recently freed blocks (to tell a double free), by user address.
  AddressTable<Block> blocks_;
  size_t liveBlocks_ = 0;
  size_t freedBlocks_ = 0;
  std::map<ULONG, PoolTagStats> tags_;
  // The tags used lately, direct-mapped: a request's calls alternate between
  // a few tags (map nodes stay put, and tags are never dropped).
  struct TagSlot {
    ULONG tag = 0;
    PoolTagStats* stats = nullptr;
  };
  static constexpr size_t kTagSlots = 16;
  static size_t TagSlotOf(ULONG tag) { return (static_cast<uint32_t>(tag) * 0x9E3779B1u) >> 28; }
  PoolTagStats& TagStatsMissLocked(TagSlot& slot, ULONG tag);
  TagSlot tagCache_[kTagSlots];
  // Small host blocks given back lately, filled with kPoolFreedByte, by
  // their size in units of kPoolAlignment: a block of one size is made and
  // freed again and again (an IRP per request), and is taken from here
  // before the heap is asked, last in first out as the heap's own caches
  // are. Sanitizer builds leave every block to the heap, which checks it.
  static constexpr size_t kSpareRawUnits = 64;  // blocks of up to 1 KiB
  static constexpr size_t kSpareRawPerSize = 64;
  void* TakeRawLocked(size_t total);
  void GiveRawLocked(void* raw, size_t total);
  void FreeSpareRawLocked();
  std::vector<void*> spareRaw_[kSpareRawUnits + 1];
  size_t liveBytes_ = 0;
  size_t livePoolBytes_[2] = {};  // non-paged, paged: blocks held and blocks being made
  uint64_t serial_ = 0;
};

// Where a block was allocated, for reports: symbol (or module) and offset.
std::string DescribeSite(const void* site);

}  // namespace plat
