/*
 * Turns captured stereo samples into the rate and width of a client's ring through float filter
 * stages. SetParameters checks the formats once and has Build wire the cascade so that each stage
 * writes straight into the input area of the next, and the last into m_pWork. Process splits the
 * samples into the first stage's input areas, runs the stages in order and lets WriteFrames clip
 * and interleave the result; with equal rates there are no stages and CopySameRate moves the bits
 * directly. Each stage keeps history, read position and phase between calls, so consecutive blocks
 * continue one signal until Reset clears them.
 */
#include "samplerateconverter.h"

#include <cstring>

#include "ratetables.h"

namespace {

ULONG SrcRoundDown4(ULONG value) { return value & ~3u; }

// The ring's float samples (on the 16-bit scale) in its width.
SHORT SrcFloatTo16(float x) {
  // Clipping comes before the cast, because converting a float outside the SHORT range is
  // undefined. The 0.5 makes the truncating cast round to nearest: 1.6 becomes 2 and -1.6 becomes
  // -2.
  if (x >= 32767.0f) return 32767;
  if (x <= -32768.0f) return -32768;
  return static_cast<SHORT>(x >= 0 ? x + 0.5f : x - 0.5f);
}
LONG SrcFloatTo24(float x) {
  // 32768 times 256 would be 8388608, one above the 24-bit maximum. The largest float below it
  // gives 8388607.5, which truncates to 0x7FFFFF.
  if (x >= 32768.0f) return 0x7FFFFF;
  if (x <= -32768.0f) return -8388608;
  return static_cast<LONG>(x * 256.0f);
}
LONG SrcFloatTo32(float x) {
  if (x >= 32768.0f) return 0x7FFFFFFF;
  if (x <= -32768.0f) return -2147483647;
  return static_cast<LONG>(static_cast<double>(x) * 65536.0);
}

// Stores the low bytes in little-endian order one at a time, so 3-byte samples need no alignment
// and the sign-extended top byte of a 24-bit value falls away.
VOID PutSrcSample(PUCHAR at, ULONG value, ULONG bytes) {
  for (ULONG b = 0; b < bytes; ++b) at[b] = static_cast<UCHAR>(value >> (8 * b));
}

}  // namespace

// --- CSrcStage -----------------------------------------------------------------------------

CSrcStage::CSrcStage(Kind kind, ULONG outputCapacity)
    : m_Kind(kind), m_InputCapacity(InputCapacityFor(kind, outputCapacity)), m_OutputCapacity(outputCapacity) {
  // The history must reach back at least one input less than the filter is long: Decimate2 reads
  // 65 older inputs for its 66 taps, Down147 reads 23 and Up160 reads 19.
  switch (kind) {
    case Decimate2:
    case Interpolate2: m_History = 66; break;
    case Decimate4:
    case Interpolate4: m_History = 132; break;
    case Interpolate6: m_History = 72; break;
    default: m_History = 24; break;
  }
}

CSrcStage::~CSrcStage() {
  for (float*& buffer : m_pBuffer) {
    if (buffer) ExFreePool(buffer);
    buffer = nullptr;
  }
}

ULONG CSrcStage::PoolTagOf(Kind kind) {
  switch (kind) {
    case Decimate2:
    case Interpolate2: return kSrcStage2Tag;
    case Decimate4:
    case Interpolate4: return kSrcStage4Tag;
    case Interpolate6: return kSrcStage6Tag;
    default: return kSrcStage147Tag;
  }
}

// Sizes the input to roughly fill `a` outputs, rounded down to a multiple of four. For 480
// outputs, Interpolate2 gets 242, cut to 240, and Decimate4 gets 1922, cut to 1920.
ULONG CSrcStage::InputCapacityFor(Kind kind, ULONG a) {
  switch (kind) {
    case Interpolate2: return SrcRoundDown4(a / 2 + 2);
    case Decimate2: return SrcRoundDown4(2 * a + 2);
    case Interpolate4: return SrcRoundDown4(a / 4 + 2);
    case Decimate4: return SrcRoundDown4(4 * a + 2);
    case Interpolate6: return SrcRoundDown4(a / 6 + 2);
    // The product needs 64 bits once `a` passes about 97000. 480 outputs take 441 inputs; with 4
    // added that is 445, cut to 444.
    case Up160: return SrcRoundDown4(static_cast<ULONG>(static_cast<ULONGLONG>(a) * 44100 / 48000 + 4));
    case Down147: return SrcRoundDown4(static_cast<ULONG>(static_cast<ULONGLONG>(a) * 48000 / 44100 + 4));
  }
  return 0;
}

