// The DirectSound HAL property-set interface every sound buffer carries,
// its request header, and the property sets it serves: the one door through
// which DirectSound 3D, EAX, I3DL2, voice-manager and the engine's private
// requests reach the engine.
#pragma once

#include "envrecords.h"  // the EAX and I3DL2 sets and their records
#include "unknownbase.h"

// {F6F2E8E0-D842-11D0-8F75-00C04FC28ACA}
inline constexpr GUID IID_IDsDriverPropertySet = {0xF6F2E8E0, 0xD842, 0x11D0, {0x8F, 0x75, 0x00, 0xC0, 0x4F, 0xC2, 0x8A, 0xCA}};

struct DSPROPERTY {
  GUID Set;
  ULONG Id;
  ULONG Flags;       // not used by the engine
  ULONG InstanceId;  // the DirectSound 3D listener instance of the request
};

// Support answers of QuerySupport.
inline constexpr ULONG kDsSupportGet = 1;
inline constexpr ULONG kDsSupportSet = 2;

struct IDsDriverPropertySet : public IUnknown {
  // The returned length is 0 first and the bytes written on success.
  virtual HRESULT Get(const DSPROPERTY* property, PVOID params, ULONG paramsLength, PVOID data, ULONG dataLength,
                      ULONG* returned) = 0;  // 3
  virtual HRESULT Set(const DSPROPERTY* property, PVOID params, ULONG paramsLength, PVOID data,
                      ULONG dataLength) = 0;  // 4
  // Always S_OK; `support` 0, get 1, set 2, both 3.
  virtual HRESULT QuerySupport(REFGUID set, ULONG id, ULONG* support) = 0;  // 5
};

// {6D047B40-7AF9-11D0-9294-444553540000}
inline constexpr GUID DSPROPSETID_DirectSound3DListener = {0x6D047B40, 0x7AF9, 0x11D0, {0x92, 0x94, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
// {6D047B41-7AF9-11D0-9294-444553540000}
inline constexpr GUID DSPROPSETID_DirectSound3DBuffer = {0x6D047B41, 0x7AF9, 0x11D0, {0x92, 0x94, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
// {6D047B42-7AF9-11D0-9294-444553540000}
inline constexpr GUID DSPROPSETID_DirectSoundSpeakerConfig = {0x6D047B42, 0x7AF9, 0x11D0, {0x92, 0x94, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
// {62A69BAE-DF9D-11D1-99A6-00C04FC99D46}, served also under the identifier below.
inline constexpr GUID DSPROPSETID_VoiceManagerSet = {0x62A69BAE, 0xDF9D, 0x11D1, {0x99, 0xA6, 0x00, 0xC0, 0x4F, 0xC9, 0x9D, 0x46}};
// {BCD71AE0-CD70-11D1-87F3-0020AFC95782}
inline constexpr GUID DSPROPSETID_VoiceManagerAlias = {0xBCD71AE0, 0xCD70, 0x11D1, {0x87, 0xF3, 0x00, 0x20, 0xAF, 0xC9, 0x57, 0x82}};
// {24A4A6C0-900D-11D1-B9D1-D9D09BDE7E20}
inline constexpr GUID DSPROPSETID_EnginePrivateSet = {0x24A4A6C0, 0x900D, 0x11D1, {0xB9, 0xD1, 0xD9, 0xD0, 0x9B, 0xDE, 0x7E, 0x20}};

// The private set's id that the PCM stream serves itself.
inline constexpr ULONG kEnginePrivateListenerId = 6;
