// The DirectSound 3D layer: the listener's change detection and deferral,
// the buffer state's results (angles, grid, balance, distance and cone
// attenuation, Doppler, modes), the property sets every sound buffer serves
// and what a 3D buffer hands its render voice.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "ds3dbufferstate.h"
#include "ds3dpropertyset.h"
#include "envlayer.h"
#include "environmentsets.h"
#include "engine_fakes.h"
#include "machine.h"
#include "queryinterface.h"
#include "soundbuffer.h"
#include "soundengine.h"
#include "threads.h"
#include "wdm.h"

namespace {

// --- The buffer state against a listener, without a sound buffer ------------------------------

class Ds3dStateTest : public ::testing::Test {
 protected:
  // The engine is created but neither configured nor initialised. These tests need it just as the
  // owner that a listener and a buffer state take, and for its built-in listener.
  void SetUp() override {
    CpuInfo cpu = engine_fakes::ModelCpu(0, 0, 0);
    ASSERT_EQ(CreateSoundEngine(&engine_, &host_, nullptr, &cpu), S_OK);
    object_ = static_cast<CSoundEngine*>(engine_);
  }
  // The listeners and states are locals of the test bodies, so they are gone before this runs and
  // the engine's last reference can be the one released here.
  void TearDown() override {
    EXPECT_EQ(engine_->Release(), 0u);
    EXPECT_TRUE(machine_.Shutdown().empty());
  }
  // A fresh state and listener; the source at `position` after one apply.
  ULONG Place(C3dBufferState& s, CDs3dListener& l, D3DVECTOR position) {
    s.m_Current.vPosition = position;
    // The result tells whether anything was worked out: 1 for an apply that took effect, 0 when
    // the state had nothing to do, as for a buffer that stays disabled.
    return s.Apply(&l);
  }

