// What kt540 writes and how it ends: --out through whatever is at the path,
// an unplug after the last write, a pipe whose reader has gone, and a stop
// signal in the middle of a run.
#include <gtest/gtest.h>

#ifdef KT540_HAVE_RAW_CHANNEL

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "host_rig.h"

extern char** environ;

namespace {

using namespace hostrig;

constexpr double kOutputPi = 3.14159265358979323846;

void WriteTone(const std::string& path, double seconds) {
  SF_INFO info{};
  info.samplerate = 48000;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  std::vector<short> data(size_t(seconds * 48000) * 2);
  for (size_t i = 0; i < data.size(); ++i) data[i] = short(16384 * std::sin(2 * kOutputPi * 997 * double(i / 2) / 48000));
  sf_writef_short(f, data.data(), sf_count_t(data.size() / 2));
  sf_close(f);
}

bool IsLink(const std::string& path) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(path, ec));
}

// --out writes through what is at the path, as sox does: a link leads to the
// file it names (which is replaced, the link kept), a FIFO and a device are
// opened and written in order. A FIFO's reader gets a header whose sizes say
// "unknown", and reads to the end.
TEST(HostOutput, OutWritesThroughWhatIsAtThePath) {
  Folder dir;
  const std::string in = dir / "in.wav";
  WriteTone(in, 0.3);
  ::mkfifo((dir / "fifo").c_str(), 0644);
  std::ofstream(dir / "real.wav") << "earlier";
  ::chmod((dir / "real.wav").c_str(), 0600);
  fs::create_symlink("real.wav", dir / "link.wav");
  fs::create_symlink("made.wav", dir / "dangling.wav");
  struct Case {
    const char* what;
    std::string args;
    bool readFifo;                 // a reader copies the FIFO into "got.wav"
    std::string wave;              // a WAVE file the run must have left
    std::function<void()> check;
  };
  const Case cases[] = {
      {"a link to a file", "play " + in + " --out " + dir / "link.wav", false, dir / "real.wav",
       [&] {
         EXPECT_TRUE(IsLink(dir / "link.wav"));
         EXPECT_EQ(fs::status(dir / "real.wav").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
             << "the replaced file keeps its permissions";
       }},
      {"a link to nothing yet", "play " + in + " --out " + dir / "dangling.wav", false, dir / "made.wav",
       [&] { EXPECT_TRUE(IsLink(dir / "dangling.wav")); }},
      {"a FIFO", "play " + in + " --out " + dir / "fifo", true, dir / "got.wav",
       [&] { EXPECT_TRUE(fs::is_fifo(dir / "fifo")); }},
      {"a recording into a FIFO", "record --raw-channel 1 --seconds 0.2 --out " + dir / "fifo", true, dir / "got.wav",
       [&] { EXPECT_TRUE(fs::is_fifo(dir / "fifo")); }},
      {"a device", "play " + in + " --out /dev/null", false, "", [] { EXPECT_TRUE(fs::is_character_file("/dev/null")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(dir / "got.wav");
    // The reader is let go at the end whatever the run did: opening the
    // FIFO read-write never waits, and gives a waiting reader its writer.
    const std::string fifo = dir / "fifo";
    const std::string command =
        c.readFifo ? "cat " + fifo + " > " + dir / "got.wav" + " & " + Kt540Command(c.args) +
                         " 2>&1; code=$?; : <> " + fifo + "; wait; exit $code"
                   : Kt540Command(c.args) + " 2>&1";
    int status = -1;
    const std::string out = testsupport::Shell(command, &status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    if (!c.wave.empty()) {
      const Wav w = ReadWav(c.wave);
      EXPECT_EQ(w.rate, 48000);
      EXPECT_GT(w.Frames(), 9000u) << "what the device played or recorded, whole";
    }
    c.check();
  }
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"dangling.wav", "fifo", "in.wav", "link.wav", "made.wav", "real.wav"}))
      << "no temporary file is left";
}

// The played file through a pipe, a process substitution or a FIFO: read
// once, from its start (the burst detection once read the start of the pipe
// before the audio path opened it). The device gets what it gets from the
// file itself, bit for bit.
TEST(HostOutput, PlayReadsAPipeFromItsStart) {
  Folder dir;
  const std::string in = dir / "in.wav", fifo = dir / "fifo", ref = dir / "ref.wav", out = dir / "dev.wav";
  WriteTone(in, 0.3);
  ::mkfifo(fifo.c_str(), 0644);
  RunResult r = Kt540("play " + in + " --out " + ref);
  ASSERT_EQ(r.code, 0) << r.out;
  // As every run of the suite: a machine in memory, never the user's state folder.
  const std::string bin = Kt540Command("");
  const std::string cases[] = {
      "cat " + in + " | " + bin + " play /dev/stdin --out " + out,
      "cat " + in + " | " + bin + " play /dev/fd/0 --out " + out,
      "bash -c '" + bin + " play <(cat " + in + ") --out " + out + "'",
      "cat " + in + " > " + fifo + " & " + bin + " play " + fifo + " --out " + out + "; code=$?; wait; exit $code",
  };
  for (const std::string& command : cases) {
    SCOPED_TRACE(command);
    fs::remove(out);
    int status = -1;
    const std::string said = testsupport::Shell(command + " 2>&1", &status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
    EXPECT_EQ(Slurp(out), Slurp(ref)) << "the device output of the file itself";
  }
}

// The frames a run's line says its output holds: "... (N frames)" after
// `says`; -1 when the line does not say.
long long FramesSaid(const std::string& out, const std::string& says) {
  const size_t at = out.find(says);
  if (at == std::string::npos) return -1;
  const size_t open = out.find(" (", at + says.size());
  return open == std::string::npos ? -1 : std::atoll(out.c_str() + open + 2);
}

// An unplug keeps what the output got until then as a whole file and says
// what it holds; the run fails, as the device did not play (or send) it all.
// A raw capture claims only the frames the device sent before it went.
TEST(HostOutput, AnUnplugKeepsTheOutputAndSaysWhatItHolds) {
  Folder dir;
  const std::string in = dir / "in.wav", longIn = dir / "long.wav", out = dir / "dev.wav", played = dir / "played.wav";
  WriteTone(in, 0.3);
  WriteTone(longIn, 2);
  const std::string scene = dir / "scene.json";
  std::ofstream(scene) << R"({"seconds": 2, "sources": [{"file": "long.wav", "position": [0, 0, 1]}]})";
  struct Case {
    std::string args;
    std::string line;  // the run's line has it
    std::string says;  // then "N s (F frames)" of what `out` holds; empty: nothing kept
    double seconds;    // about what it holds
  };
  const std::string holds = "'" + out + "' holds what ";
  const Case cases[] = {
      {"--unplug-at 500 play " + in + " --out " + out,
       "the device went away at 0.400 s (unplugged?), after the file's last write; ", holds + "it played until then: ",
       0.4},
      {"--unplug-at 500 play " + in, "after the file's last write; its output was not kept", "", 0},
      {"--unplug-at 300 play " + longIn + " --out " + out, "the device went away at ",
       holds + "the device played until then: ", 0.2},
      // The raw channel's path skips the driver's start: the unplug comes later in its run.
      {"--unplug-at 300 play " + longIn + " --raw-channel 0 --out " + out, "the device stopped taking data at ",
       holds + "the device played until then: ", 0.3},
      {"--unplug-at 500 record " + out + " --seconds 2", "the device went away at ", holds + "was recorded until then: ",
       0.39},
      {"--unplug-at 850 record --raw-channel 1 --seconds 1 --out " + out, "the device went away at ",
       holds + "was recorded until then: ", 0.85},
      {"--unplug-at 500 scene " + scene + " --out " + out, "the device went away (unplugged?); ",
       holds + "the device played until then: ", 0.4},
      // The ASIO buffers' position runs on without the device: the unplug is the run's end all the same.
      {"--unplug-at 500 play " + longIn + " --asio --out " + out, "the device went away at 0.400 s (unplugged?); ",
       holds + "the device played until then: ", 0.4},
      {"--unplug-at 500 record " + out + " --seconds 2 --asio", "the device went away at 0.400 s (unplugged?); ",
       holds + "was recorded until then: ", 0.4},
      // A recording beside a player: both files kept, as a recording alone keeps its own.
      {"--unplug-at 500 record " + out + " --seconds 2 --play " + longIn + " --out " + played,
       "the device went away at 0.400 s (unplugged?); ", holds + "was recorded until then: ", 0.39},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    fs::remove(out);
    RunResult r = Kt540(c.args);
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    if (c.says.empty()) {
      EXPECT_FALSE(fs::exists(out));
      continue;
    }
    const long long frames = FramesSaid(r.out, c.says);
    ASSERT_GT(frames, 0) << r.out;
    const Wav w = ReadWav(out);
    EXPECT_EQ(double(w.Frames()), double(frames)) << "the file holds what the line says";
    EXPECT_NEAR(double(w.Frames()), c.seconds * 48000, 0.02 * 48000) << "what came until the unplug";
    const size_t sent = r.out.find("after sending ");
    if (sent != std::string::npos)
      EXPECT_LE(frames, std::atoll(r.out.c_str() + sent + 14)) << "no more than the device sent: " << r.out;
    if (c.args.find("--play") != std::string::npos) {
      const long long heard = FramesSaid(r.out, "'" + played + "' holds what the device played until then: ");
      EXPECT_GT(heard, 0) << r.out;
      EXPECT_EQ(double(ReadWav(played).Frames()), double(heard)) << "the played file holds what the line says";
    }
  }
}

// Where the data chunk of the WAVE file `bytes` ends, walking its chunks as a
// reader does; 0 when it has none.
uint64_t DataChunkEnd(const std::string& bytes) {
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) return 0;
  for (uint64_t at = 12; at + 8 <= bytes.size();) {
    uint32_t size = 0;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    if (bytes.compare(at, 4, "data") == 0) return at + 8 + size;
    at += 8 + uint64_t(size) + (size & 1);
  }
  return 0;
}

// Where the data chunk of the WAVE file or stream `bytes` begins; 0 when it
// has none.
uint64_t DataChunkStart(const std::string& bytes) {
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) return 0;
  for (uint64_t at = 12; at + 8 <= bytes.size();) {
    uint32_t size = 0;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    if (bytes.compare(at, 4, "data") == 0) return at + 8;
    at += 8 + uint64_t(size) + (size & 1);
  }
  return 0;
}

// The bytes of a frame of the WAVE file or stream `bytes` (its fmt chunk's
// block align); 0 when it has none.
uint64_t FrameBytes(const std::string& bytes) {
  const size_t fmt = bytes.find("fmt ", 12);
  if (fmt == std::string::npos || fmt + 22 > bytes.size()) return 0;
  return uint8_t(bytes[fmt + 20]) | uint64_t(uint8_t(bytes[fmt + 21])) << 8;
}

// The first write the recording's file refuses ends the take, until stopped
// or not: one line naming the file and the error, exit 1, and what was
// written before it kept as a whole WAVE file where the medium allows (a
// device keeps nothing). The take once went on (at full speed, until a
// signal) and then dropped the whole file.
TEST(HostOutput, AFailedWriteEndsTheTakeAndKeepsWhatWasWritten) {
  Folder dir;
  const std::string out = dir / "take.wav", far = dir / "far.wav";
  WriteTone(far, 0.5);
  struct Case {
    const char* what;
    std::string args;
    int limitBlocks;   // the file-size limit, in 512-byte blocks; 0: none
    std::string says;  // the line has it; then, for a file, "'OUT' holds what was recorded until then: "
    bool keeps;
  };
  const Case cases[] = {
      {"a full device, until stopped", "record /dev/full", 0, "'/dev/full': write failed: No space left on device at ",
       false},
      {"a full device", "record /dev/full --seconds 600", 0, "'/dev/full': write failed: No space left on device at ",
       false},
      {"the file-size limit", "record " + out + " --seconds 600", 2048, "'" + out + "': write failed: File too large at ",
       true},
      {"the file-size limit, --asio", "record " + out + " --seconds 600 --asio", 2048,
       "'" + out + "': write failed: File too large at ", true},
      {"the file-size limit, the raw channel", "record --raw-channel 1 --seconds 600 --out " + out, 2048,
       "'" + out + "': write failed: File too large at ", true},
      // The monitor's failure names the monitor (it was "device output").
      {"the monitor's full device", "record " + out + " --seconds 1 --play " + far + " --out /dev/full", 0,
       "--out '/dev/full': write failed: No space left on device", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(out);
    int status = -1;
    const std::string limit = c.limitBlocks ? "ulimit -f " + std::to_string(c.limitBlocks) + "; " : "";
    // A take that never ends is the fault: bounded, so that it fails instead of hanging.
    const std::string said =
        testsupport::Shell(limit + "exec timeout -s KILL 60 " + Kt540Command(c.args) + " 2>&1", &status);
    ASSERT_TRUE(WIFEXITED(status)) << said;
    EXPECT_EQ(WEXITSTATUS(status), 1) << said;
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << "one line: " << said;
    for (const std::string& name : dir.Names()) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    EXPECT_EQ(said.find("device output"), std::string::npos) << said;
    if (!c.keeps) continue;
    const long long frames = FramesSaid(said, "'" + out + "' holds what was recorded until then: ");
    ASSERT_GT(frames, 0) << said;
    const std::string bytes = Slurp(out);
    EXPECT_LE(bytes.size(), size_t(c.limitBlocks) * 512);
    EXPECT_EQ(DataChunkEnd(bytes), bytes.size()) << "the header says where the file ends";
    EXPECT_EQ(double(ReadWav(out).Frames()), double(frames)) << "the file holds what the line says";
  }
}

// kt540 run by hand, with its descriptors 1 and 3 where a row wants them
// (-1: standard output to `log`, no descriptor 3); standard error to `log`.
pid_t Start(const std::string& args, const std::string& log, int out, int fd3) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 1);
  if (fd3 >= 0) posix_spawn_file_actions_adddup2(&actions, fd3, 3);
  const std::string command =
      "exec " + Kt540Command(args) + (out >= 0 ? " 2> " + log : " > " + log + " 2>&1");
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  pid_t pid = -1;
  posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int WaitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// A pipe whose reader has gone: standard output's is the normal end of a
// pipeline (`kt540 info | head`), which ends the run without a word and with
// the status of a program the pipe's signal ended; any other output's is a
// failed write, which the run names and exits 1 on. Either way the state is
// saved as at any other end (SIGPIPE once ended the run on the spot, with
// the registry lost).
TEST(HostOutput, APipeWithoutReaderIsAWriteErrorAndTheStateIsSaved) {
  Folder dir;
  struct Case {
    const char* what;
    std::string args;
    bool toStdout;  // else to descriptor 3
    int code;
    const char* says;  // nullptr: nothing about the output
  };
  const Case cases[] = {
      {"info into a closed pipe", "--state " + dir / "state" + " info", true, 128 + SIGPIPE, nullptr},
      {"control into a closed pipe", "--state " + dir / "state" + " control", true, 128 + SIGPIPE, nullptr},
      {"the USB log into a closed pipe", "--state " + dir / "state" + " --usb-log /dev/fd/3 info", false, 1,
       "writing /dev/fd/3 failed"},
      {"a take into a closed pipe", "--state " + dir / "state" + " record - --seconds 600", true,
       1, "'-': write failed: Broken pipe at "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir / "state");
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ::close(ends[0]);
    const std::string log = dir / "log";
    fs::remove(log);
    const int status = WaitFor(Start(c.args, log, c.toStdout ? ends[1] : -1, c.toStdout ? -1 : ends[1]));
    ::close(ends[1]);
    const std::string said = Slurp(log);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), c.code) << said;
    if (c.says) EXPECT_NE(said.find(c.says), std::string::npos) << said;
    else EXPECT_EQ(said.find("could not be written"), std::string::npos) << said;
    EXPECT_NE(Slurp(dir / "state/registry.reg").find("\"RoomSize\""), std::string::npos) << "the registry was saved";
  }
}

