// The engine's own environment layer: what the property sets and the 3D
// buffer reach through it lands in the EAX 2.0 listener and source (the
// deferred bit, the none ids, each model's records) and the source's
// update drives a real 3D voice.
#include <gtest/gtest.h>

#include <cstring>

#include "eax2listener.h"
#include "eaxsource.h"
#include "envlayer.h"
#include "machine.h"
#include "threedvoice.h"

namespace {

// Gives the tests one listener and one source made on it, both driven through the slot table that
// GetEnvironmentLayer returns, so a call passes the layer before it reaches the listener or the
// source. TearDown goes in the reverse order of SetUp: the source through the layer's own
// DeleteSource, then the listener, then the machine, whose Shutdown must hand back an empty
// result.
class EnvLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    layer_ = GetEnvironmentLayer();
    listener_ = new CEax2Listener(nullptr);
    source_ = layer_->NewSource(listener_);
    ASSERT_NE(source_, nullptr);
  }
  void TearDown() override {
    layer_->DeleteSource(source_);
    delete listener_;
    EXPECT_TRUE(machine_.Shutdown().empty());
  }
  template <typename T>
  HRESULT SetListener(EnvPropertyKind kind, ULONG id, T value) {
    // The byte count is the size of T, so T has to be named at the call: SetListener<LONG>(...,
    // -1200) sends four bytes holding a LONG, and a float property needs float here.
    return layer_->SetListenerProperty(listener_, kind, id, &value, sizeof value);
  }
  template <typename T>
  T GetListener(EnvPropertyKind kind, ULONG id, ULONG* returned = nullptr) {
    // Starts zeroed, so a request that writes nothing, such as the none id, still returns a
    // defined value.
    T value{};
    ULONG n = 0;
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot stand in
    // a function that returns T.
    EXPECT_EQ(layer_->GetListenerProperty(listener_, kind, id, &value, sizeof value, &n), S_OK);
    if (returned != nullptr) *returned = n;
    return value;
  }
  plat::Machine machine_;
  const EnvironmentLayerSlots* layer_ = nullptr;
  CEax2Listener* listener_ = nullptr;
  CEnvSource* source_ = nullptr;
};

TEST_F(EnvLayerTest, ListenerRequestsOfEachModelAndTheDeferredBit) {
  listener_->SwitchToEax2Model();
  // Deferred: stored, waiting; a request without the bit (id 0 too) commits.
  EXPECT_EQ(SetListener<LONG>(kEnvEax2, kEax2Deferred | DSPROPERTY_EAXLISTENER_ROOM, -1200), S_OK);
  EXPECT_NE(listener_->GetEax2Pending(), 0u);
  // The none id carries no data, so a null pointer with size 0 must be accepted; its one effect
  // here is to commit the room level that was waiting.
  EXPECT_EQ(layer_->SetListenerProperty(listener_, kEnvEax2, DSPROPERTY_EAXLISTENER_NONE, nullptr, 0), S_OK);
  EXPECT_EQ(listener_->GetEax2Pending(), 0u);
  ULONG n = 0;
  EXPECT_EQ(GetListener<LONG>(kEnvEax2, DSPROPERTY_EAXLISTENER_ROOM, &n), -1200);
  EXPECT_EQ(n, 4u);
  const EAXLISTENERPROPERTIES all = GetListener<EAXLISTENERPROPERTIES>(kEnvEax2, DSPROPERTY_EAXLISTENER_ALLPARAMETERS);
  EXPECT_EQ(all.lRoom, -1200);
  GetListener<ULONG>(kEnvEax2, DSPROPERTY_EAXLISTENER_NONE, &n);
  EXPECT_EQ(n, 0u);
  // One past the last listener id: an unknown id is answered with E_NOTIMPL, not with the
  // E_INVALIDARG that a bad source value gets below.
  EXPECT_EQ(SetListener<ULONG>(kEnvEax2, DSPROPERTY_EAXLISTENER_FLAGS + 1, 0), E_NOTIMPL);

  listener_->SetI3dl2Model();
  EXPECT_EQ(SetListener<float>(kEnvI3dl2, I3DL2_LISTENER_DECAYTIME, 2.5f), S_OK);
  // Read back with no UpdateListener in between, once as a single field and once inside the whole
  // record, so both reads must already see the stored 2.5.
  EXPECT_FLOAT_EQ(GetListener<float>(kEnvI3dl2, I3DL2_LISTENER_DECAYTIME), 2.5f);
  EXPECT_FLOAT_EQ(GetListener<I3DL2_LISTENERPROPERTIES>(kEnvI3dl2, I3DL2_LISTENER_ALL).flDecayTime, 2.5f);

  listener_->SwitchToEax1Model();
  EXPECT_EQ(SetListener<ULONG>(kEnvEax1, DSPROPERTY_EAX_ENVIRONMENT, 5), S_OK);
  EXPECT_EQ(GetListener<ULONG>(kEnvEax1, DSPROPERTY_EAX_ENVIRONMENT), 5u);
  EXPECT_EQ(SetListener<ULONG>(kEnvEax1, DSPROPERTY_EAX_DAMPING + 1, 0), E_NOTIMPL);
}

