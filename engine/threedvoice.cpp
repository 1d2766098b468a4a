/*
 * Turns each fetched block into filtered direct samples and a filtered mono send, then mixes that
 * send into two or four planes. Process fills m_pWork and raises k3dVoiceProcessed; a read with
 * pass 0 uses the block and clears the flag, so one block is sent once. A read has no effect until
 * Init has supplied the buffer, Run has set the running flag and Process has delivered a block.
 * SetVolumes and SetLevel only mark the gains as changed; the next read fades the old gains out
 * and the new ones in. Separate free functions take centre-speaker gains out of pair gains.
 */
#include "threedvoice.h"

#include <cmath>
#include <cstring>

#include "alignednew.h"
#include "envlayer.h"
#include "dspcore.h"
#include "onepoleq15.h"
#include "sendgainkernels.h"

// round(65536 x 2^-1/4 x cos 2a) and round(65536 x 2^-1/2 x cos^2 2a), a = 0 ... 45 degrees.
const USHORT kCentreSpread[46] = {
    55109, 55075, 54975, 54807, 54573, 54272, 53905, 53472, 52974, 52412, 51786, 51096, 50345, 49532, 48658, 47726,
    46735, 45687, 44584, 43426, 42216, 40954, 39642, 38282, 36875, 35423, 33928, 32392, 30817, 29203, 27554, 25872,
    24158, 22415, 20644, 18848, 17030, 15190, 13332, 11458, 9570,  7670,  5760,  3844,  1923,  0};
const USHORT kCentrePair[46] = {
    46341, 46285, 46115, 45835, 45443, 44944, 44338, 43629, 42820, 41916, 40920, 39838, 38675, 37436, 36127, 34756,
    33328, 31850, 30331, 28776, 27194, 25592, 23979, 22362, 20749, 19147, 17565, 16010, 14491, 13013, 11585, 10214,
    8905,  7666,  6503,  5421,  4425,  3521,  2712,  2003,  1397,  898,   506,   225,   56,    0};

namespace {

// Component of a diagonal unit vector: each quad gain is 1 plus the projection of the source
// direction on its own diagonal in the d[0], d[2] plane.
constexpr float kQuadAxis = 0.707f;
// Only the float class scales by this; the MMX class scales its quad gains by the two volumes.
constexpr float kQuadShare = 0.333f;

// The product is formed in 64 bits because two 16.16 gains near 0x10000 would overflow 32.
ULONG Mul16(ULONG a, ULONG b) { return static_cast<ULONG>((static_cast<ULONGLONG>(a) * b) >> 16); }

LONG Abs(LONG v) { return v < 0 ? -v : v; }

ULONG AtMost7FFF(ULONG v) { return v > 0x7FFF ? 0x7FFF : v; }

SHORT Saturate16(LONG v) { return static_cast<SHORT>(v > 32767 ? 32767 : v < -32768 ? -32768 : v); }

}  // namespace

// --- Centre gains --------------------------------------------------------------------------------

VOID CentreGainFromPair(LONG azimuth, LONG elevation, ULONG* left, ULONG* right, ULONG* centre) {
  const LONG a = Abs(azimuth), e = Abs(elevation);
  ULONG c = 0;
  // Outside this window the pair is left whole and the centre gets 0. The join is smooth, since
  // both tables have reached 0 at 45 degrees.
  if (a <= 44 && e <= 44) {
    const ULONG louder = *left > *right ? *left : *right;
    // Straight ahead with the louder gain at 65536, c becomes 46340; times 100/128 that is 36203,
    // which is then held at 32767.
    c = Mul16(Mul16(louder, kCentreSpread[a]), kCentreSpread[e]);
    // The share left to the pair in 16.16. The largest table product is 32768, so keep runs from
    // 32768 (straight ahead, pair halved) to 65536 (pair unchanged) and cannot go below zero.
    const ULONG keep = 0x10000u - Mul16(kCentrePair[a], kCentrePair[e]);
    *left = Mul16(*left, keep);
    *right = Mul16(*right, keep);
  }
  *centre = AtMost7FFF((c * 100) >> 7);
}

