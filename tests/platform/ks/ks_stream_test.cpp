// Streaming through a wave-cyclic pin: position-driven copies, silence
// when starved, deferred service, state steps, and what closing handles and
// removing the device leave behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "faults.h"
#include "ks_rig.h"

namespace kstest {
namespace {

// Machine time counts in 100 ns units, so 10000 of them make one millisecond.
constexpr int64_t kMs = 10000;
// 48000 / 50 gives 960 frames, which is 3840 bytes. Four such requests hold 80 ms of sound, a
// little less than the 100 ms cyclic buffer.
constexpr ULONG kChunkFrames = kRate / 50;  // 20 ms per request
constexpr ULONG kChunkBytes = kChunkFrames * kFrameBytes;

// Requests kept in flight by an application that never lets the pin starve.
struct Streamer {
  explicit Streamer(HANDLE p, bool capture) : pin(p), capture(capture) {}
  HANDLE pin;
  bool capture;
  std::array<plat::ks::StreamRequest, 4> requests;
  // buffers[i] is the memory behind requests[i], so it must stay in place until that request is
  // done. Submit assigns the same size again, which keeps the vector's storage.
  std::array<std::vector<uint32_t>, 4> buffers;
  // Counting starts at 1 so that a zero frame in the recording can be told from data and read as
  // silence.
  uint32_t nextFrame = 1;
  std::vector<uint32_t> received;

