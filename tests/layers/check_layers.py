#!/usr/bin/env python3
"""The include order of the product's folders, and no include circle in driver/.

Every quoted #include of platform/, gen/, sim/, driver/, engine/ and host/ is
resolved to the header it names (the including file's own folder first, then
the include folders: a folder of headers, or a folder called `include`). Two
checks follow:

- folder order: the driver and the engine are layers, lowest first (LEVELS);
  a folder may include the folders of lower levels only. gen/, sim/ and host/
  see what SEES says.
- file circles: no include circle joins two files of driver/ (a header and
  the source of the same name count as one node).

Wrong-way includes and circles that the present code still has are named in
STILL_WRONG_WAY and STILL_IN_CIRCLES: tolerated and printed as such. An entry
there that no longer occurs fails the check, so the lists only ever shrink.

Run as: check_layers.py ROOT [--plant FILE:HEADER]... [--drop FILE:HEADER]...
                             [--tolerate FILE:HEADER]... [--expect-failure REGEX]
--plant adds an include line to a file (made up if it does not exist), --drop
takes one away, both in memory only; --tolerate adds "FILE -> HEADER" (both
as paths from ROOT) to STILL_WRONG_WAY for the run; with --expect-failure the
run succeeds only where the check fails with a problem matching REGEX (how
the check's own tests show that it catches what it should).
"""

import argparse
import collections
import os
import re
import sys

AREAS = ["platform", "gen", "sim", "driver", "engine", "host"]

# Lowest first; a folder sees the folders of every lower level, none of its
# own level. "engine (parts)" is a level, not a folder: the headers of engine/
# in ENGINE_PARTS, on which the output stages stand; the rest of engine/ (the
# sound engine itself, its graph and factories) builds the output chain and
# so sits above engine/output.
LEVELS = [
    ["platform/kernel", "platform/dsp"],
    ["platform/usb", "platform/ks"],
    ["platform/pnp"],
    ["platform/portcls"],
    ["engine (parts)"],
    ["engine/output"],
    ["engine"],
    ["driver/core"],
    ["driver/usb"],
    ["driver/dsp"],
    ["driver/filters"],
]

# The engine's nodes, records, buses and shared types: what an output stage
# may include of engine/. A header here may itself include only headers here
# (and platform/), which the order checks like any other arrow.
ENGINE_PARTS = {
    "alignednew.h", "audionode.h", "conversions.h", "eax1listener.h", "eax2listener.h", "eaxsource.h",
    "enginecontext.h", "enginelist.h", "engineparams.h", "envlistener.h", "envrecords.h", "envsource.h", "envtables.h",
    "eventarray.h", "i3dl2listener.h", "multiratebus.h", "ratestage.h", "reverbdsp.h", "reverbdspfloat.h",
    "reverbdspmmx.h", "reverblines.h", "reverbnode.h", "soundengineif.h", "speakertypes.h", "threedvoice.h",
    "unknownbase.h", "voiceeffectif.h",
}

PLATFORM = [f for level in LEVELS[:4] for f in level]

# Beside the order: the table generators read the formats they write; the
# simulated devices stand on the platform's USB records; the host program
# drives the driver through its entry, its USB layer and the simulator.
SEES = {
    "gen": ["driver/core", "engine/output"] + PLATFORM,
    "sim": ["platform/kernel", "platform/usb"],
    "host": ["driver/core", "driver/usb", "gen", "sim"] + PLATFORM,
}

# Includes against the order that the present code still makes, as
# "including file -> included header". Emptied as the code is mended.
STILL_WRONG_WAY = []

# Include circles across files of driver/ that the present code still has,
# each as its nodes (file paths without the extension).
STILL_IN_CIRCLES = []

INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*"([^"]+)"')
SOURCE = (".h", ".hpp", ".cpp", ".c")


