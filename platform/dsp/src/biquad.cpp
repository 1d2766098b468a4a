// Biquad cascade in transposed direct form II. The recursion leaves nothing
// for vectors to share, so every variant runs this code; walking the
// sections inside the sample loop lets the processor overlap section k of
// one sample with section k+1 of the previous one.
#include <emmintrin.h>

#include <new>

#include "dspfilter.h"

namespace {

// Runs double samples through cascades of second-order sections. Creation checks and normalises
// the coefficients and places them with the running state in one block; the filter calls check
// their arguments and then choose a loop by section count. Counts of 2 and 4 get fixed-length
// templates, one channel at a time or in pairs of SSE2 lanes, and other counts go through a
// general loop. The state is loaded at the start of a call and left updated at its end, so the
// blocks of one stream must be filtered in order and two calls must not work on one state at once.
struct Section {
  double b0, b1, b2, a1, a2;  // normalised by a0
};

}  // namespace

// Head of a single DspMalloc block: both pointers lead into the memory behind the struct, so they
// are not freed on their own and the struct must not be moved away from its block.
struct DspBiquadStateD {
  int count;
  Section* sections;
  // Entry 2i is added to the next output of section i; entry 2i+1 moves into entry 2i one sample
  // later.
  double* state;  // two per section
};

namespace {

// The common cascade lengths keep their state in registers for the block.
template <int S>
void Run(DspBiquadStateD* state, const double* src, double* dst, int length) {
  // Local copies cannot overlap dst as far as the compiler can see, so storing an output does not
  // force coefficients or state to be reloaded.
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
      // z0 must be updated before z1, because it takes in the z1 of the previous sample. With b =
      // 1, 2, 3 and a1 = a2 = 0, the input 1, 0, 0 leaves z0 = 2 and z1 = 3 after the first sample
      // and gives 1, 2, 3.
      z0[i] = c[i].b1 * x - c[i].a1 * y + z1[i];
      z1[i] = c[i].b2 * x - c[i].a2 * y;
      x = y;
    }
    dst[n] = x;
  }
  // Without this write-back the next block would start from the old state and the output would
  // jump at the seam.
  for (int i = 0; i < S; ++i) {
    state->state[2 * i] = z0[i];
    state->state[2 * i + 1] = z1[i];
  }
}

// The recurrence of Run for a count known only at run time, updating the stored state directly, so
// nothing has to be copied back.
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

