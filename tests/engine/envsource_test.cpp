// The environment sources: every I3DL2 and EAX 2.0 buffer field accepted in
// range and at its limits and refused beyond them and as NaN, the set-alls
// that stop at the first refusal, the level arithmetic of the three models,
// the filter design and what reaches the 3D voice.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "eax2listener.h"
#include "conversions.h"
#include "eaxsource.h"
#include "machine.h"

namespace {

// Fails both x < low and x > high, so a range check made of those two would accept it; the tables
// expect a refusal.
constexpr float kSourceNaN = std::numeric_limits<float>::quiet_NaN();

// Holds a property value as its four raw bytes, so that what the source gives back can be compared
// bit for bit and not as a rounded number.
struct Word {
  explicit Word(bool isLong, float v) {
    if (isLong) {
      const LONG l = static_cast<LONG>(v);
      std::memcpy(bytes, &l, 4);
    } else {
      std::memcpy(bytes, &v, 4);
    }
  }
  UCHAR bytes[4];
};

// What the source hands its voice.
struct FakeVoice : I3dVoiceSend {
  VOID SetFilterA(LONG hf, float reference) override { filterA.push_back({hf, reference}); }
  VOID SetFilterB(LONG hf, float reference) override { filterB.push_back({hf, reference}); }
  VOID SetVolumes(ULONG a, ULONG b) override { volumes.push_back({a, b}); }
  VOID SetLevel(float level, const float* direction) override {
    levels.push_back(level);
    // Keeps the pointer, not the three numbers, so a test can check whose array was handed over.
    // The parameter hides the member, hence this->.
    this->direction = direction;
  }
  struct Filter {
    LONG hf;
    float reference;
  };
  std::vector<Filter> filterA, filterB;
  std::vector<std::pair<ULONG, ULONG>> volumes;
  std::vector<float> levels;
  const float* direction = nullptr;
};

// A source registers with its listener when it is made. TearDown deletes the source first and
// expects the listener's count back at 0, so a source that failed to unregister fails every test
// built on this fixture.
class EnvSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = new CEax2Listener(nullptr);
    source_ = new CEax2Source(listener_);
  }
  void TearDown() override {
    delete source_;
    EXPECT_EQ(listener_->GetSourceCount(), 0u);
    delete listener_;
    EXPECT_TRUE(machine_.Shutdown().empty());
  }
  plat::Machine machine_;
  CEax2Listener* listener_ = nullptr;
  CEax2Source* source_ = nullptr;
};

