/*
 * Builds one row for each chip profile of families 'A' to 'G', as aligned text or, with the JSON
 * option, as one object a line. Each profile gets a Session of its own: the driver is started, its
 * topology filter is probed with control-panel gets, the capability word is picked out of the
 * debug log, and the session is finished once the row is written. What a row says is thus partly
 * the profile's data (channels, rates, name) and partly the driver's own answers. A session that
 * cannot be built ends the listing, while a problem found at the finish is noted and the next
 * variant still runs.
 */
#include "devices.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

#include "debuglog.h"
#include "ksclient.h"
#include "session.h"
#include "sim/families/chip_device.h"

namespace host {

namespace {

constexpr GUID kControlPanelSet = {0xD0A84405, 0xC689, 0x44A0, {0x87, 0x17, 0x32, 0xC9, 0x4D, 0xB9, 0x78, 0x7F}};

// A control-panel get of `size` bytes; the record, or nothing when the
// driver does not answer it (the feature is not there).
bool Get(HANDLE filter, uint32_t id, std::vector<uint8_t>& value, size_t size) {
  // Callers reuse one buffer for several properties, so it is resized and zeroed here and holds
  // nothing of the record before.
  value.assign(size, 0);
  KSPROPERTY request{kControlPanelSet, id, KSPROPERTY_TYPE_GET};
  ULONG got = 0;
  // A short answer counts as no answer, so after a true return every byte up to `size` may be
  // read.
  return NT_SUCCESS(plat::ks::Property(filter, &request, sizeof request, value.data(), ULONG(size), &got)) &&
         got >= size;
}

// The separator goes in front of a word once `out` holds text: "44100" and "48000" with "/" give
// "44100/48000", and an empty list gives an empty string.
std::string Join(const std::vector<std::string>& words, const char* between) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : between) + w;
  return out;
}

template <typename T>
std::string Numbers(const std::vector<T>& values, const char* between) {
  std::vector<std::string> words;
  for (T v : values) words.push_back(std::to_string(v));
  return Join(words, between);
}

// The capability word the family object answers with, from the driver's
// debug output ("..., capability 46440216").
std::string Capability(plat::Machine& machine) {
  const std::string text = machine.debugLog().Text(), key = ", capability ";
  const size_t at = text.find(key);
  if (at == std::string::npos) return "-";
  char* end = nullptr;
  const unsigned long word = std::strtoul(text.c_str() + at + key.size(), &end, 16);
  // No hexadecimal digit after the key leaves `end` where the parse began; that gives "-", as a
  // missing key does, and not a word of zero.
  if (end == text.c_str() + at + key.size()) return "-";
  char out[16];
  std::snprintf(out, sizeof out, "0x%08lX", word);
  return out;
}

// What the started driver offers on this variant, by the control-panel
// properties it answers.
std::vector<std::string> Features(Session& session, const sim::families::ChipProfile& p) {
  std::vector<std::string> out;
  // Taken from the profile and not asked of the driver, so it is listed even when the topology
  // filter does not open.
  if (p.capture) out.push_back("capture");
  HANDLE filter = nullptr;
  if (!NT_SUCCESS(plat::ks::OpenFilter(session.fdo(), u"AA_Topology", &filter))) return out;
  std::vector<uint8_t> v;
  if (Get(filter, 2, v, 12)) {
    out.push_back("spdif");
    // Byte 1: the S/PDIF modes the device lacks.
    if (!(v[1] & 16)) out.push_back("ac3");
    // A set bit means lacking: with byte 1 at 32, "ac3" is listed and "dts" is not; at 0 both are.
    if (!(v[1] & 32)) out.push_back("dts");
  }
  const std::pair<uint32_t, const char*> effects[] = {{30, "headphone-virtualizer"}, {31, "stereo-virtualizer"},
                                                      {29, "matrix-decoder"},        {38, "upmix"},
                                                      {100, "echo-cancel"},          {36, "speaker-manager"}};
  // Record sizes matched to `effects` by position (29, the third, reads 20 bytes), so the two
  // arrays must change together.
  const size_t sizes[] = {8, 8, 20, 16, 40, 16};
  for (size_t k = 0; k < std::size(effects); ++k) {
    if (effects[k].first == 36) {
      // A forwarded property answers a select first.
      std::vector<uint8_t> select(16, 0);
      // Bit 31 marks the word as a select for the get that follows, not a value to store; the set
      // must therefore come before the get.
      const uint32_t item = 0x80000008u;
      std::memcpy(select.data(), &item, 4);
      KSPROPERTY request{kControlPanelSet, 36, KSPROPERTY_TYPE_SET};
      ULONG got = 0;
      // A refused select drops only this feature; the remaining ones are still probed.
      if (!NT_SUCCESS(plat::ks::Property(filter, &request, sizeof request, select.data(), 16, &got))) continue;
    }
    if (Get(filter, effects[k].first, v, sizes[k])) out.push_back(effects[k].second);
  }
  plat::ks::CloseHandle(filter);
  return out;
}

}  // namespace

