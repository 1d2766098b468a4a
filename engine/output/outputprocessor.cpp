#include "outputprocessor.h"

#include <cstring>

#include "alignednew.h"
#include "conversions.h"
#include "engineparams.h"
#include "eventarray.h"
#include "multiratebus.h"
#include "outputmodulelist.h"
#include "enginecontext.h"
#include "speakertypes.h"

namespace {

// The LFE's index among the placement values of the parameter block.
constexpr ULONG kProcessorLfePlacement = 7;

const OutputModuleSlots g_BuiltInOutputModules = BuiltInOutputModules();
OutputModuleSlots g_OutputModules = g_BuiltInOutputModules;

// The engine event that is clear while the key shift processes.
constexpr ULONG kKeyShiftEvent = 1;

// Every pair of the mix planes, where nothing is known to be silent.
constexpr ULONG kAllPairs = (1u << (kOutputPlanes / 2)) - 1;

}  // namespace

plat::TestSeam<OutputModuleSlots> g_OutputModuleSeam("OutputModules", g_OutputModules, g_BuiltInOutputModules);

const OutputModuleSlots* GetOutputModules() { return &g_OutputModules; }

BOOLEAN GetSpeakerLayout(ULONG speakerType, SpeakerLayout* layout) {
  const SpeakerTypeRow* row = FindSpeakerType(speakerType);
  if (row == nullptr) return FALSE;
  *layout = {row->OutputChannels, row->BassLayout, row->LfeOutput};
  return TRUE;
}

COutputProcessor::COutputProcessor()
    : CUnknownBase(nullptr),
      m_pSource(nullptr),
      m_pSourceBus(nullptr),
      m_pDirectSource(nullptr),
      m_pConsumer(nullptr),
      m_pEngine(nullptr),
      m_pParams(nullptr),
      m_Slots(g_OutputModules),
      m_pModule{},
      m_pUpsampler{},
      m_pDecimator{},
      m_pDitherer{},
      m_pHighRateBus(nullptr),
      m_DirtyBit(kOutputProcessorBit),
      m_SpeakerType(0),
      m_OutputChannels(0),
      m_MixChannels(0),
      m_BassLayout(0),
      m_bLfeOutput(FALSE),
      m_Frames(kOutputBlockFrames),
      m_SoundPairs(kAllPairs),
      m_QuietPairs(0),
      m_FoldSourcePairs{kAllPairs, kAllPairs},
      m_LastOutputFrames(0),
      m_MixRate(0),
      m_OutputRate(0),
      m_SampleFormat(0),
      m_pBufferBlock(nullptr),
      m_pInterleaved(nullptr),
      m_pPlane{},
      m_pOwnPlane{},
      m_pOutPlane{},
      m_pScratch(nullptr),
      m_bUseSse(FALSE),
      m_PlacementMode(0),
      m_ChannelMap{},
      m_OutputOrder{},
      m_bKeyShiftOn(FALSE),
      m_bVocalCancelOn(FALSE),
      m_VocalCancelLevel(0),
      m_KeyShiftSemitones(0),
      m_VirtualizerLevel(0),
      m_OutputFlag(0) {
  for (float& g : m_ChannelGain) g = 1.0f;
}

COutputProcessor::~COutputProcessor() {
  if (m_pConsumer != nullptr) m_pConsumer->Release();
  m_pConsumer = nullptr;
  DisconnectDirectSource();
  if (m_pBufferBlock != nullptr) AlignedDelete(m_pBufferBlock);
  m_pBufferBlock = nullptr;
  for (ULONG kind = 0; kind < kOutputModuleKinds; ++kind) DestroyModule(static_cast<OutputModuleKind>(kind));
  FreeRateStageObjects();
  // The source bus and the high-rate connection belong to the engine and the bus.
}

HRESULT COutputProcessor::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  using Row = InterfaceRow<COutputProcessor>;
  static constexpr Row kServed[] = {{IID_IUnknown, Row::FaceOf<INodeControl>},
                                    {IID_INodeControl, Row::FaceOf<INodeControl>},
                                    {IID_IAudioNode, Row::FaceOf<IAudioNode>}};
  return AnswerFromTable(this, iid, object, kServed, kEngineQueryCodes);
}

const OutputModuleRow* COutputProcessor::FindModuleRow(OutputModuleKind kind) const {
  for (SIZE_T i = 0; i < m_Slots.count; ++i) {
    if (m_Slots.rows[i].kind == kind) return m_Slots.rows[i].Create != nullptr ? &m_Slots.rows[i] : nullptr;
  }
  return nullptr;
}

IOutputModule* COutputProcessor::CreateModule(OutputModuleKind kind, const OutputModuleSetup& setup) const {
  const OutputModuleRow* row = FindModuleRow(kind);
  return row != nullptr ? row->Create(setup) : nullptr;
}

VOID COutputProcessor::DestroyModule(OutputModuleKind kind) {
  delete m_pModule[kind];
  m_pModule[kind] = nullptr;
}

VOID COutputProcessor::ApplyToModule(OutputModuleKind kind, const OutputModuleSetting& setting) {
  if (m_pModule[kind] != nullptr) m_pModule[kind]->Apply(setting);
}

