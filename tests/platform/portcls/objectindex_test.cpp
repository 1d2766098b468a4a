// The index of live filter and pin objects: what it contains after any
// sequence of insertions and removals is what a plain set contains, also
// when addresses crowd onto the same slots, the probe wraps past the
// table's end and the table grows.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <unordered_set>
#include <vector>

#include "objectindex.h"

namespace {

using plat::portcls::ObjectIndex;

const void* Address(uintptr_t value) { return reinterpret_cast<const void*>(value); }

TEST(ObjectIndexTest, NullIsNeverAMember) {
  ObjectIndex index;
  EXPECT_FALSE(index.Contains(nullptr));
  index.Insert(nullptr);
  index.Insert(Address(0x1000));
  EXPECT_FALSE(index.Contains(nullptr));
  EXPECT_EQ(index.size(), 1u);
  index.Erase(nullptr);
  EXPECT_TRUE(index.Contains(Address(0x1000)));
}

// Addresses `stride` apart over `spread` places: a stride of 4096 puts
// many on one home slot, so removals must shift their neighbours back.
struct Crowd {
  int seed;
  uintptr_t stride;
  int spread;
};

class ObjectIndexCrowdTest : public ::testing::TestWithParam<Crowd> {};

TEST_P(ObjectIndexCrowdTest, AgreesWithASetAfterEveryStep) {
  const Crowd crowd = GetParam();
  std::mt19937 rng(crowd.seed);
  std::vector<const void*> addresses;
  for (int i = 0; i < crowd.spread; ++i) addresses.push_back(Address(0x10000 + i * crowd.stride));
  ObjectIndex index;
  std::unordered_set<const void*> expected;
  for (int step = 0; step < 4000; ++step) {
    const void* address = addresses[rng() % addresses.size()];
    if (rng() % 3 != 0) {
      index.Insert(address);
      expected.insert(address);
    } else {
      index.Erase(address);
      expected.erase(address);
    }
    ASSERT_EQ(index.size(), expected.size()) << "step " << step;
    for (const void* candidate : addresses) {
      ASSERT_EQ(index.Contains(candidate), expected.count(candidate) == 1) << "step " << step;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Strides, ObjectIndexCrowdTest,
                         ::testing::Values(Crowd{1, 16, 12}, Crowd{2, 16, 200}, Crowd{3, 4096, 40},
                                           Crowd{4, 4096 + 16, 90}, Crowd{5, 64, 300}));

}  // namespace
