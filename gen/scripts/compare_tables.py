#!/usr/bin/python3
"""compare_tables.py DESIGNED COMMITTED: fails (exit 1, one line saying
where) unless both C++ files define the same arrays, of the same lengths,
with values that agree to within a millionth of each value (and 1e-12 of
the array's largest magnitude): what another scipy release may move in the
last digits, far below any change of design."""
import re
import sys

ARRAY = re.compile(r"(\w+)\s*\[[^\]]*\]\s*=\s*\{(.*?)\};", re.S)
NUMBER = re.compile(r"[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?")


def arrays(path):
    text = re.sub(r"//[^\n]*", "", open(path).read())
    return [(name, [float(v) for v in NUMBER.findall(body)]) for name, body in ARRAY.findall(text)]


def main(designed, committed):
    a, b = arrays(designed), arrays(committed)
    if [(n, len(v)) for n, v in a] != [(n, len(v)) for n, v in b]:
        sys.exit("%s: arrays %s, designed %s" % (committed, [(n, len(v)) for n, v in b],
                                                  [(n, len(v)) for n, v in a]))
    for (name, new), (_, old) in zip(a, b):
        scale = max(abs(v) for v in old) or 1.0
        for i, (x, y) in enumerate(zip(new, old)):
            if abs(x - y) > 1e-6 * abs(y) + 1e-12 * scale:
                sys.exit("%s: %s[%d] is %r, its script designs %r (run the target gen_filter_tables)"
                         % (committed, name, i, y, x))
    if not a:
        sys.exit("%s: no array" % committed)


if __name__ == "__main__":
    main(*sys.argv[1:3])
