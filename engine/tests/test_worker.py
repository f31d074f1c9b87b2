"""The worker through its real protocol: spawned as the bridge spawns it, fed
request lines, its reply lines read back and checked."""

import json
import math
import os
import random
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

from PIL import Image, ImageOps

from tests import make_fixtures

ENGINE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WORKER = os.path.join(ENGINE_DIR, "worker.py")
sys.path.insert(0, os.path.join(ENGINE_DIR, "tools"))
from cer import cer  # noqa: E402

SECRET = "kelsa-desktop-key-7f3a9c"


def strict_json(line):
    """Parses a reply as the program's strict reader would: no NaN, no Infinity."""
    def refuse(name):
        raise ValueError("non-JSON constant %s" % name)
    return json.loads(line, parse_constant=refuse)


def tibetan_share(text):
    letters = [c for c in text if not c.isspace()]
    if not letters:
        return 0.0
    return sum(1 for c in letters if 0x0F00 <= ord(c) <= 0x0FFF) / float(len(letters))


class Worker:
    """One worker process, spoken to line by line like the engine bridge does."""

    def __init__(self, env=None):
        full = dict(os.environ)
        full.update({"PYTHONUNBUFFERED": "1", "PYTHONIOENCODING": "utf-8"})
        full.update(env or {})
        self.stderr = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([sys.executable, WORKER, "--unbuffered"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.stderr, env=full)
        self.next_id = 1
        self.lines = []  # every line the worker wrote on stdout

    def send_raw(self, text):
        self.proc.stdin.write(text.encode("utf-8"))
        self.proc.stdin.flush()

    def read_line(self, timeout=120):
        deadline = time.monotonic() + timeout
        buf = b""
        fd = self.proc.stdout.fileno()
        while not buf.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no reply within %ss" % timeout)
            ready, _, _ = select.select([fd], [], [], left)
            if ready:
                chunk = os.read(fd, 1)
                if not chunk:
                    raise AssertionError("worker closed its output; stderr:\n" + self.err())
                buf += chunk
        line = buf.decode("utf-8")
        self.lines.append(line)
        return line

    def call(self, method, params=None, timeout=120):
        rid = self.next_id
        self.next_id += 1
        self.send_raw(json.dumps({"id": rid, "method": method, "params": params}, ensure_ascii=False) + "\n")
        reply = strict_json(self.read_line(timeout))
        assert reply["id"] == rid, reply
        return reply

    def ok(self, method, params=None, timeout=120):
        reply = self.call(method, params, timeout)
        assert reply["ok"] is True, reply
        return reply["result"]

    def err(self):
        if self.stderr.closed:
            return self.stderr_text
        self.stderr.seek(0)
        return self.stderr.read().decode("utf-8", "replace")

    def close(self):
        """Ends the worker as the bridge does at shut-down; returns what it wrote after the last reply."""
        if self.proc.stdin.closed:
            return b""
        try:
            self.proc.stdin.close()
            rest = self.proc.stdout.read()
            self.proc.wait(timeout=30)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            self.proc.stdout.close()
            self.stderr_text = self.err()
            self.stderr.close()
        return rest


class WorkerTestCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="kelsa-worker-test-")
        cls.fx = make_fixtures.generate(os.path.join(cls.tmp, "fixtures"), seed=11, pecha_pages=1)
        cls.pages = {}
        for page in cls.fx["pages"]:
            cls.pages.setdefault((page["kind"], page["style"]), page)
        cls.worker = Worker({"KELSA_OCR_DESKTOP_KEY": SECRET})

    @classmethod
    def tearDownClass(cls):
        cls.worker.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)

    def assert_error(self, reply, code):
        self.assertIs(reply["ok"], False, reply)
        self.assertEqual(reply["error"]["code"], code, reply)
        self.assertIsInstance(reply["error"]["message"], str)
        self.assertTrue(reply["error"]["message"].strip())

    def assert_page_result(self, result, page, min_share=0.9, ordered=True):
        img = Image.open(page["image"])
        self.assertEqual(result["dimensions"], {"width": img.size[0], "height": img.size[1]})
        self.assertIsInstance(result["text"], str)
        self.assertGreater(tibetan_share(result["text"]), min_share, result["text"])
        self.assertIn("segmentation", result)
        self.assertTrue(result["lines"])
        ids = set()
        for line in result["lines"]:
            self.assertIsInstance(line["id"], str)
            ids.add(line["id"])
            self.assertIsInstance(line["text"], str)
            self.assertTrue(line["text"])
            self.assertGreaterEqual(line["score"], 0.0)
            self.assertLessEqual(line["score"], 1.0)
            box = line["bbox"]
            self.assertEqual(sorted(box), ["h", "w", "x", "y"])
            self.assertGreater(box["w"], 0)
            self.assertGreater(box["h"], 0)
            self.assertGreaterEqual(box["x"], 0)
            self.assertGreaterEqual(box["y"], 0)
            self.assertLessEqual(box["x"] + box["w"], img.size[0])
            self.assertLessEqual(box["y"] + box["h"], img.size[1])
        self.assertEqual(len(ids), len(result["lines"]), "line ids are unique")
        if ordered:
            # One column of lines: boxes follow the reading order, top to bottom.
            tops = [l["bbox"]["y"] for l in result["lines"]]
            self.assertEqual(tops, sorted(tops))


