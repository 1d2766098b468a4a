// Stereo to five or seven speakers by subband steering: a 32-band
// cosine-modulated filter bank splits each input, each group of subbands
// is placed left-right and front-back from its levels, every output's
// subbands are mixed from the two inputs with gains that follow that place,
// and the synthesis bank rebuilds each output; a preset balance then moves
// energy between the front and the rear.
#pragma once

#include "wdm.h"

class CEngineContext;

// The bank's low-pass prototype, first half (p[511 - n] = p[n]); generated.
extern const double kSubbandPrototype[256];

namespace subband_upmixer {
inline constexpr ULONG kBands = 32;
inline constexpr ULONG kStep = 32;        // frames per processing step
inline constexpr ULONG kBlockFrames = 128;
inline constexpr ULONG kGroups = 13;
inline constexpr ULONG kTaps = 512;
inline constexpr ULONG kOutputs = 7;      // FL, FR, BL, BR, C, SL, SR
inline constexpr ULONG kTonalHistory = 80;
inline constexpr ULONG kMaxPreset = 14;
inline constexpr double kInputScale = 2965820.799975424;  // 2^21 sqrt 2
inline constexpr double kSynthesisScale = 1.52587890625e-05;  // 2^-16

// The steering function of two levels, in -1..+1.
double Steering(double a, double b);
// The front-back correction of (lr, fb) by the difference level d, with the clamps.
VOID CorrectSteering(double* lr, double* fb, double d);
}  // namespace subband_upmixer

class CSubbandUpmixer {
 public:
  CSubbandUpmixer(CEngineContext* engine, ULONG outputs, ULONG rate);
  CSubbandUpmixer(const CSubbandUpmixer&) = delete;
  CSubbandUpmixer& operator=(const CSubbandUpmixer&) = delete;

  static void* operator new(size_t size) noexcept;
  static void operator delete(void* p) noexcept;

  VOID SetLevel(float level);
  VOID Configure(LONG type);
  VOID Reconfigure(LONG type, float level);
  VOID SetPreset(ULONG index);
  // 128 frames; input names the left and right planes, output the eight
  // planes in the stage's order (both may name the same planes).
  VOID Process(float* const* input, float* const* output);

  LONG GetType() const { return m_Type; }
  ULONG GetPreset() const { return m_Preset; }
  float GetLevel() const { return m_Level; }
  float GetCentreGain() const { return m_CentreGain; }
  double GetWindow(ULONG n) const { return m_Window[n]; }
  // The 12 gains of the last step's group g.
  const double* GetGains(ULONG g) const { return m_Gains[g]; }
  double GetGroupAlpha(ULONG g) const { return m_GroupAlpha[g]; }
  BOOLEAN IsTonalLocked() const { return m_TonalLock != 0; }
  double GetSmoothedFrontBack(ULONG smoother, ULONG g) const { return m_SmoothFB[smoother][g]; }
  // The banks' 32-point DCT-IV (after Configure).
  VOID Transform(const double* in, double* out) const { Dct4(in, out); }

 private:
  struct Analysis {
    double history[subband_upmixer::kTaps];
    double bands[subband_upmixer::kBands];
  };
  struct Synthesis {
    double v[subband_upmixer::kTaps];
    double acc[2 * subband_upmixer::kBands];
  };
  VOID ProcessStep(float* const* input, float* const* output, ULONG at);
  VOID Analyse(Analysis* a);
  VOID Synthesise(Synthesis* s, const double* bands);  // leaves the output in acc[0..31]
  VOID Shift(Synthesis* s);
  // The 32-point DCT-IV by recursive halving: a DCT-IV of N from a DCT-IV
  // and a DCT-III of N / 2, down to direct 4-point products.
  VOID Dct4(const double* in, double* out) const;
  VOID Dct4Of(const double* in, double* out, ULONG n) const;
  VOID Dct3Of(const double* in, double* out, ULONG n) const;
  VOID BroadbandSteering(const double* l, const double* r);
  VOID SteerGroups();
  VOID Balance(float* const* output, ULONG at);

  CEngineContext* m_pEngine;
  BOOLEAN m_bConfigured;
  ULONG m_Rate;
  ULONG m_Outputs;
  LONG m_Type;
  ULONG m_Preset;
  float m_CentreGain;
  float m_Level;
  float m_PresetA, m_PresetB, m_PresetC;
  double m_GroupAlpha[subband_upmixer::kGroups];
  double m_SmootherAlpha[4];
  ULONG m_GroupSize[subband_upmixer::kGroups];
  double m_Threshold[3][subband_upmixer::kGroups];
  LONG m_TonalFlag[2][subband_upmixer::kTonalHistory];
  double m_GroupEnv[4][subband_upmixer::kGroups];    // L, R, sum, difference
  double m_GroupLevel[4][subband_upmixer::kGroups];
  double m_LR[subband_upmixer::kGroups], m_FB[subband_upmixer::kGroups];
  double m_SmoothLR[4][subband_upmixer::kGroups], m_SmoothFB[4][subband_upmixer::kGroups];
  double m_ChosenX[subband_upmixer::kGroups];
  double m_Gains[subband_upmixer::kGroups][12];
  Synthesis m_Synthesis[subband_upmixer::kOutputs];
  // The 4-point DCT-IV and DCT-III matrices, and for each length N = 8, 16
  // and 32 (rows 0, 1, 2), k = 0 .. N / 2 - 1, the factors
  // 1 / (2 cos((2k + 1) pi / 4N)) and -1 / (2 sin((2k + 1) pi / 4N)) of the
  // DCT-IV and 1 / (2 cos((2k + 1) pi / 2N)) of the DCT-III.
  double m_Dct4Matrix[4][4];
  double m_Dct3Matrix[4][4];
  double m_Dct4Cos[3][16];
  double m_Dct4Sin[3][16];
  double m_Dct3Cos[3][16];
  double m_Grid[9][12];
  Analysis m_Analysis[2];
  double m_Window[subband_upmixer::kTaps];
  double m_Broadband[4];
  double m_BroadbandLR, m_BroadbandFB;
  ULONG m_TonalIndex;
  LONG m_TonalLock;
  double m_OutBands[subband_upmixer::kOutputs][subband_upmixer::kBands];
};
