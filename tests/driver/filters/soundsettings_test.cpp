// The control panel's items for the engine's sound settings: each stored,
// written and applied, refused values, reverb presets, the equaliser, the
// speakers' positions, bass management and the meters.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "controlpanel_rig.h"

namespace {

using namespace controlpaneltest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// --- The engine's sound settings -------------------------------------------------------------

std::vector<UCHAR> Floats(std::initializer_list<float> values, size_t at, size_t bytes) {
  std::vector<UCHAR> out(bytes);
  for (float v : values) {
    std::memcpy(out.data() + at, &v, 4);
    at += 4;
  }
  return out;
}
// `words` at the start of a `bytes` record with `floats` behind them.
std::vector<UCHAR> Record(std::initializer_list<ULONG> words, std::initializer_list<float> floats, size_t bytes) {
  std::vector<UCHAR> out = Floats(floats, words.size() * 4, bytes);
  size_t at = 0;
  for (ULONG w : words) {
    std::memcpy(out.data() + at, &w, 4);
    at += 4;
  }
  return out;
}
std::vector<UCHAR> WithByte(std::vector<UCHAR> v, size_t at, UCHAR b) {
  v[at] = b;
  return v;
}
std::vector<std::string> Names(const std::vector<std::string>& writes) {
  std::vector<std::string> out;
  for (const std::string& w : writes) out.push_back(w.substr(0, w.find('=')));
  return out;
}
std::vector<UCHAR> Bytes(const CEngineParams& params) {
  const UCHAR* at = reinterpret_cast<const UCHAR*>(&params);
  return std::vector<UCHAR>(at, at + sizeof(params));
}
constexpr ULONG Db(int db) { return static_cast<ULONG>(db * 65536); }

// A start with every sound setting's engine interface present.
struct SoundPanel : Panel {
  SoundPanel() {
    Family().pair.ExtendedFunctionBits = 0x0E;  // matrix decoder, stereo and headphone virtualisers
    rig.StoreDword(u"KaraokeSupport", 1);
  }
  // A get as the panel sends it: a select of the request, then the get;
  // id 16 takes its item in the get itself.
  Answer Read(ULONG id, std::vector<UCHAR> request) {
    const int selectWord = id == 102 ? 1 : 0;
    if (id == 9 || id == 10 || id == 102) {
      std::vector<UCHAR> select = request;
      const ULONG word = DwordAt(select, selectWord * 4) | 0x80000000u;
      std::memcpy(select.data() + selectWord * 4, &word, 4);
      EXPECT_EQ(Call(id, kSet, select).status, STATUS_SUCCESS);
      return Get(id, request.size());
    }
    return Call(id, kGet, request);
  }
  CEngineParams& Params() { return *Engine()->GetParams(); }
};

// Every settable id: the set is answered, written under its names, got
// back, and got back again after a restart.
TEST(SoundSettingsTest, EachSettingIsStoredWrittenAndSurvivesARestart) {
  struct Case {
    const char* name;
    ULONG id;
    std::vector<UCHAR> set;
    std::vector<UCHAR> request;  // the get's request (the selection)
    std::vector<UCHAR> answer;   // what the get answers
    std::vector<std::string> writes;
  };
  const std::vector<Case> kCases = {
      {"reverb preset", 5, Dwords({5, 2}), Dwords({0, 0}), Dwords({5, 2}), {"GlobalReverb", "RoomSize"}},
      {"reverb level", 101, Dwords({ULONG(-500), 300}), Dwords({0, 0}), Dwords({ULONG(-500), 300}), {"ReverbLevel"}},
      {"equaliser switch", 9, WithByte(Dwords({10, 0}), 4, 1), Dwords({10, 0}), WithByte(Dwords({10, 0}), 4, 1),
       {"EqEnable"}},
      {"band of all channels", 9, Dwords({4, Db(3)}), Dwords({4, 0}), Dwords({4, Db(3)}), {"EqGain"}},
      {"band of one channel", 102, Dwords({3, 2, Db(-2)}), Dwords({3, 2, 0}), Dwords({3, 2, Db(-2)}), {"EqGain"}},
      {"speaker position", 10, Record({2, 0}, {0.5f, 0.25f, -1.0f}, 20), Dwords({2, 0}, 20),
       Record({2, 0}, {0.5f, 0.25f, -1.0f}, 20), {"VSpeakerPos"}},
      {"speaker switch", 10, WithByte(Dwords({6, 1}, 20), 8, 1), Dwords({6, 1}, 20), WithByte(Dwords({6, 1}, 20), 8, 1),
       {"VSpeakerPos"}},
      {"3D switch", 10, WithByte(Dwords({8, 3}, 20), 8, 1), Dwords({8, 3}, 20), WithByte(Dwords({8, 3}, 20), 8, 1),
       {"EnablePexa3D"}},
      {"reference distance", 10, Record({8, 4}, {0.75f}, 20), Dwords({8, 4}, 20), Record({8, 4}, {0.75f}, 20),
       {"PexaDist0dB"}},
      {"head", 10, Record({9, 0}, {0.1f, 0.0f, -0.2f}, 20), Dwords({9, 0}, 20), Record({9, 0}, {0.1f, 0.0f, -0.2f}, 20),
       {"HeadPos"}},
      {"karaoke switch", 16, WithByte(Dwords({0, 0}), 4, 1), Dwords({0, 0}), WithByte(Dwords({0, 0}), 4, 1),
       {"EnableKaraoke"}},
      {"key-shift level", 16, Dwords({2, ULONG(-3)}), Dwords({2, 0}), Dwords({2, ULONG(-3)}), {"KeyShiftLevel"}},
      {"vocal-cancel level", 16, Dwords({4, 80}), Dwords({4, 0}), Dwords({4, 80}), {"VocalCancelLevel"}},
      // Mode 3 leaves the last three words free: the engine marks them, and the mark is kept.
      {"matrix decoder", 29, Dwords({1, 3, 4, 2, 1}), Dwords({}, 20),
       Dwords({1, 3, 0x80000004u, 0x80000002u, 0x80000001u}), {"Pl2xParam"}},
      {"headphone virtualiser", 30, WithByte(Dwords({0, 3}), 0, 1), Dwords({0, 0}), WithByte(Dwords({0, 3}), 0, 1),
       {"DHEnable", "DHRoom"}},
      {"stereo virtualiser", 31, WithByte(Dwords({0, 2}), 0, 1), Dwords({0, 0}), WithByte(Dwords({0, 2}), 0, 1),
       {"DVSEnable", "DVSMode"}},
      {"bass management", 32, Dwords({1, 0, 80, 0, 5}), Dwords({}, 20), Dwords({1, 1, 80, 0, 5}),
       {"BassCornerFrequency", "BassBasedBLevel", "BassManagement"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SoundPanel p;
    ASSERT_EQ(p.Start(), STATUS_SUCCESS);
    EXPECT_EQ(p.Call(c.id, kSet, c.set).status, STATUS_SUCCESS);
    EXPECT_THAT(Names(p.Writes()), ::testing::UnorderedElementsAreArray(c.writes));
    Answer got = p.Read(c.id, c.request);
    EXPECT_EQ(got.status, STATUS_SUCCESS);
    EXPECT_EQ(got.size, c.answer.size());
    EXPECT_EQ(got.value, c.answer);
    ASSERT_EQ(p.Restart(), STATUS_SUCCESS);
    got = p.Read(c.id, c.request);
    EXPECT_EQ(got.status, STATUS_SUCCESS);
    EXPECT_EQ(got.value, c.answer) << "after a restart";
    EXPECT_THAT(p.Writes(), IsEmpty()) << "the start writes nothing back";
    EXPECT_THAT(p.Finish(), IsEmpty());
  }
}

// Short values, values out of range and items that do not exist are
// refused; nothing is written and the stored value stays.
TEST(SoundSettingsTest, RefusedValuesChangeNothing) {
  struct Case {
    const char* name;
    ULONG id;
    std::vector<UCHAR> set;
    std::optional<ULONG> size;   // a shorter ValueSize than the value
    std::vector<UCHAR> request;  // the get that must answer as before
    NTSTATUS status;
    ULONG listenerMode = 1;
  };
  const std::vector<Case> kCases = {
      {"preset beyond custom", 5, Dwords({29, 1}), {}, Dwords({0, 0}), STATUS_INVALID_PARAMETER},
      {"negative preset", 5, Dwords({ULONG(-1), 1}), {}, Dwords({0, 0}), STATUS_INVALID_PARAMETER},
      {"room size 3", 5, Dwords({5, 3}), {}, Dwords({0, 0}), STATUS_INVALID_PARAMETER},
      {"custom with room size 3", 5, Dwords({28, 3}), {}, Dwords({0, 0}), STATUS_INVALID_PARAMETER},
      {"short preset", 5, Dwords({5, 2}), 7, Dwords({0, 0}), STATUS_INVALID_PARAMETER},
      {"short reverb level", 101, Dwords({1, 1}), 4, Dwords({0, 0}), STATUS_INVALID_PARAMETER},
      {"band 11", 9, Dwords({11, Db(3)}), {}, Dwords({0, 0}), STATUS_INVALID_PARAMETER},
      {"short band", 9, Dwords({0, Db(3)}), 7, Dwords({0, 0}), STATUS_INVALID_PARAMETER},
      {"channel 8", 102, Dwords({8, 0, Db(3)}), {}, Dwords({0, 0, 0}), STATUS_INVALID_PARAMETER},
      {"channel band 11", 102, Dwords({0, 11, Db(3)}), {}, Dwords({0, 0, 0}), STATUS_INVALID_PARAMETER},
      {"short channel band", 102, Dwords({0, 0, Db(3)}), 11, Dwords({0, 0, 0}), STATUS_INVALID_PARAMETER},
      {"speaker 10", 10, Record({10, 0}, {1, 1, 1}, 20), {}, Dwords({0, 0}, 20), STATUS_INVALID_PARAMETER},
      {"sub-item 7", 10, Record({0, 7}, {1, 1, 1}, 20), {}, Dwords({0, 0}, 20), STATUS_INVALID_PARAMETER},
      {"speaker level is not set", 10, Record({0, 2}, {1}, 20), {}, Dwords({0, 0}, 20), STATUS_INVALID_PARAMETER},
      {"position in the common mode", 10, Record({0, 0}, {1, 1, 1}, 20), {}, Dwords({0, 0}, 20),
       STATUS_INVALID_PARAMETER, 0},
      {"short position", 10, Record({0, 0}, {1, 1, 1}, 20), 19, Dwords({0, 0}, 20), STATUS_INVALID_PARAMETER},
      {"karaoke item 5", 16, Dwords({5, 1}), {}, Dwords({0, 0}), STATUS_INVALID_PARAMETER},
      {"short karaoke", 16, Dwords({2, 5}), 7, Dwords({2, 0}), STATUS_INVALID_PARAMETER},
      {"short matrix decoder", 29, Dwords({1, 3, 4, 2, 1}), 19, Dwords({}, 20), STATUS_INVALID_PARAMETER},
      {"short virtualiser", 30, Dwords({1, 3}), 7, Dwords({0, 0}), STATUS_INVALID_PARAMETER},
      {"short bass management", 32, Dwords({1, 0, 80, 0, 5}), 19, Dwords({}, 20), STATUS_INVALID_PARAMETER},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SoundPanel p;
    p.rig.StoreDword(u"ListenerMode", c.listenerMode);
    ASSERT_EQ(p.Start(), STATUS_SUCCESS);
    const Answer before = p.Read(c.id, c.request);
    ASSERT_EQ(before.status, STATUS_SUCCESS);
    p.Writes();
    const std::vector<UCHAR> engine = Bytes(p.Params());
    EXPECT_EQ(p.Call(c.id, kSet, c.set, c.size).status, c.status);
    EXPECT_THAT(p.Writes(), IsEmpty());
    EXPECT_EQ(p.Read(c.id, c.request).value, before.value);
    EXPECT_EQ(Bytes(p.Params()), engine) << "the engine was not told";
    EXPECT_THAT(p.Finish(), IsEmpty());
  }
}

TEST(SoundSettingsTest, ReverbPresetsReachTheEngineAndCustomStaysCustom) {
  SoundPanel p;
  ASSERT_EQ(p.Start(), STATUS_SUCCESS);
  const I3DL2_LISTENERPROPERTIES defaults = *p.Engine()->GetReverbRecord();
  // Stored 28 (the start's), sent 28 with another room: only the room changes.
  EXPECT_EQ(p.Call(5, kSet, Dwords({28, 2})).status, STATUS_SUCCESS);
  EXPECT_THAT(p.Writes(), ElementsAre("GlobalReverb=28.0.0.0.2.0.0.0.", "RoomSize=2"));
  EXPECT_EQ(std::memcmp(p.Engine()->GetReverbRecord(), &defaults, sizeof(defaults)), 0);
  // A preset takes its row of the room's bank.
  EXPECT_EQ(p.Call(5, kSet, Dwords({11, 2})).status, STATUS_SUCCESS);
  const I3DL2_LISTENERPROPERTIES& large11 = *p.Engine()->GetReverbRecord();
  EXPECT_EQ(large11.flDecayTime, 20.0f);
  EXPECT_EQ(large11.lReflections, -696);
  EXPECT_EQ(large11.flReflectionsDelay, 0.258f);
  // Back to custom: the engine's defaults again.
  EXPECT_EQ(p.Call(5, kSet, Dwords({28, 2})).status, STATUS_SUCCESS);
  EXPECT_EQ(std::memcmp(p.Engine()->GetReverbRecord(), &defaults, sizeof(defaults)), 0);
  // The same pair again does nothing.
  p.Writes();
  EXPECT_EQ(p.Call(5, kSet, Dwords({28, 2})).status, STATUS_SUCCESS);
  EXPECT_THAT(p.Writes(), IsEmpty());
  EXPECT_THAT(p.Finish(), IsEmpty());
}

// The table's rows of the documented environments, and every row inside
// the I3DL2 listener ranges.
TEST(SoundSettingsTest, ThePresetTableKeepsItsKnownRowsAndTheI3dl2Ranges) {
  struct Known {
    int bank, row;
    I3DL2_LISTENERPROPERTIES r;
  };
  const Known kKnown[] = {
      {0, 0, {{-10000, -10000, 0, 0.1f, 0.5f, -10000, 0.02f, -10000, 0.001f}, 100, 100, 5000}},
      {1, 0, {{-10000, -10000, 0, 0.1f, 0.5f, -10000, 0.02f, -10000, 0.001f}, 100, 100, 5000}},
      {2, 0, {{-10000, -10000, 0, 0.1f, 0.5f, -10000, 0.02f, -10000, 0.001f}, 100, 100, 5000}},
      {1, 1, {{-1000, -100, 0, 1.49f, 0.83f, -1479, 0.02f, 200, 0.03f}, 100, 100, 5000}},
      {2, 1, {{-1000, -100, 0, 3.246f, 0.83f, -2155, 0.044f, -476, 0.065f}, 100, 100, 5000}},
      {0, 1, {{-1000, -100, 0, 0.755f, 0.83f, -889, 0.01f, 790, 0.015f}, 100, 100, 5000}},
      {1, 4, {{-1000, -200, 0, 1.49f, 0.6f, 400, 0.007f, 700, 0.011f}, 100, 60, 5000}},
      {1, 11, {{-1000, -1200, 0, 12.15f, 0.23f, -100, 0.13f, 250, 0.05f}, 10, 100, 5000}},
      {2, 11, {{-1000, -1200, 0, 20, 0.23f, -696, 0.258f, -346, 0.099f}, 10, 100, 5000}},
  };
  for (const Known& k : kKnown) {
    EXPECT_EQ(std::memcmp(&g_ReverbPresetTable.Rows[k.bank][k.row], &k.r, sizeof(k.r)), 0) << k.bank << "," << k.row;
  }
  for (int bank = 0; bank < 3; ++bank) {
    for (int row = 0; row < 28; ++row) {
      SCOPED_TRACE(std::to_string(bank) + "," + std::to_string(row));
      const I3DL2_LISTENERPROPERTIES& r = g_ReverbPresetTable.Rows[bank][row];
      EXPECT_TRUE(r.lRoom >= -10000 && r.lRoom <= 0);
      EXPECT_TRUE(r.lRoomHF >= -10000 && r.lRoomHF <= 0);
      EXPECT_TRUE(r.flRoomRolloffFactor >= 0 && r.flRoomRolloffFactor <= 10);
      EXPECT_TRUE(r.flDecayTime >= 0.1f && r.flDecayTime <= 20);
      EXPECT_TRUE(r.flDecayHFRatio >= 0.1f && r.flDecayHFRatio <= 2);
      EXPECT_TRUE(r.lReflections >= -10000 && r.lReflections <= 1000);
      EXPECT_TRUE(r.flReflectionsDelay >= 0 && r.flReflectionsDelay <= 0.3f);
      EXPECT_TRUE(r.lReverb >= -10000 && r.lReverb <= 2000);
      EXPECT_TRUE(r.flReverbDelay >= 0 && r.flReverbDelay <= 0.1f);
      EXPECT_TRUE(r.flDiffusion >= 0 && r.flDiffusion <= 100);
      EXPECT_TRUE(r.flDensity >= 0 && r.flDensity <= 100);
      EXPECT_TRUE(r.flHFReference >= 20 && r.flHFReference <= 20000);
      // Decay grows with the room.
      if (row > 0 && bank > 0) EXPECT_GE(r.flDecayTime, g_ReverbPresetTable.Rows[bank - 1][row].flDecayTime);
    }
  }
}

TEST(SoundSettingsTest, EqualiserBandsMapPanelChannelsToEngineChannels) {
  SoundPanel p;
  ASSERT_EQ(p.Start(), STATUS_SUCCESS);
  // A band of all channels lands in every row; one channel's get answers it.
  ASSERT_EQ(p.Call(9, kSet, Dwords({4, Db(3)})).status, STATUS_SUCCESS);
  EXPECT_EQ(DwordAt(p.Read(102, Dwords({6, 4, 0})).value, 8), Db(3));
  for (int ch = 0; ch < 8; ++ch) EXPECT_EQ(p.Params().eqBandGain[ch][4], LONG(Db(3))) << ch;
  // Panel channel 3 (LFE) is the engine's channel 5; its row 3 of "EqGain" changes alone.
  ASSERT_EQ(p.Call(102, kSet, Dwords({3, 7, Db(-6)})).status, STATUS_SUCCESS);
  EXPECT_EQ(p.Params().eqBandGain[5][7], LONG(Db(-6)));
  EXPECT_EQ(p.Params().eqBandGain[3][7], 0);
  std::vector<std::string> writes = p.Writes();
  ASSERT_EQ(writes.size(), 1u);
  LONG gains[8][10] = {};
  const auto stored = p.rig.dm().machine().registry().GetValue(p.rig.dm().node().driverKey + u"\\Settings", u"EqGain");
  ASSERT_TRUE(stored && stored->data.size() == sizeof(gains));
  std::memcpy(gains, stored->data.data(), sizeof(gains));
  for (int ch = 0; ch < 8; ++ch) EXPECT_EQ(gains[ch][7], ch == 3 ? LONG(Db(-6)) : 0) << ch;
  // The start gives the saved gains to the mapped engine channels.
  ASSERT_EQ(p.Restart(), STATUS_SUCCESS);
  EXPECT_EQ(p.Params().eqBandGain[5][7], LONG(Db(-6)));
  EXPECT_EQ(p.Params().eqBandGain[2][4], LONG(Db(3)));
  EXPECT_THAT(p.Finish(), IsEmpty());
}

TEST(SoundSettingsTest, SpeakersReachTheEngineRelativeToTheHead) {
  SoundPanel p;
  ASSERT_EQ(p.Start(), STATUS_SUCCESS);
  auto distances = [&] {
    std::vector<float> d(p.Params().speakerDistance, p.Params().speakerDistance + 8);
    std::sort(d.begin(), d.end());
    return d;
  };
  // The defaults, placed around a head at the origin.
  auto expected = [](float hx, float hy, float hz) {
    const float pos[8][3] = {{-0.303f, 0.05f, 0.303f},  {0.303f, 0.05f, 0.303f}, {0, 0.05f, 3.0f / 7.0f},
                             {3.0f / 7.0f, 0.05f, 0},    {-0.303f, 0.05f, -0.303f}, {0.303f, 0.05f, -0.303f},
                             {-0.111f, 0.05f, -0.414f}, {0.111f, 0.05f, -0.414f}};
    std::vector<float> d;
    for (const auto& s : pos) {
      const float x = s[0] - hx, y = s[1] - hy, z = s[2] - hz;
      d.push_back(std::sqrt(x * x + y * y + z * z));
    }
    std::sort(d.begin(), d.end());
    return d;
  };
  EXPECT_THAT(distances(), ::testing::Pointwise(::testing::FloatNear(1e-6f), expected(0, 0, 0)));
  // A head move re-sends all eight.
  ASSERT_EQ(p.Call(10, kSet, Record({9, 0}, {0.1f, 0.05f, 0.2f}, 20)).status, STATUS_SUCCESS);
  EXPECT_THAT(distances(), ::testing::Pointwise(::testing::FloatNear(1e-6f), expected(0.1f, 0.05f, 0.2f)));
  EXPECT_EQ(p.Params().referenceDistance, 3.0f / 7.0f);
  // The common listener mode takes no positions.
  ASSERT_EQ(p.Call(4, kSet, SpeakerRecord(0, 4)).status, STATUS_SUCCESS);
  EXPECT_EQ(p.Call(10, kSet, Record({9, 0}, {0, 0, 0}, 20)).status, STATUS_INVALID_PARAMETER);
  EXPECT_THAT(distances(), ::testing::Pointwise(::testing::FloatNear(1e-6f), expected(0.1f, 0.05f, 0.2f)));
  EXPECT_THAT(p.Finish(), IsEmpty());
}

// A damaged state file is read as the panel would have written it: stored
// positions beyond the panel's range, or not numbers, and a reference
// distance below it are not used (the defaults stand), so the engine never
// gets a speaker whose distance and gain leave their types' range.
TEST(SoundSettingsTest, StoredPositionsOutsideThePanelsRangeAreNotUsed) {
  struct Case {
    const char* what;
    float speaker, head, distance;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {"3e38 everywhere, distance 0", 3e38f, 3e38f, 0.0f},
      {"-3e38 speakers, a NaN head", -3e38f, nan, nan},
      {"infinite speakers, a head just past the range", inf, 1.5e6f, -1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SoundPanel p;
    std::vector<UCHAR> speakers(128, 0);
    for (size_t s = 0; s < 8; ++s) {
      const float xyz[3] = {c.speaker, 0.05f, c.speaker};
      std::memcpy(speakers.data() + 16 * s, xyz, sizeof xyz);
      speakers[16 * s + 12] = 1;
    }
    p.rig.Store(u"VSpeakerPos", speakers);
    p.rig.Store(u"HeadPos", Floats({c.head, c.head, c.head, 0}, 0, 16));
    p.rig.Store(u"PexaDist0dB", Floats({c.distance}, 0, 4));
    p.rig.StoreDword(u"EnablePexa3D", 1);
    ASSERT_EQ(p.Start(), STATUS_SUCCESS);
    std::vector<float> d(p.Params().speakerDistance, p.Params().speakerDistance + 8);
    std::sort(d.begin(), d.end());
    // The defaults around a head at the origin: front pair 0.4314, centre and side at 3/7 (+ 0.05 up), ...
    for (float distance : d) {
      EXPECT_GT(distance, 0.4f);
      EXPECT_LT(distance, 0.44f);
    }
    EXPECT_EQ(p.Params().referenceDistance, 3.0f / 7.0f);
    // The same far place set through the panel's request, which an
    // application can send past the panel's range: the speaker is very far
    // and very quiet, not a conversion without a result.
    ASSERT_EQ(p.Call(10, kSet, Record({0, 0}, {c.speaker, 0.05f, c.speaker}, 20)).status, STATUS_SUCCESS);
    for (ULONG i = 0; i < 8; ++i) EXPECT_LE(p.Params().speakerGainDb[i], 0) << i;
    EXPECT_THAT(p.Finish(), IsEmpty());
  }
}

TEST(SoundSettingsTest, BassManagementAppliesOnlyWhatChanged) {
  SoundPanel p;
  p.rig.StoreDword(u"BassCornerFrequency", 80);
  ASSERT_EQ(p.Start(), STATUS_SUCCESS);
  // The start applies the saved corner and the defaults.
  EXPECT_EQ(p.Params().cornerFrequency, 80);
  EXPECT_EQ(DwordAt(p.Get(32, 20).value, 8), 80u);
  EXPECT_EQ(p.Call(32, kSet, Dwords({0, 7, 80, 9, 0})).status, STATUS_SUCCESS);
  EXPECT_THAT(p.Writes(), IsEmpty()) << "an unchanged record does nothing";
  EXPECT_EQ(p.Call(32, kSet, Dwords({2, 0, 80, 0, 0})).status, STATUS_SUCCESS);
  EXPECT_THAT(p.Writes(), ElementsAre("BassManagement=2"));
  EXPECT_EQ(p.Params().bassMode, 2);
  EXPECT_EQ(p.Call(32, kSet, Dwords({0, 0, 80, 0, 0})).status, STATUS_SUCCESS);
  EXPECT_EQ(p.Params().bassMode, 0);
  EXPECT_THAT(p.Finish(), IsEmpty());
}

TEST(SoundSettingsTest, MetersCountTheOutputChannelsAndReadTheEngine) {
  struct Case {
    const char* name;
    ULONG config;
    UCHAR spdifMode;
    ULONG count;
  };
  const Case kCases[] = {{"headphones", 1, 0, 2}, {"quad", 3, 0, 4}, {"5.1", 6, 0, 6}, {"7.1", 7, 0, 8},
                         {"mono", 2, 0, 0},       {"AC-3 out", 4, kSpdifAc3, 6}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SoundPanel p;
    Family().features[12] = 1;
    Family().features[9] = Family().features[10] = Family().features[11] = 1;
    Family().pair.ExtendedFunctionBits |= 0x01;  // the AC-3 encoder
    p.rig.StoreDword(u"SpeakerConfig", c.config);
    p.rig.StoreDword(u"SpDigitalOut", c.spdifMode);
    minitest::Plan().inputLevels[0] = 1200;
    minitest::Plan().inputLevels[1] = -5;
    ASSERT_EQ(p.Start(), STATUS_SUCCESS);
    const Answer a = p.Get(17, 24);
    EXPECT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_EQ(a.size, 24u);
    EXPECT_EQ(DwordAt(a.value, 0), c.count);
    // The engine is stopped: no output levels; the capture engine's two.
    EXPECT_THAT(std::vector<UCHAR>(a.value.begin() + 4, a.value.begin() + 20), ::testing::Each(0));
    EXPECT_EQ(DwordAt(a.value, 20), (0xFFFBu << 16) | 1200u);
    EXPECT_THAT(p.Finish(), IsEmpty());
  }
}

TEST(SoundSettingsTest, EqMetersAnswerOnceSwitchedOn) {
  SoundPanel p;
  ASSERT_EQ(p.Start(), STATUS_SUCCESS);
  EXPECT_EQ(p.Get(33, 40).status, STATUS_UNSUCCESSFUL) << "meters off";
  EXPECT_EQ(p.Call(33, kSet, Dwords({1}, 40)).status, STATUS_SUCCESS);
  const Answer a = p.Get(33, 40);
  EXPECT_EQ(a.status, STATUS_SUCCESS);
  EXPECT_EQ(a.size, 40u);
  EXPECT_THAT(p.Writes(), IsEmpty());
  EXPECT_THAT(p.Finish(), IsEmpty());
}

// Without the engine interface behind it an item is refused with its own status.
TEST(SoundSettingsTest, AMissingEngineInterfaceRefusesItsItems) {
  struct Case {
    ULONG id;
    std::vector<UCHAR> value;
    NTSTATUS status;
  };
  const Case kCases[] = {
      {16, Dwords({0, 0}), STATUS_UNSUCCESSFUL},        {29, Dwords({}, 20), STATUS_UNSUCCESSFUL},
      {30, Dwords({0, 0}), STATUS_UNSUCCESSFUL},        {31, Dwords({0, 0}), STATUS_UNSUCCESSFUL},
      {10, Record({8, 4}, {1}, 20), STATUS_INVALID_PARAMETER},
  };
  Panel p;  // no "KaraokeSupport", no matrix decoder or virtualisers, no speaker placement
  p.rig.StoreDword(u"ControlFlags", 0x04);
  ASSERT_EQ(p.Start(), STATUS_SUCCESS);
  for (const Case& c : kCases) {
    for (ULONG verb : {kGet, kSet}) {
      const Answer a = p.Call(c.id, verb, c.value);
      EXPECT_EQ(a.status, c.status) << c.id << " verb " << verb;
      if (verb == kGet) EXPECT_EQ(a.size, 0u);
    }
  }
  EXPECT_THAT(p.Writes(), IsEmpty());
  EXPECT_THAT(p.Finish(), IsEmpty());
}
}  // namespace
