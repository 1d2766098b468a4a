// The applied parameter block that every listener model produces from the
// published environment records (environmentsets.h) and the reverb reads.
#pragma once

#include "environmentsets.h"
#include "soundengineif.h"

// The applied parameter block: what every listener model is turned into and
// the reverb DSP reads (17 words).
struct EnvParameters {
  LONG lRoom;                // mB
  LONG lRoomHF;              // mB
  float flRoomRolloff;
  float flDecayTime;         // s
  float flDecayHFRatio;
  float flHFDecayLimit;      // s
  LONG lReflections;         // mB
  float flReflectionsDelay;  // s
  LONG lReverb;              // mB
  float flReverbDelay;       // s
  float flRoomSize;          // 1 to 100
  float flDiffusion;         // 0 to 1
  float flAirAbsorptionHF;   // mB
  float flHFReference;       // Hz
  float flModulationSpeed;   // the delay lines' modulation, set by the tables only
  float flModulationDepth;
  ULONG dwFlags;             // the EAX 2.0 flags of a table row
};
static_assert(sizeof(EnvParameters) == 68, "seventeen 32-bit words");

// Change bits of the block, one per word, and two for the DSP as a whole.
namespace env_bits {
inline constexpr ULONG kRoom = 0x1;
inline constexpr ULONG kRoomHF = 0x2;
inline constexpr ULONG kRolloff = 0x4;
inline constexpr ULONG kDecayTime = 0x8;
inline constexpr ULONG kDecayHFRatio = 0x10;
inline constexpr ULONG kHFDecayLimit = 0x20;
inline constexpr ULONG kReflections = 0x40;
inline constexpr ULONG kReflectionsDelay = 0x80;
inline constexpr ULONG kReverb = 0x100;
inline constexpr ULONG kReverbDelay = 0x200;
inline constexpr ULONG kRoomSize = 0x400;
inline constexpr ULONG kDiffusion = 0x800;
inline constexpr ULONG kAirAbsorption = 0x1000;
inline constexpr ULONG kHFReference = 0x2000;
inline constexpr ULONG kModulationSpeed = 0x4000;
inline constexpr ULONG kModulationDepth = 0x8000;
inline constexpr ULONG kFlags = 0x10000;
inline constexpr ULONG kAllWords = 0x1FFFF;
inline constexpr ULONG kAllLevels = 0x100000;
inline constexpr ULONG kMixingConstants = 0x200000;
inline constexpr ULONG kReset = 0x31FFFF;
}  // namespace env_bits
