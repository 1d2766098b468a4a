// CWaveFile: the RIFF WAVE files of the virtual mixer on top of the buffered
// kernel file. A recording gets its header at open with a data size of 0,
// its samples through the buffered Write, and at Finish a LIST chunk with
// the INFO text and the header rewritten with the final sizes. A file
// opened for playback is searched for its format and its samples, and its
// reading is prefilled with buffers of a quarter of a second.
#pragma once

#include "bufferedfile.h"

class CWaveFile : public CBufferedFile {
 public:
  static constexpr ULONG kHeaderBytes = 68;  // RIFF header, 40-byte "fmt " chunk, "data" header
  static constexpr ULONG kInfoBytes = 44;    // the closing LIST chunk
  static constexpr ULONG kChunkPoolTag = MakeTag("FWAV");

  explicit CWaveFile(PDEVICE_OBJECT deviceObject);

  // Writing: `format` (40 bytes) is the recording's format. Reading: it is
  // filled from the file; a file without a usable "fmt " chunk or without
  // a "data" chunk is refused.
  NTSTATUS OpenWave(PCWSTR path, BOOLEAN forWriting, WAVEFORMATEXTENSIBLE* format);
  // Completes a recording (harmless for a file being read). The header
  // always tells the samples that reached the disk, even after a failed
  // write, so a recording cut short by the disk stays a valid file.
  NTSTATUS Finish();
  NTSTATUS WaitForPendingIo() override { return Finish(); }
  NTSTATUS GetPositionMs(PLONG errorFlag, PULONG milliseconds);

  const WAVEFORMATEXTENSIBLE& Format() const { return m_Format; }

 private:
  NTSTATUS WriteWaveHeader(ULONG sampleBytes, BOOLEAN withInfo, BOOLEAN evenAfterError);
  NTSTATUS WriteInfoChunk(LONGLONG offset);
  NTSTATUS ParseWaveHeader();

  WAVEFORMATEXTENSIBLE m_Format = {};
};
