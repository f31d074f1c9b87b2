#!/usr/bin/env python3
"""Books mode on pages of Tibetan, Chinese and Latin print, and on clean
Tibetan-only book pages: character error rate per script and speed, beside
the bare tesseract command.

    /usr/bin/python3 bench/books_scripts.py [--engine DIR] [--before DIR] [--repeat N] [--tibetan-pages N]

Mixed pages are rendered here (engine/tests/make_fixtures.py,
`render_mixed_page`): Chinese in four Noto CJK faces, Latin in four faces,
several sizes, a paragraph of traditional characters on most, and a Tibetan
line with a Latin title and a year in it; the first four clean, the others
worn as scans wear them (blurred, grainy, a coarse JPEG at two thirds of
the size), where the simplified and the traditional models' sureness of a
line comes close. Each page is read by "ocr.document"
of the worker in --engine (default: this checkout's; give another checkout's
engine folder to measure it on the same pages). The error rate of a script is
that of its characters alone, in reading order (Tibetan: U+0F00-U+0FFF;
Chinese: Han characters and full-width punctuation; Latin: ASCII letters and
digits), white space ignored; so it does not depend on how the page was cut
into blocks.

The Tibetan-only pages are the engine's clean book pages (three faces), read
by books mode and by `tesseract IMG stdout -l bod` (one OpenMP thread, as the
worker runs Tesseract), in turns page by page. Figures are printed, never
judged; the load average is printed beside them. With --before DIR (another
checkout's engine folder, main's say) the Tibetan-only pages are read by that
engine too, in the same turns, and the time books mode takes now is printed
against it: a machine's load drifts too much between two runs to compare them.
"""

import argparse
import io
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "engine", "tools"))
sys.path.insert(0, os.path.join(ROOT, "engine", "tests"))
from cer import distance  # noqa: E402
import measure  # noqa: E402
import make_fixtures  # noqa: E402
import numpy as np  # noqa: E402
from PIL import Image, ImageFilter  # noqa: E402

# (Chinese face, Latin face, Chinese size, Latin size, traditional face or None, wear or None)
MIXED_PAGES = [
    ("serif-sc", "dejavu-serif", 38, 36, "serif-tc", None),
    ("sans-sc", "noto-sans", 32, 30, "sans-tc", None),
    ("serif-sc-bold", "noto-serif", 44, 40, None, None),
    ("sans-sc", "dejavu-sans", 28, 28, "serif-tc", None),
    ("serif-sc", "dejavu-serif", 34, 32, "sans-tc", "blur"),
    ("serif-sc-bold", "noto-sans", 40, 36, "serif-tc", "blur"),
    ("sans-sc", "noto-serif", 26, 28, "sans-tc", "grain"),
    ("serif-sc", "dejavu-sans", 32, 30, "serif-tc", "grain"),
    ("serif-sc-bold", "noto-serif", 26, 28, "sans-tc", "jpeg"),
    ("sans-sc", "dejavu-serif", 32, 30, None, "jpeg"),
]
TIBETAN_FACES = ("noto", "machine", "monlam")


def only(script, text):
    """The characters of one script, in order."""
    keep = {
        "bo": lambda c: "\u0f00" <= c <= "\u0fff",
        "zh": lambda c: ("\u3400" <= c <= "\u9fff" or "\uf900" <= c <= "\ufaff" or "\u3000" <= c <= "\u303f"
                         or "\uff00" <= c <= "\uffef"),
        "en": lambda c: c.isascii() and c.isalnum(),
    }[script]
    return "".join(c for c in text if keep(c))


def written_only_in(codec, other, ch):
    """Whether a character has a code in one of GB 2312 (simplified) and Big5
    (traditional) and not in the other: written so in that variant only."""
    def has(c):
        try:
            ch.encode(c)
            return True
        except UnicodeEncodeError:
            return False
    return has(codec) and not has(other)


class Errors:
    def __init__(self):
        self.distance = self.length = 0

    def add(self, source, read):
        self.distance += distance(source, read)
        self.length += len(source)

    def rate(self):
        return 100.0 * self.distance / max(1, self.length)


