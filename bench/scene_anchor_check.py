#!/usr/bin/python3
"""kt540 scene against its outside anchor, in callgrind instructions.

The moving scene of scene_bench (64 sources, bench/movingscene.h) is written
at 2 s and 10 s, dry and in the concert hall, by `scene_anchor
--write-scenes`; `kt540 scene` plays each and scene_anchor renders each with
OpenAL Soft's loopback device, every run under `valgrind --tool=callgrind`
pinned to one core. Printed for each: the whole process's instructions (Ir)
at 2 and 10 s, the cost per source and audio second ((10 s - 2 s) / 8 / 64),
and kt540 as a multiple of the anchor, whole process at 10 s and per audio
second. kt540 renders its ring-out after the scene (0.3 s dry, the room's
decay in the hall), so the anchor is also counted at 10 s with --tail
rendering as long as kt540's output. Last, the level of every output, so
that the anchor is seen to render the scene rather than silence.

Run from the build folder's parent, after a release build:
    /usr/bin/python3 bench/scene_anchor_check.py [--build build/release] [--core 1]
Needs valgrind, taskset, numpy and scipy (Debian's, hence /usr/bin/python3).
Exits 0 when all was counted (a target missed is listed, not a failure), 1
when a run failed or an output is next to silent, 2 when a program or tool
is missing.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

import numpy as np
from scipy.io import wavfile

SOURCES = 64
SHORT, LONG = 2, 10
MODES = ["dry", "hall"]
# The scene's targets: the whole process at most the anchor's instructions,
# and at most this many per source and audio second.
WHOLE_TARGET = 1.0
PER_SOURCE_TARGET = 3.5e6


def callgrind(core, command, out_dir):
    """The instructions of `command`'s whole process, its output discarded."""
    run = subprocess.run(["taskset", "-c", str(core), "valgrind", "--tool=callgrind",
                          "--callgrind-out-file=" + os.path.join(out_dir, "callgrind.out")] + command,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, check=False)
    collected = re.findall(r"^==\d+== Collected : (\d+)$", run.stderr, re.MULTILINE)
    if run.returncode != 0 or len(collected) != 1:
        sys.exit("scene_anchor_check: failed (exit %d): %s\n%s" % (run.returncode, " ".join(command),
                                                                   run.stderr[-2000:]))
    return int(collected[0])


