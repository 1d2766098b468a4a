// Memory descriptor lists. Every address is mapped already (one address
// space), so a mapping returns the buffer's own address; what is checked is
// the order of the calls: lock or build before mapping, unmap a user-mode
// mapping before unlocking or freeing, free only what IoAllocateMdl made.
#include "io_internal.h"
#include "machine.h"
#include "pool.h"

using plat::IoManager;
using plat::Machine;

namespace {

// Fills the frame number array that lies behind the MDL header. A frame number here is the page's
// own address shifted right, so the entries run on from StartVa. With 4 KB pages, StartVa 0x10000,
// ByteOffset 0xF00 and ByteCount 0x200 span two pages and give 0x10 and 0x11. MmSizeOfMdl sized
// the array from the same span, so the offset and count must not grow after allocation.
void FillPfns(PMDL mdl) {
  ULONG pages = ADDRESS_AND_SIZE_TO_SPAN_PAGES(MmGetMdlVirtualAddress(mdl), mdl->ByteCount);
  PPFN_NUMBER pfn = MmGetMdlPfnArray(mdl);
  ULONG_PTR first = reinterpret_cast<ULONG_PTR>(mdl->StartVa) >> PAGE_SHIFT;
  for (ULONG i = 0; i < pages; ++i) pfn[i] = first + i;
}

// The caller holds the IO lock, and the reference it gets back is good only while that lock is
// held. For an unknown MDL the lock is let go before Fail reports. Fail must not return, since r
// is null on that path.
IoManager::MdlRecord& RequireMdlLocked(Machine& m, std::unique_lock<plat::MachineMutex>& lock, const MDL* mdl,
                                       const char* call) {
  IoManager::MdlRecord* r = m.objects().io().FindMdlLocked(mdl);
  if (r == nullptr) {
    lock.unlock();
    m.Fail(call, "MDL " + plat::IoHex(mdl) + " was not allocated by IoAllocateMdl (freed already?)");
  }
  return *r;
}

}  // namespace

// One frame number is needed for each page touched, not for each page's worth of bytes: 2 bytes at
// page offset 0xFFF touch two pages and need two entries.
SIZE_T MmSizeOfMdl(PVOID Base, SIZE_T Length) {
  return sizeof(MDL) + ADDRESS_AND_SIZE_TO_SPAN_PAGES(Base, Length) * sizeof(PFN_NUMBER);
}

PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota, PIRP Irp) {
  plat::RequireIrqlAtMost(DISPATCH_LEVEL, "IoAllocateMdl");
  Machine& m = Machine::Require();
  SIZE_T size = MmSizeOfMdl(VirtualAddress, Length);
  // The return address goes into the pool's record of the block, so that a leak report names the
  // code that called IoAllocateMdl.
  auto* mdl = static_cast<PMDL>(m.pool().Allocate(NonPagedPool, size, plat::kMdlTag, __builtin_return_address(0)));
  if (mdl == nullptr) return nullptr;
  // Clears the frame number array as well as the header. The null Next matters: the walk along an
  // IRP's chain below ends on it.
  std::memset(mdl, 0, size);
  mdl->Size = static_cast<CSHORT>(size);
  mdl->MdlFlags = MDL_ALLOCATED_FIXED_SIZE;
  // The address is kept in two parts, 0x12345 as page 0x12000 and offset 0x345 with 4 KB pages.
  // MmGetMdlVirtualAddress adds them up again.
  mdl->StartVa = PAGE_ALIGN(VirtualAddress);
  mdl->ByteOffset = BYTE_OFFSET(VirtualAddress);
  mdl->ByteCount = Length;
  {
    IoManager& io = m.objects().io();
    std::lock_guard<plat::MachineMutex> lock(io.lock());
    // The later calls accept an MDL by this record, so it must exist before the pointer is handed
    // out.
    io.AddMdlLocked(mdl) = IoManager::MdlRecord{};
  }
  // A secondary MDL is hung on the end of the IRP's chain. Any other becomes the head, and what
  // the IRP pointed to before can no longer be reached through it.
  if (Irp != nullptr) {
    if (SecondaryBuffer) {
      PMDL* link = &Irp->MdlAddress;
      while (*link) link = &(*link)->Next;
      *link = mdl;
    } else {
      Irp->MdlAddress = mdl;
    }
  }
  (void)ChargeQuota;
  return mdl;
}

