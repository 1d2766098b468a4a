#include "wavefile.h"

#include <cstring>

namespace {

const char kWaveInfoText[] = "Vantoro Electronics Inc.";
constexpr ULONG kWaveInfoTextBytes = sizeof(kWaveInfoText) - 1;  // written without its terminating zero
constexpr ULONG kWaveFormatChunkBytes = 40;
// A format chunk must hold the WAVEFORMAT part at least; beyond the
// WAVEFORMATEX part (18 bytes) nothing of it is taken.
constexpr ULONG kWaveFormatMinimum = 16;
constexpr ULONG kWaveFormatTaken = 18;

VOID PutWaveId(PUCHAR at, const char (&id)[5]) { std::memcpy(at, id, 4); }

VOID PutWaveDword(PUCHAR at, ULONG value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<UCHAR>(value >> (8 * i));
}

ULONG GetWaveDword(const UCHAR* at) {
  return ULONG(at[0]) | (ULONG(at[1]) << 8) | (ULONG(at[2]) << 16) | (ULONG(at[3]) << 24);
}

// A format whose numbers agree with each other: the read-ahead is sized
// from them, so a header that claims a byte rate its samples cannot have
// is refused rather than believed.
BOOLEAN IsWellFormedWaveFormat(const WAVEFORMATEX& f) {
  if (f.nChannels == 0 || f.nSamplesPerSec == 0 || f.nBlockAlign == 0) return FALSE;
  if (ULONGLONG(f.nSamplesPerSec) * f.nBlockAlign != f.nAvgBytesPerSec) return FALSE;
  if (f.wFormatTag == WAVE_FORMAT_PCM || f.wFormatTag == WAVE_FORMAT_EXTENSIBLE)
    return f.wBitsPerSample != 0 && ULONG(f.nBlockAlign) == ULONG(f.nChannels) * ((f.wBitsPerSample + 7u) / 8u);
  return TRUE;
}

}  // namespace

CWaveFile::CWaveFile(PDEVICE_OBJECT deviceObject) : CBufferedFile(deviceObject) {}

NTSTATUS CWaveFile::WriteWaveHeader(ULONG sampleBytes, BOOLEAN withInfo, BOOLEAN evenAfterError) {
  UCHAR header[kHeaderBytes];
  PutWaveId(header, "RIFF");
  // The RIFF size is the file less 8 bytes: without the closing LIST chunk
  // while it is missing, so that a header never claims bytes the file lacks.
  PutWaveDword(header + 4, sampleBytes + kHeaderBytes - 8 + (withInfo ? kInfoBytes : 0));
  PutWaveId(header + 8, "WAVE");
  PutWaveId(header + 12, "fmt ");
  PutWaveDword(header + 16, kWaveFormatChunkBytes);
  std::memcpy(header + 20, &m_Format, kWaveFormatChunkBytes);
  PutWaveId(header + 60, "data");
  PutWaveDword(header + 64, sampleBytes);
  if (evenAfterError) return WriteRawAlways(header, kHeaderBytes, 0);
  LARGE_INTEGER start;
  start.QuadPart = 0;
  return WriteRaw(header, kHeaderBytes, nullptr, &start);
}

NTSTATUS CWaveFile::WriteInfoChunk(LONGLONG offset) {
  UCHAR chunk[kInfoBytes];
  PutWaveId(chunk, "LIST");
  PutWaveDword(chunk + 4, kWaveInfoTextBytes + 12);
  PutWaveId(chunk + 8, "INFO");
  PutWaveId(chunk + 12, "ICOP");
  PutWaveDword(chunk + 16, kWaveInfoTextBytes);
  std::memcpy(chunk + 20, kWaveInfoText, kWaveInfoTextBytes);
  return WriteRawAlways(chunk, kInfoBytes, offset);
}

NTSTATUS CWaveFile::OpenWave(PCWSTR path, BOOLEAN forWriting, WAVEFORMATEXTENSIBLE* format) {
  if (!format) return STATUS_UNSUCCESSFUL;
  NTSTATUS status = Open(path, forWriting);
  if (!NT_SUCCESS(status)) return status;
  if (forWriting) {
    std::memcpy(&m_Format, format, sizeof m_Format);
    status = WriteWaveHeader(0, FALSE, FALSE);
    // The byte count counts sample bytes only.
    if (NT_SUCCESS(status)) status = ResetByteCount();
  } else {
    std::memset(format, 0, sizeof *format);
    status = ParseWaveHeader();
    if (NT_SUCCESS(status)) {
      std::memcpy(format, &m_Format, sizeof *format);
      if (!IsWellFormedWaveFormat(m_Format.Format)) {
        status = STATUS_INVALID_PARAMETER;
      } else if (m_pPlaybackCheck && !m_pPlaybackCheck(m_Format.Format, m_pPlaybackContext)) {
        status = STATUS_NOT_SUPPORTED;
      }
    }
    if (NT_SUCCESS(status)) {
      // A quarter second, from the rate and the block alignment the format
      // has just been checked against; never more than the widest file.
      ULONGLONG quarterSecond = ULONGLONG(m_Format.Format.nSamplesPerSec) * m_Format.Format.nBlockAlign / 4;
      if (quarterSecond > kMaxReadBufferBytes) quarterSecond = kMaxReadBufferBytes;
      if (quarterSecond > 0) status = SetBufferSize(static_cast<ULONG>(quarterSecond));
      if (NT_SUCCESS(status)) status = Prefill();
    }
  }
  if (!NT_SUCCESS(status)) Close();
  return status;
}

