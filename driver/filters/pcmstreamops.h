// What the wave filter's node handlers ask of the PCM render stream a
// request names (the request's minor target, when it was sent to a pin
// instance of the PCM render pin).
#pragma once

#include "portcls.h"

// A private interface of the PCM render stream, reached by QueryInterface on
// the stream a request names: {5C1D5E36-8F0B-4C4B-9E43-2D6B7A0C51E4}.
inline constexpr GUID IID_IPcmStreamTarget = {0x5C1D5E36, 0x8F0B, 0x4C4B, {0x9E, 0x43, 0x2D, 0x6B, 0x7A, 0x0C, 0x51, 0xE4}};

struct IPcmStreamTarget : IUnknown {
  // 16.16 dB levels for one channel (or every channel for -1), applied at once.
  virtual NTSTATUS SetVolumeLevel(LONG channel, LONG level) = 0;
  virtual NTSTATUS SetPanLevel(LONG channel, LONG level) = 0;
  // The levels last set for one channel (0 .. Channels() - 1), as a get of
  // the volume or pan node answers them.
  virtual LONG VolumeLevel(ULONG channel) const = 0;
  virtual LONG PanLevel(ULONG channel) const = 0;
  virtual NTSTATUS SetFrequency(ULONG rate) = 0;
  virtual ULONG GetFrequency() = 0;
  // The DirectSound 3D buffer (isListener FALSE) or listener set on the 3D node.
  virtual NTSTATUS Ds3dProperty(PPCPROPERTY_REQUEST request, BOOLEAN isListener) = 0;
  // Every other set on the 3D node.
  virtual NTSTATUS ForwardNodeProperty(PPCPROPERTY_REQUEST request, BOOLEAN isSet) = 0;
  virtual NTSTATUS NodePropertyBasicSupport(PPCPROPERTY_REQUEST request) = 0;
  // The channel count of the stream's format.
  virtual ULONG Channels() const = 0;
};

// The PCM render stream behind a request's minor target, with one reference
// the caller releases; null when the target is none (a request sent to the
// filter) or another kind of stream.
inline IPcmStreamTarget* PcmStreamFromMinorTarget(PUNKNOWN minorTarget) {
  PVOID target = nullptr;
  if (!minorTarget || !NT_SUCCESS(minorTarget->QueryInterface(IID_IPcmStreamTarget, &target))) return nullptr;
  return static_cast<IPcmStreamTarget*>(target);
}
