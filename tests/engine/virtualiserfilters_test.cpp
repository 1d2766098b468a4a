// The room virtualiser's float filters against their formulas: the steep
// Butterworth high-pass and the peaking section measured by scipy from
// their coefficients and on the filtered 16-bit signal, and the tone
// filter's two resonators.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "iircascade.h"
#include "machine.h"
#include "scipy_oracle.h"
#include "tonefilter.h"

namespace {

// The filters' blocks come from the machine's pool.
class VirtualiserFilters : public ::testing::Test {
 protected:
  plat::Machine machine_;
};

// The gain of a 48 kHz sine through `run`, from its steady part.
template <class Run>
double MeasuredGainDb(double hz, double amplitude, Run run) {
  const size_t n = 24000;
  std::vector<SHORT> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = SHORT(std::lround(amplitude * std::sin(2 * M_PI * hz * double(i) / 48000)));
  std::vector<SHORT> y(n);
  run(x.data(), y.data(), ULONG(n));
  double re = 0, im = 0, inRe = 0, inIm = 0;
  for (size_t i = n / 2; i < n; ++i) {
    const double a = 2 * M_PI * hz * double(i) / 48000;
    re += y[i] * std::cos(a), im += y[i] * std::sin(a);
    inRe += x[i] * std::cos(a), inIm += x[i] * std::sin(a);
  }
  return 20 * std::log10(std::hypot(re, im) / std::hypot(inRe, inIm));
}

// scipy's response of the cascade's sections at each frequency, in dB.
std::map<std::string, double> ScipyResponse(const CIirCascade& f, const std::vector<double>& hz) {
  std::vector<double> sos;
  for (ULONG i = 0; i < f.Sections(); ++i) {
    const float* c = f.Section(i);
    sos.insert(sos.end(), {c[0], c[1], c[2], 1.0, -c[4], -c[5]});
  }
  return scipy_oracle::Run(
      "sos = data['sos'].reshape(-1, 6)\n"
      "w, h = signal.sosfreqz(sos, worN=data['hz'], fs=48000)\n"
      "for f, v in zip(data['hz'], h): put('db%d' % int(f), 20 * np.log10(abs(v)))\n",
      {{"sos", sos}, {"hz", hz}});
}

TEST_F(VirtualiserFilters, TheHighPassMeetsItsEdgesInScipyAndOnTheSignal) {
  CIirCascade f;
  ASSERT_EQ(f.DesignHighPass(48000, 500, 550), 0u);
  ASSERT_EQ(f.Sections(), 7u) << "order 13";
  const float* first = f.Section(0);
  const float expected[6] = {0.963742f, -1.927485f, 0.963742f, 1.0f, 1.981248f, -0.985101f};
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(first[i], expected[i], 2e-6) << "coefficient " << i;
  const float* last = f.Section(6);
  EXPECT_EQ(last[2], 0.0f) << "the odd order's real pole";
  EXPECT_EQ(last[5], 0.0f);
  SKIP_WITHOUT_SCIPY();
  struct Row {
    double hz, db, tolerance;
  };
  const std::vector<Row> rows = {{300, -52, 1.5}, {500, -1.07, 0.05}, {550, -0.1, 0.02}, {2000, 0, 0.01},
                                 {23999, 0, 0.01}};
  std::vector<double> hz;
  for (const Row& r : rows) hz.push_back(r.hz);
  auto scipy = ScipyResponse(f, hz);
  for (const Row& r : rows) {
    const double designed = scipy["db" + std::to_string(int(r.hz))];
    std::printf("high-pass at %5.0f Hz: scipy %8.3f dB", r.hz, designed);
    EXPECT_NEAR(designed, r.db, r.tolerance) << r.hz << " Hz";
    if (r.hz < 23000) {
      CIirCascade g;
      ASSERT_EQ(g.DesignHighPass(48000, 500, 550), 0u);
      const double measured =
          MeasuredGainDb(r.hz, 16000, [&](const SHORT* x, SHORT* y, ULONG n) { ASSERT_EQ(g.Process(x, y, n), 0u); });
      std::printf(", on the 16-bit signal %8.3f dB", measured);
      // The signal carries the design down to its 16-bit floor.
      EXPECT_NEAR(measured, designed, designed < -40 ? 3.0 : 0.05) << r.hz << " Hz";
    }
    std::printf("\n");
  }
}

TEST_F(VirtualiserFilters, APeakSectionLiftsItsCentreOnly) {
  CIirCascade flat;
  ASSERT_EQ(flat.DesignPeak(48000, 200, 1000, 0.0f), 0u);
  EXPECT_FLOAT_EQ(flat.Section(0)[0], 1.0f) << "0 dB passes everything";
  const double t = std::tan(M_PI * 200 / 48000);
  EXPECT_NEAR(flat.Section(0)[2], (1 - t) / (1 + t), 1e-6);
  CIirCascade peak;
  ASSERT_EQ(peak.DesignPeak(48000, 200, 1000, 6.0f), 0u);
  SKIP_WITHOUT_SCIPY();
  auto scipy = ScipyResponse(peak, {1, 1000, 3000, 23999});
  EXPECT_NEAR(scipy["db1"], 0, 0.01);
  // The gain is the centre's V^2 = 10^(gain / 10) as an amplitude.
  EXPECT_NEAR(scipy["db1000"], 12, 0.01);
  EXPECT_LT(scipy["db3000"], 0.5);
  EXPECT_NEAR(scipy["db23999"], 0, 0.01);
  const double measured =
      MeasuredGainDb(1000, 8000, [&](const SHORT* x, SHORT* y, ULONG n) { ASSERT_EQ(peak.Process(x, y, n), 0u); });
  std::printf("peak at 1 kHz: scipy %.3f dB, on the signal %.3f dB\n", scipy["db1000"], measured);
  EXPECT_NEAR(measured, scipy["db1000"], 0.05);
}

TEST_F(VirtualiserFilters, AnUndesignedOrRefusedCascadeLeavesTheSignal) {
  CIirCascade f;
  SHORT data[4] = {1, 2, 3, 4};
  EXPECT_EQ(f.Process(data, data, 4), 1u);
  // Edges this close give an order below 2: the design is refused.
  EXPECT_EQ(f.DesignHighPass(48000, 500, 20000), 1u);
  EXPECT_FALSE(f.Designed());
  EXPECT_EQ(f.Process(data, data, 4), 1u);
  EXPECT_EQ(data[3], 4);
  ButterworthDesign d = {nullptr, 48000, 0, 0, 0.1f, 1.0f, 500, 20000};
  EXPECT_EQ(DesignButterworthHighPass(&d), kButterworthOrderTooLow);
}

// The tone filter's response: 0.75 (0.5 + H1 + H2), each H a resonator
// (b0 + b2 z^-2) / (1 + a1 z^-1 + a2 z^-2).
TEST_F(VirtualiserFilters, TheToneFiltersResonatorsFollowTheirDesign) {
  CToneFilter tone;
  ASSERT_EQ(tone.Design(), 0u);
  // At 0 dB the radius has its closed form.
  const double c = std::cos(100 * 2 * M_PI / 48000);
  const double r = (3 - c - std::sqrt((5 - c) * (1 - c))) / 2;
  EXPECT_NEAR(tone.Coefficients(0)[5], r * r, 1e-6);
  // From zero states the first sample is each resonator's truncated g x.
  CToneFilter first;
  first.SetGain1(5.2109375f);
  first.SetFrequency1(53);
  first.SetGain2(5.15234375f);
  first.SetFrequency2(10000);
  SHORT x = 10000;
  const LONG y1 = LONG(first.Coefficients(0)[0] * 10000.0f), y2 = LONG(first.Coefficients(1)[0] * 10000.0f);
  ASSERT_EQ(first.ProcessInt16(&x, 1), 0u);
  EXPECT_EQ(x, SHORT(LONG((float(y2) + float(y1) + 5000.0f) * 0.75f)));
  // A gain with no real resonator is refused and the filter keeps its design.
  const float before = first.Coefficients(0)[4];
  first.SetGain1(-6.0f);
  EXPECT_EQ(first.Design(), 1u);
  EXPECT_EQ(first.Coefficients(0)[4], before);
  first.SetGain1(5.2109375f);
  SKIP_WITHOUT_SCIPY();
  std::vector<double> coefficients;
  for (ULONG k = 0; k < 2; ++k)
    for (int i = 0; i < 6; ++i) coefficients.push_back(first.Coefficients(k)[i]);
  const std::vector<double> hz = {53, 1000, 10000};
  auto scipy = scipy_oracle::Run(
      "c = data['c'].reshape(2, 6)\n"
      "h = 0.5\n"
      "for k in range(2):\n"
      "    w, hk = signal.freqz([c[k][0], 0, c[k][2]], [1, c[k][4], c[k][5]], worN=data['hz'], fs=48000)\n"
      "    h = h + hk\n"
      "for f, v in zip(data['hz'], 0.75 * h): put('db%d' % int(f), 20 * np.log10(abs(v)))\n",
      {{"c", coefficients}, {"hz", hz}});
  for (double f : hz) {
    CToneFilter t;
    t.SetGain1(5.2109375f);
    t.SetFrequency1(53);
    t.SetGain2(5.15234375f);
    t.SetFrequency2(10000);
    const double measured = MeasuredGainDb(f, 8000, [&](const SHORT* in, SHORT* out, ULONG n) {
      std::copy(in, in + n, out);
      t.ProcessInt16(out, n);
    });
    const double designed = scipy["db" + std::to_string(int(f))];
    std::printf("tone filter at %5.0f Hz: scipy %.3f dB, on the signal %.3f dB\n", f, designed, measured);
    EXPECT_NEAR(measured, designed, 0.05) << f << " Hz";
  }
}

}  // namespace
