/*
 * Creates and destroys the audio engine object, answers for its COM interfaces and keeps its
 * configuration, version record, voice list and listener list. CreateSoundEngine sets the order:
 * DSP dispatch, constructor, InitWithHost, then the query for ISoundEngine that gives the caller
 * its reference. InitWithHost builds the parameter block, events, coefficient table and processor
 * flags, and the destructor frees whatever of these exists. Output format changes run under the
 * configuration lock, while adding or removing a voice takes a separate spin lock. The coefficient
 * file name is shared by the whole driver and is read during InitWithHost.
 */
#include "soundengine.h"

#include "coefficienttable.h"
#include "dspcore.h"
#include "voiceeffect.h"

// A permutation of 0 to 7, so no two speakers share a placement slot: external index 2 lands in
// slot 4 and index 3 in slot 7.
const ULONG kSpeakerIndexToInternal[kEngineChannels] = {0, 1, 4, 7, 2, 3, 5, 6};

namespace {

// Driver-wide: the main miniport may name the alternative file before it
// creates the engine.
constexpr ULONG kCoefficientNameBytes = 20;
// Holds at most 19 characters and the terminator.
CHAR g_CoefficientFileName[kCoefficientNameBytes] = "ZynFltr.dll";

constexpr ULONG kDefaultChannelMap[kEngineChannels] = {0, 1, 4, 5, 2, 3, 6, 7};

const I3DL2_LISTENERPROPERTIES kI3dl2Defaults = kI3dl2ListenerDefaults;


}  // namespace

HRESULT SetCoefficientFileName(PCSTR name) {
  if (name == nullptr) return E_INVALIDARG;
  // The bounded scan reads at most 20 bytes even if the name has no terminator. A length of 19 is
  // accepted; a result of 20 means no terminator was found in range.
  SIZE_T length = strnlen(name, kCoefficientNameBytes);
  // The name and its terminator must fit; a longer one would run past the
  // buffer, so the old name stays.
  if (length >= kCoefficientNameBytes) return E_INVALIDARG;
  std::memcpy(g_CoefficientFileName, name, length + 1);
  return S_OK;
}

// Returns the live buffer, not a copy, so a later successful SetCoefficientFileName changes the
// text behind a pointer already handed out.
PCSTR GetCoefficientFileName() { return g_CoefficientFileName; }

// These conversions need the complete class: with several bases, each may sit at its own offset
// and the compiler adjusts the pointer. A reinterpret_cast by a caller that knows just the forward
// declaration would skip that adjustment.
CEngineContext* EngineContextOf(CSoundEngine* engine) { return engine; }
IVoiceHost* VoiceHostOf(CSoundEngine* engine) { return engine; }
IEnvironmentHost* EnvironmentHostOf(CSoundEngine* engine) { return engine; }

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
  // InitWithHost takes the first reference as its last step, so an earlier failure leaves none to
  // release and the object is destroyed directly. Its own error code is replaced by E_FAIL.
  if (FAILED(object->InitWithHost(host, cpu))) {
    // Whatever Init built is freed by the destructor.
    unknown->DeletingDestructor(1);
    return E_FAIL;
  }
  HRESULT hr = unknown->NonDelegatingQueryInterface(IID_ISoundEngine, reinterpret_cast<PVOID*>(engine));
  // Drops the reference InitWithHost took. After a successful query the caller's reference keeps
  // the engine alive; after a failed one this release is the last and the engine goes away with
  // it.
  unknown->NonDelegatingRelease();
  return hr;
}

CSoundEngine::CSoundEngine(PUNKNOWN outer)
    : CUnknownBase(outer),
      m_p44kBus(nullptr),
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
      m_ReverbBusRate(44100),
      m_RequestedSpeakerType(2),
      m_CurrentSpeakerType(2),
      m_bNotifyHost(FALSE),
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
  // The mutex starts out signalled, so the first AcquireConfiguration does not wait.
  KeInitializeMutex(&m_ConfigLock, 0);
}

