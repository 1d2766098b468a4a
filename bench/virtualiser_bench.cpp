// The virtualiser and upmix modules of the output chain at 48 kHz, one module
// per benchmark: time per frame and, where the processor's instruction
// counter can be read, instructions per audio second. The headphone
// convolver runs on the generated coefficient file's records. Without the
// counter (most virtual machines):
//   valgrind --tool=callgrind --toggle-collect='CHeadphoneConvolver::Process*'
//       virtualiser_bench --benchmark_filter=Convolver/mode:1
// (CMatrixDecoder::Process*, CSubbandUpmixer::Process*, CRoomVirtualizer::Process*
// for the others)
// and the instructions over the frames processed are the figure per frame.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "alignednew.h"
#include "coefficienttable.h"
#include "engine_fakes.h"
#include "engineparams.h"
#include "gen/coefficientfile.h"
#include "headphoneconvolver.h"
#include "instruction_counter.h"
#include "machine.h"
#include "matrixdecoder.h"
#include "roomvirtualizer.h"
#include "subbandupmixer.h"
#include "soundengine.h"

namespace {

constexpr double kAudioRate = 48000.0;
constexpr ULONG kFrames = 128;

// Eight planes of tones, one block.
struct Planes {
  std::vector<std::vector<float>> data;
  std::vector<float*> p;
  Planes() : data(8, std::vector<float>(512)) {
    for (ULONG c = 0; c < 8; ++c) {
      for (ULONG i = 0; i < 512; ++i) data[c][i] = 8000.0f * std::sin(0.013f * float((c + 1) * i));
      p.push_back(data[c].data());
    }
  }
};

void Report(benchmark::State& state, InstructionCounter& counter, long long instructions, long long frames) {
  state.SetItemsProcessed(frames);
  state.counters["time_per_frame"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  if (counter.Available() && frames > 0) {
    const double perFrame = static_cast<double>(instructions) / static_cast<double>(frames);
    state.counters["instr_per_frame"] = perFrame;
    state.counters["instr_per_audio_s"] = perFrame * kAudioRate;
  }
}

// Arg: the mode (record kind): 1 head and room tail, 3 heads only, 4 plain mix.
void BM_Convolver(benchmark::State& state) {
  const LONG mode = static_cast<LONG>(state.range(0));
  plat::Machine machine;
  engine_fakes::NullHost host;
  ISoundEngine* engine = nullptr;
  CpuInfo cpu = engine_fakes::ModelCpu(1, 1, 1);
  if (CreateSoundEngine(&engine, &host, nullptr, &cpu) != S_OK) return state.SkipWithError("engine creation failed");
  CSoundEngine* object = static_cast<CSoundEngine*>(engine);
  object->GetParams()->speakerType = 1;
  object->GetParams()->headphoneVirtualizer = 1;
  CCoefficientTable table;
  const auto records = kt540gen::DesignCoefficientRecords();
  for (ULONG i = 0; i < CCoefficientTable::kRecords; ++i) {
    const std::vector<uint8_t> bytes = kt540gen::EncodeRecord(records[i]);
    PUCHAR block = static_cast<PUCHAR>(AlignedNew(bytes.size()));
    std::memcpy(block, bytes.data(), bytes.size());
    table.SetRecord(i, block);
  }
  CHeadphoneConvolver* convolver = new CHeadphoneConvolver(&table, object);
  if (!convolver->Init()) {
    delete convolver;
    table.FreeAll();
    engine->Release();
    return state.SkipWithError("convolver Init failed");
  }
  convolver->SelectRecord(mode, 48000);
  Planes planes;
  convolver->Process(planes.p.data(), planes.p.data(), kFrames);  // the rebuild, outside the timing
  InstructionCounter counter;
  long long instructions = 0, frames = 0;
  for (auto _ : state) {
    counter.Start();
    convolver->Process(planes.p.data(), planes.p.data(), kFrames);
    instructions += counter.Stop();
    frames += kFrames;
    benchmark::ClobberMemory();
  }
  Report(state, counter, instructions, frames);
  state.SetLabel(std::string("kind ") + std::to_string(convolver->GetKind()) +
                 (counter.Available() ? "" : ", no instruction counter here"));
  delete convolver;
  table.FreeAll();
  engine->Release();
}
BENCHMARK(BM_Convolver)->Arg(1)->Arg(3)->Arg(4)->ArgName("mode");

// Arg: the decoder's mode (3: surround and back delays on seven outputs).
void BM_MatrixDecoder(benchmark::State& state) {
  plat::Machine machine;
  engine_fakes::NullHost host;
  ISoundEngine* engine = nullptr;
  CpuInfo cpu = engine_fakes::ModelCpu(1, 1, 1);
  if (CreateSoundEngine(&engine, &host, nullptr, &cpu) != S_OK) return state.SkipWithError("engine creation failed");
  CMatrixDecoder* decoder = new CMatrixDecoder(static_cast<CSoundEngine*>(engine));
  if (!decoder->Init(9, 0, 48000)) {
    delete decoder;
    engine->Release();
    return state.SkipWithError("decoder Init failed");
  }
  decoder->SetEnable(1);
  decoder->SetMode(static_cast<LONG>(state.range(0)));
  Planes planes;
  InstructionCounter counter;
  long long instructions = 0, frames = 0;
  for (auto _ : state) {
    counter.Start();
    decoder->Process(planes.p.data(), planes.p.data(), kFrames, 0);
    instructions += counter.Stop();
    frames += kFrames;
    benchmark::ClobberMemory();
  }
  Report(state, counter, instructions, frames);
  delete decoder;
  engine->Release();
}
BENCHMARK(BM_MatrixDecoder)->Arg(3)->ArgName("mode");

// Args: outputs (5 or 7) and type (1 steered, 2 centre extraction).
void BM_SubbandUpmixer(benchmark::State& state) {
  plat::Machine machine;
  CSubbandUpmixer* upmixer = new CSubbandUpmixer(nullptr, static_cast<ULONG>(state.range(0)), 48000);
  upmixer->SetLevel(0.7f);
  upmixer->Configure(static_cast<LONG>(state.range(1)));
  upmixer->SetPreset(7);
  Planes planes;
  InstructionCounter counter;
  long long instructions = 0, frames = 0;
  for (auto _ : state) {
    counter.Start();
    upmixer->Process(planes.p.data(), planes.p.data());
    instructions += counter.Stop();
    frames += kFrames;
    benchmark::ClobberMemory();
  }
  Report(state, counter, instructions, frames);
  delete upmixer;
}
BENCHMARK(BM_SubbandUpmixer)->ArgsProduct({{5, 7}, {1, 2}})->ArgNames({"outputs", "type"});

// Arg: the mode (0 headphones with the diffuse room, 1 stereo speakers).
// The planes are refilled each block, since the virtualiser writes two.
void BM_RoomVirtualizer(benchmark::State& state) {
  plat::Machine machine;
  CEngineParams* params = new CEngineParams(nullptr);
  CRoomVirtualizer* room = new CRoomVirtualizer(8, params);
  room->AddRef();
  if (room->Init(static_cast<ULONG>(state.range(0)), kFrames) != S_OK) {
    room->Release();
    delete params;
    return state.SkipWithError("room virtualiser Init failed");
  }
  Planes source, planes;
  room->Process(planes.p.data(), kFrames);  // the preset load and filter designs, outside the timing
  InstructionCounter counter;
  long long instructions = 0, frames = 0;
  for (auto _ : state) {
    for (ULONG c = 0; c < 8; ++c) std::memcpy(planes.p[c], source.p[c], kFrames * sizeof(float));
    counter.Start();
    room->Process(planes.p.data(), kFrames);
    instructions += counter.Stop();
    frames += kFrames;
    benchmark::ClobberMemory();
  }
  Report(state, counter, instructions, frames);
  room->Release();
  delete params;
}
BENCHMARK(BM_RoomVirtualizer)->Arg(0)->Arg(1)->ArgName("mode");

}  // namespace

BENCHMARK_MAIN();