def level(path):
    """Seconds, and RMS and peak in dBFS of the channels that carry sound."""
    rate, x = wavfile.read(path)
    x = x.astype(np.float64).reshape(len(x), -1) / 32768
    x = x[:, np.abs(x).max(axis=0) > 0] if np.abs(x).max() > 0 else x[:, :1]
    rms = 20 * np.log10(np.maximum(np.sqrt((x ** 2).mean(axis=0)), 1e-10))
    peak = 20 * np.log10(np.maximum(np.abs(x).max(axis=0), 1e-10))
    return len(x) / rate, rms, peak


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default="build/release", help="the release build folder (build/release)")
    parser.add_argument("--core", type=int, default=1, help="the core every run is pinned to (1)")
    args = parser.parse_args()
    kt540 = os.path.join(args.build, "host", "kt540")
    anchor = os.path.join(args.build, "bench", "scene_anchor")
    for program, why in ((kt540, "a release build"), (anchor, "libopenal-dev at configure time")):
        if not os.access(program, os.X_OK):
            print("scene_anchor_check: no %s (it needs %s)" % (program, why), file=sys.stderr)
            return 2
    for tool in ("valgrind", "taskset"):
        if shutil.which(tool) is None:
            print("scene_anchor_check: no %s on the PATH" % tool, file=sys.stderr)
            return 2

    with tempfile.TemporaryDirectory(prefix="kt540-scene-anchor-check-") as tmp:
        ir = {}  # (program, mode, seconds) -> instructions
        outputs = {}
        for seconds in (SHORT, LONG):
            folder = os.path.join(tmp, str(seconds))
            subprocess.run([anchor, "--write-scenes", folder, str(seconds)], check=True)
            for mode in MODES:
                scene = os.path.join(folder, mode)
                out = os.path.join(scene, "kt540-out.wav")
                ir["kt540", mode, seconds] = callgrind(args.core, [kt540, "scene", os.path.join(scene, "scene.json"),
                                                                   "--out", out], tmp)
                outputs["kt540", mode, seconds] = out
                out = os.path.join(scene, "anchor-out.wav")
                ir["anchor", mode, seconds] = callgrind(args.core, [anchor, scene, str(seconds), mode, out], tmp)
                outputs["anchor", mode, seconds] = out
                if seconds == LONG:
                    # As long as kt540's output, its ring-out included.
                    tail = max(0.0, round(level(outputs["kt540", mode, seconds])[0] - seconds, 3))
                    out = os.path.join(scene, "anchor-tail-out.wav")
                    ir["anchor+tail", mode, seconds] = callgrind(
                        args.core, [anchor, scene, str(seconds), mode, out, "--tail", str(tail)], tmp)
                    outputs["anchor+tail", mode, seconds] = out

        m = 1e6
        print("Whole processes under callgrind on core %d, M instructions (Ir); %d sources" % (args.core, SOURCES))
        print("%-5s %14s %14s %14s %16s %16s" % ("", "kt540 %d s" % SHORT, "kt540 %d s" % LONG, "anchor %d s" % SHORT,
                                              "anchor %d s" % LONG, "anchor %d s+tail" % LONG))
        for mode in MODES:
            print("%-5s %14.1f %14.1f %14.1f %16.1f %16.1f" % (
                mode, ir["kt540", mode, SHORT] / m, ir["kt540", mode, LONG] / m, ir["anchor", mode, SHORT] / m,
                ir["anchor", mode, LONG] / m, ir["anchor+tail", mode, LONG] / m))
        print()
        print("Per source and audio second, M Ir ((%d s - %d s) / %d / %d); kt540 / anchor" % (
            LONG, SHORT, LONG - SHORT, SOURCES))
        print("%-5s %10s %10s %12s %12s %14s" % ("", "kt540", "anchor", "per second", "whole %d s" % LONG,
                                               "whole+tail"))
        failed = []
        for mode in MODES:
            per = {p: (ir[p, mode, LONG] - ir[p, mode, SHORT]) / (LONG - SHORT) / SOURCES for p in ("kt540", "anchor")}
            whole = ir["kt540", mode, LONG] / ir["anchor", mode, LONG]
            tail = ir["kt540", mode, LONG] / ir["anchor+tail", mode, LONG]
            print("%-5s %10.3f %10.3f %11.2fx %11.2fx %13.2fx" % (mode, per["kt540"] / m, per["anchor"] / m,
                                                               per["kt540"] / per["anchor"], whole, tail))
            if whole > WHOLE_TARGET:
                failed.append("%s: the whole process at %d s is %.2fx the anchor's (target %.1fx)" % (
                    mode, LONG, whole, WHOLE_TARGET))
            if per["kt540"] > PER_SOURCE_TARGET:
                failed.append("%s: %.2f M per source and audio second (target %.1f M)" % (
                    mode, per["kt540"] / m, PER_SOURCE_TARGET / m))
        print()
        print("Output levels at %d s (channels with sound): seconds, RMS and peak dBFS" % LONG)
        silent = []
        for program in ("kt540", "anchor", "anchor+tail"):
            for mode in MODES:
                seconds, rms, peak = level(outputs[program, mode, LONG])
                print("%-12s %-5s %6.2f s  RMS %s  peak %s" % (program, mode, seconds,
                                                              " ".join("%6.1f" % v for v in rms),
                                                              " ".join("%6.1f" % v for v in peak)))
                if rms.max() < -40:
                    silent.append("%s %s" % (program, mode))
        print()
        for line in failed:
            print("above target: " + line)
        if silent:
            print("scene_anchor_check: next to silent (RMS below -40 dBFS): " + ", ".join(silent), file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
