#include "session.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "coefficientseed.h"
#include "debuglog.h"
#include "filesystem.h"
#include "gen/inidata.h"
#include "install.h"
#include "portcls_machine.h"
#include "processor.h"
#include "registry.h"
#include "scheduler.h"
#include "sim/device_catalog.h"
#include "signals.h"
#include "sim/families/chip_device.h"
#include "statefolder.h"

namespace host {

namespace {

namespace fs = std::filesystem;

bool NameTooLong(const fs::path& path) {
  for (const auto& part : path)
    if (part.native().size() > 255) return true;
  return path.native().size() >= 4096;
}

// The state folder must be a folder of its own: the machine's disk root and
// the registry file live in it, and the host writes there itself, so links
// inside it that lead elsewhere are refused as the sandbox refuses them.
bool CheckStateDir(const std::string& dir, std::string& error) {
  const std::string what = "--state '" + dir + "': ";
  if (NameTooLong(dir)) {
    error = what + "name too long";
    return false;
  }
  std::error_code ec;
  fs::file_status st = fs::status(dir, ec);
  if (st.type() == fs::file_type::not_found) {
    fs::create_directories(dir, ec);
    if (ec) {
      error = what + "cannot create the folder: " + ec.message();
      return false;
    }
    // A misspelt path would otherwise keep the settings somewhere unexpected without a word.
    std::fprintf(stderr, "kt540: created the state folder %s\n", dir.c_str());
  } else if (ec) {
    error = what + ec.message();
    return false;
  } else if (st.type() != fs::file_type::directory) {
    error = what + "not a folder";
    return false;
  }
  const fs::path canonical = fs::canonical(dir, ec);
  if (ec) {
    error = what + ec.message();
    return false;
  }
  bool folderMissing = false;  // and so everything below it
  for (const char* name : {"root", "root/WINDOWS", "root/WINDOWS/system32", "registry.reg", "registry.reg.tmp", "lock",
                           "device", "device.tmp"}) {
    const bool folder = std::strncmp(name, "root", 4) == 0;
    if (folder && folderMissing) continue;
    fs::file_status link = fs::symlink_status(canonical / name, ec);
    if (link.type() == fs::file_type::symlink) {
      error = what + "'" + name + "' is a symbolic link; refused so nothing outside the folder is written";
      return false;
    }
    // Every folder the machine's disk is made of, not only the first: each
    // is created in the one above it, through whatever stands there.
    if (folder && link.type() != fs::file_type::not_found && link.type() != fs::file_type::directory) {
      error = what + "'" + name + "' is not a folder";
      return false;
    }
    folderMissing = folder && link.type() == fs::file_type::not_found;
  }
  return true;
}

// One run at a time per state folder: runs that overlapped would each save
// the registry file they loaded, and all but the last one's changes would be
// lost. The lock is an flock on "lock" in the folder, held until the session
// ends (the registry is saved on the way); the kernel drops it if the
// process dies. A busy folder is waited for, polling, up to `waitSeconds`.
int LockStateDir(const std::string& dir, int waitSeconds, std::string& error) {
  const std::string what = "--state '" + dir + "': ";
  std::error_code ec;
  const fs::path file = fs::canonical(dir, ec) / "lock";
  int fd = ec ? -1 : ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = what + "cannot open its lock file: " + std::strerror(errno);
    return -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      error = what + "cannot lock it: " + std::strerror(errno);
      ::close(fd);
      return -1;
    }
    if (StopSignal()) {
      error = what + "stopped by " + StopSignalName() + " while waiting for another run to release it";
      ::close(fd);
      return -1;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      error = what + "in use by another run" +
              (waitSeconds > 0 ? " (waited " + std::to_string(waitSeconds) + " s)" : std::string()) +
              "; try again when it ends, or give --state-wait";
      ::close(fd);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return fd;
}

// --variant without --family: a variant of the family the state folder
// remembers (of family A when it remembers none). A folder that remembers a
// --device has no chip to choose a variant of.
bool ChooseVariantOfRemembered(RememberedDevice& chosen, const RememberedDevice& remembered, const std::string& dir,
                               std::string& error) {
  if (chosen.variant.empty() || !chosen.family.empty() || !chosen.device.empty() || remembered.empty()) return true;
  if (!remembered.device.empty()) {
    error = "--variant chooses a chip of a --family; the state folder " + dir + " remembers " +
            DescribeDevice(remembered) + ", which has none";
    return false;
  }
  chosen.family = remembered.family;
  return true;
}

bool CheckUsbLog(const std::string& file, std::string& error) {
  const std::string what = "--usb-log '" + file + "': ";
  if (NameTooLong(file)) {
    error = what + "name too long";
    return false;
  }
  std::error_code ec;
  fs::path path(file);
  if (fs::is_directory(path, ec)) {
    error = what + "is a folder, not a file";
    return false;
  }
  fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (!fs::is_directory(parent, ec)) {
    error = what + "no folder '" + parent.string() + "'";
    return false;
  }
  // The log is written where a link at its name leads.
  const fs::path place = fs::is_symlink(fs::symlink_status(path, ec)) ? fs::weakly_canonical(path, ec) : path;
  if (InMachineSystemFolder(place.string())) {
    error = what + "is in the machine's system folder WINDOWS, which holds the machine's own files; refused";
    return false;
  }
  return true;
}

}  // namespace

Session::Session(const Options& o, std::string& error) : settings_(o.settings), binarySettings_(o.binarySettings) {
  plat::MachineConfig cfg;
  cfg.seed = o.seed;
  // A user's machine: timers on clock ticks, latencies, a real counter rate.
  cfg.timing = plat::TimingConfig::Realistic();
  if (!o.cpu.empty()) {
    CpuVariant variant;
    if (!ParseCpuVariant(o.cpu.c_str(), &variant)) {
      error = "unknown --cpu '" + o.cpu + "' (one of: x87, mmx, sse2)";
      return;
    }
    // The machine gets a processor of that kind, which the driver then
    // detects as it would detect any other.
    cfg.processor = plat::ProcessorOfVariant(variant);
  }
  if (!o.stateDir.empty()) {
    if (!CheckStateDir(o.stateDir, error)) return;
    lockFd_ = LockStateDir(o.stateDir, o.stateWaitSeconds, error);
    if (lockFd_ < 0) {
      busy_ = error.find("in use by another run") != std::string::npos;
      return;
    }
    cfg.stateDir = o.stateDir;
    // The folder is this run's now: what a killed run left is seen to.
    KeepDeadRunsLeftovers(o.stateDir);
  }
  if (!o.usbLog.empty() && !CheckUsbLog(o.usbLog, error)) return;
  machine_ = std::make_unique<plat::Machine>(cfg);
  machine_->debugLog().SetEcho(o.verbose);
  if (!machine_->registry().LoadError().empty()) {
    // The file has been moved out of the way (the message says where), so
    // it no longer stands in the way of saving; the user chooses whether
    // this run goes on with empty settings.
    const std::string why = "registry file not used: " + machine_->registry().LoadError();
    if (!o.continueOnBadRegistry) {
      error = why + " (--bad-registry continue goes on with empty settings)";
      return;
    }
    std::fprintf(stderr, "kt540: %s; going on with empty settings\n", why.c_str());
  }
  // A new machine's disk holds the INI file the device software ships with,
  // so the first start seeds Settings from it.
  // The seed goes through the sandbox's own path check, so a link at the
  // INI file's place cannot make the host write outside the disk.
  plat::ResolvedPath ini;
  NTSTATUS resolved = machine_->files().Resolve(u"\\SystemRoot\\KT540.ini", &ini);
  if (!NT_SUCCESS(resolved)) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(resolved));
    error = "the machine's KT540.ini is refused (status " + std::string(code) + ")";
    return;
  }
  std::error_code ec;
  if (std::filesystem::symlink_status(ini.host, ec).type() == std::filesystem::file_type::symlink) {
    // Even a link to nothing yet: whoever writes through it writes outside.
    const fs::path target = fs::weakly_canonical(ini.host.parent_path() / fs::read_symlink(ini.host, ec), ec);
    const fs::path root = fs::canonical(machine_->files().root(), ec);
    const auto mismatch = std::mismatch(root.begin(), root.end(), target.begin(), target.end());
    if (ec || mismatch.first != root.end()) {
      error = "the machine's KT540.ini is a link out of its disk; refused";
      return;
    }
  }
  if (!ini.exists) std::ofstream(ini.host, std::ios::binary) << kt540gen::ExampleIniText();
  if (!SeedCoefficientFile(*machine_, error)) return;
  {
    // The machine's system is applied whole, the default ("xp", what --help
    // and info name) as much as a chosen one: the I/O manager's WDM version
    // is what the driver reads its OS code from.
    const std::string os = o.os.empty() ? "xp" : o.os;
    auto profile = plat::portcls::FindOsProfile(os);
    if (!profile) {
      std::string names;
      for (const auto& n : plat::portcls::OsProfileNames()) names += (names.empty() ? "" : ", ") + n;
      error = "unknown --os '" + os + "' (one of: " + names + ")";
      return;
    }
    plat::portcls::SetOsProfile(*machine_, *profile);
  }

  plat::usb::BusConfig bc;
  bc.skewPpm = o.skewPpm;
  if (!o.usbLog.empty()) {
    // Opened here, so that a FIFO without a reader is waited for where a
    // stop signal ends the wait.
    bc.usbLog = o.usbLog;
    bc.usbLogFd = OpenSeeingStop(o.usbLog, O_WRONLY | O_CREAT | O_TRUNC);
    if (bc.usbLogFd < 0) {
      error = "--usb-log '" + o.usbLog + "': " +
              (errno == EINTR && StopSignal() ? "stopped by " + StopSignalName() + " while waiting for a reader"
                                              : "cannot be written: " + std::string(std::strerror(errno)));
      return;
    }
  }
  bus_ = std::make_unique<plat::usb::Bus>(*machine_, bc);

  // The device: as the command line chooses it, else as the state folder
  // remembers it (and the run says so), else family A.
  RememberedDevice chosen{o.device, o.family, o.variant};
  const RememberedDevice remembered = o.stateDir.empty() ? RememberedDevice{} : ReadRememberedDevice(o.stateDir);
  if (!ChooseVariantOfRemembered(chosen, remembered, o.stateDir, error)) return;
  if (chosen.empty() && !remembered.empty()) {
    chosen = remembered;
    // Said when it is not the machine a run without a choice gets anyway.
    const auto& defaults = sim::families::FamilyProfiles('A');
    if (defaults.empty() || DescribeDevice(chosen) != DescribeDevice({"", "A", defaults.front().variant}))
        std::fprintf(stderr, "kt540: %s, as the state folder %s remembers\n", DescribeDevice(chosen).c_str(),
                   o.stateDir.c_str());
  }
  std::unique_ptr<sim::DeviceModel> model;
  if (!chosen.device.empty()) {
    model = sim::CreateDeviceModel(chosen.device);
    deviceName_ = chosen.device;
    if (!model) {
      std::string names;
      for (const auto& m : sim::DeviceModels()) names += (names.empty() ? "" : ", ") + m.name;
      error = "unknown --device '" + chosen.device + "' (one of: " + names + ")";
      return;
    }
  } else {
    std::string family = chosen.family.empty() ? "A" : chosen.family;
    if (family.size() != 1 || sim::families::FamilyProfiles(family[0]).empty()) {
      error = "unknown --family '" + family + "' (one of: A, B, C, D, E, F, G)";
      return;
    }
    std::unique_ptr<sim::families::ChipDevice> chip;
    deviceName_ = "family " + family + (chosen.variant.empty() ? "" : " variant " + chosen.variant);
    if (auto profile = sim::families::FindProfile(family[0], chosen.variant)) {
      chip = std::make_unique<sim::families::ChipDevice>(*profile);
      chosen.variant = profile->variant;
    }
    chip_ = chip.get();
    model = std::move(chip);
    if (!model) {
      std::string names;
      for (const auto& p : sim::families::FamilyProfiles(family[0])) names += (names.empty() ? "" : ", ") + p.variant;
      error = "unknown --variant '" + chosen.variant + "' of family " + family +
              (o.family.empty() && !remembered.empty() ? ", which the state folder " + o.stateDir + " remembers" : "") +
              " (one of: " + names + ")";
      return;
    }
    chipFamily_ = family[0];
    chosen.family = family;
  }
  if (!o.stateDir.empty() && DescribeDevice(chosen) != DescribeDevice(remembered)) {
    if (!remembered.empty())
      std::fprintf(stderr, "kt540: the state folder %s now holds %s (it held %s)\n", o.stateDir.c_str(),
                   DescribeDevice(chosen).c_str(), DescribeDevice(remembered).c_str());
    if (!WriteRememberedDevice(o.stateDir, chosen)) {
      error = "--state '" + o.stateDir + "': cannot write its device file";
      return;
    }
  }
  stateDevice_ = DescribeDevice(chosen);
  port_ = bus_->Plug(std::move(model));
  if (o.unplugAtMs >= 0) bus_->UnplugAt(port_, machine_->Now() + o.unplugAtMs * plat::kTicksPerMs);
  pnp_ = std::make_unique<plat::pnp::PnpManager>(*machine_);
}

