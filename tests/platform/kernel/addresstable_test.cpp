// AddressTable: the open-addressing map the pool, the I/O manager, the object
// manager and the fault injector keep their per-address records in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "addresstable.h"

namespace {

using plat::AddressTable;

struct Value {
  int n = 0;
  std::string text;  // owns memory: an erased entry must let go of it
};

template <class Table>
std::map<uintptr_t, int> Contents(const Table& t) {
  std::map<uintptr_t, int> out;
  t.ForEach([&](uintptr_t key, const Value& v) { out[key] = v.n; });
  return out;
}

TEST(AddressTable, EmptyFindsNothing) {
  AddressTable<Value> t;
  EXPECT_TRUE(t.empty());
  EXPECT_EQ(t.Find(uintptr_t{0x1000}), nullptr);
  EXPECT_EQ(t.Find(uintptr_t{0}), nullptr);
  EXPECT_FALSE(t.Erase(uintptr_t{0x1000}));
}

TEST(AddressTable, InsertGivesAFreshValueOnceAndTheSameOneAfter) {
  AddressTable<Value> t;
  auto [v, made] = t.Insert(uintptr_t{0x40});
  ASSERT_TRUE(made);
  EXPECT_EQ(v->n, 0);
  EXPECT_TRUE(v->text.empty());
  v->n = 7;
  v->text = "seven";
  auto [again, madeAgain] = t.Insert(uintptr_t{0x40});
  EXPECT_FALSE(madeAgain);
  EXPECT_EQ(again, v);
  EXPECT_EQ(again->n, 7);
  EXPECT_EQ(t.size(), 1u);
}

// A key used again after its erase, and every slot a probe run left, holds a
// fresh value: nothing of an erased entry is seen again.
TEST(AddressTable, AnErasedEntryLeavesNothingBehind) {
  AddressTable<Value, 1, 4> t;
  for (uintptr_t k = 1; k <= 200; ++k) {
    Value* v = t.Insert(k * 16).first;
    v->n = (int)k;
    v->text.assign(100, 'x');
  }
  for (uintptr_t k = 1; k <= 200; k += 2) EXPECT_TRUE(t.Erase(k * 16));
  for (uintptr_t k = 1; k <= 400; ++k) {
    auto [v, made] = t.Insert(k * 16);
    if (made) {
      EXPECT_EQ(v->n, 0) << k;
      EXPECT_TRUE(v->text.empty()) << k;
    } else {
      EXPECT_EQ(v->n, (int)k) << k;
      EXPECT_EQ(k % 2, 0u) << k;
    }
  }
  EXPECT_EQ(t.size(), 400u);
}

// Random inserts, finds and erases (by key and by found value) against a
// std::map, with keys as the pool gives them (aligned, close together) and
// scattered ones, through growth and long probe runs.
TEST(AddressTable, AgreesWithAMap) {
  for (uintptr_t stride : {uintptr_t{16}, uintptr_t{64}, uintptr_t{4096}, uintptr_t{0}}) {
    std::mt19937_64 rng(42 + stride);
    AddressTable<Value> t;
    std::map<uintptr_t, int> ref;
    auto key = [&] {
      uintptr_t k = stride ? (1 + rng() % 3000) * stride : (uintptr_t)(rng() | 1);
      return k;
    };
    std::vector<uintptr_t> used;
    for (int step = 0; step < 20000; ++step) {
      const unsigned op = rng() % 8;
      uintptr_t k = (!used.empty() && rng() % 2) ? used[rng() % used.size()] : key();
      if (op < 4) {
        auto [v, made] = t.Insert(k);
        EXPECT_EQ(made, ref.count(k) == 0);
        if (made) {
          v->n = step;
          ref[k] = step;
          used.push_back(k);
        }
      } else if (op < 6) {
        EXPECT_EQ(t.Erase(k), ref.erase(k) == 1);
      } else if (op < 7) {
        Value* v = t.Find(k);
        if (v != nullptr) {
          t.EraseFound(v);
          EXPECT_EQ(ref.erase(k), 1u);
        } else {
          EXPECT_EQ(ref.count(k), 0u);
        }
      } else {
        const Value* v = t.Find(k);
        ASSERT_EQ(v != nullptr, ref.count(k) == 1);
        if (v) EXPECT_EQ(v->n, ref[k]);
      }
      ASSERT_EQ(t.size(), ref.size());
    }
    EXPECT_EQ(Contents(t), ref);
    for (const auto& [k, n] : ref) {
      const Value* v = t.Find(k);
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(v->n, n);
    }
  }
}

TEST(AddressTable, RetainKeepsWhatItIsToldAndAllOfIt) {
  AddressTable<Value> t;
  std::map<uintptr_t, int> kept;
  for (uintptr_t k = 1; k <= 1000; ++k) {
    t.Insert(k * 48).first->n = (int)k;
    if (k % 3 == 0) kept[k * 48] = (int)k;
  }
  t.Retain([](uintptr_t, const Value& v) { return v.n % 3 == 0; });
  EXPECT_EQ(t.size(), kept.size());
  EXPECT_EQ(Contents(t), kept);
  EXPECT_EQ(t.Find(uintptr_t{48}), nullptr);
  ASSERT_NE(t.Find(uintptr_t{3 * 48}), nullptr);
  auto [v, made] = t.Insert(uintptr_t{48});
  EXPECT_TRUE(made);
  EXPECT_EQ(v->n, 0);
}

TEST(AddressTable, ClearEmptiesAndTheTableIsUsableAfter) {
  AddressTable<Value> t;
  for (uintptr_t k = 1; k <= 100; ++k) t.Insert(k).first->n = 1;
  t.Clear();
  EXPECT_TRUE(t.empty());
  EXPECT_EQ(t.Find(uintptr_t{5}), nullptr);
  int n = 0;
  t.ForEach([&](uintptr_t, Value&) { ++n; });
  EXPECT_EQ(n, 0);
  t.Insert(uintptr_t{5}).first->n = 3;
  EXPECT_EQ(t.Find(uintptr_t{5})->n, 3);
}

}  // namespace
