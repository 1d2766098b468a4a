// The environment listener's models: every I3DL2, EAX 1.0 and EAX 2.0 field
// limited into the applied block (in range, at the limits, beyond them and
// NaN), the room size, the environments, the size scaling, deferral, the
// control panel's lock and the hand-over to the DSP.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "eax2listener.h"
#include "envtables.h"
#include "machine.h"
#include "reverbdspfloat.h"

namespace {

// NaN makes every ordered comparison false, so a limit written as two plain comparisons would let
// it through; the tables therefore give it rows of its own. Infinity does compare, and the decay
// time table expects it at the upper limit.
constexpr float kListenerNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kListenerInf = std::numeric_limits<float>::infinity();

// One 32-bit property value of either kind.
struct Value {
  bool isLong;
  float v;
  // The pointer leads into this object, so the Value must outlive the call that reads it. A LONG
  // is converted anew into word on each call.
  const VOID* Bytes() {
    if (isLong) {
      word = static_cast<LONG>(v);
      return &word;
    }
    return &v;
  }
  // Last and with a default, so that Value{isLong, v} can leave it out.
  LONG word = 0;
};

// Reads the record as a row of 4-byte words, which lets one loop check fields of both kinds by
// number. The bytes are copied with memcpy because a cast pointer would break the aliasing rules.
// LONG values come back as float, exact for the levels used here since they lie far below 2^24.
float RecordWord(const VOID* record, ULONG index, bool isLong) {
  const UCHAR* p = static_cast<const UCHAR*>(record) + 4 * index;
  if (isLong) {
    LONG v;
    std::memcpy(&v, p, 4);
    return static_cast<float>(v);
  }
  float v;
  std::memcpy(&v, p, 4);
  return v;
}

// Pairs a listener with a reverb DSP, so an UpdateListener runs the whole way: stored values are
// limited, written to the applied block and pushed to the DSP. The listener is deleted first while
// the DSP still exists; the last test takes the opposite order.
class EnvListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = new CEax2Listener(nullptr);
    ASSERT_NE(listener_, nullptr);
    dsp_ = new CReverbDspFloat();
    // Success is 0 here, unlike the 3D voice's Init, which returns 1.
    ASSERT_EQ(dsp_->Init(44100, 1, 128), 0u);
    listener_->AttachReverbDsp(dsp_);
  }
  void TearDown() override {
    delete listener_;
    delete dsp_;
    EXPECT_TRUE(machine_.Shutdown().empty());
  }
  // A reference and not a copy: a test that needs the values from before an update has to copy the
  // block first.
  const EnvParameters& Block() const { return *listener_->GetParameters(); }

  plat::Machine machine_;
  CEax2Listener* listener_ = nullptr;
  CReverbDspFloat* dsp_ = nullptr;
};

