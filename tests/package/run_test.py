"""The package as a user gets it: unpacked into a folder of its own, far from
the build, the program finds its engine beside itself and recognises a page
without a window."""

import os
import random
import shutil
import subprocess
import sys
import tarfile
import time
import unittest

import support


class UnpackedPackageTest(unittest.TestCase):
    def setUp(self):
        self.root = support.fresh_dir("kelsa-package-")
        self.addCleanup(shutil.rmtree, self.root, True)

    def test_one_folder_with_the_program_and_its_engine(self):
        with tarfile.open(support.PACKAGE) as tar:
            names = tar.getnames()
            self.assertEqual({n.split("/")[0] for n in names}, {"kelsa-ocr"})
            # Only folders and regular files: what the updater accepts.
            self.assertTrue(all(m.isdir() or m.isfile() for m in tar.getmembers()))
        app = support.unpack(support.PACKAGE, os.path.join(self.root, "apps"))
        for name in ("kelsa-ocr", "kelsa-ocr-cli"):
            self.assertTrue(os.access(os.path.join(app, name), os.X_OK), name)
        self.assertTrue(os.path.isfile(os.path.join(app, "engine", "worker.py")))
        # The worker is an entry point: the engine itself is its package, whole, without caches.
        package = os.path.join(app, "engine", "kelsa_engine")
        for module in ("main.py", "protocol.py", "recognize.py", os.path.join("export", "book.py")):
            self.assertTrue(os.path.isfile(os.path.join(package, module)), module)
        self.assertFalse([n for n in names if "__pycache__" in n or n.endswith(".pyc")])
        self.assertFalse([n for n in names if "/engine/tests" in n or "/engine/tools" in n])
        self.assertTrue(os.path.isfile(os.path.join(app, "engine", "fonts", "NotoSerifTibetan-Regular.ttf")))
        with open(os.path.join(app, "VERSION")) as f:
            self.assertEqual(f.read().strip(), support.VERSION)
        # Both programs say their version without a display or an engine.
        env = support.program_env(self.root)
        env.pop("DISPLAY", None)
        for name in ("kelsa-ocr", "kelsa-ocr-cli"):
            out = subprocess.run([os.path.join(app, name), "--version"], env=env, capture_output=True, text=True,
                                 timeout=60)
            self.assertEqual((out.returncode, out.stdout), (0, support.VERSION + "\n"), out.stderr)

    def test_recognises_a_page_headless_with_its_own_engine(self):
        app = support.unpack(support.PACKAGE, os.path.join(self.root, "apps"))
        page = self.make_page()
        # No interpreter named: the installed program finds one itself.
        env = support.program_env(self.root, KELSA_OCR_API_PORT="0")
        env.pop("KELSA_OCR_PYTHON", None)
        os.makedirs(support.OUT, exist_ok=True)
        cli = support.Cli(os.path.join(app, "kelsa-ocr-cli"), os.path.join(self.root, "data"), env,
                          os.path.join(support.OUT, "package-run-log.txt"), ["--wait-idle"])
        self.addCleanup(cli.close)
        info = cli.value("app_info")
        self.assertEqual(info["engineDir"], os.path.join(app, "engine"))
        self.assertEqual(info["version"], support.VERSION)
        job = cli.value("submit_job", {"args": {"path": page, "mode": "books"}})
        record = None
        until = time.monotonic() + 600
        while time.monotonic() < until:
            record = cli.value("get_job", {"id": job["id"]})
            if record["state"] not in ("queued", "running"):
                break
            time.sleep(0.5)
        self.assertEqual(record["state"], "done", record.get("error"))
        text = record["pages"][0]["text"]
        tibetan = [ch for ch in text if "\u0f00" <= ch <= "\u0fff"]
        self.assertGreater(len(tibetan), 50, text)

    def make_page(self):
        sys.path.insert(0, os.path.join(support.SOURCE, "engine", "tests"))
        import make_fixtures
        img, _lines = make_fixtures.render_book_page(random.Random(7), make_fixtures.find_font())
        path = os.path.join(self.root, "page.png")
        img.save(path)
        return path


if __name__ == "__main__":
    unittest.main()
