// The engine's life cycle and its processing graph: Init and Shutdown, the
// speaker type, the build and teardown of the buses, the output processor
// and the host stream, and the switches between environment models.
#include <cstring>

#include "multiratebus.h"
#include "output/outputprocessor.h"
#include "output/upmixstage.h"
#include "soundengine.h"
#include "speakertypes.h"

namespace {

BOOLEAN IsSpeakerType(ULONG type) { return FindSpeakerType(type) != nullptr; }

BOOLEAN IsEngineRate(ULONG rate) {
  return rate == 8000 || rate == 44100 || rate == 48000 || rate == 96000 || rate == 192000;
}

ULONG OutputChannelsFor(ULONG speakerType) {
  const SpeakerTypeRow* row = FindSpeakerType(speakerType);
  return row ? row->OutputChannels : 2;
}

ULONG OutputBitsFor(LONG sampleFormat) {
  if (sampleFormat == 0) return 16;
  if (sampleFormat == 1) return 24;
  return 32;
}

}  // namespace

// --- Locks ------------------------------------------------------------------------------

VOID CSoundEngine::AcquireConfiguration() {
  KeWaitForSingleObject(&m_ConfigLock, Executive, KernelMode, FALSE, nullptr);
}

VOID CSoundEngine::ReleaseConfiguration() { KeReleaseMutex(&m_ConfigLock, FALSE); }

VOID CSoundEngine::HoldServicePass() {
  m_RunGate.Raise();
  WaitForPassesToLeave();
  // A pass that read the gate open before it was raised may still be
  // waiting for the service lock; it tests the gate again once it has the
  // lock. Taking the lock here once means every pass that got in has left.
  m_ServiceLock.Acquire();
  m_ServiceLock.Release();
}

VOID CSoundEngine::ResumeServicePass() { m_RunGate.Lower(); }

// --- Life cycle ---------------------------------------------------------------------------

HRESULT CSoundEngine::Init(ULONG rate, ULONG speakerTypeWord) {
  AcquireConfiguration();
  HRESULT hr = InitEngine(rate, speakerTypeWord);
  ReleaseConfiguration();
  return hr;
}

HRESULT CSoundEngine::InitEngine(ULONG rate, ULONG speakerTypeWord) {
  if (!IsSpeakerType(speakerTypeWord & 0xFF) || !IsEngineRate(rate)) return E_INVALIDARG;
  // A second Init without Shutdown starts from a clean engine.
  if (m_bInitialized) Shutdown();
  m_OutputRate = rate;
  m_MixRate = (rate == 8000 || rate == 96000 || rate == 192000) ? 48000 : rate;
  m_ReverbBusRate = 44100;
  m_bNotifyHost = TRUE;
  m_bInitialized = TRUE;
  m_Configuration.Size = sizeof(EngineConfiguration);
  m_bDeferGraph = (m_Configuration.Flags & kConfigDeferGraph) ? TRUE : FALSE;

  m_ServiceLock.Initialize();
  m_VoiceListLock.Initialize();
  m_RequestedSpeakerType = speakerTypeWord;
  m_CurrentSpeakerType = speakerTypeWord;
  m_pParams->speakerType = static_cast<LONG>(speakerTypeWord & 0xFF);
  m_Identification = 0;
  m_ClientValue = 0x3F800000;  // 1.0f
  m_VoiceManagerMode = kVoiceManagerLeastAudible;
  m_pMainBus = m_p44kBus = m_pMixRateBus = m_pMultichannelBus = m_pHighRateBus = m_pReverbBus = nullptr;
  m_pUpmixStage = m_pExpansionUpmixStage = nullptr;
  m_pReverbNode = nullptr;
  m_pReverbDsp = nullptr;
  m_pOutputProcessor = nullptr;
  m_bReverbLocked = FALSE;
  std::memset(m_EngineOptions, 0, sizeof(m_EngineOptions));
  m_VoiceOption = 0;
  // Raised until a graph is complete: the service pass stays off it.
  m_RunGate.Clear();
  m_RunGate.Raise();
  m_bGraphHoldsGate = TRUE;

  ULONG scale = 200;
  if ((m_Configuration.Flags & kConfigScaleByClock) && m_CpuInfo.ClockMHz != 0) scale = m_CpuInfo.ClockMHz;
  m_MaxTotalVoices = static_cast<ULONG>(static_cast<ULONGLONG>(m_Configuration.TotalVoices) * scale / 200);
  m_Max2dVoices = m_MaxTotalVoices;
  m_Max3dVoices = static_cast<ULONG>(static_cast<ULONGLONG>(m_Configuration.Voices3d) * scale / 200);
  if (m_Max3dVoices > m_MaxTotalVoices) m_Max3dVoices = m_MaxTotalVoices;
  m_nVoicesTotal = m_nVoices2d = m_nVoices3d = 0;

  m_n3dSlots = m_Max3dVoices + 1;
  m_n2dSlots = m_Max2dVoices + 1;
  m_p3dSlots = static_cast<CVoiceListEntry**>(AlignedNew(m_n3dSlots * sizeof(CVoiceListEntry*)));
  m_p2dSlots = static_cast<CVoiceListEntry**>(AlignedNew(m_n2dSlots * sizeof(CVoiceListEntry*)));
  if (m_p3dSlots == nullptr || m_p2dSlots == nullptr) {
    Shutdown();
    return E_OUTOFMEMORY;
  }
  std::memset(m_p3dSlots, 0, m_n3dSlots * sizeof(CVoiceListEntry*));
  std::memset(m_p2dSlots, 0, m_n2dSlots * sizeof(CVoiceListEntry*));

  if (!m_bDeferGraph) {
    if (m_Configuration.AlternativeRateSwitch != 0) {
      ULONG alternative = m_Configuration.AlternativeMixRate;
      m_ReverbBusRate = alternative == 48000 ? 44100 : alternative;
    }
    HRESULT hr = BuildGraph();
    if (FAILED(hr)) {
      Shutdown();
      return hr;
    }
    if (m_bReverbRecordGiven) {
      hr = ApplyControlPanelReverb();
      // Without an environment class the record waits; the engine plays dry.
      if (FAILED(hr) && hr != E_NOTIMPL) return hr;
    }
  }
  m_n3dBuffers = 0;
  m_bLast3dBufferGone = FALSE;
  return S_OK;
}

