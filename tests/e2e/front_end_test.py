"""The built front end inside the real window: its engine indicator shows the
real engine's state, and both Tibetan fonts load from the embedded assets.
Run by CTest under `xvfb-run -a` with the window's other end-to-end tests."""

import os
import shutil
import tempfile
import unittest

from webdriver import Driver, Session
from window_test import BINARY, OUT, WEBDRIVER, program_env

FONTS = """
const done = arguments[arguments.length - 1];
Promise.all(["Uchen Sarchen", "Noto Sans Tibetan"].map((f) => document.fonts.load(`16px "${f}"`, "བོད")))
  .then((all) => done(all.map((faces) => faces.map((face) => face.status))), (e) => done(String(e)));
"""

STATUS = """
const status = document.querySelector(".connection-status");
const dot = status && status.querySelector(".dot");
return dot && (dot.classList.contains("ok") || dot.classList.contains("bad"))
  ? { text: status.textContent, dot: dot.className,
      banner: [...document.querySelectorAll(".engine-banner .muted")].map((p) => p.textContent) }
  : null;
"""


@unittest.skipUnless(BINARY and os.environ.get("DISPLAY"), "needs the program and a display (xvfb-run)")
class FrontEndTest(unittest.TestCase):
    def open(self, **env_changes):
        os.makedirs(OUT, exist_ok=True)
        root = tempfile.mkdtemp(prefix="kelsa-front-")
        self.addCleanup(shutil.rmtree, root, True)
        env = program_env(root)
        env.update(env_changes)
        driver = Driver(WEBDRIVER, os.path.join(OUT, "front-end-log.txt"), env)
        self.addCleanup(driver.close)
        session = Session(driver, BINARY, ["--automation"])
        self.addCleanup(session.delete)
        session.wait_for("return document.readyState === 'complete'")
        if not session.execute("return !!document.getElementById('root')"):
            self.skipTest("built without web/dist: the placeholder page is embedded")
        return session

    def test_engine_indicator_shows_the_running_engine(self):
        session = self.open()
        state = session.wait_for(STATUS, 120)
        self.assertEqual(state["text"], "引擎已连接")
        self.assertEqual(state["dot"], "dot ok")
        self.assertEqual(state["banner"], [])
        # app_info answered: the page applied the saved language.
        self.assertEqual(session.execute("return document.documentElement.dataset.locale"), "zh")
        self.assertEqual(session.execute_async(FONTS), [["loaded"], ["loaded"]])
        session.screenshot(os.path.join(OUT, "front-end-window.png"))

    def test_engine_indicator_shows_an_engine_that_cannot_start(self):
        session = self.open(KELSA_OCR_PYTHON="/nonexistent/python3")
        state = session.wait_for(STATUS, 120)
        self.assertEqual(state["text"], "引擎未连接")
        self.assertEqual(state["dot"], "dot bad")
        self.assertEqual(len(state["banner"]), 1)
        self.assertIn("/nonexistent/python3", state["banner"][0])


if __name__ == "__main__":
    unittest.main()
