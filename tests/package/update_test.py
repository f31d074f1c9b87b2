"""Updating an installed copy through the program's own commands: the package
of the current version unpacked into a folder, the next version's package
offered by a fake update server on loopback, check_update and install_update
sent to the installed harness, which must come back as the new version from
the same folder with its HTTP API answering. Packages that cannot be
installed (a FIFO inside, a full disk, links planted where the updater works)
must leave the installed copy as it was and still running, and a retry must
then succeed into the same folder."""

import errno
import os
import shutil
import subprocess
import sys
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

    def start(self, app, data="data"):
        """The installed harness on the application folder `data` under the
        test's root, with an HTTP API of its own."""
        self.port = support.free_port()
        env = support.program_env(self.root, KELSA_OCR_UPDATE_URL=support.LOCAL_MANIFEST,
                                  KELSA_OCR_API_PORT=str(self.port))
        self.log = os.path.join(support.OUT, "update-%s-%s-log.txt" % (self._testMethodName, data))
        with open(self.log, "wb"):
            pass
        cli = support.Cli(os.path.join(app, "kelsa-ocr-cli"), os.path.join(self.root, data), env, self.log)
        cli.port, cli.log_path = self.port, self.log
        self.addCleanup(cli.close)
        self.assertEqual(cli.value("app_info")["version"], support.VERSION)
        return cli

    def log_tail(self, cli=None):
        with open(cli.log_path if cli else self.log, "rb") as f:
            return f.read()[-4000:].decode(errors="replace")

    def assert_runs_as(self, app, version):
        out = subprocess.run([os.path.join(app, "kelsa-ocr-cli"), "--version"], capture_output=True, text=True,
                             timeout=60)
        self.assertEqual(out.stdout, version + "\n", out.stderr)

    def assert_restarted_into(self, cli, app, version):
        """The harness restarts in place (the same process runs the new
        program) and answers as the new version from the same folder."""
        # Whether the process still runs is asked first: once it has ended,
        # /proc no longer names its program, and that must not hide why.
        program = os.path.join(app, "kelsa-ocr-cli")
        deadline = time.monotonic() + 60
        while True:
            status = cli.proc.poll()
            if status is not None:
                self.fail("the program ended (status %s) instead of restarting; its log:\n%s"
                          % (status, self.log_tail(cli)))
            try:
                running = os.readlink("/proc/%d/exe" % cli.proc.pid)
            except OSError:
                running = None  # ending right now: the next round says how
            if running == program:
                break
            self.assertLess(time.monotonic(), deadline, "still running %s" % running)
            time.sleep(0.05)
        info = cli.value("app_info", timeout=60)
        self.assertEqual(info["version"], version)
        self.assertEqual(info["engineDir"], os.path.join(app, "engine"))
        self.assertTrue(support.api_answers(cli.port), "the new program's HTTP API does not answer")

    def update(self, cli):
        """install_update's reply: the saved package's path, or the error."""
        return cli.ask("install_update", timeout=300)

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


