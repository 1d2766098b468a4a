#include "rendervoiceinteger.h"

#include <cstring>

#include "alignednew.h"
#include "bussplitstage.h"
#include "dspcore.h"
#include "soundbuffer.h"
#include "threedvoice.h"

// --- CRenderVoiceInteger ----------------------------------------------------------

namespace render_voice_integer {

inline SHORT CapQ(ULONGLONG v) { return static_cast<SHORT>(v > 0x7FFF ? 0x7FFF : v); }
// g / 3 and g / 6 as the processor computes them: the high word of g x
// 0xAAAAAAAB (2/3 in 0.32) shifted.
inline ULONGLONG TwoThirds(ULONG g) { return (static_cast<ULONGLONG>(g) * 0xAAAAAAABull) >> 32; }

const MixKernels kMmx2d = {MixConstQ14Mmx, MixRampQ14Mmx, MixStereoQ14Mmx, nullptr, nullptr};
const MixKernels kSse22d = {MixConstQ14Sse2, MixRampQ14Sse2, MixStereoQ14Sse2, MixConstQ14FloatSse2,
                            MixStereoQ14FloatSse2};
// The 3D mix's constant and ramp mixes in AVX2, for the SSE2 class.
const MixKernels kAvx23d = {MixConstQ14Avx2, MixRampQ14Avx2, MixStereoQ14Sse2, nullptr, nullptr};

inline VOID ZeroPlane(LONG* plane, ULONG frames) {
  if (plane != nullptr) std::memset(plane, 0, frames * sizeof(LONG));
}

}  // namespace render_voice_integer

SHORT CRenderVoiceInteger::Gain2dQ14(ULONG gain, ULONG voiceOption) {
  if (voiceOption != 0) return render_voice_integer::CapQ((static_cast<ULONGLONG>(gain) + 1) >> 2);
  return render_voice_integer::CapQ(render_voice_integer::TwoThirds(gain) >> 2);
}

SHORT CRenderVoiceInteger::Gain3dQ14(ULONG gain, BOOLEAN sse2) {
  return render_voice_integer::CapQ(render_voice_integer::TwoThirds(gain) >> (sse2 ? 2 : 1));
}

float CRenderVoiceInteger::GainFloatMix(ULONG gain) {
  return static_cast<float>(static_cast<double>(gain) * 65537.0 * (1.0 / 4294967296.0));
}

CRenderVoiceInteger::CRenderVoiceInteger(BOOLEAN sse2, const MixKernels& kernels2d)
    : m_bSse2(sse2),
      m_Kernels2d(kernels2d),
      m_pBlock(nullptr),
      m_pMono(nullptr),
      m_ChannelBuffers(0),
      m_pChannel{},
      m_pLent{},
      m_Applied{},
      m_New{},
      m_AppliedPan{},
      m_NewPan{} {}

CRenderVoiceInteger::~CRenderVoiceInteger() { AlignedDelete(m_pBlock); }

CRenderVoiceMmx::CRenderVoiceMmx() : CRenderVoiceInteger(FALSE, render_voice_integer::kMmx2d) {}

CRenderVoiceSse2::CRenderVoiceSse2() : CRenderVoiceInteger(TRUE, render_voice_integer::kSse22d) {}

HRESULT CRenderVoiceInteger::CheckBus(const CMultirateBus* bus, ULONG is3d) const {
  // Integer sums belong on a bus whose stages convert them; the 3D mix works
  // on int16 samples, and a 3D buffer is never wider than 16 bits.
  if (bus->IsX87() || (is3d && FloatInput())) return E_NOTIMPL;
  return S_OK;
}

