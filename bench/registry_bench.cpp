// Loading and saving registry files of the shapes that once grew with the
// square of their size: values deleted one by one, values below a deep key,
// and chains of deep keys. Each runs at growing sizes; the fitted complexity
// and the time per input byte show whether the work follows the file.
// Then a driver's way of emptying a key through the Zw calls: read entry 0
// and delete it until none is left, for values and for subkeys.
// Last, the peak memory of loading a file of many sibling keys, against the
// file's size.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "machine.h"
#include "registry.h"
#include "wdm.h"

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
  // Seconds per entry of the argument (a set, and a deletion for every other one).
  state.counters["s_per_entry"] = benchmark::Counter(double(state.range(0)) * double(state.iterations()),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Doubling sizes: with the work linear, the time per entry stays put.
BENCHMARK_CAPTURE(LoadAndSave, deletions, Deletions)->Arg(15000)->Arg(30000)->Arg(60000)->Arg(120000)->Complexity()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(LoadAndSave, deep_values, DeepValues)->RangeMultiplier(2)->Range(10000, 80000)->Complexity()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(LoadAndSave, deep_chains, DeepChains)->RangeMultiplier(2)->Range(5, 40)->Complexity()
    ->Unit(benchmark::kMillisecond);

struct Name {
  explicit Name(const std::string& s) : text(s.begin(), s.end()) {
    us.Buffer = text.data();
    us.Length = us.MaximumLength = static_cast<USHORT>(text.size() * 2);
  }
  std::u16string text;
  UNICODE_STRING us{};
};

HANDLE OpenKey(const Name& name, HANDLE root, bool create) {
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, const_cast<PUNICODE_STRING>(&name.us), OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root,
                             nullptr);
  HANDLE h = nullptr;
  NTSTATUS status = create ? ZwCreateKey(&h, KEY_ALL_ACCESS, &oa, 0, nullptr, 0, nullptr) : ZwOpenKey(&h, KEY_ALL_ACCESS, &oa);
  return NT_SUCCESS(status) ? h : nullptr;
}

void EmptyKey(benchmark::State& state, bool subkeys) {
  const size_t n = size_t(state.range(0));
  alignas(8) UCHAR info[512];
  ULONG got = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto m = std::make_unique<plat::Machine>();
    m->registry().CreateKey(u"\\Registry\\Machine\\Software\\Kt");
    HANDLE base = OpenKey(Name("\\Registry\\Machine\\Software\\Kt"), nullptr, false);
    for (size_t i = 0; i < n; ++i) {
      const ULONG one = 1;
      Name name("E" + std::to_string(i));
      if (subkeys) ZwClose(OpenKey(name, base, true));
      else ZwSetValueKey(base, &name.us, 0, REG_DWORD, const_cast<ULONG*>(&one), sizeof one);
    }
    state.ResumeTiming();
    size_t deleted = 0;
    for (;; ++deleted) {
      UNICODE_STRING us{};
      if (subkeys) {
        if (ZwEnumerateKey(base, 0, KeyBasicInformation, info, sizeof info, &got) != STATUS_SUCCESS) break;
        auto* k = reinterpret_cast<PKEY_BASIC_INFORMATION>(info);
        us = {USHORT(k->NameLength), USHORT(k->NameLength), k->Name};
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &us, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, base, nullptr);
        HANDLE h = nullptr;
        if (!NT_SUCCESS(ZwOpenKey(&h, KEY_ALL_ACCESS, &oa)) || !NT_SUCCESS(ZwDeleteKey(h))) break;
        ZwClose(h);
      } else {
        if (ZwEnumerateValueKey(base, 0, KeyValueBasicInformation, info, sizeof info, &got) != STATUS_SUCCESS) break;
        auto* v = reinterpret_cast<PKEY_VALUE_BASIC_INFORMATION>(info);
        us = {USHORT(v->NameLength), USHORT(v->NameLength), v->Name};
        if (!NT_SUCCESS(ZwDeleteValueKey(base, &us))) break;
      }
    }
    if (deleted != n) state.SkipWithError("the key was not emptied");
    state.PauseTiming();
    ZwClose(base);
    m->Shutdown();
    m.reset();
    state.ResumeTiming();
  }
  state.SetComplexityN(int64_t(n));
}

BENCHMARK_CAPTURE(EmptyKey, values, false)->RangeMultiplier(4)->Range(2000, 32000)->Complexity()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(EmptyKey, subkeys, true)->RangeMultiplier(4)->Range(2000, 32000)->Complexity()
    ->Unit(benchmark::kMillisecond);

// `n` keys side by side below one key, as a state folder's registry.reg
// holds them.
std::string SiblingKeys(size_t n) {
  std::string text = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Kt]\n";
  for (size_t i = 0; i < n; ++i) text += "\n[HKEY_LOCAL_MACHINE\\Software\\Kt\\K" + std::to_string(i) + "]\n";
  return text;
}

// The peak resident size of a child that runs `work`, in bytes; 0 when the
// child failed. Each child starts from the same image, so the difference of
// two peaks is what `work` added.
long ChildPeak(bool (*work)(const std::filesystem::path&), const std::filesystem::path& file) {
  const pid_t pid = fork();
  if (pid == 0) _exit(work(file) ? 0 : 1);
  int status = 0;
  struct rusage usage {};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 0;
  return usage.ru_maxrss * 1024L;
}

bool Idle(const std::filesystem::path&) {
  plat::Machine m;
  return true;
}

bool LoadFile(const std::filesystem::path& file) {
  plat::Machine m;
  std::string error;
  return m.registry().Load(file, &error);
}

void SiblingLoadPeak(benchmark::State& state) {
  const std::string text = SiblingKeys(size_t(state.range(0)));
  const auto file = std::filesystem::temp_directory_path() / ("registry_bench_" + std::to_string(getpid()) + ".reg");
  { std::ofstream(file, std::ios::binary) << text; }
  long peak = 0;
  for (auto _ : state) {
    const long base = ChildPeak(Idle, file);
    const long loaded = ChildPeak(LoadFile, file);
    if (base == 0 || loaded == 0) state.SkipWithError("the file did not load");
    peak = loaded - base;
  }
  std::filesystem::remove(file);
  state.counters["file_bytes"] = double(text.size());
  state.counters["peak_bytes"] = double(peak);
  state.counters["peak_per_file_byte"] = double(peak) / double(text.size());
}

BENCHMARK(SiblingLoadPeak)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
