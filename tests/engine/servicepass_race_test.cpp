// Graph rebuilds raced against the tick's service passes and against voice
// creation and destruction, over many scheduler seeds: every seed must end
// with nothing freed under a running pass, nothing leaked and no deadlock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_fakes.h"
#include "machine.h"
#include "soundengine.h"
#include "threads.h"
#include "wdm.h"

namespace {

using engine_fakes::DestroyBuffer;
using engine_fakes::g_FakeBuffers;
using engine_fakes::Pcm;
using kttest::Join;
using kttest::StartThread;

constexpr int kSeeds = 200;
constexpr LONGLONG kMs = 10000;

void Sleep(LONGLONG units) {
  LARGE_INTEGER interval;
  interval.QuadPart = -units;
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

struct Race {
  engine_fakes::StreamHost host;
  ISoundEngine* engine = nullptr;
  CSoundEngine* object = nullptr;
  KTIMER timer;
  KDPC dpc;
  KSPIN_LOCK streamLock;
  int ticks = 0;
};

// The render pump: the device takes 2 ms of frames, then the engine fills.
// (Play is a plain store, as the device's consumption is in this model.)
VOID Tick(PKDPC, PVOID context, PVOID, PVOID) {
  Race* r = static_cast<Race*>(context);
  ++r->ticks;
  r->host.stream.Play(96);
  r->engine->Service();
}

// A stream's position read runs a pass of its own from its caller's thread.
VOID PositionReader(PVOID context) {
  Race* r = static_cast<Race*>(context);
  for (int i = 0; i < 24; ++i) {
    r->engine->Service();
    Sleep(kMs / 5);
  }
}

VOID Rebuilder(PVOID context) {
  Race* r = static_cast<Race*>(context);
  const ULONG types[] = {6, 7, 3, 1, 2};
  for (ULONG type : types) {
    EXPECT_EQ(r->engine->SetSpeakerType(type), S_OK);
    Sleep(kMs / 2);
  }
}

VOID Voices(PVOID context) {
  Race* r = static_cast<Race*>(context);
  for (int i = 0; i < 8; ++i) {
    IVoiceControl* voice = nullptr;
    WAVEFORMATEX f = i % 2 ? Pcm(1, 22050, 16) : Pcm(2, 48000, 16);
    EXPECT_EQ(r->engine->CreateVoice(&voice, nullptr, &f, i % 2, 0, nullptr), S_OK);
    Sleep(kMs / 4);
    if (i % 3 == 2) DestroyBuffer(r->object, g_FakeBuffers.front());
  }
}

TEST(ServicePassRace, RebuildsAgainstPassesAndVoiceCreationOverSeeds) {
  engine_fakes::FakeVoiceClasses classes;
  engine_fakes::FakeRenderVoice::countReads = true;
  for (int seed = 1; seed <= kSeeds; ++seed) {
    SCOPED_TRACE(seed);
    plat::MachineConfig config;
    config.seed = static_cast<uint64_t>(seed);
    plat::Machine machine(config);
    Race r;
    KeInitializeSpinLock(&r.streamLock);
    r.host.stream.lock = &r.streamLock;
    CpuInfo cpu = engine_fakes::ModelCpu(1, 1, 1);
    ASSERT_EQ(CreateSoundEngine(&r.engine, &r.host, nullptr, &cpu), S_OK);
    r.object = static_cast<CSoundEngine*>(r.engine);
    ASSERT_EQ(r.engine->Configure(65, 65, 0, 0, -1, 0, 0, 96000, 192000, 30), S_OK);
    ASSERT_EQ(r.engine->Init(48000, 2), S_OK);

    KeInitializeDpc(&r.dpc, Tick, &r);
    KeInitializeTimer(&r.timer);
    LARGE_INTEGER due;
    due.QuadPart = -2 * kMs;
    KeSetTimerEx(&r.timer, due, 2, &r.dpc);
    PVOID rebuilder = StartThread(Rebuilder, &r);
    PVOID voices = StartThread(Voices, &r);
    PVOID reader = StartThread(PositionReader, &r);
    Join(rebuilder);
    Join(voices);
    Join(reader);
    KeCancelTimer(&r.timer);
    KeFlushQueuedDpcs();

    EXPECT_GT(r.ticks, 0);
    EXPECT_EQ(r.object->GetPassesInFlight(), 0);
    EXPECT_TRUE(r.object->GetRunGate()->IsOpen());
    EXPECT_EQ(r.object->GetSpeakerType(), 2u);
    // Every live buffer holds its voice on the last graph.
    EXPECT_EQ(r.object->GetVoicesInUse(), g_FakeBuffers.size());
    while (!g_FakeBuffers.empty()) DestroyBuffer(r.object, g_FakeBuffers.back());
    EXPECT_EQ(r.engine->Release(), 0u);
    std::string problems;
    for (const std::string& p : machine.Shutdown()) problems += p + "\n";
    ASSERT_EQ(problems, "");
  }
  engine_fakes::FakeRenderVoice::countReads = false;
}

}  // namespace
