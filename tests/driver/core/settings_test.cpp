// The Settings store: reads, writes, subkeys, value kinds, the access the
// keys are opened with, and AnsiToWide.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "driver_fixture.h"
#include "registry.h"
#include "settings.h"

namespace {

using kttest::DriverMachine;
using plat::portcls::Call;
using plat::portcls::FailCall;
using ::testing::IsEmpty;

// The device is added but not started, which is enough for the settings functions. Each test gets
// its own machine, so stored values do not carry over from one test to the next.
class SettingsTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running on a device that does not exist.
  void SetUp() override { ASSERT_EQ(dm.AddDeviceOnly(), STATUS_SUCCESS); }
  void TearDown() override {
    // Counted before Finish, while the device still exists, so a settings call that leaves a
    // registry key object open fails its test, on error paths too.
    EXPECT_EQ(plat::portcls::LiveRegistryKeys(dm.machine()), 0u);
    EXPECT_THAT(dm.Finish(), IsEmpty());
  }
  std::u16string SettingsKey() { return dm.node().driverKey + u"\\Settings"; }
  // Writes straight into the machine's registry without passing through the driver, so the read
  // tests do not depend on its write path. The assertion inside ends this helper, not the calling
  // test.
  void Store(std::u16string_view name, std::vector<UCHAR> data) {
    ASSERT_TRUE(dm.machine().registry().SetBinary(SettingsKey(), name, data));
  }
  PDEVICE_OBJECT fdo() { return dm.Fdo(); }
  DriverMachine dm;
};

TEST_F(SettingsTest, AMissingValueKeepsTheDefaultAndAWriteCreatesSettings) {
  // Removes the whole key, not just the value, so the read meets a missing key and the write has
  // to create it.
  dm.machine().registry().DeleteKey(SettingsKey());
  ULONG version = 0;
  EXPECT_EQ(ReadWriteSetting(fdo(), SETTING_OPERATION_READ, &version, sizeof(version), u"IniVersion"),
            STATUS_OBJECT_NAME_NOT_FOUND);
  // A failed read leaves the caller's variable alone, which is how a default set beforehand
  // survives.
  EXPECT_EQ(version, 0u);
  version = 7;
  // The registry checks access: the write needs the key opened for setting values.
  ASSERT_TRUE(dm.machine().registry().AccessChecks());
  EXPECT_EQ(ReadWriteSetting(fdo(), SETTING_OPERATION_WRITE, &version, sizeof(version), u"IniVersion"),
            STATUS_SUCCESS);
  auto stored = dm.machine().registry().GetValue(SettingsKey(), u"IniVersion");
  ASSERT_TRUE(stored.has_value());
  // ReadWriteSetting takes no kind from its caller and stores binary data, so the number 7 is kept
  // as the bytes 07 00 00 00.
  EXPECT_EQ(stored->type, ULONG(REG_BINARY));
  EXPECT_EQ(stored->data, (std::vector<UCHAR>{7, 0, 0, 0}));
  ULONG back = 0;
  EXPECT_EQ(ReadWriteSetting(fdo(), SETTING_OPERATION_READ, &back, sizeof(back), u"IniVersion"), STATUS_SUCCESS);
  EXPECT_EQ(back, 7u);
}

// The size field is what the call is told, while the buffer behind it has 4 bytes in all rows.
struct ReadCase {
  const char* name;
  std::vector<UCHAR> stored;
  ULONG size;
  NTSTATUS status;
  std::vector<UCHAR> buffer;  // the 4-byte buffer after the read, preset to AA AA AA AA
};

// The parameter comes through WithParamInterface because SettingsTest already derives from
// ::testing::Test, and TestWithParam would bring in that base a second time.
class SettingsReadTest : public SettingsTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(SettingsReadTest, CopiesExactlyTheStoredData) {
  Store(u"Value", GetParam().stored);
  // The preset shows which bytes the read wrote: two stored bytes give 01 02 AA AA, so the rest is
  // not cleared.
  std::vector<UCHAR> buffer(4, 0xAA);
  EXPECT_EQ(ReadWriteSetting(fdo(), SETTING_OPERATION_READ, buffer.data(), GetParam().size, u"Value"),
            GetParam().status);
  EXPECT_EQ(buffer, GetParam().buffer);
}

