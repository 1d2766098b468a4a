/*
 * Renders the output bus as two channels in which five virtual speakers and an LFE surround the
 * listener. Process cuts a call into blocks. For each one ProcessBlock converts the planes to 16
 * bits, upmixes, masks, adds the room field and the reverb into the speaker buffers, and lets
 * Render filter those into two ear buffers that go back to planes 0 and 1. Filter designs and
 * reverb parameters wait behind flags until a block needs them. Init must come first, as Process
 * does nothing without it.
 */
#include "roomvirtualizer.h"

#include <cmath>
#include <cstring>

#include "alignednew.h"
#include "engineparams.h"

namespace {

constexpr ULONG kRoomTag = MakeTag("HPTV");
constexpr LONG kRoomRate = 48000;
constexpr float kSideSameSide = 0.8f, kSideOtherSide = 0.4f;
constexpr float kRoomOutputGain = 1.4f;
constexpr float kCrosstalkFeed = 1917.0f / 32768.0f;
constexpr float kCrosstalkPole = 2491.0f / 32768.0f;
// Added to the first sample of each block. On silence it is the only new input the recursion gets;
// on ordinary samples float rounding swallows it.
constexpr float kCrosstalkGuard = 1e-8f;
constexpr LONG kRoomDefaultMask = 63;
constexpr LONG kUpmixLengthMs = 192;
constexpr SHORT kRoomUnity = 0x7FFF;
// The peaking filter on the ears: its gain is the room level times this.
constexpr float kPeakDbPerLevel = 0.04f;

// Saturates, then truncates towards zero: 40000 gives 32767 and -1.9 gives -1. A NaN fails both
// range tests and has to be caught before the cast, which is undefined for it.
SHORT RoomToInt16(float v) {
  if (v >= 32767.0f) return 32767;
  if (v <= -32768.0f) return -32768;
  if (!(v == v)) return 0;  // NaN
  return static_cast<SHORT>(v);
}

SHORT* AllocateRoomSamples(ULONG count) {
  auto* p = static_cast<SHORT*>(AlignedNewTagged(count * sizeof(SHORT), kRoomTag));
  if (p != nullptr) std::memset(p, 0, count * sizeof(SHORT));
  return p;
}

}  // namespace

CRoomVirtualizer::CRoomVirtualizer(ULONG busChannels, CEngineParams* params, PUNKNOWN outer)
    : CUnknownBase(outer),
      m_pParams(params),
      m_BusChannels(busChannels),
      m_bInitialised(FALSE),
      m_Mode(0),
      m_BlockFrames(0),
      m_Gain{},
      m_pSpeaker{},
      m_pLfe(nullptr),
      m_pEarA(nullptr),
      m_pEarB(nullptr),
      m_PanX(0.0f),
      m_PanY(0.0f),
      m_CentreLevel(1.0f),
      m_LfeLevel(1.0f),
      m_MasterLevel(1.0f),
      m_RoomSwitch(1),
      m_RoomLevel(50),
      m_ReverbSwitch(1),
      m_Listener(room_virtualizer::kPresetTable[0].Listener),  // placeholders until the first preset load
      m_Environment(-1),
      m_ToneSwitch(0),
      m_ToneFrequency1(53),
      m_ToneGain1(1334),
      m_ToneFrequency2(10000),
      m_ToneGain2(1319),
      m_MaskDefault(kRoomDefaultMask),
      m_MaskOverride(0),
      m_Mask(kRoomDefaultMask),
      m_pResponses(nullptr),
      m_pFeedA(nullptr),
      m_pFeedB(nullptr),
      m_bHighPassRedesign(FALSE),
      m_bPeakRedesign(FALSE),
      m_bReverbChanged(FALSE),
      m_pReverb(nullptr),
      m_Fill(room_virtualizer::kReverbLatency),
      m_Pending(0),
      m_ReverbIn{},
      m_ReverbOut{},
      m_bToneChanged(FALSE),
      m_CrosstalkState{},
      m_CrosstalkRing{},
      m_CrosstalkIndex(0) {}

