// The engine's allocator: 16-byte aligned blocks over non-paged pool, so that
// the SIMD kernels can use aligned loads and objects can hold an FXSAVE area.
#pragma once

#include "wdm.h"

// Every engine block carries this tag, whatever its caller asks for.
inline constexpr ULONG kEnginePoolTag = MakeTag("Wdm ");

// Non-paged pool under the engine tag; `tag` is accepted and ignored. Null on failure.
PVOID PoolAllocate(SIZE_T size, ULONG tag);

// A 16-byte aligned address inside a block of size + 32 bytes; the raw block
// address sits in the pointer-sized word 16 bytes below it. Not zero-filled.
// Null when the pool cannot supply the block.
PVOID AlignedNew(SIZE_T size);
PVOID AlignedNewTagged(SIZE_T size, ULONG tag);

// Frees a block from AlignedNew; null is ignored.
VOID AlignedDelete(PVOID p);