TEST_F(EnvListenerTest, EveryI3dl2FieldIsLimitedIntoTheBlock) {
  // The block word each field lands in (diffusion scaled to 0..1).
  auto blockWord = [](const EnvParameters& b, ULONG id) -> float {
    switch (id) {
      case I3DL2_LISTENER_ROOM: return static_cast<float>(b.lRoom);
      case I3DL2_LISTENER_ROOMHF: return static_cast<float>(b.lRoomHF);
      case I3DL2_LISTENER_ROOMROLLOFFFACTOR: return b.flRoomRolloff;
      case I3DL2_LISTENER_DECAYTIME: return b.flDecayTime;
      case I3DL2_LISTENER_DECAYHFRATIO: return b.flDecayHFRatio;
      case I3DL2_LISTENER_REFLECTIONS: return static_cast<float>(b.lReflections);
      case I3DL2_LISTENER_REFLECTIONSDELAY: return b.flReflectionsDelay;
      case I3DL2_LISTENER_REVERB: return static_cast<float>(b.lReverb);
      case I3DL2_LISTENER_REVERBDELAY: return b.flReverbDelay;
      // The block holds 0..1 and the record 0..100, so a diffusion of 50 is stored as 0.5 and
      // scaled back to 50 for the comparison.
      case I3DL2_LISTENER_DIFFUSION: return b.flDiffusion * 100.0f;
      case I3DL2_LISTENER_HFREFERENCE: return b.flHFReference;
      // NaN equals nothing, so an id that lands here by mistake fails its comparison instead of
      // passing unnoticed.
      default: return kListenerNaN;  // density has no word of its own
    }
  };
  struct Case {
    ULONG id;
    bool isLong;
    float value;
    float expect;  // in the record and the block; NaN keeps the default
  };
  const float d = kListenerNaN;
  // Rows are id, kind, value set, value expected. The decay time (id 4) shows the pattern: 2
  // stays, 0.1 and 20 are the limits and stay, 30 becomes 20, 0 becomes 0.1, infinity becomes 20
  // and NaN gives the default 1. NaN appears in float rows alone, as converting it to a LONG is
  // undefined.
  const Case cases[] = {
      {1, true, -5000, -5000},   {1, true, -10000, -10000}, {1, true, 0, 0},          {1, true, 500, 0},
      {1, true, -20000, -10000}, {2, true, -300, -300},     {2, true, 1, 0},          {2, true, -10001, -10000},
      {3, false, 5, 5},          {3, false, 0, 0},          {3, false, 10, 10},       {3, false, 20, 10},
      {3, false, -1, 0},         {3, false, d, 0},          {4, false, 2, 2},         {4, false, 0.1f, 0.1f},
      {4, false, 20, 20},        {4, false, 30, 20},        {4, false, 0, 0.1f},      {4, false, d, 1},
      {4, false, kListenerInf, 20},      {5, false, 1.5f, 1.5f},    {5, false, 0.1f, 0.1f},   {5, false, 2, 2},
      {5, false, 0.05f, 0.1f},   {5, false, 3, 2},          {5, false, d, 0.5f},      {6, true, -1000, -1000},
      {6, true, 1000, 1000},     {6, true, 2000, 1000},     {6, true, -10001, -10000}, {7, false, 0.1f, 0.1f},
      {7, false, 0, 0},          {7, false, 0.3f, 0.3f},    {7, false, 0.5f, 0.3f},   {7, false, -0.1f, 0},
      {7, false, d, 0.02f},      {8, true, 1500, 1500},     {8, true, 2000, 2000},    {8, true, 2500, 2000},
      {8, true, -12000, -10000}, {9, false, 0.05f, 0.05f},  {9, false, 0.1f, 0.1f},   {9, false, 0.2f, 0.1f},
      {9, false, -1, 0},         {9, false, d, 0.04f},      {10, false, 50, 50},      {10, false, 0, 0},
      {10, false, 100, 100},     {10, false, 150, 100},     {10, false, -5, 0},       {10, false, d, 100},
      {11, false, 50, 50},       {11, false, 0, 0},         {11, false, 100, 100},    {11, false, 101, 100},
      {11, false, -5, 0},        {11, false, d, 100},       {12, false, 1000, 1000},  {12, false, 20, 20},
      {12, false, 20000, 20000}, {12, false, 10, 20},       {12, false, 30000, 20000}, {12, false, d, 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "id " << c.id << " value " << c.value);
    // Choosing the model and updating first flushes what the previous row left behind. Without it
    // the pending mask below could hold more than the one bit.
    listener_->SetI3dl2Model();
    listener_->UpdateListener();
    Value v{c.isLong, c.value};
    ASSERT_TRUE(listener_->SetI3dl2Field(c.id, v.Bytes()));
    // Field ids count from 1 and the mask's bits from 0: the decay time, id 4, sets bit 3, which
    // is 8.
    EXPECT_EQ(listener_->GetI3dl2Pending(), 1u << (c.id - 1));
    listener_->UpdateListener();
    // The limited value is written back to the record too, so a later read gives the value in
    // force and not the one asked for: a room level of 500 reads as 0.
    EXPECT_FLOAT_EQ(RecordWord(listener_->GetI3dl2Record(), c.id - 1, c.isLong), c.expect);
    if (c.id != I3DL2_LISTENER_DENSITY) {
      EXPECT_FLOAT_EQ(blockWord(Block(), c.id), c.expect);
    } else {
      // Room size from the density at the default decay time of 1 s: the
      // lower limit whatever the density; the decay time's own table checks
      // the size's arithmetic.
      EXPECT_FLOAT_EQ(Block().flRoomSize, 1.0f);
    }
    EXPECT_EQ(listener_->GetChangeMask(), 0u);  // handed to the DSP
  }
  Value bad{true, 0};
  // Single fields run from 1 to 12. Id 0, the whole record, and 13 are refused with false, even
  // though the pointer is valid.
  EXPECT_FALSE(listener_->SetI3dl2Field(0, bad.Bytes()));
  EXPECT_FALSE(listener_->SetI3dl2Field(13, bad.Bytes()));
}