HRESULT CSoundEngine::Shutdown() {
  AcquireConfiguration();
  if (!m_bDeferGraph) TearDownGraph();
  FreeSlotTables();
  m_nVoicesTotal = m_nVoices2d = m_nVoices3d = 0;
  const EngineFactorySlots* slots = GetEngineFactories();
  if (m_pEnvironmentListener != nullptr) {
    for (CVoiceListEntry* b = FirstVoice(); b != nullptr; b = NextVoice()) b->RemoveEnvironmentSource();
    if (slots->DeleteListener != nullptr) slots->DeleteListener(m_pEnvironmentListener);
    m_pEnvironmentListener = nullptr;
    m_EnvironmentModel = 0;
  }
  m_bGraphBuilt = FALSE;
  m_ServiceLock.Shutdown();
  m_VoiceListLock.Shutdown();
  m_bInitialized = FALSE;
  ReleaseConfiguration();
  return S_OK;
}

// --- Speaker type --------------------------------------------------------------------

HRESULT CSoundEngine::SetSpeakerType(ULONG speakerTypeWord) {
  AcquireConfiguration();
  ULONG previous = m_RequestedSpeakerType;
  m_RequestedSpeakerType = speakerTypeWord;
  HRESULT hr = ApplySpeakerType();
  if (FAILED(hr) && (speakerTypeWord & 0xFF) == 6) {
    // A host that cannot take 5.1 gets quad with the same geometry.
    m_RequestedSpeakerType = (speakerTypeWord & ~0xFFu) | 3;
    hr = ApplySpeakerType();
  }
  if (FAILED(hr)) {
    m_RequestedSpeakerType = previous;
    hr = ApplySpeakerType();
  }
  ReleaseConfiguration();
  return SUCCEEDED(hr) ? S_OK : hr;
}

HRESULT CSoundEngine::ApplySpeakerType() {
  if (!IsSpeakerType(m_RequestedSpeakerType & 0xFF)) return E_INVALIDARG;
  // Before Init there is no graph to change; the type waits for it.
  if (!m_bInitialized) {
    m_CurrentSpeakerType = m_RequestedSpeakerType;
    m_pParams->speakerType = static_cast<LONG>(m_RequestedSpeakerType & 0xFF);
    return S_OK;
  }
  TearDownGraph();
  m_CurrentSpeakerType = m_RequestedSpeakerType;
  m_pParams->speakerType = static_cast<LONG>(m_RequestedSpeakerType & 0xFF);
  if (m_bNotifyHost && m_pHost != nullptr) {
    NTSTATUS status = m_pHost->SpeakerTypeChanged(m_RequestedSpeakerType);
    // The gate stays raised: the engine is silent until a build succeeds.
    if (!NT_SUCCESS(status)) return status;
  }
  return BuildGraph();
}

