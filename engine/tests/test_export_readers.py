"""The engine's PDFs and EPUBs as other readers take them: poppler's tools
(pdftotext, pdffonts, pdfinfo, pdfimages) for the text, fonts and page sizes
of the PDFs, EPUBCheck and a plain XML parser for the EPUBs."""

import os
import re
import shutil
import tempfile
import unittest
import xml.etree.ElementTree as ET
import zipfile

from PIL import Image

from tests.make_fixtures import PASSAGES
from tests.outside_readers import (epubcheck, page_images, page_sizes, pdffonts, pdftotext, pdftotext_words, same_text,
                           squeeze)
from tests.test_worker import Worker

try:
    import pymupdf as fitz
except ImportError:  # Debian's PyMuPDF 1.21 names its module fitz
    import fitz

XHTML = "{http://www.w3.org/1999/xhtml}"
OPF = {"opf": "http://www.idpf.org/2007/opf", "dc": "http://purl.org/dc/elements/1.1/"}
NCX = "{http://www.daisy.org/z3986/2005/ncx/}"
A4 = (595.0, 842.0)
ZH = "藏文经书第一卷"
# Words that lose their stacked letters when only the laid-out glyphs are read.
STACKED = ["ཚིག་མཛོད་", "གཟུགས་སྟོང་"]


def page(index, text, blocks=None, image=""):
    return {"index": index, "text": text, "lines": blocks, "blocks": blocks, "image": image}


def block(text, kind="paragraph"):
    return {"kind": kind, "tag": kind, "text": text, "bbox": {"x": 100, "y": 100, "w": 800, "h": 60}}


def job_file(pages, name="a.pdf", job_id="job_0123456789abcdef0123456789abcdef"):
    return {"id": job_id, "mode": "books", "name": name, "text": "", "pages": pages}


class ExportReadersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="kelsa-export-readers-")
        cls.worker = Worker()
        cls.epubs = []

    @classmethod
    def tearDownClass(cls):
        cls.worker.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.tmp, name)

    def book(self, fmt, files, name, title="དཔེ་ཆ།", **extra):
        out = self.path(name)
        params = {"format": fmt, "title": title, "files": files, "output": out}
        params.update(extra)
        self.worker.ok("export.book", params)
        return out

    def assert_epubs_pass(self, *paths):
        for path, problems in epubcheck(*paths).items():
            self.assertEqual(problems, [], path)

    def image(self, name, size=(1240, 1754), dpi=None, kind="JPEG"):
        path = self.path(name)
        img = Image.new("RGB", size, (250, 248, 240))
        img.paste((20, 20, 20), (size[0] // 10, size[1] // 10, size[0] // 2, size[1] // 8))
        img.save(path, kind, **({"dpi": (dpi, dpi)} if dpi else {}))
        return path

    # -- The reflowed text extracts as the job's text ------------------------------

    def test_reflowed_pdf_extracts_as_the_text_it_shows(self):
        first = "\n".join(PASSAGES[:8]) + "\n\n" + "\n".join(PASSAGES[8:12])
        second = "\n".join(PASSAGES[12:]) + "\nཚིག་མཛོད་ཆེན་མོ། གཟུགས་སྟོང་པ།"
        files = [job_file([page(1, first), page(2, second)], name="a.pdf")]
        out = self.book("pdf-reflow", files, "reflow.pdf", author="མཛད་པ་པོ།")
        text = pdftotext(out)
        self.assertTrue(same_text(text, "དཔེ་ཆ།" + "མཛད་པ་པོ།" + "a.pdf" + first + second), text[:400])
        for word in STACKED:
            self.assertIn(word, squeeze(text))

    def test_text_pages_of_the_layered_pdf_extract_as_their_text(self):
        text = "\n".join(PASSAGES[:6])
        image = self.image("scan.jpg", dpi=150)
        files = [job_file([page(1, PASSAGES[6], [block(PASSAGES[6])], image), page(2, text)])]
        out = self.book("pdf-layered", files, "layered-text.pdf")
        self.assertTrue(same_text(pdftotext(out, page=1), PASSAGES[6]))
        self.assertTrue(same_text(pdftotext(out, page=2), text), pdftotext(out, page=2))

    def test_lines_of_a_block_make_one_paragraph_and_headings_stay_headings(self):
        heading = "ལེའུ་དང་པོ།"
        tibetan = ["ཀ་ཁ་ག་", "ང་ཅ་ཆ།", "ཇ་ཉ་ཏ་"] * 4  # twelve short scanned lines
        latin = ["first line of", "the same paragraph"]
        text = "\n\n".join([heading, "\n".join(tibetan), "\n".join(latin)])
        blocks = [block(heading, "heading"), block("\n".join(tibetan)), block("\n".join(latin))]
        files = [job_file([page(1, text, blocks)], name="a.pdf")]
        joined = "".join(tibetan)  # no space after a tsheg or a shad

        epub = self.book("epub", files, "paragraphs.epub")
        with zipfile.ZipFile(epub) as z:
            chapter = ET.fromstring(z.read("OEBPS/chapter-001.xhtml"))
        body = chapter.find(".//%sdiv[@id='p1']" % XHTML)
        self.assertEqual([(e.tag[len(XHTML):], e.text) for e in body],
                         [("h3", heading), ("p", joined), ("p", "first line of the same paragraph")])

        out = self.book("pdf-reflow", files, "paragraphs.pdf")
        lines = [l for l in pdftotext(out).splitlines() if l.strip()]
        self.assertIn(joined, [squeeze(l) for l in lines], lines)  # one printed line, not twelve
        words = pdftotext_words(out)
        height = {w[-1]: w[4] - w[2] for w in words}
        self.assertGreater(height[heading], 1.15 * height["first"], words)
        self.assert_epubs_pass(epub)

    def test_a_line_without_break_opportunities_is_broken_within_the_page(self):
        long = "ཀཁགངཅཆཇཉཏཐ" * 2000
        files = [job_file([page(1, long)], name="long.pdf")]
        out = self.book("pdf-reflow", files, "long.pdf")
        words = pdftotext_words(out)
        self.assertTrue(same_text("".join(w[-1] for w in words), "དཔེ་ཆ།long.pdf" + long))
        for number, x0, _, x1, _, _ in words:
            self.assertGreaterEqual(x0, 50)
            self.assertLessEqual(x1, A4[0] - 50)
        with fitz.open(out) as doc:  # the drawn glyphs too, not only the text layer
            for pg in doc:
                for span in pg.get_texttrace():
                    for char in span["chars"]:
                        self.assertLessEqual(char[3][2], A4[0] - 50, (pg.number, char))

    # -- The searchable PDF's text layer ---------------------------------------------

    def searchable(self, name, text, boxes, image=None):
        out = self.path(name)
        self.worker.ok("export.pdf", {"images": [image or self.image("layer.jpg", dpi=150)], "texts": [text],
                                      "boxes": [boxes], "output": out})
        return out

    def assert_words_inside(self, out, box, scale=72.0 / 150):
        """Every word poppler extracts lies in `box` (page-image pixels)."""
        words = pdftotext_words(out)
        self.assertTrue(words)
        for _, x0, y0, x1, y1, word in words:
            self.assertGreaterEqual(x0, box["x"] * scale - 2, word)
            self.assertLessEqual(x1, (box["x"] + box["w"]) * scale + 2, word)
            self.assertGreaterEqual(y0, box["y"] * scale - 2, word)
            self.assertLessEqual(y1, (box["y"] + box["h"]) * scale + 2, word)

    def test_a_page_text_saved_over_its_lines_is_the_text_layer(self):
        read = [PASSAGES[0], PASSAGES[1]]
        boxes = [{"h": 60.0, "text": read[0], "w": 1000.0, "x": 100.0, "y": 100.0},
                 {"h": 60.0, "text": read[1], "w": 1000.0, "x": 100.0, "y": 300.0}]
        cases = [
            ("row for row", PASSAGES[2] + "\n" + PASSAGES[3]),
            ("more rows than lines", "\n".join(PASSAGES[2:7])),
            ("one row for two lines", PASSAGES[2] + PASSAGES[3]),
        ]
        for name, saved in cases:
            with self.subTest(name):
                out = self.searchable("saved-%s.pdf" % name.replace(" ", "-"), saved, boxes)
                self.assertTrue(same_text(pdftotext(out), saved), pdftotext(out))
                # Over the lines that were read, not anywhere on the page.
                self.assert_words_inside(out, {"x": 100, "y": 100, "w": 1000, "h": 260})
        out = self.searchable("saved-rows.pdf", cases[0][1], boxes)
        rows = [squeeze(l) for l in pdftotext(out).splitlines() if l.strip()]
        self.assertEqual(rows, [squeeze(PASSAGES[2]), squeeze(PASSAGES[3])])
        # A page whose saved text was emptied has no text layer.
        self.assertEqual(pdftotext(self.searchable("saved-empty.pdf", " \n", boxes)).strip(), "")

        # The book's layered PDF likewise.
        saved = "\n".join(PASSAGES[4:6])
        files = [job_file([page(1, saved, [block(PASSAGES[0])], self.image("book-saved.jpg", dpi=150))])]
        out = self.book("pdf-layered", files, "saved-book.pdf")
        self.assertTrue(same_text(pdftotext(out), saved), pdftotext(out))

    def test_a_long_row_is_wrapped_within_its_box_and_extracts_whole(self):
        text = "".join(PASSAGES) * 30
        box = {"h": 60.0, "w": 1000.0, "x": 100.0, "y": 100.0}
        for length in (1164, 20000):
            with self.subTest(length):
                row = text[:length]
                out = self.searchable("long-%d.pdf" % length, row, [dict(box, text=row)])
                self.assertEqual(squeeze(pdftotext(out)), squeeze(row))
                self.assert_words_inside(out, box)
        # A page without line boxes: its text down the page, within it.
        row = text[:3000]
        out = self.searchable("long-page.pdf", row, [])
        self.assertEqual(squeeze(pdftotext(out)), squeeze(row))
        self.assert_words_inside(out, {"x": 0, "y": 0, "w": 1240, "h": 1754})

    def test_a_long_text_saved_over_small_lines_is_laid_over_the_page_and_extracts_whole(self):
        # One 30 x 10 px line read; 20,000 characters saved over it, as one
        # row or as many. Set within the line, its glyphs would be too small
        # for poppler to keep them all.
        text = "".join(PASSAGES) * 60
        box = {"h": 10.0, "text": PASSAGES[0][:6], "w": 30.0, "x": 100.0, "y": 100.0}
        rows = [text[i:i + 400] for i in range(0, 20000, 400)]
        for name, saved in (("one row", text[:20000]), ("rows", "\n".join(rows)),
                            ("paragraphs", "\n\n".join(rows))):
            with self.subTest(name):
                out = self.searchable("saved-long-%s.pdf" % name.replace(" ", "-"), saved, [box])
                self.assertEqual(squeeze(pdftotext(out)), squeeze(saved))
                self.assert_words_inside(out, {"x": 0, "y": 0, "w": 1240, "h": 1754})

    def test_characters_outside_the_fonts_extract_from_every_pdf(self):
        # An emoji and ideographs of CJK Extension B: in neither embedded font.
        outside = "😀𠀀𠮷"
        mixed = "ཀ་ཁ་ག་ %s ང་ཅ། 中文%s" % (outside, outside[1:])
        image = self.image("outside.jpg", dpi=150)
        files = [job_file([page(1, mixed, [block(mixed)], image), page(2, mixed)])]
        outputs = {
            "job": self.searchable("outside-job.pdf", mixed, [{"h": 60.0, "text": mixed, "w": 1000.0, "x": 100.0,
                                                               "y": 100.0}], image),
            "layered": self.book("pdf-layered", files, "outside-layered.pdf"),
            "reflow": self.book("pdf-reflow", files, "outside-reflow.pdf"),
        }
        for kind, out in outputs.items():
            with self.subTest(kind):
                self.assertIn(squeeze(mixed), squeeze(pdftotext(out)))
                with fitz.open(out) as doc:  # MuPDF's readers find them too
                    self.assertIn(squeeze(mixed), squeeze("".join(pg.get_text() for pg in doc)))
                    self.assertTrue(any(pg.search_for(outside) for pg in doc))

    # -- Chinese is embedded and extracts -----------------------------------------

    def test_chinese_text_is_embedded_and_extracts_in_every_pdf(self):
        mixed = "ཀ་ཁ་ག་ང་ %s ISBN 7-80 中文，简体字" % ZH
        image = self.image("zh.jpg", dpi=150)
        files = [job_file([page(1, mixed, [block(mixed)], image), page(2, mixed)], name="经书.pdf")]
        outputs = {
            "reflow": self.book("pdf-reflow", files, "zh-reflow.pdf", title=ZH),
            "layered": self.book("pdf-layered", files, "zh-layered.pdf", title=ZH),
        }
        outputs["job"] = self.path("zh-job.pdf")
        self.worker.ok("export.pdf", {"images": [image], "texts": [mixed], "output": outputs["job"],
                                      "boxes": [[{"h": 60.0, "text": mixed, "w": 1000.0, "x": 100.0, "y": 100.0}]]})
        for kind, out in outputs.items():
            with self.subTest(kind):
                text = squeeze(pdftotext(out))
                self.assertIn(squeeze(mixed), text)
                if kind == "reflow":
                    self.assertIn(ZH, text)
                    self.assertIn("经书.pdf", text)
                fonts = pdffonts(out)
                self.assertTrue(fonts)
                self.assertEqual([f["name"] for f in fonts if not f["emb"] or not f["uni"]], [])

    # -- Page sizes from the scan's resolution -------------------------------------

    def test_searchable_pdf_pages_keep_the_size_of_the_scanned_page(self):
        a4_200 = self.image("a4-200.png", size=(1654, 2339), dpi=200, kind="PNG")
        scanned = self.path("scanned.pdf")
        with fitz.open() as doc:
            doc.new_page(width=A4[0], height=A4[1]).insert_image(fitz.Rect(0, 0, *A4), filename=a4_200)
            doc.save(scanned)
        vector = self.path("vector.pdf")
        with fitz.open() as doc:
            doc.new_page(width=A4[0], height=A4[1]).insert_text((72, 72), "text only")
            doc.save(vector)
        a6 = (297.6, 419.5)
        cases = [
            ("an A4 image at 200 dpi", a4_200, None, A4),
            ("an A6 image at 600 dpi", self.image("a6-600.jpg", size=(2480, 3496), dpi=600), None, a6),
            ("an A4 image scaled down to the pixel cap", a4_200, 1_000_000, A4),
            ("a PDF of a 200 dpi scan", scanned, None, A4),
            ("a PDF without images", vector, None, A4),
            ("an image that names no resolution", self.image("plain.jpg", size=(1200, 800)), None, (288.0, 192.0)),
        ]
        for name, source, cap, size in cases:
            with self.subTest(name):
                pages = self.path("pages-" + re.sub(r"\W+", "-", name))
                params = {"input": source, "outputDir": pages}
                if cap:
                    params["maxPagePixels"] = cap
                self.worker.ok("rasterize", params)
                out = pages + ".pdf"
                self.worker.ok("export.pdf", {"images": [os.path.join(pages, "page-001.jpg")], "texts": ["x"],
                                              "boxes": [[]], "output": out})
                (width, height), = page_sizes(out)
                # Files hold a whole number of dots per inch: half a percent at 100 dpi.
                self.assertAlmostEqual(width, size[0], delta=size[0] * 0.005)
                self.assertAlmostEqual(height, size[1], delta=size[1] * 0.005)

    # -- Characters XML cannot carry ------------------------------------------------

    def test_epub_drops_characters_xml_cannot_carry(self):
        bad = "\ufffe\uffff\x01\x0b"
        files = [job_file([page(1, "ཀ་ཁ་%s\nག་ང།" % bad, [block("ཀ་ཁ་%s\nག་ང།" % bad)])], name="a%s.pdf" % bad)]
        out = self.book("epub", files, "xml.epub", title="དཔེ་%sཆ།" % bad, author="作者" + bad,
                        publisher="出版" + bad, publishedAt="1990" + bad, language="bo",
                        toc=[{"level": 1, "pageNumber": 1, "title": "ལེའུ%s" % bad}])
        with zipfile.ZipFile(out) as z:
            chapter = z.read("OEBPS/chapter-001.xhtml").decode("utf-8")
        self.assertIn("ཀ་ཁ་ག་ང།", chapter)
        self.assert_epubs_pass(out)

    # -- Covers ---------------------------------------------------------------------

    def test_a_cover_is_taken_by_its_content(self):
        png_as_jpg = self.path("cover.jpg")
        Image.new("RGB", (600, 900), "navy").save(png_as_jpg, "PNG")
        not_an_image = self.path("cover.png")
        with open(not_an_image, "w") as f:
            f.write("not an image")
        files = [job_file([page(1, PASSAGES[0])])]
        png = self.book("epub", files, "png-cover.epub", cover=png_as_jpg)
        with zipfile.ZipFile(png) as z:
            opf = ET.fromstring(z.read("OEBPS/content.opf"))
        covers = [i for i in opf.findall(".//opf:item", OPF) if "cover-image" in (i.get("properties") or "")]
        self.assertEqual([(c.get("href"), c.get("media-type")) for c in covers], [("cover.png", "image/png")])
        junk = self.book("epub", files, "junk-cover.epub", cover=not_an_image)
        with zipfile.ZipFile(junk) as z:
            self.assertNotIn("OEBPS/cover.png", z.namelist())
        for fmt in ("pdf-reflow", "pdf-layered"):
            out = self.book(fmt, files, "junk-cover-%s.pdf" % fmt, cover=not_an_image)
            self.assertEqual(page_images(out), [])
        self.assert_epubs_pass(png, junk)

    # -- EPUB identity, contents and the reflowed PDF's cover -------------------------

    def test_epub_identifier_is_derived_from_the_book_or_job(self):
        files = [job_file([page(1, PASSAGES[0])])]

        def identifier(name, **extra):
            with zipfile.ZipFile(self.book("epub", files, name, **extra)) as z:
                opf = ET.fromstring(z.read("OEBPS/content.opf"))
            return opf.find(".//dc:identifier", OPF).text

        book_id = "book_" + "1" * 32
        first = identifier("id-1.epub", id=book_id)
        self.assertEqual(identifier("id-2.epub", id=book_id), first)
        self.assertNotEqual(identifier("id-3.epub", id="book_" + "2" * 32), first)
        job = identifier("id-4.epub")  # the e-book of one job: the job's id
        self.assertEqual(identifier("id-5.epub"), job)
        self.assertNotEqual(job, first)
        self.assertTrue(re.fullmatch(r"urn:uuid:[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}", first))

    def test_epub_has_an_ncx_contents_beside_the_navigation(self):
        files = [job_file([page(1, PASSAGES[0]), page(2, PASSAGES[1])], name="a.pdf"),
                 job_file([page(1, PASSAGES[2])], name="b.pdf", job_id="job_" + "b" * 32)]
        toc = [{"level": 1, "pageNumber": 1, "title": "ལེའུ་དང་པོ།"},
               {"level": 2, "pageNumber": 2, "title": "ས་བཅད།"},
               {"level": 1, "pageNumber": 3, "title": "ལེའུ་གཉིས་པ།"},
               {"level": 2, "pageNumber": 3, "title": "ས་བཅད་གཞན།"}]  # two entries at one place
        out = self.book("epub", files, "ncx.epub", toc=toc)
        with zipfile.ZipFile(out) as z:
            opf = ET.fromstring(z.read("OEBPS/content.opf"))
            items = {i.get("id"): i for i in opf.findall(".//opf:item", OPF)}
            toc_id = opf.find(".//opf:spine", OPF).get("toc")
            self.assertEqual(items[toc_id].get("media-type"), "application/x-dtbncx+xml")
            ncx = ET.fromstring(z.read("OEBPS/" + items[toc_id].get("href")))
        top = ncx.findall("%snavMap/%snavPoint" % (NCX, NCX))
        self.assertEqual([p.find("%snavLabel/%stext" % (NCX, NCX)).text for p in top],
                         ["ལེའུ་དང་པོ།", "ལེའུ་གཉིས་པ།"])
        nested = top[0].findall("%snavPoint" % NCX)
        self.assertEqual([p.find("%snavLabel/%stext" % (NCX, NCX)).text for p in nested], ["ས་བཅད།"])
        self.assertEqual(top[1].find("%scontent" % NCX).get("src"), "chapter-002.xhtml#p3")
        self.assertEqual([p.find("%snavLabel/%stext" % (NCX, NCX)).text for p in top[1].findall("%snavPoint" % NCX)],
                         ["ས་བཅད་གཞན།"])
        self.assert_epubs_pass(out)

    def test_contents_entries_keep_page_order_whatever_order_they_were_added_in(self):
        files = [job_file([page(n, PASSAGES[n]) for n in range(1, 7)])]
        toc = [{"level": 1, "pageNumber": 1, "title": "ཀ"},
               {"level": 1, "pageNumber": 5, "title": "ཁ"},
               {"level": 2, "pageNumber": 3, "title": "ག"},  # added after the entry of page 5
               {"level": 2, "pageNumber": 6, "title": "ང"}]
        out = self.book("epub", files, "toc-order.epub", toc=toc)
        with zipfile.ZipFile(out) as z:
            nav = ET.fromstring(z.read("OEBPS/nav.xhtml"))
        links = [(a.text, a.get("href")) for a in nav.iter("%sa" % XHTML)]
        self.assertEqual(links, [("ཀ", "chapter-001.xhtml#p1"), ("ག", "chapter-001.xhtml#p3"),
                                 ("ཁ", "chapter-001.xhtml#p5"), ("ང", "chapter-001.xhtml#p6")])
        first = nav.find(".//%sol/%sli" % (XHTML, XHTML))
        self.assertEqual([a.text for a in first.iter("%sa" % XHTML)], ["ཀ", "ག"])  # p. 3 under p. 1
        self.assert_epubs_pass(out)
        for fmt in ("pdf-layered", "pdf-reflow"):
            with fitz.open(self.book(fmt, files, "toc-order-%s.pdf" % fmt, toc=toc)) as doc:
                rows = doc.get_toc()
                self.assertEqual([r[1] for r in rows], ["ཀ", "ག", "ཁ", "ང"])
                self.assertEqual([r[2] for r in rows], sorted(r[2] for r in rows))

    def test_a_done_job_without_pages_and_a_saved_contents_make_a_valid_epub(self):
        out = self.book("epub", [job_file([])], "empty.epub",
                        toc=[{"level": 1, "pageNumber": 4, "title": "ལེའུ་དང་པོ།"}])
        self.assert_epubs_pass(out)

    def test_reflowed_pdf_starts_with_the_cover(self):
        cover = self.image("front.jpg", size=(600, 900))
        files = [job_file([page(1, PASSAGES[0])])]
        out = self.book("pdf-reflow", files, "cover-reflow.pdf", cover=cover,
                        toc=[{"level": 1, "pageNumber": 1, "title": "ལེའུ།"}])
        self.assertEqual(page_images(out), [1])
        self.assertEqual(pdftotext(out, page=1).strip(), "")
        self.assertTrue(same_text(pdftotext(out, page=2), "དཔེ་ཆ།a.pdf" + PASSAGES[0]))
        self.assertEqual(page_sizes(out)[0], A4)
        with fitz.open(out) as doc:
            self.assertEqual(doc.get_toc(), [[1, "ལེའུ།", 2]])


if __name__ == "__main__":
    unittest.main()
