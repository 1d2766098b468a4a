// Drives the AC-3 encoder as the S/PDIF stream does: interleaved 16-bit PCM
// (WAVE order FL FR FC LFE BL BR) in blocks of 256 frames, each finished frame
// wrapped into a 6144-byte IEC 61937 burst. Shared by the tests and the bench.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "ac3encoder.h"

namespace ac3rig {

inline constexpr int kChannels = 6;
inline constexpr int kFrameSamples = 6 * kAc3BlockSamples;
inline constexpr SHORT kConfig1 = 15;    // fscod 0, LFE on, acmod 7
inline constexpr SHORT kConfig2 = 1183;  // bandwidth code 9, dsurmod 0, dialnorm 31

struct BlockResult {
  SHORT status;
  SHORT frameWords;
};

// One encoder and the stream's part of the work around it.
class Encoder {
 public:
  Encoder() : m_enc(new (NonPagedPool, kAc3EncoderTag) CAc3Encoder()) {}
  ~Encoder() { delete m_enc; }
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  CAc3Encoder& encoder() { return *m_enc; }

  // `present` clears channels (A/52 order L C R Ls Rs LFE) to mark them absent.
  BlockResult Block(const int16_t* pcm, const bool present[6] = nullptr, SHORT config1 = kConfig1,
                    SHORT config2 = kConfig2, ULONG request = kAc3RequestEncode) {
    double* in = m_enc->InputBlock();
    for (int i = 0; i < kChannels * kAc3BlockSamples; ++i) in[i] = pcm[i] * (1.0 / 32768.0) + double(1e-20f);
    static constexpr int kWaveIndex[6] = {0, 2, 1, 4, 5, 3};  // L C R Ls Rs LFE in WAVE order
    const double* channels[6];
    SHORT strides[6];
    for (int c = 0; c < 6; ++c) {
      bool on = present == nullptr || present[c];
      channels[c] = on ? in + kWaveIndex[c] : nullptr;
      strides[c] = on ? kChannels : 0;
    }
    SHORT reserved[6] = {};
    UCHAR* half = m_enc->FillingHalf();
    if (m_block == 0) {
      std::memset(half, 0, kAc3BurstBytes);
      m_words = 0;
    }
    Ac3InputDescriptor d = {};
    d.Tag = 10;
    d.Channels = channels;
    d.Strides = strides;
    d.Reserved = reserved;
    d.Config1 = config1;
    d.Config2 = config2;
    d.Payload = reinterpret_cast<USHORT*>(half + 8);
    d.WordsSoFar = m_words;
    Ac3Reply reply = {};
    m_enc->EncodeBlock(&reply, request, &d, nullptr);
    if (reply.Output == nullptr) return {reply.Status, -1};
    m_words = reply.Output->FrameWords;
    if (++m_block == 6) {
      m_block = 0;
      const uint16_t preamble[4] = {0xF872, 0x4E1F, 0x0001, static_cast<uint16_t>(m_words * 16)};
      std::memcpy(half, preamble, sizeof(preamble));
      bursts.insert(bursts.end(), half, half + kAc3BurstBytes);
      m_enc->SwitchHalves();
    }
    return {reply.Status, m_words};
  }

  // Whole frames of `frames` samples of interleaved 6-channel PCM.
  void Encode(const int16_t* pcm, size_t frames) {
    for (size_t f = 0; f + kAc3BlockSamples <= frames; f += kAc3BlockSamples) Block(pcm + f * kChannels);
  }

  // The A/52 bytes of burst `i` (the payload's words byte-swapped back).
  std::vector<uint8_t> FrameBytes(size_t i) const {
    std::vector<uint8_t> out(kAc3FrameWords * 2);
    const uint8_t* p = bursts.data() + i * kAc3BurstBytes + 8;
    for (int w = 0; w < kAc3FrameWords; ++w) {
      out[2 * w] = p[2 * w + 1];
      out[2 * w + 1] = p[2 * w];
    }
    return out;
  }

  std::vector<uint8_t> bursts;

 private:
  CAc3Encoder* m_enc;
  int m_block = 0;
  SHORT m_words = 0;
};

}  // namespace ac3rig
