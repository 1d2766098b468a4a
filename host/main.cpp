// kt540: puts a simulated machine together and does what a user of the device does.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "control.h"
#include "devices.h"
#include "processor.h"
#include "debuglog.h"
#include "ksview.h"
#include "options.h"
#ifdef KT540_HAVE_SNDFILE
#include "driverplay.h"
#include "asio.h"
#include "driverrecord.h"
#include "scene.h"
#endif
#ifdef KT540_HAVE_RAW_CHANNEL
#include "rawchannel.h"
#endif
#include "portcls_machine.h"
#include "registry.h"
#include "runfolder.h"
#include "scheduler.h"
#include "session.h"
#include "signals.h"
#include "statustext.h"
#include "usbbus.h"
#include "usbview.h"

#include <malloc.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// The rest of the first debug line that starts with `key`, or "".
std::string TraceAfter(const std::string& text, const std::string& key) {
  size_t at = text.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return text.substr(at, text.find('\n', at) - at);
}

// "model 534 (0x0216), suffix FD": the model number and the suffix letters
// the capability word carries.
std::string DescribeCapability(unsigned long capability) {
  char text[64];
  std::snprintf(text, sizeof text, "model %lu (0x%04lX)", capability & 0xFFFF, capability & 0xFFFF);
  std::string out = text, suffix;
  for (int shift : {24, 16})
    if (char c = char((capability >> shift) & 0xFF)) suffix += c;
  if (!suffix.empty()) out += ", suffix " + suffix;
  return out;
}

// What the driver found, in its own words: the family its detection chose
// and the capability word its family object answers the control panel with.
void PrintDriversView(const std::string& trace) {
  std::printf("driver's view\n");
  const std::string family = TraceAfter(trace, "CAdapterCommon: chip family ");
  std::printf("  chip family  %s\n", family.empty() ? "(not detected)" : family.c_str());
  const std::string word = TraceAfter(trace, ", capability ");
  char* end = nullptr;
  const unsigned long capability = word.empty() ? 0 : std::strtoul(word.c_str(), &end, 16);
  if (word.empty() || end == word.c_str())
    std::printf("  capability   (not known: the start ended before the family answered)\n");
  else
    std::printf("  capability   0x%08lX, %s\n", capability, DescribeCapability(capability).c_str());
}

int FinishInfo(host::Session& session, NTSTATUS status);

// The lines of a text, without their ends.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    if (end > at) lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// The steps the driver's start names as failed, in its debug output.
std::vector<std::string> FailedSteps(const std::string& trace) {
  std::vector<std::string> steps;
  for (size_t at = trace.find("StartDevice: step"); at != std::string::npos; at = trace.find("StartDevice: step", at + 1))
    steps.push_back(trace.substr(at, trace.find('\n', at) == std::string::npos ? std::string::npos : trace.find('\n', at) - at));
  return steps;
}

// --unplug-at: the machine runs on in steps, so that a SIGINT or SIGTERM
// stops a long wait.
void RunOnUntilTheUnplug(const host::Options& o, plat::Machine& machine) {
  const int64_t until = o.unplugAtMs >= 0 ? machine.Now() + (o.unplugAtMs + 10) * plat::kTicksPerMs : 0;
  while (machine.Now() < until && !host::StopSignal())
    machine.RunFor(std::min<int64_t>(until - machine.Now(), 100 * plat::kTicksPerMs));
}

// The USB descriptors as the host reads them from the plugged device.
std::string UsbDescriptors(host::Session& session) {
  std::string text;
  session.bus().WithDevice(session.port(), [&](plat::usb::Device& d) { text = host::DescribeUsbDescriptors(d); });
  return text;
}

