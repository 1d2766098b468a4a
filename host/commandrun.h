// What the commands that stream through the driver share (play, record, a
// raw channel, a scene): the run's outcome with its first failure, the
// machine made once the files are checked, the driver started, and at the
// end, whatever step the run stopped at, the run's objects released before
// the machine shuts down and its problems fail a run that had succeeded.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "audiofiles.h"
#include "options.h"
#include "scheduler.h"
#include "session.h"
#include "statustext.h"

namespace host {

template <typename Result>
class CommandRun {
 public:
  CommandRun(const Options& o, FILE* progress) : o_(o), progress_(progress), progressFile_(progress) {}
  CommandRun(const CommandRun&) = delete;
  CommandRun& operator=(const CommandRun&) = delete;
  virtual ~CommandRun() = default;

  Result Run() {
    Execute();
    Release();
    std::vector<std::string> problems;
    if (session_) problems = session_->Finish();
    result_.FailOnProblems(problems);
    return result_;
  }

 protected:
  // The run's steps, up to its summary; each failure is kept with Fail.
  virtual void Execute() = 0;
  // What the run holds of the machine (pins, filters, sinks on the chip),
  // let go while the machine still runs.
  virtual void Release() = 0;

  // Always false, so that a step can `return Fail(...)`.
  bool Fail(int code, std::string error) { return result_.Fail(code, std::move(error)); }

  // The machine and its device, from the options and the state folder; a
  // busy folder fails the run (1), a bad one is a usage error (2). A session
  // that could not be made has no machine to release anything on: it is
  // dropped at once.
  bool OpenSession() {
    std::string error;
    session_ = std::make_unique<Session>(o_, error);
    if (!error.empty()) {
      const bool busy = session_->busy();
      session_.reset();
      return Fail(busy ? 1 : 2, error);
    }
    chip_ = session_->chip();
    return true;
  }

  // The driver loaded and the device started; a start that failed points
  // at the view that names its failed step.
  bool StartDriver() {
    const NTSTATUS status = session_->StartDriver();
    if (!session_->loadError().empty()) return Fail(1, session_->loadError());
    if (!NT_SUCCESS(status))
      return Fail(1, "the driver did not start the device (" + StatusName(status) + "); kt540 info shows the step that failed");
    return true;
  }

  // Virtual time as a run's messages give it: "1.234" seconds.
  static std::string Seconds(int64_t ticks) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", double(ticks) / plat::kTicksPerSecond);
    return text;
  }

  const Options& o_;
  ProgressLine progress_;
  FILE* progressFile_;
  Result result_;
  std::unique_ptr<Session> session_;
  sim::families::ChipDevice* chip_ = nullptr;
};

}  // namespace host
