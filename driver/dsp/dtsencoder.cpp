// The DTS core encoder: subband analysis, transient and prediction decisions,
// scale factors, the greedy bit allocation, the quantisers, the LFE, the frame
// layout and the IEC 61937 burst.
#include "dtsencoder.h"

#include <cmath>
#include <cstring>

#include "dtstables.h"
#include "kernelhelpers.h"
#include "rtl.h"

namespace {

constexpr int kSyncWord = 0x7FFE8001;
// The allocation stops this far below the frame so that the false-sync guard's
// extra scale factor (7 bits) always fits.
constexpr int kAllocationLimit = 16233 - 7;
// Indexed by ABITS 1 to 7. Four samples of L levels share one block code, so its width must hold L
// to the fourth: 3 levels give 81 values in 7 bits, 25 levels give 390625 in 19.
constexpr int kLevels[8] = {0, 3, 5, 7, 9, 13, 17, 25};
constexpr int kBlockCodeBits[8] = {0, 7, 10, 12, 13, 15, 17, 19};
// Indexed, like kBitIncrease, by the ABITS value being left, with 8 standing for 8 and up. There a
// step adds one bit to each of 16 samples: 16 bits more, a quarter of the noise energy.
constexpr float kNoiseFactor[9] = {0.08839f, 0.35355f, 0.5f, 0.70711f, 0.5f, 0.5f, 0.5f, 0.70711f, 0.25f};
constexpr int kBitIncrease[9] = {28, 12, 8, 4, 8, 8, 8, 4, 16};
constexpr UCHAR kInitialAbits[4] = {9, 7, 6, 2};

// Bits for a subband's 16 samples: four block codes up to ABITS 7 (4 * 7 = 28 for ABITS 1), then
// 16 plain codes of abits - 3 bits (80 for ABITS 8). Neighbouring costs must differ by
// kBitIncrease.
int FrameCost(int abits) {
  static constexpr int kCost[8] = {0, 28, 40, 48, 52, 60, 68, 76};
  return abits < 8 ? kCost[abits] : 16 * abits - 48;
}

float TransientThreshold(int k) { return k < 20 ? 6.0f + 0.315f * float(k) : 1498.5f; }

// The cast drops the fraction towards zero, so a caller that wants rounding does it first, as
// Predict does.
LONG Clamp24(double v) {
  if (v < -8388608.0) return -8388608;
  if (v > 8388607.0) return 8388607;
  return LONG(v);
}

// floor(sum of c_j * r[n - j] * 2^-13 + 0.5), clamped to 24 bits; `r` points at r[n - 1].
LONG Predict(const SHORT* c, const float* last) {
  // Coefficients are Q13: 8192 is a gain of 1. The three values before `last` are read too, so
  // callers keep four history values ahead of their samples.
  double sum = double(c[0]) * last[0] + double(c[1]) * last[-1] + double(c[2]) * last[-2] + double(c[3]) * last[-3];
  return Clamp24(std::floor(sum * (1.0 / 8192.0) + 0.5));
}

}  // namespace

// The constructor leaves the analysis windows, prediction history and LFE filter state alone; they
// start at zero only because the block is cleared here. Being noexcept, a null result makes the
// new-expression skip the constructor and yield null.
void* CDtsEncoder::operator new(size_t size, POOL_TYPE pool, ULONG tag) noexcept {
  void* block = ExAllocatePoolWithTag(pool, size, tag);
  if (block != nullptr) std::memset(block, 0, size);
  return block;
}

void CDtsEncoder::operator delete(void* block) noexcept {
  if (block != nullptr) ExFreePool(block);
}

