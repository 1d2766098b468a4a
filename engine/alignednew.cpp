#include "alignednew.h"

namespace {

constexpr SIZE_T kAlignment = 16;
constexpr SIZE_T kSlack = 32;  // room to align and to keep the raw address below

}  // namespace

PVOID PoolAllocate(SIZE_T size, ULONG tag) {
  UNREFERENCED_PARAMETER(tag);
  return ExAllocatePoolWithTag(NonPagedPool, size, kEnginePoolTag);
}

PVOID AlignedNew(SIZE_T size) { return AlignedNewTagged(size, kEnginePoolTag); }

PVOID AlignedNewTagged(SIZE_T size, ULONG tag) {
  // A size that would wrap the slack is a failed allocation, not a tiny block.
  if (size > static_cast<SIZE_T>(-1) - kSlack) return nullptr;
  PUCHAR raw = static_cast<PUCHAR>(PoolAllocate(size + kSlack, tag));
  if (raw == nullptr) return nullptr;
  // 16 to 31 bytes above the raw start: the word below always fits, and the
  // aligned block always ends inside the raw one.
  ULONG_PTR aligned = (reinterpret_cast<ULONG_PTR>(raw) + kSlack - 1) & ~static_cast<ULONG_PTR>(kAlignment - 1);
  PUCHAR p = reinterpret_cast<PUCHAR>(aligned);
  std::memcpy(p - kAlignment, &raw, sizeof(raw));
  return p;
}

VOID AlignedDelete(PVOID p) {
  if (p == nullptr) return;
  PVOID raw;
  std::memcpy(&raw, static_cast<PUCHAR>(p) - kAlignment, sizeof(raw));
  ExFreePool(raw);
}
