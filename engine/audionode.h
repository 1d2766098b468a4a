// The pull-model node interfaces of the mixing graph: a consumer asks its
// source node for a block, and the source asks its own sources. The slot
// order is fixed: callers built against the tables reach operations by slot,
// so the reserved operations keep their places and argument counts.
#pragma once

#include "wdm.h"
#include "unknownbase.h"
#include "soundengineif.h"

struct INodeControl;

// {08806A00-5E38-11D4-AF01-0050044F07BE}
inline constexpr GUID IID_IAudioNode = {0x08806A00, 0x5E38, 0x11D4, {0xAF, 0x01, 0x00, 0x50, 0x04, 0x4F, 0x07, 0xBE}};
// {302EFA20-2112-11D4-AF01-0050044F07BE}: a bus answers it with its IAudioNode.
inline constexpr GUID IID_IAudioNodeBus = {0x302EFA20, 0x2112, 0x11D4, {0xAF, 0x01, 0x00, 0x50, 0x04, 0x4F, 0x07, 0xBE}};
// {B9FF62A2-C1BC-11D2-8E38-00A0C99CFEB4}
inline constexpr GUID IID_INodeControl = {0xB9FF62A2, 0xC1BC, 0x11D2, {0x8E, 0x38, 0x00, 0xA0, 0xC9, 0x9C, 0xFE, 0xB4}};
// {C42F8E00-6C63-11D4-AF01-0050044F07BE}
inline constexpr GUID IID_IVoiceControl = {0xC42F8E00, 0x6C63, 0x11D4, {0xAF, 0x01, 0x00, 0x50, 0x04, 0x4F, 0x07, 0xBE}};
// {B9FF62A3-C1BC-11D2-8E38-00A0C99CFEB4}
inline constexpr GUID IID_IPanControl = {0xB9FF62A3, 0xC1BC, 0x11D2, {0x8E, 0x38, 0x00, 0xA0, 0xC9, 0x9C, 0xFE, 0xB4}};
// {F289CF21-C5D5-11D3-AF00-0050044F07BE}
inline constexpr GUID IID_IBufferFormat = {0xF289CF21, 0xC5D5, 0x11D3, {0xAF, 0x00, 0x00, 0x50, 0x04, 0x4F, 0x07, 0xBE}};

// Float reads: each pair of planes comes with a flag word; 0 means store,
// otherwise add; the node sets it to 1 after writing and leaves planes and
// flag untouched when it has nothing. `pass` is 1 in the first pull of a step.
// A fixed-point stage adds kPassFloatSums to the pass of a voice that is its
// only integer input and finds every flag 0: such a voice may store its sums
// as the floats the stage's conversion would make of them, and then answers
// kStatusFloatSums (every plane it flagged holds floats).
// Interleaved reads: `position` is an in/out byte offset into a ring of
// `ringBytes`; frames are 4 bytes per channel and wrap to the ring's start.

inline constexpr ULONG kPassFloatSums = 0x100;
inline constexpr NTSTATUS kStatusFloatSums = static_cast<NTSTATUS>(0x20000001);  // a success code

// Sample sources implement these eight operations alone (slots 3 to 10).
struct IAudioSource : public IUnknown {
  virtual NTSTATUS Read(PVOID buffer, ULONG frames) = 0;                                    // 3
  virtual NTSTATUS Connect(INodeControl* partner) = 0;                                      // 4
  virtual NTSTATUS Reserved5(ULONG_PTR, ULONG_PTR, ULONG_PTR) = 0;                          // 5
  virtual NTSTATUS ReadStereo(float* plane0, float* plane1, ULONG word) = 0;                // 6
  virtual NTSTATUS Reserved7(ULONG_PTR, ULONG_PTR) = 0;                                     // 7
  // The mean and the two sides; without the sides (both null) the mean alone.
  virtual NTSTATUS ReadChannels(float* plane0, float* plane1, float* plane2, ULONG frames) = 0;  // 8
  virtual NTSTATUS ReadFloat2(float* plane0, float* plane1, ULONG* flag, ULONG frames, ULONG pass) = 0;  // 9
  virtual NTSTATUS ReadFloat4(float* a0, float* a1, ULONG* aFlag, float* b0, float* b1, ULONG* bFlag,
                              ULONG frames, ULONG pass) = 0;  // 10
};

