#include "arraymiceffect.h"

#include <cstring>

namespace {
constexpr PCWSTR kSwitchValue = u"MICROPHONEARRAY";
}  // namespace

NTSTATUS CArrayMicEffect::LoadSettings(ULONG capacity) {
  ULONG arrayType = 0;
  LoadEffectSetting(m_pDeviceObject, u"ARRAYTYPE", &arrayType, sizeof(arrayType));
  m_ArrayType = arrayType == 1 ? kType8kHz : kType16kHz;
  const LONG configured = m_Processor.Configure(capacity / 8, m_ArrayType);
  m_DelayFrames = configured == 1 ? LatencyFrames(m_ArrayType) : 0;
  m_Switch = 0;
  LoadEffectSetting(m_pDeviceObject, kSwitchValue, &m_Switch, sizeof(m_Switch));
  UpdateActive();
  return configured == 1 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

STDMETHODIMP CArrayMicEffect::SetParameters(PVOID data, ULONG size) {
  if (!data || size != sizeof(m_Switch)) return STATUS_UNSUCCESSFUL;
  std::memcpy(&m_Switch, data, sizeof(m_Switch));
  SaveEffectSetting(m_pDeviceObject, kSwitchValue, &m_Switch, sizeof(m_Switch));
  UpdateActive();
  return STATUS_SUCCESS;
}

STDMETHODIMP CArrayMicEffect::SetChannelValues(PLONG left, PLONG, ULONG tag) {
  if (tag != static_cast<ULONG>(kRecordSelectorLine) || !left) return STATUS_UNSUCCESSFUL;
  m_RecordSelector = *left;
  UpdateActive();
  return STATUS_SUCCESS;
}

STDMETHODIMP CArrayMicEffect::GetParameters(PVOID data, ULONG size) {
  if (!data || size != sizeof(m_Switch)) return STATUS_UNSUCCESSFUL;
  std::memcpy(data, &m_Switch, sizeof(m_Switch));
  return STATUS_SUCCESS;
}

VOID CArrayMicEffect::Delay(SHORT* frames, ULONG count, BOOLEAN delayed) {
  for (ULONG i = 0; i < count; ++i) {
    SHORT* slot = m_RawDelay + 2 * m_DelayPosition;
    for (ULONG c = 0; c < 2; ++c) {
      const SHORT out = slot[c];
      slot[c] = frames[2 * i + c];
      if (delayed) frames[2 * i + c] = out;
    }
    m_DelayPosition = m_DelayPosition + 1 == m_DelayFrames ? 0 : m_DelayPosition + 1;
  }
}

// The processor on `count` frames (at most a chunk), its voice mixed with
// the two microphones, as late as the voice, by the fade.
VOID CArrayMicEffect::RunFading(SHORT* frames, ULONG count) {
  std::memcpy(m_Raw, frames, count * 2 * sizeof(SHORT));
  Delay(m_Raw, count, TRUE);
  m_Processor.Process(frames, count, frames);
  for (ULONG i = 0; i < count; ++i) {
    const LONG weight = m_Fade.NextWeight();
    for (ULONG c = 2 * i; c < 2 * i + 2; ++c) frames[c] = CCaptureSwitchFade::Mix(frames[c], m_Raw[c], weight);
  }
}

STDMETHODIMP CArrayMicEffect::Process(PVOID samples, ULONG frames) {
  if (!samples) return STATUS_SUCCESS;
  // Without a processor there is nothing to switch to, and no delay.
  if (!m_DelayFrames) return STATUS_SUCCESS;
  if (m_RecordSelector != kRecordSelectorMicrophone) {
    // Another source: the effect is out of the path, undelayed.
    m_Fade.Stop();
    m_bOnMicrophone = 0;
    return STATUS_SUCCESS;
  }
  if (!m_bOnMicrophone) {
    // The microphones come in (the first block, or the selector turns to
    // them): the input itself changes here, so what the switch says is
    // heard at once, without the unheard start and fade of a switch.
    m_bOnMicrophone = 1;
    std::memset(m_RawDelay, 0, sizeof(m_RawDelay));
    m_DelayPosition = 0;
    if (m_bActive) m_Fade.StartSteady();
  }
  m_Fade.Follow(m_bActive);
  SHORT* frame = static_cast<SHORT*>(samples);
  while (frames && m_Fade.Running()) {
    if (m_Fade.Steady()) {
      // The delay keeps the microphones for the fade-out.
      Delay(frame, frames, FALSE);
      m_Processor.Process(frame, frames, frame);
      return STATUS_SUCCESS;
    }
    const ULONG piece = frames < kChunkFrames ? frames : kChunkFrames;
    RunFading(frame, piece);
    frame += 2 * piece;
    frames -= piece;
    m_Fade.PieceDone();
  }
  // Not heard: the microphones, as late as the processor's voice.
  Delay(frame, frames, TRUE);
  return STATUS_SUCCESS;
}
