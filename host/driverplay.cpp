#include "driverplay.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "audiofiles.h"
#include "burstfile.h"
#include "commandrun.h"
#include "control.h"
#include "controlitems.h"
#include "duplex.h"
#include "meters.h"
#include "ksclient.h"
#include "machine.h"
#include "registry.h"
#include "ringout.h"
#include "scheduler.h"
#include "session.h"
#include "signals.h"
#include "statustext.h"
#include "sim/families/chip_device.h"
#include "sim/wav_file.h"
#include "virtualmixer.h"

namespace host {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Each request carries 10 ms of the file, and four are kept in flight, as a
// media player keeps its queue a few buffers deep.
constexpr ULONG kRequestMs = 10;
constexpr size_t kRequests = 4;
constexpr int64_t kStepTicks = plat::kTicksPerMs;
// After the last request completed, the stream's ring, the engine and the
// device's URBs in flight still hold some 150 ms of the file.
constexpr int64_t kDrainTicks = 300 * plat::kTicksPerMs;
// A pin that takes no data this long, or a device that gets no packet this
// long, is not playing.
constexpr int64_t kStallTicks = 500 * plat::kTicksPerMs;

// The volume nodes a stream of `pin` passes, in the order it passes them:
// the filter's connections followed from the pin.
std::vector<ULONG> VolumeNodesAfter(HANDLE filter, ULONG pin) {
  std::vector<ULONG> volumes;
  std::vector<uint8_t> nodes, connections;
  if (!NT_SUCCESS(plat::ks::GetMultipleItem(filter, KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NODES, nullptr, &nodes)) ||
      !NT_SUCCESS(plat::ks::GetMultipleItem(filter, KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_CONNECTIONS, nullptr,
                                            &connections)) ||
      nodes.size() < sizeof(KSMULTIPLE_ITEM) || connections.size() < sizeof(KSMULTIPLE_ITEM))
    return volumes;
  KSMULTIPLE_ITEM nodeList, connectionList;
  std::memcpy(&nodeList, nodes.data(), sizeof nodeList);
  std::memcpy(&connectionList, connections.data(), sizeof connectionList);
  const ULONG nodeCount = std::min<ULONG>(nodeList.Count, ULONG((nodes.size() - sizeof nodeList) / sizeof(GUID)));
  const ULONG linkCount = std::min<ULONG>(connectionList.Count, ULONG((connections.size() - sizeof connectionList) /
                                                                       sizeof(KSTOPOLOGY_CONNECTION)));
  ULONG node = KSFILTER_NODE, from = pin;
  for (ULONG step = 0; step <= nodeCount; ++step) {
    bool moved = false;
    for (ULONG i = 0; i < linkCount && !moved; ++i) {
      KSTOPOLOGY_CONNECTION c;
      std::memcpy(&c, connections.data() + sizeof connectionList + size_t(i) * sizeof c, sizeof c);
      if (c.FromNode != node || (node == KSFILTER_NODE && c.FromNodePin != from)) continue;
      if (c.ToNode == KSFILTER_NODE || c.ToNode >= nodeCount) return volumes;
      node = c.ToNode;
      moved = true;
      GUID type;
      std::memcpy(&type, nodes.data() + sizeof nodeList + size_t(node) * sizeof type, sizeof type);
      if (IsEqualGUIDAligned(type, KSNODETYPE_VOLUME)) volumes.push_back(node);
    }
    if (!moved) break;
  }
  return volumes;
}

// The forms the system's mixer would turn a refused stream into, in the
// order it would try them: mono (8-bit too) to 16-bit or wider stereo, and
// more channels than any pin takes down to a layout a pin has.
std::vector<WAVEFORMATEX> MixerConversions(const WAVEFORMATEX& wave, bool tooManyChannels) {
  std::vector<WAVEFORMATEX> forms;
  const USHORT bits = std::max<USHORT>(wave.wBitsPerSample, 16);
  if (wave.nChannels == 1 || (wave.nChannels == 2 && wave.wBitsPerSample == 8))
    forms.push_back(MakeFormat(WAVE_FORMAT_PCM, wave.nSamplesPerSec, 2, bits));
  if (tooManyChannels)
    for (USHORT channels : {8, 6, 4, 2})
      if (channels < wave.nChannels) forms.push_back(MakeFormat(WAVE_FORMAT_PCM, wave.nSamplesPerSec, channels, bits));
  return forms;
}

bool EightBitStereo(const WAVEFORMATEX& wave) {
  return wave.wFormatTag == WAVE_FORMAT_PCM && wave.wBitsPerSample == 8 && wave.nChannels == 2;
}

// A 16.16 decibel level, as the volume nodes take it.
LONG Level(double db) { return LONG(std::lround(std::max(db, -100.0) * 65536.0)); }

// The S/PDIF line as an IEC 61937 demuxer reads it: the raw 16-bit
// little-endian stereo frames, nothing around them.
class RawLineSink : public sim::AudioSink {
 public:
  explicit RawLineSink(std::unique_ptr<sim::ByteOutput> out) : out_(std::move(out)) {}
  void Write(const sim::PcmFormat& format, std::span<const uint8_t> frames) override {
    rate_ = format.rate;
    if (failed_ || frames.empty()) return;
    if (!out_->WriteAt(at_, frames.data(), frames.size())) failed_ = true;
    at_ += frames.size();
  }
  uint64_t Bytes() const { return at_; }
  uint32_t Rate() const { return rate_; }  // the line's, as the device sent it (0: nothing came)
  // False with errno set when a write or the close failed.
  bool Close() { return out_->Close() && !failed_; }

