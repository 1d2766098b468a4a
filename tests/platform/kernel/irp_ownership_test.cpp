// Who owns an IRP: a dispatch routine that returns STATUS_PENDING has marked
// it pending (or has a completion routine that passes the mark up), one that
// marked it returns STATUS_PENDING, and an IRP a lower driver still holds is
// not sent down again.
#include <gtest/gtest.h>

#include "irp_stack_fixture.h"

namespace {

using namespace irptest;
using plat::Machine;

class IrpOwnership : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

LowerExt* Ext(PDEVICE_OBJECT dev) { return static_cast<LowerExt*>(dev->DeviceExtension); }

void Finish(PIRP irp) {
  irp->IoStatus.Status = STATUS_SUCCESS;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Lower drivers that break the pending rule, each in its own way.
NTSTATUS PendWithoutMark(PDEVICE_OBJECT dev, PIRP irp) {
  Ext(dev)->pending = irp;
  return STATUS_PENDING;
}
NTSTATUS CompleteAndSayPending(PDEVICE_OBJECT, PIRP irp) {
  Finish(irp);
  return STATUS_PENDING;
}
NTSTATUS MarkButSaySuccess(PDEVICE_OBJECT dev, PIRP irp) {
  IoMarkIrpPending(irp);
  Ext(dev)->pending = irp;
  return STATUS_SUCCESS;
}
NTSTATUS MarkCompleteAndSaySuccess(PDEVICE_OBJECT, PIRP irp) {
  IoMarkIrpPending(irp);
  Finish(irp);
  return STATUS_SUCCESS;
}
NTSTATUS CompleteAndSayFailure(PDEVICE_OBJECT, PIRP irp) {
  Finish(irp);
  return STATUS_UNSUCCESSFUL;
}

// A filter whose completion routine forgets to pass the lower driver's
// pending mark up while its dispatch routine returns the lower's status.
NTSTATUS ForgetfulComplete(PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_SUCCESS; }
NTSTATUS ForgetfulFilter(PDEVICE_OBJECT dev, PIRP irp) {
  auto* x = static_cast<UpperExt*>(dev->DeviceExtension);
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, ForgetfulComplete, nullptr, TRUE, TRUE, TRUE);
  return IoCallDriver(x->lower, irp);
}

struct PendingCase {
  const char* name;
  PDRIVER_DISPATCH lower;
  PDRIVER_DISPATCH upper;  // null: the fixture's filter
  const char* report;
};

const PendingCase kPendingCases[] = {
    {"pending without the mark, finished later", PendWithoutMark, nullptr, "returned STATUS_PENDING .* without IoMarkIrpPending"},
    {"pending without the mark, finished at once", CompleteAndSayPending, nullptr, "returned STATUS_PENDING .* without IoMarkIrpPending"},
    {"marked but success, finished later", MarkButSaySuccess, nullptr, "marked IRP .* pending but returned 0x0 instead of STATUS_PENDING"},
    {"marked but success, finished at once", MarkCompleteAndSaySuccess, nullptr, "marked IRP .* pending but returned 0x0"},
    {"completed with success, returns a failure", CompleteAndSayFailure, nullptr, "returned 0x[cC]0000001 for IRP .*, which was completed with status 0x0"},
    {"filter routine drops the lower's mark", nullptr, ForgetfulFilter, "major function 15\\) of device .* of \\\\Driver\\\\filter returned STATUS_PENDING"},
};

TEST_F(IrpOwnership, PendingStatusAndMarkMustAgree) {
  for (const PendingCase& c : kPendingCases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(
        {
          Machine m;
          Stack s;
          s.Build();
          s.lower->mode = LowerMode::Pend;
          if (c.lower)
            for (auto& f : s.lowerDriver->MajorFunction) f = c.lower;
          if (c.upper)
            for (auto& f : s.upperDriver->MajorFunction) f = c.upper;
          Owner o;
          PIRP irp = IoAllocateIrp(s.upperDev->StackSize, FALSE);
          o.Send(s.upperDev, irp);
          if (s.lower->pending) LowerFinish(s.lower);
          o.Wait();
          IoFreeIrp(irp);
          s.Teardown();
          std::exit(0);
        },
        c.report);
  }
}

TEST_F(IrpOwnership, DriversThatKeepTheRulesAreNotReported) {
  // Pended and finished from a DPC, through a filter that skips its location
  // and through one whose routine passes the mark up; finished at once.
  struct Clean {
    LowerMode lower;
    FilterMode filter;
  };
  const Clean kClean[] = {{LowerMode::Pend, FilterMode::Skip},
                          {LowerMode::Pend, FilterMode::Routine},
                          {LowerMode::Complete, FilterMode::Skip},
                          {LowerMode::Complete, FilterMode::Routine}};
  for (const Clean& c : kClean) {
    Machine m;
    Stack s;
    s.Build();
    s.lower->mode = c.lower;
    s.upper->mode = c.filter;
    Owner o;
    PIRP irp = IoAllocateIrp(s.upperDev->StackSize, FALSE);
    NTSTATUS status = o.Send(s.upperDev, irp);
    EXPECT_EQ(status, c.lower == LowerMode::Pend ? STATUS_PENDING : STATUS_SUCCESS);
    if (c.lower == LowerMode::Pend) KeInsertQueueDpc(&s.lower->dpc, nullptr, nullptr);
    o.Wait();
    EXPECT_EQ(o.pendingReturned, c.lower == LowerMode::Pend);
    // Taken back by its owner, the same IRP may go down again.
    s.lower->mode = LowerMode::Complete;
    EXPECT_EQ(o.Send(s.upperDev, irp), STATUS_SUCCESS);
    o.Wait();
    IoFreeIrp(irp);
    s.Teardown();
    EXPECT_TRUE(m.Shutdown().empty());
  }
}

TEST_F(IrpOwnership, SendingAnIrpALowerDriverHoldsFails) {
  // Sent again by its owner while the function driver has it pended.
  EXPECT_DEATH(
      {
        Machine m;
        Stack s;
        s.Build();
        s.lower->mode = LowerMode::Pend;
        Owner o;
        PIRP irp = IoAllocateIrp(s.upperDev->StackSize, FALSE);
        o.Send(s.upperDev, irp);
        IoCallDriver(s.upperDev, irp);
      },
      "IRP .* sent down again to device .* of \\\\Driver\\\\filter, which still holds it .*it returned 0x103");
}

}  // namespace
