#!/usr/bin/env python3
"""scripts/tidy.sh reads most checks over batches of units and a few unit by
unit: every finding a unit alone would give still fails the run, whichever
unit of a batch holds it, and two units whose file-local names clash in one
batch are read alone instead of failing on the clash.

    python3 tests/tidy/batches_test.py
"""
import json
import os
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

CLEAN = "int first(int a) { return a + 1; }\n"
# Each planted fault with the check that must find it; each lies in a unit
# after the first of its batch.
PLANTED = {
    "unused_using.cpp": ("#include <vector>\nnamespace n { using std::vector; }\n", "misc-unused-using-decls"),
    "unused_alias.cpp": ("#include <vector>\nnamespace n2 { namespace s = std; }\n", "misc-unused-alias-decls"),
    "divide.cpp": ("int divide(int a) { int z = 0; if (a > 3) return a / z; return 1; }\n",
                   "clang-analyzer-core.DivideZero"),
    "moved.cpp": ("#include <string>\n#include <utility>\n"
                  "std::string moved(std::string s) { std::string t = std::move(s); return s + t; }\n",
                  "bugprone-use-after-move"),
    "null.cpp": ("int *null() { int *p = 0; return p; }\n",
                 "modernize-use-nullptr"),
}


class TidyBatchesTest(unittest.TestCase):
    def setUp(self):
        self.checkout = tempfile.mkdtemp(prefix="kelsa-tidy-batches-")
        self.addCleanup(shutil.rmtree, self.checkout)
        os.makedirs(os.path.join(self.checkout, "scripts"))
        os.makedirs(os.path.join(self.checkout, "src"))
        os.makedirs(os.path.join(self.checkout, "tests"))
        os.makedirs(os.path.join(self.checkout, "build"))
        shutil.copy(os.path.join(ROOT, ".clang-tidy"), self.checkout)
        shutil.copy(os.path.join(ROOT, "scripts", "tidy.sh"), os.path.join(self.checkout, "scripts"))

    def tidy(self, units, cache=""):
        build = os.path.join(self.checkout, "build")
        entries = []
        for name, text in units.items():
            # A bare name is a unit of the program (src/).
            path = os.path.join(self.checkout, name if "/" in name else os.path.join("src", name))
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
            entries.append({"directory": build, "file": path,
                            "command": f"/usr/bin/g++ -std=c++20 -Wall -Werror -o CMakeFiles/fixture.dir/src/{name}.o -c {path}"})
        with open(os.path.join(build, "compile_commands.json"), "w", encoding="utf-8") as f:
            json.dump(entries, f)
        env = dict(os.environ, KELSA_TIDY_CACHE=cache, KELSA_JOBS="4")
        return subprocess.run([os.path.join(self.checkout, "scripts", "tidy.sh"), build],
                              capture_output=True, text=True, env=env)

    def test_every_planted_fault_fails_the_run_whichever_unit_holds_it(self):
        units = {"a_first.cpp": CLEAN, **{name: text for name, (text, _) in PLANTED.items()}}
        run = self.tidy(units)
        self.assertNotEqual(run.returncode, 0, run.stdout)
        for name, (_, check) in PLANTED.items():
            self.assertRegex(run.stdout, rf"src/{name}:\d+:\d+: error: .*\[{check}", name)

    def test_the_analyzer_reads_the_tests_too(self):
        # Test units are analysed in the shallow mode: a fault on a test's own
        # path is still found.
        run = self.tidy({"src/a_first.cpp": CLEAN, "tests/a_test.cpp": CLEAN,
                         "tests/divide_test.cpp": PLANTED["divide.cpp"][0]})
        self.assertNotEqual(run.returncode, 0, run.stdout)
        self.assertRegex(run.stdout, r"tests/divide_test.cpp:\d+:\d+: error: .*\[clang-analyzer-core.DivideZero")

    def test_clean_units_pass_though_their_file_local_names_clash(self):
        run = self.tidy({"a_first.cpp": CLEAN,
                         "b.cpp": "static int helper() { return 1; }\nint b() { return helper(); }\n",
                         "c.cpp": "static int helper() { return 2; }\nint c() { return helper(); }\n"})
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertIn("in 1 batches", run.stdout)
        # A clash costs the batch's parse again: the run names it.
        self.assertIn("read again in halves, its units' file-local names clash: src/a_first.cpp, src/b.cpp, src/c.cpp",
                      run.stdout)

    def test_a_pass_is_kept_until_a_macro_of_a_header_it_reads_changes(self):
        cache = os.path.join(self.checkout, "cache")
        header = os.path.join(self.checkout, "src", "divisor.hpp")
        units = {"a_first.cpp": CLEAN,
                 "divide.cpp": '#include "divisor.hpp"\n'
                               "int divide(int a) { int z = DIVISOR; if (a > 3) return a / z; return 1; }\n"}
        with open(header, "w", encoding="utf-8") as f:
            f.write("#define DIVISOR 2\n")
        first = self.tidy(units, cache)
        self.assertEqual(first.returncode, 0, first.stdout + first.stderr)
        again = self.tidy(units, cache)
        self.assertRegex(again.stdout, r"(\d+) of \1 runs unchanged since they passed")
        with open(header, "w", encoding="utf-8") as f:
            f.write("#define DIVISOR 0\n")
        changed = self.tidy(units, cache)
        self.assertNotEqual(changed.returncode, 0, changed.stdout)
        self.assertRegex(changed.stdout, r"src/divide.cpp:\d+:\d+: error: .*\[clang-analyzer-core.DivideZero")


if __name__ == "__main__":
    unittest.main()