// `info --json`: what the text shows, as one JSON object; the filters'
// pins, data ranges, nodes and connections and the control panel's answers
// as objects of their own.
int InfoJson(const host::Options& o, host::Session& session) {
  using nlohmann::json;
  plat::Machine& machine = session.machine();
  json j;
  j["machine"] = {{"seed", machine.config().seed},
                  {"cpus", machine.config().cpus},
                  {"scheduling", machine.config().mode == plat::SchedMode::Free ? "free" : "deterministic"},
                  {"os", plat::portcls::GetOsProfile(machine).name},
                  {"state", o.stateDir.empty() ? json(nullptr) : json(o.stateDir)}};
  if (!o.stateDir.empty()) j["machine"]["remembers"] = session.stateDevice();
  j["processor"] = Lines(
      plat::DescribeProcessor(machine.config().processor ? *machine.config().processor : plat::DefaultProcessor()));
  j["plugged"] = {{"port", session.port()}, {"device", session.deviceName()}};
  if (o.usb) j["usb"] = Lines(UsbDescriptors(session));
  const NTSTATUS status = session.StartDriver();
  if (!session.loadError().empty()) std::fprintf(stderr, "kt540: %s\n", session.loadError().c_str());
  const std::string trace = machine.debugLog().Text();
  json start = {{"status", static_cast<unsigned>(status)},
                {"name", status == STATUS_SUCCESS ? std::string("STATUS_SUCCESS") : host::StatusName(status, false)},
                {"started", NT_SUCCESS(status)}};
  if (!NT_SUCCESS(status)) start["failed_steps"] = FailedSteps(trace);
  j["driver_start"] = start;
  const std::string family = TraceAfter(trace, "CAdapterCommon: chip family ");
  const std::string word = TraceAfter(trace, ", capability ");
  char* end = nullptr;
  const unsigned long capability = word.empty() ? 0 : std::strtoul(word.c_str(), &end, 16);
  j["drivers_view"] = {{"chip_family", family.empty() ? json(nullptr) : json(family)},
                       {"capability", word.empty() || end == word.c_str() ? json(nullptr) : json(capability)}};
  json adapters = json::array();
  for (const auto& adapter : plat::portcls::Adapters(machine)) {
    json a;
    a["filters"] = json::array();
    for (const auto& sd : adapter.subdevices) {
      json f = {{"name", sd.name}, {"kind", sd.kind == plat::portcls::PortKind::Topology ? "topology" : "wave-cyclic"}};
      if (NT_SUCCESS(status)) {
        std::string error;
        host::FilterView view;
        if (host::ReadFilter(session.fdo(), std::u16string(sd.name.begin(), sd.name.end()), view, error))
          f.update(host::FilterJson(view));
        else
          f["error"] = error;
      }
      a["filters"].push_back(f);
    }
    if (NT_SUCCESS(status)) a["control_panel"] = host::ControlPanelJson(session.fdo());
    a["physical_connections"] = json::array();
    for (const auto& c : adapter.connections)
      a["physical_connections"].push_back({{"from", c.fromName}, {"from_pin", c.fromPin}, {"to", c.toName}, {"to_pin", c.toPin}});
    a["settings_read"] = json::array();
    for (const auto& r : adapter.registryAccesses)
      if (!r.write)
        a["settings_read"].push_back({{"name", r.keyPath.empty() ? r.valueName : r.keyPath + "\\" + r.valueName},
                                      {"found", NT_SUCCESS(r.status)}});
    adapters.push_back(a);
  }
  j["adapters"] = adapters;
  RunOnUntilTheUnplug(o, machine);
  j["clock_ms"] = machine.Now() / double(plat::kTicksPerMs);
  std::printf("%s\n", j.dump().c_str());
  return FinishInfo(session, status);
}