VOID IoFreeMdl(PMDL Mdl) {
  plat::RequireIrqlAtMost(DISPATCH_LEVEL, "IoFreeMdl");
  Machine& m = Machine::Require();
  IoManager& io = m.objects().io();
  {
    std::unique_lock<plat::MachineMutex> lock(io.lock());
    IoManager::MdlRecord& r = RequireMdlLocked(m, lock, Mdl, "IoFreeMdl");
    if (r.userMappings > 0) {
      lock.unlock();
      m.Fail("IoFreeMdl", "MDL " + plat::IoHex(Mdl) + " is still mapped into user mode: MmUnmapLockedPages first");
    }
    if (Mdl->MdlFlags & MDL_PAGES_LOCKED) {
      lock.unlock();
      m.Fail("IoFreeMdl", "MDL " + plat::IoHex(Mdl) + " still has its pages locked: MmUnlockPages first");
    }
    // The record goes before the memory. Once the pool has the block back, another thread may get
    // the same address from IoAllocateMdl, and a late removal would delete its new record.
    io.RemoveMdlLocked(Mdl);
  }
  m.pool().Free(Mdl, plat::kMdlTag, "IoFreeMdl");
}

// Sets MappedSystemVa at once, so MmGetSystemAddressForMdlSafe returns the address without a
// mapping call. A second build passes the check below, since that does not test the flag set here,
// and writes the same values again.
VOID MmBuildMdlForNonPagedPool(PMDL Mdl) {
  plat::RequireIrqlAtMost(DISPATCH_LEVEL, "MmBuildMdlForNonPagedPool");
  Machine& m = Machine::Require();
  {
    std::unique_lock<plat::MachineMutex> lock(m.objects().io().lock());
    RequireMdlLocked(m, lock, Mdl, "MmBuildMdlForNonPagedPool");
  }
  if (Mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA)) {
    m.Fail("MmBuildMdlForNonPagedPool", "MDL " + plat::IoHex(Mdl) + " is already locked or mapped");
  }
  FillPfns(Mdl);
  Mdl->MappedSystemVa = MmGetMdlVirtualAddress(Mdl);
  Mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
}

VOID MmProbeAndLockPages(PMDL Mdl, KPROCESSOR_MODE AccessMode, LOCK_OPERATION Operation) {
  plat::RequireIrqlAtMost(APC_LEVEL, "MmProbeAndLockPages");
  Machine& m = Machine::Require();
  {
    std::unique_lock<plat::MachineMutex> lock(m.objects().io().lock());
    RequireMdlLocked(m, lock, Mdl, "MmProbeAndLockPages");
  }
  // An MDL is either locked or built for non-paged pool, not both. The mapping call uses the
  // difference to decide whether a system mapping has to be recorded.
  if (Mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL)) {
    m.Fail("MmProbeAndLockPages", "MDL " + plat::IoHex(Mdl) + " is already locked or built for non-paged pool");
  }
  (void)AccessMode;
  (void)Operation;
  FillPfns(Mdl);
  Mdl->MdlFlags |= MDL_PAGES_LOCKED;
}

// User mappings must be gone first, since they are counted in the record and unlocking does not
// reset that count.
VOID MmUnlockPages(PMDL Mdl) {
  plat::RequireIrqlAtMost(DISPATCH_LEVEL, "MmUnlockPages");
  Machine& m = Machine::Require();
  {
    std::unique_lock<plat::MachineMutex> lock(m.objects().io().lock());
    IoManager::MdlRecord& r = RequireMdlLocked(m, lock, Mdl, "MmUnlockPages");
    if (r.userMappings > 0) {
      lock.unlock();
      m.Fail("MmUnlockPages", "MDL " + plat::IoHex(Mdl) + " is still mapped into user mode: MmUnmapLockedPages first");
    }
  }
  if (!(Mdl->MdlFlags & MDL_PAGES_LOCKED)) {
    m.Fail("MmUnlockPages", "MDL " + plat::IoHex(Mdl) + " has no locked pages");
  }
  // Unlocking also ends a system mapping, as on the real system.
  Mdl->MdlFlags &= ~(MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA);
  // With both flags gone, a later MmGetSystemAddressForMdlSafe goes on to the mapping call, which
  // refuses an MDL that is not locked.
  Mdl->MappedSystemVa = nullptr;
}

