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

namespace {

// The common cascade lengths keep their state in registers for the block.
template <int S>
void Run(DspBiquadStateD* state, const double* src, double* dst, int length) {
  Section c[S];
  double z0[S], z1[S];
  for (int i = 0; i < S; ++i) {
    c[i] = state->sections[i];
    z0[i] = state->state[2 * i];
    z1[i] = state->state[2 * i + 1];
  }
  for (int n = 0; n < length; ++n) {
    double x = src[n];
    for (int i = 0; i < S; ++i) {
      double y = c[i].b0 * x + z0[i];
      z0[i] = c[i].b1 * x - c[i].a1 * y + z1[i];
      z1[i] = c[i].b2 * x - c[i].a2 * y;
      x = y;
    }
    dst[n] = x;
  }
  for (int i = 0; i < S; ++i) {
    state->state[2 * i] = z0[i];
    state->state[2 * i + 1] = z1[i];
  }
}

void RunAny(DspBiquadStateD* state, const double* src, double* dst, int length) {
  const int count = state->count;
  const Section* sec = state->sections;
  double* z = state->state;
  for (int n = 0; n < length; ++n) {
    double x = src[n];
    for (int i = 0; i < count; ++i) {
      const Section& c = sec[i];
      double y = c.b0 * x + z[2 * i];
      z[2 * i] = c.b1 * x - c.a1 * y + z[2 * i + 1];
      z[2 * i + 1] = c.b2 * x - c.a2 * y;
      x = y;
    }
    dst[n] = x;
  }
}

}  // namespace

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
  switch (state->count) {
    case 2: Run<2>(state, src, dst, length); break;
    case 4: Run<4>(state, src, dst, length); break;
    default: RunAny(state, src, dst, length); break;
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