DevicesResult RunDevices(const Options& o) {
  DevicesResult r;
  char line[512];
  std::snprintf(line, sizeof line, "%-6s %-13s %-10s %-9s %-7s %-16s %-40s %s\n", "family", "variant", "capability",
                "render", "capture", "rates (Hz)", "features", "name");
  // The heading stays out of JSON output, where each line must parse as an object.
  if (!o.json) r.out += line;
  for (char family = 'A'; family <= 'G'; ++family) {
    for (const sim::families::ChipProfile& p : sim::families::FamilyProfiles(family)) {
      // Each variant on a machine of its own, in memory: nothing is kept.
      Options one = o;
      one.family = std::string(1, family);
      one.variant = p.variant;
      // The caller's device, state directory and settings are dropped from the copy only; `o`
      // stays as it was for the next variant.
      one.device.clear();
      one.stateDir.clear();
      one.settings.clear();
      one.verbose = false;
      std::string error;
      Session session(one, error);
      if (!error.empty()) {
        // Rows already gathered stay in `r.out` beside the error.
        r.exitCode = 1;
        r.error = "family " + one.family + " variant " + p.variant + ": " + error;
        return r;
      }
      const NTSTATUS status = session.StartDriver();
      // A failed start still yields a row, with this text in place of the features, and does not
      // by itself change the exit code.
      const std::vector<std::string> features =
          NT_SUCCESS(status) ? Features(session, p) : std::vector<std::string>{"(the driver does not start)"};
      // A device that both plays and records shows its render rates; capture rates appear only for
      // one that does not render.
      std::vector<uint32_t> rates = p.render ? p.renderRates : p.captureRates;
      // Channels as the streaming alternates offer them.
      std::snprintf(line, sizeof line, "%-6c %-13s %-10s %-9s %-7s %-16s %-40s %s\n", family, p.variant.c_str(),
                    Capability(session.machine()).c_str(),
                    p.render ? Numbers(p.renderChannels, "/").c_str() : "-",
                    p.capture ? std::to_string(p.captureChannels).c_str() : "-", Numbers(rates, "/").c_str(),
                    features.empty() ? "-" : Join(features, ",").c_str(), p.description.c_str());
      if (o.json) {
        // Where the table prints "-" for absent channels, JSON has an empty array for render and 0
        // for capture.
        const nlohmann::json j = {{"family", std::string(1, family)},
                                  {"variant", p.variant},
                                  {"capability", Capability(session.machine())},
                                  {"render_channels", p.render ? nlohmann::json(p.renderChannels) : nlohmann::json::array()},
                                  {"capture_channels", p.capture ? p.captureChannels : 0},
                                  {"rates", rates},
                                  {"features", features},
                                  {"name", p.description}};
        r.out += j.dump() + "\n";
      } else {
        r.out += line;
      }
      for (const std::string& problem : session.Finish()) {
        // Only the first problem of the whole run is kept as the error; later ones leave it alone.
        if (r.exitCode == 0) r.exitCode = 1, r.error = "family " + one.family + " variant " + p.variant + ": " + problem;
      }
    }
  }
  return r;
}

}  // namespace host
