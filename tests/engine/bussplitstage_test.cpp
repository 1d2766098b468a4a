// The bus split stage: the front pair to the stereo consumer, the other
// channels to the multichannel consumer with the downmix weights, and with
// the matrix decoder running a 5 ms delay; consumers and their forwarding.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "bussplitstage.h"
#include "engine_fakes.h"
#include "engineparams.h"
#include "machine.h"
#include "queryinterface.h"

namespace {

// Channel c of frame i is value(c, i), as 16-bit samples or floats.
class PlaneSource : public AudioSourceDefaults<IAudioSource> {
 public:
  HRESULT QueryInterface(REFIID, PVOID* object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  // The count is a constant because the source is a member of the fixture, which alone decides its
  // lifetime.
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  NTSTATUS Connect(INodeControl* p) override {
    partner = p;
    return STATUS_SUCCESS;
  }
  // The buffer is an array of plane pointers, one per channel, not interleaved samples. It writes
  // exactly `channels` planes, so the caller has to supply that many. The frame counter moves on
  // with each call, which keeps the signal continuous over blocks and lets a test see whether
  // anything was read.
  NTSTATUS Read(PVOID buffer, ULONG frames) override {
    PVOID* planes = static_cast<PVOID*>(buffer);
    for (ULONG c = 0; c < channels; ++c) {
      for (ULONG i = 0; i < frames; ++i) {
        const float v = value(c, frame + i);
        if (bytes == 2) {
          static_cast<SHORT*>(planes[c])[i] = static_cast<SHORT>(v);
        } else {
          static_cast<float*>(planes[c])[i] = v;
        }
      }
    }
    frame += frames;
    return STATUS_SUCCESS;
  }
  ULONG channels = 8, bytes = 4, frame = 0;
  // A plain function pointer, so a test can replace it only with a lambda that captures nothing.
  // The default tells channels apart by level: channel 4 is 5000.
  float (*value)(ULONG, ULONG) = [](ULONG c, ULONG) { return 1000.0f * (c + 1); };
  INodeControl* partner = nullptr;
};

// The count starts at 0 and reaching 0 again frees nothing, so a test can keep the object on its
// stack and read the references still held after the stage is gone.
class Consumer : public NodeControlDefaults<IVoiceControl> {
 public:
  HRESULT QueryInterface(REFIID iid, PVOID* object) override {
    return kttest::AnswerQuery(iid, object, {{IID_IVoiceControl, this}}, E_NOINTERFACE);
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  HRESULT Run() override { return ++runs, S_OK; }
  HRESULT Stop() override { return ++stops, S_OK; }
  HRESULT SetChannelVolume(ULONG channel, ULONG volume) override {
    lastChannel = channel, lastVolume = volume;
    return S_OK;
  }
  HRESULT Initialize(const VoiceInitialize*) override { return E_NOTIMPL; }
  LONG refs = 0;
  int runs = 0, stops = 0;
  ULONG lastChannel = 0, lastVolume = 0;
};

class BusSplitStageTest : public ::testing::Test {
 protected:
  plat::Machine machine_;
  BusSplitStageTest() : params_(new CEngineParams(nullptr)) {}
  ~BusSplitStageTest() override {
    // Gives back the reference taken in Make. It comes before params_ is deleted, as the stage was
    // built on it, and source_ is still alive because members are destroyed after this body.
    if (stage_ != nullptr) static_cast<CUnknownBase*>(stage_)->NonDelegatingRelease();
    delete params_;
  }
  // The engine's downmix and matrix decoder settings, the 2D split off.
  void SetMode(LONG downmixFlags, LONG matrixEnable, LONG matrixDownmix) {
    params_->downmixFlags = downmixFlags;
    params_->matrixEnable = matrixEnable;
    params_->matrixDownmix = matrixDownmix;
    params_->dual2DEnable = 0;
  }
  void Make(ULONG speakerType, ULONG bits, ULONG channels = 8, ULONG rate = 48000) {
    params_->speakerType = static_cast<LONG>(speakerType);
    source_.bytes = bits / 8;
    source_.channels = channels;
    // The factory is called without an engine just to see it refuse. The stage under test is then
    // constructed directly with params_.
    IUnknown* made = NewBusSplitStage(nullptr, &source_, rate, channels, bits, speakerType);
    EXPECT_EQ(made, nullptr) << "a stage needs its engine";
    stage_ = new CBusSplitStage(params_, nullptr);
    // The fixture's own reference. Each Make needs one NonDelegatingRelease to match it, either in
    // the test or in the destructor.
    static_cast<CUnknownBase*>(stage_)->NonDelegatingAddRef();
    ASSERT_TRUE(stage_->Init(&source_, rate, channels, bits, speakerType));
  }
  // One block: the stereo read first, then the multichannel read, as the
  // engine's pass orders them. Returns plane c (float) of the channel read.
  std::vector<std::vector<float>> Block(ULONG frames, std::vector<float>* left = nullptr) {
    const ULONG bytes = source_.bytes;
    // The 0xAB filling makes a plane the stage left untouched visible. It matters most for the
    // mono output, which has to be overwritten with zeros.
    std::vector<std::vector<UCHAR>> raw(8, std::vector<UCHAR>(frames * bytes, 0xAB));
    std::vector<UCHAR> mono(frames * bytes, 0xAB), l(frames * bytes), r(frames * bytes);
    EXPECT_EQ(stage_->ReadChannels(reinterpret_cast<float*>(mono.data()), reinterpret_cast<float*>(l.data()),
                                   reinterpret_cast<float*>(r.data()), frames),
              STATUS_SUCCESS);
    for (UCHAR b : mono) EXPECT_EQ(b, 0);
    PVOID planes[8] = {};
    // Planes the source does not have are null, so a stage that touched more than the source's
    // channels would fault instead of passing unnoticed.
    for (ULONG c = 0; c < 8; ++c) planes[c] = c < source_.channels ? raw[c].data() : nullptr;
    EXPECT_EQ(stage_->Read(planes, frames), STATUS_SUCCESS);
    std::vector<std::vector<float>> out(8, std::vector<float>(frames));
    auto sample = [&](const std::vector<UCHAR>& v, ULONG i) {
      return bytes == 2 ? float(reinterpret_cast<const SHORT*>(v.data())[i]) : reinterpret_cast<const float*>(v.data())[i];
    };
    for (ULONG c = 0; c < source_.channels; ++c)
      for (ULONG i = 0; i < frames; ++i) out[c][i] = sample(raw[c], i);
    if (left != nullptr) {
      left->resize(frames);
      for (ULONG i = 0; i < frames; ++i) (*left)[i] = sample(l, i);
    }
    return out;
  }

