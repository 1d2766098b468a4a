// CHidChipFamily: what the chip families with HID-written registers (A, E
// and F) share: the write-only register file and its cache, the mute LED on
// general-purpose output 0, the stream group made from the family's stream
// layout row, and the one-byte reads of the chip's vendor registers.
#pragma once

#include "devicefamily.h"
#include "familystreamlayout.h"
#include "hidregisters.h"
#include "registerbitcontrol.h"
#include "streamgroup.h"

// Register 1: general-purpose output 0 (the mute LED) in bits 4 and 5.
inline constexpr USHORT kHidChipGpio0Mask = 0x0030;
inline constexpr USHORT kHidChipGpio0High = 0x0030;
inline constexpr USHORT kHidChipGpio0Low = 0x0010;
// Register 0 bit 1: set while in non-audio mode.
inline constexpr USHORT kHidChipNonAudioBit = 0x0002;
// Register 1 bit 1: the S/PDIF output switch (set for off).
inline constexpr USHORT kHidChipSpdifOutBit = 0x0002;
// Register 3, bits 1 to 5: the output switches of a speaker configuration.
inline constexpr USHORT kHidChipSpeakerMask = 0x003E;

// Whether streaming interface `interfaceNumber` of a validated configuration
// offers `rate` in one of its type I format descriptors (a list of rates or
// a range); TRUE where the interface describes no format, or no
// configuration is known.
BOOLEAN InterfaceOffersRate(const USB_CONFIGURATION_DESCRIPTOR* config, ULONG interfaceNumber, ULONG rate);

class CHidChipFamily : public CDeviceFamily {
 public:
  // One jack of the control panel's table, listed when its feature is
  // enabled (kJackAlways: always).
  struct JackRow {
    ULONG Feature;
    JackEntry Entry;
  };
  static constexpr ULONG kJackAlways = 0xFFFFFFFF;

  CHidChipFamily(PUNKNOWN outer, ULONG poolTag, const FamilyStreamLayout& layout, ULONG registerCount,
                 const HidRegisterEntry* initialRegisters);
  ~CHidChipFamily() override;

  STDMETHODIMP OpenDmaChannel(DmaChannelRequest* request, IVirtualDmaStream** channel) override;
  STDMETHODIMP SetMuteLed(BOOLEAN mute) override;
  STDMETHODIMP RestoreRegisters() override;
  // The render stream (bit 0 of the pair's capabilities) with the render
  // loopback's reader for a capture stream that mixes, the capture stream
  // (bit 1) listening to the record select and record mix when its row
  // mixes, then channels 0 to 2 over them.
  STDMETHODIMP CreateStreams() override;
  STDMETHODIMP NotifyStreamObjects(DEVICE_POWER_STATE state) override;

  // The family's register access (the register bit controls use it too).
  NTSTATUS WriteHidRegister(ULONG reg, USHORT value, USHORT mask);
  NTSTATUS ReadHidRegister(ULONG reg, PUSHORT value) const;

  UCHAR MuteLedFlag() const { return m_bMuteLed; }
  UCHAR ReverseLedFlag() const { return m_bReverseLed; }
  UCHAR FrontMuteFlag() const { return m_FrontMute; }
  UCHAR NonAudio() const { return m_bNonAudio; }
  const FamilyStreamGroup& Streams() const { return m_Streams; }

 protected:
  enum StreamObject : ULONG {
    FamilyObjectRenderStream,   // an IIsoStream on the row's render interface `index`
    FamilyObjectCaptureStream,  // an IIsoStream on the row's capture interface `index`
    FamilyObjectChannel,        // an IVirtualDmaStream over `stream`, channel `index`
  };
  // Makes one of the family's stream objects from non-paged pool with the
  // family's tag, with one reference for the family.
  virtual NTSTATUS NewStreamObject(StreamObject kind, IIsoStream* stream, ULONG index, PVOID* object);

  // The most channels of 2, 4, 6 and 8 the render stream's format check
  // takes at 48 kHz, 16 bits.
  NTSTATUS GetRenderChannelLimit(PULONG channels) override;
  // The render stream's format check of a copy of `format`, no proposal,
  // and its rate among those the device's render interface offers.
  NTSTATUS CheckRenderFormat(const WAVEFORMATEX* format) override;
  // The alternate setting a render stream of a device without surround
  // outputs plays its stereo frames on: the chip's one setting (1), unless
  // the family knows a stereo setting beside its multichannel ones.
  virtual UCHAR StereoAlternateSetting() const { return 1; }

  NTSTATUS QueryUsb(IUsbDevice** usb);
  // BuildControls' first steps: the register cache back to its start
  // values, the USB device (a reference for the caller), and pair 0's
  // capabilities: `captureBits` when the configuration has a capture
  // interface (bNumInterfaces other than 2), else render only.
  NTSTATUS BeginBuildControls(IUsbDevice** usb, ULONG captureBits, BOOLEAN* captures);
  // One byte of the vendor register space; a failed read keeps `reset`.
  UCHAR ReadVendorRegister(IUsbDevice* usb, UCHAR reg, UCHAR reset);
  // "NeedMuteLED", "ReverseMuteLED" (which also drives GPIO 0 high) and
  // "SetGPIO0ToHighWhenDriverInit".
  VOID ReadLedSettings(PDEVICE_OBJECT device);
  // One 4-byte Settings value; FALSE when it cannot be read.
  static BOOLEAN ReadSetting(PDEVICE_OBJECT device, PCWSTR name, ULONG* value);
  static VOID WriteSetting(PDEVICE_OBJECT device, PCWSTR name, ULONG value);
  // A node into pair 0's control list with its range or flags; a null node
  // is a failed allocation.
  NTSTATUS AddNode(CControlNode* node, UCHAR exposed, UCHAR hardware, const VolumeRange* range);
  // The mute reference non-audio data holds on the master mute.
  VOID HoldMasterMute(BOOLEAN hold);

  // Group 0 (kind 0) from the analog rows; group 1 (kind 1) from the
  // digital rows whose feature is enabled, when any is. `spdifInCaptures`:
  // the S/PDIF input (feature 13) is listed only on a device that captures.
  VOID BuildJackTable(const JackRow* analog, ULONG analogCount, const JackRow* digital, ULONG digitalCount,
                      BOOLEAN spdifInListed);

  const FamilyStreamLayout& m_Layout;
  FamilyStreamGroup m_Streams;
  CHidRegisterFile m_Registers;
  const HidRegisterEntry* m_pInitialRegisters;
  UCHAR m_bMuteLed = 0;
  UCHAR m_bReverseLed = 0;
  UCHAR m_FrontMute = 0;

 private:
  NTSTATUS NewIsoStream(StreamObject kind, ILoopbackReader* reader, IIsoStream** slot);
  VOID ListenToCapture();
};

// A register switch of the HID chips: one bit of register 1 through the
// family's cached writes (the S/PDIF output and input switches).
class CHidChipRegisterBit : public CRegisterBitControl {
 public:
  CHidChipRegisterBit(IAdapterCommon* adapter, ULONG controlId, UCHAR shift, CHidChipFamily* family)
      : CRegisterBitControl(adapter, controlId, 1, shift, 1), m_pFamily(family) {}

 protected:
  NTSTATUS WriteField(ULONG reg, ULONG value, ULONG mask) override {
    return m_pFamily->WriteHidRegister(reg, static_cast<USHORT>(value), static_cast<USHORT>(mask));
  }

 private:
  CHidChipFamily* m_pFamily;  // no reference: the family owns the node
};
