// Loading and saving registry files of the shapes that once grew with the
// square of their size: values deleted one by one, values below a deep key,
// and chains of deep keys. Each runs at growing sizes; the fitted complexity
// and the time per input byte show whether the work follows the file.
#include <benchmark/benchmark.h>

#include <string>

#include "machine.h"
#include "registry.h"

namespace {

std::string DeepKey(size_t levels) {
  std::string key = "HKEY_LOCAL_MACHINE";
  for (size_t level = 2; level <= levels; ++level) key += "\\" + std::string(255, 'k');
  return key;
}

// `n` values set, then every other one deleted.
std::string Deletions(size_t n) {
  std::string text = "REGEDIT4\n[HKEY_LOCAL_MACHINE\\Software\\Kt]\n";
  for (size_t i = 0; i < n; ++i) text += "\"V" + std::to_string(i) + "\"=dword:1\n";
  for (size_t i = 0; i < n; i += 2) text += "\"V" + std::to_string(i) + "\"=-\n";
  return text;
}

// `n` values in a key 512 levels deep.
std::string DeepValues(size_t n) {
  std::string text = "REGEDIT4\n[" + DeepKey(512) + "]\n";
  for (size_t i = 0; i < n; ++i) text += "\"V" + std::to_string(i) + "\"=dword:1\n";
  return text;
}

// `n` keys 512 levels deep, below one key 511 deep.
std::string DeepChains(size_t n) {
  const std::string base = DeepKey(511);
  std::string text = "REGEDIT4\n";
  for (size_t i = 0; i < n; ++i) text += "[" + base + "\\" + std::to_string(i) + "]\n";
  return text;
}

void LoadAndSave(benchmark::State& state, std::string (*make)(size_t)) {
  const std::string text = make(size_t(state.range(0)));
  size_t saved = 0;
  for (auto _ : state) {
    plat::Machine m;
    std::string error;
    if (!m.registry().FromText(text, &error)) state.SkipWithError(error.c_str());
    saved = m.registry().ToText().size();
    benchmark::DoNotOptimize(saved);
  }
  state.SetComplexityN(int64_t(text.size()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
  state.counters["file_bytes"] = double(text.size());
  state.counters["saved_bytes"] = double(saved);
}

BENCHMARK_CAPTURE(LoadAndSave, deletions, Deletions)->RangeMultiplier(2)->Range(15000, 120000)->Complexity()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(LoadAndSave, deep_values, DeepValues)->RangeMultiplier(2)->Range(10000, 80000)->Complexity()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(LoadAndSave, deep_chains, DeepChains)->RangeMultiplier(2)->Range(5, 40)->Complexity()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
