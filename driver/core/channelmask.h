// The channel masks of the wave formats the driver offers, answers and
// recognises, written as the speaker positions they hold.
#pragma once

#include "ksmedia.h"

// One channel, played from the front left.
inline constexpr ULONG kChannelMaskMono = SPEAKER_FRONT_LEFT;
inline constexpr ULONG kChannelMaskStereo = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
inline constexpr ULONG kChannelMaskCenter = SPEAKER_FRONT_CENTER;
inline constexpr ULONG kChannelMaskQuad = kChannelMaskStereo | SPEAKER_BACK_LEFT | SPEAKER_BACK_RIGHT;
// Front left, right and centre with the back centre.
inline constexpr ULONG kChannelMaskSurround = kChannelMaskStereo | SPEAKER_FRONT_CENTER | SPEAKER_BACK_CENTER;
// 5.1 with its surround pair at the back, and at the sides.
inline constexpr ULONG kChannelMask5Point1 = kChannelMaskQuad | SPEAKER_FRONT_CENTER | SPEAKER_LOW_FREQUENCY;
inline constexpr ULONG kChannelMask5Point1Side =
    kChannelMaskStereo | SPEAKER_FRONT_CENTER | SPEAKER_LOW_FREQUENCY | SPEAKER_SIDE_LEFT | SPEAKER_SIDE_RIGHT;
// 7.1 with the side pair, and with the pair between the front speakers.
inline constexpr ULONG kChannelMask7Point1 = kChannelMask5Point1 | SPEAKER_SIDE_LEFT | SPEAKER_SIDE_RIGHT;
inline constexpr ULONG kChannelMask7Point1Wide =
    kChannelMask5Point1 | SPEAKER_FRONT_LEFT_OF_CENTER | SPEAKER_FRONT_RIGHT_OF_CENTER;

static_assert(kChannelMaskQuad == 0x33 && kChannelMaskSurround == 0x107 && kChannelMask5Point1 == 0x3F &&
                  kChannelMask5Point1Side == 0x60F && kChannelMask7Point1 == 0x63F && kChannelMask7Point1Wide == 0xFF,
              "the masks a format's dwChannelMask carries");