// The virtual seconds a USB log (USBPcap, from a FIFO) has reached since
// its first isochronous completion: the stream's packets.
class UsbLogClock {
 public:
  // Takes what was read; returns the seconds reached (-1 before the first).
  double Feed(const char* data, size_t size) {
    bytes_.append(data, size);
    size_t at = header_ ? 0 : 24;
    if (!header_ && bytes_.size() < 24) return seconds_;
    header_ = true;
    while (at + 16 <= bytes_.size()) {
      const auto word = [&](size_t o) {
        uint32_t v;
        std::memcpy(&v, bytes_.data() + at + o, 4);
        return v;
      };
      const size_t length = word(8);
      if (at + 16 + length > bytes_.size()) break;
      const double t = word(0) + word(4) / 1e6;
      // The USBPcap header: the completion bit at 16, the transfer kind (0: isochronous) at 22.
      const auto* packet = reinterpret_cast<const uint8_t*>(bytes_.data() + at + 16);
      if (length > 22 && (packet[16] & 1) && packet[22] == 0) {
        if (first_ < 0) first_ = t;
        seconds_ = t - first_;
      }
      at += 16 + length;
    }
    bytes_.erase(0, at);
    return seconds_;
  }

 private:
  std::string bytes_;
  bool header_ = false;
  double first_ = -1, seconds_ = -1;
};