// User mappings are counted in the record, while the system mapping is a flag in the MDL itself.
// The lock is held from the lookup to the return because the record is changed here.
PVOID MmMapLockedPagesSpecifyCache(PMDL Mdl, KPROCESSOR_MODE AccessMode, MEMORY_CACHING_TYPE CacheType,
                                   PVOID RequestedAddress, ULONG BugCheckOnFailure, ULONG Priority) {
  plat::RequireIrqlAtMost(AccessMode == KernelMode ? DISPATCH_LEVEL : APC_LEVEL, "MmMapLockedPagesSpecifyCache");
  Machine& m = Machine::Require();
  IoManager& io = m.objects().io();
  std::unique_lock<plat::MachineMutex> lock(io.lock());
  IoManager::MdlRecord& r = RequireMdlLocked(m, lock, Mdl, "MmMapLockedPagesSpecifyCache");
  if (!(Mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL))) {
    lock.unlock();
    m.Fail("MmMapLockedPagesSpecifyCache", "MDL " + plat::IoHex(Mdl) +
                                               " is neither locked (MmProbeAndLockPages) nor built for non-paged pool");
  }
  (void)CacheType;
  (void)RequestedAddress;
  (void)BugCheckOnFailure;
  (void)Priority;
  PVOID va = MmGetMdlVirtualAddress(Mdl);
  if (AccessMode != KernelMode) {
    // Two user mappings need two calls of MmUnmapLockedPages before the MDL can be unlocked or
    // freed.
    ++r.userMappings;
    return va;
  }
  // Mapping twice for the system sets the same flag, so one unmap ends both. A built MDL gets no
  // flag here, and so has no system mapping to undo.
  if (!(Mdl->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL)) {
    Mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    Mdl->MappedSystemVa = va;
  }
  return va;
}

PVOID MmMapLockedPages(PMDL Mdl, KPROCESSOR_MODE AccessMode) {
  return MmMapLockedPagesSpecifyCache(Mdl, AccessMode, MmCached, nullptr, TRUE, NormalPagePriority);
}

VOID MmUnmapLockedPages(PVOID BaseAddress, PMDL Mdl) {
  Machine& m = Machine::Require();
  // The level is checked further down, once it is known that a user mapping is being undone; the
  // system mapping has no such limit here.
  KIRQL irql = KeGetCurrentIrql();
  IoManager& io = m.objects().io();
  std::unique_lock<plat::MachineMutex> lock(io.lock());
  IoManager::MdlRecord& r = RequireMdlLocked(m, lock, Mdl, "MmUnmapLockedPages");
  PVOID va = MmGetMdlVirtualAddress(Mdl);
  // A user-mode mapping and the system one share the address: the user one
  // is the one that must be undone, so it goes first.
  if (r.userMappings > 0 && BaseAddress == va) {
    if (irql > APC_LEVEL) {
      lock.unlock();
      m.Fail("MmUnmapLockedPages", "a user-mode mapping is undone at IRQL " + std::to_string(irql) +
                                       " (at most APC_LEVEL)");
    }
    // An MDL mapped once each way takes two calls with the same address: the first brings the
    // count from 1 to 0, the second clears the system flag, and a third fails.
    --r.userMappings;
    return;
  }
  if ((Mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) && BaseAddress == Mdl->MappedSystemVa) {
    Mdl->MdlFlags &= ~MDL_MAPPED_TO_SYSTEM_VA;
    Mdl->MappedSystemVa = nullptr;
    return;
  }
  lock.unlock();
  m.Fail("MmUnmapLockedPages", "address " + plat::IoHex(BaseAddress) + " is not mapped by MDL " + plat::IoHex(Mdl));
}

PVOID MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG Priority) {
  // An address that is already there is reused, so repeated calls add no mapping.
  if (Mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) return Mdl->MappedSystemVa;
  return MmMapLockedPagesSpecifyCache(Mdl, KernelMode, MmCached, nullptr, FALSE, Priority);
}
