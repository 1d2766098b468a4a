#include "driverrecord.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <fcntl.h>

#include "commandrun.h"
#include "driverplay.h"
#include "duplex.h"
#include "meters.h"
#include "ksclient.h"
#include "machine.h"
#include "pinsearch.h"
#include "scheduler.h"
#include "session.h"
#include "signals.h"
#include "statustext.h"
#include "sim/acoustic_path.h"
#include "sim/families/chip_device.h"
#include "sim/wav_file.h"
#include "virtualmixer.h"
#include "wallpace.h"

namespace host {
namespace {

using Clock = std::chrono::steady_clock;

// Each request holds 10 ms of the recording and four are kept in flight, as
// a recording application keeps its queue a few buffers deep.
constexpr ULONG kRequestMs = 10;
constexpr size_t kRequests = 4;
constexpr int64_t kStepTicks = plat::kTicksPerMs;
// A pin that delivers nothing this long is not recording.
constexpr int64_t kStallTicks = 500 * plat::kTicksPerMs;

// "1 or 2", "16, 24 or 32".
std::string Alternatives(const std::vector<unsigned>& values) {
  std::string text;
  for (size_t i = 0; i < values.size(); ++i)
    text += (i == 0 ? "" : i + 1 == values.size() ? " or " : ", ") + std::to_string(values[i]);
  return text;
}

}  // namespace

bool FindCapturePin(HANDLE filter, const WAVEFORMATEX& wave, ULONG* found, bool* anyCapture) {
  *anyCapture = false;
  const ULONG pins = PinCount(filter);
  for (ULONG pin = 0; pin < pins; ++pin) {
    for (const KSDATARANGE_AUDIO& range : SinkPinRanges(filter, pin, KSPIN_DATAFLOW_OUT)) {
      *anyCapture = true;
      if (RangeCovers(range, wave)) {
        *found = pin;
        return true;
      }
    }
  }
  return false;
}

std::string CaptureFormatsText(HANDLE filter) {
  // A range says the most channels and the widths it covers; the driver
  // may open a pin in fewer of them (stereo only, say). Each count and
  // width is tried, as arecord's --dump-hw-params reports what the device
  // takes rather than what it claims.
  constexpr unsigned kWidths[] = {8, 16, 24, 32};
  constexpr unsigned kMostChannels = 8;
  std::vector<std::string> texts;
  const ULONG pins = PinCount(filter);
  for (ULONG pin = 0; pin < pins; ++pin) {
    for (const KSDATARANGE_AUDIO& range : SinkPinRanges(filter, pin, KSPIN_DATAFLOW_OUT)) {
      const ULONG lo = range.MinimumSampleFrequency, hi = range.MaximumSampleFrequency;
      const ULONG rate = lo <= 48000 && 48000 <= hi ? 48000 : hi;
      std::vector<unsigned> channels, widths;
      for (unsigned c = 1; c <= std::min<unsigned>(range.MaximumChannels, kMostChannels); ++c) {
        for (unsigned bits : kWidths) {
          if (bits < range.MinimumBitsPerSample || bits > range.MaximumBitsPerSample) continue;
          const std::vector<uint8_t> format = PinDataFormat(MakeFormat(WAVE_FORMAT_PCM, rate, USHORT(c), USHORT(bits)));
          HANDLE probe = nullptr;
          if (!NT_SUCCESS(plat::ks::CreatePin(filter, pin, reinterpret_cast<const KSDATAFORMAT*>(format.data()), &probe)))
            continue;
          plat::ks::CloseHandle(probe);
          if (std::find(channels.begin(), channels.end(), c) == channels.end()) channels.push_back(c);
          if (std::find(widths.begin(), widths.end(), bits) == widths.end()) widths.push_back(bits);
        }
      }
      std::sort(widths.begin(), widths.end());
      const std::string rates = lo == hi ? std::to_string(lo) + " Hz" : std::to_string(lo) + " to " + std::to_string(hi) + " Hz";
      const std::string text =
          channels.empty() ? rates + ", up to " + std::to_string(range.MaximumChannels) + " ch, " +
                                 std::to_string(range.MinimumBitsPerSample) + " to " +
                                 std::to_string(range.MaximumBitsPerSample) + " bit"
                           : rates + ", " + Alternatives(channels) + " ch, " + Alternatives(widths) + " bit";
      if (std::find(texts.begin(), texts.end(), text) == texts.end()) texts.push_back(text);
    }
  }
  std::string all;
  for (size_t i = 0; i < texts.size(); ++i) all += (i ? "; or " : "") + texts[i];
  return "the capture pin records " + (all.empty() ? std::string("no PCM") : all);
}

namespace {

class DriverRecord final : public CommandRun<RecordResult> {
 public:
  using CommandRun::CommandRun;

