// The room virtualiser's 16-bit fixed-point kit: the binaural FIR, two gain
// stages, mono and stereo delay lines with their taps and multi-tap
// readers, and the two blocks built from them, the room diffuser and the
// stereo upmixer. Samples are int16 with Q15 or Q16 gains and saturating
// arithmetic. Lines and readers are plain members of their owner: Init
// returns 1 when already initialised or out of memory, else 0.
#pragma once

#include "wdm.h"

inline constexpr ULONG kBinauralTaps = 50;

// y = sum c[m] x[j - 1 - m], each pair of products rounded to a unit before
// it is added; `in` must have kBinauralTaps samples of history before it.
// Every product of the kit is rounded to the nearest unit (halves away
// from zero), so that sound carries no offset through it.
VOID ApplyBinauralFir(SHORT* out, const SHORT* in, BOOLEAN accumulate, const SHORT response[kBinauralTaps],
                      SHORT gain, ULONG n);
// t = in gain / 2^15, rounded; out = t, or sat16(out + t) when accumulating.
VOID GainAddInt16(SHORT* out, const SHORT* in, BOOLEAN accumulate, SHORT gain, ULONG n);
// The same into 32 bits, without saturation.
VOID GainToInt32(LONG* out, const SHORT* in, BOOLEAN accumulate, SHORT gain, ULONG n);

// A ring of L samples (L: the length plus 7, down to a multiple of 4),
// followed by a mirror of its first four samples.
class CDelayLine {
 public:
  CDelayLine() = default;
  ~CDelayLine() { Free(); }
  CDelayLine(const CDelayLine&) = delete;
  CDelayLine& operator=(const CDelayLine&) = delete;

  ULONG Init(ULONG length, SHORT feedback);
  ULONG Free();
  VOID Write(SHORT x);
  VOID Write4(const SHORT x[4]);

  ULONG Length() const { return m_Length; }
  ULONG WritePosition() const { return m_Write; }
  SHORT At(ULONG position) const { return m_pRing[position]; }

 private:
  BOOLEAN m_bInitialised = FALSE;
  PVOID m_pBlock = nullptr;
  SHORT* m_pRing = nullptr;
  ULONG m_Length = 0;
  ULONG m_Write = 0;
  const SHORT* m_pFeedback = nullptr;
  alignas(8) SHORT m_Feedback[4] = {};
};

class CStereoDelayLine {
 public:
  CStereoDelayLine() = default;
  ~CStereoDelayLine() { Free(); }
  CStereoDelayLine(const CStereoDelayLine&) = delete;
  CStereoDelayLine& operator=(const CStereoDelayLine&) = delete;

  ULONG Init(ULONG length, SHORT feedback);
  ULONG Free();
  VOID Write(SHORT left, SHORT right);
  VOID Write4(const SHORT left[4], const SHORT right[4]);

  ULONG Length() const { return m_Length; }
  ULONG WritePosition() const { return m_Write; }
  SHORT At(ULONG channel, ULONG position) const { return m_pRing[channel][position]; }

 private:
  BOOLEAN m_bInitialised = FALSE;
  PVOID m_pBlock = nullptr;
  SHORT* m_pRing[2] = {};
  ULONG m_Length = 0;
  ULONG m_Write = 0;
  const SHORT* m_pFeedback = nullptr;
  alignas(8) SHORT m_Feedback[4] = {};
};

class CStereoTap {
 public:
  ULONG Init(const CStereoDelayLine* line, ULONG delay);
  VOID Read(SHORT* left, SHORT* right, BOOLEAN add);
  VOID Read4(SHORT left[4], SHORT right[4], BOOLEAN add);

 private:
  BOOLEAN m_bInitialised = FALSE;
  const CStereoDelayLine* m_pLine = nullptr;
  ULONG m_Read[2] = {};
};

// One (delay, gain) row of a reader's table; the gain acts as gain/65536.
struct TapSpec {
  SHORT Delay;
  SHORT Gain;
};

class CMultiTapReader {
 public:
  static constexpr ULONG kMaxTaps = 16;
  ULONG Init(const CDelayLine* line, const TapSpec* taps, ULONG count);
  VOID Read(SHORT* out, BOOLEAN accumulate);
  VOID Read4(SHORT out[4], BOOLEAN accumulate);

 private:
  BOOLEAN m_bInitialised = FALSE;
  const CDelayLine* m_pLine = nullptr;
  ULONG m_Count = 0;
  ULONG m_Read[kMaxTaps] = {};
  alignas(8) SHORT m_Gain[kMaxTaps][4] = {};
  ULONG m_NextToWrap = 0;
};

// A recirculating diffuser: the feed, pre-delayed by 352 samples, into a
// 1444-sample line fed back at a quarter, read by two 16-tap readers that
// are added to the two outputs.
class CRoomDiffuser {
 public:
  ULONG Init(LONG level, ULONG variant);
  // Releases the lines; a later Init starts afresh.
  VOID Free();
  VOID SetLevel(LONG level);
  VOID Process(const SHORT* feed, SHORT* left, SHORT* right, ULONG n);

 private:
  VOID Step(SHORT feed, SHORT* left, SHORT* right);

  BOOLEAN m_bInitialised = FALSE;
  ULONG m_Phase = 0;
  SHORT m_Gain = 0;
  CDelayLine m_PreDelay;
  ULONG m_PreTap = 0;
  CDelayLine m_Recirculation;
  CMultiTapReader m_OutputA, m_OutputB;
};

// A stereo pair made into five channels: the front pair delayed by 240
// samples, a centre from their sum, two backs from taps of their
// difference.
class CStereoUpmixer {
 public:
  ULONG Init(ULONG lengthMs);
  VOID Free();
  VOID Process(SHORT* left, SHORT* centre, SHORT* right, SHORT* backLeft, SHORT* backRight, BOOLEAN accumulate,
               ULONG n);

 private:
  BOOLEAN m_bInitialised = FALSE;
  ULONG m_Phase = 0;
  CStereoDelayLine m_Front;
  CStereoTap m_FrontTap;
  CDelayLine m_Difference;
  CMultiTapReader m_BackLeft, m_BackRight;
};
