// The device pulled out at any moment: during the driver's start, while an
// application opens every filter, runs a render and a capture pin with
// requests in flight, stops them and closes its handles. Whatever the
// moment, nothing crashes, every call the application makes returns success
// or says that the device is gone, and the machine ends with nothing left.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <map>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "faults.h"
#include "ksclient.h"
#include "machine.h"
#include "pnpmgr.h"
#include "portcls_machine.h"
#include "scheduler.h"
#include "session.h"

namespace {

constexpr int64_t kSweepMs = plat::kTicksPerMs;

KSDATAFORMAT_WAVEFORMATEX Pcm48k() {
  KSDATAFORMAT_WAVEFORMATEX f{};
  f.DataFormat.FormatSize = sizeof f;
  f.DataFormat.SampleSize = 4;
  f.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  f.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  f.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  f.WaveFormatEx = {WAVE_FORMAT_PCM, 2, 48000, 48000 * 4, 4, 16, 0};
  return f;
}

bool SweepDeviceGone(NTSTATUS s) {
  return s == STATUS_DEVICE_NOT_CONNECTED || s == STATUS_DELETE_PENDING || s == STATUS_NO_SUCH_DEVICE ||
         s == STATUS_DEVICE_REMOVED || s == STATUS_INVALID_DEVICE_STATE;
}

// One application's life on the device, the unplug at `unplugMs` after boot.
class UnplugRun {
 public:
  UnplugRun(uint64_t seed, int64_t unplugMs) {
    host::Options o;
    o.os = "xp";
    o.command = "play";
    o.seed = seed;
    o.unplugAtMs = unplugMs;
    std::string error;
    session_ = std::make_unique<host::Session>(o, error);
    EXPECT_EQ(error, "");
  }

  plat::Machine& machine() { return session_->machine(); }
  NTSTATUS startStatus = STATUS_SUCCESS;
  std::function<void(plat::Machine&)> beforeFinish;  // while the driver is still loaded

  // The calls' statuses that are neither success nor "gone".
  std::vector<std::string> unclear;
  int64_t startedAt = 0, closedAt = 0;

  std::vector<std::string> Run(bool closeBeforeRemoval) {
    plat::Machine& m = session_->machine();
    const NTSTATUS start = session_->StartDriver();
    startStatus = start;
    startedAt = m.Now();
    if (NT_SUCCESS(start)) {
      Application();
      if (closeBeforeRemoval) CloseAll();
    } else {
      Check("start", start);
    }
    // An application that ends with its handles open: the device goes with
    // the pins still running, and the handles close after it.
    if (session_->node() && session_->node()->state != plat::pnp::DeviceState::Removed)
      session_->pnp().Remove(*session_->node());
    CloseAll();
    for (int i = 0; i < 100 && Pending(); ++i) m.RunFor(kSweepMs);
    closedAt = m.Now();
    if (beforeFinish) beforeFinish(m);
    return session_->Finish();
  }

 private:
  void Check(const char* what, NTSTATUS s) {
    if (NT_SUCCESS(s) || s == STATUS_PENDING || SweepDeviceGone(s)) return;
    char text[96];
    std::snprintf(text, sizeof text, "%s: 0x%08X", what, unsigned(s));
    unclear.push_back(text);
  }

  void Step() { session_->machine().RunFor(2 * kSweepMs); }

  bool Pending() const {
    for (const auto& r : render_)
      if (!r.Done()) return true;
    for (const auto& r : capture_)
      if (!r.Done()) return true;
    return false;
  }

  // The first pin of `filter` that takes the format in the data flow asked for.
  HANDLE OpenPin(HANDLE filter, ULONG flow) {
    const KSDATAFORMAT_WAVEFORMATEX format = Pcm48k();
    for (ULONG pin = 0; pin < 16; ++pin) {
      ULONG got = 0, returned = 0;
      if (!NT_SUCCESS(plat::ks::GetPinProperty(filter, KSPROPERTY_PIN_DATAFLOW, pin, &got, sizeof got, &returned)))
        return nullptr;
      if (got != flow) continue;
      HANDLE h = nullptr;
      NTSTATUS s = plat::ks::CreatePin(filter, pin, &format.DataFormat, &h);
      if (NT_SUCCESS(s)) return h;
      if (SweepDeviceGone(s)) return nullptr;
    }
    return nullptr;
  }

  void Application() {
    plat::Machine& m = session_->machine();
    for (const auto& adapter : plat::portcls::Adapters(m))
      for (const auto& sd : adapter.subdevices) {
        if (!session_->fdo()) return;  // removed already: nothing to open
        HANDLE h = nullptr;
        NTSTATUS s = plat::ks::OpenFilter(session_->fdo(), std::u16string(sd.name.begin(), sd.name.end()), &h);
        Check("open filter", s);
        if (NT_SUCCESS(s)) filters_.push_back(h);
        if (NT_SUCCESS(s) && sd.name == "AA_Wave") wave_ = h;
        Step();
      }
    if (!wave_) return;
    render_pin_ = OpenPin(wave_, KSPIN_DATAFLOW_IN);
    capture_pin_ = OpenPin(wave_, KSPIN_DATAFLOW_OUT);
    Step();
    for (HANDLE pin : {render_pin_, capture_pin_})
      if (pin) Check("run", plat::ks::SetState(pin, KSSTATE_RUN));
    for (int round = 0; round < 4; ++round) {
      for (size_t i = 0; i < render_.size(); ++i) {
        if (render_pin_ && render_[i].Done()) Check("write", render_[i].Write(render_pin_, data_.data(), ULONG(data_.size())));
        if (capture_pin_ && capture_[i].Done()) Check("read", capture_[i].Read(capture_pin_, in_[i].data(), ULONG(in_[i].size())));
      }
      m.RunFor(5 * kSweepMs);
    }
    for (HANDLE pin : {render_pin_, capture_pin_})
      if (pin) Check("stop", plat::ks::SetState(pin, KSSTATE_STOP));
    Step();
  }

