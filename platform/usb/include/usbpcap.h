// A URB log in the USBPcap capture format (pcap link type 249), so that a
// standard capture tool can decode the bus traffic: one record when a URB
// goes down to the bus and one when it comes back.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>

namespace plat::usb {

inline constexpr uint32_t kLinkTypeUsbPcap = 249;

enum class PcapTransfer : uint8_t { Isochronous = 0, Interrupt = 1, Control = 2, Bulk = 3, IrpInfo = 0xFE };
enum class PcapStage : uint8_t { Setup = 0, Data = 1, Status = 2, Complete = 3 };

struct PcapIrp {
  uint64_t irpId = 0;     // the same on submission and completion
  int64_t unixMicros = 0; // record time
  int32_t status = 0;     // USBD status (completion records)
  uint16_t function = 0;  // URB function
  bool completion = false;
  uint16_t bus = 1;
  uint16_t device = 0;    // device address
  uint8_t endpoint = 0;   // with the direction bit
};

struct PcapIsoPacket {
  uint32_t offset, length;
  int32_t status;
};

class UsbPcapWriter {
 public:
  UsbPcapWriter() = default;
  ~UsbPcapWriter();
  UsbPcapWriter(const UsbPcapWriter&) = delete;
  UsbPcapWriter& operator=(const UsbPcapWriter&) = delete;

  bool Open(const std::filesystem::path& path, std::string* error);
  // The same onto `fd`, opened already (owned from now on); `path` names it.
  bool Open(int fd, const std::filesystem::path& path, std::string* error);
  bool IsOpen() const { return file_ != nullptr; }
  // Flushes and closes; false when any write failed.
  bool Close(std::string* error);

  // A control transfer stage: the 8 setup bytes (Setup), OUT data (Data) or
  // the completion with IN data (Complete).
  void Control(const PcapIrp& irp, PcapStage stage, std::span<const uint8_t> payload);
  void Isochronous(const PcapIrp& irp, uint32_t startFrame, uint32_t errorCount,
                   std::span<const PcapIsoPacket> packets, std::span<const uint8_t> data);
  // A request with no transfer (abort pipe, reset pipe, select interface, ...).
  void IrpInfo(const PcapIrp& irp);

  uint64_t records() const { return records_; }

 private:
  bool Begin(std::string* error);  // the file header, once file_ is open
  void Record(int64_t unixMicros, const std::string& bytes);
  static std::string Header(const PcapIrp& irp, PcapTransfer transfer, uint16_t headerLen, uint32_t dataLength);

  std::FILE* file_ = nullptr;
  bool failed_ = false;
  uint64_t records_ = 0;
  std::string path_;
};

}  // namespace plat::usb