  // Expects STATUS_PENDING in both directions, so the pin has to be in at least the pause state; a
  // stopped pin refuses the request. For capture the buffer is zeroed first, and as the device's
  // counter starts at 1, a frame that was never filled in fails the later comparison.
  void Submit(size_t i) {
    buffers[i].assign(kChunkFrames, 0);
    if (capture) {
      ASSERT_EQ(requests[i].Read(pin, buffers[i].data(), kChunkBytes), STATUS_PENDING);
    } else {
      for (uint32_t& frame : buffers[i]) frame = nextFrame++;
      ASSERT_EQ(requests[i].Write(pin, buffers[i].data(), kChunkBytes), STATUS_PENDING);
    }
  }
  void Start() {
    for (size_t i = 0; i < requests.size(); ++i) Submit(i);
  }
  // Runs the machine for `duration`, resubmitting each request as it completes.
  void Run(plat::Machine& machine, int64_t duration) {
    const int64_t end = machine.Now() + duration;
    while (machine.Now() < end) {
      // The 5 ms step is shorter than the 20 ms a chunk lasts, so a finished request is queued
      // again while others are still in flight. With a longer step, requests on both sides of the
      // wrap from index 3 to 0 could finish together, and the scan from 0 would take them out of
      // order.
      machine.RunFor(5 * kMs);
      for (size_t i = 0; i < requests.size(); ++i) {
        if (!requests[i].Done()) continue;
        ASSERT_EQ(requests[i].Status(), STATUS_SUCCESS);
        if (capture) {
          ASSERT_EQ(requests[i].DataUsed(), kChunkBytes);
          // The frames must be saved before Submit runs, because Submit zeroes this same buffer.
          received.insert(received.end(), buffers[i].begin(), buffers[i].end());
        }
        Submit(i);
      }
    }
  }
};

// Turns the device's byte recording into counter values. The division drops an incomplete last
// frame, and the empty case is skipped so that memcpy is not handed a null pointer.
std::vector<uint32_t> PlayedFrames() {
  const std::vector<uint8_t>& played = Device().played;
  std::vector<uint32_t> frames(played.size() / kFrameBytes);
  if (!frames.empty()) std::memcpy(frames.data(), played.data(), frames.size() * kFrameBytes);
  return frames;
}

TEST(KsStreamTest, RenderStreamsACounterForAMinuteWithoutSlip) {
  Rig rig;
  HANDLE wave = rig.Open(u"Test_Wave");
  HANDLE pin = rig.Pin(wave, kRenderPin);
  Streamer app(pin, false);
  // The requests are queued while the pin is paused, so data is already waiting when the device
  // starts to play.
  ASSERT_EQ(plat::ks::SetState(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
  app.Start();
  ASSERT_EQ(plat::ks::SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  app.Run(rig.machine, 60000 * kMs);

  // The first lap of the buffer plays what it held (silence); from then on
  // every frame follows the one before.
  std::vector<uint32_t> frames = PlayedFrames();
  // A minute is 2,880,000 frames; asking for more than 2,832,000 leaves one second of slack for
  // the end of the run.
  ASSERT_GT(frames.size(), 59u * kRate);
  size_t first = 0;
  while (first < frames.size() && frames[first] == 0) ++first;
  // The buffer holds 19200 / 4 = 4800 frames, so more leading zeros than that would mean that data
  // arrived after the first lap.
  EXPECT_LE(first, kBufferBytes / kFrameBytes);
  ASSERT_LT(first, frames.size());
  for (size_t i = first; i < frames.size(); ++i) ASSERT_EQ(frames[i], frames[first] + (i - first)) << i;
  // The loop above proves only that the frames follow one another; this proves that none was lost
  // at the beginning.
  EXPECT_EQ(frames[first], 1u);

  auto pins = plat::portcls::OpenPins(rig.machine);
  ASSERT_EQ(pins.size(), 1u);
  EXPECT_EQ(pins[0].state, KSSTATE_RUN);
  // One notification per 10 ms makes about 6000 in a minute, so 5000 leaves room without accepting
  // long gaps in service.
  EXPECT_GT(pins[0].statistics.services, 5000u);
  // The zeros of the first lap were in the buffer already. This counts silence the port wrote for
  // lack of data, and four requests in flight should never let that happen.
  EXPECT_EQ(pins[0].statistics.silenceBytes, 0u);
  EXPECT_EQ(pins[0].statistics.positionFaults, 0u);
  EXPECT_EQ(Seen().positionsInsideNotify, 0);

  ASSERT_EQ(plat::ks::SetState(pin, KSSTATE_STOP), STATUS_SUCCESS);
  rig.machine.RunFor(20 * kMs);
  for (auto& r : app.requests) {
    ASSERT_TRUE(r.Done());
    // Both answers are right here: a request may have been used up before the stop or cancelled by
    // it.
    EXPECT_TRUE(r.Status() == STATUS_SUCCESS || r.Status() == STATUS_CANCELLED);
  }
  plat::ks::CloseHandle(pin);
  plat::ks::CloseHandle(wave);
  EXPECT_THAT(rig.Finish(), ::testing::IsEmpty());
}

// Requests that keep their IRP allocate it once each and reuse it for every
// later request, in both directions; given back, nothing is left behind.
TEST(KsStreamTest, RequestsKeepingTheirIrpReuseItAndGiveItBack) {
  for (bool capture : {false, true}) {
    SCOPED_TRACE(capture ? "capture" : "render");
    Rig rig;
    HANDLE wave = rig.Open(u"Test_Wave");
    HANDLE pin = rig.Pin(wave, capture ? kCapturePin : kRenderPin);
    Streamer app(pin, capture);
    // Has to come before Start, so that the IRP allocated by the first submission is the one that
    // is kept.
    for (auto& r : app.requests) r.KeepIrp();
    ASSERT_EQ(plat::ks::SetState(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
    app.Start();
    ASSERT_EQ(plat::ks::SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
    // Sampled after Start and the state changes, so their allocations are already counted. From
    // here on the run may not allocate a single IRP.
    const uint64_t irps = rig.machine.faults().Calls(plat::FaultKind::Irp);
    app.Run(rig.machine, 2000 * kMs);
    EXPECT_EQ(rig.machine.faults().Calls(plat::FaultKind::Irp), irps) << "a request allocated another IRP";
    if (capture) {
      ASSERT_GT(app.received.size(), kRate);
      for (size_t i = 0; i < app.received.size(); ++i) ASSERT_EQ(app.received[i], i + 1) << i;
    } else {
      const std::vector<uint32_t> frames = PlayedFrames();
      size_t first = 0;
      while (first < frames.size() && frames[first] == 0) ++first;
      // Asks for more than one second of data after the leading silence, so the check below cannot
      // pass on an almost empty recording.
      ASSERT_LT(first + kRate, frames.size());
      for (size_t i = first; i < frames.size(); ++i) ASSERT_EQ(frames[i], i - first + 1) << i;
    }
    ASSERT_EQ(plat::ks::SetState(pin, KSSTATE_STOP), STATUS_SUCCESS);
    rig.machine.RunFor(20 * kMs);
    for (auto& r : app.requests) {
      ASSERT_TRUE(r.Done());
      // The IRP can be given back only once its request is done, and it must be given back before
      // Finish looks for leaks.
      r.Release();
    }
    plat::ks::CloseHandle(pin);
    plat::ks::CloseHandle(wave);
    EXPECT_THAT(rig.Finish(), ::testing::IsEmpty());
  }
}

TEST(KsStreamTest, CaptureDeliversTheCounterForAMinuteWithoutSlip) {
  Rig rig;
  HANDLE wave = rig.Open(u"Test_Wave");
  HANDLE pin = rig.Pin(wave, kCapturePin);
  Streamer app(pin, true);
  ASSERT_EQ(plat::ks::SetState(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
  app.Start();
  ASSERT_EQ(plat::ks::SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  app.Run(rig.machine, 60000 * kMs);
  ASSERT_GT(app.received.size(), 59u * kRate);
  // Frame i must carry i + 1, so this catches a lost first frame as well as gaps, repeats and
  // buffers returned unfilled.
  for (size_t i = 0; i < app.received.size(); ++i) ASSERT_EQ(app.received[i], i + 1) << i;
  auto pins = plat::portcls::OpenPins(rig.machine);
  ASSERT_EQ(pins.size(), 1u);
  EXPECT_EQ(pins[0].statistics.droppedBytes, 0u);
  EXPECT_EQ(Seen().positionsInsideNotify, 0);
  plat::ks::CloseHandle(pin);
  plat::ks::CloseHandle(wave);
  EXPECT_THAT(rig.Finish(), ::testing::IsEmpty());
}

TEST(KsStreamTest, StarvedRenderPlaysSilenceThenTheData) {
  Rig rig;
  HANDLE wave = rig.Open(u"Test_Wave");
  HANDLE pin = rig.Pin(wave, kRenderPin);
  ASSERT_EQ(plat::ks::SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  rig.machine.RunFor(300 * kMs);
  auto pins = plat::portcls::OpenPins(rig.machine);
  ASSERT_EQ(pins.size(), 1u);
  // With nothing queued, the port has to write silence over the buffer and has no request bytes to
  // copy.
  EXPECT_GT(pins[0].statistics.silenceBytes, 0u);
  EXPECT_EQ(pins[0].statistics.bytesCopied, 0u);

  std::vector<uint32_t> data(kChunkFrames);
  // The values run from 0x1000 to 0x13BF, so none of them can be mistaken for silence.
  for (uint32_t i = 0; i < kChunkFrames; ++i) data[i] = 0x1000 + i;
  plat::ks::StreamRequest request;
  ASSERT_EQ(request.Write(pin, data.data(), kChunkBytes), STATUS_PENDING);
  ASSERT_TRUE(rig.machine.RunUntil([&] { return request.Done(); }, 500 * kMs));
  EXPECT_EQ(request.Status(), STATUS_SUCCESS);
  // Lasts three laps of the 100 ms buffer. If the port did not overwrite the played data with
  // silence, the same frames would come round again and fail the last loop.
  rig.machine.RunFor(300 * kMs);
  std::vector<uint32_t> frames = PlayedFrames();
  // Silence, the request's frames in order once, silence again.
  size_t at = 0;
  while (at < frames.size() && frames[at] == 0) ++at;
  ASSERT_LE(at + kChunkFrames, frames.size());
  for (uint32_t i = 0; i < kChunkFrames; ++i) ASSERT_EQ(frames[at + i], 0x1000 + i) << i;
  for (size_t i = at + kChunkFrames; i < frames.size(); ++i) ASSERT_EQ(frames[i], 0u) << i;
  plat::ks::CloseHandle(pin);
  plat::ks::CloseHandle(wave);
  EXPECT_THAT(rig.Finish(), ::testing::IsEmpty());
}

TEST(KsStreamTest, StatesStepOneAtATimeAndGateStreaming) {
  Rig rig;
  HANDLE wave = rig.Open(u"Test_Wave");
  HANDLE render = rig.Pin(wave, kRenderPin);
  HANDLE capture = rig.Pin(wave, kCapturePin);
  uint32_t frame = 0;
  plat::ks::StreamRequest request;
  // Nothing streams while stopped, nor against the pin's direction.
  EXPECT_EQ(request.Write(render, &frame, sizeof frame), STATUS_INVALID_DEVICE_STATE);
  // Both pins are stopped here too, yet the answer differs from the one above: a wrong direction
  // takes precedence over a wrong state.
  EXPECT_EQ(request.Read(render, &frame, sizeof frame), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(request.Write(capture, &frame, sizeof frame), STATUS_INVALID_DEVICE_REQUEST);

  // A jump set through the property is walked in single steps by the port.
  KSPROPERTY property{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET};
  KSSTATE run = KSSTATE_RUN, stop = KSSTATE_STOP;
  // KSSTATE values run from 0 to 3. The variable has the size of a KSSTATE, so it is the value
  // that is refused and not the length.
  ULONG bad = 7;
  ULONG returned = 0;
  ASSERT_EQ(plat::ks::Property(render, &property, sizeof property, &run, sizeof run, &returned), STATUS_SUCCESS);
  ASSERT_EQ(plat::ks::Property(render, &property, sizeof property, &stop, sizeof stop, &returned), STATUS_SUCCESS);
  EXPECT_EQ(plat::ks::Property(render, &property, sizeof property, &bad, sizeof bad, &returned),
            STATUS_INVALID_PARAMETER);
  // Three steps up and three down. The refused value 7 adds no entry, nor does the capture pin,
  // which has not left the stop state.
  EXPECT_THAT(Seen().streamStates, ::testing::ElementsAre(KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN, KSSTATE_PAUSE,
                                                          KSSTATE_ACQUIRE, KSSTATE_STOP));
  // Starts out as RUN so that a GetState that succeeds without writing the state would be noticed.
  KSSTATE state = KSSTATE_RUN;
  ASSERT_EQ(plat::ks::GetState(render, &state), STATUS_SUCCESS);
  EXPECT_EQ(state, KSSTATE_STOP);

  // Pending requests come back cancelled when the pin stops.
  ASSERT_EQ(plat::ks::SetState(render, KSSTATE_PAUSE), STATUS_SUCCESS);
  ASSERT_EQ(request.Write(render, &frame, sizeof frame), STATUS_PENDING);
  rig.machine.RunFor(50 * kMs);
  EXPECT_FALSE(request.Done());  // paused: nothing is consumed
  ASSERT_EQ(plat::ks::SetState(render, KSSTATE_STOP), STATUS_SUCCESS);
  // The clock has not moved since SetState, so the cancellation must be complete by the time that
  // call returns.
  EXPECT_TRUE(request.Done());
  EXPECT_EQ(request.Status(), STATUS_CANCELLED);
  for (HANDLE h : {render, capture, wave}) plat::ks::CloseHandle(h);
  EXPECT_THAT(rig.Finish(), ::testing::IsEmpty());
}

// EndingName uses these values as indexes into its table of names, so both must keep the same
// order.
enum class Ending { ClosePinFirst, CloseFilterFirst, SurpriseRemoval, Removal };

class KsEndingTest : public ::testing::TestWithParam<Ending> {};

// Brings both pins to mid-stream, ends them in one of four ways, and expects no stream, KS object
// or machine problem to remain. The two Run calls come one after the other, so one Streamer is not
// resubmitting while the other runs; its requests may be finished or pending when the ending
// comes, and the counter values are not checked.
TEST_P(KsEndingTest, NothingLeftBehindMidStream) {
  Rig rig;
  HANDLE wave = rig.Open(u"Test_Wave");
  HANDLE topology = rig.Open(u"Test_Topology");
  HANDLE render = rig.Pin(wave, kRenderPin);
  HANDLE capture = rig.Pin(wave, kCapturePin);
  Streamer player(render, false), recorder(capture, true);
  ASSERT_EQ(plat::ks::SetState(render, KSSTATE_PAUSE), STATUS_SUCCESS);
  ASSERT_EQ(plat::ks::SetState(capture, KSSTATE_PAUSE), STATUS_SUCCESS);
  player.Start();
  recorder.Start();
  ASSERT_EQ(plat::ks::SetState(render, KSSTATE_RUN), STATUS_SUCCESS);
  ASSERT_EQ(plat::ks::SetState(capture, KSSTATE_RUN), STATUS_SUCCESS);
  player.Run(rig.machine, 200 * kMs);
  recorder.Run(rig.machine, 50 * kMs);
  ASSERT_EQ(Seen().streamsAlive, 2);

  // Requests that finished before the ending keep STATUS_SUCCESS; the others must carry the status
  // that belongs to this ending. The clock is not advanced first, so completion has to happen
  // within the closing or removing call.
  auto allDone = [&](Streamer& s, NTSTATUS expected) {
    for (auto& r : s.requests) {
      ASSERT_TRUE(r.Done());
      EXPECT_TRUE(r.Status() == STATUS_SUCCESS || r.Status() == expected) << std::hex << r.Status();
    }
  };
  switch (GetParam()) {
    case Ending::ClosePinFirst:
      EXPECT_EQ(plat::ks::CloseHandle(render), STATUS_SUCCESS);
      allDone(player, STATUS_CANCELLED);
      EXPECT_EQ(Seen().streamsAlive, 1);
      EXPECT_EQ(plat::ks::CloseHandle(capture), STATUS_SUCCESS);
      allDone(recorder, STATUS_CANCELLED);
      EXPECT_EQ(plat::ks::CloseHandle(wave), STATUS_SUCCESS);
      break;
    case Ending::CloseFilterFirst: {
      // The pins keep their filter: streaming goes on after its handle is closed.
      EXPECT_EQ(plat::ks::CloseHandle(wave), STATUS_SUCCESS);
      const size_t before = recorder.received.size();
      recorder.Run(rig.machine, 100 * kMs);
      EXPECT_GT(recorder.received.size(), before);
      // Four objects: the topology filter, the wave filter and the two pins.
      EXPECT_EQ(plat::portcls::LiveKsObjects(rig.machine), 4u);  // the wave filter lives on behind its pins
      EXPECT_EQ(plat::ks::CloseHandle(capture), STATUS_SUCCESS);
      EXPECT_EQ(plat::ks::CloseHandle(render), STATUS_SUCCESS);
      allDone(player, STATUS_CANCELLED);
      allDone(recorder, STATUS_CANCELLED);
      break;
    }
    case Ending::SurpriseRemoval:
    case Ending::Removal: {
      if (GetParam() == Ending::SurpriseRemoval) {
        ASSERT_EQ(rig.pnp->SurpriseRemove(*rig.node), STATUS_SUCCESS);
      } else {
        ASSERT_EQ(rig.pnp->Remove(*rig.node), STATUS_SUCCESS);
      }
      // The streams are gone; the handles answer that the device is.
      EXPECT_EQ(Seen().streamsAlive, 0);
      // Removal completes pending requests with a different status from closing or stopping, which
      // answer STATUS_CANCELLED.
      allDone(player, STATUS_DEVICE_NOT_CONNECTED);
      allDone(recorder, STATUS_DEVICE_NOT_CONNECTED);
      KSSTATE state;
      EXPECT_EQ(plat::ks::GetState(render, &state), STATUS_DEVICE_NOT_CONNECTED);
      ULONG count = 0, returned = 0;
      KSPROPERTY ctypes{KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET};
      EXPECT_EQ(plat::ks::Property(topology, &ctypes, sizeof ctypes, &count, sizeof count, &returned),
                STATUS_DEVICE_NOT_CONNECTED);
      uint32_t frame = 0;
      plat::ks::StreamRequest late;
      EXPECT_EQ(late.Write(render, &frame, sizeof frame), STATUS_DEVICE_NOT_CONNECTED);
      HANDLE again = nullptr;
      // Fdo() returns whatever is attached to the pdo, and a WDM driver detaches its device on
      // final removal, so only the surprise case still has a device to open.
      if (GetParam() == Ending::SurpriseRemoval) {
        EXPECT_EQ(plat::ks::OpenFilter(rig.Fdo(), u"Test_Wave", &again), STATUS_DEVICE_NOT_CONNECTED);
      }
      // Closing must succeed even without the device, since the remaining objects are released
      // through these handles.
      for (HANDLE h : {render, capture, wave}) EXPECT_EQ(plat::ks::CloseHandle(h), STATUS_SUCCESS);
      break;
    }
  }
  EXPECT_EQ(plat::ks::CloseHandle(topology), STATUS_SUCCESS);
  EXPECT_EQ(Seen().streamsAlive, 0);
  EXPECT_EQ(plat::portcls::LiveKsObjects(rig.machine), 0u);
  EXPECT_THAT(rig.Finish(), ::testing::IsEmpty());
}

std::string EndingName(const ::testing::TestParamInfo<Ending>& info) {
  // One name per enumerator, in the enum's order. GoogleTest puts the name into the test's name,
  // so it must be unique and made of letters, digits or underscores.
  static const char* const kNames[] = {"ClosePinFirst", "CloseFilterFirst", "SurpriseRemoval", "Removal"};
  return kNames[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Endings, KsEndingTest,
                         ::testing::Values(Ending::ClosePinFirst, Ending::CloseFilterFirst, Ending::SurpriseRemoval,
                                           Ending::Removal),
                         EndingName);

}  // namespace
}  // namespace kstest
