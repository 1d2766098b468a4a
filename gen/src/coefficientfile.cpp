#include "gen/coefficientfile.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "coefficientformat.h"

namespace kt540gen {

namespace cf = coefficient_file;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kHeadTaps = 1024;
constexpr int kTailTaps = 12 * 512;

// --- The spherical-head model -----------------------------------------------------------
// A rigid sphere of radius 8.75 cm: the ear's head shadow as a one-pole,
// one-zero filter whose zero moves with the angle between the source and the
// ear's axis, and the interaural delay of Woodworth's formula (the path
// round the sphere), after Brown and Duda's structural model.
constexpr double kHeadRadius = 0.0875;
constexpr double kSoundSpeed = 343.0;
constexpr double kAlphaMin = 0.1;
constexpr double kThetaMin = 150.0 * kPi / 180.0;
constexpr double kBaseDelaySeconds = 0.001;  // so that the near ear's lead stays causal
constexpr double kHeadGain = 0.5;            // headroom for five channels into two ears

// The delay of one ear for a source at angle theta (radians, 0..pi) from its
// axis, relative to the head's centre.
double EarDelaySeconds(double theta) {
  const double a = kHeadRadius / kSoundSpeed;
  return theta < kPi / 2 ? -a * std::cos(theta) : a * (theta - kPi / 2);
}

// Adds an impulse of `gain` at fractional position `at` (Blackman-windowed sinc).
void AddFractionalImpulse(std::vector<double>& h, double at, double gain) {
  constexpr int kHalf = 16;
  const int centre = static_cast<int>(std::floor(at));
  for (int n = centre - kHalf + 1; n <= centre + kHalf; ++n) {
    if (n < 0 || n >= static_cast<int>(h.size())) continue;
    const double x = n - at;
    const double sinc = std::abs(x) < 1e-12 ? 1.0 : std::sin(kPi * x) / (kPi * x);
    const double u = (x + kHalf) / (2.0 * kHalf);
    const double window = 0.42 - 0.5 * std::cos(2 * kPi * u) + 0.08 * std::cos(4 * kPi * u);
    h[n] += gain * sinc * window;
  }
}

// The head shadow for angle theta from the ear's axis, bilinear at `rate`.
void HeadShadow(std::vector<double>& h, double theta, double rate) {
  const double alpha = (1 + kAlphaMin / 2) + (1 - kAlphaMin / 2) * std::cos(theta / kThetaMin * kPi);
  const double omega0 = kSoundSpeed / kHeadRadius;
  const double k = rate / omega0;  // 2 fs / (2 omega0)
  const double b0 = (1 + alpha * k), b1 = (1 - alpha * k), a0 = (1 + k), a1 = (1 - k);
  double x1 = 0, y1 = 0;
  for (double& v : h) {
    const double y = (b0 * v + b1 * x1 - a1 * y1) / a0;
    x1 = v;
    y1 = y;
    v = y;
  }
}

// Angle between a source at azimuth `azimuth` (degrees, positive to the
// left) and the axis of the left (ear 0) or right (ear 1) ear.
double AngleFromEar(double azimuth, int ear) {
  const double axis = ear == 0 ? 90.0 : -90.0;
  double d = std::fmod(std::abs(azimuth - axis), 360.0);
  if (d > 180.0) d = 360.0 - d;
  return d * kPi / 180.0;
}

enum class Wall { Side, Floor, Far };
struct Reflection {
  Wall wall;
  double delaySeconds;
  double gain;
};

// A room's first reflections inside the head part: the wall on the source's
// side (arriving 30 degrees further out), the floor (from the source's own
// direction) and the wall behind (from the mirrored direction).
constexpr Reflection kEarlyReflections[] = {{Wall::Side, 0.0031, 0.35}, {Wall::Floor, 0.0047, 0.28},
                                            {Wall::Far, 0.0089, 0.18}};

double ReflectionAzimuth(Wall wall, double azimuth) {
  switch (wall) {
    case Wall::Side: return azimuth + (azimuth >= 0 ? 30.0 : -30.0);
    case Wall::Floor: return azimuth;
    case Wall::Far: return 180.0 - azimuth;
  }
  return azimuth;
}

// One ear's 1024-tap response to a source at `azimuth`.
std::vector<double> HeadResponse(double azimuth, int ear, double rate, bool reflections) {
  std::vector<double> h(kHeadTaps, 0.0);
  auto addPath = [&](double az, double extraDelay, double gain) {
    std::vector<double> path(kHeadTaps, 0.0);
    const double theta = AngleFromEar(az, ear);
    AddFractionalImpulse(path, (kBaseDelaySeconds + extraDelay + EarDelaySeconds(theta)) * rate, gain);
    HeadShadow(path, theta, rate);
    for (int n = 0; n < kHeadTaps; ++n) h[n] += path[n];
  };
  addPath(azimuth, 0.0, kHeadGain);
  if (reflections) {
    for (const Reflection& r : kEarlyReflections) {
      addPath(ReflectionAzimuth(r.wall, azimuth), r.delaySeconds, kHeadGain * r.gain);
    }
  }
  // A half-cosine fade over the last 64 taps, so the cut at 1024 is smooth.
  for (int n = kHeadTaps - 64; n < kHeadTaps; ++n) h[n] *= 0.5 * (1 + std::cos(kPi * (n - (kHeadTaps - 64)) / 64.0));
  return h;
}

// --- The diffuse tail -------------------------------------------------------------------
// Seeded noise (xorshift, an approximately Gaussian sum of four uniforms)
// under an exponential envelope that falls 60 dB in `t60` seconds from tap
// 1024 on; each ear has its own seed so the two are decorrelated.
struct XorShift {
  uint64_t s;
  double Uniform() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return static_cast<double>(s >> 11) / 9007199254740992.0 * 2.0 - 1.0;
  }
};