// The runs this test starts keep their temporaries in `folder` (TMPDIR) while it lives.
class TemporaryFolderOfRuns {
 public:
  explicit TemporaryFolderOfRuns(const std::string& folder) {
    const char* was = std::getenv("TMPDIR");
    if (was) was_ = was;
    had_ = was != nullptr;
    ::setenv("TMPDIR", folder.c_str(), 1);
  }
  ~TemporaryFolderOfRuns() {
    if (had_) ::setenv("TMPDIR", was_.c_str(), 1);
    else ::unsetenv("TMPDIR");
  }

 private:
  std::string was_;
  bool had_ = false;
};

// A stop signal (SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2 or SIGALRM) in
// the middle of a run: the machine stops, the
// state is saved, what the output got until then is kept as a whole file
// (an earlier one stays when nothing had come) and no temporary is left; the
// exit code is the one a shell gives a program the signal ended. The signal
// goes when the run's USB log, a FIFO, has begun to flow (the run is under
// way), or when its recording has reached a time. The log's FIFO holds one
// page, so that the run is held where the log is no longer read.
TEST(HostOutput, AStopSignalKeepsWhatCameAndSavesTheState) {
  Folder dir;
  const std::string in = dir / "in.wav", out = dir / "dev.wav", fifo = dir / "usb.pcap";
  WriteTone(in, 20);
  ::mkfifo(fifo.c_str(), 0644);
  struct Case {
    int signal;
    const char* command;  // after "--state ... --usb-log FIFO"
    double at;            // the stream's seconds the signal waits for; 0: the log's start
    const char* holds;    // the line's "'OUT' holds what ..."
  };
  const Case cases[] = {
      {SIGINT, "play IN --out OUT", 0, "the device played"},
      {SIGTERM, "play IN --out OUT", 0.5, "the device played"},
      {SIGHUP, "play IN --out OUT", 0.5, "the device played"},
      {SIGINT, "record OUT --seconds 600", 0, "was recorded"},
      // Until stopped: the take of two seconds is a file of two seconds.
      {SIGINT, "record OUT", 2.0, "was recorded"},
      {SIGTERM, "record --raw-channel 1 --out OUT", 1.0, "was recorded"},
      // The ASIO buffers keep what came as the wave pins do.
      {SIGTERM, "record OUT --asio", 0.5, "was recorded"},
      {SIGINT, "play IN --asio --out OUT", 0.5, "the device played"},
      // The other signals that end a program by default end a run as a stop does.
      {SIGUSR1, "play IN --out OUT", 0.5, "the device played"},
      {SIGUSR2, "record OUT --seconds 600", 0.5, "was recorded"},
      {SIGALRM, "record OUT", 0.5, "was recorded"},
  };
  // The runs' temporaries go here: none may be left.
  const std::string tmp = dir / "tmp";
  fs::create_directory(tmp);
  const TemporaryFolderOfRuns runsTmp(tmp);
  for (const Case& c : cases) {
    std::string command = c.command;
    command.replace(command.find("OUT"), 3, out);
    if (command.find("IN ") != std::string::npos) command.replace(command.find("IN "), 2, in);
    SCOPED_TRACE(command + ", " + strsignal(c.signal));
    fs::remove_all(dir / "state");
    std::ofstream(out) << "earlier";
    // Opened without waiting, so that the run's open of the FIFO finds a reader.
    const int log = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(log, 0);
    ::fcntl(log, F_SETPIPE_SZ, 4096);
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = Start("--state " + dir / "state" + " --usb-log " + fifo + " " + command, dir / "log", -1, -1);
    UsbLogClock clock;
    char buffer[1 << 16];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      pollfd ready{log, POLLIN, 0};
      ASSERT_EQ(::poll(&ready, 1, 60000), 1) << "the run's USB log never began";
      const ssize_t n = ::read(log, buffer, sizeof buffer);
      ASSERT_GT(n, 0) << "the run ended before the signal";
      if (c.at == 0 || clock.Feed(buffer, size_t(n)) >= c.at) break;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ::kill(pid, c.signal);
    ::fcntl(log, F_SETFL, 0);
    while (::read(log, buffer, sizeof buffer) > 0) {
    }
    ::close(log);
    const int status = WaitFor(pid);
    const std::string said = Slurp(dir / "log");
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 128 + c.signal) << said;
    EXPECT_NE(said.find(std::string("stopped by SIG") + sigabbrev_np(c.signal) + " at "), std::string::npos) << said;
    const std::string holds = "'" + out + "' holds what " + c.holds + " until then: ";
    if (said.find(holds) != std::string::npos) {
      const Wav w = ReadWav(out);
      EXPECT_EQ(double(w.Frames()), double(FramesSaid(said, holds))) << "the file holds what the line says: " << said;
      EXPECT_GT(w.Frames(), 0u);
      if (c.at > 0 && command.rfind("record", 0) == 0)
        EXPECT_NEAR(double(w.Frames()) / 48000, c.at, 0.1) << "the take until the signal (held within a page of log)";
      // A take until stopped goes at the wall clock's pace: it never holds
      // more than the time that passed before the signal.
      if (command.find("--seconds") == std::string::npos && command.rfind("record", 0) == 0)
        EXPECT_LE(double(w.Frames()) / 48000, wall + 0.05) << "the take ran ahead of the wall clock";
    } else {
      EXPECT_NE(said.find("nothing had arrived, '" + out + "' is left as it was"), std::string::npos) << said;
      EXPECT_EQ(Slurp(out), "earlier");
      EXPECT_EQ(c.at, 0) << "a run under way for a while has output";
    }
    // The raw channel's path starts no device, so its registry has no Settings.
    const bool raw = command.find("--raw-channel") != std::string::npos;
    EXPECT_NE(Slurp(dir / "state/registry.reg").find(raw ? "HKEY" : "\"RoomSize\""), std::string::npos)
        << "the registry was saved";
    for (const std::string& name : dir.Names()) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    EXPECT_TRUE(fs::is_empty(tmp)) << "the run's temporaries are gone";
  }
}

