// The virtual mixer's instances: the converter table and its refusals, the
// staging of partial units, the position answers, and conversions that grow
// or shrink the data on their way to or from the file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver_fixture.h"
#include "effectfactories.h"
#include "filesystem.h"
#include "virtualmixereffect.h"
#include "wavefile.h"

namespace {

using kttest::DriverMachine;
using ::testing::IsEmpty;

// Virtual mixer instances are driven here as the driver would drive them: a command record through
// SetParameters opens or closes a file, Process passes sample blocks, and GetParameters answers
// the position. The mix format must be set before an open, because the mix rate and the file's
// format together choose the converter and its unit. Process runs at raised IRQL, so the tests
// wait between blocks to let file work go on. Recordings are read back only after the close, and
// playback is judged by what it leaves in the capture block.
WAVEFORMATEXTENSIBLE MixFormat(ULONG rate) {
  WAVEFORMATEXTENSIBLE f = {};
  f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  f.Format.nChannels = 2;
  f.Format.nSamplesPerSec = rate;
  f.Format.nAvgBytesPerSec = 4 * rate;
  f.Format.nBlockAlign = 4;
  f.Format.wBitsPerSample = 16;
  f.Format.cbSize = 22;
  return f;
}

// The record is zeroed first and the path is copied without its terminator, so the zero that ends
// it comes from the clearing. The copy has no bound: a path must be shorter than the Path field.
VirtualMixerCommand Command(ULONG operation, ULONG index, const char16_t* path = u"", ULONG rate = 48000,
                            USHORT channels = 2) {
  VirtualMixerCommand c = {};
  c.Operation = operation;
  c.Index = index;
  std::u16string p = path;
  std::memcpy(c.Path, p.data(), p.size() * 2);
  c.Rate = rate;
  c.Channels = channels;
  return c;
}

// A 16-bit PCM WAVE file of `frames` frames, every sample `value`.
std::string ConstantWave(ULONG rate, USHORT channels, ULONG frames, SHORT value) {
  WAVEFORMATEXTENSIBLE f = {};
  f.Format.wFormatTag = WAVE_FORMAT_PCM;
  f.Format.nChannels = channels;
  f.Format.nSamplesPerSec = rate;
  f.Format.nBlockAlign = USHORT(2 * channels);
  f.Format.nAvgBytesPerSec = 2u * channels * rate;
  f.Format.wBitsPerSample = 16;
  const ULONG bytes = frames * 2u * channels;
  // The RIFF size stays four spaces; the 8 kHz file opened below shows that the reader does not
  // need it. With these 16 characters and the 4-byte length, the format begins at offset 20 and
  // the samples at 44.
  std::string s = "RIFF    WAVEfmt ";
  const ULONG sixteen = 16;
  s.append(reinterpret_cast<const char*>(&sixteen), 4);
  // Only the first 16 bytes are written, up to and including wBitsPerSample.
  s.append(reinterpret_cast<const char*>(&f), 16);
  s += "data";
  s.append(reinterpret_cast<const char*>(&bytes), 4);
  std::vector<SHORT> samples(bytes / 2, value);
  s.append(reinterpret_cast<const char*>(samples.data()), bytes);
  return s;
}

// The fixture owns the instances that Instance makes. TearDown deletes them before it looks at the
// pool, since a living instance would count as a leaked block.
class VirtualMixerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(dm.AddDeviceOnly(), STATUS_SUCCESS); }
  void TearDown() override {
    for (CVirtualMixerEffect*& e : effects_) delete e;
    EXPECT_EQ(dm.machine().pool().Stats(CVirtualMixerEffect::kPoolTag).liveBlocks, 0u);
    EXPECT_THAT(dm.Finish(), IsEmpty());
  }
  // The instance comes from nonpaged pool under its own tag, which is what lets TearDown count it.
  // A plain new would escape that check.
  CVirtualMixerEffect* Instance(ULONG index, ULONG mixRate) {
    auto* e = new (NonPagedPool, CVirtualMixerEffect::kPoolTag) CVirtualMixerEffect(nullptr, dm.Fdo(), index);
    e->SetMixFormat(MixFormat(mixRate));
    effects_.push_back(e);
    return e;
  }
  NTSTATUS Set(CVirtualMixerEffect* e, VirtualMixerCommand c) { return e->SetParameters(&c, sizeof c); }
  NTSTATUS Process(CVirtualMixerEffect* e, void* data, ULONG bytes) {
    // At DISPATCH_LEVEL code may not wait or touch pageable memory, so Process has to leave file
    // work to be done elsewhere.
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    const NTSTATUS status = e->Process(data, bytes);
    KeLowerIrql(old);
    return status;
  }
  // The position answer: status and milliseconds.
  std::pair<NTSTATUS, LONG> Position(CVirtualMixerEffect* e, ULONG index) {
    VirtualMixerCommand c = Command(VirtualMixerQuery, index);
    const NTSTATUS status = e->GetParameters(&c, sizeof c);
    // The answer comes back in the first four bytes of Path, over the zeros Command left there.
    LONG ms = 0;
    std::memcpy(&ms, c.Path, 4);
    return {status, ms};
  }
  void Wait(LONGLONG ms) {
    LARGE_INTEGER interval;
    // A negative interval is relative and counts units of 100 ns, so 2 ms is -20000.
    interval.QuadPart = -ms * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
  }
  std::vector<SHORT> Samples(const char* name) {
    const std::string s = dm.machine().files().GetFile(name).value_or("");
    std::vector<SHORT> v;
    // A missing or short file gives an empty vector, which then fails the caller's comparison.
    if (s.size() < 112) return v;
    ULONG n = 0;
    // The sample byte count is read from offset 64 and the samples start at 68. The file's length
    // cannot serve instead: the one-frame recording below has 4 bytes of samples in a file of at
    // least 112.
    std::memcpy(&n, s.data() + 64, 4);
    v.resize(n / 2);
    std::memcpy(v.data(), s.data() + 68, n);
    return v;
  }
  DriverMachine dm;
  std::vector<CVirtualMixerEffect*> effects_;
};

