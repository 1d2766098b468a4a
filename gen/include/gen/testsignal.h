// The short test signal that `make run` plays: 16-bit PCM of 2, 6 or 8
// channels at 44.1 or 48 kHz, in which every channel differs from the others,
// written as a WAVE file with libsndfile. Nothing of it is committed: the
// build makes it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace kt540gen {

enum class SignalPattern {
  // Channel c carries a sine of 250 * (c + 1) Hz at a quarter of full scale,
  // so each speaker is heard at its own pitch.
  Tones,
  // Channel c of frame n holds (c << 13) | (n mod 8192) as a 16-bit word: the
  // top three bits name the channel, the rest count frames, so a swapped
  // channel or a lost or repeated frame shows in the data.
  Counter,
};

struct TestSignal {
  uint32_t rate = 48000;
  uint16_t channels = 2;
  double seconds = 2.0;
  SignalPattern pattern = SignalPattern::Tones;

  uint64_t Frames() const;  // rate * seconds, rounded to the nearest frame
};

// "" when the signal can be made, else what is wrong with it.
std::string CheckTestSignal(const TestSignal& signal);

// Sample `channel` of frame `frame`.
int16_t TestSignalSample(const TestSignal& signal, unsigned channel, uint64_t frame);

// Writes the signal to `path` (16-bit PCM WAVE). Returns "" on success, else
// a message; on failure no file is left at `path` (an existing one stays
// as it was).
std::string WriteTestSignal(const std::filesystem::path& path, const TestSignal& signal);

}  // namespace kt540gen