 private:
  void Execute() override {
    std::string error;
    format_ = MakeFormat(WAVE_FORMAT_PCM, o_.rate ? o_.rate : 48000, o_.channels ? o_.channels : 2,
                         o_.bits ? o_.bits : 16);
    if (format_.wBitsPerSample % 8) {
      return void(Fail(2, "--bits " + std::to_string(format_.wBitsPerSample) + ": a WAVE file holds whole bytes"));
    }
    // Without --seconds: until a stop signal (or the device) ends it.
    wanted_ = o_.seconds > 0 ? uint64_t(std::llround(o_.seconds * format_.nSamplesPerSec)) : UINT64_MAX;
    if (wanted_ == 0) return void(Fail(2, "--seconds is shorter than one frame at " + std::to_string(format_.nSamplesPerSec) + " Hz"));
    // The device's analog input is silent unless a signal is given; "counter"
    // keeps the device model's own pattern, a counter that shows a lost or
    // repeated sample.
    std::shared_ptr<sim::AudioSource> input;
    const bool counter = o_.input == "counter";
    if (o_.input.empty()) {
      input = std::make_shared<sim::SilenceSource>();
    } else if (!counter) {
      // Opened here, so that a FIFO without a writer is waited for where a
      // stop signal ends the wait.
      const int fd = OpenSeeingStop(o_.input, O_RDONLY);
      if (fd < 0 && errno == EINTR && StopSignal())
        return void(Fail(StopExitCode(), "--input '" + o_.input + "': stopped by " + StopSignalName() +
                                             " while waiting for a writer"));
      if (fd < 0) return void(Fail(2, "--input: cannot read " + o_.input + ": " + std::strerror(errno)));
      // A pipe or a FIFO is read where one stop signal ends a read that waits.
      const int stream = inputStream_.Take(fd);
      if (stream < 0) return void(Fail(2, "--input: cannot read " + o_.input + ": " + std::strerror(errno)));
      std::shared_ptr<sim::AnalogFileSource> file;
      try {
        file = std::make_shared<sim::AnalogFileSource>(stream, o_.input);
      } catch (const std::exception& e) {
        if (StopSignal())
          return void(Fail(StopExitCode(), "--input '" + o_.input + "': stopped by " + StopSignalName() + " while reading it"));
        return void(Fail(2, std::string("--input: ") + e.what()));
      }
      inputFile_ = file;
      input = std::move(file);
    }
    if (!o_.play.empty() && !playAlong_.Open(o_.play, error)) return void(Fail(2, error));
    if (!out_.Prepare("FILE", o_.file, error)) return void(Fail(2, error));
    if (!RecordFileFormat(o_.file, out_.streamed(), format_, &fileFormat_, error)) return void(Fail(2, error));
    if (!o_.out.empty() && !played_.Prepare("--out", o_.out, error)) return void(Fail(2, error));
    if (!OpenSession()) return;
    if (played_.prepared()) {
      if (!chip_) return void(Fail(2, "--out needs a chip model (--family), not a --device"));
      playedSink_ = std::make_shared<sim::WavSink>(played_.TakeOutput(), "--out '" + played_.path().string() + "'");
      chip_->SetRenderSink(playedSink_);
    }
    if (input && !o_.input.empty() && !chip_) return void(Fail(2, "--input needs a chip model (--family), not a --device"));
    if (input && chip_) chip_->SetAnalogInput(input);
    if (!o_.echoPath.empty() && !AttachEchoPath(input)) return;
    vm_.Prepare(*session_);
    if (!StartDriver()) return;
    if (!vm_.Open(*session_, error)) return void(Fail(1, error));
    if (o_.meters && !meters_.Open(session_->fdo(), progressFile_, error)) return void(Fail(1, error));
    if (OpenPin() && Record()) Finish();
  }

