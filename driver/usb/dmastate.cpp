#include "dmastate.h"

#include "ke.h"

namespace {

constexpr ULONG In(DMA_STATE s) { return 1u << s; }
template <typename... More>
constexpr ULONG In(DMA_STATE s, More... more) {
  return In(s) | In(more...);
}
constexpr ULONG kAnyState = (1u << kDmaStateCount) - 1;

// A row moves a state of `from` to `next` under `command`; a state that no
// row of the command names stays where it is, with the command's default.
// kKeep as `next` means "stays where it is".
constexpr LONG kKeep = -1;

struct DmaRow {
  DMA_COMMAND Command;
  ULONG From;
  LONG Next;
  DMA_ACTION Action;
};

// A start from a state with transfers draining, or with an error not yet
// handled, cancels and awaits the IRPs before it submits them afresh: the
// IRPs in flight are never handed down a second time. A start never waits
// for a stop or a recovery to finish: those run under the format mutex, so
// a start that does see them is refused. The one exception is a recovery
// that ended without an answer from the port: it leaves the stream
// recovering with every IRP back and re-initialised, and a start submits
// afresh from there.
//
// A stop of an idle stream leaves it idle: no IRP is in flight, so a later
// start must submit transfers, not take a stream with none for a running one.
// A stop of a stream waiting for or in a rate change cancels at once (the
// rate change then finds the state taken and does nothing).
//
// Errors and the rate-change request only ever move a running (or draining)
// stream: they never overwrite a stop, a start or a recovery.
//
// Power-down of a stream at rest has nothing to cancel; power-down never
// overwrites exit, or the worker would never end. D0 only leaves suspension:
// a running stream keeps running.
//
// Every other end of a recovery leaves running (transfers resumed) or idle
// with the idle event signalled, so stop, start, power-down and close all
// complete.
constexpr DmaRow kDmaTable[] = {
    {DmaCmdStart, In(DmaIdle, DmaRecovering), DmaStarting, DmaActStartTransfers},
    {DmaCmdStart, In(DmaStopPending, DmaDrained, DmaErrorStopping), DmaStopping, DmaActCancelThenStart},
    {DmaCmdRestart, In(DmaStopping), DmaStarting, DmaActStartTransfers},
    {DmaCmdStarted, In(DmaStarting), DmaRunning, DmaActMarkRunning},
    {DmaCmdStartFailed, In(DmaStarting), DmaIdle, DmaActSettleIdle},

    {DmaCmdStop, In(DmaIdle, DmaSuspended), kKeep, DmaActNone},
    {DmaCmdStop, In(DmaRunning, DmaErrorRunning, DmaRateRequested, DmaRateChanging), DmaStopping, DmaActStopNow},
    {DmaCmdStop, In(DmaRecovering), DmaStopPending, DmaActNone},
    {DmaCmdDrained, In(DmaStopPending), DmaDrained, DmaActWakeWorker},
    {DmaCmdSettled, In(DmaStopping), DmaIdle, DmaActSignalIdle},

    {DmaCmdRateChange, In(DmaRunning), DmaRateRequested, DmaActWakeWorker},

    {DmaCmdError, In(DmaStopPending), DmaErrorStopping, DmaActWakeWorker},
    {DmaCmdError, In(DmaRunning), DmaErrorRunning, DmaActWakeWorker},

    {DmaCmdWork, In(DmaDrained), DmaStopping, DmaActStopNow},
    {DmaCmdWork, In(DmaErrorStopping, DmaErrorRunning), DmaRecovering, DmaActRecover},
    {DmaCmdWork, In(DmaRateRequested), DmaRateChanging, DmaActChangeRate},
    {DmaCmdWork, In(DmaExit), kKeep, DmaActLeave},

    {DmaCmdRecovered, In(DmaRecovering), DmaRunning, DmaActResume},
    {DmaCmdRecovered, In(DmaStopPending), DmaIdle, DmaActSettleIdle},
    {DmaCmdRecoveryEnded, In(DmaRecovering, DmaStopPending), DmaIdle, DmaActSettleIdle},

    {DmaCmdPowerDown, In(DmaIdle, DmaSuspended), DmaSuspended, DmaActNone},
    {DmaCmdPowerDown, In(DmaExit), kKeep, DmaActNone},
    {DmaCmdPowerDown, kAnyState, DmaSuspended, DmaActSuspend},
    {DmaCmdPowerUp, In(DmaSuspended), DmaIdle, DmaActNone},

    {DmaCmdExit, kAnyState, DmaExit, DmaActLeave},
};

// What a command does in a state that no row names.
DMA_ACTION DefaultAction(DMA_COMMAND command) {
  switch (command) {
    case DmaCmdStart:
    case DmaCmdStop:
    case DmaCmdRestart:
      return DmaActRefuse;
    default:
      return DmaActNone;
  }
}

}  // namespace

DMA_STEP DmaStateTransition(LONG state, DMA_COMMAND command) {
  if (state < 0 || state >= kDmaStateCount || command >= kDmaCommandCount) {
    return {state, DmaActRefuse};
  }
  for (const DmaRow& row : kDmaTable) {
    if (row.Command == command && (row.From & (1u << state)) != 0) {
      return {row.Next == kKeep ? state : row.Next, row.Action};
    }
  }
  return {state, DefaultAction(command)};
}

DMA_STEP CommitDmaCommand(LONG volatile* state, DMA_COMMAND command, LONG* previous) {
  for (;;) {
    LONG from = *state;
    DMA_STEP step = DmaStateTransition(from, command);
    if (step.Next == from || InterlockedCompareExchange(state, step.Next, from) == from) {
      if (previous != nullptr) {
        *previous = from;
      }
      return step;
    }
  }
}
