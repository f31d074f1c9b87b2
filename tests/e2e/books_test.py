"""End to end through the e-book studio and the books library, as a user walks
them: the real program in its window, the real OCR engine, driven by
WebKitWebDriver under a virtual display. One generated Tibetan PDF is
recognised in the studio and exported as an EPUB there, then gathered into a
book in the library, catalogued and exported as a whole book."""

import difflib
import json
import os
import random
import re
import sys
import time
import unittest
import urllib.parse
import zipfile

from PIL import Image

from window_test import BINARY, OUT, ProgramCase

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "engine", "tests"))
import make_fixtures  # noqa: E402  (the engine's own Tibetan page generator)
import outside_readers  # noqa: E402  (EPUBCheck, as the engine's tests run it)

TIBETAN = re.compile("[\u0f00-\u0fff]")
TOAST = "return document.querySelector('.toast')?.textContent ?? null"

# Chooses an option of a React-controlled <select> the way a pick by the user
# reaches React: through the native value setter and a bubbling change event,
# sent from a task of its own. A script that WebDriver runs may find the
# page's microtasks still queued (a command's answer just taken in); the page
# then runs them between the event's listeners, with the change as the
# current event, so React draws what they set at once, which puts the select
# back to its state's value before React's change handler reads it, and the
# choice is lost. A task of its own starts with nothing queued, as the task
# of a user's pick does.
CHOOSE = """
const [selector, value, done] = arguments;
setTimeout(() => {
  const select = document.querySelector(selector);
  if (!select || ![...select.options].some((o) => o.value === value)) return done(null);
  const setter = Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set;
  setter.call(select, value);
  // What the select holds before React handles the change: handling it may
  // reset the select at once (a choice that acts, like attaching a job).
  const chosen = select.value;
  select.dispatchEvent(new Event('change', { bubbles: true }));
  done(chosen);
}, 0);
"""

# Empties a React-controlled field as typing would, from a task of its own (see CHOOSE).
EMPTY_FIELD = """
const [selector, done] = arguments;
setTimeout(() => {
  const field = document.querySelector(selector);
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(field, '');
  field.dispatchEvent(new Event('input', { bubbles: true }));
  done(true);
}, 0);
"""


def epub_texts(path):
    """Every text member of the EPUB (its XHTML, package and navigation), joined."""
    with zipfile.ZipFile(path) as z:
        names = z.namelist()
        mimetype = z.read("mimetype").decode() if "mimetype" in names else None
        texts = "".join(z.read(n).decode("utf-8", errors="replace")
                        for n in names if n.endswith((".xhtml", ".html", ".opf", ".ncx")))
    return mimetype, texts


