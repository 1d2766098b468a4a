// The factories of the driver-side effect objects, as the main miniport,
// the capture engine and the capture clients call them. Each hands out one
// reference to the new object's IAudioEffect. A factory whose effect the
// device does not have answers STATUS_NOT_SUPPORTED and leaves the caller's
// pointers untouched; the callers treat a null entry as an absent effect.
#pragma once

#include "effectbase.h"
#include "effecttags.h"

class CMicMonitor;
struct IMuteReference;

// "KaraokeSupport" 0: STATUS_NOT_SUPPORTED and nothing created. On any
// failure `monitor` stays the caller's.
NTSTATUS CreateMicEffect(IAudioEffect** out, IMiniportPrivate* miniport, PDEVICE_OBJECT deviceObject,
                         CMicMonitor* monitor, IMuteReference* mute, PUNKNOWN outer);
NTSTATUS CreateSpeakerManagerEffect(IAudioEffect** out, IMiniportPrivate* miniport, PDEVICE_OBJECT deviceObject,
                                    PUNKNOWN outer);
NTSTATUS CreateUpmixEffect(IAudioEffect** out, IMiniportPrivate* miniport, PDEVICE_OBJECT deviceObject,
                           PUNKNOWN outer);
NTSTATUS CreateSpeakerGainEffect(IAudioEffect** out, IMiniportPrivate* miniport, PDEVICE_OBJECT deviceObject,
                                 ULONG speakerMask, PUNKNOWN outer);
// "VmRecord", "VmPlayback" and "VmMixture" pick the instances; all 0 (or a
// null array) gives STATUS_NOT_SUPPORTED with the array as it was.
NTSTATUS CreateVirtualMixerEffects(IAudioEffect* out[kVirtualMixerInstances], PDEVICE_OBJECT deviceObject,
                                   PUNKNOWN outer, WAVEFORMATEXTENSIBLE mixFormat);
// STATUS_INSUFFICIENT_RESOURCES when the object or the canceller's buffers
// cannot be had; the object is then destroyed.
NTSTATUS CreateEchoCancelEffect(IAudioEffect** out, IMiniportPrivate* miniport, PDEVICE_OBJECT deviceObject,
                                ULONG sampleRate, PUNKNOWN outer);
// STATUS_INSUFFICIENT_RESOURCES when the object cannot be had;
// STATUS_UNSUCCESSFUL when the processor cannot be configured.
NTSTATUS CreateArrayMicEffect(IAudioEffect** out, IMiniportPrivate* miniport, PDEVICE_OBJECT deviceObject,
                              PUNKNOWN outer);
NTSTATUS CreateSampleRateConverter(IAudioEffect** out, PUNKNOWN outer);
NTSTATUS CreateDcCutFilter(IAudioEffect** out, PUNKNOWN outer);
NTSTATUS CreateVolumeEffect(IAudioEffect** out, ULONG sampleWidth, PUNKNOWN outer);
