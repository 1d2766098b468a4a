// Audio records and identifiers of kernel streaming: wave formats, audio
// data formats and ranges, channel-addressed node properties, the audio
// property sets, node types, pin categories and format tags. Values the
// platform defines are taken from its published documentation.
#pragma once

#include "ks.h"

// --- Wave formats (byte-packed, as in RIFF files) ---------------------------------------------
#pragma pack(push, 1)
struct WAVEFORMATEX {
  WORD wFormatTag;
  WORD nChannels;
  DWORD nSamplesPerSec;
  DWORD nAvgBytesPerSec;
  WORD nBlockAlign;
  WORD wBitsPerSample;
  WORD cbSize;
};
typedef WAVEFORMATEX* PWAVEFORMATEX;

struct WAVEFORMATEXTENSIBLE {
  WAVEFORMATEX Format;
  union {
    WORD wValidBitsPerSample;
    WORD wSamplesPerBlock;
    WORD wReserved;
  } Samples;
  DWORD dwChannelMask;
  GUID SubFormat;
};
typedef WAVEFORMATEXTENSIBLE* PWAVEFORMATEXTENSIBLE;

// What a DirectSound buffer adds in front of its wave format.
struct DSOUND_BUFFERDESC {
  ULONG Flags;
  ULONG Control;
  WAVEFORMATEX WaveFormatEx;
};
#pragma pack(pop)

#define WAVE_FORMAT_PCM 0x0001
#define WAVE_FORMAT_IEEE_FLOAT 0x0003
#define WAVE_FORMAT_DTS 0x0008
#define WAVE_FORMAT_DOLBY_AC3_SPDIF 0x0092
#define WAVE_FORMAT_WMASPDIF 0x0164
#define WAVE_FORMAT_EXTENSIBLE 0xFFFE

// FormatSize values: the records follow the 64-byte header without the
// padding that the compiler would add behind them.
struct KSDATAFORMAT_WAVEFORMATEX {
  KSDATAFORMAT DataFormat;
  WAVEFORMATEX WaveFormatEx;
};
struct KSDATAFORMAT_DSOUND {
  KSDATAFORMAT DataFormat;
  DSOUND_BUFFERDESC BufferDesc;
};
inline constexpr ULONG kKsDataFormatWaveFormatExSize = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX);        // 82
inline constexpr ULONG kKsDataFormatExtensibleSize = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEXTENSIBLE);  // 104
inline constexpr ULONG kKsDataFormatDsoundSize = sizeof(KSDATAFORMAT) + sizeof(DSOUND_BUFFERDESC);         // 90

struct KSDATARANGE_AUDIO {
  KSDATARANGE DataRange;
  ULONG MaximumChannels;
  ULONG MinimumBitsPerSample;
  ULONG MaximumBitsPerSample;
  ULONG MinimumSampleFrequency;
  ULONG MaximumSampleFrequency;
};
typedef KSDATARANGE_AUDIO* PKSDATARANGE_AUDIO;

// --- Node properties by channel ---------------------------------------------------------------
typedef struct {
  KSNODEPROPERTY NodeProperty;
  LONG Channel;  // 0 left, 1 right, ..., -1 all channels
  ULONG Reserved;
} KSNODEPROPERTY_AUDIO_CHANNEL, *PKSNODEPROPERTY_AUDIO_CHANNEL;

typedef struct {
  LONG ActiveSpeakerPositions;
} KSAUDIO_CHANNEL_CONFIG, *PKSAUDIO_CHANNEL_CONFIG;

#define KSAUDIO_STEREO_SPEAKER_GEOMETRY_HEADPHONE (-1)
#define KSAUDIO_STEREO_SPEAKER_GEOMETRY_MIN 5
#define KSAUDIO_STEREO_SPEAKER_GEOMETRY_NARROW 10
#define KSAUDIO_STEREO_SPEAKER_GEOMETRY_WIDE 20
#define KSAUDIO_STEREO_SPEAKER_GEOMETRY_MAX 180
#define KSAUDIO_CPU_RESOURCES_NOT_HOST_CPU 0x00000000
#define KSAUDIO_CPU_RESOURCES_HOST_CPU 0x7FFFFFFF