OutputModuleSetup COutputProcessor::ModuleSetup() const {
  return {.engine = m_pEngine,
          .params = m_pParams,
          .table = nullptr,
          .planes = m_pPlane,
          .channels = m_MixChannels,
          .speakerType = m_SpeakerType,
          .blockLength = kOutputBlockFrames,
          .mode = 0,
          .bassLayout = m_BassLayout,
          .lfeOutput = m_bLfeOutput,
          .useSse = m_bUseSse,
          .cornerHz = 0.0f,
          .rate = static_cast<float>(m_MixRate)};
}

VOID COutputProcessor::FreeRateStageObjects() {
  for (ULONG c = 0; c < kOutputPlanes; ++c) {
    delete m_pUpsampler[c];
    delete m_pDecimator[c];
    delete m_pDitherer[c];
    m_pUpsampler[c] = nullptr;
    m_pDecimator[c] = nullptr;
    m_pDitherer[c] = nullptr;
  }
}

ULONG COutputProcessor::CountRateStageObjects() const {
  ULONG n = 0;
  for (ULONG c = 0; c < kOutputPlanes; ++c) {
    n += (m_pUpsampler[c] != nullptr) + (m_pDecimator[c] != nullptr) + (m_pDitherer[c] != nullptr);
  }
  return n;
}

namespace {

// The steps of the Init that can fail, named in the trace.
enum OutputInitStep : ULONG {
  OutputInitStepArguments,
  OutputInitStepBuffers,
  OutputInitStepSource,
  OutputInitStepModules,
  OutputInitStepRateStages,
};

}  // namespace

// Init's steps in order: each returns S_OK to go on, or the failure that the
// trace names by the step's row.
const COutputProcessor::InitStep COutputProcessor::kInitSteps[] = {
    {OutputInitStepArguments, "arguments", &COutputProcessor::InitArguments},
    {OutputInitStepBuffers, "buffer block", &COutputProcessor::InitBuffers},
    {OutputInitStepSource, "main bus", &COutputProcessor::InitSource},
    {OutputInitStepModules, "modules", &COutputProcessor::InitModules},
    {OutputInitStepRateStages, "rate stages", &COutputProcessor::InitRateStages},
};

HRESULT COutputProcessor::Init(CEngineContext* engine, PUNKNOWN mainBus, ULONG speakerType, ULONG mixRate,
                               ULONG outputRate, ULONG mixChannels) {
  InitArgs args = {engine, mainBus, speakerType, mixRate, outputRate, mixChannels, {}};
  for (const InitStep& step : kInitSteps) {
    const HRESULT hr = (this->*step.run)(&args);
    if (FAILED(hr)) {
      DbgPrint("COutputProcessor: Init failed at the %s (0x%08X)\n", step.name, static_cast<ULONG>(hr));
      return hr;
    }
  }
  return S_OK;
}

HRESULT COutputProcessor::InitArguments(InitArgs* a) {
  if (a->engine == nullptr || a->mainBus == nullptr || !GetSpeakerLayout(a->speakerType, &a->layout)) {
    return E_INVALIDARG;
  }
  // The bus reads come in 6- or 8-channel frames only.
  if (a->mixChannels != 6 && a->mixChannels != 8) return E_INVALIDARG;

  m_pEngine = a->engine;
  m_pParams = a->engine->GetParams();
  m_bUseSse = a->engine->UseSse();
  m_MixRate = a->mixRate;
  m_OutputRate = a->outputRate;
  m_PlacementMode = m_pParams->GetSpeakerPlacementMode(m_DirtyBit);
  m_MixChannels = a->mixChannels;
  m_SpeakerType = a->speakerType == kSpeakerTypeMono ? kSpeakerTypeStereo : a->speakerType;
  m_OutputChannels = a->layout.outputChannels;
  m_BassLayout = a->layout.bassLayout;
  m_bLfeOutput = a->layout.lfeOutput;
  return S_OK;
}

HRESULT COutputProcessor::InitBuffers(InitArgs* a) {
  // One block for every buffer: the bus block, the mix planes with the
  // interpolator's history in front, the output planes and the scratch area
  // of the vector writer. Every piece is a multiple of 16 bytes.
  const ULONG mixPlanes = a->mixChannels > m_OutputChannels ? a->mixChannels : m_OutputChannels;
  const SIZE_T floats = static_cast<SIZE_T>(kOutputBlockFrames) * a->mixChannels +
                        static_cast<SIZE_T>(mixPlanes) * (kMixPlaneHistory + kOutputBlockFrames) +
                        2 * static_cast<SIZE_T>(m_OutputChannels) * kOutputMaxFrames;
  m_pBufferBlock = AlignedNew(floats * sizeof(float));
  if (m_pBufferBlock == nullptr) return E_OUTOFMEMORY;
  RtlZeroMemory(m_pBufferBlock, floats * sizeof(float));
  m_QuietPairs = 0;
  float* cursor = static_cast<float*>(m_pBufferBlock);
  m_pInterleaved = cursor;
  cursor += kOutputBlockFrames * a->mixChannels;
  for (ULONG i = 0; i < mixPlanes; ++i) {
    m_pPlane[i] = m_pOwnPlane[i] = cursor + kMixPlaneHistory;
    cursor += kMixPlaneHistory + kOutputBlockFrames;
  }
  for (ULONG i = 0; i < m_OutputChannels; ++i) {
    m_pOutPlane[i] = cursor;
    cursor += kOutputMaxFrames;
  }
  m_pScratch = cursor;

  SetChannelMap(a->engine->GetChannelMap());
  return S_OK;
}

