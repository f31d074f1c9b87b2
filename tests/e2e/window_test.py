"""End-to-end tests of the real window: the program under a virtual display,
driven by WebKitWebDriver. Run by CTest under `xvfb-run -a`."""

import json
import os
import re
import select
import signal
import shutil
import struct
import subprocess
import tempfile
import sys
import time
import urllib.parse
import unittest

from webdriver import Driver, Session

BINARY = os.environ.get("KELSA_BINARY", "")
WEBDRIVER = os.environ.get("KELSA_WEBDRIVER", "/usr/bin/WebKitWebDriver")
OUT = os.environ.get("KELSA_E2E_OUT", tempfile.gettempdir())

# Calls one command through the page's bridge; answers {ok, value} or {ok, error, type}.
INVOKE = """
const [name, args, done] = arguments;
window.__KELSA_IPC__.invoke(name, args).then(
  (value) => done({ ok: true, value }),
  (error) => done({ ok: false, error, type: typeof error }));
"""


def program_env(root):
    env = dict(os.environ)
    env["XDG_DATA_HOME"] = os.path.join(root, "xdg")
    env["HOME"] = os.path.join(root, "home")
    env["KELSA_OCR_API_PORT"] = "0"
    env["KELSA_OCR_PYTHON"] = env.get("KELSA_OCR_PYTHON", "/usr/bin/python3")
    env["NO_COLOR"] = "1"
    env["NO_AT_BRIDGE"] = "1"
    env.pop("KELSA_OCR_DATA_DIR", None)
    env.pop("KELSA_OCR_LOG", None)
    os.makedirs(env["HOME"], exist_ok=True)
    return env


# Drops files on the workspace's drop zone the way the window reports a drop
# from the file manager: its own drag-and-drop event with the full paths.
DROP = """
const [paths, done] = arguments;
const zone = document.querySelector('.dropzone');
if (!zone) return done('no drop zone');
const r = zone.getBoundingClientRect();
const position = { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };
window.__KELSA_IPC__.invoke('shell:test.emit', { event: 'shell:drag-drop', payload: { type: 'drop', paths, position } })
  .then(() => done(true), (e) => done(String(e)));
"""


class ProgramCase(unittest.TestCase):
    """The program started once per test class on a fresh data folder, driven
    through WebKitWebDriver; subclasses name their folder prefix and log file,
    make their fixtures in `prepare` and say when the page is ready."""

    PREFIX = "kelsa-e2e-"
    LOG = "window-log.txt"
    READY = "return document.readyState === 'complete' && !!document.querySelector('.dropzone')"

    @classmethod
    def prepare(cls):
        pass

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix=cls.PREFIX)
        cls.env = program_env(cls.root)
        os.makedirs(OUT, exist_ok=True)
        cls.prepare()
        cls.driver = Driver(WEBDRIVER, os.path.join(OUT, cls.LOG), cls.env)
        cls.started = time.monotonic()
        cls.session = Session(cls.driver, BINARY, ["--automation"])
        cls.session.wait_for(cls.READY)

    @classmethod
    def tearDownClass(cls):
        cls.session.delete()
        cls.driver.close()
        shutil.rmtree(cls.root, ignore_errors=True)

    def watch_toasts(self):
        """Keeps every notice shown from now on: one that a later one replaces
        within a poll's interval, or that is gone again (a notice stays 2.6 s)
        before a poll of a loaded machine comes, is still seen by
        wait_watched_toast. Called before the action whose notice is awaited."""
        self.session.execute(
            "window.__toasts = [];"
            "window.__toastWatch?.disconnect();"
            "window.__toastWatch = new MutationObserver(() => {"
            "  const t = document.querySelector('.toast')?.textContent ?? '';"
            "  if (t && window.__toasts[window.__toasts.length - 1] !== t) window.__toasts.push(t);"
            "});"
            "window.__toastWatch.observe(document.body, {childList: true, subtree: true, characterData: true});")

    def wait_watched_toast(self, prefix, timeout=60):
        """The first notice since watch_toasts() that starts with `prefix`; fails on a notice of failure."""
        find = ("return (window.__toasts ?? []).find((t) => t.startsWith(arguments[0])"
                " || /失败|不|无法|invalid/.test(t)) ?? null")
        try:
            text = self.session.wait_for(find, timeout, prefix)
        except AssertionError:
            seen = self.session.execute("return window.__toasts ?? null")
            raise AssertionError(f"no notice starting with {prefix!r}; notices seen: {seen}") from None
        self.assertTrue(text.startswith(prefix), text)
        return text

    def invoke(self, name, args=None):
        """The command's value; fails the test on an error answer."""
        reply = self.session.execute_async(INVOKE, name, args if args is not None else {})
        self.assertTrue(reply["ok"], reply)
        return reply["value"]

    # Page elements by WebDriver: an element id, a button by its label, a click.
    def element(self, using, value):
        found = self.session.post("/element", {"using": using, "value": value})
        return list(found.values())[0]

    def button(self, label):
        return self.element("xpath", f"//button[normalize-space()='{label}']")

    def click(self, element_id):
        self.session.post(f"/element/{element_id}/click")

    def drop(self, path):
        """Drops a file from another program onto the window."""
        self.assertIs(self.session.execute_async(DROP, [path]), True)


