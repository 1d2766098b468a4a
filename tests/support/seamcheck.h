// Checks of one seam, for the tables of each layer's seams: an install lasts
// exactly as long as its restorer, null installs the built-in, and the
// runner fails a test that leaves the seam installed and puts it back.
#pragma once

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "seamlistener.h"
#include "testseam.h"

namespace kttest {

// A table unlike any built-in (nothing calls through it while it is in).
template <typename Slots>
const Slots& UnlikeTheBuiltIn() {
  alignas(Slots) static unsigned char bytes[sizeof(Slots)];
  std::memset(bytes, 0x5A, sizeof(Slots));
  return *reinterpret_cast<const Slots*>(bytes);
}

template <typename Slots>
void ExpectInstallsEndWithTheirRestorers(plat::TestSeam<Slots>& seam) {
  SCOPED_TRACE(seam.Name());
  const Slots* other = &UnlikeTheBuiltIn<Slots>();
  ASSERT_TRUE(seam.IsBuiltIn()) << "the runner starts every test on the built-ins";
  {
    auto outer = seam.Install(other);
    EXPECT_FALSE(seam.IsBuiltIn());
    EXPECT_EQ(SeamsAwayFromBuiltIn(), std::vector<std::string>{seam.Name()});
    {
      auto inner = seam.Install(nullptr);
      EXPECT_TRUE(seam.IsBuiltIn()) << "null installs the built-in";
    }
    EXPECT_FALSE(seam.IsBuiltIn()) << "the inner restorer puts back the outer install";
  }
  EXPECT_TRUE(seam.IsBuiltIn());
  EXPECT_TRUE(SeamsAwayFromBuiltIn().empty());
}

// A seam still installed when the test ends (its restorer held past the
// runner's check, as a leaked one would be).
template <typename Slots>
void ExpectTheRunnerCatchesALeftInstall(plat::TestSeam<Slots>& seam) {
  SCOPED_TRACE(seam.Name());
  auto leaked = seam.Install(&UnlikeTheBuiltIn<Slots>());
  SeamListener runner;
  const testing::TestInfo& test = *testing::UnitTest::GetInstance()->current_test_info();
  EXPECT_NONFATAL_FAILURE(runner.OnTestEnd(test), std::string("seam ") + seam.Name() + " installed");
  EXPECT_TRUE(seam.IsBuiltIn()) << "the runner puts the built-in back for the next test";
  // Put back, the seam passes the check.
  testing::TestPartResultArray failures;
  {
    testing::ScopedFakeTestPartResultReporter intercept(
        testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    runner.OnTestEnd(test);
  }
  EXPECT_EQ(failures.size(), 0);
}

}  // namespace kttest