// --- Teardown and build ---------------------------------------------------------------

VOID CSoundEngine::ReleaseBus(CMultirateBus*& bus) {
  CMultirateBus* b = bus;
  bus = nullptr;
  if (b == nullptr) return;
  b->Stop();
  static_cast<IAudioNode*>(b)->Release();
}

VOID CSoundEngine::TearDownGraph() {
  AcquireConfiguration();
  // The graph holds the gate once, however often it is torn down before the
  // next build lowers it.
  if (m_bGraphHoldsGate) {
    WaitForPassesToLeave();
    m_ServiceLock.Acquire();
    m_ServiceLock.Release();
  } else {
    HoldServicePass();
    m_bGraphHoldsGate = TRUE;
  }
  for (CVoiceListEntry* b = FirstVoice(); b != nullptr; b = NextVoice()) b->ReleaseVoice();

  if (m_pReverbBus != nullptr) {
    ReleaseBus(m_pReverbBus);
    const EngineFactorySlots* slots = GetEngineFactories();
    if (m_pReverbDsp != nullptr && slots->DeleteReverbDsp != nullptr) slots->DeleteReverbDsp(m_pReverbDsp);
  }
  m_pReverbDsp = nullptr;
  m_pReverbNode = nullptr;

  ReleaseBus(m_p44kBus);
  m_pUpmixStage = nullptr;
  ReleaseBus(m_pMixRateBus);
  m_pExpansionUpmixStage = nullptr;
  ReleaseBus(m_pMultichannelBus);
  ReleaseBus(m_pHighRateBus);

  if (m_pMainBus != nullptr) {
    m_pMainBus->Stop();
    // The bus holds the processor as its sink; its release frees it.
    m_pOutputProcessor = nullptr;
    CMultirateBus* main = m_pMainBus;
    m_pMainBus = nullptr;
    static_cast<IAudioNode*>(main)->Release();
  }
  m_pOutputProcessor = nullptr;
  m_bGraphBuilt = FALSE;
  ReleaseConfiguration();
}

HRESULT CSoundEngine::NewBus(CMultirateBus*& bus, ULONG rate, ULONG channels, ULONG busType) {
  CMultirateBus* b = new CMultirateBus();
  if (b == nullptr) return E_OUTOFMEMORY;
  HRESULT hr = b->Build(this, rate, channels, 0, busType);
  if (FAILED(hr)) {
    // Build adds the engine's reference only when it succeeds.
    b->DeletingDestructor(1);
    return hr;
  }
  bus = b;
  return S_OK;
}

HRESULT CSoundEngine::BuildReverb() {
  const EngineFactorySlots* slots = GetEngineFactories();
  HRESULT hr = NewBus(m_pReverbBus, m_ReverbBusRate, 2, kBusReverbSend);
  if (FAILED(hr)) return hr;
  IUnknown* node = nullptr;
  CReverbDsp* dsp = nullptr;
  hr = slots->NewReverb != nullptr
           ? slots->NewReverb(this, static_cast<IAudioNode*>(m_pReverbBus), m_ReverbBusRate, MixesInFloat(), &node, &dsp)
           : E_OUTOFMEMORY;
  if (FAILED(hr)) {
    ReleaseBus(m_pReverbBus);
    return E_OUTOFMEMORY;
  }
  m_pReverbNode = reinterpret_cast<CReverbNode*>(node);
  m_pReverbDsp = dsp;
  if (slots->AttachReverbDsp != nullptr) slots->AttachReverbDsp(m_pEnvironmentListener, dsp);
  if (m_EnvironmentModel == kEnvironmentControlPanel || m_bReverbLocked) {
    if (slots->CopyI3dl2Record != nullptr) slots->CopyI3dl2Record(m_pEnvironmentListener, &m_ReverbRecord, m_bReverbLocked);
  } else if (m_EnvironmentModel == kEnvironmentEax1 || m_EnvironmentModel == kEnvironmentI3dl2 ||
             m_EnvironmentModel == kEnvironmentEax2) {
    if (slots->LoadListenerDefaults != nullptr) slots->LoadListenerDefaults(m_pEnvironmentListener, m_EnvironmentModel);
    m_bReverbDefaultsInUse = FALSE;
  }
  return S_OK;
}