@unittest.skipUnless(BINARY and os.environ.get("DISPLAY"), "needs the program and a display (xvfb-run)")
class WindowTest(ProgramCase):
    READY = "return document.readyState === 'complete' && !!window.__KELSA_IPC__"

    def invoke(self, name, args=None):
        """The whole answer, {ok, value} or {ok, error, type}: these tests look at errors too."""
        return self.session.execute_async(INVOKE, name, args if args is not None else {})

    def test_page_is_served_from_the_program(self):
        self.assertEqual(self.session.url(), "app://localhost/index.html")
        self.assertEqual(self.session.execute("return document.title"), "Kelsa OCR")
        # The bridge is the program's, and the page cannot replace it.
        self.assertEqual(
            self.session.execute(
                "try { window.__KELSA_IPC__ = null } catch (e) {} return typeof window.__KELSA_IPC__.invoke"),
            "function")

    def test_start_up_log_lines_in_order(self):
        log = self.driver.log_text()
        app_dir = os.path.join(self.env["XDG_DATA_HOME"], "app.kelsa.ocr")
        lines = [
            " INFO kelsa_ocr_lib: OCR 引擎目录 engine=",
            f" INFO kelsa_ocr_lib: OCR 数据目录 data={app_dir} active_fingerprint=None",
            " INFO kelsa_ocr_lib: OCR Python python=/usr/bin/python3",
        ]
        positions = [log.find(line) for line in lines]
        self.assertNotIn(-1, positions, log)
        self.assertEqual(positions, sorted(positions))

    def test_command_round_trip_with_value_and_error(self):
        info = self.invoke("app_info")
        self.assertTrue(info["ok"], info)
        self.assertEqual(info["value"]["version"], "0.1.9")
        self.assertEqual(info["value"]["dataDir"], os.path.join(self.env["XDG_DATA_HOME"], "app.kelsa.ocr"))
        self.assertEqual(self.invoke("get_job", {"id": "job_missing"}),
                         {"ok": False, "error": "任务不存在", "type": "string"})
        refused = self.invoke("get_job", {})
        self.assertEqual(refused["type"], "string")
        self.assertTrue(refused["error"].startswith("invalid args `id` for command `get_job`: "), refused)

    def test_print_support_commands(self):
        target = os.path.join(self.root, "print", "pecha.html")
        self.assertEqual(self.invoke("save_and_open_html", {"path": target, "html": "<p>བོད་</p>"}),
                         {"ok": True, "value": target})
        with open(target, encoding="utf-8") as f:
            self.assertEqual(f.read(), "<p>བོད་</p>")
        refused = self.invoke("save_and_open_html", {"path": target})
        self.assertTrue(refused["error"].startswith("invalid args `html` for command `save_and_open_html`: "))
        font = self.invoke("pecha_font")
        if font["ok"]:
            self.assertTrue(font["value"].startswith("AAEAAA"))  # a TrueType file in Base64
        else:
            self.assertTrue(font["error"].startswith("无法读取藏文字体："), font)

    def test_page_image_scheme_in_the_page(self):
        from PIL import Image
        source = os.path.join(self.root, "scan.jpg")
        Image.new("RGB", (37, 23), (200, 30, 30)).save(source, "JPEG")
        submitted = self.invoke("submit_job", {"args": {"path": source, "name": None, "mode": "tibetan"}})
        self.assertTrue(submitted["ok"], submitted)
        job = submitted["value"]["id"]
        self.invoke("cancel_job", {"id": job})
        pages = os.path.join(self.env["XDG_DATA_HOME"], "app.kelsa.ocr", "jobs", job, "pages")
        os.makedirs(pages, exist_ok=True)
        Image.new("RGB", (41, 29), (30, 30, 200)).save(os.path.join(pages, "page-002.jpg"), "JPEG")
        got = self.session.execute_async("""
          const [job, done] = arguments;
          const load = (src) => new Promise((resolve) => {
            const img = new Image();
            img.onload = () => resolve([img.naturalWidth, img.naturalHeight]);
            img.onerror = () => resolve('error');
            img.src = src;
          });
          (async () => {
            const shown = await load(`ocr-page://localhost/${job}/2`);
            const missingPage = await load(`ocr-page://localhost/${job}/99`);
            const otherJob = await load('ocr-page://localhost/job_none/1');
            const r = await fetch(`ocr-page://localhost/${job}/2`);
            const bytes = new Uint8Array(await r.arrayBuffer());
            done({ shown, missingPage, otherJob, status: r.status, type: r.headers.get('Content-Type'),
                   cache: r.headers.get('Cache-Control'), jpeg: bytes[0] === 0xff && bytes[1] === 0xd8 });
          })().catch((e) => done(String(e)));
        """, job)
        self.assertEqual(got, {"shown": [41, 29], "missingPage": "error", "otherJob": "error",
                               "status": 200, "type": "image/jpeg", "cache": "max-age=600", "jpeg": True})

    def test_unknown_command_and_shell_operation_fail_with_a_text(self):
        self.assertEqual(self.invoke("no_such_command"),
                         {"ok": False, "error": "Command no_such_command not found", "type": "string"})
        self.assertEqual(self.invoke("App_info"),
                         {"ok": False, "error": "Command App_info not found", "type": "string"})
        reply = self.invoke("shell:opener.openUrl", {"url": "file:///etc/passwd"})
        self.assertFalse(reply["ok"])
        self.assertEqual(reply["type"], "string")
        # Test-only operations exist only under the test flag; this one is allowed here.
        self.assertTrue(self.invoke("shell:opener.openUrl", {"url": "https://example.org/allowed"})["ok"])
        self.assertIn("uri=https://example.org/allowed", self.driver.log_text())

    def test_a_shell_operation_without_its_argument_names_it(self):
        cases = [
            ("shell:clipboard.writeText", {"text": 5}, "text"),
            ("shell:opener.openUrl", {}, "url"),
            ("shell:opener.openPath", {"path": None}, "path"),
            ("shell:opener.revealItemInDir", {"path": ["/tmp"]}, "path"),
            ("shell:close.answer", {}, "answer"),
            ("shell:test.answerDialog", {"text": "no answer"}, "answer"),
            ("shell:test.emit", {"event": 1}, "event"),
        ]
        for name, args, key in cases:
            self.assertEqual(self.invoke(name, args),
                             {"ok": False, "error": f"invalid args `{key}` for {name}", "type": "string"}, name)
        self.assertEqual(self.invoke("shell:test.unknown"),
                         {"ok": False, "error": "shell:test.unknown is not allowed for this window", "type": "string"})

    def test_a_path_with_a_nul_byte_is_not_opened_cut_short(self):
        for name in ("shell:opener.openPath", "shell:opener.revealItemInDir"):
            reply = self.invoke(name, {"path": "/tmp\u0000/x"})
            self.assertEqual(reply, {"ok": False, "error": "无法打开：/tmp\u0000/x", "type": "string"}, name)
        self.assertNotIn("交给系统打开 uri=file:///tmp\n", self.driver.log_text() + "\n")
        self.assertNotIn("uri=file:///tmp ", self.driver.log_text())

    def test_update_progress_reaches_listeners_until_they_stop(self):
        got = self.session.execute_async("""
          const done = arguments[0];
          const ipc = window.__KELSA_IPC__;
          const seen = [];
          const stopped = ipc.listen('update-progress', () => seen.push('stopped listener'));
          stopped();
          ipc.listen('other-event', () => seen.push('other event'));
          ipc.listen('update-progress', (payload) => { seen.push(payload); done(seen); });
          ipc.invoke('shell:test.emit', { event: 'update-progress',
                                          payload: { hint: '正在下载安装包…', percent: 42 } });
        """)
        self.assertEqual(got, [{"hint": "正在下载安装包…", "percent": 42}])

    def click_new_link(self, href, target=None):
        self.session.execute("""
          const [href, target] = arguments;
          document.getElementById('probe-link')?.remove();
          const a = document.createElement('a');
          a.href = href; a.id = 'probe-link'; a.textContent = 'link';
          if (target) a.target = target;
          document.body.append(a);""", href, target)
        link = self.session.post("/element", {"using": "css selector", "value": "#probe-link"})
        self.session.post(f"/element/{list(link.values())[0]}/click")

    def test_outside_navigation_is_refused_and_clicked_links_go_to_the_system(self):
        self.session.execute("setTimeout(() => { location.href = 'http://example.invalid/outside' }, 10)")
        self.session.execute("""
          const frame = document.createElement('iframe');
          frame.id = 'probe-frame'; frame.src = 'https://example.invalid/frame';
          document.body.append(frame);""")
        time.sleep(0.5)
        self.click_new_link("ftp://example.invalid/file")
        self.click_new_link("https://example.org/popup", "_blank")
        self.click_new_link("mailto:someone@example.org")
        self.click_new_link("http://example.org/link")
        opened = self.session.execute("return window.open('https://example.org/script') === null")
        clicked = ["https://example.org/popup", "mailto:someone@example.org", "http://example.org/link"]
        refused = ["http://example.invalid/outside", "https://example.invalid/frame", "ftp://example.invalid/file"]
        expected = [f"交给系统打开 uri={u}" for u in clicked] + [f"拒绝打开页面 uri={u}" for u in refused]
        deadline = time.monotonic() + 20
        while not all(line in self.driver.log_text() for line in expected):
            self.assertLess(time.monotonic(), deadline, self.driver.log_text())
            time.sleep(0.1)
        self.assertEqual(self.session.url(), "app://localhost/index.html")
        self.assertTrue(opened)
        self.assertEqual(len(self.session.get("/window/handles")), 1)
        log = self.driver.log_text()
        for u in refused:
            self.assertNotIn(f"交给系统打开 uri={u}", log)
        self.assertNotIn("uri=https://example.org/script", log)
        self.assertTrue(self.session.execute("return !!window.__KELSA_IPC__"))
        self.session.execute("document.getElementById('probe-link')?.remove();"
                             "document.getElementById('probe-frame')?.remove()")

    def test_the_page_cannot_leave_for_a_blank_page(self):
        for leave in ["location.href = 'about:blank'", "location.replace('about:blank')",
                      "window.open('about:blank', '_self')"]:
            refused = self.driver.log_text().count("拒绝打开页面 uri=about:blank\n")
            self.session.execute(f"setTimeout(() => {{ {leave} }}, 10)")
            # Looked at once the window has refused it: before, the page is
            # still there only because a loaded machine has not yet begun to leave.
            deadline = time.monotonic() + 30
            while self.driver.log_text().count("拒绝打开页面 uri=about:blank\n") == refused:
                self.assertLess(time.monotonic(), deadline, leave)
                time.sleep(0.1)
            self.assertEqual(self.session.url(), "app://localhost/index.html", leave)
            self.assertTrue(self.session.execute("return document.getElementById('root').childElementCount > 0"), leave)
        self.assertTrue(self.invoke("app_info")["ok"])

    def test_a_frame_inside_the_page_cannot_reach_the_program(self):
        target = os.path.join(self.root, "written-by-a-frame.html")
        # A sandboxed frame tries the message handler itself, and the page's
        # own channel by posting a call to the window above it.
        said = self.session.execute_async("""
          const [path, done] = arguments;
          const call = JSON.stringify({ name: 'save_and_open_html', args: { path, html: 'from a frame' } });
          const said = [];
          window.addEventListener('message', (e) => {
            if (typeof e.data !== 'string') return;
            said.push(e.data);
            if (e.data.startsWith('frame ran')) setTimeout(() => done(said), 1000);
          });
          const frame = document.createElement('iframe');
          frame.id = 'probe-sandbox';
          frame.sandbox = 'allow-scripts';
          frame.srcdoc = `<script>
            const call = ${JSON.stringify(call)};
            try {
              window.webkit.messageHandlers.kelsa.postMessage(call).then(
                () => parent.postMessage('the handler answered', '*'),
                (e) => parent.postMessage('the handler refused: ' + e, '*'));
            } catch (e) { parent.postMessage('no handler here', '*'); }
            parent.postMessage({ kelsa: 'call', id: 1, message: call }, '*');
            parent.postMessage('frame ran', '*');
          <\/script>`;
          document.body.append(frame);""", target)
        self.session.execute("document.getElementById('probe-sandbox')?.remove()")
        self.assertIn("frame ran", said)
        self.assertNotIn("the handler answered", said)
        self.assertFalse(os.path.exists(target), said)
        # The page itself still reaches the program.
        self.assertEqual(self.invoke("save_and_open_html", {"path": target, "html": "from the page"}),
                         {"ok": True, "value": target})

    def right_click(self, selector):
        """A person's right click, on a window placed at the top left of the screen."""
        x, y = self.session.execute("""
          const r = document.querySelector(arguments[0]).getBoundingClientRect();
          return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];""", selector)
        subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "3"], check=True, timeout=20)

    def menu_shown(self, count):
        """The items of the count-th right-click menu the window decided on."""
        deadline = time.monotonic() + 30
        while True:
            menus = re.findall(r"右键菜单 items=(\S*)", self.driver.log_text())
            if len(menus) >= count:
                return menus[count - 1].split(",") if menus[count - 1] else []
            self.assertLess(time.monotonic(), deadline, "no right-click menu was decided on")
            time.sleep(0.1)

    @unittest.skipUnless(shutil.which("xdotool"), "needs xdotool")
    def test_right_click_offers_editing_only(self):
        before = len(re.findall(r"右键菜单 items=", self.driver.log_text()))
        self.session.post("/window/rect", {"x": 0, "y": 0, "width": 1200, "height": 800})
        self.session.execute("""
          const probe = document.createElement('div');
          probe.id = 'probe-menu';
          probe.style.cssText = 'position:fixed;left:300px;top:200px;z-index:99;background:#fff;padding:8px';
          probe.innerHTML = '<p id="probe-words">བཀྲ་ཤིས་བདེ་ལེགས།</p><img id="probe-image" width="60" height="40" alt="">'
            + '<textarea id="probe-field">བོད་</textarea>';
          const canvas = document.createElement('canvas');
          canvas.width = 60; canvas.height = 40;
          canvas.getContext('2d').fillRect(0, 0, 60, 40);
          probe.querySelector('img').src = canvas.toDataURL();
          document.body.append(probe);""")
        try:
            self.right_click("#probe-words")
            self.assertEqual(self.menu_shown(before + 1), [])
            self.right_click("#probe-image")
            self.assertEqual(self.menu_shown(before + 2), [])
            self.right_click("#probe-field")
            items = self.menu_shown(before + 3)
            self.assertIn("copy", items)
            self.assertIn("paste", items)
            self.assertTrue(set(items) <= {"cut", "copy", "paste", "paste-plain", "delete", "select-all",
                                           "input-methods", "unicode", "emoji", "spelling-guess", "no-guesses",
                                           "ignore-spelling", "learn-spelling"}, items)
        finally:
            # The field's menu is open on screen: close it.
            subprocess.run(["xdotool", "key", "Escape"], capture_output=True, timeout=20)
            self.session.execute("document.getElementById('probe-menu')?.remove()")
        self.assertEqual(self.session.url(), "app://localhost/index.html")

    def record_drags(self):
        """Keeps every drag event the page is sent from now on in window.__drags."""
        self.session.execute("""
          window.__drags = [];
          window.__stopDrags?.();
          window.__stopDrags = window.__KELSA_IPC__.listen('shell:drag-drop', (e) => window.__drags.push(
            e.type + ' ' + e.paths.join('|') + (e.position ? ` @${e.position.x},${e.position.y}` : '')));""")

    def drag_from_another_program(self, path, steps):
        """Drags `path` out of another program's window (at 1400,1000) along
        `steps` and lets go: each step a point and, when one is awaited, the
        start of a drag event and how many of those the page must have by
        then. The pointer moves on only once the window has seen it there:
        a drag source sends a position only after the window has answered
        the last one, so on a loaded machine a point passed too soon is
        never reported, and a way out and back in again, taken faster than
        the window tells a leave from a drop, is no leave at all. Answers
        the page's drag events, once the drop has come."""
        self.session.post("/window/rect", {"x": 0, "y": 0, "width": 1200, "height": 800})
        self.session.wait_for("return innerWidth === 1200", 30)
        seen = "window.__drags.filter((d) => d.startsWith(arguments[0])).length >= arguments[1]"
        source = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(__file__), "drag_source.py"),
                                   "file://" + urllib.parse.quote(path), "1400", "1000"], stdout=subprocess.PIPE)
        pressed = False
        try:
            ready, _, _ = select.select([source.stdout], [], [], 60)
            self.assertTrue(ready, "the drag source never showed its window")
            self.assertEqual(source.stdout.readline(), b"ready\n")
            subprocess.run(["xdotool", "mousemove", "1450", "1050", "mousedown", "1"], check=True, timeout=20)
            pressed = True
            for x, y, awaited in steps:
                subprocess.run(["xdotool", "mousemove", str(x), str(y)], check=True, timeout=20)
                if awaited:
                    self.session.wait_for("return " + seen, 30, *awaited)
            subprocess.run(["xdotool", "mouseup", "1"], check=True, timeout=20)
            pressed = False
            return self.session.wait_for(f"return {seen} ? window.__drags : null", 30, "drop ", 1)
        finally:
            source.terminate()
            source.wait()
            source.stdout.close()
            if pressed:
                # A button left down would start the next test's clicks as a drag.
                subprocess.run(["xdotool", "mouseup", "1"], capture_output=True, timeout=20)

    @unittest.skipUnless(shutil.which("xdotool"), "needs xdotool")
    def test_files_dragged_in_from_another_program(self):
        dropped = os.path.join(self.root, "a scan (1).pdf")
        open(dropped, "w").close()
        self.record_drags()
        self.session.execute("""
          for (const type of ['dragenter', 'dragover', 'drop']) {
            document.addEventListener(type, () => window.__drags.push('page ' + type), true);
          }""")
        # In, out again, then in and drop.
        drags = self.drag_from_another_program(dropped, [
            (1400, 1000, None), (1300, 900, None), (1000, 700, ("enter ", 1)), (700, 500, ("over  @700,500", 1)),
            (1300, 1000, ("leave ", 1)), (1450, 1050, None),
            (1000, 700, ("enter ", 2)), (700, 500, ("over  @700,500", 2)), (600, 400, ("over  @600,400", 1)),
            (590, 390, ("over  @590,390", 1))])
        # "enter" comes with the paths once GTK hands them over, which may be after a first "over".
        self.assertTrue(drags[0].startswith(f"enter {dropped} @") or drags[1].startswith(f"enter {dropped} @"), drags)
        self.assertIn("over  @700,500", drags)
        self.assertIn("leave ", drags)
        self.assertEqual(drags[-1], f"drop {dropped} @590,390")
        self.assertFalse([d for d in drags if d.startswith("page ")], drags)

    @unittest.skipUnless(shutil.which("xdotool"), "needs xdotool")
    def test_a_file_dropped_on_the_drop_zone_becomes_a_job(self):
        from PIL import Image
        leaf = os.path.join(self.root, "leaf one.png")
        Image.new("RGB", (300, 100), "white").save(leaf)
        self.session.post("/window/rect", {"x": 0, "y": 0, "width": 1200, "height": 800})
        self.session.wait_for("return innerWidth === 1200", 30)
        x, y = self.session.wait_for("""
          const zone = document.querySelector('.dropzone');
          if (!zone) return null;
          const r = zone.getBoundingClientRect();
          return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];""")
        self.record_drags()
        self.drag_from_another_program(leaf, [(1400, 1000, None), (1200, 900, None),
                                              (x + 40, y + 20, ("enter ", 1)), (x, y, (f"over  @{x},{y}", 1))])
        deadline = time.monotonic() + 30
        while True:
            jobs = self.invoke("list_jobs")["value"]
            if any(j["name"] == "leaf one.png" for j in jobs):
                break
            self.assertLess(time.monotonic(), deadline, jobs)
            time.sleep(0.2)

    def test_clipboard_text_round_trip(self):
        self.assertEqual(self.invoke("shell:clipboard.writeText", {"text": "བཀྲ་ཤིས་བདེ་ལེགས།"}),
                         {"ok": True, "value": None})
        self.assertEqual(self.invoke("shell:clipboard.readText"), {"ok": True, "value": "བཀྲ་ཤིས་བདེ་ལེགས།"})

    @unittest.skipUnless(shutil.which("xdotool"), "needs xdotool")
    def test_native_open_dialog_is_asynchronous_and_cancel_gives_null(self):
        self.session.execute("""
          window.__dialog = 'waiting';
          window.__KELSA_IPC__.invoke('shell:dialog.open', { directory: true, multiple: false,
                                      title: '选择本地数据目录', defaultPath: arguments[0] })
            .then((v) => { window.__dialog = v; }, (e) => { window.__dialog = 'error ' + e; });""", self.root)
        # The page keeps running while the dialog is open.
        self.assertEqual(self.invoke("shell:clipboard.writeText", {"text": "still answering"})["ok"], True)
        self.assertEqual(self.session.execute("return window.__dialog"), "waiting")
        # Press Escape in the dialog once it is on screen (GTK may map it in steps).
        deadline = time.monotonic() + 30
        while self.session.execute("return window.__dialog") == "waiting":
            self.assertLess(time.monotonic(), deadline, "the dialog never appeared or never closed")
            found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "选择本地数据目录"],
                                   capture_output=True, text=True, timeout=20)
            for window in found.stdout.split():
                subprocess.run(["xdotool", "windowfocus", window], capture_output=True, timeout=20)
                subprocess.run(["xdotool", "key", "--window", window, "Escape"], capture_output=True, timeout=20)
            time.sleep(0.3)
        self.assertIsNone(self.session.execute("return window.__dialog"))

    def test_window_size_and_minimum(self):
        rect = self.session.get("/window/rect")
        self.assertEqual((rect["width"], rect["height"]), (1200, 800))
        try:
            rect = self.session.post("/window/rect", {"width": 400, "height": 300})
            rect = self.session.get("/window/rect")
            self.assertGreaterEqual(rect["width"], 900)
            self.assertGreaterEqual(rect["height"], 600)
            self.assertEqual(self.session.execute("return [innerWidth >= 900, innerHeight >= 600]"), [True, True])
        finally:
            self.session.post("/window/rect", {"width": 1200, "height": 800})

    def test_zz_screenshot_for_a_person(self):
        path = os.path.join(OUT, "window.png")
        png = self.session.screenshot(path)
        self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
        width, height = struct.unpack(">II", png[16:24])
        self.assertGreaterEqual((width, height), (900, 600))
        print(f"\nscreenshot: {path}")


