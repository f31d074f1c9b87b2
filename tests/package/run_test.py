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


def dpkg_owners():
    """Every file an installed Debian package put on this machine, with that
    package: dpkg's own lists, read once (asking `dpkg -S` file by file takes
    a second a file on a busy machine, and the engine loads hundreds)."""
    owners = {}
    info = "/var/lib/dpkg/info"
    for name in sorted(os.listdir(info)):
        if not name.endswith(".list"):
            continue
        package = name[:-len(".list")].split(":")[0]
        with open(os.path.join(info, name), encoding="utf-8", errors="surrogateescape") as f:
            for line in f:
                owners.setdefault(line.rstrip("\n"), package)
    return owners


def owning_package(path, owners):
    """The Debian package that installed `path` (a file, or a library's
    name), without its architecture; none for a file no package owns."""
    # With /usr merged, dpkg records a file under whichever of /lib and
    # /usr/lib its package ships it, and ldd may name either.
    if not path.startswith("/"):
        return next((p for f, p in owners.items() if os.path.basename(f) == path), None)
    real = os.path.realpath(path)
    for p in (path, real):
        for candidate in (p, p[len("/usr"):] if p.startswith("/usr/") else "/usr" + p):
            if candidate in owners:
                return owners[candidate]
    return None


def debian_closure(packages):
    """The packages and everything they depend on, as installed here."""
    out = subprocess.run(["apt-cache", "depends", "--recurse", "--installed", "--no-recommends", "--no-suggests",
                          "--no-conflicts", "--no-breaks", "--no-replaces", "--no-enhances", *packages],
                         capture_output=True, text=True, check=True)
    closure = set()
    for line in out.stdout.splitlines():
        if line and not line.startswith(" ") and not line.startswith("<"):
            closure.add(line.split(":")[0])
    return closure


def install_line(app):
    """The packages the installed README's one apt-get line names."""
    with open(os.path.join(app, "README.md")) as f:
        lines = [l.strip() for l in f.read().splitlines() if l.strip().startswith("sudo apt-get install")]
    assert len(lines) == 1, lines
    return [w for w in lines[0].split()[3:] if not w.startswith("-")]


def needed_libraries(program):
    """The libraries a program's dynamic section names (NEEDED), as the
    dynamic linker is asked for them."""
    out = subprocess.run(["objdump", "-p", program], capture_output=True, text=True, check=True)
    return [line.split()[1] for line in out.stdout.splitlines() if line.split()[:1] == ["NEEDED"]]