 private:
  std::unique_ptr<sim::ByteOutput> out_;
  uint64_t at_ = 0;
  uint32_t rate_ = 0;
  bool failed_ = false;
};


// The file's own sample format, before the host converts it for the pin.
std::string SampleFormatText(const WAVEFORMATEX& f) {
  return std::to_string(f.wBitsPerSample) + (f.wFormatTag == WAVE_FORMAT_IEEE_FLOAT ? "-bit float" : " bits");
}

class DriverPlay final : public CommandRun<PlayResult> {
 public:
  using CommandRun::CommandRun;

 private:
  void Execute() override {
    std::string error;
    passThrough_ = bursts_.Open(o_.file, error);
    if (!error.empty()) return void(Fail(2, error));
    // The pass-through pin carries AC-3 bursts: another payload would play
    // at the wrong line rate or not at all.
    if (passThrough_ && bursts_.dataType() != 0 && bursts_.dataType() != 1)
      return void(Fail(2, "'" + o_.file + "': IEC 61937 bursts of " + BurstDataTypeName(bursts_.dataType()) +
                              "; the S/PDIF pass-through pin carries AC-3 only"));
    if (passThrough_) {
      // What a player sends for pass-through: the bursts as 16-bit stereo
      // frames of the S/PDIF line, tagged as AC-3 over S/PDIF.
      input_.format = MakeFormat(WAVE_FORMAT_DOLBY_AC3_SPDIF, bursts_.rate(), 2, 16);
      input_.info.frames = sf_count_t(bursts_.frames());
      input_.info.channels = 2;
    } else if (!input_.Open(o_.file, error)) {
      return void(Fail(2, error));
    }
    // 8-bit stereo PCM is what the wave filter takes as it is: it goes to
    // the pin unconverted, and only a pin that refuses it gets 16 bits.
    fileFormat_ = input_.format;
    if (!passThrough_ && !EightBitStereo(input_.format)) input_.ConvertToPinFormat();
    if (!o_.out.empty() && !out_.Prepare("--out", o_.out, error)) return void(Fail(2, error));
    if (!OpenSession()) return;
    if (o_.out.empty() && !o_.stateDir.empty() &&
        !out_.Prepare("--state", fs::path(o_.stateDir) / "device-out.wav", error, false))
      return void(Fail(2, error));
    if (chip_ && out_.prepared()) sink_ = std::make_shared<sim::WavSink>(out_.TakeOutput());
    if (chip_) {
      watch_ = std::make_shared<QuietWatch>(sink_);
      chip_->SetRenderSink(watch_);
    }
    if (!o_.spdifOut.empty() && !OpenSpdifOut(error)) return void(Fail(2, error));
    vm_.Prepare(*session_);
    if (!StartDriver()) return;
    spdif_ = ReadSpdifState(session_->fdo());
    // The engine's output dither (a test seam) keeps silence within a step.
    if (watch_ && session_->DriverSetting(u"TestDither").value_or(0) != 0) watch_->SetQuietLevel(1);
    if (!vm_.Open(*session_, error)) return void(Fail(1, error));
    if (o_.meters && !meters_.Open(session_->fdo(), progressFile_, error)) return void(Fail(1, error));
    if (OpenPin() && Play() && result_.exitCode == 0) Finish();
  }

