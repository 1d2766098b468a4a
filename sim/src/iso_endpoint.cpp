#include "sim/iso_endpoint.h"

#include <algorithm>
#include <cstdint>

namespace sim {

namespace {
// Longer gaps are a stopped host rather than late packets: counted, not played.
constexpr uint64_t kLongestPlayedGap = 1000;
constexpr uint64_t kSubFramesPerSample = 1000ull * 1000000ull;
}  // namespace

void IsoEndpoint::Start(uint16_t channels, uint16_t bits, uint16_t maxPacket) {
  format_.channels = channels;
  format_.bits = bits;
  maxPacket_ = maxPacket;
  Derive();
  active_ = true;
  hasLastFrame_ = false;
  subFrames_ = 0;
}

void IsoEndpoint::Stop() {
  active_ = false;
  hasLastFrame_ = false;
  subFrames_ = 0;
}

void IsoEndpoint::AddState(std::map<std::string, int64_t>& s, const std::string& prefix) const {
  s[prefix + ".active"] = active_;
  s[prefix + ".rate"] = format_.rate;
  s[prefix + ".channels"] = format_.channels;
  s[prefix + ".frames"] = int64_t(counters_.frames);
  s[prefix + ".packets"] = int64_t(counters_.packets);
  s[prefix + ".gapFrames"] = int64_t(counters_.gapFrames);
  s[prefix + ".oddBytes"] = int64_t(counters_.oddBytes);
  s[prefix + ".offRatePackets"] = int64_t(counters_.offRatePackets);
  s[prefix + ".oversizePackets"] = int64_t(counters_.oversizePackets);
  s[prefix + ".truncatedFrames"] = int64_t(counters_.truncatedFrames);
}

void IsoOutEndpoint::GapBefore(uint64_t frame) {
  const uint64_t missed = Missed(frame);
  if (missed > 0 && fillGaps_ && sink_ && missed <= kLongestPlayedGap)
    sink_->Gap(format_, size_t(missed * format_.rate / 1000));
}

void IsoOutEndpoint::Packet(uint64_t frame, std::span<const uint8_t> packet) {
  if (!active_) return;
  const PcmFormat& f = format_;
  const size_t fb = frameBytes_;
  if (fb == 0) return;
  GapBefore(frame);
  ++counters_.packets;
  if (maxPacket_ && packet.size() > maxPacket_) {
    ++counters_.oversizePackets;
    packet = packet.first(maxPacket_);
  }
  const size_t whole = packet.size() / fb * fb;
  const uint64_t frames = whole / fb;
  counters_.oddBytes += packet.size() - whole;
  if (frames < MinFramesPerPacket() || frames > MaxFramesPerPacket()) ++counters_.offRatePackets;
  counters_.frames += frames;
  if (!sink_ || whole == 0) return;
  if (process_) {
    scratch_.assign(packet.begin(), packet.begin() + long(whole));
    process_(f, scratch_);
    sink_->Write(f, scratch_);
  } else {
    sink_->Write(f, packet.first(whole));
  }
}

void IsoOutEndpoint::Run(uint64_t frame, std::span<const uint8_t> data, std::span<const uint32_t> sizes) {
  if (!active_ || frameBytes_ == 0 || sizes.empty()) return;
  // A packet of as many frames as the rate allows is whole and on the rate;
  // any other packet is judged as Packet judges it.
  const size_t fb = frameBytes_, lo = minBytes_, hi = maxBytes_, top = maxPacket_ ? maxPacket_ : SIZE_MAX;
  bool whole = !process_;
  uint64_t offRate = 0;
  for (const uint32_t size : sizes) {
    if ((size == lo || size == hi) && size <= top) [[likely]] continue;
    const uint64_t frames = size / fb;
    whole = whole && frames * fb == size && (!maxPacket_ || size <= maxPacket_);
    offRate += frames < minFrames_ || frames > maxFrames_;
  }
  if (!whole) [[unlikely]] {
    for (const uint32_t size : sizes) {
      Packet(frame++, data.first(size));
      data = data.subspan(size);
    }
    return;
  }
  // The frames after the first follow one another: only the first can come after a gap.
  GapBefore(frame);
  lastFrame_ = frame + sizes.size() - 1;
  counters_.packets += sizes.size();
  counters_.offRatePackets += offRate;
  counters_.frames += data.size() / fb;
  if (sink_ && !data.empty()) sink_->Write(format_, data);
}

IsoInEndpoint::IsoInEndpoint() : source_(std::make_shared<CounterSource>()) {}

uint64_t IsoInEndpoint::FramesFor(uint64_t busFrames) {
  const uint64_t perFrame = uint64_t(format_.rate) * uint64_t(int64_t(1000000) + ppm_);
  subFrames_ += busFrames * perFrame;
  const uint64_t n = subFrames_ / kSubFramesPerSample;
  subFrames_ -= n * kSubFramesPerSample;
  return n;
}

size_t IsoInEndpoint::Packet(uint64_t frame, std::span<uint8_t> slot) {
  if (!active_) return 0;
  const PcmFormat& f = format_;
  const size_t fb = frameBytes_;
  if (fb == 0) return 0;
  // The microphone ran on through frames without a request: what it
  // recorded then is gone, and the source moves past it.
  const uint64_t missed = std::min<uint64_t>(Missed(frame), 3600ull * 1000);
  if (missed > 0) {
    const uint64_t lost = FramesFor(missed);
    if (source_) source_->Skip(f, lost);
  }
  uint64_t frames = FramesFor(1);
  ++counters_.packets;
  if (frames * fb > slot.size()) {
    const uint64_t room = slot.size() / fb;
    counters_.truncatedFrames += frames - room;
    if (source_) source_->Skip(f, frames - room);
    frames = room;
  }
  std::span<uint8_t> out = slot.first(size_t(frames * fb));
  if (source_)
    source_->Read(f, out);
  else
    std::fill(out.begin(), out.end(), 0);
  if (process_ && !out.empty()) process_(f, out);
  counters_.frames += frames;
  return out.size();
}

}  // namespace sim
