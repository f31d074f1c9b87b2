#!/usr/bin/env python3
"""scripts/function-size.py holds a C++ function of the program to 60 lines
from its first line to its closing brace, whatever its shape: a function of
that many lines passes and one a line longer fails, however many of its
lines go to an attribute line, a signature, a template head or an
initialiser list, and a lambda counts as a function of its own. What the
compiler's view hides is counted too: a macro's definition, a function
written in a macro's argument, code under NDEBUG either way. A checkout
reached through a link reads as itself, and a run that reads nothing fails.
Tests are left out.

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
    "attribute_line": ([], ["[[nodiscard]]", "int grow(int x) {"], ["  return x;", "}"], []),
    "attribute_lines_on_a_method": (["struct Grower {"], ["  [[nodiscard]]", "  [[deprecated(\"old\")]]",
                                                          "  static int grow(int x) {"], ["    return x;", "  }"],
                                    ["};"]),
}

# A short function, so that a run that must pass has read something.
SHORT = "int short_one(int x) {\n  return x;\n}\n"


def long_text(lines, indent="  ", tail=""):
    """`lines` lines changing `x`, each ending in `tail`."""
    return [f"{indent}x += {i};{tail}" for i in range(lines)]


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

    def check(self, units, flags="", listed=None, run_from=None):
        """The script's run over `units` (path in the checkout: text),
        compiled with `flags`; the database names them under `listed` and
        the script runs from the checkout at `run_from` (both the checkout
        itself unless given)."""
        listed, run_from = listed or self.checkout, run_from or self.checkout
        entries = []
        for name, text in units.items():
            with open(os.path.join(self.checkout, name), "w", encoding="utf-8") as f:
                f.write(text)
            path = os.path.join(listed, name)
            entries.append({"directory": os.path.join(listed, "build"), "file": path,
                            "command": f"/usr/bin/g++ -std=c++20 {flags} -o {name}.o -c {path}"})
        with open(os.path.join(self.checkout, "build", "compile_commands.json"), "w", encoding="utf-8") as f:
            json.dump(entries, f)
        env = dict(os.environ, KELSA_TIDY_CACHE="", KELSA_JOBS="4")
        return subprocess.run(["/usr/bin/python3", os.path.join(run_from, "scripts", "function-size.py"),
                               os.path.join(run_from, "build")], capture_output=True, text=True, env=env)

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
        run = self.check({"tests/long_test.cpp": unit_of("one_line_signature", stated_limit() + 20)[0],
                          "src/short.cpp": SHORT})
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertNotIn("long_test", run.stdout)

    def test_a_macro_counts_as_a_function_and_so_does_what_its_argument_holds(self):
        limit = stated_limit()
        defined = "\n".join(["#define GROW(name) \\", "  int name(int x) { \\", *long_text(limit - 3, tail=" \\"),
                             "    return x; }", "GROW(grow)", ""])
        run = self.check({"src/defined.cpp": defined})
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        defined = defined.replace("    return x; }", "    x += 1; \\\n    return x; }")
        run = self.check({"src/defined.cpp": defined})
        self.assertRegex(run.stdout, rf"src/defined.cpp:1: the macro GROW is {limit + 1} lines long")

        written = "\n".join(["#define KEEP(...) __VA_ARGS__", "KEEP(", "int grow(int x) {", *long_text(limit - 3),
                             "  return x;", "})", ""])
        run = self.check({"src/written.cpp": written})
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        run = self.check({"src/written.cpp": written.replace("  return x;", "  x += 1;\n  return x;")})
        self.assertRegex(run.stdout, rf"src/written.cpp:3: grow is {limit + 1} lines long")

    def test_code_the_build_leaves_out_under_ndebug_is_read(self):
        over = unit_of("one_line_signature", stated_limit() + 1)[0]
        for test, flags in (("#ifndef NDEBUG", "-DNDEBUG"), ("#ifdef NDEBUG", ""), ("#if !defined(NDEBUG)", "-DNDEBUG=1")):
            run = self.check({"src/debug.cpp": f"{SHORT}{test}\n{over}#endif\n"}, flags)
            self.assertRegex(run.stdout, r"src/debug.cpp:5: grow is \d+ lines long", test)

    def test_a_checkout_reached_through_a_link_reads_as_itself(self):
        link = os.path.join(tempfile.mkdtemp(prefix="kelsa-function-size-link-"), "checkout")
        self.addCleanup(shutil.rmtree, os.path.dirname(link))
        os.symlink(self.checkout, link)
        over = {"src/long.cpp": unit_of("one_line_signature", stated_limit() + 1)[0]}
        for listed, run_from in ((self.checkout, link), (link, self.checkout), (link, link)):
            run = self.check(over, listed=listed, run_from=run_from)
            self.assertNotEqual(run.returncode, 0, run.stdout + run.stderr)
            self.assertRegex(run.stdout, r"src/long.cpp:1: grow is \d+ lines long", (listed, run_from))

    def test_a_run_that_reads_nothing_fails(self):
        run = self.check({"tests/only_test.cpp": SHORT})
        self.assertNotEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertIn("nothing was checked", run.stdout)
        run = self.check({"src/empty.cpp": "// nothing here\n"})
        self.assertNotEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertIn("nothing was checked", run.stdout)


if __name__ == "__main__":
    unittest.main()
