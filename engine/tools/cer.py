#!/usr/bin/env python3
"""Character error rate of recognised Tibetan text against its source.

Both texts are compared as code-point sequences with all white space removed:
Tibetan separates syllables with the tsheg, and where a recogniser puts spaces
around a shad is not a reading error. Usage: cer.py SOURCE.txt RECOGNISED.txt
"""

import sys


def normalise(text):
    return "".join(text.split())


def distance(a, b):
    """Levenshtein distance over code points."""
    if len(a) < len(b):
        a, b = b, a
    prev = list(range(len(b) + 1))
    for i, ca in enumerate(a, 1):
        cur = [i]
        for j, cb in enumerate(b, 1):
            cur.append(min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (ca != cb)))
        prev = cur
    return prev[-1]


def cer(source, recognised):
    ref = normalise(source)
    hyp = normalise(recognised)
    return distance(ref, hyp) / float(max(1, len(ref)))


def main(argv):
    if len(argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    with open(argv[0], encoding="utf-8") as f:
        source = f.read()
    with open(argv[1], encoding="utf-8") as f:
        recognised = f.read()
    print("%.4f" % cer(source, recognised))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