class ProtocolTest(WorkerTestCase):
    def test_ping_and_status(self):
        ping = self.worker.ok("ping")
        self.assertIs(ping["pong"], True)
        # The program's one version, read from VERSION beside the engine folder.
        with open(os.path.join(os.path.dirname(ENGINE_DIR), "VERSION"), encoding="utf-8") as f:
            self.assertEqual(ping["version"], f.read().strip())
        self.assertRegex(ping["version"], r"^\d+\.\d+\.\d+$")
        status = self.worker.ok("ocr.status")
        self.assertEqual(list(status), ["local"])
        self.assertIs(status["local"]["available"], True)
        self.assertIn("bod", status["local"]["model"])

    def test_blank_lines_get_no_reply_and_ids_are_echoed(self):
        self.worker.send_raw("\n   \n\t\n")
        self.worker.send_raw('{"id":"text-id","method":"ping","params":null}\n')
        reply = strict_json(self.worker.read_line())
        self.assertEqual(reply["id"], "text-id")
        self.assertIs(reply["ok"], True)

    def test_malformed_requests_are_answered_with_errors(self):
        cases = [
            ("not json at all\n", None, "BAD_REQUEST"),
            ("[1,2,3]\n", None, "BAD_REQUEST"),
            ('{"id":41,"params":null}\n', 41, "BAD_REQUEST"),
            ('{"id":42,"method":"no.such.method","params":null}\n', 42, "UNKNOWN_METHOD"),
            ('{"id":43,"method":"rasterize.info","params":null}\n', 43, "BAD_PARAMS"),
            ('{"id":44,"method":"rasterize.info","params":{"input":7}}\n', 44, "BAD_PARAMS"),
            ('{"id":45,"method":"rasterize","params":{"input":"a","outputDir":"b","maxPages":1e999}}\n',
             45, "BAD_PARAMS"),
        ]
        for raw, rid, code in cases:
            with self.subTest(raw=raw):
                self.worker.send_raw(raw)
                reply = strict_json(self.worker.read_line())
                self.assertEqual(reply["id"], rid)
                self.assert_error(reply, code)
        self.assertIs(self.worker.ok("ping")["pong"], True)

    def test_nan_and_infinity_never_reach_the_output(self):
        # Python's reader takes NaN and Infinity; the reply must still be strict JSON.
        self.worker.send_raw('{"id":NaN,"method":"ping","params":{"x":Infinity}}\n')
        reply = strict_json(self.worker.read_line())
        self.assertIsNone(reply["id"])
        # A blank page: Tesseract has no confidence to give (-1 or NaN).
        blank = self.path("blank.png")
        Image.new("RGB", (1200, 300), "white").save(blank)
        result = self.worker.ok("ocr.page", {"image": blank, "pageIndex": 1, "layout": None})
        self.assertEqual(result["text"], "")
        self.assertEqual(result["lines"], [])
        one_line = Image.open(self.pages[("pecha", "clean")]["image"]).crop((200, 90, 1400, 190))
        one_line.save(self.path("one-line.png"))
        result = self.worker.ok("ocr.page", {"image": self.path("one-line.png"), "pageIndex": 1, "layout": None})
        for line in result["lines"]:
            self.assertIsInstance(line["score"], float)

    def test_stdout_holds_only_replies_and_never_the_desktop_key(self):
        # An error message quoting a path that contains the key.
        missing = self.path("no-such-%s.pdf" % SECRET)
        reply = self.worker.call("rasterize.info", {"input": missing})
        self.assert_error(reply, "BAD_INPUT")
        self.assertNotIn(SECRET, json.dumps(reply, ensure_ascii=False))
        # Tesseract writes warnings of its own; none may land on the protocol channel.
        self.worker.ok("ocr.status")
        worker = Worker({"KELSA_OCR_DESKTOP_KEY": SECRET})
        worker.ok("ping")
        worker.ok("rasterize.info", {"input": self.fx["pdf"]["path"]})
        worker.call("rasterize.info", {"input": missing})
        worker.ok("ocr.status")
        rest = worker.close()
        self.assertEqual(rest, b"")
        for line in worker.lines:
            reply = strict_json(line)
            self.assertEqual(sorted(reply) in (["id", "ok", "result"], ["error", "id", "ok"]), True, line)
            self.assertNotIn(SECRET, line)
        self.assertNotIn(SECRET, worker.err())