CDtsEncoder::CDtsEncoder(ULONG bitsPerSample) {
  m_BitsPerSample = bitsPerSample <= 16 ? 16 : 24;
  // Midpoints between neighbouring scale factors, which let QuantiseScaleFactors pick the nearer
  // entry by comparison alone.
  for (int i = 0; i < 124; ++i) m_Thresholds[i] = float(kDtsScaleFactors[i] + kDtsScaleFactors[i + 1]) * 0.5f;
  for (int k = 0; k < kDtsSubbands; ++k) {
    for (int i = 0; i < kDtsSubbands; ++i) {
      m_Dct[k][i] = float(0.25 * std::cos(double((2 * k + 1) * (2 * i + 1)) * M_PI / 128.0));
    }
  }
  // The header is the same for each frame, so it is written once and EncodeFrame resumes behind
  // it. Its 336 bits end 16 bits into word 10, which makes the mask 0xFFFF0000.
  m_Word = 0;
  m_Left = 32;
  WriteFrameHeader();
  m_HeaderWord = m_Word;
  m_HeaderLeft = m_Left;
  m_HeaderMask = m_Left == 32 ? 0 : ~((1u << m_Left) - 1);
}

// Writes the low `width` bits, highest first, splitting them at word ends: 12 bits with 5 left put
// their top 5 in this word and their low 7 at the top of the next.
VOID CDtsEncoder::WriteBits(ULONG value, int width) {
  if (width < 32) value &= (1u << width) - 1;
  while (width > 0) {
    int take = width < m_Left ? width : m_Left;
    ULONG part = (value >> (width - take)) & (take == 32 ? 0xFFFFFFFFu : (1u << take) - 1);
    ULONG shifted = take == 32 ? part : part << (m_Left - take);
    // A fresh word is assigned, which wipes the last frame's bits; a begun word is ORed into, so
    // its unused low bits must already be zero.
    if (m_Left == 32) {
      m_Words[m_Word] = shifted;
    } else {
      m_Words[m_Word] |= shifted;
    }
    m_Left -= take;
    width -= take;
    if (m_Left == 0) {
      m_Left = 32;
      if (m_Word < kDtsBufferWords) ++m_Word;
    }
  }
}

// The widths add up to kDtsHeaderBits, which AllocateBits counts on; a changed field needs that
// constant changed too.
VOID CDtsEncoder::WriteFrameHeader() {
  WriteBits(ULONG(kSyncWord), 32);
  WriteBits(1, 1);             // normal frame
  WriteBits(31, 5);            // 32 samples per block
  WriteBits(0, 1);             // no CRC
  WriteBits(15, 7);            // 16 blocks
  WriteBits(kDtsFrameBytes - 1, 14);
  WriteBits(9, 6);             // C, L, R, Ls, Rs
  WriteBits(13, 4);            // 48 kHz
  WriteBits(24, 5);
  WriteBits(0, 1);             // fixed bit
  WriteBits(0, 4);             // DYNF, TIMEF, AUXF, HDCD
  WriteBits(0, 3);             // extension audio id
  WriteBits(0, 1);             // extension audio
  WriteBits(1, 1);             // DSYNC after every subsubframe
  WriteBits(2, 2);             // LFE, 64 times interpolation
  WriteBits(1, 1);             // predictor history carried across frames
  WriteBits(0, 1);             // non-perfect-reconstruction filter bank
  WriteBits(7, 4);
  WriteBits(1, 2);
  WriteBits(m_BitsPerSample == 16 ? 0 : 6, 3);
  WriteBits(0, 2);             // SUMF, SUMS
  WriteBits(0, 4);             // dialogue normalisation
  WriteBits(0, 4);             // one subframe
  WriteBits(kDtsFullChannels - 1, 3);
  for (int c = 0; c < kDtsFullChannels; ++c) WriteBits(kDtsSubbands - 2, 5);
  for (int c = 0; c < kDtsFullChannels; ++c) WriteBits(kDtsCodedSubbands - 1, 5);
  for (int c = 0; c < kDtsFullChannels; ++c) WriteBits(0, 3);  // no joint intensity
  for (int c = 0; c < kDtsFullChannels; ++c) WriteBits(3, 2);  // transient modes as plain 2 bits
  for (int c = 0; c < kDtsFullChannels; ++c) WriteBits(6, 3);  // scale factors as 7-bit indices
  for (int c = 0; c < kDtsFullChannels; ++c) WriteBits(6, 3);  // ABITS as 5 bits
  // Block codes and plain codes instead of entropy codes, by ABITS 1..10.
  static constexpr int kSelWidth[10] = {1, 2, 2, 2, 2, 3, 3, 3, 3, 3};
  for (int a = 0; a < 10; ++a) {
    for (int c = 0; c < kDtsFullChannels; ++c) WriteBits((1u << kSelWidth[a]) - 1, kSelWidth[a]);
  }
}

