/*
 * Gives a USB audio chip family its register access, mute light, jack table and stream objects.
 * BeginBuildControls resets the register values and decides from the interface count whether the
 * device captures. CreateStreams reads that decision from m_PairInfo[0], builds the render stream,
 * the capture stream and then the DMA channels over them, and keeps them in m_Streams, where the
 * format checks find the render stream. The record controls hold the capture stream as a listener,
 * so the failure path and the destructor clear those listeners before they release the streams.
 */
#include "familyhid.h"

#include "familycapturestream.h"
#include "familyrenderstream.h"
#include "settings.h"
#include "sharedmutecontrol.h"
#include "virtualdmachannel.h"

namespace {

constexpr UCHAR kHidVendorReadRegister = 0x81;
// The family feature that says the device has surround outputs.
constexpr ULONG kHidFeatureSurround = 9;

}  // namespace

CHidChipFamily::CHidChipFamily(PUNKNOWN outer, ULONG poolTag, const FamilyStreamLayout& layout, ULONG registerCount,
                               const HidRegisterEntry* initialRegisters)
    : CDeviceFamily(outer, poolTag), m_Layout(layout), m_Streams{}, m_pInitialRegisters(initialRegisters) {
  m_nFilterPairs = 1;
  // The table is also kept by pointer, because BeginBuildControls loads it again; it must live as
  // long as this object.
  m_Registers.Initialize(registerCount, initialRegisters);
}

CHidChipFamily::~CHidChipFamily() {
  // The controls outlive this destructor (the base frees them); the capture
  // stream they hold as a listener must go with the other streams, now.
  for (ULONG id : {ULONG(ControlRecordSel), ULONG(ControlInputSMixVol)})
    if (CControlNode* node = FindControlById(0, id)) node->ClearListeners();
  m_Streams.Release();
}

// On success the caller owns a reference and must release it.
NTSTATUS CHidChipFamily::QueryUsb(IUsbDevice** usb) {
  *usb = nullptr;
  return GetOuterUnknown()->QueryInterface(IID_IUsbDevice, reinterpret_cast<PVOID*>(usb));
}

// On success the caller owns the reference in `usb`; without a configuration descriptor it is
// released here and the pointer set back to null. `captures` is valid only on success. A
// configuration of exactly two interfaces counts as render only.
NTSTATUS CHidChipFamily::BeginBuildControls(IUsbDevice** usb, ULONG captureBits, BOOLEAN* captures) {
  m_Registers.SetValues(m_pInitialRegisters);
  NTSTATUS status = QueryUsb(usb);
  if (!NT_SUCCESS(status)) return status;
  PUSB_CONFIGURATION_DESCRIPTOR config = (*usb)->GetConfigurationDescriptor();
  if (!config) {
    (*usb)->Release();
    *usb = nullptr;
    return STATUS_DEVICE_DATA_ERROR;
  }
  *captures = config->bNumInterfaces != 2;
  m_PairInfo[0] = FilterPairInfo{};
  // `captureBits` is the complete capability set of a capturing device, not an addition to
  // kPairRenders, so it must contain the render bit if the device also plays.
  m_PairInfo[0].CapabilityBits = *captures ? captureBits : kPairRenders;
  OfferSecondPair(m_pAdapter ? m_pAdapter->GetDeviceObject() : nullptr, *captures);
  return STATUS_SUCCESS;
}

// --- Registers -----------------------------------------------------------------------------

NTSTATUS CHidChipFamily::WriteHidRegister(ULONG reg, USHORT value, USHORT mask) {
  if (reg >= m_Registers.Count()) return STATUS_UNSUCCESSFUL;
  // An empty mask selects no bits, so it succeeds without touching USB; an index out of range has
  // already failed above, whatever its mask.
  if (mask == 0) return STATUS_SUCCESS;
  IUsbDevice* usb = nullptr;
  NTSTATUS status = QueryUsb(&usb);
  if (!NT_SUCCESS(status)) return STATUS_UNSUCCESSFUL;
  status = m_Registers.Write(usb, reg, value, mask);
  usb->Release();
  return status;
}

// Passes no USB device, unlike Write and Restore: the answer comes from what m_Registers holds.
NTSTATUS CHidChipFamily::ReadHidRegister(ULONG reg, PUSHORT value) const { return m_Registers.Read(reg, value); }

