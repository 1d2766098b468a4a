// The sound engine's control surface: ISoundEngine and the further
// interfaces through which the main miniport, the control-panel property set
// and the driver-side effects steer the engine, and IEngineHost, the engine's
// only view of its host (the render chain is reached through it alone).
// Slot order is the interfaces' contract: declare nothing in between.
#pragma once

#include "environmentsets.h"
#include "unknownbase.h"

#if __has_include(<mmreg.h>)
#include <mmreg.h>
#endif

#ifndef _WAVEFORMATEX_
#define _WAVEFORMATEX_
#pragma pack(push, 1)
typedef struct tWAVEFORMATEX {
  USHORT wFormatTag;
  USHORT nChannels;
  ULONG nSamplesPerSec;
  ULONG nAvgBytesPerSec;
  USHORT nBlockAlign;
  USHORT wBitsPerSample;
  USHORT cbSize;
} WAVEFORMATEX, *PWAVEFORMATEX;
#pragma pack(pop)
typedef const WAVEFORMATEX* PCWAVEFORMATEX;
#endif
static_assert(sizeof(WAVEFORMATEX) == 18, "the format record the host is given");

#ifndef WAVE_FORMAT_PCM
#define WAVE_FORMAT_PCM 1
#endif

// DirectSound codes the engine answers with.
inline constexpr HRESULT DSERR_ALLOCATED = static_cast<HRESULT>(0x8878000Au);
inline constexpr HRESULT DSERR_INVALIDCALL = static_cast<HRESULT>(0x88780032u);

// Node and voice interfaces of the mixing graph; declared with the buses.
struct IAudioNode;
struct IAudioSource;
struct INodeControl;
struct IVoiceControl;
struct IVoiceEffect;

