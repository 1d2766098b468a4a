// WAVE files as device sources and sinks, read and written with libsndfile.
// Built only where libsndfile is found (KT_SIM_HAVE_SNDFILE).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sim/audio.h"

typedef struct sf_private_tag SNDFILE;
struct SF_INFO;

namespace sim {

// Where a WAVE file's bytes go: a file that can be written anywhere, or a
// stream (a FIFO, a terminal, a device) that takes them in order only.
class ByteOutput {
 public:
  virtual ~ByteOutput() = default;
  virtual bool Seekable() const = 0;
  // Writes `size` bytes at `offset` (a stream is only ever written at its
  // end); false with errno set when the output refuses them. An output may
  // hold bytes back until a later write or Close, which then reports their
  // failure.
  virtual bool WriteAt(uint64_t offset, const void* data, size_t size) = 0;
  // Flushes and closes; false with errno set on a failure.
  virtual bool Close() { return true; }
  // Sends what is held back; false with errno set on a failure.
  virtual bool Flush() { return true; }
  // Where the bytes that surely reached the output end: after a failed
  // write, what was held back with it is not among them. A stream's: all
  // that went out, the part of a failed write included (its reader has it).
  virtual uint64_t WholeEnd() const { return UINT64_MAX; }
};

// An open file descriptor, owned from now on; seekable when it is a regular
// file. `owned`: a regular file this program created for the output alone,
// whose blocks may be reserved ahead of the writes (never a file that
// another program may write too, such as a redirected standard output).
std::unique_ptr<ByteOutput> FdOutput(int fd, bool owned = false);

// What a stream output (a FIFO, a pipe) asks before each write, which may
// wait for its reader: true once the program is being stopped, from when on
// what is held still goes out, but a reader that takes nothing for
// kStreamDrainMs is given up on (the write fails with ETIMEDOUT). Null:
// nothing is asked.
void SetStreamStopCheck(bool (*stopRequested)());
constexpr int kStreamDrainMs = 1000;

// A WAVE file written with libsndfile onto an output. A seekable output is
// written as RF64, which libsndfile turns into an ordinary WAVE file when it
// stays below 4 GiB, so that a long recording's sizes do not wrap. A stream
// cannot have its header rewritten once the data follows it: it gets the
// header streamed WAVE has, whose data size is the largest readers take as
// "to the end of the stream" (0x7FFFF000, as sox streams it).
class WavWriter {
 public:
  // `subtype` is libsndfile's (SF_FORMAT_PCM_16, ...); `error` is set when
  // the file cannot be begun. `major`: another of libsndfile's file formats
  // (SF_FORMAT_FLAC, ...) for a seekable output, which libsndfile encodes
  // from the samples; 0 for WAVE.
  WavWriter(std::unique_ptr<ByteOutput> out, int rate, int channels, int subtype, std::string& error, int major = 0);
  ~WavWriter();
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  // Sample bytes as the WAVE file holds them; false (with `error`) on a failure.
  bool Write(const void* data, size_t bytes, std::string& error);
  // Sends what is held on to the output now; false (with `error`) on a failure.
  bool Flush(std::string& error);
  // Finishes the header and closes the output.
  bool Close(std::string& error);
  uint64_t dataBytes() const { return dataBytes_; }
  // A stream's bytes that went out (its header's among them), until Close
  // and as Close left them.
  uint64_t streamedBytes() const;
  // A stream's header bytes, which come before its first frame.
  uint64_t headerBytes() const;
  // Close finished the file, its header saying what it holds, though a
  // write before it failed (what had been written is whole).
  bool finished() const { return finished_; }

  struct Virtual;

 private:
  // At least what a byte output collects, so that a block goes out at once.
  static constexpr size_t kBlock = 64 * 1024;
  bool WriteBlock(const void* data, size_t bytes, std::string& error);

  std::unique_ptr<Virtual> io_;
  SNDFILE* file_ = nullptr;
  int major_ = 0;
  int sampleBytes_ = 0;  // of another format than WAVE: the samples are given as integers
  std::vector<int> samples_;
  uint64_t dataBytes_ = 0;
  bool finished_ = false;
  uint64_t streamedAtClose_ = 0;
  std::vector<uint8_t> held_;  // a file's samples not yet given to libsndfile
};

// Writes what the device plays. The file takes the format of the first
// frames written; frames of any other format later are counted and dropped
// (one file holds one format).
class WavSink : public AudioSink {
 public:
  explicit WavSink(std::filesystem::path path);
  // `name`: the output as messages name it ("device output" when empty).
  explicit WavSink(std::unique_ptr<ByteOutput> out, std::string name = "");
  ~WavSink() override;
  // Another of libsndfile's file formats than WAVE (SF_FORMAT_FLAC, ...),
  // before the first write; the subtype follows the samples' width where
  // the format has one.
  void SetFileFormat(int major, int subtype = 0) { major_ = major, subtype_ = subtype; }
  WavSink(const WavSink&) = delete;
  WavSink& operator=(const WavSink&) = delete;