// The program has its stop handler (the shell before it has been replaced).
bool HandlesStops(pid_t pid, int signal) {
  std::error_code ec;
  const std::string exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename().string();
  if (ec || exe == "sh" || exe == "dash" || exe == "bash") return false;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("SigCgt:", 0) == 0) return (std::strtoull(line.c_str() + 7, nullptr, 16) >> (signal - 1)) & 1;
  return false;
}

// The temporary of the output `path` that the run `pid` writes it under.
std::string TemporaryOf(const std::string& path, pid_t pid) {
  const fs::path p(path);
  return (p.parent_path() / ("." + p.filename().string() + "." + std::to_string(pid) + ".tmp")).string();
}

// Waits (bounded) until the run `pid` has its stop handler and `file` holds
// at least `bytes`: the take's frames have reached it.
bool TakeUnderWay(pid_t pid, const std::string& file, uintmax_t bytes) {
  const auto give = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::error_code ec;
  while (!(HandlesStops(pid, SIGTERM) && fs::file_size(file, ec) >= bytes && !ec) &&
         std::chrono::steady_clock::now() < give)
    ::poll(nullptr, 0, 5);
  return fs::file_size(file, ec) >= bytes && !ec;
}

// A process id that is gone: a process started here and reaped.
pid_t GonePid() {
  pid_t pid = -1;
  const char* argv[] = {"/bin/true", nullptr};
  posix_spawn(&pid, "/bin/true", nullptr, nullptr, const_cast<char**>(argv), environ);
  WaitFor(pid);
  return pid;
}

// `path`, created if need be and locked by this process until the
// descriptor is closed: a run that lives, whatever its process id says.
int HoldLock(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0) << path;
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << path;
  return fd;
}

// sox and ffprobe read the WAVE stream `file` to its end: sox without a
// warning and with `frames` frames, ffprobe's packets with all of them.
void ExpectReadToItsEnd(const std::string& file, long long frames, uint64_t frameBytes, int rate) {
  int status = -1;
  const std::string sox = testsupport::Shell("sox -t wav " + file + " -n stat 2>&1", &status);
  EXPECT_EQ(sox.find("WARN"), std::string::npos) << sox;
  const size_t length = sox.find("Length (seconds):");
  ASSERT_NE(length, std::string::npos) << sox;
  EXPECT_NEAR(std::atof(sox.c_str() + length + 17), double(frames) / rate, 1e-6) << sox;
  const std::string probe =
      testsupport::Shell("ffprobe -v error -show_entries packet=size -of csv=p=0 " + file + " 2>&1", &status);
  long long bytes = 0;
  std::istringstream lines(probe);
  for (std::string line; std::getline(lines, line);) bytes += std::atoll(line.c_str());
  EXPECT_EQ(bytes, frames * (long long)frameBytes) << probe.substr(0, 200);
}

