// The OS code, the PortCls version and the update level over every OS profile.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "driver_fixture.h"
#include "driverglobals.h"

namespace {

using plat::portcls::FindOsProfile;
using plat::portcls::OsProfile;
using plat::portcls::SetOsProfile;

// A profile by name with the code and update level it must lead to. A suffix such as +2 in the
// name goes with the update level expected.
struct OsCase {
  const char* profile;
  LONG code;
  ULONG updateLevel;
};

// Instantiation puts a prefix before the suite name, giving Profiles/OsCodeTest, so the plain
// tests further down can use OsCodeTest as their own suite name.
class OsCodeTest : public ::testing::TestWithParam<OsCase> {};

TEST_P(OsCodeTest, FollowsTheProfile) {
  // Held until the test ends. It is declared before the machine and so is destroyed after it.
  auto fresh = kttest::FreshOsCodeCache();
  plat::Machine machine;
  auto profile = FindOsProfile(GetParam().profile);
  ASSERT_TRUE(profile.has_value());
  SetOsProfile(machine, *profile);
  // PeekOsCode returns what is already known and does not probe, so even with a profile set the
  // code is unknown until GetOsCode has run.
  EXPECT_EQ(PeekOsCode(), OS_CODE_UNKNOWN);
  EXPECT_EQ(GetOsCode(), GetParam().code);
  EXPECT_EQ(profile->osCode, GetParam().code);
  EXPECT_EQ(PeekOsCode(), GetParam().code);
  const OsInfo* info = GetOsInfo();
  EXPECT_EQ(info->OsCode, GetParam().code);
  EXPECT_EQ(info->UpdateLevel, GetParam().updateLevel);
  // A profile without the version interface must report 0, whatever version the profile itself
  // lists.
  EXPECT_EQ(info->PortClsVersion, profile->portClsVersionInterface ? profile->portClsVersion : 0u);
  // A second call hands back the same structure.
  EXPECT_EQ(GetOsInfo(), info);
  EXPECT_TRUE(machine.Shutdown().empty());
}

INSTANTIATE_TEST_SUITE_P(Profiles, OsCodeTest,
                         ::testing::Values(OsCase{"vista", OsCodeVista, 0}, OsCase{"xp", OsCodeXp, 0},
                                           OsCase{"2000", OsCode2000, 0}, OsCase{"me", OsCodeMe, 0},
                                           OsCase{"me+1", OsCodeMe, 1}, OsCase{"98se", OsCode98Se, 0},
                                           OsCase{"98se+1", OsCode98Se, 1}, OsCase{"98se+2", OsCode98Se, 2},
                                           OsCase{"98se+3", OsCode98Se, 3}, OsCase{"98", OsCode98, 0}),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so the plus
                           // sign is replaced: "me+1" becomes os_me_1.
                           std::string name = info.param.profile;
                           for (char& c : name)
                             if (c == '+') c = '_';
                           return "os_" + name;
                         });

// Code 6 wins over every WDM version; without a port the test is skipped.
struct EventsCase {
  UCHAR major;
  UCHAR minor;
  bool events;
  bool portFails;
  LONG code;
};

class PortEventsTest : public ::testing::TestWithParam<EventsCase> {};

TEST_P(PortEventsTest, DecidesBeforeTheWdmVersion) {
  auto fresh = kttest::FreshOsCodeCache();
  plat::Machine machine;
  // A copy of the xp profile, whose version and events fields are then replaced by those of the
  // row.
  OsProfile profile = *FindOsProfile("xp");
  profile.wdmMajor = GetParam().major;
  profile.wdmMinor = GetParam().minor;
  profile.portEvents = GetParam().events;
  SetOsProfile(machine, profile);
  if (GetParam().portFails) {
    // Without this failure, version 1.00 with no port events gives OsCode98. With it the events
    // are not asked about and the version decides, which gives OsCode98Se.
    plat::portcls::FailCall(machine, plat::portcls::Call::NewPort, STATUS_INSUFFICIENT_RESOURCES);
  }
  EXPECT_EQ(GetOsCode(), GetParam().code);
  EXPECT_TRUE(machine.Shutdown().empty());
}

// The first five rows give the same code for versions from 6.0 down to 1.00. The last three show
// that a version between two known ones takes the lower: minor 0x15 counts as 0x10.
INSTANTIATE_TEST_SUITE_P(
    Matrix, PortEventsTest,
    ::testing::Values(EventsCase{6, 0, false, false, OsCode98}, EventsCase{1, 0x20, false, false, OsCode98},
                      EventsCase{1, 0x10, false, false, OsCode98}, EventsCase{1, 0x05, false, false, OsCode98},
                      EventsCase{1, 0x00, false, false, OsCode98}, EventsCase{1, 0x00, false, true, OsCode98Se},
                      EventsCase{1, 0x10, false, true, OsCode2000}, EventsCase{6, 0, true, false, OsCodeVista},
                      EventsCase{1, 0x30, true, false, OsCodeXp}, EventsCase{1, 0x15, true, false, OsCode2000}));

