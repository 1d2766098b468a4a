// The output processor's default chain (the built-in modules at their defaults) per output
// frame, for 2, 6 and 8 output channels with the scalar and the vector
// writer: nanoseconds per frame and, where the processor's instruction
// counter can be read, instructions per frame and per audio second at 48 kHz,
// beside the 20 M instructions per audio second that a comparable output
// stage (limiter and dither) costs. Where the counter is missing (most
// virtual machines), callgrind counts the same thing:
//   valgrind --tool=callgrind --toggle-collect='COutputProcessor::Render*'
//       outputprocessor_bench --benchmark_filter=channels:8/sse:1
// and the instructions over 128 times Render's calls are its figure per frame.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "engine_fakes.h"
#include "instruction_counter.h"
#include "machine.h"
#include "outputprocessor.h"
#include "soundengine.h"

namespace {

constexpr double kReferenceInstructionsPerSecond = 20e6;
constexpr double kAudioRate = 48000.0;

using engine_fakes::NullHost;

// The main bus: a prepared 8-channel block of tones, copied out per read as
// the bus copies its mix row.
class ToneBus : public engine_fakes::NodeBase {
 public:
  ToneBus() : block_(128 * 8) {
    for (ULONG i = 0; i < 128; ++i) {
      for (ULONG j = 0; j < 8; ++j) block_[i * 8 + j] = 8000.0f * std::sin(0.05f * float((j + 1) * i));
    }
  }
  NTSTATUS ReadInt6(PVOID buffer, ULONG, ULONG* count) override { return Fill(6, buffer, count); }
  NTSTATUS ReadInt8(PVOID buffer, ULONG, ULONG* count) override { return Fill(8, buffer, count); }

 private:
  NTSTATUS Fill(ULONG channels, PVOID buffer, ULONG* count) {
    float* out = static_cast<float*>(buffer);
    if (channels == 8) {
      std::memcpy(out, block_.data(), block_.size() * sizeof(float));
    } else {
      for (ULONG i = 0; i < 128; ++i) std::memcpy(out + i * channels, &block_[i * 8], channels * sizeof(float));
    }
    *count = 0;
    return STATUS_SUCCESS;
  }
  std::vector<float> block_;
};

CpuInfo Cpu(ULONG sse) { return engine_fakes::ModelCpu(1, sse, sse); }

// Args: output channels (2, 6 or 8), vector writer (0 or 1).
void BM_OutputProcessorDefaultChain(benchmark::State& state) {
  const ULONG channels = static_cast<ULONG>(state.range(0));
  const ULONG sse = static_cast<ULONG>(state.range(1));
  const ULONG speakerType = channels == 2 ? 4 : channels == 6 ? 6 : 7;
  plat::Machine machine;
  NullHost host;
  ToneBus bus;
  ISoundEngine* engine = nullptr;
  CpuInfo cpu = Cpu(sse);
  if (CreateSoundEngine(&engine, &host, nullptr, &cpu) != S_OK) {
    state.SkipWithError("engine creation failed");
    return;
  }
  CSoundEngine* object = static_cast<CSoundEngine*>(engine);
  object->GetParams()->speakerType = static_cast<LONG>(speakerType);
  COutputProcessor* processor = new COutputProcessor();
  if (processor->Init(object, &bus, speakerType, 48000, 48000, 8) != S_OK) {
    state.SkipWithError("processor Init failed");
    delete processor;
    engine->Release();
    return;
  }
  std::vector<UCHAR> ring(4 * 128 * channels * 2);
  ULONG position = 0;
  InstructionCounter counter;
  long long instructions = 0;
  long long frames = 0;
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
  state.SetLabel(std::string(sse ? "vector" : "scalar") + " writer" +
                 (counter.Available() ? "" : ", no instruction counter here"));
  delete processor;
  engine->Release();
}

BENCHMARK(BM_OutputProcessorDefaultChain)->ArgsProduct({{2, 6, 8}, {0, 1}})->ArgNames({"channels", "sse"});

}  // namespace

BENCHMARK_MAIN();