@unittest.skipUnless(BINARY and os.environ.get("DISPLAY"), "needs the program and a display (xvfb-run)")
class BooksTest(ProgramCase):
    PREFIX = "kelsa-e2e-books-"
    LOG = "books-log.txt"

    @classmethod
    def prepare(cls):
        font = make_fixtures.find_font()
        # A printed book page with a heading over its paragraphs, and a pecha leaf.
        page, cls.blocks = make_fixtures.render_structured_page(random.Random(11), font)
        cls.pdf = os.path.join(cls.root, "gsung-rab.pdf")
        make_fixtures.make_pdf(cls.pdf, [page])
        leaf = make_fixtures.render_pecha(random.Random(5), font)[0]
        cls.long_pdf = os.path.join(cls.root, "mdo-sde.pdf")
        make_fixtures.make_pdf(cls.long_pdf, [leaf] * 8)
        cls.cover = os.path.join(cls.root, "cover.png")
        Image.new("RGB", (60, 90), (150, 40, 30)).save(cls.cover)

    # --- helpers ---------------------------------------------------------------

    def type_into(self, element_id, text):
        self.session.post(f"/element/{element_id}/value", {"text": text})

    def click(self, element_id):
        # Every notice from this click on is kept (a notice stays 2.6 s, which
        # a poll of a loaded machine can miss): wait_toast looks there.
        self.watch_toasts()
        super().click(element_id)

    def wait_toast(self, prefix, timeout=60):
        """The first notice since the last click that starts with `prefix`; fails on a notice of failure."""
        return self.wait_watched_toast(prefix, timeout)

    def shot(self, name):
        # Two frames, so the screenshot shows what the last change painted.
        self.session.execute_async(
            "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)))")
        path = os.path.join(OUT, name)
        self.session.screenshot(path)
        print(f"\nscreenshot: {path}")

    # --- the walk ----------------------------------------------------------------

    def test_a_studio_recognises_a_pdf_and_makes_an_epub(self):
        self.session.post("/window/rect", {"x": 0, "y": 0, "width": 1400, "height": 1000})
        self.click(self.button("电子书"))
        self.session.wait_for("return !!document.querySelector('.ebook-studio .dropzone')", 10)
        # A printed book, the studio's own entry; the PDF dropped from the file manager.
        self.assertEqual(self.session.execute("return document.querySelector('.ebook-modes .is-on strong').textContent"),
                         "藏文书籍")
        self.drop(self.pdf)
        self.session.wait_for(
            "return document.querySelector('.ebook-job-name')?.textContent === 'gsung-rab.pdf'", 60)
        export = "//button[normalize-space()='生成 EPUB']"
        self.session.wait_for(
            "const b = document.evaluate(arguments[0], document, null, 9, null).singleNodeValue;"
            "return !!b && !b.disabled", 420, export)
        self.assertEqual(self.session.execute(
            "return document.querySelector('.ebook-progress p.muted').textContent"), "识别完成 · 1/1 页")
        self.session.wait_for(
            "const img = document.querySelector('.ebook-scan img');"
            "return !!img && img.complete && img.naturalWidth > 0", 30)
        shown = self.session.execute("return document.querySelector('.ebook-preview .ebook-text').textContent")
        self.assertGreater(len(TIBETAN.findall(shown)), 40, shown)
        self.shot("books-e2e-studio-done.png")

        # The title typed here is both the proposed file name and the book's title.
        # The studio put the file's base name in the title field; the user types over it.
        title_field = self.element("css selector", ".ebook-title input")
        self.assertEqual(self.session.execute("return document.querySelector('.ebook-title input').value"),
                         "gsung-rab")
        # Emptied through an input event, so that the page's own state is empty
        # too: a field cleared only in the DOM is refilled by the next render.
        self.session.execute_async(EMPTY_FIELD, ".ebook-title input")
        self.type_into(title_field, "གསུང་རབ")
        out = os.path.join(self.root, "out", "studio", "gsung-rab.epub")
        self.invoke("shell:test.answerDialog", {"answer": out})
        self.click(self.element("xpath", export))
        # The studio shows its failures in its alert line, not in the toast;
        # its notice is looked for among those kept since the click (it shows
        # 2.6 s, which a poll of a loaded machine can miss).
        notice = self.session.wait_for(
            "return (window.__toasts ?? []).find((t) => t.startsWith('已生成 '))"
            " ?? document.querySelector('.ebook-alert')?.textContent ?? null", 180)
        self.assertEqual(notice, "已生成 gsung-rab.epub")
        mimetype, texts = epub_texts(out)
        self.assertEqual(mimetype, "application/epub+zip")
        self.assertEqual(outside_readers.epubcheck(out), {out: []})
        self.assertIn("<dc:title>གསུང་རབ</dc:title>", texts)
        self.assertGreater(len(TIBETAN.findall(texts)), 40)
        # The folder of the exported file goes to the system, which shows it in its file manager.
        self.click(self.button("打开所在文件夹"))
        opened = "交给系统打开 uri=file://" + urllib.parse.quote(os.path.dirname(out)) + "\n"
        deadline = time.monotonic() + 10
        while opened not in self.driver.log_text():
            self.assertLess(time.monotonic(), deadline, self.driver.log_text()[-2000:])
            time.sleep(0.1)
        self.shot("books-e2e-studio-exported.png")

    def test_b_library_gathers_catalogues_and_exports_a_book(self):
        job = self.invoke("list_jobs")[0]
        self.assertEqual((job["name"], job["state"]), ("gsung-rab.pdf", "done"))
        self.click(self.element("xpath", "//button[@role='tab' and normalize-space()='多册书库']"))
        self.session.wait_for("return !!document.querySelector('.books-page .book-create')", 10)

        # A new book of printed pages, selected at once.
        self.type_into(self.element("css selector", "input[aria-label='新书名']"), "བཀའ་འགྱུར། ཀ")
        self.assertEqual(self.session.execute_async(CHOOSE, "select[aria-label='识别入口']", "books"), "books")
        self.click(self.button("新建"))
        self.wait_toast("已创建")
        self.session.wait_for("return !!document.querySelector('.book-detail')", 10)
        self.assertEqual(self.session.execute("return document.querySelector('.book-title-field').value"),
                         "བཀའ་འགྱུར། ཀ")

        # The recognised job goes into it; its pages and progress show.
        self.assertEqual(self.session.execute_async(CHOOSE, ".book-attach select", job["id"]), job["id"])
        self.wait_toast("已加入")
        self.session.wait_for("return document.querySelectorAll('.book-files li').length === 1", 10)
        self.assertEqual(self.session.execute(
            "return document.querySelector('.book-files .book-file-name').textContent"), "1. gsung-rab.pdf")
        self.assertEqual(self.session.execute(
            "return document.querySelector('.book-files li .muted').textContent"), "第 1\u20131 页 · 已完成")
        self.assertEqual(self.session.execute(
            "return document.querySelector('.book-detail > p.muted').textContent"), "藏文书籍 · 1/1 页 · 100%")
        self.assertEqual(self.session.execute(
            "return document.querySelector('.book-detail .badge').textContent"), "已完成")

        # The catalogue, as the user fills it in and saves it.
        self.type_into(self.element("xpath", "//label[span='作者']/input"), "  བུ་སྟོན་  ")
        self.type_into(self.element("xpath", "//label[span='出版社']/input"), "སྡེ་དགེ")
        self.type_into(self.element("xpath", "//label[span='出版信息']/input"), "1733")
        self.assertEqual(self.session.execute_async(CHOOSE, ".book-catalog select", "bo"), "bo")
        self.click(self.button("保存著录"))
        self.wait_toast("著录已保存")
        book = self.invoke("list_books", {"includeArchived": False})[0]
        self.assertEqual({k: book.get(k) for k in ("author", "publisher", "publishedAt", "language")},
                         {"author": "བུ་སྟོན་", "publisher": "སྡེ་དགེ", "publishedAt": "1733", "language": "bo"})
        # The form shows the stored, trimmed values once the library has loaded again.
        self.session.wait_for("return document.querySelector('.book-catalog input').value === 'བུ་སྟོན་'", 10)

        # A cover, picked through the file dialog and shown beside the catalogue.
        self.invoke("shell:test.answerDialog", {"answer": [self.cover]})
        self.click(self.button("上传封面"))
        self.wait_toast("封面已更新")
        self.assertEqual(self.session.wait_for(
            "const img = document.querySelector('.book-cover img');"
            "return img?.complete && img.naturalWidth > 0 ? [img.naturalWidth, img.naturalHeight] : null", 10),
            [60, 90])

        # Renamed in its title field (saved when the field loses focus).
        title = self.element("css selector", ".book-title-field")
        self.type_into(title, " བཀའ་འགྱུར།")
        self.session.execute("document.querySelector('.book-title-field').blur()")
        self.wait_toast("已改名")
        self.session.wait_for("return document.querySelector('.book-item strong').textContent"
                              " === 'བཀའ་འགྱུར། ཀ བཀའ་འགྱུར།'", 10)

        # The heading the engine found on the page is the automatic table of contents;
        # one entry more is added by hand and the whole saved.
        self.session.wait_for("return document.querySelector('.book-review .muted')?.textContent"
                              " === '空页 0 · 目录 自动'", 10)
        heading = self.session.execute("return document.querySelector(\"input[aria-label='第 1 条标题']\")?.value")
        self.assertGreater(difflib.SequenceMatcher(None, self.blocks[0][1][0], heading or "").ratio(), 0.8, heading)
        self.type_into(self.element("css selector", "input[placeholder='新条目标题']"), "  དཀར་ཆག  ")
        self.click(self.button("添加"))
        self.click(self.button("保存目录"))
        self.wait_toast("目录已保存")
        self.assertEqual(self.invoke("get_book", {"id": book["id"]})["toc"],
                         [{"title": heading, "level": 1, "pageNumber": 1},
                          {"title": "དཀར་ཆག", "level": 1, "pageNumber": 1}])
        self.session.wait_for("return document.querySelector('.book-review .muted')?.textContent"
                              " === '空页 0 · 目录 手工'", 10)

        # The three-page sample: the one page, with its text.
        self.click(self.button("抽 3 页预览"))
        self.session.wait_for("return document.querySelectorAll('.book-preview-page').length === 1", 30)
        sample = self.session.execute("return document.querySelector('.book-preview-page .ebook-text').textContent")
        self.assertGreater(len(TIBETAN.findall(sample)), 40, sample)
        self.assertEqual(self.session.execute("return document.querySelector('.book-preview > p').textContent"),
                         "抽了已完成页的头、中、尾共 1 页（1/1）。")
        self.shot("books-e2e-library.png")

        # The whole book as an EPUB, with its catalogue, through the save dialog.
        out = os.path.join(self.root, "out", "books", "bka-gyur.epub")
        self.invoke("shell:test.answerDialog", {"answer": out})
        self.click(self.button("导出整书"))
        self.assertEqual(self.wait_toast("已导出 ", 180), "已导出 bka-gyur.epub")
        mimetype, texts = epub_texts(out)
        self.assertEqual(mimetype, "application/epub+zip")
        self.assertEqual(outside_readers.epubcheck(out), {out: []})
        self.assertGreater(len(TIBETAN.findall(texts)), 40)
        with zipfile.ZipFile(out) as z:
            self.assertTrue([n for n in z.namelist() if n.lower().endswith((".png", ".jpg", ".jpeg"))], z.namelist())
        for value in ("བཀའ་འགྱུར། ཀ བཀའ་འགྱུར།", "བུ་སྟོན་", "དཀར་ཆག"):
            self.assertIn(value, texts)

        # And as Markdown, which the program writes itself: the book's text under its headings.
        markdown = os.path.join(self.root, "out", "books", "bka-gyur.md")
        self.assertEqual(self.session.execute_async(CHOOSE, ".book-export-bar select", "md"), "md")
        self.invoke("shell:test.answerDialog", {"answer": markdown})
        self.click(self.button("导出整书"))
        self.wait_toast("已导出 bka-gyur.md")
        with open(markdown, encoding="utf-8") as f:
            lines = f.read().split("\n")
        self.assertEqual(lines[:3], ["# བཀའ་འགྱུར། ཀ བཀའ་འགྱུར།", "", "## gsung-rab.pdf"])
        self.assertGreater(len(TIBETAN.findall("".join(lines[3:]))), 40)
        with open(os.path.join(self.invoke("app_info")["jobsDir"], job["id"], "job.json"), encoding="utf-8") as f:
            self.assertIn(json.load(f)["text"].strip(), "\n".join(lines))
        self.shot("books-e2e-exported.png")

        # The two PDF kinds, which the engine writes, hold the text as text.
        import fitz
        for fmt in ("pdf-layered", "pdf-reflow"):
            pdf = os.path.join(self.root, "out", "books", f"{fmt}.pdf")
            self.assertEqual(self.session.execute_async(CHOOSE, ".book-export-bar select", fmt), fmt)
            self.invoke("shell:test.answerDialog", {"answer": pdf})
            self.click(self.button("导出整书"))
            self.wait_toast(f"已导出 {fmt}.pdf", 180)
            with fitz.open(pdf) as doc:
                self.assertGreater(len(TIBETAN.findall("".join(page.get_text() for page in doc))), 40, fmt)

        # Archived, it leaves the shelf and cannot be exported; restored, it comes back.
        self.click(self.button("归档"))
        self.wait_toast("已归档")
        self.session.wait_for("return !document.querySelector('.book-item')"
                              " && document.querySelector('.books-page .empty-state p')?.textContent === '还没有书'", 10)
        self.assertTrue(self.session.execute("return document.evaluate(\"//button[normalize-space()='导出整书']\","
                                             " document, null, 9, null).singleNodeValue.disabled"))
        self.click(self.button("取消归档"))
        self.wait_toast("已恢复")
        self.session.wait_for("return document.querySelectorAll('.book-item').length === 1", 10)

        # Deleted after the confirmation: the book goes, its job stays.
        self.click(self.button("删除书"))
        self.assertEqual(self.session.question(), "删除书「བཀའ་འགྱུར། ཀ བཀའ་འགྱུར།」？识别任务会保留。")
        self.session.answer(True)
        self.wait_toast("已删除书")
        self.session.wait_for("return !document.querySelector('.book-detail')", 10)
        self.assertEqual(self.invoke("list_books", {"includeArchived": True}), [])
        self.assertEqual(os.listdir(self.invoke("app_info")["booksDir"]), [])
        self.assertEqual([j["id"] for j in self.invoke("list_jobs")], [job["id"]])

    def test_c_part_of_a_cancelled_job_is_exported_when_asked(self):
        self.click(self.element("xpath", "//button[@role='tab' and normalize-space()='单份 PDF']"))
        self.session.wait_for("return !!document.querySelector('.ebook-studio .dropzone')", 10)
        self.click(self.element("xpath", "//label[.//strong[normalize-space()='木刻经版']]"))
        self.session.wait_for(
            "return document.querySelector('.ebook-modes .is-on strong')?.textContent === '木刻经版'", 10)
        self.drop(self.long_pdf)
        progress = "return document.querySelector('.ebook-progress p.muted')?.textContent ?? ''"
        self.session.wait_for(
            "const t = document.querySelector('.ebook-progress p.muted')?.textContent ?? '';"
            "return /^识别中 · [1-7]\\/8 页$/.test(t)", 300)
        self.click(self.button("取消"))
        self.session.wait_for("return document.querySelector('.ebook-progress p.muted')?.textContent"
                              ".startsWith('已取消')", 30)
        job = self.invoke("list_jobs")[0]
        self.assertEqual((job["name"], job["mode"], job["state"]), ("mdo-sde.pdf", "tibetan", "cancelled"),
                         self.session.execute(progress))
        done = job["donePages"]
        self.assertTrue(0 < done < 8, job)

        self.click(self.element("xpath", "//button[@role='tab' and normalize-space()='多册书库']"))
        self.session.wait_for("return !!document.querySelector('.books-page .book-create')", 10)
        self.type_into(self.element("css selector", "input[aria-label='新书名']"), "མདོ་སྡེ")
        self.click(self.button("新建"))
        self.wait_toast("已创建")
        self.session.wait_for(f"return !!document.querySelector(\".book-attach option[value='{job['id']}']\")", 10)
        self.watch_toasts()
        self.assertEqual(self.session.execute_async(CHOOSE, ".book-attach select", job["id"]), job["id"])
        self.wait_watched_toast("已加入")
        self.assertEqual(self.session.execute("return document.querySelector('.book-title-field').value"), "མདོ་སྡེ")
        self.session.wait_for("return document.querySelectorAll('.book-files li').length === 1", 20)
        self.session.wait_for("return document.querySelector('.book-detail .badge')?.textContent === '已取消'", 10)
        export = "return document.evaluate(\"//button[normalize-space()='导出整书']\", document, null, 9, null)"
        self.assertTrue(self.session.execute(export + ".singleNodeValue.disabled"))
        self.assertEqual(self.session.execute("return document.querySelector('.book-partial').textContent"),
                         f"含缺页导出已完成部分（{done} 页）")
        self.click(self.element("css selector", ".book-partial input"))
        self.assertEqual(self.session.execute_async(CHOOSE, ".book-export-bar select", "json"), "json")
        out = os.path.join(self.root, "out", "partial", "mdo-sde.json")
        self.invoke("shell:test.answerDialog", {"answer": out})
        self.session.wait_for(export + ".singleNodeValue.disabled === false", 10)
        self.click(self.button("导出整书"))
        self.wait_toast("已导出 mdo-sde.json")
        with open(out, encoding="utf-8") as f:
            exported = json.load(f)
        self.assertEqual(exported["title"], "མདོ་སྡེ")
        self.assertEqual([(f["name"], f["pageCount"]) for f in exported["files"]], [("mdo-sde.pdf", 8)])
        self.assertGreater(len(TIBETAN.findall(exported["files"][0]["text"])), 40)
        self.shot("books-e2e-partial.png")

        # The review lists the pages left empty; one click opens the first of them on the proofing screen.
        self.assertEqual(self.session.execute(
            "return [...document.querySelectorAll('.book-review-list li span:nth-child(2)')].map((s) => s.textContent)"),
            [f"第 {n} 页 · mdo-sde.pdf" for n in range(done + 1, 9)])
        self.click(self.element("css selector", ".book-review-list li button"))
        self.session.wait_for("return document.querySelector('.proofing-result-head h2')?.textContent"
                              f" === '第 {done + 1} 页'", 20)
        self.assertEqual(self.session.execute("return document.querySelector('.proofing-filename').textContent"),
                         "mdo-sde.pdf")


if __name__ == "__main__":
    unittest.main()
