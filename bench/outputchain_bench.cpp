// The whole output chain at 48 kHz on 8 channels (speaker type 7), with
// every module of the chain at work: speaker placement, the equaliser with
// levels and meters, bass management with delays, the conditioner (limiter,
// or the leveller) and 16-bit dither. Nanoseconds per frame and, where the
// processor's instruction counter can be read, instructions per audio
// second beside the 20 M that a limiter and dither alone cost in a
// comparable output stage. Without the counter (most virtual machines):
//   valgrind --tool=callgrind --toggle-collect='COutputProcessor::Render*'
//       outputchain_bench --benchmark_filter=all:1/leveller:0
// and the instructions over 128 times Render's calls are the figure per frame.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "engine_fakes.h"
#include "engineparams.h"
#include "instruction_counter.h"
#include "machine.h"
#include "outputprocessor.h"
#include "soundengine.h"

namespace {

constexpr double kReferenceInstructionsPerSecond = 20e6;
constexpr double kAudioRate = 48000.0;

class ToneBus : public engine_fakes::NodeBase {
 public:
  ToneBus() : block_(128 * 8) {
    for (ULONG i = 0; i < 128; ++i)
      for (ULONG j = 0; j < 8; ++j) block_[i * 8 + j] = 12000.0f * std::sin(0.05f * float((j + 1) * i));
  }
  NTSTATUS ReadInt8(PVOID buffer, ULONG, ULONG* count) override {
    std::memcpy(buffer, block_.data(), block_.size() * sizeof(float));
    *count = 0;
    return STATUS_SUCCESS;
  }

 private:
  std::vector<float> block_;
};

// Args: every module (1) or the limiter and dither alone (0); leveller off or on.
void BM_OutputChainEightChannels(benchmark::State& state) {
  const bool all = state.range(0) != 0;
  const LONG leveller = static_cast<LONG>(state.range(1));
  plat::Machine machine;
  engine_fakes::NullHost host;
  ToneBus bus;
  ISoundEngine* engine = nullptr;
  CpuInfo cpu = engine_fakes::ModelCpu(1, 1, 1);
  if (CreateSoundEngine(&engine, &host, nullptr, &cpu) != S_OK) return state.SkipWithError("engine creation failed");
  CSoundEngine* object = static_cast<CSoundEngine*>(engine);
  CEngineParams* p = object->GetParams();
  p->speakerType = 7;
  p->dither = 1;
  p->placementMode = all ? 1 : 0;
  p->eqEnable = all ? 1 : 0;
  p->eqMetersEnable = all ? 1 : 0;
  for (ULONG c = 0; c < 8; ++c)
    for (ULONG b = 0; b < 10; ++b) p->eqBandGainNorm[c][b] = LONG((int(b) - 5) * 65536);
  p->bassMode = all ? 1 : 0;
  p->speakerCompensation = all ? 1 : 0;
  p->centreDelayMs = 2;
  p->backPairDelayMs = 5;
  p->sidePairDelayMs = 3;
  for (ULONG c = 0; c < 8; ++c) p->speakerSize[c] = 0;
  p->bassDirty = kAllChanged;
  p->levellerEnable = leveller;
  COutputProcessor* processor = new COutputProcessor();
  if (processor->Init(object, &bus, 7, 48000, 48000, 8) != S_OK) {
    delete processor;
    engine->Release();
    return state.SkipWithError("processor Init failed");
  }
  std::vector<UCHAR> ring(4 * 128 * 8 * 2);
  ULONG position = 0;
  InstructionCounter counter;
  long long instructions = 0, frames = 0;
  for (auto _ : state) {
    counter.Start();
    processor->Render(ring.data(), static_cast<ULONG>(ring.size()), &position);
    instructions += counter.Stop();
    frames += 128;
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(frames);
  state.counters["time_per_frame"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["ref_instr_per_audio_s"] = kReferenceInstructionsPerSecond;
  if (counter.Available() && frames > 0) {
    const double perFrame = static_cast<double>(instructions) / static_cast<double>(frames);
    state.counters["instr_per_frame"] = perFrame;
    state.counters["instr_per_audio_s"] = perFrame * kAudioRate;
  }
  state.SetLabel(std::string(all ? "every module, " : "") + (leveller ? "leveller" : "limiter") + " and dither" +
                 (counter.Available() ? "" : ", no instruction counter here"));
  delete processor;
  engine->Release();
}

BENCHMARK(BM_OutputChainEightChannels)->ArgsProduct({{0, 1}, {0, 1}})->ArgNames({"all", "leveller"});

}  // namespace

BENCHMARK_MAIN();
