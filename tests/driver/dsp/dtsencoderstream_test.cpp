// The DTS S/PDIF encoder stream between a fake engine output and a fake
// device endpoint: opening, the burst phase, and ffmpeg's IEC 61937 demuxer
// and DTS decoder on what the device would send.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>

#include <unistd.h>
#include <fstream>
#include <string>
#include <vector>

#include "dtsencoderstream.h"
#include "machine.h"
#include "shell.h"

namespace dtsstreamtest {

// The engine's end: hands out the PCM it is given, once.
class FakeUpstream : public AudioNodeDefaults<>, public IRenderProvider {
 public:
  STDMETHODIMP QueryInterface(REFIID, PVOID* object) override {
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 1; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  NTSTATUS Connect(INodeControl* control) override {
    control_ = control;
    return STATUS_SUCCESS;
  }
  STDMETHODIMP GetData(BYTE** first, ULONG* firstBytes, BYTE** second, ULONG* secondBytes) override {
    *first = pending_.empty() ? nullptr : pending_.data();
    *firstBytes = ULONG(pending_.size());
    *second = nullptr;
    *secondBytes = 0;
    handed_.swap(pending_);  // stays valid until the next call
    pending_.clear();
    return STATUS_SUCCESS;
  }
  void Give(const void* data, size_t bytes) {
    pending_.assign(static_cast<const BYTE*>(data), static_cast<const BYTE*>(data) + bytes);
  }
  INodeControl* control_ = nullptr;

 private:
  std::vector<BYTE> pending_, handed_;
};

// The device endpoint: counts what it is asked and pulls like the device.
class FakeDevice : public IRenderEndpoint,
                   public NodeControlDefaults<>,
                   public IRenderBufferInfo,
                   public IRenderConsumer {
 public:
  STDMETHODIMP QueryInterface(REFIID iid, PVOID* object) override {
    if (IsEqualGUIDAligned(iid, IID_IRenderConsumer)) {
      *object = static_cast<IRenderConsumer*>(this);
    } else if (IsEqualGUIDAligned(iid, IID_IRenderBufferInfo)) {
      *object = static_cast<IRenderBufferInfo*>(this);
    } else {
      *object = nullptr;
      return STATUS_INVALID_PARAMETER;
    }
    ++refs;
    return STATUS_SUCCESS;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ULONG(++refs); }
  STDMETHODIMP_(ULONG) Release() override { return ULONG(--refs); }
  STDMETHODIMP Open(const WAVEFORMATEX* format) override {
    opened = *format;
    ++opens;
    return openStatus;
  }
  STDMETHODIMP Close() override {
    ++closes;
    return STATUS_SUCCESS;
  }
  STDMETHODIMP Attach(REFIID, IAudioNode* node) override {
    if (node) {
      source = node;
      return node->Connect(static_cast<INodeControl*>(this));
    }
    if (source) source->Connect(nullptr);
    source = nullptr;
    return STATUS_SUCCESS;
  }
  STDMETHODIMP SetState(ULONG, ULONG*) override { return STATUS_SUCCESS; }
  HRESULT HasSpace(ULONG) override { return room; }
  HRESULT Advance(ULONG) override { return STATUS_SUCCESS; }
  STDMETHODIMP GetBufferInfo(BYTE**, ULONG*, WAVEFORMATEX*) override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP GetWritePosition(ULONG* offset) override {
    *offset = writePosition;
    return STATUS_SUCCESS;
  }
  STDMETHODIMP SetProvider(IRenderProvider* p) override {
    if (p && providerStatus != STATUS_SUCCESS) return providerStatus;
    provider = p;
    return STATUS_SUCCESS;
  }
  // One pull as the device's service would make; appends what it got.
  NTSTATUS Pull(std::vector<BYTE>* out) {
    BYTE *a = nullptr, *b = nullptr;
    ULONG an = 0, bn = 0;
    NTSTATUS s = provider->GetData(&a, &an, &b, &bn);
    if (an) out->insert(out->end(), a, a + an);
    if (bn) out->insert(out->end(), b, b + bn);
    return s;
  }

  int refs = 0, opens = 0, closes = 0;
  NTSTATUS openStatus = STATUS_SUCCESS;
  NTSTATUS providerStatus = STATUS_SUCCESS;
  HRESULT room = TRUE;
  ULONG writePosition = 0;
  WAVEFORMATEX opened = {};
  IRenderProvider* provider = nullptr;
  IAudioNode* source = nullptr;
};

WAVEFORMATEX Pcm(WORD channels, DWORD rate = 48000, WORD bits = 16) {
  WAVEFORMATEX f = {};
  f.wFormatTag = WAVE_FORMAT_PCM;
  f.nChannels = channels;
  f.nSamplesPerSec = rate;
  f.wBitsPerSample = bits;
  f.nBlockAlign = WORD(channels * bits / 8);
  f.nAvgBytesPerSec = rate * f.nBlockAlign;
  return f;
}

class DtsStreamTest : public ::testing::Test {
 protected:
  CDtsEncoderStream* NewStream() { return new (NonPagedPool, kSpdifStreamTag) CDtsEncoderStream(&device_, nullptr); }
  void Destroy(CDtsEncoderStream* s) { delete s; }