class InstalledUpdateTest(UpdateCase):
    RESTART_PENDING = "新版本已经安装，程序即将重新打开"
    IN_PROGRAM_FOLDER = "数据目录不能放在程序文件夹里"

    def package_with_models(self):
        """The next version's package carrying the recognizer's model."""
        stage = os.path.join(self.root, "models-stage")
        app = support.unpack(self.next_package, stage)
        os.makedirs(os.path.join(app, "models"), exist_ok=True)
        for name, content in (("tibetan-lines.json", b"{}"), ("tibetan-lines.npz", b"weights")):
            with open(os.path.join(app, "models", name), "wb") as f:
                f.write(content)
        self.packaged_models = sorted(os.listdir(os.path.join(app, "models")))
        return support.make_package(app, os.path.join(self.root, support.package_name(support.NEXT_VERSION)))

    def test_a_second_install_before_the_restart_is_refused(self):
        """The old program still reports its old version until it restarts:
        the update is still offered by the manifest, and a second install at
        once must neither swap again nor lose the one backup."""
        apps = os.path.join(self.root, "apps")
        app = self.install(apps)
        cli = self.start(app)
        self.server.offer(support.NEXT_VERSION, self.next_package)
        reply = self.update(cli)
        self.assertTrue(reply["ok"], reply)
        # Asked at once, before the restart that comes two seconds later.
        self.assertEqual(self.update(cli), {"ok": False, "error": self.RESTART_PENDING})
        self.assertEqual(cli.ask("check_update"), {"ok": False, "error": self.RESTART_PENDING})
        elsewhere = os.path.join(self.root, "elsewhere")
        self.assertEqual(cli.ask("set_data_dir", {"path": elsewhere}), {"ok": False, "error": self.RESTART_PENDING})
        self.assert_restarted_into(cli, app, support.NEXT_VERSION)
        with open(os.path.join(apps, "kelsa-ocr-previous", "VERSION")) as f:
            self.assertEqual(f.read().strip(), support.VERSION)
        self.assertEqual(sorted(os.listdir(apps)), ["kelsa-ocr", "kelsa-ocr-previous"])
        self.assertEqual(cli.value("app_info")["dataDir"], os.path.join(self.root, "data"))

    NOTHING_NEWER = "没有需要安装的新版本"

    def assert_one_backup_of_the_old_version(self, apps):
        with open(os.path.join(apps, "kelsa-ocr-previous", "VERSION")) as f:
            self.assertEqual(f.read().strip(), support.VERSION)
        self.assertEqual(sorted(os.listdir(apps)), ["kelsa-ocr", "kelsa-ocr-previous"])

    def test_two_programs_of_one_install_update_it_once(self):
        """Two programs on data folders of their own run from one install.
        Once the first has updated it, the second (still the old version in
        memory) is offered nothing more: a second update would make the new
        version its own backup and delete the only copy of the old one."""
        apps = os.path.join(self.root, "apps")
        app = self.install(apps)
        first = self.start(app, "data-1")
        second = self.start(app, "data-2")
        self.server.offer(support.NEXT_VERSION, self.next_package)
        self.assertIs(second.value("check_update")["available"], True)
        reply = self.update(first)
        self.assertTrue(reply["ok"], reply)
        self.assert_restarted_into(first, app, support.NEXT_VERSION)
        self.assertEqual(second.value("check_update"), {"current": support.VERSION, "latest": support.NEXT_VERSION,
                                                        "available": False, "notes": ""})
        self.assertEqual(self.update(second), {"ok": False, "error": self.NOTHING_NEWER})
        self.assert_one_backup_of_the_old_version(apps)
        self.assertEqual(second.value("app_info")["version"], support.VERSION)

    def test_two_programs_of_one_install_updating_at_once_install_once(self):
        apps = os.path.join(self.root, "apps")
        app = self.install(apps)
        clis = [self.start(app, "data-1"), self.start(app, "data-2")]
        self.server.offer(support.NEXT_VERSION, self.next_package)
        for cli in clis:
            cli.send("install_update")
        replies = [cli.reply(300) for cli in clis]
        self.assertEqual(sorted(r["ok"] for r in replies), [False, True], replies)
        winner = clis[0] if replies[0]["ok"] else clis[1]
        loser = clis[1] if replies[0]["ok"] else clis[0]
        self.assertEqual([r for r in replies if not r["ok"]], [{"ok": False, "error": self.NOTHING_NEWER}])
        self.assert_restarted_into(winner, app, support.NEXT_VERSION)
        self.assertEqual(loser.value("app_info")["version"], support.VERSION)
        self.assert_one_backup_of_the_old_version(apps)

    def test_what_the_package_does_not_bring_is_kept_at_any_depth(self):
        apps = os.path.join(self.root, "apps")
        app = self.install(apps)
        # The user's own things in the program folder, some inside folders
        # that the package brings as well.
        own = {"notes.txt": "mine", os.path.join("models", "own.json"): "my model",
               os.path.join("models", "own-weights.npz"): "my weights",
               os.path.join("engine", "my_plugin.py"): "# mine",
               os.path.join("engine", "kelsa_engine", "mine", "deep.txt"): "deep"}
        for path, content in own.items():
            os.makedirs(os.path.dirname(os.path.join(app, path)), exist_ok=True)
            with open(os.path.join(app, path), "w") as f:
                f.write(content)
        cli = self.start(app)
        # A data folder inside the program folder would go with the replaced copy.
        reply = cli.ask("set_data_dir", {"path": os.path.join(app, "data")})
        self.assertEqual(reply, {"ok": False, "error": self.IN_PROGRAM_FOLDER})
        self.server.offer(support.NEXT_VERSION, self.package_with_models())
        reply = self.update(cli)
        self.assertTrue(reply["ok"], reply)
        self.assert_restarted_into(cli, app, support.NEXT_VERSION)
        for path, content in own.items():
            with open(os.path.join(app, path)) as f:
                self.assertEqual(f.read(), content, path)
            self.assertFalse(os.path.exists(os.path.join(apps, "kelsa-ocr-previous", path)), path)
        # The package's models beside the user's own.
        self.assertEqual(sorted(os.listdir(os.path.join(app, "models"))),
                         sorted(self.packaged_models + ["own.json", "own-weights.npz"]))
        self.assertNotIn("own.json", self.packaged_models)
        self.assertEqual(cli.value("app_info")["modelsDir"], os.path.join(app, "models"))
        # Nothing of the updater's is left: no hidden folder, no saved package.
        self.assertEqual(sorted(os.listdir(apps)), ["kelsa-ocr", "kelsa-ocr-previous"])
        self.assertEqual(os.listdir(os.path.join(self.root, "tmp")), [])

    def test_an_application_folder_inside_the_program_folder_is_refused_at_start(self):
        app = self.install(os.path.join(self.root, "apps"))
        env = support.program_env(self.root)
        out = subprocess.run([os.path.join(app, "kelsa-ocr-cli"), "--app-dir", os.path.join(app, "data")],
                             input="", env=env, capture_output=True, text=True, timeout=120)
        self.assertEqual(out.returncode, 101, out.stderr)
        self.assertIn(self.IN_PROGRAM_FOLDER, out.stderr)
        self.assertFalse(os.path.exists(os.path.join(app, "data")))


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


