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

  // The widest read-ahead buffer: a quarter second of 48 kHz 16-bit
  // stereo, the widest file the virtual mixer plays. A wider stream still
  // reads, in more and smaller refills.
  static constexpr ULONG kMaxReadBufferBytes = 48000;

  // Whether the owner can play a file of this format; asked before any
  // buffer is sized for it.
  using PlaybackCheck = BOOLEAN (*)(const WAVEFORMATEX& format, PVOID context);

  explicit CWaveFile(PDEVICE_OBJECT deviceObject);

  // Set before OpenWave for reading; null accepts every well-formed format.
  VOID SetPlaybackCheck(PlaybackCheck check, PVOID context) {
    m_pPlaybackCheck = check;
    m_pPlaybackContext = context;
  }

  // Writing: `format` (40 bytes) is the recording's format. Reading: it is
  // filled from the file; a file without a usable "fmt " chunk or without
  // a "data" chunk is refused, and so is a format that contradicts itself
  // (STATUS_INVALID_PARAMETER: no rate, no channels, a block alignment
  // that is not its channels' samples, a byte rate that is not rate x
  // block alignment) or that the playback check turns down
  // (STATUS_NOT_SUPPORTED), before its buffers are sized. The read-ahead
  // buffers are a quarter second of the file, from 24000 up to
  // kMaxReadBufferBytes bytes.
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
  PlaybackCheck m_pPlaybackCheck = nullptr;
  PVOID m_pPlaybackContext = nullptr;
};