// A take until stopped goes to a pipe's or a FIFO's reader block by block
// as it is recorded, and at the stop what is held still reaches it: the
// reader has the whole take the line counts, as a WAVE stream sox and
// ffprobe read to its end. (The sink once held half a megabyte, 2.7 s,
// before its first write and refused every write after the stop, its last
// block's included: a take under 2.7 s reached no one, "could not be kept".)
TEST(HostOutput, ATakeUntilStoppedReachesItsReaderAsItIsRecorded) {
  Folder dir;
  const std::string fifo = dir / "fifo", far = dir / "far.wav";
  WriteTone(far, 20);
  ::mkfifo(fifo.c_str(), 0644);
  struct Case {
    const char* what;
    std::string args;
    bool viaFifo;     // the reader reads the FIFO, else the run's standard output
    std::string got;  // the line's "... got what ... until then: "
  };
  const Case cases[] = {
      {"record -", "record -", false, "'-' got what was recorded until then: "},
      {"record FIFO", "record " + fifo, true, "'" + fifo + "' got what was recorded until then: "},
      {"record - --asio", "record - --asio", false, "'-' got what was recorded until then: "},
      {"the monitor of record --play", "record " + dir / "take.wav" + " --play " + far + " --out -", false,
       "'-' got what the device played until then: "},
  };
  const bool oracles = std::system("command -v sox >/dev/null 2>&1 && command -v ffprobe >/dev/null 2>&1") == 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int ends[2] = {-1, -1};
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    int reader = ends[0];
    if (c.viaFifo) {
      ::close(ends[0]), ::close(ends[1]);
      ends[1] = -1;
      // Opened without waiting, so that the run's open finds a reader.
      reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(reader, 0);
    }
    const pid_t pid = Start(c.args, dir / "log", ends[1], -1);
    if (ends[1] >= 0) ::close(ends[1]);
    std::string stream;
    uint64_t start = 0, frame = 0, early = 0;  // early: the frames of the first tenth of a second of reading
    std::chrono::steady_clock::time_point first{};
    bool stopped = false, ended = false;
    const auto give = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char block[1 << 16];
    while (!ended && std::chrono::steady_clock::now() < give) {
      pollfd ready{reader, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      const ssize_t n = ::read(reader, block, sizeof block);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) {
        // A FIFO read before the run has opened it ends at once.
        if (c.viaFifo && stream.empty()) continue;
        ended = true;
        break;
      }
      stream.append(block, size_t(n));
      if (!start && (start = DataChunkStart(stream))) frame = FrameBytes(stream);
      if (start && frame && stream.size() > start) {
        if (first == std::chrono::steady_clock::time_point{}) first = std::chrono::steady_clock::now();
        if (std::chrono::steady_clock::now() - first < std::chrono::milliseconds(100)) early = (stream.size() - start) / frame;
      }
      // Once 0.3 s have come, the take is stopped as a person stops it.
      if (!stopped && start && frame && stream.size() >= start + 14400 * frame) {
        ::kill(pid, SIGINT);
        stopped = true;
      }
    }
    ::close(reader);
    if (!ended) ::kill(pid, SIGKILL);
    const int status = WaitFor(pid);
    const std::string said = Slurp(dir / "log");
    ASSERT_TRUE(stopped && ended) << "the reader never got 0.3 s of the take, or never its end: " << said;
    ASSERT_TRUE(WIFEXITED(status)) << said;
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGINT) << said;
    // The sound comes as it is recorded, not seconds of it at once: what
    // reaches the reader in the first tenth of a second is that tenth (and
    // what a late reader finds in the pipe), not the 2.7 s of one burst.
    EXPECT_GT(early, 0u);
    EXPECT_LT(early, 48000u) << "frames in the reader's first 0.1 s";
    const long long frames = (long long)((stream.size() - start) / frame);
    EXPECT_EQ(FramesSaid(said, c.got), frames) << "the line counts what the reader got: " << said;
    EXPECT_EQ((stream.size() - start) % frame, 0u) << "whole frames";
    uint32_t declared = 0;
    std::memcpy(&declared, stream.data() + start - 4, 4);
    EXPECT_EQ(declared, 0x7FFFF000u) << "the streamed data size readers take as 'to the end'";
    std::ofstream(dir / "got.wav", std::ios::binary) << stream;
    if (oracles) ExpectReadToItsEnd(dir / "got.wav", frames, frame, 48000);
  }
  if (!oracles) GTEST_SKIP() << "sox or ffprobe is not installed: the streams were not read by them";
}