HRESULT CRenderVoiceInteger::AllocateInput(InputBuffers* buffers) {
  const ULONG channels = InputChannels();
  const ULONG block = GetBlockLength();
  const SIZE_T sample = FloatInput() ? sizeof(float) : sizeof(SHORT);
  m_ChannelBuffers = channels == 1 ? 0 : (channels + 1) & ~1u;
  const SIZE_T bytes = sample * (kRenderHistorySamples + static_cast<SIZE_T>(block) * (1 + m_ChannelBuffers));
  m_pBlock = static_cast<PUCHAR>(AlignedNew(bytes));
  if (m_pBlock == nullptr) return E_OUTOFMEMORY;
  std::memset(m_pBlock, 0, bytes);
  m_pMono = m_pBlock + sample * kRenderHistorySamples;
  for (ULONG c = 0; c < m_ChannelBuffers; ++c) m_pChannel[c] = m_pMono + sample * block * (1 + c);
  buffers->mono = m_pMono;
  for (ULONG c = 0; c < kRenderPositions; ++c) buffers->channel[c] = m_pChannel[c];
  return S_OK;
}

VOID CRenderVoiceInteger::ClearHistory() {
  if (m_pMono != nullptr) std::memset(m_pBlock, 0, static_cast<SIZE_T>(m_pMono - m_pBlock));
}

const SHORT* CRenderVoiceInteger::Input16(ULONG position) const {
  if (m_pLent[position] != nullptr) return m_pLent[position];
  return reinterpret_cast<const SHORT*>(m_ChannelBuffers == 0 ? m_pMono : m_pChannel[position]);
}

// Float input: the planes hold floats by the time this voice is pulled.
VOID CRenderVoiceInteger::MixFloat(MixPlanes* mix) {
  const ULONG n = mix->frames;
  if (n == 0) return;
  const ULONG positions = MixPositions();
  const ULONG* accepted = AcceptedGains();
  for (ULONG c = 0; c < positions; ++c) {
    float* plane = mix->plane[c];
    if (plane == nullptr) continue;
    const ULONG pair = c / 2;
    const float* input = reinterpret_cast<const float*>(m_ChannelBuffers == 0 ? m_pMono : m_pChannel[c]);
    render_voice_float::MixConst(plane, input, n, GainFloatMix(accepted[c]), *mix->flag[pair] != 0);
    mix->wrote[pair] = TRUE;
  }
}

// Without a crossfade the whole read at `from`; with one, `from` ramps out
// and `to` ramps in over the half block, then the rest at `to`.
VOID CRenderVoiceInteger::MixChannel(const MixKernels& k, LONG* plane, const SHORT* input, ULONG n, ULONG h,
                                     SHORT from, SHORT to, BOOLEAN crossfade, BOOLEAN add, LONG d0, LONG d1) {
  // Every product is (sample * gain) >> 14: added at a gain of 0 a plane
  // takes nothing, and a 3D voice holds one of an ear's two planes at 0
  // while its source is in front of the listener or behind.
  if (!crossfade) {
    if (!(add && from == 0)) k.MixConst(from, input - d0, n, plane, add);
    return;
  }
  const SHORT down = static_cast<SHORT>(-(from / static_cast<LONG>(h)));
  const SHORT up = static_cast<SHORT>(to / static_cast<LONG>(h));
  // The ramp down from 0 has slope 0 and adds zeros, as the ramp up does at
  // a slope of 0.
  if (!(add && from == 0)) k.MixRamp(down, from, input - d0, h, plane, add);
  if (up != 0) k.MixRamp(up, 0, input - d1, h, plane, TRUE);
  if (!(add && to == 0)) k.MixConst(to, input - d1 + h, n - h, plane + h, add);
}

VOID CRenderVoiceInteger::Mix2d(MixPlanes* mix) {
  if (FloatInput()) {
    MixFloat(mix);
    return;
  }
  const ULONG option = VoiceOptionFlag();
  Mix16(mix, TakeGains(m_Applied, m_New, [option](ULONG g) { return Gain2dQ14(g, option); }));
}

