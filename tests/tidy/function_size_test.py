#!/usr/bin/env python3
"""scripts/function-size.py holds a C++ function of the program to 60 lines
from its first line to its closing brace, whatever its shape: a function of
that many lines passes and one a line longer fails, however many of its
lines go to a signature, a template head or an initialiser list, and a
lambda counts as a function of its own. Tests are left out.

    python3 tests/tidy/function_size_test.py
"""
import importlib.util
import json
import os
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(ROOT, "scripts", "function-size.py")


def stated_limit():
    spec = importlib.util.spec_from_file_location("function_size", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.LIMIT


# Each shape: the lines before the function, its first lines, its last lines
# and the lines after it; the function's body is filled up to the length
# asked for with lines that change `x`.
SHAPES = {
    "one_line_signature": ([], ["int grow(int x) {"], ["  return x;", "}"], []),
    "two_line_signature": ([], ["int grow(int x,", "         int y) {"], ["  return x + y;", "}"], []),
    "initialiser_list": (["struct Grow {", "  Grow(int x, int y);", "  int a, b, c, d;", "};"],
                         ["Grow::Grow(int x, int y)", "    : a(x),", "      b(y),", "      c(x + y),",
                          "      d(x - y) {"], ["  a += x;", "}"], []),
    "lambda_at_namespace_scope": ([], ["const auto grow = [](int x) {"], ["  return x;", "};"], []),
    "method_in_class": (["struct Grower {"], ["  int grow(int x) {"], ["    return x;", "  }"], ["};"]),
    "template_head": ([], ["template <typename T>", "T grow(T x) {"], ["  return x;", "}"], []),
}


def unit_of(shape, lines):
    """The unit holding `shape` as a function of exactly `lines` lines, and
    the line it starts on."""
    before, head, tail, after = SHAPES[shape]
    body = [f"  x += {i};" for i in range(lines - len(head) - len(tail))]
    return "\n".join([*before, *head, *body, *tail, *after, ""]), len(before) + 1


class FunctionSizeTest(unittest.TestCase):
    def setUp(self):
        self.checkout = tempfile.mkdtemp(prefix="kelsa-function-size-")
        self.addCleanup(shutil.rmtree, self.checkout)
        for folder in ("scripts", "src", "tests", "build"):
            os.makedirs(os.path.join(self.checkout, folder))
        shutil.copy(SCRIPT, os.path.join(self.checkout, "scripts"))

    def check(self, units):
        """The script's run over `units` (path in the checkout: text)."""
        build = os.path.join(self.checkout, "build")
        entries = []
        for name, text in units.items():
            path = os.path.join(self.checkout, name)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
            entries.append({"directory": build, "file": path,
                            "command": f"/usr/bin/g++ -std=c++20 -o {name}.o -c {path}"})
        with open(os.path.join(build, "compile_commands.json"), "w", encoding="utf-8") as f:
            json.dump(entries, f)
        env = dict(os.environ, KELSA_TIDY_CACHE="", KELSA_JOBS="4")
        return subprocess.run(["/usr/bin/python3", os.path.join(self.checkout, "scripts", "function-size.py"), build],
                              capture_output=True, text=True, env=env)

    def test_every_shape_is_held_to_the_limit_from_its_first_line(self):
        limit = stated_limit()
        at_limit = {f"src/{shape}.cpp": unit_of(shape, limit)[0] for shape in SHAPES}
        run = self.check(at_limit)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)

        over = {f"src/{shape}.cpp": unit_of(shape, limit + 1)[0] for shape in SHAPES}
        run = self.check(over)
        self.assertNotEqual(run.returncode, 0, run.stdout + run.stderr)
        for shape in SHAPES:
            first = unit_of(shape, limit + 1)[1]
            self.assertRegex(run.stdout, rf"src/{shape}.cpp:{first}: \S.* is {limit + 1} lines long", shape)

    def test_a_lambda_counts_alone_and_in_its_function(self):
        limit = stated_limit()
        body = [f"    x += {i};" for i in range(limit - 2)]
        text = "\n".join(["int outer(int x) {", "  auto grow = [&x]() {", *body, "  };", "  grow();",
                          "  return x;", "}", ""])
        run = self.check({"src/nested.cpp": text})
        self.assertRegex(run.stdout, rf"src/nested.cpp:1: outer is {limit + 4} lines long")
        self.assertNotRegex(run.stdout, r"src/nested.cpp:2:")
        body.append("    x += 1;")
        text = "\n".join(["int outer(int x) {", "  auto grow = [&x]() {", *body, "  };", "  return x;", "}", ""])
        run = self.check({"src/nested.cpp": text})
        self.assertRegex(run.stdout, rf"src/nested.cpp:2: a lambda is {limit + 1} lines long")

    def test_tests_are_left_out(self):
        run = self.check({"tests/long_test.cpp": unit_of("one_line_signature", stated_limit() + 20)[0]})
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)


if __name__ == "__main__":
    unittest.main()
