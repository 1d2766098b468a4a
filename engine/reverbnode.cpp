/*
 * Turns pulls of varying length into fixed DSP blocks by way of two queues. ReadFloat4 does the
 * work: it appends the send's frames to the input planes, runs the DSP once a full block has
 * gathered, and takes the result from the front of the output planes. The other read widths go
 * through it, so they share its fill counts, gains and tail flag. Init must succeed before a pull
 * yields sound, and NewEngineReverb builds the DSP and node together and undoes both on failure.
 */
#include "reverbnode.h"

#include <cmath>
#include <cstring>

#include "engineparams.h"
#include "reverbdspfloat.h"
#include "reverbdspmmx.h"
#include "enginecontext.h"

namespace {

// The DSP's block: 128 frames at 44.1 kHz.
ULONG ReverbNodeBlock(ULONG rate) { return rate * 128 / 44100; }

// Each buffer holds what waits for a block plus one pull of at most a block.
ULONG ReverbNodeBufferFrames(ULONG block) { return 2 * block; }

// The level is in 65536ths of a decibel: -393216 is -6 dB, which gives 10^(-0.3), about 0.501.
float ReverbLevelGain(LONG level16) {
  return static_cast<float>(std::pow(10.0, static_cast<double>(level16) / (20.0 * 65536.0)));
}

}  // namespace

CReverbNode::CReverbNode()
    : CUnknownBase(nullptr),
      m_pSendBus(nullptr),
      m_pPartner(nullptr),
      m_Block(0),
      m_FrontGain(1.0f),
      m_RearGain(1.0f),
      m_pBuffers(nullptr),
      m_pIn{},
      m_pOut{},
      m_InputFill(0),
      m_OutputFill(0),
      m_bRunning(FALSE),
      m_bTailActive(FALSE),
      m_bSendHeard(FALSE),
      m_bStandalone(FALSE),
      m_pDsp(nullptr),
      m_pEngine(nullptr),
      m_pParams(nullptr) {}

// Only the partner's reference and the one buffer allocation belong to the node; m_pIn and m_pOut
// point into that allocation.
CReverbNode::~CReverbNode() {
  if (m_pPartner != nullptr) m_pPartner->Release();
  m_pPartner = nullptr;
  m_pDsp = nullptr;
  AlignedDelete(m_pBuffers);
  m_pBuffers = nullptr;
}

HRESULT CReverbNode::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  using Row = InterfaceRow<CReverbNode>;
  // IUnknown is answered with the CUnknownBase face, so that one object shows one identity
  // although several bases derive from it.
  static constexpr Row kServed[] = {{IID_INodeControl, Row::FaceOf<INodeControl>},
                                    {IID_IUnknown, Row::FaceOf<CUnknownBase>}};
  return AnswerFromTable(this, iid, object, kServed, kEngineQueryCodes);
}

HRESULT CReverbNode::Init(CEngineContext* engine, CReverbDsp* dsp, IAudioNode* sendBus, ULONG rate,
                          BOOLEAN standalone) {
  // Only a standalone node may come without an engine; it then has no parameters either.
  if (dsp == nullptr || sendBus == nullptr || (engine == nullptr && !standalone)) return E_INVALIDARG;
  m_pEngine = engine;
  m_pParams = engine != nullptr ? engine->GetParams() : nullptr;
  m_pDsp = dsp;
  m_bStandalone = standalone;
  // Makes the first engine pull load both gains instead of staying at 1.0.
  if (m_pParams != nullptr) m_pParams->reverbChanged = 1;
  m_FrontGain = m_RearGain = 1.0f;
  m_Block = ReverbNodeBlock(rate);
  // The block rounds down, so a rate below 345 gives none: 344 * 128 / 44100 is 0.
  if (m_Block == 0) return E_INVALIDARG;
  if (!standalone) {
    HRESULT hr = engine->AttachToMainBus(static_cast<IAudioNode*>(this), rate);
    if (FAILED(hr)) return hr;
  }
  const SIZE_T frames = ReverbNodeBufferFrames(m_Block);
  // Six planes of two blocks each, two in and four out. LONG and float are both 32 bits wide, so
  // either sample form fits the same words.
  m_pBuffers = static_cast<LONG*>(AlignedNew(6 * frames * sizeof(LONG)));
  if (m_pBuffers == nullptr) return E_OUTOFMEMORY;
  std::memset(m_pBuffers, 0, 6 * frames * sizeof(LONG));
  for (ULONG i = 0; i < 2; ++i) m_pIn[i] = m_pBuffers + i * frames;
  for (ULONG i = 0; i < 4; ++i) m_pOut[i] = m_pBuffers + (2 + i) * frames;
  // Half a block of latency lets pulls of half blocks come out even.
  m_OutputFill = m_Block / 2;
  // With a block of 128 and pulls of 64, the first pull empties the 64 silent frames; the second
  // completes a block, takes 64 and leaves 64 for the next.
  m_InputFill = 0;
  if (dsp->Init(rate, 1, m_Block) != 0) return E_FAIL;
  // Set only after the buffers and DSP are ready: ReadFloat4 returns at once while this is null,
  // so a pull made after the attach but before this point touches neither.
  m_pSendBus = sendBus;
  return NT_SUCCESS(sendBus->Connect(static_cast<INodeControl*>(this))) ? S_OK : E_FAIL;
}

