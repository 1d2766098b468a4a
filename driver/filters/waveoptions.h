// The registry options of the main pair's wave side that its miniport reads
// as well as its wave filter: the "ControlFlags" bits and the speaker layout
// bits of "DisablePexaSpk" and "DisableCommSpk".
#pragma once

#include "wdm.h"

// "ControlFlags" bits.
inline constexpr ULONG kControlFlagNo3dNode = 0x01;
inline constexpr ULONG kControlFlagSimpleRender = 0x02;
inline constexpr ULONG kControlFlagNoSpeakerPlacement = 0x04;

// "DisablePexaSpk" and "DisableCommSpk" bits: the stereo and quad
// replacement layouts and what cancels each, and the six-channel limit's
// permission.
inline constexpr UCHAR kSpkStereoReplacement = 0x02;
inline constexpr UCHAR kSpkQuadReplacement = 0x04;
inline constexpr UCHAR kSpkNoStereoReplacement = 0x10;
inline constexpr UCHAR kSpkNoQuadReplacement = 0x20;
inline constexpr UCHAR kSpkSixChannels = 0x40;
inline constexpr BOOLEAN UsesStereoReplacement(UCHAR bits) {
  return (bits & kSpkStereoReplacement) && !(bits & kSpkNoStereoReplacement);
}
inline constexpr BOOLEAN UsesQuadReplacement(UCHAR bits) {
  return (bits & kSpkQuadReplacement) && !(bits & kSpkNoQuadReplacement);
}