  plat::Machine machine_;
  engine_fakes::NullHost host_;
  ISoundEngine* engine_ = nullptr;
  CSoundEngine* object_ = nullptr;
};

// The listener sits at the origin and looks along +z, so azimuth grows to the right: (5, 0, 0) is
// 90 and (-5, 0, 0) is -90. The balance is in 16.16 form. It stays fully in front at 45 degrees,
// is split into two halves of 0x8000 at the sides and straight above or below, and is fully at the
// rear at 180.
TEST_F(Ds3dStateTest, DirectionsGiveAnglesGridAndBalance) {
  struct Case {
    D3DVECTOR position;
    float azimuth, elevation;
    LONG gridAzimuth, gridElevation;
    ULONG front, rear;
  };
  const Case cases[] = {
      {{0, 0, 5}, 0, 0, 0, 0, 0x10000, 0},
      {{5, 0, 0}, 90, 0, 90, 0, 0x8000, 0x8000},
      {{-5, 0, 0}, -90, 0, -90, 0, 0x8000, 0x8000},
      {{0, 0, -5}, 180, 0, 180, 0, 0, 0x10000},
      {{0, 5, 10}, 0, 22.5f, 0, 24, 0x10000, 0},  // true elevation 26.6
      {{0, 5, 0}, 0, 90, 0, 90, 0x8000, 0x8000},
      {{0, -5, 0}, 0, -90, 0, -90, 0x8000, 0x8000},
      {{5, 0, 5}, 45, 0, 45, 0, 0x10000, 0},
  };
  for (const Case& c : cases) {
    CDs3dListener l(object_, 1);
    // TRUE marks the listener's values as changed whether or not they differ, so the first apply
    // has to work everything out instead of keeping the state's starting results.
    l.UpdateChangeFlags(TRUE);
    C3dBufferState s(object_, object_->GetOwnListener());
    EXPECT_EQ(Place(s, l, c.position), 1u);
    SCOPED_TRACE(testing::Message() << c.position.x << "," << c.position.y << "," << c.position.z);
    EXPECT_NEAR(s.m_Azimuth, c.azimuth, 1e-4);
    EXPECT_NEAR(s.m_Elevation, c.elevation, 1e-4);
    EXPECT_EQ(s.m_GridAzimuth, c.gridAzimuth);
    EXPECT_EQ(s.m_GridElevation, c.gridElevation);
    EXPECT_EQ(s.m_FrontGain, c.front);
    EXPECT_EQ(s.m_RearGain, c.rear);
  }
}

// Elevation is rounded to steps of 6 first, and the rounded value picks the azimuth step. The
// cases fit a step of 3 at elevation 30, 6 at 36 and 12 at 66. So azimuth 4 becomes 3, then 6 (4 /
// 6 is 0.67), then 0 (4 / 12 is 0.33). At 90 the azimuth is 0, and -180 is folded to 180.
TEST(Ds3dGrid, ElevationPicksTheAzimuthStep) {
  struct Case {
    float azimuth, elevation;
    LONG gridAzimuth, gridElevation;
  };
  // Halves go away from zero: the conversion truncates toward zero.
  const Case cases[] = {{4, 31, 3, 30},   {4, 33, 6, 36},    {4, 63, 0, 66},    {7, 63, 12, 66},
                        {-179, 0, 180, 0}, {1.5f, 0, 3, 0},  {4.5f, 0, 6, 0},   {10, 89, 0, 90},
                        {-10, -33, -12, -36}, {179, 0, 180, 0}};
  for (const Case& c : cases) {
    // No case expects 99, so an output that is left unwritten fails the comparison.
    LONG a = 99, e = 99;
    QuantizeHrtfAngle(c.azimuth, c.elevation, &a, &e);
    EXPECT_EQ(a, c.gridAzimuth) << c.azimuth << " at " << c.elevation;
    EXPECT_EQ(e, c.gridElevation) << c.elevation;
  }
}

// The expected values follow -2000 * log10(1 + rolloff * (d - min) / min), with d held to the
// maximum and no attenuation inside the minimum. Distance 20 with minimum 4 gives 1 + 16 / 4 = 5
// and so -1397.94. Distance 50 with maximum 10 counts as 10 and gives -2000. With a minimum of 2
// above a maximum of 1, the clamped distance lies inside the minimum and the result is 0.
TEST_F(Ds3dStateTest, DistanceAttenuationFollowsRolloffAndTheClamp) {
  struct Case {
    float distance, minimum, maximum, rolloff;
    float millibels;
  };
  const Case cases[] = {
      {2, 1, 1e9f, 1, -602.06f},  {5, 1, 1e9f, 1, -1397.94f}, {10, 1, 1e9f, 1, -2000},
      {100, 1, 1e9f, 1, -4000},   {2, 1, 1e9f, 2, -954.24f},  {0.5f, 1, 1e9f, 1, 0},
      {5, 2, 1, 1, 0},            {50, 1, 10, 1, -2000},      {20, 4, 1e9f, 1, -1397.94f},
      {10, 1, 1e9f, 0, 0},
  };
  for (const Case& c : cases) {
    CDs3dListener l(object_, 1);
    // This has to be stored before UpdateChangeFlags, which is what takes the current record over
    // into the applied one.
    l.m_Current.flRolloffFactor = c.rolloff;
    l.UpdateChangeFlags(TRUE);
    C3dBufferState s(object_, object_->GetOwnListener());
    s.m_Current.flMinDistance = c.minimum;
    s.m_Current.flMaxDistance = c.maximum;
    Place(s, l, {0, 0, c.distance});
    EXPECT_NEAR(s.m_DistanceAttenuation, c.millibels, 0.05) << c.distance << " rolloff " << c.rolloff;
    // Two thousand millibels are a factor of ten in amplitude: -2000 gives 0.1 and -602.06 gives
    // 0.5.
    EXPECT_NEAR(s.m_Gain, std::pow(10.0f, c.millibels / 2000.0f), 1e-5);
    // The conversion drops the fraction, so a gain of 0.1 gives 6553 rather than 6554.
    EXPECT_EQ(s.m_Volume, static_cast<ULONG>(s.m_Gain * 65535.0f));
  }
}

// The cone angle is twice the angle between the orientation and the line to the listener, which
// makes it comparable with the full inside and outside angles. Between those two the outside
// volume is blended in linearly: at the side the angle is 180, and (180 - 90) / (270 - 90) * -2000
// = -1000. Beyond the outside angle the whole outside volume applies.
TEST_F(Ds3dStateTest, ConeAttenuationIsLinearInMillibels) {
  struct Case {
    D3DVECTOR orientation;
    ULONG inside, outside;
    LONG volume;
    float millibels;
  };
  // The source at (0, 0, 1): an orientation of (0, 0, -1) faces the listener.
  const Case cases[] = {
      {{0, 0, -1}, 360, 360, -5000, 0},     // equal angles: never attenuated
      {{0, 0, -1}, 30, 90, -3000, 0},       // facing: inside
      {{0, 0, 1}, 30, 90, -3000, -3000},    // facing away: cone angle 360
      {{1, 0, 0}, 90, 270, -2000, -1000},   // cone angle 180 (at the side)
      {{0, 0, -10}, 30, 90, -3000, 0},      // any length: the orientation is made a unit vector
  };
  for (const Case& c : cases) {
    CDs3dListener l(object_, 1);
    l.UpdateChangeFlags(TRUE);
    C3dBufferState s(object_, object_->GetOwnListener());
    s.m_Current.vConeOrientation = c.orientation;
    s.m_Current.dwInsideConeAngle = c.inside;
    s.m_Current.dwOutsideConeAngle = c.outside;
    s.m_Current.lConeOutsideVolume = c.volume;
    Place(s, l, {0, 0, 1});
    EXPECT_NEAR(s.m_ConeAttenuation, c.millibels, 0.5) << c.inside << "/" << c.outside;
  }
}

TEST_F(Ds3dStateTest, DopplerFromTheRelativeVelocity) {
  struct Case {
    float sourceZ, listenerZ, factor;
    ULONG ratio;
  };
  const Case cases[] = {
      {34.2f, 0, 1, 58982},   // receding at a tenth of the speed of sound: 0.9
      {-34.2f, 0, 1, 72089},  // approaching: 1.1
      {0, -34.2f, 1, 58982},  // the listener moving away
      {34.2f, 0, 0, 0x10000}, // Doppler factor 0
      {-3420, 0, 1, 655360},  // limited to 10
      {400, 0, 1, 1},         // faster than sound: the smallest positive ratio
  };
  for (const Case& c : cases) {
    CDs3dListener l(object_, 1);
    l.m_Current.vVelocity = {0, 0, c.listenerZ};
    l.m_Current.flDopplerFactor = c.factor;
    l.UpdateChangeFlags(TRUE);
    C3dBufferState s(object_, object_->GetOwnListener());
    s.m_Current.vVelocity = {0, 0, c.sourceZ};
    Place(s, l, {0, 0, 10});
    EXPECT_NEAR(static_cast<double>(s.m_Doppler), c.ratio, 2.0) << c.sourceZ << " " << c.listenerZ;
  }
}

TEST_F(Ds3dStateTest, ModesDisableAndHeadRelative) {
  CDs3dListener l(object_, 1);
  l.m_Current.vPosition = {100, 0, 0};
  l.UpdateChangeFlags(TRUE);
  C3dBufferState s(object_, object_->GetOwnListener());
  // Head-relative: the built-in listener at the origin, whatever L says.
  s.m_Current.dwMode = kDs3dModeHeadRelative;
  // Makes the applied mode differ from the current one, so the next apply sees a change of mode.
  s.m_Applied.dwMode = kDs3dModeNormal;
  Place(s, l, {0, 0, 5});
  // Measured from the listener at (100, 0, 0) the distance would be about 100.1; 5 shows that the
  // origin was used.
  EXPECT_NEAR(s.m_Distance, 5.0, 1e-6);
  EXPECT_EQ(s.m_FrontGain, 0x10000u);
  // Disabled: at the listener, no attenuation, the middle balance; then
  // nothing until the mode changes again.
  s.m_Current.dwMode = kDs3dModeDisable;
  s.m_Current.vVelocity = {50, 0, 0};
  // The change to disabled counts as one apply, because the neutral results have to be written
  // once over those of the earlier mode.
  EXPECT_EQ(s.Apply(&l), 1u);
  EXPECT_EQ(s.m_Distance, 0.0);
  EXPECT_EQ(s.m_FrontGain, 0x8000u);
  EXPECT_EQ(s.m_RearGain, 0x8000u);
  EXPECT_EQ(s.m_Doppler, 0x10000u);
  EXPECT_EQ(s.m_DistanceAttenuation, 0.0f);
  s.m_Current.vPosition = {0, 0, 50};
  // The new position is ignored while the mode stays disabled: nothing is applied and the distance
  // remains 0.
  EXPECT_EQ(s.Apply(&l), 0u);
  EXPECT_EQ(s.m_Distance, 0.0);
}

// The cases share one listener and build on each other. UpdateChangeFlags compares the current
// record with the applied one, stores the differences as a mask and then takes the record over, so
// a mask shows just the latest change. The second case therefore gives 0x100 although x still
// holds the 1 from the first, and the last case, which changes nothing, gives 0.
TEST_F(Ds3dStateTest, ListenerChangesOnlyWhatDiffersAndDefers) {
  CDs3dListener l(nullptr, 1);
  l.UpdateChangeFlags(TRUE);
  EXPECT_EQ(l.GetChangeMask(), 0x1EFu);
  struct Case {
    void (*change)(DS3DLISTENER&);
    ULONG mask;
  };
  const Case cases[] = {
      {[](DS3DLISTENER& r) { r.vPosition.x = 1; }, 0x1EE},
      {[](DS3DLISTENER& r) { r.vVelocity.y = 1; }, 0x100},
      {[](DS3DLISTENER& r) { r.flDistanceFactor = 2; }, 0x100},
      {[](DS3DLISTENER& r) { r.flDopplerFactor = 2; }, 0x100},
      {[](DS3DLISTENER& r) { r.vOrientTop = {0, 0, -1}; r.vOrientFront = {0, 1, 0}; }, 0x08D},
      {[](DS3DLISTENER& r) { r.flRolloffFactor = 3; }, 0x088},
      {[](DS3DLISTENER&) {}, 0},
  };
  for (const Case& c : cases) {
    c.change(l.m_Current);
    l.UpdateChangeFlags(FALSE);
    EXPECT_EQ(l.GetChangeMask(), c.mask);
  }
  // Front (0, 1, 0) and top (0, 0, -1): right is top x front = (1, 0, 0).
  EXPECT_FLOAT_EQ(l.m_RightAxis[0], 1.0f);
  // Deferred: setters store; clearing the flag takes everything at once.
  l.SetDeferred(1);
  const D3DVECTOR p = {7, 0, 0};
  l.SetPosition(&p);
  // The 1 is left over from the first case of the table; the 7 waits in the current record until
  // deferral ends.
  EXPECT_EQ(l.m_Applied.vPosition.x, 1.0f);
  l.SetDeferred(0);
  EXPECT_EQ(l.m_Applied.vPosition.x, 7.0f);
}

// --- The property sets and the render voice of a 3D buffer --------------------------------------

// A 3D render voice: it records each pan.
class PanVoice final : public engine_fakes::VoiceControlBase, public IPanControl {
 public:
  // INodeControl is answered through the same IVoiceControl pointer, so a caller gets the base
  // that Initialize also hands to the source. The pan interface comes from the other base and has
  // its own address.
  HRESULT QueryInterface(REFIID iid, PVOID* object) override {
    IVoiceControl* voice = this;
    return kttest::AnswerQuery(iid, object,
                               {{IID_IVoiceControl, voice}, {IID_INodeControl, voice},
                                {IID_IPanControl, static_cast<IPanControl*>(this)}},
                               E_NOINTERFACE);
  }
  ULONG AddRef() override { return ++count; }
  ULONG Release() override {
    // The count is copied first because it is a member: after the delete it could no longer be
    // read for the return value.
    const ULONG left = --count;
    if (left == 0) delete this;
    return left;
  }
  HRESULT Run() override { return S_OK; }
  HRESULT Stop() override { return S_OK; }
  HRESULT SetVolume(const ULONG*) override { return S_OK; }
  HRESULT SetChannelVolume(ULONG, ULONG) override { return S_OK; }
  // The sound buffer creates the voice by itself, so this is where the test gets hold of it.
  // Connecting to the given source completes the link, and the source's status becomes the result
  // of the whole call.
  HRESULT Initialize(const VoiceInitialize* init) override {
    last = this;
    return init->source->Connect(static_cast<IVoiceControl*>(this));
  }
  HRESULT SetPan(LONG azimuth, LONG elevation, LONG d1, LONG d2, ULONG va, ULONG vb, ULONG front,
                 ULONG rear) override {
    // The order of the stored values is the order of the rows in the pan table: azimuth,
    // elevation, two delays, two volumes, front, rear. The unsigned ones are cast so that one
    // vector comparison covers the call.
    pans.push_back({azimuth, elevation, d1, d2, static_cast<LONG>(va), static_cast<LONG>(vb),
                    static_cast<LONG>(front), static_cast<LONG>(rear)});
    return S_OK;
  }
  // The class asked for is ignored, so a request for any kind of render voice yields one that
  // records pans.
  static IVoiceControl* New(RenderVoiceClass) { return static_cast<IVoiceControl*>(new PanVoice()); }
  static inline PanVoice* last = nullptr;
  std::vector<std::vector<LONG>> pans;

