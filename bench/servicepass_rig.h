// The service pass the engine benches measure: an engine on the default
// chain at 48 kHz stereo with playing stand-in voices, half of them 2D at
// 48 kHz on the mix-rate bus, half 3D at 22050 Hz on the 44.1 kHz bus, and
// one pass (one 128-frame block through the graph) per iteration, with its
// nanoseconds and, where the processor's counter can be read, its
// instructions per pass and per second of audio.
#pragma once

#include <benchmark/benchmark.h>

#include "engine_fakes.h"
#include "instruction_counter.h"
#include "machine.h"
#include "soundengine.h"

namespace servicepass_rig {

struct Passes {
  long long passes = 0;
  long long services = 0;  // the passes the engine's host saw run
};

// `setUp()` runs once the stand-in voice classes are registered, before the
// engine exists; `ready(engine)` after its Init, false to skip the run.
template <class SetUp, class Ready>
Passes MeasurePasses(benchmark::State& state, ULONG voices, SetUp setUp, Ready ready) {
  Passes result;
  plat::Machine machine;
  engine_fakes::FakeVoiceClasses classes;
  setUp();
  engine_fakes::StreamHost host;
  ISoundEngine* engine = nullptr;
  CpuInfo cpu = engine_fakes::ModelCpu(1, 1, 1);
  if (CreateSoundEngine(&engine, &host, nullptr, &cpu) != S_OK) {
    state.SkipWithError("engine creation failed");
    return result;
  }
  CSoundEngine* object = static_cast<CSoundEngine*>(engine);
  engine->Configure(65, 65, 0, 0, -1, 0, 0, 96000, 192000, 30);
  if (engine->Init(48000, 2) != S_OK || !ready(object)) {
    state.SkipWithError("engine Init failed");
    engine->Release();
    return result;
  }
  for (ULONG i = 0; i < voices; ++i) {
    WAVEFORMATEX f = i % 2 ? engine_fakes::Pcm(1, 22050, 16) : engine_fakes::Pcm(2, 48000, 16);
    IVoiceControl* voice = nullptr;
    if (engine->CreateVoice(&voice, nullptr, &f, i % 2, 0, nullptr) != S_OK) {
      state.SkipWithError("voice creation failed");
      break;
    }
  }
  const ULONG oneBlock = 30 * 48000 / 1000 - 1;
  InstructionCounter counter;
  long long instructions = 0;
  for (auto _ : state) {
    host.stream.queued = oneBlock;
    counter.Start();
    engine->Service();
    instructions += counter.Stop();
    ++result.passes;
    benchmark::ClobberMemory();
  }
  result.services = host.stream.services;
  state.counters["ns_per_pass"] = benchmark::Counter(static_cast<double>(result.passes),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  if (counter.Available() && result.passes > 0) {
    const double perPass = static_cast<double>(instructions) / static_cast<double>(result.passes);
    state.counters["instr_per_pass"] = perPass;
    state.counters["instr_per_audio_s"] = perPass * 48000.0 / 128.0;
  }
  state.SetLabel(counter.Available() ? "" : "no instruction counter here");
  while (!engine_fakes::g_FakeBuffers.empty()) {
    engine_fakes::DestroyBuffer(object, engine_fakes::g_FakeBuffers.back());
  }
  engine->Release();
  return result;
}

}  // namespace servicepass_rig