HRESULT CReverbNode::Run() {
  m_bRunning = TRUE;
  // A standalone node changes only its own flag; otherwise the partner's result becomes this
  // call's.
  if (!m_bStandalone && m_pPartner != nullptr) return m_pPartner->Run();
  return S_OK;
}

HRESULT CReverbNode::Stop() {
  m_bRunning = FALSE;
  if (!m_bStandalone && m_pPartner != nullptr) return m_pPartner->Stop();
  return S_OK;
}

NTSTATUS CReverbNode::Connect(INodeControl* partner) {
  // Taking the new reference first keeps the object alive when the same partner is connected
  // again. Null just disconnects.
  if (partner != nullptr) partner->AddRef();
  if (m_pPartner != nullptr) m_pPartner->Release();
  m_pPartner = partner;
  return STATUS_SUCCESS;
}

NTSTATUS CReverbNode::ReadFloat4(float* fl, float* fr, ULONG* frontFlag, float* rl, float* rr, ULONG* rearFlag,
                                 ULONG frames, ULONG skip) {
  if (skip != 0 || m_pSendBus == nullptr || m_pDsp == nullptr) return 0;
  const ULONG n = frames < m_Block ? frames : m_Block;
  const bool integers = m_pDsp->TakesIntegers() != FALSE;
  // Whether to add is decided below from the front flag alone, for all four planes, so rear planes
  // without content must start at zero.
  if (!m_bStandalone && *frontFlag != 0 && *rearFlag == 0) {
    std::memset(rl, 0, n * sizeof(float));
    std::memset(rr, 0, n * sizeof(float));
  }

  float* inL = reinterpret_cast<float*>(m_pIn[0] + m_InputFill);
  float* inR = reinterpret_cast<float*>(m_pIn[1] + m_InputFill);
  ULONG sendFlag = 0;
  m_pSendBus->ReadFloat2(inL, inR, &sendFlag, n, 0);
  // Kept until the next block runs, since a block may be gathered from several pulls of which only
  // one carried sound.
  if (sendFlag != 0) m_bSendHeard = TRUE;
  if (sendFlag == 0) {
    std::memset(inL, 0, n * sizeof(float));
    std::memset(inR, 0, n * sizeof(float));
  } else if (integers && !m_bStandalone) {
    // Converted in place, each word read as a float before it is overwritten as an integer;
    // fractions are cut toward zero, -3.7 becoming -3.
    for (ULONG k = 0; k < n; ++k) {
      m_pIn[0][m_InputFill + k] = static_cast<LONG>(inL[k]);
      m_pIn[1][m_InputFill + k] = static_cast<LONG>(inR[k]);
    }
  }
  m_InputFill += n;
  // One run a pull is enough: less than a block was waiting and at most a block was added, so less
  // than a block remains. The output also holds less than a block here, so another block fits its
  // two-block planes.
  if (m_InputFill >= m_Block) {
    VOID* const out[4] = {m_pOut[0] + m_OutputFill, m_pOut[1] + m_OutputFill, m_pOut[2] + m_OutputFill,
                          m_pOut[3] + m_OutputFill};
    // The engine's node runs for the graph's life; its DSP hears it running
    // while some 3D voice sends, so that when the last one stops the room
    // rings out for the tail's length and then goes silent, as after a Stop.
    const BOOLEAN running = m_bRunning && (m_bStandalone || m_bSendHeard);
    m_bSendHeard = FALSE;
    // The result is kept in a member because pulls that complete no block still need it for their
    // flags.
    m_bTailActive = m_pDsp->RunBlock(m_pIn[0], m_pIn[1], running, out, 0);
    const ULONG rest = m_InputFill - m_Block;
    for (ULONG i = 0; i < 2; ++i) std::memmove(m_pIn[i], m_pIn[i] + m_Block, rest * sizeof(LONG));
    m_InputFill = rest;
    m_OutputFill += m_Block;
  }

  // What the caller takes now; a pull pattern that runs ahead of the blocks
  // gets silence for the rest instead of stale samples.
  const ULONG ready = m_OutputFill < n ? m_OutputFill : n;
  float* dest[4] = {fl, fr, rl, rr};
  if (m_bStandalone) {
    for (ULONG c = 0; c < 4; ++c) {
      LONG* d = reinterpret_cast<LONG*>(dest[c]);
      for (ULONG k = 0; k < ready; ++k) {
        d[k] = integers ? m_pOut[c][k] : static_cast<LONG>(reinterpret_cast<const float*>(m_pOut[c])[k]);
      }
      for (ULONG k = ready; k < n; ++k) d[k] = 0;
    }
  } else {
    // The gains are recomputed only on a change, which spares two pow calls a pull.
    if (m_pParams != nullptr && m_pParams->reverbChanged != 0) {
      m_FrontGain = ReverbLevelGain(m_pParams->reverbLevel);
      m_RearGain = ReverbLevelGain(m_pParams->reverbLevel2);
      m_pParams->reverbChanged = 0;
    }
    const bool add = *frontFlag != 0;
    for (ULONG c = 0; c < 4; ++c) {
      const float gain = c < 2 ? m_FrontGain : m_RearGain;
      float* d = dest[c];
      // Runs to n, not ready: past the ready frames a replaced plane gets zeros, and an added one
      // keeps its mix.
      for (ULONG k = 0; k < n; ++k) {
        float v = 0.0f;
        if (k < ready) {
          v = integers ? static_cast<float>(m_pOut[c][k]) : reinterpret_cast<const float*>(m_pOut[c])[k];
          if (gain != 1.0f) v *= gain;
        }
        d[k] = add ? d[k] + v : v;
      }
    }
  }
  // The ranges can overlap, so memmove is needed: with 192 held and 64 taken, 128 words move down
  // by 64.
  for (ULONG c = 0; c < 4; ++c) std::memmove(m_pOut[c], m_pOut[c] + ready, (m_OutputFill - ready) * sizeof(LONG));
  m_OutputFill -= ready;
  // The flags are only raised here; without a tail they keep the caller's values.
  if (m_bTailActive) *frontFlag = *rearFlag = 1;
  return 0;
}

