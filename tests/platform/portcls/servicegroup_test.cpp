// Service groups: a notification serves every member once, in the order they
// joined, from the group's DPC; a member that left is served no more, and
// every reference the group took on its members is given back. Groups larger
// than the DPC's stack copy take the other path, so the sizes straddle it.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "machine.h"
#include "portcls.h"

namespace {

// A driver's own sink (not one of the port's pins): it logs its services and
// counts its references.
class LoggingSink final : public IServiceSink {
 public:
  LoggingSink(std::vector<int>* log, int id) : log_(log), id_(id) {}
  NTSTATUS QueryInterface(REFIID, PVOID* object) override {
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override { return --refs_; }
  void RequestService() override { log_->push_back(id_); }
  ULONG refs() const { return refs_; }

 private:
  std::vector<int>* log_;
  int id_;
  ULONG refs_ = 1;
};

class ServiceGroupTest : public ::testing::TestWithParam<int> {};

TEST_P(ServiceGroupTest, ServesEachMemberOncePerNotificationInJoiningOrder) {
  plat::Machine machine;
  const int count = GetParam();
  std::vector<int> log;
  std::vector<std::unique_ptr<LoggingSink>> sinks;
  PSERVICEGROUP group = nullptr;
  ASSERT_EQ(PcNewServiceGroup(&group, nullptr), STATUS_SUCCESS);
  std::vector<int> expected;
  for (int i = 0; i < count; ++i) {
    sinks.push_back(std::make_unique<LoggingSink>(&log, i));
    EXPECT_EQ(group->AddMember(sinks.back().get()), STATUS_SUCCESS);
    expected.push_back(i);
  }
  // A member joins once.
  EXPECT_EQ(group->AddMember(sinks.front().get()), STATUS_SUCCESS);
  EXPECT_EQ(sinks.front()->refs(), 2u);

  // A stream notifies holding its own locks: nothing is served inside.
  KIRQL irql;
  KeRaiseIrql(DISPATCH_LEVEL, &irql);
  group->RequestService();
  EXPECT_TRUE(log.empty()) << "served inside the notification";
  KeLowerIrql(irql);
  machine.RunFor(10000);
  EXPECT_EQ(log, expected);

  // The next pass serves the same members, less one that left.
  log.clear();
  group->RemoveMember(sinks[count / 2].get());
  EXPECT_EQ(sinks[count / 2]->refs(), 1u);
  expected.erase(expected.begin() + count / 2);
  group->RequestService();
  machine.RunFor(10000);
  EXPECT_EQ(log, expected);

  group->Release();
  for (const auto& sink : sinks) EXPECT_EQ(sink->refs(), 1u);
  EXPECT_TRUE(machine.Shutdown().empty());
}

INSTANTIATE_TEST_SUITE_P(MemberCounts, ServiceGroupTest, ::testing::Values(1, 8, 9, 40));

}  // namespace
