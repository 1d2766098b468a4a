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

// Several channels through cascades of the same length, sample by sample:
// each channel's arithmetic is that of Run, but the channels' recursions are
// independent, so they run side by side in C lanes (the channels rounded up
// to an even count; a spare lane filters silence with zero coefficients),
// which the compiler turns into vectors.
template <int S, int C>
void RunMany(DspBiquadStateD* const* states, const double* const* src, double* const* dst, int channels,
             int length) {
  double b0[S][C] = {}, b1[S][C] = {}, b2[S][C] = {}, a1[S][C] = {}, a2[S][C] = {}, z0[S][C] = {}, z1[S][C] = {};
  for (int ch = 0; ch < channels; ++ch) {
    for (int i = 0; i < S; ++i) {
      const Section& c = states[ch]->sections[i];
      b0[i][ch] = c.b0, b1[i][ch] = c.b1, b2[i][ch] = c.b2, a1[i][ch] = c.a1, a2[i][ch] = c.a2;
      z0[i][ch] = states[ch]->state[2 * i];
      z1[i][ch] = states[ch]->state[2 * i + 1];
    }
  }
  for (int n = 0; n < length; ++n) {
    double x[C];
    for (int ch = 0; ch < C; ++ch) x[ch] = ch < channels ? src[ch][n] : 0.0;
    for (int i = 0; i < S; ++i) {
      for (int ch = 0; ch < C; ++ch) {
        double y = b0[i][ch] * x[ch] + z0[i][ch];
        z0[i][ch] = b1[i][ch] * x[ch] - a1[i][ch] * y + z1[i][ch];
        z1[i][ch] = b2[i][ch] * x[ch] - a2[i][ch] * y;
        x[ch] = y;
      }
    }
    for (int ch = 0; ch < channels; ++ch) dst[ch][n] = x[ch];
  }
  for (int ch = 0; ch < channels; ++ch) {
    for (int i = 0; i < S; ++i) {
      states[ch]->state[2 * i] = z0[i][ch];
      states[ch]->state[2 * i + 1] = z1[i][ch];
    }
  }
}

template <int S>
void RunManyLanes(DspBiquadStateD* const* states, const double* const* src, double* const* dst, int channels,
                  int length) {
  switch ((channels + 1) / 2) {
    case 1: RunMany<S, 2>(states, src, dst, channels, length); break;
    case 2: RunMany<S, 4>(states, src, dst, channels, length); break;
    case 3: RunMany<S, 6>(states, src, dst, channels, length); break;
    default: RunMany<S, 8>(states, src, dst, channels, length); break;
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

DspStatus DspBiquadFilterManyD(DspBiquadStateD* const* states, const double* const* src, double* const* dst,
                               int channels, int length) {
  if (states == nullptr || src == nullptr || dst == nullptr) {
    return DspErrNullPtr;
  }
  if (length < 1 || channels < 1 || channels > kDspBiquadMaxChannels) {
    return DspErrSize;
  }
  for (int ch = 0; ch < channels; ++ch) {
    if (states[ch] == nullptr || src[ch] == nullptr || dst[ch] == nullptr) {
      return DspErrNullPtr;
    }
    if (states[ch]->count != states[0]->count) {
      return DspErrSize;
    }
  }
  switch (states[0]->count) {
    case 2: RunManyLanes<2>(states, src, dst, channels, length); break;
    case 4: RunManyLanes<4>(states, src, dst, channels, length); break;
    default:
      for (int ch = 0; ch < channels; ++ch) RunAny(states[ch], src[ch], dst[ch], length);
      break;
  }
  return DspOk;
}
