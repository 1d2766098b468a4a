// The multirate mix bus: its rows and pair stages per bus type, the row-frame
// rules, the cascade of every row into the bus-rate row, the pair orders of
// the float and interleaved reads, connections and their release, and the
// choice and set-up of voices.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "engine_fakes.h"
#include "machine.h"
#include "multiratebus.h"
#include "soundengine.h"

namespace {

using engine_fakes::NullHost;

// A consumer: counts what the bus tells it.
class FakeSink : public INodeControl {
 public:
  HRESULT QueryInterface(REFIID, PVOID*) override { return E_NOINTERFACE; }
  // The count only feeds the tests' checks. The sink is a member of the fixture, so reaching zero
  // frees nothing and refs can still be read after a bus has let go.
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  HRESULT Run() override { ++runs; return S_OK; }
  HRESULT Stop() override { ++stops; return S_OK; }
  HRESULT Service() override { ++services; return S_OK; }
  HRESULT SetFrequency(ULONG) override { return E_NOTIMPL; }
  HRESULT SetVolume(const ULONG*) override { return E_NOTIMPL; }
  // The bus compares this figure with the engine's latency when asked whether it needs a block, so
  // a test steers that answer by setting queued and space.
  HRESULT GetQueuedFrames(ULONG* frames) override { *frames = queued; return S_OK; }
  HRESULT Advance(ULONG frames) override { advanced = frames; return S_OK; }
  HRESULT Mute() override { return E_NOTIMPL; }
  HRESULT Unmute(ULONG) override { return E_NOTIMPL; }
  HRESULT HasSpace(ULONG) override { return space; }
  ULONG refs = 0, runs = 0, stops = 0, services = 0, queued = 0, advanced = 0;
  HRESULT space = 1;
};

// An input: gives constant planes, pair k (in the bus's pair order front,
// back, centre/LFE, side) holding 2k+1 and 2k+2 times `level`.
class ConstantNode : public AudioNodeDefaults<> {
 public:
  // With integers set, the same float pointers are written as LONG sums, so such a node has to be
  // attached with the integer word (a last AttachByRate argument of 0).
  explicit ConstantNode(float level = 1.0f, bool integers = false) : level_(level), integers_(integers) {}
  HRESULT QueryInterface(REFIID, PVOID*) override { return E_NOINTERFACE; }
  // Nodes are locals of the tests, so the count is a constant and no Release destroys one. In
  // exchange each test calls Connect(nullptr) before the node goes out of scope, which gives back
  // the connection the node holds.
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  // The new partner is referenced before the old one is released, so connecting the same partner
  // again can't drop its count to zero in between. Passing null only lets the old one go, and
  // partner_ is already null when that Release runs.
  NTSTATUS Connect(INodeControl* partner) override {
    if (partner != nullptr) partner->AddRef();
    INodeControl* old = partner_;
    partner_ = partner;
    if (old != nullptr) old->Release();
    return STATUS_SUCCESS;
  }
  NTSTATUS ReadFloat2(float* p0, float* p1, ULONG* flag, ULONG frames, ULONG pass) override {
    ++pulls;
    lastPass = pass;
    // Takes the stage's offer: integers_ is cleared for the one Put so that floats are written,
    // then set again for later pulls. The return status is what tells the caller that the buffer
    // holds floats and needs no conversion. Restoring to true presumes a node built with integers
    // set.
    if (takesFloatOffer && (pass & kPassFloatSums) != 0) {
      // The sums the stage's conversion would have made, stored as floats.
      integers_ = false;
      Put(p0, p1, flag, frames, 0);
      integers_ = true;
      return kStatusFloatSums;
    }
    Put(p0, p1, flag, frames, 0);
    return STATUS_SUCCESS;
  }
  // The pulls counter goes up once per call, not once per pair, so a test can count the steps that
  // reached the node whatever the channel count.
  NTSTATUS ReadFloat4(float* a0, float* a1, ULONG* af, float* b0, float* b1, ULONG* bf, ULONG frames,
                      ULONG pass) override {
    ++pulls;
    lastPass = pass;
    Put(a0, a1, af, frames, 0);
    Put(b0, b1, bf, frames, 1);
    return STATUS_SUCCESS;
  }
  // The planes arrive as front, centre/LFE, back, while pairs are numbered front 0, back 1,
  // centre/LFE 2. That is why the second triple gets pair 2 and the third pair 1; swapping them
  // would put 3 and 4 where 5 and 6 are expected.
  NTSTATUS ReadFloat6(float* f0, float* f1, ULONG* ff, float* c0, float* c1, ULONG* cf, float* b0, float* b1,
                      ULONG* bf, ULONG frames, ULONG pass) override {
    ++pulls;
    lastPass = pass;
    Put(f0, f1, ff, frames, 0);
    Put(c0, c1, cf, frames, 2);
    Put(b0, b1, bf, frames, 1);
    return STATUS_SUCCESS;
  }
  // As in the six-channel read, the second triple is pair 2 and the third pair 1; the side planes
  // follow as pair 3, holding 7 and 8 at level 1.
  NTSTATUS ReadFloat8(float* f0, float* f1, ULONG* ff, float* c0, float* c1, ULONG* cf, float* b0, float* b1,
                      ULONG* bf, float* s0, float* s1, ULONG* sf, ULONG frames, ULONG pass) override {
    ++pulls;
    lastPass = pass;
    Put(f0, f1, ff, frames, 0);
    Put(c0, c1, cf, frames, 2);
    Put(b0, b1, bf, frames, 1);
    Put(s0, s1, sf, frames, 3);
    return STATUS_SUCCESS;
  }

  // Ramp samples that tell their pair, plane and frame apart.
  static float RampValue(ULONG pair, ULONG plane, ULONG frame) { return float(1000 * pair + 100 * plane + frame); }

  // Holds one reference, taken in Connect. Tests call Run through it, since a connection gives no
  // pulls until it is run.
  INodeControl* partner_ = nullptr;
  int pulls = 0;
  // Starts at a value that none of the tests expects, so a node that was never pulled can't pass
  // for one pulled with pass 0 or 1.
  ULONG lastPass = 9;
  // Bit k stands for pair k: 0xA gives back and side only. A pair left out keeps its flag as well
  // as its samples, which is how a node plays silence while still being pulled.
  ULONG pairMask = 0xF;  // the pairs given; the others are left alone
  bool ramp = false;     // store RampValue instead of the constants
  bool takesFloatOffer = false;  // an integer input storing floats when the stage offers it

