// The 3D side of the sound buffer: the DirectSound 3D apply, what it hands
// the render voice (pan, interaural delays, front/rear gains, Doppler ratio)
// and the buffer's environment source.
#include <cmath>

#include "conversions.h"
#include "engineparams.h"
#include "envlayer.h"
#include "soundbuffer.h"
#include "enginecontext.h"
#include "voicehost.h"
#include "threedvoice.h"

namespace {

// The delay, in voice-rate samples, that the far ear hears, by the absolute
// grid azimuth / 3 (0 ahead, 30 at the side, 60 behind).
constexpr SHORT kItd11025[64] = {0, 1, 0, 0, 2, 2, 1, 1, 3, 3, 2, 2, 4, 4, 3, 3, 5, 5, 4, 4, 6, 6,
                                 5, 5, 7, 7, 7, 6, 6, 8, 8, 6, 6, 6, 7, 7, 7, 5, 5, 6, 6, 6, 4, 4,
                                 5, 5, 3, 3, 4, 4, 2, 2, 3, 3, 1, 2, 2, 0, 0, 1, 0, 0, 0, 0};
constexpr SHORT kItd22050[64] = {0,  0,  2,  1,  3,  2,  4,  3,  5,  4,  6,  5,  7,  6,  8,  7,
                                 9,  8,  10, 9,  11, 10, 12, 11, 13, 12, 12, 13, 13, 15, 15, 13,
                                 13, 14, 12, 13, 13, 11, 12, 10, 10, 11, 9,  10, 8,  9,  7,  8,
                                 6,  7,  5,  6,  4,  5,  3,  2,  3,  1,  2,  0,  0,  0,  0,  0};
constexpr SHORT kItd44100[64] = {0,  2,  3,  4,  5,  6,  7,  8,  9,  10, 10, 11, 12, 13, 14, 15,
                                 16, 17, 18, 19, 20, 21, 22, 24, 25, 26, 25, 28, 27, 29, 29, 27,
                                 28, 27, 25, 24, 25, 24, 22, 21, 22, 21, 20, 19, 18, 17, 16, 15,
                                 13, 12, 12, 11, 10, 9,  8,  5,  4,  3,  3,  2,  0,  0,  0,  0};

const SHORT* ItdTable(ULONG voiceRate) {
  switch (voiceRate) {
    case 11025: return kItd11025;
    case 22050: return kItd22050;
    case 44100: return kItd44100;
    default: return nullptr;
  }
}

constexpr ULONG kDopplerHighProduct = 409600000;  // (f >> 2) x (ratio >> 2) at 100 kHz
constexpr ULONG kDopplerLowProduct = 409600;      // the same at 100 Hz

// The quad balance serves these speaker types even with the switch off.
BOOLEAN UsesQuadBalance(ULONG speakerType) {
  switch (speakerType) {
    case 3:
    case 5:
    case 6:
    case 7:
    case 19: return TRUE;
    default: return FALSE;
  }
}

}  // namespace

ULONG SoundBufferDopplerLimit(ULONG frequency, ULONG ratio) {
  // In 64 bits: the highest frequency times the largest ratio passes 2^32.
  const ULONGLONG product = static_cast<ULONGLONG>(frequency >> 2) * (ratio >> 2);
  if (product > kDopplerHighProduct) return (frequency >> 4) != 0 ? kDopplerHighProduct / (frequency >> 4) : ratio;
  if (product < kDopplerLowProduct && frequency != 0) return 6553600u / frequency;
  return ratio;
}

ULONG CSoundBuffer::CBuffer3dState::Apply(CDs3dListener* listener) { return m_pOwner->Apply3dState(listener); }

ULONG CSoundBuffer::Apply3dState(CDs3dListener* listener) {
  const ULONG r = m_3dState.C3dBufferState::Apply(listener);
  const EnvironmentLayerSlots* layer = GetEnvironmentLayer();
  CEnvSource* source = m_pEnvSource;
  if (source == nullptr || !m_bReverbSend) return r;
  const ULONG mask = m_3dState.m_ChangeMask;
  PushEnvironmentGeometry(mask);
  const ULONG sourceMask = layer->GetSourceChangeMask != nullptr ? layer->GetSourceChangeMask(source) : 0;
  if ((mask & kDs3dBitGain) || sourceMask != 0) {
    TakeDirectLevel();
    return 1;
  }
  return r;
}

VOID CSoundBuffer::TakeDirectLevel() {
  const EnvironmentLayerSlots* layer = GetEnvironmentLayer();
  CEnvSource* source = m_pEnvSource;
  if (layer->UpdateSource != nullptr) layer->UpdateSource(source);
  const LONG direct = layer->GetDirectLevel != nullptr ? layer->GetDirectLevel(source) : 0;
  const float v = MillibelsToGain(direct) * m_3dState.m_Gain * 65535.0f;
  const float rounded = std::nearbyint(v - 0.5f);
  m_3dState.m_Volume = rounded >= 65535.0f ? 0xFFFF : rounded <= 0.0f ? 0 : static_cast<ULONG>(rounded);
}