int Info(const host::Options& o) {
  std::string error;
  host::Session session(o, error);
  if (!error.empty()) {
    std::fprintf(stderr, "kt540: %s\n", error.c_str());
    return session.busy() ? 1 : 2;
  }
  if (o.json) return InfoJson(o, session);
  plat::Machine& machine = session.machine();
  std::printf("machine\n");
  std::printf("  seed        %llu\n", static_cast<unsigned long long>(machine.config().seed));
  std::printf("  cpus        %d\n", machine.config().cpus);
  std::printf("  scheduling  %s\n", machine.config().mode == plat::SchedMode::Free ? "free" : "deterministic");
  std::printf("  os          %s\n", plat::portcls::GetOsProfile(machine).name.c_str());
  if (o.stateDir.empty()) std::printf("  state       (in memory)\n");
  else std::printf("  state       %s (remembers %s)\n", o.stateDir.c_str(), session.stateDevice().c_str());
  const std::string cpuDescription =
      plat::DescribeProcessor(machine.config().processor ? *machine.config().processor : plat::DefaultProcessor());
  const char* cpuText = cpuDescription.c_str();
  std::printf("processor\n");
  // One line per field, indented like every other section.
  for (const char* line = cpuText; *line;) {
    const char* end = std::strchr(line, '\n');
    const int length = end ? int(end - line) : int(std::strlen(line));
    if (length > 0) std::printf("  %.*s\n", length, line);
    line += length + (end ? 1 : 0);
  }
  std::printf("plugged in\n  port %d: %s\n", session.port(), session.deviceName().c_str());
  if (o.usb) {
    std::printf("usb descriptors\n");
    for (const std::string& line : Lines(UsbDescriptors(session))) std::printf("  %s\n", line.c_str());
  }

  NTSTATUS status = session.StartDriver();
  if (!session.loadError().empty()) std::fprintf(stderr, "kt540: %s\n", session.loadError().c_str());
  std::printf("driver start: status 0x%08X%s\n", static_cast<unsigned>(status), NT_SUCCESS(status) ? " (started)" : "");
  // A device model that is none of the chips: the driver finds no family to serve it.
  if (!NT_SUCCESS(status) && !session.chipFamily() && session.loadError().empty())
    std::printf("  the driver serves the chip families A to G; %s is none of them\n", session.deviceName().c_str());
  if (!NT_SUCCESS(status))
    for (const std::string& step : FailedSteps(machine.debugLog().Text())) std::printf("  %s\n", step.c_str());
  PrintDriversView(machine.debugLog().Text());
  for (const auto& adapter : plat::portcls::Adapters(machine)) {
    std::printf("  filters\n");
    if (adapter.subdevices.empty()) std::printf("    (none)\n");
    for (const auto& sd : adapter.subdevices)
      std::printf("    %-14s %s\n", sd.name.c_str(),
                  sd.kind == plat::portcls::PortKind::Topology ? "topology" : "wave-cyclic");
    if (NT_SUCCESS(status)) {
      // As an application sees them: through requests on a filter handle.
      for (const auto& sd : adapter.subdevices) {
        std::string error;
        const std::string text =
            host::DescribeFilter(session.fdo(), std::u16string(sd.name.begin(), sd.name.end()), error);
        std::printf("  filter %s\n", sd.name.c_str());
        if (!error.empty()) std::printf("    %s\n", error.c_str());
        std::fputs(text.c_str(), stdout);
      }
    }
    if (NT_SUCCESS(status)) std::printf("  control panel\n%s", host::DescribeControlPanel(session.fdo()).c_str());
    std::printf("  physical connections\n");
    if (adapter.connections.empty()) std::printf("    (none)\n");
    for (const auto& c : adapter.connections)
      std::printf("    %s pin %u -> %s pin %u\n", c.fromName.c_str(), c.fromPin, c.toName.c_str(), c.toPin);
    std::printf("  settings read\n");
    bool any = false;
    for (const auto& a : adapter.registryAccesses) {
      if (a.write) continue;
      any = true;
      std::printf("    %-40s %s\n", (a.keyPath.empty() ? a.valueName : a.keyPath + "\\" + a.valueName).c_str(),
                  NT_SUCCESS(a.status) ? "found" : "not set (default)");
    }
    if (!any) std::printf("    (none)\n");
  }
  RunOnUntilTheUnplug(o, machine);
  std::printf("clock: %.3f ms of virtual time\n", machine.Now() / double(plat::kTicksPerMs));
  return FinishInfo(session, status);
}

// The end of an info run: the machine's problems and how the start went.
int FinishInfo(host::Session& session, NTSTATUS status) {
  auto problems = session.Finish();
  for (const auto& p : problems) std::fprintf(stderr, "kt540: %s\n", p.c_str());
  if (host::StopSignal())
    std::fprintf(stderr, "kt540: stopped by %s\n", host::StopSignalName().c_str());
  if (!NT_SUCCESS(status)) {
    std::fprintf(stderr, "kt540: the driver did not start the device (%s)\n", host::StatusName(status).c_str());
    return 1;
  }
  return problems.empty() ? 0 : 1;
}

// Where a long run reports its progress: the terminal, or nowhere.
[[maybe_unused]] FILE* ProgressStream() { return ::isatty(STDERR_FILENO) ? stderr : nullptr; }