namespace {

// The steps of the graph build, named in the trace of a failure.
enum GraphStep : ULONG {
  GraphStepMainBus,
  GraphStepOutputProcessor,
  GraphStepHostStream,
  GraphStepReverb,
  GraphStep44kBus,
  GraphStepMixRateBus,
  GraphStepMultichannelBus,
  GraphStepHighRateBus,
};

}  // namespace

// The graph build's steps in order: each returns S_OK to go on, or the
// failure that the trace names by the step's row.
const CSoundEngine::GraphStepRow CSoundEngine::kGraphSteps[] = {
    {GraphStepMainBus, "main bus", &CSoundEngine::BuildMainBus},
    {GraphStepOutputProcessor, "output processor", &CSoundEngine::BuildOutputProcessor},
    {GraphStepHostStream, "host stream", &CSoundEngine::BuildHostStream},
    {GraphStepReverb, "reverb", &CSoundEngine::BuildReverbStep},
    {GraphStep44kBus, "44.1 kHz bus", &CSoundEngine::Build44kBus},
    {GraphStepMixRateBus, "mix-rate bus and upmix", &CSoundEngine::BuildMixRateBus},
    {GraphStepMultichannelBus, "multichannel bus and expansion", &CSoundEngine::BuildMultichannelBus},
    {GraphStepHighRateBus, "high-rate bus", &CSoundEngine::BuildHighRateBus},
};

HRESULT CSoundEngine::BuildMainBus() { return NewBus(m_pMainBus, m_MixRate, m_MaxChannels, kBusMain); }

HRESULT CSoundEngine::BuildOutputProcessor() {
  COutputProcessor* processor = new COutputProcessor();
  if (processor == nullptr) return E_OUTOFMEMORY;
  m_pOutputProcessor = processor;
  const HRESULT hr = processor->Init(this, static_cast<IAudioNode*>(m_pMainBus), GetSpeakerType(), m_MixRate,
                                     m_OutputRate, m_MaxChannels);
  if (FAILED(hr)) {
    // A processor that got as far as the bus is the bus's sink now.
    if (m_pMainBus->GetSink() == static_cast<INodeControl*>(processor)) {
      m_pMainBus->Connect(nullptr);
    } else {
      processor->DeletingDestructor(1);
    }
    m_pOutputProcessor = nullptr;
  }
  return hr;
}

HRESULT CSoundEngine::BuildHostStream() {
  WAVEFORMATEX format{};
  format.wFormatTag = WAVE_FORMAT_PCM;
  format.nChannels = static_cast<USHORT>(OutputChannelsFor(GetSpeakerType()));
  format.nSamplesPerSec = m_OutputRate;
  format.wBitsPerSample = static_cast<USHORT>(OutputBitsFor(m_pParams->sampleFormat));
  format.nBlockAlign = static_cast<USHORT>(format.nChannels * format.wBitsPerSample / 8);
  format.nAvgBytesPerSec = m_OutputRate * format.nBlockAlign;
  INodeControl* stream = nullptr;
  const HRESULT hr = OpenHostStream(1, &stream, static_cast<IAudioNode*>(m_pOutputProcessor), &format, 0);
  if (FAILED(hr)) {
    ReleaseBus(m_pMainBus);
    m_pOutputProcessor = nullptr;
  }
  return hr;
}

HRESULT CSoundEngine::BuildReverbStep() { return m_pEnvironmentListener != nullptr ? BuildReverb() : S_OK; }

HRESULT CSoundEngine::Build44kBus() {
  const HRESULT hr = NewBus(m_p44kBus, 44100, m_MaxChannels, kBus3d44k);
  if (FAILED(hr)) return hr;
  return AttachToMainBus(static_cast<IAudioNode*>(m_p44kBus), 44100);
}

HRESULT CSoundEngine::BuildMixRateBus() {
  HRESULT hr = NewBus(m_pMixRateBus, m_MixRate, 2, kBusMixRate);
  if (FAILED(hr)) return hr;
  CUpmixStage* upmix = new CUpmixStage();
  if (upmix == nullptr) return E_OUTOFMEMORY;
  hr = upmix->Init(this, m_pMixRateBus, GetSpeakerType(), m_MixRate, m_MaxChannels, 0);
  if (FAILED(hr)) {
    upmix->DeletingDestructor(1);
    return hr;
  }
  m_pUpmixStage = upmix;
  return AttachToMainBus(static_cast<IAudioNode*>(upmix), m_MixRate);
}

