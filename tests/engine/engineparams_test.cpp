// The engine's parameter block: defaults, the version record, the change
// marks of every kind, the accessors and the speaker-type predicates.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "engineparams.h"
#include "machine.h"

namespace {

class EngineParamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    params_ = new CEngineParams(nullptr);
    ASSERT_NE(params_, nullptr);
  }
  void TearDown() override { delete params_; }

  plat::Machine machine_;
  CEngineParams* params_ = nullptr;
};

TEST_F(EngineParamsTest, FreshBlockHoldsTheDefaults) {
  const CEngineParams& p = *params_;
  EXPECT_EQ(p.speakerType, 4);
  EXPECT_EQ(p.reverbChanged, 1);
  EXPECT_EQ(p.bassDirty, 0x37);
  EXPECT_EQ(p.cornerFrequency, 100);
  const LONG sizes[8] = {1, 1, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(p.speakerSize, sizes, sizeof(sizes)), 0);
  EXPECT_EQ(p.matrixMode, 2);
  EXPECT_EQ(p.matrixDimension, 7);
  EXPECT_EQ(p.matrixCentreWidth, 3);
  EXPECT_EQ(p.dual2DEnable, 1);
  EXPECT_EQ(p.dual2DFrontShare, 7);
  EXPECT_EQ(p.dual2DCentreShare, 3);
  EXPECT_EQ(p.subbandType, 1);
  EXPECT_FLOAT_EQ(p.subbandLevel, 0.5f);
  EXPECT_EQ(p.subbandUpmixOption, 1);
  EXPECT_EQ(p.headphoneLevel, 1);
  EXPECT_EQ(p.stereoLevel, 4);
  for (LONG m : p.eqMeter) EXPECT_EQ(m, -6291456);
  EXPECT_EQ(p.eqDirty, 0);
  EXPECT_EQ(p.threeDQuad, 1);
  EXPECT_EQ(p.roomChanged, 1);
  EXPECT_EQ(p.roomEnvironment, -1) << "no environment over the room preset";
  EXPECT_FLOAT_EQ(p.referenceDistance, 1.0f);
  const float azimuth[8] = {-45, 45, -135, 135, 0, -165, 165, 90};
  for (int i = 0; i < 8; ++i) {
    EXPECT_FLOAT_EQ(p.speakerAzimuth[i], azimuth[i]) << i;
    EXPECT_FLOAT_EQ(p.speakerDistance[i], 1.0f);
    EXPECT_FLOAT_EQ(p.speakerGain[i], 1.0f);
    EXPECT_EQ(p.speakerGainDb[i], 0);
  }
  EXPECT_EQ(p.karaokeDirty, 0x1F);
  EXPECT_EQ(p.karaoke, 1);
  EXPECT_EQ(p.keyShiftSemitones, 2);
  EXPECT_EQ(p.echoLevel, 0x7FFF);
  EXPECT_FLOAT_EQ(p.levellerGain, 1.0f);
  EXPECT_FLOAT_EQ(p.distanceFactor, 1.0f);
  // Every per-consumer mask starts all ones: each consumer takes every
  // group at its first block.
  for (LONG mask : {p.matrixDecoderDirty, p.subbandUpmixDirty, p.dual2DDirty, p.placementDirty, p.channelVolumeDirty}) {
    EXPECT_EQ(mask, -1);
  }
}

TEST_F(EngineParamsTest, VersionRecordHasItsTextsInTheirFields) {
  const UCHAR* r = params_->versionRecord;
  static_assert(sizeof(params_->versionRecord) == 128);
  struct Field {
    int offset, size;
    const char* text;
  };
  const Field fields[] = {{0, 20, "1075.4.0.0"}, {60, 20, "x86 32-bit"}, {80, 12, "1.1.3"},
                          {92, 12, "1.1.3"},     {104, 12, "1.1.4"},     {116, 12, "1.0.1"}};
  for (const Field& f : fields) {
    EXPECT_STREQ(reinterpret_cast<const char*>(r + f.offset), f.text) << f.offset;
    for (int i = static_cast<int>(std::strlen(f.text)); i < f.size; ++i) EXPECT_EQ(r[f.offset + i], 0) << f.offset;
  }
  EXPECT_EQ(std::strlen(reinterpret_cast<const char*>(r + 20)), 32u);
  for (int i = 52; i < 60; ++i) EXPECT_EQ(r[i], 0);
}

// One group with a per-consumer mask: how a setter changes it and how a
// consumer takes it.
struct ConsumerGroup {
  const char* name;
  std::function<void(CEngineParams&)> set;
  std::function<bool(CEngineParams&, LONG bits)> take;  // true: the consumer saw a change
};

