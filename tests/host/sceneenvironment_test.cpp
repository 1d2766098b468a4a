// A scene's `environment`: a preset by name or an object of I3DL2 listener
// values, turned into the property requests a game makes; bad values are
// refused with the key named and nothing set.
#include <gtest/gtest.h>

#include <optional>
#include <tuple>

#include <cstring>
#include <string>
#include <vector>

#include "controlitems.h"
#include "environmentnames.h"
#include "environmentsets.h"
#include "sceneenvironment.h"

namespace {

struct Request {
  GUID set;
  ULONG id;
  std::vector<unsigned char> value;
};

struct Recorder {
  std::vector<Request> requests;
  std::string answer;
  EnvironmentPropertySetter Setter() {
    return [this](const GUID& set, ULONG id, const void* value, ULONG bytes) {
      const auto* p = static_cast<const unsigned char*>(value);
      requests.push_back({set, id, std::vector<unsigned char>(p, p + bytes)});
      return answer;
    };
  }
};

TEST(SceneEnvironment, PresetsByTheirNames) {
  struct Case {
    const char* name;
    ULONG environment;
  };
  // Each in the spelling listed and in the run-together one (the control
  // panel's reverb presets take both too); the car park by either name.
  const Case cases[] = {{"generic", 0},          {"padded-cell", 1},     {"paddedcell", 1},       {"room", 2},
                        {"bathroom", 3},         {"living-room", 4},     {"livingroom", 4},       {"concert-hall", 7},
                        {"concerthall", 7},      {"carpeted-hallway", 11}, {"carpetedhallway", 11}, {"parking-lot", 20},
                        {"parkinglot", 20},      {"carpark", 20},        {"car-park", 20},        {"psychotic", 25}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    EXPECT_EQ(ApplySceneEnvironment(nlohmann::json(c.name), r.Setter()), "");
    ASSERT_EQ(r.requests.size(), 1u);
    EXPECT_TRUE(IsEqualGUIDAligned(r.requests[0].set, DSPROPSETID_EAX20_ListenerProperties));
    EXPECT_EQ(r.requests[0].id, static_cast<ULONG>(DSPROPERTY_EAXLISTENER_ENVIRONMENT));  // not deferred
    ULONG v = 99;
    ASSERT_EQ(r.requests[0].value.size(), 4u);
    std::memcpy(&v, r.requests[0].value.data(), 4);
    EXPECT_EQ(v, c.environment);
  }
}

// Every name the driver's own table gives an environment (run together)
// finds it; the control panel's presets 1 to 23 are EAX 0 to 22 by the same
// names, each listed once.
TEST(SceneEnvironment, BothVocabulariesNameTheSameEnvironments) {
  for (unsigned i = 0; i < kEnvironmentCount; ++i) {
    SCOPED_TRACE(g_EnvironmentNames[i]);
    EXPECT_EQ(host::FindEnvironment(g_EnvironmentNames[i]), std::optional<unsigned>(i));
    EXPECT_EQ(host::FindEnvironment(host::EnvironmentName(i)), std::optional<unsigned>(i));
  }
  EXPECT_EQ(host::FindEnvironment("Living-Room"), std::nullopt);
  const std::vector<host::panel::Choice> presets = host::ReverbPresetChoices();
  for (const host::panel::Choice& c : presets) {
    SCOPED_TRACE(c.name);
    if (c.code < 1 || c.code > 23) continue;
    EXPECT_EQ(host::FindEnvironment(c.name), std::optional<unsigned>(unsigned(c.code - 1)));
    if (!c.alias) EXPECT_STREQ(c.name, host::EnvironmentName(unsigned(c.code - 1)));
  }
  size_t shown = 0;
  for (const host::panel::Choice& c : presets) shown += c.alias ? 0 : 1;
  EXPECT_EQ(shown, 29u) << "off, 23 environments, 4 rooms and halls of the panel's own, custom";
}

// The values given, in the scene's snake_case or the record's camelCase;
// what is left out is the generic environment's (room -1000, reverb 200,
// density 100), so a partial object is still a reverb.
TEST(SceneEnvironment, I3dl2ValuesOverTheGenericEnvironment) {
  for (const char* text : {R"({"room": -1000, "decay_time": 2.5, "hf_reference": 4000, "diffusion": 50})",
                           R"({"room": -1000, "decayTime": 2.5, "HFReference": 4000, "diffusion": 50})"}) {
    SCOPED_TRACE(text);
    Recorder r;
    EXPECT_EQ(ApplySceneEnvironment(nlohmann::json::parse(text), r.Setter()), "");
    ASSERT_EQ(r.requests.size(), 1u);
    EXPECT_TRUE(IsEqualGUIDAligned(r.requests[0].set, DSPROPSETID_I3DL2_ListenerProperties));
    EXPECT_EQ(r.requests[0].id, static_cast<ULONG>(I3DL2_LISTENER_ALL));
    ASSERT_EQ(r.requests[0].value.size(), sizeof(I3DL2_LISTENERPROPERTIES));
    I3DL2_LISTENERPROPERTIES got;
    std::memcpy(&got, r.requests[0].value.data(), sizeof(got));
    EXPECT_EQ(got.lRoom, -1000);
    EXPECT_FLOAT_EQ(got.flDecayTime, 2.5f);
    EXPECT_FLOAT_EQ(got.flHFReference, 4000.0f);
    EXPECT_FLOAT_EQ(got.flDiffusion, 50.0f);
    EXPECT_EQ(got.lRoomHF, -100);
    EXPECT_EQ(got.lReverb, 200);
    EXPECT_FLOAT_EQ(got.flDensity, 100.0f);
    EXPECT_FLOAT_EQ(got.flDecayHFRatio, 0.83f);
  }
}

TEST(SceneEnvironment, RefusalsNameTheKey) {
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"("cathedral")", "environment: unknown preset \"cathedral\""},
      {R"("Generic")", "environment: unknown preset \"Generic\""},
      {R"({"rooom": -100})", "environment.rooom: not an I3DL2 listener value (one of room, room_hf, "},
      {R"({"room": -100.5})", "environment.room: needs a whole number of millibels from -10000 to 0, not -100.5"},
      {R"({"room": 1e12})", "environment.room: needs a whole number of millibels from -10000 to 0, not 1000000000000.0"},
      {R"({"room": 100})", "environment.room: needs a whole number of millibels from -10000 to 0, not 100"},
      {R"({"reverb": 99999999999})", "environment.reverb: needs a whole number of millibels from -10000 to 2000, not 99999999999"},
      {R"({"decayTime": "long"})", "environment.decayTime: needs a number from 0.1 to 20, not \"long\""},
      {R"({"decay_time": 1000})", "environment.decay_time: needs a number from 0.1 to 20, not 1000"},
      {R"({"decay_time": 1e308})", "environment.decay_time: needs a number from 0.1 to 20, not 1e+308"},
      {R"({"decay_time": 0.05})", "environment.decay_time: needs a number from 0.1 to 20"},
      {R"({"reflections_delay": 0.5})", "environment.reflections_delay: needs a number from 0 to 0.3"},
      {R"({"hf_reference": 10})", "environment.hf_reference: needs a number from 20 to 20000"},
      // A whole record's values are checked for their kind and their word
      // only: their ranges are the driver's to judge.
      {R"({"whole_record": 1, "room": -100})", "environment.whole_record: needs true or false"},
      {R"({"whole_record": true, "room": -0.5})",
       "environment.room: needs a whole number of millibels of 32 bits (a signed word), not -0.5"},
      {R"({"whole_record": true, "room": 2147483648})",
       "environment.room: needs a whole number of millibels of 32 bits (a signed word), not 2147483648"},
      {R"({"whole_record": true, "decay_time": 1e39})",
       "environment.decay_time: needs a number that a 32-bit float holds, not 1e+39"},
      {R"(7)", "environment: a preset name or an object of I3DL2 listener values is needed"},
      {R"([1, 2])", "environment: a preset name or an object of I3DL2 listener values is needed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Recorder r;
    const std::string error = ApplySceneEnvironment(nlohmann::json::parse(c.json), r.Setter());
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    EXPECT_TRUE(r.requests.empty());
  }
  // A level written with a fraction of zeros is a whole number; a whole
  // record passes a value outside its range on as it is.
  for (const auto& [text, room, roomHf] : {std::tuple{R"({"room": -10000.0, "room_hf": -1e2})", -10000, -100},
                                            std::tuple{R"({"whole_record": true, "room": 500, "room_hf": 7e3})", 500, 7000},
                                            std::tuple{R"({"whole_record": false, "room": -20})", -20, -100}}) {
    SCOPED_TRACE(text);
    Recorder r;
    EXPECT_EQ(ApplySceneEnvironment(nlohmann::json::parse(text), r.Setter()), "");
    ASSERT_EQ(r.requests.size(), 1u);
    I3DL2_LISTENERPROPERTIES got;
    ASSERT_EQ(r.requests[0].value.size(), sizeof(got));
    std::memcpy(&got, r.requests[0].value.data(), sizeof(got));
    EXPECT_EQ(got.lRoom, room);
    EXPECT_EQ(got.lRoomHF, roomHf);
  }
  // The setter's own refusal comes back as it is.
  Recorder r;
  r.answer = "the engine has no environment";
  EXPECT_EQ(ApplySceneEnvironment(nlohmann::json("room"), r.Setter()), "the engine has no environment");
}

}  // namespace