  CEngineParams* params_;
  PlaneSource source_;
  CBusSplitStage* stage_ = nullptr;
};

TEST_F(BusSplitStageTest, GainsOfTheDirectAndDelayedPaths) {
  struct Case {
    const char* what;
    ULONG type, bits;
    LONG downmixFlags, matrixEnable, matrixDownmix;
    // In the 16-bit cases the gain is a fraction of 32768: 0.424 becomes 13894 / 32768. The
    // decoder scales by 0.70794576, which is -3 dB, and a back downmix multiplies the two: 0.424 *
    // 0.70794576 = 0.30016902.
    float front, back, others;  // gains on the stereo pair, the back pair, the rest
    ULONG delay;
  } cases[] = {
      {"plain 7.1, float", 7, 32, 0, 0, 0, 1.0f, 1.0f, 1.0f, 0},
      {"plain 7.1, 16-bit", 7, 16, 0, 0, 0, 1.0f, 1.0f, 1.0f, 0},
      {"downmix to surround", 6, 32, 1, 0, 0, 1.0f, 0.424f, 1.0f, 0},
      {"downmix to surround, 16-bit", 6, 16, 1, 0, 0, 1.0f, 13894 / 32768.0f, 1.0f, 0},
      {"matrix downmix to stereo", 4, 32, 1, 0, 1, 0.376f, 1.0f, 1.0f, 0},
      {"matrix downmix to stereo, 16-bit", 4, 16, 1, 0, 1, 12321 / 32768.0f, 1.0f, 1.0f, 0},
      {"decoder on", 6, 32, 0, 1, 0, 1.0f, 0.70794576f, 0.70794576f, 240},
      {"decoder on, back downmix", 6, 32, 1, 1, 0, 1.0f, 0.30016902f, 0.70794576f, 240},
      {"decoder on, 16-bit", 6, 16, 0, 1, 0, 1.0f, 23197 / 32768.0f, 23197 / 32768.0f, 240},
      {"decoder on, type 7 never delays", 7, 32, 0, 1, 0, 1.0f, 1.0f, 1.0f, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetMode(c.downmixFlags, c.matrixEnable, c.matrixDownmix);
    // A click on every channel at frame 100 of the first block.
    source_.value = [](ULONG ch, ULONG i) { return i == 100 ? 1000.0f * (ch + 1) : 0.0f; };
    source_.frame = 0;
    Make(c.type, c.bits);
    // The reported length is 5 ms at 48 kHz in each case, including those where the signal is not
    // delayed.
    EXPECT_EQ(stage_->GetDelayFrames(), 240u);
    std::vector<float> left;
    // Both reads of a pass have to come from one source block, or the channel read would miss the
    // click at frame 100. A delay of 240 moves it to frame 340, index 84 of the second block, so
    // the delay line must also carry over between blocks.
    std::vector<std::vector<float>> first = Block(256, &left);
    std::vector<std::vector<float>> second = Block(256);
    // 16-bit results are rounded by adding a half and truncating: 1000 * 12321 / 32768 = 376.007
    // gives 376. The tolerance of 1 allows for one step of the sample format.
    EXPECT_NEAR(left[100], std::trunc(1000.0f * c.front + (c.bits == 16 ? 0.5f : 0.0f)), c.bits == 16 ? 1.0f : 0.01f);
    for (ULONG ch = 0; ch < 8; ++ch) {
      std::vector<float> all(first[ch]);
      all.insert(all.end(), second[ch].begin(), second[ch].end());
      // Channels 0 and 1 belong to the stereo consumer and must be silent here. Channels 2 and 3
      // are the back pair: with the decoder and the back downmix on, channel 2 gives 3000 *
      // 0.30016902 = 900.5.
      const float gain = ch < 2 ? 0.0f : (ch == 2 || ch == 3) ? c.back : c.others;
      const float want = 1000.0f * (ch + 1) * gain;
      for (ULONG i = 0; i < all.size(); ++i) {
        const float expected = i == 100 + c.delay ? want : 0.0f;
        ASSERT_NEAR(all[i], expected, c.bits == 16 ? 1.0f : 0.01f) << "channel " << ch << " frame " << i;
      }
    }
    static_cast<CUnknownBase*>(stage_)->NonDelegatingRelease();
    // Cleared so that neither the next Make nor the destructor meets a stage already released.
    stage_ = nullptr;
  }
}

// The lends of 16-bit planes give what the reads copy, or refuse having
// read nothing: the next read then still gives the first block.
TEST_F(BusSplitStageTest, TheLendsGiveWhatTheReadsCopy) {
  struct Case {
    const char* what;
    ULONG type, bits, frames;
    LONG downmixFlags, matrixEnable, matrixDownmix;
    // Whether each lend is expected to succeed. The two differ only where the decoder delays the
    // channels, since delayed samples are not those of the current source block.
    bool frontLent, channelsLent;
  } cases[] = {
      {"plain 7.1", 7, 16, 256, 0, 0, 0, true, true},
      {"downmix to surround", 6, 16, 256, 1, 0, 0, true, true},
      {"matrix downmix to stereo", 4, 16, 200, 1, 0, 1, true, true},
      {"decoder on: the channels are delayed", 6, 16, 256, 0, 1, 0, true, false},
      {"decoder on, type 7 never delays", 7, 16, 256, 0, 1, 0, true, true},
      {"float samples", 7, 32, 256, 0, 0, 0, false, false},
      {"longer than the block", 7, 16, 257, 0, 0, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetMode(c.downmixFlags, c.matrixEnable, c.matrixDownmix);
    // The level names the channel and the remainder the frame: channel 2 at frame 60 is 3010. The
    // largest value, 8049, fits a 16-bit sample.
    source_.value = [](ULONG ch, ULONG i) { return static_cast<float>(1000 * (ch + 1) + i % 50); };
    // The copying reads are kept to 256 frames, so the 257-frame case passes its full length only
    // to the lend.
    const ULONG copied = c.frames < 256 ? c.frames : 256;
    source_.frame = 0;
    Make(c.type, c.bits);
    std::vector<float> left;
    const std::vector<std::vector<float>> read = Block(copied, &left);
    static_cast<CUnknownBase*>(stage_)->NonDelegatingRelease();
    // The second stage starts again at frame 0 with the same settings, so what it lends can be
    // compared sample by sample with what the first one copied.
    source_.frame = 0;
    Make(c.type, c.bits);
    ISplitSource* split = stage_->GetSplitSource();
    const SHORT* l = nullptr;
    const SHORT* r = nullptr;
    const NTSTATUS front = split->LendFrontPair(&l, &r, c.frames);
    ASSERT_EQ(NT_SUCCESS(front), c.frontLent) << std::hex << front;
    if (!c.frontLent) {
      EXPECT_EQ(source_.frame, 0u) << "a refused lend reads nothing";
    } else {
      ASSERT_NE(r, nullptr);
      for (ULONG i = 0; i < copied; ++i) ASSERT_EQ(static_cast<float>(l[i]), left[i]) << "frame " << i;
      const SHORT* planes[8] = {};
      // The channels are lent after the front pair, the same order as the two reads in Block.
      const NTSTATUS channels = split->LendChannels(planes, c.frames);
      ASSERT_EQ(NT_SUCCESS(channels), c.channelsLent) << std::hex << channels;
      EXPECT_EQ(planes[0], nullptr);
      EXPECT_EQ(planes[1], nullptr);
      // When the channel lend is refused the plane pointers are not to be followed, so the
      // condition skips the loop altogether.
      for (ULONG ch = 2; ch < 8 && c.channelsLent; ++ch) {
        for (ULONG i = 0; i < copied; ++i) {
          ASSERT_EQ(static_cast<float>(planes[ch][i]), read[ch][i]) << "channel " << ch << " frame " << i;
        }
      }
    }
    static_cast<CUnknownBase*>(stage_)->NonDelegatingRelease();
    stage_ = nullptr;
  }
}

TEST_F(BusSplitStageTest, ASixChannelVoiceOnAnEightChannelStageReadsOnlyItsPlanes) {
  source_.channels = 6;
  // Make sets the source back to eight channels, the stage's count, which is why six has to be
  // assigned again before the block is read.
  Make(7, 32, 8);
  // The source and the consumer have six planes: nothing is read or written past them.
  source_.channels = 6;
  std::vector<std::vector<float>> out = Block(128);
  EXPECT_EQ(out[4][0], 5000.0f);
  EXPECT_EQ(out[5][0], 6000.0f);
}

TEST_F(BusSplitStageTest, InitRefusalsAndTheConsumers) {
  CBusSplitStage stage(params_, nullptr);
  // Only 16-bit and 32-bit samples are accepted in these tests, with at most eight channels and a
  // source that is not null.
  EXPECT_FALSE(stage.Init(&source_, 48000, 8, 24, 7)) << "24-bit samples";
  EXPECT_FALSE(stage.Init(&source_, 48000, 8, 8, 7));
  EXPECT_FALSE(stage.Init(&source_, 48000, 9, 16, 7));
  EXPECT_FALSE(stage.Init(nullptr, 48000, 8, 16, 7));

  Make(7, 16, 8, 44100);
  // 5 ms at 44100 Hz is 220.5 frames, cut down to 220.
  EXPECT_EQ(stage_->GetDelayFrames(), 220u);
  // Init has connected the stage to its source. The cast goes through IVoiceControl to name which
  // INodeControl base of the stage is compared.
  EXPECT_EQ(source_.partner, static_cast<INodeControl*>(static_cast<IVoiceControl*>(stage_)));
  Consumer a, b, c;
  ISplitSource* split = stage_->GetSplitSource();
  EXPECT_EQ(split->Connect(&a), STATUS_SUCCESS);
  EXPECT_EQ(split->Connect(&b), STATUS_SUCCESS);
  // Two consumers are the limit. The third is turned away before a reference is taken, and the
  // calls forwarded below must not reach it.
  EXPECT_EQ(split->Connect(&c), static_cast<NTSTATUS>(0x8878000A));
  EXPECT_EQ(c.refs, 0);
  IVoiceControl* control = static_cast<IVoiceControl*>(stage_);
  EXPECT_EQ(control->Run(), S_OK);
  EXPECT_EQ(control->Stop(), S_OK);
  EXPECT_EQ(control->SetChannelVolume(3, 0x8000), S_OK);
  EXPECT_EQ(control->HasSpace(128), 1);
  EXPECT_EQ(control->GetQueuedFrames(nullptr), E_NOTIMPL);
  for (Consumer* x : {&a, &b}) {
    EXPECT_EQ(x->runs, 1);
    EXPECT_EQ(x->stops, 1);
    EXPECT_EQ(x->lastChannel, 3u);
    EXPECT_EQ(x->lastVolume, 0x8000u);
  }
  EXPECT_EQ(c.runs, 0);
  PVOID object = nullptr;
  EXPECT_EQ(stage_->NonDelegatingQueryInterface(IID_ISplitSource, &object), S_OK);
  EXPECT_EQ(object, static_cast<PVOID>(split));
  // Balances the reference handed out by the successful query, so that the release below is the
  // last one.
  split->Release();
  EXPECT_EQ(stage_->NonDelegatingQueryInterface(IID_IAudioNode, &object), E_NOINTERFACE);
  // Released here and not left to the destructor: the consumers are locals of this test, and the
  // stage has to drop its references while they still exist.
  static_cast<CUnknownBase*>(stage_)->NonDelegatingRelease();
  stage_ = nullptr;
  EXPECT_EQ(a.refs, 0);
  EXPECT_EQ(b.refs, 0);
}

}  // namespace
