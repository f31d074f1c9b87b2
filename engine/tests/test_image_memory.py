"""An image of the user on every road it takes into the worker: refused by
its header when that names more pixels than any page may have, whatever the
format, and held within the worker's memory when it is accepted. Each case
runs in a worker of its own, whose peak memory the kernel keeps."""

import io
import os
import shutil
import struct
import tempfile
import unittest
import zlib

from PIL import Image

from kelsa_engine.pdflib import fitz
from tests.test_worker import Worker

# What the worker may take at its peak, whatever image it is handed.
MEMORY_BOUND_MB = 1024
TOO_LARGE = "图像过大（%d × %d 像素），无法处理"


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def png_of_rows(width, height, color_type, row_at):
    """An 8-bit (or, for grey, 1-bit) PNG whose rows row_at(y) gives, unfiltered."""
    depth = 1 if color_type == 0 else 8
    header = struct.pack(">IIBBBBB", width, height, depth, color_type, 0, 0, 0)
    packer = zlib.compressobj(1)
    data = b"".join(packer.compress(b"\x00" + row_at(y)) for y in range(height)) + packer.flush()
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header) + png_chunk(b"IDAT", data)
            + png_chunk(b"IEND", b""))


def printed_rgb_png(width, height):
    """A colour page of that size with dark bars where lines of print would be."""
    paper = b"\xf0\xe8\xd8" * width
    word = b"\x20\x18\x10" * 90 + b"\xf0\xe8\xd8" * 30
    ink = (b"\xf0\xe8\xd8" * 400 + word * ((width - 800) // 120)).ljust(width * 3, b"\xf0")
    return png_of_rows(width, height, 2, lambda y: ink if 300 <= y % 500 < 400 else paper)


def jpeg_claiming(width, height):
    """A small JPEG whose frame header is made to name width × height pixels."""
    buf = io.BytesIO()
    Image.new("L", (16, 16), 255).save(buf, "JPEG")
    data = bytearray(buf.getvalue())
    at = 2
    while data[at + 1] not in (0xC0, 0xC1, 0xC2):
        at += 2 + struct.unpack(">H", data[at + 2:at + 4])[0]
    data[at + 5:at + 9] = struct.pack(">HH", height, width)
    return bytes(data)


def large_pdf_page():
    """One page large enough to be rendered at the pixel cap."""
    doc = fitz.open()
    page = doc.new_page(width=3000, height=3000)
    for n in range(20):
        page.insert_text((200, 200 + 130 * n), "page line %d" % n, fontsize=60)
    data = doc.tobytes()
    doc.close()
    return data


class ImageMemoryTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kelsa-memory-test-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def write(self, name, data):
        path = os.path.join(self.tmp, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def roads(self, path):
        """Each road an image takes, as (name, [(method, params)]): a
        submitted file rendered, then its first page laid out and read; the
        image recognition route's two calls; a book page read whole."""
        out = os.path.join(self.tmp, "pages")
        page = os.path.join(out, "page-001.jpg")
        crops = os.path.join(self.tmp, "crops")
        return [
            ("submitted", [("rasterize.info", {"input": path}),
                           ("rasterize", {"input": path, "outputDir": out, "maxPagePixels": 120000000}),
                           ("layout.auto", {"image": page, "outDir": crops, "pageIndex": 1,
                                            "maxPagePixels": 120000000}),
                           ("ocr.page", {"image": page, "cropsDir": crops, "pageIndex": 1})]),
            ("recognised", [("layout.auto", {"image": path, "pageIndex": 1}),
                            ("ocr.page", {"image": path, "pageIndex": 1})]),
            ("document", [("ocr.document", {"image": path, "pageIndex": 1})]),
        ]

    def run_road(self, calls):
        """The replies of one road's calls in a fresh worker, and its peak memory in MB."""
        worker = Worker()
        try:
            replies = []
            for method, params in calls:
                if method == "ocr.page" and replies[-1]["ok"]:
                    params = dict(params, layout=replies[-1]["result"])
                replies.append(worker.call(method, params, timeout=600))
            with open("/proc/%d/status" % worker.proc.pid) as f:
                peak = next(int(line.split()[1]) // 1024 for line in f if line.startswith("VmHWM:"))
        finally:
            worker.close()
        return replies, peak

    def test_an_image_whose_header_names_too_many_pixels_is_refused_on_every_road(self):
        for name, data, size in [("jpeg", jpeg_claiming(65000, 65000), (65000, 65000)),
                                 ("png", png_of_rows(15000, 15000, 0, lambda y: b"\xff" * 1875), (15000, 15000))]:
            path = self.write("claims." + name, data)
            for road, calls in self.roads(path):
                if road == "submitted":
                    calls = calls[:2]
                with self.subTest(name=name, road=road):
                    replies, peak = self.run_road(calls)
                    for reply in replies:
                        self.assertIs(reply["ok"], False, reply)
                        self.assertEqual(reply["error"]["message"], TOO_LARGE % size)
                    self.assertLess(peak, MEMORY_BOUND_MB)

    def test_the_largest_images_accepted_stay_within_the_memory_bound(self):
        for name, data in [("png", printed_rgb_png(12000, 10000)), ("pdf", large_pdf_page())]:
            path = self.write("large." + name, data)
            for road, calls in self.roads(path):
                if name == "pdf" and road != "submitted":
                    continue  # a PDF reaches recognition only through its rendered pages
                with self.subTest(name=name, road=road):
                    replies, peak = self.run_road(calls)
                    for reply in replies:
                        self.assertIs(reply["ok"], True, reply)
                    self.assertLess(peak, MEMORY_BOUND_MB)


if __name__ == "__main__":
    unittest.main()