@unittest.skipUnless(BINARY and os.environ.get("DISPLAY"), "needs the program and a display (xvfb-run)")
class RestartTest(unittest.TestCase):
    def test_a_new_data_folder_starts_the_program_again_on_it(self):
        root = tempfile.mkdtemp(prefix="kelsa-e2e-restart-")
        env = program_env(root)
        driver = Driver(WEBDRIVER, os.path.join(OUT, "restart-log.txt"), env)
        new_pid = None
        try:
            session = Session(driver, BINARY, ["--automation"])
            session.wait_for("return document.readyState === 'complete' && !!window.__KELSA_IPC__")
            elsewhere = os.path.join(root, "elsewhere")
            # Later than the script's own answer: the old process ends with the call.
            session.execute("const [p] = arguments;"
                            "setTimeout(() => window.__KELSA_IPC__.invoke('set_data_dir', { path: p }), 300)",
                            elsewhere)
            # The new process writes to the same standard output as the old one.
            deadline = time.monotonic() + 60
            while f"OCR 数据目录 data={elsewhere} " not in driver.log_text():
                self.assertLess(time.monotonic(), deadline, driver.log_text())
                time.sleep(0.1)
            log = driver.log_text()
            new_pid = int(re.search(r"程序重新启动 pid=(\d+)", log).group(1))
            with open(f"/proc/{new_pid}/cmdline", "rb") as f:
                self.assertEqual(f.read().split(b"\0")[:2], [BINARY.encode(), b"--automation"])
            self.assertTrue(os.path.isdir(os.path.join(elsewhere, "jobs")))
            self.assertEqual(log.count("OCR 引擎目录"), 2)
        finally:
            if new_pid:
                os.kill(new_pid, signal.SIGTERM)
            driver.close()
            shutil.rmtree(root, ignore_errors=True)