std::vector<double> TailResponse(double t60, double rate, uint64_t seed, double level) {
  XorShift rng{seed};
  std::vector<double> tail(kTailTaps);
  for (int n = 0; n < kTailTaps; ++n) {
    const double noise = (rng.Uniform() + rng.Uniform() + rng.Uniform() + rng.Uniform()) * 0.5;
    const double t = (n + kHeadTaps) / rate;
    tail[n] = level * noise * std::exp(-6.907755278982137 * t / t60);
  }
  return tail;
}

int16_t Q14(double v) { return static_cast<int16_t>(std::lround(v * 16384.0)); }

// The five virtual speakers: left, centre, right, back left, back right.
constexpr double kSpeakerAzimuth[cf::kChannels] = {30.0, 0.0, -30.0, 110.0, -110.0};

struct Design {
  int8_t kind;
  uint8_t rateCode;
  double rate;
  const char* label;
  double t60;          // 0: no tail
  bool reflections;
  bool speakers;       // front channels pass to their own speaker; only the backs are virtual
};

constexpr Design kDesigns[] = {
    {1, 0, 48000, "headphones, room, 48 kHz", 0.35, true, false},
    {1, 1, 44100, "headphones, room, 44.1 kHz", 0.35, true, false},
    {2, 0, 48000, "headphones, hall, 48 kHz", 0.9, true, false},
    {2, 1, 44100, "headphones, hall, 44.1 kHz", 0.9, true, false},
    {3, 0, 48000, "headphones, dry, 48 kHz", 0.0, false, false},
    {3, 1, 44100, "headphones, dry, 44.1 kHz", 0.0, false, false},
    {5, 0, 48000, "two speakers, virtual backs, 48 kHz", 0.25, false, true},
    {5, 1, 44100, "two speakers, virtual backs, 44.1 kHz", 0.25, false, true},
    {1, 17, 96000, "headphones, room, 96 kHz", 0.35, true, false},
    {1, 2, 32000, "headphones, room, 32 kHz", 0.35, true, false},
    {3, 16, 192000, "headphones, dry, 192 kHz", 0.0, false, false},
};

