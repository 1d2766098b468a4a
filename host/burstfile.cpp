#include "burstfile.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <sndfile.h>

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

// Appends up to `frames` 16-bit stereo frames of `f` to `data`, as the
// line's little-endian bytes.
void AppendFrames(SNDFILE* f, size_t frames, std::vector<uint8_t>& data) {
  std::vector<short> samples(frames * 2);
  const sf_count_t read = sf_readf_short(f, samples.data(), sf_count_t(frames));
  const size_t got = read > 0 ? std::min(size_t(read), frames) : 0;
  const size_t at = data.size();
  data.resize(at + got * 4);
  for (size_t i = 0; i < got * 2; ++i) {
    data[at + 2 * i] = uint8_t(uint16_t(samples[i]));
    data[at + 2 * i + 1] = uint8_t(uint16_t(samples[i]) >> 8);
  }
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
bool ReadBurstFile(const std::string& path, BurstFile& burst, std::string& error) {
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
  uint32_t rate = 48000;
  if (riff) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return false;
    const bool pcm16 = info.channels == 2 && (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16;
    bool found = false;
    if (pcm16 && info.frames > 0) {
      AppendFrames(f, size_t(std::min<sf_count_t>(info.frames, sf_count_t(kDecideBytes / 4))), data);
      found = HasPreamble(data);
      if (found && size_t(info.frames) > data.size() / 4) AppendFrames(f, size_t(info.frames) - data.size() / 4, data);
      rate = uint32_t(info.samplerate);
    }
    sf_close(f);
    if (!found) return false;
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
    data.insert(data.end(), std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
      error = "'" + path + "': cannot be read";
      return false;
    }
  }
  data.resize(data.size() / 4 * 4);  // whole frames of the line
  burst.dataType = FirstDataType(data);
  burst.bytes = std::move(data);
  burst.rate = rate;
  return true;
}

}  // namespace host