// The size is (2 - density / 100) * (decay - 1) * 5, held to 1..60. A decay of 2 s with density 50
// gives 1.5 * 1 * 5 = 7.5, and 3 s with density 0 gives 2 * 2 * 5 = 20. A decay below 1 s turns
// the product negative: 0.1 s at density 100 gives -4.5, which becomes 1.
TEST_F(EnvListenerTest, RoomSizeFollowsDecayTimeAndDensity) {
  struct Case {
    float decay, density, size;
  };
  const Case cases[] = {
      {20.0f, 0.0f, 60.0f},  // (2 - 0) * 19 * 5 = 190, at the limit
      {0.1f, 100.0f, 1.0f},  // negative, at the lower limit
      {2.0f, 100.0f, 5.0f},  {2.0f, 50.0f, 7.5f}, {3.0f, 0.0f, 20.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.decay);
    // Starts from the defaults, so that decay time and density are the two inputs that differ
    // between rows.
    I3DL2_LISTENERPROPERTIES r = kI3dl2ListenerDefaults;
    r.flDecayTime = c.decay;
    r.flDensity = c.density;
    listener_->SetI3dl2All(&r);
    listener_->UpdateListener();
    EXPECT_FLOAT_EQ(Block().flRoomSize, c.size);
  }
  // Out-of-range values of a set-all: the rolloff at its limit, a negative
  // density at 0 with the diffusion as set.
  I3DL2_LISTENERPROPERTIES r = kI3dl2ListenerDefaults;
  r.flRoomRolloffFactor = 20.0f;
  r.flDensity = -5.0f;
  r.flDiffusion = 40.0f;
  r.flDecayTime = 2.0f;
  // The whole record goes in without a call that chooses the model, and the test still expects
  // model 2 at its end.
  listener_->SetI3dl2All(&r);
  listener_->UpdateListener();
  EXPECT_FLOAT_EQ(Block().flRoomRolloff, 10.0f);
  EXPECT_FLOAT_EQ(listener_->GetI3dl2Record()->flRoomRolloffFactor, 10.0f);
  EXPECT_FLOAT_EQ(listener_->GetI3dl2Record()->flDensity, 0.0f);
  EXPECT_FLOAT_EQ(Block().flDiffusion, 0.4f);
  // Shows that the size is worked out from the limited density: with 0 it is 2 * 1 * 5 = 10, while
  // the raw -5 would have given 2.05 * 1 * 5 = 10.25.
  EXPECT_FLOAT_EQ(Block().flRoomSize, 10.0f);
  // The same 20 that the EAX 2.0 table expects while flag 0x20 is clear.
  EXPECT_FLOAT_EQ(Block().flHFDecayLimit, 20.0f);
  EXPECT_EQ(listener_->GetModel(), 2u);
}

