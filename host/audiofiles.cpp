#include "audiofiles.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sim/families/chip_device.h"
#include "sim/wav_file.h"

#include <fcntl.h>
#include <unistd.h>

namespace host {

namespace fs = std::filesystem;

std::string Status(NTSTATUS status) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
  return text;
}

std::string FormatText(const WAVEFORMATEX& f) {
  char text[96];
  std::snprintf(text, sizeof text, "%u Hz, %u ch, %u bit%s", unsigned(f.nSamplesPerSec), unsigned(f.nChannels),
                unsigned(f.wBitsPerSample), f.wFormatTag == WAVE_FORMAT_IEEE_FLOAT ? " float" : "");
  return text;
}

WAVEFORMATEX MakeFormat(USHORT tag, ULONG rate, USHORT channels, USHORT bits) {
  WAVEFORMATEX f{};
  f.wFormatTag = tag;
  f.nChannels = channels;
  f.nSamplesPerSec = rate;
  f.wBitsPerSample = bits;
  f.nBlockAlign = USHORT(channels * bits / 8);
  f.nAvgBytesPerSec = rate * f.nBlockAlign;
  f.cbSize = 0;
  return f;
}

OutputFile::~OutputFile() {
  if (!temp_.empty() && !committed_) {
    std::error_code ec;
    std::filesystem::remove(temp_, ec);
  }
}

bool OutputFile::Prepare(const std::string& option, const std::filesystem::path& path, std::string& error) {
  const std::string what = option + " '" + path.string() + "': ";
  std::error_code ec;
  if (path.filename().empty() || std::filesystem::is_directory(path, ec)) {
    error = what + "is a folder, not a file";
    return false;
  }
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  if (!std::filesystem::is_directory(parent, ec)) {
    error = what + "no folder '" + parent.string() + "'";
    return false;
  }
  temp_ = parent / ("." + path.filename().string() + "." + std::to_string(::getpid()) + ".tmp");
  const int fd = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = what + "cannot be written: " + std::strerror(errno);
    temp_.clear();
    return false;
  }
  ::close(fd);
  path_ = path;
  return true;
}

bool OutputFile::Commit(std::string& error) {
  std::error_code ec;
  std::filesystem::rename(temp_, path_, ec);
  if (ec) {
    error = "'" + path_.string() + "': cannot be written: " + ec.message();
    return false;
  }
  committed_ = true;
  return true;
}

InputFile::~InputFile() {
  if (file) sf_close(file);
}

bool InputFile::Open(const std::string& path, std::string& error) {
  file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file) {
    error = "'" + path + "': not an audio file (" + sf_strerror(nullptr) + ")";
    return false;
  }
  USHORT bits = 16, tag = WAVE_FORMAT_PCM;
  switch (info.format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8: bits = 8; break;
    case SF_FORMAT_PCM_24: bits = 24; break;
    case SF_FORMAT_PCM_32: bits = 32; break;
    case SF_FORMAT_FLOAT: bits = 32, tag = WAVE_FORMAT_IEEE_FLOAT; break;
    case SF_FORMAT_DOUBLE: bits = 64, tag = WAVE_FORMAT_IEEE_FLOAT; break;
    default: break;
  }
  if (info.channels < 1 || info.channels > 0xFFFF || info.samplerate < 1) {
    error = "'" + path + "': a stream of " + std::to_string(info.channels) + " channels at " +
            std::to_string(info.samplerate) + " Hz cannot be played";
    return false;
  }
  format = MakeFormat(tag, ULONG(info.samplerate), USHORT(info.channels), bits);
  return true;
}

size_t InputFile::Read(uint8_t* out, size_t frames) {
  const size_t samples = frames * format.nChannels;
  if (format.wBitsPerSample == 16 && format.wFormatTag == WAVE_FORMAT_PCM) {
    scratch16_.resize(samples);
    const sf_count_t got = sf_readf_short(file, scratch16_.data(), sf_count_t(frames));
    for (size_t i = 0; i < size_t(got) * format.nChannels; ++i) {
      out[2 * i] = uint8_t(scratch16_[i]);
      out[2 * i + 1] = uint8_t(uint16_t(scratch16_[i]) >> 8);
    }
    return size_t(std::max<sf_count_t>(got, 0));
  }
  if (format.wFormatTag == WAVE_FORMAT_IEEE_FLOAT) {
    sf_count_t got = 0;
    if (format.wBitsPerSample == 32) {
      got = sf_readf_float(file, reinterpret_cast<float*>(out), sf_count_t(frames));
    } else {
      got = sf_readf_double(file, reinterpret_cast<double*>(out), sf_count_t(frames));
    }
    return size_t(std::max<sf_count_t>(got, 0));
  }
  // Other PCM widths: the top bytes of libsndfile's left-aligned 32-bit
  // samples, little-endian; 8-bit PCM is unsigned in a wave stream.
  scratch32_.resize(samples);
  const sf_count_t got = sf_readf_int(file, scratch32_.data(), sf_count_t(frames));
  const unsigned bytes = format.wBitsPerSample / 8;
  for (size_t i = 0; i < size_t(std::max<sf_count_t>(got, 0)) * format.nChannels; ++i) {
    const uint32_t v = uint32_t(scratch32_[i]);
    for (unsigned b = 0; b < bytes; ++b) out[i * bytes + b] = uint8_t(v >> (8 * (4 - bytes + b)));
    if (bytes == 1) out[i] ^= 0x80;
  }
  return size_t(std::max<sf_count_t>(got, 0));
}

bool RunOutcome::Fail(int code, std::string message) {
  if (exitCode == 0) {
    exitCode = code;
    error = std::move(message);
  }
  return false;
}

void RunOutcome::FailOnProblems(const std::vector<std::string>& problems) {
  if (exitCode == 0 && !problems.empty()) {
    exitCode = 1;
    error = problems.front();
    summary.clear();
  }
}

void ProgressLine::Start() { start_ = last_ = std::chrono::steady_clock::now(); }

void ProgressLine::Show(const char* verb, double done, double total) {
  if (!out_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_ < std::chrono::milliseconds(100)) return;
  last_ = now;
  const double wall = std::chrono::duration<double>(now - start_).count();
  std::fprintf(out_, "\r%s %.1f s of %.1f s (%.0fx real time)\033[K", verb, done, total, wall > 0 ? done / wall : 0);
  std::fflush(out_);
}

void ProgressLine::End() {
  if (out_) std::fprintf(out_, "\r\033[K"), std::fflush(out_);
}

bool CloseDeviceSink(sim::families::ChipDevice* chip, const std::shared_ptr<sim::WavSink>& sink, std::string& error) {
  if (!sink) return true;
  if (chip) chip->SetRenderSink(nullptr);
  try {
    sink->Close();
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
  return true;
}

}  // namespace host