  void Write(const PcmFormat& format, std::span<const uint8_t> frames) override;
  // Sends the frames held so far on to the output: a take someone follows
  // as it is recorded (a reader of the pipe, a file that a kill may end)
  // gets each block as it comes. A failure is kept as error() says.
  void Flush();
  void Close();  // flushes and closes; throws on a write error
  uint64_t frames() const { return frames_; }
  // The first write that failed ("write failed: REASON"), "" while none has:
  // the frames after it are counted and go nowhere.
  const std::string& error() const { return error_; }
  // The frames that reached the output before any failure (those held back
  // for a later block are not yet among them).
  uint64_t framesWritten() const { return written_; }
  // After Close: the file was finished, its header saying what it holds
  // (after a failed write, the frames written before it).
  bool finished() const { return finished_; }
  // A stream's bytes that went out, its header's among them (after Close,
  // all that went).
  uint64_t streamedBytes() const { return writer_ ? writer_->streamedBytes() : streamed_; }
  // The whole frames a stream's reader was given, its header before them;
  // a file's, framesWritten().
  uint64_t framesDelivered() const;
  uint64_t droppedFrames() const { return dropped_; }
  // The format of the frames written (that of the first ones).
  const PcmFormat& format() const { return format_; }

 private:
  // Above what a byte output collects, so that a block goes out as it is.
  static constexpr size_t kHeld = 512 * 1024;
  bool Begin(const PcmFormat& format, std::span<const uint8_t> frames);
  void Send();

  std::filesystem::path path_;
  std::string name_;
  std::unique_ptr<ByteOutput> out_;
  std::unique_ptr<WavWriter> writer_;
  int major_ = 0, subtype_ = 0;
  PcmFormat format_{};
  uint64_t frames_ = 0;
  uint64_t written_ = 0;
  bool finished_ = false;
  bool stream_ = false;
  uint64_t streamed_ = 0, streamHeader_ = 0;  // a closed stream's bytes and its header's
  uint64_t dropped_ = 0;
  std::string error_;
  std::unique_ptr<uint8_t[]> held_;  // whole frames not yet given to the writer
  size_t heldBytes_ = 0;
  size_t frameBytes_ = 0;  // set once frames of format_ go to the writer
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
  int64_t ReadFloating(int* out, size_t frames);

  SNDFILE* file_ = nullptr;
  bool floating_ = false;
  std::vector<double> floats_;
  uint32_t rate_ = 0;
  unsigned channels_ = 0;
  bool loop_;
  bool finished_ = false;
};

// A file as an analog signal at a device's input: read a block at a time as
// the recording reaches it, sampled at whatever rate the device records
// (linear interpolation between the file's samples when the rates differ),
// its channels mapped onto the requested ones cyclically, silence after the
// end.
class AnalogFileSource : public AudioSource {
 public:
  explicit AnalogFileSource(const std::filesystem::path& path);  // throws std::runtime_error
  // The file open at `fd` (owned from now on), named `name` in messages.
  AnalogFileSource(int fd, const std::string& name);  // throws std::runtime_error
  ~AnalogFileSource() override;
  AnalogFileSource(const AnalogFileSource&) = delete;
  AnalogFileSource& operator=(const AnalogFileSource&) = delete;
  void Read(const PcmFormat& format, std::span<uint8_t> out) override;
  uint32_t rate() const { return rate_; }
  unsigned channels() const { return channels_; }
  // The length the file declares, until its end shows it shorter.
  double seconds() const { return rate_ ? double(frames_) / rate_ : 0; }
  bool finished() const { return position_ >= double(frames_); }
  // Samples read so far that were not finite numbers (NaN, an infinity):
  // silence in their place, as no converter gives them a level.
  uint64_t nonFiniteSamples() const { return nonFinite_; }
  // The file (a stream, not read ahead) ended before its first frame.
  bool endedEmpty() const { return ended_ && frames_ == 0; }

 private:
  // Takes the open file and its format; closes it and throws when it holds
  // no audio.
  void Load(SNDFILE* file, const SF_INFO& info, const std::string& name);
  // The frames up to `last` in the window, reading on as needed; false when
  // the file ends before it.
  bool Cover(uint64_t last);

  SNDFILE* file_ = nullptr;
  std::vector<float> window_;  // interleaved, full scale 1.0, from frame windowStart_
  std::vector<double> block_;  // one read, as the file gives it
  uint64_t windowStart_ = 0, windowFrames_ = 0;
  size_t blockFrames_ = 1;
  bool ended_ = false;
  uint32_t rate_ = 0;
  unsigned channels_ = 0;
  uint64_t frames_ = 0;
  uint64_t nonFinite_ = 0;
  double position_ = 0;  // in the file's frames
};

}  // namespace sim