def folder(path):
    """The folder a file belongs to, as the order names it."""
    m = re.match(r"(platform/[a-z]+)/", path)
    if m:
        return m.group(1)
    top = path.split("/")[0]
    if top in ("gen", "sim"):
        return top
    home = os.path.dirname(path)
    if home == "engine" and os.path.basename(path) in ENGINE_PARTS:
        return "engine (parts)"
    return home


RANK = {f: i for i, level in enumerate(LEVELS) for f in level}


def may_see(source, target):
    if source in SEES:
        return target in SEES[source]
    return source in RANK and target in RANK and RANK[target] < RANK[source]


def scan(root, plants, drops):
    """{file: [included names]} for every source of the areas."""
    files = {}
    for area in AREAS:
        for d, subdirs, names in os.walk(os.path.join(root, area)):
            subdirs.sort()
            for n in sorted(names):
                if n.endswith(SOURCE):
                    rel = os.path.relpath(os.path.join(d, n), root).replace(os.sep, "/")
                    with open(os.path.join(d, n), encoding="utf-8", errors="replace") as f:
                        files[rel] = [m.group(1) for m in map(INCLUDE.match, f) if m]
    for f, h in plants:
        files.setdefault(f, []).append(h)
    for f, h in drops:
        if h not in files.get(f, []):
            sys.exit(f"--drop {f}:{h}: {f} has no such include")
        files[f].remove(h)
    return files


def resolver(headers):
    """A function from (including file, include text) to the header it names."""
    by_key = collections.defaultdict(set)
    for h in headers:
        parts = h.split("/")
        # Under an include folder a header is named by its path below it;
        # elsewhere by its name or any longer tail of its path.
        if "include" in parts[:-1]:
            by_key["/".join(parts[parts.index("include") + 1:])].add(h)
            continue
        for i in range(len(parts)):
            by_key["/".join(parts[i:])].add(h)

    def resolve(including, text):
        local = os.path.normpath(os.path.join(os.path.dirname(including), text)).replace(os.sep, "/")
        if local in headers:
            return local, None
        found = by_key.get(text, set())
        if len(found) > 1:
            return None, f"{including}: \"{text}\" names {len(found)} headers: {', '.join(sorted(found))}"
        return (next(iter(found)) if found else None), None

    return resolve


def node(path):
    return os.path.splitext(path)[0]


def circles(edges):
    """The strongly connected components of more than one node (Tarjan's)."""
    index, low, stack, on, out = {}, {}, [], set(), []
    nodes = sorted(set(edges) | {t for ts in edges.values() for t in ts})

    def visit(root):
        work = [(root, iter(sorted(edges.get(root, ()))))]
        index[root] = low[root] = len(index)
        stack.append(root)
        on.add(root)
        while work:
            v, it = work[-1]
            for w in it:
                if w not in index:
                    index[w] = low[w] = len(index)
                    stack.append(w)
                    on.add(w)
                    work.append((w, iter(sorted(edges.get(w, ())))))
                    break
                if w in on:
                    low[v] = min(low[v], index[w])
            else:
                work.pop()
                if work:
                    low[work[-1][0]] = min(low[work[-1][0]], low[v])
                if low[v] == index[v]:
                    comp = []
                    while True:
                        w = stack.pop()
                        on.discard(w)
                        comp.append(w)
                        if w == v:
                            break
                    if len(comp) > 1:
                        out.append(sorted(comp))

    for n in nodes:
        if n not in index:
            visit(n)
    return sorted(out)


