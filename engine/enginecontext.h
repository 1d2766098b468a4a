// What the engine's graph objects and output modules read of the engine: the
// parameter block, the shared tables, the processor's classes, the rates and
// the buses a graph build made. The engine keeps these fields current; a
// module sees this record and none of the engine's control surface.
#pragma once

#include "wdm.h"
#include "audionode.h"
#include "engineparams.h"
#include "eventarray.h"

class CCoefficientTable;
class CMultirateBus;
class CSoundEngine;

class CEngineContext {
 public:
  CEngineParams* GetParams() const { return m_pParams; }
  CCoefficientTable* GetCoefficientTable() const { return m_pCoefficientTable; }
  EngineEventArray* GetEventArray() { return &m_Events; }

  BOOLEAN NoMmx() const { return m_bNoMmx; }
  // The engine mixes with the x87 (float) classes on a processor without MMX.
  BOOLEAN MixesInFloat() const { return m_bNoMmx; }
  BOOLEAN UseSse2() const { return m_bSse2; }
  BOOLEAN UseSse() const { return m_bSseOrSse2; }

  ULONG GetMaxChannels() const { return m_MaxChannels; }
  const LONG* GetChannelMap() const { return m_ChannelMap; }
  ULONG GetOutputRate() const { return m_OutputRate; }
  ULONG GetMixRate() const { return m_MixRate; }
  ULONG GetVoiceOption() const { return m_VoiceOption; }

  CMultirateBus* GetMainBus() const { return m_pMainBus; }
  CMultirateBus* GetMixRateBus() const { return m_pMixRateBus; }
  CMultirateBus* GetMultichannelBus() const { return m_pMultichannelBus; }

  // The direct-source stage registers itself here and leaves by
  // ClearDirectSource (which also unlinks it from the output processor).
  virtual HRESULT SetDirectSource(IUnknown* stage) = 0;
  virtual HRESULT ClearDirectSource() = 0;
  // A reverb node's return joins the main bus at its rate.
  virtual HRESULT AttachToMainBus(IAudioNode* node, ULONG rate) = 0;

 protected:
  CEngineContext() = default;
  ~CEngineContext() = default;

  CEngineParams* m_pParams = nullptr;
  CCoefficientTable* m_pCoefficientTable = nullptr;
  EngineEventArray m_Events;

  BOOLEAN m_bNoMmx = FALSE;
  BOOLEAN m_bSse2 = FALSE;
  BOOLEAN m_bSseOrSse2 = FALSE;

  ULONG m_MaxChannels = 8;
  LONG m_ChannelMap[kEngineChannels];
  ULONG m_OutputRate = 48000;
  ULONG m_MixRate = 48000;
  ULONG m_VoiceOption = 0;

  CMultirateBus* m_pMainBus = nullptr;
  CMultirateBus* m_pMixRateBus = nullptr;
  CMultirateBus* m_pMultichannelBus = nullptr;
};

// The context of an engine that a factory hands over as the whole class (null
// for null), for the files that see only this record.
CEngineContext* EngineContextOf(CSoundEngine* engine);
