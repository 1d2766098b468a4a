#include "echocanceleffect.h"

#include <cstring>

#include "kernelhelpers.h"

namespace {

constexpr PCWSTR kAecValue = u"AEC";

}  // namespace

const AecSettings CEchoCancelEffect::kDefaultSettings = {0, 0, 0, {0.0f, 5.0f, 32.0f, 2.5f, 64.0f}, 0x0400000F, 0};

CEchoCancelEffect::CEchoCancelEffect(PUNKNOWN outer, PDEVICE_OBJECT deviceObject)
    : CEffectBase(outer),
      m_pDeviceObject(deviceObject),
      m_Settings(kDefaultSettings),
      m_Applied(kDefaultSettings),
      m_SampleRate(kRate),
      m_pCanceller(nullptr),
      m_bActive(0),
      m_bBypass(0),
      m_bKeepStereo(0),
      m_RecordSelector(0),
      m_Fade(kSettleFrames),
      m_RawMicrophone(),
      m_RawDelay(),
      m_RawDelayPosition(0),
      m_bRawDelayFed(0) {}

CEchoCancelEffect::~CEchoCancelEffect() {
  if (m_pCanceller) {
    m_pCanceller->Destroy();
    delete m_pCanceller;
  }
  m_pCanceller = nullptr;
}

VOID CEchoCancelEffect::TakeAppliedSwitches() {
  m_bBypass = static_cast<UCHAR>(m_Applied.Bypass & 0xFF);
  m_bKeepStereo = static_cast<UCHAR>(m_Applied.KeepStereo & 0xFF);
}

NTSTATUS CEchoCancelEffect::LoadSettings(ULONG rate) {
  m_SampleRate = rate;
  m_Settings = kDefaultSettings;
  LoadEffectSetting(m_pDeviceObject, kAecValue, &m_Settings, sizeof(m_Settings));
  m_Applied = m_Settings;
  TakeAppliedSwitches();
  m_pCanceller = new (NonPagedPool, kEchoCancelEffectTag) CEchoCanceller();
  if (!m_pCanceller) return STATUS_INSUFFICIENT_RESOURCES;
  // A canceller whose buffers could not all be had is freed by the
  // destructor, which the factory runs on this failure.
  return m_pCanceller->Create(rate) == 0 ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

// Configured once on each entry into "microphone selected and enabled";
// records set while active wait for the next entry.
VOID CEchoCancelEffect::Activate() {
  if (m_RecordSelector != kRecordSelectorMicrophone || m_Settings.Enable == 0) {
    m_bActive = 0;
    return;
  }
  if (m_bActive) return;
  FpuContextArea fpu;
  const BOOLEAN saved = NT_SUCCESS(SaveFpuStateChecked(&fpu));
  // The result is not checked: a refused parameter leaves the canceller as it was.
  if (m_pCanceller) m_pCanceller->Configure(m_SampleRate, m_Settings.Parameters, m_Settings.Options, 1024);
  if (saved) RestoreFpuStateChecked(&fpu);
  m_Applied = m_Settings;
  TakeAppliedSwitches();
  m_bActive = 1;
}

STDMETHODIMP CEchoCancelEffect::SetParameters(PVOID data, ULONG size) {
  if (!data || size != sizeof(AecSettings)) return STATUS_UNSUCCESSFUL;
  std::memcpy(&m_Settings, data, sizeof(m_Settings));
  SaveEffectSetting(m_pDeviceObject, kAecValue, &m_Settings, sizeof(m_Settings));
  Activate();
  TakeAppliedSwitches();
  return STATUS_SUCCESS;
}

STDMETHODIMP CEchoCancelEffect::SetChannelValues(PLONG left, PLONG, ULONG tag) {
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  if (tag == static_cast<ULONG>(kRecordSelectorLine) && left) {
    m_RecordSelector = *left;
    status = STATUS_SUCCESS;
  }
  Activate();
  return status;
}

STDMETHODIMP CEchoCancelEffect::GetParameters(PVOID data, ULONG size) {
  if (!data || size != sizeof(AecSettings)) return STATUS_UNSUCCESSFUL;
  std::memcpy(data, &m_Settings, sizeof(m_Settings));
  return STATUS_SUCCESS;
}

// The canceller on `count` frames (at most a chunk), its result mixed
// with the raw microphone by the fade; the one result on both channels.
VOID CEchoCancelEffect::RunCanceller(SHORT* frames, ULONG count) {
  for (ULONG i = 0; i < count; ++i) m_RawMicrophone[i] = DelayMicrophone(frames[2 * i + 1]);
  m_pCanceller->Process(frames, frames, count, CEchoCanceller::kFormat16BitStereo, m_Applied.ReferenceDelay, 0.0f);
  for (ULONG i = 0; i < count; ++i) {
    frames[2 * i] = frames[2 * i + 1] = CCaptureSwitchFade::Mix(frames[2 * i], m_RawMicrophone[i], m_Fade.NextWeight());
  }
}

STDMETHODIMP CEchoCancelEffect::Process(PVOID samples, ULONG frames) {
  if (!samples || !m_pCanceller || m_RecordSelector != kRecordSelectorMicrophone || m_bBypass) {
    m_Fade.Stop();
    m_bRawDelayFed = 0;
    return STATUS_SUCCESS;
  }
  if (m_bKeepStereo) {
    m_Fade.Stop();
    m_bRawDelayFed = 0;
    if (m_bActive) {
      m_pCanceller->Process(samples, samples, frames, CEchoCanceller::kFormat16BitStereo, m_Applied.ReferenceDelay,
                            0.0f);
    }
    return STATUS_SUCCESS;
  }
  // A microphone path that starts again starts from silence, not from
  // what the delay held when it last ran.
  if (!m_bRawDelayFed) {
    RtlZeroMemory(m_RawDelay, sizeof m_RawDelay);
    m_RawDelayPosition = 0;
    m_bRawDelayFed = 1;
  }
  m_Fade.Follow(m_bActive);
  SHORT* frame = static_cast<SHORT*>(samples);
  while (frames && m_Fade.Running()) {
    const ULONG piece = frames < kChunkFrames ? frames : kChunkFrames;
    RunCanceller(frame, piece);
    frame += 2 * piece;
    frames -= piece;
    m_Fade.PieceDone();
  }
  // Inactive: the microphone on both channels, as late as the canceller's result.
  for (ULONG i = 0; i < frames; ++i, frame += 2) frame[0] = frame[1] = DelayMicrophone(frame[1]);
  return STATUS_SUCCESS;
}
