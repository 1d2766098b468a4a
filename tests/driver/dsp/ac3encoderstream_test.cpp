// The AC-3 S/PDIF encoder stream between a fake engine output (upstream node
// and provider) and a fake device endpoint: opening, the chain's double-use
// refusals, the burst phase, the room rule, and ffmpeg's IEC 61937 demuxer on
// what the device would send, across a realignment and a new stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>

#include <unistd.h>
#include <fstream>
#include <string>
#include <vector>

#include "machine.h"
#include "shell.h"
#include "spdifencoderstream.h"

namespace {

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

class Ac3StreamTest : public ::testing::Test {
 protected:
  CAc3EncoderStream* NewStream() { return new (NonPagedPool, kSpdifStreamTag) CAc3EncoderStream(&device_, nullptr); }
  void Destroy(CAc3EncoderStream* s) { delete s; }

  // Opens, attaches the upstream; the stream as the device sees it.
  CAc3EncoderStream* Start(const WAVEFORMATEX& format) {
    CAc3EncoderStream* s = NewStream();
    EXPECT_EQ(s->Open(&format), STATUS_SUCCESS);
    EXPECT_EQ(s->SetProvider(&upstream_), STATUS_SUCCESS);
    EXPECT_EQ(s->Attach(IID_IAudioNode, &upstream_), STATUS_SUCCESS);
    return s;
  }

  // `frames` of PCM from `pcm`, 96 frames per tick; the device's bytes.
  void Stream(const std::vector<int16_t>& pcm, int channels, size_t frames, std::vector<BYTE>* out) {
    for (size_t f = 0; f + 96 <= frames; f += 96) {
      upstream_.Give(pcm.data() + (f % (pcm.size() / channels)) * channels, 96 * channels * 2);
      ASSERT_EQ(device_.Pull(out), STATUS_SUCCESS);
    }
  }

