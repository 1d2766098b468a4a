#include "asio.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "commandrun.h"
#include "ksclient.h"
#include "machine.h"
#include "scheduler.h"
#include "session.h"
#include "signals.h"
#include "statustext.h"
#include "wallpace.h"
#include "sim/audio.h"
#include "sim/families/chip_device.h"
#include "sim/wav_file.h"

namespace host {
namespace {

constexpr ULONG kIoctlAsioCommand = 0x222084;
constexpr uint32_t kCmdOpen = 1, kCmdClose = 2, kCmdFormat = 3, kCmdGetBuffer = 4, kCmdState = 5;
constexpr uint32_t kSubSet = 2, kStateStopped = 1, kStateRunning = 2;
constexpr int64_t kStepTicks = plat::kTicksPerMs;
constexpr int64_t kStallTicks = 500 * plat::kTicksPerMs;
// What the engine and the device still hold once the ring has been read.
constexpr int64_t kDrainTicks = 300 * plat::kTicksPerMs;

void PutWord(std::vector<uint8_t>& bytes, size_t at, uint32_t w) { std::memcpy(bytes.data() + at, &w, 4); }
uint32_t Word(const std::vector<uint8_t>& bytes, size_t at) {
  uint32_t w = 0;
  if (at + 4 <= bytes.size()) std::memcpy(&w, bytes.data() + at, 4);
  return w;
}

// One buffer of the driver's ASIO service, as the ASIO driver drives it.
class AsioBuffer {
 public:
  explicit AsioBuffer(HANDLE filter) : filter_(filter) {}
  AsioBuffer(const AsioBuffer&) = delete;
  AsioBuffer& operator=(const AsioBuffer&) = delete;
  ~AsioBuffer() {
    if (handle_ && ring_) Send(kCmdState, kSubSet, Payload({kStateStopped}));
    if (handle_) Send(kCmdClose, 0, {});
  }

  bool Start(bool capture, const WAVEFORMATEX& f, std::string& error) {
    std::vector<uint8_t> open = Payload({capture ? 1u : 0u, 0}, 24);
    NTSTATUS status = Send(kCmdOpen, 0, open, &handle_);
    if (!NT_SUCCESS(status) || !handle_) return Refused("the ASIO service opened no buffer", status, error);
    std::vector<uint8_t> format(16);
    std::memcpy(&format[0], &f.wFormatTag, 2);
    std::memcpy(&format[2], &f.nChannels, 2);
    std::memcpy(&format[4], &f.nSamplesPerSec, 4);
    std::memcpy(&format[8], &f.nAvgBytesPerSec, 4);
    std::memcpy(&format[12], &f.nBlockAlign, 2);
    std::memcpy(&format[14], &f.wBitsPerSample, 2);
    status = Send(kCmdFormat, kSubSet, format);
    if (!NT_SUCCESS(status)) return Refused("the ASIO buffer refused " + FormatText(f), status, error);
    // {mapped bytes, user address}: the address is this process's own.
    std::vector<uint8_t> mapping(sizeof(uint32_t) + sizeof(void*));
    status = Send(kCmdGetBuffer, 1, mapping);
    uint8_t* block = nullptr;
    std::memcpy(&block, mapping.data() + 4, sizeof block);
    const uint32_t mapped = Word(mapping, 0);
    if (!NT_SUCCESS(status) || !block || mapped <= 8) return Refused("the ASIO buffer mapped no ring", status, error);
    std::memcpy(&ringBytes_, block, 4);
    if (ringBytes_ == 0 || ringBytes_ + 8 != mapped || ringBytes_ % f.nBlockAlign)
      return Refused("the ASIO ring's header does not match its mapping", STATUS_UNSUCCESSFUL, error);
    ring_ = block;
    if (!capture) std::memset(ring_ + 8, 0, ringBytes_);
    return true;
  }

  bool Run(std::string& error) {
    const NTSTATUS status = Send(kCmdState, kSubSet, Payload({kStateRunning}));
    return NT_SUCCESS(status) || Refused("the ASIO buffer did not start", status, error);
  }

  uint32_t RingBytes() const { return ringBytes_; }
  uint8_t* Ring() const { return ring_ + 8; }
  uint32_t Position() const {
    uint32_t p = 0;
    std::memcpy(&p, ring_ + 4, 4);
    return ringBytes_ ? p % ringBytes_ : 0;
  }

 private:
  static std::vector<uint8_t> Payload(std::initializer_list<uint32_t> words, size_t bytes = 0) {
    std::vector<uint8_t> out(std::max(bytes, words.size() * 4));
    size_t at = 0;
    for (uint32_t w : words) PutWord(out, 4 * at++, w);
    return out;
  }