  bool OpenPin() {
    NTSTATUS status = plat::ks::OpenFilter(session_->fdo(), WaveFilterName(o_), &filter_);
    if (!NT_SUCCESS(status)) {
      filter_ = nullptr;
      return Fail(1, WaveFilterRefused(o_, status));
    }
    ULONG pin = 0;
    stream_ = input_.format;
    if (passThrough_) return OpenNonPcmPin();
    // A device that only records has nothing to play a file into, whatever its format.
    if (!HasPcmRenderPin(filter_))
      return Fail(2, "'" + o_.file + "': the device (" + session_->deviceName() + ") has no render pin on \"" +
                         WaveFilterText(o_) + "\": it only records (kt540 record)");
    bool found = FindRenderPin(filter_, stream_, &pin);
    // A pin's ranges may not name 8 bits that its format check takes: the
    // PCM pin of the 16-bit form is asked for the file's own first.
    if (!found && EightBitStereo(stream_))
      found = FindRenderPin(filter_, MakeFormat(WAVE_FORMAT_PCM, stream_.nSamplesPerSec, 2, 16), &pin);
    status = found ? CreatePin(pin, stream_) : STATUS_NOT_SUPPORTED;
    // What the pin refuses, the system's mixer would convert before it: the
    // same is done here, with the first form a pin takes.
    // Fewer channels only when the file has more than any pin takes.
    for (const WAVEFORMATEX& converted : MixerConversions(input_.format, !found)) {
      if (NT_SUCCESS(status)) break;
      ULONG other = 0;
      if (!FindRenderPin(filter_, converted, &other) || !NT_SUCCESS(CreatePin(other, converted))) continue;
      found = true, status = STATUS_SUCCESS, pin = other, stream_ = converted;
    }
    if (!found)
      return Fail(2, "'" + o_.file + "': the device plays no " + FormatText(input_.format) + " stream");
    if (!NT_SUCCESS(status))
      return Fail(2, "'" + o_.file + "': the driver refused a " + FormatText(input_.format) + " stream (" + StatusName(status) + ")");
    if ((o_.volumeDb || o_.pan) && !SetLevels(pin)) return false;
    status = plat::ks::SetState(pin_, KSSTATE_RUN);
    if (!NT_SUCCESS(status)) return Fail(1, "the stream did not start (" + StatusName(status) + ")");
    return true;
  }

  // The bursts go to the non-PCM pin, which a device has only with its
  // S/PDIF output; a saved output mode of "off" forbids it.
  bool OpenNonPcmPin() {
    const std::string what = "'" + o_.file + "': IEC 61937 bursts for S/PDIF pass-through";
    ULONG pin = 0;
    if (!FindRenderPin(filter_, stream_, &pin, KSDATAFORMAT_SUBTYPE_IEC61937_DOLBY_DIGITAL)) {
      // A pin at another line rate is not a missing pin: the rates it takes are named.
      std::string rates;
      for (ULONG rate : {32000u, 44100u, 48000u, 96000u, 192000u}) {
        ULONG other = 0;
        if (rate != stream_.nSamplesPerSec &&
            FindRenderPin(filter_, MakeFormat(stream_.wFormatTag, rate, 2, 16), &other,
                          KSDATAFORMAT_SUBTYPE_IEC61937_DOLBY_DIGITAL))
          rates += (rates.empty() ? "" : ", ") + std::to_string(rate);
      }
      if (!rates.empty())
        return Fail(2, what + " at " + std::to_string(stream_.nSamplesPerSec) + " Hz, but the device's pass-through pin takes "
                       "a line of " + rates + " Hz only");
      return Fail(2, what + ", but the device (" + session_->deviceName() + ") has no S/PDIF pass-through pin");
    }
    const auto mode = session_->machine().registry().GetValue(session_->node()->driverKey + u"\\Settings",
                                                              u"SpDigitalOut");
    if (mode && mode->data.size() >= 4 && mode->data[0] == 0 && mode->data[1] == 0 && mode->data[2] == 0 &&
        mode->data[3] == 0)
      return Fail(2, what + ", but the saved S/PDIF output mode is off (kt540 control set spdif-output ...)");
    std::vector<uint8_t> format = PinDataFormat(MakeFormat(WAVE_FORMAT_PCM, stream_.nSamplesPerSec, 2, 16));
    KSDATAFORMAT header;
    std::memcpy(&header, format.data(), sizeof header);
    header.SubFormat = KSDATAFORMAT_SUBTYPE_IEC61937_DOLBY_DIGITAL;
    std::memcpy(format.data(), &header, sizeof header);
    std::memcpy(format.data() + sizeof header, &stream_, sizeof stream_);
    NTSTATUS status =
        plat::ks::CreatePin(filter_, pin, reinterpret_cast<const KSDATAFORMAT*>(format.data()), &pin_);
    if (!NT_SUCCESS(status)) {
      pin_ = nullptr;
      return Fail(2, what + ": the driver refused the pass-through stream (" + StatusName(status) + ")");
    }
    status = plat::ks::SetState(pin_, KSSTATE_RUN);
    if (!NT_SUCCESS(status)) return Fail(1, "the stream did not start (" + StatusName(status) + ")");
    return true;
  }

