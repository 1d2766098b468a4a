// The driver's virtual mixer as the control panel drives it, for `kt540
// play` and `kt540 record`: --vm-record NAME records the render output
// (play) or the capture (record) into the WAVE file NAME on the machine's
// disk, --vm-play NAME plays the WAVE file NAME from the machine's disk into
// the capture, replacing what the device's input brought. The files live in
// the machine's disk of --state (DIR/root/NAME).
#pragma once

#include <cstdint>
#include <string>

#include "options.h"

namespace plat {
class FileSystem;
}

namespace host {

class Session;

// Checks and takes the virtual-mixer options of `command`; false with
// `error` set on a bad value.
bool ParseVirtualMixerOptions(const std::string& command, const std::string& record, const std::string& play,
                              const std::string& format, const std::string& stateDir, bool rawChannel, Options& o,
                              std::string& error);

// One virtual-mixer instance opened for a run.
class VirtualMixerTap {
 public:
  // Nothing to do when the options name no file.
  VirtualMixerTap(const Options& o, bool playing);
  bool wanted() const { return index_ >= 0; }
  // Before the driver starts: the Settings switch that makes the driver
  // create the instance.
  void Prepare(Session& session);
  // After the start: opens the file through the control panel's property set.
  bool Open(Session& session, std::string& error);
  // Closes the file (a recording gets its final header); false with `error`
  // when the driver refused or the file's I/O failed.
  bool Close(std::string& error);
  // For the summary: what was recorded or played, and where.
  std::string Text() const;

 private:
  bool Command(uint32_t operation, std::string& error, int32_t* position = nullptr, int32_t* answer = nullptr);
  bool RecordedNothing() const;

  int index_ = -1;
  std::string name_;
  uint32_t rate_ = 48000;
  uint16_t channels_ = 2;
  void* filter_ = nullptr;
  bool open_ = false;
  int32_t positionMs_ = 0;
  const plat::FileSystem* files_ = nullptr;  // the machine's disk, once opened
};

}  // namespace host