CSoundEngine::~CSoundEngine() {
  // Shutdown comes first, while the listeners, events and parameter block still exist. The null
  // checks below let the destructor also run after an InitWithHost that stopped part way.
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

// Each early return leaves the objects built so far in their members for the destructor, so no
// step undoes an earlier one.
HRESULT CSoundEngine::InitWithHost(IEngineHost* host, const CpuInfo* cpu) {
  m_pHost = host;
  m_pParams = new CEngineParams(this);
  if (m_pParams == nullptr) return E_OUTOFMEMORY;
  if (!CreateEventArray(&m_Events)) return E_OUTOFMEMORY;
  // Without the coefficient file everything but the FFT virtualiser works.
  m_pCoefficientTable = new CCoefficientTable();
  PCSTR reason = nullptr;
  // The file name is taken here, so SetCoefficientFileName affects engines created after it and
  // not this one. A failed table allocation is tolerated like a failed load: the pointer stays
  // null and creation goes on.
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
  // Derived from the engine's own copy, so flags from a caller's record and from GetCpuInfo follow
  // the same rules.
  CpuProcessorFlags flags = DeriveProcessorFlags(&m_CpuInfo);
  m_bNoMmx = flags.NoMmx;
  m_bSse2 = flags.Sse2;
  m_bSseOrSse2 = flags.SseOrSse2;
  m_Identification = 0;
  std::memset(m_ZeroBlock, 0, sizeof(m_ZeroBlock));
  PVOID self = nullptr;
  // The query is made for the reference it adds, which CreateSoundEngine later releases; the
  // returned pointer itself is not needed.
  return NonDelegatingQueryInterface(IID_IUnknown, &self);
}

HRESULT CSoundEngine::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  using Row = InterfaceRow<CSoundEngine>;
  // Both engine-option identifiers lead to the same face. The IUnknown row must name CUnknownBase,
  // the non-delegating unknown: under aggregation the outer object controls the engine's lifetime
  // through it, and a delegating face would send those calls back to the outer object.
  static constexpr Row kServed[] = {
      {IID_ISoundEngine, Row::FaceOf<ISoundEngine>},
      {IID_IEngineOptions, Row::FaceOf<IEngineOptions>},
      {IID_IEngineOptions2, Row::FaceOf<IEngineOptions>},
      {IID_IReverbControl, Row::FaceOf<IReverbControl>},
      {IID_IVoiceOption, Row::FaceOf<IVoiceOption>},
      {IID_ISpeakerPlacement, Row::FaceOf<ISpeakerPlacement>},
      {IID_IChannelEqualizer, Row::FaceOf<IChannelEqualizer>},
      {IID_IKaraokeControl, Row::FaceOf<IKaraokeControl>},
      {IID_IMatrixDecoderControl, Row::FaceOf<IMatrixDecoderControl>},
      {IID_IHeadphoneVirtualizer, Row::FaceOf<IHeadphoneVirtualizer>},
      {IID_IStereoVirtualizer, Row::FaceOf<IStereoVirtualizer>},
      {IID_IRoomVirtualizerControl, Row::FaceOf<IRoomVirtualizerControl>},
      {IID_ISubbandUpmixControl, Row::FaceOf<ISubbandUpmixControl>},
      {IID_IBassManagement, Row::FaceOf<IBassManagement>},
      {IID_ILevellerControl, Row::FaceOf<ILevellerControl>},
      {IID_IUnknown, Row::FaceOf<CUnknownBase>},
  };
  return AnswerFromTable(this, iid, object, kServed, kEngineQueryCodes);
}

HRESULT CSoundEngine::OpenHostStream(ULONG kind, INodeControl** out, PUNKNOWN node, const WAVEFORMATEX* format,
                                     ULONG flags) {
  // The kind is checked before the format and the host, so an unsupported kind gives E_NOTIMPL
  // whatever the other arguments are.
  if (kind != 1 && kind != 129) return E_NOTIMPL;
  if (format == nullptr || m_pHost == nullptr) return E_FAIL;
  // The host gets the plain 18-byte record, whatever follows the caller's.
  WAVEFORMATEX copy;
  std::memcpy(&copy, format, sizeof(copy));
  NTSTATUS status = m_pHost->OpenOutputStream(kind, out, node, &copy, flags);
  if (NT_SUCCESS(status)) return S_OK;
  // Running out of resources keeps its own code, so a caller can tell it from the other failures,
  // which all become E_FAIL.
  return status == STATUS_INSUFFICIENT_RESOURCES ? DSERR_ALLOCATED : E_FAIL;
}

// --- Life cycle -------------------------------------------------------------------

