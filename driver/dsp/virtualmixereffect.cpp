/*
 * Records a stream to a wave file or fills a stream from one, converting between the mix format
 * and the file's rate and channels. An open command leads to OpenFile, which picks a row of the
 * converter table and allocates the buffers; Process then hands data to Record or Play by the
 * effect's index, until CloseFile gives everything back. The mix format must be set before the
 * open, which reads its rate. Data is converted in whole units, so leftovers wait in the staging
 * buffer between calls, while the history block and position go along to each conversion.
 */
#include "virtualmixereffect.h"

#include <cstring>

#include "channelmask.h"
#include "wavefile.h"

namespace {

// Which converter bridges the mix format and the file, and the staging
// unit below which data waits for more. Every format is 16-bit and the mix
// is stereo.
struct MixerConverterChoice {
  BOOLEAN Recording;
  ULONG MixRate;
  ULONG FileRate;
  USHORT FileChannels;
  SampleConverterFn Converter;
  // Bytes on the mix side in both directions: input when recording, output when playing. 24 bytes
  // are 6 stereo frames at 48 kHz, the span of one frame at 8 kHz. Rows without a converter have
  // 0, so the converter must be tested before anything is divided by the unit.
  LONG Unit;
};

const MixerConverterChoice kMixerConverterChoices[] = {
    {TRUE, 48000, 48000, 2, nullptr, 0},
    {TRUE, 48000, 48000, 1, ConvertStereoToMono, 4},
    {TRUE, 48000, 8000, 2, Convert48kTo8kStereo, 24},
    {TRUE, 48000, 8000, 1, Convert48kStereoTo8kMono, 24},
    {TRUE, 8000, 48000, 2, Convert8kTo48kStereo, 48},
    {TRUE, 8000, 48000, 1, Convert8kStereoTo48kMono, 48},
    {TRUE, 8000, 8000, 2, nullptr, 0},
    {TRUE, 8000, 8000, 1, ConvertStereoToMono, 4},
    {FALSE, 48000, 48000, 2, nullptr, 0},
    {FALSE, 48000, 48000, 1, ConvertMonoToStereo, 4},
    {FALSE, 48000, 8000, 2, Convert8kTo48kStereo, 48},
    {FALSE, 48000, 8000, 1, Convert8kMonoTo48kStereo, 48},
    {FALSE, 8000, 48000, 2, Convert48kTo8kStereo, 24},
    {FALSE, 8000, 48000, 1, Convert48kMonoTo8kStereo, 24},
    {FALSE, 8000, 8000, 2, nullptr, 0},
    {FALSE, 8000, 8000, 1, ConvertMonoToStereo, 4},
};

// A null result means an unsupported combination; a row whose Converter is null is a valid choice,
// with the data passed through unchanged.
const MixerConverterChoice* ChooseMixerConverter(BOOLEAN recording, ULONG mixRate, ULONG fileRate, ULONG fileChannels) {
  for (const MixerConverterChoice& c : kMixerConverterChoices) {
    if (c.Recording == recording && c.MixRate == mixRate && c.FileRate == fileRate && c.FileChannels == fileChannels)
      return &c;
  }
  return nullptr;
}

// The formats a file played into the capture may have: 16-bit PCM in a
// rate and channel count the converter table has a row for. The converters
// read 16-bit samples: any other width would play as noise.
BOOLEAN IsPlayableMixerFile(const WAVEFORMATEX& f, PVOID mixRate) {
  const BOOLEAN pcm = (f.wFormatTag == WAVE_FORMAT_PCM || f.wFormatTag == WAVE_FORMAT_EXTENSIBLE) &&
                      f.wBitsPerSample == 16;
  return pcm && ChooseMixerConverter(FALSE, *static_cast<const ULONG*>(mixRate), f.nSamplesPerSec, f.nChannels);
}

PUCHAR AllocateMixerBlock(ULONG bytes) {
  auto* block = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, bytes, CVirtualMixerEffect::kPoolTag));
  if (block) RtlZeroMemory(block, bytes);
  return block;
}

// Takes the pointer by reference and nulls it, so CloseFile can run again after the blocks are
// gone.
VOID FreeMixerBlock(PUCHAR& block) {
  if (block) ExFreePoolWithTag(block, CVirtualMixerEffect::kPoolTag);
  block = nullptr;
}

}  // namespace

