// WAVE files as device sources and sinks, read and written with libsndfile.
// Built only where libsndfile is found (KT_SIM_HAVE_SNDFILE).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "sim/audio.h"

typedef struct sf_private_tag SNDFILE;

namespace sim {

// Writes what the device plays. The file takes the format of the first
// frames written; frames of any other format later are counted and dropped
// (one file holds one format).
class WavSink : public AudioSink {
 public:
  explicit WavSink(std::filesystem::path path);
  ~WavSink() override;
  WavSink(const WavSink&) = delete;
  WavSink& operator=(const WavSink&) = delete;

  void Write(const PcmFormat& format, std::span<const uint8_t> frames) override;
  void Close();  // flushes and closes; throws on a write error
  uint64_t frames() const { return frames_; }
  uint64_t droppedFrames() const { return dropped_; }

 private:
  std::filesystem::path path_;
  SNDFILE* file_ = nullptr;
  PcmFormat format_{};
  uint64_t frames_ = 0;
  uint64_t dropped_ = 0;
  std::string error_;
};

// Plays a file into the device's input: its channels are mapped onto the
// requested ones (repeating them cyclically), samples are scaled to the
// requested width, and after the end comes silence (or the start again).
// The file's rate is not converted: rate() tells it.
class WavSource : public AudioSource {
 public:
  explicit WavSource(std::filesystem::path path, bool loop = false);  // throws std::runtime_error
  ~WavSource() override;
  WavSource(const WavSource&) = delete;
  WavSource& operator=(const WavSource&) = delete;

  void Read(const PcmFormat& format, std::span<uint8_t> out) override;
  uint32_t rate() const { return rate_; }
  unsigned channels() const { return channels_; }
  bool finished() const { return finished_; }

 private:
  SNDFILE* file_ = nullptr;
  uint32_t rate_ = 0;
  unsigned channels_ = 0;
  bool loop_;
  bool finished_ = false;
};

// A file as an analog signal at a device's input: read whole at open, then
// sampled at whatever rate the device records (linear interpolation between
// the file's samples when the rates differ), its channels mapped onto the
// requested ones cyclically, silence after the end.
class AnalogFileSource : public AudioSource {
 public:
  explicit AnalogFileSource(const std::filesystem::path& path);  // throws std::runtime_error
  void Read(const PcmFormat& format, std::span<uint8_t> out) override;
  uint32_t rate() const { return rate_; }
  unsigned channels() const { return channels_; }
  double seconds() const { return rate_ ? double(frames_) / rate_ : 0; }
  bool finished() const { return position_ >= double(frames_); }

 private:
  std::vector<float> samples_;  // interleaved, full scale 1.0
  uint32_t rate_ = 0;
  unsigned channels_ = 0;
  uint64_t frames_ = 0;
  double position_ = 0;  // in the file's frames
};

}  // namespace sim
