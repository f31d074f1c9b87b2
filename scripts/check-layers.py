#!/usr/bin/env python3
"""Fails on an include that reaches up the layers of src/ (docs/DESIGN.md,
"Code layout"): a folder includes only its own headers and those of the
folders below it. The folders of one layer do not include each other, and
net/ includes nothing of http/ or startup/ either, though they lie below it:
the updater and the start share only what lies in base/.

    scripts/check-layers.py [SRC_FOLDER]
"""

import os
import re
import sys

# Lowest first; the folders of one layer share a tuple.
LAYERS = [
    ("base",),
    ("store",),
    ("engine",),
    ("export", "print"),
    ("http",),
    ("startup",),
    ("net",),
    ("commands",),
    ("shell",),
    ("app",),
]

# Pairs a folder may not include although the order above allows it.
FORBIDDEN = {
    "net": {"http", "startup"},
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/[^"]*"', re.MULTILINE)


def layer_of(folder):
    for index, folders in enumerate(LAYERS):
        if folder in folders:
            return index
    return None


def allowed(source, target):
    if source == target:
        return True
    if target in FORBIDDEN.get(source, ()):
        return False
    low, high = layer_of(target), layer_of(source)
    return low is not None and high is not None and low < high


def findings(src):
    """(file, included header) of every include that reaches up."""
    out = []
    for folder, _, names in os.walk(src):
        for name in sorted(names):
            if not name.endswith((".cpp", ".hpp")):
                continue
            path = os.path.join(folder, name)
            source = os.path.relpath(path, src).split(os.sep)[0]
            if layer_of(source) is None:
                continue
            with open(path, encoding="utf-8") as f:
                text = f.read()
            for match in INCLUDE.finditer(text):
                target = match.group(1)
                if layer_of(target) is not None and not allowed(source, target):
                    out.append((os.path.relpath(path, src), match.group(0).strip()))
    return out


def main():
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "src")
    found = findings(src)
    for path, include in found:
        print(f"{path}: {include} reaches up the layers (docs/DESIGN.md, \"Code layout\")")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
