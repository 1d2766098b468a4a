#include "virtualmixer.h"

#include "statustext.h"

#include <charconv>
#include <cstring>

#include <cstdio>
#include "ksclient.h"
#include "session.h"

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
    if (name->size() > kVmPathChars - 7) {  // after "\??\C:\"
      error = std::string(option) + " takes a name of at most " + std::to_string(kVmPathChars - 7) + " characters";
      return false;
    }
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

bool VirtualMixerTap::Command(uint32_t operation, std::string& error, int32_t* position) {
  std::vector<uint8_t> record(kVmCommandBytes, 0);
  const uint32_t index = uint32_t(index_);
  std::memcpy(record.data(), &operation, 4);
  std::memcpy(record.data() + 4, &index, 4);
  if (operation == kVmOpen) {
    std::u16string path = u"\\??\\C:\\";
    for (char c : name_) path += c == '/' ? u'\\' : char16_t(static_cast<unsigned char>(c));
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
  open_ = Command(kVmOpen, error);
  // A file that is not there is not a file of the wrong format.
  if (!open_ && index_ == kVmPlayIntoCapture && error.find("STATUS_OBJECT_NAME_NOT_FOUND") == std::string::npos)
    error += ": it must be a 16-bit PCM WAVE file of 48000 or 8000 Hz, mono or stereo, of at least half a second";
  else if (!open_ && index_ == kVmPlayIntoCapture)
    error += ": there is no such file on the machine's disk (the state folder's root/)";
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
  }
  if (filter_) plat::ks::CloseHandle(static_cast<HANDLE>(filter_)), filter_ = nullptr;
  return ok;
}

std::string VirtualMixerTap::Text() const {
  if (!wanted()) return "";
  if (index_ == kVmPlayIntoCapture) return "virtual mixer: played '" + name_ + "' from the machine's disk into the capture.\n";
  return std::string("virtual mixer: recorded the ") + (index_ == kVmRecordRender ? "render output" : "capture") +
         " into '" + name_ + "' on the machine's disk (" + std::to_string(rate_) + " Hz, " +
         std::to_string(channels_) + (channels_ == 1 ? " channel" : " channels") + ").\n";
}

}  // namespace host
