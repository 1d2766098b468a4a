// `kt540 record FILE --play FAR [--echo-path IR.wav]`: a recording made while
// another application plays, on the same device. The player streams FAR to
// the wave filter's PCM render pin beside the capture pin, so that what the
// driver mixes from its render path into the capture (the stereo-mix record
// source, an echo canceller's reference) has something to carry. With
// --echo-path the device's microphone also hears its own loudspeakers through
// the room's impulse response, on top of --input's near end.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "audiofiles.h"
#include "ksclient.h"
#include "machine.h"

namespace sim {
class AcousticPath;
class AudioSink;
class AudioSource;
}  // namespace sim

namespace host {

struct Options;

// --filter: the wave filter a play or record goes through, by name and as
// the messages name it, and the line of a filter that cannot be opened.
std::u16string WaveFilterName(const Options& o);
std::string WaveFilterText(const Options& o);
std::string WaveFilterRefused(const Options& o, NTSTATUS status);

class PlayAlong {
 public:
  PlayAlong() = default;
  PlayAlong(const PlayAlong&) = delete;
  PlayAlong& operator=(const PlayAlong&) = delete;
  ~PlayAlong();

  // Reads the file's header; false with `error` set when it cannot be played.
  bool Open(const std::string& file, std::string& error);
  // Creates the render pin on the wave filter and starts it with the first
  // requests in flight.
  bool Start(HANDLE filter, std::string& error);
  // After each step of the machine: completed requests take the file's next
  // 10 ms. False with `error` set when the pin refused a request.
  bool Pump(std::string& error);
  // The status of the request the pin refused, once Pump has failed.
  NTSTATUS failure() const { return failure_; }
  // Stops and closes the pin, running the machine until its requests are back.
  void Close(plat::Machine& machine);
  // "'FAR' played through the PCM render pin (FORMAT): N frames."
  std::string Text() const;

 private:
  std::string file_;
  InputFile input_;
  HANDLE pin_ = nullptr;
  static constexpr size_t kRequests = 4;
  std::array<plat::ks::StreamRequest, kRequests> requests_;
  std::array<std::vector<uint8_t>, kRequests> buffers_;
  std::array<bool, kRequests> inFlight_{};
  std::atomic<uint32_t> completions_{0};
  uint32_t lookedAt_ = ~0u;
  bool ended_ = false;
  uint64_t framesWritten_ = 0;
  NTSTATUS failure_ = STATUS_SUCCESS;
};

// The room of --echo-path: a mono impulse response at the recording's rate
// (at most a second of it), between the device's render output (which then
// goes on to `behind`) and its analog input (which adds `near`). Null with
// `error` set when the file cannot be used.
std::shared_ptr<sim::AcousticPath> LoadEchoPath(const std::string& path, uint32_t captureRate,
                                                std::shared_ptr<sim::AudioSource> near,
                                                std::shared_ptr<sim::AudioSink> behind, std::string& error);

}  // namespace host
