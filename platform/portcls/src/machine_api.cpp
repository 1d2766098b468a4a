// The C++ side of the machine's PortCls: OS profiles, what adapters
// registered, counters and injected failures.
#include <algorithm>
#include <cctype>

#include <cstdio>

#include "debuglog.h"
#include "io.h"
#include "portcls_state.h"
#include "rtl.h"
#include "zwapi.h"

namespace plat::portcls {
namespace {

// FindOsProfile attaches this key path to "98se+1", and SetOsProfile creates it in the registry.
// It must start with \Registry\Machine, because CreateKeyPath skips that many characters before it
// looks for the first component to create.
constexpr const char* kUpdateKeyA =
    "\\Registry\\Machine\\Software\\Microsoft\\Windows\\CurrentVersion\\Setup\\Updates\\W98.SE\\UPD269601";

// PortCls version numbers are the platform's own; only the ones the driver
// tests for (3, 6 and 7 on the oldest systems) matter.
std::vector<OsProfile> BaseProfiles() {
  // The entries are filled by position, so their order must follow the members of OsProfile. Names
  // stay lowercase because FindOsProfile lowers the requested name before it compares. The second
  // value is the osCode that FindOsProfile branches on.
  return {
      {"vista", 1, 6, 0x00, true, true, 13, 0, {}},
      {"xp", 2, 1, 0x20, true, true, 9, 0, {}},
      {"2000", 3, 1, 0x10, true, true, 5, 0, {}},
      {"me", 4, 1, 0x05, true, true, 6, 0, {}},
      {"98se", 5, 1, 0x00, true, true, 2, 0, {}},
      {"98", 6, 1, 0x00, false, false, 0, 0, {}},
  };
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed: std::tolower is undefined for negative values other than
  // EOF, which a plain char above 0x7F can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Creates every missing component of an absolute key path.
void CreateKeyPath(const std::string& path) {
  // ZwCreateKey creates only the last component of a path, so each longer prefix is created in
  // turn. For "\Registry\Machine\Software\Microsoft" the search starts at offset 17, the backslash
  // before "Software", and the prefixes end at offset 26 and then at the end of the string. An
  // existing key is simply opened, and a failed step doesn't stop the loop.
  std::u16string wide = plat::Utf8ToUtf16(path);
  size_t pos = std::u16string(u"\\Registry\\Machine").size();
  while (pos <= wide.size()) {
    size_t next = wide.find(u'\\', pos + 1);
    if (next == std::u16string::npos) next = wide.size();
    std::u16string prefix = wide.substr(0, next);
    UNICODE_STRING name;
    // The name borrows the buffer of prefix and is not null-terminated, so prefix must outlive the
    // ZwCreateKey call.
    name.Buffer = prefix.data();
    name.Length = name.MaximumLength = static_cast<USHORT>(prefix.size() * sizeof(char16_t));
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE handle = nullptr;
    ULONG disposition = 0;
    if (NT_SUCCESS(ZwCreateKey(&handle, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE,
                               &disposition))) {
      ZwClose(handle);
    }
    if (next == wide.size()) break;
    pos = next;
  }
}

}  // namespace

std::optional<OsProfile> FindOsProfile(std::string_view name) {
  std::string wanted = Lower(name);
  int level = 0;
  // "98SE+2" becomes base "98se" and level 2, which yields portClsVersion 3 and the name "98se+2".
  // A suffix other than the single digit 1, 2 or 3 gives no profile, so "98se+" and "98se+0" both
  // fail.
  if (size_t plus = wanted.find('+'); plus != std::string::npos) {
    std::string suffix = wanted.substr(plus + 1);
    wanted.resize(plus);
    if (suffix.size() != 1 || suffix[0] < '1' || suffix[0] > '3') return std::nullopt;
    level = suffix[0] - '0';
  }
  for (OsProfile profile : BaseProfiles()) {
    if (profile.name != wanted) continue;
    if (level == 0) return profile;
    if (profile.osCode == 4 && level == 1) {
      profile.portClsVersion = 7;
    } else if (profile.osCode == 5 && level == 1) {
      profile.updateKeys.push_back(kUpdateKeyA);
    } else if (profile.osCode == 5 && level == 2) {
      profile.portClsVersion = 3;
    } else if (profile.osCode == 5 && level == 3) {
      profile.portClsVersion = 6;
    } else {
      // A level that is valid in form but not defined for this base, such as "98+1" or "me+2", is
      // refused rather than answered with the base profile.
      return std::nullopt;
    }
    profile.name += "+" + std::to_string(level);
    profile.updateLevel = level;
    return profile;
  }
  return std::nullopt;
}

std::vector<std::string> OsProfileNames() {
  // Kept by hand in step with BaseProfiles and the level branches of FindOsProfile; a new
  // combination has to be added here too.
  return {"vista", "xp", "2000", "me", "me+1", "98se", "98se+1", "98se+2", "98se+3", "98"};
}

void SetOsProfile(Machine& machine, const OsProfile& profile) {
  MachineState& state = StateOf(machine);
  {
    // The lock covers only the assignment, and the I/O and registry calls below run without it.
    // Ports read the profile afresh at each query, so existing ports follow a change as well.
    std::lock_guard<plat::MachineMutex> guard(state.mutex);
    state.profile = profile;
  }
  // Read, change two fields and write back, so that the other settings of the I/O profile survive.
  plat::OsProfile io = machine.objects().io().osProfile();
  io.wdmMajor = profile.wdmMajor;
  io.wdmMinor = profile.wdmMinor;
  machine.objects().io().SetOsProfile(io);
  // Keys are only added: a later switch to a profile without update keys leaves these in the
  // registry.
  for (const std::string& key : profile.updateKeys) CreateKeyPath(key);
}

OsProfile GetOsProfile(Machine& machine) {
  MachineState& state = StateOf(machine);
  std::lock_guard<plat::MachineMutex> guard(state.mutex);
  return state.profile;
}

AdapterInfo DescribeLocked(const DeviceRecord* device) {
  AdapterInfo info;
  info.device = device->fdo;
  info.physicalDevice = device->pdo;
  info.startCalled = device->startCalled;
  info.startStatus = device->startStatus;
  info.powerManagement = device->power != nullptr;
  // Turns a connection's port pointer into the name it was registered under. A port that isn't
  // among the device's subdevices shows as "?".
  auto nameOf = [device](PortCore* port) {
    for (const Subdevice& s : device->subdevices) {
      if (s.port == port) return plat::Utf16ToUtf8(s.name);
    }
    return std::string("?");
  };
  for (const Subdevice& s : device->subdevices) {
    info.subdevices.push_back({device->fdo, plat::Utf16ToUtf8(s.name), s.port->Kind(), s.port->Port(),
                               s.port->Miniport(), s.port->Descriptor()});
  }
  for (const Connection& c : device->connections) {
    info.connections.push_back({device->fdo, nameOf(c.from), c.fromPin, nameOf(c.to), c.toPin});
  }
  info.registryAccesses = device->registryAccesses;
  return info;
}

std::vector<AdapterInfo> Adapters(Machine& machine) {
  MachineState& state = StateOf(machine);
  std::lock_guard<plat::MachineMutex> guard(state.mutex);
  std::vector<AdapterInfo> result;
  for (DeviceRecord* device : state.devices) result.push_back(DescribeLocked(device));
  return result;
}

StartReport LastStart(Machine& machine) {
  MachineState& state = StateOf(machine);
  std::optional<AdapterInfo> info;
  {
    // Only the copy is made under the lock; the filtering and the log search below work on that
    // copy.
    std::lock_guard<plat::MachineMutex> guard(state.mutex);
    info = state.lastStart;
  }
  StartReport report;
  if (!info) return report;
  report.started = true;
  report.status = info->startStatus;
  for (const SubdeviceInfo& s : info->subdevices) report.filters.push_back(s.name);
  report.connections = info->connections;
  for (const RegistryAccess& a : info->registryAccesses) {
    // The rfind call with position 0 is a prefix test. "Settings" and "Settings\Power" pass, while
    // "SettingsOld" doesn't. Writes and failed reads are left out as well.
    const bool underSettings = a.keyPath == "Settings" || a.keyPath.rfind("Settings\\", 0) == 0;
    if (!a.write && underSettings && NT_SUCCESS(a.status)) report.settingsRead.push_back(a);
  }
  if (!NT_SUCCESS(report.status)) {
    // The driver names the step it stopped at in its debug output.
    const std::string text = machine.debugLog().Text();
    const std::string marker = "StartDevice: ";
    // Searches from the end, so the latest matching line wins. "StartDevice: step 3 failed" gives
    // "step 3"; marker lines that don't go on with "step " and have " failed" before the line end
    // are passed over.
    size_t at = text.rfind(marker);
    while (at != std::string::npos) {
      size_t begin = at + marker.size();
      size_t failed = text.find(" failed", begin);
      size_t eol = text.find('\n', begin);
      if (text.compare(begin, 5, "step ") == 0 && failed != std::string::npos && failed < eol) {
        report.failedStep = text.substr(begin, failed - begin);
        break;
      }
      // At position 0 the search has to stop: 0 - 1 would wrap round to npos and rfind would begin
      // again from the end, without ever finishing.
      at = at == 0 ? std::string::npos : text.rfind(marker, at - 1);
    }
  }
  return report;
}

std::vector<std::string> FormatStartReport(const StartReport& report) {
  std::vector<std::string> lines;
  if (!report.started) {
    lines.push_back("no start ran");
    return lines;
  }
  // The text takes 11 bytes: "0x", eight hex digits and the terminating null.
  char status[16];
  std::snprintf(status, sizeof status, "0x%08X", static_cast<unsigned>(report.status));
  if (!NT_SUCCESS(report.status)) {
    lines.push_back("start failed" + (report.failedStep.empty() ? std::string() : " at " + report.failedStep) +
                    ": status " + status);
  }
  for (const std::string& filter : report.filters) lines.push_back("filter " + filter);
  for (const PhysicalConnectionInfo& c : report.connections) {
    lines.push_back("connection " + c.fromName + ":" + std::to_string(c.fromPin) + " -> " + c.toName + ":" +
                    std::to_string(c.toPin));
  }
  for (const RegistryAccess& a : report.settingsRead) {
    // "Settings\" is nine characters long, so "Settings\Power" is shown as "Power\" before the
    // value name. The path must be "Settings" or begin with "Settings\", which the filter in
    // LastStart ensures; substr throws on a path shorter than nine characters.
    std::string line = "setting " + (a.keyPath == "Settings" ? std::string() : a.keyPath.substr(9) + "\\") +
                       a.valueName + " =";
    // Exactly a space, two hex digits and the null, which is enough because a uint8_t never needs
    // a third digit.
    char byte[4];
    for (uint8_t b : a.data) {
      std::snprintf(byte, sizeof byte, " %02X", b);
      line += byte;
    }
    lines.push_back(line);
  }
  return lines;
}

std::optional<SubdeviceInfo> FindSubdevice(Machine& machine, std::string_view name) {
  std::u16string wanted = plat::Utf8ToUtf16(name);
  // Works on a snapshot of the adapters. If two subdevices share a name regardless of case, the
  // first one of the earliest adapter in the list is returned.
  for (const AdapterInfo& adapter : Adapters(machine)) {
    for (const SubdeviceInfo& subdevice : adapter.subdevices) {
      if (plat::EqualNoCase(plat::Utf8ToUtf16(subdevice.name), wanted)) return subdevice;
    }
  }
  return std::nullopt;
}

PADAPTERPOWERMANAGEMENT AdapterPowerManagement(PDEVICE_OBJECT device) {
  DeviceRecord* record = RecordOf(device);
  if (!record) return nullptr;
  // The lock and the record belong to the calling machine, since there is no Machine argument. The
  // pointer is returned without an added reference.
  std::lock_guard<plat::MachineMutex> guard(State().mutex);
  return record->power;
}

// These counters are atomics, so they are read without the state mutex.
size_t LivePorts(Machine& machine) { return static_cast<size_t>(StateOf(machine).livePorts.load()); }
size_t LiveDmaChannels(Machine& machine) { return static_cast<size_t>(StateOf(machine).liveDmaChannels.load()); }
size_t LiveRegistryKeys(Machine& machine) { return static_cast<size_t>(StateOf(machine).liveKeys.load()); }

std::vector<std::pair<UCHAR, UCHAR>> DispatchLog(Machine& machine) {
  MachineState& state = StateOf(machine);
  std::lock_guard<plat::MachineMutex> guard(state.mutex);
  // Holds only the latest entries, while DispatchCount gives the full total. After 5000 logged
  // calls the count is 5000 but the log has 2952 entries, because call 4097 first dropped the
  // oldest 2048.
  return state.dispatchLog;
}

uint64_t DispatchCount(Machine& machine) {
  MachineState& state = StateOf(machine);
  std::lock_guard<plat::MachineMutex> guard(state.mutex);
  return state.dispatches;
}

void FailCall(Machine& machine, Call call, NTSTATUS status, int skip) {
  MachineState& state = StateOf(machine);
  std::lock_guard<plat::MachineMutex> guard(state.mutex);
  // Adds to the multimap instead of replacing, so two failures set for the same call stand side by
  // side in the order they were added.
  state.failures.emplace(call, MachineState::Failure{status, skip});
}

void ClearFailures(Machine& machine) {
  MachineState& state = StateOf(machine);
  std::lock_guard<plat::MachineMutex> guard(state.mutex);
  state.failures.clear();
}

}  // namespace plat::portcls