// {DD8CF725-08D5-45E4-A2E5-36AF3AEA85E4}
inline constexpr GUID IID_ISoundEngine = {0xDD8CF725, 0x08D5, 0x45E4, {0xA2, 0xE5, 0x36, 0xAF, 0x3A, 0xEA, 0x85, 0xE4}};
// {D5D02360-CC29-11D4-AF01-0050044F07BE}, and the same interface under
// {681CE8B0-1798-4463-B036-EA39489D2998}
inline constexpr GUID IID_IEngineOptions = {0xD5D02360, 0xCC29, 0x11D4, {0xAF, 0x01, 0x00, 0x50, 0x04, 0x4F, 0x07, 0xBE}};
inline constexpr GUID IID_IEngineOptions2 = {0x681CE8B0, 0x1798, 0x4463, {0xB0, 0x36, 0xEA, 0x39, 0x48, 0x9D, 0x29, 0x98}};
// {D5D02361-CC29-11D4-AF01-0050044F07BE}
inline constexpr GUID IID_IReverbControl = {0xD5D02361, 0xCC29, 0x11D4, {0xAF, 0x01, 0x00, 0x50, 0x04, 0x4F, 0x07, 0xBE}};
// {432B19AE-C5E0-4FF1-B6C9-481A02F44A34}
inline constexpr GUID IID_IVoiceOption = {0x432B19AE, 0xC5E0, 0x4FF1, {0xB6, 0xC9, 0x48, 0x1A, 0x02, 0xF4, 0x4A, 0x34}};
// {3628B958-AEBA-4C5D-A8C2-5F55A41CB84C}
inline constexpr GUID IID_ISpeakerPlacement = {0x3628B958, 0xAEBA, 0x4C5D, {0xA8, 0xC2, 0x5F, 0x55, 0xA4, 0x1C, 0xB8, 0x4C}};
// {D95152C0-5C0E-4B06-94E1-6E70C176FABF}
inline constexpr GUID IID_IChannelEqualizer = {0xD95152C0, 0x5C0E, 0x4B06, {0x94, 0xE1, 0x6E, 0x70, 0xC1, 0x76, 0xFA, 0xBF}};
// {06CCCE43-2B65-4D5E-A80D-C05A7E75F175}
inline constexpr GUID IID_IKaraokeControl = {0x06CCCE43, 0x2B65, 0x4D5E, {0xA8, 0x0D, 0xC0, 0x5A, 0x7E, 0x75, 0xF1, 0x75}};
// {4FECDFA5-E409-47D4-B2FA-C06B987490A5}
inline constexpr GUID IID_IMatrixDecoderControl = {0x4FECDFA5, 0xE409, 0x47D4, {0xB2, 0xFA, 0xC0, 0x6B, 0x98, 0x74, 0x90, 0xA5}};
// {394D33A4-746B-461D-81DA-B6A5BD0354C6}
inline constexpr GUID IID_IHeadphoneVirtualizer = {0x394D33A4, 0x746B, 0x461D, {0x81, 0xDA, 0xB6, 0xA5, 0xBD, 0x03, 0x54, 0xC6}};
// {3C648A02-B230-4619-81A7-A27BB7E3BF79}
inline constexpr GUID IID_IStereoVirtualizer = {0x3C648A02, 0xB230, 0x4619, {0x81, 0xA7, 0xA2, 0x7B, 0xB7, 0xE3, 0xBF, 0x79}};
// {D3F3C4F4-513E-4FEC-92FB-1F01F9A7C0BC}
inline constexpr GUID IID_IRoomVirtualizerControl = {0xD3F3C4F4, 0x513E, 0x4FEC, {0x92, 0xFB, 0x1F, 0x01, 0xF9, 0xA7, 0xC0, 0xBC}};
// {0678CE9B-400A-40FD-909E-FEBFD996708B}
inline constexpr GUID IID_ISubbandUpmixControl = {0x0678CE9B, 0x400A, 0x40FD, {0x90, 0x9E, 0xFE, 0xBF, 0xD9, 0x96, 0x70, 0x8B}};
// {B8BD6E95-4A72-4EE4-BBFD-B694D186BBCB}
inline constexpr GUID IID_IBassManagement = {0xB8BD6E95, 0x4A72, 0x4EE4, {0xBB, 0xFD, 0xB6, 0x94, 0xD1, 0x86, 0xBB, 0xCB}};
// {ECEB3483-6F32-4ED9-B0D6-8ECF4AD614DD}
inline constexpr GUID IID_ILevellerControl = {0xECEB3483, 0x6F32, 0x4ED9, {0xB0, 0xD6, 0x8E, 0xCF, 0x4A, 0xD6, 0x14, 0xDD}};
// {F0D71141-33B5-11D3-8120-0050046069C0}
inline constexpr GUID IID_IEngineHost = {0xF0D71141, 0x33B5, 0x11D3, {0x81, 0x20, 0x00, 0x50, 0x04, 0x60, 0x69, 0xC0}};

