#include "soundengine.h"

#include <cmath>

#include "coefficienttable.h"
#include "dspcore.h"
#include "outputprocessor.h"
#include "voiceeffect.h"


const ULONG kSpeakerIndexToInternal[kEngineChannels] = {0, 1, 4, 7, 2, 3, 5, 6};

namespace {

// Driver-wide: the main miniport may name the alternative file before it
// creates the engine.
constexpr ULONG kCoefficientNameBytes = 20;
CHAR g_CoefficientFileName[kCoefficientNameBytes] = "ZynFltr.dll";

constexpr ULONG kDefaultChannelMap[kEngineChannels] = {0, 1, 4, 5, 2, 3, 6, 7};

const I3DL2_LISTENERPROPERTIES kI3dl2Defaults = kI3dl2ListenerDefaults;

// The channels of the output an equaliser change reaches, by speaker type.
ULONG EqualizedChannels(ULONG speakerType) {
  switch (speakerType) {
    case 3:
    case 5:
    case 19:
      return 4;
    case 6:
      return 6;
    case 7:
      return 8;
    default:
      return 2;
  }
}

BOOLEAN AllFinite(std::initializer_list<float> values) {
  for (float v : values) {
    if (!std::isfinite(v)) return FALSE;
  }
  return TRUE;
}

float Clamp(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

LONG GainToDb1616(float gain) {
  // log10(g) * 20 * 65536, truncated toward zero. A gain of 0 (a speaker so
  // far that its distance overflows) counts as the smallest float, about
  // -897 dB: log10(0) has no LONG.
  constexpr float kSmallestGain = 1.40129846e-45f;
  return static_cast<LONG>(std::log10(gain > kSmallestGain ? gain : kSmallestGain) * 1310720.0f);
}

const LONG kAllOnes = kAllChanged;

}  // namespace

HRESULT SetCoefficientFileName(PCSTR name) {
  if (name == nullptr) return E_INVALIDARG;
  SIZE_T length = strnlen(name, kCoefficientNameBytes);
  // The name and its terminator must fit; a longer one would run past the
  // buffer, so the old name stays.
  if (length >= kCoefficientNameBytes) return E_INVALIDARG;
  std::memcpy(g_CoefficientFileName, name, length + 1);
  return S_OK;
}

PCSTR GetCoefficientFileName() { return g_CoefficientFileName; }

CSoundEngineBase::CSoundEngineBase() { IsOldSystem(); }

// --- Creation ---------------------------------------------------------------------

HRESULT CreateSoundEngine(ISoundEngine** engine, IEngineHost* host, PUNKNOWN outer, const CpuInfo* cpu) {
  if (engine == nullptr) return E_INVALIDARG;
  *engine = nullptr;
  // Every kit operation of the output processing relies on its processor
  // dispatch being set before the first engine object exists.
  DspInitCpu();
  CSoundEngine* object = new CSoundEngine(outer);
  if (object == nullptr) return E_OUTOFMEMORY;
  CUnknownBase* unknown = object;
  if (FAILED(object->InitWithHost(host, cpu))) {
    // Whatever Init built is freed by the destructor.
    unknown->DeletingDestructor(1);
    return E_FAIL;
  }
  HRESULT hr = unknown->NonDelegatingQueryInterface(IID_ISoundEngine, reinterpret_cast<PVOID*>(engine));
  unknown->NonDelegatingRelease();
  return hr;
}

CSoundEngine::CSoundEngine(PUNKNOWN outer)
    : CUnknownBase(outer),
      m_pMainBus(nullptr),
      m_p44kBus(nullptr),
      m_pMixRateBus(nullptr),
      m_pMultichannelBus(nullptr),
      m_pHighRateBus(nullptr),
      m_pUpmixStage(nullptr),
      m_pExpansionUpmixStage(nullptr),
      m_pReverbBus(nullptr),
      m_pReverbNode(nullptr),
      m_pReverbDsp(nullptr),
      m_pEnvironmentListener(nullptr),
      m_EnvironmentModel(0),
      m_pOutputProcessor(nullptr),
      m_pDirectSource(nullptr),
      m_pParams(nullptr),
      m_pCoefficientTable(nullptr),
      m_OutputRate(48000),
      m_MixRate(48000),
      m_ReverbBusRate(44100),
      m_RequestedSpeakerType(2),
      m_CurrentSpeakerType(2),
      m_bNotifyHost(FALSE),
      m_MaxChannels(8),
      m_VoiceManagerMode(0),
      m_MaxTotalVoices(0),
      m_Max2dVoices(0),
      m_Max3dVoices(0),
      m_n3dBuffers(0),
      m_bLast3dBufferGone(FALSE),
      m_p3dSlots(nullptr),
      m_p2dSlots(nullptr),
      m_n3dSlots(0),
      m_n2dSlots(0),
      m_nVoicesTotal(0),
      m_nVoices2d(0),
      m_nVoices3d(0),
      m_bNoMmx(FALSE),
      m_bSse2(FALSE),
      m_bSseOrSse2(FALSE),
      m_bInitialized(FALSE),
      m_bGraphBuilt(FALSE),
      m_bDeferGraph(FALSE),
      m_bGraphHoldsGate(FALSE),
      m_lPassesInFlight(0),
      m_PassSettings{48000, 48000, 128, 0},
      m_OwnListener(nullptr, 0),
      m_bReverbLocked(FALSE),
      m_bReverbRecordGiven(FALSE),
      m_bReverbDefaultsInUse(TRUE),
      m_ReverbRecord(kI3dl2Defaults),
      m_VoiceOption(0),
      m_OutputOption(1),
      m_MaxVoiceRate(0),
      m_Identification(0),
      m_pHost(nullptr) {
  ClearEventArray(&m_Events);
  for (ULONG i = 0; i < kEngineChannels; ++i) m_ChannelMap[i] = static_cast<LONG>(kDefaultChannelMap[i]);
  std::memset(&m_Configuration, 0, sizeof(m_Configuration));
  std::memset(&m_CpuInfo, 0, sizeof(m_CpuInfo));
  std::memset(&m_FpuSave, 0, sizeof(m_FpuSave));
  std::memset(m_EngineOptions, 0, sizeof(m_EngineOptions));
  std::memset(m_ZeroBlock, 0, sizeof(m_ZeroBlock));
  // Sound buffers may join the voice list whenever the engine exists.
  m_ServiceLock.Initialize();
  m_VoiceListLock.Initialize();
  KeInitializeMutex(&m_ConfigLock, 0);
}

CSoundEngine::~CSoundEngine() {
  if (m_bInitialized) Shutdown();
  FreeListenerInstances();
  FreeEventArray(&m_Events);
  // Kept across Shutdown: a later Init's convolver reads the same records.
  if (m_pCoefficientTable != nullptr) {
    m_pCoefficientTable->FreeAll();
    delete m_pCoefficientTable;
    m_pCoefficientTable = nullptr;
  }
  if (m_pParams != nullptr) {
    m_pParams->NoOpCleanup();
    delete m_pParams;
    m_pParams = nullptr;
  }
}

HRESULT CSoundEngine::InitWithHost(IEngineHost* host, const CpuInfo* cpu) {
  m_pHost = host;
  m_pParams = new CEngineParams(this);
  if (m_pParams == nullptr) return E_OUTOFMEMORY;
  if (!CreateEventArray(&m_Events)) return E_OUTOFMEMORY;
  // Without the coefficient file everything but the FFT virtualiser works.
  m_pCoefficientTable = new CCoefficientTable();
  PCSTR reason = nullptr;
  if (m_pCoefficientTable != nullptr &&
      !LoadCoefficientRecords(m_pCoefficientTable, g_CoefficientFileName, &reason)) {
    DbgPrint("CSoundEngine: the coefficient file %s is not used, %s: the FFT virtualiser stays off\n",
             g_CoefficientFileName, reason);
    m_pCoefficientTable->FreeAll();
    delete m_pCoefficientTable;
    m_pCoefficientTable = nullptr;
  }
  std::memset(&m_Configuration, 0, sizeof(m_Configuration));
  if (cpu != nullptr) {
    m_CpuInfo = *cpu;
  } else if (!GetCpuInfo(&m_CpuInfo)) {
    return E_FAIL;
  }
  CpuProcessorFlags flags = DeriveProcessorFlags(&m_CpuInfo);
  m_bNoMmx = flags.NoMmx;
  m_bSse2 = flags.Sse2;
  m_bSseOrSse2 = flags.SseOrSse2;
  m_Identification = 0;
  std::memset(m_ZeroBlock, 0, sizeof(m_ZeroBlock));
  PVOID self = nullptr;
  return NonDelegatingQueryInterface(IID_IUnknown, &self);
}

HRESULT CSoundEngine::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (object == nullptr) return E_POINTER;
  if (IsEqualGUIDAligned(iid, IID_ISoundEngine)) return ReturnInterface(static_cast<ISoundEngine*>(this), object);
  if (IsEqualGUIDAligned(iid, IID_IEngineOptions) || IsEqualGUIDAligned(iid, IID_IEngineOptions2)) {
    return ReturnInterface(static_cast<IEngineOptions*>(this), object);
  }
  if (IsEqualGUIDAligned(iid, IID_IReverbControl)) return ReturnInterface(static_cast<IReverbControl*>(this), object);
  if (IsEqualGUIDAligned(iid, IID_IVoiceOption)) return ReturnInterface(static_cast<IVoiceOption*>(this), object);
  if (IsEqualGUIDAligned(iid, IID_ISpeakerPlacement)) {
    return ReturnInterface(static_cast<ISpeakerPlacement*>(this), object);
  }
  if (IsEqualGUIDAligned(iid, IID_IChannelEqualizer)) {
    return ReturnInterface(static_cast<IChannelEqualizer*>(this), object);
  }
  if (IsEqualGUIDAligned(iid, IID_IKaraokeControl)) return ReturnInterface(static_cast<IKaraokeControl*>(this), object);
  if (IsEqualGUIDAligned(iid, IID_IMatrixDecoderControl)) {
    return ReturnInterface(static_cast<IMatrixDecoderControl*>(this), object);
  }
  if (IsEqualGUIDAligned(iid, IID_IHeadphoneVirtualizer)) {
    return ReturnInterface(static_cast<IHeadphoneVirtualizer*>(this), object);
  }
  if (IsEqualGUIDAligned(iid, IID_IStereoVirtualizer)) {
    return ReturnInterface(static_cast<IStereoVirtualizer*>(this), object);
  }
  if (IsEqualGUIDAligned(iid, IID_IRoomVirtualizerControl)) {
    return ReturnInterface(static_cast<IRoomVirtualizerControl*>(this), object);
  }
  if (IsEqualGUIDAligned(iid, IID_ISubbandUpmixControl)) {
    return ReturnInterface(static_cast<ISubbandUpmixControl*>(this), object);
  }
  if (IsEqualGUIDAligned(iid, IID_IBassManagement)) return ReturnInterface(static_cast<IBassManagement*>(this), object);
  if (IsEqualGUIDAligned(iid, IID_ILevellerControl)) {
    return ReturnInterface(static_cast<ILevellerControl*>(this), object);
  }
  return CUnknownBase::NonDelegatingQueryInterface(iid, object);
}

