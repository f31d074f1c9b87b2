#!/usr/bin/env python3
"""The function-size limit of the top-level .clang-tidy holds at the number
of lines it states: a function of that many lines, its signature line to its
closing brace, passes clang-tidy, and one a line longer fails. clang-tidy
counts a body from its opening brace's line to its closing brace's, one line
fewer than the function has, so the threshold set is one below the limit.

    python3 tests/tidy/function_size_test.py
"""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def stated_limit():
    """The limit the configuration's comment gives: "A function is at most N lines"."""
    text = open(os.path.join(ROOT, ".clang-tidy"), encoding="utf-8").read()
    return int(re.search(r"A function is at most (\d+) lines", text).group(1))


def function_of(lines):
    """A C++ unit holding one function of exactly `lines` lines."""
    body = [f"  x += {i};" for i in range(lines - 3)]
    return "\n".join(["int grow(int x) {", *body, "  return x;", "}", ""])


class FunctionSizeTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="kelsa-function-size-")
        self.addCleanup(shutil.rmtree, self.folder)
        shutil.copy(os.path.join(ROOT, ".clang-tidy"), self.folder)

    def tidy(self, lines):
        path = os.path.join(self.folder, f"function_{lines}.cpp")
        with open(path, "w", encoding="utf-8") as f:
            f.write(function_of(lines))
        self.assertEqual(len(open(path, encoding="utf-8").read().splitlines()), lines)
        return subprocess.run(["clang-tidy", "--quiet", path, "--", "-std=c++20"],
                              capture_output=True, text=True)

    def test_the_stated_limit_is_the_limit_held(self):
        limit = stated_limit()
        at_limit = self.tidy(limit)
        self.assertEqual(at_limit.returncode, 0, at_limit.stdout + at_limit.stderr)
        over = self.tidy(limit + 1)
        self.assertNotEqual(over.returncode, 0, over.stdout)
        self.assertIn("readability-function-size", over.stdout)


if __name__ == "__main__":
    unittest.main()