def check(root, plants=(), drops=(), tolerate=()):
    """(report lines, problem lines)."""
    still_wrong_way = STILL_WRONG_WAY + [f"{f} -> {h}" for f, h in tolerate]
    files = scan(root, plants, drops)
    headers = {f for f in files if f.endswith((".h", ".hpp"))}
    resolve = resolver(headers)
    problems, report = [], []
    arrows = collections.Counter()
    wrong = collections.defaultdict(list)
    driver_edges = collections.defaultdict(set)
    for f in sorted(files):
        for text in files[f]:
            h, why = resolve(f, text)
            if why:
                problems.append(why)
            if not h:
                continue
            if f.startswith("driver/") and h.startswith("driver/") and node(f) != node(h):
                driver_edges[node(f)].add(node(h))
            a, b = folder(f), folder(h)
            if a == b:
                continue
            arrows[(a, b)] += 1
            if not may_see(a, b):
                wrong[f"{f} -> {h}"].append((a, b))

    tolerated = set(still_wrong_way)
    untolerated = {wrong[inc][0] for inc in wrong if inc not in tolerated}

    def mark(a, b):
        if may_see(a, b):
            return ""
        return "  (against the order)" if (a, b) in untolerated else "  (against the order, tolerated)"

    report.append("folder arrows of driver/ (includes):")
    for (a, b), n in sorted(arrows.items()):
        if a.startswith("driver/"):
            report.append(f"  {a} -> {b}: {n}{mark(a, b)}")
    report.append("other folder arrows (includes):")
    for (a, b), n in sorted(arrows.items()):
        if not a.startswith("driver/"):
            report.append(f"  {a} -> {b}: {n}{mark(a, b)}")

    for inc in sorted(wrong):
        a, b = wrong[inc][0]
        if inc in tolerated:
            continue
        problems.append(f"wrong way ({a} -> {b}): {inc}")
    stale = sorted(tolerated - set(wrong))
    problems += [f"tolerated but no longer made, take it off STILL_WRONG_WAY: {inc}" for inc in stale]
    if still_wrong_way:
        report.append(f"tolerated wrong-way includes (STILL_WRONG_WAY, {len(still_wrong_way)}):")
        by_arrow = collections.defaultdict(list)
        for inc in still_wrong_way:
            if inc in wrong:
                by_arrow[wrong[inc][0]].append(inc)
        for (a, b), incs in sorted(by_arrow.items()):
            report.append(f"  {a} -> {b}:")
            report += [f"    {inc}" for inc in sorted(incs)]

    found = circles(driver_edges)
    known = [sorted(c) for c in STILL_IN_CIRCLES]
    report.append(f"include circles between files of driver/: {len(found)}")
    for c in found:
        spread = collections.Counter(folder(n + ".h") for n in c)
        where = ", ".join(f"{k} {v}" for k, v in sorted(spread.items()))
        state = "tolerated" if c in known else "NEW"
        report.append(f"  {len(c)} nodes ({where}), {state}:")
        report += [f"    {n}" for n in c]
    for c in found:
        if c not in known:
            problems.append(f"include circle across driver/ files: {' '.join(c)}")
    for c in known:
        if c not in found:
            problems.append(f"tolerated circle no longer as listed, mend STILL_IN_CIRCLES: {' '.join(c)}")
    return report, problems


def pair(text):
    f, sep, h = text.partition(":")
    if not sep or not f or not h:
        raise argparse.ArgumentTypeError(f"{text}: want FILE:HEADER")
    return f, h


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("root")
    p.add_argument("--plant", type=pair, action="append", default=[])
    p.add_argument("--drop", type=pair, action="append", default=[])
    p.add_argument("--tolerate", type=pair, action="append", default=[])
    p.add_argument("--expect-failure", metavar="REGEX")
    args = p.parse_args()
    report, problems = check(args.root, args.plant, args.drop, args.tolerate)
    if args.expect_failure is not None:
        hits = [x for x in problems if re.search(args.expect_failure, x)]
        print("\n".join(problems) or "(the check passed)")
        if not hits:
            print(f"expected the check to fail with a problem matching {args.expect_failure!r}")
            return 1
        print(f"the check failed as expected ({len(hits)} matching problem(s))")
        return 0
    print("\n".join(report))
    if problems:
        print("includes against the layering:\n  " + "\n  ".join(problems))
        return 1
    print("every include follows the folder order; no new circle in driver/")
    return 0


if __name__ == "__main__":
    sys.exit(main())
