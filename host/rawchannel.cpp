#include "rawchannel.h"

#include "audiofiles.h"

#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "adaptercommon.h"
#include "commandrun.h"
#include "devicecontext.h"
#include "devicefamily.h"
#include "ke.h"
#include "machine.h"
#include "scheduler.h"
#include "session.h"
#include "signals.h"
#include "wallpace.h"
#include "statustext.h"
#include "sim/families/chip_device.h"
#include "sim/wav_file.h"
#include "startup.h"
#include "virtualdma.h"

namespace host {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The port services its streams every 10 ms, PortCls's default period.
constexpr int64_t kServiceTicks = 10 * plat::kTicksPerMs;
// After the file's last frame the channel plays silence this long, so that
// the device's ring (60 ms) and the URBs in flight reach the device.
constexpr int64_t kDrainTicks = 200 * plat::kTicksPerMs;
// The port keeps one service period of data ahead of the play position.
// (The render stream places each copy at its own write position; a port
// that ran 30 ms or more ahead would have its copies land over data the
// device has not yet been sent.)
constexpr ULONG kLeadMs = 10;
constexpr ULONG kBufferMs = 200;
// A channel whose position stands still this long, or a device that gets or
// sends no packet this long, is not streaming (a running stream has one
// every millisecond).
constexpr int64_t kStallTicks = 200 * plat::kTicksPerMs;

// The recording, PCM WAVE in the capture channel's format.
struct Recording {
  std::unique_ptr<sim::WavWriter> writer;
  bool Open(std::unique_ptr<sim::ByteOutput> out, const fs::path& path, const WAVEFORMATEX& f, std::string& error) {
    const int subtype = f.wBitsPerSample == 8 ? SF_FORMAT_PCM_U8 : f.wBitsPerSample == 24 ? SF_FORMAT_PCM_24
                        : f.wBitsPerSample == 32 ? SF_FORMAT_PCM_32 : SF_FORMAT_PCM_16;
    std::string why;
    if (out)
      writer = std::make_unique<sim::WavWriter>(std::move(out), int(f.nSamplesPerSec), int(f.nChannels), subtype, why);
    if (!writer || !why.empty()) {
      error = "'" + path.string() + "': cannot be written (" + (why.empty() ? "no output" : why) + ")";
      return false;
    }
    return true;
  }
  bool Write(const uint8_t* data, size_t bytes, std::string& error) { return writer->Write(data, bytes, error); }
  bool Close(std::string& error) { return !writer || writer->Close(error); }
};

// Follows the device when it changes its recording rate (the channel calls
// it); the recording keeps the format it started with and the summary says so.
struct RateWatch {
  RateChangeCallback callback{&RateWatch::Changed, this};
  ULONG changes = 0;
  ULONG lastRate = 0;
  static VOID Changed(PVOID context, PWAVEFORMATEX format) {
    auto* self = static_cast<RateWatch*>(context);
    ++self->changes;
    if (format) self->lastRate = format->nSamplesPerSec;
  }
};

class RawRun final : public CommandRun<RawRunResult> {
 public:
  RawRun(const Options& o, FILE* progress) : CommandRun(o, progress), play_(o.command == "play") {}

 private:
  void Execute() override {
    std::string error;
    if (play_ && !input_.Open(o_.file, error)) return void(Fail(2, error));
    // --out is checked before the machine exists, so a bad one costs nothing.
    if (!o_.out.empty() && !out_.Prepare("--out", o_.out, error)) return void(Fail(2, error));
    if (!OpenSession()) return;
    if (play_ && o_.out.empty() && !o_.stateDir.empty() &&
        !out_.Prepare("--state", fs::path(o_.stateDir) / "device-out.wav", error, false))
      return void(Fail(2, error));
    if (!chip_) return void(Fail(2, "--raw-channel needs a chip family's device (--family), not --device"));
    if (play_ && out_.prepared()) {
      sink_ = std::make_shared<sim::WavSink>(out_.TakeOutput());
      chip_->SetRenderSink(sink_);
    }
    if (!StartAdapter() || !OpenChannel()) return;
    if ((play_ ? Play() : Record()) && result_.exitCode == 0) Finish();
  }