STDMETHODIMP CHidChipFamily::RestoreRegisters() {
  IUsbDevice* usb = nullptr;
  NTSTATUS status = QueryUsb(&usb);
  if (!NT_SUCCESS(status)) return STATUS_UNSUCCESSFUL;
  status = m_Registers.Restore(usb);
  usb->Release();
  return status;
}

// m_bMuteLed is tested first, so it wins if both flags are set. With neither flag the pin is left
// alone and the call still succeeds.
STDMETHODIMP CHidChipFamily::SetMuteLed(BOOLEAN mute) {
  if (m_bMuteLed) return WriteHidRegister(1, mute ? kHidChipGpio0High : kHidChipGpio0Low, kHidChipGpio0Mask);
  if (m_bReverseLed) return WriteHidRegister(1, mute ? kHidChipGpio0Low : kHidChipGpio0High, kHidChipGpio0Mask);
  return STATUS_SUCCESS;
}

// The mute is counted, so each hold must be matched by one release, or the output stays muted. The
// cast requires the node registered as ControlMasterMute to be a CSharedMuteControl.
VOID CHidChipFamily::HoldMasterMute(BOOLEAN hold) {
  if (CControlNode* mute = FindControlById(0, ControlMasterMute))
    static_cast<CSharedMuteControl*>(mute)->AcquireMuteReference(hold);
}

VOID CHidChipFamily::BuildJackTable(const JackRow* analog, ULONG analogCount, const JackRow* digital,
                                    ULONG digitalCount, BOOLEAN spdifInListed) {
  auto listed = [this, spdifInListed](const JackRow& row) {
    if (row.Feature == kJackAlways) return TRUE;
    // The caller can veto the S/PDIF input row even though its feature is enabled; the other rows
    // depend on their feature alone.
    if (row.Feature == kFeatureSpdifIn && !spdifInListed) return FALSE;
    return IsFeatureEnabled(0, row.Feature) != 0 ? TRUE : FALSE;
  };
  auto fill = [&listed](JackGroup& group, ULONG kind, const JackRow* rows, ULONG count) {
    group = JackGroup{};
    group.Kind = kind;
    for (ULONG i = 0; i < count; ++i)
      if (listed(rows[i]) && group.nEntries < kMaxJackEntries) group.Entries[group.nEntries++] = rows[i].Entry;
  };
  fill(m_JackGroups[0], 0, analog, analogCount);
  m_nJackGroups = 1;
  fill(m_JackGroups[1], 1, digital, digitalCount);
  // An empty digital group is wiped and not counted, so m_nJackGroups is 1 or 2, and the analog
  // group is counted even when it has no entries.
  if (m_JackGroups[1].nEntries)
    m_nJackGroups = 2;
  else
    m_JackGroups[1] = JackGroup{};
  // Equals the group count, one past the last valid index, so it matches neither group.
  m_SelectedJackGroup = m_nJackGroups;
}

// --- Settings and vendor registers ---------------------------------------------------------

BOOLEAN CHidChipFamily::ReadSetting(PDEVICE_OBJECT device, PCWSTR name, ULONG* value) {
  return device && NT_SUCCESS(ReadWriteSetting(device, SETTING_OPERATION_READ, value, sizeof(*value), name));
}

VOID CHidChipFamily::WriteSetting(PDEVICE_OBJECT device, PCWSTR name, ULONG value) {
  if (device) ReadWriteSetting(device, SETTING_OPERATION_WRITE, &value, sizeof(value), name);
}

VOID CHidChipFamily::ReadLedSettings(PDEVICE_OBJECT device) {
  ULONG value = 0;
  if (ReadSetting(device, u"NeedMuteLED", &value) && value) m_bMuteLed = 1;
  value = 0;
  // Reverse overrides the normal light. m_bMuteLed has to be cleared because SetMuteLed tests it
  // first, and the pin is driven high at once since that is the unmuted level in reverse mode.
  if (ReadSetting(device, u"ReverseMuteLED", &value) && value) {
    m_bReverseLed = 1;
    m_bMuteLed = 0;
    WriteHidRegister(1, kHidChipGpio0High, kHidChipGpio0Mask);
  }
  value = 0;
  // Applies only when neither light setting has claimed GPIO 0; otherwise this write would disturb
  // the level the light uses.
  if (ReadSetting(device, u"SetGPIO0ToHighWhenDriverInit", &value) && value && !m_bMuteLed && !m_bReverseLed)
    WriteHidRegister(1, kHidChipGpio0High, kHidChipGpio0Mask);
}

