// Voice creation by format, the voice budget, reclaiming and both steal
// modes with their worked numbers, the six bus rules, the graph per rate,
// and the service pass's block requests, row rules and stop.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_fakes.h"
#include "faults.h"
#include "machine.h"
#include "multiratebus.h"
#include "outputprocessor.h"
#include "soundengine.h"

namespace {

using engine_fakes::DestroyBuffer;
using engine_fakes::FakeRenderVoice;
using engine_fakes::FakeSoundBuffer;
using engine_fakes::g_FakeBuffers;
using engine_fakes::Pcm;

// Each test drives a real engine over fake voices and a fake host stream. Make builds an engine
// and Drop tears it down, so a table test can use a fresh one for every row. Make does not release
// an engine that is still there: a second Make without a Drop between them would lose the first.
class VoiceManagerTest : public ::testing::Test {
 protected:
  // The channel limit and the configuration go in before Init, which builds the graph from them.
  // The 30 is the latency in milliseconds that the service tests count against. A failed ASSERT
  // here leaves this helper, not the test that called it.
  void Make(ULONG total, ULONG threeD, ULONG reclaim, ULONG rate = 48000, ULONG speaker = 2, ULONG mmx = 1,
            ULONG maxChannels = 8) {
    CpuInfo cpu = engine_fakes::ModelCpu(mmx, mmx, mmx);
    ASSERT_EQ(CreateSoundEngine(&engine_, &host_, nullptr, &cpu), S_OK);
    object_ = static_cast<CSoundEngine*>(engine_);
    ASSERT_EQ(engine_->SetMaxChannels(maxChannels), S_OK);
    ASSERT_EQ(engine_->Configure(total, threeD, 0, 0, -1, 0, reclaim, 96000, 192000, 30), S_OK);
    ASSERT_EQ(engine_->Init(rate, speaker), S_OK);
  }
  // Buffers go first, because DestroyBuffer still needs the live engine; the engine's release must
  // then be the last one. A second call finds no buffers and a null engine and does nothing, so a
  // test may drop its engine itself before TearDown does.
  void Drop() {
    while (!g_FakeBuffers.empty()) DestroyBuffer(object_, g_FakeBuffers.back());
    if (engine_ != nullptr) EXPECT_EQ(engine_->Release(), 0u);
    engine_ = nullptr;
    object_ = nullptr;
  }
  // Also cleans up after a test that an ASSERT ended halfway. The machine is shut down last, so
  // that whatever the engine left behind shows up in its list.
  void TearDown() override {
    Drop();
    EXPECT_TRUE(machine_.Shutdown().empty());
  }
  // The voice pointer is dropped on purpose: tests reach the new buffer through g_FakeBuffers, in
  // order of creation, and Drop destroys it from there.
  HRESULT Create(const WAVEFORMATEX& f, ULONG is3d) {
    IVoiceControl* voice = nullptr;
    return engine_->CreateVoice(&voice, nullptr, &f, is3d, 0, nullptr);
  }
  // A buffer that joins the voice list without asking for a voice yet.
  FakeSoundBuffer* Manual(const WAVEFORMATEX& f, bool is3d) {
    IVoiceControl* out = nullptr;
    SoundBufferRequest r{&out, nullptr, &f, is3d ? 1u : 0u, 0, 0, 0, nullptr};
    FakeSoundBuffer* b = new FakeSoundBuffer(object_, r);
    // The 3D count is kept by hand here, since this path goes round the engine's own creation
    // calls.
    if (is3d) object_->CountThreeDBuffer();
    object_->AddVoiceToList(b);
    // The global list takes over the buffer; without this entry Drop would not destroy it.
    g_FakeBuffers.push_back(b);
    return b;
  }
  // A playing 3D buffer of a given audibility (volumes a-1, 3D volume 1).
  FakeSoundBuffer* Playing3d(ULONG audibility, ULONG priority) {
    FakeSoundBuffer* b = Manual(Pcm(1, 22050, 16), true);
    // Audibility is the mean of left and right, times the 3D volume, plus 1. For 800 that is (799
    // + 799) / 2 * 1 + 1. An audibility of 0 would wrap around in the subtraction, so callers pass
    // at least 1.
    b->left = b->right = audibility - 1;
    b->volume3d = 1;
    b->priority = priority;
    b->state = CVoiceListEntry::kBufferPlaying;
    // Expected to succeed, so the caller must leave a voice free in the budget; the buffer then
    // owns a voice that a later request can try to steal.
    EXPECT_EQ(object_->AllocateVoice(b, 1), S_OK);
    return b;
  }
  // One service pass that the host stream asks exactly one block of.
  void OnePass() {
    // One frame short of the latency: at 48 kHz 30 * 48000 / 1000 - 1 = 1439 of 1440. The first
    // pass adds its block and goes over the mark, so Service stops after it.
    host_.stream.queued = 30 * object_->GetPassSettings()->outputRate / 1000 - 1;
    engine_->Service();
  }