NTSTATUS CReverbNode::ReadFloat2(float* plane0, float* plane1, ULONG* flag, ULONG frames, ULONG pass) {
  // A stereo main bus hears the rear reverb folded into the front.
  if (pass != 0) return 0;
  float rear[2][256];
  ULONG done = 0;
  while (done < frames) {
    // The stack scratch bounds each step: 600 frames are asked for as 256, 256 and 88.
    const ULONG n = frames - done < 256 ? frames - done : 256;
    // Starting at zero makes ReadFloat4 clear the rear scratch before adding to it when the front
    // already has content.
    ULONG rearFlag = 0;
    ULONG frontFlag = *flag;
    ReadFloat4(plane0 + done, plane1 + done, &frontFlag, rear[0], rear[1], &rearFlag, n, 0);
    if (rearFlag != 0) {
      if (*flag == 0 && frontFlag == 0) {
        std::memset(plane0 + done, 0, n * sizeof(float));
        std::memset(plane1 + done, 0, n * sizeof(float));
      }
      for (ULONG k = 0; k < n; ++k) {
        plane0[done + k] += rear[0][k];
        plane1[done + k] += rear[1][k];
      }
    }
    done += n;
    if (frontFlag != 0) *flag = 1;
  }
  return 0;
}

// The centre pair and its flag are left as the caller had them.
NTSTATUS CReverbNode::ReadFloat6(float* f0, float* f1, ULONG* fFlag, float*, float*, ULONG*, float* b0, float* b1,
                                 ULONG* bFlag, ULONG frames, ULONG pass) {
  return ReadFloat4(f0, f1, fFlag, b0, b1, bFlag, frames, pass);
}

// Centre and side pairs and their flags are left untouched.
NTSTATUS CReverbNode::ReadFloat8(float* f0, float* f1, ULONG* fFlag, float*, float*, ULONG*, float* b0, float* b1,
                                 ULONG* bFlag, float*, float*, ULONG*, ULONG frames, ULONG pass) {
  return ReadFloat4(f0, f1, fFlag, b0, b1, bFlag, frames, pass);
}

HRESULT NewEngineReverb(CSoundEngine* engine, IAudioNode* sendBus, ULONG rate, BOOLEAN noMmx, IUnknown** node,
                        CReverbDsp** dsp) {
  if (node == nullptr || dsp == nullptr) return E_INVALIDARG;
  *node = nullptr;
  *dsp = nullptr;
  CReverbDsp* d = noMmx ? static_cast<CReverbDsp*>(new CReverbDspFloat()) : new CReverbDspMmx();
  CReverbNode* n = new CReverbNode();
  if (d == nullptr || n == nullptr) {
    delete d;
    if (n != nullptr) n->DeletingDestructor(1);
    return E_OUTOFMEMORY;
  }
  HRESULT hr = n->Init(EngineContextOf(engine), d, sendBus, rate, FALSE);
  if (FAILED(hr)) {
    // Comes before the node's destruction, since the bus may hold it as its sink. Whatever code
    // Init gave, the caller sees E_OUTOFMEMORY.
    sendBus->Connect(nullptr);
    n->DeletingDestructor(1);
    delete d;
    return E_OUTOFMEMORY;
  }
  // The send bus's sink reference keeps the node; the caller's pointer is
  // borrowed from it.
  *node = static_cast<IUnknown*>(static_cast<CUnknownBase*>(n));
  *dsp = d;
  return S_OK;
}

// The node keeps a plain pointer to the DSP, so it must not be pulled after this.
VOID DeleteEngineReverbDsp(CReverbDsp* dsp) { delete dsp; }