// A stereo voice on a sound buffer that can mix its frames straight into the
// front pair does so: the same sums without the split into input buffers.
// A crossfade, and every other input, goes through them.
NTSTATUS CRenderVoiceInteger::Render2d(MixPlanes* mix) {
  CSoundBufferSource* direct = BufferSource();
  if (direct != nullptr && InputChannels() > 2 && !FloatInput() && HalfBlock() != 0 &&
      PendingUpdate() != kRenderUpdateCrossfade && direct->CanMixMulti16()) {
    return RenderMulti16(direct, mix);
  }
  if (direct == nullptr && SplitSource() != nullptr && !FloatInput() && m_ChannelBuffers != 0 &&
      RenderLent(SplitSource(), mix)) {
    return STATUS_SUCCESS;
  }
  LONG* left = reinterpret_cast<LONG*>(mix->plane[0]);
  LONG* right = reinterpret_cast<LONG*>(mix->plane[1]);
  if (direct == nullptr || InputChannels() != 2 || FloatInput() || left == nullptr || right == nullptr ||
      HalfBlock() == 0 || PendingUpdate() == kRenderUpdateCrossfade || !direct->CanMixStereo16()) {
    return CRenderVoice::Render2d(mix);
  }
  const ULONG option = VoiceOptionFlag();
  if (TakeGains(m_Applied, m_New, [option](ULONG g) { return Gain2dQ14(g, option); })) {
    // A crossfade asked for since the look above.
    const NTSTATUS status = FetchInput(mix->frames);
    if (NT_SUCCESS(status)) Mix16(mix, TRUE);
    return status;
  }
  if (mix->floatSums && m_Kernels2d.MixStereoFloat != nullptr) {
    direct->MixStereo16Float(m_Kernels2d.MixStereoFloat, m_Applied[0], m_Applied[1], mix->plane[0], mix->plane[1],
                             mix->frames);
    mix->storedFloats = TRUE;
  } else {
    direct->MixStereo16(m_Kernels2d.MixStereo, m_Applied[0], m_Applied[1], left, right, mix->frames,
                        *mix->flag[0] != 0);
  }
  mix->wrote[0] = TRUE;
  return STATUS_SUCCESS;
}

// What FetchInput and Mix2d do, with the mix reading the stage's planes
// where the fetch would have copied them: the front pair for a stereo voice,
// the further positions for a wider one (whose front pair is silent).
BOOLEAN CRenderVoiceInteger::RenderLent(ISplitSource* split, MixPlanes* mix) {
  const SHORT* lent[kRenderPositions] = {};
  const NTSTATUS status = InputChannels() == 2 ? split->LendFrontPair(&lent[0], &lent[1], mix->frames)
                                               : split->LendChannels(lent, mix->frames);
  if (!NT_SUCCESS(status)) return FALSE;
  // Positions without an input buffer of their own are not read from the stage.
  for (ULONG c = 0; c < kRenderPositions; ++c) m_pLent[c] = m_pChannel[c] != nullptr ? lent[c] : nullptr;
  Mix2d(mix);
  for (const SHORT*& plane : m_pLent) plane = nullptr;
  return TRUE;
}

// The multichannel form of the fused read: each position's plane gets its
// channel's sums straight from the sound buffer, as Mix16 would add them
// from the input buffers.
NTSTATUS CRenderVoiceInteger::RenderMulti16(CSoundBufferSource* direct, MixPlanes* mix) {
  const ULONG option = VoiceOptionFlag();
  if (TakeGains(m_Applied, m_New, [option](ULONG g) { return Gain2dQ14(g, option); })) {
    // A crossfade asked for since the look above.
    const NTSTATUS status = FetchInput(mix->frames);
    if (NT_SUCCESS(status)) Mix16(mix, TRUE);
    return status;
  }
  LONG* planes[kRenderPositions] = {};
  BOOLEAN add[kRenderPositions] = {};
  const ULONG positions = MixPositions();
  for (ULONG c = 0; c < positions; ++c) {
    if (mix->plane[c] == nullptr) continue;
    planes[c] = reinterpret_cast<LONG*>(mix->plane[c]);
    add[c] = *mix->flag[c / 2] != 0;
  }
  if (mix->floatSums && m_bSse2) {
    // A pair flagged already holds the zeros the six-channel read stored:
    // a store gives what an add onto them would.
    direct->MixMulti16Float(m_Applied, mix->plane, mix->frames);
    mix->storedFloats = TRUE;
  } else {
    direct->MixMulti16(m_Applied, planes, add, mix->frames);
  }
  for (ULONG c = 0; c < positions; ++c) {
    if (planes[c] != nullptr) mix->wrote[c / 2] = TRUE;
  }
  return STATUS_SUCCESS;
}