// An EAX 1.0 volume is a linear gain, and the block wants millibels: 2000 * log10(0.5) is -602.06,
// kept as the whole number -602. A volume of 0 has no logarithm and becomes the floor of -10000.
// Decay time and damping reach the block unscaled once limited.
TEST_F(EnvListenerTest, Eax1FieldsAndEnvironments) {
  struct Case {
    ULONG id;
    float value;
    float expect;  // in the record after the apply
    float block;   // the block word: room level, decay time or HF ratio
  };
  const float d = kListenerNaN;
  const Case cases[] = {
      {DSPROPERTY_EAX_VOLUME, 0.5f, 0.5f, -602},    {DSPROPERTY_EAX_VOLUME, 1.0f, 1.0f, 0},
      {DSPROPERTY_EAX_VOLUME, 0.0f, 0.0f, -10000},  {DSPROPERTY_EAX_VOLUME, 2.0f, 1.0f, 0},
      {DSPROPERTY_EAX_VOLUME, -1.0f, 0.0f, -10000}, {DSPROPERTY_EAX_DECAYTIME, 5.0f, 5.0f, 5.0f},
      {DSPROPERTY_EAX_DECAYTIME, 0.1f, 0.1f, 0.1f}, {DSPROPERTY_EAX_DECAYTIME, 20.0f, 20.0f, 20.0f},
      {DSPROPERTY_EAX_DECAYTIME, 0.0f, 0.1f, 0.1f}, {DSPROPERTY_EAX_DECAYTIME, 25.0f, 20.0f, 20.0f},
      {DSPROPERTY_EAX_DECAYTIME, d, 1.49f, 1.49f},  {DSPROPERTY_EAX_DAMPING, 1.0f, 1.0f, 1.0f},
      {DSPROPERTY_EAX_DAMPING, 0.0f, 0.0f, 0.0f},   {DSPROPERTY_EAX_DAMPING, 2.0f, 2.0f, 2.0f},
      {DSPROPERTY_EAX_DAMPING, 3.0f, 2.0f, 2.0f},   {DSPROPERTY_EAX_DAMPING, -1.0f, 0.0f, 0.0f},
      {DSPROPERTY_EAX_DAMPING, d, 0.83f, 0.83f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "id " << c.id << " value " << c.value);
    // The switch brings in an environment row, and the update applies it before the row's own
    // value is set. That is why a NaN decay time or damping ends as 1.49 or 0.83, whatever the row
    // before had set.
    listener_->SwitchToEax1Model();
    listener_->UpdateListener();
    EXPECT_EQ(listener_->GetModel(), 1u);
    switch (c.id) {
      case DSPROPERTY_EAX_VOLUME: listener_->SetEax1Volume(c.value); break;
      case DSPROPERTY_EAX_DECAYTIME: listener_->SetEax1DecayTime(c.value); break;
      // The damping rows; they land in the block's decay HF ratio, as the selection of the block
      // word below shows.
      default: listener_->SetEax1Damping(c.value); break;
    }
    listener_->UpdateListener();
    const EAX_REVERBPROPERTIES* r = listener_->GetEax1Record();
    const float got = c.id == DSPROPERTY_EAX_VOLUME ? r->fVolume
                      : c.id == DSPROPERTY_EAX_DECAYTIME ? r->fDecayTime_sec
                                                         : r->fDamping;
    EXPECT_FLOAT_EQ(got, c.expect);
    const float block = c.id == DSPROPERTY_EAX_VOLUME ? static_cast<float>(Block().lRoom)
                        : c.id == DSPROPERTY_EAX_DECAYTIME ? Block().flDecayTime
                                                           : Block().flDecayHFRatio;
    EXPECT_FLOAT_EQ(block, c.block);
  }
  // A volume NaN keeps the room level applied before.
  listener_->SetEax1Volume(0.25f);
  // Applied on its own first, so that there is a known level for the NaN to keep: 2000 *
  // log10(0.25) = -1204.1, stored as -1204.
  listener_->UpdateListener();
  listener_->SetEax1Volume(kListenerNaN);
  listener_->UpdateListener();
  EXPECT_EQ(Block().lRoom, -1204);

  // The first values after a switch, while the switch's environment waits:
  // the row comes first and the values set over it.
  listener_->SwitchToEax1Model();
  listener_->SetEax1Volume(0.0f);
  listener_->SetEax1DecayTime(3.0f);
  // One update has both the row and the two values waiting. Were the row written last, room level
  // and decay time would be the row's again; the HF ratio, which nothing overrides, has to come
  // from it.
  listener_->UpdateListener();
  EXPECT_EQ(Block().lRoom, -10000);
  EXPECT_FLOAT_EQ(Block().flDecayTime, 3.0f);
  EXPECT_FLOAT_EQ(Block().flDecayHFRatio, 0.83f) << "the row's";

  // Environments: the table row whole; beyond the last one, the last one.
  for (ULONG e : {0u, 7u, 25u, 26u, 1000u}) {
    SCOPED_TRACE(e);
    listener_->SetEax1Environment(e);
    listener_->UpdateListener();
    // Row 25 is the last one: 25 stays, while 26 and 1000 both end there, in the record's
    // environment number as well as in the block.
    const ULONG row = e > 25 ? 25 : e;
    EXPECT_EQ(listener_->GetEax1Record()->environment, row);
    EXPECT_EQ(Block().lReverb, g_Eax1Environments[row].lReverb);
    EXPECT_FLOAT_EQ(Block().flRoomSize, g_Eax1Environments[row].flRoomSize);
    EXPECT_FLOAT_EQ(Block().flDecayTime, g_Eax1Environments[row].flDecayTime);
    // The volume of the row's room level, applied back: within a millibel.
    EXPECT_NEAR(Block().lRoom, g_Eax1Environments[row].lRoom, 1);
  }
  // The two models have separate tables. Row 19 differs in its HF ratio, so pointing both models
  // at one table would break one of these two checks.
  EXPECT_FLOAT_EQ(g_Eax1Environments[19].flDecayHFRatio, 0.83f);
  EXPECT_FLOAT_EQ(g_Eax2Environments[19].flDecayHFRatio, 0.50f);
  EXPECT_EQ(g_Eax1Environments[3].dwFlags, 0u);
  // 31 is 0x1F, the five low flags set and 0x20 clear.
  EXPECT_EQ(g_Eax2Environments[8].dwFlags, 31u);
}

