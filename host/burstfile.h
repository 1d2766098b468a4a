// A file of IEC 61937 bursts, as an encoder's S/PDIF muxer writes them (raw
// 16-bit little-endian stereo frames) or a WAVE file whose 16-bit stereo
// data are such bursts: what a player sends through the non-PCM pin for
// pass-through. Recognised by the burst preamble.
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <sndfile.h>

namespace host {

// The file stays open while it plays: its frames are read a block at a
// time, as the line takes them, so a long file is never held in memory.
class BurstFile {
 public:
  // True when a burst (Pa 0xF872, Pb 0x4E1F on a frame boundary, a data
  // type with a burst period and a payload that fits in it, followed by the
  // next burst's preamble one period later where the file reaches that far)
  // starts within the file's first 64 KiB of line data; the file is then
  // kept open for Read. False, with `error` empty, for any other file, which
  // is then played as audio, and for what is not a regular file (a pipe, a
  // FIFO), which is read only once, by the audio path; a file that cannot be
  // read sets `error`.
  bool Open(const std::string& path, std::string& error);

  // Up to `frames` of the line's next frames (4 bytes each) into `out`;
  // fewer only at the file's end, where a partial frame is left out. A file
  // that cannot be read on sets `error` and gives 0.
  size_t Read(uint8_t* out, size_t frames, std::string& error);

  uint32_t rate() const { return rate_; }  // the line's rate (a WAVE file's, else 48 kHz)
  uint64_t frames() const { return frames_; }  // the line's frames in the file
  // The data type (Pc bits 0 to 4) of the first burst that carries data (not
  // a null or pause burst); 0 when the first 64 KiB hold none.
  uint8_t dataType() const { return dataType_; }

 private:
  struct SndfileCloser {
    void operator()(SNDFILE* f) const { sf_close(f); }
  };
  // The next block of the file after what was read to decide.
  bool Refill(std::string& error);

  std::string path_;
  std::ifstream raw_;
  std::unique_ptr<SNDFILE, SndfileCloser> wave_;
  std::vector<uint8_t> block_;  // the line's bytes not yet played, from blockAt_
  std::vector<short> samples_;
  size_t blockAt_ = 0;
  uint64_t played_ = 0;  // the frames Read gave, all the file's so far when block_ is used up
  uint32_t rate_ = 48000;
  uint64_t frames_ = 0;
  uint8_t dataType_ = 0;
};

// The name of an IEC 61937 data type, for the one line that refuses it.
std::string BurstDataTypeName(uint8_t type);

}  // namespace host
