// The numpy model of a steady tone's level through a capture effect that is
// switched on and off while recording. In 10 ms windows (a least-squares fit
// of the tone and an offset) it measures the level on either side of each
// switch, where the recording is steady, and through the switch: a fade
// between the unprocessed and the processed sound, each as late as the
// other, moves the level from one steady level to the other, while a fade
// between two moments of the tone cancels it on the way (a dip) or adds it
// up (a bump). The stretches with the effect off must carry the microphone
// at its own level; with `highpass` given, the stretches with it on carry it
// through the echo canceller's high-pass, designed here from its band edges
// (201 taps, stop to 120 Hz, pass from 200 to 8000 Hz at 16 kHz, the stop
// band weighted 3.6) and read at the tone.
//
// Arrays: `rec` the recording (one channel), `mic` what the microphone the
// unprocessed path carries heard, `at` the recording's frame at each
// switch, `hz` the tone, `first_on` 1 when the first switch turns the effect
// on; `settle` the frames from a switch to where the recording is steady
// again; `guard` (15 ms unless given) how far before the frame given a
// switch may already be heard. The steady levels are the 40 ms on either
// side of what a switch may touch. Answers: per switch k `low<k>`/`high<k>` (dB below the lower and
// above the higher steady level, at worst, through it), `worst_low`,
// `worst_high`, `raw_error` and `on_error` (the steady levels against the
// microphone's, or its high-passed level), `on_level` (the effect's steady
// level against the microphone's, at worst), and `mic` (dB of full scale).
#pragma once

namespace capture_switch_model {

inline constexpr const char* kScript = R"(
rec, mic, at = data['rec'], data['mic'], data['at'].astype(int)
hz, settle, win, rate = data['hz'][0], int(data['settle'][0]), 480, 48000.0
first_on = int(data['first_on'][0])
def level(x, start):
    n = np.arange(start, start + win)
    a = np.column_stack([np.cos(2 * np.pi * hz * n / rate), np.sin(2 * np.pi * hz * n / rate), np.ones(win)])
    c, *_ = np.linalg.lstsq(a, x[start:start + win], rcond=None)
    return 20 * np.log10(np.hypot(c[0], c[1]) + 1e-9)
step = 120
track = {s: level(rec, s) for s in range(0, len(rec) - win, step)}
def steady(lo, hi):
    return float(np.median([track[s] for s in track if lo <= s and s + win <= hi]))
mic_level = float(np.median([level(mic, s) for s in range(len(mic) // 2, len(mic) - win, 4800)]))
on_expected = mic_level
if 'highpass' in data:
    h = signal.remez(201, [0, 120, 200, 8000], [0, 1], weight=[3.6, 1], fs=16000)
    _, response = signal.freqz(h, worN=[hz], fs=16000)
    on_expected += 20 * np.log10(np.abs(response[0]))
put('mic', mic_level - 20 * np.log10(32768.0))
ms = int(rate / 1000)
guard = int(data['guard'][0]) if 'guard' in data else 15 * ms
gap = min(np.diff(at)) if len(at) > 1 else len(rec) - at[0]
worst_low = worst_high = -100.0
raw_error = on_error = 0.0
on_level = 0.0
for k, s in enumerate(at):
    before = steady(s - guard - 40 * ms, s - guard)
    after = steady(s + settle, s + settle + 40 * ms)
    lo, hi = min(before, after), max(before, after)
    through = [track[t] for t in track if s - guard <= t and t + win <= s + settle]
    low, high = lo - min(through), max(through) - hi
    worst_low, worst_high = max(worst_low, low), max(worst_high, high)
    put('low%d' % k, low)
    put('high%d' % k, high)
    on_now = k % 2 == 0 if first_on else k % 2 == 1
    raw, on = (before, after) if on_now else (after, before)
    raw_error = max(raw_error, abs(raw - mic_level))
    on_error = max(on_error, abs(on - on_expected))
    on_level = on - mic_level if abs(on - mic_level) > abs(on_level) else on_level
put('worst_low', worst_low)
put('worst_high', worst_high)
put('raw_error', raw_error)
put('on_error', on_error)
put('on_level', on_level)
)";

}  // namespace capture_switch_model