TEST_F(VirtualMixerTest, RecordingFormatsFollowTheConverterTable) {
  struct Case {
    ULONG mixRate, fileRate;
    USHORT channels;
    NTSTATUS status;
    LONG unit;
  };
  // The unit is the number of bytes of the 16-bit stereo mix one conversion step takes. Going from
  // 48000 to 8000 uses six frames for one, 6 * 4 = 24, whatever the file's channels. Mono at the
  // same rate needs one frame, 4 bytes, and 0 means that nothing is converted or staged.
  const Case kCases[] = {
      {48000, 48000, 2, STATUS_SUCCESS, 0},  {48000, 48000, 1, STATUS_SUCCESS, 4},
      {48000, 8000, 2, STATUS_SUCCESS, 24},  {48000, 8000, 1, STATUS_SUCCESS, 24},
      {8000, 48000, 2, STATUS_SUCCESS, 48},  {8000, 48000, 1, STATUS_SUCCESS, 48},
      {8000, 8000, 2, STATUS_SUCCESS, 0},    {8000, 8000, 1, STATUS_SUCCESS, 4},
      {48000, 44100, 2, STATUS_UNSUCCESSFUL, 0}, {48000, 48000, 4, STATUS_UNSUCCESSFUL, 0},
      {44100, 44100, 2, STATUS_UNSUCCESSFUL, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.mixRate << " -> " << c.fileRate << " x" << c.channels);
    CVirtualMixerEffect* e = Instance(VirtualMixerRecordRender, c.mixRate);
    EXPECT_EQ(Set(e, Command(VirtualMixerOpen, 0, u"\\??\\C:\\t.wav", c.fileRate, c.channels)), c.status);
    EXPECT_EQ(e->IsOpen(), NT_SUCCESS(c.status));
    EXPECT_EQ(e->Unit(), c.unit);
    // A close succeeds even after a refused open, when there is nothing to close.
    EXPECT_EQ(Set(e, Command(VirtualMixerClose, 0)), STATUS_SUCCESS);
  }
}