// The stages run in a fixed order. Transient detection clears the prediction flags that the next
// stage sets, both settle the scales and energies, and the allocation needs their counts. Quantise
// needs the table scale factors and the allocation.
VOID CDtsEncoder::EncodeFrame(const VOID* input, UCHAR* burst) {
  m_Word = m_HeaderWord;
  m_Left = m_HeaderLeft;
  // Clears what the last frame packed behind the header in this word, since WriteBits will OR into
  // it.
  m_Words[m_Word] &= m_HeaderMask;
  // Input channel order FL, FR, FC, LFE, BL, BR to planes C, L, R, Ls, Rs, LFE.
  static constexpr int kPlaneOf[6] = {1, 2, 0, 5, 3, 4};
  if (m_BitsPerSample == 16) {
    const SHORT* in = static_cast<const SHORT*>(input);
    for (int n = 0; n < kDtsFrameSamples; ++n) {
      // Both input widths end on the 24-bit scale: 16-bit samples gain 8 bits here, 32-bit ones
      // lose their low 8 below.
      for (int i = 0; i < 6; ++i) m_Planes[kPlaneOf[i]][n] = LONG(in[n * 6 + i]) * 256;
    }
  } else {
    const LONG* in = static_cast<const LONG*>(input);
    for (int n = 0; n < kDtsFrameSamples; ++n) {
      for (int i = 0; i < 6; ++i) m_Planes[kPlaneOf[i]][n] = in[n * 6 + i] >> 8;
    }
  }
  // One 24-bit unit, 1/256 of a 16-bit step, so a silent centre still enters the analysis as a
  // non-zero constant.
  for (int n = 0; n < kDtsFrameSamples; ++n) m_Planes[0][n] += 1;

  for (int c = 0; c < kDtsFullChannels; ++c) Analyse(c);
  DetectTransients();
  AnalysePrediction();
  QuantiseScaleFactors();
  EncodeLfe();
  AllocateBits();
  Quantise();
  for (int c = 0; c < kDtsFullChannels; ++c) {
    // Subbands 30 and 31 get random vector indices, with no codebook search. They are drawn before
    // packing so that a second packing repeats them.
    for (int i = 0; i < 2; ++i) m_Hfvq[c][i] = USHORT(rand_k() % 1024);
  }

  const int startWord = m_Word, startLeft = m_Left;
  PackFrameBody();
  m_View.Repacked = false;
  if (HasFalseSync(m_Word * 32 + (32 - m_Left))) {
    for (int c = 0; c < kDtsFullChannels && !m_View.Repacked; ++c) {
      for (int k = 0; k < kDtsCodedSubbands; ++k) {
        // Marking a steady subband as transient with the same scale factor twice keeps its
        // quantiser steps, so the codes stay valid, but the extra 7 bits shift all that follows
        // and break up the false sync.
        if (m_View.Transient[c][k] == 0 && m_View.Predicted[c][k] == 0) {
          m_View.Transient[c][k] = 1;
          m_View.ScaleIndex[c][k][1] = m_View.ScaleIndex[c][k][0];
          m_View.Repacked = true;
          break;
        }
      }
    }
    if (m_View.Repacked) {
      m_Word = startWord;
      m_Left = startLeft;
      if (m_Left != 32) m_Words[m_Word] &= ~((1u << m_Left) - 1);
      PackFrameBody();
    }
  }
  m_View.BodyEndBit = m_Word * 32 + (32 - m_Left);
  WriteBurst(burst);
}

