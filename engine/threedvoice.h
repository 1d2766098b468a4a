// The environment (reverb) send of one sound buffer: each fetched block is
// filtered in place on the direct samples (filter A) and copied to mono
// through filter B; the reverb-send bus then pulls that copy panned into 2
// or 4 planes from the source's direction, level and volumes, crossfading
// over one block whenever those change. C3dVoiceFloat keeps float samples;
// C3dVoiceMmx keeps a 16-bit send, Q15 gains with a shift and writes 32-bit
// integers for the integer rate stages. Also the centre-speaker gains the
// render voices use for 6- and 8-channel panning.
#pragma once

#include "audionode.h"
#include "envsource.h"
#include "unknownbase.h"

// A one-pole filter record: y[n] = A y[n-1] + B x[n] (kind 3).
struct C3dVoiceFilter {
  ULONG kind;  // 0 pass, 1 silence, 2 gain only, 3 one-pole low-pass
  float a;
  float b;
  float state[2];
};

inline constexpr ULONG k3dVoiceFilterPass = 0;
inline constexpr ULONG k3dVoiceFilterZero = 1;
inline constexpr ULONG k3dVoiceFilterGain = 2;
inline constexpr ULONG k3dVoiceFilterOnePole = 3;

// The voice's flags.
inline constexpr ULONG k3dVoiceProcessed = 0x1;
inline constexpr ULONG k3dVoiceRunning = 0x2;
inline constexpr ULONG k3dVoiceLastStereo = 0x4;
inline constexpr ULONG k3dVoiceLastQuad = 0x8;
inline constexpr ULONG k3dVoiceGainsChanged = 0x10;

// ApplyGain kinds.
inline constexpr ULONG k3dGainConstant = 0;
inline constexpr ULONG k3dGainFadeOut = 1;
inline constexpr ULONG k3dGainFadeIn = 2;

class C3dVoice : public CDelegatingUnknown<AudioNodeDefaults<IAudioNode>, C3dVoice>,
                 public CUnknownBase,
                 public I3dVoiceSend {
 public:
  C3dVoice() : CUnknownBase(nullptr) {}
  ~C3dVoice() override;

  // --- IAudioNode ----------------------------------------------------------------------
  NTSTATUS Connect(INodeControl* partner) override;
  NTSTATUS ReadStereo(float* plane0, float* plane1, ULONG frames) override;
  NTSTATUS ReadFloat2(float* plane0, float* plane1, ULONG* flag, ULONG frames, ULONG pass) override;
  NTSTATUS ReadFloat4(float* a0, float* a1, ULONG* aFlag, float* b0, float* b1, ULONG* bFlag, ULONG frames,
                      ULONG pass) override;

  // --- The engine's operations ----------------------------------------------------------
  // 1, or 0 when a buffer cannot be had. `frames` is the block of the voice.
  ULONG Init(ULONG rate, ULONG frames, ULONG inputChannels);
  // Clears every field and takes the first reference.
  VOID Reset();
  VOID FreeBuffers();
  // HF level in millibels at the reference frequency.
  VOID SetFilterA(LONG hfLevel, float referenceHz) override;
  VOID SetFilterB(LONG hfLevel, float referenceHz) override;
  VOID SetVolumes(ULONG volume1, ULONG volume2) override;
  // `direction`: the source's unit vector, owned by the environment source.
  VOID SetLevel(float level, const float* direction) override;
  HRESULT Run();
  HRESULT Stop();
  // `input` holds the block in the class's sample type (floats, or int16 for
  // the MMX class); filter A writes `output`, which may be `input`.
  ULONG Process(PVOID input, PVOID output, ULONG frames);

  // For tests.
  ULONG GetFlags() const { return m_Flags; }
  float GetGain(ULONG channel) const { return m_Gain[channel]; }
  const C3dVoiceFilter& GetFilterA() const { return m_FilterA; }
  // The last block of the mono send after filter B (int16 or float by class).
  const VOID* GetSend() const { return m_pWork; }

 protected:
  virtual VOID ProcessMono(PVOID direct, PVOID input, ULONG frames) = 0;
  virtual VOID ProcessStereo(PVOID direct, PVOID input, ULONG frames) = 0;
  virtual VOID ComputeStereoGains() = 0;
  virtual VOID ComputeQuadGains() = 0;
  // Gain number `index` over `count` samples of the send into `destination`.
  virtual VOID ApplyGain(ULONG kind, PVOID destination, ULONG index, ULONG count, ULONG accumulate) = 0;
  // Gains 0 and 1 into the two planes of a stereo send, plane by plane
  // unless a class does both at once.
  virtual VOID ApplyPairGains(ULONG kind, PVOID plane0, PVOID plane1, ULONG count, ULONG accumulate) {
    ApplyGain(kind, plane0, 0, count, accumulate);
    ApplyGain(kind, plane1, 1, count, accumulate);
  }
  virtual ULONG SampleBytes() const = 0;
  // The MMX class keeps its filter coefficients in Q15.
  virtual VOID FilterChanged(C3dVoiceFilter*) {}
  VOID DesignFilter(C3dVoiceFilter* filter, LONG hfLevel, float referenceHz);
  // The planes take 32-bit samples in both classes: zeros are zeros.
  static VOID ZeroPlane(PVOID plane, ULONG frames);
  // The source's direction, (0, 0, 0) before the environment source gives one.
  VOID Direction(float out[3]) const;

  ULONG m_Rate = 0;
  ULONG m_Frames = 0;
  ULONG m_InputChannels = 0;
  PVOID m_pWork = nullptr;  // one block of the mono send
  float m_Level = 0;
  ULONG m_Volume1 = 0;
  ULONG m_Volume2 = 0;
  C3dVoiceFilter m_FilterA = {};
  C3dVoiceFilter m_FilterB = {};
  float m_Gain[4] = {};
  ULONG m_Flags = 0;
  const float* m_pDirection = nullptr;
  INodeControl* m_pPartner = nullptr;
};

