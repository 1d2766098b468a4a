// The EAX environments by name, one vocabulary for the scene files and the
// control panel's reverb presets: each is listed with hyphens between its
// words ("living-room") and taken without them too ("livingroom"), and the
// car park by that name as well ("carpark", "parking-lot").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host {

namespace panel {
struct Choice;
}

inline constexpr unsigned kEnvironmentNameCount = 26;

// The listed name of EAX environment `environment` (0 to 25).
const char* EnvironmentName(unsigned environment);
// The EAX environment that `text` names in any of its spellings.
std::optional<unsigned> FindEnvironment(std::string_view text);
// The listed names in order, ", " between them.
std::string EnvironmentNameList();

// The control panel's reverb presets: "off", the environments it shares
// with EAX (its rows 1 to 23), its own rooms and halls, and "custom"; the
// other spellings as aliases (taken, never shown).
std::vector<panel::Choice> ReverbPresetChoices();

}  // namespace host
