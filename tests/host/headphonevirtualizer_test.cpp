// kt540 control's headphone-virtualizer switch on the chips that report the
// virtualiser: saved in one run, it turns the headphone convolver on in a
// later play (a fresh boot), and off again gives the dry output back.
#include <gtest/gtest.h>

#ifdef KT540_HAVE_RAW_CHANNEL

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "host_rig.h"

namespace {

using namespace hostrig;

// A 500 Hz tone on the left channel only, the right one silent.
void WriteLeftTone(const std::string& path) {
  std::vector<short> data(2 * 24000, 0);
  for (size_t i = 0; i < 24000; ++i)
    data[2 * i] = short(std::lround(0.1 * 32767 * std::sin(kTwoPi * 500 * double(i) / 48000)));
  WriteShorts(path, 2, data);
}

// The first frame of `channel` above a tenth of a percent of full scale.
size_t Onset(const Wav& w, int channel) {
  size_t i = 0;
  while (i < w.Frames() && std::abs(w.At(i, channel)) <= 32) ++i;
  return i;
}

TEST(HostHeadphoneVirtualizer, TheSavedSwitchConvolvesTheHeadphoneOutputAndOffGivesItDry) {
  Folder dir;
  const std::string in = dir / "left.wav", out = dir / "dev.wav";
  WriteLeftTone(in);
  // Each run is a fresh boot with headphones as the saved speaker setup.
  auto run = [&](const char* chip, const std::string& args) {
    const RunResult r = Kt540(std::string("--state ") + dir / std::string(1, chip[0]) + " --family " + chip +
                              " --setting SpeakerConfig=1 " + args);
    EXPECT_EQ(r.code, 0) << r.out;
  };
  auto play = [&](const char* chip) {
    run(chip, "play " + in + " --out " + out);
    return ReadWav(out);
  };
  // Family C's headphone model in full; family G's variant with the
  // virtualiser gives the same convolved output.
  const char* const c = "C --variant 21C", * const g = "G --variant 7406";
  const Wav dry = play(c);
  run(c, "control set headphone-virtualizer on");
  const Wav wet = play(c);
  run(c, "control set headphone-virtualizer off");
  const Wav dryAgain = play(c);
  run(g, "control set headphone-virtualizer on");
  const Wav wetG = play(g);

  ASSERT_EQ(dry.channels, 2);
  EXPECT_NEAR(ToneLevel(dry, 0, 500), 1.0, 6e-3);
  EXPECT_EQ(Rms(dry, 1), 0.0) << "the left tone alone, nothing on the right";
  EXPECT_EQ(dryAgain.samples, dry.samples);
  EXPECT_EQ(wetG.samples, wet.samples);

  // The left front source at 30 degrees of the spherical head: the far ear
  // hears it later by Woodworth's delay, 0.26 ms or 12.5 frames, and weaker.
  ASSERT_EQ(wet.channels, 2);
  const long lag = long(Onset(wet, 1)) - long(Onset(wet, 0));
  const double left = ToneLevel(wet, 0, 500), right = ToneLevel(wet, 1, 500);
  const double ildDb = 20 * std::log10(left / right);
  std::printf("interaural delay %ld frames, level difference %.2f dB\n", lag, ildDb);
  EXPECT_GE(lag, 11);
  EXPECT_LE(lag, 14);
  EXPECT_GT(right, 0.05) << "the left tone reaches the right ear";
  EXPECT_GT(ildDb, 1.0);
}

// A coefficient file the virtualiser cannot use, with the headphone switch
// saved on: everything but the virtualiser works, so a 5.1 source plays
// exactly as it does without the switch, and the debug output says once why
// the file is not used.
TEST(HostHeadphoneVirtualizer, ADamagedCoefficientFilePlaysAsWithoutTheSwitch) {
  Folder dir;
  const std::string in = dir / "six.wav", out = dir / "dev.wav";
  std::vector<short> data(6 * 12000);
  for (size_t i = 0; i < 12000; ++i) {
    for (size_t c = 0; c < 6; ++c)
      data[6 * i + c] = short(std::lround(3000 * std::sin(kTwoPi * double(300 + 100 * c) * double(i) / 48000)));
  }
  WriteShorts(in, 6, data);
  const std::string chip = "--family C --variant 21C --setting SpeakerConfig=1 ";
  auto run = [&](const std::string& state, const std::string& args) {
    const RunResult r = Kt540("--state " + state + " " + chip + args);
    EXPECT_EQ(r.code, 0) << r.out;
    return r.out;
  };
  const std::string dryState = dir / "dry";
  run(dryState, "play " + in + " --out " + out);
  const Wav dry = ReadWav(out);
  namespace fs = std::filesystem;
  constexpr uintmax_t kRecordsAt = 24752;  // where the file's records start
  const auto flipRecordByte = [](uint32_t at, char mask) {
    return [at, mask](const fs::path& f) {
      std::fstream io(f, std::ios::in | std::ios::out | std::ios::binary);
      char b = 0;
      io.seekg(std::streamoff(kRecordsAt + at));
      io.get(b);
      io.seekp(std::streamoff(kRecordsAt + at));
      io.put(char(b ^ mask));
    };
  };
  const struct {
    const char* what;
    std::function<void(const fs::path&)> damage;
    const char* reason;
  } cases[] = {
      {"a dangling link",
       [](const fs::path& f) {
         fs::remove(f);
         fs::create_symlink(f.parent_path() / "gone.dll", f);
       },
       "cannot be opened"},
      {"cut inside its records", [](const fs::path& f) { fs::resize_file(f, kRecordsAt + 100); },
       "ends inside its records"},
      {"scrambled with another key",
       [](const fs::path& f) {
         std::fstream io(f, std::ios::in | std::ios::out | std::ios::binary);
         std::vector<char> bytes((std::istreambuf_iterator<char>(io)), std::istreambuf_iterator<char>());
         for (size_t i = kRecordsAt; i < bytes.size(); ++i) bytes[i] = char(bytes[i] ^ 0x5A);
         io.seekp(0);
         io.write(bytes.data(), std::streamsize(bytes.size()));
       },
       "out of range"},
      {"not a coefficient file",
       [](const fs::path& f) {
         const uintmax_t size = fs::file_size(f);
         std::ofstream(f, std::ios::binary | std::ios::trunc) << std::string(size_t(size), 'x');
       },
       "out of range"},
      // A byte of the first record changed, the file otherwise whole: the
      // load takes it and the convolver refuses its header.
      {"a record's format byte changed", flipRecordByte(0, 0x01),
       "record 0 of the coefficient file is damaged, its format byte is not 2"},
      {"a record's scale changed", flipRecordByte(13, 0x40),
       "record 0 of the coefficient file is damaged, its scale B is outside 1 to 31 bits"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string state = dir / ("damaged" + std::to_string(n++));
    run(state, "control set headphone-virtualizer on");
    for (const char* name : {"ZynFltr.dll", "Fltr540.dll"}) c.damage(fs::path(state) / "root/WINDOWS/system32" / name);
    const std::string log = run(state, "-v play " + in + " --out " + out);
    const Wav w = ReadWav(out);
    EXPECT_EQ(w.samples, dry.samples) << "the output without the switch";
    size_t lines = 0, named = 0;
    std::istringstream text(log);
    for (std::string line; std::getline(text, line);) {
      if (line.find("coefficient file") == std::string::npos) continue;
      ++lines;
      if (line.find(c.reason) != std::string::npos) ++named;
    }
    EXPECT_EQ(lines, 1u) << log;
    EXPECT_EQ(named, 1u) << "the line names the reason: " << c.reason;
  }
}

}  // namespace

#endif
