// The microphone-array processor in a simulated two-microphone scene fed
// from WAVE files: its gain toward the look direction against a source at
// other angles, and its SNR improvement for a voice in diffuse noise.
#include <gtest/gtest.h>

#ifdef KT_SIM_HAVE_SNDFILE

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "machine.h"
#include "micarray.h"
#include "scipy_oracle.h"
#include "sim/twomic.h"
#include "sim/wav_file.h"

namespace {

constexpr uint32_t kSceneRate = 48000;
constexpr size_t kSceneTick = 480;  // frames of one 10 ms capture tick

// A file for the scene, 16-bit mono at 48 kHz.
std::filesystem::path WriteMonoFile(const std::string& name, const std::vector<double>& samples) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("kt540-micarray-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" + name);
  sim::WavSink sink(path);
  std::vector<uint8_t> bytes(2 * samples.size());
  for (size_t i = 0; i < samples.size(); ++i)
    sim::WriteSample(&bytes[2 * i], 2, int32_t(std::lround(std::fmax(-32768.0, std::fmin(32767.0, samples[i] * 32768)))));
  sink.Write(sim::PcmFormat{kSceneRate, 1, 16}, bytes);
  sink.Close();
  return path;
}

// Many steady tones between `low` and `high` Hz, switched on and off a few
// times a second like syllables; `gated` false keeps them on.
std::vector<double> VoiceLike(size_t frames, double low, double high, bool gated) {
  std::mt19937 rng(21);
  std::uniform_real_distribution<double> phase(0, 2 * M_PI);
  std::vector<double> out(frames, 0.0);
  const int tones = 24;
  for (int k = 0; k < tones; ++k) {
    const double hz = low + (high - low) * (k + 0.37) / tones;
    const double p = phase(rng);
    for (size_t i = 0; i < frames; ++i) out[i] += 0.02 * std::sin(2 * M_PI * hz * i / kSceneRate + p);
  }
  if (gated) {
    // 240 ms on, 160 ms off, with 30 ms raised-cosine edges that keep the
    // gate's sidebands close to each tone.
    for (size_t i = 0; i < frames; ++i) {
      const double t = std::fmod(double(i) / kSceneRate, 0.4);
      const double ramp = 0.03;
      double g = t < 0.24 ? 1.0 : 0.0;
      if (t < ramp) g = 0.5 - 0.5 * std::cos(M_PI * t / ramp);
      if (t >= 0.24 && t < 0.24 + ramp) g = 0.5 + 0.5 * std::cos(M_PI * (t - 0.24) / ramp);
      out[i] *= g;
    }
  }
  return out;
}

std::vector<double> WhiteNoise(size_t frames, double rms) {
  std::mt19937 rng(22);
  std::normal_distribution<double> normal(0, rms);
  std::vector<double> out(frames);
  for (double& v : out) v = normal(rng);
  return out;
}

// The scene recorded and processed tick by tick; returns the processor's
// channel and the left microphone's.
struct Recording {
  std::vector<SHORT> output, left;
};
Recording Record(const std::filesystem::path& voice, const std::filesystem::path* noise, const sim::TwoMicScene& scene,
                 ULONG arrayType, size_t frames) {
  sim::AnalogFileSource voiceSource(voice);
  std::unique_ptr<sim::AnalogFileSource> noiseSource;
  if (noise) noiseSource = std::make_unique<sim::AnalogFileSource>(*noise);
  sim::TwoMicrophoneSource microphones(voiceSource, noiseSource.get(), scene);
  CArrayMicProcessor processor;
  EXPECT_EQ(processor.Configure(4096, arrayType), 1);
  Recording r;
  std::vector<uint8_t> bytes(kSceneTick * 4);
  std::vector<SHORT> block(2 * kSceneTick);
  for (size_t at = 0; at + kSceneTick <= frames; at += kSceneTick) {
    microphones.Read(sim::PcmFormat{kSceneRate, 2, 16}, bytes);
    for (size_t i = 0; i < 2 * kSceneTick; ++i) block[i] = SHORT(sim::ReadSample(&bytes[2 * i], 2));
    for (size_t i = 0; i < kSceneTick; ++i) r.left.push_back(block[2 * i]);
    processor.Process(block.data(), kSceneTick, block.data());
    for (size_t i = 0; i < kSceneTick; ++i) r.output.push_back(block[2 * i]);
  }
  return r;
}

double PowerDb(const std::vector<SHORT>& x, size_t from) {
  double sum = 1e-9;
  for (size_t i = from; i < x.size(); ++i) sum += double(x[i]) * x[i];
  return 10 * std::log10(sum / (x.size() - from));
}

class MicArraySceneTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const auto& path : files_) std::filesystem::remove(path);
  }
  std::filesystem::path File(const std::string& name, const std::vector<double>& samples) {
    files_.push_back(WriteMonoFile(name, samples));
    return files_.back();
  }
  plat::Machine machine_;
  std::vector<std::filesystem::path> files_;
};

