// Status texts, the allocation hooks and the processor variant in use.
#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "dspcore.h"
#include "kernels.h"

namespace {

// Hands out 64-byte aligned memory through replaceable hooks, puts status codes into words and
// decides which kernel table the transforms and filters use. The hooks and the chosen variant are
// process-wide atomics. The variant is picked on first use unless it was set before, and
// ActiveKernels turns it into a table on each call.
void* DefaultMalloc(size_t bytes) { return std::malloc(bytes); }
void DefaultFree(void* block) { std::free(block); }

std::atomic<DspMallocHook> g_malloc{DefaultMalloc};
std::atomic<DspFreeHook> g_free{DefaultFree};

// Must stay a power of two, since DspMalloc rounds with a bit mask.
constexpr size_t kAlign = 64;

// In front of every aligned block: the raw pointer and the free hook of the
// pair that allocated it, so a block outlives a change of hooks safely.
struct BlockHeader {
  void* raw;
  DspFreeHook free;
};

constexpr int kUnset = -1;
std::atomic<int> g_cpu{kUnset};

// Tries the widest variant first; the plain one is the answer when neither vector variant is
// available.
DspCpu BestCpu() {
  if (DspCpuAvailable(DspCpuAvx2)) {
    return DspCpuAvx2;
  }
  if (DspCpuAvailable(DspCpuSse2)) {
    return DspCpuSse2;
  }
  return DspCpuPlain;
}

}  // namespace

const char* DspStatusText(DspStatus status) {
  switch (status) {
    case DspOk: return "no error";
    case DspErrNullPtr: return "null pointer";
    case DspErrSize: return "length below 1";
    case DspErrOrder: return "FFT order out of range";
    case DspErrFlag: return "unsupported FFT scaling flag";
    case DspErrHint: return "unknown algorithm hint";
    case DspErrMemory: return "out of memory";
    case DspErrCpu: return "variant not available on this processor";
    case DspErrDivByZero: return "biquad section with a0 = 0";
  }
  return "unknown status";
}

DspStatus DspSetMemoryHooks(DspMallocHook malloc, DspFreeHook free) {
  // Hooks come as a pair: two nulls bring back the defaults, while a single null is refused and
  // changes nothing.
  if ((malloc == nullptr) != (free == nullptr)) {
    return DspErrNullPtr;
  }
  g_malloc.store(malloc ? malloc : DefaultMalloc);
  g_free.store(free ? free : DefaultFree);
  return DspOk;
}

void* DspMalloc(size_t bytes) {
  constexpr size_t kExtra = kAlign + sizeof(BlockHeader);
  // Keeps bytes + kExtra from wrapping round to a small allocation.
  if (bytes > SIZE_MAX - kExtra) {
    return nullptr;
  }
  DspMallocHook alloc = g_malloc.load();
  DspFreeHook release = g_free.load();
  void* raw = alloc(bytes + kExtra);
  if (raw == nullptr) {
    return nullptr;
  }
  // Leaves room for the header, then rounds up. With a 16-byte header, raw = 0x1008 gives user =
  // 0x1040 and the header at 0x1030. The shift is at most kExtra - 1, so the requested bytes still
  // fit.
  uintptr_t user = (reinterpret_cast<uintptr_t>(raw) + sizeof(BlockHeader) + kAlign - 1) & ~(kAlign - 1);
  BlockHeader* header = reinterpret_cast<BlockHeader*>(user) - 1;
  header->raw = raw;
  header->free = release;
  return reinterpret_cast<void*>(user);
}

void DspFree(void* block) {
  if (block == nullptr) {
    return;
  }
  BlockHeader* header = static_cast<BlockHeader*>(block) - 1;
  header->free(header->raw);
}

bool DspCpuAvailable(DspCpu cpu) {
  switch (cpu) {
    case DspCpuPlain:
      return true;
    case DspCpuSse2:
#if defined(__i386__) || defined(__x86_64__)
      // Needs both a build that contains the kernels and a processor that can run them.
      return ktdsp::Sse2Kernels() != nullptr && __builtin_cpu_supports("sse2");
#else
      return false;
#endif
    case DspCpuAvx2:
#if defined(__i386__) || defined(__x86_64__)
      return ktdsp::Avx2Kernels() != nullptr && __builtin_cpu_supports("avx2");
#else
      return false;
#endif
  }
  return false;
}

DspStatus DspInitCpu() {
  // Replaces a variant chosen earlier with DspSetCpu.
  g_cpu.store(BestCpu());
  return DspOk;
}

DspStatus DspSetCpu(DspCpu cpu) {
  if (!DspCpuAvailable(cpu)) {
    return DspErrCpu;
  }
  g_cpu.store(cpu);
  return DspOk;
}

DspCpu DspGetCpu() {
  int cpu = g_cpu.load(std::memory_order_relaxed);
  if (cpu == kUnset) {
    cpu = BestCpu();
    int expected = kUnset;
    // Stores only if the value is still unset, so a DspSetCpu on another thread in the meantime
    // wins; the reload returns whichever value stood.
    g_cpu.compare_exchange_strong(expected, cpu);
    cpu = g_cpu.load();
  }
  return static_cast<DspCpu>(cpu);
}

namespace ktdsp {

const Kernels& ActiveKernels() {
  switch (DspGetCpu()) {
    // The pointer is not null here, because a vector variant is stored only after DspCpuAvailable
    // has accepted it.
    case DspCpuAvx2: return *Avx2Kernels();
    case DspCpuSse2: return *Sse2Kernels();
    case DspCpuPlain: break;
  }
  return PlainKernels();
}

}  // namespace ktdsp
