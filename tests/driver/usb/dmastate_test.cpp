// The stream state table: every state under every command, written out here
// independently of the table in the driver, so a changed row shows up as a
// changed cell.
#include <gtest/gtest.h>

#include "dmastate.h"

namespace {

constexpr DMA_STEP S(LONG next, DMA_ACTION action) { return {next, action}; }

// Shorthands for the cells.
constexpr DMA_ACTION None = DmaActNone, Refuse = DmaActRefuse, Submit = DmaActStartTransfers,
                     Restart = DmaActCancelThenStart, StopNow = DmaActStopNow, Wake = DmaActWakeWorker,
                     Suspend = DmaActSuspend, Leave = DmaActLeave;

struct OwnerRow {
  LONG state;
  // start, stop, set format, rate change, error, D3, D0, exit
  DMA_STEP cells[8];
};

constexpr DMA_COMMAND kOwnerCommands[8] = {DmaCmdStart,     DmaCmdStop,      DmaCmdSetFormat, DmaCmdRateChange,
                                           DmaCmdError,     DmaCmdPowerDown, DmaCmdPowerUp,   DmaCmdExit};
const char* const kOwnerNames[8] = {"start", "stop", "set format", "rate change", "error", "D3", "D0", "exit"};

// clang-format off
constexpr OwnerRow kOwnerTable[] = {
  //      start            stop             format        rate          error         D3               D0          exit
  {0,  {S(4, Submit),  S(0, None),     S(0, None),  S(0, None),   S(0, None),   S(11, None),     S(0, None),  S(12, Leave)}},
  {1,  {S(3, Restart), S(1, Refuse),   S(1, None),  S(1, None),   S(6, Wake),   S(11, Suspend),  S(1, None),  S(12, Leave)}},
  {2,  {S(3, Restart), S(2, Refuse),   S(2, None),  S(2, None),   S(2, None),   S(11, Suspend),  S(2, None),  S(12, Leave)}},
  {3,  {S(3, Refuse),  S(3, Refuse),   S(3, None),  S(3, None),   S(3, None),   S(11, Suspend),  S(3, None),  S(12, Leave)}},
  {4,  {S(4, Refuse),  S(4, Refuse),   S(4, None),  S(4, None),   S(4, None),   S(11, Suspend),  S(4, None),  S(12, Leave)}},
  {5,  {S(5, Refuse),  S(3, StopNow),  S(5, None),  S(9, Wake),   S(7, Wake),   S(11, Suspend),  S(5, None),  S(12, Leave)}},
  {6,  {S(3, Restart), S(6, Refuse),   S(6, None),  S(6, None),   S(6, None),   S(11, Suspend),  S(6, None),  S(12, Leave)}},
  {7,  {S(7, Refuse),  S(3, StopNow),  S(7, None),  S(7, None),   S(7, None),   S(11, Suspend),  S(7, None),  S(12, Leave)}},
  {8,  {S(4, Submit),  S(1, None),     S(8, None),  S(8, None),   S(8, None),   S(11, Suspend),  S(8, None),  S(12, Leave)}},
  {9,  {S(9, Refuse),  S(3, StopNow),  S(9, None),  S(9, None),   S(9, None),   S(11, Suspend),  S(9, None),  S(12, Leave)}},
  {10, {S(10, Refuse), S(3, StopNow),  S(10, None), S(10, None),  S(10, None),  S(11, Suspend),  S(10, None), S(12, Leave)}},
  {11, {S(11, Refuse), S(11, None),    S(11, None), S(11, None),  S(11, None),  S(11, None),     S(0, None),  S(12, Leave)}},
  {12, {S(12, Refuse), S(12, Refuse),  S(12, None), S(12, None),  S(12, None),  S(12, None),     S(12, None), S(12, Leave)}},
};
// clang-format on

TEST(DmaStateTable, EveryStateUnderEveryOwnerCommand) {
  ASSERT_EQ(std::size(kOwnerTable), static_cast<size_t>(kDmaStateCount));
  for (const OwnerRow& row : kOwnerTable) {
    for (int c = 0; c < 8; ++c) {
      DMA_STEP got = DmaStateTransition(row.state, kOwnerCommands[c]);
      EXPECT_EQ(got.Next, row.cells[c].Next) << "state " << row.state << ", " << kOwnerNames[c];
      EXPECT_EQ(got.Action, row.cells[c].Action) << "state " << row.state << ", " << kOwnerNames[c];
    }
  }
}

// The engine's own follow-up commands: only the states they are meant for
// move; anywhere else the command finds its state taken and does nothing
// (the restart, which must then not submit, is refused).
struct FollowUp {
  DMA_COMMAND command;
  const char* name;
  LONG from;
  DMA_STEP step;
};

constexpr FollowUp kFollowUps[] = {
    {DmaCmdDrained, "drained", 1, S(2, Wake)},
    {DmaCmdWork, "work", 2, S(3, StopNow)},
    {DmaCmdWork, "work", 6, S(8, DmaActRecover)},
    {DmaCmdWork, "work", 7, S(8, DmaActRecover)},
    {DmaCmdWork, "work", 9, S(10, DmaActChangeRate)},
    {DmaCmdWork, "work", 12, S(12, Leave)},
    {DmaCmdRestart, "restart", 3, S(4, Submit)},
    {DmaCmdStarted, "started", 4, S(5, DmaActMarkRunning)},
    {DmaCmdStartFailed, "start failed", 4, S(0, DmaActSettleIdle)},
    {DmaCmdSettled, "settled", 3, S(0, DmaActSignalIdle)},
    {DmaCmdRecovered, "recovered", 8, S(5, DmaActResume)},
    {DmaCmdRecovered, "recovered", 1, S(0, DmaActSettleIdle)},
    {DmaCmdRecoveryEnded, "recovery ended", 8, S(0, DmaActSettleIdle)},
    {DmaCmdRecoveryEnded, "recovery ended", 1, S(0, DmaActSettleIdle)},
};

TEST(DmaStateTable, FollowUpsMoveOnlyTheirOwnStates) {
  for (DMA_COMMAND command : {DmaCmdDrained, DmaCmdWork, DmaCmdRestart, DmaCmdStarted, DmaCmdStartFailed,
                              DmaCmdSettled, DmaCmdRecovered, DmaCmdRecoveryEnded}) {
    for (LONG state = 0; state < kDmaStateCount; ++state) {
      DMA_STEP want = S(state, command == DmaCmdRestart ? Refuse : None);
      const char* name = "";
      for (const FollowUp& f : kFollowUps) {
        if (f.command == command && f.from == state) {
          want = f.step;
          name = f.name;
        }
      }
      DMA_STEP got = DmaStateTransition(state, command);
      EXPECT_EQ(got.Next, want.Next) << "state " << state << ", command " << command << " " << name;
      EXPECT_EQ(got.Action, want.Action) << "state " << state << ", command " << command << " " << name;
    }
  }
}

// The paths the stream takes, walked through the table: each ends at rest or
// running, never in a state from which stop or start cannot complete.
struct Path {
  const char* name;
  std::initializer_list<DMA_COMMAND> commands;
  LONG end;
};

const Path kPaths[] = {
    {"start, stop", {DmaCmdStart, DmaCmdStarted, DmaCmdStop, DmaCmdSettled}, DmaIdle},
    // A stop of an idle stream leaves it idle, so the next start submits.
    {"stop while idle, then start", {DmaCmdStop, DmaCmdStart, DmaCmdStarted}, DmaRunning},
    {"error while running, recovered", {DmaCmdStart, DmaCmdStarted, DmaCmdError, DmaCmdWork, DmaCmdRecovered}, DmaRunning},
    {"error while running, device gone",
     {DmaCmdStart, DmaCmdStarted, DmaCmdError, DmaCmdWork, DmaCmdRecoveryEnded}, DmaIdle},
    {"stop during recovery, recovered",
     {DmaCmdStart, DmaCmdStarted, DmaCmdError, DmaCmdWork, DmaCmdStop, DmaCmdRecovered}, DmaIdle},
    {"stop during recovery, then start",
     {DmaCmdStart, DmaCmdStarted, DmaCmdError, DmaCmdWork, DmaCmdStop, DmaCmdRecoveryEnded, DmaCmdStart,
      DmaCmdStarted}, DmaRunning},
    // A port that did not answer leaves the stream recovering, IRPs all back.
    {"port silent during recovery, then start",
     {DmaCmdStart, DmaCmdStarted, DmaCmdError, DmaCmdWork, DmaCmdStart, DmaCmdStarted}, DmaRunning},
    {"D0 while running keeps it running", {DmaCmdStart, DmaCmdStarted, DmaCmdPowerUp}, DmaRunning},
    {"D3 then D0 then start", {DmaCmdStart, DmaCmdStarted, DmaCmdPowerDown, DmaCmdPowerUp, DmaCmdStart,
                               DmaCmdStarted}, DmaRunning},
    {"rate change, then stop and start",
     {DmaCmdStart, DmaCmdStarted, DmaCmdRateChange, DmaCmdWork, DmaCmdStop, DmaCmdSettled, DmaCmdStart,
      DmaCmdStarted}, DmaRunning},
    // The rate-change request loses to a stop that got there first.
    {"rate change after a stop", {DmaCmdStart, DmaCmdStarted, DmaCmdStop, DmaCmdRateChange, DmaCmdSettled},
     DmaIdle},
    {"failed start", {DmaCmdStart, DmaCmdStartFailed}, DmaIdle},
    {"exit while suspended", {DmaCmdPowerDown, DmaCmdExit, DmaCmdPowerDown, DmaCmdPowerUp}, DmaExit},
};

TEST(DmaStateTable, PathsEndRunningOrAtRest) {
  for (const Path& path : kPaths) {
    LONG state = DmaIdle;
    for (DMA_COMMAND command : path.commands) {
      DMA_STEP step = CommitDmaCommand(&state, command, nullptr);
      EXPECT_NE(step.Action, DmaActRefuse) << path.name << ": command " << command << " in state " << state;
    }
    EXPECT_EQ(state, path.end) << path.name;
  }
}

TEST(DmaStateTable, CommitReportsThePreviousStateAndRejectsNonsense) {
  LONG state = DmaRunning;
  LONG previous = -1;
  DMA_STEP step = CommitDmaCommand(&state, DmaCmdError, &previous);
  EXPECT_EQ(previous, DmaRunning);
  EXPECT_EQ(state, DmaErrorRunning);
  EXPECT_EQ(step.Action, DmaActWakeWorker);

  // A refused command writes nothing.
  step = CommitDmaCommand(&state, DmaCmdStart, &previous);
  EXPECT_EQ(step.Action, DmaActRefuse);
  EXPECT_EQ(state, DmaErrorRunning);

  for (LONG bad : {-1L, 13L, 0x7FFFFFFFL}) {
    DMA_STEP s = DmaStateTransition(bad, DmaCmdStart);
    EXPECT_EQ(s.Action, DmaActRefuse) << bad;
    EXPECT_EQ(s.Next, bad);
  }
  EXPECT_EQ(DmaStateTransition(DmaIdle, static_cast<DMA_COMMAND>(kDmaCommandCount)).Action, DmaActRefuse);
}

}  // namespace