// Returns `reset` whenever the register cannot be read: no memory, a failed request, or a request
// that succeeds but transfers no byte.
UCHAR CHidChipFamily::ReadVendorRegister(IUsbDevice* usb, UCHAR reg, UCHAR reset) {
  struct Request {
    URB Urb;
    UCHAR Byte;
  };
  // The URB and its one-byte buffer share one nonpaged block, because the USB stack may touch both
  // at raised IRQL. The block is freed right after CallUsbd, so that call must not return while
  // the request is pending.
  auto request = static_cast<Request*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Request), m_PoolTag));
  if (!request) return reset;
  RtlZeroMemory(request, sizeof(Request));
  request->Byte = reset;
  UsbBuildVendorRequest(&request->Urb, URB_FUNCTION_VENDOR_OTHER, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                        USBD_TRANSFER_DIRECTION_IN, 0, kHidVendorReadRegister, 0, reg, &request->Byte, nullptr, 1,
                        nullptr);
  NTSTATUS status = usb->CallUsbd(&request->Urb);
  UCHAR value = reset;
  if (NT_SUCCESS(status) && request->Urb.UrbControlVendorClassRequest.TransferBufferLength >= 1)
    value = request->Byte;
  ExFreePool(request);
  return value;
}

NTSTATUS CHidChipFamily::AddNode(CControlNode* node, UCHAR exposed, UCHAR hardware, const VolumeRange* range) {
  // Taking a null node here lets callers pass the result of `new` directly. The range or the
  // enable flags are set before AddControl, so the node is never registered half configured.
  if (!node) return STATUS_INSUFFICIENT_RESOURCES;
  if (range)
    node->InitRange(range, exposed, hardware);
  else
    node->SetEnabled(exposed, hardware);
  return AddControl(0, node);
}

// --- Streams -------------------------------------------------------------------------------

NTSTATUS CHidChipFamily::NewStreamObject(StreamObject kind, IIsoStream* stream, ULONG index, PVOID* object) {
  *object = nullptr;
  PUNKNOWN adapter = m_pAdapter;
  // Each object comes back with one reference owned by the caller. The PVOID holds an IIsoStream
  // pointer for streams and an IVirtualDmaStream pointer for channels, and must be cast back to
  // that same type, since a cast between bases can change the address.
  switch (kind) {
    case FamilyObjectRenderStream: {
      // With the surround feature on, no stereo alternate setting is passed to the render stream.
      const UCHAR stereo = IsFeatureEnabled(0, kHidFeatureSurround) ? 0 : StereoAlternateSetting();
      auto* render = new (NonPagedPool, m_PoolTag) CFamilyRenderStream(nullptr, adapter, m_Layout.Render, stereo);
      if (!render) return STATUS_INSUFFICIENT_RESOURCES;
      render->NonDelegatingAddRef();
      *object = static_cast<IIsoStream*>(render);
      return STATUS_SUCCESS;
    }
    case FamilyObjectCaptureStream: {
      auto* capture =
          new (NonPagedPool, m_PoolTag) CFamilyCaptureStream(nullptr, adapter, m_Layout.Capture, m_PairInfo[0]);
      if (!capture) return STATUS_INSUFFICIENT_RESOURCES;
      capture->NonDelegatingAddRef();
      *object = static_cast<IIsoStream*>(capture);
      return STATUS_SUCCESS;
    }
    case FamilyObjectChannel: {
      auto* channel = new (NonPagedPool, m_PoolTag) CVirtualDmaChannel(nullptr, adapter, stream, index);
      if (!channel) return STATUS_INSUFFICIENT_RESOURCES;
      channel->AddRef();
      *object = static_cast<IVirtualDmaStream*>(channel);
      return STATUS_SUCCESS;
    }
  }
  return STATUS_INVALID_PARAMETER;
}

// `reader` (a reference, or null) goes to the new stream's InitIsoStream.
NTSTATUS CHidChipFamily::NewIsoStream(StreamObject kind, ILoopbackReader* reader, IIsoStream** slot) {
  PVOID object = nullptr;
  const ULONG index =
      kind == FamilyObjectRenderStream ? m_Layout.Render.InterfaceNumber : m_Layout.Capture.InterfaceNumber;
  NTSTATUS status = NewStreamObject(kind, nullptr, index, &object);
  if (NT_SUCCESS(status) && !object) status = STATUS_INSUFFICIENT_RESOURCES;
  // This method owns the reader's reference from the call on, so it must drop it when no stream
  // exists to take it.
  if (!NT_SUCCESS(status)) {
    if (reader) reader->Release();
    return status;
  }
  *slot = static_cast<IIsoStream*>(object);
  // Works only after the slot is filled, because ListenToCapture looks the stream up in m_Streams.
  // If InitIsoStream then fails, the stream stays in its slot for CreateStreams to release.
  if (kind == FamilyObjectCaptureStream) ListenToCapture();
  return (*slot)->InitIsoStream(reader);
}