// Each of the 16 blocks weights 512 samples with the prototype, folds them to 64 and then 32
// values, and multiplies by the cosine matrix to get one sample per subband.
VOID CDtsEncoder::Analyse(int channel) {
  float* w = m_Window[channel];
  const LONG* plane = m_Planes[channel];
  for (int n = 0; n < kDtsFrameSamples; ++n) w[kDtsFrameSamples + n] = float(plane[n]) * 5.656854f;
  for (int b = 0; b < kDtsSubbandSamples; ++b) {
    // The window moves on by 32 samples per block: block 0 covers 480 old samples and 32 new ones,
    // block 15 exactly the new frame.
    const float* x = w + 32 * (b + 1);
    float a[64];
    for (int m = 0; m < 64; ++m) a[m] = 0.0f;
    for (int j = 0; j < 8; ++j) {
      const float* h = kDtsQmfPrototype + 64 * j;
      const float* xs = x + 64 * j;
      for (int m = 0; m < 64; ++m) a[m] += h[m] * xs[m];
    }
    float d[32];
    for (int i = 0; i < 32; ++i) d[i] = a[i] - a[31 - i] - a[32 + i] - a[63 - i];
    for (int k = 0; k < kDtsSubbands; ++k) {
      float s = 0.0f;
      for (int i = 0; i < 32; ++i) s += m_Dct[k][i] * d[i];
      m_View.Subband[channel][k][b] = s;
    }
  }
  // This frame, already scaled, becomes the history for the next call.
  std::memmove(w, w + kDtsFrameSamples, sizeof(float) * kDtsFrameSamples);
}

// Compares the mean energy of samples 8 to 15 with that of 0 to 7. In subband 0, 100 followed by
// 600 reaches the ratio of 6 and gets two scale factors, 10 and about 24.5; 100 followed by 500
// shares one, the root of 300. An all-zero subband passes the test as well.
VOID CDtsEncoder::DetectTransients() {
  m_TransientCount = 0;
  for (int c = 0; c < kDtsFullChannels; ++c) {
    for (int k = 0; k < kDtsSubbands; ++k) {
      const float* s = m_View.Subband[c][k];
      float e1 = 0.0f, e2 = 0.0f;
      for (int n = 0; n < 8; ++n) e1 += s[n] * s[n], e2 += s[n + 8] * s[n + 8];
      e1 *= 0.125f;
      e2 *= 0.125f;
      // Cleared for all 32 subbands, because PackFrameBody sends a flag for each and
      // AnalysePrediction only sets them.
      m_View.Predicted[c][k] = 0;
      if (k < kDtsCodedSubbands && e2 >= TransientThreshold(k) * e1) {
        m_View.Transient[c][k] = 1;
        m_Scale[c][k][0] = sqrtf(e1);
        m_Scale[c][k][1] = sqrtf(e2);
        m_Energy[c][k] = e2;
        ++m_TransientCount;
      } else {
        m_View.Transient[c][k] = 0;
        m_Energy[c][k] = (e1 + e2) * 0.5f;
        m_Scale[c][k][0] = m_Scale[c][k][1] = sqrtf(m_Energy[c][k]);
      }
    }
  }
}