Session::~Session() {
  if (machine_ && !machine_->IsShutDown()) Finish();
  if (lockFd_ >= 0) ::close(lockFd_);  // the registry is saved: release the state folder
}

NTSTATUS Session::StartDriver() {
  // The driver comes from its module, loaded for this machine alone: its
  // globals (the cached OS code, ...) start as a fresh boot has them, whatever
  // other machines this process ran before.
  NTSTATUS status = pnp_->LoadDriverModule(u"kt540", KT540_DRIVER_MODULE, &loadError_);
  if (!NT_SUCCESS(status)) return status;
  loadError_.clear();
  driverLoaded_ = true;
  node_ = &pnp_->EnumerateUsb(*bus_, port_, u"kt540");
  const std::u16string settingsKey = node_->driverKey + u"\\Settings";
  // The driver's first start imports the INI file's section into Settings,
  // over what was given: that start is let happen, then the device goes and
  // comes back with the given values laid over the imported ones, as a user
  // changing a setting and restarting the device has it.
  const bool firstStart = !machine_->registry().GetValue(settingsKey, u"IniVersion");
  NTSTATUS started = InstallSettingsAndStart();
  if (firstStart && NT_SUCCESS(started) && !GivenSettingsHeld()) {
    pnp_->Remove(*node_);
    node_ = &pnp_->EnumerateUsb(*bus_, port_, u"kt540");
    started = InstallSettingsAndStart();
  }
  return started;
}