HRESULT CSoundEngine::OpenHostStream(ULONG kind, INodeControl** out, PUNKNOWN node, const WAVEFORMATEX* format,
                                     ULONG flags) {
  if (kind != 1 && kind != 129) return E_NOTIMPL;
  if (format == nullptr || m_pHost == nullptr) return E_FAIL;
  // The host gets the plain 18-byte record, whatever follows the caller's.
  WAVEFORMATEX copy;
  std::memcpy(&copy, format, sizeof(copy));
  NTSTATUS status = m_pHost->OpenOutputStream(kind, out, node, &copy, flags);
  if (NT_SUCCESS(status)) return S_OK;
  return status == STATUS_INSUFFICIENT_RESOURCES ? DSERR_ALLOCATED : E_FAIL;
}

// --- Life cycle -------------------------------------------------------------------

HRESULT CSoundEngine::Configure(ULONG totalVoices, ULONG voices3d, ULONG flagA, ULONG flagB, LONG word, ULONG dual2D,
                                ULONG flagC, ULONG maxVoiceRate, ULONG maxOutputRate, ULONG latencyMs) {
  std::memset(&m_Configuration, 0, sizeof(m_Configuration));
  m_Configuration.TotalVoices = totalVoices;
  m_Configuration.Voices3d = voices3d;
  if (flagA) m_Configuration.Flags |= kConfigStoredBit;
  if (flagB) m_Configuration.Flags |= kConfigScaleByClock;
  if (dual2D) m_Configuration.Flags |= kConfigDual2D;
  if (flagC) m_Configuration.Flags |= kConfigReclaimVoices;
  m_Configuration.Word = word;
  SetDual2D(dual2D);
  m_MaxVoiceRate = maxVoiceRate;
  m_pParams->maxRateIndex = maxOutputRate == 96000 ? 5 : (maxOutputRate == 192000 ? 6 : 4);
  m_pParams->latencyMs = static_cast<LONG>(latencyMs);
  return S_OK;
}