HRESULT CSoundEngine::BuildMultichannelBus() {
  if (m_MaxChannels <= 6) return S_OK;
  HRESULT hr = NewBus(m_pMultichannelBus, m_MixRate, m_MaxChannels, kBusMultichannel);
  if (FAILED(hr)) return hr;
  CUpmixStage* expansion = new CUpmixStage();
  if (expansion == nullptr) return E_OUTOFMEMORY;
  hr = expansion->Init(this, m_pMultichannelBus, GetSpeakerType(), m_MixRate, m_MaxChannels, 1);
  if (FAILED(hr)) {
    expansion->DeletingDestructor(1);
    return hr;
  }
  m_pExpansionUpmixStage = expansion;
  return AttachToMainBus(static_cast<IAudioNode*>(expansion), m_MixRate);
}

HRESULT CSoundEngine::BuildHighRateBus() {
  if (m_OutputRate < 96000 && m_pParams->highRateBus == 0) return S_OK;
  const HRESULT hr = NewBus(m_pHighRateBus, m_OutputRate, m_MaxChannels, kBusHighRate);
  if (FAILED(hr) || m_pOutputProcessor == nullptr) return hr;
  return m_pOutputProcessor->AttachHighRateBus(static_cast<IAudioNode*>(m_pHighRateBus));
}

HRESULT CSoundEngine::BuildGraph() {
  AcquireConfiguration();
  // The gate is raised on entry (Init, teardown); a failed step leaves it so.
  for (const GraphStepRow& step : kGraphSteps) {
    const HRESULT hr = (this->*step.run)();
    if (FAILED(hr)) {
      DbgPrint("CSoundEngine: building the graph failed at the %s (0x%08X)\n", step.name, static_cast<ULONG>(hr));
      ReleaseConfiguration();
      return hr;
    }
  }

  if (m_bNotifyHost && m_pHost != nullptr) m_pHost->SpeakerTypeChanged(m_CurrentSpeakerType);

  CMultirateBus* const order[] = {m_pMainBus, m_pReverbBus, m_p44kBus, m_pMixRateBus, m_pMultichannelBus,
                                  m_pHighRateBus};
  for (CMultirateBus* bus : order) {
    if (bus != nullptr) bus->Start();
  }

  for (CVoiceListEntry* b = FirstVoice(); b != nullptr; b = NextVoice()) AllocateVoice(b, 0);
  if (m_pDirectSource != nullptr && m_pOutputProcessor != nullptr) {
    m_pOutputProcessor->ConnectDirectSource(m_pDirectSource);
  }

  m_pMainBus->Advance(static_cast<ULONG>(m_pParams->latencyMs) * m_OutputRate / 1000);
  const EngineFactorySlots* slots = GetEngineFactories();
  if (m_pEnvironmentListener != nullptr && slots->ApplyPendingParameters != nullptr) {
    slots->ApplyPendingParameters(m_pEnvironmentListener);
  }

  // The pass takes the new settings whole, under its own lock.
  m_ServiceLock.Acquire();
  m_PassSettings.outputRate = m_OutputRate;
  m_PassSettings.mixRate = m_MixRate;
  m_PassSettings.blockFrames = BlockRequestFrames(m_OutputRate);
  // Each pass delivers one 128-frame block at the mix rate. A host stream
  // that reports no progress must not hold the tick's DPC for ever.
  m_PassSettings.maxPasses = static_cast<ULONG>(m_pParams->latencyMs) * m_MixRate / (1000 * 128) + 2;
  m_ServiceLock.Release();

  m_bGraphBuilt = TRUE;
  if (m_bGraphHoldsGate) {
    m_bGraphHoldsGate = FALSE;
    ResumeServicePass();
  }
  ReleaseConfiguration();
  return S_OK;
}

// --- Environment models ------------------------------------------------------------------

