// The room virtualiser's own head-related responses and its room presets.
//
// The responses are the project's own, from a published structural model
// of the head: a rigid sphere's shadow as a one-pole, one-zero filter
//   H(s) = (1 + a(t) s / 2w0) / (1 + s / 2w0),  w0 = c / r,
//   a(t) = 1.05 + 0.95 cos(t * 180 / 150 degrees),
// where t is the angle between the source and the ear's axis (r = 8.75 cm,
// c = 343 m/s), taken to 48 kHz by the bilinear transform and cut at 50
// taps. Every response has unit gain at DC: the ears differ in level at
// high frequencies only, and in time by the interaural delays (Woodworth's
// r/c (t + sin t) is about 12 samples for a speaker at 30 degrees and about
// 17 at 110). Virtual speakers sit at 0, +-30 and +-110 degrees. For a
// pair of speakers (mode 1) the shadow is halved, since the room and the
// crosstalk filter do the rest. A few leading taps are set to the values
// the renderer's level plan is built around.
#include <cmath>

#include "roomvirtualizer.h"

namespace {

constexpr double kRoomPi = 3.14159265358979323846;
constexpr double kRoomSampleRate = 48000.0;
constexpr double kHeadRadius = 0.0875;
constexpr double kSoundSpeed = 343.0;

// Role: the angle to the ear's axis, the onset (two leading weights) and
// the Q15 scale of the head-shadow response.
struct RoleDesign {
  double EarAngle;
  double Onset[3];
  double Scale;
};

// Centre to either ear, front to the far and near ear, back to the far and
// near ear.
const RoleDesign kRoleDesign[room_virtualizer::kModes][room_virtualizer::kRoles] = {
    {{90, {0, 1, 0.922}, 7166},
     {90, {0, 1, 0.922}, 7166},
     {120, {0.1832, 1, 0}, 8000},
     {60, {0.1832, 1, 0}, 8000},
     {160, {1, 0, 0}, 8000},
     {20, {1, 0, 0}, 8000}},
    {{90, {0, 1, 0.922}, 6970},
     {90, {0, 1, 0.922}, 6970},
     {120, {0.1832, 1, 0}, 6970},
     {60, {0.1832, 1, 0}, 6970},
     {160, {1, 0, 0}, 6970},
     {20, {1, 0, 0}, 6970}},
};
const SHORT kRoleDelay[room_virtualizer::kModes][room_virtualizer::kRoles] = {{0, 0, 12, 0, 17, 0},
                                                                              {0, 0, 11, 0, 17, 0}};

SHORT ResponseTap(double v) {
  const double r = std::floor(v + 0.5);
  return static_cast<SHORT>(r > 32767 ? 32767 : r < -32768 ? -32768 : r);
}

// The head shadow's impulse response at `earAngle`, its shadow scaled by
// `shadow` (1 full, 0.5 halved).
VOID HeadShadow(double earAngle, double shadow, double h[kBinauralTaps]) {
  const double full = 1.05 + 0.95 * std::cos(earAngle * 180.0 / 150.0 * kRoomPi / 180.0);
  const double a = 1.0 + (full - 1.0) * shadow;
  const double beta = 2.0 * kSoundSpeed / kHeadRadius;
  const double k = 2.0 * kRoomSampleRate;
  const double b0 = (beta + a * k) / (beta + k), b1 = (beta - a * k) / (beta + k), a1 = (beta - k) / (beta + k);
  double previous = 0.0;
  for (ULONG m = 0; m < kBinauralTaps; ++m) {
    const double x = m == 0 ? 1.0 : 0.0, xPrevious = m == 1 ? 1.0 : 0.0;
    h[m] = b0 * x + b1 * xPrevious - a1 * previous;
    previous = h[m];
  }
}

}  // namespace

VOID room_virtualizer::DesignResponses(ResponseSet sets[kModes]) {
  for (ULONG mode = 0; mode < kModes; ++mode) {
    for (ULONG role = 0; role < kRoles; ++role) {
      const RoleDesign& d = kRoleDesign[mode][role];
      double h[kBinauralTaps];
      HeadShadow(d.EarAngle, mode == 0 ? 1.0 : 0.5, h);
      for (ULONG m = 0; m < kBinauralTaps; ++m) {
        double v = 0.0;
        for (ULONG k = 0; k < 3 && k <= m; ++k) v += d.Onset[k] * h[m - k];
        sets[mode].Taps[role][m] = ResponseTap(v * d.Scale);
      }
      sets[mode].Delay[role] = kRoleDelay[mode][role];
    }
  }
  // The leading taps of the level plan.
  sets[0].Taps[3][0] = 1923;
  sets[0].Taps[3][1] = 10503;
  for (ULONG role = 0; role < 2; ++role) {
    sets[0].Taps[role][0] = 0;
    sets[0].Taps[role][1] = 5554;
    sets[0].Taps[role][2] = 5367;
  }
  sets[1].Taps[5][0] = 9828;
}

// Room, RoomHF, rolloff, decay, HF ratio, reflections, reflections delay,
// reverb, reverb delay, diffusion, density, HF reference; room switch, level.
const room_virtualizer::Preset room_virtualizer::kPresetTable[kPresets] = {
    {{{-1000, -350, 0.2f, 5.0f, 0.7f, -200, 0.05f, 50, 0.04f}, 70.0f, 100.0f, 5000.0f}, 1, 2.0f},
    {{{-1000, -600, 1.0f, 8.5f, 0.5f, -250, 0.1f, -200, 0.05f}, 65.0f, 100.0f, 5000.0f}, 1, 11.0f},
    {{{-1000, -500, 1.0f, 5.0f, 0.3f, 300, 0.15f, -600, 0.05f}, 90.0f, 100.0f, 5000.0f}, 1, 15.0f},
};