std::optional<uint32_t> Session::DriverSetting(const std::u16string& name) const {
  if (!node_) return std::nullopt;
  const auto held = machine_->registry().GetValue(node_->driverKey + u"\\Settings", name);
  if (!held || held->data.size() != 4) return std::nullopt;
  return uint32_t(held->data[0]) | uint32_t(held->data[1]) << 8 | uint32_t(held->data[2]) << 16 |
         uint32_t(held->data[3]) << 24;
}

// Whether Settings holds every --setting as it was given.
bool Session::GivenSettingsHeld() const {
  const std::u16string settingsKey = node_->driverKey + u"\\Settings";
  for (const auto& [name, value] : settings_) {
    const auto held = machine_->registry().GetValue(settingsKey, std::u16string(name.begin(), name.end()));
    const std::vector<UCHAR> bytes = {UCHAR(value), UCHAR(value >> 8), UCHAR(value >> 16), UCHAR(value >> 24)};
    if (!held || held->data != bytes) return false;
  }
  for (const auto& [name, given] : binarySettings_) {
    const auto held = machine_->registry().GetValue(settingsKey, std::u16string(name.begin(), name.end()));
    if (!held || held->data != std::vector<UCHAR>(given.begin(), given.end())) return false;
  }
  return true;
}

NTSTATUS Session::InstallSettingsAndStart() {
  InstallDeviceSettings(machine_->registry(), node_->driverKey + u"\\Settings", chip_ ? &chip_->profile() : nullptr,
                        settings_);
  for (const auto& [name, bytes] : binarySettings_)
    machine_->registry().SetBinary(node_->driverKey + u"\\Settings", std::u16string(name.begin(), name.end()),
                                   std::vector<UCHAR>(bytes.begin(), bytes.end()));
  for (const auto& [name, value] : presets_) {
    std::vector<UCHAR> bytes(4);
    for (int i = 0; i < 4; ++i) bytes[size_t(i)] = UCHAR(value >> (8 * i));
    machine_->registry().SetBinary(node_->driverKey + u"\\Settings", name, bytes);
  }
  return pnp_->Start(*node_);
}

