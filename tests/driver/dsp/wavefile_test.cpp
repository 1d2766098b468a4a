// The buffered kernel file and the WAVE file on the machine's disk: the
// layout of a recording, the ring of the data path and its work items, the
// disk's faults (full, slow, the file removed, failing I/O), and the
// reading of files with their chunks in any order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "driver_fixture.h"
#include "faults.h"
#include "filesystem.h"
#include "wavefile.h"

namespace {

using kttest::DriverMachine;
using ::testing::IsEmpty;

constexpr ULONG kBuffer = CBufferedFile::kDefaultBufferBytes;

WAVEFORMATEXTENSIBLE WaveStereoFormat(ULONG rate = 48000) {
  WAVEFORMATEXTENSIBLE f = {};
  f.Format.wFormatTag = WAVE_FORMAT_PCM;
  f.Format.nChannels = 2;
  f.Format.nSamplesPerSec = rate;
  f.Format.nBlockAlign = 4;
  f.Format.nAvgBytesPerSec = 4 * rate;
  f.Format.wBitsPerSample = 16;
  f.Format.cbSize = 22;
  f.Samples.wValidBitsPerSample = 16;
  f.dwChannelMask = 3;
  return f;
}

ULONG WaveDword(const std::string& s, size_t at) {
  ULONG v = 0;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

// Bytes 0, 1, 2, ... of a stream, by their position in it.
std::vector<UCHAR> WavePattern(size_t from, size_t bytes) {
  std::vector<UCHAR> v(bytes);
  for (size_t i = 0; i < bytes; ++i) v[i] = UCHAR((from + i) * 7 + ((from + i) >> 8));
  return v;
}

// The process's limit on the size of the files it writes, set for one case
// and lifted after it; a write beyond it fails (EFBIG) instead of raising
// SIGXFSZ.
struct FileSizeLimit {
  bool Set(rlim_t bytes) {
    if (::getrlimit(RLIMIT_FSIZE, &saved) != 0) return false;
    old = std::signal(SIGXFSZ, SIG_IGN);
    rlimit l = saved;
    l.rlim_cur = bytes;
    set = ::setrlimit(RLIMIT_FSIZE, &l) == 0;
    return set;
  }
  void Lift() {
    if (!set) return;
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old);
    set = false;
  }
  ~FileSizeLimit() { Lift(); }
  rlimit saved{};
  void (*old)(int) = SIG_DFL;
  bool set = false;
};

class WaveFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(dm.AddDeviceOnly(), STATUS_SUCCESS); }
  void TearDown() override {
    EXPECT_EQ(dm.machine().pool().Stats(CBufferedFile::kPoolTag).liveBlocks, 0u);
    EXPECT_THAT(dm.Finish(), IsEmpty());
  }
  // The data path's calls, as the render pump and the capture tick make them.
  template <class F>
  NTSTATUS AtDispatch(F f) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    const NTSTATUS status = f();
    KeLowerIrql(old);
    return status;
  }
  // Lets the workers run for `ms` of machine time.
  void Wait(LONGLONG ms) {
    LARGE_INTEGER interval;
    interval.QuadPart = -ms * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
  }
  CWaveFile* NewFile() { return new (NonPagedPool, MakeTag("TWAV")) CWaveFile(dm.Fdo()); }
  // Records `pieces` writes of `piece` bytes of the pattern, waiting
  // `gapMs` after each; returns the bytes the data path took.
  size_t Record(CWaveFile* file, size_t pieces, ULONG piece, LONGLONG gapMs) {
    size_t taken = 0;
    for (size_t k = 0; k < pieces; ++k) {
      std::vector<UCHAR> data = WavePattern(taken, piece);
      if (NT_SUCCESS(AtDispatch([&] { return file->Write(data.data(), piece); }))) taken += piece;
      Wait(gapMs);
    }
    return taken;
  }
  std::string Contents(const char* name) { return dm.machine().files().GetFile(name).value_or(""); }
  DriverMachine dm;
};

