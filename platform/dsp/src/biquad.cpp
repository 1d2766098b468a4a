// Biquad cascade in transposed direct form II. The recursion leaves nothing
// for vectors to share, so every variant runs this code; walking the
// sections inside the sample loop lets the processor overlap section k of
// one sample with section k+1 of the previous one.
#include <new>

#include "dspfilter.h"

namespace {

struct Section {
  double b0, b1, b2, a1, a2;  // normalised by a0
};

}  // namespace

struct DspBiquadStateD {
  int count;
  Section* sections;
  double* state;  // two per section
};

DspStatus DspBiquadCreateD(DspBiquadStateD** state, const double* sections, int sectionCount) {
  if (state == nullptr || sections == nullptr) {
    return DspErrNullPtr;
  }
  if (sectionCount < 1) {
    return DspErrSize;
  }
  for (int i = 0; i < sectionCount; ++i) {
    if (sections[6 * i + 3] == 0) {
      return DspErrDivByZero;
    }
  }
  const size_t head = (sizeof(DspBiquadStateD) + 63) & ~size_t{63};
  const size_t secBytes = sizeof(Section) * sectionCount;
  void* block = DspMalloc(head + secBytes + sizeof(double) * 2 * sectionCount);
  if (block == nullptr) {
    return DspErrMemory;
  }
  char* base = static_cast<char*>(block);
  auto* s = new (block) DspBiquadStateD{sectionCount, reinterpret_cast<Section*>(base + head),
                                        reinterpret_cast<double*>(base + head + secBytes)};
  for (int i = 0; i < sectionCount; ++i) {
    const double* c = sections + 6 * i;
    const double a0 = c[3];  // a0 = 1 divides exactly
    s->sections[i] = {c[0] / a0, c[1] / a0, c[2] / a0, c[4] / a0, c[5] / a0};
    s->state[2 * i] = 0;
    s->state[2 * i + 1] = 0;
  }
  *state = s;
  return DspOk;
}

DspStatus DspBiquadFilterD(DspBiquadStateD* state, const double* src, double* dst, int length) {
  if (state == nullptr || src == nullptr || dst == nullptr) {
    return DspErrNullPtr;
  }
  if (length < 1) {
    return DspErrSize;
  }
  // Section by section over the whole block, the state in registers: each
  // section sees the same input sequence as sample by sample, so the result
  // is the same to the bit.
  const int count = state->count;
  const Section* sec = state->sections;
  double* z = state->state;
  const double* in = src;
  for (int i = 0; i < count; ++i) {
    const Section c = sec[i];
    double z0 = z[2 * i], z1 = z[2 * i + 1];
    for (int n = 0; n < length; ++n) {
      double x = in[n];
      double y = c.b0 * x + z0;
      z0 = c.b1 * x - c.a1 * y + z1;
      z1 = c.b2 * x - c.a2 * y;
      dst[n] = y;
    }
    z[2 * i] = z0;
    z[2 * i + 1] = z1;
    in = dst;
  }
  return DspOk;
}

DspStatus DspBiquadFreeD(DspBiquadStateD* state) {
  if (state != nullptr) {
    state->~DspBiquadStateD();
    DspFree(state);
  }
  return DspOk;
}