 private:
  // The flag says whether the planes already hold a sum. Clear means their contents are stale and
  // get overwritten, set means add to them, and a pair that was written leaves it set. For pair 2
  // at level 0.5 into a clear flag, the planes become 2.5 and 3.0.
  void Put(float* p0, float* p1, ULONG* flag, ULONG frames, ULONG pair) {
    if ((pairMask & (1u << pair)) == 0) return;
    // The ramp is stored whatever the flag says, and always as floats. A node in this mode
    // therefore has to be the only input of its stage, or it would wipe out the sum made before
    // it.
    if (ramp) {
      for (ULONG i = 0; i < frames; ++i) {
        p0[i] = RampValue(pair, 0, i);
        p1[i] = RampValue(pair, 1, i);
      }
      *flag = 1;
      return;
    }
    float v0 = level_ * float(2 * pair + 1), v1 = level_ * float(2 * pair + 2);
    for (ULONG i = 0; i < frames; ++i) {
      // The sums are 32-bit integers in the float planes' memory, so an earlier value is read back
      // as LONG too. The conversion cuts off the fraction: level 1000 gives 1000 and 2000 on the
      // front pair, level 0.75 gives 0 and 1.
      if (integers_) {
        LONG* w0 = reinterpret_cast<LONG*>(p0);
        LONG* w1 = reinterpret_cast<LONG*>(p1);
        w0[i] = (*flag ? w0[i] : 0) + LONG(v0);
        w1[i] = (*flag ? w1[i] : 0) + LONG(v1);
      } else {
        p0[i] = (*flag ? p0[i] : 0.0f) + v0;
        p1[i] = (*flag ? p1[i] : 0.0f) + v1;
      }
    }
    *flag = 1;
  }
  float level_;
  bool integers_;
};

CpuInfo Cpu(ULONG mmx, ULONG sse2) { return engine_fakes::ModelCpu(mmx, mmx, sse2); }

// Through the object's own unknown (its interfaces carry the same three slots).
template <class T>
CUnknownBase* Own(T* object) { return static_cast<CUnknownBase*>(object); }

// A whole step including the finish, which brings the sink its Service call: 200 such steps give
// 200 services in the row-frame test.
constexpr ULONG kFlagsAll = kStepBegin | kStepPullAll | kStepFinish;
// One pull of every input (pass 1) and the cascade, without the consumer's
// service: each input contributes once.
constexpr ULONG kFlagsMix = kStepBegin | kStepPullAll;

// Gives each test an engine, a host and a sink. A test must release its buses and disconnect its
// nodes before it ends, because TearDown expects the engine's last reference to go there and the
// machine to report nothing left over.
class MultirateBusTest : public ::testing::Test {
 protected:
  // Overwrites iface_ without releasing it, so a test wanting another processor or rate releases
  // the current engine first. The two parameters set at the end carry expectations further down: a
  // rate index of 6 lets a main bus have all six rows, and 30 ms is 1440 frames at 48000 Hz.
  void MakeEngine(ULONG mmx, ULONG sse2, ULONG outputRate = 48000, ULONG maxChannels = 8) {
    CpuInfo cpu = Cpu(mmx, sse2);
    ASSERT_EQ(CreateSoundEngine(&iface_, &host_, nullptr, &cpu), S_OK);
    engine_ = static_cast<CSoundEngine*>(iface_);
    ASSERT_EQ(engine_->SetMaxChannels(maxChannels), S_OK);
    ASSERT_EQ(engine_->Init(outputRate, 2), S_OK);
    engine_->GetParams()->maxRateIndex = 6;
    engine_->GetParams()->latencyMs = 30;
  }
  // The caller owns the single reference and ends it with Release through Own. The checks here are
  // EXPECT and not ASSERT because gtest's ASSERT macros return without a value, which a function
  // returning a pointer can't do.
  CMultirateBus* NewBus(ULONG rate, ULONG channels, ULONG type, bool withSink = true) {
    CMultirateBus* bus = new CMultirateBus();
    EXPECT_EQ(bus->Build(engine_, rate, channels, 0, type), S_OK);
    EXPECT_EQ(bus->GetReferenceCount(), 1);
    if (withSink) bus->Connect(&sink_);
    return bus;
  }
  // The default engine has neither MMX nor SSE2, so stages sum in float and nodes are attached
  // with a float word of 1 unless a test makes its own engine.
  void SetUp() override { MakeEngine(0, 0); }
  void TearDown() override {
    if (iface_ != nullptr) EXPECT_EQ(iface_->Release(), 0u);
    EXPECT_TRUE(machine_.Shutdown().empty());
  }