TEST(OsCodeTest, NoProbeHoldingLeavesTheCacheEmptyAndProbesAgain) {
  auto fresh = kttest::FreshOsCodeCache();
  plat::Machine machine;
  OsProfile profile = *FindOsProfile("xp");
  // Version 0.90 matches none of the probes.
  profile.wdmMajor = 0;
  profile.wdmMinor = 0x90;
  SetOsProfile(machine, profile);
  EXPECT_EQ(GetOsCode(), OS_CODE_UNKNOWN);
  EXPECT_EQ(PeekOsCode(), OS_CODE_UNKNOWN);
  SetOsProfile(machine, *FindOsProfile("2000"));
  // The unknown result was not kept, so this call probes again and finds the new profile.
  EXPECT_EQ(GetOsCode(), OsCode2000);
  // Once known, the code stays.
  SetOsProfile(machine, *FindOsProfile("vista"));
  EXPECT_EQ(GetOsCode(), OsCode2000);
  EXPECT_TRUE(machine.Shutdown().empty());
}

// Each machine is a new load of the driver: what the previous one found
// out does not carry over.
TEST(OsCodeTest, EachMachineSeesItsOwnSystem) {
  struct Case {
    const char* os;
    LONG code;
    BOOLEAN directRenderPath;
  };
  // Neighbouring rows differ in both code and render path, so a value left over from the previous
  // machine would fail the next round. This test takes no fresh cache by hand, because the new
  // machine has to bring that about.
  for (const Case& c : {Case{"vista", OsCodeVista, TRUE}, Case{"xp", OsCodeXp, FALSE}, Case{"98", OsCode98, TRUE},
                        Case{"2000", OsCode2000, FALSE}}) {
    SCOPED_TRACE(c.os);
    kttest::DriverMachine dm({1, c.os});
    // The start is what finds the code. PeekOsCode below would not probe for it.
    ASSERT_EQ(dm.Start(), STATUS_SUCCESS);
    EXPECT_EQ(PeekOsCode(), c.code);
    EXPECT_EQ(GetOsTraits().Code, c.code);
    EXPECT_EQ(GetOsTraits().DirectRenderPath, c.directRenderPath);
    EXPECT_THAT(dm.Finish(), ::testing::IsEmpty());
  }
}

TEST(OsInfoTest, TheSecondUpdateKeyCounts) {
  auto fresh = kttest::FreshOsCodeCache();
  plat::Machine machine;
  OsProfile profile = *FindOsProfile("98se");
  // Replaces the profile's list with one key, and that key alone must raise the level from 0 to 1.
  profile.updateKeys = {
      "\\Registry\\Machine\\Software\\Microsoft\\Windows\\CurrentVersion\\Setup\\Updates\\W98.SE\\UPD\\269601"};
  SetOsProfile(machine, profile);
  EXPECT_EQ(GetOsInfo()->UpdateLevel, 1u);
  EXPECT_TRUE(machine.Shutdown().empty());
}

TEST(OsInfoTest, PortClsVersionIsZeroWithoutTheInterface) {
  auto fresh = kttest::FreshOsCodeCache();
  plat::Machine machine;
  OsProfile profile = *FindOsProfile("xp");
  profile.portClsVersionInterface = false;
  SetOsProfile(machine, profile);
  EXPECT_EQ(GetPortClsVersion(), 0u);
  SetOsProfile(machine, *FindOsProfile("xp"));
  // The 0 from the first call must not be remembered: once the interface exists, the real version
  // is returned.
  EXPECT_EQ(GetPortClsVersion(), FindOsProfile("xp")->portClsVersion);
  EXPECT_TRUE(machine.Shutdown().empty());
}

TEST(ReadRegistryValueTest, OpensForReadingAndReadsAValue) {
  plat::Machine machine;
  const std::u16string key = u"\\Registry\\Machine\\Software\\Test";
  ASSERT_TRUE(machine.registry().SetDword(key, u"Word", 0x1234));
  // With a null buffer of size 0 the call only tells whether the key can be opened. A missing key
  // is reported by the status in the next check.
  EXPECT_EQ(ReadRegistryValue(key.c_str(), u"", nullptr, 0), STATUS_SUCCESS);
  EXPECT_EQ(ReadRegistryValue(u"\\Registry\\Machine\\Software\\Missing", u"", nullptr, 0),
            STATUS_OBJECT_NAME_NOT_FOUND);
  ULONG value = 0;
  EXPECT_EQ(ReadRegistryValue(key.c_str(), u"Word", &value, sizeof(value)), STATUS_SUCCESS);
  EXPECT_EQ(value, 0x1234u);
  EXPECT_TRUE(machine.Shutdown().empty());
}

}  // namespace
