#!/usr/bin/env python3
"""Line images of prints the project never saw, as cut and padded out: the
lines found and the character error of each, padded beside as cut.

    /usr/bin/python3 bench/padded_line_variants.py [--data ../shared/ocr-data] [--seed 1] [--cases 40]
        [--modern 0.25] [--engine DIR] [--jobs N] [--keep]

Each case is drawn with the seed: a line of a development leaf (never
trained on) cut as another edition cuts its lines (its band and a fifth to a
half of the print's pitch beyond it above and below, 10 to 60 px beside),
then made another print's: its strokes thinned or thickened (a minimum or
maximum filter), scaled 0.5 to 1.6, now and then only a part of the line
(a fifth to seven tenths of it), its paper lighter or darker (150 to 250);
or (a share --modern of the cases) a line of modern type rendered in one of
the faces at 24 to 64 px, cut with or without a fifth to a half of its
neighbours' lines, on white or gray paper, grained and blurred now and
then. Each is padded on every side by 0 to 200 px of its paper or of white,
and both, the image as cut and padded, are read through one worker in
woodblock mode ("layout.auto" then "ocr.page"). Printed: each case, then
how many images of each read as one line, the mean and worst character
error, and the cases padded more than 3 points worse than as cut. A part
of a line is measured against its whole line's text: its error says
nothing alone, only beside the same image as cut. The load average is
printed at the end.
"""

import argparse
import os
import random
import shutil
import sys
import tempfile

import numpy as np
from PIL import Image, ImageDraw, ImageFilter, ImageFont

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import layout_variants as lv  # noqa: E402
from layout_variants import ENGINE, Readers, Sample, load_leaves  # noqa: E402
from drawn_kinds import sliver_cut  # noqa: E402
from training.data import DEV_PAGES, default_data_dir  # noqa: E402

sys.path.insert(0, os.path.join(ENGINE, "tests"))
import make_fixtures  # noqa: E402

WORSE_BY = 0.03  # how much worse than as cut a padded image may read


def with_paper(rng, im):
    """The image's paper at a shade of 150 to 250, its darkest ink kept."""
    a = np.asarray(im, np.float32)
    paper, ink = float(np.percentile(a, 90)), float(np.percentile(a, 2))
    target = rng.uniform(150, 250)
    return Image.fromarray(np.clip(ink + (a - ink) * (target - ink) / max(1.0, paper - ink), 0, 255).astype(np.uint8))


def other_print(rng, im):
    """A real line image made another print's: (image, what was done)."""
    said = []
    stroke = rng.random()
    if stroke < 0.25:
        im, said = im.filter(ImageFilter.MinFilter(3)), ["thick"]
    elif stroke < 0.5:
        im, said = im.filter(ImageFilter.MaxFilter(3)), ["thin"]
    k = rng.uniform(0.5, 1.6)
    im = im.resize((max(1, int(im.size[0] * k)), max(1, int(im.size[1] * k))), Image.BICUBIC)
    said.append("x%.2f" % k)
    if rng.random() < 0.4:
        part, w = rng.uniform(0.2, 0.7), im.size[0]
        x0 = rng.uniform(0, 1 - part)
        im = im.crop((int(x0 * w), 0, int((x0 + part) * w), im.size[1]))
        said.append("part %.2f" % part)
    if rng.random() < 0.6:
        im = with_paper(rng, im)
        said.append("paper %d" % lv.paper_of(im))
    return im, " ".join(said)


def modern_line(rng):
    """A rendered line of modern type, cut with or without its neighbours'
    slivers: (image, its text, what it is)."""
    face = rng.choice(sorted(make_fixtures.FACES))
    size = rng.randint(24, 64)
    font = ImageFont.truetype(make_fixtures.FACES[face], size, layout_engine=ImageFont.Layout.RAQM)
    width = rng.randint(600, 2000)
    lines = make_fixtures.fill_lines(rng, font, width, 3)
    pitch = int(size * rng.uniform(1.4, 2.2))
    page = Image.new("L", (width + 80, pitch * 3 + 2 * size), 255)
    draw = ImageDraw.Draw(page)
    boxes = []
    for k, text in enumerate(lines):
        draw.text((40, size + k * pitch), text, font=font, fill=0, language="bo")
        boxes.append(draw.textbbox((40, size + k * pitch), text, font=font, language="bo"))
    share = rng.choice((0.0, rng.uniform(0.2, 0.5)))
    centre = (boxes[1][1] + boxes[1][3]) / 2.0
    if share:
        top, bottom = centre - (0.5 + share) * pitch, centre + (0.5 + share) * pitch
    else:
        top, bottom = boxes[1][1] - 0.1 * size, boxes[1][3] + 0.1 * size
    a = np.asarray(page.crop((0, int(top), page.size[0], int(bottom))), np.float32) / 255.0
    paper = rng.choice((255, rng.randint(170, 240)))
    a = 20 + a * (paper - 20)
    if rng.random() < 0.5:
        a = a + np.random.default_rng(rng.randrange(1 << 30)).normal(0, rng.uniform(3, 15), a.shape)
    im = Image.fromarray(np.clip(a, 0, 255).astype(np.uint8))
    if rng.random() < 0.5:
        im = im.filter(ImageFilter.GaussianBlur(rng.uniform(0.5, 1.5)))
    return im, lines[1], "%s %dpx slivers %.2f paper %d" % (face, size, share, paper)