// Slot numbers (after IUnknown's 0..2) in the comments.
struct ISoundEngine : IUnknown {
  virtual HRESULT Init(ULONG rate, ULONG speakerTypeWord) = 0;  // 3
  virtual HRESULT Shutdown() = 0;                                // 4
  virtual HRESULT Configure(ULONG totalVoices, ULONG voices3d, ULONG flagA, ULONG flagB, LONG word, ULONG dual2D,
                            ULONG flagC, ULONG maxVoiceRate, ULONG maxOutputRate, ULONG latencyMs) = 0;  // 5
  virtual HRESULT CreateVoice(IVoiceControl** voice, IAudioSource* source, const WAVEFORMATEX* format, ULONG is3d,
                              ULONG deferred, PUNKNOWN outer) = 0;  // 6
  virtual HRESULT Service() = 0;                                    // 7
  virtual HRESULT SetSpeakerType(ULONG speakerTypeWord) = 0;        // 8
  virtual HRESULT SetOutputFormat(ULONG speakerTypeWord, ULONG rate) = 0;  // 9
  virtual HRESULT SetSpeakerGains(const LONG gains[8]) = 0;         // 10
  virtual HRESULT SetChannelMap(const LONG* map) = 0;               // 11
  virtual HRESULT ReservedSoundEngine12(ULONG a, ULONG b, ULONG c) = 0;  // 12
  virtual HRESULT SetBassManagement(LONG mode, LONG enhancement) = 0;  // 13
  virtual HRESULT SetBassCornerFrequency(LONG hz) = 0;              // 14
  virtual HRESULT ReservedSoundEngine15(ULONG a) = 0;               // 15
  virtual HRESULT CreateDirectSource(IVoiceControl** voice, IAudioSource* source, const WAVEFORMATEX* format,
                                     ULONG word) = 0;               // 16
  virtual HRESULT GetOutputPeakLevels(SHORT* levels, ULONG count) = 0;  // 17
  virtual HRESULT SetMaxChannels(ULONG count) = 0;                  // 18
  virtual HRESULT CreateVoiceEffect(IVoiceEffect** effect) = 0;     // 19
  virtual HRESULT SetDual2D(ULONG on) = 0;                          // 20
  virtual HRESULT SetDual2DParams(const LONG params[3]) = 0;        // 21
  virtual HRESULT SetOutputOption(LONG word) = 0;                   // 22
  virtual HRESULT SetOutputSampleFormat(LONG code) = 0;             // 23
  virtual HRESULT EnableEqMeters(ULONG on) = 0;                     // 24
  virtual HRESULT GetEqMeters(LONG meters[10]) = 0;                 // 25
  virtual HRESULT SetMuteSubwoofer(ULONG on) = 0;                   // 26
  virtual HRESULT SetBassManagerBypass(ULONG on) = 0;               // 27
  virtual HRESULT CreateMultichannelVoice(IVoiceControl** voice, IAudioSource* source, const WAVEFORMATEX* format,
                                          PUNKNOWN outer) = 0;      // 28
  virtual HRESULT SetDither(ULONG on) = 0;                          // 29
  virtual HRESULT GetLibraryVersion(UCHAR record[128]) = 0;         // 30
  virtual HRESULT SetDownmixBoost(ULONG on) = 0;                    // 31
  virtual HRESULT SetMatrixDownmix(ULONG on) = 0;                   // 32
  virtual HRESULT SetDownmixMode(LONG flags) = 0;                   // 33
  virtual HRESULT EnableHighRateBus(ULONG on) = 0;                  // 34
  virtual HRESULT SetDistanceFactor(float factor) = 0;              // 35
  virtual HRESULT CreateStereoVoice(IVoiceControl** voice, IAudioSource* source, const WAVEFORMATEX* format,
                                    PUNKNOWN outer) = 0;            // 36
};

struct IEngineOptions : IUnknown {
  virtual HRESULT SetEngineOption1(LONG word) = 0;
  virtual HRESULT SetEngineOption2(LONG word) = 0;
  virtual HRESULT SetEngineOption3(LONG word) = 0;
};

struct IReverbControl : IUnknown {
  // Flags bit 0: lock the environment; bit 1: the record is given.
  virtual HRESULT SetListenerProperties(const I3DL2_LISTENERPROPERTIES* record, ULONG flags) = 0;
  virtual HRESULT SetReverbLevel(LONG level, LONG level2) = 0;
};

struct IVoiceOption : IUnknown {
  virtual HRESULT SetVoiceOption(ULONG flag) = 0;
};

struct ISpeakerPlacement : IUnknown {
  virtual HRESULT EnableSpeakerPlacement(LONG mode) = 0;
  virtual HRESULT SetSpeakerPosition(ULONG index, float x, float y, float z) = 0;
  virtual HRESULT SetReferenceDistance(float distance) = 0;
  virtual HRESULT GetSpeakerLevel(ULONG index, LONG* level) = 0;
  virtual HRESULT ReservedPlacement7(ULONG a, ULONG b) = 0;
  virtual HRESULT ReservedPlacement8(ULONG a) = 0;
};

struct IChannelEqualizer : IUnknown {
  virtual HRESULT EnableEqualizer(ULONG on) = 0;
  virtual HRESULT SetBandGainAllChannels(ULONG band, LONG gain) = 0;
  virtual HRESULT SetBandGain(ULONG channel, ULONG band, LONG gain) = 0;
};

struct IKaraokeControl : IUnknown {
  virtual HRESULT EnableKaraoke(ULONG on) = 0;
  virtual HRESULT EnableKeyShift(ULONG on) = 0;
  virtual HRESULT SetKeyShiftLevel(LONG level) = 0;
  virtual HRESULT EnableVocalCancel(ULONG on) = 0;
  virtual HRESULT SetVocalCancelLevel(LONG level) = 0;
};

