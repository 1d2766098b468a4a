/*
 * Converts 16-bit PCM between mono and stereo and between 48 and 8 kHz. Apart from mono to stereo,
 * which has its own loop, each public function gives a unit shape and a lambda for one unit to
 * ConvertUnits, which checks the arguments, walks the whole units and reports the bytes used and
 * made. The rate changers keep past samples in the caller's history and position, which must
 * persist from call to call or the filters lose their past at block borders.
 */
#include "sampleconverters.h"

#include "kernelhelpers.h"
#include "ratetables.h"

namespace {

// Float to 16 bits: saturated, otherwise truncated toward zero.
SHORT TruncateSampleToShort(float value) {
  if (value >= 32767.0f) return 32767;
  if (value <= -32768.0f) return -32768;
  return static_cast<SHORT>(value);
}

// How a converter walks its input: bytes in and out per unit.
struct ConverterShape {
  // ConvertUnits halves both numbers to step its SHORT pointers, so they must be even. {24, 4} is
  // six stereo frames in and one stereo frame out.
  LONG InBytes;
  LONG OutBytes;
};

// The common argument checks. Returns TRUE when the caller converts; FALSE
// with *status set when the call ends here.
BOOLEAN CheckConverterArguments(SHORT* source, LONG* sourceBytes, SHORT* destination, LONG* destinationBytes, ConverterShape shape,
                       NTSTATUS* status) {
  // Both size pointers are needed even for a size query, which reads one and answers through the
  // other.
  if (!sourceBytes || !destinationBytes) {
    *status = STATUS_UNSUCCESSFUL;
    return FALSE;
  }
  // Two null buffers ask how much input a wanted output needs. For {4, 24}, 100 wanted bytes hold
  // 4 whole units and need 16 bytes; for {24, 4} the answer is 100 * 6 = 600.
  if (!source && !destination) {
    // Integer divisions round toward zero, as the callers size by them.
    const LONG wanted = *destinationBytes;
    *sourceBytes = shape.OutBytes > shape.InBytes ? (wanted / shape.OutBytes) * shape.InBytes
                                                  : wanted * (shape.InBytes / shape.OutBytes);
    *status = STATUS_SUCCESS;
    return FALSE;
  }
  // Exactly one buffer is null here, which is an error and not a query.
  if (!source || !destination) {
    *status = STATUS_UNSUCCESSFUL;
    return FALSE;
  }
  return TRUE;
}

UCHAR AdvanceHistory(LONG* position) {
  // The cast makes the position wrap from 255 to 0, so a ring must have 256 entries.
  const UCHAR next = static_cast<UCHAR>(*position + 1);
  *position = next;
  return next;
}

// Decimation by six: one output per six input frames, aligned to the last.
float DecimateSix(const float* ring, UCHAR position) {
  float sum = 0;
  // h[0] weighs the newest sample, and the cast wraps the index: position 3 with k = 5 reads entry
  // 254. The centre tap h[35] sets a delay of 35 input samples.
  for (int k = 0; k < 72; ++k) sum += g_ConverterLowPass72.h[k] * ring[static_cast<UCHAR>(position - k)];
  return sum;
}

// Interpolation by six, phase j of the newest input.
float InterpolateSix(const float* ring, UCHAR position, int phase) {
  float sum = 0;
  // With five zeros imagined between inputs, only every sixth tap meets a sample, 12 per phase.
  // Phase 5 meets h[35] = 1/6 and otherwise zeros, so it returns the input of five samples before.
  for (int k = 0; k < 12; ++k) sum += g_ConverterLowPass72.h[6 * k + phase] * ring[static_cast<UCHAR>(position - k)];
  // Each phase adds up to about 1/6; the factor restores unity gain.
  return 6.0f * sum;
}

template <class TUnit>
NTSTATUS ConvertUnits(SHORT* source, LONG* sourceBytes, SHORT* destination, LONG* destinationBytes, ConverterShape shape,
             TUnit unit) {
  NTSTATUS status = STATUS_SUCCESS;
  if (!CheckConverterArguments(source, sourceBytes, destination, destinationBytes, shape, &status)) return status;
  // Only whole units are converted: 100 bytes at 24 per unit give 4 units, and *sourceBytes comes
  // back as 96, so the caller must present the last 4 bytes again. A size of zero or less succeeds
  // with 0 bytes. The incoming *destinationBytes is not taken as a limit here, so the destination
  // must have room for every unit.
  const LONG units = *sourceBytes > 0 ? *sourceBytes / shape.InBytes : 0;
  for (LONG u = 0; u < units; ++u) {
    // Units run forward. A shape that grows the data would overwrite input not yet read if the
    // buffers overlapped.
    unit(source + u * (shape.InBytes / 2), destination + u * (shape.OutBytes / 2));
  }
  *sourceBytes = units * shape.InBytes;
  *destinationBytes = units * shape.OutBytes;
  return STATUS_SUCCESS;
}

// The decimators run at raised IRQL from callers that do not save the
// floating-point state for them.
template <class TUnit>
NTSTATUS RunDecimator(SHORT* source, LONG* sourceBytes, SHORT* destination, LONG* destinationBytes, ConverterShape shape,
                      TUnit unit) {
  // Size queries and null buffers do no floating-point work, so they skip the save.
  if (!source || !destination) return ConvertUnits(source, sourceBytes, destination, destinationBytes, shape, unit);
  FpuContextArea fpu;
  const BOOLEAN saved = NT_SUCCESS(SaveFpuStateChecked(&fpu));
  const NTSTATUS status = ConvertUnits(source, sourceBytes, destination, destinationBytes, shape, unit);
  // Only a successful save may be restored; after a failed one the context holds nothing valid.
  if (saved) RestoreFpuStateChecked(&fpu);
  return status;
}

}  // namespace

