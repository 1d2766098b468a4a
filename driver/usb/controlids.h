// What the families' control nodes share: the range records they answer
// with, the silent volume value, the control identifiers and the USB Audio
// Class requests they send.
#pragma once

#include "ntdef.h"

// A volume node's range in 16.16 fixed-point dB; families keep theirs as constants.
struct VolumeRange {
  LONG Maximum;
  LONG Minimum;
  LONG Step;
};

// The answer of a control node's GetParameters: exactly 32 bytes.
struct ControlRange {
  LONG Word0;
  LONG Word1;  // 1 marks the family's line-mix and selector nodes
  LONG Exposed;
  LONG Maximum;
  LONG Minimum;
  LONG Step;
  LONG Word6;
  LONG Word7;
};
static_assert(sizeof(ControlRange) == 32, "the range answer is 32 bytes");

// 16.16 dB value that means "silent"; sent to the device as 0x8000.
inline constexpr LONG kVolumeMute = static_cast<LONG>(0x80000000u);
inline constexpr USHORT kUacVolumeSilence = 0x8000;

// Control identifiers: mixer line indexes, plus the families' private register switches.
enum ControlId : ULONG {
  ControlWaveOutVol = 0,
  ControlLineInVol = 1,
  ControlAuxVol = 2,
  ControlCdVol = 3,
  ControlMicVol = 4,
  ControlPcBeepVol = 5,
  ControlVideoVol = 6,
  ControlPhoneVol = 7,
  ControlMasterVol = 8,
  ControlWaveOutMute = 9,
  ControlLineInMute = 10,
  ControlAuxMute = 11,
  ControlCdMute = 12,
  ControlMicMute = 13,
  ControlMicBoost = 14,
  ControlMicSel = 15,
  ControlPcBeepMute = 16,
  ControlVideoMute = 17,
  ControlPhoneMute = 18,
  ControlMasterMute = 19,
  ControlMasterLoudness = 20,
  ControlRecordSel = 22,
  ControlInputLineInVol = 23,
  ControlInputAuxVol = 24,
  ControlInputCdVol = 25,
  ControlInputMicVol = 26,
  ControlInputVideoVol = 27,
  ControlInputPhoneVol = 28,
  ControlInputSpdifVol = 29,
  ControlInputWaveOutVol = 30,
  ControlInputSMixVol = 31,
  ControlInputMMixVol = 32,
  ControlRearVol = 33,
  ControlCentreLfeVol = 34,
  ControlSideVol = 35,
  ControlRearMute = 36,
  ControlCentreLfeMute = 37,
  ControlSideMute = 38,
  ControlSpdifOutSwitch = 53,  // register bit written inverted: set for "off"
  ControlSpdifInSwitch = 57,
  ControlAc3Mute = 65,
};

// USB Audio Class 1.0 requests and feature-unit control selectors.
inline constexpr UCHAR kUacSetCur = 0x01;
inline constexpr UCHAR kUacSelectorMute = 0x01;
inline constexpr UCHAR kUacSelectorVolume = 0x02;
inline constexpr UCHAR kUacSelectorAutomaticGain = 0x07;
// A side, selector or channel that does not exist.
inline constexpr UCHAR kNoChannel = 0xFF;