HRESULT CSoundEngine::SetOutputFormat(ULONG speakerTypeWord, ULONG rate) {
  // The rates change with the graph they build, never beside a build.
  AcquireConfiguration();
  HRESULT hr = ApplyOutputFormat(speakerTypeWord, rate);
  ReleaseConfiguration();
  return hr;
}

HRESULT CSoundEngine::ApplyOutputFormat(ULONG speakerTypeWord, ULONG rate) {
  switch (rate) {
    case 44100:
    case 48000:
      m_OutputRate = rate;
      m_MixRate = rate;
      break;
    case 96000:
    case 192000:
      m_OutputRate = rate;
      m_MixRate = 48000;
      break;
    default:
      // 8000 too: the engine reaches it only through Init.
      return E_INVALIDARG;
  }
  return SetSpeakerType(speakerTypeWord);
}

HRESULT CSoundEngine::SetMaxChannels(ULONG count) {
  if (m_bInitialized) return E_NOTIMPL;
  // The main bus and the output processor read 6- or 8-channel frames only.
  if (count != 6 && count != kEngineChannels) return E_INVALIDARG;
  m_MaxChannels = count;
  return S_OK;
}

HRESULT CSoundEngine::SetDither(ULONG on) {
  if (m_bInitialized) return E_FAIL;
  m_pParams->dither = static_cast<LONG>(on);
  return S_OK;
}

HRESULT CSoundEngine::CreateVoiceEffect(IVoiceEffect** effect) {
  if (effect == nullptr) return E_INVALIDARG;
  *effect = nullptr;
  CVoiceEffect* created = new CVoiceEffect(this);
  if (created == nullptr) return E_OUTOFMEMORY;
  *effect = created;
  created->NonDelegatingAddRef();
  return S_OK;
}

// --- Output-side setters ------------------------------------------------------------

HRESULT CSoundEngine::SetSpeakerGains(const LONG gains[8]) {
  if (gains == nullptr) return E_INVALIDARG;
  std::memcpy(m_pParams->channelVolume, gains, sizeof(m_pParams->channelVolume));
  m_pParams->channelVolumeDirty = kAllOnes;
  return S_OK;
}

