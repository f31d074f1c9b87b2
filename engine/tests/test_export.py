"""The worker's export methods through its real protocol: the text formats
read back with the standard library's parsers, the searchable PDF with
PyMuPDF (text layer, positions, invisibility)."""

import csv
import errno
import io
import json
import os
import shutil
import tempfile
import unittest

from PIL import Image

from tests.test_worker import Worker

try:
    import pymupdf as fitz
except ImportError:  # Debian's PyMuPDF 1.21 names its module fitz
    import fitz

TIB_1 = "བཀྲ་ཤིས་བདེ་ལེགས།"
TIB_2 = "ཐམས་ཅད་མཁྱེན་པ།"

PAGES = [
    {"index": 1, "text": TIB_1 + "\n" + TIB_2, "lines": [
        {"id": "l1", "text": TIB_1, "bbox": {"x": 100, "y": 80, "w": 900, "h": 60}, "score": 0.9},
        {"id": "l2", "text": TIB_2, "bbox": {"x": 100, "y": 200, "w": 700, "h": 60}, "score": 0.8},
    ]},
    {"index": 2, "text": "", "lines": None},
    {"index": 3, "text": "a,\"b\"\nc", "lines": "not a list"},
]


class ExportWorkerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="kelsa-export-test-")
        cls.worker = Worker()

    @classmethod
    def tearDownClass(cls):
        cls.worker.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)

    def page_image(self, name, size=(1200, 800), dpi=None):
        path = self.path(name)
        img = Image.new("RGB", size, (250, 248, 240))
        img.paste((20, 20, 20), (100, 80, 1000, 140))
        extra = {"dpi": (dpi, dpi)} if dpi else {}
        img.save(path, "JPEG", quality=85, **extra)
        return path

    def text(self, fmt, pages=PAGES, name="scan.pdf"):
        return self.worker.ok("export.text", {"format": fmt, "name": name, "pages": pages})["content"]

    def assert_error(self, reply, code):
        self.assertIs(reply["ok"], False, reply)
        self.assertEqual(reply["error"]["code"], code, reply)
        self.assertTrue(reply["error"]["message"].strip())

    # -- export.text ---------------------------------------------------------

    def test_text_formats_carry_every_page_in_order(self):
        plain = self.text("txtPlain")
        self.assertEqual(plain, TIB_1 + "\n" + TIB_2 + "\n\n" + "a,\"b\"\nc\n")

        headed = self.text("txt")
        self.assertLess(headed.index("第 1 页"), headed.index("第 2 页"))
        self.assertLess(headed.index("第 2 页"), headed.index("第 3 页"))
        self.assertIn(TIB_2, headed)

        md = self.text("md")
        self.assertTrue(md.startswith("# scan.pdf\n"))
        self.assertEqual([l for l in md.splitlines() if l.startswith("## ")], ["## 第 1 页", "## 第 2 页", "## 第 3 页"])

    def test_jsonl_is_one_object_per_page_with_line_boxes(self):
        content = self.text("jsonl")
        self.assertTrue(content.endswith("\n"))
        rows = [json.loads(line) for line in content.splitlines()]
        self.assertEqual([r["page"] for r in rows], [1, 2, 3])
        self.assertEqual(rows[0]["text"], PAGES[0]["text"])
        self.assertEqual([l["text"] for l in rows[0]["lines"]], [TIB_1, TIB_2])
        self.assertEqual(rows[0]["lines"][0]["bbox"], {"x": 100, "y": 80, "w": 900, "h": 60})
        self.assertEqual(rows[1]["lines"], [])
        self.assertEqual(rows[2]["lines"], [])

    def test_csv_is_one_row_per_page_and_reads_back_exactly(self):
        content = self.text("csv")
        self.assertTrue(content.startswith("\ufeff"))
        rows = list(csv.reader(io.StringIO(content[1:], newline="")))
        self.assertEqual(rows[0], ["page", "text"])
        self.assertEqual(rows[1:], [["1", PAGES[0]["text"]], ["2", ""], ["3", "a,\"b\"\nc"]])

    def test_plain_text_formats_drop_characters_that_make_a_file_binary(self):
        bad = "\x00\ufffe\uffff\x01"
        pages = [{"index": 1, "text": "ཀ་%sཁ།\nx%s" % (bad, bad), "lines": None}]
        for fmt in ("txt", "txtPlain", "md", "csv"):
            with self.subTest(fmt):
                content = self.text(fmt, pages, name="scan%s.pdf" % bad[1:])  # names hold no NUL
                self.assertIn("ཀ་ཁ།\nx", content)
                for ch in bad:
                    self.assertNotIn(ch, content)
        # JSON lines escape control characters: the record stays as stored.
        row = json.loads(self.text("jsonl", pages))
        self.assertEqual(row["text"], pages[0]["text"])

    def test_text_refusals(self):
        for params in ({"format": "pdf", "name": "x", "pages": []},
                       {"format": "TXT", "name": "x", "pages": []},
                       {"format": "md", "name": "x", "pages": [{"index": "1", "text": ""}]},
                       {"format": "md", "name": "x"}):
            self.assert_error(self.worker.call("export.text", params), "BAD_PARAMS")

    # -- export.pdf ----------------------------------------------------------

    def test_searchable_pdf_has_the_images_and_an_invisible_text_layer_at_the_boxes(self):
        one = self.page_image("p1.jpg", dpi=300)
        two = self.page_image("p2.jpg", size=(600, 900), dpi=150)
        out = self.path("out", "book.pdf")
        boxes_1 = [
            {"h": 60.0, "text": TIB_1, "w": 900.0, "x": 100.0, "y": 80.0},
            {"h": 60.0, "text": "  " + TIB_2 + " ", "w": 700.0, "x": 100.0, "y": 200.0},
        ]
        result = self.worker.ok("export.pdf", {
            "images": [one, two], "texts": [TIB_1 + "\n" + TIB_2, TIB_2 + "\n" + TIB_1],
            "boxes": [boxes_1, []], "output": out})
        self.assertEqual(result["bytes"], os.path.getsize(out))
        self.assertEqual(result["pages"], 2)

        doc = fitz.open(out)
        self.assertEqual(doc.page_count, 2)
        first, second = doc[0], doc[1]
        # 1200 x 800 pixels at 300 dpi; 600 x 900 at 150 dpi.
        self.assertAlmostEqual(first.rect.width, 288.0, places=1)
        self.assertAlmostEqual(first.rect.height, 192.0, places=1)
        self.assertAlmostEqual(second.rect.width, 288.0, places=1)
        self.assertAlmostEqual(second.rect.height, 432.0, places=1)
        self.assertEqual(len(first.get_images()), 1)

        lines = [l.strip() for l in first.get_text().splitlines() if l.strip()]
        self.assertEqual(lines, [TIB_1, TIB_2])
        # Each line's words lie within its box (in points: pixels * 72 / 300).
        for box, needle in ((boxes_1[0], TIB_1), (boxes_1[1], TIB_2)):
            scale = 72.0 / 300
            hits = [w for w in first.get_text("words") if w[4] == needle]
            self.assertEqual(len(hits), 1, first.get_text("words"))
            x0, y0, x1, y1 = hits[0][:4]
            self.assertGreaterEqual(x0, box["x"] * scale - 1)
            self.assertLessEqual(x1, (box["x"] + box["w"]) * scale + 1)
            cy = (y0 + y1) / 2
            self.assertTrue(box["y"] * scale - 2 <= cy <= (box["y"] + box["h"]) * scale + 2, (hits, box))
        # Invisible: every text span is drawn in render mode 3.
        traces = first.get_texttrace() + second.get_texttrace()
        self.assertTrue(traces)
        self.assertEqual({t["type"] for t in traces}, {3})

        # The page without boxes still carries its text.
        self.assertEqual([l.strip() for l in second.get_text().splitlines() if l.strip()], [TIB_2, TIB_1])
        doc.close()
        self.assertEqual([n for n in os.listdir(self.path("out")) if n != "book.pdf"], [])

    def test_pdf_sets_each_line_of_a_paragraph_box_in_its_own_slice(self):
        # Book pages come back as paragraph boxes whose text holds line feeds.
        image = self.page_image("para.jpg", dpi=300)
        out = self.path("para.pdf")
        box = {"h": 200.0, "text": TIB_1 + "\n\n" + TIB_2 + "\n", "w": 900.0, "x": 100.0, "y": 80.0}
        self.worker.ok("export.pdf", {"images": [image], "texts": [box["text"]], "boxes": [[box]], "output": out})
        doc = fitz.open(out)
        page = doc[0]
        self.assertEqual([l.strip() for l in page.get_text().splitlines() if l.strip()], [TIB_1, TIB_2])
        scale = 72.0 / 300
        middle = (box["y"] + box["h"] / 2) * scale
        words = {w[4]: w for w in page.get_text("words")}
        self.assertLessEqual(words[TIB_1][3], middle + 1, words)
        self.assertGreaterEqual(words[TIB_2][1], middle - 1, words)
        doc.close()

    def test_pdf_keeps_text_outside_the_tibetan_font(self):
        img = self.page_image("p3.jpg")
        out = self.path("mixed.pdf")
        mixed = TIB_1 + " ISBN 7-80 中文"
        self.worker.ok("export.pdf", {"images": [img], "texts": [mixed], "output": out,
                                      "boxes": [[{"h": 50.0, "text": mixed, "w": 1000.0, "x": 50.0, "y": 50.0}]]})
        doc = fitz.open(out)
        self.assertEqual(doc[0].get_text().strip(), TIB_1 + " ISBN 7-80 中文")
        doc.close()

    def test_pdf_refusals_leave_no_file(self):
        img = self.page_image("p4.jpg")
        out = self.path("refused.pdf")
        cases = [
            ({"images": [img], "texts": [], "boxes": [[]], "output": out}, "BAD_PARAMS"),
            ({"images": [], "texts": [], "boxes": [], "output": out}, "BAD_PARAMS"),
            ({"images": [self.path("missing.jpg")], "texts": [""], "boxes": [[]], "output": out}, "BAD_INPUT"),
            ({"images": [img], "texts": [""], "boxes": [[]]}, "BAD_PARAMS"),
        ]
        for params, code in cases:
            self.assert_error(self.worker.call("export.pdf", params), code)
            self.assertFalse(os.path.exists(out))

    def test_a_folder_at_the_output_is_refused_with_the_write_text(self):
        img = self.page_image("p6.jpg")
        folder = self.path("a-folder")
        os.makedirs(os.path.join(folder, "inside"))
        text = "无法写入文件：%s (os error %d)" % (os.strerror(errno.EISDIR), errno.EISDIR)
        for method, params in (
                ("export.pdf", {"images": [img], "texts": [TIB_1], "boxes": [[]], "output": folder}),
                ("export.book", self.book_params("epub", folder)),
                ("export.book", self.book_params("pdf-reflow", folder))):
            reply = self.worker.call(method, params)
            self.assert_error(reply, "BAD_INPUT")
            self.assertEqual(reply["error"]["message"], text)
            self.assertEqual(os.listdir(folder), ["inside"])
            self.assertEqual([n for n in os.listdir(self.tmp) if n.endswith(".tmp")], [])

    def test_missing_tibetan_font_is_its_own_error(self):
        worker = Worker({"KELSA_OCR_TIBETAN_FONT": self.path("no-such-font.ttf")})
        try:
            img = self.page_image("p5.jpg")
            reply = worker.call("export.pdf", {"images": [img], "texts": [TIB_1], "boxes": [[]],
                                               "output": self.path("nofont.pdf")})
            self.assert_error(reply, "EXPORT_FONT_MISSING")
            # The text formats need no font.
            self.assertEqual(worker.call("export.text", {"format": "txtPlain", "name": "n", "pages": []})["ok"], True)
        finally:
            worker.close()

    # -- export.book ---------------------------------------------------------

    def book_params(self, fmt, out, **extra):
        image = self.page_image("b1.jpg", dpi=300)
        files = [
            {"id": "job_a", "mode": "tibetan", "name": "a.pdf", "text": TIB_1,
             "pages": [{"index": 1, "text": PAGES[0]["text"], "lines": PAGES[0]["lines"], "blocks": PAGES[0]["lines"],
                        "image": image},
                       {"index": 2, "text": TIB_2, "lines": None, "blocks": None, "image": ""}]},
            {"id": "job_b", "mode": "tibetan", "name": "b & <c>.pdf", "text": "x < y",
             "pages": [{"index": 1, "text": "x < y\x01", "lines": [], "blocks": [], "image": ""}]},
        ]
        params = {"format": fmt, "title": "དཔེ་ཆ།", "author": "作者", "publisher": None, "publishedAt": "1990",
                  "language": "bo", "cover": None, "files": files, "output": out,
                  "toc": [{"level": 1, "pageNumber": 1, "title": "ལེའུ་དང་པོ།"},
                          {"level": 3, "pageNumber": 3, "title": "ལེའུ་གཉིས་པ།"}]}
        params.update(extra)
        return params

    def test_book_layered_pdf_keeps_page_order_outline_and_metadata(self):
        out = self.path("book", "layered.pdf")
        result = self.worker.ok("export.book", self.book_params("pdf-layered", out))
        self.assertEqual(result["bytes"], os.path.getsize(out))
        doc = fitz.open(out)
        self.assertEqual(doc.page_count, 3)
        self.assertEqual([l.strip() for l in doc[0].get_text().splitlines() if l.strip()], [TIB_1, TIB_2])
        self.assertEqual(len(doc[0].get_images()), 1)
        self.assertEqual(len(doc[1].get_images()), 0)  # no image: the page's text set on A4
        self.assertEqual(doc.get_toc(), [[1, "ལེའུ་དང་པོ།", 1], [2, "ལེའུ་གཉིས་པ།", 3]])
        self.assertEqual(doc.metadata["title"], "དཔེ་ཆ།")
        self.assertEqual(doc.metadata["author"], "作者")
        doc.close()

        # A cover goes first and moves the outline by one page.
        cover = self.page_image("cover.jpg", size=(600, 900))
        self.worker.ok("export.book", self.book_params("pdfLayered", out, cover=cover, toc=None))
        doc = fitz.open(out)
        self.assertEqual(doc.page_count, 4)
        self.assertEqual(doc[0].get_text().strip(), "")
        self.assertEqual(doc.get_toc(), [])
        doc.close()

    def test_book_reflowed_pdf_is_a4_text(self):
        out = self.path("book", "reflow.pdf")
        self.worker.ok("export.book", self.book_params("pdf-reflow", out))
        doc = fitz.open(out)
        self.assertGreaterEqual(doc.page_count, 1)
        self.assertAlmostEqual(doc[0].rect.width, 595.0, places=0)
        self.assertAlmostEqual(doc[0].rect.height, 842.0, places=0)
        self.assertIn("x < y", doc[0].get_text())
        self.assertEqual([row[:2] for row in doc.get_toc()], [[1, "ལེའུ་དང་པོ།"], [2, "ལེའུ་གཉིས་པ།"]])
        doc.close()

    def test_book_epub_is_a_valid_package(self):
        import xml.etree.ElementTree as ET
        import zipfile
        out = self.path("book", "b.epub")
        cover = self.page_image("cover2.jpg")
        self.worker.ok("export.book", self.book_params("epub", out, cover=cover))
        z = zipfile.ZipFile(out)
        self.assertIsNone(z.testzip())
        first = z.infolist()[0]
        self.assertEqual((first.filename, first.compress_type, z.read(first)),
                         ("mimetype", zipfile.ZIP_STORED, b"application/epub+zip"))
        container = ET.fromstring(z.read("META-INF/container.xml"))
        rootfile = container.find(".//{urn:oasis:names:tc:opendocument:xmlns:container}rootfile").get("full-path")
        opf = ET.fromstring(z.read(rootfile))
        ns = {"opf": "http://www.idpf.org/2007/opf", "dc": "http://purl.org/dc/elements/1.1/"}
        self.assertEqual(opf.find(".//dc:title", ns).text, "དཔེ་ཆ།")
        self.assertEqual(opf.find(".//dc:creator", ns).text, "作者")
        base = os.path.dirname(rootfile)
        hrefs = [item.get("href") for item in opf.findall(".//opf:manifest/opf:item", ns)]
        for href in hrefs:  # every manifest item is in the package, and XHTML parses
            data = z.read(base + "/" + href)
            if href.endswith(".xhtml"):
                ET.fromstring(data)
        self.assertIn("cover.jpg", hrefs)
        chapters = [z.read(base + "/" + h).decode("utf-8") for h in hrefs if h.startswith("chapter-")]
        self.assertEqual(len(chapters), 2)
        self.assertIn(TIB_2, chapters[0])
        self.assertIn("x &lt; y", chapters[1])
        nav = z.read(base + "/nav.xhtml").decode("utf-8")
        self.assertIn("chapter-001.xhtml#p1", nav)
        self.assertIn("chapter-002.xhtml#p3", nav)

    def test_the_longest_names_a_folder_takes_are_written(self):
        # 82 Tibetan letters are 246 bytes: with its extension the name is
        # legal (255 at most), and the temporary file beside it must be too.
        stem = "ཀ" * 82
        folder = self.path("long-names")
        image = self.page_image("long.jpg", dpi=300)
        for name, method, params in (
                ("searchable.pdf", "export.pdf",
                 lambda out: {"images": [image], "texts": [TIB_1], "boxes": [[]], "output": out}),
                ("layered.pdf", "export.book", lambda out: self.book_params("pdf-layered", out)),
                ("reflowed.pdf", "export.book", lambda out: self.book_params("pdf-reflow", out)),
                ("book.epub", "export.book", lambda out: self.book_params("epub", out))):
            out = os.path.join(folder, stem + os.path.splitext(name)[1])
            with self.subTest(name):
                result = self.worker.ok(method, params(out))
                self.assertEqual(result["bytes"], os.path.getsize(out))
                self.assertEqual(os.listdir(folder), [os.path.basename(out)])
                os.unlink(out)

    def test_book_refusals(self):
        out = self.path("book", "refused.pdf")
        for params, code in (
                (self.book_params("docx", out), "BAD_PARAMS"),
                (self.book_params("epub", out, files="x"), "BAD_PARAMS"),
                (self.book_params("epub", out, toc=[{"title": "t"}]), "BAD_PARAMS"),
                (self.book_params("pdf-layered", out, files=[]), "BAD_INPUT")):
            self.assert_error(self.worker.call("export.book", params), code)
        self.assertFalse(os.path.exists(out))

    def test_book_request_is_read_whole_before_anything_is_written(self):
        # A book takes minutes to set: a fault late in its request (the
        # contents, the language) is refused before the output's folder is
        # made or a page is set, with the text it always had.
        late_bad_entry = [{"level": 1, "pageNumber": 1, "title": "ལེའུ།"}, {"level": 1, "pageNumber": "2", "title": "t"}]
        for case, (fmt, extra, code, message) in enumerate((
                ("epub", {"toc": late_bad_entry}, "BAD_PARAMS", "参数类型错误：toc"),
                ("pdf-layered", {"toc": late_bad_entry}, "BAD_PARAMS", "参数类型错误：toc"),
                ("pdf-reflow", {"toc": {"level": 1}}, "BAD_PARAMS", "参数类型错误：toc"),
                ("epub", {"language": 5}, "BAD_PARAMS", "参数类型错误：language"),
                ("pdf-layered", {"files": []}, "BAD_INPUT", "书中没有页面"))):
            with self.subTest(fmt=fmt, extra=extra):
                folder = self.path("never-made-%d" % case)
                out = os.path.join(folder, "book." + ("epub" if fmt == "epub" else "pdf"))
                reply = self.worker.call("export.book", self.book_params(fmt, out, **extra))
                self.assert_error(reply, code)
                self.assertEqual(reply["error"]["message"], message)
                self.assertFalse(os.path.exists(folder))


if __name__ == "__main__":
    unittest.main()
