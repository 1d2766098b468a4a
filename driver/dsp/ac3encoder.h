// The real-time AC-3 encoder: blocks of 256 samples of up to six channels at
// 48 kHz become one 640 kbit/s A/52 frame (1280 words) every six blocks.
// A fixed design: 3/2 with LFE (2/0 accepted), no coupling, no rematrixing,
// new exponents in every block, one SNR offset per block found by search.
#pragma once

#include "dspkit.h"
#include "ntdef.h"

inline constexpr ULONG kAc3EncoderTag = MakeTag("PcNw");

inline constexpr int kAc3BlockSamples = 256;
inline constexpr int kAc3MaxChannels = 6;   // L, C, R, Ls, Rs, LFE
inline constexpr int kAc3MaxFull = 5;
inline constexpr int kAc3FullBins = 181;     // end bin at bandwidth code 9
inline constexpr int kAc3LfeBins = 7;
inline constexpr int kAc3FrameWords = 1280;  // 640 kbit/s at 48 kHz
inline constexpr int kAc3BurstBytes = 6144;  // one IEC 61937 burst: 1536 frames of 4 bytes
inline constexpr SHORT kAc3RequestEncode = 18;

// Status of a block.
enum Ac3Status : SHORT {
  Ac3Ok = 0,
  Ac3BadAcmod = 1,
  Ac3BadFscod = 2,
  Ac3NoBudget = 3,
  Ac3BadDsurmod = 4,
  Ac3BadDialnorm = 5,
  Ac3BadBandwidth = 6,
};

// Filled by the caller before every block.
struct Ac3InputDescriptor {
  SHORT Tag;
  const double* const* Channels;  // six, in the order L, C, R, Ls, Rs, LFE
  const SHORT* Strides;           // six; 0 marks an absent channel
  const SHORT* Reserved;
  SHORT Config1;  // bits 0-2 acmod, bit 3 lfeon, bits 12-13 fscod
  USHORT* Payload;
  SHORT WordsSoFar;
  SHORT Reserved2[2];
  SHORT Config2;  // bits 0-4 dialnorm, bits 5-6 dsurmod, bits 7-10 bandwidth code
  SHORT BlockNumber;
};

struct Ac3BlockOutput {
  SHORT Tag;  // 13
  SHORT BlockWords;
  USHORT* Next;
  SHORT FrameWords;  // whole words since the frame start
};

struct Ac3Reply {
  SHORT Code;  // 326
  SHORT Status;
  Ac3BlockOutput* Output;
};

class CAc3Encoder {
 public:
  static void* operator new(size_t size, POOL_TYPE pool, ULONG tag) noexcept;
  static void operator delete(void* block) noexcept;

  CAc3Encoder();
  ~CAc3Encoder();

  // True when the kit gave both FFT set-ups.
  bool TransformsReady() const { return m_pFft128 != nullptr && m_pFft64 != nullptr; }

  // `request`: low half 18, high half the initial status.
  Ac3Reply* EncodeBlock(Ac3Reply* reply, ULONG request, Ac3InputDescriptor* descriptor, PVOID unused);

  // The input block the caller's channel pointers point into, and the burst
  // halves the caller fills and hands out.
  double* InputBlock() { return m_InputBlock; }
  UCHAR* BurstHalf(int half) { return m_Burst[half]; }
  UCHAR* FillingHalf() const { return m_pFilling; }
  VOID SwitchHalves() { m_pFilling = (m_pFilling == m_Burst[0]) ? m_Burst[1] : m_Burst[0]; }

  // What the last block decided, for inspection.
  struct BlockView {
    SHORT Blksw[kAc3MaxFull];
    SHORT ExpStrategy[kAc3MaxFull];
    SHORT Snr;  // csnroffst * 16 + fsnroffst
    SHORT SkipLeft;  // bits handed on (padding after block 5)
    SHORT Budget[6];  // the block budgets before the side information is taken off (block 0)
    SHORT SideBits;
    SHORT MantissaBits;
    SHORT HeaderBits;
  };
  const BlockView& LastBlock() const { return m_View; }
  const SHORT* Exponents(int channel) const { return channel < m_nFull ? m_Exp[channel] : m_LfeExp; }

  // The analysis window from its formula, w[0..255] (w[511 - n] = w[n]).
  static VOID ComputeWindow(double* w);

