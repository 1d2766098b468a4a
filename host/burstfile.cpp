#include "burstfile.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include <sndfile.h>

namespace host {

namespace {

constexpr size_t kSearchBytes = 64 * 1024;
constexpr uint8_t kPreamble[4] = {0x72, 0xF8, 0x1F, 0x4E};

bool HasPreamble(const std::vector<uint8_t>& data) {
  const size_t end = std::min(data.size(), kSearchBytes);
  for (size_t at = 0; at + 8 <= end; at += 4)
    if (std::memcmp(data.data() + at, kPreamble, 4) == 0) return true;
  return false;
}

}  // namespace

bool ReadBurstFile(const std::string& path, BurstFile& burst, std::string& error) {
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
    if (pcm16 && info.frames > 0) {
      std::vector<short> frames(size_t(info.frames) * 2);
      const sf_count_t got = sf_readf_short(f, frames.data(), info.frames);
      data.resize(size_t(got) * 4);
      for (size_t i = 0; i < size_t(got) * 2; ++i) {
        data[2 * i] = uint8_t(uint16_t(frames[i]));
        data[2 * i + 1] = uint8_t(uint16_t(frames[i]) >> 8);
      }
      rate = uint32_t(info.samplerate);
    }
    sf_close(f);
  } else {
    in.seekg(0);
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
      error = "'" + path + "': cannot be read";
      return false;
    }
  }
  if (!HasPreamble(data)) return false;
  data.resize(data.size() / 4 * 4);  // whole frames of the line
  burst.bytes = std::move(data);
  burst.rate = rate;
  return true;
}

}  // namespace host