  NTSTATUS CreatePin(ULONG pin, const WAVEFORMATEX& wave) {
    const std::vector<uint8_t> format = PinDataFormat(wave);
    const NTSTATUS status = plat::ks::CreatePin(filter_, pin, reinterpret_cast<const KSDATAFORMAT*>(format.data()), &pin_);
    if (!NT_SUCCESS(status)) pin_ = nullptr;
    return status;
  }

  bool Converted() const {
    return stream_.nChannels != input_.format.nChannels || stream_.wBitsPerSample != input_.format.wBitsPerSample;
  }

  // The file's frames in the stream's format: a mono sample on both front
  // channels, 8-bit samples widened to 16 bits, channels beyond the
  // stream's left out.
  size_t ReadStream(uint8_t* out, size_t frames) {
    if (passThrough_) {
      std::string error;
      const size_t n = bursts_.Read(out, frames, error);
      if (!error.empty()) {
        Fail(2, error);
        readFailed_ = true;
      }
      return n;
    }
    if (!Converted()) return input_.Read(out, frames);
    const WAVEFORMATEX& in = input_.format;
    scratch_.resize(frames * in.nBlockAlign);
    const size_t got = input_.Read(scratch_.data(), frames);
    const unsigned inBytes = in.wBitsPerSample / 8, outBytes = stream_.wBitsPerSample / 8;
    for (size_t f = 0; f < got; ++f) {
      for (unsigned c = 0; c < stream_.nChannels; ++c) {
        const uint8_t* from = scratch_.data() + f * in.nBlockAlign + (in.nChannels == 1 ? 0 : c) * inBytes;
        uint8_t* to = out + f * stream_.nBlockAlign + c * outBytes;
        if (inBytes == 1 && outBytes == 2) {
          const int16_t v = int16_t((int(from[0]) - 128) * 256);
          to[0] = uint8_t(v), to[1] = uint8_t(uint16_t(v) >> 8);
        } else {
          std::memcpy(to, from, outBytes);
        }
      }
    }
    return got;
  }

  // --volume on the stream's first volume node, --pan on its second (the
  // pan node), channel by channel, through the pin as applications do.
  bool SetLevels(ULONG pin) {
    const std::vector<ULONG> volumes = VolumeNodesAfter(filter_, pin);
    auto set = [&](const char* what, size_t index, LONG channel, LONG level) {
      if (index >= volumes.size())
        return Fail(2, std::string(what) + ": the stream's path has no " + (index ? "pan" : "volume") + " node");
      KSNODEPROPERTY_AUDIO_CHANNEL request{};
      request.NodeProperty.Property.Set = KSPROPSETID_Audio;
      request.NodeProperty.Property.Id = KSPROPERTY_AUDIO_VOLUMELEVEL;
      request.NodeProperty.Property.Flags = KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_TOPOLOGY;
      request.NodeProperty.NodeId = volumes[index];
      request.Channel = channel;
      ULONG returned = 0;
      const NTSTATUS status = plat::ks::Property(pin_, &request, sizeof request, &level, sizeof level, &returned);
      if (!NT_SUCCESS(status))
        return Fail(1, std::string(what) + ": the driver refused the level of channel " + std::to_string(channel) +
                           " (" + StatusName(status) + ")");
      return true;
    };
    const LONG channels = stream_.nChannels;
    if (o_.volumeDb)
      for (LONG c = 0; c < channels; ++c)
        if (!set("--volume", 0, c, Level(*o_.volumeDb))) return false;
    if (o_.pan) {
      // A balance: the side panned away from is attenuated, the other kept.
      const double left = 20 * std::log10(std::max(1e-6, std::min(1.0, 1 - *o_.pan)));
      const double right = 20 * std::log10(std::max(1e-6, std::min(1.0, 1 + *o_.pan)));
      for (LONG c = 0; c < channels; ++c)
        if (channels > 1 && !set("--pan", 1, c, Level(c % 2 ? right : left))) return false;
    }
    return true;
  }