// The code the program exits with for a run that ended with `code`: a stop
// signal's, once one has come.
int ExitCodeOf(int code) { return host::StopSignal() ? host::StopExitCode() : code; }

// The exit code a --json object has told (-1: none): the program ends with
// that one, whatever signal comes after it.
int g_toldExitCode = -1;

// The outcome, the exit code and the reason of a --json object, for a run
// that ended with `code` and `error`.
void AddOutcome(nlohmann::json& j, int code, const std::string& error) {
  const int exitCode = ExitCodeOf(code);
  j["outcome"] = exitCode == 0 ? "completed" : host::StopSignal() ? "stopped" : "failed";
  j["exit_code"] = exitCode;
  j["reason"] = exitCode == 0 ? nlohmann::json(nullptr)
                : !error.empty() ? nlohmann::json(error)
                                 : nlohmann::json("stopped by " + host::StopSignalName());
  g_toldExitCode = exitCode;
}

// The commands whose --json object says how they ended, however that was.
bool TellsItsEnd(const std::string& command) {
  return command == "play" || command == "record" || command == "scene" || command == "control";
}

// --json, for a run that ended before it began (a bad command line, a
// --setting the driver never reads, a stop while standard input was read):
// one object all the same, with what is known of the run.
void ReportEarlyEnd(const std::string& command, const std::string* file, int code, const std::string& error) {
  if (!TellsItsEnd(command)) return;
  nlohmann::json j = {{"command", command}};
  if (file) j["file"] = *file;
  AddOutcome(j, code, error);
  std::printf("%s\n", j.dump().c_str());
}

// --json: the run as one object on standard output, whatever its end: what
// its summary says, with the outcome and, when it did not complete, why.
template <typename Result>
void ReportJson(const host::Options& o, const Result& r) {
  nlohmann::json j = {{"command", o.command}};
  if (o.asio) j["way"] = "asio";
  else if (o.rawChannel >= 0) j["way"] = "raw-channel";
  else j["way"] = "driver";
  j["file"] = o.file;
  for (const auto& [key, value] : r.facts.items()) j[key] = value;
  AddOutcome(j, r.exitCode, r.error);
  std::printf("%s\n", j.dump().c_str());
}

// A run's outcome as the user sees it: its error, or its summary.
template <typename Result>
int Report(const host::Options& o, const Result& r) {
  if (o.json) ReportJson(o, r);
  if (r.exitCode != 0) {
    std::fprintf(stderr, "kt540: %s\n", r.error.c_str());
    return ExitCodeOf(r.exitCode);
  }
  // Standard output is the data's (--out -, record -): what a run says goes beside it.
  std::fputs(r.summary.c_str(), stderr);
  return 0;
}

// play -: standard input, copied to an unlinked temporary file first, since
// the file is looked at before it plays (its kind) and most formats are read
// with seeks. The file's descriptor stays open for the run; its name is the
// descriptor's.
bool SpoolStandardInput(host::Options& o, std::string& error) {
  const char* tmp = std::getenv("TMPDIR");
  std::string name = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/kt540-stdin-XXXXXX";
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return error = std::string("standard input cannot be kept for playing: ") + std::strerror(errno), false;
  ::unlink(name.c_str());
  // As much as a WAVE file's sizes can count: an endless stream (a device,
  // a program that never stops writing) is refused before it fills the disk.
  constexpr uint64_t kMostBytes = uint64_t(1) << 32;
  uint64_t kept = 0;
  char buffer[1 << 16];
  for (;;) {
    // A writer that sends nothing for a while is waited for in steps that
    // look at the stop signal.
    if (host::StopSignal())
      return error = "stopped by " + host::StopSignalName() + " while reading standard input", false;
    pollfd ready{STDIN_FILENO, POLLIN, 0};
    if (::poll(&ready, 1, 20) <= 0) continue;  // nothing yet, or a signal: look again
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0) return error = std::string("standard input cannot be read: ") + std::strerror(errno), false;
    kept += uint64_t(got);
    if (kept > kMostBytes)
      return error = "standard input holds more than 4 GiB; a file that long plays by its name", false;
    for (ssize_t at = 0; at < got;) {
      const ssize_t put = ::write(fd, buffer + at, size_t(got - at));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return error = std::string("standard input cannot be kept for playing: ") + std::strerror(errno), false;
      at += put;
    }
  }
  o.file = "/proc/self/fd/" + std::to_string(fd);
  return true;
}

