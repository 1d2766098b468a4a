// PCM played while the S/PDIF output mode asks for AC-3 or DTS leaves the
// output as IEC 61937 bursts of the driver's own encoder. A stream stopped
// and started again, an output mode changed from AC-3 to DTS, and the device
// pulled out, each in the middle of the music: every burst the line carries
// before the break is whole and decodes, and what follows the break begins
// with a whole burst. ffmpeg's demuxer and decoders judge the line.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "ksclient.h"
#include "machine.h"
#include "scheduler.h"
#include "session.h"
#include "shell.h"
#include "sim/audio.h"
#include "sim/families/chip_device.h"
#include "spdif_machine.h"

namespace {

constexpr int64_t kEncodeMs = plat::kTicksPerMs;
constexpr ULONG kRate = 48000;
constexpr UCHAR kModeAc3 = 16, kModeDts = 32;

// The control-panel property set of "AA_Topology" and its S/PDIF output item.
constexpr GUID kControlPanelSet = {0xD0A84405, 0xC689, 0x44A0, {0x87, 0x17, 0x32, 0xC9, 0x4D, 0xB9, 0x78, 0x7F}};
constexpr ULONG kSpdifOutputItem = 2;

bool Gone(NTSTATUS s) {
  return s == STATUS_DEVICE_NOT_CONNECTED || s == STATUS_DELETE_PENDING || s == STATUS_NO_SUCH_DEVICE ||
         s == STATUS_DEVICE_REMOVED || s == STATUS_INVALID_DEVICE_STATE;
}

// 16-bit stereo at 48 kHz: a tone on each side, as a player sends it.
std::vector<uint8_t> Tones(double seconds) {
  const size_t frames = size_t(seconds * kRate);
  std::vector<uint8_t> out(frames * 4);
  for (size_t i = 0; i < frames; ++i) {
    for (int c = 0; c < 2; ++c) {
      const auto v = int16_t(std::lround(9000 * std::sin(2 * M_PI * (c ? 1250 : 500) * double(i) / kRate)));
      out[4 * i + 2 * c] = uint8_t(v), out[4 * i + 2 * c + 1] = uint8_t(uint16_t(v) >> 8);
    }
  }
  return out;
}

// The family E chip with both encoders behind its S/PDIF output, in an
// output mode set as the control panel sets it.
class EncodedOutput : public SpdifMachine {
 public:
  EncodedOutput(UCHAR mode, int64_t unplugAtMs = -1) : SpdifMachine("7312", unplugAtMs) {
    EXPECT_EQ(plat::ks::OpenFilter(session_->fdo(), u"AA_Topology", &topology_), STATUS_SUCCESS);
    EXPECT_EQ(SetMode(mode), STATUS_SUCCESS);
  }
  ~EncodedOutput() {
    Close();
    if (topology_) plat::ks::CloseHandle(topology_);
  }

  // The first pin that takes 16-bit stereo PCM from an application, running.
  NTSTATUS Open() {
    const KSDATAFORMAT_WAVEFORMATEX f = StereoFormat(KSDATAFORMAT_SUBTYPE_PCM, WAVE_FORMAT_PCM);
    NTSTATUS status = STATUS_NOT_FOUND;
    for (ULONG p = 0; p < 8 && !pin_; ++p) {
      ULONG flow = 0, returned = 0;
      if (!NT_SUCCESS(plat::ks::GetPinProperty(wave_, KSPROPERTY_PIN_DATAFLOW, p, &flow, sizeof flow, &returned)) ||
          flow != KSPIN_DATAFLOW_IN)
        continue;
      status = plat::ks::CreatePin(wave_, p, &f.DataFormat, &pin_);
      if (!NT_SUCCESS(status)) pin_ = nullptr;
    }
    if (pin_) status = plat::ks::SetState(pin_, KSSTATE_RUN);
    return status;
  }
  void Close() {
    if (!pin_) return;
    plat::ks::SetState(pin_, KSSTATE_STOP);
    for (int i = 0; i < 200 && Pending(); ++i) machine().RunFor(kEncodeMs);
    plat::ks::CloseHandle(pin_);
    pin_ = nullptr;
  }

