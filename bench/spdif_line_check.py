#!/usr/bin/python3
"""A minute of 5.1 through kt540 play in each encoded S/PDIF output mode.

For AC-3 and DTS: the output mode is saved with `kt540 control set
spdif-output`, a 60 s 5.1 program (tones at two sets of frequencies, then
noise) is played on the chip with both encoders, and ffmpeg's IEC 61937
demuxer and decoder read the S/PDIF line with every check on and the first
error fatal. The same program goes through ffmpeg's own encoder (ac3 at
640 kbit/s; dca at the frame size of 2031 bytes) and decoder. Per channel:
level and SNR of the tones, the separation from the other channels' tones,
level and SNR of the noise (each channel aligned at its own best lag).

Run from the build folder's parent, after a release build:
    /usr/bin/python3 bench/spdif_line_check.py [build/release/host/kt540]
Needs ffmpeg and numpy (Debian's python3-numpy, hence /usr/bin/python3).
"""
import os
import subprocess
import sys
import tempfile
import wave

import numpy as np

RATE = 48000
SEGMENT = 20 * RATE
NAMES = ["FL", "FR", "FC", "LFE", "BL", "BR"]
TONES = [[500, 700, 1100, 40, 1700, 2300], [3000, 5000, 8000, 70, 11000, 14000]]
AMPLITUDE = 0.25  # -12 dBFS
FFMPEG = ["ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-y"]
STRICT = ["-err_detect", "crccheck+bitstream+buffer+explode", "-xerror"]


def program():
    n = np.arange(SEGMENT)
    x = np.zeros((3 * SEGMENT, 6))
    for s, tones in enumerate(TONES):
        for c, f in enumerate(tones):
            x[s * SEGMENT:(s + 1) * SEGMENT, c] = AMPLITUDE * np.sin(2 * np.pi * f * n / RATE)
    rng = np.random.default_rng(1)
    for c in range(6):
        lo, hi = (20, 100) if c == 3 else (20, 15000)
        spectrum = np.fft.rfft(rng.standard_normal(SEGMENT))
        f = np.fft.rfftfreq(SEGMENT, 1 / RATE)
        spectrum[(f < lo) | (f > hi)] = 0
        noise = np.fft.irfft(spectrum, SEGMENT)
        x[2 * SEGMENT:, c] = noise * (0.1 / np.sqrt(np.mean(noise ** 2)))
    return np.round(x * 32767).astype(np.int16)


def run(args):
    p = subprocess.run(args, capture_output=True, text=True)
    if p.returncode != 0 or p.stderr.strip():
        sys.exit("failed: " + " ".join(args) + "\n" + p.stdout + p.stderr)
    return p.stdout


def decode(path, fmt):
    out = path + ".f32"
    run(FFMPEG + STRICT + ["-f", fmt, "-i", path, "-f", "f32le", "-c:a", "pcm_f32le", out])
    return np.fromfile(out, dtype=np.float32).reshape(-1, 6).astype(np.float64)


def tone(y, c, start, count, f):
    n = np.arange(start, start + count)
    basis = np.stack([np.cos(2 * np.pi * f * n / RATE), np.sin(2 * np.pi * f * n / RATE)], axis=1)
    coef, *_ = np.linalg.lstsq(basis, y[start:start + count, c], rcond=None)
    residual = y[start:start + count, c] - basis @ coef
    return np.hypot(*coef), np.mean(residual ** 2)


def measure(y, x):
    rows = []
    for s, tones in enumerate(TONES):
        start, count = s * SEGMENT + SEGMENT // 4, RATE
        amp = [tone(y, c, start, count, tones[c]) for c in range(6)]
        for c in range(6):
            own, residual = amp[c]
            leak = max(tone(y, c, start, count, tones[j])[0] / amp[j][0] for j in range(6) if j != c)
            rows.append((f"tones {s + 1}", NAMES[c], tones[c], 20 * np.log10(own / AMPLITUDE),
                         10 * np.log10(own * own / 2 / residual), -20 * np.log10(max(leak, 1e-12))))
    start, count = 2 * SEGMENT + SEGMENT // 4, 4 * RATE
    for c in range(6):
        xs = x[start:start + count, c] / 32768.0
        errors = [np.mean((y[start + lag:start + lag + count, c] - xs) ** 2) for lag in range(0, 2048)]
        lag = int(np.argmin(errors))
        ys = y[start + lag:start + lag + count, c]
        rows.append(("noise", NAMES[c], 0, 10 * np.log10(np.mean(ys ** 2) / np.mean(xs ** 2)),
                     10 * np.log10(np.mean(xs ** 2) / errors[lag]), float("nan")))
    return rows


def main():
    kt540 = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/release/host/kt540")
    with tempfile.TemporaryDirectory() as d:
        x = program()
        source = os.path.join(d, "program.wav")
        with wave.open(source, "wb") as w:
            w.setnchannels(6)
            w.setsampwidth(2)
            w.setframerate(RATE)
            w.writeframes(x.tobytes())
        for mode, peer in (("ac3", ["-c:a", "ac3", "-b:a", "640k"]),
                           ("dts", ["-strict", "-2", "-c:a", "dca", "-b:a", "1523250"])):
            chip = [kt540, "--state", os.path.join(d, mode), "--family", "E", "--variant", "7312"]
            run(chip + ["control", "set", "spdif-output", mode])
            line = os.path.join(d, mode + ".spdif")
            run(chip + ["play", source, "--spdif-out", line])
            ours = decode(line, "spdif")
            if len(ours) < len(x):
                sys.exit(f"{mode}: {len(ours)} frames decoded of {len(x)}")
            coded = os.path.join(d, "peer." + mode)
            run(FFMPEG + ["-i", source] + peer + [coded])
            theirs = decode(coded, mode)
            print(f"{mode}: every burst of {len(ours) // 1536 if mode == 'ac3' else len(ours) // 512} decoded; "
                  "ours / ffmpeg's encoder")
            print(f"  {'signal':8} {'ch':4} {'Hz':>6} {'level dB':>17} {'SNR dB':>15} {'separation dB':>15}")
            for a, b in zip(measure(ours, x), measure(theirs, x)):
                print(f"  {a[0]:8} {a[1]:4} {a[2]:6} {a[3]:8.2f} / {b[3]:6.2f} {a[4]:6.1f} / {b[4]:6.1f} "
                      f"{a[5]:6.1f} / {b[5]:6.1f}")


if __name__ == "__main__":
    main()