class InterruptedUpdateTest(UpdateCase):
    def package_that_hangs_at_its_check(self, started):
        """The next version's package, whose harness, started once to check
        it, notes its process id in `started` and never answers."""
        stage = os.path.join(self.root, "hang-stage")
        app = support.unpack(self.next_package, stage)
        with open(os.path.join(app, "kelsa-ocr-cli"), "w") as f:
            f.write("#!/bin/sh\necho $$ > '%s.part' && mv '%s.part' '%s'\nexec sleep 600\n" % (started, started, started))
        return support.make_package(app, os.path.join(self.root, support.package_name(support.NEXT_VERSION)))

    def test_what_a_killed_update_left_is_cleaned_by_the_next(self):
        apps = os.path.join(self.root, "apps")
        tmp = os.path.join(self.root, "tmp")
        app = self.install(apps)
        cli = self.start(app)
        started = os.path.join(self.root, "check-started")
        self.server.offer(support.NEXT_VERSION, self.package_that_hangs_at_its_check(started))
        cli.send("install_update")
        deadline = time.monotonic() + 300
        while not os.path.exists(started):
            self.assertLess(time.monotonic(), deadline, "the new copy's check never started")
            self.assertIsNone(cli.proc.poll())
            time.sleep(0.05)
        with open(started) as f:
            checker = int(f.read())
        # Killed while the new copy is being checked: the staged copy beside
        # the install and the downloaded package are left behind.
        cli.proc.kill()
        cli.proc.wait()
        os.killpg(checker, 9)
        self.assertTrue([n for n in os.listdir(apps) if n.startswith(".kelsa-ocr-update-")], os.listdir(apps))
        self.assertTrue([n for n in os.listdir(tmp) if n.startswith("kelsa-ocr-update-")], os.listdir(tmp))
        # Names it never makes are not its to clean.
        strangers = [os.path.join(apps, ".kelsa-ocr-update-mine"), os.path.join(tmp, "kelsa-ocr-update-notes.txt")]
        os.makedirs(strangers[0])
        with open(strangers[1], "w") as f:
            f.write("mine")

        cli = self.start(app)
        self.assertIs(cli.value("check_update")["available"], True)
        self.assertEqual(sorted(os.listdir(apps)), [".kelsa-ocr-update-mine", "kelsa-ocr"])
        self.assertEqual(os.listdir(tmp), ["kelsa-ocr-update-notes.txt"])
        self.server.offer(support.NEXT_VERSION, self.next_package)
        reply = self.update(cli)
        self.assertTrue(reply["ok"], reply)
        self.assert_restarted_into(cli, app, support.NEXT_VERSION)
        self.assertEqual(sorted(os.listdir(apps)), [".kelsa-ocr-update-mine", "kelsa-ocr", "kelsa-ocr-previous"])
        self.assertEqual(os.listdir(tmp), ["kelsa-ocr-update-notes.txt"])