HRESULT COutputProcessor::InitSource(InitArgs* a) {
  IAudioNode* source = nullptr;
  HRESULT hr = a->mainBus->QueryInterface(IID_IAudioNode, reinterpret_cast<PVOID*>(&source));
  if (FAILED(hr) || source == nullptr) return FAILED(hr) ? hr : E_NOINTERFACE;
  source->Release();  // the engine keeps the bus
  m_pSource = source;
  m_pSourceBus = nullptr;
  CMultirateBus* const buses[] = {a->engine->GetMainBus(), a->engine->GetMixRateBus(),
                                  a->engine->GetMultichannelBus()};
  for (CMultirateBus* bus : buses) {
    if (bus != nullptr && static_cast<IAudioNode*>(bus) == source) m_pSourceBus = bus;
  }
  m_pSource->Connect(static_cast<INodeControl*>(this));
  return S_OK;
}

// The optional modules: each one missing, or not made, leaves its place in
// the chain out.
HRESULT COutputProcessor::InitModules(InitArgs* a) {
  OutputModuleSetup setup = ModuleSetup();
  m_pModule[kOutputModuleRemapper] = CreateModule(kOutputModuleRemapper, setup);
  if (HasRemapper()) {
    for (ULONG i = 0; i < a->mixChannels; ++i) {
      SetChannelAzimuth(i, m_pParams->speakerAzimuth[i], m_pParams->speakerElevation[i], m_pParams->speakerGain[i]);
    }
    // The LFE's placement is index 7 whatever the mix width: a narrower
    // mix hands it over too, or its gain (and in virtual mode the -3 dB
    // into the front pair) would wait for the first placement change.
    if (a->mixChannels <= kProcessorLfePlacement) {
      SetChannelAzimuth(kProcessorLfePlacement, m_pParams->speakerAzimuth[kProcessorLfePlacement], m_pParams->speakerElevation[kProcessorLfePlacement],
                        m_pParams->speakerGain[kProcessorLfePlacement]);
    }
    m_pParams->placementDirty = kAllChanged;
  }

  setup.channels = m_OutputChannels < a->mixChannels ? m_OutputChannels : a->mixChannels;
  m_pModule[kOutputModuleEqualizer] = CreateModule(kOutputModuleEqualizer, setup);

  m_VocalCancelLevel = m_pParams->vocalCancelLevel;
  m_bVocalCancelOn = m_pParams->IsVocalCancelOn();
  SetKeyShiftSemitones(m_pParams->keyShiftSemitones);
  EnableKeyShift(m_pParams->IsKeyShiftOn());

  m_pParams->channelVolumeDirty |= m_DirtyBit;

  setup = ModuleSetup();
  setup.channels = m_OutputChannels;
  setup.blockLength = a->outputRate == 96000 ? 256 : a->outputRate == 192000 ? 512 : 128;
  m_pModule[kOutputModuleConditioner] = CreateModule(kOutputModuleConditioner, setup);
  ApplyChannelVolumes();
  ApplyToModule(kOutputModuleConditioner, {.what = kOutputSettingWeightingFilter, .rate = a->outputRate});
  ApplyToModule(kOutputModuleConditioner, {.what = kOutputSettingLeveller, .value = m_pParams->levellerEnable});

  if (m_pParams->IsHeadphoneVirtualizerActive() || m_pParams->IsStereoVirtualizerActive()) {
    // The chain runs without it when it cannot be made, and then folds as
    // without the switch: the virtualiser's fold has no convolver behind it.
    if (!EnableHeadphoneConvolver(1)) {
      DbgPrint("COutputProcessor: the virtualiser switch is on but the convolver cannot be made: it stays off\n");
      m_pParams->SetHeadphoneVirtualizerEnable(0);
      m_pParams->SetStereoVirtualizerEnable(0);
    }
  }

  m_pParams->roomChanged = 1;  // the first block creates the room virtualiser when it is on

  setup = ModuleSetup();
  setup.cornerHz = 100.0f;
  m_pModule[kOutputModuleBassManager] = CreateModule(kOutputModuleBassManager, setup);

  m_SampleFormat = m_pParams->sampleFormat;
  for (ULONG v = 0; v < 2; ++v) {
    m_FoldSourcePairs[v] = FoldDownSourcePairs(DownmixCase{m_SpeakerType, m_MixChannels, v != 0});
  }
  return S_OK;
}

