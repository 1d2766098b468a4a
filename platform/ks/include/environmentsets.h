// The published environment property sets that applications send through a
// 3D buffer's pin (EAX 1.0, EAX 2.0 and I3DL2, listener and buffer): their
// identifiers, property ids, records, defaults and the EAX environments'
// names.
#pragma once

#include <cstddef>

#include "ntdef.h"

// {4A4E6FC1-C341-11D1-B73A-444553540000}
inline constexpr GUID DSPROPSETID_EAX_ReverbProperties = {
    0x4A4E6FC1, 0xC341, 0x11D1, {0xB7, 0x3A, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
// {4A4E6FC0-C341-11D1-B73A-444553540000}
inline constexpr GUID DSPROPSETID_EAXBUFFER_ReverbProperties = {
    0x4A4E6FC0, 0xC341, 0x11D1, {0xB7, 0x3A, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
// {0306A6A8-B224-11D2-99E5-0000E8D8C722}
inline constexpr GUID DSPROPSETID_EAX20_ListenerProperties = {
    0x0306A6A8, 0xB224, 0x11D2, {0x99, 0xE5, 0x00, 0x00, 0xE8, 0xD8, 0xC7, 0x22}};
// {0306A6A7-B224-11D2-99E5-0000E8D8C722}
inline constexpr GUID DSPROPSETID_EAX20_BufferProperties = {
    0x0306A6A7, 0xB224, 0x11D2, {0x99, 0xE5, 0x00, 0x00, 0xE8, 0xD8, 0xC7, 0x22}};
// {DA0F0520-300A-11D3-8A2B-0060970DB011}
inline constexpr GUID DSPROPSETID_I3DL2_ListenerProperties = {
    0xDA0F0520, 0x300A, 0x11D3, {0x8A, 0x2B, 0x00, 0x60, 0x97, 0x0D, 0xB0, 0x11}};
// {DA0F0521-300A-11D3-8A2B-0060970DB011}
inline constexpr GUID DSPROPSETID_I3DL2_BufferProperties = {
    0xDA0F0521, 0x300A, 0x11D3, {0x8A, 0x2B, 0x00, 0x60, 0x97, 0x0D, 0xB0, 0x11}};

// Bit 31 of an EAX 2.0 property id: store only, commit with a later request.
inline constexpr ULONG kEax2Deferred = 0x80000000u;

// The room, decay, reflection and reverb fields that open both listener
// records, EAX 2.0's and I3DL2's, in this order (levels in millibels).
struct EnvListenerRoom {
  LONG lRoom;
  LONG lRoomHF;
  float flRoomRolloffFactor;
  float flDecayTime;
  float flDecayHFRatio;
  LONG lReflections;
  float flReflectionsDelay;
  LONG lReverb;
  float flReverbDelay;
};
static_assert(sizeof(EnvListenerRoom) == 36, "nine 32-bit words");

// The direct and room levels that open both buffer records, EAX 2.0's and
// I3DL2's, in this order.
struct EnvBufferLevels {
  LONG lDirect;
  LONG lDirectHF;
  LONG lRoom;
  LONG lRoomHF;
  float flRoomRolloffFactor;
};
static_assert(sizeof(EnvBufferLevels) == 20, "five 32-bit words");

// I3DL2 listener property ids: 0 the whole record, then its fields in order.
enum I3dl2ListenerProperty : ULONG {
  I3DL2_LISTENER_ALL = 0,
  I3DL2_LISTENER_ROOM,
  I3DL2_LISTENER_ROOMHF,
  I3DL2_LISTENER_ROOMROLLOFFFACTOR,
  I3DL2_LISTENER_DECAYTIME,
  I3DL2_LISTENER_DECAYHFRATIO,
  I3DL2_LISTENER_REFLECTIONS,
  I3DL2_LISTENER_REFLECTIONSDELAY,
  I3DL2_LISTENER_REVERB,
  I3DL2_LISTENER_REVERBDELAY,
  I3DL2_LISTENER_DIFFUSION,
  I3DL2_LISTENER_DENSITY,
  I3DL2_LISTENER_HFREFERENCE,
};

struct I3DL2_OBSTRUCTIONPROPERTIES {
  LONG lHFLevel;
  float flLFRatio;
};
typedef I3DL2_OBSTRUCTIONPROPERTIES I3DL2_OCCLUSIONPROPERTIES;

struct I3DL2_BUFFERPROPERTIES : EnvBufferLevels {
  I3DL2_OBSTRUCTIONPROPERTIES Obstruction;
  I3DL2_OCCLUSIONPROPERTIES Occlusion;
};
static_assert(sizeof(I3DL2_BUFFERPROPERTIES) == 36, "nine 32-bit words");

enum I3dl2BufferProperty : ULONG {
  I3DL2_BUFFER_ALL = 0,
  I3DL2_BUFFER_OBSTRUCTIONALL,
  I3DL2_BUFFER_OCCLUSIONALL,
  I3DL2_BUFFER_DIRECT,
  I3DL2_BUFFER_DIRECTHF,
  I3DL2_BUFFER_ROOM,
  I3DL2_BUFFER_ROOMHF,
  I3DL2_BUFFER_ROOMROLLOFFFACTOR,
  I3DL2_BUFFER_OBSTRUCTION,
  I3DL2_BUFFER_OBSTRUCTIONLFRATIO,
  I3DL2_BUFFER_OCCLUSION,
  I3DL2_BUFFER_OCCLUSIONLFRATIO,
};

struct EAX_REVERBPROPERTIES {
  ULONG environment;  // 0-25
  float fVolume;      // 0.0-1.0
  float fDecayTime_sec;
  float fDamping;
};
static_assert(sizeof(EAX_REVERBPROPERTIES) == 16, "four 32-bit words");

enum Eax1ListenerProperty : ULONG {
  DSPROPERTY_EAX_ALL = 0,
  DSPROPERTY_EAX_ENVIRONMENT,
  DSPROPERTY_EAX_VOLUME,
  DSPROPERTY_EAX_DECAYTIME,
  DSPROPERTY_EAX_DAMPING,
};

struct EAXLISTENERPROPERTIES : EnvListenerRoom {
  ULONG dwEnvironment;
  float flEnvironmentSize;
  float flEnvironmentDiffusion;
  float flAirAbsorptionHF;
  ULONG dwFlags;
};
static_assert(sizeof(EAXLISTENERPROPERTIES) == 56, "fourteen 32-bit words");

// EAX 2.0 listener property ids: 0 none, 1 all, then the fields in order.
enum Eax2ListenerProperty : ULONG {
  DSPROPERTY_EAXLISTENER_NONE = 0,
  DSPROPERTY_EAXLISTENER_ALLPARAMETERS,
  DSPROPERTY_EAXLISTENER_ROOM,
  DSPROPERTY_EAXLISTENER_ROOMHF,
  DSPROPERTY_EAXLISTENER_ROOMROLLOFFFACTOR,
  DSPROPERTY_EAXLISTENER_DECAYTIME,
  DSPROPERTY_EAXLISTENER_DECAYHFRATIO,
  DSPROPERTY_EAXLISTENER_REFLECTIONS,
  DSPROPERTY_EAXLISTENER_REFLECTIONSDELAY,
  DSPROPERTY_EAXLISTENER_REVERB,
  DSPROPERTY_EAXLISTENER_REVERBDELAY,
  DSPROPERTY_EAXLISTENER_ENVIRONMENT,
  DSPROPERTY_EAXLISTENER_ENVIRONMENTSIZE,
  DSPROPERTY_EAXLISTENER_ENVIRONMENTDIFFUSION,
  DSPROPERTY_EAXLISTENER_AIRABSORPTIONHF,
  DSPROPERTY_EAXLISTENER_FLAGS,
};

// EAX 2.0 listener flags: what follows the environment size, and the HF limit.
inline constexpr ULONG EAXLISTENERFLAGS_DECAYTIMESCALE = 0x01;
inline constexpr ULONG EAXLISTENERFLAGS_REFLECTIONSSCALE = 0x02;
inline constexpr ULONG EAXLISTENERFLAGS_REFLECTIONSDELAYSCALE = 0x04;
inline constexpr ULONG EAXLISTENERFLAGS_REVERBSCALE = 0x08;
inline constexpr ULONG EAXLISTENERFLAGS_REVERBDELAYSCALE = 0x10;
inline constexpr ULONG EAXLISTENERFLAGS_DECAYHFLIMIT = 0x20;

struct EAXBUFFERPROPERTIES : EnvBufferLevels {
  LONG lObstruction;
  float flObstructionLFRatio;
  LONG lOcclusion;
  float flOcclusionLFRatio;
  float flOcclusionRoomRatio;
  LONG lOutsideVolumeHF;
  float flAirAbsorptionFactor;
  ULONG dwFlags;
};
static_assert(sizeof(EAXBUFFERPROPERTIES) == 52, "thirteen 32-bit words");

enum Eax2BufferProperty : ULONG {
  DSPROPERTY_EAXBUFFER_NONE = 0,
  DSPROPERTY_EAXBUFFER_ALLPARAMETERS,
  DSPROPERTY_EAXBUFFER_DIRECT,
  DSPROPERTY_EAXBUFFER_DIRECTHF,
  DSPROPERTY_EAXBUFFER_ROOM,
  DSPROPERTY_EAXBUFFER_ROOMHF,
  DSPROPERTY_EAXBUFFER_ROOMROLLOFFFACTOR,
  DSPROPERTY_EAXBUFFER_OBSTRUCTION,
  DSPROPERTY_EAXBUFFER_OBSTRUCTIONLFRATIO,
  DSPROPERTY_EAXBUFFER_OCCLUSION,
  DSPROPERTY_EAXBUFFER_OCCLUSIONLFRATIO,
  DSPROPERTY_EAXBUFFER_OCCLUSIONROOMRATIO,
  DSPROPERTY_EAXBUFFER_OUTSIDEVOLUMEHF,
  DSPROPERTY_EAXBUFFER_AIRABSORPTIONFACTOR,
  DSPROPERTY_EAXBUFFER_FLAGS,
};

inline constexpr ULONG EAXBUFFERFLAGS_DIRECTHFAUTO = 0x1;
inline constexpr ULONG EAXBUFFERFLAGS_ROOMAUTO = 0x2;
inline constexpr ULONG EAXBUFFERFLAGS_ROOMHFAUTO = 0x4;

// The published I3DL2 listener record (levels in millibels).
#ifndef I3DL2_LISTENERPROPERTIES_DEFINED
#define I3DL2_LISTENERPROPERTIES_DEFINED
struct I3DL2_LISTENERPROPERTIES : EnvListenerRoom {
  float flDiffusion;
  float flDensity;
  float flHFReference;
};
#endif
static_assert(sizeof(I3DL2_LISTENERPROPERTIES) == 48, "twelve 32-bit words");

// Applications hand these records over as bytes. A record with fields in
// both its head and its own part is not standard-layout, so offsetof warns;
// both compilers still place the one base first, and these pin every record's
// head at word 0 and its own fields where the published layout has them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(EAXLISTENERPROPERTIES, lRoom) == 0 && offsetof(EAXLISTENERPROPERTIES, flReverbDelay) == 32 &&
              offsetof(EAXLISTENERPROPERTIES, dwEnvironment) == 36 && offsetof(EAXLISTENERPROPERTIES, dwFlags) == 52);
static_assert(offsetof(I3DL2_LISTENERPROPERTIES, lRoom) == 0 &&
              offsetof(I3DL2_LISTENERPROPERTIES, flReverbDelay) == 32 &&
              offsetof(I3DL2_LISTENERPROPERTIES, flDiffusion) == 36 &&
              offsetof(I3DL2_LISTENERPROPERTIES, flHFReference) == 44);
static_assert(offsetof(EAXBUFFERPROPERTIES, lDirect) == 0 && offsetof(EAXBUFFERPROPERTIES, flRoomRolloffFactor) == 16 &&
              offsetof(EAXBUFFERPROPERTIES, lObstruction) == 20 && offsetof(EAXBUFFERPROPERTIES, dwFlags) == 48);
static_assert(offsetof(I3DL2_BUFFERPROPERTIES, lDirect) == 0 &&
              offsetof(I3DL2_BUFFERPROPERTIES, flRoomRolloffFactor) == 16 &&
              offsetof(I3DL2_BUFFERPROPERTIES, Obstruction) == 20 && offsetof(I3DL2_BUFFERPROPERTIES, Occlusion) == 28);
#pragma GCC diagnostic pop

// The published defaults.
inline constexpr I3DL2_LISTENERPROPERTIES kI3dl2ListenerDefaults = {
    {-10000, 0, 0.0f, 1.0f, 0.5f, -10000, 0.02f, -10000, 0.04f}, 100.0f, 100.0f, 5000.0f};
inline constexpr I3DL2_BUFFERPROPERTIES kI3dl2BufferDefaults = {{0, 0, 0, 0, 0.0f}, {0, 0.0f}, {0, 0.25f}};
inline constexpr EAXBUFFERPROPERTIES kEax2BufferDefaults = {{0, 0, 0, 0, 0.0f}, 0, 0.0f, 0, 0.25f, 0.5f, 0, 1.0f, 0x7};
inline constexpr EAX_REVERBPROPERTIES kEax1ModelDefaults = {0, 0.5f, 1.49f, 0.83f};

// The EAX environments, by their names in lower case without spaces.
inline constexpr ULONG kEnvironmentCount = 26;
inline constexpr PCSTR g_EnvironmentNames[kEnvironmentCount] = {
    "generic", "paddedcell", "room",        "bathroom", "livingroom", "stoneroom", "auditorium",
    "concerthall", "cave",   "arena",       "hangar",   "carpetedhallway", "hallway", "stonecorridor",
    "alley",   "forest",     "city",        "mountains", "quarry",    "plain",     "carpark",
    "sewerpipe", "underwater", "drugged",   "dizzy",    "psychotic"};