 private:
  ULONG count = 1;
};

class NullUpstream final : public AudioSourceDefaults<IAudioSource> {
 public:
  HRESULT QueryInterface(REFIID, PVOID* object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  NTSTATUS Connect(INodeControl*) override { return STATUS_SUCCESS; }
  NTSTATUS Read(PVOID buffer, ULONG frames) override {
    // Two bytes a frame, which fits the 16-bit mono format the fixture creates its voice with.
    std::memset(buffer, 0, frames * 2);
    return STATUS_SUCCESS;
  }
};

class Ds3dBufferTest : public ::testing::Test {
 protected:
  // The order matters. The render voice seam is in place before the voice is created, so playing
  // produces a PanVoice. The engine is configured and then initialised before it is asked for a
  // voice. The property set is a second interface on that voice and holds a reference of its own,
  // and buffer_ is a plain pointer that lives as long as the voice does.
  void SetUp() override {
    factories_ = g_EngineFactorySeam.Install(nullptr);
    const PFN_NEW_RENDER_VOICE pan = PanVoice::New;
    voices_ = g_RenderVoiceSeam.Install(&pan);
    CpuInfo cpu = engine_fakes::ModelCpu(0, 0, 0);
    ASSERT_EQ(CreateSoundEngine(&engine_, &host_, nullptr, &cpu), S_OK);
    object_ = static_cast<CSoundEngine*>(engine_);
    ASSERT_EQ(engine_->Configure(65, 65, 0, 0, -1, 0, 0, 96000, 192000, 30), S_OK);
    ASSERT_EQ(engine_->Init(48000, 2), S_OK);
    WAVEFORMATEX f = engine_fakes::Pcm(1, 22050, 16);
    ASSERT_EQ(engine_->CreateVoice(&voice_, &upstream_, &f, 1, 0, nullptr), S_OK);
    ASSERT_EQ(voice_->QueryInterface(IID_IDsDriverPropertySet, reinterpret_cast<PVOID*>(&set_)), S_OK);
    buffer_ = CSoundBuffer::FromVoice(voice_);
  }
  // The property set and the voice go first, because the engine's count reaches 0 only when they
  // no longer hold it. The render voice seam is restored after the engine is gone.
  void TearDown() override {
    set_->Release();
    voice_->Release();
    EXPECT_EQ(engine_->Release(), 0u);
    voices_.Restore();
    EXPECT_TRUE(machine_.Shutdown().empty());
  }
  // The instance in the request selects the listener, both for listener requests and for binding a
  // buffer; the default of 1 suits tests that need just one. The cast is there because Set takes
  // its data through a pointer to non-const.
  HRESULT SetProp(const GUID& set, ULONG id, const void* data, ULONG bytes, ULONG instance = 1) {
    DSPROPERTY p = {set, id, 0, instance};
    return set_->Set(&p, nullptr, 0, const_cast<void*>(data), bytes);
  }
  template <typename T>
  HRESULT SetValue(const GUID& set, ULONG id, T value, ULONG instance = 1) {
    return SetProp(set, id, &value, sizeof(T), instance);
  }
  HRESULT GetProp(const GUID& set, ULONG id, void* data, ULONG bytes, ULONG* returned, ULONG instance = 1) {
    DSPROPERTY p = {set, id, 0, instance};
    return set_->Get(&p, nullptr, 0, data, bytes, returned);
  }
  ULONG Support(const GUID& set, ULONG id) {
    // No support mask in the tests is 99, so an answer that was never written is noticed.
    ULONG s = 99;
    EXPECT_EQ(set_->QuerySupport(set, id, &s), S_OK);
    return s;
  }