  CDtsEncoderStream* Start(const WAVEFORMATEX& format) {
    CDtsEncoderStream* s = NewStream();
    EXPECT_EQ(s->Open(&format), STATUS_SUCCESS);
    EXPECT_EQ(s->SetProvider(&upstream_), STATUS_SUCCESS);
    EXPECT_EQ(s->Attach(IID_IAudioNode, &upstream_), STATUS_SUCCESS);
    return s;
  }

  // `frames` of 6-channel PCM, 96 frames per tick; the device's bytes.
  template <typename T>
  void Stream(const std::vector<T>& pcm, size_t frames, std::vector<BYTE>* out) {
    for (size_t f = 0; f + 96 <= frames; f += 96) {
      upstream_.Give(pcm.data() + (f % (pcm.size() / 6)) * 6, 96 * 6 * sizeof(T));
      ASSERT_EQ(device_.Pull(out), STATUS_SUCCESS);
    }
  }

  plat::Machine machine_;
  FakeDevice device_;
  FakeUpstream upstream_;
};

TEST_F(DtsStreamTest, OpenRefusesAndReleases) {
  struct Case {
    const char* what;
    WAVEFORMATEX format;
    NTSTATUS deviceOpen, expect;
    int opens;
  };
  const Case cases[] = {
      {"6 channels", Pcm(6), STATUS_SUCCESS, STATUS_SUCCESS, 1},
      {"6 channels of 32 bits", Pcm(6, 48000, 32), STATUS_SUCCESS, STATUS_SUCCESS, 1},
      {"2 channels", Pcm(2), STATUS_SUCCESS, STATUS_INVALID_PARAMETER, 0},
      {"8 channels", Pcm(8), STATUS_SUCCESS, STATUS_INVALID_PARAMETER, 0},
      {"44.1 kHz", Pcm(6, 44100), STATUS_SUCCESS, STATUS_INVALID_PARAMETER, 0},
      {"24-bit packed", Pcm(6, 48000, 24), STATUS_SUCCESS, STATUS_INVALID_PARAMETER, 0},
      {"device refuses", Pcm(6), STATUS_DEVICE_REMOVED, STATUS_DEVICE_REMOVED, 1},
  };
  for (const Case& c : cases) {
    device_ = FakeDevice{};
    device_.openStatus = c.deviceOpen;
    CDtsEncoderStream* s = NewStream();
    EXPECT_EQ(s->Open(&c.format), c.expect) << c.what;
    EXPECT_EQ(device_.opens, c.opens) << c.what;
    EXPECT_EQ(s->Encoder() != nullptr, c.expect == STATUS_SUCCESS) << c.what;
    if (c.opens) EXPECT_EQ(device_.opened.wFormatTag, WAVE_FORMAT_DOLBY_AC3_SPDIF) << c.what;
    Destroy(s);
    EXPECT_EQ(device_.refs, 0) << c.what << ": every reference on the device is given back";
  }
}

TEST_F(DtsStreamTest, BurstsKeepTheirPhase) {
  CDtsEncoderStream* s = Start(Pcm(6));
  std::vector<int16_t> pcm(1536 * 6);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = int16_t(3000 * std::sin(0.01 * double(i)));
  std::vector<BYTE> out;
  Stream(pcm, 1536, &out);
  ASSERT_EQ(out.size(), 1536u * 4) << "as many S/PDIF frames as PCM frames";
  for (size_t i = 0; i < 2048; ++i) ASSERT_EQ(out[i], 0) << "the first burst period is silence";
  const BYTE preamble[12] = {0x72, 0xF8, 0x1F, 0x4E, 0x0B, 0x00, 0x78, 0x3F, 0xFE, 0x7F, 0x01, 0x80};
  EXPECT_EQ(std::memcmp(out.data() + 2048, preamble, 12), 0) << "the first preamble at byte 2048";
  EXPECT_EQ(std::memcmp(out.data() + 4096, preamble, 12), 0) << "one burst per 512 frames";
  size_t before = out.size();
  ASSERT_EQ(device_.Pull(&out), STATUS_SUCCESS);
  EXPECT_EQ(out.size(), before) << "nothing received, nothing handed out";
  Destroy(s);
}

// What the device would send, through ffmpeg's IEC 61937 demuxer and DTS
// decoder, for 16-bit and 32-bit input.
TEST_F(DtsStreamTest, TheDeviceOutputDecodes) {
  const std::string ffmpeg = KT_FFMPEG;
  if (ffmpeg.empty()) GTEST_SKIP() << "ffmpeg is not installed: the stream's bursts are not checked by a decoder";
  std::string dir = (std::filesystem::path(::testing::TempDir()) / ("dts-stream-" + std::to_string(::getpid()))).string();
  std::filesystem::create_directories(dir);
  std::vector<int16_t> pcm16(48000 * 6);
  std::vector<int32_t> pcm32(48000 * 6);
  for (size_t n = 0; n < 48000; ++n) {
    for (int c = 0; c < 6; ++c) {
      double x = 4000 * std::sin(2 * M_PI * (c == 3 ? 50.0 : 200.0 + 300 * c) * double(n) / 48000);
      pcm16[n * 6 + c] = int16_t(std::lround(x));
      pcm32[n * 6 + c] = int32_t(std::lround(x * 65536));
    }
  }
  for (int bits : {16, 32}) {
    device_ = FakeDevice{};
    upstream_ = FakeUpstream{};
    std::vector<BYTE> out;
    CDtsEncoderStream* s = Start(Pcm(6, 48000, WORD(bits)));
    if (bits == 16) {
      Stream(pcm16, 23040, &out);
    } else {
      Stream(pcm32, 23040, &out);
    }
    Destroy(s);
    ASSERT_EQ(out.size() % kDtsBurstBytes, 0u);
    std::string file = dir + "/device.spdif";
    {
      std::ofstream f(file, std::ios::binary);
      f.write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size()));
    }
    int status = 0;
    std::string errors = testsupport::Shell(ffmpeg +
                                                " -nostdin -hide_banner -v error -y -err_detect "
                                                "crccheck+bitstream+buffer+explode -xerror -f spdif -i " +
                                                file + " -f f32le -c:a pcm_f32le " + dir + "/device.f32 2>&1",
                                            &status);
    EXPECT_EQ(status, 0) << errors;
    EXPECT_EQ(errors, "");
    const size_t bursts = out.size() / kDtsBurstBytes - 1;
    std::error_code ec;
    EXPECT_EQ(std::filesystem::file_size(dir + "/device.f32", ec), bursts * 512 * 6 * sizeof(float)) << bits;
    std::ifstream decoded(dir + "/device.f32", std::ios::binary);
    std::vector<float> y(bursts * 512 * 6);
    decoded.read(reinterpret_cast<char*>(y.data()), std::streamsize(y.size() * sizeof(float)));
    double peak = 0;
    for (size_t n = y.size() / 2; n < y.size(); n += 6) peak = std::max(peak, double(std::fabs(y[n])));
    EXPECT_NEAR(peak, 4000.0 / 32768, 0.01) << bits << "-bit input keeps its level";
  }
  std::filesystem::remove_all(dir);
}

}  // namespace dtsstreamtest