  void CloseAll() {
    for (HANDLE* pin : {&render_pin_, &capture_pin_}) {
      if (*pin) Check("close pin", plat::ks::CloseHandle(*pin));
      *pin = nullptr;
      Step();
    }
    for (HANDLE h : filters_) {
      Check("close filter", plat::ks::CloseHandle(h));
      Step();
    }
    filters_.clear();
    wave_ = nullptr;
  }

  std::unique_ptr<host::Session> session_;
  std::vector<HANDLE> filters_;
  HANDLE wave_ = nullptr;
  HANDLE render_pin_ = nullptr;
  HANDLE capture_pin_ = nullptr;
  std::array<plat::ks::StreamRequest, 4> render_, capture_;
  std::vector<uint8_t> data_ = std::vector<uint8_t>(480 * 4, 0x11);  // 10 ms
  std::array<std::vector<uint8_t>, 4> in_ = {std::vector<uint8_t>(1920), std::vector<uint8_t>(1920),
                                             std::vector<uint8_t>(1920), std::vector<uint8_t>(1920)};
};

// The whole life without an unplug sets the sweep's span: the start, then
// the application until its last handle is closed.
struct Span {
  int64_t startMs = 0, endMs = 0;
};
Span MeasureSpan() {
  UnplugRun run(1, -1);
  EXPECT_EQ(run.Run(true), std::vector<std::string>{});
  EXPECT_EQ(run.unclear, std::vector<std::string>{});
  return {run.startedAt / kSweepMs, run.closedAt / kSweepMs};
}

// Seeds spread the unplug over the start and the application's life, both
// orders of closing (before the removal, or after it), and the scheduler's
// interleavings.
TEST(UnplugSweep, AnyMomentEndsCleanly) {
  const Span span = MeasureSpan();
  ASSERT_GT(span.startMs, 0);
  ASSERT_GT(span.endMs, span.startMs);
  constexpr uint64_t kSeeds = 200;
  for (uint64_t seed = 1; seed <= kSeeds; ++seed) {
    // Half the runs within the start, half across the application.
    const int64_t unplugMs = seed % 2 ? int64_t(seed / 2) * span.startMs / int64_t(kSeeds / 2)
                                      : span.startMs + int64_t(seed / 2) * (span.endMs - span.startMs) / int64_t(kSeeds / 2);
    const bool closeFirst = seed % 4 < 2;
    SCOPED_TRACE("seed " + std::to_string(seed) + ", unplug at " + std::to_string(unplugMs) + " ms" +
                 (closeFirst ? "" : ", handles closed after the removal"));
    UnplugRun run(seed, unplugMs);
    EXPECT_EQ(run.Run(closeFirst), std::vector<std::string>{});
    EXPECT_EQ(run.unclear, std::vector<std::string>{});
    if (HasFailure()) break;
  }
}

// Every pool, IRP, registry, thread and file call of the start and the
// play failed in turn, one call per run (the n-th of its kind, as a clean
// run of the same seed makes them): the start or the play fails with a
// status, or carries on without what failed, and leaves nothing behind.
// A kind with many calls is sampled evenly, at most kRunsPerKind of them,
// to keep the sweep's time small; KT540_FAULT_SWEEP_ALL=1 fails every one.
TEST(FaultSweep, EveryCallOfStartAndPlayFailedInTurn) {
  constexpr plat::FaultKind kKinds[] = {plat::FaultKind::Pool, plat::FaultKind::Irp, plat::FaultKind::Registry,
                                        plat::FaultKind::Thread, plat::FaultKind::File};
  uint64_t calls[std::size(kKinds)] = {};
  {
    UnplugRun clean(1, -1);
    clean.beforeFinish = [&](plat::Machine& m) {
      for (size_t k = 0; k < std::size(kKinds); ++k) calls[k] = m.faults().Calls(kKinds[k]);
    };
    ASSERT_EQ(clean.Run(true), std::vector<std::string>{});
  }
  constexpr uint64_t kRunsPerKind = 32;
  const bool all = std::getenv("KT540_FAULT_SWEEP_ALL") != nullptr;
  std::map<std::string, int> outcomes;
  for (size_t k = 0; k < std::size(kKinds); ++k) {
    ASSERT_GT(calls[k], 0u) << plat::FaultKindName(kKinds[k]);
    const uint64_t stride = all ? 1 : (calls[k] + kRunsPerKind - 1) / kRunsPerKind;
    for (uint64_t n = 1; n <= calls[k]; n += stride) {
      SCOPED_TRACE(std::string(plat::FaultKindName(kKinds[k])) + " call " + std::to_string(n));
      UnplugRun run(1, -1);
      run.machine().faults().FailNth(kKinds[k], n);
      EXPECT_EQ(run.Run(true), std::vector<std::string>{});
      char text[48];
      std::snprintf(text, sizeof text, "%s: start 0x%08X", plat::FaultKindName(kKinds[k]), unsigned(run.startStatus));
      ++outcomes[text];
      if (HasFailure()) return;
    }
  }
  for (const auto& [what, count] : outcomes) std::printf("%s x%d\n", what.c_str(), count);
}

}  // namespace