  // A request the pin failed: the device gone, or the stream refusing it.
  bool Refused(NTSTATUS status) {
    if (DeviceGone(status))
      return Fail(1, "the device went away at " + Seconds(session_->machine().Now() - t0_) + " s (unplugged?)" +
                         KeepOutputs());
    return Fail(1, "the stream refused the file's data (" + StatusName(status) + ")");
  }

  // A run that ends early keeps what its outputs got until then, as whole
  // files; the line says what that is.
  std::string KeepOutputs() {
    std::string kept = KeepWhatArrived(chip_, sink_, out_, "the device played");
    if (std::string error; spdifSink_)
      kept += CloseSpdifOut(error) ? "; '" + spdifOut_.path().string() + "' holds the S/PDIF line until then" : "; " + error;
    return kept.empty() && (out_.prepared() || spdifSink_) ? "; nothing was written" : kept;
  }

  bool Stopped() {
    if (o_.meters) result_.facts["meters"] = meters_.Json();
    return Fail(StopExitCode(),
                "stopped by " + StopSignalName() + " at " + Seconds(session_->machine().Now() - t0_) + " s" + KeepOutputs());
  }

  // Looked at after every step: the common answer (data taken and packets
  // arriving within the limits) is a few comparisons; the messages are out of line.
  bool Stalled(int64_t now) {
    const uint64_t packets = renderCounters_ ? renderCounters_->packets : 0;
    if (packets != lastPackets_) lastPackets_ = packets, lastPacket_ = now;
    if (now - lastTaken_ < kStallTicks && (!chip_ || now - lastPacket_ < kStallTicks)) [[likely]]
      return false;
    return StallFailure(now);
  }

  [[gnu::noinline]] bool StallFailure(int64_t now) {
    if (now - lastTaken_ >= kStallTicks)
      return !Fail(1, "the stream stopped taking data at " + Seconds(lastTaken_ - t0_) + " s; the device is not playing");
    if (chip_ && now - lastPacket_ >= kStallTicks)
      return !Fail(1, "the device stopped taking data at " + Seconds(lastPacket_ - t0_) + " s (unplugged?)" + KeepOutputs());
    return false;
  }

  // Whether the run goes on: until what the pin held has reached the device
  // (`endedAt`: when the last request completed, -1 before), then while the
  // engine's reverb rings out, until the device plays silence. A line of
  // encoded bursts never reads as silence (the encoder sends frames of it):
  // that run ends once the data has reached the device.
  bool Playing(int64_t now, int64_t endedAt) const {
    if (endedAt < 0 || now - endedAt < kDrainTicks) return true;
    if (chip_ && chip_->SpdifOutOn() && chip_->SpdifNonAudio()) return false;
    return !ringOut_.Done(now - endedAt - kDrainTicks, watch_.get());
  }

  // Keeps the requests in flight: each one that completes takes the file's
  // next 10 ms, until the file ends; then the machine runs on until what the
  // pin holds has reached the device and the device's output has rung out.
  bool Play() {
    plat::Machine& m = session_->machine();
    const ULONG align = stream_.nBlockAlign;
    const size_t chunk = std::max<size_t>(1, size_t(input_.format.nSamplesPerSec) * kRequestMs / 1000);
    const double total = input_.info.frames > 0 ? double(input_.info.frames) / input_.format.nSamplesPerSec : 0;
    for (auto& buffer : buffers_) buffer.assign(chunk * align, 0);
    for (auto& request : requests_) request.KeepIrp(), request.CountCompletionsIn(&completions_);
    t0_ = lastTaken_ = lastPacket_ = m.Now();
    renderCounters_ = chip_ ? &chip_->renderEndpoint().counters() : nullptr;
    wall0_ = Clock::now();
    progress_.Start();
    bool ended = false;
    int64_t endedAt = -1;
    uint32_t steps = 0;
    // The requests are looked at again only after one has completed: until
    // then none changed, and neither did what the last look found.
    bool pending = false, look = true;
    uint32_t lookedAt = 0;
    while (Playing(m.Now(), endedAt)) {
      const uint32_t completions = completions_.load();
      if (look || completions != lookedAt) {
        look = false, lookedAt = completions, pending = false;
        for (size_t i = 0; i < kRequests; ++i) {
          if (!requests_[i].Done()) {
            pending = true;
            continue;
          }
          if (inFlight_[i]) {
            inFlight_[i] = false;
            lastTaken_ = m.Now();
            const NTSTATUS done = requests_[i].Status();
            if (ended && DeviceGone(done) && wentAway_ < 0) wentAway_ = m.Now();
            if (!NT_SUCCESS(done) && wentAway_ < 0) return Refused(done);
          }
          if (ended) continue;
          const size_t frames = ReadStream(buffers_[i].data(), chunk);
          if (readFailed_) return false;  // the file could not be read on
          if (frames == 0) {
            ended = true;
            continue;
          }
          const NTSTATUS status = requests_[i].Write(pin_, buffers_[i].data(), ULONG(frames * align));
          if (status != STATUS_PENDING && !NT_SUCCESS(status)) return Refused(status);
          inFlight_[i] = true;
          pending = true;
          result_.framesWritten += frames;
        }
      }
      if (ended && !pending && endedAt < 0) endedAt = m.Now();
      m.RunFor(kStepTicks);
      if (o_.meters) meters_.Poll(m.Now());
      if (StopSignal()) [[unlikely]] return Stopped();
      if (endedAt < 0 && Stalled(m.Now())) return false;
      // Gone while the device was still playing what it holds: what it
      // played is kept, and the run says how much that is.
      if (ended && wentAway_ < 0 && !session_->deviceConnected()) wentAway_ = m.Now();
      if (wentAway_ >= 0) break;
      // The line changes a few times a second of wall time at most.
      if ((++steps & 15) == 0)
        progress_.Show("playing", double(result_.framesWritten) / input_.format.nSamplesPerSec, total);
    }
    t1_ = m.Now();
    wall1_ = Clock::now();
    progress_.End();
    return true;
  }