  // Declared first, so it is built before the host, the engine pointers and the sink, and
  // destroyed after them.
  plat::Machine machine_;
  NullHost host_;
  ISoundEngine* iface_ = nullptr;
  CSoundEngine* engine_ = nullptr;
  FakeSink sink_;
};

TEST_F(MultirateBusTest, RowsAndPairStagesByTypeAndChannels) {
  struct Case {
    ULONG type, maxRateIndex, channels, rows;
  } cases[] = {
      {kBusMain, 4, 2, 4},   {kBusMain, 5, 6, 5},      {kBusMain, 6, 8, 6},       {kBus3d44k, 6, 2, 3},
      {kBusReverbSend, 6, 2, 3}, {kBusMixRate, 4, 2, 4}, {kBusMultichannel, 6, 8, 6}, {kBusHighRate, 5, 4, 5},
  };
  for (const Case& c : cases) {
    // Set before the bus is built, as the row count read below is fixed by then. In these cases
    // the main, mix-rate, multichannel and high-rate buses get as many rows as this index, while
    // the 3D and reverb-send buses stay at three even with an index of 6.
    engine_->GetParams()->maxRateIndex = LONG(c.maxRateIndex);
    CMultirateBus* bus = NewBus(44100, c.channels, c.type, false);
    EXPECT_EQ(bus->GetRowCount(), c.rows);
    EXPECT_EQ(bus->GetRowIndex(), 2u);
    for (ULONG row = 0; row < kBusRows; ++row) {
      for (ULONG pair = 0; pair < kBusPairs; ++pair) {
        // A stage exists for each two channels of each row: a four-channel bus has pairs 0 and 1
        // and must answer null for 2 and 3, and likewise for every row past its count.
        bool present = row < c.rows && pair < c.channels / 2;
        ASSERT_EQ(bus->GetStage(row, pair) != nullptr, present) << row << " " << pair;
        if (present) {
          EXPECT_EQ(bus->GetStage(row, pair)->GetRate(), kBusRowRates[row]);
          if (pair > 0) EXPECT_EQ(bus->GetStage(row, 0)->PairLink(pair), bus->GetStage(row, pair));
        }
      }
    }
    EXPECT_EQ(Own(bus)->Release(), 0u);
  }
}

TEST_F(MultirateBusTest, RowFramesFollowTheConverterQueues) {
  // A 48000 bus: the 44100 row takes 128 until its queue exceeds 58, then 64 once.
  CMultirateBus* bus = NewBus(48000, 2, kBusMain);
  int halves = 0;
  for (int step = 0; step < 200; ++step) {
    // Read before the step, because the step picks the row's frame count from the queue as it
    // stands on entry. The converter uses 128 x 44100 / 48000 = 117.6 frames a step, so taking 128
    // leaves about 10 more each time, and roughly one step in six has to take 64 instead.
    ULONG queued = bus->GetStage(2, 0)->QueuedFrames();
    bus->Step(kFlagsAll, 128);
    ULONG expected = queued > 58 ? 64 : 128;
    ASSERT_EQ(bus->GetRowFrames(2), expected) << step;
    // The lower rows run at half and a quarter of the 44100 row's rate, so they follow its choice:
    // 128, 64, 32 on a normal step and 64, 32, 16 on a short one. The rows from 48000 up never
    // vary on this bus.
    EXPECT_EQ(bus->GetRowFrames(1), expected / 2);
    EXPECT_EQ(bus->GetRowFrames(0), expected / 4);
    EXPECT_EQ(bus->GetRowFrames(3), 128u);
    EXPECT_EQ(bus->GetRowFrames(4), 256u);
    EXPECT_EQ(bus->GetRowFrames(5), 512u);
    if (expected == 64) {
      ++halves;
      EXPECT_LE(bus->GetStage(2, 0)->QueuedFrames(), 58u);  // once is enough
    }
  }
  // Without at least one short step the loop would have checked only the constant case.
  EXPECT_GT(halves, 0);
  EXPECT_EQ(sink_.services, 200u);
  EXPECT_EQ(Own(bus)->Release(), 0u);

  // A 44100 bus: the 48000 row takes 256 while the queue holds 10 or fewer.
  bus = NewBus(44100, 2, kBusMain);
  int doubles = 0;
  for (int step = 0; step < 200; ++step) {
    // The opposite direction: 128 frames at 44100 need 128 x 48000 / 44100, about 139.3, at 48000.
    // Taking 128 runs the queue down by some 11 a step, so about one step in eleven has to take
    // 256, and the rows above double with it.
    ULONG queued = bus->GetStage(3, 0)->QueuedFrames();
    bus->Step(kFlagsAll, 128);
    ULONG expected = queued <= 10 ? 256 : 128;
    ASSERT_EQ(bus->GetRowFrames(3), expected) << step;
    EXPECT_EQ(bus->GetRowFrames(4), 2 * expected);
    EXPECT_EQ(bus->GetRowFrames(5), 4 * expected);
    EXPECT_EQ(bus->GetRowFrames(2), 128u);
    doubles += expected == 256;
  }
  EXPECT_GT(doubles, 0);
  EXPECT_EQ(Own(bus)->Release(), 0u);

  // Without a 48000 row it gets nothing.
  bus = NewBus(44100, 2, kBus3d44k);
  bus->Step(kFlagsAll, 128);
  EXPECT_EQ(bus->GetRowFrames(3), 0u);
  EXPECT_EQ(bus->GetRowFrames(2), 128u);
  EXPECT_EQ(Own(bus)->Release(), 0u);
}

// Every row reaches the bus-rate row in the same step, through as many
// half-band stages as the order of conversions passes it.
TEST_F(MultirateBusTest, EveryRowCascadesIntoTheBusRateRowInOneStep) {
  // Counts the half-band stages on the way and leaves out the 44100 to 48000 converter. Into a
  // 96000 bus, row 0 is doubled twice to reach 44100, converted to 48000 and doubled once more,
  // which makes three; row 3 needs only the last doubling.
  struct Case {
    ULONG busRate;
    int halfBands[kBusRows];  // per source row
  } cases[] = {
      {44100, {2, 1, 0, 0, 1, 2}},
      {48000, {2, 1, 0, 0, 1, 2}},
      {96000, {3, 2, 1, 1, 0, 1}},
      {192000, {4, 3, 2, 2, 1, 0}},
  };
  for (const Case& c : cases) {
    for (ULONG row = 0; row < kBusRows; ++row) {
      CMultirateBus* bus = NewBus(c.busRate, 2, kBusMain);
      ConstantNode node(0.5f);
      ASSERT_EQ(AttachByRate(bus, &node, kBusRowRates[row], 1, 1), S_OK);
      // A new connection is stopped, and a stopped one is skipped by the step, so without this the
      // bus would stay silent.
      node.partner_->Run();
      std::vector<float> p0(1024), p1(1024);
      ULONG flag = 0;
      // One step has to be enough for the flag, though not yet for the level: the filters still
      // hold silence from before the input began.
      bus->Step(kFlagsMix, 128);
      bus->ReadFloat2(p0.data(), p1.data(), &flag, 0, 0);
      EXPECT_EQ(flag, 1u) << c.busRate << " row " << row;
      // Lets the filters fill with the constant, so that the samples compared below are the
      // settled level and not the rise towards it.
      for (int s = 0; s < 30; ++s) bus->Step(kFlagsMix, 128);
      flag = 0;
      ULONG frames = bus->GetStage(bus->GetRowIndex(), 0)->GetStepFrames();
      bus->ReadFloat2(p0.data(), p1.data(), &flag, 0, 0);
      // Each half-band stage raises a constant by this factor. Three stages give about 1.00302, so
      // 0.5 comes out near 0.50151. One stage more or less moves the left plane by about 5e-4, ten
      // times the tolerance, so the comparison also proves the number of stages passed.
      double gain = std::pow(1.0010068, c.halfBands[row]);
      for (ULONG i = 0; i < frames; ++i) {
        ASSERT_NEAR(p0[i], 0.5 * gain, 5e-5) << c.busRate << " row " << row << " at " << i;
        ASSERT_NEAR(p1[i], 1.0 * gain, 1e-4) << c.busRate << " row " << row << " at " << i;
      }
      node.Connect(nullptr);
      EXPECT_EQ(Own(bus)->Release(), 0u);
    }
  }
}

// A bus nothing feeds steps cheaply once it has settled, but its converters
// keep time: an input attached after a long idle stretch (and after the
// stretch's last input has gone) comes out bit for bit as on a bus that had
// a silent input attached all along.
TEST_F(MultirateBusTest, InputAttachedToAnIdleBusSoundsAsOnABusFedSilence) {
  struct Case {
    ULONG busRate, inputRate, channels;
  } cases[] = {{48000, 44100, 8}, {48000, 22050, 2}, {44100, 48000, 6}, {44100, 96000, 2}};
  for (const Case& c : cases) {
    CMultirateBus* idle = NewBus(c.busRate, c.channels, kBusMain);
    CMultirateBus* fed = NewBus(c.busRate, c.channels, kBusMain);
    ConstantNode silent;
    // Keeps the fed bus at work through the stretch. The input is pulled on each step, but its
    // pair flags stay clear.
    silent.pairMask = 0;  // attached and running, but never gives anything
    ASSERT_EQ(AttachByRate(fed, &silent, c.inputRate, 1, 1), S_OK);
    silent.partner_->Run();
    {
      // An input that comes and goes before the stretch.
      ConstantNode brief;
      // Gives the idle bus an input that is run for one step and then removed, so the stretch
      // starts from a bus that has lost its last input and not from one that never had any. It
      // gives no samples, so both buses have still seen only silence.
      ASSERT_EQ(AttachByRate(idle, &brief, c.inputRate, 1, 1), S_OK);
      brief.pairMask = 0;
      brief.partner_->Run();
      idle->Step(kFlagsAll, 128);
      fed->Step(kFlagsAll, 128);
      brief.Connect(nullptr);
    }
    // Both buses take the same number of steps throughout. That matters because the converter
    // queues decide how many frames a row takes, and a single step's difference would shift every
    // later sample.
    for (int b = 0; b < 37; ++b) {
      idle->Step(kFlagsAll, 128);
      fed->Step(kFlagsAll, 128);
    }
    ConstantNode late;
    late.ramp = true;
    ASSERT_EQ(AttachByRate(idle, &late, c.inputRate, 1, 1), S_OK);
    late.partner_->Run();
    // The silent input starts its ramp on the same step as the late one, so from here both buses
    // get identical input and only what happened in the idle stretch could make them differ.
    silent.ramp = true;
    silent.pairMask = 0xF;
    std::vector<std::vector<float>> a(c.channels, std::vector<float>(128)), b = a;
    std::vector<float*> pa, pb;
    for (ULONG i = 0; i < c.channels; ++i) {
      pa.push_back(a[i].data());
      pb.push_back(b[i].data());
    }
    for (int block = 0; block < 24; ++block) {
      idle->Step(kFlagsAll, 128);
      fed->Step(kFlagsAll, 128);
      ASSERT_TRUE(idle->ReadPlanes(pa.data(), c.channels, 128));
      ASSERT_TRUE(fed->ReadPlanes(pb.data(), c.channels, 128));
      ASSERT_EQ(idle->GetSoundPairs(), fed->GetSoundPairs()) << c.busRate << " " << c.inputRate << " " << block;
      for (ULONG i = 0; i < c.channels; ++i) {
        ASSERT_EQ(a[i], b[i]) << c.busRate << " " << c.inputRate << " block " << block << " plane " << i;
      }
    }
    // Guards against a hollow pass: two silent buses would compare equal in every block.
    EXPECT_NE(idle->GetSoundPairs(), 0u);
    late.Connect(nullptr);
    silent.Connect(nullptr);
    EXPECT_EQ(Own(idle)->Release(), 0u);
    EXPECT_EQ(Own(fed)->Release(), 0u);
  }
}

// The front pair lent in place is what a read into a clear flag copies,
// block by block through sound and silence, from every row's rate; and what
// the reader then does to the lent planes (the upmix stage scales them in
// place) never shows in a later block.
TEST_F(MultirateBusTest, LentFrontPairIsTheReadIntoAClearFlagAndLeavesNoTrace) {
  struct Case {
    ULONG mmx, inputRate;
    bool integers;
  } cases[] = {{0, 48000, false}, {0, 44100, false}, {1, 48000, true}, {1, 44100, true}, {1, 22050, true}};
  const bool sounds[] = {true, true, false, true, false, false, true, true};
  for (const Case& c : cases) {
    // Each case needs its own processor model, and MakeEngine doesn't release what it replaces.
    // The last engine made is left for TearDown.
    if (iface_ != nullptr) iface_->Release();
    iface_ = nullptr;
    MakeEngine(c.mmx, 0);
    CMultirateBus* lent = NewBus(48000, 2, kBusMixRate);
    CMultirateBus* read = NewBus(48000, 2, kBusMixRate);
    ConstantNode a(0.75f, c.integers), b(0.75f, c.integers);
    // The ramp is written as floats, so only float inputs can use it; integer inputs keep the
    // constants.
    a.ramp = b.ramp = !c.integers;
    const ULONG floatWord = c.integers ? 0 : 1;
    ASSERT_EQ(AttachByRate(lent, &a, c.inputRate, 0, floatWord), S_OK);
    ASSERT_EQ(AttachByRate(read, &b, c.inputRate, 0, floatWord), S_OK);
    a.partner_->Run();
    b.partner_->Run();
    // sizeof serves as the element count because a bool takes one byte here: three passes over the
    // eight-block pattern, 24 blocks. The pattern has single and double silences, so a block is
    // checked both straight after sound and after silence.
    for (size_t block = 0; block < 3 * sizeof(sounds); ++block) {
      a.pairMask = b.pairMask = sounds[block % sizeof(sounds)] ? 0xF : 0;
      lent->Step(kStepBegin | kStepFinish, 128);
      read->Step(kStepBegin | kStepFinish, 128);
      const ULONG frames = read->GetRowFrames(read->GetRowIndex());
      // The fill shows whether a read into a clear flag really overwrites: were it to add, the -7
      // would turn up in the comparison with the lent planes.
      std::vector<float> p0(512, -7.0f), p1(512, -7.0f);
      ULONG flag = 0;
      read->ReadFloat2(p0.data(), p1.data(), &flag, frames, 0);
      float* l0 = nullptr;
      float* l1 = nullptr;
      // Lending has to refuse on the same blocks on which the read leaves its flag clear, and then
      // there are no planes to compare.
      const BOOLEAN given = lent->LendFrontPair(&l0, &l1, frames);
      ASSERT_EQ(given != FALSE, flag != 0) << c.inputRate << " block " << block;
      if (!given) continue;
      ASSERT_EQ(std::vector<float>(l0, l0 + frames), std::vector<float>(p0.begin(), p0.begin() + frames))
          << c.inputRate << " block " << block;
      ASSERT_EQ(std::vector<float>(l1, l1 + frames), std::vector<float>(p1.begin(), p1.begin() + frames))
          << c.inputRate << " block " << block;
      // Spoils the lent planes as a reader may. The other bus isn't touched, so if a later block
      // depended on these samples the two would part. Adding 1 alters even a zero sample, which
      // scaling alone would leave as it was.
      for (ULONG i = 0; i < frames; ++i) {
        l0[i] = 3.0f * l0[i] + 1.0f;
        l1[i] = -l1[i];
      }
    }
    a.Connect(nullptr);
    b.Connect(nullptr);
    EXPECT_EQ(Own(lent)->Release(), 0u);
    EXPECT_EQ(Own(read)->Release(), 0u);
  }
}

TEST_F(MultirateBusTest, FloatAndInterleavedReadsKeepTheirPairOrders) {
  struct Case {
    ULONG channels;
    float interleaved[8];  // one frame as the interleaved read writes it
  } cases[] = {
      {2, {1, 2}},
      {4, {1, 2, 3, 4}},
      {6, {1, 2, 3, 4, 5, 6}},  // L, R, back L, back R, C, LFE
      {8, {1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const Case& c : cases) {
    CMultirateBus* bus = NewBus(48000, c.channels, kBusMain);
    ConstantNode node;
    ASSERT_EQ(AttachByRate(bus, &node, 48000, 1, 1), S_OK);
    node.partner_->Run();
    bus->Step(kFlagsMix, 128);

    float planes[8][128];
    ULONG flags[4] = {0, 0, 0, 0};
    // The planes are indexed in the bus's pair order, whatever order the call takes them in, so
    // channel ch must hold ch + 1. The centre plane is planes[4] and holds 5, although it is
    // passed before the back planes.
    switch (c.channels) {
      case 2: bus->ReadFloat2(planes[0], planes[1], &flags[0], 128, 0); break;
      case 4: bus->ReadFloat4(planes[0], planes[1], &flags[0], planes[2], planes[3], &flags[1], 128, 0); break;
      case 6:
        // The caller's triples: front, centre/LFE, back.
        bus->ReadFloat6(planes[0], planes[1], &flags[0], planes[4], planes[5], &flags[2], planes[2], planes[3],
                        &flags[1], 128, 0);
        break;
      default:
        bus->ReadFloat8(planes[0], planes[1], &flags[0], planes[4], planes[5], &flags[2], planes[2], planes[3],
                        &flags[1], planes[6], planes[7], &flags[3], 128, 0);
        break;
    }
    for (ULONG ch = 0; ch < c.channels; ++ch) {
      EXPECT_EQ(flags[ch / 2], 1u);
      EXPECT_EQ(planes[ch][127], float(ch + 1)) << c.channels << " channel " << ch;
    }
    // A second read adds.
    bus->ReadFloat2(planes[0], planes[1], &flags[0], 128, 0);
    EXPECT_EQ(planes[0][0], 2.0f);

    // The ring holds 200 frames and the position counts bytes. With two channels, writing starts
    // at 150 x 2 x 4 = 1200 of 1600 bytes and wraps round to end at 624.
    std::vector<float> ring(200 * c.channels, -1.0f);
    ULONG position = 150 * c.channels * 4;
    NTSTATUS status = c.channels == 2   ? bus->ReadInt2(ring.data(), ULONG(ring.size() * 4), &position)
                      : c.channels == 4 ? bus->ReadInt4(ring.data(), ULONG(ring.size() * 4), &position)
                      : c.channels == 6 ? bus->ReadInt6(ring.data(), ULONG(ring.size() * 4), &position)
                                        : bus->ReadInt8(ring.data(), ULONG(ring.size() * 4), &position);
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(position, 78u * c.channels * 4);  // 50 frames at the end, 78 at the start
    // The first and last frame on each side of the wrap.
    for (ULONG frame : {150u, 199u, 0u, 77u}) {
      for (ULONG ch = 0; ch < c.channels; ++ch) {
        EXPECT_EQ(ring[frame * c.channels + ch], c.interleaved[ch]) << c.channels << " frame " << frame;
      }
    }
    // The first sample after the written part still has its fill, so the read stopped at 128
    // frames.
    EXPECT_EQ(ring[78 * c.channels], -1.0f);
    node.Connect(nullptr);
    EXPECT_EQ(Own(bus)->Release(), 0u);
  }
}

TEST_F(MultirateBusTest, InterleavedReadsPlaceEveryFrameAndSilenceThePairsWithoutSound) {
  struct Case {
    ULONG channels;
    ULONG soundPairs;  // bit p: pair p gets samples
  } cases[] = {
      {8, 0xF}, {8, 0x1}, {8, 0xA}, {8, 0x0}, {6, 0x7}, {6, 0x5}, {4, 0x2}, {2, 0x1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channels << " channels, pairs 0x" << std::hex << c.soundPairs);
    CMultirateBus* bus = NewBus(48000, c.channels, kBusMain);
    ConstantNode node;
    node.pairMask = c.soundPairs;
    node.ramp = true;
    ASSERT_EQ(AttachByRate(bus, &node, 48000, 1, 1), S_OK);
    node.partner_->Run();
    bus->Step(kFlagsMix, 128);
    EXPECT_EQ(bus->GetSoundPairs(), c.soundPairs);

    // 53 frames up to the ring's end (not a whole number of fours), 75 after.
    std::vector<float> ring(200 * c.channels, -1.0f);
    // 147 + 128 = 275, so the write wraps and ends at frame 75. The first part, 53 frames, is
    // thirteen groups of four and one frame over, which puts the wrap in the middle of a group.
    ULONG position = 147 * c.channels * 4;
    const ULONG bytes = ULONG(ring.size() * 4);
    NTSTATUS status = c.channels == 2   ? bus->ReadInt2(ring.data(), bytes, &position)
                      : c.channels == 4 ? bus->ReadInt4(ring.data(), bytes, &position)
                      : c.channels == 6 ? bus->ReadInt6(ring.data(), bytes, &position)
                                        : bus->ReadInt8(ring.data(), bytes, &position);
    ASSERT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(position, 75u * c.channels * 4);
    int wrong = 0;
    for (ULONG i = 0; i < 128; ++i) {
      const ULONG frame = (147 + i) % 200;
      for (ULONG ch = 0; ch < c.channels; ++ch) {
        const ULONG pair = ch / 2;
        // Ramp values name their source: pair 2, second plane, frame 10 is 2000 + 100 + 10 = 2110,
        // so a misplaced sample shows where it came from. Pairs without sound must be written as
        // zeros, not left with the ring's -1.
        const float expected = (c.soundPairs & (1u << pair)) != 0 ? ConstantNode::RampValue(pair, ch % 2, i) : 0.0f;
        // The counter goes up on mismatches only and is shared with the plane loop below, so at
        // most four failures are reported for a case however many samples are wrong.
        if (ring[frame * c.channels + ch] != expected && wrong++ < 4) {
          ADD_FAILURE() << "frame " << i << " channel " << ch << ": " << ring[frame * c.channels + ch];
        }
      }
    }
    // The samples next to the written range on both sides of the gap must keep their fill.
    EXPECT_EQ(ring[75 * c.channels], -1.0f);
    EXPECT_EQ(ring[147 * c.channels - 1], -1.0f);

    // The plane read gives the interleaved read's samples, silent pairs as
    // zeros, and only for the frames the row stepped.
    std::vector<std::vector<float>> planes(c.channels, std::vector<float>(128, -1.0f));
    std::vector<float*> planePointers;
    for (auto& plane : planes) planePointers.push_back(plane.data());
    // A frame count other than the step's is refused, and the planes are left as they were.
    EXPECT_FALSE(bus->ReadPlanes(planePointers.data(), c.channels, 64));
    EXPECT_EQ(planes[0][0], -1.0f);
    ASSERT_TRUE(bus->ReadPlanes(planePointers.data(), c.channels, 128));
    for (ULONG i = 0; i < 128; ++i) {
      for (ULONG ch = 0; ch < c.channels; ++ch) {
        const float interleaved = ring[((147 + i) % 200) * c.channels + ch];
        if (planes[ch][i] != interleaved && wrong++ < 4) {
          ADD_FAILURE() << "plane " << ch << " frame " << i << ": " << planes[ch][i];
        }
      }
    }
    node.Connect(nullptr);
    EXPECT_EQ(Own(bus)->Release(), 0u);
  }
}

TEST_F(MultirateBusTest, ConnectionsRunStopAndLeaveTheirStageOnNullConnect) {
  CMultirateBus* bus = NewBus(44100, 2, kBusMain);
  ConstantNode node;
  CRateStage* stage = bus->GetStage(1, 0);
  ASSERT_EQ(AttachByRate(bus, &node, 22050, 0, 1), S_OK);
  ASSERT_NE(node.partner_, nullptr);
  EXPECT_EQ(stage->GetConnections()->Count(), 1u);
  CBusConnection* connection = static_cast<CBusConnection*>(node.partner_);
  // The one reference is the node's, taken in its Connect. The stage lists the connection without
  // counting it, which is what lets a null Connect end it.
  EXPECT_EQ(connection->GetReferenceCount(), 1);

  bus->Step(kFlagsAll, 128);
  EXPECT_EQ(node.pulls, 0);  // stopped
  EXPECT_EQ(connection->Run(), S_OK);
  bus->Step(kFlagsAll, 128);
  EXPECT_EQ(node.pulls, 1);  // a voice on a main bus: the full pull only, not the finish
  EXPECT_EQ(node.lastPass, 1u);
  EXPECT_EQ(connection->Stop(), S_OK);
  bus->Step(kFlagsAll, 128);
  EXPECT_EQ(node.pulls, 1);

  // The calls are made while the table is being filled, in the order written. The null pointers
  // are harmless because the slots that take them answer E_NOTIMPL.
  struct Slot {
    HRESULT got, expected;
  } slots[] = {
      {connection->Service(), 0},          {connection->HasSpace(128), 1},
      {connection->SetFrequency(1), E_NOTIMPL}, {connection->SetVolume(nullptr), E_NOTIMPL},
      {connection->Advance(1), E_NOTIMPL},  {connection->Mute(), E_NOTIMPL},
      {connection->Unmute(0), E_NOTIMPL},   {connection->GetQueuedFrames(nullptr), E_NOTIMPL},
  };
  for (const Slot& s : slots) EXPECT_EQ(s.got, s.expected);
  PVOID face = nullptr;
  EXPECT_EQ(Own(connection)->QueryInterface(IID_INodeControl, &face), S_OK);
  // Gives back the reference the query added; otherwise the null Connect below wouldn't drop the
  // last one and the connection would stay in the stage's list.
  static_cast<INodeControl*>(face)->Release();
  EXPECT_EQ(Own(connection)->QueryInterface(IID_IAudioNode, &face), E_NOINTERFACE);

  // Null Connect lets the only reference go: the connection leaves the list.
  node.Connect(nullptr);
  EXPECT_EQ(stage->GetConnections()->Count(), 0u);

  // A bus released first leaves the connection to its node.
  ConstantNode late;
  // Here the bus goes first, so the later null Connect has to end the connection without reaching
  // for a stage that no longer exists.
  ASSERT_EQ(AttachByRate(bus, &late, 44100, 1, 1), S_OK);
  EXPECT_EQ(Own(bus)->Release(), 0u);
  late.Connect(nullptr);
}

TEST_F(MultirateBusTest, SinkRunsStopsAndSaysWhenItNeedsABlock) {
  CMultirateBus* bus = NewBus(48000, 2, kBusMain);
  EXPECT_EQ(sink_.refs, 1u);
  bus->Start();
  bus->Stop();
  bus->Advance(77);
  EXPECT_EQ(sink_.runs, 1u);
  EXPECT_EQ(sink_.stops, 1u);
  EXPECT_EQ(sink_.advanced, 77u);
  // 30 ms at 48000 Hz is 1440 frames.
  struct Case {
    ULONG queued;
    HRESULT space, expected;
  } cases[] = {{0, 1, 1}, {1439, 1, 1}, {1439, 0, 0}, {1440, 1, 0}, {5000, 1, 0}};
  // A block is wanted only when both hold: fewer than 1440 frames are queued and the sink has
  // space. At 1439 the answer is 1 with space and 0 without, and at 1440 it is 0 even with space.
  for (const Case& c : cases) {
    sink_.queued = c.queued;
    sink_.space = c.space;
    EXPECT_EQ(bus->NeedsBlock(128), c.expected) << c.queued;
  }
  // Disconnecting releases the bus's reference to the sink, and from then on no block is asked
  // for.
  EXPECT_EQ(bus->Connect(nullptr), STATUS_SUCCESS);
  EXPECT_EQ(sink_.refs, 0u);
  EXPECT_EQ(bus->NeedsBlock(128), 0);
  bus->Step(kFlagsAll, 128);  // no sink: nothing happens
  EXPECT_EQ(sink_.services, 0u);

  // The bus answers as an IAudioNode under both identifiers.
  for (const GUID* iid : {&IID_IUnknown, &IID_IAudioNode, &IID_IAudioNodeBus}) {
    PVOID face = nullptr;
    ASSERT_EQ(Own(bus)->QueryInterface(*iid, &face), S_OK);
    EXPECT_EQ(face, static_cast<IAudioNode*>(bus));
    // Each successful query added a reference, which has to go before the next round so that the
    // final Release reaches zero.
    Own(bus)->Release();
  }
  EXPECT_EQ(bus->Read(nullptr, 0), STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(bus->ReadChannels(nullptr, nullptr, nullptr, 0), STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(bus->Reserved19(0, 0, 0, 0, 0, 0, 0), STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(Own(bus)->Release(), 0u);
}

TEST_F(MultirateBusTest, MmxEngineSumsIntegerVoicesBeforeFloatInputs) {
  ASSERT_EQ(iface_->Release(), 0u);
  MakeEngine(1, 0, 44100);
  CMultirateBus* bus = NewBus(44100, 2, kBusMixRate);
  // Integer voices add into the planes as LONG sums, so they must come before any float input:
  // bits of a float read as an integer would give a meaningless sum. The expected left value is
  // 1000 converted to float plus 0.25, which a float holds exactly.
  ConstantNode integerVoice(1000.0f, true);
  ConstantNode floatVoice(0.25f);
  ASSERT_EQ(AttachByRate(bus, &integerVoice, 44100, 0, 0), S_OK);
  ASSERT_EQ(AttachByRate(bus, &floatVoice, 44100, 0, 1), S_OK);
  integerVoice.partner_->Run();
  floatVoice.partner_->Run();
  // The voice pull ends before the cascade: the bus-rate row holds the sum.
  bus->Step(kStepBegin | kStepVoices, 128);
  float p0[128], p1[128];
  bus->ReadStereo(p0, p1, 0);
  EXPECT_EQ(p0[5], 1000.25f);
  EXPECT_EQ(p1[5], 2000.5f);
  integerVoice.Connect(nullptr);
  floatVoice.Connect(nullptr);
  EXPECT_EQ(Own(bus)->Release(), 0u);
}

// A fixed-point stage offers its one integer voice the conversion while no
// flag is set; the sums come out the same whether the voice stores floats
// (and the stage converts nothing) or declines.
TEST_F(MultirateBusTest, ALoneIntegerVoiceMayStoreFloatsForTheStage) {
  // The field pass is what each integer voice should see: the offer when it is alone, 0 when there
  // are two, since both add into the same integer sums and floats stored by one would spoil them.
  // Two voices give 1000 + 1000 + 0.25 on the left and twice that on the right.
  struct Case {
    const char* what;
    int integerVoices;
    bool takes;
    ULONG pass;
    float left;
  } cases[] = {
      {"lone voice storing floats", 1, true, kPassFloatSums, 1000.25f},
      {"lone voice declining", 1, false, kPassFloatSums, 1000.25f},
      {"two integer voices", 2, true, 0, 2000.25f},
  };
  ASSERT_EQ(iface_->Release(), 0u);
  MakeEngine(1, 0, 44100);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CMultirateBus* bus = NewBus(44100, 2, kBusMixRate);
    ConstantNode integerVoices[2] = {ConstantNode(1000.0f, true), ConstantNode(1000.0f, true)};
    ConstantNode floatVoice(0.25f);
    for (int v = 0; v < c.integerVoices; ++v) {
      // Also set in the two-voice case, so there it is the stage's choice, not the voice's, that
      // keeps the sums in integers.
      integerVoices[v].takesFloatOffer = c.takes;
      ASSERT_EQ(AttachByRate(bus, &integerVoices[v], 44100, 0, 0), S_OK);
      integerVoices[v].partner_->Run();
    }
    ASSERT_EQ(AttachByRate(bus, &floatVoice, 44100, 0, 1), S_OK);
    floatVoice.partner_->Run();
    bus->Step(kStepBegin | kStepVoices, 128);
    float p0[128], p1[128];
    bus->ReadStereo(p0, p1, 0);
    EXPECT_EQ(p0[5], c.left);
    EXPECT_EQ(p1[5], 2.0f * c.left);
    for (int v = 0; v < c.integerVoices; ++v) {
      EXPECT_EQ(integerVoices[v].lastPass, c.pass) << "voice " << v;
      integerVoices[v].Connect(nullptr);
    }
    // A float input is never made the offer, even on the steps where the integer voice gets it.
    EXPECT_EQ(floatVoice.lastPass, 0u);
    floatVoice.Connect(nullptr);
    EXPECT_EQ(Own(bus)->Release(), 0u);
  }
}

// A render voice as CreateVoiceForFormat sees one.
class FakeBusVoice final : public IVoiceControl {
 public:
  HRESULT QueryInterface(REFIID, PVOID*) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return ++refs; }
  // The count is copied first because the member can't be read once the object has deleted itself.
  ULONG Release() override {
    ULONG r = --refs;
    if (r == 0) delete this;
    return r;
  }
  HRESULT Run() override { return E_NOTIMPL; }
  HRESULT Stop() override { return E_NOTIMPL; }
  HRESULT Service() override { return E_NOTIMPL; }
  HRESULT SetFrequency(ULONG) override { return E_NOTIMPL; }
  HRESULT SetVolume(const ULONG*) override { return E_NOTIMPL; }
  HRESULT GetQueuedFrames(ULONG*) override { return E_NOTIMPL; }
  HRESULT Advance(ULONG) override { return E_NOTIMPL; }
  HRESULT Mute() override { return E_NOTIMPL; }
  HRESULT Unmute(ULONG) override { return E_NOTIMPL; }
  HRESULT HasSpace(ULONG) override { return E_NOTIMPL; }
  HRESULT SetChannelVolume(ULONG, ULONG) override { return E_NOTIMPL; }
  // Keeps a copy of the structure, so the test can look at it after the call that filled it has
  // returned.
  HRESULT Initialize(const VoiceInitialize* init) override {
    last = *init;
    return result;
  }
  ULONG refs = 1;
  // Static because the voice is made inside CreateVoiceForFormat: the test has no object to
  // prepare beforehand, and none to ask after a failure. The values outlast a test, so a changed
  // result has to be put back to S_OK.
  static inline VoiceInitialize last{};
  static inline HRESULT result = S_OK;
  static inline RenderVoiceClass lastClass = kRenderVoiceFloat;
};

// The new voice starts with a count of one, which passes to the caller.
IVoiceControl* NewFakeVoice(RenderVoiceClass voiceClass) {
  FakeBusVoice::lastClass = voiceClass;
  return new FakeBusVoice();
}

TEST_F(MultirateBusTest, CreateVoiceForFormatChecksPicksAndInitialises) {
  const PFN_NEW_RENDER_VOICE fake = NewFakeVoice;
  // Both locals live to the end of the test, and restore is destroyed before fake, whose address
  // was handed over here.
  auto restore = g_RenderVoiceSeam.Install(&fake);
  CMultirateBus* bus = NewBus(44100, 8, kBusMain);
  WAVEFORMATEX format{};
  format.wFormatTag = 1;
  format.nChannels = 6;
  format.wBitsPerSample = 16;
  format.nSamplesPerSec = 22050;
  IVoiceControl* voice = nullptr;
  // The first two change only the sample size and the third only the rate, from a format that is
  // accepted below. Each is answered with the same DSERR_ALLOCATED.
  struct Refusal {
    USHORT bits;
    ULONG rate;
  } refusals[] = {{8, 22050}, {24, 22050}, {16, 32000}, {32, 8000}};
  for (const Refusal& r : refusals) {
    WAVEFORMATEX bad = format;
    bad.wBitsPerSample = r.bits;
    bad.nSamplesPerSec = r.rate;
    EXPECT_EQ(CreateVoiceForFormat(bus, &voice, nullptr, &bad, 0, 0, 2), DSERR_ALLOCATED);
  }
  ASSERT_EQ(CreateVoiceForFormat(bus, &voice, nullptr, &format, 0, 5, 2), S_OK);
  EXPECT_EQ(FakeBusVoice::lastClass, kRenderVoiceFloat);  // the x87 engine
  EXPECT_EQ(FakeBusVoice::last.bus, bus);
  EXPECT_EQ(FakeBusVoice::last.flags, 5u);
  EXPECT_EQ(FakeBusVoice::last.channels, 6u);
  // The ramp comes from row 1, the row of the voice's own 22050 Hz, and not from row 2, where this
  // 44100 bus has its own rate.
  EXPECT_EQ(FakeBusVoice::last.fadeIn, bus->GetStage(1, 0)->FadeInRamp());
  voice->Release();
  // A failure of the voice's Initialize must come back to the caller unchanged.
  FakeBusVoice::result = E_INVALIDARG;
  EXPECT_EQ(CreateVoiceForFormat(bus, &voice, nullptr, &format, 0, 0, 2), E_INVALIDARG);
  FakeBusVoice::result = S_OK;
  EXPECT_EQ(Own(bus)->Release(), 0u);

  // Channels of a voice by bus type and speaker type.
  struct Case {
    ULONG type, speaker, maxChannels, expected;
  } cases[] = {
      {kBusMain, 2, 8, 6}, {kBusMultichannel, 2, 8, 6}, {kBusHighRate, 2, 8, 6}, {kBusMixRate, 7, 8, 2},
      {kBus3d44k, 3, 8, 4}, {kBus3d44k, 5, 8, 4}, {kBus3d44k, 19, 8, 4}, {kBus3d44k, 6, 8, 6},
      {kBus3d44k, 7, 8, 8}, {kBus3d44k, 7, 6, 6}, {kBusReverbSend, 4, 8, 2}, {kBusReverbSend, 20, 8, 2},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(iface_->Release(), 0u);
    MakeEngine(0, 0, 48000, c.maxChannels);
    // Built with two channels in every case, so an expected four, six or eight can't come from the
    // width of the bus.
    CMultirateBus* b = NewBus(44100, 2, c.type, false);
    EXPECT_EQ(VoiceChannelsForBus(b, &format, c.speaker), c.expected) << c.type << " " << c.speaker;
    EXPECT_EQ(Own(b)->Release(), 0u);
  }
}

// SSE2 is preferred when the processor has both, MMX comes next, and float is used when there is
// neither.
TEST(RenderVoiceClass, ByEngineProcessor) {
  plat::Machine machine;
  NullHost host;
  struct Case {
    ULONG mmx, sse2;
    RenderVoiceClass expected;
  } cases[] = {{0, 0, kRenderVoiceFloat}, {1, 0, kRenderVoiceMmx}, {1, 1, kRenderVoiceSse2}};
  for (const Case& c : cases) {
    CpuInfo cpu = Cpu(c.mmx, c.sse2);
    ISoundEngine* iface = nullptr;
    ASSERT_EQ(CreateSoundEngine(&iface, &host, nullptr, &cpu), S_OK);
    CSoundEngine* engine = static_cast<CSoundEngine*>(iface);
    ASSERT_EQ(engine->Init(48000, 2), S_OK);
    CMultirateBus* bus = new CMultirateBus();
    ASSERT_EQ(bus->Build(engine, 48000, 2, 0, kBusMain), S_OK);
    EXPECT_EQ(RenderVoiceClassForBus(bus), c.expected);
    // The bus goes before its engine, whose Release must then be the last one.
    EXPECT_EQ(Own(bus)->Release(), 0u);
    EXPECT_EQ(iface->Release(), 0u);
  }
  // No factory registered: as out of memory.
  EXPECT_TRUE(machine.Shutdown().empty());
}

}  // namespace