// A command that reads or writes sound files, in a build without them.
[[maybe_unused]] int NeedsSndfile(const std::string& command) {
  std::fprintf(stderr, "kt540: '%s' needs libsndfile, which this build does not have\n", command.c_str());
  return 2;
}

// play and record: straight through a DMA channel (rawchannel.h says why
// this path differs from the others).
int RawChannel(const host::Options& o) {
#ifdef KT540_HAVE_RAW_CHANNEL
  return Report(o, host::RunRawChannel(o, ProgressStream()));
#else
  return NeedsSndfile(o.command);
#endif
}

// play: as an application plays a file, through the driver's wave filter.
int DriverPlay(const host::Options& o) {
#ifdef KT540_HAVE_SNDFILE
  return Report(o, host::RunDriverPlay(o, ProgressStream()));
#else
  return NeedsSndfile("play");
#endif
}

// control: the control panel's settings, as the panel application reads and sets them.
int Control(const host::Options& o) {
  const host::ControlResult r = host::RunControl(o);
  std::fputs(r.out.c_str(), stdout);
  if (r.exitCode != 0) std::fprintf(stderr, "kt540: %s\n", r.error.c_str());
  // A refusal is a line of its own among the items' lines.
  if (o.json && r.exitCode != 0) ReportEarlyEnd(o.command, nullptr, r.exitCode, r.error);
  return ExitCodeOf(r.exitCode);
}

// record: as an application records, through the driver's capture pin.
int DriverRecord(const host::Options& o) {
#ifdef KT540_HAVE_SNDFILE
  return Report(o, host::RunDriverRecord(o, ProgressStream()));
#else
  return NeedsSndfile("record");
#endif
}

// scene: a 3D scene, as a game plays it.
int Scene(const host::Options& o) {
#ifdef KT540_HAVE_SNDFILE
  if (o.example) return std::fputs(host::SceneExampleText().c_str(), stdout), 0;
  return Report(o, host::RunScene(o, ProgressStream()));
#else
  return NeedsSndfile("scene");
#endif
}

// A run that starts a machine touches about two megabytes of heap while it
// builds the machine and the driver, a page at a time, and a first touch of
// a page costs more than the page's whole use: the heap is taken in one step
// instead, as a real-time audio program takes its memory before it plays.
// Blocks up to 4 MB come from it and stay in it when freed, so that the
// driver's buffers reuse its pages; larger ones are mapped and given back as
// they go.
// The two megabytes are one huge page where the system makes one: the heap's
// end is first moved to a 2 MB boundary (the allocator takes the gap below it
// as another's and grows on from the boundary; the gap is address space that
// nothing touches), and the system then puts the range into one page. Taken
// a page at a time the range cost about 1 ms of a short play's 8 ms on this
// machine's virtual processors. Where there are no huge pages (before Linux
// 6.1, or switched off) the range is taken a page at a time as before, and
// without the populate advice (before Linux 5.14) on first touch.
// Sanitizer builds bring their own allocator and are left as they are.
void TakeHeapAtOnce() {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  constexpr uintptr_t kHeap = 2u << 20;  // one huge page of x86
  constexpr int kCollapse = 25;           // MADV_COLLAPSE, which the C library's headers may not name
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
  char* const low = static_cast<char*>(sbrk(0));
  if (low == reinterpret_cast<char*>(-1)) return;
  char* const boundary = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(low) + kHeap - 1) & ~(kHeap - 1));
  const bool moved = boundary == low || sbrk(boundary - low) != reinterpret_cast<void*>(-1);
  void* volatile block = std::malloc(kHeap);  // volatile: the pair must not be optimised away
  std::free(block);
  char* const high = static_cast<char*>(sbrk(0));
  const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  char* first = moved ? boundary : reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(low) + page - 1) & ~(page - 1));
  if (moved && high >= first + kHeap && madvise(first, kHeap, kCollapse) == 0) first += kHeap;
  if (high > first) madvise(first, size_t(high - first), MADV_POPULATE_WRITE);
#endif
}

}  // namespace

