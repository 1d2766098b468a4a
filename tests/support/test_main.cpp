// The main of every test binary: the framework's, with the seam check
// after each test.
#include <gtest/gtest.h>

#include "seamlistener.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new kttest::SeamListener);
  return RUN_ALL_TESTS();
}