// Each channel has one block with the history directly before the input area, so that Run can
// index backward into the past. After a failure the first buffer may exist without the second; the
// destructor frees it.
BOOLEAN CSrcStage::Allocate() {
  const SIZE_T bytes = (static_cast<SIZE_T>(m_History) + m_InputCapacity) * sizeof(float);
  for (float*& buffer : m_pBuffer) {
    buffer = static_cast<float*>(ExAllocatePoolWithTag(NonPagedPool, bytes, kSrcChannelTag));
    if (!buffer) return FALSE;
  }
  Reset();
  return TRUE;
}

VOID CSrcStage::Reset() {
  const SIZE_T bytes = (static_cast<SIZE_T>(m_History) + m_InputCapacity) * sizeof(float);
  for (float* buffer : m_pBuffer) {
    if (buffer) std::memset(buffer, 0, bytes);
  }
  m_ReadPosition = 0;
  m_Phase = 0;
}

// Filters both channels at the same positions and returns the frames written. Negative indices
// from x reach inputs of earlier calls; i is the next input to read and starts above 0 when the
// last call stepped past its end.
ULONG CSrcStage::Run(ULONG inputs) {
  if (!m_pOutLeft || !m_pOutRight || !m_pBuffer[0] || !m_pBuffer[1]) return 0;
  if (inputs > m_InputCapacity) inputs = m_InputCapacity;
  const LONG n = static_cast<LONG>(inputs);
  const float* x[2] = {InputLeft(), InputRight()};
  float* out[2] = {m_pOutLeft, m_pOutRight};
  ULONG produced = 0;
  LONG i = m_ReadPosition;
  switch (m_Kind) {
    case Decimate2:
    case Decimate4: {
      const BOOLEAN two = m_Kind == Decimate2;
      const float* h = two ? g_HalfBandLowPass66.h : g_QuarterBandLowPass132.h;
      const LONG taps = two ? 66 : 132;
      const LONG step = two ? 2 : 4;
      // Computes only the outputs that are kept. With step 2 and 5 inputs it reads at 0, 2 and 4
      // and leaves i at 6, so the next call starts at 1 and the spacing holds across blocks.
      for (; i < n && produced < m_OutputCapacity; i += step, ++produced) {
        for (ULONG c = 0; c < 2; ++c) {
          const float* from = x[c] + i - (taps - 1);
          float sum = 0;
          for (LONG t = 0; t < taps; ++t) sum += h[t] * from[t];
          out[c][produced] = sum;
        }
      }
      break;
    }
    case Interpolate2:
    case Interpolate4:
    case Interpolate6: {
      const LONG factor = m_Kind == Interpolate2 ? 2 : (m_Kind == Interpolate4 ? 4 : 6);
      const float* h = m_Kind == Interpolate2 ? g_HalfBandLowPass66.h
                                              : (m_Kind == Interpolate4 ? g_QuarterBandLowPass132.h
                                                                        : g_ConverterLowPass72.h);
      const LONG taps = m_Kind == Interpolate6 ? 12 : 33;
      // An input is taken only if all its outputs fit, so none is left half expanded.
      for (; i < n && produced + factor <= m_OutputCapacity; ++i) {
        for (LONG j = 0; j < factor; ++j, ++produced) {
          for (ULONG c = 0; c < 2; ++c) {
            float sum = 0;
            // Acts as a filter over the input with factor - 1 zeros after each sample: only every
            // factor-th tap meets a real sample, so output j uses taps j, j + factor and so on.
            // Multiplying by factor restores the level that the zeros take away.
            for (LONG k = 0; k < taps; ++k) sum += h[factor * k + j] * x[c][i - k];
            out[c][produced] = static_cast<float>(factor) * sum;
          }
        }
      }
      break;
    }
    case Down147:
      for (; i < n && produced < m_OutputCapacity; ++produced) {
        const float* row = g_PolyphaseDown147.row[m_Phase];
        for (ULONG c = 0; c < 2; ++c) {
          float sum = 0;
          for (LONG k = 0; k < 24; ++k) sum += row[k] * x[c][i - k];
          out[c][produced] = sum;
        }
        // 147 outputs consume 160 inputs, or 1 + 13/147 per output, and the phase counts the
        // 147ths. From 143 it goes to 156, wraps to 9 and skips one more input, so the row index
        // stays within 0 to 146.
        m_Phase += 13;
        ++i;
        if (m_Phase > 146) {
          m_Phase -= 147;
          ++i;
        }
      }
      break;
    case Up160:
      for (; i < n && produced < m_OutputCapacity; ++produced) {
        const float* row = g_PolyphaseUp160.row[m_Phase];
        for (ULONG c = 0; c < 2; ++c) {
          float sum = 0;
          for (LONG k = 0; k < 20; ++k) sum += row[k] * x[c][i - k];
          out[c][produced] = sum;
        }
        // 160 outputs consume 147 inputs, so i moves only when the phase wraps. From 0 the phase
        // goes to 147 and the same input serves again; then 294 wraps to 134 and i advances.
        m_Phase += 147;
        if (m_Phase > 159) {
          m_Phase -= 160;
          ++i;
        }
      }
      break;
  }
  // The last inputs become the history of the next call.
  for (float* buffer : m_pBuffer) std::memmove(buffer, buffer + inputs, m_History * sizeof(float));
  // Index n of this block is index 0 of the next, so a positive rest is the number of new inputs
  // to pass over first.
  i -= n;
  // Inputs a full output plane left unread are dropped, not read again
  // from a history that no longer holds them.
  m_ReadPosition = i < 0 ? 0 : i;
  return produced;
}