// Shorter data is a success and the caller is not told the length. Data longer than the buffer is
// refused as a whole: with 8 bytes stored and room for 4, nothing is copied.
INSTANTIATE_TEST_SUITE_P(
    Reads, SettingsReadTest,
    ::testing::Values(ReadCase{"Exact", {1, 2, 3, 4}, 4, STATUS_SUCCESS, {1, 2, 3, 4}},
                      ReadCase{"Shorter", {1, 2}, 4, STATUS_SUCCESS, {1, 2, 0xAA, 0xAA}},
                      ReadCase{"Empty", {}, 4, STATUS_SUCCESS, {0xAA, 0xAA, 0xAA, 0xAA}},
                      ReadCase{"EightIntoFour", {1, 2, 3, 4, 5, 6, 7, 8}, 4, STATUS_UNSUCCESSFUL,
                               {0xAA, 0xAA, 0xAA, 0xAA}},
                      ReadCase{"FarLonger", std::vector<UCHAR>(100, 9), 4, STATUS_UNSUCCESSFUL,
                               {0xAA, 0xAA, 0xAA, 0xAA}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsTest, TheStoredKindIsNotCompared) {
  ASSERT_TRUE(dm.machine().registry().SetDword(SettingsKey(), u"Word", 0x11223344));
  ULONG value = 0;
  // The value was stored as a DWORD, not as the binary kind this function writes, and the read
  // still succeeds because its four bytes fit.
  EXPECT_EQ(ReadWriteSetting(fdo(), SETTING_OPERATION_READ, &value, sizeof(value), u"Word"), STATUS_SUCCESS);
  EXPECT_EQ(value, 0x11223344u);
}

TEST_F(SettingsTest, ValuesInASubkeyOfEveryAcceptedKind) {
  // The size passed below counts the terminator: 9 characters, 18 bytes. The cast there is needed
  // because one buffer parameter serves both reading and writing.
  const WCHAR text[] = u"Speakers";
  EXPECT_EQ(AccessSettingValue(fdo(), SETTING_OPERATION_WRITE, u"Mixer", u"Name", REG_SZ, const_cast<WCHAR*>(text),
                               sizeof(text)),
            STATUS_SUCCESS);
  ULONG word = 5;
  EXPECT_EQ(AccessSettingValue(fdo(), SETTING_OPERATION_WRITE, u"Mixer", u"Count", REG_DWORD, &word, sizeof(word)),
            STATUS_SUCCESS);
  EXPECT_EQ(dm.machine().registry().GetString(SettingsKey() + u"\\Mixer", u"Name"), std::u16string(u"Speakers"));
  EXPECT_EQ(dm.machine().registry().GetDword(SettingsKey() + u"\\Mixer", u"Count"), 5u);
  // The buffer has 32 bytes for 18 bytes of data, so this also reads a value shorter than its
  // buffer.
  WCHAR back[16] = {};
  EXPECT_EQ(AccessSettingValue(fdo(), SETTING_OPERATION_READ, u"Mixer", u"Name", REG_SZ, back, sizeof(back)),
            STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(back), u"Speakers");
}

TEST_F(SettingsTest, OpenOnlyCreatesTheKeys) {
  // Operation 0 neither reads nor writes, so a null buffer is accepted, but the key and its subkey
  // are still created.
  EXPECT_EQ(AccessSettingValue(fdo(), 0, u"Fresh", u"Unused", REG_BINARY, nullptr, 0), STATUS_SUCCESS);
  EXPECT_TRUE(dm.machine().registry().KeyExists(SettingsKey() + u"\\Fresh"));
}

TEST_F(SettingsTest, OtherKindsAreRefusedWithoutTouchingTheRegistry) {
  // The failure is set up first and strikes the next time a registry key object is created. If a
  // refused kind got that far, it would use the failure up and return this status instead of
  // STATUS_UNSUCCESSFUL.
  FailCall(dm.machine(), Call::NewRegistryKey, STATUS_DEVICE_NOT_CONNECTED);
  ULONG value = 1;
  for (ULONG kind : {ULONG(REG_MULTI_SZ), ULONG(REG_NONE), ULONG(REG_EXPAND_SZ), ULONG(REG_QWORD)}) {
    EXPECT_EQ(AccessSettingValue(fdo(), SETTING_OPERATION_WRITE, nullptr, u"Value", kind, &value, sizeof(value)),
              STATUS_UNSUCCESSFUL);
  }
  // The registry was not asked: the injected failure is still waiting.
  EXPECT_EQ(ReadWriteSetting(fdo(), SETTING_OPERATION_READ, &value, sizeof(value), u"Value"),
            STATUS_DEVICE_NOT_CONNECTED);
}

TEST_F(SettingsTest, APoolFailureEndsTheRead) {
  Store(u"Value", {1, 2, 3, 4});
  // Fails the first pool allocation with this tag, which the read makes on its way to the data.
  // The caller's variable must then stay as it was.
  dm.machine().faults().FailTag(MakeTag("Sett"), 1);
  ULONG value = 0;
  EXPECT_EQ(ReadWriteSetting(fdo(), SETTING_OPERATION_READ, &value, sizeof(value), u"Value"),
            STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(value, 0u);
}

// --- AnsiToWide ----------------------------------------------------------------------------------------

struct WideCase {
  const char* name;
  const char* narrow;
  ULONG bufferSize;
  NTSTATUS status;
  std::u16string expected;  // the buffer's characters when it succeeds
};

class AnsiToWideTest : public ::testing::TestWithParam<WideCase> {};

TEST_P(AnsiToWideTest, WidensWithATerminator) {
  // Larger than any size in the table, and filled with a mark so that a refused call can be seen
  // to leave the first character alone.
  std::vector<WCHAR> buffer(16, u'#');
  EXPECT_EQ(AnsiToWide(GetParam().narrow, buffer.data(), GetParam().bufferSize), GetParam().status);
  if (NT_SUCCESS(GetParam().status)) {
    // Built with an explicit length so that zeros are compared too: "ab" in 10 bytes must give the
    // two letters and three zeros, hence the whole rest of the buffer is cleared.
    std::u16string got(buffer.data(), GetParam().bufferSize / sizeof(WCHAR));
    EXPECT_EQ(got, GetParam().expected);
  } else {
    EXPECT_EQ(buffer[0], u'#');  // untouched
  }
}

// The need is two bytes per character plus two for the terminator, so "abc" takes 8, and 6 or 7
// are refused. The expected strings carry a length because a plain literal would end at its first
// zero. Bytes above 127 keep their value: E9 becomes 00E9.
INSTANTIATE_TEST_SUITE_P(
    Strings, AnsiToWideTest,
    ::testing::Values(WideCase{"ExactlyTwiceTheLength", "abc", 6, STATUS_UNSUCCESSFUL, u""},
                      WideCase{"RoomForTheTerminator", "abc", 8, STATUS_SUCCESS, std::u16string(u"abc\0", 4)},
                      WideCase{"OddSize", "abc", 7, STATUS_UNSUCCESSFUL, u""},
                      WideCase{"ZeroFilled", "ab", 10, STATUS_SUCCESS, std::u16string(u"ab\0\0\0", 5)},
                      WideCase{"Empty", "", 2, STATUS_SUCCESS, std::u16string(u"\0", 1)},
                      WideCase{"HighBytes", "\xE9\xFF", 6, STATUS_SUCCESS, std::u16string(u"\u00E9\u00FF\0", 3)},
                      WideCase{"SizeZero", "a", 0, STATUS_UNSUCCESSFUL, u""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AnsiToWideTest, NullPointersFail) {
  WCHAR buffer[4];
  EXPECT_EQ(AnsiToWide(nullptr, buffer, sizeof(buffer)), STATUS_UNSUCCESSFUL);
  // Eight bytes would be ample for one letter, so the null pointer is the reason for the failure.
  EXPECT_EQ(AnsiToWide("a", nullptr, 8), STATUS_UNSUCCESSFUL);
}

}  // namespace
