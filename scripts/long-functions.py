#!/usr/bin/env python3
"""Fails on a Python function longer than 60 lines, from its `def` to its
last line, docstring and comments included: a function that long does
several things, each of which wants a name.

    scripts/long-functions.py FOLDER_OR_FILE...
"""

import ast
import os
import sys

LIMIT = 60


def python_files(paths):
    for path in paths:
        if os.path.isfile(path):
            yield path
            continue
        for folder, _, names in os.walk(path):
            for name in sorted(names):
                if name.endswith(".py"):
                    yield os.path.join(folder, name)


def long_functions(path):
    """(first line, name, length) of each function of a file past the limit."""
    with open(path, encoding="utf-8") as f:
        tree = ast.parse(f.read(), path)
    for node in ast.walk(tree):
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            length = node.end_lineno - node.lineno + 1
            if length > LIMIT:
                yield node.lineno, node.name, length


def main(paths):
    found = 0
    for path in python_files(paths):
        for line, name, length in long_functions(path):
            print("%s:%d: %s is %d lines long (at most %d)" % (path, line, name, length, LIMIT))
            found += 1
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
