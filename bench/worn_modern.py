#!/usr/bin/env python3
"""Worn modern type: framed pages of seven lines of corpus text in the modern
Uchen faces the synthetic training uses, with worn strokes, ink spread,
blots, paper noise, the light in two steps (a lighter two thirds, a greyer
third), a blur, a rescan at two thirds of the resolution and a turn of 0.8°
(engine/tests/make_fixtures.py, render_worn_modern_page), with fixed seeds.

    /usr/bin/python3 bench/worn_modern.py [--data ../shared/ocr-data] [--faces noto,machine]
        [--pages-per-face 4] [--engine DIR] [--keep]

Each page is read through one worker over its protocol in woodblock mode
("layout.auto" then "ocr.page", the default entry) and books mode
("ocr.document"), and by the bare `tesseract IMG stdout -l bod --psm 6` on
the whole page (one thread). Printed per page: the CER of each, the lines
found over the lines printed and the reader named; then each face's and
the whole set's mean, and on how many pages each entry reads worse than the
bare command. CERs ignore white space.
"""

import argparse
import glob
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
ENGINE = os.path.join(ROOT, "engine")
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ENGINE, "tests"))
import layout_variants as lv  # noqa: E402
import make_fixtures  # noqa: E402
from PIL import ImageFont  # noqa: E402

FACES = ("noto", "machine")
ENTRIES = ("woodblock", "books")
SEED = 59


def corpus_lines(data):
    lines = []
    for path in sorted(glob.glob(os.path.join(data, "corpus", "*.txt"))):
        with open(path, encoding="utf-8") as f:
            lines += [l.strip() for l in f if len(l.strip()) > 20]
    return lines


def page_lines(rng, corpus, face, count=make_fixtures.WORN_MODERN_LINES):
    """count lines of running corpus text wrapped to the page's width in its face."""
    font = ImageFont.truetype(make_fixtures.FACES[face], 46, layout_engine=ImageFont.Layout.RAQM)
    start = rng.randrange(len(corpus))
    text = " ".join(corpus[start:start + 40])
    return make_fixtures.wrap(text, font, 1900 - 2 * 130)[1:count + 1]


def build(data, faces, per_face, out):
    corpus = corpus_lines(data)
    samples = []
    for face in faces:
        for n in range(per_face):
            rng = random.Random("%d/worn-modern/%s/%d" % (SEED, face, n))
            img, lines = make_fixtures.render_worn_modern_page(rng, make_fixtures.FACES[face],
                                                               page_lines(rng, corpus, face))
            path = os.path.join(out, "worn-%s-%d.png" % (face, n))
            img.save(path)
            samples.append(lv.Sample("%s-%d" % (face, n), path, "\n".join(lines), len(lines), None))
    return samples


def bare(sample):
    start = time.monotonic()
    text = subprocess.run(["tesseract", sample.path, "stdout", "-l", "bod", "--psm", "6"],
                          env=dict(os.environ, OMP_THREAD_LIMIT="1"), capture_output=True, text=True).stdout
    found = sum(1 for t in text.split("\n") if t.strip())
    return lv.Reading(lv.cer(sample.truth, text), found, "bare", time.monotonic() - start)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--data", default=lv.default_data_dir())
    ap.add_argument("--faces", default=",".join(FACES))
    ap.add_argument("--pages-per-face", type=int, default=4)
    ap.add_argument("--engine", default=ENGINE, help="the engine folder to measure")
    ap.add_argument("--keep", action="store_true", help="leave the pages on disk")
    args = ap.parse_args(argv)
    faces = lv.parse_list(args.faces, tuple(make_fixtures.FACES), "faces")
    scratch = tempfile.mkdtemp(prefix="kelsa-bench-worn-")
    samples = build(args.data, faces, args.pages_per_face, scratch)
    reader = lv.Reader(args.engine, scratch, False)
    results = {e: [reader.read(s, e) for s in samples] for e in ENTRIES}
    reader.close()
    results["bare"] = [bare(s) for s in samples]
    columns = ENTRIES + ("bare",)
    print("%-10s" % "page" + "".join(" | %-9s %6s  %-10s" % (c, "lines", "reader") for c in columns))
    for k, s in enumerate(samples):
        row = "%-10s" % s.name
        for c in columns:
            r = results[c][k]
            row += " | %9s %6s  %-10s" % (lv.pct(r.cer), "%d/%d" % (r.found, s.expected), r.reader[:10])
        print(row)
    for face in faces:
        picked = [k for k, s in enumerate(samples) if s.name.startswith(face + "-")]
        print("%-10s" % face + "".join(" | %9s %18s" % (lv.pct(lv.mean(results[c][k].cer for k in picked)), "")
                                         for c in columns))
    print("%-10s" % "all" + "".join(" | %9s %18s" % (lv.pct(lv.mean(r.cer for r in results[c])), "")
                                    for c in columns))
    for e in ENTRIES:
        worse = sum(1 for a, b in zip(results[e], results["bare"]) if a.cer > b.cer)
        print("%s worse than the bare command on %d of %d pages" % (e, worse, len(samples)))
    print("load average: %.2f %.2f %.2f" % os.getloadavg())
    if args.keep:
        print("pages kept in %s" % scratch)
    else:
        shutil.rmtree(scratch, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