  // The record {handle, command, sub-command, payload length, payload}; the
  // answer comes back in the same buffer, its payload into `payload`.
  NTSTATUS Send(uint32_t command, uint32_t sub, std::vector<uint8_t>& payload, uint32_t* handle = nullptr) {
    std::vector<uint8_t> record(16 + payload.size());
    PutWord(record, 0, handle_);
    PutWord(record, 4, command);
    PutWord(record, 8, sub);
    PutWord(record, 12, uint32_t(payload.size()));
    if (!payload.empty()) std::memcpy(record.data() + 16, payload.data(), payload.size());
    ULONG returned = 0;
    const ULONG n = ULONG(record.size());
    const NTSTATUS status = plat::ks::DeviceIoControl(filter_, kIoctlAsioCommand, record.data(), n, record.data(), n, &returned);
    if (NT_SUCCESS(status)) {
      if (handle) *handle = Word(record, 0);
      if (!payload.empty()) std::memcpy(payload.data(), record.data() + 16, payload.size());
    }
    return status;
  }
  NTSTATUS Send(uint32_t command, uint32_t sub, std::vector<uint8_t>&& payload) { return Send(command, sub, payload); }

  static bool Refused(const std::string& what, NTSTATUS status, std::string& error) {
    error = what + " (" + StatusName(status) + ")";
    return false;
  }

  HANDLE filter_;
  uint32_t handle_ = 0;
  uint8_t* ring_ = nullptr;
  uint32_t ringBytes_ = 0;
};

// What both directions share: the machine with the ASIO driver installed,
// the wave filter, and the summary.
class AsioRun : public CommandRun<RunOutcome> {
 public:
  using CommandRun::CommandRun;

 protected:
  virtual bool Prepare(std::string& error) = 0;  // files, before the machine
  virtual bool Attach(std::string& error) = 0;   // sinks and sources on the chip
  virtual bool Stream(std::string& error) = 0;   // the buffer, started
  virtual bool Finish(std::string& error) = 0;   // files committed, summary
  // What a run that ends early keeps of its output: the end of its line.
  virtual std::string KeepOutputs() = 0;

  void Execute() override {
    std::string error;
    if (!Prepare(error)) return void(Fail(2, error));
    if (!OpenSession()) return;
    // What the ASIO driver's installation writes.
    session_->PresetSetting(u"AsioSupport", 1);
    if (!Attach(error)) return void(Fail(2, error));
    if (!StartDriver()) return;
    if (!NT_SUCCESS(plat::ks::OpenFilter(session_->fdo(), u"AA_Wave", &filter_))) {
      filter_ = nullptr;
      return void(Fail(1, "the wave filter \"AA_Wave\" cannot be opened"));
    }
    buffer_ = std::make_unique<AsioBuffer>(filter_);
    // A run that a stop or an unplug ended has failed already, with its line.
    if (!Stream(error)) return void(Fail(1, error));
    if (!Finish(error)) return void(Fail(1, error));
  }

  void Release() override {
    buffer_.reset();
    if (!session_) return;
    if (filter_) plat::ks::CloseHandle(filter_), filter_ = nullptr;
    // Whatever the service still holds completes before the machine stops.
    session_->machine().RunFor(20 * plat::kTicksPerMs);
    if (chip_) chip_->SetRenderSink(nullptr), chip_->SetCaptureSource(nullptr);
  }

  // A step of the machine; false, the run failed with its line, when a stop
  // signal came or the device went away (the ring's position runs on
  // without it, on the host's clock).
  bool Step() {
    plat::Machine& m = session_->machine();
    m.RunFor(kStepTicks);
    if (StopSignal()) return Stopped();
    if (!session_->deviceConnected())
      return Fail(1, "the device went away at " + Seconds(m.Now() - t0_) + " s (unplugged?)" + KeepOutputs());
    return true;
  }

  bool Stopped() {
    return Fail(StopExitCode(), "stopped by " + StopSignalName() + " at " + Seconds(session_->machine().Now() - t0_) +
                                    " s" + KeepOutputs());
  }

  HANDLE filter_ = nullptr;
  int64_t t0_ = 0;  // when the buffer started
  std::unique_ptr<AsioBuffer> buffer_;
};

class AsioPlay final : public AsioRun {
 public:
  using AsioRun::AsioRun;

 private:
  bool Prepare(std::string& error) override {
    if (!input_.Open(o_.file, error)) return false;
    input_.ConvertToPinFormat();
    return o_.out.empty() || out_.Prepare("--out", o_.out, error);
  }
  bool Attach(std::string& error) override {
    if (!out_.prepared()) return true;
    if (!chip_) return error = "--out needs a chip model (--family), not a --device", false;
    sink_ = std::make_shared<sim::WavSink>(out_.TakeOutput());
    chip_->SetRenderSink(sink_);
    return true;
  }

