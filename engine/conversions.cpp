#include "conversions.h"

#include <cmath>

namespace {

// kGainQ18[n + 100] = round(262144 * 10^(n / 20)) for n = -99..+23; the
// entry for -100 dB is 0 so that the bottom step fades to silence.
constexpr LONG kGainQ18[124] = {
    0, 3, 3, 4, 4, 5, 5, 6,
    7, 7, 8, 9, 10, 12, 13, 15,
    17, 19, 21, 23, 26, 29, 33, 37,
    42, 47, 52, 59, 66, 74, 83, 93,
    104, 117, 131, 147, 165, 186, 208, 234,
    262, 294, 330, 370, 415, 466, 523, 587,
    658, 739, 829, 930, 1044, 1171, 1314, 1474,
    1654, 1856, 2082, 2336, 2621, 2941, 3300, 3703,
    4155, 4662, 5230, 5869, 6585, 7388, 8290, 9301,
    10436, 11710, 13138, 14741, 16540, 18558, 20823, 23364,
    26214, 29413, 33002, 37029, 41547, 46617, 52305, 58687,
    65848, 73882, 82897, 93012, 104361, 117095, 131383, 147414,
    165402, 185584, 208228, 233636, 262144, 294130, 330020, 370288,
    415470, 466165, 523046, 586867, 658476, 738822, 828972, 930122,
    1043614, 1170954, 1313832, 1474144, 1654017, 1855837, 2082284, 2336361,
    2621440, 2941304, 3300197, 3702882,
};
constexpr LONG kTableBottomDb = -100;

constexpr LONG kDbMinus100 = -100 * 65536;
constexpr LONG kDbPlus23 = 23 * 65536;

constexpr float kLog2Of10 = 3.32192809488736234787f;

}  // namespace

LONG DbToGainQ10(LONG level) {
  if (level <= kDbMinus100) return 0;
  if (level >= kDbPlus23) return kGainQ18[23 - kTableBottomDb] >> 8;
  // Whole dB below the level (one lower on exact negative integers, which
  // then land on the upper entry with weight 256) and the fraction in 1/256.
  LONG n = level / 65536;
  if (level < 0) n -= 1;
  ULONG f = static_cast<ULONG>(level - 65536 * n) / 256;
  const LONG* t = &kGainQ18[n - kTableBottomDb];
  ULONG mixed = ((256 - f) * static_cast<ULONG>(t[0]) + f * static_cast<ULONG>(t[1])) >> 16;
  return mixed > 0x7FFF ? 0x7FFF : static_cast<LONG>(mixed);
}

SHORT FloatToInt16(float x) {
  if (x >= 32767.0f) return 32767;
  if (x <= -32768.0f) return -32768;
  if (std::isnan(x)) return 0;
  // In double the half is added exactly, as the x87 did in its wide registers.
  double y = x >= 0.0f ? static_cast<double>(x) + 0.5 : static_cast<double>(x) - 0.5;
  return static_cast<SHORT>(static_cast<LONG>(y));
}

LONG FloatToInt24(float x) {
  float y = 256.0f * x;
  if (y >= 8388607.0f) return 0x7FFFFF;
  if (y <= -8388608.0f) return -8388608;
  if (std::isnan(y)) return 0;
  return static_cast<LONG>(y);
}

float Int16ToFloat(float x) {
  if (x >= 32768.0f) return 1.0f;
  if (x <= -32768.0f) return -1.0f;
  return x * (1.0f / 32768.0f);
}

SHORT FloatToQ15(float x) {
  if (std::isnan(x)) return 0;
  double y = x;
  if (y < 0.0) y -= 1.0;
  if (y < -32764.0) y = -32764.0;
  if (y > 32763.0) y = 32763.0;
  LONG r = static_cast<LONG>(std::lrint(y));
  if (r < 0) r += 1;
  return static_cast<SHORT>(r);
}

LONG GainToMillibels(float gain) {
  if (!(gain > 0.00001f)) return -10000;
  float y = 2000.0f * std::log10(gain);
  return FloatToIntTowardZero(y);
}

float MillibelsToGain(LONG millibels) {
  if (millibels < -9999) return 0.0f;
  float c = static_cast<float>(millibels) * 0.0005f;
  return Pow10(c);
}

float Pow10(float x) {
  float c = x * kLog2Of10;
  return static_cast<float>(std::exp2(static_cast<double>(c)));
}

double NormalizeVector(double x, double y, double z, float out[3]) {
  if (x == 0.0 && y == 0.0 && z == 0.0) {
    out[0] = out[1] = out[2] = 0.0f;
    return 0.0;
  }
  double length = std::sqrt(x * x + y * y + z * z);
  double scale = 1.0 / length;
  out[0] = static_cast<float>(x * scale);
  out[1] = static_cast<float>(y * scale);
  out[2] = static_cast<float>(z * scale);
  return length;
}

LONG FloatToIntTowardZero(float x) {
  if (std::isnan(x)) return 0;
  if (x >= 2147483648.0f) return 0x7FFFFFFF;
  if (x <= -2147483648.0f) return static_cast<LONG>(0x80000000u);
  return static_cast<LONG>(x);
}
