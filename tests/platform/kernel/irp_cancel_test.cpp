// IoCancelIrp: with and without a cancel routine, and racing the driver's
// own completion over many seeds of the scheduler.
#include <gtest/gtest.h>

#include "irp_stack_fixture.h"
#include "scheduler.h"

namespace {

using namespace irptest;
using plat::Machine;
using plat::MachineConfig;

TEST(IrpCancel, WithoutCancelRoutineOnlyMarksTheIrp) {
  Machine m;
  Stack s;
  s.Build();
  s.lower->mode = LowerMode::Pend;
  // With no cancel routine installed by LowerDispatch, IoCancelIrp can only set the Cancel flag
  // and return FALSE, and LowerFinish completes without having to claim the IRP first.
  s.lower->cancelable = false;
  s.lower->status = STATUS_CANCELLED;  // what the driver does when it sees Irp->Cancel
  Owner o;
  PIRP irp = IoAllocateIrp(s.upperDev->StackSize, FALSE);
  ASSERT_EQ(o.Send(s.upperDev, irp), STATUS_PENDING);
  EXPECT_FALSE(IoCancelIrp(irp));
  EXPECT_TRUE(__atomic_load_n(&irp->Cancel, __ATOMIC_SEQ_CST));
  EXPECT_EQ(o.calls, 0);  // still the driver's
  EXPECT_EQ(m.objects().io().IrpsInFlight(), 1u);
  LowerFinish(s.lower);
  EXPECT_EQ(o.calls, 1);
  EXPECT_EQ(o.status, STATUS_CANCELLED);
  EXPECT_TRUE(o.cancel);
  IoFreeIrp(irp);
  s.Teardown();
  EXPECT_TRUE(m.Shutdown().empty());
}

TEST(IrpCancel, CancelRoutineCompletesTheIrp) {
  Machine m;
  Stack s;
  s.Build();
  s.lower->mode = LowerMode::Pend;
  s.lower->cancelable = true;
  Owner o;
  PIRP irp = IoAllocateIrp(s.upperDev->StackSize, FALSE);
  ASSERT_EQ(o.Send(s.upperDev, irp), STATUS_PENDING);
  EXPECT_NE(__atomic_load_n(&irp->CancelRoutine, __ATOMIC_SEQ_CST), nullptr);
  // IoCancelIrp calls LowerCancel on this thread, so the IRP is complete when it returns. The
  // configured status is still STATUS_SUCCESS, so the STATUS_CANCELLED checked below can only come
  // from that routine. Owner::Complete keeps the IRP, which is why it can be cancelled again and
  // then freed here.
  EXPECT_TRUE(IoCancelIrp(irp));
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);  // the routine released the cancel spin lock
  EXPECT_EQ(s.lower->cancelRoutineCalls, 1);
  EXPECT_EQ(o.calls, 1);
  EXPECT_EQ(o.status, STATUS_CANCELLED);
  EXPECT_EQ(s.upper->routineSawStatus, STATUS_CANCELLED);
  EXPECT_TRUE(o.pendingReturned);
  // A second cancel finds no routine.
  EXPECT_FALSE(IoCancelIrp(irp));
  IoFreeIrp(irp);
  s.Teardown();
  EXPECT_TRUE(m.Shutdown().empty());
}

TEST(IrpCancel, CancelOnlyRoutineRunsWhenCancelled) {
  // A routine asked for on cancel only still runs for a cancelled IRP that
  // completes with success.
  Machine m;
  Stack s;
  s.Build();
  s.lower->mode = LowerMode::Pend;
  s.upper->onSuccess = FALSE;
  s.upper->onError = FALSE;
  s.upper->onCancel = TRUE;
  Owner o;
  PIRP irp = IoAllocateIrp(s.upperDev->StackSize, FALSE);
  ASSERT_EQ(o.Send(s.upperDev, irp), STATUS_PENDING);
  // The lower driver is not cancelable by default, so this only sets Cancel. LowerFinish then
  // completes with STATUS_SUCCESS, and onCancel is the one condition left that can select the
  // filter's routine.
  EXPECT_FALSE(IoCancelIrp(irp));
  LowerFinish(s.lower);
  EXPECT_EQ(s.upper->routineCalls, 1);
  EXPECT_EQ(o.status, STATUS_SUCCESS);
  IoFreeIrp(irp);
  s.Teardown();
  EXPECT_TRUE(m.Shutdown().empty());
}

// Lives on the test's stack and is read by the thread, so the thread must be joined before it goes
// out of scope.
struct RaceStart {
  KEVENT go;
  LowerExt* lower;
};

VOID CompleteWhenTold(PVOID ctx) {
  auto* r = static_cast<RaceStart*>(ctx);
  KeWaitForSingleObject(&r->go, Executive, KernelMode, FALSE, nullptr);
  LowerFinish(r->lower);
}

TEST(IrpCancel, CancelRacingCompletionCompletesExactlyOnce) {
  int cancelledWins = 0, completionWins = 0;
  // Each seed gets its own machine, stack and IRP, so no state carries over from one interleaving
  // to the next.
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    MachineConfig config;
    config.seed = seed;
    Machine m(config);
    Stack s;
    s.Build();
    s.lower->mode = LowerMode::Pend;
    s.lower->cancelable = true;
    s.lower->status = STATUS_SUCCESS;
    Owner o;
    PIRP irp = IoAllocateIrp(s.upperDev->StackSize, FALSE);
    ASSERT_EQ(o.Send(s.upperDev, irp), STATUS_PENDING);
    RaceStart race;
    KeInitializeEvent(&race.go, NotificationEvent, FALSE);
    race.lower = s.lower;
    Thread t;
    t.Start(CompleteWhenTold, &race);
    // From here both sides try to take the cancel routine out of the IRP. Whoever gets the
    // non-null pointer completes it; if LowerFinish gets null, it returns without completing.
    KeSetEvent(&race.go, IO_NO_INCREMENT, FALSE);
    BOOLEAN cancelled = IoCancelIrp(irp);
    o.Wait();
    // LowerFinish touches the IRP even when it loses the race, so the thread has to end before
    // IoFreeIrp.
    t.Join();
    EXPECT_EQ(o.calls, 1);
    // Both LowerCancel and LowerFinish count here, so a double completion would show as 2.
    EXPECT_EQ(s.lower->completions, 1);
    EXPECT_EQ(s.lower->cancelRoutineCalls, cancelled ? 1 : 0);
    EXPECT_EQ(o.status, cancelled ? STATUS_CANCELLED : STATUS_SUCCESS);
    (cancelled ? cancelledWins : completionWins)++;
    IoFreeIrp(irp);
    s.Teardown();
    EXPECT_TRUE(m.Shutdown().empty());
  }
  // The tallies are checked only in deterministic mode, where the seed decides the order.
  if (MachineConfig::DefaultSchedMode() == plat::SchedMode::Deterministic) {
    // The seeds reach both orders.
    EXPECT_GT(cancelledWins, 0);
    EXPECT_GT(completionWins, 0);
  }
}

}  // namespace