@unittest.skipUnless(BINARY and os.environ.get("DISPLAY"), "needs the program and a display (xvfb-run)")
class RestartWhileBusyTest(unittest.TestCase):
    def test_two_changes_while_the_engine_is_busy_start_one_program_at_once(self):
        root = tempfile.mkdtemp(prefix="kelsa-e2e-busy-")
        env = program_env(root)
        # An engine whose calls the test holds: the scripted stand-in, run by a
        # fake interpreter in place of the real one.
        fake = os.path.join(root, "python")
        fixtures = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures")
        with open(fake, "w") as f:
            f.write(f"#!/bin/sh\nexec /usr/bin/python3 {os.path.abspath(fixtures)}/scripted_worker.py\n")
        os.chmod(fake, 0o755)
        env["KELSA_OCR_PYTHON"] = fake
        driver = Driver(WEBDRIVER, os.path.join(OUT, "busy-log.txt"), env)
        started = []
        try:
            session = Session(driver, BINARY, ["--automation"])
            session.wait_for("return document.readyState === 'complete' && !!window.__KELSA_IPC__")
            old = [p for p in children_of(driver.process.pid) if alive(p)]
            self.assertEqual(len(old), 1)
            one, two = os.path.join(root, "one"), os.path.join(root, "two")
            # An engine call that never ends by itself, then two changes at once,
            # later than the script's own answer: the old process ends with them.
            session.execute("""
              const [gate] = arguments;
              window.__KELSA_IPC__.invoke('engine_call', { method: 'test.wait', params: { gate } });""",
                            os.path.join(root, "never"))
            deadline = time.monotonic() + 60
            while "OCR 引擎进程已启动" not in driver.log_text():
                self.assertLess(time.monotonic(), deadline, driver.log_text())
                time.sleep(0.1)
            session.execute("""
              const [one, two] = arguments;
              setTimeout(() => {
                window.__KELSA_IPC__.invoke('set_data_dir', { path: one });
                window.__KELSA_IPC__.invoke('set_data_dir', { path: two });
              }, 300);""", one, two)
            # The new program is up once it names its data folder (a loaded
            # machine takes seconds to start a window); only the old one
            # starts programs, so once it has ended no second one can come.
            while not re.search(r"OCR 数据目录 data=(%s|%s) " % (re.escape(one), re.escape(two)), driver.log_text()):
                self.assertLess(time.monotonic(), deadline + 60, driver.log_text())
                time.sleep(0.1)
            while alive(old[0]):
                self.assertLess(time.monotonic(), deadline + 120, "the old program still runs")
                time.sleep(0.1)
            log = driver.log_text()
            started = [int(p) for p in re.findall(r"程序重新启动 pid=(\d+)", log)]
            self.assertEqual(len(started), 1, log)
            self.assertTrue(alive(started[0]))
            self.assertEqual(log.count("OCR 引擎目录"), 2, log)
        finally:
            for pid in started or [int(p) for p in re.findall(r"程序重新启动 pid=(\d+)", driver.log_text())]:
                if alive(pid):
                    os.kill(pid, signal.SIGTERM)
            driver.close()
            shutil.rmtree(root, ignore_errors=True)


