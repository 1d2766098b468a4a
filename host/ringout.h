// What plays after a stream's last data has reached the device: the room's
// reverb rings on. The commands that stream (play, a scene) keep the device
// running until its output has fallen silent, for at least the room's decay
// time, and at most as long as the longest tail lasts.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "scheduler.h"
#include "sim/audio.h"

namespace host {

// What the device plays, passed on to `out` (null: nowhere), with the
// length of the silence it ends in: digital silence, or with a quiet level
// samples of 16 bits within that many steps of zero (the silence of a
// dithered output never stays at zero).
class QuietWatch : public sim::AudioSink {
 public:
  explicit QuietWatch(std::shared_ptr<sim::AudioSink> out) : out_(std::move(out)) {}
  void SetQuietLevel(int level) { level_ = level; }
  void Write(const sim::PcmFormat& format, std::span<const uint8_t> frames) override;
  void Gap(const sim::PcmFormat& format, size_t frames) override;
  // Seconds of silence at the end of what was played.
  double QuietSeconds() const { return rate_ ? double(quiet_) / rate_ : 0; }

 private:
  // A 16-bit frame whose every sample is within the quiet level of zero.
  bool QuietFrame(const sim::PcmFormat& format, const uint8_t* frame) const;

  std::shared_ptr<sim::AudioSink> out_;
  int level_ = 0;
  uint64_t quiet_ = 0;
  uint32_t rate_ = 0;
};

// The ring-out after the stream's data has played.
struct RingOut {
  // The longest reverb tail (20 s at an HF ratio of 2.0, a quarter more) and
  // the silence that ends it.
  static constexpr int64_t kMostTicks = 60 * plat::kTicksPerSecond;
  static constexpr double kQuietSeconds = 0.1;

  // The least ring-out of a room whose slowest band decays in `decay`
  // seconds times `hfRatio` where that is above 1: a room's response can
  // fall silent between late echoes for longer than the quiet that ends a
  // ring-out, so it lasts at least this. 0 for no room (or a value that is
  // not a time).
  static int64_t LeastTicks(double decay, double hfRatio);

  int64_t leastTicks = 0;

  // True once `elapsed` ticks have passed since the stream's data had
  // played and the output has gone quiet after the least ring-out (`watch`
  // null: the least ring-out alone), or the longest ring-out has passed.
  bool Done(int64_t elapsed, const QuietWatch* watch) const {
    return (elapsed >= leastTicks && (!watch || watch->QuietSeconds() >= kQuietSeconds)) || elapsed >= kMostTicks;
  }
};

}  // namespace host