// A run that SIGKILL ends (kill -9, the OOM killer) cannot finish its take:
// the next run, whatever it is, keeps it with its header made true to what
// reached the file, under the output's name when that is free and beside it
// when not (the output is about to be written), and says so in one line.
// What only the program's own runs need goes: a killed play's device output
// in the state folder, the half-written registry and device files, the run
// folder. A run is judged by the lock it holds, not by its process id: a
// run in another PID namespace sharing the temporary folder (here, locks
// this test holds under an id that is gone) keeps its folder and its take.
TEST(HostOutput, AKilledRunsTakeIsKeptByTheNextRun) {
  Folder dir;
  const std::string tmp = dir / "tmp";
  fs::create_directory(tmp);
  const TemporaryFolderOfRuns runsTmp(tmp);
  const std::string in = dir / "in.wav", fifo = dir / "usb.pcap", state = dir / "state", take = dir / "take.wav";
  WriteTone(in, 20);
  ::mkfifo(fifo.c_str(), 0644);
  const int log = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(log, 0);
  const pid_t player = Start("--state " + state + " --usb-log " + fifo + " play " + in, dir / "log", -1, -1);
  pollfd ready{log, POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 60000), 1) << "the run's USB log never began";
  ::kill(player, SIGKILL);
  WaitFor(player);
  ::close(log);
  const std::string played = state + "/.device-out.wav." + std::to_string(player) + ".tmp";
  ASSERT_TRUE(fs::exists(played)) << "the killed play's device output";
  std::ofstream(state + "/registry.reg.tmp") << "half a registry";
  std::ofstream(state + "/device.tmp") << "half a device";
  // A take killed once its frames reach the file, a block at a time.
  const pid_t taker = Start("record " + take, dir / "log", -1, -1);
  ASSERT_TRUE(TakeUnderWay(taker, TemporaryOf(take, taker), 64 * 1024)) << "the take never reached its file";
  ::kill(taker, SIGKILL);
  WaitFor(taker);
  // The live run elsewhere: its folder, its lock, the take it lists.
  const pid_t elsewhere = GonePid();
  const std::string folder = tmp + "/kt540-run-" + std::to_string(elsewhere) + "-AbCdEf";
  const std::string theirs = TemporaryOf(dir / "theirs.wav", elsewhere);
  fs::create_directory(folder);
  std::ofstream(folder + "/outputs") << theirs << "\n";
  fs::copy_file(in, theirs);
  const int folderLock = HoldLock(folder + "/lock"), takeLock = HoldLock(theirs);
  RunResult r = Kt540("--state " + state + " info");
  EXPECT_EQ(r.code, 0) << r.out;
  const std::string kept = "kt540: recovered the take a killed run left: '" + take + "', ";
  EXPECT_NE(r.out.find(kept), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("recovered", r.out.find(kept) + kept.size()), std::string::npos) << "one line: " << r.out;
  const std::string bytes = Slurp(take);
  EXPECT_EQ(DataChunkEnd(bytes), bytes.size()) << "the header says where the file ends";
  EXPECT_GT(ReadWav(take).Frames(), 0u);
  EXPECT_EQ((long long)ReadWav(take).Frames(), FramesSaid(r.out, kept)) << r.out;
  EXPECT_FALSE(fs::exists(played)) << "the state folder's own device output";
  EXPECT_FALSE(fs::exists(state + "/device-out.wav")) << "is the program's, not a take to recover";
  EXPECT_EQ(r.out.find("device-out"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(state + "/registry.reg.tmp"));
  EXPECT_FALSE(fs::exists(state + "/device.tmp"));
  EXPECT_TRUE(fs::exists(folder + "/lock")) << "a live run's folder, whatever its process id";
  EXPECT_TRUE(fs::exists(theirs)) << "a live run's take";
  std::vector<std::string> runs;
  for (const auto& e : fs::directory_iterator(tmp)) runs.push_back(e.path().string());
  EXPECT_EQ(runs, std::vector<std::string>{folder}) << "the killed runs' folders go";
  // That run ends (its locks go with it): the next run keeps its take.
  ::close(folderLock), ::close(takeLock);
  r = Kt540("info");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("recovered the take a killed run left: '" + dir / "theirs.wav" + "', 20.000 s (960000 frames)"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(fs::is_empty(tmp));
  // A take left of an output that is about to be written goes beside it.
  const pid_t again = Start("record " + take, dir / "log", -1, -1);
  ASSERT_TRUE(TakeUnderWay(again, TemporaryOf(take, again), 64 * 1024)) << "the take never reached its file";
  ::kill(again, SIGKILL);
  WaitFor(again);
  fs::remove_all(tmp), fs::create_directory(tmp);  // left to the next record's own look
  r = Kt540("record " + take + " --seconds 0.1");
  EXPECT_EQ(r.code, 0) << r.out;
  const std::string side = dir / "take.recovered.wav";
  EXPECT_NE(r.out.find("recovered the take a killed run left of '" + take + "' as '" + side + "', "), std::string::npos)
      << r.out;
  EXPECT_EQ(ReadWav(take).Frames(), 4800u) << "the new take";
  EXPECT_GT(ReadWav(side).Frames(), 0u) << "the killed one, beside it";
  for (const std::string& name : dir.Names()) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}

// A second stop signal ends the run at once, but keeps the take written so
// far with a header that says what it holds; the run's own temporaries (its
// folder in the temporary folder) go. The same signal twice at once, as GNU
// timeout sends it (to the program, then to its group), is one stop. (The
// second signal once removed the take: two Ctrl-C a moment apart lost it.)
TEST(HostOutput, ASecondStopSignalEndsTheRunAtOnceKeepingTheTake) {
  Folder dir;
  const std::string tmp = dir / "tmp", take = dir / "take.wav";
  fs::create_directory(tmp);
  const TemporaryFolderOfRuns runsTmp(tmp);
  struct Case {
    int first, second;
    bool once;  // one stop: the program exits 128 + the signal; else one of the two ends it
  };
  const Case cases[] = {
      {SIGTERM, SIGINT, false},
      {SIGINT, SIGHUP, false},
      {SIGTERM, SIGTERM, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(sigabbrev_np(c.first)) + " then " + sigabbrev_np(c.second));
    fs::remove(take);
    const pid_t pid = Start("record " + take, dir / "log", -1, -1);
    ASSERT_TRUE(TakeUnderWay(pid, TemporaryOf(take, pid), 64 * 1024)) << "the take never reached its file";
    ::kill(pid, c.first);
    ::kill(pid, c.second);
    const int status = WaitFor(pid);
    const std::string said = Slurp(dir / "log");
    if (!c.once) {
      // Pending together, the two are taken lowest number first.
      ASSERT_TRUE(WIFSIGNALED(status)) << said;
      EXPECT_TRUE(WTERMSIG(status) == c.first || WTERMSIG(status) == c.second) << WTERMSIG(status);
    } else {
      ASSERT_TRUE(WIFEXITED(status)) << said;
      EXPECT_EQ(WEXITSTATUS(status), 128 + c.first) << said;
      EXPECT_NE(said.find(std::string("stopped by SIG") + sigabbrev_np(c.first) + " at "), std::string::npos) << said;
    }
    const std::string bytes = Slurp(take);
    EXPECT_EQ(DataChunkEnd(bytes), bytes.size()) << "the header says where the file ends";
    EXPECT_GE(ReadWav(take).Frames(), 16000u) << "what had reached the file";
    EXPECT_TRUE(fs::is_empty(tmp)) << "the run's folder is gone";
    EXPECT_FALSE(fs::exists(TemporaryOf(take, pid))) << "no temporary is left beside the take";
  }
}

// A take whose folder is moved while it records ends in the folder's new
// place, however the run ends: the temporary is renamed and removed through
// the folder, not its old path (a moved folder once kept a hidden temporary
// of the whole take that no run removed). The --json object of the stopped
// take says what it kept.
TEST(HostOutput, ATakeWhoseFolderMovesEndsInItsNewPlace) {
  Folder dir;
  struct Case {
    int first, second;  // second 0: one stop
  };
  const Case cases[] = {{SIGINT, 0}, {SIGINT, SIGTERM}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(sigabbrev_np(c.first)) + (c.second ? " twice" : ""));
    fs::remove_all(dir / "before"), fs::remove_all(dir / "after");
    fs::create_directory(dir / "before");
    const std::string take = dir / "before/take.wav";
    const pid_t pid = Start("--json record " + take, dir / "log", -1, -1);
    ASSERT_TRUE(TakeUnderWay(pid, TemporaryOf(take, pid), 64 * 1024)) << "the take never reached its file";
    fs::rename(dir / "before", dir / "after");
    ::kill(pid, c.first);
    if (c.second) ::kill(pid, c.second);
    WaitFor(pid);
    const std::string said = Slurp(dir / "log");
    const std::vector<std::string> names = {"take.wav"};
    std::vector<std::string> there;
    for (const auto& e : fs::directory_iterator(dir / "after")) there.push_back(e.path().filename().string());
    EXPECT_EQ(there, names) << said;
    const Wav w = ReadWav(dir / "after/take.wav");
    EXPECT_GT(w.Frames(), 0u);
    if (c.second) continue;
    const size_t at = said.find("{\"command\"");
    ASSERT_NE(at, std::string::npos) << said;
    const nlohmann::json j = nlohmann::json::parse(said.substr(at, said.find('\n', at) - at), nullptr, false);
    EXPECT_EQ(j.value("outcome", ""), "stopped") << said;
    EXPECT_EQ(j.value("frames", uint64_t(0)), w.Frames()) << said;
    EXPECT_NEAR(j.value("seconds", 0.0), double(w.Frames()) / 48000, 1e-9) << said;
    EXPECT_EQ(j["format"].value("text", ""), "48000 Hz, 2 ch, 16 bit") << said;
  }
}