def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                        found.append(int(entry))
            except (OSError, IndexError, ValueError):
                pass
    return found


def cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read()
    except OSError:
        return b""


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


@unittest.skipUnless(BINARY and os.environ.get("DISPLAY"), "needs the program and a display (xvfb-run)")
class CloseTest(unittest.TestCase):
    def test_closing_the_window_stops_the_engine_and_ends_the_program(self):
        root = tempfile.mkdtemp(prefix="kelsa-e2e-close-")
        driver = Driver(WEBDRIVER, os.path.join(OUT, "close-log.txt"), program_env(root))
        try:
            session = Session(driver, BINARY, ["--automation"])
            session.wait_for("return document.readyState === 'complete' && !!window.__KELSA_IPC__")
            ping = session.execute_async(INVOKE, "engine_ping", {})
            self.assertTrue(ping["ok"], ping)
            programs = [p for p in children_of(driver.process.pid) if alive(p)]
            self.assertEqual(len(programs), 1)
            engines = [p for p in children_of(programs[0]) if alive(p) and b"worker.py" in cmdline(p)]
            self.assertEqual(len(engines), 1, "the engine process runs after a ping")
            session.delete()  # closes the view, and so the window
            deadline = time.monotonic() + 30
            while alive(programs[0]) or any(alive(p) for p in engines):
                self.assertLess(time.monotonic(), deadline, "program or engine still running")
                time.sleep(0.1)
        finally:
            driver.close()
            shutil.rmtree(root, ignore_errors=True)