// The buffer's distance, room direction and cone fraction, those of `mask`'s
// groups, into its environment source.
VOID CSoundBuffer::PushEnvironmentGeometry(ULONG mask) {
  const EnvironmentLayerSlots* layer = GetEnvironmentLayer();
  CEnvSource* source = m_pEnvSource;
  if (source == nullptr) return;
  const ULONG model = layer->GetSourceModel != nullptr ? layer->GetSourceModel(source) : 0;
  if ((mask & kDs3dBitDirection) && layer->SetDistance != nullptr) {
    layer->SetDistance(source, static_cast<float>(m_3dState.m_Distance));
  }
  if ((mask & kDs3dBitAngles) && model >= kEnvEax2 && layer->SetRoomDirection != nullptr) {
    float direction[3] = {0.0f, 0.0f, 0.0f};
    if (m_3dState.m_Distance != 0.0) {
      direction[0] = m_3dState.m_Projection[0] * 0.5f;
      direction[2] = m_3dState.m_Projection[2] * 0.5f;
    }
    layer->SetRoomDirection(source, direction);
  }
  if ((mask & (kDs3dBitConeAngle | kDs3dBitConeAtt | kDs3dBitGain)) && model >= kEnvEax2 &&
      layer->SetConeFraction != nullptr) {
    const float inside = static_cast<float>(m_3dState.m_Applied.dwInsideConeAngle);
    const float outside = static_cast<float>(m_3dState.m_Applied.dwOutsideConeAngle);
    const float angle = m_3dState.m_ConeAngle;
    const float c = angle <= inside ? 0.0f : angle >= outside ? 1.0f : (angle - inside) / (outside - inside);
    layer->SetConeFraction(source, c);
  }
}

BOOLEAN CSoundBuffer::IsBoundToListener(ULONG instanceId) {
  return m_bListenerBound && m_ListenerInstance == instanceId ? TRUE : FALSE;
}

VOID CSoundBuffer::Apply3d(ULONG instanceId) {
  if (!m_b3d) return;
  // The buffer follows the listener it first found; it is looked up by its
  // instance each time, so that a removed listener is never reached.
  if (!m_bListenerBound) {
    if (m_pEngine->FindListenerInstance(instanceId) == nullptr) return;
    m_ListenerInstance = instanceId;
    m_bListenerBound = 1;
  }
  CDs3dListener* listener = m_pEngine->FindListenerInstance(m_ListenerInstance);
  if (listener == nullptr) return;
  if (m_3dState.Apply(listener) != 0 && m_PlayState == kPlayPlaying) UpdateVoiceMix();
}

VOID CSoundBuffer::UpdateVoiceMix() {
  // Only a 3D render voice takes a pan; a 2D buffer's step follows the
  // dirty flag its frequency setter raises.
  IPanControl* pan = m_Source.m_pPan;
  if (pan == nullptr) return;
  if (m_3dState.m_Applied.dwMode == kDs3dModeDisable) {
    m_Doppler = 0x10000;
    pan->SetPan(0, 0, 0, 0, m_ChannelVolume[0], m_ChannelVolume[1], 0x10000, 0x10000);
    m_bStepDirty = 1;
    return;
  }
  m_Doppler = SoundBufferDopplerLimit(m_Frequency, m_3dState.m_Doppler);
  const ULONG volume = m_ChannelVolume[0] > m_ChannelVolume[1] ? m_ChannelVolume[0] : m_ChannelVolume[1];
  const SHORT* itd = ItdTable(m_VoiceFormat.nSamplesPerSec);
  if (itd == nullptr) return;
  const LONG a = m_3dState.m_GridAzimuth / 3;
  const LONG index = a < 0 ? -a : a;
  const LONG d = index <= 60 ? itd[index] : 0;
  const LONG delay1 = m_3dState.m_GridAzimuth > 0 ? d : 0;
  const LONG delay2 = m_3dState.m_GridAzimuth > 0 ? 0 : d;
  const ULONG v = m_3dState.m_Volume;
  ULONG front;
  ULONG rear;
  if (m_pEngine->GetContext()->GetParams()->threeDQuad != 0 || UsesQuadBalance(m_SpeakerType)) {
    front = static_cast<ULONG>((static_cast<ULONGLONG>(m_3dState.m_FrontGain) * v) >> 16);
    rear = static_cast<ULONG>((static_cast<ULONGLONG>(m_3dState.m_RearGain) * v) >> 16);
  } else {
    front = static_cast<ULONG>((static_cast<ULONGLONG>(2 * v) * 0xAAAAAAABull) >> 33);
    rear = 0;
  }
  pan->SetPan(m_3dState.m_GridAzimuth, m_3dState.m_GridElevation, delay1, delay2, volume, volume, front, rear);
  const EnvironmentLayerSlots* layer = GetEnvironmentLayer();
  if (m_pEnvSource != nullptr && layer->SetVolumePair != nullptr &&
      (m_pEngine->IsReverbRecordGiven() || m_b3d)) {
    const ULONG shift = m_b3d ? 2 : 1;
    layer->SetVolumePair(m_pEnvSource, m_ChannelVolume[0] >> shift, m_ChannelVolume[1] >> shift);
  }
  m_bStepDirty = 1;
}