CRoomVirtualizer::~CRoomVirtualizer() {
  if (m_bInitialised) Destroy();
}

HRESULT CRoomVirtualizer::NonDelegatingQueryInterface(REFIID, PVOID* object) {
  if (object == nullptr) return E_INVALIDARG;
  *object = nullptr;
  return E_NOINTERFACE;
}

// Panning lowers the side moved away from and leaves the other alone: m_PanX = 0.25 with the other
// values at their defaults gives m_Gain[0] = 24575 and m_Gain[2] = 32767. Pans must stay within -1
// to 1 and levels within 0 to 1, since the cast to SHORT does not saturate.
VOID CRoomVirtualizer::ComputePanGains() {
  const float left = m_PanX >= 0.0f ? 1.0f - m_PanX : 1.0f;
  const float right = m_PanX < 0.0f ? m_PanX + 1.0f : 1.0f;
  const float front = m_PanY < 0.0f ? m_PanY + 1.0f : 1.0f;
  const float back = m_PanY >= 0.0f ? 1.0f - m_PanY : 1.0f;
  const float m = m_MasterLevel * 32767.0f;
  m_Gain[0] = static_cast<SHORT>(front * left * m);
  m_Gain[1] = static_cast<SHORT>(m_CentreLevel * m);
  m_Gain[2] = static_cast<SHORT>(front * right * m);
  m_Gain[3] = static_cast<SHORT>(back * left * m);
  m_Gain[4] = static_cast<SHORT>(back * right * m);
  m_Gain[5] = static_cast<SHORT>(m_LfeLevel * m);
}

HRESULT CRoomVirtualizer::Init(ULONG mode, ULONG blockFrames) {
  for (CToneFilter& t : m_Tone) {
    t.SetFrequency1(m_ToneFrequency1);
    t.SetGain1(m_ToneGain1 / 256.0f);
    t.SetFrequency2(m_ToneFrequency2);
    t.SetGain2(m_ToneGain2 / 256.0f);
  }
  ComputePanGains();
  if (m_bInitialised || mode > 1 || blockFrames == 0) return E_FAIL;
  m_Mode = mode;
  m_BlockFrames = blockFrames;
  // Set before the allocations because Destroy returns at once without it, and a failure halfway
  // could then not free what was already taken.
  m_bInitialised = TRUE;
  BOOLEAN ok = TRUE;
  for (SHORT*& s : m_pSpeaker) {
    // Each buffer holds kHistory old samples followed by the block, and Current points at the
    // block. The zero fill makes the first block's history silence.
    s = AllocateRoomSamples(room_virtualizer::kHistory + blockFrames);
    ok = ok && s != nullptr;
  }
  m_pLfe = AllocateRoomSamples(blockFrames);
  m_pEarA = AllocateRoomSamples(blockFrames);
  m_pEarB = AllocateRoomSamples(blockFrames);
  m_pResponses = static_cast<room_virtualizer::ResponseSet*>(AlignedNewTagged(sizeof(room_virtualizer::ResponseSet) * room_virtualizer::kModes, kRoomTag));
  if (m_pResponses != nullptr) room_virtualizer::DesignResponses(m_pResponses);
  // The && chain stops at the first failure, so the upmixer is initialised only when the
  // allocations before it succeeded.
  ok = ok && m_pLfe && m_pEarA && m_pEarB && m_pResponses && m_Upmixer.Init(kUpmixLengthMs) == 0;
  m_pFeedA = AllocateRoomSamples(blockFrames);
  m_pFeedB = AllocateRoomSamples(blockFrames);
  ok = ok && m_pFeedA && m_pFeedB;
  m_bHighPassRedesign = m_bPeakRedesign = TRUE;
  ok = ok && m_Diffuser[0].Init(m_RoomLevel, 0) == 0 && m_Diffuser[1].Init(m_RoomLevel, 1) == 0;
  if (!ok) {
    Destroy();
    return E_FAIL;
  }
  // One sample short of a full block, so the very first input sample triggers a core run and the
  // delay is 127 from the start. Between calls of FeedReverb, m_Fill + m_Pending stays 127.
  m_Fill = room_virtualizer::kReverbLatency;
  m_Pending = 0;
  std::memset(m_ReverbIn, 0, sizeof(m_ReverbIn));
  std::memset(m_ReverbOut, 0, sizeof(m_ReverbOut));
  // Without the core the virtualiser runs dry; a core that cannot set up
  // its rings fails the whole.
  if (PVOID core = AlignedNewTagged(sizeof(CI3dl2ReverbCore), kRoomTag)) {
    m_pReverb = new (core) CI3dl2ReverbCore();
    // Frees nothing itself: m_bInitialised stays set, so Destroy, called by hand or from the
    // destructor, releases everything.
    if (m_pReverb->Init(kRoomRate, 0, 0, room_virtualizer::kReverbBlock) != 0) return E_OUTOFMEMORY;
  }
  m_bReverbChanged = m_bToneChanged = TRUE;
  // A zero override means none. An override reaches m_Mask only here, so SetChannelMaskOverride
  // has to be called before Init to take effect.
  m_Mask = m_MaskOverride != 0 ? m_MaskOverride : m_MaskDefault;
  m_CrosstalkState[0] = m_CrosstalkState[1] = 0.0f;
  std::memset(m_CrosstalkRing, 0, sizeof(m_CrosstalkRing));
  m_CrosstalkIndex = 0;
  return S_OK;
}

