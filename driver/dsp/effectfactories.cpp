#include "effectfactories.h"

#include "capturefilters.h"
#include "miceffect.h"
#include "samplerateconverter.h"

namespace {

// The answer for an effect whose class this build does not carry: the
// same as for an effect the device lacks, so every caller goes on without it.
NTSTATUS EffectNotInBuild(PCSTR factory) {
  DbgPrint("%s: the effect is not part of this build\n", factory);
  return STATUS_NOT_SUPPORTED;
}

ULONG ReadSwitch(PDEVICE_OBJECT deviceObject, PCWSTR name) {
  ULONG value = 0;
  LoadEffectSetting(deviceObject, name, &value, sizeof(value));
  return value;
}

}  // namespace

NTSTATUS CreateMicEffect(IAudioEffect** out, IMiniportPrivate* miniport, PDEVICE_OBJECT deviceObject,
                         CMicMonitor* monitor, IMuteReference* mute, PUNKNOWN outer) {
  if (!out) return STATUS_INVALID_PARAMETER;
  if (ReadSwitch(deviceObject, u"KaraokeSupport") == 0) return STATUS_NOT_SUPPORTED;
  return CMicEffect::Create(out, miniport, deviceObject, monitor, mute, outer);
}

NTSTATUS CreateSpeakerManagerEffect(IAudioEffect** out, IMiniportPrivate*, PDEVICE_OBJECT, PUNKNOWN) {
  if (!out) return STATUS_INVALID_PARAMETER;
  return EffectNotInBuild("CreateSpeakerManagerEffect");
}

NTSTATUS CreateUpmixEffect(IAudioEffect** out, IMiniportPrivate*, PDEVICE_OBJECT, PUNKNOWN) {
  if (!out) return STATUS_INVALID_PARAMETER;
  return EffectNotInBuild("CreateUpmixEffect");
}

NTSTATUS CreateSpeakerGainEffect(IAudioEffect** out, IMiniportPrivate*, PDEVICE_OBJECT, ULONG, PUNKNOWN) {
  if (!out) return STATUS_INVALID_PARAMETER;
  return EffectNotInBuild("CreateSpeakerGainEffect");
}

NTSTATUS CreateVirtualMixerEffects(IAudioEffect* out[kVirtualMixerInstances], PDEVICE_OBJECT deviceObject, PUNKNOWN,
                                   WAVEFORMATEXTENSIBLE) {
  if (!out) return STATUS_NOT_SUPPORTED;
  static const PCWSTR kNames[kVirtualMixerInstances] = {u"VmRecord", u"VmPlayback", u"VmMixture"};
  BOOLEAN wanted = FALSE;
  for (PCWSTR name : kNames) {
    if (ReadSwitch(deviceObject, name) != 0) wanted = TRUE;
  }
  if (!wanted) return STATUS_NOT_SUPPORTED;
  return EffectNotInBuild("CreateVirtualMixerEffects");
}

NTSTATUS CreateEchoCancelEffect(IAudioEffect** out, IMiniportPrivate*, PDEVICE_OBJECT, ULONG, PUNKNOWN) {
  if (!out) return STATUS_INVALID_PARAMETER;
  return EffectNotInBuild("CreateEchoCancelEffect");
}

NTSTATUS CreateArrayMicEffect(IAudioEffect** out, IMiniportPrivate*, PDEVICE_OBJECT, PUNKNOWN) {
  if (!out) return STATUS_INVALID_PARAMETER;
  return EffectNotInBuild("CreateArrayMicEffect");
}

NTSTATUS CreateSampleRateConverter(IAudioEffect** out, PUNKNOWN outer) {
  if (!out) return STATUS_INVALID_PARAMETER;
  CSampleRateConverter* created = NewEffectObject<CSampleRateConverter>(outer);
  if (!created) return STATUS_INSUFFICIENT_RESOURCES;
  return HandOutEffect(created, out);
}

NTSTATUS CreateDcCutFilter(IAudioEffect** out, PUNKNOWN outer) {
  if (!out) return STATUS_INVALID_PARAMETER;
  CDcCutFilter* created = NewEffectObject<CDcCutFilter>(outer);
  if (!created) return STATUS_INSUFFICIENT_RESOURCES;
  return HandOutEffect(created, out);
}

NTSTATUS CreateVolumeEffect(IAudioEffect** out, ULONG sampleWidth, PUNKNOWN outer) {
  if (!out) return STATUS_INVALID_PARAMETER;
  CVolumeEffect* created = NewEffectObject<CVolumeEffect>(outer, sampleWidth);
  if (!created) return STATUS_INSUFFICIENT_RESOURCES;
  return HandOutEffect(created, out);
}
