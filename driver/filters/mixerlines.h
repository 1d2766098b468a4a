// The mixer lines the capture side listens to, by their number in the
// topology filter's line store.
#pragma once

#include "wdm.h"

inline constexpr ULONG kLineMicVol = 4;
inline constexpr ULONG kLineMicMute = 13;
inline constexpr ULONG kLineRecordSel = 22;
inline constexpr ULONG kLineInputMicVol = 26;
inline constexpr ULONG kLineInputWaveOutVol = 30;
