// The capture path's converters: the factor-six sample converters, the
// rate converter's cascades, the DC cut and the volume with its peak meter.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "capturefilters.h"
#include "controlids.h"
#include "driver_fixture.h"
#include "effectfactories.h"
#include "kernelhelpers.h"
#include "ratetables.h"
#include "sampleconverters.h"
#include "samplerateconverter.h"
#include "scipy_oracle.h"

namespace {

using kttest::DriverMachine;

// Googletest builds a new fixture for each test, so every test gets its own DriverMachine and the
// pool counts read in ConfigurationRules start afresh. The machine is a fixture member, so it
// outlives the converters and effects that a test body creates on its stack.
class CaptureConverterTest : public ::testing::Test {
 protected:
  DriverMachine dm;
};

// --- sample converters

TEST_F(CaptureConverterTest, LowPassTableHasItsTellingValues) {
  const float* h = g_ConverterLowPass72.h;
  EXPECT_FLOAT_EQ(h[35], 1.0f / 6);
  EXPECT_NEAR(h[34], 0.15886498, 1e-7);
  // The filter is symmetric about index 35, so h[36] must equal h[34] bit for bit. The taps six
  // away from the centre, h[29] and h[41], fall on zeros of the sinc and must be exactly 0. h[71]
  // is a padding zero: it rounds 71 taps up to 72, which splits evenly into six branches of 12.
  EXPECT_EQ(h[36], h[34]);
  EXPECT_EQ(h[29], 0.0f);
  EXPECT_EQ(h[41], 0.0f);
  EXPECT_NEAR(h[0], -0.00016693486, 1e-10);
  EXPECT_EQ(h[71], 0.0f);
  double sum = 0;
  for (int i = 0; i < 72; ++i) sum += h[i];
  EXPECT_NEAR(sum, 0.99949, 1e-5);
  // Branch j holds taps j, j + 6 and so on up to j + 66, the ones that meet real samples at one
  // output phase when interpolating by six. Each must sum to about 1/6, or a constant input would
  // come out with a ripple repeating every six samples.
  for (int j = 0; j < 6; ++j) {
    double branch = 0;
    for (int k = 0; k < 12; ++k) branch += h[j + 6 * k];
    EXPECT_NEAR(branch, 1.0 / 6, 2e-3) << "branch " << j;
  }
  // Called here before the rows are read, so that the checks don't depend on another test having
  // built the tables first.
  EnsurePolyphaseTables();
  EXPECT_FLOAT_EQ(g_PolyphaseUp160.row[0][10], 1.0f);
  EXPECT_FLOAT_EQ(g_PolyphaseUp160.row[80][9], 0.6291112f);
  EXPECT_FLOAT_EQ(g_PolyphaseUp160.row[80][10], 0.6291112f);
  EXPECT_FLOAT_EQ(g_PolyphaseDown147.row[0][0], 8.4e-06f);
  EXPECT_FLOAT_EQ(g_PolyphaseDown147.row[0][1], -0.0001362f);
  EXPECT_FLOAT_EQ(g_PolyphaseDown147.row[0][11], 0.9272827f);
}

TEST_F(CaptureConverterTest, SizeQueriesAndArgumentChecks) {
  struct Case {
    const char* name;
    SampleConverterFn fn;
    // Both are byte counts, and the wanted output is rounded down to whole units before the input
    // is worked out. For 8k to 48k, one 4-byte frame yields 24 bytes, so 47 wanted bytes need 4.
    // For 8k stereo to 48k mono a frame yields 12 bytes, so 25 wanted bytes make two frames, or 8
    // bytes.
    LONG wanted, needed;
  } cases[] = {
      {"stereo to mono", ConvertStereoToMono, 10, 20},     {"mono to stereo", ConvertMonoToStereo, 10, 5},
      {"48k to 8k", Convert48kTo8kStereo, 4, 24},          {"48k stereo to 8k mono", Convert48kStereoTo8kMono, 2, 24},
      {"48k mono to 8k stereo", Convert48kMonoTo8kStereo, 4, 12}, {"8k to 48k", Convert8kTo48kStereo, 47, 4},
      {"8k stereo to 48k mono", Convert8kStereoTo48kMono, 25, 8}, {"8k mono to 48k", Convert8kMonoTo48kStereo, 48, 4},
  };
  ConverterHistory history = {};
  LONG position = 0;
  SHORT buffer[64] = {};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LONG source = -1, destination = c.wanted;
    // With both buffers null the call is a size query: the destination count is read and the
    // source count is written. The -1 set before it shows that the value really came from the
    // call.
    EXPECT_EQ(c.fn(nullptr, &source, nullptr, &destination, &history, &position), STATUS_SUCCESS);
    EXPECT_EQ(source, c.needed);
    EXPECT_EQ(c.fn(nullptr, &source, nullptr, nullptr, &history, &position), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(c.fn(nullptr, nullptr, nullptr, &destination, &history, &position), STATUS_UNSUCCESSFUL);
    // The buffers must be both null or both given; one alone is neither a query nor a conversion,
    // and is refused.
    EXPECT_EQ(c.fn(buffer, &source, nullptr, &destination, &history, &position), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(c.fn(nullptr, &source, buffer, &destination, &history, &position), STATUS_UNSUCCESSFUL);
    // Less than one unit converts nothing.
    source = 1;
    // Preset to a non-zero size, so the 0 expected below proves that the converter writes back the
    // bytes produced as well as those consumed.
    destination = sizeof(buffer);
    EXPECT_EQ(c.fn(buffer, &source, buffer, &destination, &history, &position), STATUS_SUCCESS);
    EXPECT_EQ(source, 0);
    EXPECT_EQ(destination, 0);
  }
}

TEST_F(CaptureConverterTest, ChannelConvertersRunInPlace) {
  // The pairs are averaged, rounding towards minus infinity: (-3 + 0) / 2 gives -2, not -1, and (5
  // + 6) / 2 gives 5. The two full-scale pairs would overflow if they were added in 16 bits.
  SHORT samples[] = {-3, 0, 32767, 32767, -32768, -32768, 5, 6};
  LONG source = sizeof(samples), destination = sizeof(samples);
  ASSERT_EQ(ConvertStereoToMono(samples, &source, samples, &destination, nullptr, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(destination, 8);
  EXPECT_THAT(std::vector<SHORT>(samples, samples + 4), ::testing::ElementsAre(-2, 32767, -32768, 5));
  // Widening in place is the harder direction, since the output overtakes the input: a plain
  // forward loop would overwrite -2 with the second copy of 1 before reading it. The array
  // therefore has room for six samples but starts with only three.
  SHORT mono[6] = {1, -2, 3};
  source = 6;
  // The destination count still holds 8 from the call above, yet 12 bytes are produced. It is
  // purely an output here, so the caller must make sure that the buffer is large enough.
  ASSERT_EQ(ConvertMonoToStereo(mono, &source, mono, &destination, nullptr, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(destination, 12);
  EXPECT_THAT(mono, ::testing::ElementsAre(1, 1, -2, -2, 3, 3));
}

TEST_F(CaptureConverterTest, FactorSixConvertersSettleOnAConstant) {
  ConverterHistory history = {};
  LONG position = 0;
  // 48000 -> 8000: the table's gain 0.99949, truncated.
  std::vector<SHORT> in(2 * 600, 1000), out(2 * 100);
  // 30 bytes are one whole unit of six stereo frames (24 bytes) plus 6 bytes over. The converter
  // takes only the whole unit and reports 24, leaving the rest for the caller to present again.
  LONG source = 30, destination = 0;
  ASSERT_EQ(Convert48kTo8kStereo(in.data(), &source, out.data(), &destination, &history, &position), STATUS_SUCCESS);
  EXPECT_EQ(source, 24);
  EXPECT_EQ(destination, 4);
  source = LONG(in.size() * 2);
  ASSERT_EQ(Convert48kTo8kStereo(in.data(), &source, out.data(), &destination, &history, &position), STATUS_SUCCESS);
  // 1000 x 0.99949 is 999.49, which truncates to 999. Only the last frame is checked, because the
  // first outputs still mix in the zeros of the empty history.
  EXPECT_EQ(out[198], 999);
  EXPECT_EQ(out[199], 999);
  // 8000 -> 48000: every phase within 0.1 %.
  history = {};
  position = 0;
  std::vector<SHORT> up(2 * 6 * 50);
  source = 50 * 4;
  ASSERT_EQ(Convert8kTo48kStereo(in.data(), &source, up.data(), &destination, &history, &position), STATUS_SUCCESS);
  EXPECT_EQ(destination, 50 * 24);
  // The last 12 values are six stereo frames, one for each interpolation phase, so a single badly
  // scaled branch would show up here.
  for (size_t i = up.size() - 12; i < up.size(); ++i) EXPECT_NEAR(up[i], 1000, 1) << i;
  // Both channels summed into mono: their sum, not its half.
  history = {};
  std::vector<SHORT> mono(6 * 50);
  source = 50 * 4;
  // The position carries on from the previous conversion while the history was cleared. With a
  // zeroed ring the starting index makes no difference, which HistoryWrapLeavesNoSeam checks for
  // the converter from 48000 to 8000.
  ASSERT_EQ(Convert8kStereoTo48kMono(in.data(), &source, mono.data(), &destination, &history, &position),
            STATUS_SUCCESS);
  EXPECT_NEAR(mono.back(), 2000, 2);
}

// The interpolators by six against the text's model, written anew in numpy:
// the 72-tap Kaiser sinc, six phases of 12 taps times 6, the mono output
// 6 x (yL + yR), truncated and saturated. Loud tones, so that the mono sum
// saturates where both channels are above half scale.
TEST_F(CaptureConverterTest, InterpolatorsBySixFollowTheirModel) {
  SKIP_WITHOUT_SCIPY();
  constexpr size_t kFrames = 400;
  std::vector<SHORT> in(2 * kFrames);
  std::vector<double> left, right;
  for (size_t f = 0; f < kFrames; ++f) {
    in[2 * f] = SHORT(std::lround(21000 * std::sin(0.11 * double(f)) + 2000 * std::sin(1.3 * double(f))));
    in[2 * f + 1] = SHORT(std::lround(19000 * std::sin(0.11 * double(f) + 0.2)));
    left.push_back(in[2 * f]);
    right.push_back(in[2 * f + 1]);
  }
  struct Row {
    const char* name;
    SampleConverterFn convert;
    LONG unitIn;
    int outChannels;
  };
  const Row kRows[] = {{"stereo", Convert8kTo48kStereo, 4, 2},
                       {"stereo to mono", Convert8kStereoTo48kMono, 4, 1},
                       {"mono to stereo", Convert8kMonoTo48kStereo, 2, 2}};
  std::map<std::string, std::vector<double>> arrays = {{"left", left}, {"right", right}};
  for (const Row& r : kRows) {
    ConverterHistory history = {};
    LONG position = 0;
    std::vector<SHORT> source = in;
    if (r.unitIn == 2) {
      // The mono case packs the left channel into the first 400 entries. The stereo data behind
      // them stays in the vector but is never read, as the byte count covers only 400 x 2 bytes.
      for (size_t f = 0; f < kFrames; ++f) source[f] = in[2 * f];
    }
    std::vector<SHORT> out(6 * kFrames * size_t(r.outChannels));
    LONG bytes = LONG(kFrames) * r.unitIn, produced = 0;
    ASSERT_EQ(r.convert(source.data(), &bytes, out.data(), &produced, &history, &position), STATUS_SUCCESS) << r.name;
    ASSERT_EQ(produced, LONG(out.size() * 2)) << r.name;
    std::vector<double> got0, got1;
    for (size_t i = 0; i < 6 * kFrames; ++i) {
      got0.push_back(out[i * size_t(r.outChannels)]);
      if (r.outChannels == 2) got1.push_back(out[i * 2 + 1]);
    }
    // These names, with 0 or 1 added for the channel, are the keys that the Python models look up,
    // so both sides must change together. Mono output has no second channel and therefore no
    // mono_out1.
    const std::string key = r.unitIn == 2 ? "mono_in" : r.outChannels == 1 ? "mono_out" : "stereo";
    arrays[key + "0"] = got0;
    if (!got1.empty()) arrays[key + "1"] = got1;
  }
  // The model starts from silence, as the zeroed ConverterHistory does, and keeps only the first 6
  // x 400 outputs, dropping the filter's tail. The script's lines must stay at column zero, since
  // Python reads their indentation.
  const auto answers = scipy_oracle::Run(R"(
n = np.arange(71) - 35
h = np.append(np.sinc(n / 6) / 6 * np.kaiser(71, 5.0), 0.0)
def up6(x):
    return 6 * signal.upfirdn(h, x, 6)[:6 * len(x)]
def short(y):
    return np.clip(np.trunc(y), -32768, 32767)
L, R = data['left'], data['right']
models = {'stereo0': short(up6(L)), 'stereo1': short(up6(R)), 'mono_out0': short(up6(L) + up6(R)),
          'mono_in0': short(up6(L)), 'mono_in1': short(up6(L))}
for key, model in models.items():
    diff = np.abs(data[key] - model)
    put(key + '_max', np.max(diff))
    put(key + '_exact', np.mean(diff == 0))
put('mono_out_saturated', np.sum(np.abs(models['mono_out0']) >= 32767))
)",
                                         arrays);
  // Five signals give two answers each, the largest difference and the exact share, plus one
  // saturation count: 5 x 2 + 1 = 11.
  ASSERT_EQ(answers.size(), 11u);
  for (const char* key : {"stereo0", "stereo1", "mono_out0", "mono_in0", "mono_in1"}) {
    SCOPED_TRACE(key);
    // Single-precision sums against double: a truncation may fall the
    // other side of an integer, never further.
    EXPECT_LE(answers.at(std::string(key) + "_max"), 1.0);
    EXPECT_GT(answers.at(std::string(key) + "_exact"), 0.95);
  }
  // Guards the test itself: if the tones were too quiet to clip the mono sum, the saturation would
  // go unchecked while the other expectations still passed.
  EXPECT_GT(answers.at("mono_out_saturated"), 100.0);
}

TEST_F(CaptureConverterTest, HistoryWrapLeavesNoSeam) {
  // The same input from two starting positions (one wrapping the 256-entry
  // ring mid-run) gives the same output.
  std::vector<SHORT> in(2 * 6 * 100);
  for (size_t f = 0; f < in.size() / 2; ++f) in[2 * f] = in[2 * f + 1] = SHORT(8000 * std::sin(f * 0.05));
  std::vector<SHORT> a(2 * 100), b(2 * 100);
  // Both runs begin with an empty history and differ only in the index, so the ring's wrap meets
  // the input at a different frame in each.
  for (LONG start : {0, 200}) {
    ConverterHistory history = {};
    LONG position = start, source = LONG(in.size() * 2), destination = 0;
    ASSERT_EQ(Convert48kTo8kStereo(in.data(), &source, (start ? b : a).data(), &destination, &history, &position),
              STATUS_SUCCESS);
  }
  EXPECT_EQ(a, b);
}

// --- the rate converter

struct Converter {
  // The record passed to the effect points at this object's ring, and the ring at its buffer, so a
  // Converter must stay where it is once configured. The destructor releases the effect in its
  // body, while ring and buffer still exist.
  IAudioEffect* effect = nullptr;
  CaptureRing ring = {};
  std::vector<uint8_t> buffer;

  NTSTATUS Configure(ULONG sourceRate, USHORT sourceBits, ULONG ringRate, USHORT ringBits, ULONG ringBytes) {
    EXPECT_EQ(CreateSampleRateConverter(&effect, nullptr), STATUS_SUCCESS);
    buffer.assign(ringBytes, 0);
    ring.Buffer = buffer.data();
    ring.Size = ringBytes;
    // For two channels the bytes per frame are 2 x bits / 8, hence bits / 4: 4 for 16 bits and 6
    // for 24.
    ring.Format = {WAVE_FORMAT_PCM, 2, ringRate, 0, USHORT(ringBits / 4), ringBits, 0};
    RateConverterFormat record = {&ring, WAVE_FORMAT_PCM, 2, sourceRate, 0, USHORT(sourceBits / 4), sourceBits};
    return effect->SetParameters(&record, sizeof(record));
  }
  ~Converter() {
    if (effect) effect->Release();
  }
};

TEST_F(CaptureConverterTest, CascadesGiveExactFrameCounts) {
  struct Case {
    ULONG from, to, frames, produced;
  } cases[] = {
      {44100, 48000, 147, 160}, {48000, 44100, 160, 147}, {192000, 48000, 400, 100}, {96000, 48000, 200, 100},
      {48000, 96000, 100, 200}, {48000, 192000, 100, 400}, {8000, 48000, 100, 600},  {44100, 96000, 147, 320},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
    Converter cv;
    ASSERT_EQ(cv.Configure(c.from, 16, c.to, 16, 1 << 16), STATUS_SUCCESS);
    std::vector<SHORT> in(2 * c.frames, 100);
    // Twice: the second call starts where the first left its phase.
    for (int pass = 0; pass < 2; ++pass) {
      const ULONG before = cv.ring.WriteOffset;
      ASSERT_EQ(cv.effect->Process(in.data(), c.frames), STATUS_SUCCESS);
      // The plain difference is enough here because the 65536-byte ring can't wrap: the largest
      // case writes 2 x 600 frames of 4 bytes, or 4800 bytes.
      EXPECT_EQ((cv.ring.WriteOffset - before) / 4, c.produced);
    }
  }
  // 8000 -> 44100 through 48000: one second gives one second.
  Converter cv;
  ASSERT_EQ(cv.Configure(8000, 16, 44100, 16, 1 << 16), STATUS_SUCCESS);
  std::vector<SHORT> in(2 * 80, 100);
  ULONG produced = 0;
  for (int block = 0; block < 100; ++block) {
    const ULONG before = cv.ring.WriteOffset;
    cv.effect->Process(in.data(), 80);
    // One second is 176400 bytes, so this ring does wrap. Adding Size before subtracting keeps the
    // unsigned difference from going below zero. Each block of 80 frames becomes 480 at 48000 and
    // then 480 x 147 / 160 = 441, and 100 blocks give 44100.
    produced += (cv.ring.WriteOffset + cv.ring.Size - before) % cv.ring.Size / 4;
  }
  EXPECT_EQ(produced, 44100u);
}

TEST_F(CaptureConverterTest, ConfigurationRules) {
  {  // A rate outside the five is refused; an unlisted pair has no cascade.
    Converter cv;
    EXPECT_EQ(cv.Configure(16000, 16, 48000, 16, 4096), STATUS_INSUFFICIENT_RESOURCES);
    // Configured once in its life: the second call changes nothing.
    RateConverterFormat record = {&cv.ring, WAVE_FORMAT_PCM, 2, 48000, 0, 4, 16};
    // The repeat call reports success although the first one failed and its settings are not
    // replaced. Process then writes nothing, which the unmoved WriteOffset shows.
    EXPECT_EQ(cv.effect->SetParameters(&record, sizeof(record)), STATUS_SUCCESS);
    SHORT frame[2] = {1, 2};
    cv.effect->Process(frame, 1);
    EXPECT_EQ(cv.ring.WriteOffset, 0u);
  }
  {
    Converter cv;
    // Each of these two rates is accepted in other pairs, so the refusal concerns the combination
    // and has a different status from an unknown rate.
    EXPECT_EQ(cv.Configure(48000, 16, 8000, 16, 4096), STATUS_NOT_SUPPORTED);
  }
  {
    Converter cv;
    RateConverterFormat record = {};
    ASSERT_EQ(CreateSampleRateConverter(&cv.effect, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(cv.effect->SetParameters(&record, sizeof(record) - 1), STATUS_INSUFFICIENT_RESOURCES);
  }
  // The converters above live in inner blocks and are already released here, so a live block would
  // mean that a refused configuration had leaked its memory.
  EXPECT_EQ(dm.machine().pool().Stats(kSrcChannelTag).liveBlocks, 0u);
  EXPECT_EQ(dm.machine().pool().Stats(kSrcWorkTag).liveBlocks, 0u);
}

TEST_F(CaptureConverterTest, SameRateCopiesAndConvertsTheWidth) {
  {  // A plain copy that wraps at the ring's end.
    Converter cv;
    ASSERT_EQ(cv.Configure(48000, 16, 48000, 16, 16), STATUS_SUCCESS);
    // The ring holds four stereo frames and writing starts at the third. Of the 12 bytes, 8 fill
    // offsets 8 to 15 and the last 4 go to the start, leaving the offset at 4.
    cv.ring.WriteOffset = 8;
    SHORT in[6] = {1, 2, 3, 4, 5, 6};
    cv.effect->Process(in, 3);
    EXPECT_EQ(cv.ring.WriteOffset, 4u);
    SHORT out[4];
    std::memcpy(out, cv.buffer.data(), sizeof(out));
    EXPECT_THAT(out, ::testing::ElementsAre(5, 6, 0, 0));
    std::memcpy(out, cv.buffer.data() + 8, sizeof(out));
    EXPECT_THAT(out, ::testing::ElementsAre(1, 2, 3, 4));
  }
  struct Case {
    USHORT from, to;
    LONG in;
    ULONG out;
  } cases[] = {{32, 16, 0x12345678, 0x1234}, {32, 24, 0x12345678, 0x123456}, {16, 24, 0x1234, 0x123400},
               {16, 32, -2, 0xFFFE0000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
    Converter cv;
    ASSERT_EQ(cv.Configure(48000, c.from, 48000, c.to, 60), STATUS_SUCCESS);
    uint8_t in[8];
    // Copies the low bytes of the value, relying on little-endian order, into both channels of one
    // frame.
    for (int s = 0; s < 2; ++s) std::memcpy(in + s * c.from / 8, &c.in, c.from / 8);
    cv.effect->Process(in, 1);
    ULONG out = 0;
    // Reads the second channel, which shows that the output samples are packed at the new width.
    // The zeroed ULONG leaves the top byte clear for 24 bits.
    std::memcpy(&out, cv.buffer.data() + c.to / 8, c.to / 8);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(cv.ring.WriteOffset, ULONG(c.to / 4));
  }
}

TEST_F(CaptureConverterTest, MoreThanTheCapacityKeepsTheNewest) {
  Converter cv;
  ASSERT_EQ(cv.Configure(48000, 16, 44100, 16, 4096), STATUS_SUCCESS);
  const ULONG capacity = static_cast<CSampleRateConverter*>(static_cast<CEffectBase*>(cv.effect))->InputCapacity();
  ASSERT_GT(capacity, 0u);
  std::vector<SHORT> in(2 * (capacity + 500), 0);
  // The frames that do not fit are the oldest: a pulse there is lost.
  in[0] = in[1] = 30000;
  cv.effect->Process(in.data(), capacity + 500);
  for (size_t i = 0; i < cv.buffer.size(); i += 2) {
    SHORT s;
    std::memcpy(&s, cv.buffer.data() + i, 2);
    ASSERT_EQ(s, 0) << i;
  }
}

// --- DC cut and volume

TEST_F(CaptureConverterTest, Rounding) {
  struct Case {
    double x;
    // Halves round away from zero and values out of range are clamped. The 32-bit lower limit is
    // -2147483647, one above the type's minimum, while the 16-bit one uses the full -32768.
    LONG asShort, asInt;
  } cases[] = {{2.5, 3, 3}, {-2.5, -3, -3}, {40000.0, 32767, 40000}, {-40000.0, -32768, -40000},
               {-3000000000.0, -32768, -2147483647}, {3000000000.0, 32767, 0x7FFFFFFF}};
  for (const Case& c : cases) {
    EXPECT_EQ(RoundToShort(c.x), c.asShort) << c.x;
    EXPECT_EQ(RoundToInt(c.x), c.asInt) << c.x;
  }
}

TEST_F(CaptureConverterTest, DcCutDecaysAnOffset) {
  IAudioEffect* dc = nullptr;
  ASSERT_EQ(CreateDcCutFilter(&dc, nullptr), STATUS_SUCCESS);
  WAVEFORMATEX format = {WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0};
  // The first 16 bytes of WAVEFORMATEX run up to and including wBitsPerSample; cbSize comes after
  // them and is not required.
  EXPECT_EQ(dc->SetParameters(&format, 15), STATUS_UNSUCCESSFUL);
  ASSERT_EQ(dc->SetParameters(&format, 16), STATUS_SUCCESS);
  // 1000 of DC: one time constant (about 22 ms) later about 1000 / e.
  std::vector<SHORT> samples(2 * 1056, 1000);
  dc->Process(samples.data(), 1056);
  EXPECT_EQ(samples[0], 1000);
  EXPECT_NEAR(samples[2 * 1055], 1000 / M_E, 15);
  EXPECT_EQ(samples[2 * 1055], samples[2 * 1055 + 1]);
  std::vector<SHORT> later(2 * 48000, 1000);
  dc->Process(later.data(), 48000);
  // The second call carries on from the first one's filter state. Another 48000 frames are about
  // 45 time constants, so the rest of the offset rounds to exactly 0.
  EXPECT_EQ(later.back(), 0);
  dc->Release();
}

TEST_F(CaptureConverterTest, VolumeGainsAndPeakMeter) {
  IAudioEffect* volume = nullptr;
  ASSERT_EQ(CreateVolumeEffect(&volume, 16, nullptr), STATUS_SUCCESS);
  auto* object = static_cast<CVolumeEffect*>(static_cast<CEffectBase*>(volume));
  // Levels are in decibels with 16 fractional bits, so -6 x 65536 is -6 dB, a gain of about 0.501.
  LONG zero = 0, mute = kVolumeMute, minus6 = -6 * 65536;
  volume->SetChannelValues(&zero, &mute, 24);
  EXPECT_EQ(object->Gain(0), AttenuationToGainFloat(0));
  EXPECT_EQ(object->Gain(1), 0.0f);
  // The 24 passed to SetChannelValues does not alter the sample width, which stays at the 16 given
  // on creation.
  EXPECT_EQ(object->SampleWidth(), 16u);
  SHORT block[4] = {-32768, 1000, 100, -1000};
  volume->Process(block, 2);
  EXPECT_EQ(block[1], 0);
  EXPECT_EQ(block[3], 0);
  SHORT peaks[2] = {};
  EXPECT_EQ(volume->GetParameters(peaks, 3), STATUS_UNSUCCESSFUL);
  ASSERT_EQ(volume->GetParameters(peaks, 4), STATUS_SUCCESS);
  // The magnitude 32768 does not fit a SHORT, so the meter stops at 32767. The second entry reads
  // the same although the right channel is muted, so the entries are not separate peaks of each
  // channel's output.
  EXPECT_EQ(peaks[0], 32767);  // a full-scale negative sample
  EXPECT_EQ(peaks[1], 32767);
  // 50 quieter blocks push the loud one out.
  volume->SetChannelValues(&minus6, &minus6, 0);
  for (int i = 0; i < 50; ++i) {
    // The louder block is the eleventh of the 50, so the expected 2000 x 0.501 = 1002 shows that
    // the meter holds the maximum over its recent blocks and not just the last one.
    SHORT quiet[2] = {SHORT(i == 10 ? 2000 : 1000), 0};
    volume->Process(quiet, 1);
  }
  volume->GetParameters(peaks, 4);
  EXPECT_NEAR(peaks[0], 2000 * std::pow(10, -6 / 20.0), 10);
  // 32-bit samples truncate and meter on the 16-bit scale.
  WAVEFORMATEX format = {WAVE_FORMAT_PCM, 2, 48000, 384000, 8, 32, 0};
  ASSERT_EQ(volume->SetParameters(&format, 16), STATUS_SUCCESS);
  volume->SetChannelValues(&zero, &zero, 0);
  // 0x40000000 is 0x4000, or 16384, on the 16-bit scale. That is well above the 1002 still held
  // from the quiet blocks, so the new block decides the reading.
  LONG wide[2] = {0x40000000, -0x40000000};
  volume->Process(wide, 1);
  volume->GetParameters(peaks, 4);
  EXPECT_NEAR(peaks[0], 0x4000, 1);
  volume->Release();
}

}  // namespace
