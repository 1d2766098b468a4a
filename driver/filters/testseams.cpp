// Settings values that no installation writes, for exercising features that
// no shipped chip reports or that nothing in the product switches on. Each
// is read once, at the miniport's start; absent, it changes nothing.
//   "TestCapabilityBits" (4 bytes): extra extended-function bits of the main
//     filter pair (0x02 matrix decoder, 0x04 stereo virtualiser, ...), as if
//     the chip's family had reported them.
//   "TestRoomVirtualizer" (4 bytes): the engine's room virtualiser runs with
//     this preset index (0, 1 or 2).
//   "TestRoomEnvironment" (4 bytes): with it, the room virtualiser's reverb
//     takes this environment (0..25) of its environment model over the
//     preset's listener values.
//   "TestDither" (4 bytes): non-zero switches on the engine's output dither
//     (16-bit steps, triangular dither, first-order error feedback), which
//     only a client of the engine can ask for and nothing in the product does.
#include "miniportaa.h"
#include "settings.h"
#include "soundengineif.h"

VOID CMiniportAA::ReadTestSeams() {
  if (m_bTestSeamsRead) return;
  m_bTestSeamsRead = TRUE;
  ULONG bits = 0;
  if (NT_SUCCESS(ReadWriteSetting(DeviceObject(), SETTING_OPERATION_READ, &bits, sizeof(bits), u"TestCapabilityBits")))
    m_TestCapabilityBits = bits;
  ULONG preset = 0;
  m_bTestRoomVirtualizer =
      NT_SUCCESS(ReadWriteSetting(DeviceObject(), SETTING_OPERATION_READ, &preset, sizeof(preset), u"TestRoomVirtualizer"));
  m_TestRoomPreset = static_cast<LONG>(preset);
  ULONG environment = 0;
  if (NT_SUCCESS(ReadWriteSetting(DeviceObject(), SETTING_OPERATION_READ, &environment, sizeof(environment),
                                  u"TestRoomEnvironment")) &&
      environment <= 0x7FFFFFFF) {
    m_TestRoomEnvironment = static_cast<LONG>(environment);
  }
  ULONG dither = 0;
  m_bTestDither = NT_SUCCESS(ReadWriteSetting(DeviceObject(), SETTING_OPERATION_READ, &dither, sizeof(dither),
                                              u"TestDither")) &&
                  dither != 0;
}

VOID CMiniportAA::GetPairInfo(FilterPairInfo* info) {
  m_pFamilyInfo->GetFilterPairInfo(m_nPairIndex, info);
  ReadTestSeams();
  info->ExtendedFunctionBits |= m_TestCapabilityBits;
}

VOID CMiniportAA::StartTestRoomVirtualizer() {
  if (!m_bTestRoomVirtualizer || !m_pEngine) return;
  IRoomVirtualizerControl* room = nullptr;
  m_pEngine->QueryInterface(IID_IRoomVirtualizerControl, reinterpret_cast<PVOID*>(&room));
  if (!room) return;
  DbgPrint("CMiniportAA: test seam: room virtualiser on, preset %d\n", m_TestRoomPreset);
  room->SetRoomVirtualizerPreset(m_TestRoomPreset);
  if (m_TestRoomEnvironment >= 0) {
    DbgPrint("CMiniportAA: test seam: room reverb in environment %d\n", m_TestRoomEnvironment);
    room->SetRoomVirtualizerEnvironment(m_TestRoomEnvironment);
  }
  room->EnableRoomVirtualizer(1);
  room->Release();
}

VOID CMiniportAA::ConfigureTestDither() {
  // The engine takes the switch only before its Init; it then holds for
  // every Init that follows.
  if (!m_bTestDither || !m_pEngine) return;
  DbgPrint("CMiniportAA: test seam: output dither on\n");
  m_pEngine->SetDither(1);
}
