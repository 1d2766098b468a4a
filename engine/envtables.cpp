#include "envtables.h"

namespace {

// The columns the environments differ in; the rest of a row is the same in
// every environment.
struct EnvTableRow {
  LONG room, roomHF;
  float decay, hfRatio;
  LONG reflections;
  float reflectionsDelay;
  LONG reverb;
  float reverbDelay, size, diffusion, speed, depth;
  ULONG flags;
};

constexpr EnvParameters EnvTableBlock(const EnvTableRow& r) {
  return EnvParameters{r.room,        r.roomHF,    0.0f,  r.decay,       r.hfRatio,   2.0f,
                       r.reflections, r.reflectionsDelay, r.reverb,      r.reverbDelay, r.size,
                       r.diffusion,   -5.0f,       5000.0f, r.speed,     r.depth,     r.flags};
}

constexpr EnvTableRow kEax2Rows[kEnvironmentCount] = {
    {-1000, -100, 1.49f, 0.83f, -2602, 0.007f, 200, 0.011f, 7.5f, 1.0f, 0.0f, 0.0f, 63},       // generic
    {-1000, -6000, 0.17f, 0.10f, -1204, 0.001f, 207, 0.002f, 1.4f, 1.0f, 0.0f, 0.0f, 63},      // padded cell
    {-1000, -454, 0.40f, 0.83f, -1646, 0.002f, 53, 0.003f, 1.9f, 1.0f, 0.0f, 0.0f, 63},        // room
    {-1000, -1200, 1.49f, 0.54f, -370, 0.007f, 1030, 0.011f, 1.4f, 1.0f, 0.0f, 0.0f, 63},      // bathroom
    {-1000, -6000, 0.50f, 0.10f, -1376, 0.003f, -1104, 0.004f, 2.5f, 1.0f, 0.1f, 0.03f, 63},   // living room
    {-1000, -300, 2.31f, 0.64f, -711, 0.012f, 83, 0.017f, 11.6f, 1.0f, 0.0f, 0.0f, 63},        // stone room
    {-1000, -476, 4.32f, 0.59f, -789, 0.020f, -289, 0.030f, 21.6f, 1.0f, 0.0f, 0.0f, 63},      // auditorium
    {-1000, -500, 3.92f, 0.70f, -1230, 0.020f, -2, 0.029f, 19.6f, 1.0f, 0.0f, 0.0f, 63},       // concert hall
    {-1000, 0, 2.91f, 1.30f, -602, 0.015f, -302, 0.022f, 14.6f, 1.0f, 0.0f, 0.0f, 31},         // cave
    {-1000, -698, 7.24f, 0.33f, -1166, 0.020f, 16, 0.030f, 36.2f, 1.0f, 0.1f, 0.61f, 63},      // arena
    {-1000, -1000, 10.05f, 0.23f, -602, 0.020f, 198, 0.030f, 50.3f, 1.0f, 0.0f, 0.0f, 63},     // hangar
    {-1000, -4000, 0.30f, 0.10f, -1831, 0.002f, -1630, 0.030f, 1.9f, 1.0f, 0.0f, 0.0f, 63},    // carpeted hallway
    {-1000, -300, 1.49f, 0.59f, -1219, 0.007f, 441, 0.011f, 1.8f, 0.9f, 0.0f, 0.0f, 63},       // hallway
    {-1000, -237, 2.70f, 0.79f, -1214, 0.013f, 395, 0.020f, 13.5f, 1.0f, 0.0f, 0.0f, 63},      // stone corridor
    {-1000, -270, 1.49f, 0.86f, -1214, 0.007f, -4, 0.011f, 7.5f, 0.76f, 0.0f, 0.0f, 63},       // alley
    {-1000, -3300, 1.49f, 0.54f, -2560, 0.162f, -229, 0.088f, 38.0f, 0.79f, 5.1f, 0.32f, 63},  // forest
    {-1000, -800, 1.49f, 0.67f, -2273, 0.007f, -1691, 0.011f, 7.5f, 0.5f, 0.9f, 0.9f, 63},     // city
    {-1000, -2500, 1.49f, 0.21f, -2780, 0.300f, -1434, 0.100f, 100.0f, 0.27f, 0.2f, 0.52f, 31},  // mountains
    {-1000, -1000, 1.49f, 0.83f, -10000, 0.061f, 500, 0.025f, 17.5f, 1.0f, 4.8f, 0.56f, 63},   // quarry
    {-1000, -2000, 1.49f, 0.50f, -2466, 0.179f, -1926, 0.100f, 42.5f, 0.21f, 0.0f, 0.0f, 63},  // plain
    {-1000, 0, 1.65f, 1.50f, -1363, 0.008f, -1153, 0.012f, 8.3f, 1.0f, 1.2f, 0.61f, 31},       // car park
    {-1000, -1000, 2.81f, 0.14f, 429, 0.014f, 1023, 0.021f, 1.7f, 0.8f, 0.0f, 0.0f, 63},       // sewer pipe
    {-1000, -4000, 1.49f, 0.10f, -449, 0.007f, 1700, 0.011f, 1.8f, 1.0f, 0.9f, 0.34f, 63},     // underwater
    {-1000, 0, 8.39f, 1.39f, -115, 0.002f, 1485, 0.030f, 1.9f, 0.5f, 4.0f, 1.0f, 31},          // drugged
    {-1000, -400, 17.23f, 0.56f, -1713, 0.020f, -113, 0.030f, 1.8f, 0.6f, 1.2f, 0.35f, 31},    // dizzy
    {-1000, -151, 7.56f, 0.91f, -626, 0.020f, 1374, 0.030f, 1.0f, 0.5f, 0.3f, 1.0f, 31},       // psychotic
};

// EAX 1.0 differs in its levels, delays, sizes and diffusions.
struct Eax1Difference {
  LONG room, roomHF, reflections;
  float reflectionsDelay;
  LONG reverb;
  float reverbDelay, size, diffusion;
};

constexpr Eax1Difference kEax1Differences[kEnvironmentCount] = {
    {-602, -290, -2000, 0.007f, -520, 0.011f, 7.5f, 1.0f},     {-1204, -6000, 0, 0.001f, -1410, 0.001f, 1.4f, 1.0f},
    {-760, -450, -890, 0.002f, -810, 0.003f, 1.9f, 1.0f},      {-370, -280, 0, 0.007f, -1120, 0.011f, 1.4f, 1.0f},
    {-1364, -6000, -10, 0.002f, -260, 0.003f, 2.5f, 1.0f},     {-602, -530, -810, 0.011f, -20, 0.017f, 11.6f, 1.0f},
    {-789, -480, 0, 0.020f, -10, 0.030f, 21.6f, 1.0f},         {-602, -370, -630, 0.019f, -20, 0.029f, 19.6f, 1.0f},
    {-602, 0, 0, 0.014f, -120, 0.021f, 14.6f, 1.0f},           {-885, -700, -280, 0.020f, -80, 0.030f, 36.2f, 1.0f},
    {-602, -800, 0, 0.020f, -70, 0.030f, 50.2f, 1.0f},         {-1631, -6000, -200, 0.001f, -560, 0.002f, 1.9f, 1.0f},
    {-885, -400, -540, 0.007f, -500, 0.011f, 1.8f, 1.0f},      {-705, -240, -710, 0.013f, -650, 0.020f, 13.5f, 1.0f},
    {-1204, -270, 0, 0.007f, -310, 0.011f, 7.5f, 0.0f},        {-1909, -1300, 0, 0.007f, -220, 0.011f, 7.5f, 0.5f},
    {-1909, -800, -360, 0.007f, -220, 0.011f, 7.5f, 0.5f},     {-1424, -10000, 0, 0.280f, -10000, 0.040f, 46.5f, 0.0f},
    {0, -390, -170, 0.007f, -290, 0.011f, 7.5f, 0.64f},        {-2026, -850, -310, 0.280f, -10000, 0.040f, 46.5f, 0.0f},
    {-1364, 0, 0, 0.008f, -210, 0.012f, 8.3f, 1.0f},           {-372, -1130, 0, 0.014f, -590, 0.021f, 1.7f, 1.0f},
    {0, -3360, -450, 0.007f, -790, 0.011f, 1.8f, 1.0f},        {-116, -130, -10000, 0.020f, -640, 0.030f, 1.9f, 0.0f},
    {-1714, -180, -10000, 0.020f, -740, 0.030f, 2.0f, 0.0f},   {-627, -150, -10000, 0.020f, -840, 0.030f, 1.0f, 0.5f},
};

// The one decay HF ratio EAX 1.0 has of its own.
constexpr ULONG kPlainEnvironment = 19;
constexpr float kEax1PlainHFRatio = 0.83f;

template <bool kEax1>
constexpr EnvParameters EnvTableEnvironment(ULONG i) {
  EnvTableRow r = kEax2Rows[i];
  if constexpr (kEax1) {
    const Eax1Difference& d = kEax1Differences[i];
    r.room = d.room;
    r.roomHF = d.roomHF;
    r.reflections = d.reflections;
    r.reflectionsDelay = d.reflectionsDelay;
    r.reverb = d.reverb;
    r.reverbDelay = d.reverbDelay;
    r.size = d.size;
    r.diffusion = d.diffusion;
    r.flags = 0;
    if (i == kPlainEnvironment) r.hfRatio = kEax1PlainHFRatio;
  }
  return EnvTableBlock(r);
}

template <bool kEax1>
constexpr auto MakeEnvTable() {
  struct Table {
    EnvParameters rows[kEnvironmentCount];
  } t{};
  for (ULONG i = 0; i < kEnvironmentCount; ++i) t.rows[i] = EnvTableEnvironment<kEax1>(i);
  return t;
}

constexpr auto kEax1Table = MakeEnvTable<true>();
constexpr auto kEax2Table = MakeEnvTable<false>();

}  // namespace