TEST_F(EnvSourceTest, I3dl2BufferFieldsAreCheckedAgainstTheirRanges) {
  struct Case {
    ULONG id;
    bool isLong;
    float value;
    bool accepted;
    // The levels that have to be worked out again: 1 direct, 2 direct HF, 4 room, 8 room HF.
    ULONG bits;
  };
  // Unlike the listener, which limits a value, a source refuses it: a direct level of 1000 is
  // taken and 1001 is an error. Obstruction (ids 8 and 9) touches the direct path alone and marks
  // 0x3, while occlusion (10 and 11) touches both paths and marks 0xF.
  const Case cases[] = {
      {3, true, 0, true, 0x1},        {3, true, -10000, true, 0x1}, {3, true, 1000, true, 0x1},
      {3, true, 1001, false, 0},      {3, true, -10001, false, 0},  {4, true, -10000, true, 0x2},
      {4, true, 0, true, 0x2},        {4, true, 1, false, 0},       {5, true, 1000, true, 0x4},
      {5, true, 1001, false, 0},      {6, true, 0, true, 0x8},      {6, true, 10, false, 0},
      {7, false, 0, true, 0x4},       {7, false, 10, true, 0x4},    {7, false, 10.5f, false, 0},
      {7, false, -0.1f, false, 0},    {7, false, kSourceNaN, false, 0},   {8, true, -10000, true, 0x3},
      {8, true, 500, false, 0},       {9, false, 1, true, 0x3},     {9, false, 1.5f, false, 0},
      {9, false, kSourceNaN, false, 0},     {10, true, 0, true, 0xF},     {10, true, -10001, false, 0},
      {11, false, 0, true, 0xF},      {11, false, -0.5f, false, 0}, {11, false, kSourceNaN, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "id " << c.id << " value " << c.value);
    source_->CommitToVoice();  // clears the change mask
    Word w(c.isLong, c.value);
    I3DL2_BUFFERPROPERTIES before = *source_->GetI3dl2Record();
    EXPECT_EQ(source_->SetI3dl2Property(c.id, w.bytes), c.accepted ? S_OK : E_INVALIDARG);
    // A refused value must mark nothing, so its mask is 0.
    EXPECT_EQ(source_->GetChangeMask(), c.bits);
    UCHAR got[4];
    ASSERT_EQ(source_->GetI3dl2Property(c.id, got), S_OK);
    if (c.accepted) {
      EXPECT_EQ(std::memcmp(got, w.bytes, 4), 0);
    } else {
      // Compared as a whole record, so a refused value may not disturb a neighbouring field
      // either.
      EXPECT_EQ(std::memcmp(&before, source_->GetI3dl2Record(), sizeof(before)), 0);
    }
  }
  // The pairs: an obstruction level of 500 is refused whole.
  I3DL2_OBSTRUCTIONPROPERTIES o = {500, 0.5f};
  // The valid ratio 0.5 does not rescue the pair, and in the next one the valid level -500 does
  // not rescue a NaN ratio.
  EXPECT_EQ(source_->SetI3dl2Property(I3DL2_BUFFER_OBSTRUCTIONALL, &o), E_INVALIDARG);
  o = {-500, kSourceNaN};
  EXPECT_EQ(source_->SetI3dl2Property(I3DL2_BUFFER_OCCLUSIONALL, &o), E_INVALIDARG);
  o = {-500, 0.5f};
  EXPECT_EQ(source_->SetI3dl2Property(I3DL2_BUFFER_OCCLUSIONALL, &o), S_OK);
  EXPECT_EQ(source_->GetI3dl2Record()->Occlusion.lHFLevel, -500);
  EXPECT_EQ(source_->SetI3dl2Property(I3DL2_BUFFER_ALL, nullptr), E_INVALIDARG);
  EXPECT_EQ(source_->SetI3dl2Property(12, &o), E_NOTIMPL);
  // Nine 4-byte fields make 36 bytes, a level with its ratio makes 8 and a single field 4. An
  // unknown id has 0.
  EXPECT_EQ(CEnvSource::I3dl2PropertyBytes(0), 36u);
  EXPECT_EQ(CEnvSource::I3dl2PropertyBytes(1), 8u);
  EXPECT_EQ(CEnvSource::I3dl2PropertyBytes(11), 4u);
  EXPECT_EQ(CEnvSource::I3dl2PropertyBytes(12), 0u);

  // The whole record stops at its first bad field; the ones before stay.
  I3DL2_BUFFERPROPERTIES r = kI3dl2BufferDefaults;
  r.lDirect = -300;
  r.lDirectHF = 100;
  // The fields are taken in order: lDirect is stored, then lDirectHF = 100 lies above its limit of
  // 0 and ends the call. A failed set-all is therefore not undone, and a caller cannot take the
  // error to mean that nothing changed.
  EXPECT_EQ(source_->SetI3dl2Property(I3DL2_BUFFER_ALL, &r), E_INVALIDARG);
  EXPECT_EQ(source_->GetI3dl2Record()->lDirect, -300);
  EXPECT_EQ(source_->GetI3dl2Record()->lDirectHF, 0);  // as the table above left it
}