// The x87 class: float send, float output.
class C3dVoiceFloat final : public C3dVoice {
 protected:
  VOID ProcessMono(PVOID direct, PVOID input, ULONG frames) override;
  VOID ProcessStereo(PVOID direct, PVOID input, ULONG frames) override;
  VOID ComputeStereoGains() override;
  VOID ComputeQuadGains() override;
  VOID ApplyGain(ULONG kind, PVOID destination, ULONG index, ULONG count, ULONG accumulate) override;
  ULONG SampleBytes() const override { return sizeof(float); }
};

// The MMX class: 16-bit send, Q15 gains with a shift, 32-bit integer output.
class C3dVoiceMmx final : public C3dVoice {
 public:
  // `sse2`: the engine's SSE2 class, whose send takes the vector kernels.
  explicit C3dVoiceMmx(BOOLEAN sse2 = FALSE) : m_bSse2(sse2) {}
  SHORT GetQ15(ULONG channel) const { return m_Q[channel]; }
  LONG GetShift(ULONG channel) const { return m_Shift[channel]; }

 protected:
  VOID ProcessMono(PVOID direct, PVOID input, ULONG frames) override;
  VOID ProcessStereo(PVOID direct, PVOID input, ULONG frames) override;
  VOID ComputeStereoGains() override;
  VOID ComputeQuadGains() override;
  VOID ApplyGain(ULONG kind, PVOID destination, ULONG index, ULONG count, ULONG accumulate) override;
  VOID ApplyPairGains(ULONG kind, PVOID plane0, PVOID plane1, ULONG count, ULONG accumulate) override;
  ULONG SampleBytes() const override { return sizeof(SHORT); }
  VOID FilterChanged(C3dVoiceFilter* filter) override;

 private:
  VOID SetQ15Gains();
  VOID OnePole(const C3dVoiceFilter& f, LONG* state, const SHORT* x, SHORT* y, ULONG n, ULONG stride);
  BOOLEAN m_bSse2;
  SHORT m_Q[4] = {};
  LONG m_Shift[4] = {};
  // Filter coefficients A and B in Q15 with their shifts, per filter (A, B).
  SHORT m_FilterQ[2][2] = {};
  LONG m_FilterShift[2][2] = {};
  // Their states, with 15 bits below the sample's unit.
  LONG m_FilterState[2][2] = {};
};

// v = q x 2^-s with q a 16-bit Q15 value: w = 32767 v halved until it fits.
VOID ToQ15Shift(float v, SHORT* q, LONG* s);

// The centre-speaker gains of 6- and 8-channel panning (16.16 gains in,
// at most 0x7FFF out); the pair gains are reduced by what the centre takes.
VOID CentreGainFromPair(LONG azimuth, LONG elevation, ULONG* left, ULONG* right, ULONG* centre);
VOID CentreGainsFromPairs(LONG azimuth, LONG elevation, ULONG* frontLeft, ULONG* frontRight, ULONG* frontCentre,
                          ULONG* backLeft, ULONG* backRight, ULONG* backCentre1, ULONG* backCentre2);
// The tables behind them, for angles 0 ... 45 degrees.
extern const USHORT kCentreSpread[46];
extern const USHORT kCentrePair[46];