class Worker(measure.Worker):
    """The engine's protocol client on a given engine folder, Tesseract at one thread."""

    def __init__(self, engine):
        super().__init__(dict(os.environ, OMP_THREAD_LIMIT="1"), engine)


def worn(img, wear, seed):
    """The page as a scan wears it: blurred, grainy or a coarse JPEG at two thirds of its size."""
    if wear == "blur":
        return img.filter(ImageFilter.GaussianBlur(1.3))
    if wear == "grain":
        gray = np.asarray(img.convert("L")).astype(float)
        gray += np.random.default_rng(seed).normal(0, 40, gray.shape)
        return Image.fromarray(np.clip(gray, 0, 255).astype(np.uint8))
    if wear == "jpeg":
        small = img.resize((img.size[0] * 2 // 3, img.size[1] * 2 // 3), Image.LANCZOS)
        data = io.BytesIO()
        small.save(data, "JPEG", quality=30)
        return Image.open(io.BytesIO(data.getvalue()))
    return img


def timed(fn, repeat):
    times, out = [], None
    for _ in range(max(1, repeat)):
        t = time.monotonic()
        out = fn()
        times.append(time.monotonic() - t)
    return out, statistics.median(times)


def bare(image):
    out = subprocess.run(["tesseract", image, "stdout", "-l", "bod"], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, check=True, env=dict(os.environ, OMP_THREAD_LIMIT="1"))
    return out.stdout.decode("utf-8", "replace")


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--engine", default=os.path.join(ROOT, "engine"), help="the engine folder to measure")
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--tibetan-pages", type=int, default=3)
    ap.add_argument("--before", help="another engine folder to time the Tibetan-only pages against")
    args = ap.parse_args(argv)
    scratch = tempfile.mkdtemp(prefix="kelsa-bench-scripts-")
    font = make_fixtures.find_font()
    worker = Worker(args.engine)
    worker.call("ocr.status", None)
    print("engine: %s" % args.engine)
    print("load average at start: %.2f %.2f %.2f" % os.getloadavg())
    mixed_pages(worker, font, scratch, args.repeat)
    if args.tibetan_pages < 1:
        worker.close()
        return 0
    tibetan_pages(worker, scratch, args)
    print("load average at end: %.2f %.2f %.2f" % os.getloadavg())
    return 0


class MixedTotals:
    """The mixed pages' errors: per script; per wear (clean or worn) the
    Chinese errors of simplified and of traditional paragraphs; and the
    characters read in the other variant's own form (traditional ones in
    simplified paragraphs and simplified ones in traditional paragraphs)."""

    def __init__(self):
        self.scripts = {s: Errors() for s in ("bo", "zh", "en")}
        self.variants = {(w, v): Errors() for w in ("clean", "worn") for v in ("zh", "zh-tw")}
        self.turned = {"zh": [0, 0], "zh-tw": [0, 0]}

    def page(self, source, text):
        """A page's reading counted; its CER per script."""
        row = []
        for script, errors in self.scripts.items():
            page = Errors()
            page.add(only(script, source), only(script, text))
            errors.add(only(script, source), only(script, text))
            row.append(page.rate())
        return row

    def chinese(self, blocks, result, wear):
        """Each Chinese paragraph against the Chinese block read nearest to it."""
        read = [only("zh", b["text"]) for b in result["lines"] if b.get("script") == "zh"]
        for variant, source_block in ((v, "".join(only("zh", l) for l in lines))
                                      for v, lines in blocks if v in ("zh", "zh-tw")):
            nearest = min(read, key=lambda r: distance(source_block, r) / max(1, len(source_block)),
                          default="")
            self.variants[("worn" if wear else "clean", variant)].add(source_block, nearest)
            codecs = ("big5", "gb2312") if variant == "zh" else ("gb2312", "big5")
            self.turned[variant][0] += sum(1 for c in nearest if written_only_in(codecs[0], codecs[1], c))
            self.turned[variant][1] += len(source_block)

    def report(self):
        scripts, variants, turned = self.scripts, self.variants, self.turned
        print("%-52s %7.2f %7.2f %7.2f" % ("all mixed pages", scripts["bo"].rate(), scripts["zh"].rate(),
                                            scripts["en"].rate()))
        print("Chinese paragraphs (CER, %%): simplified clean %.2f, worn %.2f; traditional clean %.2f, worn %.2f"
              % (variants[("clean", "zh")].rate(), variants[("worn", "zh")].rate(),
                 variants[("clean", "zh-tw")].rate(), variants[("worn", "zh-tw")].rate()))
        print("read in the other variant's forms: %d of %d characters of simplified paragraphs, "
              "%d of %d of traditional ones" % (turned["zh"][0], turned["zh"][1], turned["zh-tw"][0],
                                                turned["zh-tw"][1]))


def mixed_pages(worker, font, scratch, repeat):
    """The mixed pages read, page by page, then their totals."""
    totals = MixedTotals()
    print("\nmixed pages (CER per script, %)")
    print("%-52s %7s %7s %7s %8s" % ("page", "bo", "zh", "en", "seconds"))
    for n, (han, latin, han_size, latin_size, traditional, wear) in enumerate(MIXED_PAGES, 1):
        img, blocks = make_fixtures.render_mixed_page(random.Random(100 + n), font, han=han, latin=latin,
                                                      han_size=han_size, latin_size=latin_size,
                                                      traditional=traditional)
        img = worn(img, wear, n)
        path = os.path.join(scratch, "mixed-%d.png" % n)
        img.save(path)
        source = "\n".join(l for _, lines in blocks for l in lines)
        # The first reading of a page also loads the models it needs: not timed.
        worker.call("ocr.document", {"image": path, "pageIndex": 1})
        result, seconds = timed(lambda: worker.call("ocr.document", {"image": path, "pageIndex": 1}), repeat)
        row = totals.page(source, result["text"])
        totals.chinese(blocks, result, wear)
        name = "%s %d / %s %d%s%s" % (han, han_size, latin, latin_size, " / " + traditional if traditional else "",
                                      " / " + wear if wear else "")
        print("%-52s %7.2f %7.2f %7.2f %8.2f" % (name, row[0], row[1], row[2], seconds), flush=True)
    totals.report()


def tibetan_pages(worker, scratch, args):
    """The clean Tibetan-only pages read by books mode, the bare command and
    (with --before) another engine, in turns page by page."""
    print("\nclean Tibetan-only book pages")
    pages = []
    for n in range(args.tibetan_pages):
        face = TIBETAN_FACES[n % len(TIBETAN_FACES)]
        img, lines = make_fixtures.render_book_page(random.Random(200 + n), make_fixtures.FACES[face])
        path = os.path.join(scratch, "tibetan-%d.png" % n)
        img.save(path)
        pages.append((face, path, "\n".join(lines)))
    worker.call("ocr.document", {"image": pages[0][1], "pageIndex": 1})
    before = Worker(args.before) if args.before else None
    if before:
        before.call("ocr.document", {"image": pages[0][1], "pageIndex": 1})
    readers = {"bare": bare,
               "books": lambda path: worker.call("ocr.document", {"image": path, "pageIndex": 1})["text"]}
    if before:
        readers["before"] = lambda path: before.call("ocr.document", {"image": path, "pageIndex": 1})["text"]
    errors = {name: Errors() for name in readers}
    times = {name: [] for name in readers}
    for face, path, source in pages:
        for name in readers:  # bare, books and before in turns
            text, seconds = timed(lambda: readers[name](path), args.repeat)
            errors[name].add(only("bo", source), only("bo", text))
            times[name].append(seconds)
        line = "%-10s books %6.2f s  bare %6.2f s" % (face, times["books"][-1], times["bare"][-1])
        if before:
            line += "  before %6.2f s" % times["before"][-1]
        print(line, flush=True)
    worker.close()
    if before:
        before.close()
    print("%-10s %8s %10s" % ("reader", "CER", "pages/s"))
    for name in ("books", "bare", "before"):
        if name in readers:
            print("%-10s %7.2f%% %10.3f" % (name, errors[name].rate(), len(times[name]) / sum(times[name])))
    print("books / bare speed: %.2fx" % (sum(times["bare"]) / sum(times["books"])))
    if before:
        print("books time against before: %+.1f %%" % (100.0 * (sum(times["books"]) / sum(times["before"]) - 1)))


if __name__ == "__main__":
    sys.exit(main())
