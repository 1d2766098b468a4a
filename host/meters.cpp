#include "meters.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "audiofiles.h"
#include "scheduler.h"
#include "statustext.h"

namespace host {
namespace {

constexpr GUID kMeterControlPanelSet = {0xD0A84405, 0xC689, 0x44A0, {0x87, 0x17, 0x32, 0xC9, 0x4D, 0xB9, 0x78, 0x7F}};
constexpr ULONG kLevelMeters = 17;
constexpr int64_t kPollTicks = 10 * plat::kTicksPerMs;
// A peak at the 16-bit scale's end: the output was clipped there.
constexpr int kFullScale = 32767;

std::string Levels(const int* levels, size_t n) {
  std::string text;
  for (size_t i = 0; i < n; ++i) text += (i ? " " : "") + std::to_string(levels[i]);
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
  return true;
}

void LevelMeters::Read() {
  uint8_t value[24] = {};
  KSPROPERTY request{kMeterControlPanelSet, kLevelMeters, KSPROPERTY_TYPE_GET};
  ULONG returned = 0;
  if (!NT_SUCCESS(plat::ks::Property(topology_, &request, sizeof request, value, sizeof value, &returned)) ||
      returned < sizeof value)
    return;
  ++readings_;
  std::memcpy(&channels_, value, 4);
  channels_ = std::min<uint32_t>(channels_, 8);
  bool full = false;
  for (size_t c = 0; c < 8; ++c) {
    int16_t level;
    std::memcpy(&level, value + 4 + 2 * c, 2);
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
  next_ = now + kPollTicks;
  Read();
  if (now < nextLine_) return;
  nextLine_ += plat::kTicksPerSecond;
  if (progress_)
    std::fprintf(progress_, "\rmeters %5.1f s: out %s | in %s\n", double(now - start_) / plat::kTicksPerSecond,
                 Levels(outSecond_.data(), channels_ ? channels_ : 2).c_str(), Levels(inSecond_.data(), 2).c_str());
  outSecond_.fill(0), inSecond_.fill(0);
}

void LevelMeters::Close() {
  if (topology_) plat::ks::CloseHandle(topology_);
  topology_ = nullptr;
}

std::string LevelMeters::Text() const {
  if (start_ < 0) return std::string();
  if (readings_ == 0) return "Meters: the control panel's level meters did not answer.\n";
  return "Meters (" + std::to_string(readings_) + " readings): output peak per channel " +
         Levels(outPeak_.data(), channels_ ? channels_ : 2) + ", input peak " + Levels(inPeak_.data(), 2) + "; " +
         std::to_string(clipped_) + " readings at full scale (clipped).\n";
}

}  // namespace host