namespace {

// Edits from one name to the other, case aside: how near a misspelling is.
size_t Distance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t up = row[j];
      const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) == std::tolower(static_cast<unsigned char>(b[j - 1]));
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

}  // namespace

bool CheckSettingNames(const Options& o, std::string& error) {
  if (o.settings.empty()) return true;
  // The names the driver reads are known once it has started; the start is
  // made on a machine of its own, in a temporary folder with the state folder's
  // registry and device, so that a refused run leaves the folder as it was.
  Options probe = o;
  probe.usbLog.clear();
  probe.unplugAtMs = -1;
  probe.verbose = false;
  probe.continueOnBadRegistry = false;
  probe.binarySettings.clear();
  probe.stateDir.clear();
  std::string copy;
  if (!o.stateDir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/kt540-names-XXXXXX";
    if (!::mkdtemp(pattern.data())) return true;  // the run itself says what is wrong
    copy = pattern;
    std::error_code ec;
    const fs::path registry = fs::path(o.stateDir) / "registry.reg";
    if (fs::is_regular_file(registry, ec)) fs::copy_file(registry, fs::path(copy) / "registry.reg", ec);
    if (o.device.empty() && o.family.empty()) {
      const RememberedDevice remembered = ReadRememberedDevice(o.stateDir);
      RememberedDevice chosen{"", "", o.variant};
      std::string refused;  // the run itself says it
      if (!ChooseVariantOfRemembered(chosen, remembered, o.stateDir, refused)) chosen.variant.clear();
      if (chosen.empty() && !remembered.empty()) chosen = remembered;
      probe.device = chosen.device, probe.family = chosen.family, probe.variant = chosen.variant;
    }
    probe.stateDir = copy;
  }
  std::vector<std::string> read;
  bool started = false;
  {
    std::string probeError;
    Session session(probe, probeError);
    if (probeError.empty() && NT_SUCCESS(session.StartDriver())) {
      started = true;
      for (const auto& adapter : plat::portcls::Adapters(session.machine()))
        for (const auto& a : adapter.registryAccesses)
          if (!a.write) read.push_back(a.valueName);
    }
    session.Finish();
  }
  if (!copy.empty()) {
    std::error_code ec;
    fs::remove_all(copy, ec);
  }
  // A machine that does not start says so in the run itself.
  if (!started) return true;
  for (const auto& [name, value] : o.settings) {
    if (std::find(read.begin(), read.end(), name) != read.end()) continue;
    std::string nearest;
    size_t best = 4;  // more edits than this is no misspelling
    for (const std::string& r : read)
      if (const size_t d = Distance(name, r); d < best) best = d, nearest = r;
    error = "--setting " + name + ": the driver never reads it" +
            (nearest.empty() ? std::string() : " (did you mean " + nearest + "?)") + "; nothing was run";
    return false;
  }
  return true;
}

