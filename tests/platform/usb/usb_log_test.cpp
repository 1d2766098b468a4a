// The URB log in USBPcap format, decoded by tshark as an outside oracle.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <unistd.h>

#include "sim/uac1_device.h"
#include "shell.h"
#include "usb_client.h"

namespace usbtest {
namespace {

using testsupport::Shell;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream s(text);
  for (std::string line; std::getline(s, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

TEST(UsbLog, TsharkDecodesAShortSession) {
  if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
  const auto path = std::filesystem::temp_directory_path() / ("kt540_usblog_" + std::to_string(getpid()) + ".pcap");
  {
    plat::Machine machine;
    plat::usb::BusConfig config;
    config.usbLog = path;
    plat::usb::Bus bus(machine, config);
    auto model = std::make_unique<sim::GenericUac1Device>();
    model->SetCaptureSource(std::make_shared<sim::ToneSource>());
    const int port = bus.Plug(std::move(model));
    PDEVICE_OBJECT pdo = bus.Pdo(port);
    Configured c = Configure(pdo);
    std::vector<uint8_t> str(104);
    GetDescriptor(pdo, USB_STRING_DESCRIPTOR_TYPE, 2, 0x0409, str);
    USBD_PIPE_HANDLE out = SelectInterface(pdo, c.handle, 1, 1).pipes.at(0).PipeHandle;
    USBD_PIPE_HANDLE in = SelectInterface(pdo, c.handle, 2, 1).pipes.at(0).PipeHandle;
    uint8_t rate[3] = {0x80, 0xBB, 0x00};
    URB urb{};
    UsbBuildVendorRequest(&urb, URB_FUNCTION_CLASS_ENDPOINT, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST), 0, 0,
                          0x01, 0x0100, 0x01, rate, nullptr, 3, nullptr);
    ASSERT_EQ(Submit(pdo, &urb).status, STATUS_SUCCESS);
    IsoStream render(pdo, out, false, std::vector<ULONG>(10, 192), 2);
    IsoStream capture(pdo, in, true, std::vector<ULONG>(10, 200), 2);
    sim::CounterSource counter;
    render.SetFill([&](uint8_t* p, size_t n) { counter.Read(sim::PcmFormat{}, std::span<uint8_t>(p, n)); });
    render.Start();
    capture.Start();
    machine.RunFor(40 * kTicksPerMs);
    render.Stop();
    capture.Stop();
    machine.RunUntil([&] { return render.pending() == 0 && capture.pending() == 0; }, 100 * kTicksPerMs);
    std::string error;
    ASSERT_TRUE(bus.CloseLog(&error)) << error;
    render.Release();
    capture.Release();
  }
  const std::string file = path.string();
  int rc = -1;
  const std::string all = Shell("tshark -r '" + file + "' -V 2>&1", &rc);
  EXPECT_EQ(rc, 0) << all.substr(0, 2000);
  EXPECT_EQ(all.find("Malformed"), std::string::npos);
  EXPECT_EQ(all.find("Dissector bug"), std::string::npos);
  const std::string expert = Shell("tshark -r '" + file + "' -q -z expert,error 2>/dev/null");
  EXPECT_EQ(expert.find("Errors ("), std::string::npos) << expert;

  // Setup packets as the capture tool reads them: type, request, length,
  // then the fields it decodes for that request.
  const auto requests = Lines(Shell(
      "tshark -r '" + file + "' -Y 'usb.control_stage == 0' -T fields -E separator=, -e usb.bmRequestType "
      "-e usb.setup.bRequest -e usb.setup.wLength -e usb.bDescriptorType -e usb.DescriptorIndex -e usb.LanguageId "
      "-e usb.bConfigurationValue -e usb.setup.wInterface -e usb.bAlternateSetting -e usb.setup.wValue "
      "-e usb.setup.wIndex 2>/dev/null"));
  const std::string total = std::to_string(sim::GenericUac1Device().ConfigurationDescriptor().size());
  const std::vector<std::string> expected = {
      "0x80,6,9,0x02,0x00,0x0000,,,,,",              // configuration, first 9 bytes
      "0x80,6," + total + ",0x02,0x00,0x0000,,,,,",  // configuration, whole
      "0x00,9,0,,,,1,,,,0",                          // SET_CONFIGURATION 1
      "0x80,6,104,0x03,0x02,0x0409,,,,,",            // product string, LANGID 0x0409
      "0x01,11,0,,,,,1,1,,",                         // SET_INTERFACE 1, alternate 1
      "0x01,11,0,,,,,2,1,,",
      "0x22,1,3,,,,,,,0x0100,1",                     // SET_CUR sampling frequency, endpoint 1
  };
  EXPECT_EQ(requests, expected);
  // The device's answers are decoded too (its descriptors and strings).
  EXPECT_NE(all.find("CONFIGURATION DESCRIPTOR"), std::string::npos);
  EXPECT_NE(all.find("INTERFACE DESCRIPTOR (1.1)"), std::string::npos);

  // Isochronous descriptors: 10 packets each, in frame order per endpoint.
  const auto iso = Lines(Shell("tshark -r '" + file +
                             "' -Y 'usb.win32.iso_num_packets && usb.irp_info.direction == 1' -T fields -E separator=, "
                             "-e usb.endpoint_address -e usb.win32.iso_frame -e usb.win32.iso_num_packets "
                             "-e usb.win32.iso_error_count 2>/dev/null"));
  ASSERT_GE(iso.size(), 6u);
  std::map<std::string, long> lastFrame;
  for (const std::string& line : iso) {
    std::vector<std::string> f;
    std::stringstream s(line);
    for (std::string x; std::getline(s, x, ',');) f.push_back(x);
    ASSERT_EQ(f.size(), 4u) << line;
    EXPECT_EQ(f[2], "10");
    EXPECT_EQ(f[3], "0");
    const long frame = std::stol(f[1]);
    if (lastFrame.count(f[0])) {
      EXPECT_EQ(frame, lastFrame[f[0]] + 10) << line;
    }
    lastFrame[f[0]] = frame;
  }
  EXPECT_EQ(lastFrame.size(), 2u);
  if (!getenv("KT_KEEP_LOG")) std::filesystem::remove(path);
}

}  // namespace
}  // namespace usbtest