// A group whose record a setter stores and a getter hands out.
template <typename Record, typename Setter, typename Getter>
ConsumerGroup RecordGroup(const char* name, Record value, Setter set, BOOLEAN (CEngineParams::*isDirty)(LONG) const,
                          Getter get) {
  return {name,
          [=](CEngineParams& p) {
            Record g = value;
            (p.*set)(&g);
          },
          [=](CEngineParams& p, LONG bits) {
            if (!(p.*isDirty)(bits)) return false;
            Record g;
            (p.*get)(&g, bits);
            return true;
          }};
}

std::vector<ConsumerGroup> ConsumerGroups() {
  return {
      RecordGroup("Dual2D", Dual2DParams{0, 3, 2}, &CEngineParams::SetDual2DParams, &CEngineParams::IsDual2DDirty,
                  &CEngineParams::GetDual2DParams),
      RecordGroup("matrix decoder", MatrixDecoderParams{1, 4, 5, 6, 1}, &CEngineParams::SetMatrixDecoderParams,
                  &CEngineParams::IsMatrixDecoderDirty, &CEngineParams::GetMatrixDecoderParams),
      RecordGroup("subband upmix", SubbandUpmixParams{1, 2, 0.25f, 9}, &CEngineParams::SetSubbandUpmixParams,
                  &CEngineParams::IsSubbandUpmixDirty, &CEngineParams::GetSubbandUpmixParams),
      {"placement", [](CEngineParams& p) { p.SetSpeakerPlacementMode(1); },
       [](CEngineParams& p, LONG bits) {
         bool seen = (p.placementDirty & bits) != 0;
         p.GetSpeakerPlacementMode(bits);
         return seen;
       }},
      {"channel volume", [](CEngineParams& p) { p.channelVolumeDirty = kAllChanged; },
       [](CEngineParams& p, LONG bits) {
         bool seen = (p.channelVolumeDirty & bits) != 0;
         LONG* volumes;
         p.GetChannelVolumes(&volumes, bits);
         return seen;
       }},
  };
}

TEST_F(EngineParamsTest, EachConsumerSeesEachChangeOfEveryGroupOnce) {
  const LONG consumers[] = {kConsumerEngine, kConsumerStereoUpmix, kConsumerExpansionUpmix, kConsumerOutputProcessor};
  for (const ConsumerGroup& group : ConsumerGroups()) {
    SCOPED_TRACE(group.name);
    for (int round = 0; round < 2; ++round) {
      // Round 0 is the fresh block; round 1 follows a setter.
      if (round == 1) group.set(*params_);
      for (LONG bit : consumers) {
        EXPECT_TRUE(group.take(*params_, bit)) << "consumer " << bit << " round " << round;
        EXPECT_FALSE(group.take(*params_, bit)) << "consumer " << bit << " saw it twice";
      }
    }
  }
}

TEST_F(EngineParamsTest, BassTakesClearOnlyTheirOwnBits) {
  struct Take {
    const char* name;
    LONG bit;
    std::function<void(CEngineParams&)> take;
  };
  const Take takes[] = {
      {"switches", kBassDirtyMode, [](CEngineParams& p) { LONG w[2]; p.GetBassSwitches(w); }},
      {"corner", kBassDirtyCorner, [](CEngineParams& p) { p.GetBassCornerFrequency(); }},
      {"sizes", kBassDirtySizes, [](CEngineParams& p) { p.GetSpeakerSizes(); }},
      {"values", kBassDirtyValues, [](CEngineParams& p) { float *a, *b; p.GetSpeakerFloatPairs(&a, &b); }},
      {"compensation", kBassDirtyCompensation, [](CEngineParams& p) { p.GetSpeakerCompensation(); }},
      {"delays", kBassDirtyDelays, [](CEngineParams& p) { LONG d[3]; p.GetSpeakerDelays(d); }},
  };
  for (const Take& t : takes) {
    params_->bassDirty = 0x3F;
    t.take(*params_);
    EXPECT_EQ(params_->bassDirty, 0x3F & ~t.bit) << t.name;
  }
}