  // The output mode as the control panel sets it.
  NTSTATUS SetMode(UCHAR mode) {
    std::array<UCHAR, 12> record{};
    KSPROPERTY request{kControlPanelSet, kSpdifOutputItem, KSPROPERTY_TYPE_GET};
    ULONG returned = 0;
    NTSTATUS status = plat::ks::Property(topology_, &request, sizeof request, record.data(), ULONG(record.size()), &returned);
    if (!NT_SUCCESS(status)) return status;
    record[0] = mode;
    request.Flags = KSPROPERTY_TYPE_SET;
    return plat::ks::Property(topology_, &request, sizeof request, record.data(), ULONG(record.size()), &returned);
  }

  // Plays `pcm` in 10 ms requests, two in flight; then the machine runs on
  // until the device has played what the driver holds. Statuses other than
  // success and "gone" are kept.
  void Play(const std::vector<uint8_t>& pcm) {
    constexpr size_t kRequestBytes = kRate / 100 * 4;
    size_t at = 0;
    while (at < pcm.size() || Pending()) {
      for (auto& r : requests_) {
        if (!r.Done()) continue;
        if (!NT_SUCCESS(r.Status()) && !Gone(r.Status())) unclear.push_back(r.Status());
        if (at >= pcm.size()) continue;
        const ULONG n = ULONG(std::min(kRequestBytes, pcm.size() - at));
        const NTSTATUS s = r.Write(pin_, pcm.data() + at, n);
        if (s != STATUS_PENDING && !NT_SUCCESS(s) && !Gone(s)) unclear.push_back(s);
        at += n;
      }
      machine().RunFor(kEncodeMs);
    }
    machine().RunFor(200 * kEncodeMs);
  }

  std::vector<NTSTATUS> unclear;

 private:
  bool Pending() const {
    for (const auto& r : requests_)
      if (!r.Done()) return true;
    return false;
  }

  HANDLE topology_ = nullptr, pin_ = nullptr;
  std::array<plat::ks::StreamRequest, 2> requests_;
};

// One burst found on the line: where it starts, its data type (Pc) and the
// bytes its payload claims (Pd, rounded up to whole 16-bit words).
struct Burst {
  size_t at;
  uint16_t type;
  size_t payload;
};

uint16_t Word(const std::vector<uint8_t>& line, size_t at) { return uint16_t(line[at] | line[at + 1] << 8); }

// IEC 61937 bursts repeat every 1536 frames for AC-3 and 512 for DTS.
size_t BurstBytes(uint16_t type) { return type == 1 ? 6144 : 2048; }

std::vector<Burst> FindBursts(const std::vector<uint8_t>& line) {
  std::vector<Burst> out;
  for (size_t at = 0; at + 8 <= line.size(); at += 4) {
    if (Word(line, at) != 0xF872 || Word(line, at + 2) != 0x4E1F) continue;
    const uint16_t pd = Word(line, at + 6);
    // AC-3 counts its payload in bits, as DTS does.
    out.push_back({at, uint16_t(Word(line, at + 4) & 0x1F), (size_t(pd) + 15) / 16 * 2});
  }
  return out;
}

std::string Ffmpeg() { return KT_FFMPEG; }

// ffmpeg's IEC 61937 demuxer and decoders, every check on and the first
// error fatal, over parts {first byte, bytes} of the line, all in one run;
// the frames decoded of each part.
std::vector<size_t> Decode(const std::vector<uint8_t>& line, const std::vector<std::pair<size_t, size_t>>& parts,
                           std::string* errors, int* status) {
  const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) /
                                    ("spdifencode-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string inputs, outputs;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string in = (dir / (std::to_string(i) + ".spdif")).string();
    std::ofstream(in, std::ios::binary)
        .write(reinterpret_cast<const char*>(line.data() + parts[i].first), std::streamsize(parts[i].second));
    inputs += " -err_detect crccheck+bitstream+buffer+explode -f spdif -i " + in;
    outputs += " -map " + std::to_string(i) + ":a -f f32le -c:a pcm_f32le " + (dir / (std::to_string(i) + ".f32")).string();
  }
  *errors = testsupport::Shell(Ffmpeg() + " -nostdin -hide_banner -v error -y -xerror" + inputs + outputs + " 2>&1", status);
  std::vector<size_t> frames;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(dir / (std::to_string(i) + ".f32"), ec);
    frames.push_back(ec ? 0 : size_t(size) / (6 * sizeof(float)));
  }
  std::filesystem::remove_all(dir);
  return frames;
}