VOID CRoomVirtualizer::ReleaseBuffers() {
  for (SHORT*& s : m_pSpeaker) {
    AlignedDelete(s);
    s = nullptr;
  }
  for (SHORT** p : {&m_pLfe, &m_pEarA, &m_pEarB, &m_pFeedA, &m_pFeedB}) {
    AlignedDelete(*p);
    *p = nullptr;
  }
  AlignedDelete(m_pResponses);
  m_pResponses = nullptr;
}

HRESULT CRoomVirtualizer::Destroy() {
  if (!m_bInitialised) return E_FAIL;
  m_bInitialised = FALSE;
  ReleaseBuffers();
  m_Upmixer.Free();
  m_Diffuser[0].Free();
  m_Diffuser[1].Free();
  if (m_pReverb != nullptr) {
    m_pReverb->Free();
    // The core was built by placement new in tagged memory, so its destructor is called by hand
    // and AlignedDelete takes the memory back.
    m_pReverb->~CI3dl2ReverbCore();
    AlignedDelete(m_pReverb);
    m_pReverb = nullptr;
  }
  return S_OK;
}

VOID CRoomVirtualizer::SetDiffusionLevel(float level) {
  const float clamped = level > 100.0f ? 100.0f : (level >= 0.0f ? level : 0.0f);  // NaN gives 0
  // The fraction is dropped, so 11.7 becomes 11. The same whole level drives both diffusers and
  // the peak gain on the ears, where 50 gives 2 dB and 100 gives 4 dB.
  m_RoomLevel = static_cast<LONG>(clamped);
  m_Diffuser[0].SetLevel(m_RoomLevel);
  m_Diffuser[1].SetLevel(m_RoomLevel);
  m_bPeakRedesign = TRUE;
}