  // As the start does it: the driver's AddDevice, then the adapter object
  // created and its Init run on the functional device object, which detects
  // the family and creates its streams and channels.
  bool StartAdapter() {
    NTSTATUS status = session_->AddDevice(DriverEntry);
    if (!NT_SUCCESS(status)) return Fail(1, "the driver's AddDevice failed (" + StatusName(status) + ")");
    status = CreateAdapterCommonObject(&unknown_);
    if (NT_SUCCESS(status))
      status = unknown_->QueryInterface(IID_IAdapterCommon, reinterpret_cast<PVOID*>(&adapter_));
    if (!NT_SUCCESS(status)) return Fail(1, "no adapter object (" + StatusName(status) + ")");
    DeviceIds ids{chip_->profile().vendorId, chip_->profile().productId, 0};
    status = adapter_->Init(nullptr, session_->fdo(), &ids);
    if (!NT_SUCCESS(status)) return Fail(1, "the adapter's Init failed (" + StatusName(status) + ")");
    return true;
  }

  bool OpenChannel() {
    // The family refuses a missing channel as it refuses a format; the
    // driver's own view of the device tells the two apart for the user.
    if (!play_) {
      IDeviceFamilyInfo* info = nullptr;
      FilterPairInfo pair{};
      if (NT_SUCCESS(unknown_->QueryInterface(IID_IDeviceFamilyInfo, reinterpret_cast<PVOID*>(&info)))) {
        const NTSTATUS status = info->GetFilterPairInfo(0, &pair);
        info->Release();
        if (NT_SUCCESS(status) && !(pair.CapabilityBits & kPairCaptures))
          return Fail(2, "the device does not record: the driver made no capture channel (channel 1) for it");
      }
    }
    DmaChannelRequest request{};
    request.FilterPair = 0;
    request.Capture = play_ ? 0 : 1;
    request.SecondStream = 0;
    // A recording asks for what the chip records by default; the channel may
    // propose another format, which the recording then has.
    request.Format = play_ ? input_.format : MakeFormat(WAVE_FORMAT_PCM, 48000, 2, 16);
    request.Callback = play_ ? nullptr : &rate_.callback;
    const WAVEFORMATEX asked = request.Format;
    NTSTATUS status = adapter_->OpenDmaChannel(&request, &channel_);
    if (!NT_SUCCESS(status)) {
      channel_ = nullptr;
      return Fail(2, "channel " + std::to_string(o_.rawChannel) + " does not take " + FormatText(asked) +
                         " (" + StatusName(status) + ")");
    }
    format_ = request.Format;
    if (format_.nBlockAlign == 0) return Fail(1, "the channel gave a format without frames");
    status = channel_->StoreFormat(&format_);
    if (NT_SUCCESS(status)) status = channel_->QueryInterface(IID_IDmaChannel, reinterpret_cast<PVOID*>(&dma_));
    if (!NT_SUCCESS(status)) return Fail(1, "the channel refused its format (" + StatusName(status) + ")");
    // The buffer holds whole frames, as a port sizes it for its stream, and
    // room for the lead at every width.
    const ULONG want = ULONG(std::min<uint64_t>(dma_->MaximumBufferSize(), uint64_t(format_.nAvgBytesPerSec) * kBufferMs / 1000));
    if (want > dma_->AllocatedBufferSize()) dma_->AllocateBuffer(want, nullptr);
    const ULONG size = dma_->AllocatedBufferSize();
    dma_->SetBufferSize(size - size % format_.nBlockAlign);
    size_ = dma_->BufferSize();
    base_ = static_cast<PUCHAR>(dma_->SystemAddress());
    if (!base_ || size_ == 0) return Fail(1, "the channel has no buffer");
    staging_.assign(size_, 0);
    status = channel_->Start();
    if (!NT_SUCCESS(status)) return Fail(1, "the channel did not start (" + StatusName(status) + ")");
    started_ = true;
    return true;
  }

  // The position in the buffer, read as the port reads it, at
  // DISPATCH_LEVEL; returns the bytes the device moved since the last call.
  ULONG Advance() {
    ULONG position = channel_->GetPosition();
    if (position >= size_) {
      ++positionFaults_;
      position %= size_;
    }
    const ULONG moved = (position + size_ - lastPosition_) % size_;
    lastPosition_ = position;
    return moved;
  }

  bool Stopped() {
    return Fail(StopExitCode(),
                "stopped by " + StopSignalName() + " at " + Seconds(session_->machine().Now() - t0_) + " s" + KeepOutput());
  }

