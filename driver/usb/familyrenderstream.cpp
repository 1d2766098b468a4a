/*
 * Fits a playback stream to its family's layout row: the formats it takes, its packet, URB and
 * ring sizes, its alternate setting and the way frames reach the ring. ComputePacketSizes records
 * the format and ChooseAlternateSetting later picks by its channel count, so the sizes have to be
 * computed before the interface is selected. A stream marked stereo at construction bypasses the
 * row's format rule and its channel table.
 */
#include "familyrenderstream.h"

#include "familyastream.h"

namespace {

IsoSizeSet RenderToIsoSizes(const FamilyAStreamSizes& s) {
  return {s.DeviceFrameBytes, s.BytesPerMs, s.BytesPer10Ms, s.PacketBytes, s.UrbBytes, s.RingBytes};
}

}  // namespace

// Stereo mode needs both a non-zero alternate and stereo packet sizes in the row. Family A's row
// has none, so its stream starts with 768-byte packets either way.
CFamilyRenderStream::CFamilyRenderStream(PUNKNOWN outer, PUNKNOWN adapter, const FamilyRenderLayout& layout,
                                         UCHAR stereoAlternate)
    : CPhyDma10Render(outer, adapter, layout.InterfaceNumber),
      m_Layout(layout),
      m_bStereo(stereoAlternate && layout.StereoPacketBytes ? 1 : 0),
      m_StereoAlternate(stereoAlternate),
      m_bSurroundToBack(layout.SurroundToBackSetting && ReadStreamSetting(adapter, u"SendSurroundToBackIn6ChannelMode") ? 1 : 0) {
  m_Configured.PacketBytes = m_bStereo ? layout.StereoPacketBytes : layout.MaxPacketBytes;
  m_Configured.UrbBytes = m_bStereo ? layout.StereoUrbBytes : layout.MaxUrbBytes;
}

STDMETHODIMP CFamilyRenderStream::CheckFormat(PWAVEFORMATEX format, ULONG, BOOLEAN propose) {
  // Stereo packets carry stereo frames only.
  if (m_bStereo) return FamilyCheckFormat(FormatRuleStereoProposed, format, propose);
  return FamilyCheckFormat(m_Layout.Formats, format, propose);
}

STDMETHODIMP CFamilyRenderStream::ComputePacketSizes(PWAVEFORMATEX format) {
  if (!format) return STATUS_INVALID_PARAMETER;
  IsoSizeSet sizes = {};
  if (m_Layout.Wire == WireEightChannelFrame) {
    FamilyAStreamSizes eight = {};
    NTSTATUS status = FamilyARenderSizes(*format, &eight);
    if (!NT_SUCCESS(status)) return status;
    sizes = RenderToIsoSizes(eight);
  } else {
    // Six 16-bit channels at 48 kHz make a 12-byte frame, hence 576-byte packets, 5760-byte URBs
    // and a ring of seven URBs, 40320 bytes.
    NTSTATUS status = FamilyStreamFrameSizes(*format, format->nChannels * (format->wBitsPerSample / 8u), &sizes);
    if (!NT_SUCCESS(status)) return status;
  }
  // Stored only once the sizes are accepted, so a refused format leaves the earlier format and
  // sizes in place.
  m_CurrentFormat = *format;
  m_Configured = sizes;
  return STATUS_SUCCESS;
}

STDMETHODIMP CFamilyRenderStream::ComputeLogicalStreamSizes(ULONG logicalStream, PWAVEFORMATEX format) {
  if (!format) return STATUS_INVALID_PARAMETER;
  if (logicalStream != IsoLogicalPcm && logicalStream != IsoLogicalSpdif) return STATUS_SUCCESS;
  IsoSizeSet sizes = {};
  if (m_Layout.Wire == WireEightChannelFrame) {
    FamilyAStreamSizes eight = {};
    NTSTATUS status = FamilyALogicalStreamSizes(*format, &eight);
    if (!NT_SUCCESS(status)) return status;
    sizes = RenderToIsoSizes(eight);
  } else {
    // The S/PDIF frame size comes from the row; only the PCM stream derives its frame from the
    // format.
    const ULONG frame = logicalStream == IsoLogicalSpdif ? m_Layout.SpdifFrameBytes
                                                         : format->nChannels * (format->wBitsPerSample / 8u);
    NTSTATUS status = FamilyStreamFrameSizes(*format, frame, &sizes);
    if (!NT_SUCCESS(status)) return status;
  }
  (logicalStream == IsoLogicalPcm ? m_PcmSizes : m_SpdifSizes) = sizes;
  return STATUS_SUCCESS;
}

// Runs as the interface is selected, for the format about to go live.
STDMETHODIMP_(VOID) CFamilyRenderStream::ChooseAlternateSetting() {
  const ULONG channels = m_CurrentFormat.nChannels;
  // The bound keeps the index inside the nine entries. In family E's row 6 channels give 4, while
  // an odd count gives 0 and ends up on setting 1.
  const UCHAR alternate = channels < ARRAYSIZE(m_Layout.AlternateByChannels) ? m_Layout.AlternateByChannels[channels] : 0;
  if (m_bStereo) {
    m_AlternateSetting = m_StereoAlternate;
  } else {
    m_AlternateSetting = alternate ? alternate : 1;
  }
}

VOID CFamilyRenderStream::CopyFramesToRing(ULONG position, const VOID* source, ULONG frames, ULONG bytes) {
  if (m_Layout.Wire == WireStreamFrame) return CPhyDma10Render::CopyFramesToRing(position, source, frames, bytes);
  FamilyAWriteRenderFrames(m_pRing, m_Live.RingBytes, position, source, frames, m_LiveFormat.nChannels,
                           m_bSurroundToBack);
}