TEST_F(EngineParamsTest, MatrixDecoderMarksTheCallersFreeWordsByMode) {
  constexpr LONG kMark = static_cast<LONG>(0x80000000u);
  struct Case {
    LONG mode;
    LONG expectDimension;  // what comes back in the caller's word 2
  };
  const Case cases[] = {{3, 5 | kMark}, {2, 5}, {4, 5 | kMark}};
  for (const Case& c : cases) {
    // The caller's record arrives with bit 31 set on its dimension: mode 3
    // keeps (sets) it, mode 2 clears it, other modes leave the record alone.
    MatrixDecoderParams record = {1 | kMark, c.mode, 5 | kMark, 2, 1};
    ASSERT_TRUE(params_->SetMatrixDecoderParams(&record));
    EXPECT_EQ(record.Dimension, c.expectDimension) << c.mode;
    // Stored without bit 31 whatever the mode.
    EXPECT_EQ(params_->matrixEnable, 1);
    EXPECT_EQ(params_->matrixDimension, 5);
    if (c.mode == 3) {
      EXPECT_EQ(record.CentreWidth, 2 | kMark);
      EXPECT_EQ(record.Panorama, 1 | kMark);
    }
  }
  EXPECT_FALSE(params_->SetMatrixDecoderParams(nullptr));
  EXPECT_FALSE(params_->GetMatrixDecoderParams(nullptr, 1));
  EXPECT_FALSE(params_->SetDual2DParams(nullptr));
  EXPECT_FALSE(params_->GetSubbandUpmixParams(nullptr, 1));
}

TEST_F(EngineParamsTest, ChannelVolumesGiveTheirAddressEvenWhenUnchanged) {
  LONG* volumes = nullptr;
  params_->channelVolumeDirty = 0;
  EXPECT_FALSE(params_->GetChannelVolumes(&volumes, kConsumerOutputProcessor));
  EXPECT_EQ(volumes, params_->channelVolume);
  params_->channelVolumeDirty = kAllChanged;
  EXPECT_TRUE(params_->GetChannelVolumes(&volumes, kConsumerOutputProcessor));
  EXPECT_EQ(params_->channelVolumeDirty, ~kConsumerOutputProcessor);
}

TEST_F(EngineParamsTest, PredicatesFollowTheSpeakerType) {
  struct Case {
    LONG type, headphone, stereo, room, downmix, matrix;
    bool anyVirtualizer, surround, stereoDown, matrixActive;
  };
  const Case cases[] = {
      // type hp  st  room dmx mtx   any    surr   stereo matrix
      {1, 0, 0, 0, 1, 1, false, false, true, false},
      {1, 1, 0, 0, 1, 1, true, true, false, true},
      {1, 0, 0, 1, 0, 1, true, false, false, true},
      {4, 0, 0, 0, 1, 1, false, false, true, false},
      {4, 0, 1, 0, 1, 1, true, true, false, true},
      {20, 0, 1, 0, 1, 1, true, false, false, true},
      {6, 0, 0, 1, 1, 1, false, true, false, true},  // the room switch alone counts for nothing here
      {3, 0, 0, 0, 9, 1, false, false, false, true},  // bit 3 with bit 0: neither downmix
      {2, 0, 0, 0, 1, 0, false, false, false, false},
  };
  for (const Case& c : cases) {
    params_->speakerType = c.type;
    params_->headphoneVirtualizer = c.headphone;
    params_->stereoVirtualizer = c.stereo;
    params_->roomVirtualizer = c.room;
    params_->downmixFlags = c.downmix;
    params_->matrixEnable = c.matrix;
    params_->subbandEnable = c.matrix;
    SCOPED_TRACE("type " + std::to_string(c.type) + " hp " + std::to_string(c.headphone) + " st " +
                 std::to_string(c.stereo) + " room " + std::to_string(c.room));
    EXPECT_EQ(params_->IsAnyVirtualizerActive() != 0, c.anyVirtualizer);
    EXPECT_EQ(params_->IsDownmixToSurround() != 0, c.surround);
    EXPECT_EQ(params_->IsDownmixToStereo() != 0, c.stereoDown);
    EXPECT_EQ(params_->IsMatrixDecoderActive() != 0, c.matrixActive);
    EXPECT_EQ(params_->IsSubbandUpmixActive() != 0, c.matrixActive);
    EXPECT_EQ(params_->IsHeadphoneVirtualizerActive() != 0, c.type == 1 && c.headphone);
    EXPECT_EQ(params_->IsStereoVirtualizerActive() != 0, (c.type == 4 || c.type == 20) && c.stereo);
  }
  params_->karaoke = 0;
  params_->keyShift = 1;
  params_->vocalCancel = 1;
  EXPECT_FALSE(params_->IsKeyShiftOn());
  EXPECT_FALSE(params_->IsVocalCancelOn());
  params_->karaoke = 1;
  EXPECT_TRUE(params_->IsKeyShiftOn());
  EXPECT_TRUE(params_->IsVocalCancelOn());
}

}  // namespace
