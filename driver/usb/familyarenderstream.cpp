/*
 * Sizes and fills an eight-channel isochronous ring from playback streams that may be narrower.
 * Format calls store their results in the configured and per-logical-stream size sets, while the
 * copy step reads m_Live and m_LiveFormat, so computing new sizes does not by itself change where
 * frames land.
 */
#include "familyarenderstream.h"

#include "adapterif.h"
#include "familyastream.h"
#include "settings.h"

namespace {

constexpr USHORT kRenderMaxPacket = 768;  // 48 kHz, 16 bytes a frame
constexpr USHORT kRenderMaxUrb = 7680;

IsoSizeSet ToIsoSizes(const FamilyAStreamSizes& s) {
  return {s.DeviceFrameBytes, s.BytesPerMs, s.BytesPer10Ms, s.PacketBytes, s.UrbBytes, s.RingBytes};
}

// Any failure on the way, from a null adapter to an unreadable setting, yields 0. QueryInterface
// hands over a reference, so each later path must reach the Release.
UCHAR ReadSurroundToBack(PUNKNOWN adapter) {
  if (!adapter) return 0;
  PVOID common = nullptr;
  if (!NT_SUCCESS(adapter->QueryInterface(IID_IAdapterCommon, &common)) || !common) return 0;
  auto* a = static_cast<IAdapterCommon*>(common);
  PDEVICE_OBJECT device = a->GetDeviceObject();
  ULONG value = 0;
  if (!device || !NT_SUCCESS(ReadWriteSetting(device, SETTING_OPERATION_READ, &value, sizeof(value),
                                              u"SendSurroundToBackIn6ChannelMode")))
    value = 0;
  a->Release();
  return value ? 1 : 0;
}

}  // namespace

CFamilyARenderStream::CFamilyARenderStream(PUNKNOWN outer, PUNKNOWN adapter, ULONG interfaceNumber)
    : CPhyDma10Render(outer, adapter, interfaceNumber), m_bSurroundToBack(ReadSurroundToBack(adapter)) {
  m_Configured.PacketBytes = kRenderMaxPacket;
  m_Configured.UrbBytes = kRenderMaxUrb;
}

STDMETHODIMP CFamilyARenderStream::CheckFormat(PWAVEFORMATEX format, ULONG, BOOLEAN propose) {
  return FamilyACheckFormat(format, propose);
}

STDMETHODIMP CFamilyARenderStream::ComputePacketSizes(PWAVEFORMATEX format) {
  if (!format) return STATUS_INVALID_PARAMETER;
  FamilyAStreamSizes sizes = {};
  NTSTATUS status = FamilyARenderSizes(*format, &sizes);
  if (!NT_SUCCESS(status)) return status;
  // Stored only once the sizes are accepted, so a refused format leaves the previous format and
  // sizes in place.
  m_CurrentFormat = *format;
  m_Configured = ToIsoSizes(sizes);
  return STATUS_SUCCESS;
}

STDMETHODIMP CFamilyARenderStream::ComputeLogicalStreamSizes(ULONG logicalStream, PWAVEFORMATEX format) {
  if (!format) return STATUS_INVALID_PARAMETER;
  if (logicalStream != IsoLogicalPcm && logicalStream != IsoLogicalSpdif) return STATUS_SUCCESS;
  FamilyAStreamSizes sizes = {};
  NTSTATUS status = FamilyALogicalStreamSizes(*format, &sizes);
  if (!NT_SUCCESS(status)) return status;
  (logicalStream == IsoLogicalPcm ? m_PcmSizes : m_SpdifSizes) = ToIsoSizes(sizes);
  return STATUS_SUCCESS;
}

// `position` is a byte offset and must fall on a 16-byte frame, or nothing is placed. 100 stereo
// frames read 400 source bytes but span 1600 ring bytes.
VOID CFamilyARenderStream::CopyFramesToRing(ULONG position, const VOID* source, ULONG frames, ULONG) {
  FamilyAWriteRenderFrames(m_pRing, m_Live.RingBytes, position, source, frames, m_LiveFormat.nChannels,
                           m_bSurroundToBack);
}
