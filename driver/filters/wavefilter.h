// The "AA_Wave" filter of the main pair: its descriptor, built at run time
// from the pair's capabilities, the OS code and "ControlFlags"; its data
// ranges; and the node automation tables whose handlers (members of
// CMiniportAA, in wavefilter.cpp) serve stream volume, pan, sample rate,
// the speaker configuration and the 3D node.
//
//   capture:     bridge(1) -> ADC -> capture(0)
//   PCM render:  pcm(2) -> volume -> 3D -> supermix -> pan volume -> SRC -> sum -> DAC -> bridge(3)
//                (a simple path: pcm(2) -> DAC -> bridge(3))
//   non-PCM:     nonpcm(4) -> S/PDIF -> bridge(5)
#pragma once

#include "portcls.h"
#include "waveoptions.h"

class CMiniportAA;
struct FilterDescription;

// Node kinds of the wave filter (the numbers follow from which nodes exist).
enum WaveNodeKind : LONG {
  WaveNodeAdc = 0,
  WaveNodeVolume = 1,
  WaveNode3d = 2,
  WaveNodeSupermix = 3,
  WaveNodePan = 4,
  WaveNodeSrc = 5,
  WaveNodeSum = 6,
  WaveNodeDac = 7,
  WaveNodeSpdif = 8,
};

// Room the descriptor's blocks have.
inline constexpr ULONG kWaveMaxPins = 6;
inline constexpr ULONG kWaveMaxNodes = 9;
inline constexpr ULONG kWaveMaxConnections = 16;

// {185FEDFA-9905-11D1-95A9-00C04FB925D3}: the capture pin's name.
inline constexpr GUID KSNAME_WaveCapturePin = {0x185FEDFA, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};
// {209A9FAC-0A88-4EC9-AEF4-84C01BD5477F}: the sum node's name.
inline constexpr GUID KSNAME_WaveSumNode = {0x209A9FAC, 0x0A88, 0x4EC9, {0xAE, 0xF4, 0x84, 0xC0, 0x1B, 0xD5, 0x47, 0x7F}};

// Property sets of the 3D node that reach the stream's engine voice.
// {24A4A6C0-900D-11D1-B9D1-D9D09BDE7E20}
inline constexpr GUID DSPROPSETID_EnginePrivate = {0x24A4A6C0, 0x900D, 0x11D1, {0xB9, 0xD1, 0xD9, 0xD0, 0x9B, 0xDE, 0x7E, 0x20}};
// {BCD71AE0-CD70-11D1-87F3-0020AFC95782}
inline constexpr GUID DSPROPSETID_VoiceManager = {0xBCD71AE0, 0xCD70, 0x11D1, {0x87, 0xF3, 0x00, 0x20, 0xAF, 0xC9, 0x57, 0x82}};
// {CD5368E0-3450-11D3-8B6E-00105A9B7BBC}
inline constexpr GUID DSPROPSETID_ExtendedSource = {0xCD5368E0, 0x3450, 0x11D3, {0x8B, 0x6E, 0x00, 0x10, 0x5A, 0x9B, 0x7B, 0xBC}};

// Automation tables of the wave nodes.
extern const PCAUTOMATION_TABLE g_WaveVolumeAutomationTable;
extern const PCAUTOMATION_TABLE g_WaveSampleRateAutomationTable;
extern const PCAUTOMATION_TABLE g_WaveSpeakerAutomationTable;
extern const PCAUTOMATION_TABLE g_Wave3dAutomationTable;

// The miniport's factory entry: builds the wave descriptor into `description`.
NTSTATUS BuildWaveFilterAA(CMiniportAA* owner, FilterDescription* description);

// The speaker type an operating system's channel mask asks for, given the
// device's "DisablePexaSpk" bits (which swap in the stereo and quad
// replacement layouts).
LONG SpeakerTypeOfChannelMask(ULONG mask, UCHAR disablePexaSpk);

// The rate a `RenderRateBits` bit stands for on the non-PCM pin.
ULONG NonPcmRateOfBit(ULONG bit);
