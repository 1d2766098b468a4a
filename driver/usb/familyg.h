// CDeviceFamilyG: the chip family with registers 0 to 115, a serial EEPROM
// behind a register window, and thirteen variants named by register 23.
// The variant decides the Settings defaults, the switches, the echo
// canceller and microphone array, and the capability word (the variant
// number); the EEPROM's echo-canceller and array data go to Settings.
#pragma once

#include "familyvendor.h"
#include "mutereference.h"
#include "sharedmutecontrol.h"

// {7AAEDC18-0B48-408C-8809-85A0C358F815}
inline constexpr GUID IID_IFamilyGMuteReference = {
    0x7AAEDC18, 0x0B48, 0x408C, {0x88, 0x09, 0x85, 0xA0, 0xC3, 0x58, 0xF8, 0x15}};

// The microphone monitor mute (control 13): the user's mute and the
// microphone effect's requests through IMuteReference are references on
// one count, so the monitor stays muted while either holds one.
class CFamilyGMicMute : public CSharedMuteControl, public IMuteReference {
 public:
  using CSharedMuteControl::CSharedMuteControl;
  STDMETHODIMP QueryInterface(REFIID iid, PVOID* object) override { return CSharedMuteControl::QueryInterface(iid, object); }
  STDMETHODIMP_(ULONG) AddRef() override { return CSharedMuteControl::AddRef(); }
  STDMETHODIMP_(ULONG) Release() override { return CSharedMuteControl::Release(); }
  STDMETHODIMP NonDelegatingQueryInterface(REFIID iid, PVOID* object) override;
  STDMETHODIMP MuteReserved() override { return 1; }
  STDMETHODIMP RequestMute(BOOLEAN mute) override { return AcquireMuteReference(mute); }
  STDMETHODIMP MuteUnused() override { return STATUS_NOT_IMPLEMENTED; }
};

class CDeviceFamilyG : public CVendorChipFamily {
 public:
  static constexpr ULONG kPoolTag = MakeTag("8581");
  // The two bytes at EEPROM address 0 of a device of the maker's own.
  static constexpr UCHAR kEepromSignature[2] = {'K', 'T'};

  explicit CDeviceFamilyG(PUNKNOWN outer);

  STDMETHODIMP BuildControls() override;

  // The variant of register 23's value and the pair capability bits it adds.
  static ULONG VariantOf(UCHAR r23, PULONG addedBits);
  // `count` bytes (at most 8) of the EEPROM at `address` into `data`; a
  // continued read skips the window's first step.
  NTSTATUS ReadEeprom(UCHAR address, UCHAR count, PUCHAR data, BOOLEAN continued);

 protected:
  NTSTATUS NewStreamObject(StreamObject kind, IIsoStream* stream, ULONG index, PVOID* object) override;

 private:
  struct Defaults {
    ULONG Karaoke, Dralix, LoudnessFeature, LoudnessInitial;
    BOOLEAN MicMonitor, LineInMonitor;
  };
  NTSTATUS AddVariantSwitches(ULONG variant, UCHAR r23, BOOLEAN captures, PDEVICE_OBJECT device, Defaults* d);
  NTSTATUS AddRenderSwitches(UCHAR r23, UCHAR r24, Defaults* d);
  NTSTATUS AddGControls(const Defaults& d, BOOLEAN eepromValid, PDEVICE_OBJECT device);
  VOID CopyEchoCancellerBlock(PDEVICE_OBJECT device);
  VOID CopyArrayType(PDEVICE_OBJECT device);
  VOID SendSamplingRequests(IUsbDevice* usb);

  ULONG m_Variant = 0;
};
