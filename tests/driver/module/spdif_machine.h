// A machine with a family E multichannel chip whose S/PDIF output the
// installation turned on, the driver started and "AA_Wave" open; what the
// chip's S/PDIF line carries is kept. The S/PDIF scenario tests build on it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ksclient.h"
#include "machine.h"
#include "session.h"
#include "sim/audio.h"
#include "sim/families/chip_device.h"

class SpdifMachine {
 public:
  // `unplugAtMs` after boot the device is pulled out (-1: never).
  SpdifMachine(const char* variant, int64_t unplugAtMs) {
    host::Options o;
    o.command = "play";
    o.family = "E";
    o.variant = variant;
    o.unplugAtMs = unplugAtMs;
    std::string error;
    session_ = std::make_unique<host::Session>(o, error);
    EXPECT_EQ(error, "");
    session_->chip()->SetSpdifSink(line_);
    EXPECT_EQ(session_->StartDriver(), STATUS_SUCCESS);
    EXPECT_EQ(plat::ks::OpenFilter(session_->fdo(), u"AA_Wave", &wave_), STATUS_SUCCESS);
  }
  ~SpdifMachine() {
    if (wave_) plat::ks::CloseHandle(wave_);
    if (session_->chip()) session_->chip()->SetSpdifSink(nullptr);
    EXPECT_EQ(session_->Finish(), std::vector<std::string>{});
  }
  SpdifMachine(const SpdifMachine&) = delete;
  SpdifMachine& operator=(const SpdifMachine&) = delete;

  // A pin's data format of 16-bit stereo at 48 kHz, as a player gives it.
  static KSDATAFORMAT_WAVEFORMATEX StereoFormat(const GUID& subFormat, USHORT tag) {
    KSDATAFORMAT_WAVEFORMATEX f{};
    f.DataFormat.FormatSize = kKsDataFormatWaveFormatExSize;
    f.DataFormat.SampleSize = 4;
    f.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    f.DataFormat.SubFormat = subFormat;
    f.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    f.WaveFormatEx = {tag, 2, 48000, 48000 * 4, 4, 16, 0};
    return f;
  }

  plat::Machine& machine() { return session_->machine(); }
  const std::vector<uint8_t>& line() const { return line_->bytes(); }
  sim::families::ChipDevice& chip() { return *session_->chip(); }

 protected:
  std::unique_ptr<host::Session> session_;
  HANDLE wave_ = nullptr;

 private:
  std::shared_ptr<sim::MemorySink> line_ = std::make_shared<sim::MemorySink>();
};