#define KT_ENV_ROWS(t)                                                                                           \
  {t.rows[0],  t.rows[1],  t.rows[2],  t.rows[3],  t.rows[4],  t.rows[5],  t.rows[6],  t.rows[7],  t.rows[8],  \
   t.rows[9],  t.rows[10], t.rows[11], t.rows[12], t.rows[13], t.rows[14], t.rows[15], t.rows[16], t.rows[17], \
   t.rows[18], t.rows[19], t.rows[20], t.rows[21], t.rows[22], t.rows[23], t.rows[24], t.rows[25]}

const EnvParameters g_Eax1Environments[kEnvironmentCount] = KT_ENV_ROWS(kEax1Table);
const EnvParameters g_Eax2Environments[kEnvironmentCount] = KT_ENV_ROWS(kEax2Table);

#undef KT_ENV_ROWS

const float g_Eax1EnvironmentVolumes[kEnvironmentCount] = {0.5f,  0.25f, 0.41f, 0.65f, 0.2f,  0.5f, 0.4f,
                                                           0.5f,  0.5f,  0.36f, 0.5f,  0.15f, 0.36f, 0.44f,
                                                           0.25f, 0.11f, 0.11f, 0.19f, 1.0f,  0.09f, 0.2f,
                                                           0.65f, 1.0f,  0.87f, 0.13f, 0.48f};