NTSTATUS ConvertStereoToMono(SHORT* source, LONG* sourceBytes, SHORT* destination, LONG* destinationBytes,
                             ConverterHistory*, LONG*) {
  // Forward, one sample per frame: the output never overtakes the input.
  return ConvertUnits(source, sourceBytes, destination, destinationBytes, {4, 2}, [](const SHORT* in, SHORT* out) {
    // The sum is formed in 32 bits, where two samples cannot overflow. The shift rounds down, not
    // toward zero: -3 and 0 give -2.
    out[0] = static_cast<SHORT>((static_cast<LONG>(in[0]) + in[1]) >> 1);
  });
}

NTSTATUS ConvertMonoToStereo(SHORT* source, LONG* sourceBytes, SHORT* destination, LONG* destinationBytes,
                             ConverterHistory*, LONG*) {
  NTSTATUS status = STATUS_SUCCESS;
  // The shared check would answer a query with (wanted / 4) * 2, which is 2 for 7 bytes; the shift
  // below replaces that with 3.
  if (!CheckConverterArguments(source, sourceBytes, destination, destinationBytes, {2, 4}, &status)) {
    // The size query halves with an arithmetic shift.
    if (NT_SUCCESS(status) && !source && !destination) *sourceBytes = *destinationBytes >> 1;
    return status;
  }
  const LONG samples = *sourceBytes > 0 ? *sourceBytes / 2 : 0;
  // Backward from the last sample, so that the output may lie over the input.
  for (LONG i = samples - 1; i >= 0; --i) {
    // Sample i lands at 2i and 2i + 1, never below i, so the samples still to be read stay intact.
    const SHORT x = source[i];
    destination[2 * i] = x;
    destination[2 * i + 1] = x;
  }
  *sourceBytes = samples * 2;
  *destinationBytes = samples * 4;
  return STATUS_SUCCESS;
}

NTSTATUS Convert48kTo8kStereo(SHORT* source, LONG* sourceBytes, SHORT* destination, LONG* destinationBytes,
                              ConverterHistory* history, LONG* position) {
  // The history is required only when converting; a size query may leave it null.
  if (source && destination && (!history || !position)) return STATUS_UNSUCCESSFUL;
  return RunDecimator(source, sourceBytes, destination, destinationBytes, {24, 4}, [&](const SHORT* in, SHORT* out) {
    UCHAR pos = 0;
    for (int f = 0; f < 6; ++f) {
      pos = AdvanceHistory(position);
      history->Left[pos] = in[2 * f];
      history->Right[pos] = in[2 * f + 1];
    }
    // Runs after all six frames are in the rings. Both channels use the same position, which keeps
    // them aligned in time.
    out[0] = TruncateSampleToShort(DecimateSix(history->Left, pos));
    out[1] = TruncateSampleToShort(DecimateSix(history->Right, pos));
  });
}