def seed_done_job(app_dir, text="ཀ་ཁ་ག་"):
    """Writes a recognised one-page job, with one block, into the data folder
    before the program starts; answers its id."""
    from PIL import Image

    job_id = "job_" + "5eed" * 8
    folder = os.path.join(app_dir, "jobs", job_id)
    os.makedirs(os.path.join(folder, "pages"))
    Image.new("RGB", (800, 400), "white").save(os.path.join(folder, "pages", "page-001.jpg"))
    with open(os.path.join(folder, "original"), "wb") as f:
        f.write(b"\xff\xd8\xff")
    page = {"index": 1, "state": "done", "text": text,
            "lines": [{"id": "b1", "text": text, "bbox": {"x": 10, "y": 10, "w": 300, "h": 60}}],
            "error": None, "dimensions": {"width": 800, "height": 400}, "segmentation": None}
    record = {"id": job_id, "owner": "local", "accountFingerprint": None, "name": "seed.jpg", "kind": "image",
              "mode": "tibetan", "state": "done", "createdAt": "2026-12-01T10:00:00Z",
              "updatedAt": "2026-12-01T10:00:00Z", "totalPages": 1, "donePages": 1, "pages": [page], "text": text,
              "error": None, "expiresAt": 0}
    with open(os.path.join(folder, "job.json"), "w", encoding="utf-8") as f:
        json.dump(record, f, ensure_ascii=False, indent=2)
    return job_id