// The capture stream hears the record source and the record-mix volumes
// (their current values at once).
VOID CHidChipFamily::ListenToCapture() {
  if (m_Layout.Capture.Mix == CaptureMixNone || !m_Streams.m_pCaptureStream) return;
  PVOID effect = nullptr;
  if (!NT_SUCCESS(m_Streams.m_pCaptureStream->QueryInterface(IID_IAudioEffect, &effect)) || !effect) return;
  auto* listener = static_cast<IAudioEffect*>(effect);
  for (ULONG id : {ULONG(ControlRecordSel), ULONG(ControlInputSMixVol)})
    if (CControlNode* node = FindControlById(0, id)) node->AddListener(listener);
  listener->Release();
}

// Rendering comes first because the capture stream may need the render stream's loopback reader,
// and the channels come last because each one is built over an existing stream.
STDMETHODIMP CHidChipFamily::CreateStreams() {
  const ULONG caps = m_PairInfo[0].CapabilityBits;
  NTSTATUS status = STATUS_SUCCESS;
  ILoopbackReader* reader = nullptr;
  if (caps & kPairRenders) {
    status = NewIsoStream(FamilyObjectRenderStream, nullptr, &m_Streams.m_pRenderStream);
    // A render stream answers only when it keeps a loopback buffer.
    PVOID object = nullptr;
    if (NT_SUCCESS(status) && m_Layout.Capture.Mix != CaptureMixNone && (caps & kPairCaptures) &&
        NT_SUCCESS(m_Streams.m_pRenderStream->QueryInterface(IID_ILoopbackReader, &object)))
      reader = static_cast<ILoopbackReader*>(object);
  }
  if (NT_SUCCESS(status) && (caps & kPairCaptures)) {
    status = NewIsoStream(FamilyObjectCaptureStream, reader, &m_Streams.m_pCaptureStream);
    // NewIsoStream has taken over the reference, even if it failed; clearing the pointer prevents
    // a second release below.
    reader = nullptr;
  }
  if (reader) reader->Release();
  for (ULONG index = 0; NT_SUCCESS(status) && index < kDmaChannelCount; ++index) {
    IIsoStream* over = index == DmaChannelCapture ? m_Streams.m_pCaptureStream : m_Streams.m_pRenderStream;
    // A render-only device has no stream under the capture channel, so that slot stays empty and
    // this is not an error.
    if (!over) continue;
    PVOID object = nullptr;
    status = NewStreamObject(FamilyObjectChannel, over, index, &object);
    if (NT_SUCCESS(status) && !object) status = STATUS_INSUFFICIENT_RESOURCES;
    if (!NT_SUCCESS(status)) break;
    // Stored before Open, so a channel that fails to open is still released with the others.
    m_Streams.m_pChannel[index] = static_cast<IVirtualDmaStream*>(object);
    status = m_Streams.m_pChannel[index]->Open();
  }
  if (!NT_SUCCESS(status)) {
    for (ULONG id : {ULONG(ControlRecordSel), ULONG(ControlInputSMixVol)})
      if (CControlNode* node = FindControlById(0, id)) node->ClearListeners();
    m_Streams.Release();
  }
  return status;
}

STDMETHODIMP CHidChipFamily::OpenDmaChannel(DmaChannelRequest* request, IVirtualDmaStream** channel) {
  return m_Streams.OpenChannel(request, channel, m_nFilterPairs);
}

STDMETHODIMP CHidChipFamily::NotifyStreamObjects(DEVICE_POWER_STATE state) { return m_Streams.Notify(state); }