VOID CRoomVirtualizer::LoadPreset() {
  // The index arrives unchecked from the engine's control; only the three
  // rows exist.
  LONG index = m_pParams->roomPreset;
  if (index < 0) index = 0;
  if (index >= static_cast<LONG>(room_virtualizer::kPresets)) index = room_virtualizer::kPresets - 1;
  const room_virtualizer::Preset& row = room_virtualizer::kPresetTable[index];
  m_RoomSwitch = row.RoomSwitch;
  SetDiffusionLevel(row.RoomLevel);
  m_Listener = row.Listener;
  m_Environment = m_pParams->roomEnvironment < 0 ? -1 : m_pParams->roomEnvironment;
  m_bReverbChanged = TRUE;
  m_pParams->roomChanged = 0;
}

// A call of 1000 frames with blocks of 480 runs as 480, 480 and 40. The array must have eight
// entries; planes 6 and 7 may be null, but 0 to 5 are used without a test.
ULONG CRoomVirtualizer::Process(float* const* planes, ULONG frames) {
  if (!m_bInitialised || planes == nullptr) return 0;
  for (ULONG done = 0; done < frames;) {
    const ULONG n = frames - done < m_BlockFrames ? frames - done : m_BlockFrames;
    float* piece[8];
    for (ULONG c = 0; c < 8; ++c) piece[c] = planes[c] != nullptr ? planes[c] + done : nullptr;
    ProcessBlock(piece, n);
    done += n;
  }
  return 0;
}

