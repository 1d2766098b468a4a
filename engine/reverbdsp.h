// The environmental reverb: an input delay line per side with four early
// reflection taps each, and four late taps feeding a four-line feedback
// delay network. The base keeps the block bookkeeping and the taps; the two
// variants (32-bit floats with broadband decay; 16-bit integers with HF
// damping and modulated lines) keep the lines and do the processing.
#pragma once

#include "wdm.h"
#include "alignednew.h"
#include "envrecords.h"

class CEnvListener;

inline constexpr ULONG kReverbLines = 4;
inline constexpr ULONG kReverbTaps = 4;

struct ReverbTap {
  ULONG current;  // sample index into the input lines
  ULONG target;
  float gain;
  ULONG changed;
};

class CReverbDsp {
 public:
  CReverbDsp();
  virtual ~CReverbDsp();
  CReverbDsp(const CReverbDsp&) = delete;
  CReverbDsp& operator=(const CReverbDsp&) = delete;

  static void* operator new(size_t size) noexcept { return AlignedNew(size); }
  static void operator delete(void* p) noexcept { AlignedDelete(p); }

  // 0, or non-zero when the variant's lines cannot be allocated.
  virtual ULONG Init(ULONG rate, ULONG count, ULONG block);
  virtual VOID Close();
  // Takes the words of `mask` from the listener's block.
  virtual VOID SetParameters(const EnvParameters* p, ULONG mask);
  virtual VOID Reset();
  // One block of B samples per side: floats (float variant) or 32-bit
  // integers (integer variant), on the 16-bit scale.
  virtual VOID WriteInput(const VOID* left, const VOID* right, ULONG running);
  virtual VOID MixLines() {}
  virtual VOID WriteLines() {}
  virtual VOID ReadLines() {}
  virtual VOID OutputStereo(VOID*, VOID*) {}
  // Front left, front right, rear left, rear right: B samples each, of the
  // variant's sample type.
  virtual VOID OutputQuad(VOID* fl, VOID* fr, VOID* rl, VOID* rr, ULONG accumulate);

  // Runs one block; TRUE while the tail is active.
  BOOLEAN RunBlock(const VOID* left, const VOID* right, ULONG running, VOID* const out[4], ULONG accumulate);
  VOID AdvanceTaps();

  // The listener that pushes to this DSP; it hears when the DSP goes.
  VOID AttachListener(CEnvListener* listener) { m_pListener = listener; }

  ULONG GetRate() const { return m_Rate; }
  ULONG GetBlock() const { return m_Block; }
  ULONG GetInputLength() const { return m_InputLength; }
  ULONG GetInputWrite() const { return m_InputWrite; }
  ULONG GetTailLength() const { return m_TailLength; }
  ULONG GetTailCounter() const { return m_TailCounter; }
  const ReverbTap& GetEarlyTapA(ULONG i) const { return m_EarlyA[i]; }
  const ReverbTap& GetEarlyTapB(ULONG i) const { return m_EarlyB[i]; }
  const ReverbTap& GetLateTap(ULONG i) const { return m_Late[i]; }
  ULONG GetTapScale() const { return m_Rate / 11025; }
  // The integer variant takes 32-bit integer samples, the float one floats.
  virtual BOOLEAN TakesIntegers() const { return FALSE; }

 protected:
  // (base - offset) wrapped into 0..length-1, rounded down to `align`.
  static ULONG WrapPosition(LONGLONG position, ULONG length, ULONG align);
  // The network runs while the tail counter is not zero.
  BOOLEAN NetworkRuns() const { return m_TailCounter != 0; }

  ULONG m_Mask;
  ULONG m_Rate;
  ULONG m_Count;
  ULONG m_Block;
  ULONG m_Lines;
  ULONG m_TailLength;
  ULONG m_TailCounter;
  ULONG m_InputLength;
  ULONG m_InputWrite;
  ULONG m_InputLength2;
  ReverbTap m_EarlyA[kReverbTaps];
  ReverbTap m_EarlyB[kReverbTaps];
  ReverbTap m_Late[kReverbTaps];
  CEnvListener* m_pListener;
  BOOLEAN m_bLatePlaced;
};

// The tap tables at 11025 Hz and the lines' spread by diffusion.
namespace reverb_tables {
inline constexpr ULONG kEarlyA[kReverbTaps] = {40, 72, 128, 168};
inline constexpr ULONG kEarlyB[kReverbTaps] = {40, 88, 112, 144};
inline constexpr float kSpread[kReverbLines] = {0.746f, 0.0f, 0.273f, 0.638f};
inline constexpr ULONG kTapAlign = 16;
inline constexpr ULONG kLineAlign = 8;
}  // namespace reverb_tables

// A variant's delay memory in one block: two input lines of M samples, and
// per network line a ring of L samples and a mix block of B. The network
// may keep a wider sample than the input lines (`LineSample`).
template <class Sample, class LineSample = Sample>
struct ReverbMemory {
  VOID* block = nullptr;
  Sample* input[2] = {};
  LineSample* line[kReverbLines] = {};
  LineSample* mix[kReverbLines] = {};
  SIZE_T inputSamples = 0;
  SIZE_T lineSamples = 0;

  BOOLEAN Allocate(ULONG inputLength, ULONG lineLength, ULONG blockLength) {
    Free();
    inputSamples = 2 * static_cast<SIZE_T>(inputLength);
    lineSamples = kReverbLines * (static_cast<SIZE_T>(lineLength) + blockLength);
    // The network's rings first: the wider samples keep their alignment.
    block = AlignedNew(lineSamples * sizeof(LineSample) + inputSamples * sizeof(Sample));
    if (block == nullptr) {
      inputSamples = lineSamples = 0;
      return FALSE;
    }
    LineSample* p = static_cast<LineSample*>(block);
    for (ULONG i = 0; i < kReverbLines; ++i) {
      line[i] = p;
      p += lineLength;
      mix[i] = p;
      p += blockLength;
    }
    Sample* q = reinterpret_cast<Sample*>(p);
    for (Sample*& in : input) {
      in = q;
      q += inputLength;
    }
    Zero();
    return TRUE;
  }
  VOID Zero() {
    if (block == nullptr) return;
    LineSample* lines = static_cast<LineSample*>(block);
    for (SIZE_T i = 0; i < lineSamples; ++i) lines[i] = 0;
    for (SIZE_T i = 0; i < inputSamples; ++i) input[0][i] = 0;
  }
  VOID Free() {
    AlignedDelete(block);
    block = nullptr;
    inputSamples = lineSamples = 0;
    input[0] = input[1] = nullptr;
    for (ULONG i = 0; i < kReverbLines; ++i) line[i] = mix[i] = nullptr;
  }
};

// The line delay in samples for a room size and diffusion (line i).
LONG ReverbLineDelay(float size, float diffusion, ULONG line, ULONG rate);
