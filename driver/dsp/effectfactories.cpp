/*
 * Builds the effect objects and gives the caller one reference to each. Every path allocates at
 * count 0 and ends in HandOutEffect; the factories that take a miniport also register the object,
 * after the hand-out. Where loading settings may fail the creation, it comes before the hand-out,
 * so the object can still be deleted outright; the relays load afterwards and carry on regardless.
 * The virtual mixers are made as a group that succeeds or fails together.
 */
#include "effectfactories.h"

#include "arraymiceffect.h"
#include "capturefilters.h"
#include "echocanceleffect.h"
#include "miceffect.h"
#include "samplerateconverter.h"
#include "speakergaineffect.h"
#include "speakermanagereffect.h"
#include "virtualmixereffect.h"

namespace {

// The status is dropped on purpose: a missing or overlong value leaves the 0 set here, so an
// absent switch reads as off. Any nonzero value counts as on.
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

// The relays of the render pair: handed out first, then loaded and
// registered; an object whose engine interface could not be had still
// serves its identifier and answers as its class says.
template <class TEffect, class... TArgs>
NTSTATUS CreateRelayEffect(IAudioEffect** out, IMiniportPrivate* miniport, const EffectRegistration& registration,
                           PUNKNOWN outer, TArgs... args) {
  if (!out) return STATUS_INVALID_PARAMETER;
  TEffect* created = NewEffectObject<TEffect>(outer, args...);
  if (!created) return STATUS_INSUFFICIENT_RESOURCES;
  const NTSTATUS status = HandOutEffect(created, out);
  // HandOutEffect has already destroyed the object on this path, so `created` is dangling and
  // needs no clean-up here.
  if (!NT_SUCCESS(status)) return status;
  // The reference now in *out keeps the object alive, which is why the raw pointer may still be
  // used after the hand-out.
  created->LoadSettings(miniport);
  RegisterEffect(miniport, *out, registration);
  return STATUS_SUCCESS;
}

NTSTATUS CreateSpeakerManagerEffect(IAudioEffect** out, IMiniportPrivate* miniport, PDEVICE_OBJECT deviceObject,
                                    PUNKNOWN outer) {
  return CreateRelayEffect<CSpeakerManagerEffect>(out, miniport, kSpeakerManagerRegistration, outer, deviceObject);
}

NTSTATUS CreateUpmixEffect(IAudioEffect** out, IMiniportPrivate* miniport, PDEVICE_OBJECT deviceObject,
                           PUNKNOWN outer) {
  return CreateRelayEffect<CUpmixEffect>(out, miniport, kUpmixRegistration, outer, deviceObject);
}

NTSTATUS CreateSpeakerGainEffect(IAudioEffect** out, IMiniportPrivate* miniport, PDEVICE_OBJECT deviceObject,
                                 ULONG speakerMask, PUNKNOWN outer) {
  // The arguments behind `outer` form the pack that reaches the constructor in this order: the
  // device object, then the speaker mask.
  return CreateRelayEffect<CSpeakerGainEffect>(out, miniport, kSpeakerGainRegistration, outer, deviceObject,
                                               speakerMask);
}

// Works in two passes: read all switches, then create the wanted instances in `made` and copy them
// out only when every one succeeded. With VmRecord 1, VmPlayback 0 and VmMixture 1, instances 0
// and 2 are created and out[1] keeps what the caller had there, so a caller that reads null as
// absent must clear the array first.
NTSTATUS CreateVirtualMixerEffects(IAudioEffect* out[kVirtualMixerInstances], PDEVICE_OBJECT deviceObject,
                                   PUNKNOWN outer, WAVEFORMATEXTENSIBLE mixFormat) {
  if (!out) return STATUS_NOT_SUPPORTED;
  static const PCWSTR kNames[kVirtualMixerInstances] = {u"VmRecord", u"VmPlayback", u"VmMixture"};
  BOOLEAN wanted[kVirtualMixerInstances] = {};
  BOOLEAN any = FALSE;
  for (ULONG i = 0; i < kVirtualMixerInstances; ++i) {
    wanted[i] = ReadSwitch(deviceObject, kNames[i]) != 0;
    any = any || wanted[i];
  }
  if (!any) return STATUS_NOT_SUPPORTED;
  IAudioEffect* made[kVirtualMixerInstances] = {};
  NTSTATUS status = STATUS_SUCCESS;
  for (ULONG i = 0; i < kVirtualMixerInstances && NT_SUCCESS(status); ++i) {
    if (!wanted[i]) continue;
    CVirtualMixerEffect* created = NewEffectObject<CVirtualMixerEffect>(outer, deviceObject, i);
    if (!created) {
      status = STATUS_INSUFFICIENT_RESOURCES;
      break;
    }
    created->SetMixFormat(mixFormat);
    // A failed hand-out destroys its own object and leaves made[i] null, so the clean-up below
    // releases just the instances handed out before it. The loop condition then stops further
    // creation.
    status = HandOutEffect(created, &made[i]);
  }
  if (!NT_SUCCESS(status)) {
    for (IAudioEffect* effect : made) {
      if (effect) effect->Release();
    }
    return status;
  }
  for (ULONG i = 0; i < kVirtualMixerInstances; ++i) {
    if (made[i]) out[i] = made[i];
  }
  return STATUS_SUCCESS;
}

// The canceller always runs at 48000 Hz, whatever rate is asked. The
// effect object that cannot be had is an effect not supported, which the
// capture engine's Init fails with as with any other failure.
NTSTATUS CreateEchoCancelEffect(IAudioEffect** out, IMiniportPrivate* miniport, PDEVICE_OBJECT deviceObject, ULONG,
                                PUNKNOWN outer) {
  if (!out) return STATUS_INVALID_PARAMETER;
  CEchoCancelEffect* created = NewEffectObject<CEchoCancelEffect>(outer, deviceObject);
  if (!created) return STATUS_NOT_SUPPORTED;
  // Loaded while the count is still 0, so a failure lets Destroy delete the object with *out never
  // written. The rate passed is the class constant; the caller's rate parameter is unnamed and
  // unused.
  NTSTATUS status = created->LoadSettings(CEchoCancelEffect::kRate);
  if (!NT_SUCCESS(status)) {
    CEffectBase::Destroy(created);
    return status;
  }
  status = HandOutEffect(created, out);
  if (!NT_SUCCESS(status)) return status;
  RegisterEffect(miniport, *out, kEchoCancelRegistration);
  return STATUS_SUCCESS;
}

// As the echo canceller's.
NTSTATUS CreateArrayMicEffect(IAudioEffect** out, IMiniportPrivate* miniport, PDEVICE_OBJECT deviceObject,
                              PUNKNOWN outer) {
  if (!out) return STATUS_INVALID_PARAMETER;
  CArrayMicEffect* created = NewEffectObject<CArrayMicEffect>(outer, deviceObject);
  if (!created) return STATUS_NOT_SUPPORTED;
  NTSTATUS status = created->LoadSettings(CArrayMicEffect::kCapacity);
  if (!NT_SUCCESS(status)) {
    CEffectBase::Destroy(created);
    return status;
  }
  status = HandOutEffect(created, out);
  if (!NT_SUCCESS(status)) return status;
  RegisterEffect(miniport, *out, kArrayMicRegistration);
  return STATUS_SUCCESS;
}

NTSTATUS CreateSampleRateConverter(IAudioEffect** out, PUNKNOWN outer) {
  if (!out) return STATUS_INVALID_PARAMETER;
  CSampleRateConverter* created = NewEffectObject<CSampleRateConverter>(outer);
  if (!created) return STATUS_INSUFFICIENT_RESOURCES;
  // No settings and no registration here, so the hand-out's status is the whole answer: on failure
  // the object is already gone and *out unchanged.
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