struct IMatrixDecoderControl : IUnknown {
  // The record comes back with bit 31 marking the words the mode leaves free.
  virtual HRESULT SetMatrixDecoder(LONG record[5]) = 0;
  virtual HRESULT GetMatrixDecoder(LONG record[5]) = 0;
  virtual HRESULT ReservedMatrixDecoder5(ULONG a) = 0;
};

struct IHeadphoneVirtualizer : IUnknown {
  virtual HRESULT EnableHeadphoneVirtualizer(ULONG on) = 0;
  virtual HRESULT SetHeadphoneVirtualizerLevel(LONG level) = 0;
};

struct IStereoVirtualizer : IUnknown {
  virtual HRESULT EnableStereoVirtualizer(ULONG on) = 0;
  virtual HRESULT SetStereoVirtualizerLevel(LONG level) = 0;
};

struct IRoomVirtualizerControl : IUnknown {
  virtual HRESULT EnableRoomVirtualizer(ULONG on) = 0;
  virtual HRESULT SetRoomVirtualizerPreset(LONG index) = 0;
  // One of the 26 environments for the room reverb's environment model, over
  // the preset's listener values (a negative index: none); taken with the
  // next preset load. Nothing in the product asks for one.
  virtual HRESULT SetRoomVirtualizerEnvironment(LONG index) = 0;
};

struct ISubbandUpmixControl : IUnknown {
  // {switch, type, level as float, preset}
  virtual HRESULT SetUpmixParams(const LONG record[4]) = 0;
  virtual HRESULT SetUpmixOption(LONG word) = 0;
};

struct IBassManagement : IUnknown {
  virtual HRESULT SetBassManagement(LONG mode, LONG enhancement) = 0;
  virtual HRESULT SetBassCornerFrequency(LONG hz) = 0;
  virtual HRESULT SetSpeakerSize(ULONG index, LONG large) = 0;
  virtual HRESULT SetSpeakerCompensation(LONG on) = 0;
  virtual HRESULT SetSpeakerValues(ULONG index, float a, float b) = 0;
  virtual HRESULT SetSpeakerDelays(LONG centreMs, LONG sideMs, LONG backMs) = 0;
};

struct ILevellerControl : IUnknown {
  virtual HRESULT EnableLeveller(ULONG on) = 0;
  virtual HRESULT SetOutputLevel(LONG level) = 0;
};

// What the engine needs of its host. The host implements the first three
// operations; the nine after them have the defaults below, which the engine
// never calls.
struct IEngineHost : IUnknown {
  // Opens the stream that pulls blocks from `sourceNode` in `format`.
  virtual NTSTATUS OpenOutputStream(ULONG kind, INodeControl** out, PUNKNOWN sourceNode, const WAVEFORMATEX* format,
                                    ULONG flags) = 0;
  virtual NTSTATUS SpeakerTypeChanged(ULONG speakerType) = 0;
  virtual NTSTATUS RunEngineService() = 0;
  virtual NTSTATUS HostOperation6() { return STATUS_NOT_IMPLEMENTED; }
  virtual NTSTATUS HostOperation7() { return STATUS_NOT_IMPLEMENTED; }
  virtual VOID HostOperation8() {}
  virtual VOID HostOperation9() {}
  virtual NTSTATUS HostOperation10() { return STATUS_NOT_IMPLEMENTED; }
  virtual VOID HostOperation11() {}
  virtual VOID HostOperation12() {}
  virtual VOID HostOperation13() {}
  virtual NTSTATUS HostOperation14() { return STATUS_SUCCESS; }
};

// The engine's name buffer for the coefficient file, driver-wide: the name
// takes effect at the next engine creation. 0, or E_INVALIDARG for null and
// for a name of 20 characters or more (the buffer keeps its old name).
HRESULT SetCoefficientFileName(PCSTR name);
PCSTR GetCoefficientFileName();

struct CpuInfo;
// Creates the engine for `host`. `cpu` stands for the processor the engine
// picks its variants from; null reads the processor (GetCpuInfo).
HRESULT CreateSoundEngine(ISoundEngine** engine, IEngineHost* host, PUNKNOWN outer, const CpuInfo* cpu = nullptr);