NTSTATUS CWaveFile::Finish() {
  NTSTATUS status = CBufferedFile::WaitForPendingIo();
  if (status != STATUS_SUCCESS) return status;
  if (!IsForWriting()) return STATUS_SUCCESS;
  ULONGLONG count = 0;
  GetByteCount(&count);
  const ULONG samples = static_cast<ULONG>(count);
  // Behind the last sample that reached the disk, wherever later writes
  // that failed were meant to go.
  const NTSTATUS info = WriteInfoChunk(LONGLONG(kHeaderBytes) + samples);
  status = WriteWaveHeader(samples, NT_SUCCESS(info), TRUE);
  // A write the disk took in part (a full disk, a file-size limit) left
  // bytes behind the last whole one: the file ends where its header says.
  const NTSTATUS end = SetEndOfFile(LONGLONG(kHeaderBytes) + samples + (NT_SUCCESS(info) ? kInfoBytes : 0));
  if (!NT_SUCCESS(info)) return info;
  return NT_SUCCESS(status) ? end : status;
}

NTSTATUS CWaveFile::GetPositionMs(PLONG errorFlag, PULONG milliseconds) {
  if (errorFlag) *errorFlag = HasFailed() ? 1 : 0;
  if (!milliseconds || m_Format.Format.nAvgBytesPerSec == 0) return STATUS_UNSUCCESSFUL;
  ULONGLONG count = 0;
  GetByteCount(&count);
  *milliseconds = static_cast<ULONG>(count * 1000 / m_Format.Format.nAvgBytesPerSec);
  return STATUS_SUCCESS;
}

NTSTATUS CWaveFile::ParseWaveHeader() {
  UCHAR riff[12];
  LARGE_INTEGER at;
  at.QuadPart = 0;
  ULONG done = 0;
  NTSTATUS status = ReadRaw(riff, sizeof riff, &done, &at);
  if (!NT_SUCCESS(status)) return status;
  if (done < sizeof riff) return STATUS_UNSUCCESSFUL;
  // Chunks are walked by their sizes, each followed by its pad byte when
  // odd, and skipped without being read: the sizes come from the file.
  LONGLONG offset = sizeof riff;
  LONGLONG dataStart = -1;
  ULONG dataBytes = 0;
  BOOLEAN haveFormat = FALSE;
  while (!haveFormat || dataStart < 0) {
    UCHAR chunk[8];
    at.QuadPart = offset;
    status = ReadRaw(chunk, sizeof chunk, &done, &at);
    if (!NT_SUCCESS(status)) return status;
    if (done < sizeof chunk) return STATUS_END_OF_FILE;
    const ULONG size = GetWaveDword(chunk + 4);
    if (std::memcmp(chunk, "fmt ", 4) == 0 && !haveFormat) {
      if (size < kWaveFormatMinimum) return STATUS_UNSUCCESSFUL;
      UCHAR body[kWaveFormatTaken] = {};
      const ULONG take = size < kWaveFormatTaken ? size : kWaveFormatTaken;
      status = ReadRaw(body, take, &done, nullptr);
      if (!NT_SUCCESS(status)) return status;
      if (done < take) return STATUS_END_OF_FILE;
      std::memset(&m_Format, 0, sizeof m_Format);
      std::memcpy(&m_Format, body, take);
      if (take < kWaveFormatTaken) m_Format.Format.cbSize = 0;
      haveFormat = TRUE;
    } else if (std::memcmp(chunk, "data", 4) == 0 && dataStart < 0) {
      dataStart = offset + sizeof chunk;
      dataBytes = size;
    }
    offset += LONGLONG(sizeof chunk) + size + (size & 1);
  }
  SetCurrentPosition(dataStart);
  // The samples end where the data chunk says; a recording that was never
  // finished says 0 and plays to the end of the file.
  if (dataBytes != 0) SetReadEnd(dataStart + dataBytes);
  return STATUS_SUCCESS;
}
