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
  // Only while the S/PDIF input (record source 7) is the record source, whose
  // rate the sending device sets: the rate-change format takes
  // the new rate, and nothing is asked of the worker.
  RateFollowFormatWhileSpdifIn,
  // As above, on a device that renders, captures and cancels echo (pair
  // capabilities exactly 7), whatever the record source.
  RateFollowFormatWithEchoCanceller,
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
  // The microphone (4) on a device whose echo canceller keeps a loopback
  // puts the rendered signal on the left channel; another source stops it.
  CaptureMixEchoReference,
};

// Which formats a stream takes, and whether it proposes its own for one it
// refuses when the caller asks for a proposal.
enum FamilyFormatRule : UCHAR {
  // 2, 4, 6 or 8 channels at 44.1 or 48 kHz; proposes stereo at 48 kHz.
  FormatRuleChipChannels,
  // Stereo at 48 kHz only, no proposal.
  FormatRuleStereo48,
  // Stereo at 44.1 or 48 kHz, no proposal.
  FormatRuleStereo,
  // Stereo at 44.1 or 48 kHz; proposes stereo at 48 kHz.
  FormatRuleStereoProposed,
  // Stereo at 8, 44.1 or 48 kHz; proposes stereo at 48 kHz.
  FormatRuleStereoWith8k,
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
  FamilyFormatRule Formats;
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
  // FormatRuleChipChannels: stereo as the chip families A, E and F take it.
  FamilyFormatRule Formats;
  // The chip sends 16-bit mono; the ring holds each sample as a stereo frame.
  BOOLEAN MonoDevice;
  // The packet size the stream is built with, which sizes its ring (0: PacketBytes).
  USHORT BuiltPacketBytes;
};

struct FamilyStreamLayout {
  FamilyRenderLayout Render;
  FamilyCaptureLayout Capture;
};

extern const FamilyStreamLayout kFamilyAStreamLayout;
extern const FamilyStreamLayout kFamilyEStreamLayout;
extern const FamilyStreamLayout kFamilyFStreamLayout;
extern const FamilyStreamLayout kFamilyBStreamLayout;
extern const FamilyStreamLayout kFamilyCStreamLayout;
extern const FamilyStreamLayout kFamilyDStreamLayout;
extern const FamilyStreamLayout kFamilyGStreamLayout;
// Family G without render: its capture stream on interface 1.
extern const FamilyStreamLayout kFamilyGCaptureOnlyStreamLayout;

// The format check of `rule`; a proposal rewrites the format to stereo at
// 48 kHz, 16 bits (the tag is left as it was).
NTSTATUS FamilyCheckFormat(FamilyFormatRule rule, PWAVEFORMATEX format, BOOLEAN propose);

// A 4-byte Settings value a stream reads through the adapter's unknown at
// its construction; 0 when it cannot be read.
ULONG ReadStreamSetting(PUNKNOWN adapter, PCWSTR name);

// Sizes of a render stream whose wire frame is the stream's own frame, for
// the live format (`logicalStream` IsoLogicalPcm), or for the second stream
// in `spdifFrameBytes` frames. A format without channels or bits, or one
// whose URB would not fit 16 bits, is refused with STATUS_INVALID_PARAMETER.
struct IsoSizeSet;
NTSTATUS FamilyStreamFrameSizes(const WAVEFORMATEX& format, ULONG frameBytes, IsoSizeSet* sizes);
