// The environmental reverb's cost: one DSP block of each class on a noise
// send (nanoseconds and instructions per block and per audio second), and
// the 64-voice service pass of servicepass_bench with the environment's
// reverb chain built (the EAX 2.0 generic environment) beside the same pass
// without it. The 3D voices are stand-ins: the send they would feed is the
// 3D voice's cost, the network runs whatever it carries.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "engine_fakes.h"
#include "eax2listener.h"
#include "instruction_counter.h"
#include "machine.h"
#include "reverbdspfloat.h"
#include "reverbdspmmx.h"
#include "servicepass_rig.h"
#include "soundengine.h"

namespace {

constexpr ULONG kRate = 44100;
constexpr ULONG kBlock = 128;
constexpr double kBlocksPerSecond = static_cast<double>(kRate) / kBlock;

template <class Dsp>
void BM_ReverbBlock(benchmark::State& state) {
  plat::Machine machine;
  {
    CEax2Listener listener(nullptr);
    Dsp dsp;
    if (dsp.Init(kRate, 1, kBlock) != 0) {
      state.SkipWithError("DSP Init failed");
      return;
    }
    listener.AttachReverbDsp(&dsp);
    listener.SwitchToEax2Model();
    listener.UpdateListener();
    // A noise send, as the DSP class takes it.
    std::vector<LONG> in[2] = {std::vector<LONG>(kBlock), std::vector<LONG>(kBlock)};
    ULONG seed = 1;
    for (auto& side : in) {
      for (LONG& v : side) {
        seed = seed * 1664525u + 1013904223u;
        const LONG sample = static_cast<LONG>(seed >> 20) - 2048;
        if (dsp.TakesIntegers()) {
          v = sample;
        } else {
          const float f = static_cast<float>(sample);
          __builtin_memcpy(&v, &f, 4);
        }
      }
    }
    std::vector<LONG> out[4];
    for (auto& o : out) o.assign(kBlock, 0);
    VOID* const outs[4] = {out[0].data(), out[1].data(), out[2].data(), out[3].data()};
    InstructionCounter counter;
    long long instructions = 0;
    long long blocks = 0;
    for (auto _ : state) {
      counter.Start();
      dsp.RunBlock(in[0].data(), in[1].data(), 1, outs, 0);
      instructions += counter.Stop();
      ++blocks;
      benchmark::ClobberMemory();
    }
    state.counters["ns_per_block"] =
        benchmark::Counter(static_cast<double>(blocks), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    if (counter.Available() && blocks > 0) {
      const double perBlock = static_cast<double>(instructions) / static_cast<double>(blocks);
      state.counters["instr_per_block"] = perBlock;
      state.counters["instr_per_audio_s"] = perBlock * kBlocksPerSecond;
    }
    state.SetLabel(counter.Available() ? "" : "no instruction counter here");
    listener.AttachReverbDsp(nullptr);
  }
  machine.Shutdown();
}

BENCHMARK(BM_ReverbBlock<CReverbDspFloat>)->Name("BM_ReverbBlock/float");
BENCHMARK(BM_ReverbBlock<CReverbDspMmx>)->Name("BM_ReverbBlock/integer");

// The service pass with 64 voices, half of them 3D, with and without the
// environment's reverb chain.
void BM_ServicePassWithReverb(benchmark::State& state) {
  const bool reverb = state.range(0) != 0;
  servicepass_rig::MeasurePasses(
      state, 64,
      [] {
        // The engine's own environment classes, over the stand-in voices.
        EngineFactorySlots slots = *GetEngineFactories();
        const EngineFactorySlots* own = GetBuiltInEngineFactories();
        slots.NewListener = own->NewListener;
        slots.DeleteListener = own->DeleteListener;
        slots.SwitchListenerModel = own->SwitchListenerModel;
        slots.SetListenerModel = own->SetListenerModel;
        slots.LoadListenerDefaults = own->LoadListenerDefaults;
        slots.CopyI3dl2Record = own->CopyI3dl2Record;
        slots.ApplyPendingParameters = own->ApplyPendingParameters;
        slots.AttachReverbDsp = own->AttachReverbDsp;
        slots.NewReverb = own->NewReverb;
        slots.DeleteReverbDsp = own->DeleteReverbDsp;
        return g_EngineFactorySeam.Install(&slots);
      },
      [&](CSoundEngine* engine) { return !reverb || engine->UseEax2Environment() == S_OK; });
}

BENCHMARK(BM_ServicePassWithReverb)->Arg(0)->Arg(1)->ArgName("reverb");

}  // namespace

BENCHMARK_MAIN();