// --- CSampleRateConverter ------------------------------------------------------------------

CSampleRateConverter::CSampleRateConverter(PUNKNOWN outer) : CEffectBase(outer) { KeInitializeMutex(&m_Mutex, 0); }

CSampleRateConverter::~CSampleRateConverter() {
  KeWaitForSingleObject(&m_Mutex, Executive, KernelMode, FALSE, nullptr);
  DestroyStages();
  if (m_pWork) ExFreePool(m_pWork);
  m_pWork = nullptr;
  KeReleaseMutex(&m_Mutex, FALSE);
}

VOID CSampleRateConverter::DestroyStages() {
  for (CSrcStage*& stage : m_pCascade) {
    delete stage;
    stage = nullptr;
  }
}

NTSTATUS CSampleRateConverter::Build(ULONG source, ULONG ring, ULONG ringFrames) {
  struct Cascade {
    ULONG Source, Ring;
    CSrcStage::Kind First;
    LONG Second;  // a second stage's kind, or -1
  };
  // Pairs not listed, such as 8000 to 96000, are refused. Equal rates do not come here, since
  // SetParameters builds no stage for them.
  static const Cascade kCascades[] = {
      {192000, 96000, CSrcStage::Decimate2, -1},  {192000, 48000, CSrcStage::Decimate4, -1},
      {192000, 44100, CSrcStage::Decimate4, CSrcStage::Down147},
      {96000, 192000, CSrcStage::Interpolate2, -1}, {96000, 48000, CSrcStage::Decimate2, -1},
      {96000, 44100, CSrcStage::Decimate2, CSrcStage::Down147},
      {48000, 192000, CSrcStage::Interpolate4, -1}, {48000, 96000, CSrcStage::Interpolate2, -1},
      {48000, 44100, CSrcStage::Down147, -1},       {44100, 48000, CSrcStage::Up160, -1},
      {44100, 96000, CSrcStage::Up160, CSrcStage::Interpolate2},
      {44100, 192000, CSrcStage::Up160, CSrcStage::Interpolate4},
      {8000, 48000, CSrcStage::Interpolate6, -1},
      {8000, 44100, CSrcStage::Interpolate6, CSrcStage::Down147},
  };
  const Cascade* found = nullptr;
  for (const Cascade& c : kCascades) {
    if (c.Source == source && c.Ring == ring) found = &c;
  }
  // A pair without a cascade would leave Process nothing to write with.
  if (!found) return STATUS_NOT_SUPPORTED;
  CSrcStage::Kind kinds[2] = {found->First, found->First};
  if (found->Second >= 0) kinds[1] = static_cast<CSrcStage::Kind>(found->Second);
  const ULONG count = found->Second < 0 ? 1 : 2;
  // From the last stage backward: each writes into the next one's input.
  float* outLeft = m_pWork;
  float* outRight = m_pWork + ringFrames;
  ULONG capacity = ringFrames;
  // A stage's input capacity becomes the output capacity of the one before it. For 192000 to 44100
  // with 441 ring frames, Down147 takes 484 inputs, so Decimate4 is sized for 484 outputs and 1936
  // inputs.
  for (ULONG s = count; s-- > 0;) {
    CSrcStage* stage = new (NonPagedPool, CSrcStage::PoolTagOf(kinds[s])) CSrcStage(kinds[s], capacity);
    if (!stage) return STATUS_INSUFFICIENT_RESOURCES;
    // Stored before Allocate, so that DestroyStages also finds a stage whose buffers failed.
    m_pCascade[s] = stage;
    if (!stage->Allocate()) return STATUS_INSUFFICIENT_RESOURCES;
    stage->SetOutput(outLeft, outRight);
    outLeft = stage->InputLeft();
    outRight = stage->InputRight();
    capacity = stage->InputCapacity();
  }
  m_pInputLeft = outLeft;
  m_pInputRight = outRight;
  m_InputCapacity = capacity;
  return STATUS_SUCCESS;
}

