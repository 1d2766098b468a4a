// The band splitter shared by the bass manager and the matrix decoder: a
// power-complementary pair of allpass branches (a fifth-order halfband
// prototype moved to the corner by a first-order allpass transformation).
// Low = (A + B) / 2, high = (A - B) / 2, so low + high is the allpass A and
// |low|^2 + |high|^2 = 1 at every frequency.
#pragma once

#include "wdm.h"

struct CCrossoverFilter {
  double d;
  double a1;
  double a2;
  double b3;
  double b2;
  double b1;
  double inA[3];
  double inB[4];
  double outA[2];
  double outB[3];
  LONG posInA;
  LONG posInB;
  LONG posOutA;
  LONG posOutB;

  VOID Init(float corner, float rate);
  VOID SetCutoff(float corner, float rate);
  VOID ProcessSample(double x, double* high, double* low);
  VOID Process(const float* in, float* high, float* low, ULONG count);
};