  // --spdif-out: only a device with the jack has the line to write.
  bool OpenSpdifOut(std::string& error) {
    if (!chip_ || !chip_->profile().spdifOut) {
      error = "--spdif-out: the device (" + session_->deviceName() + ") has no S/PDIF output";
      return false;
    }
    if (!spdifOut_.Prepare("--spdif-out", o_.spdifOut, error)) return false;
    spdifSink_ = std::make_shared<RawLineSink>(spdifOut_.TakeOutput());
    chip_->SetSpdifSink(spdifSink_);
    return true;
  }

  bool CloseSpdifOut(std::string& error) {
    if (!spdifSink_) return true;
    if (chip_) chip_->SetSpdifSink(nullptr);
    if (!spdifSink_->Close()) {
      error = "--spdif-out '" + o_.spdifOut + "': " + std::strerror(errno);
      return false;
    }
    return spdifOut_.Commit(error);
  }

  void Finish() {
    // The signal came while the last of the output was on its way.
    if (StopSignal()) return void(Stopped());
    if (std::string vmError; !vm_.Close(vmError)) return void(Fail(1, vmError));
    std::string error;
    if (!CloseDeviceSink(chip_, sink_, error)) return void(Fail(1, error));
    if (out_.prepared() && !out_.Commit(error)) return void(Fail(1, error));
    if (!CloseSpdifOut(error)) return void(Fail(1, error));
    // The unplug came when the whole file had been given to the pin: the
    // output is kept, and the run fails saying what it holds.
    if (wentAway_ >= 0)
      return void(Fail(1, WentAwayText(double(wentAway_ - t0_) / plat::kTicksPerSecond, out_.path(), sink_.get())));
    const double virt = double(t1_ - t0_) / plat::kTicksPerSecond;
    const double wall = std::chrono::duration<double>(wall1_ - wall0_).count();
    result_.virtualSeconds = virt;
    result_.wallSeconds = wall;
    std::string device = "device: (not a chip model)";
    if (chip_) {
      const sim::IsoEndpoint& ep = chip_->renderEndpoint();
      const sim::IsoCounters& c = ep.counters();
      char text[256];
      std::snprintf(text, sizeof text, "device: %s, %llu frames received, %llu frames of gaps, %llu packets off the rate",
                    ep.format().ToString().c_str(), static_cast<unsigned long long>(c.frames),
                    static_cast<unsigned long long>(c.gapFrames), static_cast<unsigned long long>(c.offRatePackets));
      device = text;
      // The engine's output is as wide as the device: a configuration of
      // more speakers than it has is folded into its channels. With an
      // encoder it is 5.1 whatever the configuration, and the device's
      // channels carry the encoder's bursts.
      if (!passThrough_) {
        const std::optional<double> config = ReadControlItem(session_->fdo(), "speaker-config");
        const int wanted = config ? panel::SpeakerConfigChannels(int64_t(*config)) : 0;
        if (spdif_ && SpdifEncodes(*spdif_)) {
          device += "; the engine mixes 5.1 (6 channels) for the " + SpdifModeName(spdif_->mode) +
                    " encoder (spdif-output " + SpdifModeName(spdif_->mode) + "), whose IEC 61937 bursts the device's " +
                    std::to_string(ep.format().channels) + " channels carry";
        } else if (wanted > ep.format().channels) {
          const panel::Item& item = *panel::FindItems("speaker-config").front();
          device += "; the speaker configuration " + panel::ValueText(item, *config) + " (" + std::to_string(wanted) +
                    " channels) plays on its " + std::to_string(ep.format().channels) +
                    ", the engine folding the others into them";
        }
      }
    }
    const std::string where = out_.path().empty() ? "not kept (give --out or --state)" : "in " + out_.path().string();
    std::string from = "'" + o_.file + "'";
    // A mono file reaches the stream as stereo already (the input file puts
    // its channel on both sides), so the file's own count tells.
    const bool monoFile = input_.info.channels == 1 || input_.format.nChannels == 1;
    const bool floatFile = fileFormat_.wFormatTag == WAVE_FORMAT_IEEE_FLOAT;
    std::vector<std::string> steps;
    if (monoFile) steps.push_back("mono to both front channels");
    if (fileFormat_.wBitsPerSample != stream_.wBitsPerSample || floatFile)
      steps.push_back(SampleFormatText(fileFormat_) + " to " + std::to_string(stream_.wBitsPerSample) +
                      (floatFile ? " bits" : "") + ", which the pin takes");
    if (!monoFile && stream_.nChannels < input_.format.nChannels)
      steps.push_back("the channels past the pin's " + std::to_string(stream_.nChannels) + " left out");
    if (!steps.empty()) {
      WAVEFORMATEX own = fileFormat_;
      own.nChannels = WORD(input_.info.channels);
      std::string joined;
      for (const std::string& step : steps) joined += (joined.empty() ? "" : ", ") + step;
      from += " (" + (monoFile ? std::string("mono") : FormatText(own)) + ", converted as the system's mixer does: " +
              joined + ")";
    }
    if (passThrough_) from = "'" + o_.file + "' (IEC 61937 bursts)";
    char text[1024];
    std::snprintf(text, sizeof text,
                  "\"%s\" %s: %s from %s; %llu frames written; %s; %.3f s virtual in %.3f s "
                  "wall, %.0fx real time; device output %s.\n",
                  WaveFilterText(o_).c_str(), passThrough_ ? "S/PDIF pass-through pin" : "PCM render pin", FormatText(stream_).c_str(), from.c_str(),
                  static_cast<unsigned long long>(result_.framesWritten), device.c_str(), virt, wall,
                  wall > 0 ? virt / wall : 0.0, where.c_str());
    result_.summary = text + vm_.Text() + meters_.Text();
    nlohmann::json& j = result_.facts;
    j["filter"] = WaveFilterText(o_);
    j["pin"] = passThrough_ ? "S/PDIF pass-through pin" : "PCM render pin";
    j["format"] = FormatJson(stream_);
    // The file's own format: a mono file reaches the stream as stereo, a
    // floating-point one as 16 bits.
    WAVEFORMATEX fileFormat = passThrough_ ? input_.format : fileFormat_;
    fileFormat.nChannels = WORD(input_.info.channels);
    j["file_format"] = FormatJson(fileFormat);
    j["frames"] = result_.framesWritten;
    j["seconds"] = stream_.nSamplesPerSec ? double(result_.framesWritten) / stream_.nSamplesPerSec : 0.0;
    j["virtual_seconds"] = virt;
    j["wall_seconds"] = wall;
    if (chip_) {
      const sim::IsoEndpoint& ep = chip_->renderEndpoint();
      const sim::IsoCounters& c = ep.counters();
      j["device"] = {{"model", session_->stateDevice()},
                     {"format", ep.format().ToString()},
                     {"frames_received", c.frames},
                     {"gap_frames", c.gapFrames},
                     {"off_rate_packets", c.offRatePackets}};
    } else {
      j["device"] = {{"model", session_->stateDevice()}};
    }
    j["out"] = out_.path().empty() ? nlohmann::json(nullptr) : nlohmann::json(out_.path().string());
    if (o_.meters) j["meters"] = meters_.Json();
    if (spdifSink_) {
      // What the line carried: the mode saved, and what it made of it.
      const uint32_t lineRate = spdifSink_->Rate() ? spdifSink_->Rate() : chip_ ? chip_->renderEndpoint().format().rate : 0;
      std::string mode = "pcm", carries = "PCM", why;
      if (spdif_) {
        const bool encoder = spdif_->mode == 16 || spdif_->mode == 32;
        const std::string codec = spdif_->mode == 16 ? "AC-3" : "DTS";
        mode = SpdifModeName(spdif_->mode);
        if (spdif_->mode == 0) carries = "no signal";
        else if (SpdifEncodes(*spdif_)) carries = "IEC 61937 " + codec + " bursts";
        // A lacking encoder leaves PCM; a lacking fixed rate, the output rate.
        constexpr uint8_t kFixedRates = 1 | 2 | 64 | 128;
        if (spdif_->mode & spdif_->lacking & (kFixedRates | 16 | 32))
          why = encoder ? ", as the device has no " + codec + " encoder" : ", as the device does not play " + mode;
      }
      if (passThrough_) carries = "IEC 61937 bursts passed through";
      const std::string what =
          carries + (spdif_ && spdif_->mode == 0 ? "" : " at " + std::to_string(lineRate) + " Hz") + why;
      j["spdif_out"] = {{"file", spdifOut_.path().string()},
                        {"frames", spdifSink_->Bytes() / 4},
                        {"mode", mode},
                        {"carries", carries},
                        {"rate", lineRate}};
      result_.summary += "S/PDIF output (spdif-output " + mode + ": " + what + "): " +
                         std::to_string(spdifSink_->Bytes() / 4) + " frames in " + spdifOut_.path().string() + ".\n";
    }
  }