  bool OpenPin() {
    NTSTATUS status = plat::ks::OpenFilter(session_->fdo(), WaveFilterName(o_), &filter_);
    if (!NT_SUCCESS(status)) {
      filter_ = nullptr;
      return Fail(1, WaveFilterRefused(o_, status));
    }
    ULONG pin = 0;
    bool anyCapture = false;
    if (!FindCapturePin(filter_, format_, &pin, &anyCapture)) {
      if (!anyCapture) return Fail(2, "the device does not record: \"" + WaveFilterText(o_) + "\" has no capture pin");
      return Fail(2, "the device records no " + FormatText(format_) + " stream; " + CaptureFormatsText(filter_));
    }
    const std::vector<uint8_t> format = PinDataFormat(format_);
    status = plat::ks::CreatePin(filter_, pin, reinterpret_cast<const KSDATAFORMAT*>(format.data()), &pin_);
    if (!NT_SUCCESS(status)) {
      pin_ = nullptr;
      return Fail(2, "the driver refused a " + FormatText(format_) + " recording (" + StatusName(status) + "); " +
                         CaptureFormatsText(filter_));
    }
    status = plat::ks::SetState(pin_, KSSTATE_RUN);
    if (!NT_SUCCESS(status)) {
      if (DeviceGone(status)) return Fail(1, "the device went away before the recording started; nothing was written");
      return Fail(1, "the recording did not start (" + StatusName(status) + ")");
    }
    sink_ = std::make_shared<sim::WavSink>(out_.TakeOutput(), "'" + out_.path().string() + "'");
    if (fileFormat_) sink_->SetFileFormat(fileFormat_ & SF_FORMAT_TYPEMASK, fileFormat_ & SF_FORMAT_SUBMASK);
    std::string error;
    if (!o_.play.empty() && !playAlong_.Start(filter_, error)) return Fail(2, error);
    return true;
  }

  // --echo-path: the room sits between the device's render output (and the
  // --out file behind it) and its analog input, which adds --input's signal.
  bool AttachEchoPath(const std::shared_ptr<sim::AudioSource>& input) {
    if (!chip_) return Fail(2, "--echo-path needs a chip model (--family), not a --device");
    std::string error;
    auto path = LoadEchoPath(o_.echoPath, format_.nSamplesPerSec, input, playedSink_, error);
    // A stop signal that ended the wait for a FIFO's writer ends the run as a stop does.
    if (!path) return Fail(StopSignal() ? StopExitCode() : 2, error);
    chip_->SetRenderSink(path);
    chip_->SetAnalogInput(path);
    return true;
  }

  std::string At(int64_t ticks) const { return Seconds(ticks - t0_); }

  bool Refused(NTSTATUS status) {
    if (DeviceGone(status))
      return Fail(1, "the device went away at " + At(session_->machine().Now()) + " s (unplugged?)" + KeepOutputs());
    return Fail(1, "the recording failed (" + StatusName(status) + ")");
  }

  // The file refused a write: the take ends there, keeping what was
  // written before it.
  bool WriteFailed() {
    const std::string at = At(session_->machine().Now());
    // A write that a stop signal interrupted (a stream's reader stalled) is the stop's.
    if (StopSignal()) return Fail(StopExitCode(), "stopped by " + StopSignalName() + " at " + at + " s" + KeepOutputs());
    const std::string line = "'" + out_.path().string() + "': " + sink_->error() + " at " + at + " s";
    return Fail(1, line + KeepOutputs());
  }

  // A recording that ends early keeps what came until then, as whole files;
  // the line says what that is.
  std::string KeepOutputs() {
    uint64_t frames = 0;
    std::string kept = KeepWhatArrived(nullptr, sink_, out_, "was recorded", &frames);
    if (sink_) KeptFacts(frames);
    sink_.reset();
    kept += KeepWhatArrived(chip_, playedSink_, played_, "the device played");
    return kept.empty() ? "; nothing was written" : kept;
  }

  // --json of a take that ended early: what its output kept.
  void KeptFacts(uint64_t frames) {
    KeptTakeFacts(result_.facts, format_, frames, out_);
    if (o_.meters) result_.facts["meters"] = meters_.Json();
  }