VOID CentreGainsFromPairs(LONG azimuth, LONG elevation, ULONG* frontLeft, ULONG* frontRight, ULONG* frontCentre,
                          ULONG* backLeft, ULONG* backRight, ULONG* backCentre1, ULONG* backCentre2) {
  const LONG a = Abs(azimuth), e = Abs(elevation);
  // Both stay 0 for a source at the side or well above or below, and then neither pair is reduced.
  ULONG front = 0, back = 0;
  if (a <= 44 && e <= 44) {
    const ULONG louder = *frontLeft > *frontRight ? *frontLeft : *frontRight;
    front = Mul16(Mul16(louder, kCentreSpread[a]), kCentreSpread[e]);
    const ULONG keep = 0x10000u - Mul16(kCentrePair[a], kCentrePair[e]);
    *frontLeft = Mul16(*frontLeft, keep);
    *frontRight = Mul16(*frontRight, keep);
  } else if (a >= 136 && e <= 44) {
    // Mirrors the rear arc onto the tables: 180 degrees reads entry 0 and 136 reads entry 44. The
    // azimuth must lie within -180 to 180, or b is no valid index.
    const LONG b = 180 - a;
    const ULONG louder = *backLeft > *backRight ? *backLeft : *backRight;
    // The shift of 17 instead of 16 halves the gain, and the stores below halve it again for two
    // speakers. Directly behind with a louder gain of 65536, back is 23170 and each back centre
    // gets 11585.
    back = static_cast<ULONG>((static_cast<ULONGLONG>(Mul16(louder, kCentreSpread[b])) * kCentreSpread[e]) >> 17);
    const ULONG keep = 0x10000u - Mul16(kCentrePair[b], kCentrePair[e]);
    *backLeft = Mul16(*backLeft, keep);
    *backRight = Mul16(*backRight, keep);
  }
  *frontCentre = AtMost7FFF((front * 100) >> 7);
  *backCentre1 = AtMost7FFF(back >> 1);
  *backCentre2 = AtMost7FFF(back >> 1);
}

// Splits v into a 16-bit factor and a right shift. For 0.5 the result is q = 16383, s = 15; for
// 1.0 one halving is needed, giving q = 16383, s = 14.
VOID ToQ15Shift(float v, SHORT* q, LONG* s) {
  float w = v * 32767.0f;
  LONG e = 1;
  // The bound on e ends the loop for an infinite v, which halving never makes smaller.
  while (std::fabs(w) > 32763.0f && e < 32) {
    ++e;
    w *= 0.5f;
  }
  // Taking off a half before rounding drops the fraction of a positive w; the 1 added for a
  // negative w makes it mirror the positive case.
  LONG r = static_cast<LONG>(std::nearbyint(w - 0.5f));
  if (w < 0) r += 1;
  *q = Saturate16(r);
  *s = 16 - e;
}

// --- The voice ---------------------------------------------------------------------------------

C3dVoice::~C3dVoice() {
  // Connect(nullptr) releases the reference held on the partner. Called from a destructor, it
  // resolves to this class's own version.
  FreeBuffers();
  Connect(nullptr);
}

// The partner link and its reference stay as they are. Each call adds a reference.
VOID C3dVoice::Reset() {
  FreeBuffers();
  m_Rate = m_Frames = m_InputChannels = 0;
  m_Level = 0;
  m_Volume1 = m_Volume2 = 0;
  m_FilterA = m_FilterB = C3dVoiceFilter{};
  std::memset(m_Gain, 0, sizeof(m_Gain));
  m_Flags = 0;
  m_pDirection = nullptr;
  NonDelegatingAddRef();
}

ULONG C3dVoice::Init(ULONG rate, ULONG frames, ULONG inputChannels) {
  // The old buffer goes first, so a failed Init leaves the voice without one, and Process then
  // does nothing. This also clears the running flag, so Run has to follow Init.
  FreeBuffers();
  if (frames == 0 || (inputChannels != 1 && inputChannels != 2)) return 0;
  m_pWork = AlignedNew(static_cast<SIZE_T>(frames) * SampleBytes());
  if (m_pWork == nullptr) return 0;
  std::memset(m_pWork, 0, static_cast<SIZE_T>(frames) * SampleBytes());
  m_Rate = rate;
  m_Frames = frames;
  m_InputChannels = inputChannels;
  return 1;
}

