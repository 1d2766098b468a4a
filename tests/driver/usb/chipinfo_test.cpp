// The identification behind `kt540 info --family X --variant V`.
#include <gtest/gtest.h>

#include "chip_info.h"

namespace {

// Checks that a family letter and variant resolve to a capability word and that the word is
// described correctly. The low 16 bits give the model and the upper bytes the suffix text:
// 0x46440216 splits into 0x0216, which is 534, and 0x46 0x44, which is "FD".
TEST(ChipInfo, IdentifiesAVariantAndFormatsTheWord) {
  std::string error;
  auto id = sim::families::IdentifyChip('a', "FD", &error);
  ASSERT_TRUE(id) << error;
  EXPECT_EQ(id->family, 'A');
  EXPECT_EQ(id->capability, 0x46440216u);
  EXPECT_EQ(sim::families::FormatChipIdentity('a', "FD", *id),
            "family A variant FD: detected family A, capability 0x46440216, model 534 (0x0216), suffix FD");
  // Here 0x2B is the character '+'; 7413 has zero upper bytes, so no suffix is printed.
  EXPECT_EQ(sim::families::DescribeCapability(0x2B000213), "model 531 (0x0213), suffix +");
  EXPECT_EQ(sim::families::DescribeCapability(7413), "model 7413 (0x1CF5)");
}

TEST(ChipInfo, UnknownFamilyOrVariantIsAClearError) {
  std::string error;
  EXPECT_FALSE(sim::families::IdentifyChip('H', "", &error));
  EXPECT_EQ(error, "unknown chip family 'H' (A to G)");
  EXPECT_FALSE(sim::families::IdentifyChip('B', "9999", &error));
  EXPECT_EQ(error, "family B has no variant '9999'; variants: 0211 0212");
}

}  // namespace