VOID CRenderVoiceInteger::Mix16(MixPlanes* mix, BOOLEAN crossfade) {
  const ULONG n = mix->frames;
  const ULONG h = HalfBlock() < n ? HalfBlock() : n;
  const ULONG positions = MixPositions();
  const bool silent = m_Applied[0] == 0 && m_Applied[1] == 0 && m_New[0] == 0 && m_New[1] == 0;
  // Without a crossfade each plane takes one mix: stored as floats where the
  // stage takes them (a pair the six-channel read flagged holds zeros, so a
  // store gives what the add would).
  const BOOLEAN floats = mix->floatSums && !crossfade && m_Kernels2d.MixConstFloat != nullptr;
  // The SSE2 class stores its floats with AVX2 where the kit runs AVX2.
  const auto mixFloat = m_bSse2 && DspGetCpu() == DspCpuAvx2 ? MixConstQ14FloatAvx2 : m_Kernels2d.MixConstFloat;
  if (!(crossfade && silent) && h != 0) {
    for (ULONG c = 0; c < positions; ++c) {
      LONG* plane = reinterpret_cast<LONG*>(mix->plane[c]);
      if (plane == nullptr) continue;
      const ULONG pair = c / 2;
      if (c < 2 && SilentFront()) {
        // Products of zeros: they add nothing, or store zeros.
        if (*mix->flag[pair] == 0) render_voice_integer::ZeroPlane(plane, n);
        mix->wrote[pair] = TRUE;
        continue;
      }
      if (floats) {
        mixFloat(m_Applied[c], Input16(c), n, mix->plane[c]);
      } else {
        MixChannel(m_Kernels2d, plane, Input16(c), n, h, m_Applied[c], m_New[c], crossfade, *mix->flag[pair] != 0,
                   0, 0);
      }
      mix->wrote[pair] = TRUE;
    }
  }
  if (floats) mix->storedFloats = TRUE;
  if (crossfade) std::memcpy(m_Applied, m_New, sizeof(m_Applied));
}