def padded_out(rng, im):
    fill = 255 if rng.random() < 0.5 else lv.paper_of(im)
    by = rng.randint(0, 200)
    out = Image.new("L", (im.size[0] + 2 * by, im.size[1] + 2 * by), fill)
    out.paste(im, (by, by))
    return out, "%d px of %s" % (by, "white" if fill == 255 else "paper %d" % fill)


def cases(rng, leaves, count, modern, out):
    """[(what the case is, the image as cut, padded)], the images as Samples, drawn with the seed."""
    drawn = []
    for n in range(count):
        if rng.random() < modern:
            im, truth, about = modern_line(rng)
        else:
            leaf = rng.choice(leaves)
            k = rng.randrange(len(leaf.lines))
            im, about = other_print(rng, sliver_cut(rng, leaf, k))
            truth, about = leaf.lines[k][2], "%s_%02d %s" % (leaf.name, k + 1, about)
        page, pad = padded_out(rng, im)
        name = "case%03d" % n
        im.save(os.path.join(out, name + "-cut.png"))
        page.save(os.path.join(out, name + "-padded.png"))
        drawn.append(("%s %s, padded %s" % (name, about, pad),
                      Sample(name + "-cut", os.path.join(out, name + "-cut.png"), truth, 1, None),
                      Sample(name + "-padded", os.path.join(out, name + "-padded.png"), truth, 1, None)))
    return drawn


def report(drawn, cut, padded):
    for (about, _, _), c, p in zip(drawn, cut, padded):
        flag = "  <<" if p.found != 1 or c.found != 1 or p.cer > c.cer + WORSE_BY else ""
        print("%-70s cut %6.2f%% %d line(s)  padded %6.2f%% %d line(s)%s"
              % (about[:70], 100 * c.cer, c.found, 100 * p.cer, p.found, flag))
    n = len(drawn)
    for name, readings in (("as cut", cut), ("padded", padded)):
        worst = max(range(n), key=lambda i: readings[i].cer)
        print("%s: one line %d of %d, mean %.2f%%, worst %.2f%% (%s)"
              % (name, sum(r.found == 1 for r in readings), n, 100 * np.mean([r.cer for r in readings]),
                 100 * readings[worst].cer, drawn[worst][0].split()[0]))
    worse = [i for i in range(n) if padded[i].cer > cut[i].cer + WORSE_BY]
    most = max(range(n), key=lambda i: padded[i].cer - cut[i].cer)
    print("padded more than %d points worse than as cut: %d of %d; the most %+.2f points (%s)"
          % (100 * WORSE_BY, len(worse), n, 100 * (padded[most].cer - cut[most].cer), drawn[most][0].split()[0]))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--data", default=default_data_dir())
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--cases", type=int, default=40)
    ap.add_argument("--modern", type=float, default=0.25, help="the share of rendered modern lines")
    ap.add_argument("--engine", default=ENGINE, help="the engine folder to measure")
    ap.add_argument("--jobs", type=int, default=1, help="workers reading side by side")
    ap.add_argument("--keep", action="store_true", help="leave the images on disk")
    args = ap.parse_args()
    out = tempfile.mkdtemp(prefix="padded-lines-")
    readers = Readers(os.path.abspath(args.engine), out, False, args.jobs)
    try:
        drawn = cases(random.Random(args.seed), load_leaves(args.data, DEV_PAGES), args.cases, args.modern, out)
        print("engine: %s; seed %d, %d cases" % (os.path.abspath(args.engine), args.seed, len(drawn)))
        cut = readers.read_all([d[1] for d in drawn], ["woodblock"])["woodblock"]
        padded = readers.read_all([d[2] for d in drawn], ["woodblock"])["woodblock"]
        report(drawn, cut, padded)
        print("load average: %.1f %.1f %.1f" % os.getloadavg())
    finally:
        readers.close()
        if args.keep:
            print("images kept in", out)
        else:
            shutil.rmtree(out, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