enum class Break { Stop, ModeChange, Removal };

struct BreakCase {
  const char* name;
  Break what;
  UCHAR mode;
};

TEST(SpdifEncode, WholeBurstsUpToABreakAndFromTheNextStart) {
  if (Ffmpeg().empty()) GTEST_SKIP() << "ffmpeg is not installed: the encoded S/PDIF line is not checked by a decoder";
  const BreakCase cases[] = {
      {"AC-3, the stream stopped and started again", Break::Stop, kModeAc3},
      {"DTS, the stream stopped and started again", Break::Stop, kModeDts},
      {"the output mode changed from AC-3 to DTS", Break::ModeChange, kModeAc3},
      {"AC-3, the device pulled out", Break::Removal, kModeAc3},
      {"DTS, the device pulled out", Break::Removal, kModeDts},
  };
  const std::vector<uint8_t> music = Tones(0.3);
  for (const BreakCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The stream starts some 100 ms after boot; the removal comes in its middle.
    EncodedOutput t(c.mode, c.what == Break::Removal ? 250 : -1);
    const NTSTATUS opened = t.Open();
    ASSERT_TRUE(NT_SUCCESS(opened) || (c.what == Break::Removal && Gone(opened))) << std::hex << opened;
    t.Play(music);
    const size_t breakAt = t.line().size();
    if (c.what == Break::Stop) {
      t.Close();
      t.machine().RunFor(50 * kEncodeMs);
      ASSERT_EQ(t.Open(), STATUS_SUCCESS);
      t.Play(music);
    } else if (c.what == Break::ModeChange) {
      ASSERT_EQ(t.SetMode(kModeDts), STATUS_SUCCESS);
      t.Play(music);
    }
    t.Close();
    EXPECT_EQ(t.unclear, std::vector<NTSTATUS>{});

    const std::vector<uint8_t>& line = t.line();
    const std::vector<Burst> bursts = FindBursts(line);
    ASSERT_FALSE(bursts.empty()) << line.size() << " bytes on the line";
    // Runs of bursts back to back: a break is a gap between two bursts or
    // a change of codec.
    std::vector<std::pair<size_t, size_t>> runs;  // first and last burst
    for (size_t b = 0; b < bursts.size(); ++b) {
      const bool joins = b > 0 && bursts[b].type == bursts[b - 1].type &&
                         bursts[b].at - bursts[b - 1].at == BurstBytes(bursts[b].type);
      if (joins) runs.back().second = b;
      else runs.push_back({b, b});
    }
    EXPECT_EQ(runs.size(), c.what == Break::Removal ? 1u : 2u);
    if (c.what == Break::Removal)
      EXPECT_LT(bursts.size() * BurstBytes(bursts[0].type), music.size()) << "the device went before the music ended";
    if (runs.size() == 2) EXPECT_GE(bursts[runs[1].first].at, breakAt) << "the second run follows the break";
    if (c.what == Break::ModeChange && runs.size() == 2) {
      EXPECT_EQ(bursts[runs[0].first].type, 1u) << "AC-3 first";
      EXPECT_EQ(bursts[runs[1].first].type, 11u) << "DTS after the change";
    }
    // Every burst of each run decodes without an error, each run on its
    // own, but its last: the one on its way when the stream ended, which
    // the end may have cut.
    std::vector<std::pair<size_t, size_t>> parts;
    std::vector<size_t> expected;
    for (const auto& [first, last] : runs) {
      if (last == first) continue;
      parts.push_back({bursts[first].at, bursts[last].at - bursts[first].at});
      expected.push_back((last - first) * BurstBytes(bursts[first].type) / 4);
    }
    ASSERT_FALSE(parts.empty());
    std::string errors;
    int status = 0;
    EXPECT_EQ(Decode(line, parts, &errors, &status), expected) << "every burst decodes";
    EXPECT_EQ(status, 0) << errors;
    EXPECT_EQ(errors, "");
  }
}

}  // namespace