// An EAX 2.0 value passes two masks: the set marks it as pending, Commit moves the bits to the
// change mask, and CommitToVoice clears that one. The I3DL2 properties above go straight to the
// change mask.
TEST_F(EnvSourceTest, Eax2BufferFieldsWaitForTheCommit) {
  source_->SwitchToEax2Model();
  EXPECT_EQ(source_->GetModel(), 8u);
  EXPECT_EQ(source_->GetI3dl2Record()->Occlusion.flLFRatio, 0.25f);
  struct Case {
    ULONG id;
    bool isLong;
    float value;
    bool accepted;
    ULONG pending;
  };
  // The last column is the pending mask, with the same four bits as above: id 11 marks 0xC, the
  // room path alone, and ids 12 and 13 mark 0xA, the two HF levels. The flags (id 14) have no
  // range, so 0x12345 is taken and read back whole.
  const Case cases[] = {
      {2, true, 1000, true, 0x1},   {2, true, 1001, false, 0},    {3, true, -10000, true, 0x2},
      {3, true, 1, false, 0},       {4, true, -10000, true, 0x4}, {4, true, -10001, false, 0},
      {5, true, 0, true, 0x8},      {5, true, 100, false, 0},     {6, false, 10, true, 0x4},
      {6, false, 12, false, 0},     {6, false, kSourceNaN, false, 0},   {7, true, -10000, true, 0x3},
      {7, true, 500, false, 0},     {8, false, 1, true, 0x3},     {8, false, -0.1f, false, 0},
      {9, true, 0, true, 0xF},      {9, true, 1, false, 0},       {10, false, 0, true, 0xF},
      {10, false, kSourceNaN, false, 0},  {11, false, 10, true, 0xC},   {11, false, 10.1f, false, 0},
      {12, true, -10000, true, 0xA}, {12, true, 1, false, 0},     {13, false, 0, true, 0xA},
      {13, false, 11, false, 0},    {13, false, kSourceNaN, false, 0},  {14, true, 0x12345, true, 0xE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "id " << c.id << " value " << c.value);
    // Both calls are needed, in this order: Commit moves leftovers into the change mask and
    // CommitToVoice then empties it. Swapped, the leftovers of one row would show up in the next.
    source_->Commit();
    source_->CommitToVoice();
    Word w(c.isLong, c.value);
    EXPECT_EQ(source_->SetEax2Property(c.id, w.bytes), c.accepted ? S_OK : E_INVALIDARG);
    EXPECT_EQ(source_->GetEax2Pending(), c.pending);
    EXPECT_EQ(source_->GetChangeMask(), 0u);
    source_->Commit();
    // The same bits have moved over unchanged; after a refusal there are none to move.
    EXPECT_EQ(source_->GetChangeMask(), c.pending);
    UCHAR got[4];
    ASSERT_EQ(source_->GetEax2Property(c.id, got), S_OK);
    if (c.accepted) EXPECT_EQ(std::memcmp(got, w.bytes, 4), 0);
  }
  // Any non-null pointer will do here, since an unknown id must be turned down before its data
  // matters.
  EXPECT_EQ(source_->SetEax2Property(15, &cases), E_NOTIMPL);
  EXPECT_EQ(source_->SetEax2Property(2, nullptr), E_INVALIDARG);
  // Thirteen 4-byte fields.
  EXPECT_EQ(CEax2Source::Eax2PropertyBytes(1), 52u);

  // The record stops at its first refusal; the fields before it stay set.
  EAXBUFFERPROPERTIES r = kEax2BufferDefaults;
  r.lDirect = -200;
  r.flRoomRolloffFactor = 12.0f;
  EXPECT_EQ(source_->SetEax2Property(DSPROPERTY_EAXBUFFER_ALLPARAMETERS, &r), E_INVALIDARG);
  source_->Commit();
  EXPECT_EQ(source_->GetI3dl2Record()->lDirect, -200);
  EXPECT_FLOAT_EQ(source_->GetI3dl2Record()->flRoomRolloffFactor, 10.0f);  // from the table
}