CoefficientRecord MakeConvolutionRecord(const Design& d, uint64_t seedBase) {
  CoefficientRecord r;
  r.kind = d.kind;
  r.rateCode = d.rateCode;
  r.label = d.label;
  r.flags = 2 | 4 | 8 | 16;
  if (d.t60 > 0) {
    r.flags |= cf::kFlagTail;
    r.tailGain = {Q14(0.5), Q14(0.35), Q14(0.5), Q14(0.5), Q14(0.5)};
    // High frequencies die sooner: partition j reaches w_j / 256 of Nyquist.
    for (int j = 0; j < 12; ++j) r.partitionWidth[j] = static_cast<int16_t>(256 - 18 * j);
    for (int ear = 0; ear < 2; ++ear) {
      const std::vector<double> tail = TailResponse(d.t60, d.rate, seedBase * 2 + ear + 1, 0.08);
      for (int j = 0; j < 12; ++j) r.blocks.emplace_back(tail.begin() + 512 * j, tail.begin() + 512 * (j + 1));
    }
  }
  for (unsigned c = 0; c < cf::kChannels; ++c) {
    for (int ear = 0; ear < 2; ++ear) {
      std::vector<double> h;
      const bool front = c < 3;
      if (d.speakers && front) {
        // A front channel plays from the speaker on its own side; the centre
        // from both at -3 dB.
        h.assign(kHeadTaps, 0.0);
        const double gain = c == 1 ? 0.70710678 : ((c == 0) == (ear == 0) ? 1.0 : 0.0);
        h[0] = gain * kHeadGain;
      } else {
        h = HeadResponse(kSpeakerAzimuth[c], ear, d.rate, d.reflections);
      }
      r.blocks.emplace_back(h.begin(), h.begin() + 512);
      r.blocks.emplace_back(h.begin() + 512, h.end());
    }
  }
  QuantiseRecord(&r);
  return r;
}

CoefficientRecord MakeMixRecord(int8_t kind, const char* label, const double matrix[10]) {
  CoefficientRecord r;
  r.kind = kind;
  r.rateCode = 0xFF;
  r.label = label;
  for (int i = 0; i < 10; ++i) r.mixMatrix[i] = Q14(matrix[i]);
  return r;
}

// The smallest two's-complement width that holds q.
int WidthOf(int64_t q) {
  if (q == 0) return 0;
  int bits = 0;
  int64_t m = q < 0 ? ~q : q;
  while (m != 0) {
    ++bits;
    m >>= 1;
  }
  return bits + 1;
}

struct BitWriter {
  std::vector<uint8_t>& out;
  uint64_t acc = 0;
  int bits = 0;
  void Put(uint64_t value, int n) {
    if (n == 0) return;
    acc |= (value & ((uint64_t(1) << n) - 1)) << bits;
    bits += n;
    while (bits >= 8) {
      out.push_back(static_cast<uint8_t>(acc));
      acc >>= 8;
      bits -= 8;
    }
  }
  void Flush() {
    if (bits > 0) out.push_back(static_cast<uint8_t>(acc));
    acc = 0;
    bits = 0;
  }
};

// One group's exponent and stored values for a record's W and B.
struct Group {
  int exponent;
  int width;
  int64_t stored[cf::kGroupValues];
};

Group QuantiseGroup(const double* v, int widthLimit, int scaleBits) {
  Group g{};
  int64_t q[cf::kGroupValues];
  int e = 0;
  for (unsigned i = 0; i < cf::kGroupValues; ++i) {
    q[i] = std::llround(std::ldexp(v[i], scaleBits - 1));
    e = std::max(e, WidthOf(q[i]));
  }
  if (e > cf::kMaxBits) throw std::runtime_error("a coefficient is too large for its record's scale");
  g.exponent = e;
  g.width = std::min(e, widthLimit);
  const int shift = e - g.width;
  const int64_t hi = g.width == 0 ? 0 : (int64_t(1) << (g.width - 1)) - 1;
  const int64_t lo = g.width == 0 ? 0 : -(int64_t(1) << (g.width - 1));
  for (unsigned i = 0; i < cf::kGroupValues; ++i) {
    const int64_t s = shift == 0 ? q[i] : std::llround(std::ldexp(static_cast<double>(q[i]), -shift));
    g.stored[i] = std::clamp(s, lo, hi);
  }
  return g;
}

}  // namespace

void QuantiseRecord(CoefficientRecord* record) {
  for (auto& block : record->blocks) {
    for (size_t at = 0; at + cf::kGroupValues <= block.size(); at += cf::kGroupValues) {
      const Group g = QuantiseGroup(&block[at], record->widthLimit, record->scaleBits);
      for (unsigned i = 0; i < cf::kGroupValues; ++i) {
        block[at + i] = std::ldexp(static_cast<double>(g.stored[i]), g.exponent - g.width - (record->scaleBits - 1));
      }
    }
  }
}