VOID CRoomVirtualizer::ProcessBlock(float* const* planes, ULONG n) {
  if (m_pParams != nullptr && m_pParams->roomChanged != 0) LoadPreset();
  // The side pair onto the backs, for a 7.1 bus.
  if (m_BusChannels > 6 && planes[6] && planes[7]) {
    // With 1000 on the left side and 0 on the right, back left gains 800 and back right 400. The
    // sum stays in float and is clamped by the conversion below.
    for (ULONG j = 0; j < n; ++j) {
      const float sl = planes[6][j], sr = planes[7][j];
      planes[2][j] += kSideSameSide * sl + kSideOtherSide * sr;
      planes[3][j] += kSideSameSide * sr + kSideOtherSide * sl;
    }
  }
  static const ULONG kPlaneOf[room_virtualizer::kSpeakers] = {0, 4, 1, 2, 3};
  for (ULONG s = 0; s < room_virtualizer::kSpeakers; ++s) {
    const float* in = planes[kPlaneOf[s]];
    SHORT* out = Current(s);
    for (ULONG j = 0; j < n; ++j) out[j] = RoomToInt16(in[j]);
  }
  for (ULONG j = 0; j < n; ++j) m_pLfe[j] = RoomToInt16(planes[5][j]);
  m_Upmixer.Process(Current(kFrontLeft), Current(kCentre), Current(kFrontRight), Current(kBackLeft),
                    Current(kBackRight), TRUE, n);
  // An override such as 64 has none of the six channel bits and gives silence. Render and
  // FeedReverb are skipped then, so neither the history nor the reverb advances.
  if ((m_Mask & 63) == 0) {
    std::memset(m_pEarA, 0, n * sizeof(SHORT));
    std::memset(m_pEarB, 0, n * sizeof(SHORT));
  } else {
    // The table is in speaker order, so the centre's bit 4 stands before front right's 2. The mask
    // acts after the upmix, which is still handed the muted channels.
    static const LONG kSpeakerBit[room_virtualizer::kSpeakers] = {1, 4, 2, 16, 32};
    for (ULONG s = 0; s < room_virtualizer::kSpeakers; ++s) {
      if (!(m_Mask & kSpeakerBit[s])) std::memset(Current(s), 0, n * sizeof(SHORT));
    }
    if (!(m_Mask & 8)) std::memset(m_pLfe, 0, n * sizeof(SHORT));
    const BOOLEAN roomStage = m_RoomSwitch != 0 && m_Mode == 0;
    if (roomStage) {
      // The first call for each feed passes FALSE and the others TRUE: nothing else clears the
      // feeds, so the first must replace the previous block's contents.
      GainAddInt16(m_pFeedA, Current(kFrontLeft), FALSE, m_Gain[0], n);
      GainAddInt16(m_pFeedA, Current(kCentre), TRUE, m_Gain[1], n);
      GainAddInt16(m_pFeedA, Current(kFrontRight), TRUE, m_Gain[2], n);
      GainAddInt16(m_pFeedB, Current(kBackLeft), FALSE, m_Gain[3], n);
      GainAddInt16(m_pFeedB, Current(kBackRight), TRUE, m_Gain[4], n);
      if (m_bHighPassRedesign) {
        m_HighPassA.DesignHighPass(kRoomRate, 500, 550);
        m_HighPassB.DesignHighPass(kRoomRate, 500, 550);
        m_bHighPassRedesign = FALSE;
      }
      m_HighPassA.Process(m_pFeedA, m_pFeedA, n);
      m_HighPassB.Process(m_pFeedB, m_pFeedB, n);
      // The diffusers are given the speaker buffers themselves, so whatever they put there also
      // passes through the reverb and the binaural responses that follow.
      m_Diffuser[0].Process(m_pFeedA, Current(kFrontLeft), Current(kFrontRight), n);
      m_Diffuser[1].Process(m_pFeedB, Current(kBackLeft), Current(kBackRight), n);
    }
    // Has to come before Render, since the reverb's output goes into the speaker buffers that
    // Render filters and then saves as history.
    if (m_ReverbSwitch != 0) FeedReverb(n);
    Render(n);
    if (roomStage) {
      if (m_bPeakRedesign) {
        m_PeakA.DesignPeak(kRoomRate, 250.0f, 240.0f, static_cast<float>(m_RoomLevel) * kPeakDbPerLevel);
        m_PeakB.DesignPeak(kRoomRate, 250.0f, 240.0f, static_cast<float>(m_RoomLevel) * kPeakDbPerLevel);
        m_bPeakRedesign = FALSE;
      }
      m_PeakA.Process(m_pEarA, m_pEarA, n);
      m_PeakB.Process(m_pEarB, m_pEarB, n);
    }
    if (m_ToneSwitch != 0) {
      if (m_bToneChanged) {
        for (CToneFilter& t : m_Tone) {
          t.SetFrequency1(m_ToneFrequency1);
          t.SetGain1(m_ToneGain1 / 256.0f);
          t.SetFrequency2(m_ToneFrequency2);
          t.SetGain2(m_ToneGain2 / 256.0f);
        }
        m_bToneChanged = FALSE;
      }
      m_Tone[0].ProcessInt16(m_pEarA, n);
      m_Tone[1].ProcessInt16(m_pEarB, n);
    }
  }
  for (ULONG j = 0; j < n; ++j) {
    // The gain can leave the 16-bit range, which the float plane holds: 32767 becomes about 45874.
    // Planes 2 to 7 are not cleared here.
    planes[0][j] = static_cast<float>(m_pEarA[j]) * kRoomOutputGain;
    planes[1][j] = static_cast<float>(m_pEarB[j]) * kRoomOutputGain;
  }
  if (m_Mode == 1) ApplyCrosstalkFilter(planes[0], planes[1], n);
}