NTSTATUS Session::AddDevice(plat::pnp::DriverEntryFn entry) {
  NTSTATUS status = pnp_->LoadDriver(u"kt540", entry);
  if (!NT_SUCCESS(status)) return status;
  driverLoaded_ = true;
  node_ = &pnp_->EnumerateUsb(*bus_, port_, u"kt540");
  InstallDeviceSettings(machine_->registry(), node_->driverKey + u"\\Settings", chip_ ? &chip_->profile() : nullptr,
                        settings_);
  PDRIVER_OBJECT driver = pnp_->Driver(u"kt540");
  return driver->DriverExtension->AddDevice(driver, node_->pdo);
}

std::vector<std::string> Session::Finish() {
  std::vector<std::string> problems;
  if (pnp_) {
    if (node_ && node_->state != plat::pnp::DeviceState::Removed) pnp_->Remove(*node_);
    if (driverLoaded_) {
      for (auto& p : pnp_->UnloadDriver(u"kt540")) problems.push_back(p);
      driverLoaded_ = false;
    }
    for (auto& p : pnp_->Problems()) problems.push_back(p);
  }
  if (machine_ && !machine_->IsShutDown())
    for (auto& p : machine_->Shutdown()) problems.push_back(p);
  return problems;
}

}  // namespace host