VOID C3dVoice::FreeBuffers() {
  if (m_pWork != nullptr) AlignedDelete(m_pWork);
  m_pWork = nullptr;
  // The reads test both flags before they touch m_pWork, so clearing them keeps a read from using
  // the freed buffer.
  m_Flags &= ~(k3dVoiceProcessed | k3dVoiceRunning);
}

NTSTATUS C3dVoice::Connect(INodeControl* partner) {
  // The new partner is referenced before the old one is released, so connecting the same partner
  // again cannot drop its last reference.
  if (partner != nullptr) partner->AddRef();
  INodeControl* old = m_pPartner;
  m_pPartner = partner;
  if (old != nullptr) old->Release();
  return STATUS_SUCCESS;
}

HRESULT C3dVoice::Run() {
  m_Flags |= k3dVoiceRunning;
  return m_pPartner != nullptr ? m_pPartner->Run() : S_OK;
}

HRESULT C3dVoice::Stop() {
  // Only the running flag goes; the buffer, filter states and gains are kept for a later Run.
  m_Flags &= ~k3dVoiceRunning;
  return m_pPartner != nullptr ? m_pPartner->Stop() : S_OK;
}

// Starts from a pass-through record, which stands when hfLevel is 0 or the layer offers no design
// function. The filter's state is left alone, so a new setting carries on from the old history.
// Init must come first for a real design, because m_Rate goes into it.
VOID C3dVoice::DesignFilter(C3dVoiceFilter* filter, LONG hfLevel, float referenceHz) {
  filter->kind = k3dVoiceFilterPass;
  filter->a = 0.0f;
  filter->b = 1.0f;
  const EnvironmentLayerSlots* layer = GetEnvironmentLayer();
  if (hfLevel != 0 && layer->ComputeFilterKind != nullptr) {
    layer->ComputeFilterKind(0, hfLevel, referenceHz, m_Rate, &filter->kind, &filter->a, &filter->b);
  }
  // Has to come last: the MMX class derives its fixed-point coefficients from the finished a and
  // b.
  FilterChanged(filter);
}

VOID C3dVoice::SetFilterA(LONG hfLevel, float referenceHz) { DesignFilter(&m_FilterA, hfLevel, referenceHz); }
VOID C3dVoice::SetFilterB(LONG hfLevel, float referenceHz) { DesignFilter(&m_FilterB, hfLevel, referenceHz); }

VOID C3dVoice::SetVolumes(ULONG volume1, ULONG volume2) {
  m_Volume1 = volume1;
  m_Volume2 = volume2;
  m_Flags |= k3dVoiceGainsChanged;
}

// Caps the level at 1. The direction pointer is kept, not copied, so the vector must outlive its
// use here. It is read when gains are next computed; changing it in place without a new call does
// not by itself trigger that.
VOID C3dVoice::SetLevel(float level, const float* direction) {
  m_Level = level < 1.0f ? level : 1.0f;
  m_pDirection = direction;
  m_Flags |= k3dVoiceGainsChanged;
}

VOID C3dVoice::Direction(float out[3]) const {
  // A zero vector makes each pan factor 1, so a source without a direction is spread evenly.
  out[0] = out[1] = out[2] = 0.0f;
  if (m_pDirection != nullptr) std::memcpy(out, m_pDirection, 3 * sizeof(float));
}

// Returns 0 whether or not the block was filtered. It does not look at the running flag, so filter
// history also advances while the voice is stopped. A second call before a read replaces the
// pending send.
ULONG C3dVoice::Process(PVOID input, PVOID output, ULONG frames) {
  if (m_pWork == nullptr || input == nullptr || output == nullptr) return 0;
  // The send holds one block: a longer read is filtered in its first block.
  const ULONG n = frames < m_Frames ? frames : m_Frames;
  if (m_InputChannels == 1) {
    ProcessMono(output, input, n);
  } else {
    ProcessStereo(output, input, n);
  }
  m_Flags |= k3dVoiceProcessed;
  return 0;
}

VOID C3dVoice::ZeroPlane(PVOID plane, ULONG frames) {
  if (plane != nullptr) std::memset(plane, 0, static_cast<SIZE_T>(frames) * sizeof(float));
}