TEST_F(VirtualMixerTest, CommandsForAnotherInstanceOrOperationAreNotServed) {
  CVirtualMixerEffect* e = Instance(VirtualMixerPlayIntoCapture, 48000);
  // The instance has index 1, so a command for index 2 is not its own.
  EXPECT_EQ(Set(e, Command(VirtualMixerOpen, 2, u"\\??\\C:\\t.wav")), STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(Set(e, Command(7, 1)), STATUS_NOT_IMPLEMENTED);
  // A query sent as a set is accepted; the answer itself comes from GetParameters.
  EXPECT_EQ(Set(e, Command(VirtualMixerQuery, 1)), STATUS_SUCCESS);
  EXPECT_EQ(Position(e, 1).first, STATUS_NOT_IMPLEMENTED);  // no file
  EXPECT_EQ(Position(e, 2).first, STATUS_NOT_IMPLEMENTED);
  SHORT data[4] = {};
  EXPECT_EQ(Process(e, data, sizeof data), STATUS_UNSUCCESSFUL);  // closed
  // A path without its terminating zero ends within the record.
  VirtualMixerCommand c = Command(VirtualMixerOpen, 1);
  std::fill(std::begin(c.Path), std::end(c.Path), u'a');
  EXPECT_FALSE(NT_SUCCESS(e->SetParameters(&c, sizeof c)));
  // One byte less than the record is not read at all.
  EXPECT_EQ(e->SetParameters(&c, sizeof c - 1), STATUS_NOT_IMPLEMENTED);
}

TEST_F(VirtualMixerTest, PartialUnitsWaitInTheStagingBuffer) {
  CVirtualMixerEffect* e = Instance(VirtualMixerRecordRender, 48000);
  ASSERT_EQ(Set(e, Command(VirtualMixerOpen, 0, u"\\??\\C:\\s.wav", 8000, 2)), STATUS_SUCCESS);
  std::vector<SHORT> data(20, 1000);
  // 10 bytes are less than the 24-byte unit, so nothing is converted yet.
  EXPECT_EQ(Process(e, data.data(), 10), STATUS_SUCCESS);
  EXPECT_EQ(e->StagingFill(), 10);
  EXPECT_EQ(Process(e, data.data(), 30), STATUS_SUCCESS);  // 14 complete the unit, 16 wait
  EXPECT_EQ(e->StagingFill(), 16);
  EXPECT_EQ(Set(e, Command(VirtualMixerClose, 0)), STATUS_SUCCESS);
  // The 16 bytes still waiting at the close do not reach the file.
  EXPECT_EQ(Samples("s.wav").size(), 2u);  // one 8 kHz stereo frame
}

TEST_F(VirtualMixerTest, TheRenderOutputIsRecordedUnchangedAndItsPositionReported) {
  CVirtualMixerEffect* e = Instance(VirtualMixerRecordRender, 48000);
  ASSERT_EQ(Set(e, Command(VirtualMixerOpen, 0, u"\\??\\C:\\r.wav", 48000, 2)), STATUS_SUCCESS);
  // Equal rates and stereo need no converter, which is why the recording can match the input
  // sample for sample.
  EXPECT_EQ(e->Converter(), nullptr);
  std::vector<SHORT> tick(96 * 2);  // 2 ms
  std::vector<SHORT> all;
  for (int k = 0; k < 750; ++k) {  // 1.5 s
    // A running count, wrapping at 16 bits, makes a lost, repeated or swapped block visible in the
    // comparison at the end.
    for (size_t i = 0; i < tick.size(); ++i) tick[i] = SHORT(all.size() + i);
    ASSERT_EQ(Process(e, tick.data(), ULONG(tick.size() * 2)), STATUS_SUCCESS);
    all.insert(all.end(), tick.begin(), tick.end());
    Wait(2);
    // After 151 blocks of 2 ms only 302 ms have been handed over, and the position still reads 0.
    if (k == 150) EXPECT_EQ(Position(e, 0), std::make_pair(NTSTATUS(STATUS_SUCCESS), LONG(0)));  // below 400 ms
  }
  Wait(50);
  const auto [status, ms] = Position(e, 0);
  EXPECT_EQ(status, STATUS_SUCCESS);
  // 750 blocks of 2 ms.
  EXPECT_EQ(ms, 1500);
  EXPECT_EQ(Set(e, Command(VirtualMixerClose, 0)), STATUS_SUCCESS);
  EXPECT_EQ(Samples("r.wav"), all);
  // After a failed write the position says so.
  ASSERT_EQ(Set(e, Command(VirtualMixerOpen, 0, u"\\??\\C:\\r.wav", 48000, 2)), STATUS_SUCCESS);
  // The space runs out after the open, so the open succeeds and the writes for the following 400
  // ms of sound fail. The position then reads -1 instead of a time.
  dm.machine().files().SetFreeBytes(0);
  for (int k = 0; k < 200; ++k) Process(e, tick.data(), ULONG(tick.size() * 2)), Wait(2);
  EXPECT_EQ(Position(e, 0).second, -1);
  dm.machine().files().SetFreeBytes(std::nullopt);
}

// The conversions that grow the data: an 8 kHz mix recorded into a 48 kHz
// file, and an 8 kHz file played into a 48 kHz capture, six frames for one.
TEST_F(VirtualMixerTest, ConversionsToTheHigherRateFitTheirBuffers) {
  CVirtualMixerEffect* rec = Instance(VirtualMixerRecordCapture, 8000);
  ASSERT_EQ(Set(rec, Command(VirtualMixerOpen, 2, u"\\??\\C:\\up.wav", 48000, 2)), STATUS_SUCCESS);
  std::vector<SHORT> block(8000 * 2 / 4, 1000);  // 250 ms of 8 kHz stereo in one call
  for (int k = 0; k < 4; ++k) ASSERT_EQ(Process(rec, block.data(), ULONG(block.size() * 2)), STATUS_SUCCESS), Wait(20);
  // Must be read before the close. Four blocks are 32000 bytes, which is 666 units of 48 with 32
  // bytes left: 16 samples wait, and the file gets 6 * (16000 - 16) = 95904.
  const size_t waiting = size_t(rec->StagingFill()) / 2;  // samples of a partial unit
  EXPECT_EQ(Set(rec, Command(VirtualMixerClose, 2)), STATUS_SUCCESS);
  const std::vector<SHORT> up = Samples("up.wav");
  EXPECT_EQ(up.size(), 6u * (4 * block.size() - waiting));
  EXPECT_NEAR(up[up.size() - 2], 1000, 2);

  // Two seconds of sound, twice what the ten blocks below take, so the file does not run out.
  ASSERT_TRUE(dm.machine().files().PutFile("mono8k.wav", ConstantWave(8000, 1, 16000, 1000)));
  CVirtualMixerEffect* play = Instance(VirtualMixerPlayIntoCapture, 48000);
  // The command still carries its default of 48000 Hz stereo, but for playback the file's own
  // header decides.
  ASSERT_EQ(Set(play, Command(VirtualMixerOpen, 1, u"\\??\\C:\\mono8k.wav")), STATUS_SUCCESS);
  std::vector<SHORT> capture(48000 * 2 / 10);  // 100 ms, as the capture tick might hand over after a stall
  SHORT last = 0;
  for (int k = 0; k < 10; ++k) {
    // The -7 marks samples that Process did not overwrite; one left in the last place would fail
    // the check for 1000.
    std::fill(capture.begin(), capture.end(), SHORT(-7));
    ASSERT_EQ(Process(play, capture.data(), ULONG(capture.size() * 2)), STATUS_SUCCESS);
    last = capture.back();
    EXPECT_EQ(capture[capture.size() - 1], capture[capture.size() - 2]);  // both sides
    Wait(20);
  }
  EXPECT_NEAR(last, 1000, 2);  // the interpolator's passband gain, settled
}

// A WAVE file's header is the file's word: what contradicts itself, and
// what the mixer cannot play, is refused before a buffer is sized for it,
// at once and for the price of an ordinary open. Huge, zero and
// mismatched numbers each.
TEST_F(VirtualMixerTest, PlaybackRefusesWhatItCannotPlay) {
  // The 16-byte format at offset 20: tag, channels, rate, byte rate, block alignment, bits.
  auto with = [](std::string file, USHORT tag, USHORT channels, ULONG rate, ULONG byteRate, USHORT block,
                 USHORT bits) {
    std::memcpy(&file[20], &tag, 2);
    std::memcpy(&file[22], &channels, 2);
    std::memcpy(&file[24], &rate, 4);
    std::memcpy(&file[28], &byteRate, 4);
    std::memcpy(&file[32], &block, 2);
    std::memcpy(&file[34], &bits, 2);
    return file;
  };
  const std::string good = ConstantWave(48000, 2, 48000, 1);  // a second of 48 kHz 16-bit stereo
  struct Case {
    const char* name;
    std::string file;
    NTSTATUS status;
  };
  // A header that agrees with itself but cannot be played is STATUS_NOT_SUPPORTED; one that
  // contradicts itself is STATUS_INVALID_PARAMETER. For "rate 0xFFFFFFFF" the byte rate is the
  // 32-bit wrapped product, 0xFFFFFFFF * 4 = 0xFFFFFFFC, so a check in 32 bits would find it
  // consistent. The float row is refused for its tag although its block alignment is wrong too.
  const Case kCases[] = {
      {"44.1 kHz", ConstantWave(44100, 2, 44100, 1), STATUS_NOT_SUPPORTED},
      {"four channels", ConstantWave(48000, 4, 48000, 1), STATUS_NOT_SUPPORTED},
      {"24-bit", with(good, 1, 2, 48000, 288000, 6, 24), STATUS_NOT_SUPPORTED},
      {"24-bit in 16-bit blocks", with(good, 1, 2, 48000, 192000, 4, 24), STATUS_INVALID_PARAMETER},
      {"200 MB a second", with(good, 1, 2, 48000, 200000000, 4, 16), STATUS_INVALID_PARAMETER},
      {"byte rate 0xFFFFFFFF", with(good, 1, 2, 48000, 0xFFFFFFFF, 4, 16), STATUS_INVALID_PARAMETER},
      {"byte rate 0", with(good, 1, 2, 48000, 0, 4, 16), STATUS_INVALID_PARAMETER},
      {"rate 0", with(good, 1, 2, 0, 0, 4, 16), STATUS_INVALID_PARAMETER},
      {"rate 0xFFFFFFFF", with(good, 1, 2, 0xFFFFFFFF, 0xFFFFFFFC, 4, 16), STATUS_INVALID_PARAMETER},
      {"rate of another file", with(good, 1, 2, 8000, 192000, 4, 16), STATUS_INVALID_PARAMETER},
      {"no channels", with(good, 1, 0, 48000, 0, 0, 16), STATUS_INVALID_PARAMETER},
      {"block alignment 65535", with(good, 1, 2, 48000, 48000u * 65535u, 65535, 16), STATUS_INVALID_PARAMETER},
      {"float, block alignment 65535", with(good, 3, 2, 48000, 48000u * 65535u, 65535, 32), STATUS_NOT_SUPPORTED},
      {"32767 channels", with(good, 1, 32767, 48000, 48000u * 65534u, 65534, 16), STATUS_NOT_SUPPORTED},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(dm.machine().files().PutFile("bad.wav", c.file));
    CVirtualMixerEffect* e = Instance(VirtualMixerPlayIntoCapture, 48000);
    const int64_t before = dm.machine().Now();
    EXPECT_EQ(Set(e, Command(VirtualMixerOpen, 1, u"\\??\\C:\\bad.wav")), c.status);
    // Measured on the machine's own clock: a tenth of a second at most.
    EXPECT_LE(dm.machine().Now() - before, plat::kTicksPerSecond / 10);
    EXPECT_FALSE(e->IsOpen());
    EXPECT_EQ(e->File(), nullptr);
  }
  // The most the refusals held at once: the ring an open starts with.
  size_t peak = 0;
  // The separate peaks are added, so the sum is at least as large as the true common peak and the
  // limit of 1 MiB errs on the strict side.
  for (ULONG tag : {CBufferedFile::kPoolTag, CWaveFile::kChunkPoolTag, CVirtualMixerEffect::kPoolTag})
    peak += dm.machine().pool().Stats(tag).peakBytes;
  EXPECT_LE(peak, size_t{1} << 20);
  // The exact figure shows that no header, not even the one claiming 200 MB a second, made the
  // ring grow beyond its starting size.
  EXPECT_EQ(dm.machine().pool().Stats(CBufferedFile::kPoolTag).peakBytes, 8u * CBufferedFile::kDefaultBufferBytes);
}

TEST_F(VirtualMixerTest, TheFactoryMakesTheInstancesTheSettingsAskFor) {
  std::vector<UCHAR> one = {1, 0, 0, 0};
  ASSERT_TRUE(dm.machine().registry().SetBinary(dm.node().driverKey + u"\\Settings", u"VmPlayback", one));
  // A value that is neither null nor a real object, so a slot the factory left alone can be told
  // from one it cleared. It must never be dereferenced.
  IAudioEffect* const sentinel = reinterpret_cast<IAudioEffect*>(0x1234);
  IAudioEffect* slots[kVirtualMixerInstances] = {sentinel, sentinel, sentinel};
  ASSERT_EQ(CreateVirtualMixerEffects(slots, dm.Fdo(), nullptr, MixFormat(48000)), STATUS_SUCCESS);
  EXPECT_EQ(slots[0], sentinel);
  EXPECT_EQ(slots[2], sentinel);
  ASSERT_NE(slots[1], sentinel);
  VirtualMixerCommand c = Command(VirtualMixerOpen, 0, u"\\??\\C:\\x.wav");
  // The refusal of index 0 shows that the object in slot 1 was made with an index of its own.
  EXPECT_EQ(slots[1]->SetParameters(&c, sizeof c), STATUS_NOT_IMPLEMENTED);
  // The caller holds the only reference. This instance is not in effects_, so the pool check in
  // TearDown relies on this release to free it.
  EXPECT_EQ(slots[1]->Release(), 0u);
}

}  // namespace
