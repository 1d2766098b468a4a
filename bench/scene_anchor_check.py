#!/usr/bin/python3
"""kt540 scene against its outside anchor: CPU time and callgrind instructions.

The moving scene of scene_bench (bench/movingscene.h) is written for 8 and
64 sources, dry and with reverb (every source sent to the generic
environment), by `scene_anchor --write-scenes`; `kt540 scene` plays each and
scene_anchor renders each with OpenAL Soft's loopback device, every run
pinned to one core.

- Time: at 10 and 60 s, the two programs run in turn on that core, in
  pairs (kt540 then the anchor, then the other way round), each run's CPU
  time (user and system, from wait4) taken whole. Printed: the lowest and
  the median CPU time of each, and kt540's as a multiple of the anchor's in
  the pair of the lowest times and as the median of the pairs' ratios.
- Instructions: every run under `valgrind --tool=callgrind` (the whole
  process, Ir) at 2, 10 and 60 s; kt540 as a multiple of the anchor at 10
  and 60 s, and the cost per source and audio second ((10 s - 2 s) / 8 /
  sources).

kt540 renders its ring-out after the scene (0.3 s dry, the room's decay with
reverb) where the anchor stops at the scene's end; the ratios are of the
whole processes as a user runs them. Last, the level of every 10 s output,
so that both are seen to render the scene rather than silence.

Run from the build folder's parent, after a release build:
    /usr/bin/python3 bench/scene_anchor_check.py [--build build/release] [--core 1] [--pairs 5]
        [--time-lengths 10 60] [--count-lengths 2 10 60] [--sources 8 64]
Needs valgrind, taskset, numpy and scipy (Debian's, hence /usr/bin/python3).
Exits 0 when all was measured (a target missed is listed, not a failure), 1
when a run failed or an output is next to silent, 2 when a program or tool
is missing.
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

import numpy as np
from scipy.io import wavfile

MODES = ["dry", "reverb"]
# kt540's whole process at most the anchor's, in CPU time and instructions.
TARGET = 1.0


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


def cpu_time(core, command):
    """The CPU seconds (user and system) of `command`'s whole process on `core`."""
    pid = os.fork()
    if pid == 0:
        try:
            os.sched_setaffinity(0, {core})
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, 1)
            os.dup2(devnull, 2)
            os.execv(command[0], command)
        finally:
            os._exit(127)
    _, status, usage = os.wait4(pid, 0)
    if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
        sys.exit("scene_anchor_check: failed: %s" % " ".join(command))
    return usage.ru_utime + usage.ru_stime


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
    parser.add_argument("--pairs", type=int, default=5, help="timed pairs of each case (5)")
    parser.add_argument("--time-lengths", type=float, nargs="*", default=[10, 60], help="seconds timed (10 60)")
    parser.add_argument("--count-lengths", type=float, nargs="*", default=[2, 10, 60],
                        help="seconds counted under callgrind (2 10 60; 2 and 10 give the cost per audio second)")
    parser.add_argument("--sources", type=int, nargs="*", default=[8, 64], help="scene sizes (8 64)")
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
    if args.pairs < 1 or any(s < 1 or s > 64 for s in args.sources):
        print("scene_anchor_check: --pairs at least 1, --sources 1 to 64", file=sys.stderr)
        return 2

    def fmt(seconds):
        return "%g" % seconds

    with tempfile.TemporaryDirectory(prefix="kt540-scene-anchor-check-") as tmp:
        lengths = sorted(set(args.time_lengths) | set(args.count_lengths))
        commands = {}  # (program, mode, sources, seconds) -> (command, output)
        for sources in args.sources:
            for seconds in lengths:
                folder = os.path.join(tmp, "%d-%s" % (sources, fmt(seconds)))
                subprocess.run([anchor, "--write-scenes", folder, fmt(seconds), "--sources", str(sources)],
                               check=True)
                for mode in MODES:
                    scene = os.path.join(folder, mode)
                    out = os.path.join(scene, "kt540-out.wav")
                    commands["kt540", mode, sources, seconds] = (
                        [kt540, "scene", os.path.join(scene, "scene.json"), "--out", out], out)
                    out = os.path.join(scene, "anchor-out.wav")
                    commands["anchor", mode, sources, seconds] = (
                        [anchor, scene, fmt(seconds), mode, out, "--sources", str(sources)], out)

        failed = []
        m = 1e6
        print("CPU time of the whole process on core %d, %d pairs in turn; seconds (lowest / median)" % (
            args.core, args.pairs))
        print("%-6s %7s %7s %17s %17s %12s %12s" % ("", "sources", "audio s", "kt540", "anchor",
                                                  "x lowest", "x median"))
        for mode in MODES:
            for sources in args.sources:
                for seconds in args.time_lengths:
                    ours, theirs = [], []
                    for p in range(args.pairs):
                        order = ("kt540", "anchor") if p % 2 == 0 else ("anchor", "kt540")
                        for program in order:
                            t = cpu_time(args.core, commands[program, mode, sources, seconds][0])
                            (ours if program == "kt540" else theirs).append(t)
                    ratios = [a / b for a, b in zip(ours, theirs)]
                    lowest = min(ours) / min(theirs)
                    median = statistics.median(ratios)
                    print("%-6s %7d %7s %8.3f / %6.3f %8.3f / %6.3f %11.2fx %11.2fx" % (
                        mode, sources, fmt(seconds), min(ours), statistics.median(ours), min(theirs),
                        statistics.median(theirs), lowest, median))
                    if median > TARGET:
                        failed.append("%s, %d sources, %s s: CPU time %.2fx the anchor's (median of pairs)" % (
                            mode, sources, fmt(seconds), median))
        print()

        ir = {}
        for key, (command, _) in commands.items():
            if key[3] in args.count_lengths:
                ir[key] = callgrind(args.core, command, tmp)
        print("Whole processes under callgrind on core %d, M instructions (Ir); kt540 / anchor" % args.core)
        print("%-6s %7s %7s %12s %12s %9s" % ("", "sources", "audio s", "kt540", "anchor", "ratio"))
        for mode in MODES:
            for sources in args.sources:
                for seconds in args.count_lengths:
                    ours, theirs = ir["kt540", mode, sources, seconds], ir["anchor", mode, sources, seconds]
                    print("%-6s %7d %7s %12.1f %12.1f %8.2fx" % (mode, sources, fmt(seconds), ours / m, theirs / m,
                                                                ours / theirs))
                    if seconds >= 10 and ours > TARGET * theirs:
                        failed.append("%s, %d sources, %s s: %.2fx the anchor's instructions" % (
                            mode, sources, fmt(seconds), ours / theirs))
        if 2 in args.count_lengths and 10 in args.count_lengths:
            print()
            print("Per source and audio second, M Ir ((10 s - 2 s) / 8 / sources)")
            print("%-6s %7s %10s %10s %9s" % ("", "sources", "kt540", "anchor", "ratio"))
            for mode in MODES:
                for sources in args.sources:
                    per = {p: (ir[p, mode, sources, 10] - ir[p, mode, sources, 2]) / 8 / sources
                           for p in ("kt540", "anchor")}
                    print("%-6s %7d %10.3f %10.3f %8.2fx" % (mode, sources, per["kt540"] / m, per["anchor"] / m,
                                                            per["kt540"] / per["anchor"]))

        print()
        length = 10 if 10 in lengths else lengths[-1]
        print("Output levels at %s s (channels with sound): seconds, RMS and peak dBFS" % fmt(length))
        silent = []
        for program in ("kt540", "anchor"):
            for mode in MODES:
                for sources in args.sources:
                    path = commands[program, mode, sources, length][1]
                    if not os.path.exists(path):
                        subprocess.run(commands[program, mode, sources, length][0], stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL, check=True)
                    seconds, rms, peak = level(path)
                    print("%-7s %-6s %3d %6.2f s  RMS %s  peak %s" % (
                        program, mode, sources, seconds, " ".join("%6.1f" % v for v in rms),
                        " ".join("%6.1f" % v for v in peak)))
                    if rms.max() < -40:
                        silent.append("%s %s %d" % (program, mode, sources))
        print()
        for line in failed:
            print("above target: " + line)
        if silent:
            print("scene_anchor_check: next to silent (RMS below -40 dBFS): " + ", ".join(silent), file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
