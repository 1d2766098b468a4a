// The real-time DTS encoder: 512 frames of six channels at 48 kHz become one
// DTS Coherent Acoustics core frame of 2031 bytes (5 channels with LFE, 32
// subbands, two subsubframes, no entropy coding), wrapped in a 2048-byte
// IEC 61937 burst.
#pragma once

#include "ntdef.h"


inline constexpr ULONG kDtsEncoderTag = MakeTag("DTSE");

inline constexpr int kDtsFrameSamples = 512;
inline constexpr int kDtsInputChannels = 6;
inline constexpr int kDtsFullChannels = 5;  // centre, left, right, left surround, right surround
inline constexpr int kDtsSubbands = 32;
inline constexpr int kDtsCodedSubbands = 30;  // 30 and 31 go by vector quantisation only
inline constexpr int kDtsPredictedSubbands = 15;
inline constexpr int kDtsSubbandSamples = 16;
inline constexpr int kDtsLfeSamples = 8;
inline constexpr int kDtsFrameBytes = 2031;
inline constexpr int kDtsFrameBits = kDtsFrameBytes * 8;
inline constexpr int kDtsBurstBytes = 2048;
inline constexpr int kDtsBufferWords = 512;
inline constexpr int kDtsHeaderBits = 336;

class CDtsEncoder {
 public:
  static void* operator new(size_t size, POOL_TYPE pool, ULONG tag) noexcept;
  static void operator delete(void* block) noexcept;

  explicit CDtsEncoder(ULONG bitsPerSample);

  // `input`: 512 frames FL, FR, FC, LFE, BL, BR of 16-bit samples (bits per
  // sample up to 16) or 32-bit samples; `burst`: the 2048 bytes to fill.
  VOID EncodeFrame(const VOID* input, UCHAR* burst);

  // What the last frame decided, for inspection; channels in frame order.
  struct FrameView {
    float Subband[kDtsFullChannels][kDtsSubbands][kDtsSubbandSamples];
    UCHAR Abits[kDtsFullChannels][kDtsSubbands];
    UCHAR Transient[kDtsFullChannels][kDtsSubbands];
    UCHAR Predicted[kDtsFullChannels][kDtsSubbands];
    USHORT PredictorIndex[kDtsFullChannels][kDtsSubbands];
    UCHAR ScaleIndex[kDtsFullChannels][kDtsSubbands][2];
    CHAR LfeCode[kDtsLfeSamples];
    UCHAR LfeScaleIndex;
    LONG BudgetBits;  // the allocation's count of the frame
    LONG BodyEndBit;  // where the packed frame ends
    bool Repacked;    // the false-sync guard packed the body again
  };
  const FrameView& LastFrame() const { return m_View; }
  const ULONG* Bitstream() const { return m_Words; }

 private:
  VOID WriteBits(ULONG value, int width);
  VOID WriteFrameHeader();
  VOID Analyse(int channel);
  VOID DetectTransients();
  VOID AnalysePrediction();
  VOID QuantiseScaleFactors();
  VOID EncodeLfe();
  VOID AllocateBits();
  VOID Quantise();
  VOID PackFrameBody();
  bool HasFalseSync(int bodyBits) const;
  VOID WriteBurst(UCHAR* burst) const;

  ULONG m_Words[kDtsBufferWords + 1];
  LONG m_Planes[kDtsInputChannels][kDtsFrameSamples];  // C, L, R, Ls, Rs, LFE on the 24-bit scale
  int m_BitsPerSample;
  int m_HeaderWord, m_HeaderLeft;  // the writer right after the header
  ULONG m_HeaderMask;
  int m_Word, m_Left;              // the running writer: word index, bits left in it
  float m_Thresholds[124];
  float m_Dct[kDtsSubbands][kDtsSubbands];

  // Analysis windows: the last 512 samples before this frame, then the frame.
  float m_Window[kDtsFullChannels][2 * kDtsFrameSamples];
  float m_Energy[kDtsFullChannels][kDtsSubbands];
  float m_Scale[kDtsFullChannels][kDtsSubbands][2];
  SHORT m_Coeff[kDtsFullChannels][kDtsSubbands][4];
  float m_History[kDtsFullChannels][kDtsSubbands][4];
  ULONG m_Code[kDtsFullChannels][kDtsSubbands][2][8];
  UCHAR m_CodeBits[kDtsFullChannels][kDtsSubbands][2];  // per code, by subsubframe
  UCHAR m_CodeCount[kDtsFullChannels][kDtsSubbands];    // codes per subsubframe: 0, 2 or 8
  USHORT m_Hfvq[kDtsFullChannels][2];
  double m_LfeState[3][2];
  int m_TransientCount, m_PredictedCount;
  FrameView m_View;
};