HRESULT CSoundEngine::SetChannelMap(const LONG* map) {
  if (map == nullptr) return E_INVALIDARG;
  // Entries are plane numbers that the output stage indexes with.
  for (ULONG i = 0; i < m_MaxChannels; ++i) {
    if (map[i] < 0 || map[i] >= static_cast<LONG>(kEngineChannels)) return E_INVALIDARG;
  }
  std::memcpy(m_ChannelMap, map, m_MaxChannels * sizeof(LONG));
  ProcessorSetChannelMap(map);
  return S_OK;
}

HRESULT CSoundEngine::SetBassManagement(LONG mode, LONG word) {
  m_pParams->bassMode = mode;
  m_pParams->bassMode2 = word;
  m_pParams->bassDirty |= kBassDirtyMode;
  return S_OK;
}

HRESULT CSoundEngine::SetBassCornerFrequency(LONG hz) {
  m_pParams->cornerFrequency = hz;
  m_pParams->bassDirty |= kBassDirtyCorner;
  return S_OK;
}

HRESULT CSoundEngine::GetOutputPeakLevels(SHORT* levels, ULONG count) {
  if (levels == nullptr && count != 0) return E_INVALIDARG;
  if (m_pOutputProcessor != nullptr) return ProcessorGetOutputPeakLevels(levels, count);
  for (ULONG i = 0; i < count; ++i) levels[i] = 0;
  return S_OK;
}

HRESULT CSoundEngine::SetDual2D(ULONG on) {
  if (on) {
    m_Configuration.Flags |= kConfigDual2D;
  } else {
    m_Configuration.Flags &= ~kConfigDual2D;
  }
  if (m_pParams != nullptr) {
    Dual2DParams group;
    m_pParams->GetDual2DParams(&group, kConsumerEngine);
    group.Enable = static_cast<LONG>(on);
    m_pParams->SetDual2DParams(&group);
    // The engine made this change itself; only the other consumers take it.
    m_pParams->dual2DDirty &= ~kConsumerEngine;
  }
  return S_OK;
}

HRESULT CSoundEngine::SetDual2DParams(const LONG params[3]) {
  if (params == nullptr) return E_INVALIDARG;
  Dual2DParams group = {params[0], params[1], params[2]};
  m_pParams->SetDual2DParams(&group);
  return S_OK;
}

HRESULT CSoundEngine::SetOutputOption(LONG word) {
  m_OutputOption = word;
  ProcessorStoreOutputFlag(word);
  return S_OK;
}

HRESULT CSoundEngine::SetOutputSampleFormat(LONG code) {
  // 0 16-bit, 1 24-bit, 2 to 5 32-bit; beyond that the output width is
  // undefined.
  if (code < 0 || code > 5) return E_INVALIDARG;
  m_pParams->sampleFormat = code;
  return S_OK;
}

HRESULT CSoundEngine::EnableEqMeters(ULONG on) {
  m_pParams->eqMetersEnable = static_cast<LONG>(on);
  return S_OK;
}

HRESULT CSoundEngine::GetEqMeters(LONG meters[10]) {
  if (meters == nullptr) return E_INVALIDARG;
  if (m_pParams->eqMetersEnable == 0) return E_FAIL;
  if (m_pOutputProcessor == nullptr) {
    for (ULONG i = 0; i < kEqBands; ++i) m_pParams->eqMeter[i] = kMinus96Db;
  }
  std::memcpy(meters, m_pParams->eqMeter, sizeof(m_pParams->eqMeter));
  return S_OK;
}

HRESULT CSoundEngine::SetMuteSubwoofer(ULONG on) {
  m_pParams->lfeMute = static_cast<LONG>(on);
  return S_OK;
}

HRESULT CSoundEngine::SetBassManagerBypass(ULONG on) {
  m_pParams->bassBypass = static_cast<LONG>(on);
  return S_OK;
}

HRESULT CSoundEngine::GetLibraryVersion(UCHAR record[128]) {
  if (record == nullptr) return E_INVALIDARG;
  std::memcpy(record, m_pParams->versionRecord, kVersionRecordBytes);
  return S_OK;
}

HRESULT CSoundEngine::SetDownmixBoost(ULONG on) {
  m_pParams->downmixBoost = static_cast<LONG>(on);
  return S_OK;
}

HRESULT CSoundEngine::SetMatrixDownmix(ULONG on) {
  m_pParams->matrixDownmix = static_cast<LONG>(on);
  return S_OK;
}

HRESULT CSoundEngine::SetDownmixMode(LONG flags) {
  m_pParams->downmixFlags = flags;
  return S_OK;
}

HRESULT CSoundEngine::EnableHighRateBus(ULONG on) {
  m_pParams->highRateBus = static_cast<LONG>(on);
  return S_OK;
}

HRESULT CSoundEngine::SetDistanceFactor(float factor) {
  if (!std::isfinite(factor)) return E_INVALIDARG;
  m_pParams->distanceFactor = factor;
  return S_OK;
}

// --- IEngineOptions, IReverbControl, IVoiceOption ----------------------------------------