// Fits a fourth-order predictor to each steady low subband, finds a close codebook vector and
// keeps it only if the residual is clearly weaker. The four values ahead of the new samples are
// Quantise's reconstruction of the last frame.
VOID CDtsEncoder::AnalysePrediction() {
  m_PredictedCount = 0;
  for (int c = 0; c < kDtsFullChannels; ++c) {
    for (int k = 0; k < kDtsPredictedSubbands; ++k) {
      if (m_View.Transient[c][k]) continue;
      float v[20];
      for (int i = 0; i < 4; ++i) v[i] = m_History[c][k][i];
      for (int i = 0; i < 16; ++i) v[4 + i] = m_View.Subband[c][k][i];
      double r[5];
      for (int l = 0; l < 5; ++l) {
        double sum = 0;
        for (int i = 0; i + l < 20; ++i) sum += double(v[i + l]) * v[i];
        r[l] = sum;
      }
      // Written as a negation so that a NaN is skipped along with silence; the error test below
      // does the same.
      if (!(r[0] > 0.0)) continue;
      // Levinson-Durbin, order 4.
      double a[5] = {1, 0, 0, 0, 0}, err = r[0];
      bool stable = true;
      for (int i = 1; i <= 4 && stable; ++i) {
        double acc = r[i];
        for (int j = 1; j < i; ++j) acc -= a[j] * r[i - j];
        double kk = acc / err;
        double prev[5];
        std::memcpy(prev, a, sizeof(a));
        a[i] = kk;
        for (int j = 1; j < i; ++j) a[j] = prev[j] - kk * prev[i - j];
        err *= 1.0 - kk * kk;
        if (!(err > 0.0)) stable = false;
      }
      if (!stable) continue;
      float target[4];
      for (int j = 0; j < 4; ++j) target[j] = float(a[j + 1] * 8192.0);
      int group = 0;
      float best = 3.4e38f;
      // The search takes the nearest group representative, then the nearest of that group's 64
      // entries: 128 distances instead of 4096. Group 3 means entries 192 to 255, so both tables
      // must keep that order.
      for (int g = 0; g < 64; ++g) {
        float dist = 0;
        for (int j = 0; j < 4; ++j) {
          float e = target[j] - float(kDtsGroupCodebook[g * 4 + j]);
          dist += e * e;
        }
        if (dist < best) best = dist, group = g;
      }
      int index = group * 64;
      best = 3.4e38f;
      for (int e = group * 64; e < group * 64 + 64; ++e) {
        float dist = 0;
        for (int j = 0; j < 4; ++j) {
          float d = target[j] - float(kDtsAdpcmCodebook[e * 4 + j]);
          dist += d * d;
        }
        if (dist < best) best = dist, index = e;
      }
      const SHORT* coeff = kDtsAdpcmCodebook + index * 4;
      double power = 0;
      for (int n = 0; n < 16; ++n) {
        double e = double(Predict(coeff, v + n + 3)) - v[n + 4];
        power += e * e;
      }
      float p = float(power / 16.0);
      // The residual must be weaker by a factor of 2.83, about 4.5 dB: a mean energy of 300 needs
      // a residual below about 106. Scale and energy then describe the residual, which is what
      // gets quantised.
      if (m_Scale[c][k][0] * m_Scale[c][k][0] > 2.8284271f * p) {
        m_View.Predicted[c][k] = 1;
        m_View.PredictorIndex[c][k] = USHORT(index);
        std::memcpy(m_Coeff[c][k], coeff, sizeof(m_Coeff[c][k]));
        m_Scale[c][k][0] = m_Scale[c][k][1] = sqrtf(p);
        m_Energy[c][k] = p;
        ++m_PredictedCount;
      }
    }
  }
}

VOID CDtsEncoder::QuantiseScaleFactors() {
  for (int c = 0; c < kDtsFullChannels; ++c) {
    for (int k = 0; k < kDtsSubbands; ++k) {
      for (int h = 0; h < 2; ++h) {
        int i = 0;
        while (i < 124 && m_Thresholds[i] < m_Scale[c][k][h]) ++i;
        m_View.ScaleIndex[c][k][h] = UCHAR(i);
        // The exact scale is replaced by the table value that is sent, so Quantise derives its
        // steps from the number the decoder will use.
        m_Scale[c][k][h] = float(kDtsScaleFactors[i]);
      }
    }
  }
}