  plat::Machine machine_;
  FakeDevice device_;
  FakeUpstream upstream_;
};

TEST_F(Ac3StreamTest, OpenRefusesAndReleases) {
  struct Case {
    const char* what;
    WAVEFORMATEX format;
    NTSTATUS deviceOpen, deviceProvider, expect;
    int opens, closes;
  };
  const Case cases[] = {
      {"6 channels", Pcm(6), STATUS_SUCCESS, STATUS_SUCCESS, STATUS_SUCCESS, 1, 0},
      {"2 channels of 32 bits", Pcm(2, 48000, 32), STATUS_SUCCESS, STATUS_SUCCESS, STATUS_SUCCESS, 1, 0},
      {"8 channels", Pcm(8), STATUS_SUCCESS, STATUS_SUCCESS, STATUS_INVALID_PARAMETER, 0, 0},
      {"44.1 kHz", Pcm(6, 44100), STATUS_SUCCESS, STATUS_SUCCESS, STATUS_INVALID_PARAMETER, 0, 0},
      {"24-bit packed", Pcm(6, 48000, 24), STATUS_SUCCESS, STATUS_SUCCESS, STATUS_INVALID_PARAMETER, 0, 0},
      {"device refuses", Pcm(6), STATUS_DEVICE_REMOVED, STATUS_SUCCESS, STATUS_DEVICE_REMOVED, 1, 0},
      {"device has a provider", Pcm(6), STATUS_SUCCESS, STATUS_UNSUCCESSFUL, STATUS_UNSUCCESSFUL, 1, 1},
  };
  for (const Case& c : cases) {
    device_ = FakeDevice{};
    device_.openStatus = c.deviceOpen;
    device_.providerStatus = c.deviceProvider;
    CAc3EncoderStream* s = NewStream();
    EXPECT_EQ(s->Open(&c.format), c.expect) << c.what;
    EXPECT_EQ(device_.opens, c.opens) << c.what;
    EXPECT_EQ(device_.closes, c.closes) << c.what;
    EXPECT_EQ(s->Encoder() != nullptr, c.expect == STATUS_SUCCESS) << c.what;
    if (c.opens) {
      EXPECT_EQ(device_.opened.wFormatTag, WAVE_FORMAT_DOLBY_AC3_SPDIF) << c.what;
      EXPECT_EQ(device_.opened.nBlockAlign, 4) << c.what;
      EXPECT_EQ(device_.opened.nAvgBytesPerSec, 192000u) << c.what;
    }
    Destroy(s);
    EXPECT_EQ(device_.refs, 0) << c.what << ": every reference on the device is given back";
  }
}

TEST_F(Ac3StreamTest, ChainLinksAreHeldOnce) {
  CAc3EncoderStream* s = NewStream();
  WAVEFORMATEX f = Pcm(6);
  ASSERT_EQ(s->Open(&f), STATUS_SUCCESS);
  BYTE* a;
  ULONG an;
  EXPECT_EQ(s->GetData(&a, &an, &a, &an), STATUS_UNSUCCESSFUL) << "no upstream yet";
  EXPECT_EQ(s->Attach(IID_INodeControl, &upstream_), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(s->Attach(IID_IAudioNode, nullptr), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(s->Run(), STATUS_UNSUCCESSFUL) << "no device control yet";
  EXPECT_EQ(s->HasSpace(96), FALSE);
  EXPECT_EQ(s->Attach(IID_IAudioNode, &upstream_), STATUS_SUCCESS);
  EXPECT_EQ(upstream_.control_, static_cast<INodeControl*>(s));
  EXPECT_EQ(s->Attach(IID_IAudioNode, &upstream_), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(s->Connect(&device_), STATUS_UNSUCCESSFUL) << "the device's control is held already";
  EXPECT_EQ(s->SetProvider(nullptr), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(s->SetProvider(&upstream_), STATUS_SUCCESS);
  EXPECT_EQ(s->SetProvider(&upstream_), STATUS_UNSUCCESSFUL);
  // Equal ring positions: room while drained, not once the ring has data and is read up to.
  EXPECT_EQ(s->HasSpace(2048), TRUE);
  device_.room = FALSE;
  EXPECT_EQ(s->HasSpace(1), FALSE) << "the device's answer counts";
  device_.room = TRUE;
  EXPECT_EQ(s->Attach(IID_IAudioNode, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(upstream_.control_, nullptr);
  Destroy(s);
  EXPECT_EQ(device_.refs, 0);
}

TEST_F(Ac3StreamTest, BurstsKeepTheirPhase) {
  CAc3EncoderStream* s = Start(Pcm(6));
  std::vector<int16_t> pcm(1536 * 6);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = int16_t(3000 * std::sin(0.01 * double(i)));
  std::vector<BYTE> out;
  Stream(pcm, 6, 1536, &out);
  ASSERT_EQ(out.size(), 1536u * 4) << "as many S/PDIF frames as PCM frames";
  for (BYTE b : out) ASSERT_EQ(b, 0) << "the first burst period is silence";
  Stream(pcm, 6, 1536, &out);
  ASSERT_EQ(out.size(), 2u * 1536 * 4);
  const BYTE preamble[8] = {0x72, 0xF8, 0x1F, 0x4E, 0x01, 0x00, 0x00, 0x50};
  EXPECT_EQ(std::memcmp(out.data() + 6144, preamble, 8), 0) << "the first preamble at byte 6144";
  EXPECT_EQ(out[6144 + 8], 0x77);
  // Nothing received, nothing handed out.
  size_t before = out.size();
  ASSERT_EQ(device_.Pull(&out), STATUS_SUCCESS);
  EXPECT_EQ(out.size(), before);
  ULONG queued = 1;
  EXPECT_EQ(s->GetQueuedFrames(&queued), STATUS_SUCCESS);
  EXPECT_EQ(queued, 0u) << "96-frame ticks leave no whole block waiting after 1536 frames";
  Destroy(s);
}

// What the device would send, through ffmpeg's IEC 61937 demuxer and AC-3
// decoder: a 5.1 stream realigned by Advance in the middle (the device's
// stop and restart), then a new stereo stream as after a format change.
TEST_F(Ac3StreamTest, TheDeviceOutputDecodes) {
  const std::string ffmpeg = KT_FFMPEG;
  if (ffmpeg.empty()) GTEST_SKIP() << "ffmpeg is not installed: the stream's bursts are not checked by a decoder";
  std::string dir = (std::filesystem::path(::testing::TempDir()) / ("ac3-stream-" + std::to_string(::getpid()))).string();
  std::filesystem::create_directories(dir);

  std::vector<int16_t> six(48000 * 6), two(48000 * 2);
  for (size_t n = 0; n < 48000; ++n) {
    for (int c = 0; c < 6; ++c) six[n * 6 + c] = int16_t(4000 * std::sin(2 * M_PI * (200.0 + 300 * c) * double(n) / 48000));
    for (int c = 0; c < 2; ++c) two[n * 2 + c] = int16_t(4000 * std::sin(2 * M_PI * (500.0 + 700 * c) * double(n) / 48000));
  }
  std::vector<BYTE> out;
  CAc3EncoderStream* s = Start(Pcm(6));
  Stream(six, 6, 46080, &out);
  device_.writePosition = 4 * 1000;
  EXPECT_EQ(s->Advance(96), STATUS_SUCCESS);
  Stream(six, 6, 46080, &out);
  Destroy(s);
  const size_t firstStream = out.size();
  s = Start(Pcm(2));
  Stream(two, 2, 46080, &out);
  Destroy(s);
  EXPECT_EQ(firstStream % kAc3BurstBytes, 0u);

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
  // Every whole burst period after each stream's silent first period is a frame.
  const size_t bursts = firstStream / kAc3BurstBytes - 1 + (out.size() - firstStream) / kAc3BurstBytes - 1;
  std::error_code ec;
  EXPECT_EQ(std::filesystem::file_size(dir + "/device.f32", ec), bursts * 1536 * 6 * sizeof(float));
  // The stereo stream's frames carry silence in centre, surrounds and LFE.
  std::ifstream decoded(dir + "/device.f32", std::ios::binary);
  std::vector<float> y(bursts * 1536 * 6);
  decoded.read(reinterpret_cast<char*>(y.data()), std::streamsize(y.size() * sizeof(float)));
  double quiet = 0, loud = 0;
  for (size_t n = (bursts - 20) * 1536; n < bursts * 1536; ++n) {
    for (int c = 2; c < 6; ++c) quiet = std::max(quiet, double(std::fabs(y[n * 6 + c])));
    loud = std::max(loud, double(std::fabs(y[n * 6])));
  }
  EXPECT_LT(quiet, 1e-4);
  EXPECT_GT(loud, 0.05);
  std::filesystem::remove_all(dir);
}

}  // namespace
