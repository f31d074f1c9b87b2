#!/usr/bin/env python3
"""A tree's objects can be reused by a checkout at another path: ccache
keys an object on its unit's command and text, with the checkout's root
taken out of the path arguments (CCACHE_BASEDIR) but nowhere else. So
- no unit's command names the checkout or its build outside a path
  argument or the map that makes __FILE__ relative (a -D with a path in
  it makes every unit of the target differ from one checkout to the next);
- a batch (CMAKE_UNITY_BUILD), which includes its units by absolute path,
  maps __FILE__ to the checkout's root;
- a unit that includes the generated build_paths.hpp, whose text names
  both, is compiled alone, never in a batch with other units, which it
  would make differ too.

    python3 tests/build/reusable_objects_test.py BUILD_FOLDER
"""
import json
import os
import re
import shlex
import sys
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else os.path.join(ROOT, "build")

# Options whose argument is a path, which ccache rewrites relative to the checkout.
PATH_OPTIONS = ("-I", "-isystem", "-iquote", "-include", "-o", "-MF", "-MT", "-MQ")


def entries():
    with open(os.path.join(BUILD, "compile_commands.json"), encoding="utf-8") as f:
        return json.load(f)


def non_path_arguments(entry):
    """The command's arguments that are not a path ccache rewrites: not the
    compiler, the unit, or an option that takes a path (apart, as in
    "-isystem /x", or joined, as in "-I/x")."""
    unit = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    kept, skip = [], False
    for a in shlex.split(entry["command"])[1:]:
        if skip:
            skip = False
        elif a in PATH_OPTIONS:
            skip = True
        elif a.startswith("-I") or a == f"-fmacro-prefix-map={ROOT}/=" or \
                os.path.normpath(os.path.join(entry["directory"], a)) == unit:
            continue
        else:
            kept.append(a)
    return kept


def batches():
    """(entry, path) of every batch of the tree: CMake's unity_N_cxx.cxx files."""
    for e in entries():
        path = os.path.normpath(os.path.join(e["directory"], e["file"]))
        if re.fullmatch(r"unity_\d+_cxx\.cxx", os.path.basename(path)):
            yield e, path


def includes_build_paths(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return re.search(r'^\s*#\s*include\s+"build_paths\.hpp"', f.read(), re.M) is not None


class ReusableObjectsTest(unittest.TestCase):
    def test_no_command_names_the_checkout_outside_a_path_argument(self):
        named = []
        for e in entries():
            for a in non_path_arguments(e):
                if ROOT in a or BUILD in a:
                    named.append(f"{os.path.relpath(e['file'], ROOT)}: {a}")
        self.assertEqual(sorted(set(named)), [])

    def test_a_batch_names_its_units_from_the_checkouts_root(self):
        # A batch includes its units by absolute path, which __FILE__ (the
        # test macros') would carry into the batch's text.
        unmapped = [os.path.relpath(path, BUILD) for e, path in batches()
                    if f"-fmacro-prefix-map={ROOT}/=" not in shlex.split(e["command"])]
        self.assertEqual(unmapped, [])

    def test_units_that_include_the_build_paths_are_compiled_alone(self):
        batched = []
        for _, path in batches():
            with open(path, encoding="utf-8") as f:
                units = re.findall(r'^#include "([^"]+)"', f.read(), re.M)
            if len(units) > 1:
                batched += [os.path.relpath(u, ROOT) for u in units if includes_build_paths(u)]
        self.assertEqual(sorted(batched), [])

if __name__ == "__main__":
    unittest.main()