HRESULT CSoundEngine::Configure(ULONG totalVoices, ULONG voices3d, ULONG flagA, ULONG flagB, LONG word, ULONG dual2D,
                                ULONG flagC, ULONG maxVoiceRate, ULONG maxOutputRate, ULONG latencyMs) {
  // Starts from zero because the flags are OR-ed in below; a call replaces the previous
  // configuration instead of adding to it.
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
  // The output rate becomes an index: 96000 gives 5, 192000 gives 6, and any other value, 48000
  // included, gives 4. The parameter block must exist, so this has to follow InitWithHost.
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

// Expects the configuration lock to be held, as SetOutputFormat does.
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
      // High rates apply to the output alone: a request for 192000 outputs at 192000 but mixes at
      // 48000.
      m_MixRate = 48000;
      break;
    default:
      // 8000 too: the engine reaches it only through Init.
      return E_INVALIDARG;
  }
  return SetSpeakerType(speakerTypeWord);
}

HRESULT CSoundEngine::CreateVoiceEffect(IVoiceEffect** effect) {
  if (effect == nullptr) return E_INVALIDARG;
  *effect = nullptr;
  CVoiceEffect* created = new CVoiceEffect(this);
  if (created == nullptr) return E_OUTOFMEMORY;
  *effect = created;
  // This is the reference the caller receives with the pointer and must release.
  created->NonDelegatingAddRef();
  return S_OK;
}

// --- Identification -----------------------------------------------------------------------

HRESULT CSoundEngine::SetIdentification(const VOID* record, ULONG bytes) {
  if (record == nullptr || bytes < 4 * sizeof(ULONG)) return E_INVALIDARG;
  ULONG word;
  // Compares the fourth word, bytes 12 to 15; memcpy lets the record sit at any alignment. A word
  // that does not match still returns S_OK, but clears an earlier identification.
  std::memcpy(&word, static_cast<const UCHAR*>(record) + 3 * sizeof(ULONG), sizeof(word));
  m_Identification = word == kIdentificationValue ? kIdentifiedMarker : 0;
  return S_OK;
}

HRESULT CSoundEngine::GetVersionInfo(VOID* out, ULONG bytes) {
  if (out == nullptr || bytes < kVersionInfoBytes) return E_INVALIDARG;
  UCHAR* p = static_cast<UCHAR*>(out);
  if (m_Identification != kIdentifiedMarker) {
    // An unidentified client also gets S_OK, so success alone does not show that the version
    // record was filled in.
    std::memset(p, 0x42, kVersionInfoBytes);
    return S_OK;
  }
  std::memset(p, 0, kVersionInfoBytes);
  const ULONG words[5] = {1, 10, 2216, 0, 0};
  std::memcpy(p, words, sizeof(words));
  static const char kText[] = "4.12.01.2216";
  // The copy includes the terminator: 13 bytes, at offsets 52 to 64 of the 84-byte record. The
  // five words above take bytes 0 to 19.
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

// The list itself keeps the walk's position, since NextVoice is given none. Starting a second walk
// inside a loop over NextVoice would therefore move the outer loop too.
CVoiceListEntry* CSoundEngine::FirstVoice() { return static_cast<CVoiceListEntry*>(m_VoiceList.First()); }

CVoiceListEntry* CSoundEngine::NextVoice() { return static_cast<CVoiceListEntry*>(m_VoiceList.Next()); }

BOOLEAN CSoundEngine::AddListenerInstance(ULONG instanceId) {
  CDs3dListener* listener = new CDs3dListener(this, instanceId);
  if (listener == nullptr) return FALSE;
  // Identifiers are not checked for duplicates. As new entries go to the head and the search
  // starts there, a second listener with the same identifier hides the first until it is removed.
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
  // Unlinked before it is deleted, because the list's links run through the listener object
  // itself.
  m_ListenerList.Remove(listener);
  delete listener;
  return TRUE;
}

VOID CSoundEngine::FreeListenerInstances() {
  // Reads the head afresh each round; the next pointer of a deleted listener must not be followed.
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
  // A level asks for at least that model: with model code 2 stored, levels 0 to 2 get the listener
  // and level 3 gets null.
  if (m_pEnvironmentListener == nullptr || m_EnvironmentModel < level) return nullptr;
  return m_pEnvironmentListener;
}

VOID CSoundEngine::SetEnvironmentListener(CEax2Listener* listener, ULONG modelCode) {
  m_pEnvironmentListener = listener;
  // Detaching with null also resets the model code, so no code outlasts the listener it described.
  m_EnvironmentModel = listener != nullptr ? modelCode : 0;
}