// Low-passes the LFE through three second-order sections, whose state runs on across frames, and
// keeps the last of every 64 outputs, giving 8 samples.
VOID CDtsEncoder::EncodeLfe() {
  static constexpr double kSections[3][4] = {
      {-0.9698530866436986, 1.96960407249979, 1.0, -1.964335822149963},
      {-0.9787938538720836, 1.978554576467962, 1.0, -1.995184724925547},
      {-0.9925096137076496, 1.99227870892631, 1.0, -1.997418059349576},
  };
  double samples[kDtsLfeSamples];
  for (int n = 0; n < kDtsFrameSamples; ++n) {
    double x = double(m_Planes[5][n]) * 3.102837678156222e-05;
    for (int s = 0; s < 3; ++s) {
      double* st = m_LfeState[s];  // w[n-1], w[n-2]
      double w = x + kSections[s][0] * st[1] + kSections[s][1] * st[0];
      x = w + kSections[s][2] * st[1] + kSections[s][3] * st[0];
      st[1] = st[0];
      st[0] = w;
    }
    if (n % 64 == 63) samples[n / 64] = x;
  }
  double power = 0;
  for (double s : samples) power += s * s;
  double rms = std::sqrt(power / kDtsLfeSamples);
  if (rms < 1.0) rms = 1.0;
  if (rms > 8317638.0) rms = 8317638.0;
  int index = 0;
  while (index < 124 && double(kDtsScaleFactors[index]) < rms) ++index;
  m_View.LfeScaleIndex = UCHAR(index);
  const double unit = double(kDtsScaleFactors[index]) * 0.035;
  for (int i = 0; i < kDtsLfeSamples; ++i) {
    // One of 8 samples is at most 2.83 times their rms, so once the scale factor reaches the rms a
    // code stays within about 81; the clamp matters only beyond that.
    double v = samples[i] / unit;
    if (v < -128.0) v = -128.0;
    if (v > 127.0) v = 127.0;
    m_View.LfeCode[i] = CHAR(std::floor(v + 0.5));
  }
}

// Greedy: the coded subband with the most remaining energy gets more bits and its energy drops by
// the noise factor, until the budget reaches the limit.
VOID CDtsEncoder::AllocateBits() {
  float energy[kDtsFullChannels][kDtsSubbands];
  // Must match PackFrameBody bit for bit: 37 is its 5 opening bits and two 16-bit sync words, 72
  // the LFE, and the tripled term the side information, with 12 bits per predictor index.
  LONG budget = kDtsHeaderBits + 37 + 7 * m_TransientCount +
                3 * ((6 * kDtsSubbands - kDtsCodedSubbands) * 5 + 4 * m_PredictedCount) + 72;
  for (int c = 0; c < kDtsFullChannels; ++c) {
    for (int k = 0; k < kDtsSubbands; ++k) {
      UCHAR a = k < 4 ? kInitialAbits[k] : 1;
      m_View.Abits[c][k] = k < kDtsCodedSubbands ? a : 0;
      energy[c][k] = m_Energy[c][k];
      if (k < kDtsCodedSubbands) budget += FrameCost(a);
    }
  }
  float top[kDtsCodedSubbands];
  int topChannel[kDtsCodedSubbands];
  // Caches the strongest channel of a subband, so a step rescans only the subband it changed.
  auto recompute = [&](int k) {
    top[k] = energy[0][k];
    topChannel[k] = 0;
    for (int c = 1; c < kDtsFullChannels; ++c) {
      if (energy[c][k] > top[k]) top[k] = energy[c][k], topChannel[k] = c;
    }
  };
  for (int k = 0; k < kDtsCodedSubbands; ++k) recompute(k);
  auto candidate = [&]() {
    int best = 0;
    for (int k = 1; k < kDtsCodedSubbands; ++k) {
      if (top[k] > top[best]) best = k;
    }
    return best;
  };
  int k = candidate();
  for (int steps = 0; budget < kAllocationLimit && steps < 1000; ++steps) {
    // Big strides while there is room, single ones near the end. The last step starts at 16225 at
    // most and adds up to 16, and the guard's 7 bits then just reach kDtsFrameBits, 16248.
    const int t = budget < 10000 ? 4 : budget < 12000 ? 3 : budget < 14000 ? 2 : 1;
    const int c = topChannel[k];
    int a = m_View.Abits[c][k];
    int target = a + t > 26 ? 26 : a + t;
    for (; a < target; ++a) {
      int from = a < 8 ? a : 8;
      energy[c][k] *= kNoiseFactor[from];
      budget += kBitIncrease[from];
    }
    m_View.Abits[c][k] = UCHAR(a);
    // ABITS ends at 26; a negative energy ranks below any real one, so the subband is not chosen
    // again while others remain.
    if (a == 26) energy[c][k] = -1.0f;
    recompute(k);
    k = candidate();
  }
  m_View.BudgetBits = budget;
}