  // Bit allocation, public for the tables of worked numbers in the tests.
  struct Masking {
    SHORT Psd[kAc3FullBins];
    SHORT Mask[50];
    SHORT Bands;
  };
  static VOID ComputeMaskingCurve(const SHORT* exponents, int end, Masking* out);
  // The same for `channels` channels of `end` bins at once, into out[0..channels-1].
  static VOID ComputeMaskingCurves(const SHORT* const* exponents, int channels, int end, Masking* out);
  static VOID ComputeBaps(const Masking& masking, int end, int snr, SHORT* bap);
  static int MantissaBitsOf(const int counts[16]);

  // The offset search's count of a block's bins, made once per block so that
  // a trial is a few table reads (see ac3bitalloc.cpp). `channels` maskings
  // of `ends[c]` bins each, `exps[c]` their processed exponents.
  static constexpr int kBitKeys = 784;
  static constexpr int kBitBins = kAc3MaxFull * kAc3FullBins + kAc3LfeBins;
  struct BitCounter {
    bool Keyed;  // false: a masking value outside the keys' range, counted bin by bin
    int Channels;
    const Masking* Maskings;
    const int* Ends;
    int Reach[16];                // per bap, how far beyond the offset its keys reach
    SHORT Key[kBitBins];          // per bin, the channels one after another
    USHORT AtMost[kBitKeys];      // bins whose key is at most the index
    USHORT Scratch[2][kBitKeys];  // counts per key, before they are summed
  };
  static VOID PrepareBitCounter(const SHORT* const* exps, const Masking* maskings, const int* ends, int channels,
                                BitCounter* counter);
  static int MantissaBitsAt(const BitCounter& counter, int snr);
  // The baps of every bin at `snr` (the channels one after another).
  static VOID BapsAt(const BitCounter& counter, int snr, SHORT* bap);

 private:
  struct Transient {
    double Peaks[3][5];  // per level: [0] the previous block's last segment, then 1, 2 or 4 segments
    SHORT PrevBlksw;
    SHORT ExpFlag;
    double Energy;
    double Saved;
  };

  VOID PrepareFrame();
  VOID FilterInputs();
  VOID DetectTransient(int channel);
  VOID ForwardTransform(int channel, bool shortPair, double* spectrum, int keep);
  VOID Dct4(const double* v, int m, double* out, int keep);
  VOID ExtractExponents(double* spectrum, int bins, SHORT* exp);
  VOID ProcessExponents(SHORT* exp, int groupSize, int groups, SHORT* diffs);
  VOID GroupExponents(const SHORT* diffs, int groups, SHORT* codes);
  VOID WriteHeader();
  VOID ComputeBitBudget();
  VOID AllocateBits();
  VOID PrepareSearch();
  VOID QuantizeMantissas();
  VOID PackBlock();
  VOID PackFrameEnd();
  VOID ComputeCrc1();
  VOID ComputeCrc2();
  VOID PutBits(ULONG value, int bits);
  VOID PutRepeated(ULONG value, int bits, int times);
  int SideInfoBits() const;
  bool ChannelPresent(int channel) const { return m_Strides[channel] != 0 && m_Channels[channel] != nullptr; }

  // Frame set-up.
  Ac3InputDescriptor* m_pDescriptor = nullptr;
  SHORT m_Status = 0;
  SHORT m_BlockIndex = 0;
  bool m_FirstCallDone = false;
  SHORT m_Acmod = 7, m_Dsurmod = 0, m_Lfeon = 1, m_Dialnorm = 31, m_Fscod = 0, m_Bandwidth = 9;
  SHORT m_nFull = 5, m_nCh = 6;
  SHORT m_FrameWords = kAc3FrameWords;
  const double* m_Channels[kAc3MaxChannels] = {};
  SHORT m_Strides[kAc3MaxChannels] = {};

  // Bit accounting.
  SHORT m_HeaderBits = 0;
  SHORT m_SideBits = 0;
  SHORT m_Budget[6] = {};
  SHORT m_MantissaBits = 0;
  SHORT m_Left = 0;
  SHORT m_Snr = 0;
  SHORT m_SkipLe = 0, m_SkipL = 0;
  // The offset search's view of the block (PrepareSearch).
  BitCounter m_Counter = {};
  int m_CounterEnds[kAc3MaxChannels] = {};