TEST_F(WaveFileTest, ARecordingHasItsHeaderSamplesAndInfoChunkAtTheirPlaces) {
  for (ULONG samples : {0u, 1000u, 3 * kBuffer + 20}) {
    SCOPED_TRACE(samples);
    CWaveFile* file = NewFile();
    WAVEFORMATEXTENSIBLE format = WaveStereoFormat();
    ASSERT_EQ(file->OpenWave(u"\\??\\C:\\rec.wav", TRUE, &format), STATUS_SUCCESS);
    // Before the end the header says 0 samples and no LIST chunk.
    EXPECT_EQ(WaveDword(Contents("rec.wav"), 4), 60u);
    std::vector<UCHAR> data = WavePattern(0, samples);
    if (samples) EXPECT_EQ(AtDispatch([&] { return file->Write(data.data(), samples); }), STATUS_SUCCESS);
    EXPECT_EQ(file->Finish(), STATUS_SUCCESS);
    file->Close();
    delete file;
    const std::string s = Contents("rec.wav");
    ASSERT_EQ(s.size(), 112u + samples);
    EXPECT_EQ(s.substr(0, 4), "RIFF");
    EXPECT_EQ(WaveDword(s, 4), samples + 104);
    EXPECT_EQ(s.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(WaveDword(s, 16), 40u);
    EXPECT_EQ(std::memcmp(s.data() + 20, &format, 40), 0);
    EXPECT_EQ(s.substr(60, 4), "data");
    EXPECT_EQ(WaveDword(s, 64), samples);
    if (samples) EXPECT_EQ(std::memcmp(s.data() + 68, data.data(), samples), 0);
    EXPECT_EQ(s.substr(68 + samples, 4), "LIST");
    EXPECT_EQ(WaveDword(s, 72 + samples), 36u);
    EXPECT_EQ(s.substr(76 + samples), std::string("INFOICOP\x18\0\0\0", 12) + "Vantoro Electronics Inc.");
  }
}

// Whatever the disk does, the file's header tells exactly the samples on
// it, which are a whole prefix of what the data path was given, and no work
// item is left when the file is closed.
TEST_F(WaveFileTest, DiskFaultsKeepTheHeaderTrueAndWhatWasWritten) {
  enum class Fault { None, Full, SizeLimit, Slow, Removed, FailingWrite };
  struct Case {
    const char* name;
    Fault fault;
    bool fileStays;
    bool positionFails;
  };
  const Case kCases[] = {
      {"no fault", Fault::None, true, false},
      {"full disk", Fault::Full, true, true},
      // The process's file-size limit (ulimit -f): the write that crosses it
      // lands in part, as on a disk that fills in the middle of a write.
      {"file size limit", Fault::SizeLimit, true, true},
      {"slow disk", Fault::Slow, true, false},
      {"file removed", Fault::Removed, false, true},
      {"failing write", Fault::FailingWrite, true, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    dm.machine().files().SetFreeBytes(std::nullopt);
    dm.machine().files().SetIoDelay(0);
    CWaveFile* file = NewFile();
    WAVEFORMATEXTENSIBLE format = WaveStereoFormat();
    ASSERT_EQ(file->OpenWave(u"\\??\\C:\\fault.wav", TRUE, &format), STATUS_SUCCESS);
    // A tick's worth at a time (2 ms of 48 kHz stereo), the fault after a
    // third of a second.
    const ULONG tick = 384;
    const rlim_t kSizeLimit = 68 + 2 * kBuffer + 18000;
    size_t taken = Record(file, 170, tick, 2);
    FileSizeLimit limit;
    switch (c.fault) {
      case Fault::None: break;
      case Fault::Full: dm.machine().files().SetFreeBytes(kBuffer + 100); break;
      // Inside the third buffer's write-out, which lands in part.
      case Fault::SizeLimit: ASSERT_TRUE(limit.Set(kSizeLimit)); break;
      case Fault::Slow: dm.machine().files().SetIoDelay(150 * 10000); break;
      case Fault::Removed: ASSERT_TRUE(dm.machine().files().RemoveFile("fault.wav")); break;
      case Fault::FailingWrite: dm.machine().faults().FailNth(plat::FaultKind::File, 1); break;
    }
    for (size_t k = 0; k < 400; ++k) {
      std::vector<UCHAR> data = WavePattern(taken, tick);
      if (NT_SUCCESS(AtDispatch([&] { return file->Write(data.data(), tick); }))) taken += tick;
      Wait(2);
    }
    file->Finish();
    limit.Lift();
    LONG failed = 0;
    ULONG ms = 0;
    EXPECT_EQ(file->GetPositionMs(&failed, &ms), STATUS_SUCCESS);
    EXPECT_EQ(failed != 0, c.positionFails);
    file->Close();
    EXPECT_EQ(file->PendingWorkItems(), 0);
    delete file;
    Wait(500);  // a work item after the close would touch the freed file
    dm.machine().faults().Clear();
    const std::optional<std::string> s = dm.machine().files().GetFile("fault.wav");
    ASSERT_EQ(s.has_value(), c.fileStays);
    if (!s) continue;
    const ULONG n = WaveDword(*s, 64);
    const bool list = s->size() == 112u + n;
    EXPECT_TRUE(list || s->size() == 68u + n) << s->size() << " bytes for " << n << " samples";
    EXPECT_EQ(WaveDword(*s, 4), s->size() - 8);
    EXPECT_LE(n, taken);
    if (c.fault == Fault::None || c.fault == Fault::Slow) EXPECT_EQ(n, taken);
    EXPECT_EQ(ms, ULONG(uint64_t(n) * 1000 / format.Format.nAvgBytesPerSec));
    const std::vector<UCHAR> expected = WavePattern(0, n);
    EXPECT_EQ(std::memcmp(s->data() + 68, expected.data(), n), 0) << "the samples on the disk";
    if (c.fault == Fault::Full) EXPECT_GE(n, 170u * tick) << "what reached the disk before it filled";
    if (c.fault == Fault::SizeLimit) EXPECT_EQ(n, 2 * kBuffer) << "the write-outs whole below the limit";
    std::printf("%-14s %zu bytes given, %u on the disk, LIST %s\n", c.name, taken, unsigned(n), list ? "yes" : "no");
  }
}

TEST_F(WaveFileTest, TheRingNeverOverwritesABufferStillBeingWritten) {
  // A disk slower than the stream: the ring fills, the data path is told,
  // and what it was told it took lands in order.
  dm.machine().files().SetIoDelay(400 * 10000);
  CWaveFile* file = NewFile();
  WAVEFORMATEXTENSIBLE format = WaveStereoFormat();
  ASSERT_EQ(file->OpenWave(u"\\??\\C:\\slow.wav", TRUE, &format), STATUS_SUCCESS);
  size_t refused = 0, taken = 0;
  for (size_t k = 0; k < 1000; ++k) {
    std::vector<UCHAR> data = WavePattern(taken, 1920);
    const NTSTATUS status = AtDispatch([&] { return file->Write(data.data(), 1920); });
    if (NT_SUCCESS(status)) {
      taken += 1920;
    } else {
      EXPECT_EQ(status, STATUS_DEVICE_BUSY);
      ++refused;
    }
    Wait(10);
  }
  EXPECT_GT(refused, 0u);
  EXPECT_EQ(file->Finish(), STATUS_SUCCESS);
  file->Close();
  delete file;
  const std::string s = Contents("slow.wav");
  ASSERT_EQ(WaveDword(s, 64), taken);
  const std::vector<UCHAR> expected = WavePattern(0, taken);
  EXPECT_EQ(std::memcmp(s.data() + 68, expected.data(), taken), 0);
}

TEST_F(WaveFileTest, TheDataPathReadsAheadThroughTheRing) {
  std::string file(68, '\0');
  const std::vector<UCHAR> samples = WavePattern(0, 10 * kBuffer);
  file.append(samples.begin(), samples.end());
  ASSERT_TRUE(dm.machine().files().PutFile("raw.bin", file));
  CBufferedFile* f = new (NonPagedPool, MakeTag("TWAV")) CBufferedFile(dm.Fdo());
  ASSERT_EQ(f->Open(u"\\??\\C:\\raw.bin", FALSE), STATUS_SUCCESS);
  ASSERT_EQ(f->Prefill(), STATUS_SUCCESS);
  ULONGLONG count = 0;
  f->GetByteCount(&count);
  EXPECT_EQ(count, 2u * kBuffer);
  std::vector<UCHAR> got(30000);
  EXPECT_EQ(AtDispatch([&] { return f->Read(got.data(), 30000); }), STATUS_SUCCESS);
  EXPECT_EQ(f->RingIndex(), 1u);
  EXPECT_EQ(f->BufferPosition(), 6000u);
  std::string expected = file.substr(0, 30000);
  EXPECT_EQ(std::memcmp(got.data(), expected.data(), 30000), 0);
  // Read on, with time for the refills: the whole file in order, then silence.
  std::string all = expected;
  for (int k = 0; k < 40; ++k) {
    Wait(5);
    EXPECT_EQ(AtDispatch([&] { return f->Read(got.data(), 9000); }), STATUS_SUCCESS);
    all.append(got.begin(), got.begin() + 9000);
  }
  EXPECT_EQ(all.substr(0, file.size()), file);
  EXPECT_EQ(all.substr(file.size()), std::string(all.size() - file.size(), '\0'));
  EXPECT_TRUE(f->HasFailed());  // the end of the file
  f->Close();
  // Closed: nothing is read and nothing written.
  EXPECT_EQ(AtDispatch([&] { return f->Read(got.data(), 10); }), STATUS_SUCCESS);
  EXPECT_EQ(AtDispatch([&] { return f->Write(got.data(), 10); }), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(f->WaitForPendingIo(), STATUS_UNSUCCESSFUL);
  delete f;
}

// Files as other programs write them: chunks in any order, odd sizes with
// their pad byte, short format chunks; what cannot be played is refused.
TEST_F(WaveFileTest, PlaybackFindsTheFormatAndTheSamplesWhereverTheyAre) {
  auto chunk = [](const char* id, const std::string& body) {
    std::string c(id, 4);
    ULONG size = ULONG(body.size());
    c.append(reinterpret_cast<const char*>(&size), 4);
    c += body;
    if (size & 1) c += '\0';
    return c;
  };
  WAVEFORMATEXTENSIBLE stereo = WaveStereoFormat(8000);
  const std::string fmt16(reinterpret_cast<const char*>(&stereo), 16);
  const std::string fmt40(reinterpret_cast<const char*>(&stereo), 40);
  const std::vector<UCHAR> pcm = WavePattern(0, 64000);  // two seconds at 8 kHz stereo
  const std::string samples(pcm.begin(), pcm.end());
  const std::string trailer = chunk("LIST", std::string(36, 'x'));
  struct Case {
    const char* name;
    std::string body;
    NTSTATUS status;
  };
  const Case kCases[] = {
      {"format first", chunk("fmt ", fmt40) + chunk("data", samples) + trailer, STATUS_SUCCESS},
      {"16-byte format", chunk("fmt ", fmt16) + chunk("data", samples), STATUS_SUCCESS},
      {"odd chunk before", chunk("junk", "abc") + chunk("fmt ", fmt16) + chunk("data", samples), STATUS_SUCCESS},
      {"format after the samples", chunk("data", samples) + chunk("fmt ", fmt40), STATUS_SUCCESS},
      {"format too short", chunk("fmt ", fmt16.substr(0, 12)) + chunk("data", samples), STATUS_UNSUCCESSFUL},
      {"no samples chunk", chunk("fmt ", fmt40) + chunk("junk", samples), STATUS_END_OF_FILE},
      {"no format chunk", chunk("data", samples), STATUS_END_OF_FILE},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string riff = "RIFF    WAVE" + c.body;
    ASSERT_TRUE(dm.machine().files().PutFile("play.wav", riff));
    CWaveFile* file = NewFile();
    WAVEFORMATEXTENSIBLE format;
    std::memset(&format, 0xAB, sizeof format);
    const NTSTATUS status = file->OpenWave(u"\\??\\C:\\play.wav", FALSE, &format);
    EXPECT_EQ(status, c.status);
    if (NT_SUCCESS(status)) {
      EXPECT_EQ(format.Format.nSamplesPerSec, 8000u);
      EXPECT_EQ(format.Format.nChannels, 2u);
      EXPECT_EQ(format.Format.wBitsPerSample, 16u);
      EXPECT_EQ(file->BufferSize(), kBuffer);  // a quarter second is less
      // The samples and nothing after them.
      std::vector<UCHAR> got(80000);
      for (size_t at = 0; at < got.size(); at += 4000) {
        EXPECT_EQ(AtDispatch([&] { return file->Read(got.data() + at, 4000); }), STATUS_SUCCESS);
        Wait(10);
      }
      EXPECT_EQ(std::memcmp(got.data(), pcm.data(), pcm.size()), 0);
      EXPECT_EQ(std::vector<UCHAR>(got.begin() + 64000, got.end()), std::vector<UCHAR>(16000, 0));
    }
    EXPECT_EQ(file->Finish(), NT_SUCCESS(status) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
    delete file;
  }
  // A quarter second above the default buffer grows the buffers; 500 ms are read ahead.
  WAVEFORMATEXTENSIBLE wide = WaveStereoFormat(48000);
  const std::vector<UCHAR> second = WavePattern(0, 192000);
  ASSERT_TRUE(dm.machine().files().PutFile(
      "wide.wav", "RIFF    WAVE" + chunk("fmt ", std::string(reinterpret_cast<const char*>(&wide), 40)) +
                      chunk("data", std::string(second.begin(), second.end()))));
  CWaveFile* file = NewFile();
  WAVEFORMATEXTENSIBLE format;
  ASSERT_EQ(file->OpenWave(u"\\??\\C:\\wide.wav", FALSE, &format), STATUS_SUCCESS);
  EXPECT_EQ(file->BufferSize(), 48000u);
  ULONG ms = 0;
  EXPECT_EQ(file->GetPositionMs(nullptr, &ms), STATUS_SUCCESS);
  EXPECT_EQ(ms, 500u);
  delete file;
  // A quarter second of a wider stream is more than the widest buffer: the
  // buffers stop there, and the stream still reads whole, in order.
  WAVEFORMATEXTENSIBLE wider = WaveStereoFormat(96000);
  const std::vector<UCHAR> more = WavePattern(0, 3 * 96000);
  ASSERT_TRUE(dm.machine().files().PutFile(
      "wider.wav", "RIFF    WAVE" + chunk("fmt ", std::string(reinterpret_cast<const char*>(&wider), 40)) +
                       chunk("data", std::string(more.begin(), more.end()))));
  file = NewFile();
  ASSERT_EQ(file->OpenWave(u"\\??\\C:\\wider.wav", FALSE, &format), STATUS_SUCCESS);
  EXPECT_EQ(file->BufferSize(), CWaveFile::kMaxReadBufferBytes);
  std::vector<UCHAR> got(more.size());
  for (size_t at = 0; at < got.size(); at += 3840) {
    EXPECT_EQ(AtDispatch([&] { return file->Read(got.data() + at, 3840); }), STATUS_SUCCESS);
    Wait(10);
  }
  EXPECT_EQ(got, more);
  delete file;
}

}  // namespace