  plat::Machine machine_;
  engine_fakes::StreamHost host_;
  NullUpstream upstream_;
  ISoundEngine* engine_ = nullptr;
  CSoundEngine* object_ = nullptr;
  IVoiceControl* voice_ = nullptr;
  IDsDriverPropertySet* set_ = nullptr;
  CSoundBuffer* buffer_ = nullptr;
  plat::SeamRestorer<EngineFactorySlots> factories_;
  plat::SeamRestorer<EnvironmentLayerSlots> layer_;
  plat::SeamRestorer<PFN_NEW_RENDER_VOICE> voices_;
};

// Id 8 allocates a listener when set to 1 and removes one when set to 0. The first listener gets
// 3.0 for id 5; the second, under the same instance, starts with the default 1.0 and hides it.
// Once the newer one is removed, the 3.0 is seen again, so the older listener was kept unchanged.
TEST_F(Ds3dBufferTest, ListenerInstancesAndTheirRequests) {
  float f = 2.0f;
  ULONG n = 0;
  // An instance never allocated is unknown.
  EXPECT_EQ(SetValue(DSPROPSETID_DirectSound3DListener, 5, f), E_NOTIMPL);
  EXPECT_EQ(GetProp(DSPROPSETID_DirectSound3DListener, 5, &f, 4, &n), E_NOTIMPL);
  EXPECT_EQ(n, 0u);
  // Two allocations of one instance: requests reach the newer, removal takes it first.
  EXPECT_EQ(SetValue<ULONG>(DSPROPSETID_DirectSound3DListener, 8, 1), S_OK);
  EXPECT_EQ(SetValue(DSPROPSETID_DirectSound3DListener, 5, 3.0f), S_OK);
  EXPECT_EQ(SetValue<ULONG>(DSPROPSETID_DirectSound3DListener, 8, 1), S_OK);
  EXPECT_EQ(object_->GetListenerInstanceCount(), 2u);
  EXPECT_EQ(GetProp(DSPROPSETID_DirectSound3DListener, 5, &f, 4, &n), S_OK);
  EXPECT_EQ(f, 1.0f);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(SetValue<ULONG>(DSPROPSETID_DirectSound3DListener, 8, 0), S_OK);
  EXPECT_EQ(GetProp(DSPROPSETID_DirectSound3DListener, 5, &f, 4, &n), S_OK);
  EXPECT_EQ(f, 3.0f);
  DS3DLISTENER all{};
  EXPECT_EQ(GetProp(DSPROPSETID_DirectSound3DListener, 0, &all, 64, &n), S_OK);
  EXPECT_EQ(all.dwSize, 64u);
  EXPECT_EQ(all.vOrientFront.z, 1.0f);
  // One byte less than the record is refused, and the returned length is reset to 0 instead of
  // keeping the 64 from the call before.
  EXPECT_EQ(GetProp(DSPROPSETID_DirectSound3DListener, 0, &all, 63, &n), E_INVALIDARG);
  EXPECT_EQ(n, 0u);
  // Allocation can be set but not read.
  EXPECT_EQ(GetProp(DSPROPSETID_DirectSound3DListener, 8, &f, 4, &n), E_NOTIMPL);
}

TEST_F(Ds3dBufferTest, BadValuesAreRefusedAndChangeNothing) {
  // Without a listener the listener rows would be answered E_NOTIMPL, as for an unknown instance,
  // and the value checks would not be reached.
  ASSERT_EQ(SetValue<ULONG>(DSPROPSETID_DirectSound3DListener, 8, 1), S_OK);
  const float nan = std::nanf("");
  const float inf = INFINITY;
  struct Case {
    const GUID* set;
    ULONG id;
    std::vector<float> value;
  };
  const Case cases[] = {
      {&DSPROPSETID_DirectSound3DBuffer, 1, {nan, 0, 1}},
      {&DSPROPSETID_DirectSound3DBuffer, 1, {0, inf, 1}},
      {&DSPROPSETID_DirectSound3DBuffer, 2, {0, 0, -inf}},
      {&DSPROPSETID_DirectSound3DBuffer, 6, {-1}},
      {&DSPROPSETID_DirectSound3DBuffer, 6, {0}},
      {&DSPROPSETID_DirectSound3DBuffer, 7, {-5}},
      {&DSPROPSETID_DirectSound3DBuffer, 4, {nan, 0, 0}},
      {&DSPROPSETID_DirectSound3DListener, 1, {nan, 0, 0}},
      {&DSPROPSETID_DirectSound3DListener, 5, {-1}},
      {&DSPROPSETID_DirectSound3DListener, 6, {nan}},
      {&DSPROPSETID_DirectSound3DListener, 4, {-2}},
      {&DSPROPSETID_DirectSound3DBuffer, 1, {1, 2}},  // short
  };
  for (const Case& c : cases) {
    // The byte count comes from the row's length, so the last row sends 8 bytes where a vector
    // needs 12.
    EXPECT_EQ(SetProp(*c.set, c.id, c.value.data(), static_cast<ULONG>(c.value.size() * 4)), E_INVALIDARG) << c.id;
  }
  EXPECT_EQ(SetValue<LONG>(DSPROPSETID_DirectSound3DBuffer, 5, -10001), E_INVALIDARG);
  EXPECT_EQ(SetValue<LONG>(DSPROPSETID_DirectSound3DBuffer, 5, -10000), S_OK);
  // The current record is checked rather than the applied one: a refused value must not even be
  // stored, or a later apply would pick it up. The volume shows that the lower limit of -10000
  // itself is accepted.
  const DS3DBUFFER& r = buffer_->Get3dState()->m_Current;
  EXPECT_EQ(r.vPosition.x, 0.0f);
  EXPECT_EQ(r.flMinDistance, 1.0f);
  EXPECT_EQ(r.lConeOutsideVolume, -10000);
  EXPECT_EQ(SetValue(DSPROPSETID_DirectSound3DBuffer, 9, 0), E_NOTIMPL);
}

// Binding happens during a buffer request, when the instance it names is found, and then stays. A
// request that finds no listener still succeeds and stores its value, so a client may place
// buffers before it allocates a listener.
TEST_F(Ds3dBufferTest, ABufferBindsToTheFirstListenerItFinds) {
  const D3DVECTOR right = {5, 0, 0};
  // Unknown instance: the buffer stays unbound.
  EXPECT_EQ(SetValue(DSPROPSETID_DirectSound3DBuffer, 1, right, 7), S_OK);
  EXPECT_EQ(buffer_->GetBoundListenerInstance(), 0u);
  ASSERT_EQ(SetValue<ULONG>(DSPROPSETID_DirectSound3DListener, 8, 1, 7), S_OK);
  ASSERT_EQ(SetValue<ULONG>(DSPROPSETID_DirectSound3DListener, 8, 1, 9), S_OK);
  EXPECT_EQ(SetValue(DSPROPSETID_DirectSound3DBuffer, 1, right, 7), S_OK);
  EXPECT_EQ(buffer_->GetBoundListenerInstance(), 7u);
  EXPECT_EQ(buffer_->Get3dState()->m_GridAzimuth, 90);
  // Later requests with another instance still use listener 7.
  const D3DVECTOR ahead = {0, 0, 5};
  EXPECT_EQ(SetValue(DSPROPSETID_DirectSound3DBuffer, 1, ahead, 9), S_OK);
  EXPECT_EQ(buffer_->GetBoundListenerInstance(), 7u);
  // A listener move re-applies the buffers bound to it; a deferred one waits.
  const D3DVECTOR back = {0, 0, 10};
  // Id 7 set to 1 starts deferral on listener 7. The move to z = 10 is then stored, and the buffer
  // at z = 5 still counts as ahead.
  ASSERT_EQ(SetValue<ULONG>(DSPROPSETID_DirectSound3DListener, 7, 1, 7), S_OK);
  ASSERT_EQ(SetValue(DSPROPSETID_DirectSound3DListener, 1, back, 7), S_OK);
  EXPECT_EQ(buffer_->Get3dState()->m_GridAzimuth, 0);
  ASSERT_EQ(SetValue<ULONG>(DSPROPSETID_DirectSound3DListener, 7, 0, 7), S_OK);
  // Ending deferral moves the listener past the buffer, which is now behind it, and the bound
  // buffer is worked out again without a request of its own.
  EXPECT_EQ(buffer_->Get3dState()->m_GridAzimuth, 180);
  // Its removal leaves the buffer bound to nothing that can be reached.
  ASSERT_EQ(SetValue<ULONG>(DSPROPSETID_DirectSound3DListener, 8, 0, 7), S_OK);
  EXPECT_EQ(SetValue(DSPROPSETID_DirectSound3DBuffer, 1, right, 7), S_OK);
  // The request was accepted, but with its listener gone nothing was applied, so the old angle
  // remains.
  EXPECT_EQ(buffer_->Get3dState()->m_GridAzimuth, 180);
}

// The front and rear values are the balance scaled by the 3D volume, (gain * volume) >> 16. At
// distance 1 the volume is 0xFFFF, so a half gain of 0x8000 becomes 0x7FFF. At distance 2 it is
// 32767, which a full front gain passes on as it is. The two volume columns stay at 0xFFFF
// throughout.
TEST_F(Ds3dBufferTest, ThePlayingVoiceHearsDelaysGainsAndDoppler) {
  ASSERT_EQ(SetValue<ULONG>(DSPROPSETID_DirectSound3DListener, 8, 1), S_OK);
  // Running comes before the moves because the pans are read from the render voice, which has to
  // exist by then.
  ASSERT_EQ(voice_->Run(), S_OK);
  ASSERT_NE(PanVoice::last, nullptr);
  struct Case {
    D3DVECTOR position;
    std::vector<LONG> pan;  // azimuth, elevation, delays, volumes, front, rear
  };
  // 22050 Hz voice: the side is index 30 (15 samples).
  const Case cases[] = {
      {{1, 0, 0}, {90, 0, 15, 0, 0xFFFF, 0xFFFF, 0x7FFF, 0x7FFF}},
      {{-1, 0, 0}, {-90, 0, 0, 15, 0xFFFF, 0xFFFF, 0x7FFF, 0x7FFF}},
      {{0, 0, -1}, {180, 0, 0, 0, 0xFFFF, 0xFFFF, 0, 0xFFFF}},
      {{0, 0, 2}, {0, 0, 0, 0, 0xFFFF, 0xFFFF, 32767, 0}},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(SetValue(DSPROPSETID_DirectSound3DBuffer, 1, c.position), S_OK);
    EXPECT_EQ(PanVoice::last->pans.back(), c.pan) << c.position.x << "," << c.position.z;
  }
  // Disabled: the middle, delays 0, both gains 0x10000, ratio 1.
  const D3DVECTOR moving = {0, 0, 100};
  ASSERT_EQ(SetValue(DSPROPSETID_DirectSound3DBuffer, 2, moving), S_OK);
  // The buffer is still ahead at z = 2 and moves away at 100, so the ratio is about 1 - 100 / 342
  // = 0.71.
  EXPECT_LT(buffer_->GetDopplerRatio(), 0x10000u);
  ASSERT_EQ(SetValue<ULONG>(DSPROPSETID_DirectSound3DBuffer, 8, kDs3dModeDisable), S_OK);
  EXPECT_EQ(PanVoice::last->pans.back(), (std::vector<LONG>{0, 0, 0, 0, 0xFFFF, 0xFFFF, 0x10000, 0x10000}));
  EXPECT_EQ(buffer_->GetDopplerRatio(), 0x10000u);
  // The voice manager weighs the 3D volume.
  ASSERT_EQ(SetValue<ULONG>(DSPROPSETID_DirectSound3DBuffer, 8, kDs3dModeNormal), S_OK);
  const D3DVECTOR far = {0, 0, 10};
  ASSERT_EQ(SetValue(DSPROPSETID_DirectSound3DBuffer, 1, far), S_OK);
  EXPECT_EQ(buffer_->Get3dVolume(), static_cast<ULONG>(0.1f * 65535.0f));
  // 0x1999 is 6553, the 3D volume at distance 10. The audibility must not exceed the product of
  // full volume and that value by more than 1, so a distant buffer weighs a tenth of a near one.
  EXPECT_LT(buffer_->GetAudibility(), 0xFFFFu * 0x1999u + 2);
}

// The upper limit is 100000 * 65536 / frequency with both sides divided by 16, because 100000 *
// 65536 does not fit in 32 bits. For 22050 Hz it is 409600000 / 1378 = 297242, about 4.54 times
// the rate. The lower limit is 100 * 65536 / 22050 = 297. At 200000 Hz the upper limit is 32768,
// which halves the rate.
TEST(Ds3dDoppler, TheRatioKeepsTheRateBetween100HzAnd100kHz) {
  struct Case {
    ULONG frequency, ratio, limited;
  };
  const Case cases[] = {
      {22050, 0x10000, 0x10000},
      {22050, 655360, 409600000u / (22050 >> 4)},  // 10 x 22050 Hz is above 100 kHz
      {200000, 655360, 409600000u / (200000 >> 4)},
      {22050, 100, 6553600u / 22050},             // far below 100 Hz
      {100, 0x10000, 0x10000},
  };
  for (const Case& c : cases) EXPECT_EQ(SoundBufferDopplerLimit(c.frequency, c.ratio), c.limited) << c.frequency;
}

TEST_F(Ds3dBufferTest, VoiceManagerPrivateSpeakerAndSupport) {
  ULONG n = 0;
  UCHAR byte = 3;
  EXPECT_EQ(SetProp(DSPROPSETID_VoiceManagerSet, 0, &byte, 1), S_OK);
  EXPECT_EQ(object_->GetVoiceManagerMode(), 3u);
  byte = 4;
  // The alias set reaches the same property, and neither the bad mode nor the empty request that
  // follows disturbs the 3 stored before.
  EXPECT_EQ(SetProp(DSPROPSETID_VoiceManagerAlias, 0, &byte, 1), E_INVALIDARG);
  EXPECT_EQ(SetProp(DSPROPSETID_VoiceManagerSet, 0, &byte, 0), E_INVALIDARG);
  EXPECT_EQ(GetProp(DSPROPSETID_VoiceManagerSet, 0, &byte, 1, &n), S_OK);
  EXPECT_EQ(byte, 3);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(SetValue<ULONG>(DSPROPSETID_VoiceManagerSet, 1, 42), S_OK);
  EXPECT_EQ(buffer_->GetVoiceManagerPriority(), 42u);
  EXPECT_EQ(SetValue<ULONG>(DSPROPSETID_VoiceManagerSet, 2, 0), E_NOTIMPL);
  // Private id 0 without identification: 84 bytes of 0x42.
  UCHAR record[84];
  EXPECT_EQ(GetProp(DSPROPSETID_EnginePrivateSet, 0, record, 84, &n), S_OK);
  EXPECT_EQ(n, 84u);
  EXPECT_EQ(record[0], 0x42);
  EXPECT_EQ(GetProp(DSPROPSETID_EnginePrivateSet, 0, record, 83, &n), E_INVALIDARG);
  std::memset(record, 0, sizeof(record));
  const ULONG id = kIdentificationValue;
  // The identification sits at byte 12 of the record. Once a full record carrying it has been set,
  // the same Get returns real contents, with the version text at byte 52, instead of the filler.
  std::memcpy(record + 12, &id, 4);
  EXPECT_EQ(SetProp(DSPROPSETID_EnginePrivateSet, 0, record, 83), E_INVALIDARG);
  EXPECT_EQ(SetProp(DSPROPSETID_EnginePrivateSet, 0, record, 84), S_OK);
  EXPECT_EQ(GetProp(DSPROPSETID_EnginePrivateSet, 0, record, 84, &n), S_OK);
  EXPECT_STREQ(reinterpret_cast<const char*>(record + 52), "4.12.01.2216");
  float value = 0;
  EXPECT_EQ(GetProp(DSPROPSETID_EnginePrivateSet, 1, &value, 4, &n), S_OK);
  EXPECT_EQ(value, 1.0f);
  EXPECT_EQ(SetValue<ULONG>(DSPROPSETID_EnginePrivateSet, 2, 0), E_NOTIMPL);
  ULONG type = 0;
  EXPECT_EQ(GetProp(DSPROPSETID_DirectSoundSpeakerConfig, 0, &type, 4, &n), S_OK);
  EXPECT_EQ(type & 0xFF, 2u);
  // Private id 9 changes the speaker type that the speaker configuration set reports in its low
  // byte.
  EXPECT_EQ(SetValue<ULONG>(DSPROPSETID_EnginePrivateSet, 9, 3), S_OK);
  EXPECT_EQ(GetProp(DSPROPSETID_DirectSoundSpeakerConfig, 0, &type, 4, &n), S_OK);
  EXPECT_EQ(type & 0xFF, 3u);
  // With an empty environment layer the EAX and I3DL2 sets are not served.
  const EnvironmentLayerSlots none{};
  auto layer = g_EnvironmentLayerSeam.Install(&none);
  UCHAR eax[56] = {};
  // 55 bytes would be a wrong length for this property, yet the answer is E_NOTIMPL: whether the
  // set is served at all is decided before the size is looked at.
  EXPECT_EQ(GetProp(DSPROPSETID_EAX20_ListenerProperties, 1, eax, 55, &n), E_NOTIMPL);
  EXPECT_EQ(SetProp(DSPROPSETID_I3DL2_BufferProperties, 0, eax, 36), E_NOTIMPL);
  EXPECT_EQ(SetProp(GUID{1, 2, 3, {}}, 0, eax, 4), E_NOTIMPL);
  layer.Restore();

  struct SupportCase {
    const GUID* set;
    ULONG id, support;
  };
  const SupportCase support[] = {
      {&DSPROPSETID_DirectSound3DListener, 7, 3}, {&DSPROPSETID_DirectSound3DListener, 8, 2},
      {&DSPROPSETID_DirectSound3DListener, 9, 0}, {&DSPROPSETID_DirectSoundSpeakerConfig, 0, 3},
      {&DSPROPSETID_DirectSound3DBuffer, 8, 3},    {&DSPROPSETID_DirectSound3DBuffer, 9, 0},
      {&DSPROPSETID_EAX20_ListenerProperties, 15, 3}, {&DSPROPSETID_EAX20_ListenerProperties, 0x80000001, 0},
      {&DSPROPSETID_EAX20_BufferProperties, 15, 0}, {&DSPROPSETID_I3DL2_BufferProperties, 11, 3},
      {&DSPROPSETID_VoiceManagerAlias, 2, 1},     {&DSPROPSETID_EnginePrivateSet, 2, 2},
      {&DSPROPSETID_EnginePrivateSet, 3, 1},      {&DSPROPSETID_EnginePrivateSet, 5, 3},
      {&DSPROPSETID_EnginePrivateSet, 6, 0},
  };
  // In the masks 1 stands for Get, 2 for Set, 3 for both and 0 for an id that is not supported.
  for (const SupportCase& c : support) EXPECT_EQ(Support(*c.set, c.id), c.support) << c.id;
}

// --- The EAX and I3DL2 sets through the environment layer's slots -------------------------------

struct FakeEnvListener {
  // The engine holds this object through a CEax2Listener pointer, so each slot that would treat it
  // as the real class has to be replaced in the fixture.
  ULONG model = 0;
};
struct FakeEnvSource {
  // Stands behind a CEnvSource pointer in the same way; the model is all that the source slots
  // read or write here.
  ULONG model = 0;
};
// The record is global because the slots are plain function pointers: the lambdas that fill them
// cannot capture a fixture. It therefore outlives each test, and SetUp clears it.
struct EnvCalls {
  std::vector<std::vector<ULONG>> sets;  // kind, id, length; source sets have a 1 in front
  int sources = 0;
  std::vector<std::vector<float>> geometry;  // {0, distance}, {1, direction x, y, z}, {2, cone fraction}
  engine_fakes::FakeHostStream reverbNode;  // the reverb bus's sink
  // Just the address is used, as a reverb handle that is not null.
  UCHAR dspToken[4] = {};
} g_EnvCalls;

// A float holds whole numbers exactly up to 24 bits, so keeping the low 24 bits of the address
// lets the tag travel in a vector of floats and still compare equal.
float Tag(const CEnvSource* s) { return float(reinterpret_cast<uintptr_t>(s) & 0xFFFFFF); }

class Ds3dEnvironmentTest : public Ds3dBufferTest {
 protected:
  void SetUp() override {
    g_EnvCalls.sets.clear();
    g_EnvCalls.geometry.clear();
    g_EnvCalls.sources = 0;
    // The table starts as a copy of the built-in one, so factories not replaced below keep working
    // as usual.
    EngineFactorySlots slots = *GetBuiltInEngineFactories();
    slots.NewListener = [](CSoundEngine*) { return reinterpret_cast<CEax2Listener*>(new FakeEnvListener()); };
    slots.DeleteListener = [](CEax2Listener* l) { delete reinterpret_cast<FakeEnvListener*>(l); };
    slots.SwitchListenerModel = [](CEax2Listener* l, ULONG model) { reinterpret_cast<FakeEnvListener*>(l)->model = model; };
    slots.SetListenerModel = slots.SwitchListenerModel;
    // The engine's own listener classes must not see the fake listener.
    slots.LoadListenerDefaults = [](CEax2Listener*, ULONG) {};
    slots.CopyI3dl2Record = [](CEax2Listener*, const I3DL2_LISTENERPROPERTIES*, ULONG) {};
    slots.ApplyPendingParameters = [](CEax2Listener*) {};
    slots.AttachReverbDsp = [](CEax2Listener*, CReverbDsp*) {};
    slots.NewReverb = [](CSoundEngine*, IAudioNode* bus, ULONG, BOOLEAN, IUnknown** node, CReverbDsp** dsp) {
      // The bus gets a sink here, as it would from a real reverb, and the same node is returned to
      // the engine.
      bus->Connect(&g_EnvCalls.reverbNode);
      *node = &g_EnvCalls.reverbNode;
      *dsp = reinterpret_cast<CReverbDsp*>(g_EnvCalls.dspToken);
      return S_OK;
    };
    slots.DeleteReverbDsp = [](CReverbDsp*) {};
    EnvironmentLayerSlots env{};
    env.GetListenerProperty = [](CEax2Listener*, EnvPropertyKind, ULONG, PVOID data, ULONG length, ULONG* returned) {
      // The fill value lets a test see that the data came through this slot.
      std::memset(data, 0x11, length);
      *returned = length;
      return S_OK;
    };
    env.SetListenerProperty = [](CEax2Listener*, EnvPropertyKind kind, ULONG id, const VOID*, ULONG length) {
      g_EnvCalls.sets.push_back({kind, id, length});
      return S_OK;
    };
    env.SetSourceProperty = [](CEnvSource*, EnvPropertyKind kind, ULONG id, const VOID*, ULONG length) {
      g_EnvCalls.sets.push_back({1, kind, id, length});
      return S_OK;
    };
    env.NewSource = [](CEax2Listener*) {
      ++g_EnvCalls.sources;
      return reinterpret_cast<CEnvSource*>(new FakeEnvSource());
    };
    env.DeleteSource = [](CEnvSource* s) {
      --g_EnvCalls.sources;
      delete reinterpret_cast<FakeEnvSource*>(s);
    };
    env.GetSourceModel = [](CEnvSource* s) { return reinterpret_cast<FakeEnvSource*>(s)->model; };
    env.SetSourceModel = [](CEnvSource* s, ULONG model) { reinterpret_cast<FakeEnvSource*>(s)->model = model; };
    // Each call ends with (the low bits of) the source it was made on.
    env.SetDistance = [](CEnvSource* s, float d) { g_EnvCalls.geometry.push_back({0, d, Tag(s)}); };
    env.SetRoomDirection = [](CEnvSource* s, const float d[3]) {
      g_EnvCalls.geometry.push_back({1, d[0], d[1], d[2], Tag(s)});
    };
    env.SetConeFraction = [](CEnvSource* s, float c) { g_EnvCalls.geometry.push_back({2, c, Tag(s)}); };
    // The base fixture installs the default factories itself, so the fakes go in after it. That is
    // early enough because the listener is made by the first environment request, not by creating
    // the engine or the voice.
    Ds3dBufferTest::SetUp();
    factories_ = g_EngineFactorySeam.Install(&slots);
    layer_ = g_EnvironmentLayerSeam.Install(&env);
  }
  void TearDown() override {
    // The base teardown runs while the fakes are still installed: the fake listener and sources
    // must go back through the delete slots that match the ones that made them. The source count
    // is checked last, when the buffers are gone.
    Ds3dBufferTest::TearDown();
    layer_.Restore();
    factories_.Restore();
    EXPECT_EQ(g_EnvCalls.sources, 0);
  }
};

// A request first brings the engine to the model its set needs, and its size is checked
// afterwards. That is why the 55-byte Get fails and still leaves an EAX 2.0 listener and a source
// behind.
TEST_F(Ds3dEnvironmentTest, RequestsSwitchTheModelAndKeepTheSizeRules) {
  std::vector<UCHAR> data(56, 0);
  ULONG n = 99;
  // EAX 2.0: a short Get is refused with nothing returned; the request made
  // the listener and gave the 3D buffer its source at EAX 2.0.
  EXPECT_EQ(GetProp(DSPROPSETID_EAX20_ListenerProperties, 1, data.data(), 55, &n), E_INVALIDARG);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(object_->GetListenerModel(), kEnvironmentEax2);
  EXPECT_EQ(g_EnvCalls.sources, 1);
  EXPECT_NE(GetEax2Source(buffer_), nullptr);
  EXPECT_EQ(GetProp(DSPROPSETID_EAX20_ListenerProperties, 1, data.data(), 56, &n), S_OK);
  EXPECT_EQ(n, 56u);
  EXPECT_EQ(data[55], 0x11);
  // Set needs the exact size; the deferred bit travels, Get of it is out of range.
  EXPECT_EQ(SetProp(DSPROPSETID_EAX20_ListenerProperties, 2, data.data(), 5), E_INVALIDARG);
  EXPECT_EQ(SetProp(DSPROPSETID_EAX20_ListenerProperties, kEax2Deferred | 2, data.data(), 4), S_OK);
  EXPECT_EQ(GetProp(DSPROPSETID_EAX20_ListenerProperties, kEax2Deferred | 2, data.data(), 4, &n), E_NOTIMPL);
  EXPECT_EQ(SetProp(DSPROPSETID_EAX20_BufferProperties, 1, data.data(), 52), S_OK);
  EXPECT_EQ(SetProp(DSPROPSETID_EAX20_BufferProperties, 15, data.data(), 4), E_NOTIMPL);
  // Two entries mean that the refused requests, one with a bad size and one with a bad id, never
  // reached the layer.
  ASSERT_EQ(g_EnvCalls.sets.size(), 2u);
  EXPECT_EQ(g_EnvCalls.sets[0], (std::vector<ULONG>{kEnvEax2, kEax2Deferred | 2, 4}));
  EXPECT_EQ(g_EnvCalls.sets[1], (std::vector<ULONG>{1, kEnvEax2, 1, 52}));
  // An EAX 1.0 request brings everything to EAX 1.0; I3DL2 sizes are exact.
  EXPECT_EQ(SetProp(DSPROPSETID_EAX_ReverbProperties, 0, data.data(), 16), S_OK);
  EXPECT_EQ(object_->GetListenerModel(), kEnvironmentEax1);
  EXPECT_EQ(SetProp(DSPROPSETID_I3DL2_BufferProperties, 0, data.data(), 35), E_INVALIDARG);
  EXPECT_EQ(SetProp(DSPROPSETID_I3DL2_BufferProperties, 1, data.data(), 8), S_OK);
  EXPECT_EQ(object_->GetListenerModel(), kEnvironmentI3dl2);
  // The control panel's lock keeps the model: an EAX 2.0 listener request
  // finds it below EAX 2.0.
  IReverbControl* reverb = nullptr;
  ASSERT_EQ(engine_->QueryInterface(IID_IReverbControl, reinterpret_cast<PVOID*>(&reverb)), S_OK);
  // The interface is used further down without its own reference; the engine behind it is held by
  // the fixture.
  reverb->Release();
  I3DL2_LISTENERPROPERTIES record = {{-1000, -100, 0, 1, 0.5f, -2000, 0.02f, -500, 0.04f}, 100, 100, 5000};
  reverb->SetListenerProperties(&record, 3);
  // The same call succeeded above, so the refusal comes from the locked model and not from the
  // size.
  EXPECT_EQ(GetProp(DSPROPSETID_EAX20_ListenerProperties, 1, data.data(), 56, &n), E_NOTIMPL);
}

TEST_F(Ds3dEnvironmentTest, ANewSourceStartsFromWhereTheBufferIs) {
  // Buffers that have their places before the environment exists, and keep
  // them: the sources made for them get their distance, room direction
  // (half the listener-relative projection) and cone fraction at once, not
  // at the buffers' first moves.
  const struct {
    float position[3];
    float direction[3];
  } cases[] = {{{2, 0, 0}, {0.5f, 0, 0}}, {{-2, 0, 0}, {-0.5f, 0, 0}}, {{0, 0, -2}, {0, 0, -0.5f}}};
  ASSERT_EQ(SetValue<ULONG>(DSPROPSETID_DirectSound3DListener, 8, 1), S_OK);
  std::vector<IVoiceControl*> voices = {voice_};
  std::vector<CSoundBuffer*> buffers = {buffer_};
  for (size_t i = 1; i < std::size(cases); ++i) {
    WAVEFORMATEX f = engine_fakes::Pcm(1, 22050, 16);
    IVoiceControl* v = nullptr;
    ASSERT_EQ(engine_->CreateVoice(&v, &upstream_, &f, 1, 0, nullptr), S_OK);
    voices.push_back(v);
    buffers.push_back(CSoundBuffer::FromVoice(v));
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    IDsDriverPropertySet* set = nullptr;
    ASSERT_EQ(voices[i]->QueryInterface(IID_IDsDriverPropertySet, reinterpret_cast<PVOID*>(&set)), S_OK);
    DSPROPERTY p = {DSPROPSETID_DirectSound3DBuffer, 1, 0, 1};
    float position[3] = {cases[i].position[0], cases[i].position[1], cases[i].position[2]};
    EXPECT_EQ(set->Set(&p, nullptr, 0, position, sizeof position), S_OK);
    set->Release();
    // Applies the stored position against listener 1, so the buffer has its place before there is
    // an environment.
    buffers[i]->Apply3d(1);
  }
  // From here on the record holds only what the switch of model causes, which is the moment the
  // sources are made.
  g_EnvCalls.geometry.clear();
  ASSERT_EQ(object_->SetEnvironmentModel(kEnvironmentEax2), S_OK);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(::testing::Message() << cases[i].position[0] << ", " << cases[i].position[2]);
    const float source = Tag(GetEax2Source(buffers[i]));
    ASSERT_NE(GetEax2Source(buffers[i]), nullptr);
    std::vector<float> distance, direction, cone;
    for (const auto& g : g_EnvCalls.geometry) {
      // The last element tells which source a call was made on and the first tells its kind. If a
      // source was told something twice, the later call is the one kept.
      if (g.back() == source) (g[0] == 0 ? distance : g[0] == 1 ? direction : cone) = g;
    }
    // A call that never came leaves its vector empty. The expected sizes are the kind, the values
    // and the tag: 3 for one value, 5 for a vector.
    ASSERT_EQ(distance.size(), 3u);
    EXPECT_FLOAT_EQ(distance[1], 2.0f);
    ASSERT_EQ(direction.size(), 5u);
    // The length of the position does not matter: (2, 0, 0) becomes the unit vector (1, 0, 0) and
    // then (0.5, 0, 0).
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(direction[1 + k], cases[i].direction[k], 1e-4) << k;
    ASSERT_EQ(cone.size(), 3u);
    EXPECT_FLOAT_EQ(cone[1], 0.0f) << "an omnidirectional buffer";
  }
  // Voice 0 belongs to the fixture, which releases it in TearDown, so the loop starts at 1.
  for (size_t i = 1; i < voices.size(); ++i) voices[i]->Release();
}

// DirectSound 3D requests against the service pass while a 3D buffer plays
// in an environment: the request's apply and the pass's 3D feed both update
// the buffer's environment source, and over the scheduler's seeds they never
// do so at once. The layer's update gives other contexts a turn in its
// middle, where a pass that does not wait for the request would enter.
// One set request on listener instance 1, as the PCM stream forwards it.
HRESULT Send(IDsDriverPropertySet* set, const GUID& which, ULONG id, const VOID* value, ULONG bytes) {
  const DSPROPERTY p{which, id, 0, 1};
  return set->Set(&p, nullptr, 0, const_cast<VOID*>(value), bytes);
}

struct Ds3dRace {
  ISoundEngine* engine = nullptr;
  CSoundEngine* object = nullptr;
  CSoundBuffer* buffer = nullptr;
  IDsDriverPropertySet* set = nullptr;
  KTIMER timer;
  KDPC dpc;
  int passes = 0;
  // These are static because the update slot receives a source and nothing that leads back to the
  // running seed's object.
  static inline int inside = 0, overlaps = 0, updates = 0;
  static inline VOID (*update)(CEnvSource*) = nullptr;
};

VOID WatchedUpdate(CEnvSource* source) {
  // A count above 0 on entry means that another context is still inside an update. The schedule
  // point below makes this likely to be seen, since it hands over the processor while the count is
  // raised.
  if (Ds3dRace::inside++ != 0) ++Ds3dRace::overlaps;
  ++Ds3dRace::updates;
  plat::SchedulePoint("environment source update");
  Ds3dRace::update(source);
  --Ds3dRace::inside;
}

// The service pass's 3D feed, under the pass's lock as the pass takes it.
VOID Ds3dPass(PKDPC, PVOID context, PVOID, PVOID) {
  auto* r = static_cast<Ds3dRace*>(context);
  ++r->passes;
  // 64 mono frames take at most 256 bytes, well within this block.
  float block[256];  // a mono buffer's frames, in either sample width
  // The lock is held around the whole read, because the read is what feeds the 3D results to the
  // environment source.
  r->object->AcquireServiceLock();
  r->buffer->GetSource()->Read(block, 64);
  r->object->ReleaseServiceLock();
}

VOID Ds3dRequests(PVOID context) {
  auto* r = static_cast<Ds3dRace*>(context);
  for (int i = 0; i < 24; ++i) {
    const float position[3] = {float(i % 5) - 2.0f, 0.0f, 1.0f + float(i % 3)};
    EXPECT_EQ(Send(r->set, DSPROPSETID_DirectSound3DBuffer, 1, position, sizeof position), S_OK);
    // The listener: immediate, then a batch and its commit.
    const float at[3] = {0.0f, 0.0f, float(i % 2)};
    EXPECT_EQ(Send(r->set, DSPROPSETID_DirectSound3DListener, 1, at, sizeof at), S_OK);
    ULONG batch = 1;
    EXPECT_EQ(Send(r->set, DSPROPSETID_DirectSound3DListener, 7, &batch, sizeof batch), S_OK);
    const float velocity[3] = {float(i), 0.0f, 0.0f};
    EXPECT_EQ(Send(r->set, DSPROPSETID_DirectSound3DListener, 2, velocity, sizeof velocity), S_OK);
    batch = 0;
    EXPECT_EQ(Send(r->set, DSPROPSETID_DirectSound3DListener, 7, &batch, sizeof batch), S_OK);
    LARGE_INTEGER pause;
    pause.QuadPart = -3000;  // 0.3 ms
    // The sleep gives the timer's passes room between the rounds, so they arrive at varying points
    // of the request sequence.
    KeDelayExecutionThread(KernelMode, FALSE, &pause);
  }
}

TEST(Ds3dRace, RequestsNeverMeetTheServicePassOnASourceOverSeeds) {
  const PFN_NEW_RENDER_VOICE voice = PanVoice::New;
  auto voiceSeam = g_RenderVoiceSeam.Install(&voice);
  auto factories = g_EngineFactorySeam.Install(nullptr);  // the engine's own listener and reverb
  EnvironmentLayerSlots layer = *GetEnvironmentLayer();
  // The real update is kept before its slot is replaced; taken afterwards, the watcher would call
  // itself.
  Ds3dRace::update = layer.UpdateSource;
  layer.UpdateSource = WatchedUpdate;
  auto layerSeam = g_EnvironmentLayerSeam.Install(&layer);
  Ds3dRace::overlaps = Ds3dRace::updates = 0;
  for (uint64_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    plat::MachineConfig config;
    // The seed fixes the order in which contexts are run, so a failing seed can be repeated.
    config.seed = seed;
    plat::Machine machine(config);
    engine_fakes::StreamHost host;
    NullUpstream upstream;
    Ds3dRace r;
    CpuInfo cpu = engine_fakes::ModelCpu(1, 1, 1);
    ASSERT_EQ(CreateSoundEngine(&r.engine, &host, nullptr, &cpu), S_OK);
    r.object = static_cast<CSoundEngine*>(r.engine);
    ASSERT_EQ(r.engine->Configure(65, 65, 0, 0, -1, 0, 0, 96000, 192000, 30), S_OK);
    ASSERT_EQ(r.engine->Init(48000, 2), S_OK);
    const WAVEFORMATEX f = engine_fakes::Pcm(1, 22050, 16);
    IVoiceControl* face = nullptr;
    ASSERT_EQ(r.engine->CreateVoice(&face, &upstream, &f, 1, 0, nullptr), S_OK);
    r.buffer = CSoundBuffer::FromVoice(face);
    ASSERT_EQ(face->QueryInterface(IID_IDsDriverPropertySet, reinterpret_cast<PVOID*>(&r.set)), S_OK);
    const ULONG one = 1, environment = 5;
    // The order of these steps builds the path under test: a listener to bind to, an environment
    // that gives the buffer a source, a position that binds and places the buffer, and then Run.
    ASSERT_EQ(Send(r.set, DSPROPSETID_DirectSound3DListener, 8, &one, sizeof one), S_OK);
    ASSERT_EQ(Send(r.set, DSPROPSETID_EAX20_ListenerProperties, DSPROPERTY_EAXLISTENER_ENVIRONMENT, &environment,
                   sizeof environment),
              S_OK);
    const float ahead[3] = {0.0f, 0.0f, 2.0f};
    ASSERT_EQ(Send(r.set, DSPROPSETID_DirectSound3DBuffer, 1, ahead, sizeof ahead), S_OK);
    ASSERT_EQ(face->Run(), S_OK);
    ASSERT_NE(r.buffer->Get3dVoice(), nullptr) << "the buffer sends to the room";
    KeInitializeDpc(&r.dpc, Ds3dPass, &r);
    KeInitializeTimer(&r.timer);
    LARGE_INTEGER due;
    due.QuadPart = -1000;
    // The first pass is due after 0.1 ms and then one follows each millisecond, so several fall
    // into the 24 rounds of requests.
    KeSetTimerEx(&r.timer, due, 1, &r.dpc);
    PVOID requests = kttest::StartThread(Ds3dRequests, &r);
    kttest::Join(requests);
    KeCancelTimer(&r.timer);
    // Cancelling the timer does not take back a pass that is already queued. The flush waits for
    // it, since the pass uses the DPC and the race record, which are locals of this loop.
    KeFlushQueuedDpcs();
    EXPECT_GT(r.passes, 0);
    EXPECT_EQ(Ds3dRace::overlaps, 0) << "a request and a pass updated the source at once";
    face->Stop();
    r.set->Release();
    face->Release();
    EXPECT_EQ(r.engine->Release(), 0u);
    EXPECT_TRUE(machine.Shutdown().empty());
    // Stopping at the first failing seed keeps its report from being buried under those of later
    // ones.
    if (HasFailure()) break;
  }
  // Without an update the absence of overlaps would prove nothing, so at least one must have gone
  // through the watcher.
  EXPECT_GT(Ds3dRace::updates, 0);
}

}  // namespace
