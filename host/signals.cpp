#include "signals.h"

#include <csignal>

namespace host {
namespace {

volatile std::sig_atomic_t g_stopSignal = 0;

void OnStop(int signal) {
  if (g_stopSignal == 0) g_stopSignal = signal;
}

}  // namespace

void InstallSignalHandling() {
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
  struct sigaction stop{};
  stop.sa_handler = OnStop;
  sigemptyset(&stop.sa_mask);
  // Calls the signal interrupts go on (a write into a FIFO, a wait for the
  // state folder's lock): the command looks at the signal after them.
  stop.sa_flags = SA_RESTART | SA_RESETHAND;
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);
}

int StopSignal() { return g_stopSignal; }

std::string StopSignalName() { return g_stopSignal == SIGINT ? "SIGINT" : g_stopSignal == SIGTERM ? "SIGTERM" : ""; }

int StopExitCode() { return 128 + g_stopSignal; }

}  // namespace host