// The 24-slot processing-node interface.
struct IAudioNode : public IAudioSource {
  virtual NTSTATUS Reserved11(ULONG_PTR, ULONG_PTR) = 0;                                   // 11
  virtual NTSTATUS Reserved12(ULONG_PTR, ULONG_PTR) = 0;                                   // 12
  virtual NTSTATUS ReadInt2(PVOID ring, ULONG ringBytes, ULONG* position) = 0;             // 13
  virtual NTSTATUS Reserved14(ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR) = 0;             // 14
  virtual NTSTATUS Reserved15(ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR) = 0;  // 15
  virtual NTSTATUS ReadInt4(PVOID ring, ULONG ringBytes, ULONG* position) = 0;             // 16
  virtual NTSTATUS ReadInt6(PVOID ring, ULONG ringBytes, ULONG* position) = 0;             // 17
  virtual NTSTATUS Reserved18(ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR) = 0;  // 18
  virtual NTSTATUS Reserved19(ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR,
                              ULONG_PTR) = 0;  // 19
  // Pairs front, centre/LFE, back.
  virtual NTSTATUS ReadFloat6(float* f0, float* f1, ULONG* fFlag, float* c0, float* c1, ULONG* cFlag, float* b0,
                              float* b1, ULONG* bFlag, ULONG frames, ULONG pass) = 0;  // 20
  // Pairs front, centre/LFE, back, side.
  virtual NTSTATUS ReadFloat8(float* f0, float* f1, ULONG* fFlag, float* c0, float* c1, ULONG* cFlag, float* b0,
                              float* b1, ULONG* bFlag, float* s0, float* s1, ULONG* sFlag, ULONG frames,
                              ULONG pass) = 0;                                               // 21
  virtual NTSTATUS ReadInt8(PVOID ring, ULONG ringBytes, ULONG* position) = 0;              // 22
  virtual NTSTATUS Reserved23(ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR) = 0;              // 23
};

// Bases for nodes that serve only some of the reads: every operation a
// node does not override answers STATUS_NOT_IMPLEMENTED, as the reserved
// slots always do. `I` is IAudioSource, IAudioNode or an interface built on
// them (CDelegatingUnknown<AudioSourceDefaults<IAudioNode>, Owner> and the like).
template <class I>
struct AudioSourceDefaults : public I {
  NTSTATUS Read(PVOID, ULONG) override { return STATUS_NOT_IMPLEMENTED; }
  NTSTATUS Connect(INodeControl*) override { return STATUS_NOT_IMPLEMENTED; }
  NTSTATUS Reserved5(ULONG_PTR, ULONG_PTR, ULONG_PTR) override { return STATUS_NOT_IMPLEMENTED; }
  NTSTATUS ReadStereo(float*, float*, ULONG) override { return STATUS_NOT_IMPLEMENTED; }
  NTSTATUS Reserved7(ULONG_PTR, ULONG_PTR) override { return STATUS_NOT_IMPLEMENTED; }
  NTSTATUS ReadChannels(float*, float*, float*, ULONG) override { return STATUS_NOT_IMPLEMENTED; }
  NTSTATUS ReadFloat2(float*, float*, ULONG*, ULONG, ULONG) override { return STATUS_NOT_IMPLEMENTED; }
  NTSTATUS ReadFloat4(float*, float*, ULONG*, float*, float*, ULONG*, ULONG, ULONG) override {
    return STATUS_NOT_IMPLEMENTED;
  }
};