CVirtualMixerEffect::CVirtualMixerEffect(PUNKNOWN outer, PDEVICE_OBJECT deviceObject, ULONG index)
    : CEffectBase(outer), m_pDeviceObject(deviceObject), m_Index(index) {}

CVirtualMixerEffect::~CVirtualMixerEffect() { CloseFile(); }

// Stored for the next OpenFile; a file already open keeps the converter chosen for the earlier
// rate.
NTSTATUS CVirtualMixerEffect::SetMixFormat(const WAVEFORMATEXTENSIBLE& format) {
  m_MixFormat = format;
  return STATUS_SUCCESS;
}

NTSTATUS CVirtualMixerEffect::SetParameters(PVOID data, ULONG size) {
  auto* command = static_cast<VirtualMixerCommand*>(data);
  if (!command || size < sizeof(VirtualMixerCommand) || command->Index != m_Index) return STATUS_NOT_IMPLEMENTED;
  switch (command->Operation) {
    case VirtualMixerOpen: {
      // The path is the caller's: it ends within the record whatever it holds.
      WCHAR path[257];
      std::memcpy(path, command->Path, sizeof command->Path);
      path[256] = 0;
      return OpenFile(path, command->Rate, command->Channels);
    }
    case VirtualMixerClose: CloseFile(); return STATUS_SUCCESS;
    case VirtualMixerQuery: return STATUS_SUCCESS;
    default: return STATUS_NOT_IMPLEMENTED;
  }
}

NTSTATUS CVirtualMixerEffect::GetParameters(PVOID data, ULONG size) {
  auto* command = static_cast<VirtualMixerCommand*>(data);
  if (!command || size < sizeof(VirtualMixerCommand) || command->Index != m_Index ||
      command->Operation != VirtualMixerQuery || !m_pFile) {
    return STATUS_NOT_IMPLEMENTED;
  }
  LONG failed = 0;
  ULONG milliseconds = 0;
  const NTSTATUS status = m_pFile->GetPositionMs(&failed, &milliseconds);
  if (!NT_SUCCESS(status)) return status;
  LONG position = static_cast<LONG>(milliseconds);
  if (failed) {
    position = -1;
  } else if (milliseconds < kPositionFloorMs) {
    position = 0;
  }
  // The position overwrites the start of the path field: -1 after a failure, 0 below the floor,
  // else milliseconds.
  std::memcpy(command->Path, &position, sizeof position);
  return status;
}

NTSTATUS CVirtualMixerEffect::OpenFile(const WCHAR* path, ULONG rate, ULONG channels) {
  if (m_bOpen || m_pFile) CloseFile();
  m_pFile = new (NonPagedPool, kPoolTag) CWaveFile(m_pDeviceObject);
  if (!m_pFile) return STATUS_UNSUCCESSFUL;
  const ULONG mixRate = m_MixFormat.Format.nSamplesPerSec;
  const MixerConverterChoice* choice = nullptr;
  // Stays a failure for an index of another kind or a recording format without a table row, and
  // then ends in CloseFile below.
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  if (m_Index == VirtualMixerRecordRender || m_Index == VirtualMixerRecordCapture) {
    choice = ChooseMixerConverter(TRUE, mixRate, rate, channels);
    if (choice) {
      WAVEFORMATEXTENSIBLE& f = m_FileFormat;
      f = {};
      f.Format.wFormatTag = WAVE_FORMAT_PCM;
      f.Format.nChannels = static_cast<USHORT>(channels);
      f.Format.nSamplesPerSec = rate;
      f.Format.nBlockAlign = static_cast<USHORT>(channels * 2);
      f.Format.nAvgBytesPerSec = f.Format.nBlockAlign * rate;
      f.Format.wBitsPerSample = 16;
      f.Format.cbSize = 22;
      f.Samples.wValidBitsPerSample = 16;
      f.dwChannelMask = channels == 1 ? kChannelMaskMono : kChannelMaskStereo;
      f.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
      status = m_pFile->OpenWave(path, TRUE, &m_FileFormat);
    }
  } else if (m_Index == VirtualMixerPlayIntoCapture) {
    // The file's format is judged before any buffer is sized for it.
    m_pFile->SetPlaybackCheck(IsPlayableMixerFile, &m_MixFormat.Format.nSamplesPerSec);
    // The open fills m_FileFormat from the file, so the converter is chosen after it.
    status = m_pFile->OpenWave(path, FALSE, &m_FileFormat);
    if (NT_SUCCESS(status)) {
      const WAVEFORMATEX& f = m_FileFormat.Format;
      choice = ChooseMixerConverter(FALSE, mixRate, f.nSamplesPerSec, f.nChannels);
      if (!choice) status = STATUS_UNSUCCESSFUL;
    }
  }
  // Success implies a choice, so the pointer needs no test of its own. Without a converter no
  // buffers are needed, as Record and Play pass the bytes straight to the file object.
  if (NT_SUCCESS(status) && choice->Converter) {
    m_pConverter = choice->Converter;
    m_Unit = choice->Unit;
    m_StagingSize = 2 * m_Unit;
    m_pStaging = AllocateMixerBlock(static_cast<ULONG>(m_StagingSize));
    m_pWork = AllocateMixerBlock(kWorkBytes);
    m_pHistory = reinterpret_cast<ConverterHistory*>(AllocateMixerBlock(sizeof(ConverterHistory)));
    if (!m_pStaging || !m_pWork || !m_pHistory) status = STATUS_UNSUCCESSFUL;
  }
  if (!NT_SUCCESS(status)) {
    CloseFile();
    return status;
  }
  m_StagingFill = 0;
  m_HistoryPosition = 0;
  // Set last: Process turns data away until the buffers and counters are ready.
  m_bOpen = TRUE;
  return STATUS_SUCCESS;
}