  // A run that ends early keeps what its output got until then, as a whole
  // file; the line says what that is.
  std::string KeepOutput() {
    std::string kept;
    if (play_) {
      kept = KeepWhatArrived(chip_, sink_, out_, "the device played");
    } else if (recording_.writer) {
      std::string error;
      // After a failed write the file holds what reached it before.
      const uint64_t frames = writeFailed_ ? recording_.writer->dataBytes() / format_.nBlockAlign : framesMoved_;
      char text[128];
      std::snprintf(text, sizeof text, " until then: %.3f s (%llu frames)", double(frames) / format_.nSamplesPerSec,
                    static_cast<unsigned long long>(frames));
      const bool closed = recording_.Close(error) || (writeFailed_ && recording_.writer->finished());
      if (writeFailed_ && out_.streamed())
        kept = "; '" + out_.path().string() + "' keeps what went out before it, as a stream does";
      else if (writeFailed_ && frames == 0)
        kept = "; nothing had arrived, '" + out_.path().string() + "' is left as it was";
      else
        kept = !closed || !out_.Commit(error) ? "; the recording could not be kept: " + error
                                              : "; '" + out_.path().string() + "' holds what was recorded" + text;
      recording_.writer.reset();
    }
    return kept.empty() && out_.prepared() ? "; nothing was written" : kept;
  }

  // The channel's position runs on the host's clock, so it alone does not
  // show that the data still reaches the device (or comes from it): the
  // device's packets do.
  bool Stalled(ULONG moved) {
    const sim::IsoEndpoint& ep = play_ ? static_cast<const sim::IsoEndpoint&>(chip_->renderEndpoint())
                                       : static_cast<const sim::IsoEndpoint&>(chip_->captureEndpoint());
    const int64_t now = session_->machine().Now();
    if (moved) lastMove_ = now;
    if (ep.counters().packets != lastPackets_) lastPackets_ = ep.counters().packets, lastPacket_ = now;
    const std::string at = Seconds(std::min(lastMove_, lastPacket_) - t0_);
    if (now - lastMove_ >= kStallTicks)
      return !Fail(1, "channel " + std::to_string(o_.rawChannel) + ": the position stood still at " + at +
                         " s; the device is not " + (play_ ? "playing" : "recording"));
    if (now - lastPacket_ >= kStallTicks)
      return !Fail(1, std::string("the device stopped ") + (play_ ? "taking" : "sending") + " data at " + at +
                         " s (unplugged?)" + KeepOutput());
    return false;
  }

  // The port's render service: the region of the buffer from the write
  // cursor up to the play position has been played and is filled again,
  // with the file's next frames or, after its end, silence.
  bool Play() {
    plat::Machine& m = session_->machine();
    const ULONG align = format_.nBlockAlign;
    const double total = input_.info.frames > 0 ? double(input_.info.frames) / format_.nSamplesPerSec : 0;
    t0_ = lastMove_ = lastPacket_ = m.Now();
    wall0_ = Clock::now();
    progress_.Start();
    int64_t endedAt = -1;
    const uint64_t lead = uint64_t(format_.nAvgBytesPerSec) * kLeadMs / 1000 / align * align;
    uint64_t played = 0, written = 0;
    bool first = true;
    while (endedAt < 0 || m.Now() - endedAt < kDrainTicks) {
      if (!first) m.RunFor(kServiceTicks);
      KIRQL irql;
      KeRaiseIrql(DISPATCH_LEVEL, &irql);
      const ULONG moved = first ? 0 : Advance();
      played += moved;
      // The device played past what the port had written: it was starved.
      if (played > written && endedAt < 0) ++underruns_;
      uint64_t free = played + lead > written ? played + lead - written : 0;
      free = std::min<uint64_t>(free, size_ - align);
      while (free >= align) {
        const ULONG piece = ULONG(std::min<uint64_t>(free, size_ - cursor_)) / align * align;
        if (piece == 0) break;
        size_t frames = endedAt < 0 ? input_.Read(staging_.data(), piece / align) : 0;
        if (frames < piece / align && endedAt < 0) endedAt = m.Now();
        framesMoved_ += frames;
        std::memset(staging_.data() + frames * align, 0, piece - frames * align);
        silenceFrames_ += piece / align - frames;
        dma_->CopyTo(base_ + cursor_, staging_.data(), piece);
        cursor_ = (cursor_ + piece) % size_;
        written += piece;
        free -= piece;
      }
      first = false;
      KeLowerIrql(irql);
      if (StopSignal()) return Stopped();
      // Gone while the device still played what it holds: what it played
      // is kept, and the run says how much that is.
      if (endedAt >= 0 && !session_->deviceConnected()) {
        wentAway_ = m.Now();
        break;
      }
      if (Stalled(moved)) return false;
      progress_.Show("playing", double(framesMoved_) / format_.nSamplesPerSec, total);
    }
    t1_ = m.Now();
    wall1_ = Clock::now();
    progress_.End();
    return true;
  }

