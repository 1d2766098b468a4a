// FamilyStreamLayout: what one chip family's isochronous streams differ in,
// as one row per family. The render and capture stream classes
// (familyrenderstream.h, familycapturestream.h) read their family's row, so
// a new family is a new row, not a new pair of stream classes.
#pragma once

#include "ksmedia.h"
#include "portcls.h"

// How the render endpoint's frames are laid out on the wire.
enum FamilyWireFrame : UCHAR {
  // Eight 16-bit channels whatever the stream carries: 2-, 4- and
  // 6-channel streams are placed into the device's 16-byte frame.
  WireEightChannelFrame,
  // The stream's own frame, one alternate setting per channel count.
  WireStreamFrame,
};

// How a capture stream follows the chip when it changes its recording rate
// by itself (seen in the packet lengths; two URBs in a row must agree).
enum FamilyRateFollow : UCHAR {
  RateFollowNone,
  // The stream asks its worker for the rate change.
  RateFollowRequest,
  // Only while line in is the record source: the rate-change format takes
  // the new rate, and nothing is asked of the worker.
  RateFollowFormatWhileLineIn,
};

// What a capture stream mixes into the captured packets from the render
// loopback, steered by the record-select notifications it listens to.
enum FamilyCaptureMix : UCHAR {
  CaptureMixNone,
  // Record source 9 (software stereo mix) mixes the rendered signal in;
  // the microphone (4), on a device whose echo canceller keeps a loopback,
  // puts the rendered signal on the left channel as the canceller's
  // reference. Another source stops the mix.
  CaptureMixStereoMixAndEchoReference,
  // Record source 9 only; leaving it stops the mix.
  CaptureMixStereoMix,
};

struct FamilyRenderLayout {
  ULONG InterfaceNumber;
  USHORT MaxPacketBytes, MaxUrbBytes;        // the largest on the wire (the constructor's sizes)
  USHORT StereoPacketBytes, StereoUrbBytes;  // of a device without surround outputs (0: as above)
  FamilyWireFrame Wire;
  // Device frame bytes of the second logical stream (S/PDIF pass-through).
  ULONG SpdifFrameBytes;
  // Alternate setting per channel count (index 2, 4, 6, 8); 0 everywhere:
  // the one setting 1 for every count. A stereo device always takes 1.
  UCHAR AlternateByChannels[9];
  // "SendSurroundToBackIn6ChannelMode" is read and honoured.
  BOOLEAN SurroundToBackSetting;
};

struct FamilyCaptureLayout {
  ULONG InterfaceNumber;
  USHORT PacketBytes, UrbBytes;
  ULONG RingBytes, FrameBytes;
  FamilyRateFollow RateFollow;
  // "SetMicMonoMode": with the microphone selected one channel of each
  // packet is copied over the other (1 left over right, 2 right over left).
  BOOLEAN MicMonoSetting;
  FamilyCaptureMix Mix;
};

struct FamilyStreamLayout {
  FamilyRenderLayout Render;
  FamilyCaptureLayout Capture;
};

extern const FamilyStreamLayout kFamilyAStreamLayout;
extern const FamilyStreamLayout kFamilyEStreamLayout;
extern const FamilyStreamLayout kFamilyFStreamLayout;

// A 4-byte Settings value a stream reads through the adapter's unknown at
// its construction; 0 when it cannot be read.
ULONG ReadStreamSetting(PUNKNOWN adapter, PCWSTR name);

// Sizes of a render stream whose wire frame is the stream's own frame, for
// the live format (`logicalStream` IsoLogicalPcm), or for the second stream
// in `spdifFrameBytes` frames. A format without channels or bits, or one
// whose URB would not fit 16 bits, is refused with STATUS_INVALID_PARAMETER.
struct IsoSizeSet;
NTSTATUS FamilyStreamFrameSizes(const WAVEFORMATEX& format, ULONG frameBytes, IsoSizeSet* sizes);