  // Keeps the requests in flight; each one that completes gives its bytes
  // to the file and goes out again until the file has its length.
  bool Record() {
    plat::Machine& m = session_->machine();
    const ULONG align = format_.nBlockAlign;
    const size_t chunk = std::max<size_t>(1, size_t(format_.nSamplesPerSec) * kRequestMs / 1000);
    for (auto& buffer : buffers_) buffer.assign(chunk * align, 0);
    const sim::PcmFormat pcm{format_.nSamplesPerSec, format_.nChannels, format_.wBitsPerSample};
    t0_ = lastData_ = m.Now();
    wall0_ = Clock::now();
    progress_.Start();
    // A take until stopped is ended by a person: it goes at the wall clock's pace.
    const bool paced = o_.seconds <= 0;
    pace_.Start();
    // Requests complete in the order they were sent.
    size_t next = 0;
    for (size_t i = 0; i < kRequests; ++i) {
      const NTSTATUS status = requests_[i].Read(pin_, buffers_[i].data(), ULONG(buffers_[i].size()));
      if (status != STATUS_PENDING && !NT_SUCCESS(status)) return Refused(status);
    }
    while (result_.framesRecorded < wanted_) {
      if (StopSignal()) return Fail(StopExitCode(), "stopped by " + StopSignalName() + " at " + At(m.Now()) + " s" + KeepOutputs());
      m.RunFor(kStepTicks);
      if (paced) pace_.Hold((m.Now() - t0_) * (1000000000 / plat::kTicksPerSecond));
      if (std::string error; !playAlong_.Pump(error)) {
        // The device gone is the recording's end as much as the player's.
        if (DeviceGone(playAlong_.failure())) return Refused(playAlong_.failure());
        return Fail(1, error);
      }
      if (o_.meters) meters_.Poll(m.Now());
      while (requests_[next].Done()) {
        plat::ks::StreamRequest& request = requests_[next];
        if (!NT_SUCCESS(request.Status())) return Refused(request.Status());
        const uint64_t frames = std::min<uint64_t>(request.DataUsed() / align, wanted_ - result_.framesRecorded);
        if (frames) {
          lastData_ = m.Now();
          sink_->Write(pcm, std::span<const uint8_t>(buffers_[next].data(), size_t(frames * align)));
          // Someone follows a take until stopped as it comes (a pipe's
          // reader), and a kill of it loses at most this block.
          if (paced) sink_->Flush();
          if (paced && playedSink_) playedSink_->Flush();
          if (!sink_->error().empty()) return WriteFailed();
          result_.framesRecorded += frames;
        }
        if (result_.framesRecorded >= wanted_) break;
        const NTSTATUS status = request.Read(pin_, buffers_[next].data(), ULONG(buffers_[next].size()));
        if (status != STATUS_PENDING && !NT_SUCCESS(status)) return Refused(status);
        next = (next + 1) % kRequests;
      }
      if (m.Now() - lastData_ >= kStallTicks) {
        if (chip_ && chip_->configuration() == 0)
          return Fail(1, "the device went away at " + At(m.Now()) + " s (unplugged?)" + KeepOutputs());
        return Fail(1, "the recording stopped delivering data at " + At(lastData_) + " s" + KeepOutputs());
      }
      progress_.Show("recording", double(result_.framesRecorded) / format_.nSamplesPerSec, o_.seconds);
    }
    t1_ = m.Now();
    wall1_ = Clock::now();
    progress_.End();
    return true;
  }