  // The frames the device sent, at the recording's rate.
  uint64_t SentFrames() const {
    const sim::IsoEndpoint& ep = chip_->captureEndpoint();
    const uint64_t sent = ep.counters().frames;
    const uint32_t rate = ep.format().rate;
    return rate && rate != format_.nSamplesPerSec ? sent * format_.nSamplesPerSec / rate : sent;
  }

  // The port's capture service: the region from the read cursor up to the
  // record position holds new frames; they go into the recording until it
  // has the asked length.
  bool Record() {
    plat::Machine& m = session_->machine();
    const ULONG align = format_.nBlockAlign;
    // Without --seconds: until a stop signal (or the device) ends it.
    const uint64_t target = o_.seconds > 0 ? uint64_t(std::llround(o_.seconds * format_.nSamplesPerSec)) : UINT64_MAX;
    std::string error;
    if (!recording_.Open(out_.TakeOutput(), out_.path(), format_, error)) return Fail(2, error);
    t0_ = lastMove_ = lastPacket_ = m.Now();
    wall0_ = Clock::now();
    progress_.Start();
    // A take until stopped is ended by a person: it goes at the wall clock's pace.
    WallPace pace;
    pace.Start();
    while (framesMoved_ < target) {
      m.RunFor(kServiceTicks);
      if (o_.seconds <= 0) pace.Hold((m.Now() - t0_) * (1000000000 / plat::kTicksPerSecond));
      KIRQL irql;
      KeRaiseIrql(DISPATCH_LEVEL, &irql);
      ULONG ready = Advance();
      const ULONG moved = ready;
      size_t filled = 0;
      while (ready >= align) {
        const ULONG piece = std::min(ready, size_ - cursor_) / align * align;
        if (piece == 0) break;
        dma_->CopyFrom(staging_.data() + filled, base_ + cursor_, piece);
        filled += piece;
        cursor_ = (cursor_ + piece) % size_;
        ready -= piece;
      }
      KeLowerIrql(irql);
      uint64_t keep = std::min<uint64_t>(filled / align, target - framesMoved_);
      // The channel's position runs on the host's clock, past an unplug:
      // what it passed after the device's last frame is no recording.
      const bool gone = !session_->deviceConnected();
      if (gone) keep = std::min<uint64_t>(keep, SentFrames() > framesMoved_ ? SentFrames() - framesMoved_ : 0);
      if (keep && !recording_.Write(staging_.data(), size_t(keep * align), error)) {
        // The first write the file refuses ends the take, keeping what was written before it.
        writeFailed_ = true;
        if (StopSignal()) return Stopped();
        const std::string line =
            "'" + out_.path().string() + "': write failed: " + error + " at " + Seconds(m.Now() - t0_) + " s";
        return Fail(1, line + KeepOutput());
      }
      framesMoved_ += keep;
      if (gone)
        return Fail(1, "the device went away at " + Seconds(m.Now() - t0_) + " s (unplugged?), after sending " +
                           std::to_string(SentFrames()) + " frames" + KeepOutput());
      if (StopSignal()) return Stopped();
      if (Stalled(moved)) return false;
      progress_.Show("recording", double(framesMoved_) / format_.nSamplesPerSec, o_.seconds);
    }
    t1_ = m.Now();
    wall1_ = Clock::now();
    progress_.End();
    return true;
  }

