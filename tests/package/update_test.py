"""Updating an installed copy through the program's own commands: the package
of the current version unpacked into a folder, the next version's package
offered by a fake update server on loopback, check_update and install_update
sent to the installed harness, which must come back as the new version from
the same folder with its HTTP API answering. Packages that cannot be
installed (a FIFO inside, a full disk, links planted where the updater works)
must leave the installed copy as it was and still running, and a retry must
then succeed into the same folder."""

import os
import shutil
import subprocess
import sys
import tarfile
import time
import unittest

import support

IN_MOUNT_NAMESPACE = "KELSA_TEST_IN_MOUNT_NAMESPACE"


class UpdateCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = support.fresh_dir("kelsa-update-packages-")
        cls.next_package = support.next_package(cls.work)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, True)

    def setUp(self):
        self.root = support.fresh_dir("kelsa-update-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.server = support.UpdateServer()
        self.addCleanup(self.server.close)
        os.makedirs(support.OUT, exist_ok=True)

    def install(self, parent):
        return support.unpack(support.PACKAGE, parent)

    def start(self, app):
        self.port = support.free_port()
        env = support.program_env(self.root, KELSA_OCR_UPDATE_URL=support.LOCAL_MANIFEST,
                                  KELSA_OCR_API_PORT=str(self.port))
        log = os.path.join(support.OUT, "update-%s-log.txt" % self._testMethodName)
        cli = support.Cli(os.path.join(app, "kelsa-ocr-cli"), os.path.join(self.root, "data"), env, log)
        self.addCleanup(cli.close)
        self.assertEqual(cli.value("app_info")["version"], support.VERSION)
        return cli

    def assert_runs_as(self, app, version):
        out = subprocess.run([os.path.join(app, "kelsa-ocr-cli"), "--version"], capture_output=True, text=True,
                             timeout=60)
        self.assertEqual(out.stdout, version + "\n", out.stderr)

    def assert_restarted_into(self, cli, app, version):
        """The harness restarts in place (the same process runs the new
        program); /proc names the program file it now runs."""
        program = os.path.join(app, "kelsa-ocr-cli")
        deadline = time.monotonic() + 30
        while os.readlink("/proc/%d/exe" % cli.proc.pid) != program:
            self.assertIsNone(cli.proc.poll(), "the program ended instead of restarting")
            self.assertLess(time.monotonic(), deadline, os.readlink("/proc/%d/exe" % cli.proc.pid))
            time.sleep(0.1)
        info = cli.value("app_info", timeout=60)
        self.assertEqual(info["version"], version)
        self.assertEqual(info["engineDir"], os.path.join(app, "engine"))
        self.assertTrue(support.api_answers(self.port), "the new program's HTTP API does not answer")

    def update(self, cli):
        """install_update's reply: the saved package's path, or the error."""
        return cli.ask("install_update", timeout=300)

    def package_with_fifo(self):
        stage = os.path.join(self.root, "fifo-stage")
        app = support.unpack(self.next_package, stage)
        os.mkfifo(os.path.join(app, "zz-fifo"))
        return support.make_package(app, os.path.join(self.root, support.package_name(support.NEXT_VERSION)))


class UpdateInPlaceTest(UpdateCase):
    def test_the_next_version_starts_from_the_same_folder_with_its_api(self):
        apps = os.path.join(self.root, "apps")
        app = self.install(apps)
        cli = self.start(app)
        self.assertTrue(support.api_answers(self.port))
        self.server.offer(support.NEXT_VERSION, self.next_package)
        status = cli.value("check_update")
        self.assertEqual(status, {"current": support.VERSION, "latest": support.NEXT_VERSION, "available": True,
                                  "notes": ""})
        reply = self.update(cli)
        self.assertTrue(reply["ok"], reply)
        self.assertTrue(reply["value"].endswith(support.package_name(support.NEXT_VERSION)), reply)
        self.assert_restarted_into(cli, app, support.NEXT_VERSION)
        with open(os.path.join(app, "VERSION")) as f:
            self.assertEqual(f.read().strip(), support.NEXT_VERSION)
        # The copy it replaced stays beside it.
        previous = os.path.join(apps, "kelsa-ocr-previous")
        with open(os.path.join(previous, "VERSION")) as f:
            self.assertEqual(f.read().strip(), support.VERSION)
        self.assertEqual(sorted(os.listdir(apps)), ["kelsa-ocr", "kelsa-ocr-previous"])
        # Nothing newer is offered any more.
        self.assertIs(cli.value("check_update")["available"], False)


class FailedUpdateTest(UpdateCase):
    def test_failing_packages_leave_the_copy_running_and_a_retry_succeeds(self):
        apps = os.path.join(self.root, "apps")
        app = self.install(apps)
        cli = self.start(app)
        # Links planted where an updater might work, pointing at folders that
        # must survive everything below.
        victims = {}
        tmp = os.path.join(self.root, "tmp")
        for name in ("kelsa-ocr-update", "kelsa-ocr-update-mount"):
            victim = os.path.join(self.root, "victim-" + name)
            os.makedirs(victim)
            with open(os.path.join(victim, "precious"), "w") as f:
                f.write("keep me")
            os.symlink(victim, os.path.join(tmp, name))
            victims[victim] = support.tree(victim)
        before = support.tree(app)

        self.server.offer(support.NEXT_VERSION, self.package_with_fifo())
        reply = self.update(cli)
        self.assertFalse(reply["ok"], reply)
        self.assertTrue(reply["error"].startswith("无法解开安装包："), reply)
        self.assertEqual(support.tree(app), before)
        self.assertEqual(os.listdir(apps), ["kelsa-ocr"])
        self.assert_runs_as(app, support.VERSION)
        self.assertEqual(cli.value("app_info")["version"], support.VERSION)

        self.server.offer(support.NEXT_VERSION, self.next_package)
        reply = self.update(cli)
        self.assertTrue(reply["ok"], reply)
        self.assert_restarted_into(cli, app, support.NEXT_VERSION)
        for victim, content in victims.items():
            self.assertEqual(support.tree(victim), content, victim)


class FullDiskUpdateTest(UpdateCase):
    """The installed copy on a small file system of its own (a tmpfs in a
    private mount namespace), too small for the new copy beside it."""

    def test_a_full_disk_leaves_the_copy_and_a_retry_succeeds(self):
        if not os.environ.get(IN_MOUNT_NAMESPACE):
            self.rerun_in_mount_namespace()
            return
        small = os.path.join(self.root, "small")
        os.makedirs(small)
        size = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(self.unpacked_size_probe())
                   for f in fs)
        # Room for the copy and half of another.
        self.mount_tmpfs(small, size * 3 // 2)
        app = self.install(small)
        cli = self.start(app)
        before = support.tree(app)

        self.server.offer(support.NEXT_VERSION, self.next_package)
        reply = self.update(cli)
        self.assertFalse(reply["ok"], reply)
        self.assertIn("No space left on device", reply["error"])
        self.assertEqual(support.tree(app), before)
        self.assertEqual(os.listdir(small), ["kelsa-ocr"])
        self.assert_runs_as(app, support.VERSION)

        subprocess.run(["mount", "-o", "remount,size=%d" % (size * 4), small], check=True)
        reply = self.update(cli)
        self.assertTrue(reply["ok"], reply)
        self.assert_restarted_into(cli, app, support.NEXT_VERSION)

    def unpacked_size_probe(self):
        return support.unpack(support.PACKAGE, os.path.join(self.root, "probe"))

    def mount_tmpfs(self, path, size):
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % size, "tmpfs", path], check=True)

    def rerun_in_mount_namespace(self):
        probe = subprocess.run(["unshare", "-m", "--propagation", "private", "true"], capture_output=True)
        if probe.returncode != 0:
            self.skipTest("no private mount namespace here: %s" % probe.stderr.decode().strip())
        # The server of this process gives the port up for the inner run.
        self.server.close()
        env = dict(os.environ, **{IN_MOUNT_NAMESPACE: "1"})
        test = "%s.%s" % (type(self).__name__, self._testMethodName)
        inner = subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable, "-m", "unittest", "-v",
                                "update_test." + test], cwd=os.path.dirname(os.path.abspath(__file__)), env=env,
                               capture_output=True, text=True, timeout=900)
        self.assertEqual(inner.returncode, 0, inner.stdout + inner.stderr)


if __name__ == "__main__":
    unittest.main()