HRESULT CSoundEngine::SetEngineOption1(LONG word) {
  m_EngineOptions[0] = word;
  return S_OK;
}

HRESULT CSoundEngine::SetEngineOption2(LONG word) {
  m_EngineOptions[1] = word;
  return S_OK;
}

HRESULT CSoundEngine::SetEngineOption3(LONG word) {
  m_EngineOptions[2] = word;
  return S_OK;
}

HRESULT CSoundEngine::SetListenerProperties(const I3DL2_LISTENERPROPERTIES* record, ULONG flags) {
  BOOLEAN given = (flags & 2) ? TRUE : FALSE;
  if (given) {
    if (record == nullptr) return E_INVALIDARG;
    const I3DL2_LISTENERPROPERTIES& r = *record;
    if (!AllFinite({r.flRoomRolloffFactor, r.flDecayTime, r.flDecayHFRatio, r.flReflectionsDelay, r.flReverbDelay,
                    r.flDiffusion, r.flDensity, r.flHFReference})) {
      return E_INVALIDARG;
    }
  }
  // The record is read by graph builds: it changes between them.
  AcquireConfiguration();
  m_bReverbLocked = (flags & 1) ? TRUE : FALSE;
  m_bReverbRecordGiven = given;
  if (given) {
    m_ReverbRecord = *record;
    m_bReverbDefaultsInUse = FALSE;
  } else {
    m_ReverbRecord = kI3dl2Defaults;
    m_bReverbDefaultsInUse = TRUE;
  }
  // The record is kept either way: without a graph (E_NOTIMPL) Init applies it.
  HRESULT hr = ApplyControlPanelReverb();
  ReleaseConfiguration();
  return hr;
}

HRESULT CSoundEngine::SetReverbLevel(LONG level, LONG level2) {
  m_pParams->reverbLevel = level;
  m_pParams->reverbLevel2 = level2;
  m_pParams->reverbChanged = 1;
  return S_OK;
}

HRESULT CSoundEngine::SetVoiceOption(ULONG flag) {
  m_VoiceOption = flag;
  return S_OK;
}

// --- ISpeakerPlacement ------------------------------------------------------------------

HRESULT CSoundEngine::EnableSpeakerPlacement(LONG mode) {
  m_pParams->SetSpeakerPlacementMode(mode);
  return S_OK;
}

VOID CSoundEngine::StorePlacementGain(ULONG internal, float gain) {
  m_pParams->speakerGain[internal] = gain;
  m_pParams->speakerGainDb[internal] = GainToDb1616(gain);
}

HRESULT CSoundEngine::SetSpeakerPosition(ULONG index, float x, float y, float z) {
  if (index >= kEngineChannels || !AllFinite({x, y, z})) return E_INVALIDARG;
  ULONG internal = kSpeakerIndexToInternal[index];
  // A speaker at the listener's head still needs a direction: straight
  // ahead. Only a position that is really there (all magnitudes tiny)
  // counts; a speaker behind and below keeps its place.
  if (std::fabs(x) < kPlacementEpsilon && std::fabs(y) < kPlacementEpsilon && std::fabs(z) < kPlacementEpsilon) {
    z = kPlacementEpsilon;
  }
  float d = std::sqrt(x * x + y * y + z * z);
  if (!(d >= kPlacementEpsilon)) d = kPlacementEpsilon;
  float azimuth = Clamp(std::atan2(x, z) * 57.2957763671875f, -180.0f, 180.0f);
  // Rounding can put |y| / d a hair above 1.
  float elevation = Clamp(std::asin(Clamp(y / d, -1.0f, 1.0f)) * 57.2957763671875f, -90.0f, 90.0f);
  float ratio = m_pParams->referenceDistance / d;
  float gain = ratio * ratio;
  if (!(gain <= kPlacementMaxGain)) gain = kPlacementMaxGain;
  m_pParams->speakerAzimuth[internal] = azimuth;
  m_pParams->speakerElevation[internal] = elevation;
  m_pParams->speakerDistance[internal] = d;
  StorePlacementGain(internal, gain);
  ProcessorSetChannelAzimuth(internal);
  return S_OK;
}

HRESULT CSoundEngine::SetReferenceDistance(float distance) {
  if (!std::isfinite(distance) || distance <= kPlacementEpsilon) return E_INVALIDARG;
  m_pParams->referenceDistance = distance;
  for (ULONG i = 0; i < kEngineChannels; ++i) {
    float sd = m_pParams->speakerDistance[i];
    float gain = kPlacementMaxGain;
    if (sd > kPlacementEpsilon) {
      float ratio = distance / sd;
      gain = ratio * ratio;
      if (!(gain <= kPlacementMaxGain)) gain = kPlacementMaxGain;
    }
    StorePlacementGain(i, gain);
    ProcessorSetChannelAzimuth(i);
  }
  return S_OK;
}

HRESULT CSoundEngine::GetSpeakerLevel(ULONG index, LONG* level) {
  if (index >= kEngineChannels || level == nullptr) return E_INVALIDARG;
  *level = m_pParams->speakerGainDb[kSpeakerIndexToInternal[index]];
  return S_OK;
}

// --- IChannelEqualizer --------------------------------------------------------------------