  // Bit writer.
  USHORT* m_pPayload = nullptr;
  USHORT* m_pBlockStart = nullptr;
  USHORT* m_pWord = nullptr;
  ULONG m_Acc = 0;  // the pending bits are its low m_AccBits; above them lie stale bits
  int m_AccBits = 0;

  // Analysis.
  double m_InputBlock[kAc3MaxChannels * kAc3BlockSamples] = {};
  double m_Work[kAc3MaxChannels][kAc3BlockSamples] = {};  // the conditioned block of every channel
  double m_SegmentPeak[kAc3MaxFull][4] = {};  // the transient high-pass's largest magnitude per segment
  double m_Overlap[kAc3MaxChannels][kAc3BlockSamples / 2] = {};
  double m_DcState[kAc3MaxChannels] = {};
  // The filters' states, z0 and z1 per section: every full channel's
  // high-pass (two sections) and the LFE's low-pass (four).
  double m_HighPassState[kAc3MaxFull][4] = {};
  double m_LfeState[8] = {};
  Transient m_Transient[kAc3MaxFull] = {};
  SHORT m_Blksw[kAc3MaxFull] = {};
  SHORT m_SavedBlksw[kAc3MaxFull] = {};
  SHORT m_Dither[kAc3MaxFull] = {};
  SHORT m_ExpStrategy[kAc3MaxFull] = {};
  double m_Spectrum[kAc3MaxFull][kAc3BlockSamples] = {};
  double m_LfeSpectrum[kAc3BlockSamples] = {};

  // Exponents and allocation.
  SHORT m_Exp[kAc3MaxFull][kAc3FullBins] = {};
  SHORT m_LfeExp[kAc3LfeBins] = {};
  SHORT m_Diffs[kAc3MaxFull][90] = {};
  SHORT m_LfeDiffs[6] = {};
  SHORT m_GroupCodes[kAc3MaxFull][30] = {};
  SHORT m_LfeGroupCodes[2] = {};
  SHORT m_GroupCount[kAc3MaxFull] = {};
  Masking m_Masking[kAc3MaxChannels] = {};
  // Per bin of the block, the full channels' 181 each and then the LFE's 7.
  // The quantiser works eight bins to a step, so the per-bin arrays have room
  // for a last step's spare bins.
  static constexpr int kBinRoom = (kBitBins + 7) & ~7;
  SHORT m_Bap[kBinRoom] = {};
  double m_Value[kBinRoom] = {};  // the mantissas before quantisation
  USHORT m_Mant[kBinRoom] = {};   // right-aligned codes; the packer keeps their low m_Width bits
  UCHAR m_Width[kBinRoom] = {};   // bits the packer writes per bin

  // The bins of each grouped bap (1, 2, 4) in packing order; room for the
  // eight entries every step of the quantiser writes past a list's end.
  SHORT m_GroupBins[3][kBinRoom + 8] = {};
  // The bins whose width is not 0, in bin order, for the packer; the same
  // room for a last step's eight entries.
  SHORT m_SentBins[kBinRoom + 8] = {};
  int m_SentCount = 0;

  // Transforms.
  double m_Window[kAc3BlockSamples] = {};
  // The rotation factors of the long transform and of the short pair.
  double m_TwiddleRe256[128] = {}, m_TwiddleIm256[128] = {};
  double m_TwiddleRe128[64] = {}, m_TwiddleIm128[64] = {};
  // The same four at a time in the order the AVX2 rotations take them, and
  // the window's halves reversed for its fold.
  double m_Twiddle4Re256[128] = {}, m_Twiddle4Im256[128] = {};
  double m_Twiddle4Re128[64] = {}, m_Twiddle4Im128[64] = {};
  double m_WindowReversed[2][128] = {};
  bool m_Avx2 = false;  // the kit's AVX2 variant, read at every block
  DspFftSpecD* m_pFft128 = nullptr;
  DspFftSpecD* m_pFft64 = nullptr;
  DspComplexD m_FftIn[128] = {};
  DspComplexD m_FftOut[256] = {};
  void* m_pFftWork = nullptr;

  // Output.
  Ac3BlockOutput m_Output = {};
  BlockView m_View = {};
  UCHAR* m_pFilling = nullptr;
  alignas(16) UCHAR m_Burst[2][kAc3BurstBytes] = {};
};
