// The driver module loaded per machine, as the host loads it: every machine
// of a process starts with the driver's globals as a fresh boot has them.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

#include "debuglog.h"
#include "filesystem.h"
#include "machine.h"
#include "pnpmgr.h"
#include "session.h"

namespace {

host::Options OnOs(const std::string& os) {
  host::Options o;
  o.command = "info";
  o.os = os;
  return o;
}

std::string DriverOsCode(host::Session& session) {
  const std::string text = session.machine().debugLog().Text();
  const std::string key = "StartDevice: OS code ";
  size_t at = text.rfind(key);
  if (at == std::string::npos) return "(no start)";
  return text.substr(at + key.size(), text.find('\n', at) - at - key.size());
}

// The images of the module this process has mapped: the file itself (a
// process's first load) and private copies of it (every later one).
std::set<std::string> MappedDriverCopies() {
  std::set<std::string> out;
  std::ifstream maps("/proc/self/maps");
  const std::string image = "libkt540.so";
  for (std::string line; std::getline(maps, line);) {
    if (line.size() < image.size() || line.compare(line.size() - image.size(), image.size(), image) != 0) continue;
    out.insert(line.substr(line.find('/')));
  }
  return out;
}

// Loads the module and starts the device. Whether the start gets through
// depends on what the build has of the chip families; the OS code is taken
// before any of that.
void Start(host::Session& session) {
  session.StartDriver();
  EXPECT_EQ(session.loadError(), "");
  ASSERT_NE(session.pnp().Driver(u"kt540"), nullptr);
}

struct EarlierMachine {
  const char* os;
  const char* code;  // what that machine's own start derives
};

class OsCodeAfterEarlierMachine : public ::testing::TestWithParam<EarlierMachine> {};

TEST_P(OsCodeAfterEarlierMachine, NinetyEightStartsWithCodeSix) {
  {
    std::string error;
    host::Session earlier(OnOs(GetParam().os), error);
    ASSERT_EQ(error, "");
    Start(earlier);
    EXPECT_EQ(DriverOsCode(earlier), GetParam().code);
    EXPECT_EQ(earlier.Finish(), std::vector<std::string>{});
  }
  std::string error;
  host::Session later(OnOs("98"), error);
  ASSERT_EQ(error, "");
  Start(later);
  EXPECT_EQ(DriverOsCode(later), "6");
  EXPECT_EQ(later.Finish(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Profiles, OsCodeAfterEarlierMachine,
                         ::testing::Values(EarlierMachine{"vista", "1"}, EarlierMachine{"xp", "2"},
                                           EarlierMachine{"2000", "3"}, EarlierMachine{"98se", "5"},
                                           EarlierMachine{"98", "6"}),
                         [](const auto& info) { return std::string("after_") + info.param.os; });

TEST(DriverModule, MachinesAliveTogetherHaveTheirOwnDriver) {
  const std::set<std::string> before = MappedDriverCopies();
  std::string error;
  host::Session vista(OnOs("vista"), error);
  ASSERT_EQ(error, "");
  Start(vista);
  {
    host::Session ninetyEight(OnOs("98"), error);
    ASSERT_EQ(error, "");
    Start(ninetyEight);
    EXPECT_EQ(DriverOsCode(vista), "1");
    EXPECT_EQ(DriverOsCode(ninetyEight), "6");
    EXPECT_EQ(MappedDriverCopies().size(), before.size() + 2) << "one image per machine";
    // Each machine's pool accounts for its own driver, so both unload clean
    // (the newer machine first: the caller's thread belongs to it while it lives).
    EXPECT_EQ(ninetyEight.Finish(), std::vector<std::string>{});
  }

  EXPECT_EQ(MappedDriverCopies().size(), before.size() + 1);
  EXPECT_EQ(vista.Finish(), std::vector<std::string>{});
  EXPECT_EQ(MappedDriverCopies(), before) << "unloading unmaps the image";
}

class ModuleLoadErrors : public ::testing::Test {
 protected:
  plat::Machine machine;
  plat::pnp::PnpManager pnp{machine};
};

TEST_F(ModuleLoadErrors, MissingFileIsNamed) {
  std::string error;
  EXPECT_EQ(pnp.LoadDriverModule(u"kt540", "/nonexistent/libkt540.so", &error), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_NE(error.find("/nonexistent/libkt540.so"), std::string::npos) << error;
  EXPECT_EQ(pnp.Driver(u"kt540"), nullptr);
}

TEST_F(ModuleLoadErrors, FileThatIsNoModuleLoadsNothing) {
  const std::filesystem::path bogus = machine.files().root() / "not-a-module.so";
  std::ofstream(bogus) << "not an image";
  const std::set<std::string> before = MappedDriverCopies();
  std::string error;
  EXPECT_EQ(pnp.LoadDriverModule(u"kt540", bogus, &error), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_NE(error.find("cannot load"), std::string::npos) << error;
  EXPECT_EQ(pnp.Driver(u"kt540"), nullptr);
  EXPECT_EQ(MappedDriverCopies(), before);
}

TEST_F(ModuleLoadErrors, SecondLoadOfAServiceIsRefused) {
  std::string error;
  ASSERT_EQ(pnp.LoadDriverModule(u"kt540", KT540_DRIVER_MODULE, &error), STATUS_SUCCESS) << error;
  PDRIVER_OBJECT first = pnp.Driver(u"kt540");
  EXPECT_EQ(pnp.LoadDriverModule(u"kt540", KT540_DRIVER_MODULE, &error), STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(pnp.Driver(u"kt540"), first);
  EXPECT_EQ(pnp.UnloadDriver(u"kt540"), std::vector<std::string>{});
}

}  // namespace
