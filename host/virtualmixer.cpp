#include "virtualmixer.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>

#include <cstdio>
#include "filesystem.h"
#include "ksclient.h"
#include "machine.h"
#include "rtl.h"
#include "session.h"
#include "statustext.h"

namespace host {

namespace {

// The device's control-panel property set, and the virtual mixer's identifier in it.
constexpr GUID kVmControlPanelSet = {0xD0A84405, 0xC689, 0x44A0, {0x87, 0x17, 0x32, 0xC9, 0x4D, 0xB9, 0x78, 0x7F}};
constexpr uint32_t kVmPropertyId = 47;
constexpr uint32_t kVmClose = 0, kVmOpen = 1, kVmQuery = 2;
constexpr size_t kVmCommandBytes = 528;
constexpr size_t kVmPathChars = 255;  // and the terminating zero

// The instances and the Settings value that switches each on.
constexpr int kVmRecordRender = 0, kVmPlayIntoCapture = 1, kVmRecordCapture = 2;
const char16_t* const kVmSwitches[3] = {u"VmRecord", u"VmPlayback", u"VmMixture"};

bool ParseVmFormat(const std::string& text, uint32_t& rate, uint16_t& channels) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  const char* b = text.data();
  auto [p, ec] = std::from_chars(b, b + colon, rate);
  if (ec != std::errc() || p != b + colon) return false;
  auto [q, ec2] = std::from_chars(b + colon + 1, b + text.size(), channels);
  return ec2 == std::errc() && q == b + text.size() && colon + 1 < text.size();
}

// The name of a file on the machine's disk, below its C: drive, as the
// control panel hands it over: its characters as they are (UTF-8 on the
// command line, UTF-16 in the request), '/' or '\' between folders. Empty
// when the name is fit; else why not.
std::string VmNameProblem(const std::string& option, const std::string& name, bool writing, std::u16string& path) {
  std::u16string wide;
  if (!plat::AppendUtf8AsUtf16(name, wide)) return option + " takes a name in UTF-8, not '" + name + "'";
  if (wide.size() > kVmPathChars - 7)  // after "\??\C:\"
    return option + " takes a name of at most " + std::to_string(kVmPathChars - 7) + " characters";
  for (char16_t& c : wide)
    if (c == u'/') c = u'\\';
  size_t start = 0;
  for (;;) {
    const size_t end = std::min(wide.find(u'\\', start), wide.size());
    const std::u16string_view part(wide.data() + start, end - start);
    // The system drops a name's trailing dots and blanks: a file made with
    // them could be neither found nor removed by its own programs.
    if (!part.empty() && (part.back() == u'.' || part.back() == u' ') && part != u"." && part != u"..")
      return option + " '" + name + "': a name on the machine's disk cannot end in a dot or a blank";
    // The system's folder holds the machine's own files (its INI file, its
    // coefficient files): a recording must not replace them.
    if (writing && start == 0 && plat::EqualNoCase(part, u"WINDOWS"))
      return option + " '" + name + "': the machine's system folder WINDOWS holds its own files; name another";
    if (end == wide.size()) break;
    start = end + 1;
  }
  path = u"\\??\\C:\\" + wide;
  return "";
}

std::string VmStatus(NTSTATUS status) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", unsigned(status));
  return text;
}

}  // namespace

bool ParseVirtualMixerOptions(const std::string& command, const std::string& record, const std::string& play,
                              const std::string& format, const std::string& stateDir, bool rawChannel, Options& o,
                              std::string& error) {
  for (const auto& [option, name] : {std::pair{"--vm-record", &record}, std::pair{"--vm-play", &play}}) {
    if (name->empty()) continue;
    if (stateDir.empty()) {
      error = std::string(option) + " needs --state DIR: the file is on the machine's disk, DIR/root";
      return false;
    }
    if (rawChannel) {
      error = std::string(option) + " works through the driver's streams, which --raw-channel goes past";
      return false;
    }
    std::u16string path;
    error = VmNameProblem(option, *name, name == &record, path);
    if (!error.empty()) return false;
  }
  if (!record.empty() && !play.empty()) {
    error = "--vm-record and --vm-play both use the virtual mixer: give one";
    return false;
  }
  if (!format.empty()) {
    if (record.empty()) {
      error = "--vm-format is the format of a --vm-record file";
      return false;
    }
    if (!ParseVmFormat(format, o.vmRate, o.vmChannels) || (o.vmRate != 48000 && o.vmRate != 8000) ||
        (o.vmChannels != 1 && o.vmChannels != 2)) {
      error = "--vm-format needs RATE:CHANNELS with a rate of 48000 or 8000 and 1 or 2 channels, not '" + format + "'";
      return false;
    }
  }
  (void)command;
  o.vmRecord = record;
  o.vmPlay = play;
  return true;
}

VirtualMixerTap::VirtualMixerTap(const Options& o, bool playing) {
  if (!o.vmRecord.empty()) {
    index_ = playing ? kVmRecordRender : kVmRecordCapture;
    name_ = o.vmRecord;
  } else if (!o.vmPlay.empty() && !playing) {
    index_ = kVmPlayIntoCapture;
    name_ = o.vmPlay;
  }
  rate_ = o.vmRate;
  channels_ = o.vmChannels;
}

void VirtualMixerTap::Prepare(Session& session) {
  if (wanted()) session.PresetSetting(kVmSwitches[index_], 1);
}

