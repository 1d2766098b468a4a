// The seam template over tables of each shape the product has (a structure
// of entry points, an array of them, a single one): installs and their
// restorers nest, move and fold, and a seam leaves the runner's list with
// the image that defined it.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "seamcheck.h"
#include "testseam.h"

namespace {

int One() { return 1; }
int Two() { return 2; }
int Three() { return 3; }

struct Table {
  int (*First)();
  int (*Second)();
};
const Table kBuiltInTable = {One, Two};
Table g_Table = kBuiltInTable;
plat::TestSeam<Table> g_TableSeam("Table", g_Table, kBuiltInTable);

typedef int (*Entry)();
typedef Entry EntryArray[3];
const EntryArray kBuiltInArray = {One, Two, Three};
EntryArray g_Array = {One, Two, Three};
plat::TestSeam<EntryArray> g_ArraySeam("Array", g_Array, kBuiltInArray);

const Entry kBuiltInEntry = One;
Entry g_Entry = kBuiltInEntry;
plat::TestSeam<Entry> g_EntrySeam("Entry", g_Entry, kBuiltInEntry);

TEST(TestSeam, EachShapeEndsItsInstallsWithTheirRestorers) {
  kttest::ExpectInstallsEndWithTheirRestorers(g_TableSeam);
  kttest::ExpectInstallsEndWithTheirRestorers(g_ArraySeam);
  kttest::ExpectInstallsEndWithTheirRestorers(g_EntrySeam);
}

TEST(TestSeam, TheRunnerFailsATestThatLeavesAnyShapeInstalled) {
  kttest::ExpectTheRunnerCatchesALeftInstall(g_TableSeam);
  kttest::ExpectTheRunnerCatchesALeftInstall(g_ArraySeam);
  kttest::ExpectTheRunnerCatchesALeftInstall(g_EntrySeam);
}

TEST(TestSeam, TheRunnerNamesEverySeamLeftInstalled) {
  const Table swapped = {Two, One};
  const Entry three = Three;
  auto table = g_TableSeam.Install(&swapped);
  auto entry = g_EntrySeam.Install(&three);
  std::vector<std::string> away = kttest::SeamsAwayFromBuiltIn();
  std::sort(away.begin(), away.end());
  EXPECT_EQ(away, (std::vector<std::string>{"Entry", "Table"}));
}

TEST(TestSeam, ChangeEditsTheLiveTableAndRestoresWhatItFound) {
  const Table swapped = {Two, One};
  auto outer = g_TableSeam.Install(&swapped);
  {
    auto change = g_TableSeam.Change([](Table& t) { t.Second = Three; });
    EXPECT_EQ(g_Table.First(), 2) << "the change starts from the live table";
    EXPECT_EQ(g_Table.Second(), 3);
  }
  EXPECT_EQ(g_Table.First(), 2);
  EXPECT_EQ(g_Table.Second(), 1);
  auto entry = g_ArraySeam.Change([](EntryArray& a) { a[1] = Three; });
  EXPECT_EQ(g_Array[0](), 1);
  EXPECT_EQ(g_Array[1](), 3);
  EXPECT_EQ(g_Array[2](), 3);
}

// A fixture's restorer that a test installs into again ends where the
// fixture started; a moved restorer restores once, from where it went.
TEST(TestSeam, RestorersFoldIntoTheEarliestAndMoveWithoutRestoring) {
  const Entry two = Two, three = Three;
  plat::SeamRestorer<Entry> fixture = g_EntrySeam.Install(&two);
  fixture = g_EntrySeam.Install(&three);
  EXPECT_EQ(g_Entry(), 3);
  fixture.Restore();
  EXPECT_EQ(g_Entry(), 1) << "the earlier table of the two";
  fixture.Restore();  // spent: nothing more
  EXPECT_EQ(g_Entry(), 1);

  std::optional<plat::SeamRestorer<Entry>> moved;
  {
    auto first = g_EntrySeam.Install(&two);
    moved.emplace(std::move(first));
    EXPECT_EQ(g_Entry(), 2) << "a move restores nothing";
  }
  EXPECT_EQ(g_Entry(), 2) << "the moved-from restorer is empty";
  moved.reset();
  EXPECT_EQ(g_Entry(), 1);

  // Assigned a restorer of another install chain after its own was spent,
  // a restorer takes the new one.
  plat::SeamRestorer<Entry> later;
  later = g_EntrySeam.Install(&three);
  EXPECT_EQ(g_Entry(), 3);
  later.Restore();
  EXPECT_EQ(g_Entry(), 1);
}

TEST(TestSeam, ASeamLeavesTheListWithItsImage) {
  auto listed = [](const plat::TestSeamBase* wanted) {
    bool found = false;
    struct Search {
      const plat::TestSeamBase* wanted;
      bool* found;
    } search = {wanted, &found};
    plat::ForEachTestSeam(
        [](plat::TestSeamBase& seam, void* context) {
          auto* s = static_cast<Search*>(context);
          if (&seam == s->wanted) *s->found = true;
        },
        &search);
    return found;
  };
  Entry live = One;
  const plat::TestSeamBase* address = nullptr;
  {
    plat::TestSeam<Entry> image("Unloaded", live, kBuiltInEntry);
    address = &image;
    EXPECT_TRUE(listed(address));
  }
  EXPECT_FALSE(listed(address));
  EXPECT_TRUE(listed(&g_TableSeam));
}

}  // namespace
