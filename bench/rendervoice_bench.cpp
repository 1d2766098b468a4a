// One render voice's mix of a 2 ms block (96 frames at 48 kHz) into a bus
// row's planes: a stereo 2D voice at steady gains and while it crossfades to
// new ones every block, and a mono 3D voice panned over four speakers, for
// each processor kind's class (x87 floats; MMX and SSE2 int16 into integer
// sums), with the signal-processing kit's SSE2 and AVX2 variants (kit 1,
// 2). The source hands over what its buffers hold, so only the voice's
// work counts.
#include <benchmark/benchmark.h>

#include <vector>

#include "dspcore.h"
#include "engine_fakes.h"
#include "instruction_counter.h"
#include "machine.h"
#include "multiratebus.h"
#include "rendervoice.h"
#include "soundengine.h"

namespace {

class QuietSource : public engine_fakes::PartnerSource {
 public:
  NTSTATUS Read(PVOID, ULONG) override { return STATUS_SUCCESS; }
  NTSTATUS ReadChannels(float*, float*, float*, ULONG) override { return STATUS_SUCCESS; }
};

enum BenchCase { kSteady2d = 0, kCrossfade2d = 1, kPanned3d = 2 };

void BM_RenderVoiceMix(benchmark::State& state) {
  const auto which = static_cast<BenchCase>(state.range(0));
  const auto kind = static_cast<CpuVariant>(state.range(1));
  constexpr ULONG kFrames = 96;  // 2 ms at 48 kHz
  plat::Machine machine;
  engine_fakes::NullHost host;
  ISoundEngine* iface = nullptr;
  const ULONG mmx = kind != CpuVariantX87 ? 1 : 0, sse2 = kind == CpuVariantSse2 ? 1 : 0;
  CpuInfo cpu = engine_fakes::ModelCpu(mmx, sse2, sse2);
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
  CSoundEngine* engine = static_cast<CSoundEngine*>(iface);
  engine->Init(48000, 2);
  CMultirateBus* bus = new CMultirateBus();
  const bool is3d = which == kPanned3d;
  bus->Build(engine, is3d ? 44100 : 48000, is3d ? 4 : 2, 0, is3d ? kBus3d44k : kBusMixRate);
  QuietSource source;
  WAVEFORMATEX format = engine_fakes::Pcm(is3d ? 1 : 2, is3d ? 44100 : 48000, mmx ? 16 : 32);
  IVoiceControl* voice = nullptr;
  if (CreateVoiceForFormat(bus, &voice, &source, &format, 0, is3d ? 1 : 0, 3) != S_OK) {
    state.SkipWithError("voice creation failed");
    static_cast<CUnknownBase*>(bus)->Release();
    iface->Release();
    return;
  }
  auto* node = static_cast<IAudioNode*>(static_cast<CRenderVoice*>(voice));
  IPanControl* pan = static_cast<CRenderVoice*>(voice);
  voice->Run();
  std::vector<float> planes(4 * 1024, 0.0f);
  ULONG front = 0, back = 0;
  InstructionCounter counter;
  long long instructions = 0, blocks = 0;
  ULONG volumes[2][2] = {{0x8000, 0x8000}, {0xC000, 0xC000}};
  for (auto _ : state) {
    if (which == kCrossfade2d) voice->SetVolume(volumes[blocks & 1]);
    if (is3d) pan->SetPan(30, 0, 12, 0, 0xFFFF, 0xFFFF, 0x10000, 0x10000);
    front = back = 0;
    counter.Start();
    if (is3d) {
      node->ReadFloat4(&planes[0], &planes[1024], &front, &planes[2048], &planes[3072], &back, kFrames, 1);
    } else {
      node->ReadFloat2(&planes[0], &planes[1024], &front, kFrames, 0);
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
  state.SetLabel(counter.Available() ? "" : "no instruction counter here");
  source.Connect(nullptr);
  voice->Release();
  static_cast<CUnknownBase*>(bus)->Release();
  iface->Release();
}

BENCHMARK(BM_RenderVoiceMix)
    ->ArgsProduct({{kSteady2d, kCrossfade2d, kPanned3d},
                   {CpuVariantX87, CpuVariantMmx, CpuVariantSse2},
                   {DspCpuSse2, DspCpuAvx2}})
    ->ArgNames({"case", "cpu", "kit"});

}  // namespace

BENCHMARK_MAIN();