CLOSE_CONFIRM = "有未保存的校对内容，关闭窗口将丢失未保存的修改。确定关闭？"


@unittest.skipUnless(BINARY and os.environ.get("DISPLAY"), "needs the program and a display (xvfb-run)")
class CloseAsksThePageTest(unittest.TestCase):
    """The window's close (as the window manager's close button sends it) asks
    the page first; a page that does not answer does not keep the window open."""

    def start(self, name):
        self.root = tempfile.mkdtemp(prefix=f"kelsa-e2e-{name}-")
        env = program_env(self.root)
        seed_done_job(os.path.join(env["XDG_DATA_HOME"], "app.kelsa.ocr"))
        os.makedirs(OUT, exist_ok=True)
        self.driver = Driver(WEBDRIVER, os.path.join(OUT, f"{name}-log.txt"), env)
        self.addCleanup(shutil.rmtree, self.root, True)
        self.addCleanup(self.driver.close)
        self.session = Session(self.driver, BINARY, ["--automation"])
        self.session.wait_for("return document.readyState === 'complete' && !!document.querySelector('.dropzone')")
        programs = [p for p in children_of(self.driver.process.pid) if alive(p)]
        self.assertEqual(len(programs), 1)
        return programs[0]

    def request_close(self):
        reply = self.session.execute_async(INVOKE, "shell:test.requestClose", {})
        self.assertTrue(reply["ok"], reply)

    def wait_for_exit(self, program, timeout=60):
        deadline = time.monotonic() + timeout
        while alive(program):
            self.assertLess(time.monotonic(), deadline, "the program still runs")
            time.sleep(0.1)

    def click(self, xpath):
        found = self.session.post("/element", {"using": "xpath", "value": xpath})
        self.session.post(f"/element/{list(found.values())[0]}/click")

    def test_an_open_block_edit_is_asked_about_and_kept_when_declined(self):
        program = self.start("close-ask")
        self.click("//button[normalize-space()='历史']")
        self.session.wait_for("return !!document.querySelector('.history-name')")
        self.click("//button[normalize-space()='查看']")
        self.session.wait_for("return !!document.querySelector(\".block-editor button[data-block='b1']\")")
        # The proofing screen lays itself out again once the page image has loaded (a
        # leaf goes above its text): click the block after that, not during.
        self.session.wait_for("const i = document.querySelector('.proofing-image-wrap img');"
                              " return !!i && i.complete && i.naturalWidth > 0")
        self.session.execute("return new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)))")
        self.click("//*[contains(@class,'block-editor')]//button[@data-block='b1']")
        self.session.wait_for("return !!document.querySelector('textarea.block-edit-text')")

        self.request_close()
        self.assertEqual(self.session.question(), CLOSE_CONFIRM)
        self.session.answer(False)
        # Declined: the window, the page and the open edit stay.
        self.session.wait_for("return !!document.querySelector('textarea.block-edit-text')")
        self.assertTrue(alive(program))

        self.request_close()
        self.assertEqual(self.session.question(), CLOSE_CONFIRM)
        self.session.answer(True, ends_window=True)
        self.wait_for_exit(program)

    def test_a_page_that_does_not_answer_is_closed_all_the_same(self):
        program = self.start("close-hung")
        # The page's own answer is sent, but the page is kept busy before it can leave.
        # Asked from a task of its own, after the script has answered: the page
        # is busy, and the window goes, soon after the close is asked.
        self.session.execute("window.__KELSA_IPC__.listen('shell:close-requested', () => {"
                             " const end = Date.now() + 120000; while (Date.now() < end) {} });"
                             "setTimeout(() => window.__KELSA_IPC__.invoke('shell:test.requestClose', {}), 0);")
        self.wait_for_exit(program)
        self.assertIn("页面未答复关闭请求，直接关闭窗口", self.driver.log_text())