  void Finish() {
    if (std::string vmError; !vm_.Close(vmError)) return void(Fail(1, vmError));
    try {
      sink_->Close();
    } catch (const std::exception& e) {
      // A file that could not be finished is not kept; a stream's reader
      // has what reached it.
      KeptFacts(out_.streamed() ? sink_->framesDelivered() : 0);
      return void(Fail(1, e.what()));
    }
    sink_.reset();
    std::string error;
    if (!CloseDeviceSink(chip_, playedSink_, error)) return void(Fail(1, error));
    if (!out_.Commit(error)) return void(Fail(1, error));
    if (playedSink_ && !played_.Commit(error)) return void(Fail(1, error));
    const double virt = double(t1_ - t0_) / plat::kTicksPerSecond;
    const double wall = std::chrono::duration<double>(wall1_ - wall0_).count();
    result_.virtualSeconds = virt;
    result_.wallSeconds = wall;
    std::string device = "device: (not a chip model)";
    if (chip_) {
      const sim::IsoEndpoint& ep = chip_->captureEndpoint();
      char text[256];
      std::snprintf(text, sizeof text, "device: recorded %s, %llu frames sent", ep.format().ToString().c_str(),
                    static_cast<unsigned long long>(ep.counters().frames));
      device = text;
    }
    // The input is read as the recording reaches it: what it held that was
    // no number is known once the recording has ended.
    if (inputFile_ && inputFile_->endedEmpty())
      std::fprintf(stderr, "kt540: note: --input '%s' held no audio: the analog input was silent\n", o_.input.c_str());
    if (inputFile_ && inputFile_->nonFiniteSamples())
      std::fprintf(stderr, "kt540: note: --input '%s': %llu samples that are not numbers (NaN or infinite) play as silence\n",
                   o_.input.c_str(), static_cast<unsigned long long>(inputFile_->nonFiniteSamples()));
    std::string source = o_.input.empty()          ? "silence at the analog input"
                         : o_.input == "counter" ? "the device's own pattern"
                                                 : "'" + o_.input + "' at the analog input";
    if (!o_.echoPath.empty() && o_.input.empty()) source = "the analog input";
    char text[1024];
    std::snprintf(text, sizeof text,
                  "\"%s\" capture pin: %s from %s; %llu frames (%.3f s) in %s; %s; %.3f s virtual in %.3f s "
                  "wall, %.0fx real time.\n",
                  WaveFilterText(o_).c_str(), FormatText(format_).c_str(), source.c_str(), static_cast<unsigned long long>(result_.framesRecorded),
                  double(result_.framesRecorded) / format_.nSamplesPerSec, out_.path().c_str(), device.c_str(), virt,
                  wall, wall > 0 ? virt / wall : 0.0);
    result_.summary = text + vm_.Text() + meters_.Text();
    nlohmann::json& j = result_.facts;
    j["filter"] = WaveFilterText(o_);
    j["pin"] = "capture pin";
    j["format"] = FormatJson(format_);
    j["source"] = source;
    j["frames"] = result_.framesRecorded;
    j["seconds"] = double(result_.framesRecorded) / format_.nSamplesPerSec;
    j["virtual_seconds"] = virt;
    j["wall_seconds"] = wall;
    j["device"] = {{"model", session_->stateDevice()}};
    if (chip_) {
      const sim::IsoEndpoint& ep = chip_->captureEndpoint();
      j["device"]["format"] = ep.format().ToString();
      j["device"]["frames_sent"] = ep.counters().frames;
    }
    j["out"] = out_.path().string();
    if (o_.meters) j["meters"] = meters_.Json();
    if (!o_.play.empty()) result_.summary += playAlong_.Text();
    if (!o_.echoPath.empty())
      result_.summary += "The microphone heard the device's loudspeakers through '" + o_.echoPath + "'.\n";
  }

  void Release() override {
    if (std::string vmError; session_) vm_.Close(vmError);
    meters_.Close();
    if (session_) playAlong_.Close(session_->machine());
    if (session_) CloseStreamingPin(session_->machine(), &pin_, requests_);
    if (filter_) plat::ks::CloseHandle(filter_), filter_ = nullptr;
    if (chip_) chip_->SetCaptureSource(nullptr);
    if (chip_ && (playedSink_ || !o_.echoPath.empty())) chip_->SetRenderSink(nullptr);
    // A recording that did not finish leaves nothing behind (the temporary
    // file goes with out_).
    sink_.reset();
  }

  WallPace pace_;
  VirtualMixerTap vm_{o_, false};
  PlayAlong playAlong_;  // --play: the far end played meanwhile
  LevelMeters meters_;
  WAVEFORMATEX format_{};
  uint64_t wanted_ = 0;
  OutputFile out_;
  int fileFormat_ = 0;  // FILE's, when not WAVE
  // What the device played meanwhile (--out): the microphone monitor.
  OutputFile played_;
  std::shared_ptr<sim::WavSink> playedSink_;
  std::shared_ptr<sim::WavSink> sink_;
  StopAwareStream inputStream_;  // what --input's pipe or FIFO sends, passed on
  std::shared_ptr<sim::AnalogFileSource> inputFile_;  // --input's file, when one is given
  HANDLE filter_ = nullptr;
  HANDLE pin_ = nullptr;
  std::array<plat::ks::StreamRequest, kRequests> requests_;
  std::array<std::vector<uint8_t>, kRequests> buffers_;
  int64_t t0_ = 0, t1_ = 0, lastData_ = 0;
  Clock::time_point wall0_, wall1_;
};

}  // namespace

RecordResult RunDriverRecord(const Options& o, FILE* progress) { return DriverRecord(o, progress).Run(); }

}  // namespace host
