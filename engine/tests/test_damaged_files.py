"""Damaged files through the real worker: a PDF cut off part-way, an image
stream that no longer decodes, a PNG cut off. The answer must say that the
file is damaged and which pages were lost, in Chinese, and never hand a lost
page on as a blank one."""

import io
import os
import re
import shutil
import tempfile
import unittest

from PIL import Image, ImageDraw

from tests.test_worker import Worker

CUT_AT = 100_000
DAMAGED = "文件已损坏或不完整"


def scan_jpeg(seed, size=(300, 400)):
    """A scan-like page image: grain that JPEG cannot squeeze (about 50 KB)
    with a dark mark, so that a page that rendered is never flat."""
    img = Image.effect_noise(size, 40 + seed).convert("RGB")
    ImageDraw.Draw(img).rectangle((20, 20, 120, 60), fill="black")
    buf = io.BytesIO()
    img.save(buf, "JPEG", quality=75)
    return buf.getvalue()


def scanned_pdf(pages):
    """A PDF of `pages` pages, each one scanned image, as bytes."""
    import fitz
    doc = fitz.open()
    for n in range(pages):
        page = doc.new_page(width=300, height=400)
        page.insert_image(page.rect, stream=scan_jpeg(n))
    data = doc.tobytes()
    doc.close()
    return data


def latin_words(text):
    """The words of Latin letters in a message, but the name PDF: a message
    for the user is Chinese."""
    return [w for w in re.findall(r"[A-Za-z]+", text) if w != "PDF"]


class DamagedFileTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="kelsa-damaged-test-")
        cls.worker = Worker()

    @classmethod
    def tearDownClass(cls):
        cls.worker.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def write(self, name, data):
        path = os.path.join(self.tmp, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_a_cut_off_pdf_says_it_is_damaged_and_which_pages_were_lost(self):
        data = scanned_pdf(5)
        self.assertGreater(len(data), 2 * CUT_AT)
        cases = [
            # name, file, damaged, pages rendered, pages lost
            ("whole", data, False, [1, 2, 3, 4, 5], []),
            ("first 100 KB", data[:CUT_AT], True, [1], [2, 3, 4, 5]),
        ]
        for name, content, damaged, rendered, lost in cases:
            with self.subTest(name):
                path = self.write("pdf-" + name, content)
                out = os.path.join(self.tmp, "pages-" + name)
                result = self.worker.ok("rasterize", {"input": path, "outputDir": out, "maxPagePixels": 120000000})
                self.assertIs(result.get("damaged"), damaged, result)
                self.assertEqual([f["index"] for f in result["files"]], rendered)
                self.assertEqual([f["index"] for f in result["failed"]], lost)
                for entry in result["failed"]:
                    self.assertIn(DAMAGED, entry["error"])
                    self.assertIn("第 %d 页" % entry["index"], entry["error"])
                    self.assertEqual(latin_words(entry["error"]), [], entry["error"])
                # A lost page leaves no blank image behind to be read as a page.
                self.assertEqual(sorted(os.listdir(out)), ["page-%03d.jpg" % n for n in rendered])

    def test_a_blank_page_of_a_sound_pdf_stays_a_page(self):
        import fitz
        doc = fitz.open()
        first = doc.new_page(width=300, height=400)
        first.insert_image(first.rect, stream=scan_jpeg(0))
        doc.new_page(width=300, height=400)
        doc.new_page(width=300, height=400)
        # The second page's resources name the first page's image, as some
        # producers share one resource dictionary among all pages; it draws
        # nothing.
        doc.xref_set_key(doc[1].xref, "Resources", doc.xref_get_key(doc[0].xref, "Resources")[1])
        data = doc.tobytes()
        doc.close()
        out = os.path.join(self.tmp, "pages-blank")
        result = self.worker.ok("rasterize", {"input": self.write("pdf-blank", data), "outputDir": out,
                                              "maxPagePixels": 120000000})
        self.assertEqual((result["damaged"], result["failed"]), (False, []))
        self.assertEqual([f["index"] for f in result["files"]], [1, 2, 3])

    def test_a_page_whose_image_does_not_decode_is_lost(self):
        data = bytearray(scanned_pdf(2))
        starts = [m.start() for m in re.finditer(b"\xff\xd8\xff", bytes(data))]
        self.assertEqual(len(starts), 2)
        data[starts[1]:starts[1] + 2] = b"XX"  # the second page's image is no JPEG any more
        result = self.worker.ok("rasterize", {"input": self.write("pdf-bad-image", bytes(data)),
                                              "outputDir": os.path.join(self.tmp, "pages-bad-image"),
                                              "maxPagePixels": 120000000})
        self.assertIs(result["damaged"], True)
        self.assertEqual([f["index"] for f in result["files"]], [1])
        self.assertEqual([f["index"] for f in result["failed"]], [2])

    def test_a_pdf_of_which_nothing_is_readable_fails_in_chinese(self):
        # Pages of some 200 KB: the first 100 KB hold no whole page.
        import fitz
        doc = fitz.open()
        for n in range(4):
            doc.new_page(width=300, height=400).insert_image(fitz.Rect(0, 0, 300, 400),
                                                             stream=scan_jpeg(n, (600, 800)))
        data = doc.tobytes()
        doc.close()
        cut = self.write("pdf-nothing-left", data[:CUT_AT])
        not_a_pdf = self.write("pdf-no-body", b"%PDF-1.7\n" + os.urandom(2000))
        for path in (cut, not_a_pdf):
            for method, params in (("rasterize", {"input": path, "outputDir": os.path.join(self.tmp, "out-none"),
                                                  "maxPagePixels": 120000000}),
                                   ("rasterize.info", {"input": path})):
                if path == cut and method == "rasterize.info":
                    continue  # its page tree survives: the count is known
                with self.subTest(path=os.path.basename(path), method=method):
                    reply = self.worker.call(method, params)
                    self.assertIs(reply["ok"], False, reply)
                    self.assertEqual(reply["error"]["code"], "BAD_INPUT")
                    message = reply["error"]["message"]
                    self.assertIn(DAMAGED, message)
                    self.assertEqual(latin_words(message), [], message)

    def test_a_cut_off_image_says_so_in_chinese(self):
        img = Image.effect_noise((600, 400), 50).convert("RGB")
        buf = io.BytesIO()
        img.save(buf, "PNG")
        png = buf.getvalue()
        path = self.write("png-cut", png[: len(png) // 2])
        for method, params in (("rasterize", {"input": path, "outputDir": os.path.join(self.tmp, "out-png"),
                                              "maxPagePixels": 120000000}),
                               ("layout.auto", {"image": path, "pageIndex": 1}),
                               ("ocr.document", {"image": path, "pageIndex": 1})):
            with self.subTest(method=method):
                reply = self.worker.call(method, params)
                self.assertIs(reply["ok"], False, reply)
                self.assertEqual(reply["error"]["code"], "BAD_INPUT")
                self.assertEqual(reply["error"]["message"], "图像" + DAMAGED)


if __name__ == "__main__":
    unittest.main()