// Quantises in a closed loop: each prediction comes from reconstructed values, as in the decoder,
// so quantisation errors do not pile up between the two.
VOID CDtsEncoder::Quantise() {
  for (int c = 0; c < kDtsFullChannels; ++c) {
    for (int k = 0; k < kDtsCodedSubbands; ++k) {
      const int A = m_View.Abits[c][k];
      const float* s = m_View.Subband[c][k];
      float r[20];
      for (int i = 0; i < 4; ++i) r[i] = m_History[c][k][i];
      if (A == 0) {
        m_CodeCount[c][k] = 0;
        for (int i = 0; i < 4; ++i) m_History[c][k][i] = 0.0f;
        continue;
      }
      const bool predicted = m_View.Predicted[c][k] != 0;
      const int levels = A <= 7 ? kLevels[A] : 0;
      // ABITS 1 allows -1 to 1, ABITS 8 allows -16 to 15.
      const int lo = A <= 7 ? -(levels - 1) / 2 : -(1 << (A - 4));
      const int hi = A <= 7 ? (levels - 1) / 2 : (1 << (A - 4)) - 1;
      int u[16];
      for (int n = 0; n < 16; ++n) {
        const int half = m_View.Transient[c][k] ? n / 8 : 0;
        const float step = float(kDtsStepSizes[A]) * m_Scale[c][k][half] * (1.0f / 4194304.0f);
        float x = s[n];
        LONG p = 0;
        if (predicted) {
          p = Predict(m_Coeff[c][k], r + n + 3);
          x = float(Clamp24(double(s[n]) - double(p)));
        }
        double q = std::floor(double(x) / double(step) + 0.5);
        int v = q < lo ? lo : q > hi ? hi : int(q);
        u[n] = v;
        r[n + 4] = float(v) * step + float(p);
      }
      // Kept for unpredicted subbands too, since the next frame may predict from them.
      for (int i = 0; i < 4; ++i) m_History[c][k][i] = r[16 + i];
      for (int h = 0; h < 2; ++h) {
        if (A <= 7) {
          m_CodeCount[c][k] = 2;
          m_CodeBits[c][k][h] = UCHAR(kBlockCodeBits[A]);
          for (int b = 0; b < 2; ++b) {
            ULONG code = 0;
            // The first sample is the lowest digit: with 3 levels, 1, 0, -1, 0 become digits 2, 1,
            // 0, 1 and the code 32.
            for (int j = 3; j >= 0; --j) code = code * ULONG(levels) + ULONG(u[h * 8 + b * 4 + j] - lo);
            m_Code[c][k][h][b] = code;
          }
        } else {
          m_CodeCount[c][k] = 8;
          m_CodeBits[c][k][h] = UCHAR(A - 3);
          // Negative values rely on WriteBits keeping only the low bits: -16 in 5 bits is 10000.
          for (int j = 0; j < 8; ++j) m_Code[c][k][h][j] = ULONG(u[h * 8 + j]);
        }
      }
    }
  }
}