// Also cleans up after a half-done open, so it copes with null members. Bytes still staged are
// dropped; when recording, that is less than one unit.
VOID CVirtualMixerEffect::CloseFile() {
  m_bOpen = FALSE;
  if (m_pFile) {
    m_pFile->Finish();
    m_pFile->Close();
    delete m_pFile;
    m_pFile = nullptr;
  }
  FreeMixerBlock(m_pStaging);
  FreeMixerBlock(m_pWork);
  PUCHAR history = reinterpret_cast<PUCHAR>(m_pHistory);
  FreeMixerBlock(history);
  m_pHistory = nullptr;
  m_pConverter = nullptr;
  m_Unit = m_StagingSize = m_StagingFill = 0;
}

NTSTATUS CVirtualMixerEffect::Process(PVOID data, ULONG bytes) {
  if (!m_bOpen || !m_pFile || bytes == 0 || !data) return STATUS_UNSUCCESSFUL;
  PUCHAR samples = static_cast<PUCHAR>(data);
  switch (m_Index) {
    case VirtualMixerRecordRender:
    case VirtualMixerRecordCapture: return Record(samples, bytes);
    case VirtualMixerPlayIntoCapture: return Play(samples, bytes);
    default: return STATUS_UNSUCCESSFUL;
  }
}

NTSTATUS CVirtualMixerEffect::ConvertAndWrite(PUCHAR data, LONG bytes) {
  // Through the work buffer in pieces: a conversion to the higher rate
  // grows the data, so the caller's buffer cannot hold its output.
  LONG pieceMax = kWorkBytes;
  LONG pieceIn = 0;
  // The call with null buffers is a size query: how much input fills the given output room.
  // Rounding down to whole units turns, for a unit of 48, 1000 bytes into 960.
  m_pConverter(nullptr, &pieceIn, nullptr, &pieceMax, m_pHistory, &m_HistoryPosition);
  pieceIn -= pieceIn % m_Unit;
  if (pieceIn <= 0) return STATUS_UNSUCCESSFUL;
  while (bytes > 0) {
    LONG in = bytes < pieceIn ? bytes : pieceIn;
    LONG out = kWorkBytes;
    NTSTATUS status = m_pConverter(reinterpret_cast<SHORT*>(data), &in, reinterpret_cast<SHORT*>(m_pWork), &out,
                                   m_pHistory, &m_HistoryPosition);
    if (!NT_SUCCESS(status)) return status;
    // The loop advances by what the converter took; if it took nothing, the loop would not end.
    if (in <= 0) return STATUS_SUCCESS;
    status = m_pFile->Write(m_pWork, static_cast<ULONG>(out));
    if (!NT_SUCCESS(status)) return status;
    data += in;
    bytes -= in;
  }
  return STATUS_SUCCESS;
}