  // Fills `bytes` of the ring from `at` (wrapping) with the file's next
  // frames, silence after its end.
  void Fill(uint32_t at, uint32_t bytes) {
    const uint32_t ring = buffer_->RingBytes(), align = input_.format.nBlockAlign;
    while (bytes) {
      const uint32_t piece = std::min(bytes, ring - at);
      uint8_t* to = buffer_->Ring() + at;
      const size_t frames = ended_ ? 0 : input_.Read(to, piece / align);
      if (frames * align < piece) ended_ = true;
      std::memset(to + frames * align, 0, piece - frames * align);
      fileBytes_ += frames * align;
      at = (at + piece) % ring;
      bytes -= piece;
    }
  }

  bool Stream(std::string& error) override {
    if (!buffer_->Start(false, input_.format, error)) return false;
    const uint32_t ring = buffer_->RingBytes();
    if (!buffer_->Run(error)) return false;
    // The start clears the ring: it is filled after it, before the machine
    // runs on (the engine reads nothing in between).
    uint32_t last = buffer_->Position();
    Fill(last, ring);
    plat::Machine& m = session_->machine();
    t0_ = m.Now();
    uint64_t played = 0;
    int64_t moved = m.Now(), drained = -1;
    const double total = double(input_.info.frames) / input_.format.nSamplesPerSec;
    progress_.Start();
    while (drained < 0 || m.Now() - drained < kDrainTicks) {
      if (!Step()) return false;
      const uint32_t p = buffer_->Position();
      const uint32_t consumed = (p + ring - last) % ring;
      if (consumed) {
        // What the engine has taken is refilled with what comes one ring later.
        Fill(last, consumed);
        played += consumed;
        last = p;
        moved = m.Now();
      } else if (m.Now() - moved >= kStallTicks) {
        error = "the ASIO buffer's position stopped moving; the device is not playing";
        return false;
      }
      if (drained < 0 && ended_ && played >= fileBytes_) drained = m.Now();
      progress_.Show("playing", double(std::min<uint64_t>(played, fileBytes_)) / input_.format.nAvgBytesPerSec, total);
    }
    progress_.End();
    return true;
  }

  std::string KeepOutputs() override {
    const std::string kept = KeepWhatArrived(chip_, sink_, out_, "the device played");
    sink_.reset();
    return kept.empty() && out_.prepared() ? "; nothing was written" : kept;
  }

  bool Finish(std::string& error) override {
    if (!CloseDeviceSink(chip_, sink_, error)) return false;
    if (out_.prepared() && !out_.Commit(error)) return false;
    result_.summary = "ASIO render buffer: " + FormatText(input_.format) + " from '" + o_.file + "'; " +
                      std::to_string(fileBytes_ / input_.format.nBlockAlign) + " frames through a ring of " +
                      std::to_string(buffer_->RingBytes()) + " bytes" +
                      (out_.prepared() ? "; device output in " + out_.path().string() : std::string()) + ".\n";
    return true;
  }

  InputFile input_;
  OutputFile out_;
  std::shared_ptr<sim::WavSink> sink_;
  bool ended_ = false;
  uint64_t fileBytes_ = 0;
};

class AsioRecord final : public AsioRun {
 public:
  using AsioRun::AsioRun;

 private:
  bool Prepare(std::string& error) override {
    format_ = MakeFormat(WAVE_FORMAT_PCM, o_.rate ? o_.rate : 48000, o_.channels ? o_.channels : 2,
                         o_.bits ? o_.bits : 16);
    if (format_.wBitsPerSample % 8)
      return error = "--bits " + std::to_string(format_.wBitsPerSample) + ": a WAVE file holds whole bytes", false;
    // Without --seconds: until a stop signal (or the device) ends it, at
    // the wall clock's pace.
    wanted_ = o_.seconds > 0 ? uint64_t(o_.seconds * format_.nSamplesPerSec + 0.5) : UINT64_MAX;
    // The source as a pin recording chooses it: silence at the analog
    // input unless a file is given; "counter" keeps the device model's own
    // pattern.
    if (o_.input.empty()) {
      input_ = std::make_shared<sim::SilenceSource>();
    } else if (o_.input != "counter") {
      try {
        input_ = std::make_shared<sim::AnalogFileSource>(o_.input);
      } catch (const std::exception& e) {
        return error = std::string("--input: ") + e.what(), false;
      }
    }
    return out_.Prepare("FILE", o_.file, error) && RecordFileFormat(o_.file, out_.streamed(), format_, &fileFormat_, error);
  }
  bool Attach(std::string& error) override {
    if (!input_) return true;
    if (!chip_ && !o_.input.empty()) return error = "--input needs a chip model (--family), not a --device", false;
    if (chip_) chip_->SetAnalogInput(input_);
    return true;
  }

