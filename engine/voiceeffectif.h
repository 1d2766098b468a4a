// IVoiceEffect: the voice changer the engine hands out for a microphone
// stream (ISoundEngine::CreateVoiceEffect): a pitch shift and an echo, in
// manual mode or by preset. It has no identifier of its own; the engine
// returns the pointer itself. Every operation answers an HRESULT-style word.
#pragma once

#include "wdm.h"
#include "soundengineif.h"

struct IVoiceEffect : public IUnknown {
  // 0; E_OUTOFMEMORY, or 1 when the echo's graph cannot be built (the effect stays off).
  virtual HRESULT Enable(ULONG on) = 0;                                             // 3
  virtual HRESULT SetEchoEnable(ULONG on) = 0;                                      // 4
  virtual HRESULT SetEchoLevel(LONG level) = 0;                                     // 5: 16.16 dB
  virtual HRESULT SetEchoEnvironment(const I3DL2_LISTENERPROPERTIES* record) = 0;   // 6
  virtual HRESULT SetPitchEnable(ULONG on) = 0;                                     // 7
  virtual HRESULT SetPitch(LONG semitones) = 0;                                     // 8: clamped to -12..+12
  // In place; `mixDry` non-zero mixes the echo into the dry signal.
  virtual HRESULT ProcessPlanar16(SHORT* left, SHORT* right, ULONG mixDry) = 0;    // 9: 128 samples each
  virtual HRESULT ProcessInterleaved32(LONG* frames, ULONG frameCount, ULONG mixDry) = 0;   // 10
  virtual HRESULT ProcessInterleaved16(SHORT* frames, ULONG frameCount, ULONG mixDry) = 0;  // 11
  virtual HRESULT SetMode(LONG mode) = 0;                                           // 12: 0 manual, 1 preset
  virtual HRESULT SetPreset(LONG index) = 0;                                        // 13: 0..4
};