  // Declared first and therefore destroyed last, after the host and the fake classes.
  plat::Machine machine_;
  engine_fakes::FakeVoiceClasses classes_;
  engine_fakes::StreamHost host_;
  ISoundEngine* engine_ = nullptr;
  // The same object as engine_, seen as its class to reach the internals. It holds no reference of
  // its own, so both pointers are cleared together.
  CSoundEngine* object_ = nullptr;
};

TEST_F(VoiceManagerTest, FormatsEachCreationAccepts) {
  enum Op { kVoice2d, kVoice3d, kMulti, kStereo, kDirect };
  struct Case {
    const char* name;
    Op op;
    WAVEFORMATEX format;
    ULONG rate;  // the engine's output rate
    HRESULT expect;
    LONG busType;  // where the voice mixes, -1 for none
    USHORT voiceBits;
  };
  // Accepted formats are widened to what the mixer takes: 8 bits become 16 and 24 become 32. The
  // stereo-only rows run at 96 kHz where a high-rate bus is wanted, because a 48 kHz engine builds
  // none.
  const Case cases[] = {
      {"3D with 3 channels", kVoice3d, Pcm(3, 44100, 16), 48000, DSERR_ALLOCATED, -1, 0},
      {"3D with 24 bits", kVoice3d, Pcm(2, 44100, 24), 48000, DSERR_ALLOCATED, -1, 0},
      {"3D mono 8-bit", kVoice3d, Pcm(1, 22050, 8), 48000, S_OK, kBus3d44k, 16},
      {"2D 24-bit is mixed as 32-bit", kVoice2d, Pcm(2, 48000, 24), 48000, S_OK, kBusMixRate, 32},
      {"2D 12-bit", kVoice2d, Pcm(2, 48000, 12), 48000, DSERR_ALLOCATED, -1, 0},
      {"2D 6 channels", kVoice2d, Pcm(6, 48000, 16), 48000, S_OK, kBusMultichannel, 16},
      {"multichannel 4 channels", kMulti, Pcm(4, 48000, 16), 48000, DSERR_ALLOCATED, -1, 0},
      {"multichannel 8-bit", kMulti, Pcm(6, 48000, 8), 48000, DSERR_ALLOCATED, -1, 0},
      {"multichannel 6 x 16 splits", kMulti, Pcm(6, 48000, 16), 48000, S_OK, kBusMultichannel, 16},
      {"stereo-only 3 channels", kStereo, Pcm(3, 48000, 16), 96000, DSERR_ALLOCATED, -1, 0},
      {"stereo-only without a high-rate bus", kStereo, Pcm(2, 48000, 16), 48000, DSERR_ALLOCATED, -1, 0},
      {"stereo-only mono 8-bit", kStereo, Pcm(1, 48000, 8), 96000, S_OK, kBusHighRate, 16},
      {"direct source 8-bit", kDirect, Pcm(2, 48000, 8), 48000, DSERR_ALLOCATED, -1, 0},
      {"direct source at 22050", kDirect, Pcm(2, 22050, 16), 48000, DSERR_ALLOCATED, -1, 0},
      // No direct-source class is registered: nothing to make.
      {"direct source 16-bit stereo", kDirect, Pcm(2, 44100, 16), 48000, E_NOTIMPL, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make(65, 65, 0, c.rate);
    // A non-null start value shows whether a refused creation clears the caller's pointer; if the
    // call left it alone, the check on voice below would fail.
    IVoiceControl* voice = reinterpret_cast<IVoiceControl*>(1);
    HRESULT hr = E_FAIL;
    switch (c.op) {
      case kVoice2d: hr = engine_->CreateVoice(&voice, nullptr, &c.format, 0, 0, nullptr); break;
      case kVoice3d: hr = engine_->CreateVoice(&voice, nullptr, &c.format, 1, 0, nullptr); break;
      case kMulti: hr = engine_->CreateMultichannelVoice(&voice, nullptr, &c.format, nullptr); break;
      case kStereo: hr = engine_->CreateStereoVoice(&voice, nullptr, &c.format, nullptr); break;
      case kDirect: hr = engine_->CreateDirectSource(&voice, nullptr, &c.format, 0); break;
    }
    EXPECT_EQ(hr, c.expect);
    EXPECT_EQ(voice != nullptr, SUCCEEDED(hr));
    if (SUCCEEDED(hr)) {
      ASSERT_EQ(g_FakeBuffers.size(), 1u);
      FakeSoundBuffer* b = g_FakeBuffers[0];
      ASSERT_NE(b->Bus(), nullptr);
      EXPECT_EQ(static_cast<LONG>(b->Bus()->GetBusType()), c.busType);
      EXPECT_EQ(b->voiceFormat.wBitsPerSample, c.voiceBits);
      // The block size has to follow the widened sample size: 24-bit stereo mixed as 32-bit gives
      // 2 * 32 / 8 = 8 bytes, not the 6 of the source format.
      EXPECT_EQ(b->voiceFormat.nBlockAlign, b->voiceFormat.nChannels * c.voiceBits / 8);
      EXPECT_EQ(object_->GetVoicesInUse(), 1u);
    } else {
      // A refusal must undo everything: no half-made buffer in the list and no voice counted
      // against the budget.
      EXPECT_TRUE(g_FakeBuffers.empty());
      EXPECT_EQ(object_->GetVoicesInUse(), 0u);
    }
    Drop();
  }
}

// Fills all 65 voices, then asks for one more. The request can succeed only by taking the voice of
// a stopped buffer, and only if the configuration allows reclaiming.
TEST_F(VoiceManagerTest, TheBudgetAndReclaimingStoppedVoices) {
  struct Case {
    const char* name;
    ULONG reclaim;   // configuration bit 0x100
    int stopped;     // the entry that is stopped, -1 for none
    HRESULT expect;  // for the 66th 2D buffer
  };
  const Case cases[] = {
      {"no reclaiming", 0, 10, DSERR_ALLOCATED},
      {"reclaiming, nothing stopped", 1, -1, DSERR_ALLOCATED},
      {"reclaiming a stopped voice", 1, 10, S_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make(65, 65, c.reclaim);
    EXPECT_EQ(object_->GetMaxTotalVoices(), 65u);
    EXPECT_EQ(object_->GetMax2dVoices(), 65u);
    for (int i = 0; i < 65; ++i) {
      FakeSoundBuffer* b = Manual(Pcm(2, 48000, 16), false);
      // The stopped buffer still gets a voice in the next line. That is the case under test: it
      // holds a voice that it does not play.
      b->state = i == c.stopped ? CVoiceListEntry::kBufferStopped : CVoiceListEntry::kBufferPlaying;
      ASSERT_EQ(object_->AllocateVoice(b, 1), S_OK) << i;
    }
    EXPECT_EQ(object_->GetVoicesInUse(), 65u);
    EXPECT_EQ(object_->GetVoicesInUse2d(), 65u);
    FakeSoundBuffer* last = Manual(Pcm(2, 48000, 16), false);
    last->state = CVoiceListEntry::kBufferPlaying;
    EXPECT_EQ(object_->AllocateVoice(last, 1), c.expect);
    EXPECT_EQ(last->m_nVoices, SUCCEEDED(c.expect) ? 1u : 0u);
    // Entry 10 loses its voice only in the row where the 66th buffer gets one; in the first row it
    // is stopped too but keeps it.
    if (c.stopped >= 0) EXPECT_EQ(g_FakeBuffers[c.stopped]->m_nVoices, SUCCEEDED(c.expect) ? 0u : 1u);
    // Still 65 after a reclaim, as one voice was given up for the one taken.
    EXPECT_EQ(object_->GetVoicesInUse(), 65u);
    // The slot table holds exactly the buffers that own voices.
    ULONG held = 0;
    // Looks at one index more than the budget of 65, so a slot filled beyond the budget would be
    // counted too.
    for (ULONG i = 0; i < 66; ++i) held += object_->GetSlot(FALSE, i) != nullptr;
    EXPECT_EQ(held, 65u);
    Drop();
  }
}

TEST_F(VoiceManagerTest, LeastAudibleStealingTakesOnlyAClearlyQuieterVoice) {
  constexpr ULONG kMax = 0xFFFE0002u;  // ((0xFFFF + 0xFFFF) / 2) * 0xFFFF + 1
  struct Case {
    const char* name;
    ULONG first, second, mine;
    int victim;  // -1: nothing stolen
  };
  // The newcomer needs at least 100 more than the quietest voice: 900 reaches 800 + 100, 899 does
  // not. With equal minimums the later list entry goes. At the top, kMax + 100 is 0xFFFE0066,
  // which still fits 32 bits, so a full-scale newcomer cannot beat full-scale voices.
  const Case cases[] = {
      {"900 >= 800 + 100", 800, 1000, 900, 0},
      {"899 < 900", 800, 1000, 899, -1},
      {"equal minimum: the later entry", 800, 800, 900, 1},
      {"the quieter is the second", 1000, 800, 900, 1},
      {"no wrap-around near the top", kMax, kMax, kMax, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A budget of two with reclaiming off: the pair uses it up, and stealing is the one way left
    // for the third buffer.
    Make(2, 2, 0);
    ASSERT_EQ(object_->GetVoiceManagerMode(), kVoiceManagerLeastAudible);
    FakeSoundBuffer* a = Playing3d(c.first, 0);
    FakeSoundBuffer* b = Playing3d(c.second, 0);
    // Playing3d puts the whole value into left and right with a 3D volume of 1. The top row needs
    // the real full-scale volumes instead, so they are set afterwards. The comma keeps both
    // assignments under the if.
    if (c.first == kMax) a->left = a->right = b->left = b->right = 0xFFFF, a->volume3d = b->volume3d = 0xFFFF;
    FakeSoundBuffer* mine = Manual(Pcm(1, 22050, 16), true);
    mine->left = mine->right = c.mine - 1;
    mine->volume3d = 1;
    if (c.mine == kMax) mine->left = mine->right = mine->volume3d = 0xFFFF;
    mine->state = CVoiceListEntry::kBufferPlaying;
    // Checks the volumes against the engine's own formula first, so that a wrong steal result
    // below cannot come from a badly set up newcomer.
    EXPECT_EQ(CSoundEngine::Audibility(mine), c.mine);
    EXPECT_EQ(object_->AllocateVoice(mine, 1), c.victim < 0 ? DSERR_ALLOCATED : S_OK);
    FakeSoundBuffer* pair[2] = {a, b};
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(pair[i]->terminated, i == c.victim) << i;
      EXPECT_EQ(pair[i]->m_nVoices, i == c.victim ? 0u : 1u) << i;
    }
    // Two voices in use either way: a steal moves a voice from one buffer to another and does not
    // add one.
    EXPECT_EQ(object_->GetVoicesInUse3d(), 2u);
    Drop();
  }
}

TEST_F(VoiceManagerTest, PriorityStealingKeepsItsComparison) {
  struct Case {
    const char* name;
    ULONG priority[2], audibility[2], myPriority, myAudibility;
    int victim;
  };
  // The comparison this voice manager has always made: a greater priority
  // value gives up its voice.
  const Case cases[] = {
      {"5 takes 7 rather than 6", {7, 6}, {900, 900}, 5, 900, 0},
      {"5 takes 7 in either order", {6, 7}, {900, 900}, 5, 900, 1},
      {"equal priorities: the quieter", {5, 5}, {900, 800}, 5, 1000, 1},
      {"equal and equally quiet: the later", {5, 5}, {800, 800}, 5, 1000, 1},
      {"equal priorities, both louder than mine", {5, 5}, {900, 900}, 5, 800, -1},
      {"lower priority values are kept", {3, 4}, {100, 100}, 5, 1000, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make(2, 2, 0);
    // Set anew for each engine, because a fresh one starts in the least-audible mode.
    object_->SetVoiceManagerMode(kVoiceManagerPriority);
    // A braced list is evaluated from left to right, so pair[0] is the earlier entry in the voice
    // list. The rows that expect the later entry to go depend on that order.
    FakeSoundBuffer* pair[2] = {Playing3d(c.audibility[0], c.priority[0]), Playing3d(c.audibility[1], c.priority[1])};
    FakeSoundBuffer* mine = Manual(Pcm(1, 22050, 16), true);
    mine->left = mine->right = c.myAudibility - 1;
    mine->volume3d = 1;
    mine->priority = c.myPriority;
    mine->state = CVoiceListEntry::kBufferPlaying;
    EXPECT_EQ(object_->AllocateVoice(mine, 1), c.victim < 0 ? DSERR_ALLOCATED : S_OK);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(pair[i]->terminated, i == c.victim) << i;
    EXPECT_EQ(mine->m_nVoices, c.victim < 0 ? 0u : 1u);
    Drop();
  }
  // Modes without stealing, and a mode the manager does not know.
  const struct {
    ULONG mode;
    HRESULT expect;
  } modes[] = {{0, DSERR_ALLOCATED}, {2, DSERR_ALLOCATED}, {4, E_FAIL}};
  // The holder's own allocation succeeds in all three modes, even the unknown one, so the mode
  // counts only once the budget is full. Then modes 0 and 2 give the plain budget refusal, while
  // mode 4 reports E_FAIL.
  for (const auto& m : modes) {
    Make(1, 1, 0);
    object_->SetVoiceManagerMode(m.mode);
    Playing3d(100, 9);
    FakeSoundBuffer* mine = Manual(Pcm(1, 22050, 16), true);
    mine->state = CVoiceListEntry::kBufferPlaying;
    EXPECT_EQ(object_->AllocateVoice(mine, 1), m.expect) << m.mode;
    Drop();
  }
}

TEST_F(VoiceManagerTest, BusRules) {
  struct Case {
    const char* name;
    WAVEFORMATEX format;
    ULONG is3d, multichannel, stereo, highRateSwitch;
    HRESULT expect;
    LONG busType;
    USHORT channels;
  };
  const Case cases[] = {
      {"split: multichannel mark", Pcm(6, 48000, 16), 0, 1, 0, 0, S_OK, kBusMultichannel, 6},
      {"high-rate: 96 kHz stereo with the switch", Pcm(2, 96000, 16), 0, 0, 0, 1, S_OK, kBusHighRate, 2},
      {"96 kHz stereo without the switch: 2D", Pcm(2, 96000, 16), 0, 0, 0, 0, S_OK, kBusMixRate, 2},
      {"stereo mark", Pcm(1, 22050, 16), 0, 0, 1, 0, S_OK, kBusHighRate, 1},
      {"multichannel: 6 channels", Pcm(6, 44100, 16), 0, 0, 0, 0, S_OK, kBusMultichannel, 6},
      {"multichannel: 8 channels go to the main bus", Pcm(8, 48000, 32), 0, 0, 0, 0, S_OK, kBusMain, 8},
      {"2D mono", Pcm(1, 11025, 8), 0, 0, 0, 0, S_OK, kBusMixRate, 1},
      {"3D", Pcm(2, 44100, 16), 1, 0, 0, 0, S_OK, kBus3d44k, 2},
      {"a rate no row has", Pcm(2, 32000, 16), 0, 0, 0, 0, DSERR_ALLOCATED, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // At 96 kHz with 8 channels allowed the engine has both a high-rate and a multichannel bus, so
    // each rule in the table finds its target.
    Make(65, 65, 0, 96000);
    object_->GetParams()->highRateBus = static_cast<LONG>(c.highRateSwitch);
    // A copy, because binding rewrites the format to what the voice mixes; the row's own format
    // stays for the comparison below.
    WAVEFORMATEX f = c.format;
    // The odd start value shows that the count is written in both outcomes: 1 when bound, 0 when
    // refused.
    ULONG count = 7;
    BoundVoice bound{};
    EXPECT_EQ(object_->BindVoiceToBus(nullptr, &f, c.is3d, &count, c.multichannel, c.stereo, &bound), c.expect);
    EXPECT_EQ(count, SUCCEEDED(c.expect) ? 1u : 0u);
    if (SUCCEEDED(c.expect)) {
      ASSERT_NE(bound.voice, nullptr);
      EXPECT_EQ(static_cast<LONG>(static_cast<FakeRenderVoice*>(bound.voice)->bus->GetBusType()), c.busType);
      EXPECT_EQ(f.nChannels, c.channels);
      EXPECT_EQ(f.wBitsPerSample, c.format.wBitsPerSample > 16 ? 32 : 16);
      // A split voice mixes its front pair into the stereo bus as well.
      EXPECT_EQ(bound.second != nullptr, c.multichannel != 0);
      if (bound.second != nullptr) {
        EXPECT_EQ(static_cast<FakeRenderVoice*>(bound.second)->bus->GetBusType(), kBusMixRate);
        // The test holds its own references to the second voice and the split stage, and no buffer
        // is there to release them for it.
        bound.second->Release();
        bound.splitStage->Release();
      }
      bound.voice->Release();
    }
    Drop();
  }
  // A full budget refuses every rule; the x87 engine mixes everything as 32-bit.
  Make(1, 1, 0, 48000, 2, 0);
  WAVEFORMATEX f = Pcm(2, 48000, 16);
  ULONG count = 0;
  BoundVoice bound{};
  ASSERT_EQ(object_->BindVoiceToBus(nullptr, &f, 0, &count, 0, 0, &bound), S_OK);
  EXPECT_EQ(f.wBitsPerSample, 32);
  // This buffer only stands for a budget in use: claiming a slot for it by hand takes the single
  // voice, so both the 2D and the 3D request must be refused.
  FakeSoundBuffer* holder = Manual(Pcm(2, 48000, 16), false);
  object_->ClaimVoiceSlot(holder, 1, 1);
  // The first bind widened f to 32 bits, so the format is set again before it is reused.
  f = Pcm(2, 48000, 16);
  EXPECT_EQ(object_->BindVoiceToBus(nullptr, &f, 0, &count, 0, 0, nullptr), DSERR_ALLOCATED);
  EXPECT_EQ(object_->BindVoiceToBus(nullptr, &f, 1, &count, 0, 0, nullptr), DSERR_ALLOCATED);
  // Hands the claimed slot back, so that the count is even again before teardown.
  object_->ClaimVoiceSlot(holder, 1, 0);
  bound.voice->Release();
}

TEST_F(VoiceManagerTest, TheGraphEachRateBuilds) {
  struct Case {
    ULONG rate, maxChannels;
    ULONG mixRate;
    bool multichannel, highRate;
    ULONG outputChannels;  // speaker type 6
  };
  // The mix rate is 44100 for a 44100 output and 48000 for the other rates, even 8000. The
  // multichannel bus appears with 8 channels allowed but not with 6, and the high-rate bus at
  // 96000 and 192000.
  const Case cases[] = {
      {44100, 8, 44100, true, false, 6},  {44100, 6, 44100, false, false, 6}, {48000, 8, 48000, true, false, 6},
      {96000, 8, 48000, true, true, 6},   {192000, 6, 48000, false, true, 6}, {8000, 8, 48000, true, false, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    SCOPED_TRACE(c.maxChannels);
    Make(65, 65, 0, c.rate, 6, 1, c.maxChannels);
    ASSERT_TRUE(object_->IsGraphBuilt());
    EXPECT_TRUE(object_->GetRunGate()->IsOpen());
    EXPECT_EQ(object_->GetMainBus()->GetRate(), c.mixRate);
    EXPECT_EQ(object_->Get44kBus()->GetRate(), 44100u);
    EXPECT_EQ(object_->GetMixRateBus()->GetRate(), c.mixRate);
    EXPECT_EQ(object_->GetMultichannelBus() != nullptr, c.multichannel);
    EXPECT_EQ(object_->GetHighRateBus() != nullptr, c.highRate);
    EXPECT_EQ(object_->GetReverbBus(), nullptr);  // no environment listener yet
    EXPECT_EQ(host_.stream.format.nChannels, c.outputChannels);
    EXPECT_EQ(host_.stream.format.nSamplesPerSec, c.rate);
    EXPECT_EQ(host_.stream.format.wBitsPerSample, 16);
    EXPECT_TRUE(host_.stream.running);
    // The host stream's write position starts the latency ahead.
    EXPECT_EQ(host_.stream.queued, 30 * c.rate / 1000);
    Drop();
  }
  // A failing host stream leaves the engine uninitialised and nothing behind.
  host_.openStatus = STATUS_INSUFFICIENT_RESOURCES;
  CpuInfo cpu = engine_fakes::ModelCpu(1, 1, 1);
  // Built without Make, which asserts that Init succeeds. The engine still goes into engine_, so
  // TearDown releases it after the failed Init.
  ASSERT_EQ(CreateSoundEngine(&engine_, &host_, nullptr, &cpu), S_OK);
  object_ = static_cast<CSoundEngine*>(engine_);
  EXPECT_EQ(engine_->Init(48000, 2), DSERR_ALLOCATED);
  EXPECT_FALSE(object_->IsInitialized());
  EXPECT_EQ(object_->GetMainBus(), nullptr);
}

TEST_F(VoiceManagerTest, RebuildsKeepTheVoicesAndTheGate) {
  Make(65, 65, 0);
  ASSERT_EQ(Create(Pcm(2, 48000, 16), 0), S_OK);
  ASSERT_EQ(Create(Pcm(1, 22050, 16), 1), S_OK);
  EXPECT_EQ(object_->GetVoicesInUse(), 2u);
  // Every rebuild gives each buffer its voice back, on the new graph.
  const ULONG types[] = {7, 1, 6, 3, 2};
  for (ULONG type : types) {
    ASSERT_EQ(engine_->SetSpeakerType(type), S_OK) << type;
    EXPECT_EQ(object_->GetVoicesInUse(), 2u) << type;
    // The buses are asked for again after each change, as a rebuild may replace them; the 2D
    // buffer must sit on the current mix-rate bus and the 3D one on the current 44.1 kHz bus.
    EXPECT_EQ(g_FakeBuffers[0]->Bus(), object_->GetMixRateBus()) << type;
    EXPECT_EQ(g_FakeBuffers[1]->Bus(), object_->Get44kBus()) << type;
    EXPECT_TRUE(object_->GetRunGate()->IsOpen()) << type;
  }
  // A type the engine does not know: the previous one is applied again.
  EXPECT_EQ(engine_->SetSpeakerType(8), S_OK);
  EXPECT_EQ(object_->GetSpeakerType(), 2u);
  EXPECT_TRUE(object_->GetRunGate()->IsOpen());
  // A host that refuses every change leaves the engine silent, gate raised,
  // until a build succeeds.
  host_.refuse51 = true;
  // The call still returns S_OK although the host refuses type 6. The engine ends on type 3,
  // neither the type asked for nor the earlier 2, and its gate is open.
  ASSERT_EQ(engine_->SetSpeakerType(6), S_OK);
  EXPECT_EQ(object_->GetSpeakerType(), 3u);
  EXPECT_TRUE(object_->GetRunGate()->IsOpen());
}

TEST_F(VoiceManagerTest, BlockRequestPerOutputRate) {
  struct Case {
    ULONG rate, block;
  };
  // These are 128 frames of the mix rate, converted to the output rate. At 8000 that is 128 * 8000
  // / 48000 = 21.3, rounded up to 22; at 192000 it is 512. At 44100 the two rates are equal and it
  // stays 128.
  const Case cases[] = {{8000, 22}, {44100, 128}, {48000, 128}, {96000, 256}, {192000, 512}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    EXPECT_EQ(CSoundEngine::BlockRequestFrames(c.rate), c.block);
    Make(65, 65, 0, c.rate);
    host_.stream.queued = 0;
    // Cleared so that the value read below comes from this Service call and not from an earlier
    // one.
    host_.stream.lastSpaceAsk = 0;
    engine_->Service();
    EXPECT_EQ(host_.stream.lastSpaceAsk, c.block);
    EXPECT_GT(host_.stream.services, 0);
    Drop();
  }
}

TEST_F(VoiceManagerTest, PassesStopAtTheLatency) {
  struct Case {
    ULONG queued;
    bool space;
    int passes;
  };
  // 30 ms at 48 kHz: 1440 frames; each pass adds a 128-frame block.
  const Case cases[] = {{1440, true, 0}, {1439, true, 1}, {1312, true, 1}, {1311, true, 2},
                        {2000, true, 0}, {0, false, 0},   {0, true, 12}};
  Make(65, 65, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.queued);
    host_.stream.queued = c.queued;
    host_.stream.space = c.space;
    host_.stream.services = 0;
    EXPECT_EQ(engine_->Service(), S_OK);
    EXPECT_EQ(host_.stream.services, c.passes);
  }
  // A pass while the graph is held returns at once with event 0 set.
  host_.stream.space = true;
  host_.stream.queued = 0;
  host_.stream.services = 0;
  // With an empty queue and space free, Service would run 12 passes, so the count of 0 comes from
  // the hold alone. The hold needs its matching resume.
  object_->HoldServicePass();
  EXPECT_EQ(engine_->Service(), S_OK);
  EXPECT_EQ(host_.stream.services, 0);
  EXPECT_EQ(KeReadStateEvent(object_->GetEventArray()->Events[0]), 1);
  object_->ResumeServicePass();
  // The call that returned early must have taken itself out of the count as well.
  EXPECT_EQ(object_->GetPassesInFlight(), 0);
}

TEST_F(VoiceManagerTest, RowRulesOfThe44kRow) {
  struct Case {
    ULONG rate;
    bool expectHalf;  // some pass asks 64 frames
  };
  // At 48 kHz a block of 128 frames uses about 117.6 frames of 44.1 kHz sound, so asking 128
  // leaves some 10 over each pass. After about six passes more than 58 are queued and the row asks
  // 64 once. At 44.1 kHz nothing is left over.
  const Case cases[] = {{48000, true}, {44100, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    Make(65, 65, 0, c.rate);
    ASSERT_EQ(Create(Pcm(1, 44100, 16), 1), S_OK);  // a 3D voice on the 44.1 kHz bus
    ASSERT_EQ(Create(Pcm(2, c.rate, 16), 0), S_OK);  // a 2D voice on the mix-rate bus
    bool sawHalf = false;
    for (int pass = 0; pass < 40; ++pass) {
      CRateStage* row44 = object_->GetMainBus()->GetStage(2, 0);
      // Read before the pass, since the row decides its request from what is queued then, and the
      // pass itself changes it.
      const ULONG queued = row44->QueuedFrames();
      OnePass();
      const ULONG a = object_->Get44kBus()->GetRowFrames(2);
      // 128 * 201 / 441 = 58 frames already queued: the row asks half.
      EXPECT_EQ(a, (c.rate != 44100 && queued > 58) ? 64u : 128u) << pass;
      EXPECT_EQ(object_->GetMixRateBus()->GetRowFrames(BusRowForRate(c.rate)), c.rate == 44100 ? a : 128u) << pass;
      sawHalf |= a == 64;
    }
    // Makes sure the 48 kHz run really reached the half request; otherwise the check on each pass
    // could hold without ever meeting that case.
    EXPECT_EQ(sawHalf, c.expectHalf);
    // The voices reached the host stream's ring.
    bool sound = false;
    for (UCHAR byte : host_.stream.ring) sound |= byte != 0;
    EXPECT_TRUE(sound);
    Drop();
  }
}

}  // namespace

namespace {

// Every allocation of Init (slot tables, buses and their stages, the output
// processor, upmix stages, connections) failing in turn: Init reports it,
// leaves the engine shut down with nothing leaked, and a later Init works.
TEST(VoiceManagerInit, EachAllocationFailureIsReportedAndLeavesNothing) {
  engine_fakes::FakeVoiceClasses classes;
  int failures = 0;
  // Each round fails one allocation later than the last. Once nth is past the last allocation,
  // Init succeeds and the loop ends; 400 is just an upper limit.
  for (uint64_t nth = 1; nth < 400; ++nth) {
    SCOPED_TRACE(nth);
    // A new machine for each round, as Shutdown at the end of the round closes it and reports its
    // leaks.
    plat::Machine machine;
    engine_fakes::StreamHost host;
    ISoundEngine* engine = nullptr;
    CpuInfo cpu = engine_fakes::ModelCpu(1, 1, 1);
    ASSERT_EQ(CreateSoundEngine(&engine, &host, nullptr, &cpu), S_OK);
    CSoundEngine* object = static_cast<CSoundEngine*>(engine);
    ASSERT_EQ(engine->Configure(65, 65, 0, 0, -1, 0, 0, 96000, 192000, 30), S_OK);
    // Armed only after the engine is created and configured, so that nth counts the pool
    // allocations of Init alone.
    machine.faults().FailNth(plat::FaultKind::Pool, nth);
    HRESULT hr = engine->Init(96000, 7);
    // Disarmed before the results are looked at, so the fault cannot strike the second Init below.
    machine.faults().Clear();
    const bool done = hr == S_OK;
    if (!done) {
      ++failures;
      EXPECT_TRUE(FAILED(hr));
      EXPECT_FALSE(object->IsInitialized());
      EXPECT_EQ(object->GetMainBus(), nullptr);
      // Nothing was lost: the same Init now succeeds.
      EXPECT_EQ(engine->Init(96000, 7), S_OK);
      EXPECT_TRUE(object->IsGraphBuilt());
    }
    EXPECT_EQ(engine->Release(), 0u);
    std::string problems;
    for (const std::string& p : machine.Shutdown()) problems += p + "\n";
    EXPECT_EQ(problems, "");
    // Leaves only after the release and the leak check, so the round that succeeds is checked as
    // well.
    if (done) break;
  }
  // Guards the loop itself: if no fault took effect, or an early one went unreported, Init would
  // return S_OK too soon and the test would pass having tried almost nothing.
  EXPECT_GT(failures, 20);
}

}  // namespace
