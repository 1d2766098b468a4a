// The control-panel items that configure the S/PDIF output, the speakers and
// the output options and rate, with what each writes to Settings and asks of
// the family and the engine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "controlpanel_rig.h"

namespace {

using namespace controlpaneltest;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// --- S/PDIF output ---------------------------------------------------------------------------

TEST(ControlPanelTest, SpdifOutputSwitchesTheLinesAndPersistsTheMode) {
  struct Case {
    const char* name;
    bool feature;
    ULONG verb;
    UCHAR mode;
    NTSTATUS status;
    // The size returned is the full 12 bytes even for a refused set; the get without an S/PDIF
    // output returns 0.
    ULONG size;
    std::vector<std::string> writes;
    std::vector<std::string> lines;
    // A refused set leaves the mode from the start in place: 1 with an S/PDIF output, 0 without
    // one.
    UCHAR modeAfter;
  };
  const Case kCases[] = {
      {"get without an S/PDIF output", false, kGet, 0, STATUS_INVALID_PARAMETER, 0, {}, {}, 0},
      {"set without an S/PDIF output", false, kSet, 1, STATUS_INVALID_PARAMETER, 12, {}, {}, 0},
      {"get", true, kGet, 0, STATUS_SUCCESS, 12, {}, {}, 1},
      {"off", true, kSet, 0, STATUS_SUCCESS, 12, {"SpDigitalOut=0"}, {"line 53 = 0", "line 57 = 0"}, 0},
      {"PCM 48 kHz again", true, kSet, 1, STATUS_SUCCESS, 12, {}, {"line 53 = 1", "line 57 = 0"}, 1},
      {"PCM at the output rate", true, kSet, 4, STATUS_SUCCESS, 12, {"SpDigitalOut=4"},
       {"line 53 = 1", "line 57 = 1"}, 4},
      {"AC-3", true, kSet, 16, STATUS_SUCCESS, 12, {"SpDigitalOut=16"}, {"line 53 = 1", "line 57 = 0"}, 16},
      // A PCM rate the device does not render would stop every stream.
      {"192 kHz, which the device lacks", true, kSet, 128, STATUS_NOT_SUPPORTED, 12, {}, {}, 1},
      {"mode 3", true, kSet, 3, STATUS_UNSUCCESSFUL, 12, {}, {}, 1},
      {"mode 8", true, kSet, 8, STATUS_UNSUCCESSFUL, 12, {}, {}, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Panel p;
    // Set before the start, because the start loads the mode and takes 0 when this feature is
    // missing.
    Family().features[12] = c.feature;
    ASSERT_EQ(p.Start(), STATUS_SUCCESS);
    std::vector<UCHAR> record(12);
    record[0] = c.mode;
    record[1] = 0xAA;  // a set reads byte 0 only
    const Answer a = p.Call(2, c.verb, record);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.size, c.size);
    EXPECT_THAT(p.Writes(), ElementsAreArray(c.writes));
    // The lines are compared in order: 53 first, then 57. A refused mode must not touch either of
    // them.
    EXPECT_THAT(p.TakeLog(), ElementsAreArray(c.lines));
    EXPECT_EQ(p.rig.miniport->m_Spdif[0], c.modeAfter);
    if (c.verb == kGet && NT_SUCCESS(c.status)) {
      // The device's pair lacks every mode but PCM at 44.1 and 48 kHz (0x30).
      EXPECT_THAT(a.value, ElementsAre(1, 0xFF & ~0x03, 0, 0, 0, 0xFF, 0, 0, 0, 0xFF, 0, 0));
    }
    EXPECT_THAT(p.Finish(), IsEmpty());
  }
}

TEST(ControlPanelTest, AModeChangeRecomputesTheRunningOutput) {
  Panel p;
  Family().features[12] = 1;
  Family().pair.ExtendedFunctionBits = 0x01;  // the AC-3 encoder
  ASSERT_EQ(p.Start(), STATUS_SUCCESS);
  // The engine has to run before the mode changes, since the test is about a live output being
  // recomputed rather than about the values used at the next start.
  p.StartEngine();
  EXPECT_EQ(p.Engine()->GetRequestedSpeakerType(), 4u);
  std::vector<UCHAR> record(12);
  record[0] = kSpdifAc3;
  ASSERT_EQ(p.Call(2, kSet, record).status, STATUS_SUCCESS);
  // AC-3 raises the request from the configured 4 to 6 and fixes the rate at 48000 Hz.
  EXPECT_EQ(p.Engine()->GetRequestedSpeakerType(), 6u);
  EXPECT_EQ(p.Engine()->GetOutputRate(), 48000u);
  record[0] = kSpdifPcm44k;
  ASSERT_EQ(p.Call(2, kSet, record).status, STATUS_SUCCESS);
  // Leaving AC-3 brings the request back to 4, so the encoder's layout does not stick.
  EXPECT_EQ(p.Engine()->GetRequestedSpeakerType(), 4u);
  EXPECT_EQ(p.Engine()->GetOutputRate(), 44100u);
  EXPECT_THAT(p.Finish(), IsEmpty());
}

TEST(ControlPanelTest, AForcedOffKeepsTheOutputSwitchOffWhateverTheMode) {
  Panel p;
  Family().features[12] = 1;
  p.rig.StoreDword(u"SpDigitalOut", 3);  // a saved mode the device has no meaning for
  ASSERT_EQ(p.Start(), STATUS_SUCCESS);
  // The load keeps an unknown mode as it stands; it is refused when it is applied.
  EXPECT_EQ(p.rig.miniport->m_Spdif[0], 3);
  EXPECT_EQ(p.rig.miniport->SetSpdifOutput(p.rig.miniport->m_Spdif, TRUE), STATUS_UNSUCCESSFUL);
  EXPECT_THAT(p.TakeLog(), ElementsAre("line 53 = 0"));
  UCHAR record[12] = {kSpdifPcm48k};
  EXPECT_EQ(p.rig.miniport->SetSpdifOutput(record, TRUE), STATUS_SUCCESS);
  EXPECT_THAT(p.TakeLog(), ElementsAre("line 53 = 0", "line 57 = 0"));
  EXPECT_EQ(p.rig.miniport->SetSpdifOutput(record, FALSE), STATUS_SUCCESS);
  EXPECT_THAT(p.TakeLog(), ElementsAre("line 53 = 1", "line 57 = 0"));
  EXPECT_THAT(p.Finish(), IsEmpty());
}

TEST(ControlPanelTest, TheStartLoadsTheLackingModesAndTheSavedMode) {
  struct Case {
    const char* name;
    FilterPairInfo pair;
    bool feature;
    std::optional<ULONG> saved;
    UCHAR mode;
    // A set bit marks a mode the device lacks, so the mask starts full and loses bits for what the
    // pair offers.
    UCHAR lacking;
    std::vector<std::string> lines;
  };
  // With rate bits 0x30 the mask 0xFF loses 0x03 and becomes 0xFC; with all rates, both encoders
  // and the input, 0x08 is what remains. A saved 0x104 loads as mode 4, so the low byte alone
  // counts. Without an S/PDIF output the mode is 0, yet the mask is still worked out.
  const Case kCases[] = {
      {"no rate bits", {kPairRenders, 0xFF, 0, 0, 0}, true, std::nullopt, 1, 0xFF, {"line 53 = 1", "line 57 = 0"}},
      {"44.1 and 48 kHz", {kPairRenders, 0xFF, 0, 0x30, 0}, true, std::nullopt, 1, 0xFC,
       {"line 53 = 1", "line 57 = 0"}},
      {"every rate, both encoders and the input",
       {kPairRenders | 0x40, 0xFF, 0, 0xF0, 0x21}, true, 32u, 32, 0x08, {"line 53 = 1", "line 57 = 0"}},
      {"no S/PDIF output", {kPairRenders, 0xFF, 0, 0x30, 0}, false, std::nullopt, 0, 0xFC,
       {"line 53 = 0", "line 57 = 0"}},
      {"saved at the output rate", {kPairRenders, 0xFF, 0, 0x30, 0}, true, 0x104u, 4, 0xFC,
       {"line 53 = 1", "line 57 = 1"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Panel p;
    Family().pair = c.pair;
    Family().features[12] = c.feature;
    // An absent value differs from a saved 0: with nothing saved the device starts in mode 1,
    // provided it has the output.
    if (c.saved) p.rig.StoreDword(u"SpDigitalOut", *c.saved);
    ASSERT_EQ(p.rig.InitBoth(), STATUS_SUCCESS);
    EXPECT_EQ(p.rig.miniport->m_Spdif[0], c.mode);
    EXPECT_EQ(p.rig.miniport->m_Spdif[1], c.lacking);
    std::vector<std::string> lines;
    for (const std::string& entry : PanelLog()) {
      if (entry.rfind("line 5", 0) == 0) lines.push_back(entry);
    }
    // The lines' own start values (0), then what the load delivered.
    ASSERT_GE(lines.size(), 2u);
    // Skips the two start values. The size check above keeps begin() + 2 within the list.
    EXPECT_THAT(std::vector<std::string>(lines.begin() + 2, lines.end()), ElementsAreArray(c.lines));
    EXPECT_THAT(p.Finish(), IsEmpty());
  }
}

// --- Speaker configuration --------------------------------------------------------------------

TEST(ControlPanelTest, SpeakerConfigGetHidesWhatThePanelMayNotChange) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::u16string, ULONG>> saved;
    std::vector<UCHAR> expected;
  };
  // A hidden item reads 255 whatever its saved value, as the saved centre exchange of 1 in the
  // last row shows. The fourth value, the front-rear exchange, reads 255 in all three rows, even
  // where a 1 is saved.
  const Case kCases[] = {
      {"defaults", {}, SpeakerRecord(1, 4, 0, 255, 0, 0)},
      {"saved values",
       {{u"ListenerMode", 0}, {u"SpeakerConfig", 6}, {u"CenterBassXchg", 1}, {u"FrontRearXchg", 1},
        {u"HeadphonesAsRear", 1}, {u"BassEnhancement", 1}},
       SpeakerRecord(0, 6, 1, 255, 1, 1)},
      {"hidden", {{u"HideCenterBass", 1}, {u"HideBassEnhance", 1}, {u"CenterBassXchg", 1}},
       SpeakerRecord(1, 4, 255, 255, 255, 0)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Panel p;
    // Saved before the start, which is when the miniport loads them.
    for (const auto& [name, value] : c.saved) p.rig.StoreDword(name, value);
    ASSERT_EQ(p.Start(), STATUS_SUCCESS);
    const Answer a = p.Get(4, 12);
    EXPECT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_EQ(a.size, 12u);
    EXPECT_EQ(a.value, c.expected);
    EXPECT_THAT(p.Finish(), IsEmpty());
  }
}

// A change to one value writes all five, so each expectation lists the complete set. Setting
// layout 7, for example, also writes the unchanged ListenerMode=1.
std::vector<std::string> SpeakerWrites(ULONG mode, ULONG config, ULONG centreBass, ULONG frontRear,
                                       ULONG headphonesAsRear) {
  return {"ListenerMode=" + std::to_string(mode), "SpeakerConfig=" + std::to_string(config),
          "CenterBassXchg=" + std::to_string(centreBass), "FrontRearXchg=" + std::to_string(frontRear),
          "HeadphonesAsRear=" + std::to_string(headphonesAsRear)};
}

TEST(ControlPanelTest, SpeakerConfigSetStoresPersistsAndTellsTheFamily) {
  struct Case {
    const char* name;
    bool hideCenterBass;
    std::vector<UCHAR> sent;
    NTSTATUS status;
    SpeakerConfigRecord stored;
    std::vector<std::string> writes;
    std::vector<std::string> family;
  };
  // What is stored can differ from what is sent. A centre exchange of 7 is stored as 1. The
  // front-rear exchange keeps its saved 1 in mode 1 even though 0 is sent, and becomes 0 in mode 0
  // even though 1 is sent. Unchanged or refused records cause no writes and no calls to the
  // family. 0x50006 is 327686 in decimal and is stored and passed on whole.
  const Case kCases[] = {
      {"the stored values again", false, SpeakerRecord(1, 4, 0, 0, 0, 0), STATUS_SUCCESS, {1, 4, 0, 1, 0, 0}, {}, {}},
      {"byte 10 is not stored", false, SpeakerRecord(1, 4, 0, 0, 1, 0), STATUS_SUCCESS, {1, 4, 0, 1, 0, 0}, {}, {}},
      {"5.1 with the centre exchanged", false, SpeakerRecord(1, 6, 7, 0, 0, 1), STATUS_SUCCESS, {1, 6, 1, 1, 0, 1},
       SpeakerWrites(1, 6, 1, 1, 1), {"family 10 = 6", "family 1 = 1"}},
      {"the common mode clears the front-rear exchange", false, SpeakerRecord(0, 4, 0, 1, 0, 0), STATUS_SUCCESS,
       {0, 4, 0, 0, 0, 0}, SpeakerWrites(0, 4, 0, 0, 0), {"family 10 = 4", "family 1 = 0"}},
      {"a hidden centre exchange keeps its value", true, SpeakerRecord(1, 7, 1, 0, 0, 0), STATUS_SUCCESS,
       {1, 7, 0, 1, 0, 0}, SpeakerWrites(1, 7, 0, 1, 0), {"family 10 = 7", "family 1 = 1"}},
      {"a layout the engine cannot start with", false, SpeakerRecord(1, 99, 0, 0, 0, 0), STATUS_INVALID_PARAMETER,
       {1, 4, 0, 1, 0, 0}, {}, {}},
      {"the geometry word above the layout", false, SpeakerRecord(1, 0x50006, 0, 0, 0, 0), STATUS_SUCCESS,
       {1, 0x50006, 0, 1, 0, 0}, SpeakerWrites(1, 0x50006, 0, 1, 0), {"family 10 = 327686", "family 1 = 1"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Panel p;
    p.rig.StoreDword(u"FrontRearXchg", 1);  // stored; the panel never sees it
    if (c.hideCenterBass) p.rig.StoreDword(u"HideCenterBass", 1);
    ASSERT_EQ(p.Start(), STATUS_SUCCESS);
    // Comes after the start, so the miniport's own record keeps the values it has loaded,
    // including the front-rear exchange of 1.
    p.Forget({u"ListenerMode", u"SpeakerConfig", u"CenterBassXchg", u"FrontRearXchg", u"HeadphonesAsRear"});
    const Answer a = p.Call(4, kSet, c.sent);
    EXPECT_EQ(a.status, c.status);
    const SpeakerConfigRecord& s = p.rig.miniport->m_SpeakerCfg;
    EXPECT_EQ(s.ListenerMode, c.stored.ListenerMode);
    EXPECT_EQ(s.SpeakerConfig, c.stored.SpeakerConfig);
    EXPECT_EQ(s.CenterBassXchg, c.stored.CenterBassXchg);
    EXPECT_EQ(s.FrontRearXchg, c.stored.FrontRearXchg);
    EXPECT_EQ(s.HeadphonesAsRear, c.stored.HeadphonesAsRear);
    // The order of the Settings writes is left open, while the calls to the family below are
    // compared in order.
    EXPECT_THAT(p.Writes(), ::testing::UnorderedElementsAreArray(c.writes));
    EXPECT_THAT(p.TakeLog(), ElementsAreArray(c.family));
    EXPECT_THAT(p.Finish(), IsEmpty());
  }
}

TEST(ControlPanelTest, ARunningEngineFollowsTheSpeakerConfiguration) {
  Panel p;
  ASSERT_EQ(p.Start(), STATUS_SUCCESS);
  p.StartEngine();
  ASSERT_EQ(p.Call(4, kSet, SpeakerRecord(1, 6)).status, STATUS_SUCCESS);
  EXPECT_EQ(p.Engine()->GetRequestedSpeakerType(), 6u);
  // The second set changes the listener mode along with the layout, so the engine must follow in
  // both modes.
  ASSERT_EQ(p.Call(4, kSet, SpeakerRecord(0, 1)).status, STATUS_SUCCESS);
  EXPECT_EQ(p.Engine()->GetRequestedSpeakerType(), 1u);
  EXPECT_THAT(p.Finish(), IsEmpty());
}

// The id 6 matrix: feature tests, the mode's mask, and the headphones-as-rear bit.
TEST(ControlPanelTest, SpeakerConfigCheckFollowsFeaturesAndMasks) {
  struct Case {
    LONG mode, config;
    UCHAR headphonesAsRear;
    // Layouts 3 and 5 need feature 9, layouts 6, 19 and 20 need feature 10, and layout 7 needs 9,
    // 10 and 11 together. Layouts 1 and 4 pass with none.
    std::vector<ULONG> features;
    // A set bit forbids a layout: 0x01 for layout 1, 0x02 for 4, 0x04 for 5, 0x08 for 6 and 0x40
    // for 7. Mode 1 is bound by the first mask and mode 0 by the second.
    std::optional<UCHAR> pexaMask, commMask;  // default 0x30
    // Here a set bit permits headphones as rear: 0x01 for layout 5, 0x02 for 19, 0x04 for 6 and
    // 0x08 for 7. Layout 6 with mask 0x03 is therefore refused and with 0x04 accepted. Layout 1
    // passes with a mask of 0.
    ULONG earphoneMask;
    NTSTATUS status;
  };
  // Each refusal has the same status, so a row shows that a combination is refused but not which
  // of the tests refused it. The rows therefore mostly vary one condition at a time.
  const NTSTATUS ok = STATUS_SUCCESS, no = STATUS_INVALID_PARAMETER;
  const Case kCases[] = {
      {1, 1, 0, {}, {}, {}, 0, ok},
      {1, 1, 1, {}, {}, {}, 0, ok},
      {1, 1, 0, {}, 0x01, {}, 0, no},
      {0, 1, 0, {}, 0x01, {}, 0, ok},  // the branded mode's mask does not bind the common mode
      {1, 4, 0, {}, {}, {}, 0, ok},
      {0, 4, 0, {}, {}, 0x02, 0, no},
      {1, 3, 0, {}, {}, {}, 0, no},  // needs feature 9
      {1, 3, 0, {9}, {}, {}, 0, ok},
      {1, 5, 1, {9}, {}, {}, 0, no},
      {1, 5, 1, {9}, {}, {}, 0x01, ok},
      {1, 5, 0, {9}, 0x04, {}, 0, no},
      {1, 6, 0, {10}, {}, {}, 0, ok},
      {1, 6, 1, {10}, {}, {}, 0x03, no},
      {1, 6, 1, {10}, {}, {}, 0x04, ok},
      {0, 6, 0, {10}, {}, 0x08, 0, no},
      {1, 7, 0, {9, 10}, {}, {}, 0, no},
      {1, 7, 0, {10, 11}, {}, {}, 0, no},
      {1, 7, 0, {9, 10, 11}, {}, {}, 0, ok},
      {1, 7, 1, {9, 10, 11}, {}, {}, 0x08, ok},
      {1, 7, 0, {9, 10, 11}, 0x40, {}, 0, no},
      {1, 19, 0, {10}, {}, {}, 0, no},  // both masks default to 0x30
      {1, 19, 0, {10}, 0x00, {}, 0, ok},
      {1, 19, 1, {10}, 0x00, {}, 0x02, ok},
      {1, 20, 0, {10}, {}, 0x00, 0, no},
      {0, 20, 0, {10}, {}, 0x00, 0, ok},
      {0, 20, 1, {10}, {}, 0x00, 0xFF, no},  // never with headphones as rear
      {2, 20, 0, {10}, {}, {}, 0, ok},       // another mode skips the mask test
      {2, 20, 0, {}, {}, {}, 0, no},         // but not the feature test
      {1, 0x10006, 0, {10}, {}, {}, 0, ok},  // only the low 16 bits name the layout
      {1, 2, 0, {}, {}, {}, 0, no},
      {1, 8, 0, {9, 10, 11}, 0x00, 0x00, 0xFF, no},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + " config " + std::to_string(c.config) + " rear " +
                 std::to_string(c.headphonesAsRear));
    Panel p;
    for (ULONG f : c.features) Family().features[f] = 1;
    // Stored only when the row gives a mask. An explicit 0x00 is not the same as none: it lifts
    // the default 0x30 and so opens layouts 19 and 20.
    if (c.pexaMask) p.rig.Store(u"DisablePexaSpk", {*c.pexaMask});
    if (c.commMask) p.rig.Store(u"DisableCommSpk", {*c.commMask});
    p.rig.StoreDword(u"EarphonePlusMask", c.earphoneMask);
    ASSERT_EQ(p.Start(), STATUS_SUCCESS);
    // A copy of the whole record, so that the comparison after the check covers each of its bytes.
    const SpeakerConfigRecord before = p.rig.miniport->m_SpeakerCfg;
    EXPECT_EQ(p.Call(6, kSet, SpeakerRecord(c.mode, c.config, 0, 0, 0, c.headphonesAsRear)).status, c.status);
    // A check stores nothing.
    EXPECT_EQ(std::memcmp(&p.rig.miniport->m_SpeakerCfg, &before, sizeof(before)), 0);
    EXPECT_THAT(p.Writes(), IsEmpty());
    EXPECT_THAT(p.Finish(), IsEmpty());
  }
}

// --- Output options and rate ------------------------------------------------------------------

std::vector<std::string> OptionWrites(ULONG dual2D, ULONG muteSub, ULONG lr, ULONG sideRear, ULONG muteRear) {
  // The arguments follow the Settings names, not the bytes of the record: in the record the
  // left-right exchange is byte 0, Dual2D byte 1, the subwoofer mute byte 2, the rear mute byte 3
  // and the side-rear exchange byte 4. As with the speakers, one change writes all five.
  return {"Dual2D=" + std::to_string(dual2D), "MuteSubwoofer=" + std::to_string(muteSub),
          "HeadphoneLRXchg=" + std::to_string(lr), "SideRearXchg=" + std::to_string(sideRear),
          "HeadphoneMuteRear=" + std::to_string(muteRear)};
}

TEST(ControlPanelTest, OutputOptionsStoreWriteAndTellTheFamily) {
  struct Case {
    const char* name;
    bool hideLR, hideSideRear;
    std::vector<UCHAR> sent;
    std::vector<UCHAR> reported;  // a get after the set
    std::vector<std::string> writes;
  };
  // The rear mute starts at 1, so the unchanged row sends 1 in byte 3. Byte 5 is ignored: 9 is
  // sent and 0 comes back. A hidden exchange is written as 0 and reported as 255.
  const Case kCases[] = {
      {"unchanged", false, false, {0, 0, 0, 1, 0, 0}, {0, 0, 0, 1, 0, 0}, {}},
      {"all changed", false, false, {1, 1, 1, 0, 1, 9}, {1, 1, 1, 0, 1, 0}, OptionWrites(1, 1, 1, 1, 0)},
      {"hidden exchanges store 0", true, true, {1, 0, 1, 0, 1, 0}, {255, 0, 1, 0, 255, 0},
       OptionWrites(0, 1, 0, 0, 0)},
      // Bytes 0 and 4 are compared as sent: a hidden 1 against a stored 0 is a change.
      {"a hidden exchange alone", true, false, {1, 0, 0, 1, 0, 0}, {255, 0, 0, 1, 0, 0},
       OptionWrites(0, 0, 0, 0, 1)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Panel p;
    if (c.hideLR) p.rig.StoreDword(u"HideLRExchange", 1);
    if (c.hideSideRear) p.rig.StoreDword(u"HideSideRearExchange", 1);
    // Fixes the starting value, so that a 0 in byte 1 counts as unchanged in the first row.
    p.rig.StoreDword(u"Dual2D", 0);
    ASSERT_EQ(p.Start(), STATUS_SUCCESS);
    p.Forget({u"Dual2D", u"MuteSubwoofer", u"HeadphoneLRXchg", u"SideRearXchg", u"HeadphoneMuteRear"});
    // The set succeeds in each row, also where an exchange is hidden; the value sent for it is
    // dropped rather than refused.
    ASSERT_EQ(p.Call(35, kSet, c.sent).status, STATUS_SUCCESS);
    EXPECT_THAT(p.Writes(), ::testing::UnorderedElementsAreArray(c.writes));
    // The family hears the headphone rear mute in every case.
    EXPECT_THAT(p.TakeLog(), ElementsAre("family 9 = 2," + std::to_string(c.sent[3])));
    const Answer a = p.Get(35, 6);
    EXPECT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_EQ(a.size, 6u);
    EXPECT_EQ(a.value, c.reported);
    EXPECT_THAT(p.Finish(), IsEmpty());
  }
}

TEST(ControlPanelTest, OutputOptionsReachTheEngine) {
  Panel p;
  p.rig.StoreDword(u"Dual2D", 0);
  ASSERT_EQ(p.Start(), STATUS_SUCCESS);
  p.StartEngine();
  // Byte 1 switches Dual2D and byte 2 mutes the subwoofer. Both go on here and off again in the
  // next set, so a flag that could be set but not cleared would show.
  ASSERT_EQ(p.Call(35, kSet, {0, 1, 1, 1, 0, 0}).status, STATUS_SUCCESS);
  EXPECT_EQ(p.Engine()->GetParams()->lfeMute, 1);
  EXPECT_NE(p.Engine()->GetConfiguration()->Flags & kConfigDual2D, 0u);
  ASSERT_EQ(p.Call(35, kSet, {0, 0, 0, 1, 0, 0}).status, STATUS_SUCCESS);
  EXPECT_EQ(p.Engine()->GetParams()->lfeMute, 0);
  EXPECT_EQ(p.Engine()->GetConfiguration()->Flags & kConfigDual2D, 0u);
  EXPECT_THAT(p.Finish(), IsEmpty());
}

TEST(ControlPanelTest, OutputRateIsCheckedStoredAndAppliedOnlyWithoutADigitalMode) {
  struct Case {
    const char* name;
    UCHAR spdifMode;
    ULONG rate;
    NTSTATUS status;
    std::vector<std::string> writes;
    ULONG engineRate;  // after the set
    // The defaults keep most rows short; a row gives these last two values only where the device's
    // rates or the family's answer matter.
    ULONG renderRates = 0x70;  // the device's: 44.1, 48 and 96 kHz
    ULONG renderCheck = 0;     // the rates the family's render format check takes (0: it does not say)
  };
  // 192 kHz on a device with 44.1, 48 and 96 kHz plays at 96 kHz, the highest below it. 44.1 kHz
  // on a device with 48 kHz alone has nothing below it and goes up to 48 kHz. In both cases the
  // requested rate is what gets stored.
  const Case kCases[] = {
      {"32 kHz", 0, 32000, STATUS_INVALID_PARAMETER, {}, 48000},
      {"0 Hz", 0, 0, STATUS_INVALID_PARAMETER, {}, 48000},
      {"96 kHz", 0, 96000, STATUS_SUCCESS, {"OutputFormat=96000"}, 96000},
      {"44.1 kHz", 0, 44100, STATUS_SUCCESS, {"OutputFormat=44100"}, 44100},
      {"96 kHz under PCM 48 kHz", kSpdifPcm48k, 96000, STATUS_SUCCESS, {"OutputFormat=96000"}, 48000},
      // A rate the device does not render is stored; the device plays the
      // highest it renders below it, else the lowest above.
      {"96 kHz, which the device lacks", 0, 96000, STATUS_SUCCESS, {"OutputFormat=96000"}, 48000, 0x30},
      {"192 kHz, which the device lacks", 0, 192000, STATUS_SUCCESS, {"OutputFormat=192000"}, 96000},
      {"44.1 kHz on a 48 kHz device", 0, 44100, STATUS_SUCCESS, {"OutputFormat=44100"}, 48000, 0x20},
      // Where the family answers, its render format check decides, not the
      // pair's rates.
      {"44.1 kHz the check takes", 0, 44100, STATUS_SUCCESS, {"OutputFormat=44100"}, 44100, 0x20, 0x31},
      {"96 kHz the check refuses", 0, 96000, STATUS_SUCCESS, {"OutputFormat=96000"}, 48000, 0x70, 0x31},
      {"44.1 kHz the check refuses", 0, 44100, STATUS_SUCCESS, {"OutputFormat=44100"}, 48000, 0x30, 0x20},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Panel p;
    Family().features[12] = 1;
    // Both rate sources are set before the start, so the engine already runs with them when the
    // new rate arrives.
    Family().pair.RenderRateBits = c.renderRates;
    Family().renderFormatRates = c.renderCheck;
    // Stored even when it is 0, because a device with an S/PDIF output and no saved mode would
    // start in mode 1, which holds the output at 48 kHz.
    p.rig.StoreDword(u"SpDigitalOut", c.spdifMode);
    ASSERT_EQ(p.Start(), STATUS_SUCCESS);
    p.StartEngine();
    // The second DWORD, 7, is a marker: it is stored along with an accepted rate and comes back in
    // the get below.
    EXPECT_EQ(p.Call(105, kSet, Dwords({c.rate, 7})).status, c.status);
    EXPECT_THAT(p.Writes(), ElementsAreArray(c.writes));
    EXPECT_EQ(p.Engine()->GetOutputRate(), c.engineRate);
    const Answer a = p.Get(105, 8);
    // The get reports the rate that was asked for, not the one the engine plays. After a refusal
    // both DWORDs still hold their starting values, 48000 and 0.
    EXPECT_EQ(DwordAt(a.value, 0), NT_SUCCESS(c.status) ? c.rate : 48000u);
    EXPECT_EQ(DwordAt(a.value, 4), NT_SUCCESS(c.status) ? 7u : 0u);
    if (c.spdifMode != 0 && NT_SUCCESS(c.status)) {
      // The stored rate takes over once the output is back to plain PCM.
      std::vector<UCHAR> off(12);
      // Twelve zero bytes set mode 0. The engine then moves from 48000 to the stored 96000 Hz
      // without a second rate call.
      ASSERT_EQ(p.Call(2, kSet, off).status, STATUS_SUCCESS);
      EXPECT_EQ(p.Engine()->GetOutputRate(), c.rate);
    }
    // Selects the rows in which the device had to fall back to another rate. Rows under a digital
    // mode are left out, since there the mode sets the rate.
    if (c.engineRate != c.rate && c.spdifMode == 0 && NT_SUCCESS(c.status)) {
      // A stored rate the device lacks plays at the same rate from a start too.
      ASSERT_EQ(p.Restart(), STATUS_SUCCESS);
      p.StartEngine();
      EXPECT_EQ(p.Engine()->GetOutputRate(), c.engineRate);
    }
    EXPECT_THAT(p.Finish(), IsEmpty());
  }
}

}  // namespace