// Each row takes the deferred path: set, update without effect, commit, update with effect. The
// record and the block have separate expected values because some ids do not land as themselves:
// an environment number shows up as a reverb level, and the flags as the HF decay limit.
TEST_F(EnvListenerTest, EveryEax2FieldIsLimitedIntoTheBlock) {
  auto blockWord = [](const EnvParameters& b, ULONG id) -> float {
    switch (id) {
      case DSPROPERTY_EAXLISTENER_ROOM: return static_cast<float>(b.lRoom);
      case DSPROPERTY_EAXLISTENER_ROOMHF: return static_cast<float>(b.lRoomHF);
      case DSPROPERTY_EAXLISTENER_ROOMROLLOFFFACTOR: return b.flRoomRolloff;
      case DSPROPERTY_EAXLISTENER_DECAYTIME: return b.flDecayTime;
      case DSPROPERTY_EAXLISTENER_DECAYHFRATIO: return b.flDecayHFRatio;
      case DSPROPERTY_EAXLISTENER_REFLECTIONS: return static_cast<float>(b.lReflections);
      case DSPROPERTY_EAXLISTENER_REFLECTIONSDELAY: return b.flReflectionsDelay;
      case DSPROPERTY_EAXLISTENER_REVERB: return static_cast<float>(b.lReverb);
      case DSPROPERTY_EAXLISTENER_REVERBDELAY: return b.flReverbDelay;
      // The reverb level stands in for the environment number here: environment 3 is expected to
      // bring 1030 and environment 25 brings 1374.
      case DSPROPERTY_EAXLISTENER_ENVIRONMENT: return static_cast<float>(b.lReverb);
      case DSPROPERTY_EAXLISTENER_ENVIRONMENTSIZE: return b.flRoomSize;
      case DSPROPERTY_EAXLISTENER_ENVIRONMENTDIFFUSION: return b.flDiffusion;
      case DSPROPERTY_EAXLISTENER_AIRABSORPTIONHF: return b.flAirAbsorptionHF;
      // Id 15, the flags: what is read is the limit that flag 0x20 switches.
      default: return b.flHFDecayLimit;
    }
  };
  struct Case {
    ULONG id;
    bool isLong;
    float value;
    float expect;  // in the record
    float block;
  };
  const float d = kListenerNaN;
  // 20 * 10^-0.5 is about 6.32, the limit expected once flag 0x20 is set. With the flag clear the
  // limit stays at 20.
  const float hfLimitOn = 20.0f * std::pow(10.0f, -0.5f);  // air absorption -5 of the table
  // Rows are id, kind, value set, value in the record, value in the block. For the size (id 12),
  // 150 becomes 100, 0.5 becomes 1 and NaN gives the default 7.5. Flag values are not limited:
  // 0x3F stays 0x3F in the record and changes the block through the HF decay limit.
  const Case cases[] = {
      {2, true, -500, -500, -500},          {2, true, 0, 0, 0},
      {2, true, 100, 0, 0},                 {2, true, -10001, -10000, -10000},
      {3, true, -10000, -10000, -10000},    {3, true, 5, 0, 0},
      {4, false, 5, 5, 5},                  {4, false, 12, 10, 10},
      {4, false, -1, 0, 0},                 {4, false, d, 0, 0},
      {5, false, 0.1f, 0.1f, 0.1f},         {5, false, 20, 20, 20},
      {5, false, 0.01f, 0.1f, 0.1f},        {5, false, 21, 20, 20},
      {5, false, d, 1.49f, 1.49f},          {6, false, 2, 2, 2},
      {6, false, 0.0f, 0.1f, 0.1f},         {6, false, 2.5f, 2, 2},
      {6, false, d, 0.83f, 0.83f},          {7, true, 1000, 1000, 1000},
      {7, true, 1001, 1000, 1000},          {7, true, -10001, -10000, -10000},
      {8, false, 0.3f, 0.3f, 0.3f},         {8, false, 0.31f, 0.3f, 0.3f},
      {8, false, -0.01f, 0, 0},             {8, false, d, 0.007f, 0.007f},
      {9, true, 2000, 2000, 2000},          {9, true, 2001, 2000, 2000},
      {9, true, -10001, -10000, -10000},    {10, false, 0.1f, 0.1f, 0.1f},
      {10, false, 0.2f, 0.1f, 0.1f},        {10, false, -1, 0, 0},
      {10, false, d, 0.011f, 0.011f},       {11, true, 3, 3, 1030},
      {11, true, 25, 25, 1374},             {11, true, 26, 25, 1374},
      {12, false, 7.5f, 7.5f, 7.5f},        {12, false, 100, 100, 100},
      {12, false, 150, 100, 100},           {12, false, 0.5f, 1, 1},
      {12, false, d, 7.5f, 7.5f},           {13, false, 0.5f, 0.5f, 0.5f},
      {13, false, 0, 0, 0},                 {13, false, 1.5f, 1, 1},
      {13, false, d, 1, 1},                 {14, false, -50, -50, -50},
      {14, false, -100, -100, -100},        {14, false, 10, 0, 0},
      {14, false, -200, -100, -100},        {14, false, d, -5, -5},
      {15, true, 0x1F, 0x1F, 20.0f},        {15, true, 0x3F, 0x3F, hfLimitOn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "id " << c.id << " value " << c.value);
    // Switching and updating before each row brings the defaults back, which the NaN rows rely on:
    // 1.49 for the decay time, 0.83 for the HF ratio, 0.007 for the reflections delay.
    listener_->SwitchToEax2Model();
    listener_->UpdateListener();
    EXPECT_EQ(listener_->GetModel(), 8u);
    Value v{c.isLong, c.value};
    ASSERT_TRUE(listener_->SetEax2Field(c.id, v.Bytes()));
    // Deferred: nothing changes until the commit.
    const EnvParameters before = Block();
    // An update before the commit, on purpose: it must leave the block as it was, byte for byte.
    listener_->UpdateListener();
    EXPECT_EQ(std::memcmp(&before, &Block(), sizeof(before)), 0);
    // The commit alone does not write the block; it releases the waiting field, and the update
    // after it does the limiting and writing.
    listener_->Commit();
    listener_->UpdateListener();
    // Ids 0 and 1 are none and the whole record, so the first field has id 2 and sits in word 0:
    // the decay time, id 5, is word 3.
    EXPECT_FLOAT_EQ(RecordWord(listener_->GetEax2Record(), c.id - 2, c.isLong), c.expect);
    EXPECT_FLOAT_EQ(blockWord(Block(), c.id), c.block);
    // The I3DL2 view follows the block.
    EXPECT_EQ(listener_->GetI3dl2Record()->lReverb, Block().lReverb);
  }
  Value bad{true, 0};
  // Single fields run from 2 to 15; 1, the whole record, and 16 are refused.
  EXPECT_FALSE(listener_->SetEax2Field(1, bad.Bytes()));
  EXPECT_FALSE(listener_->SetEax2Field(16, bad.Bytes()));
}