// Every virtual speaker to both ears: the near ear directly, the far ear
// after the interaural delay, reaching back into the speaker's history.
VOID CRoomVirtualizer::Render(ULONG n) {
  const room_virtualizer::ResponseSet& r = m_pResponses[m_Mode];
  // Roles 2 and 4 are the far ears, 12 or 11 samples late for the front by mode and 17 for the
  // back. The head is taken as symmetrical, so a left speaker and its right twin share responses
  // with the ears swapped.
  const SHORT dFront = r.Delay[2], dBack = r.Delay[4];
  ApplyBinauralFir(m_pEarA, Current(kFrontLeft), FALSE, r.Taps[3], m_Gain[0], n);
  ApplyBinauralFir(m_pEarB, Current(kFrontLeft) - dFront, FALSE, r.Taps[2], m_Gain[0], n);
  ApplyBinauralFir(m_pEarA, Current(kCentre), TRUE, r.Taps[0], m_Gain[1], n);
  ApplyBinauralFir(m_pEarB, Current(kCentre), TRUE, r.Taps[1], m_Gain[1], n);
  ApplyBinauralFir(m_pEarA, Current(kFrontRight) - dFront, TRUE, r.Taps[2], m_Gain[2], n);
  ApplyBinauralFir(m_pEarB, Current(kFrontRight), TRUE, r.Taps[3], m_Gain[2], n);
  ApplyBinauralFir(m_pEarA, Current(kBackLeft), TRUE, r.Taps[5], m_Gain[3], n);
  ApplyBinauralFir(m_pEarB, Current(kBackLeft) - dBack, TRUE, r.Taps[4], m_Gain[3], n);
  ApplyBinauralFir(m_pEarA, Current(kBackRight) - dBack, TRUE, r.Taps[4], m_Gain[4], n);
  ApplyBinauralFir(m_pEarB, Current(kBackRight), TRUE, r.Taps[5], m_Gain[4], n);
  // The newest samples become the next block's history.
  for (SHORT* s : m_pSpeaker) std::memmove(s, s + n, room_virtualizer::kHistory * sizeof(SHORT));
  GainAddInt16(m_pEarA, m_pLfe, TRUE, m_Gain[5], n);
  GainAddInt16(m_pEarB, m_pLfe, TRUE, m_Gain[5], n);
}

// The centre speaker gets no reverb. When nothing is pending, `from` is 128, one past the end, but
// count is then 0.
VOID CRoomVirtualizer::AddReverbOutputs(ULONG at, ULONG from, ULONG count) {
  static const ULONG kOutputSpeaker[4] = {kFrontLeft, kFrontRight, kBackLeft, kBackRight};
  for (ULONG o = 0; o < 4; ++o) GainAddInt16(Current(kOutputSpeaker[o]) + at, m_ReverbOut[o] + from, TRUE, kRoomUnity, count);
}

// The core runs on whole blocks of 128; each output lands 127 samples after
// the input that filled its place in the block.
VOID CRoomVirtualizer::FeedReverb(ULONG n) {
  if (m_bReverbChanged && m_pReverb != nullptr) {
    m_pReverb->SetParameters(&m_Listener);
    // The core clamps the index to its last environment.
    if (m_Environment >= 0) m_pReverb->SetEnvironment(static_cast<ULONG>(m_Environment));
    m_bReverbChanged = FALSE;
  }
  // Each core input takes a quarter of the centre and half of each speaker on its own side. At
  // full gains that can reach 1.25 times 16-bit full scale, which the LONG inputs hold.
  const SHORT gC = static_cast<SHORT>(m_Gain[1] >> 2);
  const SHORT gL = static_cast<SHORT>(m_Gain[0] >> 1), gR = static_cast<SHORT>(m_Gain[2] >> 1);
  const SHORT gBL = static_cast<SHORT>(m_Gain[3] >> 1), gBR = static_cast<SHORT>(m_Gain[4] >> 1);
  for (ULONG at = 0; at < n;) {
    // Runs to the end of the input or of the core's block, whichever is nearer. A first call with
    // 480 samples goes as 1, 128, 128, 128 and 95, leaving m_Fill at 95 and m_Pending at 32.
    const ULONG m = n - at < room_virtualizer::kReverbBlock - m_Fill ? n - at : room_virtualizer::kReverbBlock - m_Fill;
    LONG* a = m_ReverbIn[0] + m_Fill;
    LONG* b = m_ReverbIn[1] + m_Fill;
    // The speaker samples are read before AddReverbOutputs adds to the same positions, so the
    // reverb's output does not return to its own input.
    GainToInt32(a, Current(kCentre) + at, FALSE, gC, m);
    GainToInt32(a, Current(kFrontLeft) + at, TRUE, gL, m);
    GainToInt32(a, Current(kBackLeft) + at, TRUE, gBL, m);
    GainToInt32(b, Current(kCentre) + at, FALSE, gC, m);
    GainToInt32(b, Current(kFrontRight) + at, TRUE, gR, m);
    GainToInt32(b, Current(kBackRight) + at, TRUE, gBR, m);
    if (m_Fill + static_cast<LONG>(m) == static_cast<LONG>(room_virtualizer::kReverbBlock)) {
      // The last G outputs of the previous run, then the new run's first.
      AddReverbOutputs(at, room_virtualizer::kReverbBlock - m_Pending, m - 1);
      if (m_pReverb != nullptr) {
        SHORT* out[4] = {m_ReverbOut[0], m_ReverbOut[1], m_ReverbOut[2], m_ReverbOut[3]};
        m_pReverb->Process(m_ReverbIn[0], m_ReverbIn[1], TRUE, out, 0, room_virtualizer::kReverbBlock);
      }
      // The sample that completed the block takes output 0 of the new run, which leaves 127
      // pending.
      AddReverbOutputs(at + m - 1, 0, 1);
      m_Fill = 0;
      m_Pending = room_virtualizer::kReverbLatency;
    } else {
      AddReverbOutputs(at, room_virtualizer::kReverbBlock - m_Pending, m);
      m_Fill += static_cast<LONG>(m);
      m_Pending -= static_cast<LONG>(m);
    }
    at += m;
  }
}

