// The direct source: each read adds the stream into the planes by the
// output count (centre (L + R) >> 1 rounded down, sides at 0.7079), one sink
// at a time, and it leaves the engine's entry when it goes.
#include <gtest/gtest.h>

#include <vector>

#include "directsourcestage.h"
#include "engine_fakes.h"
#include "machine.h"
#include "soundengine.h"

namespace {

// Drives a direct source stage from a fixed stereo source on a simulated machine and checks what
// each read width does to the caller's planes. The source fills interleaved 16-bit frames, the
// stage hands its voice to it through Connect, and the test then pulls through the stage's audio
// node with two, four, six and eight outputs. After that it checks the sink rules and the voice
// calls, and ends by releasing the voice before the engine, whose count must then reach zero.
class StereoSource : public AudioSourceDefaults<IAudioSource> {
 public:
  HRESULT QueryInterface(REFIID, PVOID* object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  NTSTATUS Connect(INodeControl* p) override {
    partner = p;
    return status;
  }
  NTSTATUS Read(PVOID buffer, ULONG frames) override {
    SHORT* s = static_cast<SHORT*>(buffer);
    // L + R is -1, an odd negative sum, so rounding down can be told from truncation: the shift
    // gives -1 and a centre of 9, where a division by 2 would give 0 and leave 10.
    for (ULONG i = 0; i < frames; ++i) s[2 * i] = 3, s[2 * i + 1] = -4;
    return STATUS_SUCCESS;
  }
  INodeControl* partner = nullptr;
  NTSTATUS status = STATUS_SUCCESS;
};

TEST(DirectSourceStageTest, ReadsAddByOutputCountAndTheStageLeavesTheEngine) {
  plat::Machine machine;
  engine_fakes::NullHost host;
  ISoundEngine* iface = nullptr;
  CpuInfo cpu = engine_fakes::ModelCpu(1, 1, 1);
  ASSERT_EQ(CreateSoundEngine(&iface, &host, nullptr, &cpu), S_OK);
  CSoundEngine* engine = static_cast<CSoundEngine*>(iface);
  StereoSource source;
  IVoiceControl* voice = nullptr;
  IUnknown* stage = nullptr;
  WAVEFORMATEX format{};
  ASSERT_EQ(NewDirectSourceStage(engine, &voice, &source, &format, 0, &stage), S_OK);
  ASSERT_NE(voice, nullptr);
  EXPECT_EQ(source.partner, static_cast<INodeControl*>(voice));
  IAudioNode* node = nullptr;
  ASSERT_EQ(stage->QueryInterface(IID_IAudioNode, reinterpret_cast<PVOID*>(&node)), S_OK);
  // The query's extra reference is given back at once; node stays usable because the voice's own
  // reference lasts until the Release near the end.
  node->Release();

  const float s = 0.7079f;
  struct Case {
    int read;
    std::vector<float> planes;  // L R BL BR C LFE SL SR after adding to 10 everywhere
  } cases[] = {
      {2, {13, 6, 10, 10, 10, 10, 10, 10}},
      {4, {13, 6, 13, 6, 10, 10, 10, 10}},
      {6, {13, 6, 13, 6, 9, 10, 10, 10}},  // (3 - 4) >> 1 = -1
      {8, {13, 6, 10 + 3 * s, 10 - 4 * s, 9, 10, 10 + 3 * s, 10 - 4 * s}},
  };
  for (const Case& c : cases) {
    // Starting at 10 tells adding from overwriting: left must read 13, not 3.
    std::vector<std::vector<float>> p(8, std::vector<float>(128, 10.0f));
    ULONG f[4] = {};
    switch (c.read) {
      case 2: node->ReadFloat2(p[0].data(), p[1].data(), &f[0], 128, 0); break;
      case 4: node->ReadFloat4(p[0].data(), p[1].data(), &f[0], p[2].data(), p[3].data(), &f[1], 128, 0); break;
      case 6:
        node->ReadFloat6(p[0].data(), p[1].data(), &f[0], p[2].data(), p[3].data(), &f[1], p[4].data(), p[5].data(),
                         &f[2], 128, 0);
        break;
      case 8:
        node->ReadFloat8(p[0].data(), p[1].data(), &f[0], p[2].data(), p[3].data(), &f[1], p[4].data(), p[5].data(),
                         &f[2], p[6].data(), p[7].data(), &f[3], 128, 0);
        break;
    }
    // The last of the 128 frames is checked, so a loop that ends early shows up.
    for (ULONG i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(p[i][127], c.planes[i]) << c.read << " plane " << i;
    for (ULONG k : f) EXPECT_EQ(k, 0u) << "the flags are not touched";
  }
  // One sink until it is let go.
  engine_fakes::NodeBase a, b;
  INodeControl* first = reinterpret_cast<INodeControl*>(&a);
  INodeControl* second = reinterpret_cast<INodeControl*>(&b);
  CDirectSourceStage* object = static_cast<CDirectSourceStage*>(static_cast<CUnknownBase*>(stage));
  node->Connect(first);
  // A second sink is refused while the first is held; connecting null lets it go, and the same
  // call then succeeds.
  node->Connect(second);
  EXPECT_EQ(object->GetSink(), first);
  node->Connect(nullptr);
  node->Connect(second);
  EXPECT_EQ(object->GetSink(), second);
  EXPECT_EQ(voice->HasSpace(128), 0);
  EXPECT_EQ(voice->Run(), S_OK);
  EXPECT_EQ(voice->SetChannelVolume(0, 1), E_NOTIMPL);
  EXPECT_EQ(voice->Release(), 0u);
  EXPECT_EQ(iface->Release(), 0u);
  EXPECT_TRUE(machine.Shutdown().empty());
}

}  // namespace
