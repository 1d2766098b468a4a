#include "burstfile.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace host {

namespace {

constexpr size_t kSearchBytes = 64 * 1024;
// What is read to decide: the search, and room for the burst after the
// last place looked at (E-AC-3's period is the longest).
constexpr size_t kDecideBytes = kSearchBytes + 6144 * 4;
constexpr uint8_t kPreamble[4] = {0x72, 0xF8, 0x1F, 0x4E};

// The frames from one burst's start to the next's for an IEC 61937 data
// type (Pc's low five bits), 0 for a type no encoder here sends.
size_t BurstPeriodFrames(unsigned type) {
  switch (type) {
    case 1: return 1536;   // AC-3
    case 4: return 384;    // MPEG-1 layer 1
    case 5: case 6: case 9: return 1152;  // MPEG-1/2 layers 2 and 3
    case 7: return 1024;   // MPEG-2 AAC
    case 11: return 512;   // DTS type I
    case 12: return 1024;  // DTS type II
    case 13: return 2048;  // DTS type III
    case 21: return 6144;  // E-AC-3
    default: return 0;
  }
}

// A burst starts at `at`: its preamble, a data type that has a burst
// period, a payload (Pd, in bits) that fits in that period, and, where the
// data reach that far, the next burst's preamble one period later. A PCM
// file whose samples happen to hold the preamble's two words is no burst
// file.
bool BurstAt(const std::vector<uint8_t>& data, size_t at) {
  if (at + 8 > data.size() || std::memcmp(data.data() + at, kPreamble, 4) != 0) return false;
  const unsigned pc = unsigned(data[at + 4]) | unsigned(data[at + 5]) << 8;
  const unsigned pd = unsigned(data[at + 6]) | unsigned(data[at + 7]) << 8;
  const size_t period = BurstPeriodFrames(pc & 0x1F);
  if (period == 0 || size_t(pd) / 8 + 8 > period * 4) return false;
  const size_t next = at + period * 4;
  return next + 4 > data.size() || std::memcmp(data.data() + next, kPreamble, 4) == 0;
}

bool HasPreamble(const std::vector<uint8_t>& data) {
  const size_t end = std::min(data.size(), kSearchBytes);
  for (size_t at = 0; at + 8 <= end; at += 4)
    if (BurstAt(data, at)) return true;
  return false;
}

// Up to `frames` 16-bit stereo frames of `f` into `out`, as the line's
// little-endian bytes; the frames read.
size_t ReadFrames(SNDFILE* f, size_t frames, std::vector<short>& samples, uint8_t* out) {
  samples.resize(frames * 2);
  const sf_count_t read = sf_readf_short(f, samples.data(), sf_count_t(frames));
  const size_t got = read > 0 ? std::min(size_t(read), frames) : 0;
  for (size_t i = 0; i < got * 2; ++i) {
    out[2 * i] = uint8_t(uint16_t(samples[i]));
    out[2 * i + 1] = uint8_t(uint16_t(samples[i]) >> 8);
  }
  return got;
}

// The data type of the first burst with data in the first 64 KiB.
uint8_t FirstDataType(const std::vector<uint8_t>& data) {
  const size_t end = std::min(data.size(), kSearchBytes);
  for (size_t at = 0; at + 8 <= end; at += 4) {
    if (std::memcmp(data.data() + at, kPreamble, 4) != 0) continue;
    const uint8_t type = data[at + 4] & 0x1F;
    if (type != 0 && type != 3) return type;  // null and pause bursts carry nothing
  }
  return 0;
}

}  // namespace

std::string BurstDataTypeName(uint8_t type) {
  switch (type) {
    case 1: return "AC-3";
    case 4: case 5: case 6: case 8: case 9: case 10: return "MPEG audio";
    case 7: return "MPEG-2 AAC";
    case 11: case 12: case 13: return "DTS";
    case 17: return "DTS-HD";
    case 21: return "E-AC-3";
    case 22: return "TrueHD";
    default: return "data type " + std::to_string(type);
  }
}

// Only the first 64 KiB of line data are read to decide: a file of audio is
// left for the audio path without being read into memory.
bool BurstFile::Open(const std::string& path, std::string& error) {
  // A pipe or a FIFO is not looked into: what was read from it would be
  // gone for the audio path, which reads it from its start.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;  // the audio path says why it cannot be opened
  char head[4] = {};
  in.read(head, 4);
  const bool riff = in.gcount() == 4 && (std::memcmp(head, "RIFF", 4) == 0 || std::memcmp(head, "RF64", 4) == 0);
  std::vector<uint8_t> data;
  if (riff) {
    SF_INFO info{};
    std::unique_ptr<SNDFILE, SndfileCloser> f(sf_open(path.c_str(), SFM_READ, &info));
    if (!f) return false;
    const bool pcm16 = info.channels == 2 && (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16;
    if (!pcm16 || info.frames <= 0) return false;
    data.resize(size_t(std::min<sf_count_t>(info.frames, sf_count_t(kDecideBytes / 4))) * 4);
    data.resize(ReadFrames(f.get(), data.size() / 4, samples_, data.data()) * 4);
    if (!HasPreamble(data)) return false;
    wave_ = std::move(f);
    rate_ = uint32_t(info.samplerate);
    frames_ = uint64_t(info.frames);
  } else {
    in.seekg(0);
    data.resize(kDecideBytes);
    in.read(reinterpret_cast<char*>(data.data()), std::streamsize(kDecideBytes));
    data.resize(size_t(in.gcount()));
    if (in.bad()) {
      error = "'" + path + "': cannot be read";
      return false;
    }
    if (!HasPreamble(data)) return false;
    const uintmax_t size = std::filesystem::file_size(path, ec);
    frames_ = ec ? data.size() / 4 : uint64_t(size / 4);
    raw_ = std::move(in);
  }
  data.resize(data.size() / 4 * 4);  // whole frames of the line
  dataType_ = FirstDataType(data);
  block_ = std::move(data);
  blockAt_ = 0;
  path_ = path;
  return true;
}

bool BurstFile::Refill(std::string& error) {
  // A quarter megabyte at a time, as the audio path reads its files.
  constexpr size_t kBlockFrames = 64 * 1024;
  block_.resize(kBlockFrames * 4);
  blockAt_ = 0;
  if (wave_) {
    // What a WAVE file's data chunk holds and no more, as it is read to decide.
    const size_t want = size_t(std::min<uint64_t>(kBlockFrames, frames_ > played_ ? frames_ - played_ : 0));
    block_.resize(want ? ReadFrames(wave_.get(), want, samples_, block_.data()) * 4 : 0);
    return true;
  }
  if (!raw_.is_open() || raw_.eof()) {
    block_.clear();
    return true;
  }
  raw_.read(reinterpret_cast<char*>(block_.data()), std::streamsize(block_.size()));
  block_.resize(size_t(raw_.gcount()) / 4 * 4);  // a partial frame at the end is left out
  if (raw_.bad()) {
    error = "'" + path_ + "': cannot be read";
    return false;
  }
  return true;
}

size_t BurstFile::Read(uint8_t* out, size_t frames, std::string& error) {
  size_t done = 0;
  while (done < frames) {
    if (blockAt_ == block_.size()) {
      if (!Refill(error)) return 0;
      if (block_.empty()) break;
    }
    const size_t n = std::min(frames - done, (block_.size() - blockAt_) / 4);
    std::memcpy(out + done * 4, block_.data() + blockAt_, n * 4);
    blockAt_ += n * 4;
    done += n;
    played_ += n;
  }
  return done;
}

}  // namespace host
