// The reverb environments of the control panel's presets. The medium room
// is written out; the small and the large room follow from it by scaling
// decay and delays with the room and moving the early and late levels, and
// every record stays inside the I3DL2 listener ranges.
#include "soundsettings.h"

namespace {

using Row = I3DL2_LISTENERPROPERTIES;

constexpr Row kOff = {{-10000, -10000, 0.0f, 0.1f, 0.5f, -10000, 0.02f, -10000, 0.001f}, 100.0f, 100.0f, 5000.0f};

// Rows 1 to 27 of the medium room.
constexpr Row kMedium[kReverbPresetCount - 1] = {
    {{-1000, -100, 0.0f, 1.49f, 0.83f, -1479, 0.02f, 200, 0.03f}, 100.0f, 100.0f, 5000.0f},       // generic
    {{-1000, -6000, 0.0f, 0.17f, 0.1f, -1204, 0.001f, 207, 0.002f}, 100.0f, 100.0f, 5000.0f},     // padded cell
    {{-1000, -454, 0.0f, 0.4f, 0.83f, -1646, 0.002f, 53, 0.003f}, 100.0f, 100.0f, 5000.0f},       // room
    {{-1000, -200, 0.0f, 1.49f, 0.6f, 400, 0.007f, 700, 0.011f}, 100.0f, 60.0f, 5000.0f},         // bathroom
    {{-1000, -6000, 0.0f, 0.5f, 0.1f, -1376, 0.003f, -1104, 0.004f}, 100.0f, 100.0f, 5000.0f},    // living room
    {{-1000, -300, 0.0f, 2.31f, 0.64f, -711, 0.012f, 83, 0.017f}, 100.0f, 100.0f, 5000.0f},       // stone room
    {{-1000, -476, 0.0f, 4.32f, 0.59f, -789, 0.02f, -289, 0.03f}, 100.0f, 100.0f, 5000.0f},       // auditorium
    {{-1000, -500, 0.0f, 3.92f, 0.7f, -1230, 0.02f, -2, 0.029f}, 100.0f, 100.0f, 5000.0f},        // concert hall
    {{-1000, 0, 0.0f, 2.91f, 1.3f, -602, 0.015f, -302, 0.022f}, 100.0f, 100.0f, 5000.0f},         // cave
    {{-1000, -698, 0.0f, 7.24f, 0.33f, -1166, 0.02f, 16, 0.03f}, 100.0f, 100.0f, 5000.0f},        // arena
    {{-1000, -1200, 0.0f, 12.15f, 0.23f, -100, 0.13f, 250, 0.05f}, 10.0f, 100.0f, 5000.0f},       // hangar
    {{-1000, -4000, 0.0f, 0.3f, 0.1f, -1831, 0.002f, -1630, 0.03f}, 100.0f, 100.0f, 5000.0f},     // carpeted hallway
    {{-1000, -300, 0.0f, 1.49f, 0.59f, -1219, 0.007f, 441, 0.011f}, 100.0f, 100.0f, 5000.0f},     // hallway
    {{-1000, -237, 0.0f, 2.7f, 0.79f, -1214, 0.013f, 395, 0.02f}, 100.0f, 100.0f, 5000.0f},       // stone corridor
    {{-1000, -270, 0.0f, 1.49f, 0.86f, -1204, 0.007f, -4, 0.011f}, 30.0f, 100.0f, 5000.0f},       // alley
    {{-1000, -3300, 0.0f, 1.49f, 0.54f, -2560, 0.162f, -613, 0.088f}, 79.0f, 100.0f, 5000.0f},    // forest
    {{-1000, -800, 0.0f, 1.49f, 0.67f, -2273, 0.007f, -2217, 0.011f}, 50.0f, 100.0f, 5000.0f},    // city
    {{-1000, -2500, 0.0f, 1.49f, 0.21f, -2780, 0.3f, -2014, 0.1f}, 27.0f, 100.0f, 5000.0f},       // mountains
    {{-1000, -1000, 0.0f, 1.49f, 0.83f, -10000, 0.061f, 500, 0.025f}, 100.0f, 100.0f, 5000.0f},   // quarry
    {{-1000, -2000, 0.0f, 1.49f, 0.5f, -2466, 0.179f, -2514, 0.1f}, 21.0f, 100.0f, 5000.0f},      // plain
    {{-1000, 0, 0.0f, 1.65f, 1.5f, -1363, 0.008f, -1153, 0.012f}, 100.0f, 100.0f, 5000.0f},       // parking lot
    {{-1000, -1000, 0.0f, 2.81f, 0.14f, 429, 0.014f, 648, 0.021f}, 80.0f, 60.0f, 5000.0f},        // sewer pipe
    {{-1000, -4000, 0.0f, 1.49f, 0.1f, -449, 0.007f, 1700, 0.011f}, 100.0f, 100.0f, 5000.0f},     // underwater
    {{-1000, -600, 0.0f, 1.1f, 0.83f, -400, 0.005f, 500, 0.01f}, 100.0f, 100.0f, 5000.0f},        // small room
    {{-1000, -600, 0.0f, 1.3f, 0.83f, -1000, 0.01f, -200, 0.02f}, 100.0f, 100.0f, 5000.0f},       // medium room
    {{-1000, -600, 0.0f, 1.5f, 0.83f, -1600, 0.02f, -1000, 0.04f}, 100.0f, 100.0f, 5000.0f},      // large room
    {{-1000, -600, 0.0f, 1.8f, 0.7f, -1300, 0.015f, -800, 0.03f}, 100.0f, 100.0f, 5000.0f},       // medium hall
};

// How a room size changes the medium room's environment.
struct RoomScale {
  float Decay, ReflectionsDelay, ReverbDelay;
  LONG LevelShift;  // millibels, early and late
};
constexpr RoomScale kSmall = {0.755f / 1.49f, 0.5f, 0.5f, 590};
constexpr RoomScale kLarge = {3.246f / 1.49f, 2.2f, 0.065f / 0.03f, -676};

constexpr float Limit(float v, float low, float high) { return v < low ? low : (v > high ? high : v); }
constexpr LONG Limit(LONG v, LONG low, LONG high) { return v < low ? low : (v > high ? high : v); }

constexpr Row Scaled(const Row& r, const RoomScale& s) {
  Row out = r;
  out.flDecayTime = Limit(r.flDecayTime * s.Decay, 0.1f, 20.0f);
  out.flReflectionsDelay = Limit(r.flReflectionsDelay * s.ReflectionsDelay, 0.0f, 0.3f);
  out.flReverbDelay = Limit(r.flReverbDelay * s.ReverbDelay, 0.0f, 0.1f);
  // A level at the floor is silence, and stays so.
  if (r.lReflections > -10000) out.lReflections = Limit(r.lReflections + s.LevelShift, LONG(-10000), LONG(1000));
  if (r.lReverb > -10000) out.lReverb = Limit(r.lReverb + s.LevelShift, LONG(-10000), LONG(2000));
  return out;
}

constexpr ReverbPresetBanks Build() {
  ReverbPresetBanks t = {};
  for (LONG bank = 0; bank < kReverbBanks; ++bank) t.Rows[bank][0] = kOff;
  for (LONG row = 1; row < kReverbPresetCount; ++row) {
    t.Rows[1][row] = kMedium[row - 1];
    t.Rows[0][row] = Scaled(kMedium[row - 1], kSmall);
    t.Rows[2][row] = Scaled(kMedium[row - 1], kLarge);
  }
  // The generic environment of the small and large room and the large
  // hangar, as tuned by ear rather than scaled.
  t.Rows[0][1] = {{-1000, -100, 0.0f, 0.755f, 0.83f, -889, 0.01f, 790, 0.015f}, 100.0f, 100.0f, 5000.0f};
  t.Rows[2][1] = {{-1000, -100, 0.0f, 3.246f, 0.83f, -2155, 0.044f, -476, 0.065f}, 100.0f, 100.0f, 5000.0f};
  t.Rows[2][11] = {{-1000, -1200, 0.0f, 20.0f, 0.23f, -696, 0.258f, -346, 0.099f}, 10.0f, 100.0f, 5000.0f};
  return t;
}

}  // namespace

constexpr ReverbPresetBanks kReverbPresetBanks = Build();
const ReverbPresetBanks g_ReverbPresetTable = kReverbPresetBanks;
