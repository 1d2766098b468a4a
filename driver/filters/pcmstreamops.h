// What the wave filter's node handlers ask of the PCM render stream a
// request names (the request's minor target, when it was sent to a pin
// instance of the PCM render pin).
#pragma once

#include "portcls.h"

struct IPcmStreamTarget {
  // 16.16 dB levels for one channel (or every channel for -1), applied at once.
  virtual NTSTATUS SetVolumeLevel(LONG channel, LONG level) = 0;
  virtual NTSTATUS SetPanLevel(LONG channel, LONG level) = 0;
  virtual NTSTATUS SetFrequency(ULONG rate) = 0;
  virtual ULONG GetFrequency() = 0;
  // The DirectSound 3D buffer (isListener FALSE) or listener set on the 3D node.
  virtual NTSTATUS Ds3dProperty(PPCPROPERTY_REQUEST request, BOOLEAN isListener) = 0;
  // Every other set on the 3D node.
  virtual NTSTATUS ForwardNodeProperty(PPCPROPERTY_REQUEST request, BOOLEAN isSet) = 0;
  virtual NTSTATUS NodePropertyBasicSupport(PPCPROPERTY_REQUEST request) = 0;
  // The channel count of the stream's format.
  virtual ULONG Channels() const = 0;

 protected:
  ~IPcmStreamTarget() = default;
};

// The PCM render stream behind a request's minor target, or null when the
// target is none (a request sent to the filter) or another kind of stream.
IPcmStreamTarget* PcmStreamFromMinorTarget(PUNKNOWN minorTarget);