std::vector<uint8_t> EncodeRecord(const CoefficientRecord& r) {
  if (r.label.size() > static_cast<size_t>(cf::kMaxLabelBytes)) throw std::runtime_error("label too long");
  // The fixed header, then the label and the value stream behind it.
  std::vector<uint8_t> out(cf::kLabelAt, 0);
  auto put16 = [&](uint32_t at, int16_t v) {
    out[at] = static_cast<uint8_t>(v & 0xFF);
    out[at + 1] = static_cast<uint8_t>((static_cast<uint16_t>(v) >> 8) & 0xFF);
  };
  out[cf::kFormatAt] = cf::kFormat;
  out[cf::kKindAt] = static_cast<uint8_t>(r.kind);
  out[cf::kRateCodeAt] = r.rateCode;
  out[cf::kFlagsAt] = r.flags;
  out[cf::kWidthLimitAt] = static_cast<uint8_t>(r.widthLimit);
  out[cf::kScaleBitsAt] = static_cast<uint8_t>(r.scaleBits);
  for (uint32_t i = 0; i < 5; ++i) put16(cf::kTailGainsAt + 2 * i, r.tailGain[i]);
  for (uint32_t i = 0; i < 12; ++i) put16(cf::kPartitionWidthsAt + 2 * i, r.partitionWidth[i]);
  for (uint32_t i = 0; i < 10; ++i) put16(cf::kMixMatrixAt + 2 * i, r.mixMatrix[i]);
  out[cf::kLabelLengthAt] = static_cast<uint8_t>(static_cast<int>(r.label.size()) - 1);
  for (char c : r.label) out.push_back(static_cast<uint8_t>(c));
  BitWriter bits{out};
  for (const auto& block : r.blocks) {
    for (size_t at = 0; at + cf::kGroupValues <= block.size(); at += cf::kGroupValues) {
      const Group g = QuantiseGroup(&block[at], r.widthLimit, r.scaleBits);
      bits.Put(static_cast<uint64_t>(g.exponent), cf::kExponentBits);
      for (unsigned i = 0; i < cf::kGroupValues; ++i) bits.Put(static_cast<uint64_t>(g.stored[i]), g.width);
    }
  }
  bits.Flush();
  const uint32_t length = static_cast<uint32_t>(out.size());
  std::memcpy(&out[cf::kLengthAt], &length, sizeof(length));
  return out;
}

std::vector<CoefficientRecord> DesignCoefficientRecords() {
  std::vector<CoefficientRecord> records;
  uint64_t seed = 0x6b74353430ull;  // "kt540"
  for (const Design& d : kDesigns) records.push_back(MakeConvolutionRecord(d, seed++));
  // Plain matrices: each front to its own side, the centre to both at -3 dB,
  // the backs to their own side at -3 dB (kind 4), or folded with some of
  // the other side (kind 0).
  const double stereo[10] = {1.0, 0.0, 0.70710678, 0.70710678, 0.0, 1.0, 0.70710678, 0.0, 0.0, 0.70710678};
  const double folded[10] = {1.0, 0.0, 0.70710678, 0.70710678, 0.0, 1.0, 0.5, 0.2, 0.2, 0.5};
  records.push_back(MakeMixRecord(4, "two speakers, plain mix", stereo));
  records.push_back(MakeMixRecord(0, "plain fold-down", folded));
  return records;
}

std::vector<uint8_t> BuildCoefficientFile(const std::vector<CoefficientRecord>& records) {
  std::vector<uint8_t> file(cf::kRecordsOffset, 0);
  static const char kBanner[] =
      "kt540 coefficient data file: the project's own synthetic data (spherical-head model responses, "
      "synthetic diffuse tails, plain mix matrices); not vendor data.\n";
  std::memcpy(file.data(), kBanner, sizeof(kBanner) - 1);
  cf::Scrambler scrambler;
  for (const auto& record : records) {
    std::vector<uint8_t> bytes = EncodeRecord(record);
    scrambler.Apply(bytes.data(), bytes.size());
    file.insert(file.end(), bytes.begin(), bytes.end());
  }
  return file;
}

std::vector<uint8_t> BuildCoefficientFile() { return BuildCoefficientFile(DesignCoefficientRecords()); }

}  // namespace kt540gen
