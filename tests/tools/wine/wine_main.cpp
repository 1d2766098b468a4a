// Entry of the wine scenario tests. Outside the sandbox the binary runs itself
// again under bubblewrap: the host's file system read-only, only the work
// folder writable, no network, no capabilities (root's included), its own
// /tmp; inside it starts the X server the Win32 windows need.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

bool Have(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

bool UnderTmp(const std::string& path) { return path.rfind("/tmp/", 0) == 0; }

[[noreturn]] void RunSandboxed(int argc, char** argv) {
  const std::string work = KT_WINE_WORK;
  fs::create_directories(work + "/home");
  std::vector<std::string> a = {"bwrap", "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--tmpfs", "/tmp"};
  // The private /tmp must not hide a checkout or build tree that lies under
  // /tmp: those are mounted again on top of it, read-only.
  for (std::string tree : {std::string(KT_SOURCE_TREE), std::string(KT_BUILD_TREE)}) {
    std::error_code ec;
    tree = fs::weakly_canonical(tree, ec).string();
    if (UnderTmp(tree)) a.insert(a.end(), {"--ro-bind", tree, tree});
  }
  a.insert(a.end(), {"--bind", work, work, "--unshare-pid", "--unshare-net", "--die-with-parent", "--cap-drop", "ALL",
                     "--setenv", "KT_WINE_SANDBOX", "1", "--setenv", "HOME", work + "/home", "--chdir", work,
                     fs::read_symlink("/proc/self/exe").string()});
  for (int i = 1; i < argc; ++i) a.push_back(argv[i]);
  std::vector<char*> args;
  for (auto& s : a) args.push_back(s.data());
  args.push_back(nullptr);
  execvp("bwrap", args.data());
  perror("bwrap");
  std::exit(1);
}

pid_t StartX() {
  pid_t pid = fork();
  if (pid == 0) {
    execlp("Xvfb", "Xvfb", ":1", "-screen", "0", "1024x768x24", "-nolisten", "tcp", static_cast<char*>(nullptr));
    _exit(127);
  }
  setenv("DISPLAY", ":1", 1);
  // The server is up once its socket exists (bounded: it starts in well under 10 s).
  for (int i = 0; i < 200 && !fs::exists("/tmp/.X11-unix/X1"); ++i) usleep(50000);
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  const bool inside = std::getenv("KT_WINE_SANDBOX") != nullptr;
  if (!inside && Have("bwrap") && Have("wine") && std::string(KT_WIN64_DIR) != "") RunSandboxed(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  pid_t x = inside && Have("Xvfb") ? StartX() : -1;
  int rc = RUN_ALL_TESTS();
  if (x > 0) {
    kill(x, SIGTERM);
    waitpid(x, nullptr, 0);
  }
  return rc;
}