// Changing the size scales times and delays by new size / old size, and lowers the two levels by
// the matching gain, counted from the values last set and the size they were set at. The flags
// decide whether this happens at all.
TEST_F(EnvListenerTest, Eax2EnvironmentSizeScalesFromTheLastSetValues) {
  listener_->SwitchToEax2Model();
  listener_->UpdateListener();
  // The commit releases whatever else is waiting, so a field set just before setSize takes effect
  // in the same update. The decay time and the flags below depend on that.
  auto setSize = [&](float s) {
    listener_->SetEax2Field(DSPROPERTY_EAXLISTENER_ENVIRONMENTSIZE, &s);
    listener_->Commit();
    listener_->UpdateListener();
  };
  setSize(15.0f);
  // From the default size 7.5 to 15 the factor is 2: 1.49 s becomes 2.98 s, and the delays 0.007
  // and 0.011 become 0.014 and 0.022. Both levels fall by 602, which is 2000 * log10(7.5 / 15) as
  // a whole number.
  EXPECT_FLOAT_EQ(Block().flDecayTime, 2.98f);
  EXPECT_EQ(Block().lReflections, -3204);
  EXPECT_EQ(Block().lReverb, -402);
  EXPECT_FLOAT_EQ(Block().flReflectionsDelay, 0.014f);
  EXPECT_FLOAT_EQ(Block().flReverbDelay, 0.022f);
  EXPECT_FLOAT_EQ(Block().flRoomSize, 15.0f);
  setSize(30.0f);  // again from the environment's values
  // 30 / 7.5 = 4, and 1.49 * 4 = 5.96.
  EXPECT_FLOAT_EQ(Block().flDecayTime, 5.96f);
  float decay = 2.0f;  // a decay time set explicitly is the new base
  listener_->SetEax2Field(DSPROPERTY_EAXLISTENER_DECAYTIME, &decay);
  setSize(60.0f);
  // The 2.0 was set while the size was 30, so 60 doubles it to 4.0.
  EXPECT_FLOAT_EQ(Block().flDecayTime, 4.0f);
  setSize(kListenerInf);  // taken as the default size
  EXPECT_FLOAT_EQ(Block().flRoomSize, 7.5f);
  // Counted from the same base, 2.0 * 7.5 / 30 = 0.5. An infinite size left in place would have
  // made the decay time infinite as well, before any limit.
  EXPECT_FLOAT_EQ(Block().flDecayTime, 0.5f);
  // Without scaling flags the size alone changes.
  ULONG flags = 0;
  listener_->SetEax2Field(DSPROPERTY_EAXLISTENER_FLAGS, &flags);
  // Flags and size arrive in one commit, and the new flags already govern this size change: the
  // decay time stays at 0.5 where scaling would have moved it.
  setSize(20.0f);
  EXPECT_FLOAT_EQ(Block().flRoomSize, 20.0f);
  EXPECT_FLOAT_EQ(Block().flDecayTime, 0.5f);
  EXPECT_FLOAT_EQ(Block().flHFDecayLimit, 20.0f);
}