HRESULT CSoundEngine::SetEnvironmentModel(ULONG code) {
  AcquireConfiguration();
  HRESULT hr = S_OK;
  BOOLEAN rebuild = FALSE;
  const EngineFactorySlots* slots = GetEngineFactories();
  do {
    if (m_pMainBus == nullptr) {
      hr = E_NOTIMPL;
      break;
    }
    ULONG model = 0;
    switch (code) {
      case kEnvironmentEax1: model = kEnvironmentEax1; break;
      case kEnvironmentI3dl2:
      case kEnvironmentControlPanel: model = kEnvironmentI3dl2; break;
      case kEnvironmentEax2: model = kEnvironmentEax2; break;
      default: hr = E_NOTIMPL; break;
    }
    if (FAILED(hr)) break;
    if (m_pEnvironmentListener == nullptr) {
      // No environment listener class: the engine has no environment to offer.
      if (slots->NewListener == nullptr) {
        hr = E_NOTIMPL;
        break;
      }
      TearDownGraph();
      m_pEnvironmentListener = slots->NewListener(this);
      if (m_pEnvironmentListener == nullptr) {
        // The graph comes back without an environment.
        BuildGraph();
        hr = E_OUTOFMEMORY;
        break;
      }
      m_EnvironmentModel = code;
      rebuild = TRUE;
    }
    if (!m_bReverbLocked) {
      for (CVoiceListEntry* b = FirstVoice(); b != nullptr; b = NextVoice()) {
        if (!b->Is3dBuffer()) continue;
        hr = b->EnsureEnvironmentSource(model);
        if (FAILED(hr)) break;
      }
    }
    if (rebuild) {
      HRESULT built = BuildGraph();
      if (SUCCEEDED(hr)) hr = built;
    }
  } while (false);
  ReleaseConfiguration();
  return hr;
}

namespace {

HRESULT SwitchTo(CSoundEngine* engine, ULONG model, BOOLEAN locked, ULONG current, BOOLEAN hasListener) {
  if (engine->GetMainBus() == nullptr) return E_NOTIMPL;
  if ((hasListener && current == model) || locked) return S_OK;
  HRESULT hr = engine->SetEnvironmentModel(model);
  if (FAILED(hr)) return hr;
  const EngineFactorySlots* slots = GetEngineFactories();
  if (engine->GetListener() != nullptr && slots->SwitchListenerModel != nullptr) {
    slots->SwitchListenerModel(engine->GetListener(), model);
  }
  return S_OK;
}

}  // namespace

HRESULT CSoundEngine::UseEax1Environment() {
  AcquireConfiguration();
  HRESULT hr = SwitchTo(this, kEnvironmentEax1, m_bReverbLocked, m_EnvironmentModel, m_pEnvironmentListener != nullptr);
  // A locked reverb keeps the control panel's model, as the listener does.
  if (SUCCEEDED(hr) && m_pEnvironmentListener != nullptr && !m_bReverbLocked) m_EnvironmentModel = kEnvironmentEax1;
  ReleaseConfiguration();
  return hr;
}

HRESULT CSoundEngine::UseI3dl2Environment() {
  AcquireConfiguration();
  HRESULT hr =
      SwitchTo(this, kEnvironmentI3dl2, m_bReverbLocked, m_EnvironmentModel, m_pEnvironmentListener != nullptr);
  if (SUCCEEDED(hr) && m_pEnvironmentListener != nullptr && !m_bReverbLocked) m_EnvironmentModel = kEnvironmentI3dl2;
  ReleaseConfiguration();
  return hr;
}

HRESULT CSoundEngine::UseEax2Environment() {
  AcquireConfiguration();
  HRESULT hr = SwitchTo(this, kEnvironmentEax2, m_bReverbLocked, m_EnvironmentModel, m_pEnvironmentListener != nullptr);
  if (SUCCEEDED(hr) && m_pEnvironmentListener != nullptr && !m_bReverbLocked) m_EnvironmentModel = kEnvironmentEax2;
  ReleaseConfiguration();
  return hr;
}

HRESULT CSoundEngine::ApplyControlPanelReverb() {
  AcquireConfiguration();
  HRESULT hr = S_OK;
  const EngineFactorySlots* slots = GetEngineFactories();
  if (m_pMainBus == nullptr) {
    hr = E_NOTIMPL;
  } else {
    if (m_pEnvironmentListener == nullptr) {
      hr = SetEnvironmentModel(kEnvironmentControlPanel);
      if (SUCCEEDED(hr) && m_pEnvironmentListener != nullptr) {
        if (slots->SwitchListenerModel != nullptr) {
          slots->SwitchListenerModel(m_pEnvironmentListener, kEnvironmentControlPanel);
        }
        m_EnvironmentModel = kEnvironmentControlPanel;
      }
    }
    if (SUCCEEDED(hr) && m_pEnvironmentListener != nullptr && slots->CopyI3dl2Record != nullptr) {
      // The pass pushes the listener's parameters into the reverb: the
      // record must not change under it.
      m_ServiceLock.Acquire();
      slots->CopyI3dl2Record(m_pEnvironmentListener, &m_ReverbRecord, m_bReverbLocked);
      m_ServiceLock.Release();
    }
  }
  ReleaseConfiguration();
  return hr;
}
