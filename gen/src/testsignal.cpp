/*
 * Computes a test signal sample by sample and stores it as a 16-bit WAVE file. WriteTestSignal
 * first has CheckTestSignal vet the settings, then fills interleaved blocks from TestSignalSample,
 * which depends only on settings, channel and frame, so block borders leave no trace in the
 * signal. Errors travel as strings, and an empty one means success.
 */
#include "gen/testsignal.h"

#include <sndfile.h>

#include <cmath>
#include <numbers>
#include <system_error>
#include <vector>

namespace kt540gen {

namespace {
constexpr double kLongest = 600.0;  // seconds; a test signal is short
}

uint64_t TestSignal::Frames() const { return uint64_t(std::llround(double(rate) * seconds)); }

std::string CheckTestSignal(const TestSignal& s) {
  if (s.channels != 2 && s.channels != 6 && s.channels != 8)
    return "channels must be 2, 6 or 8, not " + std::to_string(s.channels);
  if (s.rate != 44100 && s.rate != 48000) return "rate must be 44100 or 48000 Hz, not " + std::to_string(s.rate);
  // The negated comparisons also refuse NaN, and they run before Frames() does its rounding. A
  // length that rounds to no frame is refused too: 0.00001 s at 48000 Hz is 0.48 frames.
  if (!(s.seconds > 0.0) || !(s.seconds <= kLongest) || s.Frames() == 0)
    return "seconds must be more than 0 and at most " + std::to_string(int(kLongest));
  return "";
}

int16_t TestSignalSample(const TestSignal& s, unsigned channel, uint64_t frame) {
  // Channel in the top 3 bits, frame in the low 13, so the count restarts every 8192 frames.
  // Channel 2, frame 5 gives 0x4005; channels from 4 up come out negative.
  if (s.pattern == SignalPattern::Counter) return int16_t(uint16_t(((channel & 7u) << 13) | (frame & 0x1FFFu)));
  const double hz = 250.0 * (channel + 1);
  // The phase is reduced to whole cycles first, so that long signals keep full precision.
  const uint64_t cycle = (uint64_t(hz) * frame) % s.rate;
  // Channel 1 (500 Hz) at 48000 Hz, frame 100: 50000 % 48000 = 2000, which is 1/24 of a turn.
  const double phase = 2.0 * std::numbers::pi * double(cycle) / double(s.rate);
  return int16_t(std::lround(0.25 * 32767.0 * std::sin(phase)));
}

std::string WriteTestSignal(const std::filesystem::path& path, const TestSignal& s) {
  if (std::string why = CheckTestSignal(s); !why.empty()) return why;
  // Written beside the target and renamed when whole, so that a failure
  // leaves nothing half-written under the name.
  std::filesystem::path part = path;
  part += ".part";
  SF_INFO info{};
  info.samplerate = int(s.rate);
  info.channels = s.channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(part.string().c_str(), SFM_WRITE, &info);
  // There is no handle to ask after a failed open; a null one gives libsndfile's last open error.
  if (!file) return "cannot write " + path.string() + ": " + sf_strerror(nullptr);
  std::string error;
  const uint64_t total = s.Frames();
  std::vector<short> block;
  for (uint64_t at = 0; at < total && error.empty();) {
    const uint64_t n = std::min<uint64_t>(total - at, 4800);
    block.resize(size_t(n) * s.channels);
    for (uint64_t f = 0; f < n; ++f)
      for (unsigned c = 0; c < s.channels; ++c) block[size_t(f) * s.channels + c] = TestSignalSample(s, c, at + f);
    if (sf_writef_short(file, block.data(), sf_count_t(n)) != sf_count_t(n))
      error = "cannot write " + path.string() + ": " + sf_strerror(file);
    at += n;
  }
  // Closed even after a failed write, and before the rename, since closing completes the sizes in
  // the WAVE header. An earlier error keeps its message.
  if (sf_close(file) != 0 && error.empty()) error = "cannot close " + path.string();
  std::error_code ec;
  if (error.empty()) {
    std::filesystem::rename(part, path, ec);
    if (ec) error = "cannot write " + path.string() + ": " + ec.message();
  }
  if (!error.empty()) std::filesystem::remove(part, ec);
  return error;
}

}  // namespace kt540gen