// A temporary folder that cannot be written (a missing one, /proc) is no
// abort: the run goes on in /tmp and says so in a note (it once ended in
// SIGABRT and a core, "cannot create a temporary sandbox root").
TEST(HostOutput, AnUnwritableTemporaryFolderFallsBackWithANote) {
  Folder dir;
  const std::string in = dir / "in.wav";
  WriteTone(in, 0.1);
  struct Case {
    std::string tmpdir, command;
  };
  const Case cases[] = {
      {"/proc", "devices"},
      {"/proc", "info"},
      {dir / "missing", "play - < " + in},
      {dir / "missing", "record " + dir / "take.wav" + " --seconds 0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpdir + " " + c.command);
    int status = -1;
    const std::string said = testsupport::Shell("TMPDIR=" + c.tmpdir + " " + Kt540Command(c.command) + " 2>&1 >/dev/null", &status);
    ASSERT_TRUE(WIFEXITED(status)) << said;
    EXPECT_EQ(WEXITSTATUS(status), 0) << said;
    EXPECT_NE(said.find("kt540: note: TMPDIR '" + c.tmpdir + "' cannot hold temporary files ("), std::string::npos) << said;
    EXPECT_NE(said.find("); they go to /tmp"), std::string::npos) << said;
  }
}

// The run's open descriptors, each its /proc entry and what it names.
std::vector<std::pair<fs::path, fs::path>> OpenFiles(pid_t pid) {
  std::vector<std::pair<fs::path, fs::path>> files;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
    files.emplace_back(fd.path(), fs::read_symlink(fd.path(), ec));
  return files;
}

// The run has the FIFO open: a reader opens it without waiting and then
// waits for a writer, so a signal sent from here on lands in that wait and
// not in whatever the run did before it (a scene's source is opened only
// after the scene has been read and the machine started).
bool HoldsOpen(pid_t pid, const std::string& path) {
  for (const auto& [fd, named] : OpenFiles(pid))
    if (named == path) return true;
  return false;
}

// What waits in the run's own pipes: a FIFO or a pipe it reads is passed on
// through one by a thread, so the FIFO drained says only that the thread
// has taken what came, not that the run has read past the file's header.
// Each pipe is looked at through a read end of its own, opened without
// waiting; it takes nothing from the pipe.
int QueuedInPipes(pid_t pid) {
  int total = 0;
  for (const auto& [fd, named] : OpenFiles(pid)) {
    if (named.string().rfind("pipe:", 0) != 0) continue;
    const int end = ::open(fd.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (end < 0) continue;
    int queued = 0;
    if (::ioctl(end, FIONREAD, &queued) == 0) total += queued;
    ::close(end);
  }
  return total;
}

// Whether no thread of the run is running or ready to run: the stream's
// thread can be held between taking a block from the FIFO and passing it
// on, with both pipes empty for that moment.
bool AllThreadsWait(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(tasks, ec)) {
    const std::string stat = Slurp(task.path() / "stat");
    // The state follows the command's closing parenthesis.
    const size_t at = stat.rfind(')');
    if (at == std::string::npos || at + 2 >= stat.size() || stat[at + 2] == 'R') return false;
  }
  return !ec;
}

// A FIFO without a partner, at every place a run opens a file: one stop
// signal ends the wait within moments, with a line that says so, as at any
// other point of the run (the open once went on waiting).
TEST(HostOutput, OneStopSignalEndsTheWaitForAFifosPartner) {
  // Through a user-mode emulator the emulator's own handlers are all that
  // /proc shows: when the program's is in place cannot be told.
  const std::string bin = KT540_BIN;  // " PROGRAM", or "EMULATOR PROGRAM"
  if (bin.find(' ', bin.find_first_not_of(' ')) != std::string::npos)
    GTEST_SKIP() << "kt540 runs through an emulator (" << KT540_BIN << "): its stop handler cannot be seen";
  Folder dir;
  const std::string in = dir / "in.wav", longIn = dir / "long.wav", fifo = dir / "fifo", scene = dir / "scene.json";
  WriteTone(in, 0.1);
  WriteTone(longIn, 5);
  ::mkfifo(fifo.c_str(), 0644);
  std::ofstream(scene) << R"({"seconds": 1, "sources": [{"file": "fifo", "position": [0, 0, 1]}]})";
  const std::string longScene = dir / "long.json";
  std::ofstream(longScene) << R"({"seconds": 5, "sources": [{"file": "long.wav", "position": [0, 0, 1]}]})";
  struct Case {
    const char* what;
    std::string args;
    int signal;
    std::string says;
    bool stalled = false;  // the FIFO has a reader that reads nothing: the run waits in a write
    // The FIFO has a writer that sends this much of long.wav and then
    // nothing: the run waits in a read, once it has taken what came.
    size_t sends = 0;
    // With --json: the run's one object says it stopped, with the exit code
    // the program ends with.
    bool json = false;
    // Standard output is a pipe whose reader reads nothing: the run waits
    // in a write, and what it wrote must read as a WAVE stream.
    bool pipeStalled = false;
  };
  const Case cases[] = {
      {"--out, its reader reading nothing", "play " + longIn + " --out " + fifo, SIGTERM, "stopped by SIGTERM at ", true},
      {"--out -, its reader reading nothing", "play " + longIn + " --out -", SIGTERM, "stopped by SIGTERM at ", false, 0, false, true},
      {"record -, its reader reading nothing", "record - --seconds 600", SIGINT, "stopped by SIGINT at ", false, 0, false, true},
      {"scene --out -, its reader reading nothing", "scene " + longScene + " --out -", SIGTERM, "stopped by SIGTERM", false,
       0, false, true},
      {"--out", "play " + in + " --out " + fifo, SIGTERM, "--out '" + fifo + "': stopped by SIGTERM while waiting for a reader"},
      {"the played file", "play " + fifo, SIGINT, "'" + fifo + "': stopped by SIGINT while waiting for a writer"},
      {"the played file (raw channel)", "play " + fifo + " --raw-channel 0", SIGTERM, "stopped by SIGTERM while waiting for a writer"},
      {"the scene file", "scene " + fifo, SIGHUP, "'" + fifo + "' stopped by SIGHUP while waiting for a writer"},
      {"a scene's source", "scene " + scene, SIGTERM, "sources[0].file: '" + fifo + "': stopped by SIGTERM while waiting for a writer"},
      {"--input", "record " + dir / "rec.wav" + " --seconds 1 --input " + fifo, SIGINT,
       "--input '" + fifo + "': stopped by SIGINT while waiting for a writer"},
      {"--echo-path", "record " + dir / "rec.wav" + " --seconds 1 --echo-path " + fifo, SIGTERM,
       "--echo-path '" + fifo + "': stopped by SIGTERM while waiting for a writer"},
      {"--usb-log", "--state " + dir / "state" + " --usb-log " + fifo + " info", SIGHUP,
       "--usb-log '" + fifo + "': stopped by SIGHUP while waiting for a reader"},
      // A writer that stops sending: the read that waits for it ends too.
      {"the played file's header", "play " + fifo, SIGHUP, "'" + fifo + "': stopped by SIGHUP while reading it", false, 20},
      {"the played file", "play " + fifo, SIGTERM, "stopped by SIGTERM at ", false, 48000},
      {"the played file (raw channel)", "play " + fifo + " --raw-channel 0", SIGINT, "stopped by SIGINT at ", false, 48000},
      {"standard input", "play - < " + fifo, SIGTERM, "stopped by SIGTERM while reading standard input", false, 48000},
      {"--out, with --json", "--json play " + in + " --out " + fifo, SIGTERM,
       "--out '" + fifo + "': stopped by SIGTERM while waiting for a reader", false, 0, true},
      {"standard input, with --json", "--json play - < " + fifo, SIGINT, "stopped by SIGINT while reading standard input",
       false, 48000, true},
      {"--input", "record " + dir / "take.wav" + " --seconds 5 --input " + fifo, SIGINT, "stopped by SIGINT at ", false,
       48000},
      {"--echo-path's header", "record " + dir / "rec.wav" + " --seconds 1 --echo-path " + fifo, SIGTERM,
       "--echo-path '" + fifo + "': stopped by SIGTERM while reading it", false, 20},
  };
  const std::string sent = Slurp(longIn);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int reader = c.stalled ? ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    // Read and write: opened without waiting for a reader, and never one
    // that sees an end of the stream while the run looks for one.
    const int writer = c.sends ? ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC) : -1;
    if (writer >= 0) ASSERT_EQ(::write(writer, sent.data(), c.sends), ssize_t(c.sends));
    int pipeEnds[2] = {-1, -1};
    if (c.pipeStalled) ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
    const pid_t pid = Start(c.args, dir / "log", pipeEnds[1], -1);
    if (pipeEnds[1] >= 0) ::close(pipeEnds[1]);
    const auto give = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!HandlesStops(pid, c.signal) && std::chrono::steady_clock::now() < give) ::poll(nullptr, 0, 5);
    ASSERT_TRUE(HandlesStops(pid, c.signal)) << "the program never started";
    if (c.says.find("waiting for a writer") != std::string::npos) {
      while (!HoldsOpen(pid, fifo) && std::chrono::steady_clock::now() < give) ::poll(nullptr, 0, 5);
      EXPECT_TRUE(HoldsOpen(pid, fifo)) << "the run never opened the FIFO";
    }
    for (const int full : {c.stalled ? reader : -1, pipeEnds[0]}) {
      if (full < 0) continue;
      // Until the FIFO or pipe is full: the run's next write waits.
      int queued = 0;
      const int most = ::fcntl(full, F_GETPIPE_SZ) - 4096;  // within its last page
      while (::ioctl(full, FIONREAD, &queued) == 0 && queued < most && std::chrono::steady_clock::now() < give)
        ::poll(nullptr, 0, 5);
      EXPECT_GE(queued, most) << "the FIFO never filled";
    }
    if (writer >= 0) {
      // Until the run has taken all that was sent, out of the FIFO and out
      // of the pipe it passes it through, and waits for more: its next read
      // waits (a signal while the header is still read is the header's case).
      int queued = 0;
      const auto waiting = [&] {
        return ::ioctl(writer, FIONREAD, &queued) == 0 &&
               (queued > 0 || (queued = QueuedInPipes(pid)) > 0 || !AllThreadsWait(pid));
      };
      while (waiting() && std::chrono::steady_clock::now() < give) ::poll(nullptr, 0, 5);
      EXPECT_EQ(queued, 0) << "the run never read what was sent";
    }
    ::kill(pid, c.signal);
    // The fault is a wait that never ends; a stopped run exits in a few
    // tenths of a second even under ASan, and the bound leaves room for a
    // machine busy with other test binaries.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    pid_t done = 0;
    while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
      ::poll(nullptr, 0, 5);
    if (reader >= 0) ::close(reader);
    if (writer >= 0) ::close(writer);
    std::string streamed;
    if (pipeEnds[0] >= 0) {
      // What the run wrote is a WAVE stream a reader takes to its end.
      if (done == 0) ::kill(pid, SIGKILL);
      char block[1 << 16];
      for (ssize_t n; (n = ::read(pipeEnds[0], block, sizeof block)) > 0;) streamed.append(block, size_t(n));
      ::close(pipeEnds[0]);
      std::ofstream(dir / "streamed.wav", std::ios::binary) << streamed;
      EXPECT_GT(ReadWav(dir / "streamed.wav").Frames(), 0u) << "the stream's header and frames";
      fs::remove(dir / "streamed.wav");
      // The line counts the frames the reader was given, and says that the
      // rest did not reach it, as the reader took nothing after the stop.
      const std::string said = Slurp(dir / "log");
      const uint64_t start = DataChunkStart(streamed), frame = FrameBytes(streamed);
      EXPECT_EQ(FramesSaid(said, "'-' got "), start && frame ? (long long)((streamed.size() - start) / frame) : -1) << said;
      EXPECT_NE(said.find("the rest did not reach it: write failed: its reader took nothing for 1 s after the stop"),
                std::string::npos)
          << said;
    }
    if (done == 0) {
      ::kill(pid, SIGKILL);
      WaitFor(pid);
      ADD_FAILURE() << "one signal did not end the wait within five seconds";
      continue;
    }
    const std::string said = Slurp(dir / "log");
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 128 + c.signal) << said;
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    if (c.json) {
      const size_t at = said.find("{\"command\"");
      ASSERT_NE(at, std::string::npos) << said;
      const nlohmann::json j = nlohmann::json::parse(said.substr(at, said.find('\n', at) - at), nullptr, false);
      EXPECT_EQ(j.value("exit_code", -1), 128 + c.signal) << said;
      EXPECT_EQ(j.value("outcome", ""), "stopped") << said;
      EXPECT_NE(j.value("reason", "").find(c.says), std::string::npos) << said;
    }
  }
  for (const std::string& name : dir.Names()) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
  EXPECT_FALSE(fs::exists(dir / "rec.wav"));
}

}  // namespace

#endif