template <class I = IAudioNode>
struct AudioNodeDefaults : public AudioSourceDefaults<I> {
  NTSTATUS Reserved11(ULONG_PTR, ULONG_PTR) override { return STATUS_NOT_IMPLEMENTED; }
  NTSTATUS Reserved12(ULONG_PTR, ULONG_PTR) override { return STATUS_NOT_IMPLEMENTED; }
  NTSTATUS ReadInt2(PVOID, ULONG, ULONG*) override { return STATUS_NOT_IMPLEMENTED; }
  NTSTATUS Reserved14(ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR) override { return STATUS_NOT_IMPLEMENTED; }
  NTSTATUS Reserved15(ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR) override {
    return STATUS_NOT_IMPLEMENTED;
  }
  NTSTATUS ReadInt4(PVOID, ULONG, ULONG*) override { return STATUS_NOT_IMPLEMENTED; }
  NTSTATUS ReadInt6(PVOID, ULONG, ULONG*) override { return STATUS_NOT_IMPLEMENTED; }
  NTSTATUS Reserved18(ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR) override {
    return STATUS_NOT_IMPLEMENTED;
  }
  NTSTATUS Reserved19(ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR) override {
    return STATUS_NOT_IMPLEMENTED;
  }
  NTSTATUS ReadFloat6(float*, float*, ULONG*, float*, float*, ULONG*, float*, float*, ULONG*, ULONG,
                      ULONG) override {
    return STATUS_NOT_IMPLEMENTED;
  }
  NTSTATUS ReadFloat8(float*, float*, ULONG*, float*, float*, ULONG*, float*, float*, ULONG*, float*, float*, ULONG*,
                      ULONG, ULONG) override {
    return STATUS_NOT_IMPLEMENTED;
  }
  NTSTATUS ReadInt8(PVOID, ULONG, ULONG*) override { return STATUS_NOT_IMPLEMENTED; }
  NTSTATUS Reserved23(ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR) override { return STATUS_NOT_IMPLEMENTED; }
};

// Run, stop and flow of every node with a running state (13 slots). Engine
// objects answer E_NOTIMPL where they have no meaning for an operation.
struct INodeControl : public IUnknown {
  virtual HRESULT Run() = 0;                            // 3
  virtual HRESULT Stop() = 0;                           // 4
  virtual HRESULT Service() = 0;                        // 5
  virtual HRESULT SetFrequency(ULONG hz) = 0;           // 6
  virtual HRESULT SetVolume(const ULONG* leftRight) = 0;  // 7: 0xFFFF is unity
  virtual HRESULT GetQueuedFrames(ULONG* frames) = 0;   // 8
  virtual HRESULT Advance(ULONG frames) = 0;            // 9
  virtual HRESULT Mute() = 0;                           // 10
  virtual HRESULT Unmute(ULONG word) = 0;               // 11
  virtual HRESULT HasSpace(ULONG frames) = 0;           // 12: non-zero when a block fits
};

// The same for nodes that serve only some of the running-state operations.
template <class I = INodeControl>
struct NodeControlDefaults : public I {
  HRESULT Run() override { return E_NOTIMPL; }
  HRESULT Stop() override { return E_NOTIMPL; }
  HRESULT Service() override { return E_NOTIMPL; }
  HRESULT SetFrequency(ULONG) override { return E_NOTIMPL; }
  HRESULT SetVolume(const ULONG*) override { return E_NOTIMPL; }
  HRESULT GetQueuedFrames(ULONG*) override { return E_NOTIMPL; }
  HRESULT Advance(ULONG) override { return E_NOTIMPL; }
  HRESULT Mute() override { return E_NOTIMPL; }
  HRESULT Unmute(ULONG) override { return E_NOTIMPL; }
  HRESULT HasSpace(ULONG) override { return E_NOTIMPL; }
};

// The longer form (14 slots).
struct INodeControlEx : public INodeControl {
  virtual HRESULT SetChannelVolume(ULONG channel, ULONG volume) = 0;  // 13
};

class CMultirateBus;

// What a voice is bound with: a sound buffer passes its force flag, a render
// voice the bus row it mixes into and its ramps.
struct VoiceInitialize {
  CMultirateBus* bus;
  PVOID out;
  IAudioSource* source;
  const WAVEFORMATEX* format;
  ULONG flags;
  LONG threeDQuad;
  const float* fadeIn;
  const float* fadeOut;
  ULONG channels;
  ULONG force;
};

// What the engine's CreateVoice operations return (15 slots).
struct IVoiceControl : public INodeControlEx {
  virtual HRESULT Initialize(const VoiceInitialize* init) = 0;  // 14
};

struct IPanControl : public IUnknown {
  // Delays in samples per ear; volumes 0 … 0xFFFF; front and rear gains in 16.16.
  virtual HRESULT SetPan(LONG azimuth, LONG elevation, LONG delay1, LONG delay2, ULONG volumeA, ULONG volumeB,
                         ULONG frontGain, ULONG rearGain) = 0;  // 3
};

struct IBufferFormat : public IUnknown {
  virtual HRESULT SetFormat(const WAVEFORMATEX* format) = 0;  // 3: DSERR_INVALIDCALL while playing
};