HRESULT COutputProcessor::InitRateStages(InitArgs* a) {
  // Rate-stage objects: without them the device rate cannot be served, so
  // a failure fails the whole Init. What was made is freed here and the
  // pointers cleared, so the destructor that follows frees nothing twice.
  BOOLEAN failed = FALSE;
  const OutputModuleSetup setup = ModuleSetup();
  const OutputModuleRow* upsampler = FindModuleRow(kOutputModuleUpsampler);
  const OutputModuleRow* decimator = FindModuleRow(kOutputModuleDecimator);
  const OutputModuleRow* ditherer = FindModuleRow(kOutputModuleDither);
  for (ULONG c = 0; c < m_OutputChannels && !failed; ++c) {
    if (a->outputRate == 192000 && upsampler != nullptr) {
      m_pUpsampler[c] = upsampler->Create(setup);
      failed = m_pUpsampler[c] == nullptr;
    } else if (a->outputRate == 8000 && decimator != nullptr) {
      m_pDecimator[c] = decimator->Create(setup);
      failed = m_pDecimator[c] == nullptr;
    }
  }
  if (!failed && m_pParams->dither != 0 && ditherer != nullptr) {
    for (ULONG c = 0; c < m_OutputChannels && !failed; ++c) {
      m_pDitherer[c] = ditherer->Create(setup);
      failed = m_pDitherer[c] == nullptr;
    }
  }
  if (failed) {
    AlignedDelete(m_pBufferBlock);
    m_pBufferBlock = nullptr;
    m_pInterleaved = m_pScratch = nullptr;
    for (ULONG i = 0; i < kOutputPlanes; ++i) m_pPlane[i] = m_pOwnPlane[i] = m_pOutPlane[i] = nullptr;
    FreeRateStageObjects();
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

// --- Control -----------------------------------------------------------------------------

NTSTATUS COutputProcessor::Connect(INodeControl* partner) {
  if (partner != nullptr) partner->AddRef();
  INodeControl* old = m_pConsumer;
  m_pConsumer = partner;
  if (old != nullptr) old->Release();
  return STATUS_SUCCESS;
}

HRESULT COutputProcessor::ConnectDirectSource(PUNKNOWN stage) {
  if (m_pDirectSource != nullptr) return S_OK;
  if (stage == nullptr) return E_INVALIDARG;
  IAudioNode* node = nullptr;
  HRESULT hr = stage->QueryInterface(IID_IAudioNode, reinterpret_cast<PVOID*>(&node));
  if (FAILED(hr) || node == nullptr) return FAILED(hr) ? hr : E_NOINTERFACE;
  node->Release();  // the engine keeps the stage
  m_pDirectSource = node;
  m_pDirectSource->Connect(static_cast<INodeControl*>(this));
  return S_OK;
}

VOID COutputProcessor::DisconnectDirectSource() {
  if (m_pDirectSource == nullptr) return;
  m_pDirectSource->Connect(nullptr);
  m_pDirectSource = nullptr;
}

HRESULT COutputProcessor::AttachHighRateBus(IAudioNode* bus) {
  if (bus == nullptr) return E_INVALIDARG;
  CBusConnection* connection = new CBusConnection(nullptr, bus, 1, 1);
  if (connection == nullptr) return E_OUTOFMEMORY;
  m_pHighRateBus = connection;
  return bus->Connect(static_cast<INodeControl*>(connection));
}

VOID COutputProcessor::SetChannelMap(const LONG* map) {
  if (map == nullptr) return;
  const ULONG entries = m_MixChannels > m_OutputChannels ? m_MixChannels : m_OutputChannels;
  for (ULONG i = 0; i < entries && i < kOutputPlanes; ++i) {
    // A plane number outside the planes would send the writer past them.
    if (map[i] >= 0 && map[i] < static_cast<LONG>(kOutputPlanes)) m_ChannelMap[i] = map[i];
  }
  BuildOutputOrder(m_ChannelMap, m_MixChannels, m_OutputChannels, m_OutputOrder);
}

VOID COutputProcessor::SetChannelAzimuth(ULONG index, float azimuth, float, float gain) {
  ApplyToModule(kOutputModuleRemapper,
                {.what = kOutputSettingChannelAzimuth, .index = index, .azimuth = azimuth, .gain = gain});
}

HRESULT COutputProcessor::GetOutputPeakLevels(SHORT* peaks, ULONG count) {
  if (peaks == nullptr || count != m_OutputChannels) return E_INVALIDARG;
  for (ULONG i = 0; i < count; ++i) peaks[i] = 0;
  const SHORT* peak = m_pParams->outputPeak;
  peaks[0] = peak[kPlaneL];
  peaks[1] = peak[kPlaneR];
  if (m_OutputChannels >= 6) {
    peaks[2] = peak[kPlaneC];
    peaks[3] = peak[kPlaneLFE];
  }
  if (m_OutputChannels >= 4) {
    peaks[4] = peak[kPlaneBL];
    peaks[5] = peak[kPlaneBR];
  }
  if (m_OutputChannels == 8) {
    peaks[6] = peak[kPlaneSL];
    peaks[7] = peak[kPlaneSR];
  }
  return S_OK;
}

VOID COutputProcessor::SetLevellerEnable(ULONG on) {
  ApplyToModule(kOutputModuleConditioner, {.what = kOutputSettingLeveller, .value = static_cast<LONG>(on)});
}

BOOLEAN COutputProcessor::EnableHeadphoneConvolver(ULONG on) {
  if (!on) return TRUE;  // kept: it does nothing while its switch is off
  const LONG level = m_SpeakerType == kSpeakerTypeHeadphones ? m_pParams->headphoneLevel : m_pParams->stereoLevel;
  const OutputModuleSetting record = {.what = kOutputSettingRecord, .value = level, .rate = m_MixRate};
  if (HasConvolver()) {
    if (m_pParams->headphoneVirtualizer == 0) {
      ApplyToModule(kOutputModuleConvolver, {.what = kOutputSettingRearm});
      ApplyToModule(kOutputModuleConvolver, record);
    }
    return TRUE;
  }
  OutputModuleSetup setup = ModuleSetup();
  setup.table = m_pEngine->GetCoefficientTable();
  if (setup.table == nullptr) return FALSE;
  IOutputModule* convolver = CreateModule(kOutputModuleConvolver, setup);
  if (convolver == nullptr) return FALSE;
  convolver->Apply(record);
  m_pModule[kOutputModuleConvolver] = convolver;
  return TRUE;
}

VOID COutputProcessor::SetHeadphoneConvolverLevel(LONG level) {
  m_VirtualizerLevel = level;
  ApplyToModule(kOutputModuleConvolver, {.what = kOutputSettingRecord, .value = level, .rate = m_MixRate});
}

HRESULT COutputProcessor::EnableKeyShift(BOOLEAN on) {
  if (!on) {
    m_bKeyShiftOn = FALSE;
    DestroyModule(kOutputModulePitchShifter);
    return S_OK;
  }
  if (m_bKeyShiftOn) return S_OK;
  OutputModuleSetup setup = ModuleSetup();
  setup.blockLength = 140;
  setup.mode = 1;  // the wide variant
  m_pModule[kOutputModulePitchShifter] = CreateModule(kOutputModulePitchShifter, setup);
  if (!HasPitchShifter()) return E_OUTOFMEMORY;
  ApplyToModule(kOutputModulePitchShifter, {.what = kOutputSettingSemitones, .value = m_KeyShiftSemitones});
  m_bKeyShiftOn = TRUE;
  return S_OK;
}

VOID COutputProcessor::SetKeyShiftSemitones(LONG n) {
  m_KeyShiftSemitones = n;
  if (m_bKeyShiftOn) ApplyToModule(kOutputModulePitchShifter, {.what = kOutputSettingSemitones, .value = n});
}

BOOLEAN COutputProcessor::EnableRoomVirtualizer(BOOLEAN on) {
  if (!on) {
    if (!HasRoomVirtualizer()) return FALSE;
    DestroyModule(kOutputModuleRoomVirtualizer);
    return TRUE;
  }
  if (HasRoomVirtualizer()) return TRUE;
  OutputModuleSetup setup = ModuleSetup();
  setup.mode = m_SpeakerType == kSpeakerTypeStereo ? 1 : 0;
  m_pModule[kOutputModuleRoomVirtualizer] = CreateModule(kOutputModuleRoomVirtualizer, setup);
  return HasRoomVirtualizer();
}

HRESULT COutputProcessor::Run() {
  ApplyToModule(kOutputModuleEqualizer, {.what = kOutputSettingResetMeters});
  return m_pConsumer != nullptr ? m_pConsumer->Run() : E_UNEXPECTED;
}

HRESULT COutputProcessor::Stop() { return m_pConsumer != nullptr ? m_pConsumer->Stop() : E_UNEXPECTED; }

HRESULT COutputProcessor::Service() {
  if (m_pConsumer != nullptr) m_pConsumer->Service();
  return S_OK;
}

HRESULT COutputProcessor::GetQueuedFrames(ULONG* frames) {
  if (m_pConsumer != nullptr) return m_pConsumer->GetQueuedFrames(frames);
  if (frames != nullptr) *frames = 0;
  return E_UNEXPECTED;
}

HRESULT COutputProcessor::Advance(ULONG frames) {
  return m_pConsumer != nullptr ? m_pConsumer->Advance(frames) : E_UNEXPECTED;
}

HRESULT COutputProcessor::HasSpace(ULONG frames) {
  return m_pConsumer != nullptr ? m_pConsumer->HasSpace(frames) : 0;
}

// --- The block ---------------------------------------------------------------------------

NTSTATUS COutputProcessor::Render(PVOID ringBase, ULONG ringSize, ULONG* writePos) {
  if (m_pBufferBlock == nullptr || m_pSource == nullptr) return STATUS_INVALID_DEVICE_STATE;
  const ULONG frameBytes = m_OutputChannels * OutputSampleBytes(m_SampleFormat);
  if (ringBase == nullptr || writePos == nullptr || ringSize < frameBytes || *writePos >= ringSize) {
    return STATUS_INVALID_PARAMETER;
  }
  // The engine's own bus hands its planes over as they are; interleaving them
  // only to take them apart again would cost a pass over the block each way.
  // The read ends before the last pairs that are silent and still hold the
  // zeros an earlier block read: it would only write them again.
  ULONG readChannels = m_MixChannels;
  const ULONG soundPairs = m_pSourceBus != nullptr ? m_pSourceBus->GetSoundPairs() : kAllPairs;
  const ULONG kept = m_QuietPairs & ~soundPairs;
  while (readChannels > 2 && ((kept >> (readChannels / 2 - 1)) & 1) != 0) readChannels -= 2;
  // At the mix rate the pairs that hold sound are worked on in the bus row's
  // own planes: the chain changes them in place, and nothing reads the row
  // after it. The other rates' interpolators read history in front of the
  // processor's own planes.
  const BOOLEAN lend = m_OutputRate != 96000 && m_OutputRate != 192000 && m_OutputRate != 8000;
  const BOOLEAN planesRead =
      m_pSourceBus != nullptr &&
      (lend ? m_pSourceBus->LendPlanes(m_pPlane, readChannels, kOutputBlockFrames)
            : m_pSourceBus->ReadPlanes(m_pPlane, readChannels, kOutputBlockFrames));
  m_SoundPairs = planesRead ? soundPairs : kAllPairs;
  m_QuietPairs = 0;  // until the block is through
  if (!planesRead) {
    ULONG count = 0;
    const ULONG bytes = m_MixChannels * kOutputBlockFrames * sizeof(float);
    NTSTATUS status = m_MixChannels == 6 ? m_pSource->ReadInt6(m_pInterleaved, bytes, &count)
                                         : m_pSource->ReadInt8(m_pInterleaved, bytes, &count);
    if (!NT_SUCCESS(status)) return status;
  }
  // The engine's buses deliver whole 128-frame blocks (count 0); a bus that
  // answered otherwise still filled the block's frames, and the planes hold
  // no more than that.
  m_Frames = kOutputBlockFrames;
  ProcessOutputBlock(ringBase, ringSize, writePos, planesRead);
  for (ULONG i = 0; i < readChannels; ++i) m_pPlane[i] = m_pOwnPlane[i];
  return STATUS_SUCCESS;
}

DownmixCase COutputProcessor::CurrentDownmixCase() const {
  return DownmixCase{m_SpeakerType, m_MixChannels, m_pParams->IsAnyVirtualizerActive()};
}

VOID COutputProcessor::MixDirectSource() {
  Dual2DParams dual2D;
  m_pParams->GetDual2DParams(&dual2D, m_DirtyBit);
  float* const* p = m_pPlane;
  // Every flag is 1: the stage adds to what the bus mixed. The planes go in
  // the chain's pair order front, back, centre/LFE, side.
  ULONG f0 = 1, f1 = 1, f2 = 1, f3 = 1;
  if (dual2D.Enable == 0 || m_OutputChannels == 2) {
    m_pDirectSource->ReadFloat2(p[kPlaneL], p[kPlaneR], &f0, m_Frames, 0);
  } else if (m_OutputChannels == 4) {
    m_pDirectSource->ReadFloat4(p[kPlaneL], p[kPlaneR], &f0, p[kPlaneBL], p[kPlaneBR], &f1, m_Frames, 0);
  } else if (m_OutputChannels == 6) {
    m_pDirectSource->ReadFloat6(p[kPlaneL], p[kPlaneR], &f0, p[kPlaneBL], p[kPlaneBR], &f1, p[kPlaneC],
                                p[kPlaneLFE], &f2, m_Frames, 0);
  } else {
    m_pDirectSource->ReadFloat8(p[kPlaneL], p[kPlaneR], &f0, p[kPlaneBL], p[kPlaneBR], &f1, p[kPlaneC],
                                p[kPlaneLFE], &f2, p[kPlaneSL], p[kPlaneSR], &f3, m_Frames, 0);
  }
}

BOOLEAN COutputProcessor::Downmix() {
  // The case asks the parameter block about every virtualiser: it is taken
  // only where a step needs it, never for a silent stereo source's skipped fold.
  const LONG flags = m_pParams->downmixFlags;
  const BOOLEAN matrix = m_pParams->matrixDownmix != 0;
  IOutputModule* const remapper = m_pModule[kOutputModuleRemapper];
  IOutputModule* const convolver = m_pModule[kOutputModuleConvolver];
  const BOOLEAN remap = m_PlacementMode != 0 && remapper != nullptr;
  auto foldDown = [&]() { return FoldDownUnlessSilent(matrix && m_PlacementMode == 0); };
  if (flags & 1) {
    BOOLEAN kept = FALSE;
    if (matrix) {
      MatrixDownmix(m_pPlane, CurrentDownmixCase(), m_Frames);
    } else {
      kept = FoldDownUnlessSilent(FALSE);
    }
    if (m_BassLayout == 2 && convolver != nullptr) {
      convolver->Process(m_pPlane, m_pPlane, m_Frames);
      kept = FALSE;
    }
    return kept;
  }
  if (m_BassLayout != 2) {
    if (remap) {
      remapper->Process(m_pPlane, m_pPlane, m_Frames);
      return FALSE;
    }
    return foldDown();
  }
  if (remap) remapper->Process(m_pPlane, m_pPlane, m_Frames);
  if (convolver != nullptr) {
    if (m_MixChannels == 8) VirtualizerFold(m_pPlane, CurrentDownmixCase(), m_Frames);
    convolver->Process(m_pPlane, m_pPlane, m_Frames);
  } else if (HasRoomVirtualizer()) {
    m_pModule[kOutputModuleRoomVirtualizer]->Process(m_pPlane, m_pPlane, m_Frames);
  } else if ((flags & 8) && m_SpeakerType == kSpeakerTypeHeadphones) {
    VirtualizerFold(m_pPlane, CurrentDownmixCase(), m_Frames);  // the headphone fold-down
  } else {
    return foldDown() && !remap;
  }
  return FALSE;
}

BOOLEAN COutputProcessor::FoldDownUnlessSilent(BOOLEAN weighted) {
  // A stereo source leaves the pairs a fold adds from silent, and the fold
  // would then add zeros over the whole block. It is skipped only where the
  // device takes integers: the one thing the skip changes, a -0.0 left as it
  // is instead of made +0.0, cannot reach a float sample then. Where neither
  // virtualiser state's source pairs sound, the state need not be asked.
  if (m_SampleFormat != kSampleFloat && (m_SoundPairs & (m_FoldSourcePairs[0] | m_FoldSourcePairs[1])) == 0) {
    return TRUE;
  }
  const DownmixCase c = CurrentDownmixCase();
  if ((m_SoundPairs & m_FoldSourcePairs[c.virtualizerActive ? 1 : 0]) == 0 && m_SampleFormat != kSampleFloat) {
    return TRUE;
  }
  FoldDown(m_pPlane, c, m_Frames, weighted);
  return FALSE;
}

ULONG COutputProcessor::RunRateStage(float* const** planes) {
  *planes = m_pOutPlane;
  if (m_OutputRate != 96000 && m_OutputRate != 192000 && m_OutputRate != 8000) {
    // At the mix rate the stage would copy each plane as it is: the rest of
    // the chain works on the mix planes in place, which the next block's read
    // replaces whole.
    *planes = m_pPlane;
    return m_Frames;
  }
  ULONG n = m_Frames;
  for (ULONG c = 0; c < m_OutputChannels; ++c) {
    float* in = m_pPlane[c];
    float* out = m_pOutPlane[c];
    switch (m_OutputRate) {
      case 96000:
        HalfBandInterpolate(in, out, m_Frames);
        n = 2 * m_Frames;
        break;
      case 192000:
        n = 4 * m_Frames;
        if (m_pUpsampler[c] != nullptr) {
          m_pUpsampler[c]->Process(&in, &out, m_Frames);
        } else {
          RtlZeroMemory(out, n * sizeof(float));  // no interpolator: silence at the device rate
        }
        break;
      case 8000:
        if (m_pDecimator[c] != nullptr) {
          n = m_pDecimator[c]->Process(&in, &out, m_Frames);
          if (n > kOutputMaxFrames) n = kOutputMaxFrames;
        } else {
          n = m_Frames / 6;
          RtlZeroMemory(out, n * sizeof(float));
        }
        break;
      default:
        break;
    }
  }
  return n;
}

VOID COutputProcessor::WriteFrames(float* const* planes, ULONG firstFrame, ULONG frameCount, PVOID destination,
                                   BOOLEAN belowWordRange) {
  SampleWriterSetup setup{planes, m_OutputOrder, m_OutputChannels, m_SampleFormat, m_pScratch, belowWordRange};
  if (m_bUseSse) {
    WriteSamplesVector(setup, firstFrame, frameCount, destination);
  } else {
    WriteSamplesScalar(setup, firstFrame, frameCount, destination);
  }
}

VOID COutputProcessor::ProcessOutputBlock(PVOID ringBase, ULONG ringSize, ULONG* writePos, BOOLEAN planesRead) {
  const ULONG frameBytes = m_OutputChannels * OutputSampleBytes(m_SampleFormat);
  RefreshFromParams();
  if (!planesRead) DeinterleaveBlock(m_pInterleaved, m_MixChannels, m_Frames, m_pPlane);

  if (m_bKeyShiftOn && HasPitchShifter()) {
    // Only this stage clears the event, and it is set again before the
    // block goes on: without the key shift it stays set, as it was.
    EngineEventArray* events = m_pEngine->GetEventArray();
    ClearEngineEvent(events, kKeyShiftEvent);
    m_pModule[kOutputModulePitchShifter]->Process(m_pPlane, m_pPlane, m_Frames);
    m_SoundPairs = kAllPairs;  // its delay lines sound on after the input stops
    SetEngineEvent(events, kKeyShiftEvent);
  }

  if (m_bVocalCancelOn) {
    ApplyVocalCancel(m_pPlane, m_OutputChannels, m_VocalCancelLevel, m_Frames);
    m_SoundPairs = kAllPairs;
  }
  if (m_pDirectSource != nullptr) {
    MixDirectSource();
    m_SoundPairs = kAllPairs;
  }
  const BOOLEAN mixPlanesKept = Downmix();
  if (HasEqualizer()) m_pModule[kOutputModuleEqualizer]->Process(m_pPlane, m_pPlane, m_Frames);
  if (m_MixChannels == 6 && m_OutputChannels == 8) SpreadBackPairToSides(m_pPlane, m_Frames);
  if (HasBassManager() && m_pParams->bassBypass == 0) {
    m_pModule[kOutputModuleBassManager]->Process(m_pPlane, m_pPlane, m_Frames);
  }
  if (m_pParams->lfeMute != 0 && m_OutputChannels > 4) {
    RtlZeroMemory(m_pPlane[kPlaneLFE], m_Frames * sizeof(float));
  }

  float* const* out = nullptr;
  const ULONG n = RunRateStage(&out);
  m_LastOutputFrames = n;
  if (m_pHighRateBus != nullptr) {
    ULONG flag = 1;
    m_pHighRateBus->Read(out[kPlaneL], out[kPlaneR], &flag, m_OutputRate * 128 / 48000, 0);
  }
  // What the conditioner bounds, where nothing changes the block after it,
  // lets the writer leave out its clamp at the top.
  BOOLEAN belowWordRange = FALSE;
  if (IOutputModule* conditioner = m_pModule[kOutputModuleConditioner]; conditioner != nullptr) {
    conditioner->Process(out, out, n);
    belowWordRange = conditioner->OutputBound() < 2147483648.0f;
  }
  if (m_pParams->dither != 0 && m_SampleFormat == kSampleInt16) {
    // The dither works on whole output planes. At the mix rate the chain
    // ran in the mix planes, which hold only the block: it goes into the
    // output planes first, as a rate stage that copies would have put it.
    if (out != m_pOutPlane) {
      for (ULONG c = 0; c < m_OutputChannels; ++c) std::memcpy(m_pOutPlane[c], out[c], n * sizeof(float));
      out = m_pOutPlane;
    }
    for (ULONG c = 0; c < m_OutputChannels; ++c) {
      if (m_pDitherer[c] != nullptr) {
        m_pDitherer[c]->Process(&out[c], &out[c], n);
        belowWordRange = FALSE;
      }
    }
  }

  // Into the ring, in two pieces when the block crosses its end: the first
  // up to the last whole frame before the end, the rest from the base.
  UCHAR* ring = static_cast<UCHAR*>(ringBase);
  const ULONG bytes = n * frameBytes;
  const ULONG room = ringSize - *writePos;
  if (bytes <= room) {
    WriteFrames(out, 0, n, ring + *writePos, belowWordRange);
  } else {
    const ULONG first = room / frameBytes;
    ULONG second = (bytes - room) / frameBytes;
    // A ring shorter than a block takes what fits from its base.
    if (second > ringSize / frameBytes) second = ringSize / frameBytes;
    if (first != 0) WriteFrames(out, 0, first, ring + *writePos, belowWordRange);
    WriteFrames(out, first, second, ring, belowWordRange);
  }
  *writePos = static_cast<ULONG>((static_cast<ULONGLONG>(*writePos) + bytes) % ringSize);

  // Every stage after the downmix writes the device's output planes only; the
  // silent pairs beyond them keep the bus's zeros for the next block.
  if (mixPlanesKept) {
    const ULONG mixPairs = (1u << (m_MixChannels / 2)) - 1, outputPairs = (1u << ((m_OutputChannels + 1) / 2)) - 1;
    m_QuietPairs = mixPairs & ~outputPairs & ~m_SoundPairs;
  }
}

VOID COutputProcessor::RefreshFromParams() {
  if (m_pParams->placementDirty & m_DirtyBit) m_PlacementMode = m_pParams->GetSpeakerPlacementMode(m_DirtyBit);
  if (m_pParams->roomChanged != 0) {
    EnableRoomVirtualizer(m_pParams->roomVirtualizer != 0);
    // While it is on, the flag stays for the room virtualiser to take its preset.
    if (m_pParams->roomVirtualizer == 0) m_pParams->roomChanged = 0;
  }
  if (m_pParams->karaokeDirty != 0) {
    EnableKeyShift(m_pParams->IsKeyShiftOn());
    m_bVocalCancelOn = m_pParams->IsVocalCancelOn();
    SetKeyShiftSemitones(m_pParams->keyShiftSemitones);
    m_VocalCancelLevel = m_pParams->vocalCancelLevel;
    m_pParams->karaokeDirty = 0;
  }
  ApplyChannelVolumes();
}

VOID COutputProcessor::ApplyChannelVolumes() {
  if ((m_pParams->channelVolumeDirty & m_DirtyBit) == 0) return;
  LONG* volumes = nullptr;
  m_pParams->GetChannelVolumes(&volumes, m_DirtyBit);
  for (ULONG c = 0; c < m_OutputChannels; ++c) {
    m_ChannelGain[c] = static_cast<float>(DbToGainQ10(volumes[c])) / 1024.0f;
  }
  ApplyToModule(kOutputModuleConditioner, {.what = kOutputSettingChannelGains, .gains = m_ChannelGain});
  ApplyToModule(kOutputModuleConditioner,
                {.what = kOutputSettingTargetLevel,
                 .level = static_cast<float>(DbToGainQ10(m_pParams->levellerTarget)) / 1024.0f});
}
