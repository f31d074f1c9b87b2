"""End to end through the pecha print layout: the real program in its window
and the real OCR engine under a virtual display, driven by WebKitWebDriver.
A recognised woodblock job opens in the print layout, its preview draws the
faces in the Tibetan font, and the export writes the printable document
where the (test-answered) save dialog pointed. Saves a screenshot of the
preview for a person to look at."""

import base64
import os
import random
import re
import sys
import unittest

from window_test import BINARY, OUT, ProgramCase

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "engine", "tests"))
import make_fixtures  # noqa: E402  (the engine's own Tibetan page generator)

ENGINE_FONT = os.path.join(HERE, "..", "..", "engine", "fonts", "NotoSerifTibetan-Regular.ttf")
TIBETAN = re.compile("[\u0f00-\u0fff]")


# What the preview shows: its status line, the faces drawn (by their place in
# the column: the preview draws only the faces near the view) with their
# labels, lines and captions, and whether the face font registered from the
# program's font has loaded.
PREVIEW = """
const view = document.querySelector('.pecha-embed');
if (!view) return null;
const faces = [...view.querySelectorAll('figure.pecha-face')].map((figure) => ({
  top: parseFloat(figure.style.top),
  label: figure.querySelector('svg').getAttribute('aria-label'),
  lines: [...figure.querySelector('.pecha-face-lines').children].map((t) => t.textContent),
  caption: figure.querySelector('figcaption').textContent,
}));
const lines = view.querySelector('figure .pecha-face-lines');
return {
  status: view.querySelector('div.muted')?.textContent ?? '',
  faces,
  fontFamily: lines ? getComputedStyle(lines).fontFamily : null,
  fontLoaded: [...document.fonts].some((f) => f.family.replace(/"/g, '') === 'PechaTibetan' && f.status === 'loaded')
    && document.fonts.check('22px PechaTibetan', 'ཀ'),
};
"""


@unittest.skipUnless(BINARY and os.environ.get("DISPLAY"), "needs the program and a display (xvfb-run)")
class PechaTest(ProgramCase):
    PREFIX = "kelsa-e2e-pecha-"
    LOG = "pecha-log.txt"

    @classmethod
    def prepare(cls):
        font = make_fixtures.find_font()
        rng = random.Random(5)
        leaves = [make_fixtures.render_pecha(rng, font)[0] for _ in range(2)]
        cls.pdf = os.path.join(cls.root, "gsung-dpe-cha.pdf")
        make_fixtures.make_pdf(cls.pdf, leaves)

    def test_recognised_woodblock_job_prints_as_pecha(self):
        self.drop(self.pdf)
        self.session.wait_for("return !!document.querySelector('.proofing')", 180)
        self.session.wait_for("return document.querySelector('.proofing .badge')?.textContent === '已完成'", 420)

        # The woodblock job offers the tab; the preview lays the job's text out.
        self.click(self.element("xpath", "//button[@role='tab' and normalize-space()='Pecha']"))
        preview = self.session.wait_for(
            "const p = (() => {" + PREVIEW + "})();"
            "return p && p.fontLoaded && p.status.includes('Unicode 藏文排版')"
            " && p.faces.every((f) => f.lines.length > 0) ? p : null", 60)
        job = self.invoke("list_jobs")[0]
        text = self.invoke("get_job", {"id": job["id"]})["text"]
        self.assertGreater(len(TIBETAN.findall(text)), 80, text)
        faces = int(preview["status"].split(" ")[0])
        self.assertGreaterEqual(faces, 1)
        self.assertEqual(preview["status"], f"{faces} 叶面 · Unicode 藏文排版")
        self.assertEqual(preview["fontFamily"], "PechaTibetan, serif")
        self.assertTrue(preview["fontLoaded"])
        # Scrolled through, the result pane shows every face once, in order.
        seen = {}
        pane = "document.querySelector('.proofing-result')"
        while True:
            for face in preview["faces"]:
                seen[face["top"]] = face
            if self.session.execute(f"const p = {pane}; return p.scrollTop + p.clientHeight >= p.scrollHeight - 1"):
                break
            # The faces follow the scroll at the next drawing.
            self.session.execute_async(
                f"const p = {pane}; p.scrollTop += p.clientHeight / 2;"
                "requestAnimationFrame(() => requestAnimationFrame(() => arguments[0]()))")
            # A few faces get their text per task: wait until every face drawn has it.
            preview = self.session.wait_for(
                "const p = (() => {" + PREVIEW + "})(); return p.faces.every((f) => f.lines.length > 0) ? p : null", 10)
        shown = [seen[top] for top in sorted(seen)]
        self.assertEqual([f["label"] for f in shown][:2], ["Pecha ༡", "Pecha ༢"][:faces])
        self.assertEqual(len(shown), faces)
        self.assertEqual(shown[0]["caption"], "第 1 叶 · 正面")
        # Every face holds six lines but the last, and together they hold the
        # job's text without its line breaks.
        lines = [line for face in shown for line in face["lines"]]
        self.assertTrue(all(len(face["lines"]) == 6 for face in shown[:-1]), shown)
        self.assertEqual(re.sub(r"\s", "", "".join(lines)), re.sub(r"\s", "", text))
        self.session.execute(f"{pane}.scrollTop = 0")
        shot = os.path.join(OUT, "pecha-e2e-preview.png")
        self.session.screenshot(shot)
        print(f"\nscreenshot: {shot}")

        # Export: the save dialog is answered by the test, the program writes
        # the file, the page hands the written path to the system opener.
        target = os.path.join(self.root, "out", "print", "gsung-pecha.html")
        self.invoke("shell:test.answerDialog", {"answer": target})
        self.watch_toasts()
        self.click(self.element("xpath", "//button[normalize-space()='导出印刷版']"))
        self.assertEqual(self.wait_watched_toast("已生成印刷文件"), "已生成印刷文件，可在浏览器中打印或保存 PDF")
        self.session.wait_for("return [...document.querySelectorAll('button')]"
                              ".some((b) => b.textContent === '导出印刷版' && !b.disabled)", 30)
        with open(target, encoding="utf-8") as f:
            html = f.read()
        with open(ENGINE_FONT, "rb") as f:
            font64 = base64.b64encode(f.read()).decode()
        self.assertTrue(html.startswith('<!doctype html><html lang="bo">'))
        self.assertIn("<title>gsung-dpe-cha.pdf · Pecha</title>", html)
        self.assertIn(f'url("data:font/ttf;base64,{font64}")', html)
        self.assertIn("@page{size:280mm 80mm;margin:0}", html)
        self.assertEqual(html.count('<section class="leaf">'), faces)
        log = self.driver.log_text()
        self.assertIn("对话框由测试应答 save=true defaultPath=gsung-dpe-cha-pecha.html", log)
        self.assertIn(f"交给系统打开 uri=file://{target}", log)


if __name__ == "__main__":
    unittest.main()