BOOLEAN InterfaceOffersRate(const USB_CONFIGURATION_DESCRIPTOR* config, ULONG interfaceNumber, ULONG rate) {
  // Audio streaming descriptors: a class-specific interface descriptor of
  // subtype FORMAT_TYPE, type I: bSamFreqType at 7, then that many 3-byte
  // rates, or with 0 a lower and an upper rate.
  constexpr UCHAR kClassInterface = 0x24, kFormatType = 0x02, kFormatTypeI = 0x01;
  if (!config) return TRUE;
  const UCHAR* bytes = reinterpret_cast<const UCHAR*>(config);
  const ULONG total = config->wTotalLength;
  // Rates are 24-bit little-endian: the bytes 80 BB 00 read as 0xBB80, which is 48000.
  auto rateAt = [bytes](ULONG at) { return bytes[at] | (ULONG(bytes[at + 1]) << 8) | (ULONG(bytes[at + 2]) << 16); };
  BOOLEAN inside = FALSE, described = FALSE;
  // The start validated the chain: every bLength is at least 2 and inside wTotalLength.
  for (ULONG at = 0; at + 2 <= total && bytes[at] >= 2 && bytes[at] <= total - at; at += bytes[at]) {
    const UCHAR length = bytes[at], type = bytes[at + 1];
    if (type == USB_INTERFACE_DESCRIPTOR_TYPE && length >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
      // Alternate settings repeat the same interface number, so the formats of all of them are
      // searched.
      inside = bytes[at + 2] == interfaceNumber;
      continue;
    }
    if (!inside || type != kClassInterface || length < 8 || bytes[at + 2] != kFormatType || bytes[at + 3] != kFormatTypeI)
      continue;
    described = TRUE;
    const ULONG count = bytes[at + 7];
    if (count == 0) {
      // A continuous range needs 14 bytes: 8 before the rates, then 3 each for the lower and upper
      // bound, both inclusive.
      if (length >= 14 && rateAt(at + 8) <= rate && rate <= rateAt(at + 11)) return TRUE;
      continue;
    }
    // The length test stops at the descriptor's end when bSamFreqType promises more rates than
    // fit. A length of 14 holds two rates: for k = 1, 8 + 6 = 14 still passes.
    for (ULONG k = 0; k < count && 8 + 3 * (k + 1) <= length; ++k) {
      if (rateAt(at + 8 + 3 * k) == rate) return TRUE;
    }
  }
  return !described;
}

NTSTATUS CHidChipFamily::CheckRenderFormat(const WAVEFORMATEX* format) {
  if (!format) return STATUS_INVALID_PARAMETER;
  IIsoStream* render = m_Streams.m_pRenderStream;
  if (!render) return STATUS_UNSUCCESSFUL;
  // CheckFormat takes a writable pointer, so it gets a copy and the caller's const format stays as
  // it was.
  WAVEFORMATEX copy = *format;
  NTSTATUS status = render->CheckFormat(&copy, IsoLogicalPcm, FALSE);
  if (!NT_SUCCESS(status)) return status;
  // The endpoint is then set to the rate, which the device refuses when its
  // streaming interface does not offer it, and the stream does not start.
  IUsbDevice* usb = nullptr;
  // Without the USB device the rate cannot be checked, and the stream's own acceptance stands.
  if (!NT_SUCCESS(QueryUsb(&usb)) || !usb) return status;
  if (!InterfaceOffersRate(usb->GetConfigurationDescriptor(), m_Layout.Render.InterfaceNumber, format->nSamplesPerSec))
    status = STATUS_UNSUCCESSFUL;
  usb->Release();
  return status;
}

NTSTATUS CHidChipFamily::GetRenderChannelLimit(PULONG channels) {
  if (!channels) return STATUS_INVALID_PARAMETER;
  IIsoStream* render = m_Streams.m_pRenderStream;
  if (!render) return STATUS_UNSUCCESSFUL;
  // Tries 8, 6, 4 and 2 channels at 48 kHz and 16 bits, and the first count the stream accepts is
  // the limit. For 6 channels the block is 12 bytes and the rate 576000 bytes per second.
  // `channels` is left unwritten if all four are refused.
  for (USHORT count = 8; count >= 2; count = static_cast<USHORT>(count - 2)) {
    WAVEFORMATEX format = {};
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = count;
    format.nSamplesPerSec = 48000;
    format.wBitsPerSample = 16;
    format.nBlockAlign = static_cast<USHORT>(count * 2);
    format.nAvgBytesPerSec = format.nBlockAlign * format.nSamplesPerSec;
    if (NT_SUCCESS(render->CheckFormat(&format, IsoLogicalPcm, FALSE))) {
      *channels = count;
      return STATUS_SUCCESS;
    }
  }
  return STATUS_UNSUCCESSFUL;
}
