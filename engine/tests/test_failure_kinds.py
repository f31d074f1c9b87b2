"""How the engine tells its failures, in process: each cause with the kind
the program decides a second try by (a file damaged or not one the engine
reads, a passing failure, a full disk, a fault), and an image too large for
its header refused before anything is decoded, on every road that opens one."""

import contextlib
import errno
import io
import json
import os
import shutil
import struct
import tempfile
import unittest
import zlib
from unittest import mock

from PIL import Image, ImageFile

from kelsa_engine import inputs, protocol
from kelsa_engine.errors import EngineError
from kelsa_engine.methods import METHODS
from kelsa_engine.pdflib import fitz


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def huge_bilevel_png(side):
    """A PNG whose header names side × side one-bit pixels, with a few rows of
    data: a handful of bytes that would take side² bytes once decoded."""
    header = struct.pack(">IIBBBBB", side, side, 1, 0, 0, 0, 0)
    rows = zlib.compress(b"\x00" * (1 + side // 8) * 4)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header) + png_chunk(b"IDAT", rows)
            + png_chunk(b"IEND", b""))


class HugeImageTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kelsa-kinds-test-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        # As in the worker: the engine's own guard is the one that counts.
        guard = mock.patch.object(Image, "MAX_IMAGE_PIXELS", None)
        guard.start()
        self.addCleanup(guard.stop)

    def test_every_road_refuses_by_the_header_before_decoding(self):
        path = os.path.join(self.tmp, "huge.png")
        with open(path, "wb") as f:
            f.write(huge_bilevel_png(60000))
        out = os.path.join(self.tmp, "out")
        roads = [
            ("rasterize.info", {"input": path}),
            ("rasterize", {"input": path, "outputDir": out, "maxPagePixels": 120000000}),
            ("layout.auto", {"image": path, "pageIndex": 1, "maxPagePixels": 120000000}),
            ("ocr.page", {"image": path, "pageIndex": 1}),
        ]
        decoded = []
        real_load = ImageFile.ImageFile.load

        def load(img):
            decoded.append(img.size)
            return real_load(img)

        for method, params in roads:
            with self.subTest(method), mock.patch.object(ImageFile.ImageFile, "load", load):
                del decoded[:]
                with self.assertRaises(EngineError) as caught:
                    METHODS[method](params)
                self.assertEqual(caught.exception.message, "图像过大（60000 × 60000 像素），无法处理")
                self.assertEqual(decoded, [])


def one_page_pdf(**save):
    doc = fitz.open()
    doc.new_page(width=200, height=300).insert_text((20, 40), "page")
    data = doc.tobytes(**save)
    doc.close()
    return data


def png(size=(40, 30)):
    buf = io.BytesIO()
    Image.new("RGB", size, "white").save(buf, "PNG")
    return buf.getvalue()


def fails(exception):
    return mock.Mock(side_effect=exception)


def enospc(*args, **kwargs):
    raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))


class FailureKindTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kelsa-kinds-test-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def write(self, name, data):
        path = os.path.join(self.tmp, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def reply(self, method, params):
        line = json.dumps({"id": 1, "method": method, "params": params})
        with mock.patch.object(protocol, "log"):  # a fault's traceback
            reply = protocol.handle(line, METHODS)
        self.assertIs(reply["ok"], False, reply)
        return reply["error"]

    def test_each_cause_is_told_with_its_kind(self):
        pdf = self.write("sound.pdf", one_page_pdf())
        image = self.write("sound.png", png())
        cut_png = self.write("cut.png", png((300, 200))[:120])
        out = os.path.join(self.tmp, "pages")
        read_error = OSError(errno.EIO, os.strerror(errno.EIO))
        storage = "存储错误：%s (os error %d)" % (os.strerror(errno.ENOSPC), errno.ENOSPC)
        cases = [
            # name, method, input, what goes wrong, kind, the message (or a part of it)
            ("a PDF the system cannot read", "rasterize.info", pdf,
             [(fitz, "open", fails(RuntimeError("cannot open"))), (inputs, "_read_through", fails(read_error))],
             "transient", "无法读取文件："),
            ("a PDF opened without memory", "rasterize.info", pdf, [(fitz, "open", fails(MemoryError()))],
             "transient", "引擎内存不足"),
            ("a PDF that is damaged", "rasterize.info", self.write("bad.pdf", b"%PDF-1.7\n" + b"\x00" * 500), [],
             "damaged", "无法打开 PDF：文件已损坏或不完整"),
            ("an encrypted PDF", "rasterize.info",
             self.write("locked.pdf", one_page_pdf(encryption=fitz.PDF_ENCRYPT_AES_256, user_pw="x", owner_pw="y")),
             [], "unsupported", "PDF 已加密，无法读取"),
            ("an image the system cannot read", "rasterize.info", image, [(Image, "open", fails(read_error))],
             "transient", "无法读取文件："),
            ("an image opened without memory", "rasterize.info", image, [(Image, "open", fails(MemoryError()))],
             "transient", "引擎内存不足"),
            ("neither PDF nor image", "rasterize.info", self.write("notes.txt", b"just words"), [],
             "unsupported", "不支持的文件格式：既不是 PDF 也不是可读的图像"),
            ("an image cut short", "layout.auto", cut_png, [], "damaged", "图像文件已损坏或不完整"),
            ("an image too large", "layout.auto", self.write("huge.png", huge_bilevel_png(60000)), [],
             "unsupported", "图像过大（60000 × 60000 像素），无法处理"),
            ("a file that is gone", "layout.auto", os.path.join(self.tmp, "gone.png"), [],
             "storage", "文件不存在："),
            ("a full disk under the page images", "rasterize", image, [(Image.Image, "save", enospc)],
             "storage", storage),
            ("a fault of the engine", "layout.auto", image, [(inputs, "load_frame", fails(ZeroDivisionError("x")))],
             "engine", "引擎内部错误：x"),
        ]
        for name, method, path, faults, kind, message in cases:
            with self.subTest(name):
                params = {"input": path, "outputDir": out} if method.startswith("rasterize") else {"image": path}
                with contextlib.ExitStack() as faulty:
                    for owner, attr, fault in faults:
                        faulty.enter_context(mock.patch.object(owner, attr, fault))
                    error = self.reply(method, params)
                self.assertEqual(error.get("kind"), kind, error)
                self.assertIn(message, error["message"])

    def test_a_page_that_did_not_render_carries_its_kind(self):
        doc = fitz.open(stream=one_page_pdf())
        doc.insert_pdf(fitz.open(stream=one_page_pdf()))
        path = self.write("two.pdf", doc.tobytes())
        doc.close()
        real = inputs.fitz.Page.get_pixmap
        calls = []

        def second_without_memory(page, *args, **kwargs):
            calls.append(page.number)
            if page.number == 1:
                raise MemoryError()
            return real(page, *args, **kwargs)

        with mock.patch.object(fitz.Page, "get_pixmap", second_without_memory):
            result = METHODS["rasterize"]({"input": path, "outputDir": os.path.join(self.tmp, "two")})
        self.assertEqual([f["index"] for f in result["files"]], [1])
        self.assertEqual(result["failed"], [{"index": 2, "error": "引擎内存不足", "kind": "transient"}])

    def test_metadata_that_cannot_be_read_is_passed_over_and_a_fault_is_not(self):
        pdf = self.write("one.pdf", one_page_pdf())
        exif = Image.Exif()
        exif[0x0112] = 6
        buf = io.BytesIO()
        Image.new("RGB", (30, 20), "white").save(buf, "JPEG", exif=exif.tobytes())
        turned = self.write("turned.jpg", buf.getvalue())
        cases = [
            # name, input, what goes wrong, the error told (None: the page is rendered)
            ("the images of a damaged PDF page", pdf, (fitz.Page, "get_image_info", fails(RuntimeError("bad"))), None),
            ("a fault while listing a PDF page's images", pdf,
             (fitz.Page, "get_image_info", fails(ZeroDivisionError("x"))), "无法渲染第 1 页：x"),
            ("an image's damaged EXIF", turned, (Image.Image, "getexif", fails(SyntaxError("bad"))), None),
            ("a fault while reading an image's EXIF", turned, (Image.Image, "getexif", fails(ZeroDivisionError("x"))),
             "引擎内部错误：x"),
        ]
        for n, (name, path, (owner, attr, fault), told) in enumerate(cases):
            with self.subTest(name):
                line = json.dumps({"id": 1, "method": "rasterize",
                                   "params": {"input": path, "outputDir": os.path.join(self.tmp, "out-%d" % n)}})
                with mock.patch.object(owner, attr, fault), mock.patch.object(protocol, "log"):
                    reply = protocol.handle(line, METHODS)
                if told is None:
                    self.assertIs(reply["ok"], True, reply)
                    self.assertEqual(reply["result"]["pages"], 1)
                else:
                    self.assertIs(reply["ok"], False, reply)
                    self.assertEqual(reply["error"]["message"], told)


if __name__ == "__main__":
    unittest.main()