NTSTATUS C3dVoice::ReadStereo(float* plane0, float* plane1, ULONG frames) {
  // A zero flag makes the read overwrite the planes instead of adding to them. With no block
  // pending they are left untouched.
  ULONG flag = 0;
  return ReadFloat2(plane0, plane1, &flag, frames, 0);
}

NTSTATUS C3dVoice::ReadFloat2(float* plane0, float* plane1, ULONG* flag, ULONG frames, ULONG pass) {
  // An early return leaves the caller's flag as it was, so a zero flag still says that nothing has
  // been written to the planes.
  if (pass != 0 || !(m_Flags & k3dVoiceRunning) || !(m_Flags & k3dVoiceProcessed)) return STATUS_SUCCESS;
  if (plane0 == nullptr || plane1 == nullptr || flag == nullptr) return STATUS_SUCCESS;
  const ULONG n = frames < m_Frames ? frames : m_Frames;
  const ULONG accumulate = *flag != 0 ? 1 : 0;
  // Stereo and quad gains share m_Gain, so the first stereo read after a quad one must recompute
  // them even if no setter was called.
  if (m_Flags & (k3dVoiceGainsChanged | k3dVoiceLastQuad)) {
    // Must run before ComputeStereoGains, which overwrites the old gains it fades out.
    ApplyPairGains(k3dGainFadeOut, plane0, plane1, n, accumulate);
    ComputeStereoGains();
    m_Flags &= ~k3dVoiceGainsChanged;
    // Adds regardless of the caller's flag, because the fade-out has just put its samples in the
    // planes.
    ApplyPairGains(k3dGainFadeIn, plane0, plane1, n, 1);
  } else if (m_Level != 0.0f) {
    ApplyPairGains(k3dGainConstant, plane0, plane1, n, accumulate);
  } else if (!accumulate) {
    // The flag is set to 1 below, so a silent send must still clear planes that nobody has filled.
    ZeroPlane(plane0, n);
    ZeroPlane(plane1, n);
  }
  *flag = 1;
  m_Flags &= ~(k3dVoiceProcessed | k3dVoiceLastQuad);
  m_Flags |= k3dVoiceLastStereo;
  return STATUS_SUCCESS;
}

// Follows the same protocol as ReadFloat2 with two plane pairs: a0 and a1 take gains 0 and 1, b0
// and b1 take gains 2 and 3, and each pair has its own accumulate flag.
NTSTATUS C3dVoice::ReadFloat4(float* a0, float* a1, ULONG* aFlag, float* b0, float* b1, ULONG* bFlag, ULONG frames,
                              ULONG pass) {
  if (pass != 0 || !(m_Flags & k3dVoiceRunning) || !(m_Flags & k3dVoiceProcessed)) return STATUS_SUCCESS;
  if (a0 == nullptr || a1 == nullptr || b0 == nullptr || b1 == nullptr || aFlag == nullptr || bFlag == nullptr) {
    return STATUS_SUCCESS;
  }
  const ULONG n = frames < m_Frames ? frames : m_Frames;
  PVOID planes[4] = {a0, a1, b0, b1};
  const ULONG accumulate[4] = {*aFlag != 0 ? 1u : 0u, *aFlag != 0 ? 1u : 0u, *bFlag != 0 ? 1u : 0u,
                               *bFlag != 0 ? 1u : 0u};
  if (m_Flags & (k3dVoiceGainsChanged | k3dVoiceLastStereo)) {
    // The fade takes 128 frames at 44.1 kHz; a shorter block fades over
    // itself, so that nothing is written past it.
    ULONG m = static_cast<ULONG>(static_cast<ULONGLONG>(m_Rate) * 128 / 44100);
    // A rate of 48000 gives m = 139, about 2.9 ms as at 44100. A very low rate can give 0, and the
    // whole block is then used.
    if (m == 0 || m > n) m = n;
    for (ULONG c = 0; c < 4; ++c) ApplyGain(k3dGainFadeOut, planes[c], c, m, accumulate[c]);
    ComputeQuadGains();
    m_Flags &= ~k3dVoiceGainsChanged;
    for (ULONG c = 0; c < 4; ++c) ApplyGain(k3dGainFadeIn, planes[c], c, m, 1);
    if (n > m) {
      // The frames past the fade with the new gains: the send from frame m on.
      for (ULONG c = 0; c < 4; ++c) {
        UCHAR* at = static_cast<UCHAR*>(planes[c]) + static_cast<SIZE_T>(m) * sizeof(float);
        const PVOID saved = m_pWork;
        // ApplyGain reads from the start of m_pWork, so the pointer is moved for this call and
        // must be put back at once: the buffer is later freed through it.
        m_pWork = static_cast<UCHAR*>(m_pWork) + static_cast<SIZE_T>(m) * SampleBytes();
        // The fades did not reach these frames, so the caller's accumulate flag applies here, not
        // the 1 of the fade-in.
        ApplyGain(k3dGainConstant, at, c, n - m, accumulate[c]);
        m_pWork = saved;
      }
    }
  } else if (m_Level != 0.0f) {
    for (ULONG c = 0; c < 4; ++c) ApplyGain(k3dGainConstant, planes[c], c, n, accumulate[c]);
  } else {
    for (ULONG c = 0; c < 4; ++c)
      if (!accumulate[c]) ZeroPlane(planes[c], n);
  }
  *aFlag = 1;
  *bFlag = 1;
  m_Flags &= ~(k3dVoiceProcessed | k3dVoiceLastStereo);
  m_Flags |= k3dVoiceLastQuad;
  return STATUS_SUCCESS;
}

