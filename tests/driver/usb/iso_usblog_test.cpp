// The USB log of a render run, read by tshark: each isochronous transfer of
// the stream shows its ten packet descriptors with the 44.1 kHz layout.
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "iso_rig.h"
#include "shell.h"

namespace usbtest {
namespace {

using testsupport::Shell;

TEST(IsoUsbLog, TsharkReadsEveryRenderPacketLength) {
  if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
  const auto path = std::filesystem::temp_directory_path() / ("kt540_isolog_" + std::to_string(getpid()) + ".pcap");
  {
    plat::usb::BusConfig bus;
    bus.usbLog = path;
    IsoRig rig(IsoRig::DeviceConfig({44100, 2, 16}, {48000, 2, 16}), bus);
    TestRender* render = rig.NewRender();
    WAVEFORMATEX wf = Pcm(44100, 2);
    ASSERT_EQ(render->SetFormat(&wf, IsoLogicalPcm, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(render->Start(IsoLogicalPcm), STATUS_SUCCESS);
    rig.Run(60);
    EXPECT_EQ(render->Stop(IsoLogicalPcm), STATUS_SUCCESS);
    render->Release();
    std::string error;
    ASSERT_TRUE(rig.bus().CloseLog(&error)) << error;
    EXPECT_EQ(rig.rig.Problems(), "");
  }
  // Submissions of the OUT endpoint: frame, packet count, then every
  // packet's offset and length.
  std::istringstream lines(Shell("tshark -r '" + path.string() +
                                 "' -Y 'usb.win32.iso_num_packets && usb.endpoint_address == 0x01 && "
                                 "usb.irp_info.direction == 0' -T fields -E separator=';' -E aggregator=',' "
                                 "-e usb.win32.iso_num_packets -e usb.win32.iso_offset -e usb.win32.iso_data_len "
                                 "2>/dev/null"));
  // tshark prints the descriptor fields in hex.
  std::string offsets, lengths;
  char word[16];
  for (int i = 0; i < 10; ++i) {
    std::snprintf(word, sizeof word, "%s0x%08x", i ? "," : "", 176 * i);
    offsets += word;
    std::snprintf(word, sizeof word, "%s0x%08x", i ? "," : "", i < 9 ? 176 : 180);
    lengths += word;
  }
  const std::string expected = "10;" + offsets + ";" + lengths;
  size_t transfers = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    ++transfers;
    EXPECT_EQ(line, expected);
  }
  EXPECT_GE(transfers, 5u);
  if (!getenv("KT_KEEP_LOG")) std::filesystem::remove(path);
}

}  // namespace
}  // namespace usbtest