// A record copied in with a second argument of 1 holds the block until another copy with 0 lets
// go. In between, application calls may store their values but must not reach the block.
TEST_F(EnvListenerTest, TheControlPanelsLockHoldsAgainstTheApplications) {
  // The inner braces hold nine fields from the room level to the reverb delay; diffusion 80,
  // density 50 and the HF reference 4000 follow.
  I3DL2_LISTENERPROPERTIES panel = {{-1234, -100, 0.5f, 2.0f, 0.7f, -2000, 0.01f, -500, 0.03f}, 80.0f, 50.0f, 4000.0f};
  listener_->SetEax2Model();
  listener_->CopyI3dl2Record(&panel, 1);
  listener_->UpdateListener();
  // A model number of its own for this state; 1, 2 and 8 are what the other tests read for EAX
  // 1.0, I3DL2 and EAX 2.0.
  EXPECT_EQ(listener_->GetModel(), 4u);
  EXPECT_EQ(Block().lRoom, -1234);
  // (2 - 50 / 100) * (2 - 1) * 5 = 7.5.
  EXPECT_FLOAT_EQ(Block().flRoomSize, 7.5f);  // from the panel's density
  EXPECT_FLOAT_EQ(Block().flDiffusion, 0.8f);
  // The update has taken the record, so it must not wait to be applied a second time.
  EXPECT_FALSE(listener_->IsControlRecordPending());

  // Stored, not applied, while locked; the set-all does not reset the block.
  LONG room = -100;
  // Three ways in are tried under the lock: a single I3DL2 field, the whole I3DL2 record and an
  // EAX 1.0 volume.
  listener_->SetI3dl2Field(I3DL2_LISTENER_ROOM, &room);
  listener_->SetI3dl2All(&kI3dl2ListenerDefaults);
  listener_->SetEax1Volume(1.0f);
  listener_->UpdateListener();
  EXPECT_EQ(Block().lRoom, -1234);
  // The panel's -2000 has to survive as well as its room level; a reset to the defaults would show
  // in the fields the application did not name.
  EXPECT_EQ(Block().lReflections, -2000);

  // Unlocked, the next record applies, and the applications' changes after it.
  listener_->CopyI3dl2Record(&panel, 0);
  // This update applies the copied record first. The room level is set after it, so that -100 lies
  // over the panel's -1234 and is not overwritten by it.
  listener_->UpdateListener();
  listener_->SetI3dl2Field(I3DL2_LISTENER_ROOM, &room);
  listener_->UpdateListener();
  EXPECT_EQ(Block().lRoom, -100);
  // Just the room level has changed; the size still comes from the panel's decay time and density.
  EXPECT_FLOAT_EQ(Block().flRoomSize, 7.5f);
}

TEST_F(EnvListenerTest, TheDspTakesTheBlockAndGoesWithoutAStalePointer) {
  listener_->SetI3dl2Model();
  I3DL2_LISTENERPROPERTIES r = kI3dl2ListenerDefaults;
  r.flDecayTime = 1.49f;
  r.flDecayHFRatio = 0.83f;
  listener_->SetI3dl2All(&r);
  listener_->UpdateListener();
  // The length is read from the DSP and not from the listener, so it shows that the update really
  // pushed the block.
  EXPECT_EQ(dsp_->GetTailLength(), 641u);
  EXPECT_EQ(listener_->GetChangeMask(), 0u);
  // Deleted while still attached, on purpose: the listener's pointer must be null afterwards, or
  // the next update would push into freed memory.
  delete dsp_;
  // TearDown deletes dsp_ again, which does nothing for a null pointer but would free the DSP
  // twice otherwise.
  dsp_ = nullptr;
  EXPECT_EQ(listener_->GetReverbDsp(), nullptr);
  listener_->SetI3dl2All(&kI3dl2ListenerDefaults);
  listener_->UpdateListener();  // nothing to push to
}

}  // namespace