def library_path(name):
    """Where the dynamic linker's cache finds the library `name` for x86-64."""
    out = subprocess.run(["ldconfig", "-p"], capture_output=True, text=True, check=True)
    for line in out.stdout.splitlines():
        parts = line.strip().split(" => ")
        if len(parts) == 2 and parts[0].split(" ")[0] == name and "x86-64" in parts[0]:
            return parts[1]
    raise AssertionError("the linker's cache has no %s" % name)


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
        for module in ("main.py", "protocol.py", "page.py", "document.py", os.path.join("export", "book.py")):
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

    def test_a_packaged_program_searches_no_checkout(self):
        """The checkout the package was built from is no place the packaged
        program looks in: an interpreter or models planted there are never
        used, even where nothing of its own is found."""
        planted = os.path.join(support.SOURCE, "runtime")
        if os.path.exists(planted):
            self.skipTest("the checkout has a runtime folder of its own")
        self.addCleanup(shutil.rmtree, planted, True)
        ran = os.path.join(self.root, "planted-python-ran")
        python = os.path.join(planted, "python", "bin", "python3")
        os.makedirs(os.path.dirname(python))
        with open(python, "w") as f:
            f.write("#!/bin/sh\ntouch '%s'\nexec /usr/bin/python3 \"$@\"\n" % ran)
        os.chmod(python, 0o755)
        os.makedirs(os.path.join(planted, "models"))
        os.makedirs(support.OUT, exist_ok=True)
        app = support.unpack(support.PACKAGE, os.path.join(self.root, "apps"))
        shutil.rmtree(os.path.join(app, "models"), True)
        env = support.program_env(self.root, KELSA_OCR_API_PORT="0")
        for name in ("KELSA_OCR_PYTHON", "KELSA_OCR_MODELS"):
            env.pop(name, None)
        cli = support.Cli(os.path.join(app, "kelsa-ocr-cli"), os.path.join(self.root, "data"), env,
                          os.path.join(support.OUT, "package-checkout-log.txt"))
        self.addCleanup(cli.close)
        info = cli.value("app_info")
        self.assertIsNone(info["modelsDir"])
        self.assertNotEqual(info["python"], python)
        self.assertFalse(os.path.exists(ran), "the planted interpreter was run")

    def test_its_readme_names_the_debian_packages_it_needs(self):
        """One install line in the package's README names every Debian package
        the programs' libraries and the engine's modules come from (or one
        that depends on it), so that a machine set up by that line alone runs
        it; and the README sends nobody to scripts the package lacks."""
        app = support.unpack(support.PACKAGE, os.path.join(self.root, "apps"))
        with open(os.path.join(app, "README.md")) as f:
            readme = f.read()
        self.assertNotIn("scripts/", readme)
        lines = [l.strip() for l in readme.splitlines() if l.strip().startswith("sudo apt-get install")]
        self.assertEqual(len(lines), 1, readme)
        named = [w for w in lines[0].split()[3:] if not w.startswith("-")]
        covered = debian_closure(named)
        needed = {}
        for program in ("kelsa-ocr", "kelsa-ocr-cli"):
            out = subprocess.run(["ldd", os.path.join(app, program)], capture_output=True, text=True, check=True)
            self.assertNotIn("not found", out.stdout)
            for line in out.stdout.splitlines():
                parts = line.split("=>")
                path = (parts[1] if len(parts) > 1 else parts[0]).split("(")[0].strip()
                if path.startswith("/"):
                    needed[path] = program
        # The engine's modules, as its worker imports them, and the libraries it opens itself.
        probe = ("import sys; sys.path.insert(0, %r)\n"
                 "import kelsa_engine.main, kelsa_engine.page, kelsa_engine.document, kelsa_engine.export.book, tesserocr\n"
                 "from kelsa_engine.export import harfbuzz\n"
                 "print('\\n'.join(getattr(m, '__file__', None) or '' for m in list(sys.modules.values())))\n"
                 % os.path.join(app, "engine"))
        out = subprocess.run(["/usr/bin/python3", "-c", probe], capture_output=True, text=True, check=True)
        # Less what the interpreter loads by itself (site hooks of this machine).
        bare = subprocess.run(["/usr/bin/python3", "-c", "import sys\n" + probe.split("\n")[-2]], capture_output=True, text=True,
                              check=True)
        for path in set(out.stdout.split()) - set(bare.stdout.split()):
            if path.startswith("/usr/"):
                needed[os.path.realpath(path)] = "the engine"
        for lib in ("libharfbuzz.so.0", "libharfbuzz-subset.so.0"):
            needed[lib] = "the engine"
        missing = {}
        owners = dpkg_owners()
        for path, who in needed.items():
            package = owning_package(path, owners)
            if package and package not in covered:
                missing[path] = (package, who)
        self.assertEqual(missing, {}, "not covered by: " + lines[0])

    def test_its_install_line_names_each_library_the_programs_link_and_a_chinese_font(self):
        """Each library the programs name as NEEDED comes from a package the
        install line names itself (not only through what it depends on, which
        can change under it), and the line brings a font that draws the
        default interface's Chinese: a fresh machine has none."""
        app = support.unpack(support.PACKAGE, os.path.join(self.root, "apps"))
        named = set(install_line(app))
        owners = dpkg_owners()
        unnamed = {}
        for program in ("kelsa-ocr", "kelsa-ocr-cli"):
            for lib in needed_libraries(os.path.join(app, program)):
                package = owning_package(library_path(lib), owners)
                self.assertIsNotNone(package, lib)
                if package not in named:
                    unnamed[lib] = package
        self.assertEqual(unnamed, {}, "named: %s" % sorted(named))
        chinese = subprocess.run(["fc-list", ":lang=zh-cn", "file"], capture_output=True, text=True, check=True)
        fonts = {owning_package(line.split(":")[0], owners) for line in chinese.stdout.splitlines() if line.strip()}
        self.assertTrue(fonts & debian_closure(sorted(named)), "no package of the line has a Chinese font: %s"
                        % sorted(f for f in fonts if f))

    def make_page(self):
        sys.path.insert(0, os.path.join(support.SOURCE, "engine", "tests"))
        import make_fixtures
        img, _lines = make_fixtures.render_book_page(random.Random(7), make_fixtures.find_font())
        path = os.path.join(self.root, "page.png")
        img.save(path)
        return path


if __name__ == "__main__":
    unittest.main()