VOID CSoundEngine::RecomputeEqChannel(ULONG channel) {
  // The output boosts nothing on average: a positive mean comes off every
  // band. Summed wide, as ten extreme gains do not fit 32 bits.
  const LONG* bands = m_pParams->eqBandGain[channel];
  LONG* norm = m_pParams->eqBandGainNorm[channel];
  LONGLONG sum = 0;
  for (ULONG b = 0; b < kEqBands; ++b) sum += bands[b];
  LONGLONG mean = sum / 10;
  for (ULONG b = 0; b < kEqBands; ++b) {
    LONGLONG v = mean > 0 ? bands[b] - mean : bands[b];
    if (v < INT32_MIN) v = INT32_MIN;
    norm[b] = static_cast<LONG>(v);
  }
}

HRESULT CSoundEngine::EnableEqualizer(ULONG on) {
  m_pParams->eqEnable = static_cast<LONG>(on);
  return S_OK;
}

HRESULT CSoundEngine::SetBandGainAllChannels(ULONG band, LONG gain) {
  if (band >= kEqBands) return E_INVALIDARG;
  for (ULONG ch = 0; ch < kEngineChannels; ++ch) {
    m_pParams->eqBandGain[ch][band] = gain;
    RecomputeEqChannel(ch);
  }
  ULONG n = EqualizedChannels(GetSpeakerType());
  m_pParams->eqDirty |= static_cast<LONG>((1u << n) - 1);
  return S_OK;
}

HRESULT CSoundEngine::SetBandGain(ULONG channel, ULONG band, LONG gain) {
  if (channel >= kEngineChannels || band >= kEqBands) return E_INVALIDARG;
  m_pParams->eqBandGain[channel][band] = gain;
  RecomputeEqChannel(channel);
  m_pParams->eqDirty |= static_cast<LONG>(1u << channel);
  return S_OK;
}

// --- IKaraokeControl ------------------------------------------------------------------------

HRESULT CSoundEngine::EnableKaraoke(ULONG on) {
  m_pParams->karaoke = static_cast<LONG>(on);
  m_pParams->karaokeDirty |= kKaraokeDirtySwitch;
  return S_OK;
}

HRESULT CSoundEngine::EnableKeyShift(ULONG on) {
  m_pParams->keyShift = static_cast<LONG>(on);
  m_pParams->karaokeDirty |= kKaraokeDirtyKeyShift;
  return S_OK;
}

HRESULT CSoundEngine::SetKeyShiftLevel(LONG level) {
  m_pParams->keyShiftSemitones = level;
  m_pParams->karaokeDirty |= kKaraokeDirtyKeyShiftLevel;
  return S_OK;
}

HRESULT CSoundEngine::EnableVocalCancel(ULONG on) {
  m_pParams->vocalCancel = static_cast<LONG>(on);
  m_pParams->karaokeDirty |= kKaraokeDirtyVocalCancel;
  return S_OK;
}

HRESULT CSoundEngine::SetVocalCancelLevel(LONG level) {
  m_pParams->vocalCancelLevel = level;
  m_pParams->karaokeDirty |= kKaraokeDirtyVocalCancelLevel;
  return S_OK;
}

// --- IMatrixDecoderControl, virtualisers, ISubbandUpmixControl ---------------------------

HRESULT CSoundEngine::SetMatrixDecoder(LONG record[5]) {
  if (record == nullptr) return E_INVALIDARG;
  MatrixDecoderParams group = {record[0], record[1], record[2], record[3], record[4]};
  m_pParams->SetMatrixDecoderParams(&group);
  record[2] = group.Dimension;
  record[3] = group.CentreWidth;
  record[4] = group.Panorama;
  return S_OK;
}

HRESULT CSoundEngine::GetMatrixDecoder(LONG record[5]) {
  if (record == nullptr) return E_INVALIDARG;
  MatrixDecoderParams group;
  m_pParams->GetMatrixDecoderParams(&group, 0);
  record[0] = group.Enable;
  record[1] = group.Mode;
  record[2] = group.Dimension;
  record[3] = group.CentreWidth;
  record[4] = group.Panorama;
  return S_OK;
}

HRESULT CSoundEngine::EnableHeadphoneVirtualizer(ULONG on) {
  // Without a graph (no stream has started the engine yet, as when the
  // driver restores the saved switch at start) the switch is kept for the
  // output processor's Init, which turns the convolver on from it.
  // Without the coefficient table the virtualiser cannot run: the switch is
  // refused, as the output processor would refuse it, and not kept.
  if (m_pOutputProcessor == nullptr) {
    if (on != 0 && m_pCoefficientTable == nullptr) return E_OUTOFMEMORY;
    m_pParams->SetHeadphoneVirtualizerEnable(static_cast<LONG>(on));
    return S_OK;
  }
  if (GetSpeakerType() != 1) return S_OK;
  if (!ProcessorEnableHeadphoneConvolver(on)) return E_OUTOFMEMORY;
  m_pParams->SetHeadphoneVirtualizerEnable(static_cast<LONG>(on));
  return S_OK;
}

