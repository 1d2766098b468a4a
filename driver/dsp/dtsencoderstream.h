// The DTS S/PDIF encoder stream: six channels of 48 kHz PCM leave as one
// 2048-byte IEC 61937 DTS burst per 512 input frames.
#pragma once

#include "dtsencoder.h"
#include "spdifencoderstream.h"

class CDtsEncoderStream : public CSpdifEncoderStream {
 public:
  CDtsEncoderStream(IRenderEndpoint* downstream, PUNKNOWN outerUnknown)
      : CSpdifEncoderStream(downstream, outerUnknown) {}
  ~CDtsEncoderStream() override;

  STDMETHODIMP Open(const WAVEFORMATEX* format) override;
  // Frees the encoder, then closes the downstream endpoint; the stream can
  // be opened again.
  STDMETHODIMP Close() override;
  HRESULT Advance(ULONG frames) override;
  STDMETHODIMP GetData(BYTE** first, ULONG* firstBytes, BYTE** second, ULONG* secondBytes) override;

  const CDtsEncoder* Encoder() const { return m_pEncoder; }

 private:
  CDtsEncoder* m_pEncoder = nullptr;
  UCHAR m_Block[kDtsFrameSamples * kDtsInputChannels * 4] = {};
  UCHAR m_Burst[2 * kDtsBurstBytes] = {};
  UCHAR* m_pFilling = nullptr;
  ULONG m_OutputPosition = 0;
};