def dismiss_start_failure(program, timeout=120):
    """Waits for the program's start-failure dialog, closes it as a person
    would, and returns the program's exit status and standard error."""
    deadline = time.monotonic() + timeout
    while program.poll() is None and time.monotonic() < deadline:
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "Kelsa OCR 无法启动"],
                               capture_output=True, text=True, timeout=20)
        window = found.stdout.split()[0] if found.stdout.split() else None
        if window:
            subprocess.run(["xdotool", "windowfocus", window], capture_output=True, timeout=20)
            subprocess.run(["xdotool", "key", "--window", window, "Escape"], capture_output=True, timeout=20)
        time.sleep(0.2)
    # A key whose window went away between its press and its release stays
    # down for the display, and would cancel the next test's dialogs and drags.
    subprocess.run(["xdotool", "keyup", "Escape"], capture_output=True, timeout=20)
    out, err = program.communicate(timeout=30)
    return program.returncode, out.decode(), err.decode()


@unittest.skipUnless(BINARY and os.environ.get("DISPLAY") and shutil.which("xdotool"),
                     "needs the program, a display (xvfb-run) and xdotool")
class FatalStartTest(unittest.TestCase):
    def test_application_folder_that_cannot_be_made_ends_the_start(self):
        root = tempfile.mkdtemp(prefix="kelsa-e2e-fatal-")
        try:
            env = program_env(root)
            blocker = os.path.join(root, "blocker")
            open(blocker, "w").close()
            env["XDG_DATA_HOME"] = os.path.join(blocker, "xdg")  # a file where a folder must go
            program = subprocess.Popen([BINARY], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            status, out, err = dismiss_start_failure(program)
            self.assertEqual(status, 101)
            self.assertIn("无法创建应用数据目录：Not a directory (os error 20)", err)
            self.assertIn("OCR 引擎目录", out)
            self.assertNotIn("OCR 数据目录", out)
        finally:
            shutil.rmtree(root, ignore_errors=True)

    def test_a_second_window_on_the_same_data_folder_shows_why_and_ends(self):
        root = tempfile.mkdtemp(prefix="kelsa-e2e-twice-")
        env = program_env(root)
        driver = Driver(WEBDRIVER, os.path.join(OUT, "twice-log.txt"), env)
        try:
            session = Session(driver, BINARY, ["--automation"])
            session.wait_for("return document.readyState === 'complete' && !!window.__KELSA_IPC__")
            second = subprocess.Popen([BINARY], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            status, _, err = dismiss_start_failure(second)
            self.assertEqual(status, 101)
            data = os.path.join(env["XDG_DATA_HOME"], "app.kelsa.ocr")
            self.assertIn(f"数据目录正在被另一个 Kelsa OCR 使用：{data}", err)
            # The first window works on.
            self.assertTrue(session.execute_async(INVOKE, "app_info", {})["ok"])
            session.delete()
        finally:
            driver.close()
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
