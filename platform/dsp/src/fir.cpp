// Single-rate FIR state: the taps reversed and a line of the last taps-1
// inputs followed by room for one chunk of new ones.
#include <cstring>
#include <new>

#include "dspfilter.h"
#include "kernels.h"

namespace {
constexpr int kChunk = 256;
}

struct DspFirStateF {
  int taps;
  float* rtaps;  // taps[taps-1-k]
  float* line;   // taps-1 history samples, then up to kChunk new ones
};

DspStatus DspFirCreateF(DspFirStateF** state, const float* taps, int tapCount) {
  if (state == nullptr || taps == nullptr) {
    return DspErrNullPtr;
  }
  if (tapCount < 1) {
    return DspErrSize;
  }
  const size_t head = (sizeof(DspFirStateF) + 63) & ~size_t{63};
  const size_t tapBytes = (sizeof(float) * tapCount + 63) & ~size_t{63};
  const size_t lineBytes = sizeof(float) * (tapCount - 1 + kChunk);
  void* block = DspMalloc(head + tapBytes + lineBytes);
  if (block == nullptr) {
    return DspErrMemory;
  }
  char* base = static_cast<char*>(block);
  DspFirStateF* s = new (block) DspFirStateF{tapCount, reinterpret_cast<float*>(base + head),
                                             reinterpret_cast<float*>(base + head + tapBytes)};
  for (int k = 0; k < tapCount; ++k) {
    s->rtaps[k] = taps[tapCount - 1 - k];
  }
  std::memset(s->line, 0, lineBytes);
  *state = s;
  return DspOk;
}

DspStatus DspFirFilterF(DspFirStateF* state, const float* src, float* dst, int length) {
  if (state == nullptr || src == nullptr || dst == nullptr) {
    return DspErrNullPtr;
  }
  if (length < 1) {
    return DspErrSize;
  }
  const ktdsp::Kernels& kernels = ktdsp::ActiveKernels();
  const int hist = state->taps - 1;
  while (length > 0) {
    const int n = length < kChunk ? length : kChunk;
    // The chunk is copied in before any output is written, so src may be dst.
    std::memcpy(state->line + hist, src, sizeof(float) * n);
    kernels.firF(state->rtaps, state->taps, state->line, dst, n);
    std::memmove(state->line, state->line + n, sizeof(float) * hist);
    src += n;
    dst += n;
    length -= n;
  }
  return DspOk;
}

DspStatus DspFirFreeF(DspFirStateF* state) {
  if (state != nullptr) {
    state->~DspFirStateF();
    DspFree(state);
  }
  return DspOk;
}