// --- x87 ---------------------------------------------------------------------------------------

namespace {

// Filters one channel; a stride of 2 walks interleaved stereo. Each input sample is read before
// its output is written, so x and y may be the same buffer.
VOID RunFilter(C3dVoiceFilter& f, ULONG channel, const float* x, float* y, ULONG n, ULONG stride) {
  switch (f.kind) {
    case k3dVoiceFilterPass:
      if (x != y)
        for (ULONG i = 0; i < n; ++i) y[i * stride] = x[i * stride];
      break;
    case k3dVoiceFilterZero:
      for (ULONG i = 0; i < n; ++i) y[i * stride] = 0.0f;
      break;
    case k3dVoiceFilterGain:
      for (ULONG i = 0; i < n; ++i) y[i * stride] = f.b * x[i * stride];
      break;
    default: {
      // The other kinds do not touch the state, so a return to the one-pole kind resumes from its
      // last value.
      float s = f.state[channel];
      for (ULONG i = 0; i < n; ++i) {
        s = f.a * s + f.b * x[i * stride];
        y[i * stride] = s;
      }
      f.state[channel] = s;
      break;
    }
  }
}

}  // namespace

VOID C3dVoiceFloat::ProcessMono(PVOID direct, PVOID input, ULONG frames) {
  const float* x = static_cast<const float*>(input);
  // The send first: filter A may work in place on the input.
  RunFilter(m_FilterB, 0, x, static_cast<float*>(m_pWork), frames, 1);
  RunFilter(m_FilterA, 0, x, static_cast<float*>(direct), frames, 1);
}

VOID C3dVoiceFloat::ProcessStereo(PVOID direct, PVOID input, ULONG frames) {
  const float* x = static_cast<const float*>(input);
  float* work = static_cast<float*>(m_pWork);
  // The mono mix is taken before filter A runs, since direct may be the input buffer. Halving the
  // sum keeps equal channels at their own level.
  for (ULONG i = 0; i < frames; ++i) work[i] = (x[2 * i] + x[2 * i + 1]) * 0.5f;
  RunFilter(m_FilterB, 0, work, work, frames, 1);
  RunFilter(m_FilterA, 0, x, static_cast<float*>(direct), frames, 2);
  RunFilter(m_FilterA, 1, x + 1, static_cast<float*>(direct) + 1, frames, 2);
}

VOID C3dVoiceFloat::ComputeStereoGains() {
  float d[3];
  Direction(d);
  // 131070 is twice 65535: at level 1 and volume 65535 a centred source gets 0.5 in each channel,
  // and d[0] = 1 gives 0 and 1.
  const float p = static_cast<float>(m_Volume1) / 131070.0f;
  m_Gain[0] = m_Level * (1.0f - d[0]) * p;
  m_Gain[1] = m_Level * (1.0f + d[0]) * p;
}