bool VirtualMixerTap::Command(uint32_t operation, std::string& error, int32_t* position, int32_t* answer) {
  std::vector<uint8_t> record(kVmCommandBytes, 0);
  const uint32_t index = uint32_t(index_);
  std::memcpy(record.data(), &operation, 4);
  std::memcpy(record.data() + 4, &index, 4);
  if (operation == kVmOpen) {
    std::u16string path;
    VmNameProblem("", name_, false, path);
    std::memcpy(record.data() + 8, path.data(), path.size() * 2);
    std::memcpy(record.data() + 520, &rate_, 4);
    std::memcpy(record.data() + 524, &channels_, 2);
  }
  KSPROPERTY request{kVmControlPanelSet, kVmPropertyId, KSPROPERTY_TYPE_SET};
  ULONG returned = 0;
  HANDLE filter = static_cast<HANDLE>(filter_);
  NTSTATUS status = plat::ks::Property(filter, &request, sizeof request, record.data(), ULONG(record.size()), &returned);
  if (NT_SUCCESS(status) && position) {
    request.Flags = KSPROPERTY_TYPE_GET;
    status = plat::ks::Property(filter, &request, sizeof request, record.data(), ULONG(record.size()), &returned);
    std::memcpy(position, record.data() + 8, 4);
  }
  if (answer) *answer = status;
  if (!NT_SUCCESS(status)) {
    static const char* const kWhat[3] = {"close", "open", "ask the position of"};
    error = std::string("the virtual mixer would not ") + kWhat[operation] + " '" + name_ + "' (" +
            StatusName(status) + ")";
    return false;
  }
  return true;
}

bool VirtualMixerTap::Open(Session& session, std::string& error) {
  if (!wanted()) return true;
  HANDLE filter = nullptr;
  const NTSTATUS status = plat::ks::OpenFilter(session.fdo(), u"AA_Topology", &filter);
  if (!NT_SUCCESS(status)) {
    error = "the control panel's filter \"AA_Topology\" cannot be opened for the virtual mixer (status " +
            VmStatus(status) + ")";
    return false;
  }
  filter_ = filter;
  files_ = &session.machine().files();
  int32_t answer = STATUS_SUCCESS;
  open_ = Command(kVmOpen, error, nullptr, &answer);
  if (!open_ && index_ == kVmPlayIntoCapture) {
    if (answer == STATUS_INVALID_PARAMETER) {
      error += ": its format contradicts itself (the byte rate must be the rate times the block alignment, the "
               "block alignment the channels times the sample size)";
    } else if (answer == STATUS_OBJECT_NAME_NOT_FOUND || answer == STATUS_OBJECT_PATH_NOT_FOUND) {
      // A file that is not there is not a file of the wrong format.
      error += ": there is no such file on the machine's disk (the state folder's root/)";
    } else {
      // The driver reads the samples ahead by a buffer of at least 24000
      // bytes, or a quarter second, before it starts.
      error += ": it must be a 16-bit PCM WAVE file of 48000 or 8000 Hz, mono or stereo, with samples for more than "
               "0.25 s at 48000 Hz, 0.75 s at 8000 Hz stereo or 1.5 s at 8000 Hz mono";
    }
  }
  return open_;
}

bool VirtualMixerTap::Close(std::string& error) {
  bool ok = true;
  if (open_) {
    // A failed file I/O shows as position -1; playback's end of file is no failure.
    if (Command(kVmQuery, error, &positionMs_) && positionMs_ < 0 && index_ != kVmPlayIntoCapture) {
      error = "the virtual mixer's file '" + name_ + "' failed on the machine's disk; what reached it is kept";
      ok = false;
    }
    std::string closing;
    if (!Command(kVmClose, closing) && ok) error = closing, ok = false;
    open_ = false;
    // The render output is recorded as 16-bit stereo at the device's mix
    // rate (8000 Hz on a device that records only at 8000 Hz), the capture
    // as 16-bit stereo at 48000 Hz alone; any other stream leaves a
    // recording without samples, which is no success.
    if (ok && index_ != kVmPlayIntoCapture && RecordedNothing()) {
      error = "the virtual mixer recorded nothing into '" + name_ + "': it records only " +
              (index_ == kVmRecordRender
                   ? "a render output of 16-bit stereo at the device's mix rate (48000 Hz, or 8000 Hz on a device "
                     "that records only at 8000 Hz)"
                   : "a capture of 16-bit stereo at 48000 Hz") +
              "; the empty file is kept";
      ok = false;
    }
  }
  if (filter_) plat::ks::CloseHandle(static_cast<HANDLE>(filter_)), filter_ = nullptr;
  return ok;
}

// The recording's "data" size is 0 in a file without samples; a file that
// cannot be found or read is not judged here.
bool VirtualMixerTap::RecordedNothing() const {
  std::u16string path;
  plat::ResolvedPath where;
  if (!files_ || !VmNameProblem("", name_, false, path).empty() || !NT_SUCCESS(files_->Resolve(path, &where)))
    return false;
  std::ifstream in(where.host, std::ios::binary);
  char header[68];
  if (!in.read(header, sizeof header) || std::memcmp(header + 60, "data", 4) != 0) return false;
  uint32_t samples = 0;
  std::memcpy(&samples, header + 64, 4);
  return samples == 0;
}

std::string VirtualMixerTap::Text() const {
  if (!wanted()) return "";
  if (index_ == kVmPlayIntoCapture) return "virtual mixer: played '" + name_ + "' from the machine's disk into the capture.\n";
  return std::string("virtual mixer: recorded the ") + (index_ == kVmRecordRender ? "render output" : "capture") +
         " into '" + name_ + "' on the machine's disk (" + std::to_string(rate_) + " Hz, " +
         std::to_string(channels_) + (channels_ == 1 ? " channel" : " channels") + ").\n";
}

}  // namespace host
