// The speaker types the engine accepts, one row each: the output layout,
// how a wider mix folds down to the speakers, and the virtualiser the type
// can run. Every choice that depends on the speaker type reads its row.
#pragma once

#include "wdm.h"

// The speaker types by code (the control panel's numbers).
inline constexpr ULONG kSpeakerTypeHeadphones = 1;
inline constexpr ULONG kSpeakerTypeMono = 2;  // the output runs it as stereo
inline constexpr ULONG kSpeakerTypeQuad = 3;
inline constexpr ULONG kSpeakerTypeStereo = 4;
inline constexpr ULONG kSpeakerTypeSurround = 5;
inline constexpr ULONG kSpeakerType51 = 6;
inline constexpr ULONG kSpeakerType71 = 7;
// The device's own six-channel layouts: the first keeps six speakers, the
// second folds the centre and the rear pair into the front pair.
inline constexpr ULONG kSpeakerTypeSixChannel = 19;
inline constexpr ULONG kSpeakerTypeSixChannelFrontFold = 20;

// The two types of a plain front pair, each with its virtualiser.
inline bool IsFrontPairSpeakerType(ULONG type) {
  return type == kSpeakerTypeStereo || type == kSpeakerTypeHeadphones;
}

enum class SpeakerFold : UCHAR {
  None,
  Stereo,             // centre, LFE and the rear pairs into the front pair
  Quad,               // centre and LFE into the front pair, the sides into the back
  StereoReplacement,  // the stereo replacement layout: centre and back into the front
  QuadReplacement,    // the quad replacement layout: centre into the front
  SurroundPair,       // the side pair into the back pair
};

enum class SpeakerVirtualizer : UCHAR { None, Headphone, Stereo };

struct SpeakerTypeRow {
  ULONG Type;
  ULONG OutputChannels;
  ULONG BassLayout;
  BOOLEAN LfeOutput;  // the bass manager feeds an LFE speaker
  SpeakerFold Fold;             // with the virtualiser off
  SpeakerFold VirtualizedFold;  // with it on
  SpeakerVirtualizer Virtualizer;
  // A plain front pair (headphones, stereo): the downmix to stereo and the
  // upmix rule treat it as two speakers unless its virtualiser runs.
  BOOLEAN FrontPair;
};

// The row of `type`; null for a type the engine does not accept (1 to 7, 19, 20).
const SpeakerTypeRow* FindSpeakerType(ULONG type);
