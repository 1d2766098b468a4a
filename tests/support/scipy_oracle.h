// Runs a numpy/scipy script as the outside oracle of a signal test: arrays
// go in as text lines "name v0 v1 ...", the script prints "key value" lines
// back. The interpreter is the one the build found (KT_PYTHON3: Debian's,
// which has the packages; the python3 on PATH may not); tests skip only
// where it lacks numpy and scipy.
//
// One interpreter serves the whole test process: loading numpy and scipy
// costs seconds of CPU, far more than a check's script, so the interpreter
// loads them once and then runs each script it is sent in a namespace of its
// own.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace scipy_oracle {

inline const std::string& Candidate() {
#ifdef KT_PYTHON3
  static const std::string candidate = KT_PYTHON3;
#else
  static const std::string candidate = "/usr/bin/python3";
#endif
  return candidate;
}

// The interpreter's side: it answers "ready" once the packages are loaded,
// then for each folder named on its input runs the folder's run.py with its
// standard output in the folder's out.txt, and answers with the status.
constexpr const char* kServer = R"(
import contextlib, sys, traceback
try:
    import numpy, scipy.signal
except Exception:
    sys.exit(1)
print('ready', flush=True)
for line in sys.stdin:
    folder = line.rstrip('\n')
    status = 0
    try:
        with open(folder + '/out.txt', 'w') as out, contextlib.redirect_stdout(out):
            code = compile(open(folder + '/run.py').read(), folder + '/run.py', 'exec')
            exec(code, {'__name__': '__main__'})
    except SystemExit as e:
        status = e.code if isinstance(e.code, int) else 1
    except BaseException:
        traceback.print_exc()
        status = 1
    print(status, flush=True)
)";

class Interpreter {
 public:
  ~Interpreter() { Stop(); }

  // Starts the interpreter unless it runs; false where it cannot load the packages.
  bool Start() {
    if (pid_ > 0) return true;
    if (Candidate().empty()) return false;
    // A socket rather than pipes: a write to an interpreter that died fails
    // instead of raising SIGPIPE in the test process.
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return false;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(ends[1], 0);
      ::dup2(ends[1], 1);
      ::execl(Candidate().c_str(), Candidate().c_str(), "-c", kServer, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(ends[1]);
    if (pid < 0) {
      ::close(ends[0]);
      return false;
    }
    pid_ = pid;
    socket_ = ends[0];
    if (ReadLine() != "ready") {
      Stop();
      return false;
    }
    return true;
  }

  // Runs `folder`/run.py; its exit status, -1 where the interpreter is gone
  // (it is started again for the next script).
  int Run(const std::string& folder) {
    if (!Start()) return -1;
    const std::string request = folder + "\n";
    if (::send(socket_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      Stop();
      return -1;
    }
    const std::string answer = ReadLine();
    if (answer.empty()) {
      Stop();
      return -1;
    }
    return std::atoi(answer.c_str());
  }

 private:
  // One answer line; empty at the end of the stream.
  std::string ReadLine() {
    std::string line;
    char c;
    while (::recv(socket_, &c, 1, 0) == 1 && c != '\n') line += c;
    return line;
  }
  void Stop() {
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int socket_ = -1;
};

inline Interpreter& Shared() {
  static Interpreter interpreter;
  return interpreter;
}

// The interpreter's path where it has numpy and scipy, otherwise empty.
inline const std::string& Python() {
  static const std::string found = Shared().Start() ? Candidate() : std::string();
  return found;
}

// Why the oracle cannot run here, in words for a skip: the build found no
// interpreter, or the one it found does not load the packages.
inline std::string Missing() {
  if (Candidate().empty())
    return "no python3 was found in /usr/bin when the build was configured: install python3, python3-numpy and "
           "python3-scipy, then configure again";
  return Candidate() + " cannot import numpy and scipy.signal: install python3-numpy and python3-scipy";
}

// The script reads the arrays as `data[name]` (numpy arrays) and writes its
// answers with `put(key, value)`.
inline std::map<std::string, double> Run(const std::string& script,
                                         const std::map<std::string, std::vector<double>>& arrays) {
  std::map<std::string, double> answers;
  const auto dir = std::filesystem::temp_directory_path() /
                   ("kt540-oracle-" + std::to_string(::getpid()) + "-" +
                    std::to_string(reinterpret_cast<uintptr_t>(&arrays)));
  std::filesystem::create_directories(dir);
  {
    std::ofstream in(dir / "in.txt");
    in.precision(17);
    for (const auto& [name, values] : arrays) {
      in << name;
      for (double v : values) in << ' ' << v;
      in << '\n';
    }
    std::ofstream py(dir / "run.py");
    py << "import numpy as np\nfrom scipy import signal\ndata = {}\n"
          "for line in open(r'" << (dir / "in.txt").string() << "'):\n"
          "    parts = line.split()\n"
          "    data[parts[0]] = np.array([float(v) for v in parts[1:]])\n"
          "def put(key, value):\n    print(key, repr(float(value)))\n"
       << script << '\n';
  }
  const int rc = Shared().Run(dir.string());
  std::ifstream out(dir / "out.txt");
  std::string key;
  double value;
  while (out >> key >> value) answers[key] = value;
  std::filesystem::remove_all(dir);
  EXPECT_EQ(rc, 0) << "the oracle script failed";
  return answers;
}

}  // namespace scipy_oracle

#define SKIP_WITHOUT_SCIPY()                                                                   \
  if (scipy_oracle::Python().empty()) GTEST_SKIP() << scipy_oracle::Missing()