// Speaker positions of a channel mask.
#define SPEAKER_FRONT_LEFT 0x1
#define SPEAKER_FRONT_RIGHT 0x2
#define SPEAKER_FRONT_CENTER 0x4
#define SPEAKER_LOW_FREQUENCY 0x8
#define SPEAKER_BACK_LEFT 0x10
#define SPEAKER_BACK_RIGHT 0x20
#define SPEAKER_FRONT_LEFT_OF_CENTER 0x40
#define SPEAKER_FRONT_RIGHT_OF_CENTER 0x80
#define SPEAKER_BACK_CENTER 0x100
#define SPEAKER_SIDE_LEFT 0x200
#define SPEAKER_SIDE_RIGHT 0x400

// KSPROPSETID_Audio.
enum {
  KSPROPERTY_AUDIO_LATENCY = 1,
  KSPROPERTY_AUDIO_COPY_PROTECTION = 2,
  KSPROPERTY_AUDIO_CHANNEL_CONFIG = 3,
  KSPROPERTY_AUDIO_VOLUMELEVEL = 4,
  KSPROPERTY_AUDIO_POSITION = 5,
  KSPROPERTY_AUDIO_DYNAMIC_RANGE = 6,
  KSPROPERTY_AUDIO_QUALITY = 7,
  KSPROPERTY_AUDIO_SAMPLING_RATE = 8,
  KSPROPERTY_AUDIO_DYNAMIC_SAMPLING_RATE = 9,
  KSPROPERTY_AUDIO_MIX_LEVEL_TABLE = 10,
  KSPROPERTY_AUDIO_MIX_LEVEL_CAPS = 11,
  KSPROPERTY_AUDIO_MUX_SOURCE = 12,
  KSPROPERTY_AUDIO_MUTE = 13,
  KSPROPERTY_AUDIO_BASS = 14,
  KSPROPERTY_AUDIO_MID = 15,
  KSPROPERTY_AUDIO_TREBLE = 16,
  KSPROPERTY_AUDIO_BASS_BOOST = 17,
  KSPROPERTY_AUDIO_EQ_LEVEL = 18,
  KSPROPERTY_AUDIO_NUM_EQ_BANDS = 19,
  KSPROPERTY_AUDIO_EQ_BANDS = 20,
  KSPROPERTY_AUDIO_AGC = 21,
  KSPROPERTY_AUDIO_DELAY = 22,
  KSPROPERTY_AUDIO_LOUDNESS = 23,
  KSPROPERTY_AUDIO_WIDE_MODE = 24,
  KSPROPERTY_AUDIO_WIDENESS = 25,
  KSPROPERTY_AUDIO_REVERB_LEVEL = 26,
  KSPROPERTY_AUDIO_CHORUS_LEVEL = 27,
  KSPROPERTY_AUDIO_DEV_SPECIFIC = 28,
  KSPROPERTY_AUDIO_DEMUX_DEST = 29,
  KSPROPERTY_AUDIO_STEREO_ENHANCE = 30,
  KSPROPERTY_AUDIO_MANUFACTURE_GUID = 31,
  KSPROPERTY_AUDIO_PRODUCT_GUID = 32,
  KSPROPERTY_AUDIO_CPU_RESOURCES = 33,
  KSPROPERTY_AUDIO_STEREO_SPEAKER_GEOMETRY = 34,
  KSPROPERTY_AUDIO_SURROUND_ENCODE = 35,
  KSPROPERTY_AUDIO_3D_INTERFACE = 36,
};

// KSPROPSETID_TopologyNode.
enum {
  KSPROPERTY_TOPOLOGYNODE_ENABLE = 1,
  KSPROPERTY_TOPOLOGYNODE_RESET = 2,
};

// KSEVENTSETID_AudioControlChange.
enum { KSEVENT_CONTROL_CHANGE = 0 };