int Run(int argc, char** argv) {
  std::string error;
  auto options = host::ParseOptions(argc, argv, error);
  if (!options) {
    std::fprintf(stderr, "kt540: %s\n", error.c_str());
    if (const host::JsonAsk ask = host::JsonAskedFor(argc, argv); ask.json) ReportEarlyEnd(ask.command, nullptr, 2, error);
    return 2;
  }
  if (options->command == "play" && options->file == "-" && !options->help && !SpoolStandardInput(*options, error)) {
    std::fprintf(stderr, "kt540: %s\n", error.c_str());
    if (options->json) ReportEarlyEnd(options->command, &options->file, 1, error);
    return ExitCodeOf(1);
  }
  const host::Options& o = *options;
  if (o.help) {
    std::fputs(o.helpText.c_str(), stdout);
    return 0;
  }
  if (o.command.empty()) {
    std::fputs(host::UsageText().c_str(), stderr);
    return 2;
  }
  // One handler per command of host::Commands().
  if (o.command == "version") {
    std::printf("kt540 %s\n", KT540_VERSION);
    return 0;
  }
  TakeHeapAtOnce();
  // A misspelt --setting would do nothing: refused before the run begins.
  if (o.command != "devices" && !o.example && !host::CheckSettingNames(o, error)) {
    std::fprintf(stderr, "kt540: %s\n", error.c_str());
    if (o.json) ReportEarlyEnd(o.command, &o.file, 2, error);
    return ExitCodeOf(2);
  }
  // The user's state folder is named by the environment; without it the
  // settings of this run would go without a word.
  if (!o.fresh && o.stateDir.empty() && o.command != "devices" && !o.example)
    std::fprintf(stderr, "kt540: no state folder: neither $XDG_STATE_HOME nor $HOME is an absolute path, so this run's "
                         "machine is in memory and nothing is kept (give --state DIR)\n");
  if (o.command == "info") return Info(o);
  if (o.command == "control") return Control(o);
  if (o.command == "devices") {
    const host::DevicesResult r = host::RunDevices(o);
    std::fputs(r.out.c_str(), stdout);
    if (r.exitCode != 0) std::fprintf(stderr, "kt540: %s\n", r.error.c_str());
    return r.exitCode;
  }
  if (o.command == "scene") return Scene(o);
#ifdef KT540_HAVE_SNDFILE
  if (o.asio && o.command == "play") return Report(o, host::RunAsioPlay(o, ProgressStream()));
  if (o.asio && o.command == "record") return Report(o, host::RunAsioRecord(o, ProgressStream()));
#endif
  if (o.command == "play" && o.rawChannel < 0) return DriverPlay(o);
  if (o.command == "record" && o.rawChannel < 0) return DriverRecord(o);
  if (o.command == "play" || o.command == "record") return RawChannel(o);
  std::fprintf(stderr, "kt540: command '%s' has no handler\n", o.command.c_str());
  return 2;
}

namespace {

// Standard output is a pipe whose reader has closed its end: `kt540 info |
// head` once head has its lines.
bool ReaderHasGone(int error) {
  if (error == EPIPE) return true;
  pollfd out{STDOUT_FILENO, 0, 0};
  return ::poll(&out, 1, 0) > 0 && (out.revents & POLLERR);
}

}  // namespace

// What the program printed must have reached its reader: output lost to a
// full disk fails the run, as any other write does. A reader that closed
// the pipe early is the normal end of a pipeline: the run ends without a
// word and with the status of a program the pipe's signal ended (141), as
// `ls | head` has it.
int main(int argc, char** argv) {
  host::InstallSignalHandling();
  int code = 0;
  {
    const host::RunFolder temporaries;
    code = Run(argc, argv);
  }
  if (g_toldExitCode >= 0) code = g_toldExitCode;
  else if (host::StopSignal()) code = host::StopExitCode();
  const bool lost = std::fflush(stdout) != 0 || std::ferror(stdout);
  const int error = errno;
  if (lost && ReaderHasGone(error)) {
    if (code == 0) code = 128 + SIGPIPE;
  } else if (lost) {
    std::fprintf(stderr, "kt540: the output could not be written (%s)\n", std::strerror(error));
    if (code == 0) code = 1;
  }
  return code;
}
