// The files a host command reads and writes: the input as libsndfile
// decodes it, in the stream format it is played with, and outputs written
// under a temporary name and renamed onto their place only when whole.
#pragma once

#include <sndfile.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ksmedia.h"
#include "signals.h"
#include "sim/wav_file.h"

namespace host {

std::string Status(NTSTATUS status);
std::string FormatText(const WAVEFORMATEX& f);
// A stream format for --json: rate, channels, bits and the text form.
nlohmann::json FormatJson(const WAVEFORMATEX& f);
WAVEFORMATEX MakeFormat(USHORT tag, ULONG rate, USHORT channels, USHORT bits);

// Where a command writes a WAVE file, as a tool such as sox writes one: a
// FIFO, a terminal or a device at the path is opened and written as it is;
// a regular file (or nothing) is written under a temporary name beside it
// and renamed onto it only when whole, so that a failed run leaves what was
// there. A link is followed to where it leads, and that file is replaced,
// not the link.
class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  // Checks that `path` can be written and opens the temporary file or the
  // stream. `throughLinks` false refuses a link at the path (a file of the
  // state folder stays in it).
  bool Prepare(const std::string& option, const std::filesystem::path& path, std::string& error,
               bool throughLinks = true);
  bool prepared() const { return prepared_; }
  // Written as it goes (a FIFO, a device), not replaced when whole.
  bool streamed() const { return prepared_ && temp_.empty(); }
  const std::filesystem::path& path() const { return path_; }
  // The opened output, for the one writer of the file.
  std::unique_ptr<sim::ByteOutput> TakeOutput() { return std::move(output_); }
  // Renames a temporary file onto its place (a stream has been written).
  bool Commit(std::string& error);

 private:
  std::filesystem::path path_, place_, temp_;
  // The temporary is named in its folder, open here, so that it is renamed
  // or removed wherever the folder is moved meanwhile.
  int dirFd_ = -1;
  // The temporary, locked for as long as the run lives: the next run tells
  // a take left by a killed run from one still being written by the lock.
  int lockFd_ = -1;
  std::string tempName_, placeName_;
  std::unique_ptr<sim::ByteOutput> output_;
  bool prepared_ = false;
  bool committed_ = false;
  int tempSlot_ = -1;  // the temporary, as a second stop signal keeps it
};

// The file format a recording's FILE names by its extension, as sox takes
// one: 0 for WAVE (".wav", no extension, or a stream such as "-"), else
// libsndfile's format and subtype (".flac", ".ogg", ...). False with
// `error` for an extension of no format libsndfile writes here, or a
// stream that one cannot hold.
bool RecordFileFormat(const std::filesystem::path& path, bool stream, const WAVEFORMATEX& wave, int* format,
                      std::string& error);

// A buffer that grows without clearing what it gains: each read fills the
// part it uses before anything reads it (a vector's growth zeroed a quarter
// of a megabyte a file, and its scratch, for nothing).
template <class T>
class Scratch {
 public:
  // Room for at least `n` elements, their values whatever they were.
  T* Take(size_t n) {
    if (n > size_) {
      data_ = std::make_unique_for_overwrite<T[]>(n);
      size_ = n;
    }
    return data_.get();
  }
  const T* data() const { return data_.get(); }

 private:
  std::unique_ptr<T[]> data_;
  size_t size_ = 0;
};

// The input file as libsndfile decodes it, and the stream format it goes
// into the channel with: the file's own sample width for PCM and floating
// point, 16 bits for compressed encodings (their decoded width).
struct InputFile {
  SNDFILE* file = nullptr;
  SF_INFO info{};
  WAVEFORMATEX format{};
  ~InputFile();

  bool Open(const std::string& path, std::string& error);

  // A pin takes integer PCM of 16 bits or more in two channels or more: a
  // floating-point or 8-bit file is played as 16 bits and a mono one as
  // stereo, as the system's mixer converts them before a pin. Called before
  // the first Read.
  void ConvertToPinFormat();

  // Reads up to `frames` frames in the stream format; returns the frames
  // read, fewer only at the file's end.
  size_t Read(uint8_t* out, size_t frames);

 private:
  bool Converted() const;  // the stream format is not the file's own
  bool WidensMono16() const;  // a mono 16-bit file played as stereo
  // Any other file's frames in the stream format.
  size_t ReadFromFile(uint8_t* out, size_t frames);
  // A player asks for 10 ms at a time; the file is read a quarter of a
  // megabyte at a time, as a read from the system costs far more than the
  // copy out of this buffer.
  Scratch<uint8_t> ahead_;
  size_t aheadAt_ = 0, aheadEnd_ = 0;
  uint64_t fromFile_ = 0;  // frames taken from the file so far
  StopAwareStream stream_;  // what a pipe or FIFO sends, passed on
  Scratch<short> scratch16_;
  std::vector<int> scratch32_;
  std::vector<double> scratchFloat_;
};

// What a play or record run ends with; the first failure is the one kept.
struct RunOutcome {
  int exitCode = 0;
  std::string error;    // one line when the run failed
  std::string summary;  // one paragraph when it ran
  // What the summary says, for --json: the stream's format, the pin, what
  // the device received or sent; filled in where the summary is.
  nlohmann::json facts = nlohmann::json::object();
  // Always false, so that a step can `return Fail(...)`.
  bool Fail(int code, std::string message);
  // Problems the machine's shutdown found fail a run that had succeeded.
  void FailOnProblems(const std::vector<std::string>& problems);
};

// The progress line on a terminal: at most ten a second of the wall clock,
// as the machine runs far faster than a terminal is read.
class ProgressLine {
 public:
  explicit ProgressLine(FILE* out) : out_(out) {}
  void Start();
  void Show(const char* verb, double done, double total);
  void End();

 private:
  FILE* out_;
  std::chrono::steady_clock::time_point start_, last_;
};

}  // namespace host

namespace sim {
class WavSink;
namespace families {
class ChipDevice;
}
}  // namespace sim

namespace host {

// Detaches `sink` from the chip's render output and closes it; false with
// `error` set when the file could not be finished.
bool CloseDeviceSink(sim::families::ChipDevice* chip, const std::shared_ptr<sim::WavSink>& sink, std::string& error);

}  // namespace host

namespace host {

// The line of a run whose device went away at `at` seconds when the whole
// file had reached the driver: the output `path` (empty: not kept) and how
// much of what the device played `sink` holds.
std::string WentAwayText(double at, const std::filesystem::path& path, const sim::WavSink* sink);

}  // namespace host

namespace host {

// What a run that ended early (a stop signal, the device gone) keeps: `sink`
// detached from `chip` (null: a recording of its own) and closed, so that
// its header says what it holds, and `out` moved onto its place. Returns the
// end of the run's line: "; 'PATH' holds what WHAT until then: S s (N
// frames)" (a stream: "got", and how much did not reach its reader), or why
// it could not be kept (an output that got no frame is left as it was); ""
// without an output. `kept`: the frames the output holds or its reader got.
std::string KeepWhatArrived(sim::families::ChipDevice* chip, const std::shared_ptr<sim::WavSink>& sink, OutputFile& out,
                            const char* what, uint64_t* kept = nullptr);

// The --json facts of a take that ended early: what its output kept (its
// format, frames and seconds, and where it is).
void KeptTakeFacts(nlohmann::json& facts, const WAVEFORMATEX& format, uint64_t frames, const OutputFile& out);

}  // namespace host