  void Release() override {
    if (std::string vmError; session_) vm_.Close(vmError);
    meters_.Close();
    if (session_) CloseStreamingPin(session_->machine(), &pin_, requests_);
    if (filter_) plat::ks::CloseHandle(filter_), filter_ = nullptr;
    if (chip_) chip_->SetRenderSink(nullptr);
    if (chip_) chip_->SetSpdifSink(nullptr);
  }

  VirtualMixerTap vm_{o_, true};
  LevelMeters meters_;
  InputFile input_;
  WAVEFORMATEX stream_{};  // what the pin is given
  WAVEFORMATEX fileFormat_{};  // the file's own, before it was converted for the pin
  std::optional<SpdifState> spdif_;  // the S/PDIF output's mode, read as the stream starts
  std::vector<uint8_t> scratch_;
  OutputFile out_;
  OutputFile spdifOut_;
  bool passThrough_ = false;
  BurstFile bursts_;
  bool readFailed_ = false;
  std::shared_ptr<RawLineSink> spdifSink_;
  std::shared_ptr<sim::WavSink> sink_;
  std::shared_ptr<QuietWatch> watch_;  // what the device plays, into sink_
  // No least ring-out: an application's 2D stream has no listener to ask
  // the room's decay time (the 3D node's sets would make it a 3D voice).
  RingOut ringOut_;
  HANDLE filter_ = nullptr;
  HANDLE pin_ = nullptr;
  std::atomic<uint32_t> completions_{0};  // of requests_, which count in it
  std::array<plat::ks::StreamRequest, kRequests> requests_;
  std::array<std::vector<uint8_t>, kRequests> buffers_;
  std::array<bool, kRequests> inFlight_{};
  int64_t t0_ = 0, t1_ = 0, lastTaken_ = 0, lastPacket_ = 0;
  int64_t wentAway_ = -1;  // when the device went away after the last write
  uint64_t lastPackets_ = 0;
  const sim::IsoCounters* renderCounters_ = nullptr;  // the chip's render endpoint's, read after every step
  Clock::time_point wall0_, wall1_;
};

}  // namespace

bool DeviceGone(NTSTATUS status) {
  return status == STATUS_DEVICE_NOT_CONNECTED || status == STATUS_DELETE_PENDING || status == STATUS_NO_SUCH_DEVICE;
}

void CloseStreamingPin(plat::Machine& machine, HANDLE* pin, std::span<plat::ks::StreamRequest> requests) {
  if (*pin) {
    plat::ks::SetState(*pin, KSSTATE_STOP);
    plat::ks::CloseHandle(*pin);
    *pin = nullptr;
  }
  for (int i = 0; i < 1000 && std::any_of(requests.begin(), requests.end(), [](auto& r) { return !r.Done(); }); ++i)
    machine.RunFor(kStepTicks);
  for (auto& r : requests) r.Release();
}

PlayResult RunDriverPlay(const Options& o, FILE* progress) { return DriverPlay(o, progress).Run(); }

}  // namespace host
