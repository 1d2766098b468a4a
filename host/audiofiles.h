// The files a host command reads and writes: the input as libsndfile
// decodes it, in the stream format it is played with, and outputs written
// under a temporary name and renamed onto their place only when whole.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "ksmedia.h"

namespace host {

std::string Status(NTSTATUS status);
std::string FormatText(const WAVEFORMATEX& f);
WAVEFORMATEX MakeFormat(USHORT tag, ULONG rate, USHORT channels, USHORT bits);

// A file that is written under a temporary name beside its place and renamed
// onto it only when whole, so that a failed run leaves what was there.
class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  // Checks that `path` can be written and makes the temporary file.
  bool Prepare(const std::string& option, const std::filesystem::path& path, std::string& error);
  const std::filesystem::path& temp() const { return temp_; }
  const std::filesystem::path& path() const { return path_; }
  bool Commit(std::string& error);

 private:
  std::filesystem::path path_, temp_;
  bool committed_ = false;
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

  // Reads up to `frames` frames in the stream format; returns the frames read.
  size_t Read(uint8_t* out, size_t frames);

 private:
  std::vector<short> scratch16_;
  std::vector<int> scratch32_;
};

}  // namespace host
