"""Every screen of the real window readable, as a person would see it in
WebKitGTK: in both interface languages, in the light and the dark theme, at
the smallest window (900×600), the first one (1200×800) and a laptop's (1440×900). The page's own
audit (web/tests/browser/audit.js, shared with the Chromium checks) fails on
content sticking out of its container sideways, Chinese drawn as boxes or
as another script's punctuation, Chinese not marked as Chinese, Tibetan
interface text smaller than Noto Serif Tibetan, and faint text. Leaves one
screenshot per screen, language, theme and size in build/e2e/readable-*.png."""

import os
import random
import sys
import time
import unittest

from window_test import BINARY, OUT, ProgramCase

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "engine", "tests"))
import make_fixtures  # noqa: E402  (the engine's own Tibetan page generator)

AUDIT = open(os.path.join(HERE, "..", "..", "web", "tests", "browser", "audit.js"), encoding="utf-8").read()
AUDIT_OPTIONS = {
    "fullWidthPunctuation": True,
    "sideways": [".history-table-card", ".proofing-image", ".md-view", ".ocr-doc-table-wrap"],
}
SIZES = [(900, 600), (1200, 800), (1440, 900)]

# The history table's column widths after the name, and the heights of the
# first row's cells (one line each).
HISTORY_COLUMNS = """
return {
  widths: [...document.querySelectorAll('.history-table th')].slice(1).map((th) => Math.round(th.getBoundingClientRect().width)),
  heights: [...new Set([...document.querySelectorAll('.history-table tbody tr:first-child td')]
    .map((td) => Math.round(td.getBoundingClientRect().height)))],
};
"""

FONTS = """
const done = arguments[arguments.length - 1];
Promise.all(["Uchen Sarchen", "Noto Sans Tibetan"].map((f) => document.fonts.load(`16px "${f}"`, "བོད")))
  .then(() => done(true), (e) => done(String(e)));
"""

# Sidebar entries by position, the same in both languages.
SIDEBAR = "document.querySelectorAll('.sidebar-link')[arguments[0]].click()"
SCREENS = [
    ("workspace", 0, None, ".dropzone"),
    ("proofing", None, "[...document.querySelectorAll('button')].find((b) => b.textContent === '打开最近一次').click()",
     ".proofing-image-wrap img"),
    ("books", 1, None, ".dropzone"),
    ("ebook", 2, None, ".ebook-shell"),
    ("library", 2, "[...document.querySelectorAll('.ebook-switch .tab')].at(-1).click()", ".book-item"),
    ("book", None, "document.querySelector('.book-item').click()", ".book-detail .book-files"),
    ("history", 3, None, ".history-table"),
    ("account", 4, None, ".account-page"),
    ("guide", 5, None, ".guide-steps"),
    ("settings", 6, None, ".settings-details-card code"),
]


class ReadableScreens:
    """The walk, for a program started in one theme."""

    THEME = "light"

    @classmethod
    def prepare(cls):
        if cls.THEME == "dark":
            cls.env["GTK_THEME"] = "Adwaita:dark"
        font = make_fixtures.find_font()
        leaf = make_fixtures.render_pecha(random.Random(5), font)[0]
        cls.pdf = os.path.join(cls.root, "dpe-cha.pdf")
        make_fixtures.make_pdf(cls.pdf, [leaf])

    def settle(self):
        self.session.execute_async(
            "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)))")

    def show(self, name, entry, step, ready):
        if entry is not None:
            self.session.execute(SIDEBAR, entry)
        if step is not None:
            self.session.wait_for(f"try {{ {step}; return true; }} catch (e) {{ return null; }}", 20)
        self.session.wait_for("return !!document.querySelector(arguments[0])", 30, ready)
        self.settle()

    def test_every_screen_readable(self):
        # A recognised job in a book, so that the history and the library have rows.
        job = self.invoke("submit_job", {"args": {"path": self.pdf, "name": None, "mode": "tibetan"}})
        deadline = time.monotonic() + 300
        while self.invoke("get_job", {"id": job["id"]})["state"] in ("queued", "running"):
            self.assertLess(time.monotonic(), deadline, "the job did not finish")
            time.sleep(0.5)
        book = self.invoke("create_book", {"title": "བཀའ་འགྱུར། པོད་དང་པོ།", "mode": "tibetan"})
        self.invoke("attach_jobs", {"id": book["id"], "jobIds": [job["id"]]})
        self.assertIs(self.session.execute_async(FONTS), True)

        problems = []
        for locale in ("zh", "bo"):
            self.invoke("set_locale", {"locale": locale})
            # The old page is marked, and the reload asked after the script's
            # answer: the waits below must find the new page, not the old one
            # still shown (in the language asked, the first time round)
            # before a loaded machine has begun the reload.
            self.session.execute("window.__beforeReload = true; setTimeout(() => location.reload(), 0)")
            self.session.wait_for("return !window.__beforeReload && !!document.querySelector(arguments[0])", 60,
                                  f".locale-root.locale-{locale}")
            self.session.wait_for("return !!document.querySelector('.connection-status .dot.ok')", 120)
            self.assertIs(self.session.execute_async(FONTS), True)
            for name, entry, step, ready in SCREENS:
                self.show(name, entry, step, ready)
                for width, height in SIZES:
                    self.session.post("/window/rect", {"x": 0, "y": 0, "width": width, "height": height})
                    self.session.wait_for("return Math.abs(innerWidth - arguments[0]) < 40", 10, width)
                    self.settle()
                    label = f"{name}-{locale}-{self.THEME}-{width}x{height}"
                    self.session.screenshot(os.path.join(OUT, f"readable-{label}.png"))
                    found = self.session.execute(f"return ({AUDIT})(arguments[0])", AUDIT_OPTIONS)
                    problems += [f"{label}: {p}" for p in found]
                    if name == "history":
                        # The columns hold their widths; a narrow window scrolls the table.
                        columns = self.session.execute(HISTORY_COLUMNS)
                        if columns["widths"] != [96, 64, 84, 120, 165, 200] or len(columns["heights"]) != 1:
                            problems.append(f"{label}: history columns {columns}")
        self.maxDiff = None
        self.assertEqual(problems[:40], [], f"{len(problems)} problems")


@unittest.skipUnless(BINARY and os.environ.get("DISPLAY"), "needs the program and a display (xvfb-run)")
class ReadableLightTest(ReadableScreens, ProgramCase):
    PREFIX = "kelsa-e2e-readable-"
    LOG = "readable-light-log.txt"
    THEME = "light"


@unittest.skipUnless(BINARY and os.environ.get("DISPLAY"), "needs the program and a display (xvfb-run)")
class ReadableDarkTest(ReadableScreens, ProgramCase):
    PREFIX = "kelsa-e2e-readable-dark-"
    LOG = "readable-dark-log.txt"
    THEME = "dark"


if __name__ == "__main__":
    unittest.main()
