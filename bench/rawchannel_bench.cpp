// `kt540 play FILE --raw-channel 0` of 60 s of 16-bit PCM at 48 kHz, as a
// multiple of real time: the whole path from the file through the driver's
// virtual DMA channel and isochronous stream to the simulated device, which
// writes what it received to a WAVE file. The target is 100x on one core.
#include "playbench.h"
#include "rawchannel.h"

namespace {

void PlayRawChannel(benchmark::State& state) {
  kt540gen::TestSignal signal;
  signal.rate = 48000;
  signal.channels = uint16_t(state.range(0));
  signal.seconds = 60;
  signal.pattern = kt540gen::SignalPattern::Counter;
  host::Options o;
  o.rawChannel = 0;
  playbench::PlayFile(state, "kt540-raw-bench", signal, o,
                      [](const host::Options& options) { return host::RunRawChannel(options, nullptr); });
}
BENCHMARK(PlayRawChannel)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