class RasterizeTest(WorkerTestCase):
    def test_page_counts(self):
        pdf = self.fx["pdf"]["path"]
        original = self.path("original")  # stored submissions carry no extension
        shutil.copyfile(pdf, original)
        png = self.pages[("pecha", "clean")]["image"]
        no_ext_image = self.path("image-original")
        shutil.copyfile(png, no_ext_image)
        tiff = self.path("three.tif")
        frames = [Image.new("RGB", (300, 400), c) for c in ("white", "gray", "black")]
        frames[0].save(tiff, save_all=True, append_images=frames[1:])
        cases = [(pdf, 2), (original, 2), (png, 1), (no_ext_image, 1), (tiff, 3)]
        for path, pages in cases:
            with self.subTest(path=os.path.basename(path)):
                self.assertEqual(self.worker.ok("rasterize.info", {"input": path})["pages"], pages)

    def test_pdf_pages_become_numbered_jpegs(self):
        out = self.path("pages-pdf")
        self.worker.ok("rasterize", {"input": self.fx["pdf"]["path"], "outputDir": out,
                                     "maxPagePixels": 120000000, "maxPages": None})
        self.assertEqual(sorted(os.listdir(out)), ["page-001.jpg", "page-002.jpg"])
        for name in os.listdir(out):
            with Image.open(os.path.join(out, name)) as img:
                self.assertEqual(img.format, "JPEG")
                # A scanned page comes out at the scan's own size.
                self.assertEqual(img.size, (make_fixtures.BOOK_SIZE[0], make_fixtures.BOOK_SIZE[1]))

    def test_turned_scan_page_keeps_the_scan_resolution(self):
        import fitz
        turned = self.path("turned.pdf")
        doc = fitz.open(self.fx["pdf"]["path"])
        doc[0].set_rotation(90)
        doc.save(turned)
        doc.close()
        out = self.path("pages-turned")
        self.worker.ok("rasterize", {"input": turned, "outputDir": out, "maxPagePixels": 120000000, "maxPages": 1})
        with Image.open(os.path.join(out, "page-001.jpg")) as img:
            self.assertEqual(img.size, (make_fixtures.BOOK_SIZE[1], make_fixtures.BOOK_SIZE[0]))

    def test_page_limit_and_pixel_cap(self):
        out = self.path("pages-limited")
        self.worker.ok("rasterize", {"input": self.fx["pdf"]["path"], "outputDir": out,
                                     "maxPagePixels": 1000000, "maxPages": 1})
        self.assertEqual(os.listdir(out), ["page-001.jpg"])
        with Image.open(os.path.join(out, "page-001.jpg")) as img:
            self.assertLessEqual(img.size[0] * img.size[1], 1000000)
            self.assertGreater(img.size[0] * img.size[1], 900000)

    def test_a_page_that_does_not_render_fails_alone(self):
        import fitz
        doc = fitz.open()
        for n in range(6):
            doc.new_page(width=200, height=300).insert_text((20, 50), "page %d" % (n + 1))
        data = doc.tobytes()
        doc.close()
        # The page tree claims a seventh page that is not there.
        self.assertEqual(data.count(b"/Count 6"), 1)
        src = self.path("count-seven")
        with open(src, "wb") as f:
            f.write(data.replace(b"/Count 6", b"/Count 7"))
        out = self.path("pages-seven")
        result = self.worker.ok("rasterize", {"input": src, "outputDir": out, "maxPagePixels": 120000000})
        self.assertEqual((result["totalPages"], result["pages"]), (7, 6))
        self.assertEqual([f["index"] for f in result["files"]], [1, 2, 3, 4, 5, 6])
        self.assertEqual([f["index"] for f in result["failed"]], [7])
        self.assertTrue(result["failed"][0]["error"].startswith("无法渲染第 7 页："), result["failed"])
        self.assertEqual(sorted(os.listdir(out)), ["page-%03d.jpg" % n for n in range(1, 7)])

    def test_a_document_past_refuse_above_is_not_rendered(self):
        out = self.path("pages-refused")
        result = self.worker.ok("rasterize", {"input": self.fx["pdf"]["path"], "outputDir": out,
                                              "maxPagePixels": 120000000, "refuseAbove": 1})
        self.assertEqual((result["totalPages"], result["pages"], result["files"], result["failed"]), (2, 0, [], []))
        self.assertEqual(os.listdir(out), [])
        result = self.worker.ok("rasterize", {"input": self.fx["pdf"]["path"], "outputDir": out,
                                              "maxPagePixels": 120000000, "refuseAbove": 2})
        self.assertEqual(result["pages"], 2)

    def test_images_are_flattened_to_rgb_jpeg(self):
        src = self.path("alpha-original")
        img = Image.new("RGBA", (640, 200), (0, 0, 0, 0))
        img.paste((0, 0, 0, 255), (100, 50, 300, 150))
        img.save(src, "PNG")
        out = self.path("pages-image")
        self.worker.ok("rasterize", {"input": src, "outputDir": out, "maxPagePixels": 120000000, "maxPages": 5})
        self.assertEqual(os.listdir(out), ["page-001.jpg"])
        with Image.open(os.path.join(out, "page-001.jpg")) as page:
            self.assertEqual((page.format, page.mode, page.size), ("JPEG", "RGB", (640, 200)))
            self.assertGreater(sum(page.getpixel((10, 10))), 700)  # transparency became white
            self.assertLess(sum(page.getpixel((200, 100))), 60)

    def test_damaged_and_missing_files_are_errors(self):
        with open(self.fx["pdf"]["path"], "rb") as f:
            head = f.read(400)
        truncated = self.path("truncated")
        with open(truncated, "wb") as f:
            f.write(head)
        junk = self.path("junk")
        with open(junk, "wb") as f:
            f.write(os.urandom(4096))
        empty = self.path("empty")
        open(empty, "wb").close()
        # A PNG whose header claims 40000 x 40000 pixels: refused before decoding.
        huge = self.path("huge-original")
        def chunk(kind, data):
            return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
        with open(huge, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 40000, 40000, 8, 2, 0, 0, 0))
                    + chunk(b"IEND", b""))
        cases = [truncated, junk, empty, huge, self.path("missing"), self.tmp]
        for path in cases:
            for method, params in (("rasterize.info", {"input": path}),
                                   ("rasterize", {"input": path, "outputDir": self.path("out-bad"),
                                                  "maxPagePixels": 120000000, "maxPages": None}),
                                   ("layout.auto", {"image": path, "pageIndex": 1}),
                                   ("ocr.document", {"image": path, "pageIndex": 1})):
                if path == huge and method == "rasterize.info":
                    continue  # counting its one page needs no decoding
                with self.subTest(path=os.path.basename(path), method=method):
                    self.assert_error(self.worker.call(method, params), "BAD_INPUT")
        self.assertIs(self.worker.ok("ping")["pong"], True)