VOID C3dVoiceFloat::ComputeQuadGains() {
  float d[3];
  Direction(d);
  // At level 1 and direction (0, 0, 1), gains 0 and 1 are 0.568 and gains 2 and 3 are 0.098.
  m_Gain[0] = m_Level * (1.0f + kQuadAxis * (d[2] - d[0])) * kQuadShare;
  m_Gain[1] = m_Level * (1.0f + kQuadAxis * (d[2] + d[0])) * kQuadShare;
  m_Gain[2] = m_Level * (1.0f - kQuadAxis * (d[2] + d[0])) * kQuadShare;
  m_Gain[3] = m_Level * (1.0f + kQuadAxis * (d[0] - d[2])) * kQuadShare;
}

VOID C3dVoiceFloat::ApplyGain(ULONG kind, PVOID destination, ULONG index, ULONG count, ULONG accumulate) {
  float* y = static_cast<float*>(destination);
  const float* x = static_cast<const float*>(m_pWork);
  const float g = m_Gain[index];
  const float inverse = count != 0 ? 1.0f / static_cast<float>(count) : 0.0f;
  for (ULONG i = 0; i < count; ++i) {
    float v = g * x[i];
    // The two fades have weights that add up to 1 in each frame. For count 4 the old gain gets 1,
    // 0.75, 0.5, 0.25 and the new one 0, 0.25, 0.5, 0.75, so equal gains leave the signal
    // unchanged.
    if (kind == k3dGainFadeOut) v *= static_cast<float>(count - i) * inverse;
    if (kind == k3dGainFadeIn) v *= static_cast<float>(i) * inverse;
    y[i] = accumulate ? y[i] + v : v;
  }
}

// --- MMX ---------------------------------------------------------------------------------------

VOID C3dVoiceMmx::FilterChanged(C3dVoiceFilter* filter) {
  // The filter is told apart by its address, so callers must pass this object's own m_FilterA or
  // m_FilterB; a copy would count as B.
  const ULONG which = filter == &m_FilterA ? 0 : 1;
  ToQ15Shift(filter->a, &m_FilterQ[which][0], &m_FilterShift[which][0]);
  ToQ15Shift(filter->b, &m_FilterQ[which][1], &m_FilterShift[which][1]);
}

VOID C3dVoiceMmx::OnePole(const C3dVoiceFilter& f, LONG* state, const SHORT* x, SHORT* y, ULONG n, ULONG stride) {
  const ULONG which = &f == &m_FilterA ? 0 : 1;
  const LONG qa = m_FilterQ[which][0], sa = m_FilterShift[which][0];
  const LONG qb = m_FilterQ[which][1], sb = m_FilterShift[which][1];
  switch (f.kind) {
    case k3dVoiceFilterPass:
      if (x != y)
        for (ULONG i = 0; i < n; ++i) y[i * stride] = x[i * stride];
      break;
    case k3dVoiceFilterZero:
      for (ULONG i = 0; i < n; ++i) y[i * stride] = 0;
      break;
    case k3dVoiceFilterGain:
      // A gain above 1 can leave the 16-bit range, hence the saturation. With b = 1 (qb = 16383,
      // sb = 14) a sample of 1000 becomes 999.
      for (ULONG i = 0; i < n; ++i) y[i * stride] = Saturate16((qb * x[i * stride]) >> sb);
      break;
    default: {
      // The send and direct paths end in the mix, not back here: the
      // samples round to the nearest unit.
      LONG s = *state;
      for (ULONG i = 0; i < n; ++i) {
        s = one_pole::Step(s, x[i * stride], qa, sa, qb, sb);
        y[i * stride] = one_pole::Nearest(s);
      }
      *state = s;
      break;
    }
  }
}

VOID C3dVoiceMmx::ProcessMono(PVOID direct, PVOID input, ULONG frames) {
  const SHORT* x = static_cast<const SHORT*>(input);
  // Filter B reads the input first here too, before filter A may overwrite it in place.
  OnePole(m_FilterB, &m_FilterState[1][0], x, static_cast<SHORT*>(m_pWork), frames, 1);
  OnePole(m_FilterA, &m_FilterState[0][0], x, static_cast<SHORT*>(direct), frames, 1);
}