NTSTATUS Convert48kStereoTo8kMono(SHORT* source, LONG* sourceBytes, SHORT* destination, LONG* destinationBytes,
                                  ConverterHistory* history, LONG* position) {
  if (source && destination && (!history || !position)) return STATUS_UNSUCCESSFUL;
  return RunDecimator(source, sourceBytes, destination, destinationBytes, {24, 2}, [&](const SHORT* in, SHORT* out) {
    UCHAR pos = 0;
    for (int f = 0; f < 6; ++f) {
      pos = AdvanceHistory(position);
      history->Left[pos] = in[2 * f];
      history->Right[pos] = in[2 * f + 1];
    }
    // Averaging before truncation rounds once: 3.5 and 4.5 give 4, where truncating each channel
    // first would give 3.
    out[0] = TruncateSampleToShort((DecimateSix(history->Left, pos) + DecimateSix(history->Right, pos)) * 0.5f);
  });
}

NTSTATUS Convert48kMonoTo8kStereo(SHORT* source, LONG* sourceBytes, SHORT* destination, LONG* destinationBytes,
                                  ConverterHistory* history, LONG* position) {
  if (source && destination && (!history || !position)) return STATUS_UNSUCCESSFUL;
  return RunDecimator(source, sourceBytes, destination, destinationBytes, {12, 4}, [&](const SHORT* in, SHORT* out) {
    UCHAR pos = 0;
    for (int f = 0; f < 6; ++f) {
      pos = AdvanceHistory(position);
      // Only the left ring is written. A stereo converter given the same history afterwards would
      // filter old samples in its right channel.
      history->Left[pos] = in[f];
    }
    const SHORT y = TruncateSampleToShort(DecimateSix(history->Left, pos));
    out[0] = y;
    out[1] = y;
  });
}

NTSTATUS Convert8kTo48kStereo(SHORT* source, LONG* sourceBytes, SHORT* destination, LONG* destinationBytes,
                              ConverterHistory* history, LONG* position) {
  if (source && destination && (!history || !position)) return STATUS_UNSUCCESSFUL;
  // Calls ConvertUnits directly, so no floating-point state is saved here, unlike in the
  // decimators.
  return ConvertUnits(source, sourceBytes, destination, destinationBytes, {4, 24}, [&](const SHORT* in, SHORT* out) {
    // The ring moves one step per 8 kHz frame here but one per 48 kHz frame in the decimators, so
    // the two directions need separate histories.
    const UCHAR pos = AdvanceHistory(position);
    history->Left[pos] = in[0];
    history->Right[pos] = in[1];
    // Phase 0 is the earliest of the six output frames.
    for (int j = 0; j < 6; ++j) {
      out[2 * j] = TruncateSampleToShort(InterpolateSix(history->Left, pos, j));
      out[2 * j + 1] = TruncateSampleToShort(InterpolateSix(history->Right, pos, j));
    }
  });
}

NTSTATUS Convert8kStereoTo48kMono(SHORT* source, LONG* sourceBytes, SHORT* destination, LONG* destinationBytes,
                                  ConverterHistory* history, LONG* position) {
  if (source && destination && (!history || !position)) return STATUS_UNSUCCESSFUL;
  return ConvertUnits(source, sourceBytes, destination, destinationBytes, {4, 12}, [&](const SHORT* in, SHORT* out) {
    const UCHAR pos = AdvanceHistory(position);
    history->Left[pos] = in[0];
    history->Right[pos] = in[1];
    // The sum of both channels, saturated: unlike the other stereo-to-mono
    // paths, which take half of it, so that a signal in both channels above
    // half scale clips here.
    for (int j = 0; j < 6; ++j) {
      // A steady 20000 in both channels adds up to about 40000 and comes out as 32767.
      out[j] = TruncateSampleToShort(InterpolateSix(history->Left, pos, j) + InterpolateSix(history->Right, pos, j));
    }
  });
}

NTSTATUS Convert8kMonoTo48kStereo(SHORT* source, LONG* sourceBytes, SHORT* destination, LONG* destinationBytes,
                                  ConverterHistory* history, LONG* position) {
  if (source && destination && (!history || !position)) return STATUS_UNSUCCESSFUL;
  return ConvertUnits(source, sourceBytes, destination, destinationBytes, {2, 24}, [&](const SHORT* in, SHORT* out) {
    const UCHAR pos = AdvanceHistory(position);
    history->Left[pos] = in[0];
    for (int j = 0; j < 6; ++j) {
      // Filtered once and written to both channels, which are therefore identical.
      const SHORT y = TruncateSampleToShort(InterpolateSix(history->Left, pos, j));
      out[2 * j] = y;
      out[2 * j + 1] = y;
    }
  });
}