// Several channels through cascades of the same length, sample by sample,
// two channels to a vector: each lane's operations are those of Run, in
// Run's order, so every channel's results are the ones Run gives, while the
// pairs' recursions overlap. With an odd count the last pair's spare lane
// filters the last channel's input again with zero coefficients and is not
// stored.
template <int S, int P>
void RunMany(DspBiquadStateD* const* states, const double* const* src, double* const* dst, int channels,
             int length) {
  // Indexed by section, then by pair; the low lane holds the even channel and the high lane the
  // odd one.
  __m128d b0[S][P], b1[S][P], b2[S][P], a1[S][P], a2[S][P], z0[S][P], z1[S][P];
  const double* in[2 * P];
  const Section none = {};
  for (int p = 0; p < P; ++p) {
    // With 3 channels, pair 1 gets c0 = 2 and c1 = -1, so the arrays of channel 3, which the
    // caller did not supply, are not read.
    const int c0 = 2 * p, c1 = 2 * p + 1 < channels ? 2 * p + 1 : -1;
    in[2 * p] = src[c0];
    in[2 * p + 1] = c1 >= 0 ? src[c1] : src[c0];
    for (int i = 0; i < S; ++i) {
      const Section& lo = states[c0]->sections[i];
      const Section& hi = c1 >= 0 ? states[c1]->sections[i] : none;
      b0[i][p] = _mm_set_pd(hi.b0, lo.b0);
      b1[i][p] = _mm_set_pd(hi.b1, lo.b1);
      b2[i][p] = _mm_set_pd(hi.b2, lo.b2);
      a1[i][p] = _mm_set_pd(hi.a1, lo.a1);
      a2[i][p] = _mm_set_pd(hi.a2, lo.a2);
      z0[i][p] = _mm_set_pd(c1 >= 0 ? states[c1]->state[2 * i] : 0.0, states[c0]->state[2 * i]);
      z1[i][p] = _mm_set_pd(c1 >= 0 ? states[c1]->state[2 * i + 1] : 0.0, states[c0]->state[2 * i + 1]);
    }
  }
  const bool spare = (channels & 1) != 0;
  for (int n = 0; n < length; ++n) {
    for (int p = 0; p < P; ++p) {
      // Two single-double loads, so the caller's buffers need no 16-byte alignment.
      __m128d x = _mm_loadh_pd(_mm_load_sd(in[2 * p] + n), in[2 * p + 1] + n);
      for (int i = 0; i < S; ++i) {
        __m128d y = _mm_add_pd(_mm_mul_pd(b0[i][p], x), z0[i][p]);
        z0[i][p] = _mm_add_pd(_mm_sub_pd(_mm_mul_pd(b1[i][p], x), _mm_mul_pd(a1[i][p], y)), z1[i][p]);
        z1[i][p] = _mm_sub_pd(_mm_mul_pd(b2[i][p], x), _mm_mul_pd(a2[i][p], y));
        x = y;
      }
      // Stored before the next pair reads its sample n, so dst may be the same channel's src but
      // not the src of a later pair.
      _mm_store_sd(dst[2 * p] + n, x);
      if (p < P - 1 || !spare) _mm_storeh_pd(dst[2 * p + 1] + n, x);
    }
  }
  for (int p = 0; p < P; ++p) {
    for (int i = 0; i < S; ++i) {
      // The bound on 2 * p + lane drops the spare lane, which has no state object to write to.
      for (int lane = 0; lane < 2 && 2 * p + lane < channels; ++lane) {
        __m128d a = lane == 0 ? z0[i][p] : _mm_unpackhi_pd(z0[i][p], z0[i][p]);
        __m128d b = lane == 0 ? z1[i][p] : _mm_unpackhi_pd(z1[i][p], z1[i][p]);
        states[2 * p + lane]->state[2 * i] = _mm_cvtsd_f64(a);
        states[2 * p + lane]->state[2 * i + 1] = _mm_cvtsd_f64(b);
      }
    }
  }
}

// Turns the channel count into a compile-time number of pairs, rounding up: 5 channels give (5 +
// 1) / 2 = 3 pairs. The default serves 7 and 8 channels, so the caller must have limited the count
// to 8.
template <int S>
void RunManyLanes(DspBiquadStateD* const* states, const double* const* src, double* const* dst, int channels,
                  int length) {
  switch ((channels + 1) / 2) {
    case 1: RunMany<S, 1>(states, src, dst, channels, length); break;
    case 2: RunMany<S, 2>(states, src, dst, channels, length); break;
    case 3: RunMany<S, 3>(states, src, dst, channels, length); break;
    default: RunMany<S, 4>(states, src, dst, channels, length); break;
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
  // All sections are checked before anything is allocated, so a refusal has nothing to release and
  // leaves *state as it was.
  for (int i = 0; i < sectionCount; ++i) {
    if (sections[6 * i + 3] == 0) {
      return DspErrDivByZero;
    }
  }
  // The struct's size is rounded up to 64 so that the sections start on a 64-byte boundary. The
  // state follows them directly and stays aligned for doubles, since a Section is five doubles.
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
    // Dividing by a0 leaves H(z) unchanged and lets the loops leave a0 out: 2, 4, 2, 2, 1, 0.5 is
    // stored as 1, 2, 1, 0.5, 0.25.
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
  // Every channel is checked before the first one is filtered, so an error leaves no state partly
  // advanced. Each channel needs a state object of its own, because the paired loops load all
  // states first and write them back last.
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