// --- Property and event sets --------------------------------------------------------------------
inline constexpr GUID KSPROPSETID_Audio = {0x45FFAAA0, 0x6E1B, 0x11D0, {0xBC, 0xF2, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
inline constexpr GUID KSPROPSETID_TopologyNode = {0x45FFAAA1, 0x6E1B, 0x11D0, {0xBC, 0xF2, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
inline constexpr GUID KSEVENTSETID_AudioControlChange = {0xE85E9698, 0xFA2F, 0x11D1, {0x95, 0xBD, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};
inline constexpr GUID KSPROPSETID_DirectSound3DBuffer = {0x437B3411, 0xD060, 0x11D0, {0x85, 0x83, 0x00, 0xC0, 0x4F, 0xD9, 0xBA, 0xF3}};
inline constexpr GUID KSPROPSETID_DirectSound3DListener = {0x437B3414, 0xD060, 0x11D0, {0x85, 0x83, 0x00, 0xC0, 0x4F, 0xD9, 0xBA, 0xF3}};
// The content identifier and rights of a protected stream (the port hands
// them to the stream's IDrmAudioStream).
inline constexpr GUID KSPROPSETID_DrmAudioStream = {0x2F2C8DDD, 0x4198, 0x4FAC, {0xBA, 0x29, 0x61, 0xBB, 0x05, 0xB7, 0xDE, 0x06}};
enum { KSPROPERTY_DRMAUDIOSTREAM_CONTENTID = 0 };

// --- Formats ----------------------------------------------------------------------------------------
inline constexpr GUID KSDATAFORMAT_TYPE_AUDIO = {0x73647561, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID KSDATAFORMAT_SUBTYPE_PCM = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID KSDATAFORMAT_SUBTYPE_IEEE_FLOAT = {0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID KSDATAFORMAT_SUBTYPE_IEC61937_DOLBY_DIGITAL = {0x00000092, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID KSDATAFORMAT_SUBTYPE_IEC61937_WMA_PRO = {0x00000164, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID KSDATAFORMAT_SUBTYPE_ANALOG = {0x6DBA3190, 0x67BD, 0x11CF, {0xA0, 0xF7, 0x00, 0x20, 0xAF, 0xD1, 0x56, 0xE4}};
inline constexpr GUID KSDATAFORMAT_SPECIFIER_WAVEFORMATEX = {0x05589F81, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};
inline constexpr GUID KSDATAFORMAT_SPECIFIER_DSOUND = {0x518590A2, 0xA184, 0x11D0, {0x85, 0x22, 0x00, 0xC0, 0x4F, 0xD9, 0xBA, 0xF3}};

// --- Categories, pin names and node types -----------------------------------------------------------
inline constexpr GUID KSCATEGORY_AUDIO = {0x6994AD04, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr GUID KSCATEGORY_RENDER = {0x65E8773E, 0x8F56, 0x11D0, {0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr GUID KSCATEGORY_CAPTURE = {0x65E8773D, 0x8F56, 0x11D0, {0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr GUID KSCATEGORY_TOPOLOGY = {0xDDA54A40, 0x1E4C, 0x11D1, {0xA0, 0x50, 0x40, 0x57, 0x05, 0xC1, 0x00, 0x00}};
inline constexpr GUID PINNAME_CAPTURE = {0xFB6C4281, 0x0353, 0x11D1, {0x90, 0x5F, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA}};

inline constexpr GUID KSNODETYPE_DAC = {0x507AE360, 0xC554, 0x11D0, {0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1}};
inline constexpr GUID KSNODETYPE_ADC = {0x4D837FE0, 0xC555, 0x11D0, {0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1}};
inline constexpr GUID KSNODETYPE_SRC = {0x9DB7B9E0, 0xC555, 0x11D0, {0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1}};
inline constexpr GUID KSNODETYPE_SUPERMIX = {0xE573ADC0, 0xC555, 0x11D0, {0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1}};
inline constexpr GUID KSNODETYPE_MUX = {0x2CEAF780, 0xC556, 0x11D0, {0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1}};
inline constexpr GUID KSNODETYPE_SUM = {0xDA441A60, 0xC556, 0x11D0, {0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1}};
inline constexpr GUID KSNODETYPE_MUTE = {0x02B223C0, 0xC557, 0x11D0, {0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1}};
inline constexpr GUID KSNODETYPE_VOLUME = {0x3A5ACC00, 0xC557, 0x11D0, {0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1}};
inline constexpr GUID KSNODETYPE_AGC = {0xE88C9BA0, 0xC557, 0x11D0, {0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1}};
inline constexpr GUID KSNODETYPE_LOUDNESS = {0x41887440, 0xC558, 0x11D0, {0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1}};
inline constexpr GUID KSNODETYPE_3D_EFFECTS = {0x55515860, 0xC559, 0x11D0, {0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1}};
inline constexpr GUID KSNODETYPE_MICROPHONE = {0xDFF21BE1, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr GUID KSNODETYPE_SPEAKER = {0xDFF21CE1, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr GUID KSNODETYPE_PHONE_LINE = {0xDFF21EE1, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr GUID KSNODETYPE_ANALOG_CONNECTOR = {0xDFF21FE1, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr GUID KSNODETYPE_LINE_CONNECTOR = {0xDFF21FE3, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr GUID KSNODETYPE_SPDIF_INTERFACE = {0xDFF21FE5, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr GUID KSNODETYPE_CD_PLAYER = {0xDFF220E3, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr GUID KSNODETYPE_TV_TUNER_AUDIO = {0xDFF220EC, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};

// Names of topology pins and nodes that the system resolves to its own
// display texts.
inline constexpr GUID KSAUDFNAME_MASTER_VOLUME = {0x185FEDE3, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};
inline constexpr GUID KSAUDFNAME_MASTER_MUTE = {0x185FEDE4, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};
inline constexpr GUID KSAUDFNAME_WAVE_VOLUME = {0x185FEDE5, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};
inline constexpr GUID KSAUDFNAME_WAVE_MUTE = {0x185FEDE6, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};
inline constexpr GUID KSAUDFNAME_CD_VOLUME = {0x185FEDE9, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};
inline constexpr GUID KSAUDFNAME_CD_MUTE = {0x185FEDEA, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};
inline constexpr GUID KSAUDFNAME_LINE_MUTE = {0x185FEDEC, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};
inline constexpr GUID KSAUDFNAME_MIC_VOLUME = {0x185FEDED, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};
inline constexpr GUID KSAUDFNAME_MIC_MUTE = {0x185FEDEE, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};
inline constexpr GUID KSAUDFNAME_RECORDING_SOURCE = {0x185FEDEF, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};
inline constexpr GUID KSAUDFNAME_PC_SPEAKER_VOLUME = {0x185FEDF0, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};
inline constexpr GUID KSAUDFNAME_PC_SPEAKER_MUTE = {0x185FEDF1, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};
inline constexpr GUID KSAUDFNAME_LINE_IN_VOLUME = {0x185FEDF4, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};
inline constexpr GUID KSAUDFNAME_VOLUME_CONTROL = {0x185FEDF7, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};
inline constexpr GUID KSAUDFNAME_LINE_IN = {0x185FEDF9, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};
inline constexpr GUID KSAUDFNAME_RECORDING_CONTROL = {0x185FEDFA, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};
inline constexpr GUID KSAUDFNAME_AUX_VOLUME = {0x185FEDFC, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};
inline constexpr GUID KSAUDFNAME_AUX_MUTE = {0x185FEDFD, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};

// --- Sizes the 32-bit layout fixes -----------------------------------------------------------------
static_assert(sizeof(WAVEFORMATEX) == 18);
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40);
static_assert(sizeof(DSOUND_BUFFERDESC) == 26);
static_assert(sizeof(KSDATARANGE_AUDIO) == 88);
static_assert(sizeof(KSNODEPROPERTY_AUDIO_CHANNEL) == 40);
static_assert(kKsDataFormatWaveFormatExSize == 82 && kKsDataFormatExtensibleSize == 104 && kKsDataFormatDsoundSize == 90);
static_assert(offsetof(KSDATAFORMAT_WAVEFORMATEX, WaveFormatEx) == 64 && offsetof(KSDATAFORMAT_DSOUND, BufferDesc) == 64);