class RecognitionTest(WorkerTestCase):
    def read_source(self, page):
        with open(page["text"], encoding="utf-8") as f:
            return f.read()

    def test_woodblock_page_line_by_line(self):
        for style in ("clean", "degraded"):
            with self.subTest(style=style):
                page = self.pages[("pecha", style)]
                crops = self.path("crops-%s" % style)
                layout = self.worker.ok("layout.auto", {"image": page["image"], "outDir": crops,
                                                        "pageIndex": 1, "maxPagePixels": 120000000})
                self.assertEqual(len(layout["lines"]), page["lines"])
                self.assertEqual(sorted(os.listdir(crops)), [l["crop"] for l in layout["lines"]])
                result = self.worker.ok("ocr.page", {"image": page["image"], "cropsDir": crops,
                                                     "pageIndex": 1, "layout": layout})
                self.assert_page_result(result, page)
                self.assertEqual(len(result["lines"]), page["lines"])
                # Loose bounds: the benchmark tracks the real figures.
                self.assertLess(cer(self.read_source(page), result["text"]), 0.05 if style == "clean" else 0.15)

    def test_line_boxes_follow_the_leaf_on_a_scanner_background(self):
        page = self.pages[("pecha", "clean")]
        leaf = Image.open(page["image"]).convert("RGB")
        plain = self.worker.ok("layout.auto", {"image": page["image"], "pageIndex": 1})
        dx, dy = 90, 60
        framed = Image.new("RGB", (leaf.size[0] + 2 * dx, leaf.size[1] + 2 * dy), (18, 18, 18))
        framed.paste(leaf, (dx, dy))
        framed_path = self.path("on-scanner.jpg")
        framed.save(framed_path, quality=92)
        shifted = self.worker.ok("layout.auto", {"image": framed_path, "pageIndex": 1})
        self.assertEqual(shifted["dimensions"], {"width": framed.size[0], "height": framed.size[1]})
        self.assertEqual(len(shifted["lines"]), len(plain["lines"]))
        for a, b in zip(plain["lines"], shifted["lines"]):
            self.assertAlmostEqual(b["bbox"]["x"], a["bbox"]["x"] + dx, delta=6)
            self.assertAlmostEqual(b["bbox"]["y"], a["bbox"]["y"] + dy, delta=6)
            self.assertAlmostEqual(b["bbox"]["w"], a["bbox"]["w"], delta=10)
            self.assertAlmostEqual(b["bbox"]["h"], a["bbox"]["h"], delta=6)

    def test_tilted_leaf_is_read_and_boxed_on_the_page_as_given(self):
        page = self.pages[("pecha", "clean")]
        leaf = Image.open(page["image"]).convert("L")
        plain = self.worker.ok("layout.auto", {"image": page["image"], "pageIndex": 1})
        angle = 1.5
        tilted_path = self.path("tilted.png")
        leaf.rotate(angle, resample=Image.BICUBIC, fillcolor=255).save(tilted_path)
        tilted = self.worker.ok("layout.auto", {"image": tilted_path, "pageIndex": 1})
        self.assertAlmostEqual(tilted["skew"], -angle, delta=0.3)
        self.assertEqual(len(tilted["lines"]), len(plain["lines"]))
        a = math.radians(angle)
        cx, cy = leaf.size[0] / 2.0, leaf.size[1] / 2.0
        for p, t in zip(plain["lines"], tilted["lines"]):
            # Where the plain line's centre went when the leaf was turned.
            dx = p["bbox"]["x"] + p["bbox"]["w"] / 2.0 - cx
            dy = p["bbox"]["y"] + p["bbox"]["h"] / 2.0 - cy
            ex, ey = cx + dx * math.cos(a) + dy * math.sin(a), cy - dx * math.sin(a) + dy * math.cos(a)
            self.assertAlmostEqual(t["bbox"]["x"] + t["bbox"]["w"] / 2.0, ex, delta=25)
            self.assertAlmostEqual(t["bbox"]["y"] + t["bbox"]["h"] / 2.0, ey, delta=12)
        result = self.worker.ok("ocr.page", {"image": tilted_path, "pageIndex": 1, "layout": tilted})
        self.assertLess(cer(self.read_source(page), result["text"]), 0.05)

    def test_light_text_on_dark_ground_is_read(self):
        page = self.pages[("pecha", "clean")]
        negative = self.path("negative.png")
        ImageOps.invert(Image.open(page["image"]).convert("L")).save(negative)
        layout = self.worker.ok("layout.auto", {"image": negative, "pageIndex": 1})
        self.assertEqual(len(layout["lines"]), page["lines"])
        result = self.worker.ok("ocr.page", {"image": negative, "pageIndex": 1, "layout": layout})
        self.assertLess(cer(self.read_source(page), result["text"]), 0.05)

    def test_page_without_crops_folder(self):
        # The HTTP route sends neither an output folder nor a crops folder.
        page = self.pages[("pecha", "clean")]
        layout = self.worker.ok("layout.auto", {"image": page["image"], "pageIndex": 1})
        self.assertNotIn("crop", layout["lines"][0])
        result = self.worker.ok("ocr.page", {"image": page["image"], "pageIndex": 1, "layout": layout})
        self.assert_page_result(result, page)

    def test_crop_names_cannot_leave_the_crops_folder(self):
        page = self.pages[("pecha", "clean")]
        crops = self.path("crops-escape")
        layout = self.worker.ok("layout.auto", {"image": page["image"], "outDir": crops, "pageIndex": 1})
        outside = self.path("line-001.png")
        Image.new("L", (50, 50), 255).save(outside)
        layout["lines"][0]["crop"] = "../line-001.png"
        result = self.worker.ok("ocr.page", {"image": page["image"], "cropsDir": crops,
                                             "pageIndex": 1, "layout": layout})
        # The tampered layout is not trusted: the page is analysed afresh.
        self.assertEqual(len(result["lines"]), page["lines"])

    def test_book_page_as_document(self):
        page = self.pages[("book", "clean")]
        result = self.worker.ok("ocr.document", {"image": page["image"], "pageIndex": 1})
        self.assert_page_result(result, page, ordered=False)
        self.assertLess(cer(self.read_source(page), result["text"]), 0.05)

    def test_book_page_heading_and_paragraphs(self):
        # A fixed page: Tesseract's own layout of it finds every line.
        img, blocks = make_fixtures.render_structured_page(random.Random(11), self.fx["font"])
        path = self.path("structured.png")
        img.save(path)
        result = self.worker.ok("ocr.document", {"image": path, "pageIndex": 1})
        self.assert_page_result(result, {"image": path})
        self.assertEqual([(b["tag"], b["text"].count("\n") + 1) for b in result["lines"]],
                         [(tag, len(lines)) for tag, lines in blocks])
        # The program finds a book's headings by `kind`, the proofing screen shows blocks by `tag`.
        self.assertEqual([b["kind"] for b in result["lines"]], [b["tag"] for b in result["lines"]])
        source = "\n".join(l for _, lines in blocks for l in lines)
        self.assertLess(cer(source, result["text"]), 0.05)

    def test_book_page_whose_layout_finds_no_text_is_read_line_by_line(self):
        # Grain so coarse that Tesseract's page layout finds no text block on
        # the page at all, while the print is plain to a reader.
        img, lines = make_fixtures.grainy_page(random.Random(11), make_fixtures.FACES["machine"], sigma=55)
        path = self.path("grainy.png")
        img.save(path)
        result = self.worker.ok("ocr.document", {"image": path, "pageIndex": 1})
        self.assert_page_result(result, {"image": path})
        self.assertLess(cer("\n".join(lines), result["text"]), 0.4)

    def test_tilted_and_coarse_book_pages_are_read(self):
        # Tesseract's page layout reads these badly (a fifth to two thirds of
        # the characters wrong); the line finding deskews and rescales.
        for kind in ("rotation", "lowres"):
            with self.subTest(kind=kind):
                entry = make_fixtures.degraded_set(self.path("worn"), faces=("noto",), kinds=(kind,),
                                                   strengths=(3,))[0]
                result = self.worker.ok("ocr.document", {"image": entry["image"], "pageIndex": 1})
                self.assert_page_result(result, entry, ordered=False)
                self.assertLess(cer(self.read_source(entry), result["text"]), 0.05)

    def worn_page(self, face, kind, strength):
        return make_fixtures.degraded_set(self.path("worn-%s" % face), faces=(face,), kinds=(kind,),
                                          strengths=(strength,))[0]

    def read_both_ways(self, entry):
        """The page read by "ocr.document" and by "layout.auto" + "ocr.page": [(method, result)]."""
        layout = self.worker.ok("layout.auto", {"image": entry["image"], "pageIndex": 1})
        return [(method, self.worker.ok(method, dict(image=entry["image"], pageIndex=1, **extra)))
                for method, extra in (("ocr.document", {}), ("ocr.page", {"layout": layout}))]

    def test_framed_page_keeps_the_lines_beside_its_rules(self):
        # A double frame ruled close around the text: the first and last
        # lines' headlines lie as near its rules as the rules to each other.
        entry = self.worn_page("machine", "frame", 3)
        for method, result in self.read_both_ways(entry):
            with self.subTest(method=method):
                self.assertLess(cer(self.read_source(entry), result["text"]), 0.03)

    def test_worn_book_pages_read_their_lines_from_the_bands(self):
        # Tesseract's layout of these pages is right, but its own cut-outs of
        # the lines read a tilted page's lines badly and a grainy page's
        # specks as letters; the plain command reads them with 1.5 % and
        # 46 % of the characters wrong.
        for face, kind, strength, limit in (("monlam", "rotation", 2, 0.03), ("noto", "noise", 3, 0.3)):
            with self.subTest(face=face, kind=kind, strength=strength):
                entry = self.worn_page(face, kind, strength)
                result = self.worker.ok("ocr.document", {"image": entry["image"], "pageIndex": 1})
                self.assert_page_result(result, entry, ordered=False)
                self.assertLess(cer(self.read_source(entry), result["text"]), limit)

    def test_band_that_ran_two_lines_together_is_read_as_the_layout_lines(self):
        # Blur and small print run neighbouring lines into one band; the
        # page's layout still tells them apart (the plain command reads 39 %
        # and 89 % of these pages' characters wrong).
        for face, kind, strength, limit in (("machine", "blur", 3, 0.15), ("monlam", "combined", 3, 0.5)):
            entry = self.worn_page(face, kind, strength)
            for method, result in self.read_both_ways(entry):
                with self.subTest(face=face, kind=kind, strength=strength, method=method):
                    self.assertLess(cer(self.read_source(entry), result["text"]), limit)

    def test_coarse_worn_page_is_analysed_at_twice_its_size(self):
        # Under 100 dpi, blurred, grainy and framed: the plain command reads
        # nothing right, and at the page's own size neither the line finding
        # nor the page layout finds its lines.
        entry = self.worn_page("machine", "combined", 3)
        for method, result in self.read_both_ways(entry):
            with self.subTest(method=method):
                self.assert_page_result(result, entry, ordered=False)
                self.assertLess(cer(self.read_source(entry), result["text"]), 0.5)

    def test_speckled_page_is_not_read_whole(self):
        # The plain command reads this page's specks as letters and is sure
        # of them: merged line by line, its reading made ours worse.
        entry = self.worn_page("noto", "noise", 3)
        for method, result in self.read_both_ways(entry):
            with self.subTest(method=method):
                self.assertNotIn("page", result["segmentation"]["method"].split("+")[1:])
                self.assertLess(cer(self.read_source(entry), result["text"]), 0.15)

    def test_line_the_page_layout_passes_over_is_read(self):
        # Tesseract's layout of this slightly blurred page drops the line
        # between its two paragraphs.
        entry = self.worn_page("noto", "blur", 1)
        result = self.worker.ok("ocr.document", {"image": entry["image"], "pageIndex": 1})
        self.assert_page_result(result, entry, ordered=False)
        self.assertLess(cer(self.read_source(entry), result["text"]), 0.03)

    def test_unsure_book_page_takes_the_surer_lines_of_the_page_read_whole(self):
        # Blurred so that the bands read a few syllables wrong with middling
        # confidence, where the plain command, reading the page whole, is
        # surer and right on most lines.
        entry = self.worn_page("machine", "blur", 2)
        layout = self.worker.ok("layout.auto", {"image": entry["image"], "pageIndex": 1})
        result = self.worker.ok("ocr.page", {"image": entry["image"], "pageIndex": 1, "layout": layout})
        self.assert_page_result(result, entry)
        self.assertEqual(result["segmentation"]["method"], "lines+page")
        self.assertLess(cer(self.read_source(entry), result["text"]), 0.015)

    def test_blank_pages_stay_empty(self):
        size = (1000, 1400)
        # Paper darkening towards one side, as a scan of an empty leaf gives it.
        tinted = Image.linear_gradient("L").rotate(90).resize(size).point(lambda v: 140 + v // 3)
        for name, img in (("white", Image.new("L", size, 255)), ("tinted", tinted)):
            path = self.path("blank-%s.png" % name)
            img.convert("RGB").save(path)
            with self.subTest(page=name):
                result = self.worker.ok("ocr.document", {"image": path, "pageIndex": 1})
                self.assertEqual((result["text"], result["lines"]), ("", []))
                layout = self.worker.ok("layout.auto", {"image": path, "pageIndex": 1})
                result = self.worker.ok("ocr.page", {"image": path, "pageIndex": 1, "layout": layout})
                self.assertEqual((result["text"], result["lines"]), ("", []))

    def test_pecha_leaf_sent_as_a_document_is_read_line_by_line(self):
        page = self.pages[("pecha", "clean")]
        result = self.worker.ok("ocr.document", {"image": page["image"], "pageIndex": 2})
        self.assert_page_result(result, page)
        self.assertEqual(len(result["lines"]), page["lines"])
        self.assertLess(cer(self.read_source(page), result["text"]), 0.05)

    def test_unusable_model_folder_reports_the_engine_unavailable(self):
        models = self.path("bad-models")
        os.makedirs(models)
        with open(os.path.join(models, "bod.traineddata"), "wb") as f:
            f.write(b"\0" * 512)
        worker = Worker({"KELSA_OCR_MODELS": models})
        try:
            status = worker.ok("ocr.status")["local"]
            self.assertIs(status["available"], False)
            self.assertTrue(status["reason"])
            page = self.pages[("pecha", "clean")]
            self.assert_error(worker.call("ocr.page", {"image": page["image"], "pageIndex": 1}),
                              "ENGINE_UNAVAILABLE")
            # Rendering does not need the model.
            self.assertEqual(worker.ok("rasterize.info", {"input": page["image"]})["pages"], 1)
        finally:
            worker.close()
        # A folder without the model falls back to the system's data.
        worker = Worker({"KELSA_OCR_MODELS": self.tmp})
        try:
            self.assertIs(worker.ok("ocr.status")["local"]["available"], True)
        finally:
            worker.close()

    def test_a_model_not_loaded_is_told_and_pages_are_still_read(self):
        shipped = os.path.join(os.path.dirname(ENGINE_DIR), "models")
        page = self.pages[("pecha", "clean")]
        for name, damage, told in [
            ("garbage for the line finder's weights", ("line-finder.npz", b"\x13\x37not weights"), "已损坏"),
            ("the recognizer's weights cut short", ("tibetan-lines.npz", 0.5), "已损坏"),
            ("the recognizer's card missing", ("tibetan-lines.json", None), "缺失"),
        ]:
            with self.subTest(name):
                models = self.path("models-%d" % len(os.listdir(self.tmp)))
                shutil.copytree(shipped, models)
                damaged, bytes_or_share = damage
                target = os.path.join(models, damaged)
                if bytes_or_share is None:
                    os.remove(target)
                else:
                    with open(target, "rb") as f:
                        whole = f.read()
                    with open(target, "wb") as f:
                        f.write(bytes_or_share if isinstance(bytes_or_share, bytes)
                                else whole[:int(len(whole) * bytes_or_share)])
                worker = Worker({"KELSA_OCR_MODELS": models})
                try:
                    status = worker.ok("ocr.status")["local"]
                    self.assertIs(status["available"], True)
                    self.assertEqual(len(status.get("notices", [])), 1, status)
                    self.assertIn(models, status["notices"][0])
                    self.assertIn(told, status["notices"][0])
                    layout = worker.ok("layout.auto", {"image": page["image"], "pageIndex": 1})
                    result = worker.ok("ocr.page", {"image": page["image"], "pageIndex": 1, "layout": layout})
                    self.assertGreater(tibetan_share(result["text"]), 0.9)
                finally:
                    worker.close()
                self.assertIn("not loaded from %s" % models, worker.err())


# Starts the worker with the given input and output descriptors and the
# parent id it is told, prints the worker's id, then waits to be killed.
PARENT = r"""
import os, subprocess, sys, time
in_fd, out_fd, told, worker = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
env = dict(os.environ, KELSA_OCR_PARENT_PID=str(os.getpid()) if told == "self" else told)
child = subprocess.Popen([sys.executable, worker, "--unbuffered"], stdin=in_fd, stdout=out_fd, env=env)
os.close(in_fd)
os.close(out_fd)
print(child.pid, flush=True)
time.sleep(3600)
"""


class ParentTest(unittest.TestCase):
    """The worker ends with the program that started it, however that ends.
    The test keeps the worker's input open, as a worker busy with a page
    does not read it: only the parent's end can end the worker."""

    def run_under_parent(self, told, kill_parent):
        in_r, in_w = os.pipe()
        out_r, out_w = os.pipe()
        parent = subprocess.Popen([sys.executable, "-c", PARENT, str(in_r), str(out_w), told, WORKER],
                                  pass_fds=(in_r, out_w), stdout=subprocess.PIPE)
        os.close(in_r)
        os.close(out_w)
        worker_pid = int(parent.stdout.readline())
        try:
            if kill_parent:
                os.write(in_w, b'{"id": 1, "method": "ping", "params": null}\n')
                self.assertIs(json.loads(self.read_until_end(out_r, 120, first_line=True))["ok"], True)
                parent.kill()
                parent.wait()
            # The worker's output ends when the worker does.
            self.read_until_end(out_r, 60)
        finally:
            for pid in (parent.pid, worker_pid):
                try:
                    os.kill(pid, 9)
                except ProcessLookupError:
                    pass
            parent.wait()
            parent.stdout.close()
            os.close(in_w)
            os.close(out_r)

    def read_until_end(self, fd, timeout, first_line=False):
        deadline = time.monotonic() + timeout
        got = b""
        while time.monotonic() < deadline:
            ready, _, _ = select.select([fd], [], [], deadline - time.monotonic())
            if not ready:
                break
            chunk = os.read(fd, 4096)
            if not chunk:
                return got
            got += chunk
            if first_line and got.endswith(b"\n"):
                return got
        self.fail("the worker still runs after %ss" % timeout)

    def test_the_worker_ends_with_its_parent(self):
        for name, told, kill_parent in [("parent killed while the worker serves", "self", True),
                                        ("a parent other than the one named", "1", False)]:
            with self.subTest(name):
                self.run_under_parent(told, kill_parent)


if __name__ == "__main__":
    unittest.main()
