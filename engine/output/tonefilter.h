// The room virtualiser's two-resonator tone filter: two bands, each a
// second-order resonator at its own frequency and gain, summed onto the
// signal. A plain member of its owner; the owner designs it (Design or a
// setter) before the first process call.
#pragma once

#include "wdm.h"

// The slot layout the tone filter fills; the base's process and design
// slots do nothing.
class CToneFilterBase {
 public:
  virtual ULONG ProcessFloat(float*, ULONG) { return 0; }
  virtual ULONG ProcessInt16(SHORT*, ULONG) { return 0; }
  virtual ULONG Design() { return 0; }
  virtual VOID SetGain1(float) {}
  virtual VOID SetFrequency1(LONG) {}
  virtual VOID SetGain2(float) {}
  virtual VOID SetFrequency2(LONG) {}

 protected:
  ~CToneFilterBase() = default;
};

class CToneFilter final : public CToneFilterBase {
 public:
  CToneFilter() = default;
  ~CToneFilter() = default;

  ULONG ProcessFloat(float* samples, ULONG n) override;
  ULONG ProcessInt16(SHORT* samples, ULONG n) override;
  ULONG Design() override;
  VOID SetGain1(float db) override;
  VOID SetFrequency1(LONG hz) override;
  VOID SetGain2(float db) override;
  VOID SetFrequency2(LONG hz) override;

  // Resonator k's {b0, 0, b2, 0, a1, a2}.
  const float* Coefficients(ULONG k) const { return m_Band[k & 1].Coefficients; }

 private:
  struct Band {
    float State[2];  // newest first
    float Coefficients[6];
  };
  float Resonate(Band& band, float x);

  float m_Gain1 = 0.0f;
  LONG m_Frequency1 = 100;
  float m_Gain2 = 0.0f;
  LONG m_Frequency2 = 8000;
  Band m_Band[2] = {};
};
