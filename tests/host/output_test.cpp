// What kt540 writes and how it ends: --out through whatever is at the path,
// an unplug after the last write, a pipe whose reader has gone, and a stop
// signal in the middle of a run.
#include <gtest/gtest.h>

#ifdef KT540_HAVE_RAW_CHANNEL

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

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

// An unplug after the file's last write keeps the output and says what it
// holds; the run fails, as the device did not play the whole file.
TEST(HostOutput, AnUnplugAfterTheLastWriteSaysWhatTheOutputHolds) {
  Folder dir;
  const std::string in = dir / "in.wav", out = dir / "dev.wav";
  WriteTone(in, 0.3);
  struct Case {
    std::string args;
    std::string says;
  };
  const Case cases[] = {
      {"--unplug-at 500 play " + in + " --out " + out, "'" + std::string(out) + "' holds what it played until then: "},
      {"--unplug-at 500 play " + in, "its output was not kept"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    RunResult r = Kt540(c.args);
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("the device went away at 0.400 s (unplugged?), after the file's last write; "), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
  }
  const Wav w = ReadWav(out);
  EXPECT_NEAR(double(w.Frames()), 0.4 * 48000, 480) << "what the device played until the unplug";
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

// A pipe whose reader has gone is a failed write: the run says so and exits
// 1, and the state is saved as at any other end (SIGPIPE once ended it on
// the spot, with the registry lost).
TEST(HostOutput, APipeWithoutReaderIsAWriteErrorAndTheStateIsSaved) {
  Folder dir;
  struct Case {
    const char* what;
    std::string args;
    bool toStdout;  // else to descriptor 3
    const char* says;
  };
  const Case cases[] = {
      {"info into a closed pipe", "--state " + dir / "state" + " info", true, "the output could not be written (Broken pipe)"},
      {"the USB log into a closed pipe", "--state " + dir / "state" + " --usb-log /dev/fd/3 info", false,
       "writing /dev/fd/3 failed"},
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
    EXPECT_EQ(WEXITSTATUS(status), 1) << said;
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    EXPECT_NE(Slurp(dir / "state/registry.reg").find("\"RoomSize\""), std::string::npos) << "the registry was saved";
  }
}

// SIGINT or SIGTERM in the middle of a play: the machine stops, the state is
// saved, the temporary output is removed and an earlier --out kept; the exit
// code is the one a shell gives a program the signal ended. The signal goes
// when the run's USB log, a FIFO, has begun to flow: the run is under way.
TEST(HostOutput, AStopSignalSavesTheStateAndRemovesTheTemporary) {
  Folder dir;
  const std::string in = dir / "in.wav", out = dir / "dev.wav", fifo = dir / "usb.pcap";
  WriteTone(in, 20);
  ::mkfifo(fifo.c_str(), 0644);
  struct Case {
    int signal;
    int code;
    const char* says;
    bool record;  // a recording through the capture pin, else a play
  };
  const Case cases[] = {{SIGINT, 130, "stopped by SIGINT at ", false},
                        {SIGTERM, 143, "stopped by SIGTERM at ", false},
                        {SIGINT, 130, "stopped by SIGINT at ", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.says) + (c.record ? "(record)" : "(play)"));
    fs::remove_all(dir / "state");
    std::ofstream(out) << "earlier";
    // Opened without waiting, so that the run's open of the FIFO finds a reader.
    const int log = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(log, 0);
    const std::string command = c.record ? " record " + out + " --seconds 600" : " play " + in + " --out " + out;
    const pid_t pid = Start("--state " + dir / "state" + " --usb-log " + fifo + command, dir / "log", -1, -1);
    pollfd ready{log, POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 60000), 1) << "the run's USB log never began";
    ::kill(pid, c.signal);
    ::fcntl(log, F_SETFL, 0);
    char buffer[1 << 16];
    while (::read(log, buffer, sizeof buffer) > 0) {
    }
    ::close(log);
    const int status = WaitFor(pid);
    const std::string said = Slurp(dir / "log");
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), c.code) << said;
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    EXPECT_EQ(Slurp(out), "earlier");
    EXPECT_NE(Slurp(dir / "state/registry.reg").find("\"RoomSize\""), std::string::npos) << "the registry was saved";
    for (const std::string& name : dir.Names()) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
  }
}

}  // namespace

#endif