TEST_F(EnvLayerTest, SourceRequestsByModelWithTheirRefusals) {
  layer_->SetSourceModel(source_, kEnvEax2);
  EXPECT_EQ(layer_->GetSourceModel(source_), ULONG{kEnvEax2});
  LONG direct = -1000;
  // The mask of changes is not looked at here; what counts is that a value set without the
  // deferred bit reads back at once, with the byte count.
  EXPECT_EQ(layer_->SetSourceProperty(source_, kEnvEax2, DSPROPERTY_EAXBUFFER_DIRECT, &direct, 4), S_OK);
  LONG got = 0;
  ULONG n = 0;
  EXPECT_EQ(layer_->GetSourceProperty(source_, kEnvEax2, DSPROPERTY_EAXBUFFER_DIRECT, &got, 4, &n), S_OK);
  EXPECT_EQ(got, -1000);
  EXPECT_EQ(n, 4u);
  direct = 5000;  // above the published range
  EXPECT_EQ(layer_->SetSourceProperty(source_, kEnvEax2, DSPROPERTY_EAXBUFFER_DIRECT, &direct, 4), E_INVALIDARG);
  // n still holds 4 from the read before, so the 0 checked below has to be written by this call.
  EXPECT_EQ(layer_->GetSourceProperty(source_, kEnvEax2, DSPROPERTY_EAXBUFFER_NONE, &got, 0, &n), S_OK);
  EXPECT_EQ(n, 0u);

  float mix = 2.0f;
  EXPECT_EQ(layer_->SetSourceProperty(source_, kEnvEax1, 1, &mix, 4), E_INVALIDARG);
  mix = 0.5f;
  // Ids 0 and 1 reach the same mix: it is set through 0 here and read back through 1 below, and
  // the refused 2.0 has left no trace. Id 2 is the first unknown one.
  EXPECT_EQ(layer_->SetSourceProperty(source_, kEnvEax1, 0, &mix, 4), S_OK);
  float back = 0;
  EXPECT_EQ(layer_->GetSourceProperty(source_, kEnvEax1, 1, &back, 4, &n), S_OK);
  EXPECT_FLOAT_EQ(back, 0.5f);
  EXPECT_EQ(layer_->SetSourceProperty(source_, kEnvEax1, 2, &mix, 4), E_NOTIMPL);
}

TEST_F(EnvLayerTest, TheSourcesUpdateReachesTheAttachedVoice) {
  C3dVoiceFloat* voice = new C3dVoiceFloat();
  voice->Reset();
  // Returns 1 on success; without an initialised voice the rest of the test would mean nothing,
  // hence the ASSERT.
  ASSERT_EQ(voice->Init(44100, 128, 1), 1u);
  layer_->SetSourceModel(source_, kEnvI3dl2);
  layer_->AttachVoice(source_, voice);
  layer_->SetVolumePair(source_, 0x4000, 0x4000);
  layer_->UpdateSource(source_);
  EXPECT_NE(voice->GetFlags() & k3dVoiceGainsChanged, 0u);
  // The update has passed the changes on to the voice, so none may stay marked for a second
  // sending.
  EXPECT_EQ(layer_->GetSourceChangeMask(source_), 0u);
  // Detach before the release: the source lives on until TearDown and must not keep a pointer to a
  // voice the test has given up.
  layer_->AttachVoice(source_, nullptr);
  voice->NonDelegatingRelease();
}

}  // namespace
