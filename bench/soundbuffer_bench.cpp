// One sound buffer's fetch of a 2 ms block (96 frames at 48 kHz) of 16-bit
// data for its render voice, on the x87 class (floats) and the MMX class
// (int16): stereo and mono at unity pitch and resampled from 44.1 kHz, with
// the signal-processing kit's SSE2 and AVX2 variants (kit 1, 2).
#include <benchmark/benchmark.h>

#include <vector>

#include "dspcore.h"
#include "engine_fakes.h"
#include "enginefactories.h"
#include "instruction_counter.h"
#include "machine.h"
#include "soundbuffer.h"
#include "soundengine.h"

namespace {

// Upstream: a ring of ramp samples, handed over as asked.
class RampUpstream final : public engine_fakes::PartnerSource {
 public:
  NTSTATUS Read(PVOID buffer, ULONG frames) override {
    SHORT* out = static_cast<SHORT*>(buffer);
    for (ULONG i = 0; i < frames * channels; ++i) out[i] = static_cast<SHORT>(next++ * 7);
    return STATUS_SUCCESS;
  }
  ULONG channels = 2;
  ULONG next = 0;
};

enum BenchCase { kStereoUnity = 0, kStereoResampled = 1, kMonoUnity = 2, kMonoResampled = 3 };

void BM_SoundBufferFetch(benchmark::State& state) {
  const auto which = static_cast<BenchCase>(state.range(0));
  const ULONG mmx = state.range(1) != 0 ? 1 : 0;
  constexpr ULONG kFrames = 96;
  plat::Machine machine;
  engine_fakes::StreamHost host;
  auto factories = g_EngineFactorySeam.Install(nullptr);
  ISoundEngine* iface = nullptr;
  CpuInfo cpu = engine_fakes::ModelCpu(mmx, mmx, mmx);
  if (CreateSoundEngine(&iface, &host, nullptr, &cpu) != S_OK) {
    state.SkipWithError("engine creation failed");
    return;
  }
  // The kit's processor variant, which picks the integer class's AVX2 forms
  // (the engine's start set it to the best one).
  if (DspSetCpu(static_cast<DspCpu>(state.range(2))) != DspOk) {
    state.SkipWithError("the processor lacks the kit variant");
    iface->Release();
    return;
  }
  iface->Configure(65, 65, 0, 0, -1, 0, 0, 96000, 192000, 30);
  iface->Init(48000, 2);
  RampUpstream upstream;
  const bool stereo = which == kStereoUnity || which == kStereoResampled;
  upstream.channels = stereo ? 2 : 1;
  const WAVEFORMATEX format = engine_fakes::Pcm(stereo ? 2 : 1, 48000, 16);
  IVoiceControl* voice = nullptr;
  if (iface->CreateVoice(&voice, &upstream, &format, 0, 0, nullptr) != S_OK) {
    state.SkipWithError("buffer creation failed");
    iface->Release();
    return;
  }
  if (which == kStereoResampled || which == kMonoResampled) voice->SetFrequency(44100);
  IAudioSource* source = CSoundBuffer::FromVoice(voice)->GetSource();
  std::vector<float> planes(3 * 1024, 0.0f);
  InstructionCounter counter;
  long long instructions = 0, blocks = 0;
  for (auto _ : state) {
    counter.Start();
    if (stereo) {
      source->ReadChannels(&planes[0], &planes[1024], &planes[2048], kFrames);
    } else {
      source->Read(&planes[0], kFrames);
    }
    instructions += counter.Stop();
    ++blocks;
    benchmark::DoNotOptimize(planes.data());
    benchmark::ClobberMemory();
  }
  state.counters["ns_per_block"] =
      benchmark::Counter(static_cast<double>(blocks), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  if (counter.Available() && blocks > 0) {
    state.counters["instr_per_block"] = static_cast<double>(instructions) / static_cast<double>(blocks);
  }
  state.SetLabel(mmx ? "CSoundBufferMmx" : "CSoundBufferFloat");
  upstream.Connect(nullptr);
  voice->Release();
  iface->Release();
}

BENCHMARK(BM_SoundBufferFetch)
    ->ArgsProduct({{kStereoUnity, kStereoResampled, kMonoUnity, kMonoResampled}, {0, 1}, {DspCpuSse2, DspCpuAvx2}})
    ->ArgNames({"case", "mmx", "kit"});

}  // namespace

BENCHMARK_MAIN();