HRESULT CSoundEngine::SetHeadphoneVirtualizerLevel(LONG level) {
  m_pParams->SetHeadphoneVirtualizerLevel(level);
  if (m_pOutputProcessor != nullptr && GetSpeakerType() == 1) ProcessorSetHeadphoneConvolverLevel(level);
  return S_OK;
}

HRESULT CSoundEngine::EnableStereoVirtualizer(ULONG on) {
  // Without a graph (no stream has started the engine yet, as when the
  // driver restores the saved switch at start) the switch is kept for the
  // output processor's Init, which turns the convolver on from it.
  if (m_pOutputProcessor == nullptr) {
    if (on != 0 && m_pCoefficientTable == nullptr) return E_OUTOFMEMORY;  // as the headphone switch
    m_pParams->SetStereoVirtualizerEnable(static_cast<LONG>(on));
    return S_OK;
  }
  if (GetSpeakerType() != 4) return S_OK;
  if (!ProcessorEnableHeadphoneConvolver(on)) return E_OUTOFMEMORY;
  m_pParams->SetStereoVirtualizerEnable(static_cast<LONG>(on));
  return S_OK;
}

HRESULT CSoundEngine::SetStereoVirtualizerLevel(LONG level) {
  m_pParams->SetStereoVirtualizerLevel(level);
  if (m_pOutputProcessor != nullptr && GetSpeakerType() == 4) ProcessorSetHeadphoneConvolverLevel(level);
  return S_OK;
}

HRESULT CSoundEngine::EnableRoomVirtualizer(ULONG on) {
  m_pParams->roomVirtualizer = static_cast<LONG>(on);
  m_pParams->roomChanged = 1;
  return S_OK;
}

HRESULT CSoundEngine::SetRoomVirtualizerPreset(LONG index) {
  m_pParams->roomPreset = index;
  m_pParams->roomChanged = 1;
  return S_OK;
}

HRESULT CSoundEngine::SetUpmixParams(const LONG record[4]) {
  if (record == nullptr) return E_INVALIDARG;
  SubbandUpmixParams group;
  group.Enable = record[0];
  group.Type = record[1];
  std::memcpy(&group.Level, &record[2], sizeof(float));
  group.Preset = record[3];
  if (!std::isfinite(group.Level)) return E_INVALIDARG;
  m_pParams->SetSubbandUpmixParams(&group);
  return S_OK;
}

HRESULT CSoundEngine::SetUpmixOption(LONG word) {
  m_pParams->subbandUpmixOption = word;
  return S_OK;
}

// --- IBassManagement, ILevellerControl ----------------------------------------------------

HRESULT CSoundEngine::SetSpeakerSize(ULONG index, LONG large) {
  if (index >= kEngineChannels) return E_INVALIDARG;
  m_pParams->speakerSize[index] = large;
  m_pParams->bassDirty |= kBassDirtySizes;
  return S_OK;
}

HRESULT CSoundEngine::SetSpeakerCompensation(LONG on) {
  m_pParams->speakerCompensation = on;
  m_pParams->bassDirty |= kBassDirtyCompensation;
  return S_OK;
}

HRESULT CSoundEngine::SetSpeakerValues(ULONG index, float a, float b) {
  if (index >= kEngineChannels || !AllFinite({a, b})) return E_INVALIDARG;
  ULONG internal = kSpeakerIndexToInternal[index];
  m_pParams->speakerValueA[internal] = a;
  m_pParams->speakerValueB[internal] = b;
  m_pParams->bassDirty |= kBassDirtyValues;
  return S_OK;
}

HRESULT CSoundEngine::SetSpeakerDelays(LONG centreMs, LONG sideMs, LONG backMs) {
  m_pParams->centreDelayMs = centreMs;
  m_pParams->sidePairDelayMs = sideMs;
  m_pParams->backPairDelayMs = backMs;
  m_pParams->bassDirty |= kBassDirtyDelays;
  return S_OK;
}

HRESULT CSoundEngine::EnableLeveller(ULONG on) {
  m_pParams->levellerEnable = static_cast<LONG>(on);
  ProcessorSetLevellerEnable(on);
  return S_OK;
}

HRESULT CSoundEngine::SetOutputLevel(LONG level) {
  m_pParams->levellerTarget = level;
  m_pParams->channelVolumeDirty = kAllOnes;
  return S_OK;
}

// --- Identification -----------------------------------------------------------------------

HRESULT CSoundEngine::SetIdentification(const VOID* record, ULONG bytes) {
  if (record == nullptr || bytes < 4 * sizeof(ULONG)) return E_INVALIDARG;
  ULONG word;
  std::memcpy(&word, static_cast<const UCHAR*>(record) + 3 * sizeof(ULONG), sizeof(word));
  m_Identification = word == kIdentificationValue ? kIdentifiedMarker : 0;
  return S_OK;
}

HRESULT CSoundEngine::GetVersionInfo(VOID* out, ULONG bytes) {
  if (out == nullptr || bytes < kVersionInfoBytes) return E_INVALIDARG;
  UCHAR* p = static_cast<UCHAR*>(out);
  if (m_Identification != kIdentifiedMarker) {
    std::memset(p, 0x42, kVersionInfoBytes);
    return S_OK;
  }
  std::memset(p, 0, kVersionInfoBytes);
  const ULONG words[5] = {1, 10, 2216, 0, 0};
  std::memcpy(p, words, sizeof(words));
  static const char kText[] = "4.12.01.2216";
  std::memcpy(p + 52, kText, sizeof(kText));
  return S_OK;
}