VOID CRenderVoiceInteger::Mix3d(MixPlanes* mix) {
  if (FloatInput()) return;  // refused at Initialize
  const BOOLEAN sse2 = m_bSse2;
  const BOOLEAN crossfade = TakePan(&m_AppliedPan, &m_NewPan, [sse2](ULONG g) { return Gain3dQ14(g, sse2); });
  auto silent = [](const PanRecord& r) {
    return r.half[0].front == 0 && r.half[0].back == 0 && r.half[1].front == 0 && r.half[1].back == 0;
  };
  const ULONG n = mix->frames;
  const ULONG h = HalfBlock() < n ? HalfBlock() : n;
  const SHORT* x = reinterpret_cast<const SHORT*>(m_pMono);
  const bool skip = crossfade ? (silent(m_AppliedPan) && silent(m_NewPan)) : silent(m_AppliedPan);
  // 3D voices mix with the MMX kernels on both classes; the SSE2 class takes
  // their AVX2 forms (the same sums) where the processor has AVX2.
  const bool avx2 = sse2 && DspGetCpu() == DspCpuAvx2;
  const MixKernels& kernels = avx2 ? render_voice_integer::kAvx23d : render_voice_integer::kMmx2d;
  if (!skip && h != 0) {
    for (ULONG ear = 0; ear < 2; ++ear) {
      const PanHalf& old = m_AppliedPan.half[ear];
      const PanHalf& next = m_NewPan.half[ear];
      LONG* front = reinterpret_cast<LONG*>(mix->plane[ear]);
      LONG* back = MultiSpeaker() ? reinterpret_cast<LONG*>(mix->plane[ear + 2]) : nullptr;
      if (avx2 && !crossfade && front != nullptr && back != nullptr) {
        // The ear's front and back planes read its one delayed input: one
        // pass for both.
        const BOOLEAN addFront = *mix->flag[0] != 0, addBack = *mix->flag[1] != 0;
        if (addBack && old.back == 0) {
          if (!(addFront && old.front == 0)) MixConstQ14Avx2(old.front, x - old.delay, n, front, addFront);
        } else if (addFront && old.front == 0) {
          MixConstQ14Avx2(old.back, x - old.delay, n, back, addBack);
        } else {
          MixConstPairQ14Avx2(old.front, old.back, x - old.delay, n, front, back, addFront, addBack);
        }
        mix->wrote[0] = TRUE;
        mix->wrote[1] = TRUE;
        continue;
      }
      for (ULONG side = 0; side < 2; ++side) {
        LONG* plane = side == 0 ? front : back;
        if (plane == nullptr) continue;
        const ULONG pair = side;
        MixChannel(kernels, plane, x, n, h, side == 0 ? old.front : old.back,
                   side == 0 ? next.front : next.back, crossfade, *mix->flag[pair] != 0, old.delay, next.delay);
        mix->wrote[pair] = TRUE;
      }
    }
  }
  if (crossfade) m_AppliedPan = m_NewPan;
  MixFeeds(mix, x);
  // The last 64 samples go in front of the buffer for the next block's delays.
  const LONG_PTR from = (static_cast<LONG_PTR>(n) - static_cast<LONG_PTR>(kRenderHistorySamples)) *
                        static_cast<LONG_PTR>(sizeof(SHORT));
  std::memmove(m_pMono - kRenderHistorySamples * sizeof(SHORT), m_pMono + from, kRenderHistorySamples * sizeof(SHORT));
}

// The delayed centre feed, and the side feed into both side planes. Each
// pair's own flag says whether it adds; a pair flagged for the first time is
// whole afterwards (the low-frequency plane beside the centre holds zeros).
VOID CRenderVoiceInteger::MixFeeds(MixPlanes* mix, const SHORT* x) {
  const ULONG n = mix->frames;
  const ULONG* g = AcceptedGains();
  auto q15 = [](ULONG gain) { return static_cast<SHORT>(gain > 0x7FFF ? 0x7FFF : gain); };
  if (mix->plane[4] != nullptr && mix->flag[2] != nullptr) {
    const BOOLEAN add = *mix->flag[2] != 0;
    MixDelayedQ15Mmx(x, reinterpret_cast<LONG*>(mix->plane[4]), n, q15(g[4]), DelayRate(), add);
    if (!add && !mix->wrote[2]) render_voice_integer::ZeroPlane(reinterpret_cast<LONG*>(mix->plane[5]), n);
    mix->wrote[2] = TRUE;
  }
  if (mix->plane[6] != nullptr && mix->plane[7] != nullptr && mix->flag[3] != nullptr) {
    const BOOLEAN add = *mix->flag[3] != 0;
    // Both side planes get the feed (gains 6 and 7 are the same back-centre
    // value): a copy of plane 6 into plane 7 would drop what other voices
    // have added to plane 7.
    MixDelayedQ15Mmx(x, reinterpret_cast<LONG*>(mix->plane[6]), n, q15(g[6]), DelayRate(), add);
    MixDelayedQ15Mmx(x, reinterpret_cast<LONG*>(mix->plane[7]), n, q15(g[7]), DelayRate(), add);
    mix->wrote[3] = TRUE;
  }
}

VOID CRenderVoiceInteger::DerivePanFeeds(LONG azimuth, LONG elevation) {
  ULONG* g = RequestedGains();
  const ULONG outputs = GetOutputChannels();
  if (outputs == 6) {
    CentreGainFromPair(azimuth, elevation, &g[0], &g[1], &g[4]);
  } else if (outputs == 8) {
    CentreGainsFromPairs(azimuth, elevation, &g[0], &g[1], &g[4], &g[2], &g[3], &g[6], &g[7]);
  }
}