// Bytes staged earlier go first, to keep the order. With a unit of 24 and 10 bytes staged, 100 new
// bytes split into 14 that complete the staged unit, 72 converted directly and 14 staged for the
// next call.
NTSTATUS CVirtualMixerEffect::Record(PUCHAR data, ULONG bytes) {
  if (!m_pConverter) return m_pFile->Write(data, bytes);
  LONG left = static_cast<LONG>(bytes);
  if (m_StagingFill > 0) {
    const LONG need = m_Unit - m_StagingFill;
    if (left < need) {
      std::memcpy(m_pStaging + m_StagingFill, data, static_cast<size_t>(left));
      m_StagingFill += left;
      return STATUS_SUCCESS;
    }
    std::memcpy(m_pStaging + m_StagingFill, data, static_cast<size_t>(need));
    // Cleared before the write, so a unit whose write fails is not sent again.
    m_StagingFill = 0;
    const NTSTATUS status = ConvertAndWrite(m_pStaging, m_Unit);
    if (!NT_SUCCESS(status)) return status;
    data += need;
    left -= need;
  }
  const LONG whole = left - left % m_Unit;
  const LONG tail = left - whole;
  std::memcpy(m_pStaging, data + whole, static_cast<size_t>(tail));
  m_StagingFill = tail;
  return whole > 0 ? ConvertAndWrite(data, whole) : STATUS_SUCCESS;
}

// Makes up to `wanted` mix bytes at `out`. The size query runs the other way from ConvertAndWrite:
// the output is given and the file bytes are asked for. Success with *produced at 0 means nothing
// was made, which the caller must handle.
NTSTATUS CVirtualMixerEffect::ReadAndConvert(PUCHAR out, LONG wanted, LONG* produced) {
  *produced = 0;
  LONG fileBytes = 0;
  LONG want = wanted;
  m_pConverter(nullptr, &fileBytes, nullptr, &want, m_pHistory, &m_HistoryPosition);
  // The file side fits the work buffer: a request that would need more is
  // made smaller.
  if (fileBytes > static_cast<LONG>(kWorkBytes)) {
    // Scaled by the share that fits: a need of twice the work buffer halves the request. The
    // product is taken in 64 bits because it may exceed a LONG, and the result is cut to whole
    // 4-byte stereo frames.
    want = static_cast<LONG>(static_cast<LONGLONG>(wanted) * kWorkBytes / fileBytes);
    want -= want % 4;
    m_pConverter(nullptr, &fileBytes, nullptr, &want, m_pHistory, &m_HistoryPosition);
  }
  if (fileBytes <= 0) return STATUS_SUCCESS;
  NTSTATUS status = m_pFile->Read(m_pWork, static_cast<ULONG>(fileBytes));
  if (!NT_SUCCESS(status)) return status;
  LONG in = fileBytes;
  LONG made = want;
  status = m_pConverter(reinterpret_cast<SHORT*>(m_pWork), &in, reinterpret_cast<SHORT*>(out), &made, m_pHistory,
                        &m_HistoryPosition);
  if (!NT_SUCCESS(status)) return status;
  *produced = made;
  return STATUS_SUCCESS;
}

// Serves the staging first, then converts whole units straight into the caller's buffer, and takes
// the rest from a refilled staging. With a unit of 48 and nothing staged, a request for 100 bytes
// asks for 96 directly; the last 4 come through the staging, which keeps its remainder for the
// next call.
NTSTATUS CVirtualMixerEffect::Play(PUCHAR data, ULONG bytes) {
  if (!m_pConverter) return m_pFile->Read(data, bytes);
  LONG left = static_cast<LONG>(bytes);
  while (left > 0) {
    if (m_StagingFill > 0) {
      const LONG take = left < m_StagingFill ? left : m_StagingFill;
      std::memcpy(data, m_pStaging, static_cast<size_t>(take));
      std::memmove(m_pStaging, m_pStaging + take, static_cast<size_t>(m_StagingFill - take));
      m_StagingFill -= take;
      data += take;
      left -= take;
      continue;
    }
    LONG produced = 0;
    if (left >= m_Unit) {
      const NTSTATUS status = ReadAndConvert(data, left - left % m_Unit, &produced);
      if (!NT_SUCCESS(status)) return status;
      data += produced;
      left -= produced;
    }
    // Reached with less than a unit left, or when the direct conversion made nothing.
    if (produced == 0) {
      const NTSTATUS status = ReadAndConvert(m_pStaging, m_StagingSize, &produced);
      if (!NT_SUCCESS(status)) return status;
      // Even a full staging request made nothing; going on would loop without end.
      if (produced == 0) return STATUS_UNSUCCESSFUL;
      m_StagingFill = produced;
    }
  }
  return STATUS_SUCCESS;
}
