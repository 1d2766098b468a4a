// A test adapter with a miniport pair on a bare bus device: "Test_Topology"
// (two nodes, a filter property) and "Test_Wave" (render and capture
// streaming pins, a bridge pin, a volume node). The wave stream's "device"
// plays its cyclic buffer into a recording and records a frame counter into
// it, at the format's rate on the virtual clock, and notifies its service
// group every 10 ms from a timer DPC.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ksclient.h"
#include "machine.h"
#include "pnpmgr.h"
#include "portcls_machine.h"
#include "stdunk.h"

namespace kstest {

inline constexpr GUID kPrivateSet = {0x6A1C2F10, 0x1B2C, 0x4D3E, {0x8F, 0x90, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}};
inline constexpr ULONG kRenderPin = 0;
inline constexpr ULONG kCapturePin = 1;
inline constexpr ULONG kBridgePin = 2;
inline constexpr ULONG kVolumeNode = 0;
inline constexpr ULONG kDacNode = 1;
inline constexpr ULONG kRate = 48000;
inline constexpr ULONG kFrameBytes = 4;                                 // 16-bit stereo
inline constexpr ULONG kBufferBytes = kRate * kFrameBytes / 1000 * 100;  // 100 ms cyclic buffer
inline constexpr ULONG kPrivateDeviceControl = 0x222140;                 // buffered: registers a user event

// What the handlers and streams saw, for the tests to check.
struct Observed {
  int handlerCalls = 0;
  PUNKNOWN majorTarget = nullptr;
  PUNKNOWN minorTarget = nullptr;
  ULONG node = 0;
  ULONG verb = 0;
  ULONG instanceSize = 0;
  LONG channel = 0;
  ULONG valueSize = 0;
  std::vector<KSSTATE> streamStates;
  int streamsAlive = 0;
  int positionsInsideNotify = 0;  // GetPosition called from inside Notify: must stay 0
  ULONG drmContent = 0;
  DRMRIGHTS drmRights{};
  LONG volume = 0;
  PUNKNOWN topologyInterface = nullptr;
  PUNKNOWN waveInterface = nullptr;
  std::vector<ULONG> formatRates;           // the rate of each format the stream's SetFormat got
  NTSTATUS formatAnswer = STATUS_SUCCESS;  // what SetFormat answers
};
Observed& Seen();

// A 16-bit stereo PCM format at kRate.
KSDATAFORMAT_WAVEFORMATEX PcmFormat(ULONG rate = kRate, WORD channels = 2, WORD bits = 16);
KSDATARANGE_AUDIO PcmRange(ULONG maxChannels, ULONG minBits, ULONG maxBits, ULONG minRate, ULONG maxRate,
                           const GUID& subFormat);

// The stream's device side, for the tests.
struct DeviceLog {
  std::vector<uint8_t> played;  // render: every byte the device took from the buffer
  uint32_t nextFrame = 1;       // capture: the counter value of the next recorded frame
};
DeviceLog& Device();

class Rig {
 public:
  Rig();
  ~Rig();
  // Removes the device, unloads the driver, shuts the machine down: the
  // problems found (leaks, handles never closed).
  std::vector<std::string> Finish();
  PDEVICE_OBJECT Fdo() const { return pdo->AttachedDevice; }
  HANDLE Open(const char16_t* name);
  HANDLE Pin(HANDLE filter, ULONG pinId);

  plat::Machine machine;
  std::unique_ptr<plat::pnp::PnpManager> pnp;
  PDRIVER_OBJECT busDriver = nullptr;
  PDEVICE_OBJECT pdo = nullptr;
  plat::pnp::DeviceNode* node = nullptr;
  bool finished = false;
};

}  // namespace kstest
