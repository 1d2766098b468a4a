// What kt540 writes and how it ends: --out through whatever is at the path,
// an unplug after the last write, a pipe whose reader has gone, and a stop
// signal in the middle of a run.
#include <gtest/gtest.h>

#ifdef KT540_HAVE_RAW_CHANNEL

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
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

// The first write the recording's file refuses ends the take, until stopped
// or not: one line naming the file and the error, exit 1, and what was
// written before it kept as a whole WAVE file where the medium allows (a
// device keeps nothing). The take once went on (at full speed, until a
// signal) and then dropped the whole file.
TEST(HostOutput, AFailedWriteEndsTheTakeAndKeepsWhatWasWritten) {
  Folder dir;
  const std::string out = dir / "take.wav";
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

// Waits (bounded) until the run `pid` has its stop handler and `file` exists.
bool UnderWay(pid_t pid, const std::string& file) {
  const auto give = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!(HandlesStops(pid, SIGTERM) && fs::exists(file)) && std::chrono::steady_clock::now() < give)
    ::poll(nullptr, 0, 5);
  return fs::exists(file);
}

// A run ended by SIGKILL cannot clean up: the next run on its state folder
// removes the temporary it left (one of a live process stays), and any next
// run removes its folder in the temporary folder with the temporary it had
// beside an output elsewhere.
TEST(HostOutput, AKilledRunsTemporaryGoesAtTheNextStart) {
  Folder dir;
  const std::string tmp = dir / "tmp";
  fs::create_directory(tmp);
  const TemporaryFolderOfRuns runsTmp(tmp);
  const std::string in = dir / "in.wav", fifo = dir / "usb.pcap", state = dir / "state";
  WriteTone(in, 20);
  ::mkfifo(fifo.c_str(), 0644);
  const int log = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(log, 0);
  const pid_t pid = Start("--state " + state + " --usb-log " + fifo + " play " + in, dir / "log", -1, -1);
  pollfd ready{log, POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 60000), 1) << "the run's USB log never began";
  ::kill(pid, SIGKILL);
  WaitFor(pid);
  ::close(log);
  const std::string left = state + "/.device-out.wav." + std::to_string(pid) + ".tmp";
  ASSERT_TRUE(fs::exists(left)) << "the killed run's temporary";
  const std::string live = state + "/.other.wav." + std::to_string(::getpid()) + ".tmp";
  std::ofstream(live) << "a live run's";
  std::ofstream(state + "/registry.reg.tmp") << "half a registry";
  std::ofstream(state + "/device.tmp") << "half a device";
  const std::string take = dir / "take.wav";
  const pid_t taker = Start("record " + take, dir / "log", -1, -1);
  ASSERT_TRUE(UnderWay(taker, TemporaryOf(take, taker))) << "the take never began";
  ::kill(taker, SIGKILL);
  WaitFor(taker);
  EXPECT_FALSE(fs::is_empty(tmp)) << "the killed runs' folders";
  const std::string liveFolder = tmp + "/kt540-run-" + std::to_string(::getpid()) + "-AbCdEf";
  fs::create_directory(liveFolder);
  RunResult r = Kt540("--state " + state + " info");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_FALSE(fs::exists(left));
  EXPECT_FALSE(fs::exists(state + "/registry.reg.tmp"));
  EXPECT_FALSE(fs::exists(state + "/device.tmp"));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_FALSE(fs::exists(TemporaryOf(take, taker))) << "the temporary beside the output elsewhere";
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"in.wav", "log", "state", "tmp", "usb.pcap"}));
  std::vector<std::string> runs;
  for (const auto& e : fs::directory_iterator(tmp)) runs.push_back(e.path().string());
  EXPECT_EQ(runs, std::vector<std::string>{liveFolder}) << "a live run's folder stays, the dead runs' go";
}

// A second stop signal ends the run at once, leaving nothing of its own
// behind (its folder in the temporary folder, the temporary beside its
// output); the same signal twice at once, as GNU timeout sends it (to the
// program, then to its group), is one stop, which keeps the take.
TEST(HostOutput, ASecondStopSignalEndsTheRunAtOnceLeavingNothing) {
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
    ASSERT_TRUE(UnderWay(pid, TemporaryOf(take, pid))) << "the take never began";
    ::kill(pid, c.first);
    ::kill(pid, c.second);
    const int status = WaitFor(pid);
    const std::string said = Slurp(dir / "log");
    if (!c.once) {
      // Pending together, the two are taken lowest number first.
      ASSERT_TRUE(WIFSIGNALED(status)) << said;
      EXPECT_TRUE(WTERMSIG(status) == c.first || WTERMSIG(status) == c.second) << WTERMSIG(status);
      EXPECT_FALSE(fs::exists(take));
    } else {
      ASSERT_TRUE(WIFEXITED(status)) << said;
      EXPECT_EQ(WEXITSTATUS(status), 128 + c.first) << said;
      EXPECT_NE(said.find(std::string("stopped by SIG") + sigabbrev_np(c.first) + " at "), std::string::npos) << said;
    }
    EXPECT_TRUE(fs::is_empty(tmp)) << "the run's folder is gone";
    EXPECT_FALSE(fs::exists(TemporaryOf(take, pid))) << "the temporary beside the output is gone";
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
      const std::string said = Slurp(dir / "log");
      const size_t got = said.find("got what went out before it (");
      if (got != std::string::npos)
        EXPECT_EQ(std::to_string(streamed.size()) + " bytes", said.substr(got + 29, said.find(',', got) - got - 29))
            << "the line says what the reader got: " << said;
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
