"""Importing the engine does nothing: the worker's start-up (the protocol's
hold on standard output, Tesseract, reader threads, standard input) belongs
to the entry point's main(), so that tests and tools can use its functions in
their own process."""

import os
import subprocess
import sys
import unittest

ENGINE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

IMPORT_ALL = """
import importlib, pkgutil, sys, threading
sys.path.insert(0, sys.argv[1])
import kelsa_engine
names = ["worker"] + [m.name for m in pkgutil.walk_packages(kelsa_engine.__path__, "kelsa_engine.")]
for name in names:
    importlib.import_module(name)
print("stdout is still ours")
print("threads: %d" % threading.active_count(), file=sys.stderr)
print("tesserocr: %s" % ("tesserocr" in sys.modules), file=sys.stderr)
print("modules: %s" % " ".join(names), file=sys.stderr)
"""


class ImportTest(unittest.TestCase):
    def test_importing_every_module_leaves_the_process_alone(self):
        done = subprocess.run([sys.executable, "-c", IMPORT_ALL, ENGINE_DIR], input=b"a request nobody reads\n",
                              capture_output=True, check=True, timeout=60)
        err = done.stderr.decode("utf-8", "replace")
        self.assertEqual(done.stdout.decode("utf-8"), "stdout is still ours\n", err)
        self.assertIn("threads: 1\n", err)
        self.assertIn("tesserocr: False\n", err)
        for module in ("kelsa_engine.main", "kelsa_engine.tesseract", "kelsa_engine.export.book"):
            self.assertIn(module, err)


if __name__ == "__main__":
    unittest.main()