// 0° reaches the left microphone first: the right beam's direction, which
// the left beam cannot hear, so the canceller leaves it alone. A source from
// anywhere else is in both beams and is cancelled.
TEST_F(MicArraySceneTest, GainTowardTheLookDirectionAgainstOtherAngles) {
  const size_t frames = kSceneRate;
  const auto voice = File("voice.wav", VoiceLike(frames, 300, 3300, true));
  const double angles[] = {0, 30, 60, 90, 135, 180};
  // The least rejection against 0° each angle must show.
  const double minRejectionDb[6] = {0, 0.5, 4, 25, 25, 25};
  double table[2][6];
  double lookGain[2];
  for (int t = 0; t < 2; ++t) {
    const ULONG type = t == 0 ? 2 : 4;
    sim::TwoMicScene scene;
    // Half a sample at the internal rate between the microphones, end-fire.
    scene.spacingMetres = scene.speedOfSound / (2.0 * (type == 2 ? 16000 : 8000));
    double reference = 0;
    for (int a = 0; a < 6; ++a) {
      scene.voiceAngleDegrees = angles[a];
      const Recording r = Record(voice, nullptr, scene, type, frames);
      const double db = PowerDb(r.output, frames / 2);
      if (a == 0) {
        reference = db;
        lookGain[t] = db - PowerDb(r.left, frames / 2);
      }
      table[t][a] = db - reference;
    }
  }
  std::printf("look direction against one microphone: type 2 %.1f dB, type 4 %.1f dB\n", lookGain[0], lookGain[1]);
  std::printf("angle   gain against 0 deg: type 2 (16 kHz)   type 4 (8 kHz)\n");
  for (int a = 0; a < 6; ++a) {
    std::printf("%5.0f   %22.1f dB %16.1f dB\n", angles[a], table[0][a], table[1][a]);
    for (int t = 0; t < 2 && a > 0; ++t)
      EXPECT_LT(table[t][a], -minRejectionDb[a]) << "type " << (t ? 4 : 2) << ", " << angles[a];
  }
}

// A voice from the look direction in a diffuse field of white noise, at
// several SNRs at the microphone: the tone-to-noise ratio in the voice band
// (numpy's Welch spectra of the last half second) at a microphone and at the output.
TEST_F(MicArraySceneTest, ImprovesTheSnrOfAVoiceInDiffuseNoise) {
  SKIP_WITHOUT_SCIPY();
  const size_t frames = 6 * kSceneRate / 5;
  const auto clean = VoiceLike(frames, 300, 3300, true);
  double power = 0;
  for (double v : clean) power += v * v;
  const auto voice = File("voice.wav", clean);
  const auto noise = File("noise.wav", WhiteNoise(frames, std::sqrt(power / frames)));
  // The output's own floor shows in the last rows of each type (no noise to
  // speak of): the 8 kHz filter bank is critically sampled, and its aliasing
  // keeps the output near 16 dB whatever the input.
  struct Row {
    ULONG type;
    double snrDb;
    double minOutputDb;
  };
  const Row rows[] = {{2, 0, 22}, {2, 10, 30}, {2, 100, 33}, {4, 0, 13}, {4, 10, 13}, {4, 100, 13}};
  std::map<std::string, std::vector<double>> arrays;
  for (size_t r = 0; r < std::size(rows); ++r) {
    sim::TwoMicScene scene;
    scene.spacingMetres = scene.speedOfSound / (2.0 * (rows[r].type == 2 ? 16000 : 8000));
    scene.noiseGain = std::pow(10, -rows[r].snrDb / 20);
    scene.noiseWaves = 8;
    const Recording rec = Record(voice, &noise, scene, rows[r].type, frames);
    const std::string tag = std::to_string(r);
    arrays["x" + tag] = std::vector<double>(rec.left.end() - kSceneRate / 2, rec.left.end());
    arrays["y" + tag] = std::vector<double>(rec.output.end() - kSceneRate / 2, rec.output.end());
  }
  arrays["tones"] = {};
  for (int k = 0; k < 24; ++k) arrays["tones"].push_back(300 + 3000 * (k + 0.37) / 24);
  const auto answers = scipy_oracle::Run(R"(
def ratio(x):
    f, p = signal.welch(x, 48000, nperseg=4096)
    tone = np.zeros(len(f), bool)
    for t in data['tones']:
        tone |= np.abs(f - t) <= 5 * 48000 / 4096
    rest = ~tone & (f > 250) & (f < 3400)
    return 10 * np.log10(p[tone].sum() / p[rest].sum())
for r in range(len([k for k in data if k[0] == 'x'])):
    s = str(r)
    put('in' + s, ratio(data['x' + s]))
    put('out' + s, ratio(data['y' + s]))
)",
                                         arrays);
  std::printf("type   SNR at a microphone   voice band: in      out    improvement\n");
  for (size_t r = 0; r < std::size(rows); ++r) {
    const std::string tag = std::to_string(r);
    ASSERT_TRUE(answers.count("in" + tag) && answers.count("out" + tag));
    const double in = answers.at("in" + tag), out = answers.at("out" + tag);
    std::printf("%4u   %12.0f dB %17.1f dB %6.1f dB %8.1f dB\n", rows[r].type, rows[r].snrDb, in, out, out - in);
    EXPECT_GT(out, rows[r].minOutputDb) << "type " << rows[r].type << ", " << rows[r].snrDb << " dB";
    if (rows[r].type == 2 && rows[r].snrDb == 0) EXPECT_GT(out - in, 2.5);
  }
}

}  // namespace

#endif  // KT_SIM_HAVE_SNDFILE
