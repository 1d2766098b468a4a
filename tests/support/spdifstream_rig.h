// What the S/PDIF encoder streams' tests share: a fake engine output
// (upstream node and provider) and a fake device endpoint around the stream
// under test, PCM formats, and ffmpeg's IEC 61937 demuxer and decoder on
// what the device would send.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "machine.h"
#include "shell.h"
#include "queryinterface.h"
#include "spdifencoderstream.h"

namespace spdifrig {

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
  // As a node read by the stream's pull form: what was given, written into
  // the ring at the position, wrapping at its end; `reads` counts the calls
  // by channel count (2, 4, 6).
  NTSTATUS ReadInt2(PVOID ring, ULONG bytes, ULONG* position) override { return Render(2, ring, bytes, position); }
  NTSTATUS ReadInt4(PVOID ring, ULONG bytes, ULONG* position) override { return Render(4, ring, bytes, position); }
  NTSTATUS ReadInt6(PVOID ring, ULONG bytes, ULONG* position) override { return Render(6, ring, bytes, position); }
  void Give(const void* data, size_t bytes) {
    pending_.assign(static_cast<const BYTE*>(data), static_cast<const BYTE*>(data) + bytes);
  }
  int reads[7] = {};
  INodeControl* control_ = nullptr;

 private:
  NTSTATUS Render(int channels, PVOID ring, ULONG bytes, ULONG* position) {
    ++reads[channels];
    for (BYTE b : pending_) {
      static_cast<BYTE*>(ring)[*position] = b;
      *position = (*position + 1) % bytes;
    }
    pending_.clear();
    return STATUS_SUCCESS;
  }
  std::vector<BYTE> pending_, handed_;
};

// The device endpoint: counts what it is asked and pulls like the device.
class FakeDevice : public IRenderEndpoint,
                   public NodeControlDefaults<>,
                   public IRenderBufferInfo,
                   public IRenderConsumer {
 public:
  STDMETHODIMP QueryInterface(REFIID iid, PVOID* object) override {
    return kttest::AnswerQuery(iid, object,
                               {{IID_IRenderConsumer, static_cast<IRenderConsumer*>(this)},
                                {IID_IRenderBufferInfo, static_cast<IRenderBufferInfo*>(this)}});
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

inline WAVEFORMATEX Pcm(WORD channels, DWORD rate = 48000, WORD bits = 16) {
  WAVEFORMATEX f = {};
  f.wFormatTag = WAVE_FORMAT_PCM;
  f.nChannels = channels;
  f.nSamplesPerSec = rate;
  f.wBitsPerSample = bits;
  f.nBlockAlign = WORD(channels * bits / 8);
  f.nAvgBytesPerSec = rate * f.nBlockAlign;
  return f;
}

// The stream under test, `StreamT`, between the fakes.
template <class StreamT>
class StreamTest : public ::testing::Test {
 protected:
  StreamT* NewStream() { return new (NonPagedPool, kSpdifStreamTag) StreamT(&device_, nullptr); }
  void Destroy(StreamT* s) { delete s; }

  // Opens, attaches the upstream; the stream as the device sees it.
  StreamT* Start(const WAVEFORMATEX& format) {
    StreamT* s = NewStream();
    EXPECT_EQ(s->Open(&format), STATUS_SUCCESS);
    EXPECT_EQ(s->SetProvider(&upstream_), STATUS_SUCCESS);
    EXPECT_EQ(s->Attach(IID_IAudioNode, &upstream_), STATUS_SUCCESS);
    return s;
  }

  // `frames` of PCM from `pcm`, 96 frames per tick; the device's bytes.
  template <typename T>
  void Stream(const std::vector<T>& pcm, int channels, size_t frames, std::vector<BYTE>* out) {
    for (size_t f = 0; f + 96 <= frames; f += 96) {
      upstream_.Give(pcm.data() + (f % (pcm.size() / channels)) * channels, 96 * channels * sizeof(T));
      ASSERT_EQ(device_.Pull(out), STATUS_SUCCESS);
    }
  }

  plat::Machine machine_;
  FakeDevice device_;
  FakeUpstream upstream_;
};

// A fresh folder for one test's files, removed with it.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& name)
      : path_((std::filesystem::path(::testing::TempDir()) / (name + "-" + std::to_string(::getpid()))).string()) {
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// What the device would send, written to `dir` and decoded by `ffmpeg`
// through its IEC 61937 demuxer with every check it has (CRCs included, the
// first error fatal): the decoded samples as floats; `errors` and `status`
// what ffmpeg said.
inline std::vector<float> DecodeDeviceBytes(const std::string& ffmpeg, const std::string& dir,
                                            const std::vector<BYTE>& bytes, std::string* errors, int* status) {
  const std::string file = dir + "/device.spdif", decoded = dir + "/device.f32";
  {
    std::ofstream f(file, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  *errors = testsupport::Shell(ffmpeg +
                                   " -nostdin -hide_banner -v error -y -err_detect "
                                   "crccheck+bitstream+buffer+explode -xerror -f spdif -i " +
                                   file + " -f f32le -c:a pcm_f32le " + decoded + " 2>&1",
                               status);
  std::error_code ec;
  const auto size = std::filesystem::file_size(decoded, ec);
  if (ec) return {};
  std::vector<float> y(size_t(size) / sizeof(float));
  std::ifstream in(decoded, std::ios::binary);
  in.read(reinterpret_cast<char*>(y.data()), std::streamsize(y.size() * sizeof(float)));
  return y;
}

}  // namespace spdifrig