TEST_F(EnvSourceTest, LevelsOfTheThreeModels) {
  FakeVoice voice;
  source_->AttachVoice(&voice);
  // EAX 1.0: the mix, or the distance when it is -1.
  struct Eax1Case {
    float mix, distance;
    LONG direct, room;
  };
  // The room gain is the mix itself and the direct gain is 2 * (1 - mix), at most 1. For 0.75 that
  // gives 2000 * log10(0.5) = -602 direct and 2000 * log10(0.75) = -249 room. At 0.5 the direct
  // path is just at full level, and at 1 it is silent. With a mix of -1 the distance sets the room
  // level: none taken off at 0.5, half the gain at 4.
  const Eax1Case eax1[] = {
      {-1.0f, 0.5f, 0, 0}, {-1.0f, 4.0f, 0, -602}, {1.0f, 0.0f, -10000, 0}, {0.75f, 0.0f, -602, -249},
      {0.5f, 0.0f, 0, -602}, {0.0f, 0.0f, 0, -10000},
  };
  for (const Eax1Case& c : eax1) {
    SCOPED_TRACE(c.mix);
    ASSERT_EQ(source_->SetReverbMix(c.mix), S_OK);
    ASSERT_TRUE(source_->SetDistance(c.distance));
    source_->Update();
    EXPECT_EQ(source_->GetModel(), 1u);
    EXPECT_EQ(source_->GetDirect(), c.direct);
    EXPECT_EQ(source_->GetRoom(), c.room);
    // The voice gets the room level as a linear gain, not in millibels.
    EXPECT_FLOAT_EQ(voice.levels.back(), MillibelsToGain(c.room));
  }
  EXPECT_EQ(source_->SetReverbMix(1.5f), E_INVALIDARG);
  EXPECT_EQ(source_->SetReverbMix(kSourceNaN), E_INVALIDARG);
  EXPECT_FALSE(source_->SetDistance(-1.0f));
  EXPECT_FALSE(source_->SetDistance(kSourceNaN));

  // I3DL2: obstruction and occlusion split by their LF ratios.
  source_->ApplySource();
  EXPECT_EQ(source_->GetModel(), 2u);
  EXPECT_FLOAT_EQ(source_->GetI3dl2Record()->Occlusion.flLFRatio, 0.25f);
  I3DL2_BUFFERPROPERTIES r = {{-100, -200, -300, -400, 0.0f}, {-1000, 0.5f}, {-2000, 0.25f}};
  ASSERT_EQ(source_->SetI3dl2Property(I3DL2_BUFFER_ALL, &r), S_OK);
  source_->Update();
  // A ratio splits a level into a part that lowers everything and a rest that lowers the HF only.
  // Obstruction: -1000 * 0.5 = -500, rest -500. Occlusion: -2000 * 0.25 = -500, rest -1500. The
  // direct path takes both, the room path the occlusion alone.
  EXPECT_EQ(source_->GetDirect(), -100 - 500 - 500);
  EXPECT_EQ(source_->GetDirectHF(), -200 - 500 - 1500);
  EXPECT_EQ(source_->GetRoom(), -300 - 500);
  EXPECT_EQ(source_->GetRoomHF(), -400 - 1500);
  // Filter A carries the direct path's HF level and filter B the room's.
  EXPECT_EQ(voice.filterA.back().hf, -2200);
  EXPECT_EQ(voice.filterB.back().hf, -1900);
  EXPECT_FLOAT_EQ(voice.filterA.back().reference, 5000.0f);

  // EAX 2.0: the occlusion room ratio and the cone's outside HF by flags.
  source_->SwitchToEax2Model();
  EAXBUFFERPROPERTIES e = {{0, 0, 0, 0, 0.0f}, -1000, 0.0f, -1000, 0.5f, 1.0f, -600, 1.0f, 0x7};
  ASSERT_EQ(source_->SetEax2Property(DSPROPERTY_EAXBUFFER_ALLPARAMETERS, &e), S_OK);
  // Without the commit the update would still work with the I3DL2 numbers set above.
  source_->Commit();
  source_->SetConeFraction(0.5f);
  source_->Update();
  EXPECT_EQ(source_->GetDirect(), -500);                  // occlusion × LF ratio
  EXPECT_EQ(source_->GetDirectHF(), -1000 - 500 - 300);  // obstruction, occlusion HF, cone
  EXPECT_EQ(source_->GetRoom(), -1000);                   // (1 + 1) × -1000 × 0.5
  EXPECT_EQ(source_->GetRoomHF(), -1000 - 300);           // 0.5 × 2 × -1000, cone
  const ULONG noAuto = 0;
  source_->SetEax2Property(DSPROPERTY_EAXBUFFER_FLAGS, &noAuto);
  // With the flags at 0 the cone's 0.5 * -600 = -300 drops out of both HF levels: -1800 becomes
  // -1500 and -1300 becomes -1000.
  source_->Commit();
  source_->Update();
  EXPECT_EQ(source_->GetDirectHF(), -1500);
  EXPECT_EQ(source_->GetRoomHF(), -1000);

  // The room-send direction: scaled to length 1 when longer.
  const float near[3] = {0.3f, 0.0f, 0.4f};
  const float far[3] = {3.0f, 0.0f, 4.0f};
  ASSERT_EQ(source_->SetRoomSendDirection(near), S_OK);
  // The first vector has length 0.5 and stays as given. The second has length 5 and is divided by
  // it: 3 / 5 = 0.6 and 4 / 5 = 0.8.
  EXPECT_FLOAT_EQ(source_->GetRoomSendDirection()[0], 0.3f);
  ASSERT_EQ(source_->SetRoomSendDirection(far), S_OK);
  EXPECT_FLOAT_EQ(source_->GetRoomSendDirection()[0], 0.6f);
  EXPECT_FLOAT_EQ(source_->GetRoomSendDirection()[2], 0.8f);
  EXPECT_EQ(source_->SetRoomSendDirection(nullptr), E_INVALIDARG);
  const size_t levels = voice.levels.size();
  source_->Update();
  EXPECT_EQ(voice.levels.size(), levels + 1);
  // The voice is handed the source's own array, so the pointer is good no longer than the source.
  EXPECT_EQ(voice.direction, source_->GetRoomSendDirection());
  source_->SetVolumePair(0x1000, 0x2000);
  source_->Update();
  EXPECT_EQ(voice.volumes.back(), std::make_pair(ULONG{0x1000}, ULONG{0x2000}));
  // Nothing changed, nothing sent; no voice, nothing computed.
  const size_t sent = voice.volumes.size() + voice.levels.size() + voice.filterA.size();
  source_->Update();
  EXPECT_EQ(voice.volumes.size() + voice.levels.size() + voice.filterA.size(), sent);
  source_->AttachVoice(nullptr);
  source_->SetVolumePair(1, 1);
  // Having no voice is not a failure, but the changes must stay marked, so that they are not lost
  // before a voice is attached.
  EXPECT_TRUE(source_->Update());
  EXPECT_NE(source_->GetChangeMask(), 0u);
}

