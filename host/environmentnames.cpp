/*
 * Keeps the names of the reverb environments in one table and looks them up both ways, from number
 * to name and from a spelling to its number. A name's position in the table is its EAX number, so
 * the order must not change. The panel's preset list takes its shared rows from the same table,
 * one code higher because 0 is "off", and the others from a second table with codes of its own.
 */
#include "environmentnames.h"

#include "controlitems.h"

namespace host {
namespace {

// A name as it is listed, and its other spellings: without its hyphens, and
// the car park's own.
struct Spellings {
  const char* name;
  // Places left out are null, and readers of the array skip them.
  const char* also[3];
};

// By EAX number.
constexpr Spellings kEnvironments[kEnvironmentNameCount] = {
    {"generic", {}},
    {"padded-cell", {"paddedcell"}},
    {"room", {}},
    {"bathroom", {}},
    {"living-room", {"livingroom"}},
    {"stone-room", {"stoneroom"}},
    {"auditorium", {}},
    {"concert-hall", {"concerthall"}},
    {"cave", {}},
    {"arena", {}},
    {"hangar", {}},
    {"carpeted-hallway", {"carpetedhallway"}},
    {"hallway", {}},
    {"stone-corridor", {"stonecorridor"}},
    {"alley", {}},
    {"forest", {}},
    {"city", {}},
    {"mountains", {}},
    {"quarry", {}},
    {"plain", {}},
    {"parking-lot", {"parkinglot", "carpark", "car-park"}},
    {"sewer-pipe", {"sewerpipe"}},
    {"underwater", {}},
    {"drugged", {}},
    {"dizzy", {}},
    {"psychotic", {}},
};

// The control panel's presets past the environments it shares with EAX
// (its rows 1 to 23, EAX 0 to 22) are its own.
constexpr unsigned kSharedPresets = 23;
// The codes are written out and go on at 24 after the shared rows, so EAX 23 to 25 (drugged,
// dizzy, psychotic) get no preset.
constexpr struct {
  Spellings spellings;
  int64_t code;
} kPanelOwnPresets[] = {{{"small-room", {"smallroom"}}, 24},
                        {{"medium-room", {"mediumroom"}}, 25},
                        {{"large-room", {"largeroom"}}, 26},
                        {{"medium-hall", {"mediumhall"}}, 27},
                        {{"custom", {}}, 28}};

// An exact comparison in which case counts: "Cave" does not match "cave".
bool Spells(const Spellings& s, std::string_view text) {
  if (text == s.name) return true;
  for (const char* also : s.also)
    if (also != nullptr && text == also) return true;
  return false;
}

void AddPreset(std::vector<panel::Choice>& shown, std::vector<panel::Choice>& aliases, const Spellings& s,
               int64_t code) {
  shown.push_back({s.name, code});
  for (const char* also : s.also)
    if (also != nullptr) aliases.push_back({also, code, true});
}

}  // namespace

// Null from 26 up, so check before making a string of it.
const char* EnvironmentName(unsigned environment) {
  return environment < kEnvironmentNameCount ? kEnvironments[environment].name : nullptr;
}

std::optional<unsigned> FindEnvironment(std::string_view text) {
  for (unsigned i = 0; i < kEnvironmentNameCount; ++i)
    if (Spells(kEnvironments[i], text)) return i;
  return std::nullopt;
}

std::string EnvironmentNameList() {
  std::string names;
  for (const Spellings& e : kEnvironments) names += (names.empty() ? "" : ", ") + std::string(e.name);
  return names;
}

std::vector<panel::Choice> ReverbPresetChoices() {
  std::vector<panel::Choice> shown = {{"off", 0}}, aliases;
  // Bathroom, EAX 3, becomes preset 4.
  for (unsigned i = 0; i < kSharedPresets; ++i) AddPreset(shown, aliases, kEnvironments[i], int64_t(i) + 1);
  for (const auto& p : kPanelOwnPresets) AddPreset(shown, aliases, p.spellings, p.code);
  // Aliases go last, so a search by code from the front meets the listed name first.
  shown.insert(shown.end(), aliases.begin(), aliases.end());
  return shown;
}

}  // namespace host
