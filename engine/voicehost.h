// What a sound buffer asks of the engine that plays it: the configuration
// lock and the service pass's gate, its voice binding and slots, the voice
// list, and the listeners and environment it is heard in. The engine is the
// host; a buffer sees this face and the engine context, not the engine.
#pragma once

#include "wdm.h"
#include "audionode.h"
#include "soundengineif.h"

// Voice-manager modes.
inline constexpr ULONG kVoiceManagerNone = 0;
inline constexpr ULONG kVoiceManagerLeastAudible = 1;
inline constexpr ULONG kVoiceManagerPriority = 3;

// Environment model codes.
inline constexpr ULONG kEnvironmentEax1 = 1;
inline constexpr ULONG kEnvironmentI3dl2 = 2;
inline constexpr ULONG kEnvironmentControlPanel = 4;
inline constexpr ULONG kEnvironmentEax2 = 8;

class CDs3dListener;
class CEax2Listener;
class CEngineContext;
class CReverbDsp;
class CRunGate;
class CSoundEngine;
class CVoiceListEntry;

// The configuration record that Configure fills and Init completes.
struct EngineConfiguration {
  ULONG Size;  // 76 once Init has run
  ULONG TotalVoices;
  ULONG Voices3d;
  ULONG Flags;
  LONG Word;  // stored only
  ULONG AlternativeMixRate;
  ULONG AlternativeRateSwitch;
  ULONG Reserved[12];
};
static_assert(sizeof(EngineConfiguration) == 76, "the record's size word says 76");

// Configuration flags.
inline constexpr ULONG kConfigStoredBit = 0x01;
inline constexpr ULONG kConfigScaleByClock = 0x10;
inline constexpr ULONG kConfigDeferGraph = 0x20;
inline constexpr ULONG kConfigDual2D = 0x80;
inline constexpr ULONG kConfigReclaimVoices = 0x100;

// What a voice binding made: the render voice (one reference, for the buffer
// to keep) and, for a voice split over two buses, the second voice and the
// split stage (one reference each).
struct BoundVoice {
  IVoiceControl* voice;
  IVoiceControl* second;
  IUnknown* splitStage;
};

class IVoiceHost {
 public:
  virtual CEngineContext* GetContext() = 0;

  // The engine's configuration lock (recursive, PASSIVE_LEVEL only), and the
  // run gate that keeps the service pass off the graph.
  virtual VOID AcquireConfiguration() = 0;
  virtual VOID ReleaseConfiguration() = 0;
  virtual VOID HoldServicePass() = 0;
  virtual VOID ResumeServicePass() = 0;
  virtual CRunGate* GetRunGate() = 0;
  virtual const EngineConfiguration* GetConfiguration() const = 0;
  virtual ULONG GetMaxVoiceRate() const = 0;
  virtual ULONG GetSpeakerType() const = 0;

  // The voice: binding on a bus, the slot tables, the 3D count, the list.
  virtual HRESULT AllocateVoice(CVoiceListEntry* buffer, ULONG force) = 0;
  virtual VOID ClaimVoiceSlot(CVoiceListEntry* buffer, ULONG count, ULONG add) = 0;
  virtual HRESULT BindVoiceToBus(IAudioSource* source, WAVEFORMATEX* format, ULONG is3d, ULONG* voiceCount,
                                 ULONG multichannel, ULONG stereoOnly, BoundVoice* bound) = 0;
  virtual VOID CountThreeDBuffer() = 0;
  virtual VOID UncountThreeDBuffer() = 0;
  virtual HRESULT AttachToReverbBus(IAudioNode* node, ULONG rate) = 0;
  virtual VOID AddVoiceToList(CVoiceListEntry* buffer) = 0;
  virtual VOID RemoveVoiceFromList(CVoiceListEntry* buffer) = 0;
  virtual ULONG GetVoiceManagerMode() const = 0;

  // Where the buffer is heard: its listeners, the environment and its reverb.
  virtual CDs3dListener* GetOwnListener() = 0;
  virtual CDs3dListener* FindListenerInstance(ULONG instanceId) = 0;
  virtual CEax2Listener* GetEnvironmentListener(ULONG level) const = 0;
  virtual ULONG GetListenerModel() const = 0;
  virtual CReverbDsp* GetReverbDsp() const = 0;
  virtual BOOLEAN IsReverbRecordGiven() const = 0;
  virtual BOOLEAN AreReverbDefaultsInUse() const = 0;

 protected:
  ~IVoiceHost() = default;
};

// The voice host of an engine that a factory hands over as the whole class
// (null for null).
IVoiceHost* VoiceHostOf(CSoundEngine* engine);
