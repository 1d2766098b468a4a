// The isochronous data path of a simulated device, one object per streaming
// endpoint: OUT packets are played into a sink, IN packets are recorded from
// a source. Both run on the device's clock, which is the bus frame clock (one
// packet per 1 ms frame; the bus skews that clock against the host timer), at
// the endpoint's current sampling rate (SET_CUR on the endpoint) and in the
// format of the selected alternate setting.
//
// A rate R allows floor(R / 1000) or ceil(R / 1000) frames in one packet; an
// IN endpoint sends that many in turn (44.1 kHz: nine packets of 44 frames,
// then one of 45), an OUT endpoint counts the packets that carry any other
// number, bytes that make no whole frame, and packets longer than the
// alternate's wMaxPacketSize (of which it plays only what fits).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/audio.h"

namespace sim {

struct IsoCounters {
  uint64_t frames = 0;           // sample frames moved
  uint64_t packets = 0;
  uint64_t gapFrames = 0;        // bus frames without a packet while streaming
  uint64_t oddBytes = 0;         // OUT: bytes that did not make a whole sample frame
  uint64_t offRatePackets = 0;   // OUT: packets whose frame count the rate does not allow
  uint64_t oversizePackets = 0;  // OUT: packets longer than wMaxPacketSize
  uint64_t truncatedFrames = 0;  // IN: frames the host's packet slot had no room for
};

// What both directions share: format, rate, streaming state and counters.
class IsoEndpoint {
 public:
  // The whole format at once (the model's defaults, before any selection).
  void SetFormat(const PcmFormat& format) {
    format_ = format;
    Derive();
  }
  // The alternate setting with this endpoint was selected: the stream has
  // the alternate's channels and sample width from now on.
  void Start(uint16_t channels, uint16_t bits, uint16_t maxPacket);
  // Alternate setting 0 (or another configuration): no data.
  void Stop();
  // SET_CUR sampling frequency; takes effect with the next packet.
  void SetRate(uint32_t rate) {
    format_.rate = rate;
    Derive();
  }

  bool active() const { return active_; }
  const PcmFormat& format() const { return format_; }
  uint16_t maxPacket() const { return maxPacket_; }
  const IsoCounters& counters() const { return counters_; }
  // Frames a 1 ms packet may carry at the current rate.
  uint32_t MinFramesPerPacket() const { return minFrames_; }
  uint32_t MaxFramesPerPacket() const { return maxFrames_; }
  // "<prefix>.active", "<prefix>.rate", "<prefix>.frames", ... for State().
  void AddState(std::map<std::string, int64_t>& state, const std::string& prefix) const;

 protected:
  // Bus frames between the previous packet and `frame` (0 for the first).
  uint64_t Missed(uint64_t frame) {
    uint64_t missed = 0;
    if (hasLastFrame_ && frame > lastFrame_ + 1) missed = frame - lastFrame_ - 1;
    lastFrame_ = frame;
    hasLastFrame_ = true;
    counters_.gapFrames += missed;
    return missed;
  }

  // Every packet asks for these: worked out when the format changes.
  void Derive() {
    frameBytes_ = format_.FrameBytes();
    minFrames_ = format_.rate / 1000;
    maxFrames_ = (format_.rate + 999) / 1000;
    minBytes_ = minFrames_ * frameBytes_;
    maxBytes_ = maxFrames_ * frameBytes_;
  }

  PcmFormat format_{};
  size_t frameBytes_ = PcmFormat{}.FrameBytes();
  uint32_t minFrames_ = PcmFormat{}.rate / 1000, maxFrames_ = (PcmFormat{}.rate + 999) / 1000;
  size_t minBytes_ = minFrames_ * frameBytes_, maxBytes_ = maxFrames_ * frameBytes_;  // of packets of that many frames
  uint16_t maxPacket_ = 0;
  bool active_ = false;
  IsoCounters counters_;
  uint64_t lastFrame_ = 0;  // of the previous packet, while hasLastFrame_
  bool hasLastFrame_ = false;
  uint64_t subFrames_ = 0;  // IN: the sample clock's fraction of a frame, in units of 1 / (1000 * 1e6)
};

class IsoOutEndpoint : public IsoEndpoint {
 public:
  // Changes the whole frames of a packet in place before they reach the
  // sink (a device's volume, for instance).
  using Process = std::function<void(const PcmFormat&, std::span<uint8_t>)>;

  void SetSink(std::shared_ptr<AudioSink> sink) { sink_ = std::move(sink); }
  void SetProcess(Process process) { process_ = std::move(process); }
  // Frames in which the host sent nothing are played as silence (default);
  // a gap longer than a second is counted but not played.
  void SetFillGaps(bool fill) { fillGaps_ = fill; }

  void Packet(uint64_t frame, std::span<const uint8_t> packet);
  // The packets of consecutive frames from `frame` on, laid end to end in
  // `data` (packet i is sizes[i] bytes): the same as Packet for each in
  // turn. When each carries whole frames and fits the endpoint, the sink
  // hears them in one write.
  void Run(uint64_t frame, std::span<const uint8_t> data, std::span<const uint32_t> sizes);

 private:
  // The frames the bus skipped before `frame` counted, and played as silence
  // where a short gap is filled.
  void GapBefore(uint64_t frame);

  std::shared_ptr<AudioSink> sink_;
  Process process_;
  bool fillGaps_ = true;
  std::vector<uint8_t> scratch_;
};

class IsoInEndpoint : public IsoEndpoint {
 public:
  using Process = IsoOutEndpoint::Process;

  IsoInEndpoint();
  // Null: silence. The default is a CounterSource, so that a lost or
  // repeated sample shows on the host.
  void SetSource(std::shared_ptr<AudioSource> source) { source_ = std::move(source); }
  void SetProcess(Process process) { process_ = std::move(process); }
  // The sample clock against the bus frame clock, for an asynchronous
  // endpoint: +100 records 100 ppm more samples per frame.
  void SetClockPpm(int32_t ppm) { ppm_ = ppm; }

  // Writes the packet of `frame` into `slot` and returns its length. The
  // samples of frames the host did not ask for are recorded and lost.
  size_t Packet(uint64_t frame, std::span<uint8_t> slot);

 private:
  uint64_t FramesFor(uint64_t busFrames);

  std::shared_ptr<AudioSource> source_;
  Process process_;
  int32_t ppm_ = 0;
};

}  // namespace sim