VOID CRoomVirtualizer::ApplyCrosstalkFilter(float* left, float* right, ULONG n) {
  if (n == 0) return;
  left[0] += kCrosstalkGuard;
  right[0] += kCrosstalkGuard;
  float& sA = m_CrosstalkState[0];
  float& sB = m_CrosstalkState[1];
  ULONG k = m_CrosstalkIndex;
  for (ULONG j = 0; j < n; ++j) {
    // A one-pole low-pass of the left output from 11 samples ago, negated and later added to the
    // right; sB does the reverse. For a steady signal its gain is 1917 / 2491, about 0.77, so a
    // constant 1000 settles at about -770. The ring stores corrected samples, so the path is
    // recursive, and slot k must be read before it is overwritten.
    sA += -kCrosstalkFeed * m_CrosstalkRing[0][k] - kCrosstalkPole * sA;
    sB += -kCrosstalkFeed * m_CrosstalkRing[1][k] - kCrosstalkPole * sB;
    left[j] += sB;
    m_CrosstalkRing[0][k] = left[j];
    right[j] += sA;
    m_CrosstalkRing[1][k] = right[j];
    k = (k + 1) % room_virtualizer::kCrosstalkDelay;
  }
  m_CrosstalkIndex = k;
}

// --- The chain's module ---------------------------------------------------------------

namespace {

// The virtualiser as it was, with the chain's face after it: the processor
// deletes it in place of the last Release.
class CRoomVirtualizerModule final : public CRoomVirtualizer, public IOutputModule {
 public:
  CRoomVirtualizerModule(ULONG busChannels, CEngineParams* params) : CRoomVirtualizer(busChannels, params) {}
  // The base returns 0 in every case, so the frame count for the chain is supplied here.
  ULONG Process(float* const* planes, float* const*, ULONG frames) override {
    CRoomVirtualizer::Process(planes, frames);
    return frames;
  }
};

}  // namespace

IOutputModule* CreateRoomVirtualizerModule(const OutputModuleSetup& setup) {
  CRoomVirtualizerModule* v = new CRoomVirtualizerModule(setup.channels, setup.params);
  if (v == nullptr) return nullptr;
  v->AddRef();
  if (v->Init(setup.mode, setup.blockLength) != S_OK) {
    v->Release();
    return nullptr;
  }
  return v;
}