class RenamedFolderUpdateTest(UpdateCase):
    """A copy unpacked under a name of the user's own, or the backup run to go
    back to it, is updated where it lies. /opt, the default install folder,
    is read-only here (an empty read-only file system over it in a private
    mount namespace), as for a user who cannot write there."""

    def test_a_folder_of_any_name_is_updated_where_it_lies(self):
        if not os.environ.get(IN_MOUNT_NAMESPACE):
            self.rerun_in_mount_namespace()
            return
        subprocess.run(["mount", "-t", "tmpfs", "-o", "ro,size=1m", "tmpfs", "/opt"], check=True)
        self.addCleanup(subprocess.run, ["umount", "/opt"])
        for name, backup in (("kelsa-ocr-%s" % support.VERSION, "kelsa-ocr-%s-previous" % support.VERSION),
                             ("kelsa-ocr-previous", "kelsa-ocr-previous-previous")):
            with self.subTest(name):
                apps = os.path.join(self.root, "apps-" + name)
                # The copy that is not run, beside the one that is.
                other = self.install(apps)
                other_before = support.tree(other)
                app = os.path.join(apps, name)
                os.rename(self.install(os.path.join(self.root, "unpack-" + name)), app)
                with open(os.path.join(app, "notes.txt"), "w") as f:
                    f.write("mine")
                cli = self.start(app, "data-" + name)
                self.server.offer(support.NEXT_VERSION, self.next_package)
                self.assertIs(cli.value("check_update")["available"], True)
                reply = self.update(cli)
                self.assertTrue(reply["ok"], reply)
                self.assert_restarted_into(cli, app, support.NEXT_VERSION)
                with open(os.path.join(app, "notes.txt")) as f:
                    self.assertEqual(f.read(), "mine")
                with open(os.path.join(apps, backup, "VERSION")) as f:
                    self.assertEqual(f.read().strip(), support.VERSION)
                self.assertEqual(sorted(os.listdir(apps)), sorted(["kelsa-ocr", name, backup]))
                self.assertEqual(support.tree(other), other_before)
                self.assertEqual(os.listdir("/opt"), [])
                cli.close()


class ReadOnlyUpdateTest(UpdateCase):
    """The program folder mounted read-only (a bind mount in a private mount
    namespace: as root, permission bits stop nothing)."""

    def test_a_read_only_program_folder_is_said_before_the_download(self):
        if not os.environ.get(IN_MOUNT_NAMESPACE):
            self.rerun_in_mount_namespace()
            return
        apps = os.path.join(self.root, "apps")
        app = self.install(apps)
        subprocess.run(["mount", "--bind", app, app], check=True)
        subprocess.run(["mount", "-o", "remount,bind,ro", app], check=True)
        self.addCleanup(subprocess.run, ["umount", app])
        cli = self.start(app)
        self.server.offer(support.NEXT_VERSION, self.next_package)
        why = "程序文件夹不可写：%s（%s (os error %d)）" % (app, os.strerror(errno.EROFS), errno.EROFS)
        self.assertEqual(cli.ask("check_update"),
                         {"ok": False, "error": "有新版本 %s，但无法在这里安装：%s" % (support.NEXT_VERSION, why)})
        self.assertEqual(self.update(cli), {"ok": False, "error": why})
        self.assertNotIn("/ocr/downloads/" + support.package_name(support.NEXT_VERSION), self.server.requests)
        self.assertEqual(sorted(os.listdir(apps)), ["kelsa-ocr"])
        self.assertEqual(cli.value("app_info")["version"], support.VERSION)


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



if __name__ == "__main__":
    unittest.main()
