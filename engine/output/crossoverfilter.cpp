/*
 * Splits a signal into a low and a high band from the sum and difference of two recursive allpass
 * branches, one of second order and one of third. SetCutoff derives the coefficients that both
 * processing paths use, and Init must come first because it also clears the histories.
 * ProcessSample and Process run the same recursion over the same rings, so the two may be mixed on
 * one stream.
 */
#include "crossoverfilter.h"

#include <cmath>

namespace {

constexpr double kCrossoverPi = 3.141592653589793;
constexpr double kBranchA = 0.12;
constexpr double kBranchB = 0.5545;

// One slot back, modulo the ring's length: from the position on, the slots
// hold the samples newest first.
LONG Back(LONG pos, LONG length) { return pos == 0 ? length - 1 : pos - 1; }

}  // namespace

VOID CCrossoverFilter::Init(float corner, float rate) {
  SetCutoff(corner, rate);
  for (double& v : inA) v = 0.0;
  for (double& v : inB) v = 0.0;
  for (double& v : outA) v = 0.0;
  for (double& v : outB) v = 0.0;
  posInA = posInB = posOutA = posOutB = 0;
}

VOID CCrossoverFilter::SetCutoff(float corner, float rate) {
  const double r = static_cast<double>(corner) / static_cast<double>(rate);
  // A corner at a quarter of the rate gives d = 0 and the plain halfband branches: 12000 at 48000
  // leaves a1 = 0.12, b2 = 0.5545 and a2, b1 and b3 zero. The histories are not touched.
  d = std::sin(kCrossoverPi * (0.25 - r)) / std::sin(kCrossoverPi * (0.25 + r));
  const double dd = d * d;
  a1 = (dd + kBranchA) / (1.0 + kBranchA * dd);
  a2 = -2.0 * (1.0 + kBranchA) * d / (1.0 + kBranchA * dd);
  const double nb = 1.0 + kBranchB * dd;
  const double k = 3.0 + 2.0 * kBranchB;
  b3 = -d * (dd + kBranchB) / nb;
  b2 = (k * dd + kBranchB) / nb;
  b1 = -d * (k + kBranchB * dd) / nb;
}

VOID CCrossoverFilter::ProcessSample(double x, double* high, double* low) {
  posInA = Back(posInA, 3);
  inA[posInA] = x;
  posInB = Back(posInB, 4);
  inB[posInB] = x;
  // The input rings have already stepped, so position + 1 is the previous sample; the output rings
  // step only after the sums, so their own position still holds the previous result.
  const double x1a = inA[(posInA + 1) % 3], x2a = inA[(posInA + 2) % 3];
  const double y1a = outA[posOutA], y2a = outA[(posOutA + 1) % 2];
  const double a = a1 * x + a2 * x1a + x2a - a2 * y1a - a1 * y2a;
  const double x1b = inB[(posInB + 1) % 4], x2b = inB[(posInB + 2) % 4], x3b = inB[(posInB + 3) % 4];
  const double y1b = outB[posOutB], y2b = outB[(posOutB + 1) % 3], y3b = outB[(posOutB + 2) % 3];
  const double b = b3 * x + b2 * x1b + b1 * x2b + x3b - b1 * y1b - b2 * y2b - b3 * y3b;
  posOutA = Back(posOutA, 2);
  outA[posOutA] = a;
  posOutB = Back(posOutB, 3);
  outB[posOutB] = b;
  *high = (a - b) * 0.5;
  *low = (a + b) * 0.5;
}

VOID CCrossoverFilter::Process(const float* in, float* high, float* low, ULONG count) {
  if (count == 0) return;
  // The rings as registers through the block (newest first from each
  // position), written back newest first from position 0.
  double xa1 = inA[posInA], xa2 = inA[(posInA + 1) % 3];
  double xb1 = inB[posInB], xb2 = inB[(posInB + 1) % 4], xb3 = inB[(posInB + 2) % 4];
  double ya1 = outA[posOutA], ya2 = outA[(posOutA + 1) % 2];
  double yb1 = outB[posOutB], yb2 = outB[(posOutB + 1) % 3], yb3 = outB[(posOutB + 2) % 3];
  for (ULONG i = 0; i < count; ++i) {
    // Read before either output is written, so in may be the same buffer as high or low.
    const double x = static_cast<double>(in[i]);
    const double a = a1 * x + a2 * xa1 + xa2 - a2 * ya1 - a1 * ya2;
    const double b = b3 * x + b2 * xb1 + b1 * xb2 + xb3 - b1 * yb1 - b2 * yb2 - b3 * yb3;
    xa2 = xa1, xa1 = x;
    xb3 = xb2, xb2 = xb1, xb1 = x;
    ya2 = ya1, ya1 = a;
    yb3 = yb2, yb2 = yb1, yb1 = b;
    high[i] = static_cast<float>((a - b) * 0.5);
    low[i] = static_cast<float>((a + b) * 0.5);
  }
  // The next ProcessSample steps back from 0 onto the last slot of each input ring and overwrites
  // it, so these zeros are never read.
  inA[0] = xa1, inA[1] = xa2, inA[2] = 0.0;
  inB[0] = xb1, inB[1] = xb2, inB[2] = xb3, inB[3] = 0.0;
  outA[0] = ya1, outA[1] = ya2;
  outB[0] = yb1, outB[1] = yb2, outB[2] = yb3;
  posInA = posInB = posOutA = posOutB = 0;
}
