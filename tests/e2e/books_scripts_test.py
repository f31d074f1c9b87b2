"""End to end: a modern Tibetan book page with Chinese and Latin paragraphs,
recognised in the books workspace of the real window by the real engine,
shows each paragraph as read in its script, in its place; its exports (the
searchable PDF and the EPUB written by the engine, the Word document written
by the program) carry that text, as independent readers extract it."""

import os
import random
import re
import subprocess
import sys
import unittest
import zipfile
import xml.etree.ElementTree as ET

from window_test import BINARY, OUT, ProgramCase

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "engine", "tests"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "engine", "tools"))
import make_fixtures  # noqa: E402  (the engine's own page generator)
from cer import cer  # noqa: E402

W = "{http://schemas.openxmlformats.org/wordprocessingml/2006/main}"


def docx_text(path):
    """The paragraphs of a Word document, from its XML."""
    with zipfile.ZipFile(path) as z:
        root = ET.fromstring(z.read("word/document.xml"))
    return "\n".join("".join(t.text or "" for t in p.iter(W + "t")) for p in root.iter(W + "p"))


def epub_text(path):
    """The text of every XHTML document of an EPUB."""
    out = []
    with zipfile.ZipFile(path) as z:
        for name in z.namelist():
            if name.endswith((".xhtml", ".html")):
                out.append("".join(ET.fromstring(z.read(name)).itertext()))
    return "\n".join(out)


def pdf_text(path):
    return subprocess.run(["pdftotext", "-enc", "UTF-8", path, "-"], stdout=subprocess.PIPE, check=True
                          ).stdout.decode("utf-8")


def squeezed(text):
    return re.sub(r"\s", "", text)


@unittest.skipUnless(BINARY and os.environ.get("DISPLAY"), "needs the program and a display (xvfb-run)")
class BooksScriptsTest(ProgramCase):
    PREFIX = "kelsa-e2e-scripts-"
    LOG = "books-scripts-log.txt"

    @classmethod
    def prepare(cls):
        page, cls.blocks = make_fixtures.render_mixed_page(random.Random(3), make_fixtures.find_font(),
                                                           traditional="serif-tc")
        cls.pdf = os.path.join(cls.root, "preface.pdf")
        make_fixtures.make_pdf(cls.pdf, [page])

    def paragraph(self, script):
        """The printed text of the page's paragraph in a script."""
        return "".join(next(lines for s, lines in self.blocks if s == script))

    def test_a_mixed_page_is_read_in_its_scripts_and_exported(self):
        self.session.post("/window/rect", {"x": 0, "y": 0, "width": 1400, "height": 1000})
        self.click(self.element("xpath", "//nav//button[contains(normalize-space(), '藏文书籍')]"))
        self.session.wait_for("return !!document.querySelector('.dropzone')", 10)
        self.drop(self.pdf)
        self.session.wait_for("return !!document.querySelector('.proofing')", 180)
        self.session.wait_for("return document.querySelector('.proofing .badge')?.textContent === '已完成'", 600)
        job = self.invoke("list_jobs")[0]
        self.assertEqual((job["mode"], job["state"]), ("books", "done"))

        # The page's blocks as the proofing screen shows them, in reading order.
        shown = self.session.wait_for(
            "const b = [...document.querySelectorAll('.block-item')].map((e) => e.textContent);"
            "return b.length ? b : null", 30)
        chinese, latin = self.paragraph("zh"), self.paragraph("en")
        at = {}
        for name, source in (("zh", chinese), ("en", latin)):
            found = [n for n, text in enumerate(shown) if cer(source, text) < 0.05]
            self.assertEqual(len(found), 1, (name, shown))
            at[name] = found[0]
        # Where the page prints them: after the first Tibetan paragraph, Chinese before Latin.
        self.assertGreater(len(re.findall("[\u0f40-\u0fbc]", shown[0])), 40, shown[0])
        self.assertEqual((at["zh"], at["en"]), (1, 2), shown)
        path = os.path.join(OUT, "books-scripts-e2e-proofing.png")
        self.session.screenshot(path)
        print(f"\nscreenshot: {path}")

        # Its exports carry the Chinese (traditional characters too) and Latin text as read.
        blocks = self.invoke("get_job", {"id": job["id"]})["pages"][0]["lines"]
        read = [b["text"] for b in blocks if b.get("script") in ("zh", "en")]
        self.assertEqual(len(read), 3, blocks)
        out = os.path.join(self.root, "out")
        os.makedirs(out, exist_ok=True)
        files = {
            "docx": (self.invoke("export_job", {"args": {"id": job["id"], "format": "docx",
                                                          "path": os.path.join(out, "p.docx")}}), docx_text),
            "pdf": (self.invoke("export_job", {"args": {"id": job["id"], "format": "pdfLayered",
                                                         "path": os.path.join(out, "p.pdf")}}), pdf_text),
            "epub": (self.invoke("export_job_ebook", {"args": {"id": job["id"], "format": "epub", "title": None,
                                                               "path": os.path.join(out, "p.epub")}}), epub_text),
        }
        for kind, (result, extract) in files.items():
            with self.subTest(export=kind):
                text = squeezed(extract(result["path"]))
                for block in read:
                    self.assertIn(squeezed(block), text, kind)


if __name__ == "__main__":
    unittest.main()
