/*
 * Samples a device's level and equaliser meters while a stream runs and keeps the highest values
 * for a report. Open must succeed first; each due Poll then asks for one level reading, plus an
 * equaliser reading if the device accepted the switch. Both go into two sets of peaks: one for the
 * whole run, used by Text and Json, and one cleared after each progress line. Close drops the
 * handle but keeps counts and peaks, so reports can follow it.
 */
#include "meters.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audiofiles.h"
#include "controlitems.h"
#include "scheduler.h"
#include "statustext.h"

namespace host {
namespace {

constexpr GUID kMeterControlPanelSet = {0xD0A84405, 0xC689, 0x44A0, {0x87, 0x17, 0x32, 0xC9, 0x4D, 0xB9, 0x78, 0x7F}};
constexpr ULONG kLevelMeters = 17;
constexpr ULONG kEqMeters = 33;
constexpr size_t kEqBands = 10;
// The equaliser meters' floor, -96 dB in 16.16.
constexpr int32_t kEqFloor = -96 * 65536;
constexpr int64_t kPollTicks = 10 * plat::kTicksPerMs;
// A peak at the 16-bit scale's end: the output was clipped there.
constexpr int kFullScale = 32767;

std::string Levels(const int* levels, size_t n) {
  std::string text;
  for (size_t i = 0; i < n; ++i) text += (i ? " " : "") + std::to_string(levels[i]);
  return text;
}

// The bands' 16.16 levels in dB, to a hundredth.
std::string Decibels(const int32_t* levels, size_t n) {
  std::string text;
  for (size_t i = 0; i < n; ++i) {
    // Sixteen bytes are enough: a 32-bit 16.16 level lies between -32768.00 and 32768.00, so the
    // longest text is a space, nine characters and the terminator.
    char one[16];
    std::snprintf(one, sizeof one, "%s%.2f", i ? " " : "", double(levels[i]) / 65536.0);
    text += one;
  }
  return text;
}

}  // namespace

bool LevelMeters::Open(PDEVICE_OBJECT fdo, FILE* progress, std::string& error) {
  const NTSTATUS status = plat::ks::OpenFilter(fdo, u"AA_Topology", &topology_);
  if (!NT_SUCCESS(status)) {
    topology_ = nullptr;
    error = "--meters: the topology filter \"AA_Topology\" cannot be opened (" + StatusName(status) + ")";
    return false;
  }
  progress_ = progress;
  // The equaliser meters run only while switched on, as the meter window
  // switches them; a device whose engine has none leaves them out.
  eqOn_ = SwitchEq(true);
  // Levels below 0 dB would never beat a peak that started at zero, so both sets start at the
  // floor.
  eqPeak_.fill(kEqFloor), eqSecond_.fill(kEqFloor);
  return true;
}

bool LevelMeters::SwitchEq(bool on) {
  ULONG value = on ? 1 : 0;
  KSPROPERTY request{kMeterControlPanelSet, kEqMeters, KSPROPERTY_TYPE_SET};
  ULONG returned = 0;
  // The set's record is the get's size; its first word is the switch.
  uint8_t record[4 * kEqBands] = {};
  std::memcpy(record, &value, sizeof value);
  return NT_SUCCESS(plat::ks::Property(topology_, &request, sizeof request, record, sizeof record, &returned));
}

void LevelMeters::ReadEq() {
  uint8_t value[4 * kEqBands] = {};
  KSPROPERTY request{kMeterControlPanelSet, kEqMeters, KSPROPERTY_TYPE_GET};
  ULONG returned = 0;
  if (!NT_SUCCESS(plat::ks::Property(topology_, &request, sizeof request, value, sizeof value, &returned)) ||
      returned < sizeof value)
    return;
  ++eqReadings_;
  for (size_t b = 0; b < kEqBands; ++b) {
    int32_t level;
    std::memcpy(&level, value + 4 * b, 4);
    eqPeak_[b] = std::max(eqPeak_[b], level), eqSecond_[b] = std::max(eqSecond_[b], level);
  }
}

// The answer is 24 bytes: the channel count in the first four, eight 16-bit output levels at 4 to
// 19, and two 16-bit input levels at 20 to 23.
void LevelMeters::Read() {
  uint8_t value[24] = {};
  KSPROPERTY request{kMeterControlPanelSet, kLevelMeters, KSPROPERTY_TYPE_GET};
  ULONG returned = 0;
  if (!NT_SUCCESS(plat::ks::Property(topology_, &request, sizeof request, value, sizeof value, &returned)) ||
      returned < sizeof value)
    return;
  ++readings_;
  std::memcpy(&channels_, value, 4);
  // The reports use this count as the number of outPeak_ and outSecond_ entries to read, so it
  // must not exceed their eight.
  channels_ = std::min<uint32_t>(channels_, 8);
  bool full = false;
  for (size_t c = 0; c < 8; ++c) {
    int16_t level;
    std::memcpy(&level, value + 4 + 2 * c, 2);
    // Widening to int first keeps the lowest value valid: -32768 becomes 32768, which still counts
    // as full scale.
    const int a = std::abs(int(level));
    outPeak_[c] = std::max(outPeak_[c], a), outSecond_[c] = std::max(outSecond_[c], a);
    full = full || (c < channels_ && a >= kFullScale);
  }
  for (size_t c = 0; c < 2; ++c) {
    int16_t level;
    std::memcpy(&level, value + 20 + 2 * c, 2);
    const int a = std::abs(int(level));
    inPeak_[c] = std::max(inPeak_[c], a), inSecond_[c] = std::max(inSecond_[c], a);
    full = full || a >= kFullScale;
  }
  if (full) ++clipped_;
}

void LevelMeters::Poll(int64_t now) {
  if (!topology_ || now < next_) return;
  if (start_ < 0) start_ = now, nextLine_ = now + plat::kTicksPerSecond;
  // The next reading is timed from this one, so a late call causes no burst of readings. nextLine_
  // instead advances from its own due time, which keeps the lines on whole seconds from the start.
  next_ = now + kPollTicks;
  Read();
  if (eqOn_) ReadEq();
  if (now < nextLine_) return;
  nextLine_ += plat::kTicksPerSecond;
  if (progress_)
    std::fprintf(progress_, "\rmeters %5.1f s: out %s | in %s%s%s\n", double(now - start_) / plat::kTicksPerSecond,
                 Levels(outSecond_.data(), channels_ ? channels_ : 2).c_str(), Levels(inSecond_.data(), 2).c_str(),
                 eqOn_ ? " | eq dB " : "", eqOn_ ? Decibels(eqSecond_.data(), kEqBands).c_str() : "");
  outSecond_.fill(0), inSecond_.fill(0), eqSecond_.fill(kEqFloor);
}

void LevelMeters::Close() {
  // This must come before the handle closes, since the switch goes through it. The destructor
  // calls Close too, and the cleared fields make a second call do nothing.
  if (topology_ && eqOn_) SwitchEq(false);
  eqOn_ = false;
  if (topology_) plat::ks::CloseHandle(topology_);
  topology_ = nullptr;
}

std::string LevelMeters::Text() const {
  // start_ stays negative until the first Poll on an open filter, which tells a run without meters
  // from one whose meters gave no answer.
  if (start_ < 0) return std::string();
  if (readings_ == 0) return "Meters: the control panel's level meters did not answer.\n";
  std::string text = "Meters (" + std::to_string(readings_) + " readings): output peak per channel " +
                     Levels(outPeak_.data(), channels_ ? channels_ : 2) + ", input peak " + Levels(inPeak_.data(), 2) +
                     "; " + std::to_string(clipped_) + " readings at full scale (clipped).\n";
  if (eqReadings_ > 0)
    text += "Equaliser meters (" + std::to_string(eqReadings_) + " readings), the highest per band in dB: " +
            Decibels(eqPeak_.data(), kEqBands) + ".\n";
  return text;
}

nlohmann::json LevelMeters::Json() const {
  using nlohmann::json;
  if (start_ < 0) return nullptr;
  auto peaks = [](const int* levels, size_t n) {
    json raw = json::array(), dbfs = json::array();
    for (size_t i = 0; i < n; ++i) {
      raw.push_back(levels[i]);
      // A level without a dB value becomes null, so both arrays keep one entry per channel.
      const std::optional<double> db = panel::Dbfs(levels[i]);
      dbfs.push_back(db ? json(*db) : json(nullptr));
    }
    return std::pair{raw, dbfs};
  };
  const auto [out, outDb] = peaks(outPeak_.data(), channels_ ? channels_ : 2);
  const auto [in, inDb] = peaks(inPeak_.data(), 2);
  json j = {{"readings", readings_},     {"output_peak", out},           {"output_peak_dbfs", outDb},
            {"input_peak", in},          {"input_peak_dbfs", inDb},      {"clipped_readings", clipped_}};
  if (eqReadings_ > 0) {
    json bands = json::array();
    for (int32_t level : eqPeak_) bands.push_back(double(level) / 65536.0);
    j["equaliser"] = {{"readings", eqReadings_}, {"band_peak_db", bands}};
  }
  return j;
}

}  // namespace host
