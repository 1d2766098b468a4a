#include "rendervoicefloat.h"

#include <cstring>

#include "alignednew.h"

// --- CRenderVoiceFloat ------------------------------------------------------------

namespace render_voice_float {

inline float Gain2d(ULONG g) { return static_cast<float>(g) * (1.0f / 65536.0f); }
// A 3D gain never reaches 0, so that a silent ear still writes its planes.
inline float Gain3d(ULONG g) { return g == 0 ? 1e-10f : static_cast<float>(g) * (1.0f / 65536.0f); }

}  // namespace render_voice_float

CRenderVoiceFloat::CRenderVoiceFloat()
    : m_pBlock(nullptr),
      m_pMono(nullptr),
      m_ChannelBuffers(0),
      m_pChannel{},
      m_Applied{},
      m_New{},
      m_AppliedPan{},
      m_NewPan{} {
  m_bX87 = 1;
}

CRenderVoiceFloat::~CRenderVoiceFloat() { AlignedDelete(m_pBlock); }

HRESULT CRenderVoiceFloat::CheckBus(const CMultirateBus* bus, ULONG is3d) const {
  // On an integer engine the 3D bus pulls every input before it converts its
  // integer sums, so float sums cannot join them there; 2D rows add floats
  // after the conversion.
  if (!bus->IsX87() && is3d) return E_NOTIMPL;
  return S_OK;
}

HRESULT CRenderVoiceFloat::AllocateInput(InputBuffers* buffers) {
  const ULONG channels = InputChannels();
  const ULONG block = GetBlockLength();
  // Mono input serves as both channels; others get one buffer per position,
  // an odd count rounded up so that a pair is always whole.
  m_ChannelBuffers = channels == 1 ? 0 : (channels + 1) & ~1u;
  const SIZE_T floats = kRenderHistorySamples + static_cast<SIZE_T>(block) * (1 + m_ChannelBuffers);
  m_pBlock = static_cast<float*>(AlignedNew(floats * sizeof(float)));
  if (m_pBlock == nullptr) return E_OUTOFMEMORY;
  std::memset(m_pBlock, 0, floats * sizeof(float));
  m_pMono = m_pBlock + kRenderHistorySamples;
  for (ULONG c = 0; c < m_ChannelBuffers; ++c) m_pChannel[c] = m_pMono + static_cast<SIZE_T>(block) * (1 + c);
  buffers->mono = m_pMono;
  for (ULONG c = 0; c < kRenderPositions; ++c) buffers->channel[c] = m_pChannel[c];
  return S_OK;
}

VOID CRenderVoiceFloat::ClearHistory() {
  if (m_pBlock == nullptr) return;
  std::memset(m_pBlock, 0, (kRenderHistorySamples + GetBlockLength()) * sizeof(float));
}

const float* CRenderVoiceFloat::Input2d(ULONG position) const {
  return m_ChannelBuffers == 0 ? m_pMono : m_pChannel[position];
}

// The crossfade's weights: (h - i)/h falling and i/h rising over the half
// block h; the stage's 128-entry ramps are those weights for h = 128.
VOID CRenderVoiceFloat::MixFade(float* plane, const float* input, ULONG frames, float gain, BOOLEAN falling,
                                BOOLEAN add) const {
  const ULONG h = HalfBlock();
  const float* ramp = h == 128 ? (falling ? FadeOutRamp() : FadeInRamp()) : nullptr;
  const float step = 1.0f / static_cast<float>(h);
  for (ULONG i = 0; i < frames; ++i) {
    float weight;
    if (ramp != nullptr) {
      weight = ramp[i];
    } else {
      weight = static_cast<float>(falling ? h - i : i) * step;
    }
    const float value = input[i] * (gain * weight);
    plane[i] = add ? plane[i] + value : value;
  }
}

VOID CRenderVoiceFloat::Mix2d(MixPlanes* mix) {
  const bool crossfade = TakeGains(m_Applied, m_New, render_voice_float::Gain2d) != FALSE;
  const ULONG n = mix->frames;
  // The fade needs a half block; a shorter read fades over what it has.
  const ULONG h = HalfBlock() < n ? HalfBlock() : n;
  const ULONG positions = MixPositions();
  const bool silent = m_Applied[0] == 0.0f && m_Applied[1] == 0.0f && m_New[0] == 0.0f && m_New[1] == 0.0f;
  if (!(crossfade && silent)) {
    for (ULONG c = 0; c < positions; ++c) {
      float* plane = mix->plane[c];
      if (plane == nullptr) continue;
      const ULONG pair = c / 2;
      const BOOLEAN add = *mix->flag[pair] != 0;
      const float* input = Input2d(c);
      if (!crossfade) {
        render_voice_float::MixConst(plane, input, n, m_Applied[c], add);
      } else {
        MixFade(plane, input, h, m_Applied[c], TRUE, add);
        MixFade(plane, input, h, m_New[c], FALSE, TRUE);
        render_voice_float::MixConst(plane + h, input + h, n - h, m_New[c], add);
      }
      mix->wrote[pair] = TRUE;
    }
  }
  if (crossfade) std::memcpy(m_Applied, m_New, sizeof(m_Applied));
}

VOID CRenderVoiceFloat::Mix3d(MixPlanes* mix) {
  const bool crossfade = TakePan(&m_AppliedPan, &m_NewPan, render_voice_float::Gain3d) != FALSE;
  const ULONG n = mix->frames;
  const ULONG h = HalfBlock() < n ? HalfBlock() : n;
  const float* x = m_pMono;  // mono samples or the stereo mean, history in front
  for (ULONG ear = 0; ear < 2; ++ear) {
    // The front plane of this ear, then its back plane with four or more speakers.
    for (ULONG side = 0; side < 2; ++side) {
      if (side == 1 && !MultiSpeaker()) continue;
      const ULONG position = ear + 2 * side;
      float* plane = mix->plane[position];
      if (plane == nullptr) continue;
      const ULONG pair = position / 2;
      const BOOLEAN add = *mix->flag[pair] != 0;
      const PanHalf& old = m_AppliedPan.half[ear];
      const float oldGain = side == 0 ? old.front : old.back;
      if (!crossfade) {
        render_voice_float::MixConst(plane, x - old.delay, n, oldGain, add);
      } else {
        const PanHalf& next = m_NewPan.half[ear];
        const float newGain = side == 0 ? next.front : next.back;
        MixFade(plane, x - old.delay, h, oldGain, TRUE, add);
        MixFade(plane, x - next.delay, h, newGain, FALSE, TRUE);
        render_voice_float::MixConst(plane + h, x - next.delay + h, n - h, newGain, add);
      }
      mix->wrote[pair] = TRUE;
    }
  }
  if (crossfade) m_AppliedPan = m_NewPan;
  // The last 64 samples go in front of the buffer for the next block's delays.
  std::memmove(m_pMono - kRenderHistorySamples, m_pMono + n - kRenderHistorySamples,
               kRenderHistorySamples * sizeof(float));
}