  bool Stream(std::string& error) override {
    if (!buffer_->Start(true, format_, error) || !buffer_->Run(error)) return false;
    sink_ = std::make_shared<sim::WavSink>(out_.TakeOutput(), "'" + out_.path().string() + "'");
    if (fileFormat_) sink_->SetFileFormat(fileFormat_ & SF_FORMAT_TYPEMASK, fileFormat_ & SF_FORMAT_SUBMASK);
    plat::Machine& m = session_->machine();
    const uint32_t ring = buffer_->RingBytes(), align = format_.nBlockAlign;
    const sim::PcmFormat pcm{format_.nSamplesPerSec, format_.nChannels, format_.wBitsPerSample};
    uint32_t read = buffer_->Position();
    int64_t moved = t0_ = m.Now();
    const bool paced = o_.seconds <= 0;
    progress_.Start();
    pace_.Start();
    while (frames_ < wanted_) {
      if (!Step()) return false;
      if (paced) pace_.Hold((m.Now() - t0_) * (1000000000 / plat::kTicksPerSecond));
      const uint32_t p = buffer_->Position() / align * align;
      uint32_t fresh = (p + ring - read) % ring;
      if (!fresh) {
        if (m.Now() - moved < kStallTicks) continue;
        return Fail(1, "the ASIO buffer's position stopped moving at " + Seconds(m.Now() - t0_) + " s" + KeepOutputs());
      }
      moved = m.Now();
      while (fresh && frames_ < wanted_) {
        const uint32_t piece = std::min<uint64_t>({fresh, ring - read, (wanted_ - frames_) * align});
        sink_->Write(pcm, std::span<const uint8_t>(buffer_->Ring() + read, piece));
        frames_ += piece / align;
        read = (read + piece) % ring;
        fresh -= piece;
      }
      // A take until stopped reaches its reader (or its file) as it comes.
      if (paced) sink_->Flush();
      // The first write the file refused ends the take.
      if (!sink_->error().empty()) {
        // A write that a stop signal interrupted is the stop's.
        if (StopSignal()) return Stopped();
        const std::string line = "'" + out_.path().string() + "': " + sink_->error() + " at " + Seconds(m.Now() - t0_) + " s";
        return Fail(1, line + KeepOutputs());
      }
      progress_.Show("recording", double(frames_) / format_.nSamplesPerSec, o_.seconds);
    }
    progress_.End();
    return true;
  }

  std::string KeepOutputs() override {
    uint64_t frames = 0;
    const std::string kept = KeepWhatArrived(nullptr, sink_, out_, "was recorded", &frames);
    if (sink_) KeptFacts(frames);
    sink_.reset();
    return kept.empty() ? "; nothing was written" : kept;
  }

  // --json of a take that ended early: what its output kept.
  void KeptFacts(uint64_t frames) { KeptTakeFacts(result_.facts, format_, frames, out_); }

  bool Finish(std::string& error) override {
    try {
      sink_->Close();
    } catch (const std::exception& e) {
      // A file that could not be finished is not kept; a stream's reader
      // has what reached it.
      KeptFacts(out_.streamed() ? sink_->framesDelivered() : 0);
      return error = e.what(), false;
    }
    if (!out_.Commit(error)) return false;
    const std::string source = o_.input.empty()          ? "silence at the analog input"
                               : o_.input == "counter" ? "the device's own pattern"
                                                       : "'" + o_.input + "' at the analog input";
    result_.summary = "ASIO capture buffer: " + FormatText(format_) + " from " + source +
                      "; " + std::to_string(frames_) + " frames in " + out_.path().string() + " through a ring of " +
                      std::to_string(buffer_->RingBytes()) + " bytes.\n";
    return true;
  }

  WAVEFORMATEX format_{};
  uint64_t wanted_ = 0, frames_ = 0;
  std::shared_ptr<sim::AudioSource> input_;
  WallPace pace_;
  OutputFile out_;
  int fileFormat_ = 0;  // FILE's, when not WAVE
  std::shared_ptr<sim::WavSink> sink_;
};

}  // namespace

RunOutcome RunAsioPlay(const Options& o, FILE* progress) { return AsioPlay(o, progress).Run(); }
RunOutcome RunAsioRecord(const Options& o, FILE* progress) { return AsioRecord(o, progress).Run(); }

}  // namespace host