// --- Lists --------------------------------------------------------------------------------

VOID CSoundEngine::AddVoiceToList(CVoiceListEntry* buffer) {
  m_VoiceListLock.Acquire();
  m_VoiceList.AddHead(buffer);
  m_VoiceListLock.Release();
}

VOID CSoundEngine::RemoveVoiceFromList(CVoiceListEntry* buffer) {
  m_VoiceListLock.Acquire();
  m_VoiceList.Remove(buffer);
  m_VoiceListLock.Release();
}

CVoiceListEntry* CSoundEngine::FirstVoice() { return static_cast<CVoiceListEntry*>(m_VoiceList.First()); }

CVoiceListEntry* CSoundEngine::NextVoice() { return static_cast<CVoiceListEntry*>(m_VoiceList.Next()); }

BOOLEAN CSoundEngine::AddListenerInstance(ULONG instanceId) {
  CDs3dListener* listener = new CDs3dListener(this, instanceId);
  if (listener == nullptr) return FALSE;
  m_ListenerList.AddHead(listener);
  listener->UpdateChangeFlags(TRUE);
  return TRUE;
}

CDs3dListener* CSoundEngine::FindListenerInstance(ULONG instanceId) {
  for (CEngineListNode* n = m_ListenerList.Head(); n != nullptr; n = n->m_pNext) {
    CDs3dListener* listener = static_cast<CDs3dListener*>(n);
    if (listener->GetInstanceId() == instanceId) return listener;
  }
  return nullptr;
}

BOOLEAN CSoundEngine::RemoveListenerInstance(ULONG instanceId) {
  CDs3dListener* listener = FindListenerInstance(instanceId);
  if (listener == nullptr) return FALSE;
  m_ListenerList.Remove(listener);
  delete listener;
  return TRUE;
}

VOID CSoundEngine::FreeListenerInstances() {
  while (m_ListenerList.Head() != nullptr) {
    CDs3dListener* listener = static_cast<CDs3dListener*>(m_ListenerList.Head());
    m_ListenerList.Remove(listener);
    delete listener;
  }
}

VOID CSoundEngine::ReapplyListenerInstance(ULONG instanceId) {
  for (CVoiceListEntry* buffer = FirstVoice(); buffer != nullptr; buffer = NextVoice()) {
    if (buffer->IsBoundToListener(instanceId)) buffer->Apply3d(instanceId);
  }
}

CEax2Listener* CSoundEngine::GetEnvironmentListener(ULONG level) const {
  if (m_pEnvironmentListener == nullptr || m_EnvironmentModel < level) return nullptr;
  return m_pEnvironmentListener;
}

VOID CSoundEngine::SetEnvironmentListener(CEax2Listener* listener, ULONG modelCode) {
  m_pEnvironmentListener = listener;
  m_EnvironmentModel = listener != nullptr ? modelCode : 0;
}

// --- The output post-processor's side -------------------------------------------------------
// The graph build creates the processor; until it does, each setter's
// processor step has nothing to reach and the stored value waits in the
// parameter block for the next build.

VOID CSoundEngine::ProcessorSetChannelMap(const LONG* map) {
  // The engine's own copy: its entries were checked, and those beyond the
  // bus's channels keep the defaults.
  if (m_pOutputProcessor != nullptr && map != nullptr) m_pOutputProcessor->SetChannelMap(m_ChannelMap);
}
BOOLEAN CSoundEngine::ProcessorEnableHeadphoneConvolver(ULONG on) {
  return m_pOutputProcessor != nullptr ? m_pOutputProcessor->EnableHeadphoneConvolver(on) : FALSE;
}
VOID CSoundEngine::ProcessorSetHeadphoneConvolverLevel(LONG level) {
  if (m_pOutputProcessor != nullptr) m_pOutputProcessor->SetHeadphoneConvolverLevel(level);
}
VOID CSoundEngine::ProcessorSetLevellerEnable(ULONG on) {
  if (m_pOutputProcessor != nullptr) m_pOutputProcessor->SetLevellerEnable(on);
}
VOID CSoundEngine::ProcessorStoreOutputFlag(LONG word) {
  if (m_pOutputProcessor != nullptr) m_pOutputProcessor->StoreOutputFlag(word);
}
VOID CSoundEngine::ProcessorSetChannelAzimuth(ULONG internal) {
  if (m_pOutputProcessor == nullptr || internal >= kEngineChannels) return;
  m_pOutputProcessor->SetChannelAzimuth(internal, m_pParams->speakerAzimuth[internal],
                                        m_pParams->speakerElevation[internal], m_pParams->speakerGain[internal]);
}
HRESULT CSoundEngine::ProcessorGetOutputPeakLevels(SHORT* levels, ULONG count) {
  return m_pOutputProcessor != nullptr ? m_pOutputProcessor->GetOutputPeakLevels(levels, count) : E_NOTIMPL;
}