// Only reads the frame's decisions, so it can run twice. The order is the bitstream's: flags and
// ABITS come first because they tell the decoder which later fields exist.
VOID CDtsEncoder::PackFrameBody() {
  const FrameView& v = m_View;
  WriteBits(1, 2);  // two subsubframes
  WriteBits(0, 3);
  for (int c = 0; c < kDtsFullChannels; ++c) {
    for (int k = 0; k < kDtsSubbands; ++k) WriteBits(v.Predicted[c][k], 1);
  }
  for (int c = 0; c < kDtsFullChannels; ++c) {
    for (int k = 0; k < kDtsCodedSubbands; ++k) {
      if (v.Predicted[c][k]) WriteBits(v.PredictorIndex[c][k], 12);
    }
  }
  for (int c = 0; c < kDtsFullChannels; ++c) {
    for (int k = 0; k < kDtsCodedSubbands; ++k) WriteBits(v.Abits[c][k], 5);
  }
  for (int c = 0; c < kDtsFullChannels; ++c) {
    for (int k = 0; k < kDtsCodedSubbands; ++k) {
      if (v.Abits[c][k]) WriteBits(v.Transient[c][k], 2);
    }
  }
  for (int c = 0; c < kDtsFullChannels; ++c) {
    for (int k = 0; k < kDtsCodedSubbands; ++k) {
      if (!v.Abits[c][k]) continue;
      WriteBits(v.ScaleIndex[c][k][0], 7);
      if (v.Transient[c][k]) WriteBits(v.ScaleIndex[c][k][1], 7);
    }
    WriteBits(v.ScaleIndex[c][30][0], 7);
    WriteBits(v.ScaleIndex[c][31][0], 7);
  }
  for (int c = 0; c < kDtsFullChannels; ++c) {
    WriteBits(m_Hfvq[c][0], 10);
    WriteBits(m_Hfvq[c][1], 10);
  }
  for (int i = 0; i < kDtsLfeSamples; ++i) WriteBits(ULONG(UCHAR(v.LfeCode[i])), 8);
  WriteBits(v.LfeScaleIndex, 8);
  for (int h = 0; h < 2; ++h) {
    for (int c = 0; c < kDtsFullChannels; ++c) {
      for (int k = 0; k < kDtsCodedSubbands; ++k) {
        for (int j = 0; j < m_CodeCount[c][k]; ++j) WriteBits(m_Code[c][k][h][j], m_CodeBits[c][k][h]);
      }
    }
    WriteBits(0xFFFF, 16);
  }
}

// Looks for the sync word at 16-bit steps, inside one word or across two, starting behind the real
// one in word 0.
bool CDtsEncoder::HasFalseSync(int bodyBits) const {
  const int end = bodyBits / 32;
  for (int i = 1; i < end; ++i) {
    if (m_Words[i] == ULONG(kSyncWord)) return true;
    if ((m_Words[i] & 0xFFFF) == 0x7FFE && (m_Words[i + 1] >> 16) == 0x8001) return true;
  }
  return false;
}

VOID CDtsEncoder::WriteBurst(UCHAR* burst) const {
  static constexpr USHORT kPreamble[4] = {0xF872, 0x4E1F, 0x000B, USHORT(kDtsFrameBits)};
  for (int i = 0; i < 4; ++i) {
    burst[2 * i] = UCHAR(kPreamble[i] & 0xFF);
    burst[2 * i + 1] = UCHAR(kPreamble[i] >> 8);
  }
  // 8 preamble bytes and 510 words fill the 2048. Each 16-bit half goes out low byte first:
  // 7FFE8001 becomes FE 7F 01 80. Words 508 and 509 lie past the frame and keep their zeros from
  // operator new.
  for (int i = 0; i < 510; ++i) {
    const ULONG w = m_Words[i];
    UCHAR* out = burst + 8 + 4 * i;
    out[0] = UCHAR(w >> 16);
    out[1] = UCHAR(w >> 24);
    out[2] = UCHAR(w);
    out[3] = UCHAR(w >> 8);
  }
}
