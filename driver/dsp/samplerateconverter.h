// CSampleRateConverter: lets a capture client receive the capture stream at
// its own rate and sample width. Configured once with the client's ring and
// the source format, it converts every piece of capture data handed to
// Process and writes it into the ring, advancing the ring's write position.
// Rates 8000, 44100, 48000, 96000 and 192000 Hz are joined by cascades of at
// most two stages; samples are stereo, 16 or 32 bits in, 16, 24 or 32 bits
// into the ring.
#pragma once

#include "effectbase.h"

inline constexpr ULONG kSrcWorkTag = MakeTag("SRC2");
inline constexpr ULONG kSrcStage2Tag = MakeTag("SRC3");
inline constexpr ULONG kSrcStage4Tag = MakeTag("SRC4");
inline constexpr ULONG kSrcStage147Tag = MakeTag("SRC5");
inline constexpr ULONG kSrcChannelTag = MakeTag("SRC6");
inline constexpr ULONG kSrcStage6Tag = MakeTag("SRC7");

// A client's ring as the converter writes it. The client keeps it for the
// converter's life.
struct CaptureRing {
  PUCHAR Buffer;
  ULONG Size;         // bytes
  ULONG WriteOffset;  // bytes; the converter advances it
  WAVEFORMATEX Format;  // the rate and the sample width are read; stereo
};

// SetParameters' record: the ring and the source format's head.
#pragma pack(push, 2)
struct RateConverterFormat {
  CaptureRing* Ring;
  USHORT FormatTag;
  USHORT Channels;  // 2 expected
  ULONG SampleRate;
  ULONG AvgBytesPerSec;
  USHORT BlockAlign;
  USHORT BitsPerSample;  // 16 or 32
};
#pragma pack(pop)

// One stage of a cascade: a low-pass with its history per channel, reading
// its input area and writing into the output planes it is given.
class CSrcStage : public CPoolAllocated {
 public:
  enum Kind { Decimate2, Decimate4, Interpolate2, Interpolate4, Interpolate6, Down147, Up160 };
  CSrcStage(Kind kind, ULONG outputCapacity);
  ~CSrcStage();
  CSrcStage(const CSrcStage&) = delete;
  CSrcStage& operator=(const CSrcStage&) = delete;

  // The channel buffers; FALSE when the pool is exhausted.
  BOOLEAN Allocate();
  VOID SetOutput(float* left, float* right) {
    m_pOutLeft = left;
    m_pOutRight = right;
  }
  float* InputLeft() const { return m_pBuffer[0] + m_History; }
  float* InputRight() const { return m_pBuffer[1] + m_History; }
  ULONG InputCapacity() const { return m_InputCapacity; }
  VOID Reset();
  // Converts `inputs` frames of the input areas; returns the frames written.
  ULONG Run(ULONG inputs);

  // The stage's input capacity for an output capacity of `frames`.
  static ULONG InputCapacityFor(Kind kind, ULONG frames);
  static ULONG PoolTagOf(Kind kind);

 private:
  Kind m_Kind;
  ULONG m_History;
  float* m_pBuffer[2] = {};  // history, then the input area
  float* m_pOutLeft = nullptr;
  float* m_pOutRight = nullptr;
  ULONG m_InputCapacity;
  ULONG m_OutputCapacity;
  LONG m_ReadPosition = 0;
  ULONG m_Phase = 0;
};

class CSampleRateConverter : public CEffectBase {
 public:
  static constexpr ULONG kPoolTag = MakeTag("SRC1");
  explicit CSampleRateConverter(PUNKNOWN outer);
  ~CSampleRateConverter() override;

  STDMETHODIMP SetParameters(PVOID data, ULONG size) override;
  STDMETHODIMP Process(PVOID data, ULONG frames) override;
  STDMETHODIMP Reset() override;

  // For the tests: the stages built, in processing order (null past the last).
  const CSrcStage* Stage(ULONG index) const { return index < 2 ? m_pCascade[index] : nullptr; }
  ULONG InputCapacity() const { return m_InputCapacity; }

 private:
  NTSTATUS Build(ULONG sourceRate, ULONG ringRate, ULONG ringFrames);
  VOID CopySameRate(const UCHAR* data, ULONG frames);
  VOID WriteFrames(ULONG frames);
  VOID DestroyStages();

  CaptureRing* m_pRing = nullptr;
  CSrcStage* m_pCascade[2] = {};
  RateConverterFormat m_Source = {};
  KMUTEX m_Mutex;
  float* m_pInputLeft = nullptr;
  float* m_pInputRight = nullptr;
  float* m_pWork = nullptr;  // left plane, then the right one
  ULONG m_WorkFrames = 0;
  ULONG m_InputCapacity = 0;
  BOOLEAN m_bConfigured = FALSE;
};