// The filter has one pole: a sets the slope and b the gain. The cheaper kinds come first: nothing
// to do, silence, a plain gain; an HF level below 0 needs the low pass. The test works out the
// response itself and compares it with the levels asked for.
TEST_F(EnvSourceTest, TheFilterDesignPutsTheHfLevelAtTheReference) {
  struct Case {
    LONG level, hf;
    ULONG kind;
  };
  // The second row has an HF level too, but a level of -10000 is silence and leaves nothing to
  // filter.
  const Case cases[] = {{0, 0, kEnvFilterPass},        {-10000, -500, kEnvFilterSilent}, {-600, 0, kEnvFilterGain},
                        {0, -600, kEnvFilterLowPass},  {-300, -1200, kEnvFilterLowPass},
                        {0, -10000, kEnvFilterLowPass}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hf);
    // Values the design would not give, so an output left unwritten shows up in the checks.
    ULONG kind = 99;
    float a = -1.0f, b = -1.0f;
    ComputeFilterKind(c.level, c.hf, 5000.0f, 44100.0f, &kind, &a, &b);
    EXPECT_EQ(kind, c.kind);
    if (kind == kEnvFilterPass) EXPECT_FLOAT_EQ(b, 1.0f);
    if (kind == kEnvFilterGain) EXPECT_FLOAT_EQ(b, MillibelsToGain(c.level));
    if (kind != kEnvFilterLowPass) continue;
    // |H| = b / |1 - a e^-jw|: the level at DC, level + HF at the reference
    // (an HF level at silence is designed 10 mB above it).
    const double w = 2.0 * M_PI * 5000.0 / 44100.0;
    // At DC w is 0 and |1 - a e^-jw| shrinks to 1 - a.
    const double dc = b / (1.0 - a);
    const double at = b / std::hypot(1.0 - a * std::cos(w), a * std::sin(w));
    const LONG hf = c.hf <= -10000 ? -9990 : c.hf;
    // Levels are in millibels, hence the division by 100 to compare with decibels.
    EXPECT_NEAR(20.0 * std::log10(dc), c.level / 100.0, 0.01);
    EXPECT_NEAR(20.0 * std::log10(at / dc), hf / 100.0, 0.05);
  }
  // Null output pointers must be skipped and not written through; getting past this call is the
  // whole check.
  ComputeFilterKind(0, 0, 5000.0f, 44100.0f, nullptr, nullptr, nullptr);
}

TEST_F(EnvSourceTest, ASourceWithoutAListenerWorksAlone) {
  CEax2Source* alone = new CEax2Source(nullptr);
  EXPECT_EQ(alone->GetListener(), nullptr);
  alone->ApplySource();
  FakeVoice voice;
  alone->AttachVoice(&voice);
  EXPECT_TRUE(alone->Update());
  // With no listener to ask, the HF reference falls back to 5000.
  EXPECT_EQ(alone->GetHFReference(), 5000.0f);
  delete alone;
  // A listener gone first leaves its sources unregistered, not dangling.
  CEax2Listener* listener = new CEax2Listener(nullptr);
  CEax2Source* orphan = new CEax2Source(listener);
  EXPECT_EQ(listener->GetSourceCount(), 1u);
  delete listener;
  // The listener's destructor has to clear the pointer in its sources; otherwise deleting the
  // orphan would unregister it from a listener that no longer exists.
  EXPECT_EQ(orphan->GetListener(), nullptr);
  delete orphan;
}

}  // namespace
