#include "usbpcap.h"

#include <cerrno>
#include <cstring>

#include <stdio_ext.h>

#include <unistd.h>

namespace plat::usb {

namespace {
void Put(std::string& s, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s.push_back(char(uint8_t(v >> (8 * i))));
}
constexpr uint16_t kBaseHeader = 27;  // the fixed part of every record header
constexpr uint32_t kSnapLength = 0x40000;
}  // namespace

UsbPcapWriter::~UsbPcapWriter() { Close(nullptr); }

bool UsbPcapWriter::Open(const std::filesystem::path& path, std::string* error) {
  Close(nullptr);
  path_ = path.string();
  file_ = std::fopen(path_.c_str(), "wb");
  return Begin(error);
}

bool UsbPcapWriter::Open(int fd, const std::filesystem::path& path, std::string* error) {
  Close(nullptr);
  path_ = path.string();
  file_ = ::fdopen(fd, "wb");
  if (!file_) ::close(fd);
  return Begin(error);
}

bool UsbPcapWriter::Begin(std::string* error) {
  if (!file_) {
    if (error) *error = "cannot write " + path_ + ": " + std::strerror(errno);
    return false;
  }
  failed_ = false;
  std::string h;
  Put(h, 0xA1B2C3D4u, 4);  // microsecond timestamps, written little-endian
  Put(h, 2, 2);
  Put(h, 4, 2);
  Put(h, 0, 4);  // GMT offset
  Put(h, 0, 4);  // accuracy
  Put(h, kSnapLength, 4);
  Put(h, kLinkTypeUsbPcap, 4);
  if (std::fwrite(h.data(), 1, h.size(), file_) != h.size()) failed_ = true;
  return true;
}

bool UsbPcapWriter::Close(std::string* error) {
  if (!file_) return !failed_;
  // A log that failed is not written again: into a FIFO whose reader has
  // stopped reading, the flush would wait for ever.
  if (failed_) __fpurge(file_);
  if (std::fclose(file_) != 0) failed_ = true;
  file_ = nullptr;
  if (failed_ && error) *error = "writing " + path_ + " failed";
  return !failed_;
}

std::string UsbPcapWriter::Header(const PcapIrp& irp, PcapTransfer transfer, uint16_t headerLen, uint32_t dataLength) {
  std::string s;
  Put(s, headerLen, 2);
  Put(s, irp.irpId, 8);
  Put(s, uint32_t(irp.status), 4);
  Put(s, irp.function, 2);
  Put(s, irp.completion ? 1 : 0, 1);  // bit 0: from the bus back up to the driver
  Put(s, irp.bus, 2);
  Put(s, irp.device, 2);
  Put(s, irp.endpoint, 1);
  Put(s, uint8_t(transfer), 1);
  Put(s, dataLength, 4);
  return s;
}

void UsbPcapWriter::Record(int64_t unixMicros, const std::string& bytes) {
  if (!file_ || failed_) return;
  std::string r;
  if (unixMicros < 0) unixMicros = 0;
  Put(r, uint64_t(unixMicros / 1000000), 4);
  Put(r, uint64_t(unixMicros % 1000000), 4);
  const size_t kept = std::min<size_t>(bytes.size(), kSnapLength);
  Put(r, kept, 4);
  Put(r, bytes.size(), 4);
  r.append(bytes, 0, kept);
  if (std::fwrite(r.data(), 1, r.size(), file_) != r.size()) failed_ = true;
  ++records_;
}

void UsbPcapWriter::Control(const PcapIrp& irp, PcapStage stage, std::span<const uint8_t> payload) {
  std::string s = Header(irp, PcapTransfer::Control, kBaseHeader + 1, uint32_t(payload.size()));
  Put(s, uint8_t(stage), 1);
  s.append(reinterpret_cast<const char*>(payload.data()), payload.size());
  Record(irp.unixMicros, s);
}

void UsbPcapWriter::Isochronous(const PcapIrp& irp, uint32_t startFrame, uint32_t errorCount,
                                std::span<const PcapIsoPacket> packets, std::span<const uint8_t> data) {
  const auto headerLen = uint16_t(kBaseHeader + 12 + 12 * packets.size());
  std::string s = Header(irp, PcapTransfer::Isochronous, headerLen, uint32_t(data.size()));
  Put(s, startFrame, 4);
  Put(s, packets.size(), 4);
  Put(s, errorCount, 4);
  for (const PcapIsoPacket& p : packets) {
    Put(s, p.offset, 4);
    Put(s, p.length, 4);
    Put(s, uint32_t(p.status), 4);
  }
  s.append(reinterpret_cast<const char*>(data.data()), data.size());
  Record(irp.unixMicros, s);
}

void UsbPcapWriter::IrpInfo(const PcapIrp& irp) { Record(irp.unixMicros, Header(irp, PcapTransfer::IrpInfo, kBaseHeader, 0)); }

}  // namespace plat::usb
