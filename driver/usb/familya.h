// CDeviceFamilyA: the eight-channel chip. Its registers are written with HID
// output reports (a write-only register file the driver caches), its
// controls are USB Audio Class feature and selector units with a master
// volume the driver applies to two line volumes, and two register bits
// switch the S/PDIF output and input.
#pragma once

#include "devicefamily.h"
#include "hidregisters.h"
#include "streamgroup.h"

// Family A's chip registers (HID output reports).
inline constexpr ULONG kFamilyARegisterCount = 4;
// Register 0: bit 1 while in non-audio mode; bit 12 while the render stream
// is stopped or carries non-audio data.
inline constexpr USHORT kFamilyANonAudioBit = 0x0002;
inline constexpr USHORT kFamilyARenderIdleBit = 0x1000;
// Register 1: general-purpose output 0 (the mute LED) in bits 4 and 5.
inline constexpr USHORT kFamilyAGpio0Mask = 0x0030;
inline constexpr USHORT kFamilyAGpio0High = 0x0030;
inline constexpr USHORT kFamilyAGpio0Low = 0x0010;
// Register 3, bits 1 to 5: the output switches of a speaker configuration.
inline constexpr USHORT kFamilyASpeakerMask = 0x003E;

class CDeviceFamilyA : public CDeviceFamily {
 public:
  static constexpr ULONG kPoolTag = MakeTag("Q217");

  explicit CDeviceFamilyA(PUNKNOWN outer);
  ~CDeviceFamilyA() override;

  STDMETHODIMP OpenDmaChannel(DmaChannelRequest* request, IVirtualDmaStream** channel) override;
  // reason 2: a stream selected its interface; 0: the render stream went to
  // zero bandwidth. Non-audio data sets register 0 bit 1 and holds one mute
  // reference on the master mute; bit 12 is set while no PCM plays.
  STDMETHODIMP SetNonAudioMode(BOOLEAN nonAudio, ULONG reason) override;
  STDMETHODIMP SetMuteLed(BOOLEAN mute) override;
  STDMETHODIMP BuildControls() override;
  STDMETHODIMP RestoreRegisters() override;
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
  // Register 3 for a speaker configuration code; an unknown code is refused.
  NTSTATUS ApplySpeakerConfiguration(ULONG code) override;

  enum StreamObject : ULONG {
    FamilyAObjectRenderStream,   // an IIsoStream on streaming interface 1
    FamilyAObjectCaptureStream,  // an IIsoStream on streaming interface 2
    FamilyAObjectChannel,        // an IVirtualDmaStream over `stream`, channel `index`
  };
  // Makes one of the family's stream objects from non-paged pool with the
  // family's tag, with one reference for the family: the render and capture
  // streams on their interface `index`, or channel `index` over `stream`.
  virtual NTSTATUS NewStreamObject(StreamObject kind, IIsoStream* stream, ULONG index, PVOID* object);

 private:
  NTSTATUS QueryUsb(IUsbDevice** usb);
  NTSTATUS NewIsoStream(StreamObject kind, IIsoStream** slot);
  NTSTATUS AddSwitches(BOOLEAN captures);
  UCHAR ReadVariantRegister(IUsbDevice* usb);
  VOID ReadSettings(PDEVICE_OBJECT device, BOOLEAN captures);
  VOID BuildJackTable(BOOLEAN captures);
  NTSTATUS AddControls();
  NTSTATUS AddNode(CControlNode* node, UCHAR exposed, UCHAR hardware, const VolumeRange* range);

  FamilyStreamGroup m_Streams;
  CHidRegisterFile m_Registers;
  UCHAR m_bMuteLed;
  UCHAR m_bReverseLed;
  UCHAR m_FrontMute;
};