NTSTATUS CSampleRateConverter::SetParameters(PVOID data, ULONG size) {
  if (!data || size < sizeof(RateConverterFormat)) return STATUS_INSUFFICIENT_RESOURCES;
  // Configured once in its life; a failed configuration stays failed.
  if (m_bConfigured) return STATUS_SUCCESS;
  EnsurePolyphaseTables();
  KeWaitForSingleObject(&m_Mutex, Executive, KernelMode, FALSE, nullptr);
  m_bConfigured = TRUE;
  std::memcpy(&m_Source, data, sizeof(m_Source));
  m_pRing = m_Source.Ring;
  NTSTATUS status = STATUS_SUCCESS;
  const ULONG ringBits = m_pRing ? m_pRing->Format.wBitsPerSample : 0;
  const ULONG sourceBits = m_Source.BitsPerSample;
  if (!m_pRing || !m_pRing->Buffer || (ringBits != 16 && ringBits != 24 && ringBits != 32) ||
      (sourceBits != 16 && sourceBits != 32)) {
    status = STATUS_INVALID_PARAMETER;
  }
  // The status is tested first, since a missing ring or a zero width would break the division. A
  // 24-bit stereo frame has 6 bytes, so 4800 bytes hold 800 frames.
  const ULONG ringFrames = NT_SUCCESS(status) ? m_pRing->Size / (ringBits / 8 * 2) : 0;
  if (NT_SUCCESS(status) && ringFrames == 0) status = STATUS_INVALID_PARAMETER;
  if (NT_SUCCESS(status)) {
    static const ULONG kRates[] = {8000, 44100, 48000, 96000, 192000};
    BOOLEAN known = FALSE;
    for (ULONG rate : kRates) known = known || rate == m_Source.SampleRate;
    if (!known) status = STATUS_INSUFFICIENT_RESOURCES;
  }
  if (NT_SUCCESS(status)) {
    m_pWork = static_cast<float*>(
        ExAllocatePoolWithTag(NonPagedPool, static_cast<SIZE_T>(ringFrames) * 2 * sizeof(float), kSrcWorkTag));
    if (!m_pWork) status = STATUS_INSUFFICIENT_RESOURCES;
  }
  if (NT_SUCCESS(status)) {
    m_WorkFrames = ringFrames;
    // Equal rates leave m_pCascade empty, which is how Process knows to copy directly.
    if (m_Source.SampleRate != m_pRing->Format.nSamplesPerSec) {
      status = Build(m_Source.SampleRate, m_pRing->Format.nSamplesPerSec, ringFrames);
    }
  }
  if (NT_SUCCESS(status)) {
    Reset();
  } else {
    // Unusable from here on: Process writes nothing.
    DestroyStages();
    // Process tests this pointer before it writes. m_pWork, if allocated, stays until the
    // destructor.
    m_pRing = nullptr;
    m_pInputLeft = m_pInputRight = nullptr;
  }
  KeReleaseMutex(&m_Mutex, FALSE);
  return status;
}

NTSTATUS CSampleRateConverter::Reset() {
  for (CSrcStage* stage : m_pCascade) {
    if (stage) stage->Reset();
  }
  return STATUS_SUCCESS;
}

