// The service pass the engine benches measure: an engine on the default
// chain at 48 kHz stereo with playing voices, and one pass (one 128-frame
// block through the graph) per iteration, with its nanoseconds and, where
// the processor's counter can be read, its instructions per pass and per
// second of audio. The voices are either stand-ins (half of them 2D at
// 48 kHz on the mix-rate bus, half 3D at 22050 Hz on the 44.1 kHz bus) or
// the engine's own sound buffers and render voices of one shape, each fed by
// an upstream of 16-bit samples.
#pragma once

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include "engine_fakes.h"
#include "enginefactories.h"
#include "instruction_counter.h"
#include "machine.h"
#include "soundengine.h"

namespace servicepass_rig {

struct Passes {
  long long passes = 0;
  long long services = 0;  // the passes the engine's host saw run
};

// Runs the benchmark's passes on an engine whose voices are in place.
inline void RunPasses(benchmark::State& state, ISoundEngine* engine, engine_fakes::StreamHost& host,
                      Passes& result) {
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
}

// `setUp()` runs once the stand-in voice classes are registered, before the
// engine exists; `ready(engine)` after its Init, false to skip the run.
template <class SetUp, class Ready>
Passes MeasurePasses(benchmark::State& state, ULONG voices, SetUp setUp, Ready ready) {
  Passes result;
  plat::Machine machine;
  engine_fakes::FakeVoiceClasses classes;
  // A set-up may answer a seam's restorer: what it installs lasts the run.
  [[maybe_unused]] auto installed = [&] {
    if constexpr (std::is_void_v<std::invoke_result_t<SetUp>>) {
      setUp();
      return 0;
    } else {
      return setUp();
    }
  }();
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
  RunPasses(state, engine, host, result);
  while (!engine_fakes::g_FakeBuffers.empty()) {
    engine_fakes::DestroyBuffer(object, engine_fakes::g_FakeBuffers.back());
  }
  engine->Release();
  return result;
}

// The shapes of the real voices.
enum VoiceShape : int {
  kStereo48k2d = 0,  // 16-bit stereo at the mix rate
  kStereo44k2d = 1,  // 16-bit stereo at 44.1 kHz, through the rate conversion
  kMono3d = 2,       // 16-bit mono at 44.1 kHz, panned by the 3D voice
};

// An upstream that hands over a ramp of samples, as a stream's ring would,
// copied from a ramp made once so that its own cost stays small.
class RampUpstream final : public engine_fakes::PartnerSource {
 public:
  explicit RampUpstream(ULONG channelCount) : channels(channelCount), ramp(4096) {
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<SHORT>(i * 7);
  }
  NTSTATUS Read(PVOID buffer, ULONG frames) override {
    SHORT* out = static_cast<SHORT*>(buffer);
    for (ULONG left = frames * channels; left != 0;) {
      const ULONG piece = left < ramp.size() ? left : static_cast<ULONG>(ramp.size());
      std::memcpy(out, ramp.data(), piece * sizeof(SHORT));
      out += piece;
      left -= piece;
    }
    return STATUS_SUCCESS;
  }
  ULONG channels;
  std::vector<SHORT> ramp;
};

// `voices` real voices of one shape on the engine of the processor kind
// `cpu` (MMX and SSE2, or x87 floats).
inline Passes MeasureRealVoicePasses(benchmark::State& state, ULONG voices, VoiceShape shape, bool x87) {
  Passes result;
  plat::Machine machine;
  auto factories = g_EngineFactorySeam.Install(nullptr);
  engine_fakes::StreamHost host;
  ISoundEngine* engine = nullptr;
  const ULONG simd = x87 ? 0 : 1;
  CpuInfo cpu = engine_fakes::ModelCpu(simd, simd, simd);
  if (CreateSoundEngine(&engine, &host, nullptr, &cpu) != S_OK) {
    state.SkipWithError("engine creation failed");
    return result;
  }
  engine->Configure(65, 65, 0, 0, -1, 0, 0, 96000, 192000, 30);
  if (engine->Init(48000, 2) != S_OK) {
    state.SkipWithError("engine Init failed");
    engine->Release();
    return result;
  }
  const USHORT channels = shape == kMono3d ? 1 : 2;
  const WAVEFORMATEX format = engine_fakes::Pcm(channels, shape == kStereo48k2d ? 48000 : 44100, 16);
  std::vector<std::unique_ptr<RampUpstream>> upstreams;
  std::vector<IVoiceControl*> created;
  for (ULONG i = 0; i < voices; ++i) {
    upstreams.push_back(std::make_unique<RampUpstream>(channels));
    IVoiceControl* voice = nullptr;
    if (engine->CreateVoice(&voice, upstreams.back().get(), &format, shape == kMono3d ? 1 : 0, 0, nullptr) != S_OK) {
      state.SkipWithError("voice creation failed");
      break;
    }
    created.push_back(voice);
    voice->Run();
  }
  RunPasses(state, engine, host, result);
  for (IVoiceControl* voice : created) voice->Stop();
  for (auto& upstream : upstreams) upstream->Connect(nullptr);
  for (IVoiceControl* voice : created) voice->Release();
  engine->Release();
  factories.Restore();
  return result;
}

}  // namespace servicepass_rig