  void Finish() {
    std::string error;
    if (!CloseDeviceSink(chip_, sink_, error)) return void(Fail(1, error));
    if (!play_ && !recording_.Close(error))
      return void(Fail(1, "'" + out_.path().string() + "': write failed (" + error + ")"));
    if (out_.prepared() && !out_.Commit(error)) return void(Fail(1, error));
    if (wentAway_ >= 0)
      return void(Fail(1, WentAwayText(double(wentAway_ - t0_) / plat::kTicksPerSecond, out_.path(), sink_.get())));

    const double virt = double(t1_ - t0_) / plat::kTicksPerSecond;
    const double wall = std::chrono::duration<double>(wall1_ - wall0_).count();
    result_.framesMoved = framesMoved_;
    result_.virtualSeconds = virt;
    result_.wallSeconds = wall;
    const sim::IsoEndpoint& ep = play_ ? static_cast<const sim::IsoEndpoint&>(chip_->renderEndpoint())
                                       : static_cast<const sim::IsoEndpoint&>(chip_->captureEndpoint());
    const sim::IsoCounters& c = ep.counters();
    char text[1024];
    std::string where;
    if (play_) {
      where = out_.path().empty() ? "not kept (give --out or --state)" : "in " + out_.path().string();
      std::snprintf(text, sizeof text,
                    "channel 0 (render): %s from '%s' into the device's %s frame; %llu frames moved, then %llu "
                    "frames of silence; %llu underruns; device: %llu frames received, %llu frames of gaps, %llu "
                    "packets off the rate; %llu position faults; %.3f s virtual in %.3f s wall, %.0fx real time; device output %s.\n",
                    FormatText(format_).c_str(), o_.file.c_str(), ep.format().ToString().c_str(),
                    static_cast<unsigned long long>(framesMoved_), static_cast<unsigned long long>(silenceFrames_),
                    static_cast<unsigned long long>(underruns_), static_cast<unsigned long long>(c.frames), static_cast<unsigned long long>(c.gapFrames),
                    static_cast<unsigned long long>(c.offRatePackets),
                    static_cast<unsigned long long>(positionFaults_), virt, wall, wall > 0 ? virt / wall : 0.0,
                    where.c_str());
    } else {
      std::string rate;
      if (rate_.changes)
        rate = "; the device changed its rate " + std::to_string(rate_.changes) + " times (last to " +
               std::to_string(rate_.lastRate) + " Hz), the recording kept its own";
      std::snprintf(text, sizeof text,
                    "channel 1 (capture): %s from the device's %s input; %llu frames moved; device: %llu frames "
                    "sent, %llu frames of gaps, %llu frames its packets had no room for; %llu position faults%s; "
                    "%.3f s virtual in %.3f s wall, %.0fx real time; recording in %s.\n",
                    FormatText(format_).c_str(), ep.format().ToString().c_str(),
                    static_cast<unsigned long long>(framesMoved_), static_cast<unsigned long long>(c.frames),
                    static_cast<unsigned long long>(c.gapFrames), static_cast<unsigned long long>(c.truncatedFrames),
                    static_cast<unsigned long long>(positionFaults_), rate.c_str(), virt, wall,
                    wall > 0 ? virt / wall : 0.0, out_.path().string().c_str());
    }
    result_.summary = text;
  }

  void Release() override {
    if (started_) channel_->Stop();
    if (channel_) channel_->Close();  // releases the opener's reference
    if (dma_) dma_->Release();
    if (adapter_) adapter_->Release();
    if (unknown_) unknown_->Release();
    channel_ = nullptr;
    dma_ = nullptr;
    adapter_ = nullptr;
    unknown_ = nullptr;
    if (chip_) chip_->SetRenderSink(nullptr);
  }

  const bool play_;
  InputFile input_;
  OutputFile out_;
  Recording recording_;
  bool writeFailed_ = false;  // the recording's file refused a write
  RateWatch rate_;
  std::shared_ptr<sim::WavSink> sink_;
  PUNKNOWN unknown_ = nullptr;
  IAdapterCommon* adapter_ = nullptr;
  IVirtualDmaStream* channel_ = nullptr;
  IDmaChannel* dma_ = nullptr;
  bool started_ = false;
  WAVEFORMATEX format_{};
  PUCHAR base_ = nullptr;
  ULONG size_ = 0;
  ULONG cursor_ = 0, lastPosition_ = 0;
  std::vector<uint8_t> staging_;
  uint64_t framesMoved_ = 0, silenceFrames_ = 0, positionFaults_ = 0, underruns_ = 0;
  int64_t t0_ = 0, t1_ = 0, lastMove_ = 0, lastPacket_ = 0;
  int64_t wentAway_ = -1;  // when the device went away after the file's last frame
  uint64_t lastPackets_ = 0;
  Clock::time_point wall0_, wall1_;
};

}  // namespace

RawRunResult RunRawChannel(const Options& o, FILE* progress) { return RawRun(o, progress).Run(); }

}  // namespace host
