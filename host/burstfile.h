// A file of IEC 61937 bursts, as an encoder's S/PDIF muxer writes them (raw
// 16-bit little-endian stereo frames) or a WAVE file whose 16-bit stereo
// data are such bursts: what a player sends through the non-PCM pin for
// pass-through. Recognised by the burst preamble.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace host {

struct BurstFile {
  std::vector<uint8_t> bytes;  // the line's frames, 4 bytes each
  uint32_t rate = 48000;       // the line's rate (a WAVE file's, else 48 kHz)
  // The data type (Pc bits 0 to 4) of the first burst that carries data (not
  // a null or pause burst); 0 when the first 64 KiB hold none.
  uint8_t dataType = 0;
};

// The name of an IEC 61937 data type, for the one line that refuses it.
std::string BurstDataTypeName(uint8_t type);

// True when a burst (Pa 0xF872, Pb 0x4E1F on a frame boundary, a data type
// with a burst period and a payload that fits in it, followed by the next
// burst's preamble one period later where the file reaches that far) starts
// within the file's first 64 KiB of line data; `burst` then holds the data.
// False, with `error` empty, for any other file, which is then played as
// audio, and for what is not a regular file (a pipe, a FIFO), which is read
// only once, by the audio path; a file that cannot be read sets `error`.
bool ReadBurstFile(const std::string& path, BurstFile& burst, std::string& error);

}  // namespace host