// --- The environment source ------------------------------------------------------------------

CEnvSource* CSoundBuffer::EnvironmentSourceAt(ULONG level) const {
  if (m_pEnvSource == nullptr) return nullptr;
  const EnvironmentLayerSlots* layer = GetEnvironmentLayer();
  const ULONG model = layer->GetSourceModel != nullptr ? layer->GetSourceModel(m_pEnvSource) : 0;
  return model >= level ? m_pEnvSource : nullptr;
}

CEnvSource* GetEnvironmentSource(const CSoundBuffer* buffer) { return buffer->EnvironmentSourceAt(kEnvEax1); }
CEnvSource* GetI3dl2Source(const CSoundBuffer* buffer) { return buffer->EnvironmentSourceAt(kEnvI3dl2); }
CEnvSource* GetEax2Source(const CSoundBuffer* buffer) { return buffer->EnvironmentSourceAt(kEnvEax2); }

HRESULT CSoundBuffer::CreateEnvironmentSource() {
  if (m_pEnvSource != nullptr) return S_OK;
  CEax2Listener* listener = m_pEngine->GetEnvironmentListener(0);
  const EnvironmentLayerSlots* layer = GetEnvironmentLayer();
  if (listener == nullptr || layer->NewSource == nullptr) return E_NOTIMPL;
  m_pEnvSource = layer->NewSource(listener);
  if (m_pEnvSource == nullptr) return E_OUTOFMEMORY;
  if (m_p3dVoice != nullptr && layer->AttachVoice != nullptr) layer->AttachVoice(m_pEnvSource, m_p3dVoice);
  return S_OK;
}

HRESULT CSoundBuffer::AttachEnvironmentSource(ULONG level) {
  if (EnvironmentSourceAt(level) != nullptr) return S_OK;
  HRESULT hr = CreateEnvironmentSource();
  if (FAILED(hr)) return hr;
  const EnvironmentLayerSlots* layer = GetEnvironmentLayer();
  if (layer->SetSourceModel != nullptr) layer->SetSourceModel(m_pEnvSource, level);
  // A source made or raised for a 3D buffer starts from where the buffer
  // already is: its geometry is otherwise pushed only when it changes, and a
  // buffer that stays put would send to the room from the centre for good.
  if (m_b3d) PushEnvironmentGeometry(kDs3dBitDirection | kDs3dBitAngles | kDs3dBitConeAngle | kDs3dBitConeAtt);
  return S_OK;
}

HRESULT CSoundBuffer::AttachEax1Source() { return AttachEnvironmentSource(kEnvEax1); }
HRESULT CSoundBuffer::AttachI3dl2Source() { return AttachEnvironmentSource(kEnvI3dl2); }
HRESULT CSoundBuffer::AttachEax2Source() { return AttachEnvironmentSource(kEnvEax2); }

HRESULT CSoundBuffer::EnsureEnvironmentSource(ULONG model) {
  switch (model) {
    case kEnvironmentEax1: return AttachEax1Source();
    case kEnvironmentI3dl2:
    case kEnvironmentControlPanel: return AttachI3dl2Source();
    case kEnvironmentEax2: return AttachEax2Source();
    default: return E_NOTIMPL;
  }
}

VOID CSoundBuffer::DeleteEnvironmentSource() {
  CEnvSource* source = m_pEnvSource;
  m_pEnvSource = nullptr;
  const EnvironmentLayerSlots* layer = GetEnvironmentLayer();
  // The send reads its direction from the source on every block: it must
  // not outlive the source with the pointer.
  if (source != nullptr && m_p3dVoice != nullptr) m_p3dVoice->SetLevel(0.0f, nullptr);
  if (source != nullptr && layer->DeleteSource != nullptr) layer->DeleteSource(source);
}

// --- IDsDriverPropertySet --------------------------------------------------------------------

HRESULT CSoundBuffer::Get(const DSPROPERTY* property, PVOID, ULONG, PVOID data, ULONG dataLength, ULONG* returned) {
  return m_PropertySet.Get(property, data, dataLength, returned);
}

HRESULT CSoundBuffer::Set(const DSPROPERTY* property, PVOID, ULONG, PVOID data, ULONG dataLength) {
  return m_PropertySet.Set(property, data, dataLength);
}

HRESULT CSoundBuffer::QuerySupport(REFGUID set, ULONG id, ULONG* support) {
  return m_PropertySet.QuerySupport(set, id, support);
}
