// `kt540 play FILE` of 60 s of 16-bit stereo at 48 kHz, as a multiple of
// real time: the whole application path, from the file through the wave
// filter's PCM render pin, the stream's ring, the engine's voice and mix,
// the render chain and the isochronous stream to the simulated device,
// which writes what it received to a WAVE file. The targets, on one core:
// 1000x for the stream, 600x for the whole run, and at most 8 M
// instructions per audio second at 48 kHz (12 M at 44.1 kHz); 5.1 and 7.1
// files at most 1.6x stereo's instructions per audio second. Callgrind gives
// the instruction count where the processor's counter is not readable. The
// 2 s rows beside the 60 s ones give each further audio second apart from
// the run's fixed cost (the machine's start and shutdown), per layout.
#include "driverplay.h"
#include "playbench.h"

namespace {

void PlayThroughDriver(benchmark::State& state) {
  kt540gen::TestSignal signal;
  signal.rate = static_cast<decltype(signal.rate)>(state.range(0));
  signal.channels = static_cast<decltype(signal.channels)>(state.range(1));
  signal.seconds = static_cast<decltype(signal.seconds)>(state.range(2));
  playbench::PlayFile(state, "kt540-play-bench", signal, host::Options{},
                      [](const host::Options& o) { return host::RunDriverPlay(o, nullptr); });
}
// Rate, channels and seconds.
BENCHMARK(PlayThroughDriver)
    ->Args({48000, 2, 60})
    ->Args({44100, 2, 60})
    ->Args({48000, 6, 60})
    ->Args({48000, 8, 60})
    ->Args({48000, 2, 2})
    ->Args({48000, 6, 2})
    ->Args({48000, 8, 2})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