VOID C3dVoiceMmx::ProcessStereo(PVOID direct, PVOID input, ULONG frames) {
  const SHORT* x = static_cast<const SHORT*>(input);
  SHORT* work = static_cast<SHORT*>(m_pWork);
  // The sum is formed in 32 bits, as two samples of 32767 would overflow 16; the halved result
  // fits again.
  for (ULONG i = 0; i < frames; ++i) work[i] = static_cast<SHORT>((LONG(x[2 * i]) + LONG(x[2 * i + 1])) / 2);
  OnePole(m_FilterB, &m_FilterState[1][0], work, work, frames, 1);
  OnePole(m_FilterA, &m_FilterState[0][0], x, static_cast<SHORT*>(direct), frames, 2);
  OnePole(m_FilterA, &m_FilterState[0][1], x + 1, static_cast<SHORT*>(direct) + 1, frames, 2);
}

VOID C3dVoiceMmx::SetQ15Gains() {
  // ApplyGain and the pair kernel use only m_Q and m_Shift, so this must follow each change of
  // m_Gain.
  for (ULONG c = 0; c < 4; ++c) ToQ15Shift(m_Gain[c], &m_Q[c], &m_Shift[c]);
}

VOID C3dVoiceMmx::ComputeStereoGains() {
  float d[3];
  Direction(d);
  m_Gain[0] = m_Level * (1.0f - d[0]) * static_cast<float>(m_Volume1) / 65535.0f;
  m_Gain[1] = m_Level * (1.0f + d[0]) * static_cast<float>(m_Volume2) / 65535.0f;
  // With the back gains at 0, a later quad read fades the second pair in from silence.
  m_Gain[2] = m_Gain[3] = 0.0f;
  SetQ15Gains();
}

VOID C3dVoiceMmx::ComputeQuadGains() {
  float d[3];
  Direction(d);
  const float p = static_cast<float>(m_Volume1) / 65535.0f, q = static_cast<float>(m_Volume2) / 65535.0f;
  // On a speaker's own diagonal the factor comes close to 2, which Q15 alone cannot hold;
  // ToQ15Shift then lowers the shift to 13. Volume 1 scales gains 0 and 2, volume 2 gains 1 and 3.
  m_Gain[0] = m_Level * (1.0f + kQuadAxis * (d[2] - d[0])) * p;
  m_Gain[1] = m_Level * (1.0f + kQuadAxis * (d[2] + d[0])) * q;
  m_Gain[2] = m_Level * (1.0f - kQuadAxis * (d[2] + d[0])) * p;
  m_Gain[3] = m_Level * (1.0f + kQuadAxis * (d[0] - d[2])) * q;
  SetQ15Gains();
}

VOID C3dVoiceMmx::ApplyPairGains(ULONG kind, PVOID plane0, PVOID plane1, ULONG count, ULONG accumulate) {
  // Only the SSE2 class on an AVX2 processor has a kernel for both planes at once; otherwise the
  // base class calls ApplyGain for each plane.
  if (!m_bSse2 || DspGetCpu() != DspCpuAvx2) {
    C3dVoice::ApplyPairGains(kind, plane0, plane1, count, accumulate);
    return;
  }
  LONG* const y[2] = {static_cast<LONG*>(plane0), static_cast<LONG*>(plane1)};
  const BOOLEAN add[2] = {accumulate != 0, accumulate != 0};
  SendGainPairAvx2(kind, m_Q, m_Shift, static_cast<const SHORT*>(m_pWork), count, y, add);
}

VOID C3dVoiceMmx::ApplyGain(ULONG kind, PVOID destination, ULONG index, ULONG count, ULONG accumulate) {
  LONG* y = static_cast<LONG*>(destination);
  const SHORT* x = static_cast<const SHORT*>(m_pWork);
  const BOOLEAN add = accumulate != 0;
  // The SSE2 class sends with its vector forms (AVX2 where the processor
  // has it); the MMX class as it always did. The sums are the same.
  if (!m_bSse2) {
    SendGainPlain(kind, m_Q[index], m_Shift[index], x, count, y, add);
  } else if (DspGetCpu() == DspCpuAvx2) {
    SendGainAvx2(kind, m_Q[index], m_Shift[index], x, count, y, add);
  } else {
    SendGainSse2(kind, m_Q[index], m_Shift[index], x, count, y, add);
  }
}