VOID CSampleRateConverter::CopySameRate(const UCHAR* data, ULONG frames) {
  CaptureRing& ring = *m_pRing;
  const ULONG inBytes = m_Source.BitsPerSample / 8;
  const ULONG outBytes = ring.Format.wBitsPerSample / 8;
  const ULONG frameBytes = outBytes * 2;
  // Only whole frames are used: of 100 bytes with 6-byte frames, 96. A write offset that starts on
  // a frame boundary therefore stays on one, and no frame is split at the end.
  const ULONG ringBytes = ring.Size - ring.Size % frameBytes;
  if (ringBytes == 0) return;
  ULONG offset = ring.WriteOffset % ringBytes;
  // More than the ring holds: only the newest frames stay.
  ULONG skip = 0;
  if (frames > ringBytes / frameBytes) {
    skip = frames - ringBytes / frameBytes;
    // The skipped frames still move the position. With room for 800 frames and 1000 given, 200 are
    // skipped, and the offset ends where writing all 1000 would have left it.
    offset = (offset + skip * frameBytes) % ringBytes;
  }
  if (inBytes == 2 || inBytes == 4) {
    for (ULONG f = skip; f < frames; ++f) {
      PUCHAR to = ring.Buffer + offset;
      for (ULONG c = 0; c < 2; ++c) {
        const UCHAR* from = data + (f * 2 + c) * inBytes;
        ULONG value;
        if (inBytes == outBytes) {
          value = inBytes == 2 ? static_cast<ULONG>(from[0] | from[1] << 8)
                               : static_cast<ULONG>(from[0] | from[1] << 8 | from[2] << 16 | static_cast<ULONG>(from[3]) << 24);
        } else if (inBytes == 4) {
          const ULONG sample = from[0] | from[1] << 8 | from[2] << 16 | static_cast<ULONG>(from[3]) << 24;
          // Narrowing keeps the high bits without rounding: 0x12345678 gives 0x1234 or 0x123456.
          // Widening below fills with zeros, so 0x1234 gives 0x123400 or 0x12340000.
          value = outBytes == 2 ? sample >> 16 : sample >> 8;
        } else {
          const ULONG sample = static_cast<ULONG>(from[0] | from[1] << 8);
          value = outBytes == 3 ? sample << 8 : sample << 16;
        }
        PutSrcSample(to + c * outBytes, value, outBytes);
      }
      offset = (offset + frameBytes) % ringBytes;
    }
  }
  ring.WriteOffset = static_cast<ULONG>((ring.WriteOffset % ringBytes + static_cast<ULONGLONG>(frames) * frameBytes) %
                                        ringBytes);
}

// Interleaves the two planes of m_pWork into the ring. The last stage's output capacity is the
// ring's size in frames, so one call cannot overwrite its own output.
VOID CSampleRateConverter::WriteFrames(ULONG frames) {
  CaptureRing& ring = *m_pRing;
  const ULONG outBytes = ring.Format.wBitsPerSample / 8;
  const ULONG frameBytes = outBytes * 2;
  const ULONG ringBytes = ring.Size - ring.Size % frameBytes;
  if (ringBytes == 0) return;
  const float* plane[2] = {m_pWork, m_pWork + m_WorkFrames};
  ULONG offset = ring.WriteOffset % ringBytes;
  for (ULONG f = 0; f < frames; ++f) {
    for (ULONG c = 0; c < 2; ++c) {
      const float x = plane[c][f];
      ULONG value;
      switch (outBytes) {
        case 2: value = static_cast<USHORT>(SrcFloatTo16(x)); break;
        case 3: value = static_cast<ULONG>(SrcFloatTo24(x)); break;
        default: value = static_cast<ULONG>(SrcFloatTo32(x)); break;
      }
      PutSrcSample(ring.Buffer + offset + c * outBytes, value, outBytes);
    }
    offset += frameBytes;
    if (offset >= ringBytes) offset = 0;
  }
  ring.WriteOffset = offset;
}

NTSTATUS CSampleRateConverter::Process(PVOID data, ULONG frames) {
  if (!m_pRing || !m_pWork || !data) return STATUS_SUCCESS;
  const UCHAR* bytes = static_cast<const UCHAR*>(data);
  if (!m_pCascade[0]) {
    CopySameRate(bytes, frames);
    return STATUS_SUCCESS;
  }
  const ULONG bits = m_Source.BitsPerSample;
  if (bits != 16 && bits != 32) return STATUS_SUCCESS;
  // Only the newest frames the first stage takes.
  ULONG first = 0;
  if (frames > m_InputCapacity) {
    first = frames - m_InputCapacity;
    frames = m_InputCapacity;
  }
  for (ULONG f = 0; f < frames; ++f) {
    for (ULONG c = 0; c < 2; ++c) {
      const ULONG index = (first + f) * 2 + c;
      float value;
      if (bits == 16) {
        SHORT sample;
        std::memcpy(&sample, bytes + index * 2, sizeof(sample));
        value = sample;
      } else {
        LONG sample;
        std::memcpy(&sample, bytes + index * 4, sizeof(sample));
        // Brings 32-bit samples to the 16-bit scale that the output conversions expect: 0x40000000
        // becomes 16384.
        value = static_cast<float>(sample) * (1.0f / 65536.0f);
      }
      (c ? m_pInputRight : m_pInputLeft)[f] = value;
    }
  }
  ULONG count = frames;
  // The count a stage returns is the input count of the next one, whose input area it has just
  // filled.
  for (CSrcStage* stage : m_pCascade) {
    if (stage) count = stage->Run(count);
  }
  WriteFrames(count);
  return STATUS_SUCCESS;
}
