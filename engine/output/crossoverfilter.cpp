#include "crossoverfilter.h"

#include <cmath>

namespace {

constexpr double kPi = 3.141592653589793;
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
  d = std::sin(kPi * (0.25 - r)) / std::sin(kPi * (0.25 + r));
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
  for (ULONG i = 0; i < count; ++i) {
    double h = 0.0, l = 0.0;
    ProcessSample(static_cast<double>(in[i]), &h, &l);
    high[i] = static_cast<float>(h);
    low[i] = static_cast<float>(l);
  }
}
