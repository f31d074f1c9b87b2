"""End to end through the recognition workspace and the proofing screen, as a
user walks it: the real program in its window, the real OCR engine, driven by
WebKitWebDriver under a virtual display. Saves screenshots of the proofing screen for a
person to look at."""

import json
import os
import random
import re
import sys
import time
import unittest
import zipfile

from PIL import Image
from window_test import BINARY, OUT, ProgramCase

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "engine", "tests"))
import make_fixtures  # noqa: E402  (the engine's own Tibetan page generator)

TIBETAN = re.compile("[\u0f00-\u0fff]")




def badge_reads(label):
    return f"return document.querySelector('.proofing .badge')?.textContent === '{label}'"


@unittest.skipUnless(BINARY and os.environ.get("DISPLAY"), "needs the program and a display (xvfb-run)")
class ProofingTest(ProgramCase):
    PREFIX = "kelsa-e2e-proofing-"
    LOG = "proofing-log.txt"

    @classmethod
    def prepare(cls):
        font = make_fixtures.find_font()
        rng = random.Random(11)
        leaves = [make_fixtures.render_pecha(rng, font)[0] for _ in range(2)]
        cls.two_pages = os.path.join(cls.root, "dpe-cha.pdf")
        make_fixtures.make_pdf(cls.two_pages, leaves)
        cls.long_job = os.path.join(cls.root, "long-dpe-cha.pdf")
        make_fixtures.make_pdf(cls.long_job, leaves * 20)
        # A scanned page with nothing on it: the engine finds no text, so the
        # proofing screen offers the page-text editor, where the user types it.
        cls.blank_page = os.path.join(cls.root, "blank.png")
        Image.new("RGB", (1200, 1600), "white").save(cls.blank_page)

    # --- helpers ---------------------------------------------------------------

    def job_json(self, job_id):
        jobs_dir = self.invoke("app_info")["jobsDir"]
        with open(os.path.join(jobs_dir, job_id, "job.json"), encoding="utf-8") as f:
            return json.load(f)

    def newest_job(self):
        return self.invoke("list_jobs")[0]

    def select(self, selector, start, end):
        self.session.execute(
            "const [selector, start, end] = arguments; const area = document.querySelector(selector);"
            "area.focus(); area.setSelectionRange(start, end);", selector, start, end)

    def new_file(self):
        if self.session.execute("return !!document.querySelector('.proofing')"):
            self.click(self.button("识别新文件"))
        self.session.wait_for("return !!document.querySelector('.dropzone')", 10)

    def shot(self, name):
        path = os.path.join(OUT, name)
        self.session.screenshot(path)
        print(f"\nscreenshot: {path}")

    # --- the walk ----------------------------------------------------------------

    def test_a_recognise_and_proofread_a_two_page_pecha(self):
        # Picked through the file dialog, which under the test flag answers at once.
        self.invoke("shell:test.answerDialog", {"answer": [self.two_pages]})
        self.click(self.button("选择文件"))
        self.session.wait_for("return !!document.querySelector('.proofing')", 180)
        self.assertEqual(self.session.execute("return document.querySelector('.proofing-filename').textContent"),
                         "dpe-cha.pdf")
        # Both pages reach "已完成", as the badge and the thumbnails' tooltips say.
        self.session.wait_for(badge_reads("已完成"), 420)
        titles = self.session.execute("return [...document.querySelectorAll('.proofing-thumb')].map((t) => t.title)")
        self.assertEqual(titles, ["已完成", "已完成"])
        # Tibetan text beside the page image.
        self.session.wait_for(
            "const img = document.querySelector('.proofing-image-wrap img');"
            "return !!img && img.complete && img.naturalWidth > 0", 30)
        # The engine returns each line with its box: the compare view lists them
        # as blocks beside the image, with their outlines over it.
        lines = self.session.execute(
            "return [...document.querySelectorAll('.block-editor button[data-block]')].map((b) => b.textContent)")
        self.assertGreater(len(lines), 2)
        self.assertGreater(len(TIBETAN.findall("".join(lines))), 40, lines)
        self.assertEqual(self.session.execute("return document.querySelectorAll('.proofing-outline').length"), len(lines))
        self.shot("proofing-e2e-page1.png")

        # Change the first word of the first line, as a user selects it and types over it, then saves.
        first_block = self.session.execute(
            "return document.querySelector('.block-editor button[data-block]').dataset.block")
        self.click(self.element("css selector", f".block-editor button[data-block='{first_block}']"))
        area = self.element("css selector", "textarea.block-edit-text")
        text = self.session.execute("return document.querySelector('textarea.block-edit-text').value")
        word = "བཀྲ་ཤིས་"
        start = len(text) - len(text.lstrip())
        first = re.match(r"[^་\s]+་?", text[start:])
        self.assertIsNotNone(first, text)
        self.select(".block-edit-text", start, start + len(first.group(0)))
        self.session.post(f"/element/{area}/value", {"text": word})
        edited = text[:start] + word + text[start + len(first.group(0)):]
        self.assertEqual(self.session.execute("return document.querySelector('textarea.block-edit-text').value"), edited)
        self.shot("proofing-e2e-block-edit.png")
        self.watch_toasts()
        self.click(self.button("保存"))
        self.session.wait_for("return !document.querySelector('textarea.block-edit-text')", 20)
        self.assertEqual(self.wait_watched_toast("已保存"), "已保存")
        job_id = self.newest_job()["id"]
        stored = self.job_json(job_id)
        block = next(l for l in stored["pages"][0]["lines"] if l["id"] == first_block)
        self.assertEqual(block["text"], edited)
        self.assertIn(word, stored["pages"][0]["text"])
        self.assertIn(word, stored["text"])

        # A correction typed into a line is kept when the next line is clicked,
        # as a proofreader moves on: saved, not put back to the OCR reading.
        ids = self.session.execute(
            "return [...document.querySelectorAll('.block-editor [data-block]')].map((b) => b.dataset.block)")
        second, third = ids[1], ids[2]
        self.click(self.element("css selector", f".block-editor button[data-block='{second}']"))
        area = self.element("css selector", "textarea.block-edit-text")
        self.session.post(f"/element/{area}/value", {"text": "ཀཁག"})
        typed = self.session.execute("return document.querySelector('textarea.block-edit-text').value")
        self.click(self.element("css selector", f".block-editor button[data-block='{third}']"))
        self.session.wait_for(
            f"return document.querySelector('.block-edit')?.dataset.block === '{third}'", 20)
        shown = self.session.execute(
            f"return document.querySelector(\".block-editor button[data-block='{second}']\").textContent")
        self.assertEqual(shown, typed.strip())
        stored = self.job_json(job_id)
        self.assertEqual(next(l for l in stored["pages"][0]["lines"] if l["id"] == second)["text"], typed)
        self.session.execute("[...document.querySelectorAll('.block-edit button')].find((b) => b.textContent === '取消').click()")
        self.session.wait_for("return !document.querySelector('textarea.block-edit-text')", 20)

        # Export through the save dialog: until the program has the export
        # commands the bar shows their refusal after its prefix.
        out = os.path.join(self.root, "out", "dpe-cha.docx")
        self.invoke("shell:test.answerDialog", {"answer": out})
        self.watch_toasts()
        self.click(self.button("Word"))
        self.wait_watched_toast("已导出 ")
        self.assertTrue(os.path.isfile(out))
        with zipfile.ZipFile(out) as docx:
            self.assertGreater(len(TIBETAN.findall(docx.read("word/document.xml").decode("utf-8"))), 40)

        # The second page, by the next-page button.
        self.click(self.element("css selector", "button[aria-label='下一页']"))
        self.session.wait_for(
            "return document.querySelector('.proofing-result-head h2').textContent === '第 2 页'"
            " && document.querySelector('.proofing-image-wrap img')?.naturalWidth > 0", 30)
        page2 = self.session.execute("return document.querySelector('.block-editor').textContent")
        self.assertGreater(len(TIBETAN.findall(page2)), 40, page2)
        self.shot("proofing-e2e-page2.png")

    def test_b_type_the_text_of_an_empty_page_and_let_it_autosave(self):
        self.new_file()
        # Dropped from the file manager this time.
        self.drop(self.blank_page)
        self.session.wait_for(badge_reads("已完成"), 120)
        self.session.wait_for("return !!document.querySelector('textarea.proofing-page-text')", 10)
        area = self.element("css selector", "textarea.proofing-page-text")
        self.select(".proofing-page-text", 0, 0)
        # "未保存" shows only until the autosave, 0.8 s after the last key: a
        # loaded machine may let that pass before the next look, so every
        # status shown from the typing on is kept.
        self.session.execute(
            "window.__statuses = [];"
            "const note = () => { const t = document.querySelector('.proofing-result-head .muted')?.textContent;"
            "  if (window.__statuses.at(-1) !== t) window.__statuses.push(t); };"
            "new MutationObserver(note).observe(document.body, {childList: true, subtree: true, characterData: true});")
        self.session.post(f"/element/{area}/value", {"text": "ཀ་ཁ་ག་ང་"})
        self.session.wait_for("return window.__statuses.includes('未保存')", 10)
        job_id = self.newest_job()["id"]
        deadline = time.monotonic() + 20
        while self.job_json(job_id)["pages"][0]["text"] != "ཀ་ཁ་ག་ང་":
            self.assertLess(time.monotonic(), deadline, "the typed text never reached job.json")
            time.sleep(0.2)
        self.session.wait_for(
            "return document.querySelector('.proofing-result-head .muted').textContent === '本页文本'", 10)
        self.assertEqual(self.job_json(job_id)["text"], "ཀ་ཁ་ག་ང་")
        self.shot("proofing-e2e-autosaved.png")

    def test_c_cancel_a_long_job(self):
        self.new_file()
        self.drop(self.long_job)
        self.session.wait_for(badge_reads("识别中"), 120)
        self.shot("proofing-e2e-running.png")
        # The notice follows the command's answer, the badge the job's poll:
        # either may come first.
        self.watch_toasts()
        self.click(self.button("取消"))
        self.session.wait_for(badge_reads("已取消"), 30)
        self.assertEqual(self.wait_watched_toast("已取消", 30), "已取消")
        self.assertIsNone(self.session.execute(
            "return [...document.querySelectorAll('.proofing-actions button')].find((b) => b.textContent === '取消') ?? null"))
        self.shot("proofing-e2e-cancelled.png")
        job = self.newest_job()
        self.assertEqual(job["name"], "long-dpe-cha.pdf")
        self.assertEqual(self.job_json(job["id"])["state"], "cancelled")


if __name__ == "__main__":
    unittest.main()
