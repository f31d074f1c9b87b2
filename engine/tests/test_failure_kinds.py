"""How the engine tells its failures, in process: an image too large for its
header refused before anything is decoded, on every road that opens one."""

import os
import shutil
import struct
import tempfile
import unittest
import zlib
from unittest import mock

from PIL import Image, ImageFile

from kelsa_engine.errors import EngineError
from kelsa_engine.methods import METHODS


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


if __name__ == "__main__":
    unittest.main()
