// The test runner's check that no seam outlives the test that installed it:
// after every test each seam of the images in the process must be back at
// its built-in; one that is not fails that test by name and is put back, so
// the next test starts on the product's own tables.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kttest {

// The names of the seams not at their built-in now.
std::vector<std::string> SeamsAwayFromBuiltIn();

class SeamListener : public testing::EmptyTestEventListener {
 public:
  void OnTestEnd(const testing::TestInfo& test) override;
};

}  // namespace kttest
