/*
 * Plays a file into the device's PCM render pin while a recording runs, and builds the room
 * through which the microphone hears the loudspeakers. A PlayAlong is used in order: Open reads
 * the file and settles the format, Start creates the pin and sends the first requests, Pump
 * refills them as they complete, and Close takes the pin down. The requests have a buffer each and
 * share one completion counter, which lets Pump return at once when nothing has finished.
 * LoadEchoPath stands apart from this and turns a mono sound file into the taps of a
 * sim::AcousticPath.
 */
#include "duplex.h"

#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include <fcntl.h>

#include "driverplay.h"
#include "options.h"
#include "signals.h"
#include "sim/acoustic_path.h"
#include "statustext.h"

namespace host {

namespace {

// 10 ms per request, as the player of `kt540 play` sends them.
constexpr size_t kRequestMs = 10;
// An impulse response longer than this is no room a device sits in.
constexpr sf_count_t kMaxImpulseSeconds = 1;

}  // namespace

std::string WaveFilterText(const Options& o) { return o.filter.empty() ? "AA_Wave" : o.filter; }

// Each byte becomes one UTF-16 unit, so the name has to be ASCII to arrive as typed.
std::u16string WaveFilterName(const Options& o) {
  const std::string name = WaveFilterText(o);
  return std::u16string(name.begin(), name.end());
}

std::string WaveFilterRefused(const Options& o, NTSTATUS status) {
  std::string line = "the wave filter \"" + WaveFilterText(o) + "\" cannot be opened (" + StatusName(status) + ")";
  if (!o.filter.empty() && o.filter != "AA_Wave")
    line += "; the device offers a second filter pair only with --setting MaximumDevice=2 --setting MultiStreaming=1 "
            "(kt540 info lists the filters)";
  return line;
}

// Destroys the members and does not call Close. The buffers go with the object, so the pin has to
// be closed while they still exist.
PlayAlong::~PlayAlong() = default;

bool PlayAlong::Open(const std::string& file, std::string& error) {
  file_ = file;
  if (!input_.Open(file, error)) {
    error = "--play: " + error;
    return false;
  }
  // Comes before Start, which creates the pin from input_.format, and before Pump, which counts
  // frames by its block size.
  input_.ConvertToPinFormat();
  return true;
}

bool PlayAlong::Start(HANDLE filter, std::string& error) {
  const WAVEFORMATEX& wave = input_.format;
  ULONG pin = 0;
  // Asked apart from the format, so that a device that only records gets another message than one
  // that does not play this format.
  if (!HasPcmRenderPin(filter)) {
    error = "--play '" + file_ + "': the device has no render pin to play it beside the recording: it only records "
            "(record without --play)";
    return false;
  }
  if (!FindRenderPin(filter, wave, &pin)) {
    error = "--play '" + file_ + "': the device plays no " + FormatText(wave) + " stream";
    return false;
  }
  const std::vector<uint8_t> format = PinDataFormat(wave);
  NTSTATUS status = plat::ks::CreatePin(filter, pin, reinterpret_cast<const KSDATAFORMAT*>(format.data()), &pin_);
  if (!NT_SUCCESS(status)) {
    // Pump does nothing while pin_ is null, so a refused pin must not leave a handle here.
    pin_ = nullptr;
    error = "--play '" + file_ + "': the driver refused a " + FormatText(wave) + " stream beside the recording (" + StatusName(status) + ")";
    return false;
  }
  // When this fails pin_ stays set, so Close still has a pin to take down.
  status = plat::ks::SetState(pin_, KSSTATE_RUN);
  if (!NT_SUCCESS(status)) {
    error = "--play '" + file_ + "': the stream did not start (" + StatusName(status) + ")";
    return false;
  }
  // Frames in one request: 48000 Hz gives 480, which is 1920 bytes in 16-bit stereo, and 44100 Hz
  // gives 441. The floor of 1 keeps a rate under 100 Hz from giving an empty buffer.
  const size_t chunk = std::max<size_t>(1, size_t(wave.nSamplesPerSec) * kRequestMs / 1000);
  for (auto& buffer : buffers_) buffer.assign(chunk * wave.nBlockAlign, 0);
  // The counter is attached before the first write, or a completion could pass without Pump seeing
  // the count change.
  for (auto& request : requests_) request.KeepIrp(), request.CountCompletionsIn(&completions_);
  // lookedAt_ starts at the largest uint32_t and the counter at 0, so this first call gets past
  // the early return and can queue four requests, 40 ms of sound.
  return Pump(error);
}

bool PlayAlong::Pump(std::string& error) {
  if (!pin_ || ended_) return true;
  // Loaded before the requests are looked at: a completion that arrives during the loop makes the
  // count differ again, and the next call looks once more.
  const uint32_t completions = completions_.load();
  if (completions == lookedAt_) return true;
  lookedAt_ = completions;
  const ULONG align = input_.format.nBlockAlign;
  for (size_t i = 0; i < kRequests && !ended_; ++i) {
    if (!requests_[i].Done()) continue;
    // Tells a finished request, whose status has to be checked, from one that was not sent yet.
    if (inFlight_[i]) {
      inFlight_[i] = false;
      if (!NT_SUCCESS(requests_[i].Status())) {
        failure_ = requests_[i].Status();
        error = "--play '" + file_ + "': the stream refused the file's data (status " + Status(requests_[i].Status()) + ")";
        return false;
      }
    }
    // Each read is followed by its own write, so the pin gets the file in order whichever request
    // is free.
    const size_t frames = input_.Read(buffers_[i].data(), buffers_[i].size() / align);
    if (frames == 0) {
      // The end is an empty read; a short last piece is still written at its own length. From here
      // Pump returns at once and leaves the requests still in flight to Close.
      ended_ = true;
      break;
    }
    const NTSTATUS status = requests_[i].Write(pin_, buffers_[i].data(), ULONG(frames * align));
    if (status != STATUS_PENDING && !NT_SUCCESS(status)) {
      failure_ = status;
      error = "--play '" + file_ + "': the stream refused the file's data (" + StatusName(status) + ")";
      return false;
    }
    // Set for a write that completed within the call too, so that a later pass checks its final
    // status.
    inFlight_[i] = true;
    framesWritten_ += frames;
  }
  return true;
}

void PlayAlong::Close(plat::Machine& machine) { CloseStreamingPin(machine, &pin_, requests_); }

// The frames are counted when the pin takes the request, not when they have played. "the whole
// file" needs the pass that read nothing, so it is missing if the recording ends just after the
// last piece was sent.
std::string PlayAlong::Text() const {
  return "'" + file_ + "' played meanwhile through the PCM render pin (" + FormatText(input_.format) + "): " +
         std::to_string(framesWritten_) + " frames" + (ended_ ? ", the whole file" : "") + ".\n";
}

// Each failed check after the open sets `error`, and the common end closes the file and decides by
// `error` alone. The caller therefore has to pass it in empty, or a good file is turned down.
std::shared_ptr<sim::AcousticPath> LoadEchoPath(const std::string& path, uint32_t captureRate,
                                                std::shared_ptr<sim::AudioSource> near,
                                                std::shared_ptr<sim::AudioSink> behind, std::string& error) {
  // Opened here, so that a FIFO without a writer is waited for where a
  // stop signal ends the wait.
  const int fd = OpenSeeingStop(path, O_RDONLY);
  if (fd < 0) {
    error = "--echo-path '" + path + "': " +
            (errno == EINTR && StopSignal() ? "stopped by " + StopSignalName() + " while waiting for a writer"
                                            : "cannot be read: " + std::string(std::strerror(errno)));
    return nullptr;
  }
  // A pipe or a FIFO is read where one stop signal ends a read that waits.
  StopAwareStream stream;
  const int readable = stream.Take(fd);
  if (readable < 0) {
    error = "--echo-path '" + path + "': cannot be read: " + std::string(std::strerror(errno));
    return nullptr;
  }
  SF_INFO info{};
  SNDFILE* file = sf_open_fd(readable, SFM_READ, &info, SF_TRUE);
  // Asked before the general failure, as a header cut short by a stop signal would otherwise be
  // reported as a bad file.
  if (!file && StopSignal()) {
    error = "--echo-path '" + path + "': stopped by " + StopSignalName() + " while reading it";
    return nullptr;
  }
  if (!file) {
    error = "--echo-path '" + path + "': " + sf_strerror(nullptr);
    return nullptr;
  }
  std::vector<double> taps;
  if (info.channels != 1) {
    error = "--echo-path '" + path + "': " + std::to_string(info.channels) +
            " channels; the room's impulse response is one channel";
  } else if (uint32_t(info.samplerate) != captureRate) {
    error = "--echo-path '" + path + "': " + std::to_string(info.samplerate) + " Hz; the recording is at " +
            std::to_string(captureRate) + " Hz, and the impulse response's taps are at the recording's rate";
  } else if (info.frames <= 0 || info.frames > kMaxImpulseSeconds * info.samplerate) {
    // At 48000 Hz, 1 to 48000 taps pass.
    error = "--echo-path '" + path + "': " + std::to_string(info.frames) +
            " taps; an impulse response holds 1 to one second of them";
  } else {
    taps.resize(size_t(info.frames));
    // Full scale 1.0 is a tap of 1: the loudspeaker's sample, unchanged.
    sf_command(file, SFC_SET_NORM_DOUBLE, nullptr, SF_TRUE);
    if (sf_readf_double(file, taps.data(), info.frames) != info.frames)
      error = "--echo-path '" + path + "': the file ends before its " + std::to_string(info.frames) + " taps";
    // A tap that is no number would make every sample of the recording none.
    else if (!std::all_of(taps.begin(), taps.end(), [](double tap) { return std::isfinite(tap); }))
      error = "--echo-path '" + path + "': a tap that is not a number (NaN or infinite); an impulse response's taps are finite";
  }
  sf_close(file);
  // A stop signal can also show as a short read, so the stop replaces whatever message the checks
  // left.
  if (!error.empty() && StopSignal()) error = "--echo-path '" + path + "': stopped by " + StopSignalName() + " while reading it";
  if (!error.empty()) return nullptr;
  return std::make_shared<sim::AcousticPath>(std::move(taps), std::move(near), std::move(behind));
}

}  // namespace host
