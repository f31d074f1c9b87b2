#!/usr/bin/env python3
"""Lines found against lines printed, on every leaf of the volume and in
every kind of scan of it: the page layout alone, no reading.

    /usr/bin/python3 bench/layout_lines.py [--data ../shared/ocr-data] [--pages all|dev|0008,0017]
        [--kinds scanned,rot+3,...] [--models DIR] [--show] [--pairs sample|all] [--jobs N]

The line count does not depend on what the recognizer was trained on, so
every leaf counts (the character error figures stay with
bench/layout_variants.py, on the development leaves). The variants are
bench/layout_variants.py's own, made in a temporary folder with fixed seeds
("a4-pdf" here is the A4 page image itself, not rendered through a PDF).

Printed: for each kind, the images whose line count is wrong (lines found /
printed), the share exact, and the "lines may be missing" warning (the
blocks' expected lines above the lines found, or lines the page's ink
does not bear out) counted false (no line
missing), right and missed. On the leaves as scanned, the bands are also
matched with the lines' boxes (woodblock-lines/boxes.tsv) where a leaf has
them all: a band over no line is a junk line, a band over two lines a merged
one, a band that starts left of its line by half a pitch or more on a leaf
with a folio label holds the label. --models chooses the folder of the
line finder's weights (KELSA_OCR_MODELS); --show prints every image.
"""

import argparse
import multiprocessing
import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import layout_variants as variants  # noqa: E402

LEAVES = ("0004 0005 0007 0008 0010 0011 0013 0014 0016 0017 0019 0020 0022 0023 0025 0026 0028 0029 0031 0032 "
          "0034 0035 0037 0038 0040 0041 0043 0044 0046 0047 0048 0049 0050 0472 0474 0476 0478 0480 0482 0484 "
          "0486 0488 0490 0492 0494 0496 0498 0500").split()
KINDS = tuple(k for k in variants.KINDS)


def printed_lines(leaf):
    return sum(1 for t in leaf.truth.split("\n") if t.strip())


def layout_of(path):
    from kelsa_engine.inputs import load_frame
    from kelsa_engine.layout import Layout, page_layout

    cap = variants.MAX_PAGE_PIXELS
    if path.startswith(variants.STACKED):
        # Thousands of pairs: made where they are laid out, never written.
        return Layout(load_frame(variants.stacked_image(path), cap), cap)
    return page_layout(path, cap)


def a4_images(leaves, out):
    samples = []
    for leaf in leaves:
        path = os.path.join(out, "a4-%s.png" % leaf.name)
        variants.a4_page(leaf).save(path)
        samples.append(variants.Sample(leaf.name, path, leaf.truth, printed_lines(leaf), leaf.name))
    return samples


# Kinds cut along the lines' boxes: only leaves that have them (all but two).
CUT_BY_BOXES = ("tight-crop", "strip", "line", "book")


def samples_of(kind, leaves, out, data, pairs="sample"):
    if kind == "a4-pdf":
        return a4_images(leaves, out)
    if kind == "leaf-pairs":
        return variants.leaf_pair_samples(leaves, out, pairs, write=False)
    if kind in CUT_BY_BOXES:
        leaves = [l for l in leaves if len(l.lines) >= 4]
    samples = variants.build(kind, leaves, out, data, pairs)
    if kind in ("scanned", "jpeg30") or kind in variants.LEAF_VARIANTS:
        samples = [s._replace(expected=printed_lines(l)) for s, l in zip(samples, leaves)]
    return samples


def band_faults(leaf, layout):
    """(junk, merged, label) bands of a leaf as scanned, matched with its lines' boxes."""
    boxes = [b for _, b, _ in leaf.lines]
    if len(boxes) < 2 or len(boxes) < printed_lines(leaf):
        # A band over a line that was never cut out would count as junk.
        return None
    pitch = (boxes[-1][1] + boxes[-1][3] - boxes[0][1] - boxes[0][3]) / 2.0 / (len(boxes) - 1)
    recto = int(leaf.name) % 2 == 1 and int(leaf.name) < 100
    junk = merged = label = 0
    for band in layout.lines:
        page = layout.page_box(band)
        top, bottom = page["y"], page["y"] + page["h"]
        middle = (top + bottom) / 2.0
        over = [b for b in boxes if b[1] + 0.25 * pitch <= middle <= b[3] - 0.25 * pitch
                or (top <= (b[1] + b[3]) / 2.0 <= bottom)]
        centres = [b for b in boxes if top + 0.2 * pitch <= (b[1] + b[3]) / 2.0 <= bottom - 0.2 * pitch]
        if not over:
            junk += 1
        elif len(centres) >= 2:
            merged += 1
        elif recto and page["x"] < min(b[0] for b in over) - 0.5 * pitch:
            label += 1
    return junk, merged, label


def figures(job):
    """(lines found, lines the blocks call for, seconds, band faults or None) of one image."""
    path, leaf = job
    t = time.monotonic()
    layout = layout_of(path)
    spent = time.monotonic() - t
    faults = band_faults(leaf, layout) if leaf is not None else None
    called_for = sum(b.expected_lines for b in layout.blocks)
    if getattr(layout, "doubtful", False):
        # Lines the page's ink does not bear out: the warning whatever the blocks count.
        called_for = max(called_for, len(layout.lines) + 1)
    return len(layout.lines), called_for, spent, faults


def figures_of(kind, samples, leaves, jobs):
    """Each sample's figures, laid out by that many processes side by side."""
    byname = {l.name: l for l in leaves}
    work = [(s.path, byname.get(s.name) if kind == "scanned" else None) for s in samples]
    if jobs <= 1:
        yield from (figures(w) for w in work)
        return
    with multiprocessing.Pool(jobs) as pool:
        # In order as they come, so that --show prints a long run as it goes.
        yield from pool.imap(figures, work, chunksize=4)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--data", default=variants.default_data_dir())
    ap.add_argument("--pages", default="all")
    ap.add_argument("--kinds", default=",".join(k for k in KINDS))
    ap.add_argument("--models", help="the folder of the line finder's weights")
    ap.add_argument("--show", action="store_true")
    ap.add_argument("--pairs", choices=("sample", "all"), default="sample", help="leaf-pairs: a sample, or every pair")
    ap.add_argument("--jobs", type=int, default=1, help="processes laying out side by side (run under nice)")
    args = ap.parse_args(argv)
    if args.models:
        os.environ["KELSA_OCR_MODELS"] = args.models
    names = {"all": LEAVES, "dev": variants.DEV_PAGES}.get(args.pages) or [p for p in args.pages.split(",") if p]
    kinds = variants.parse_list(args.kinds, KINDS, "kinds")
    leaves = variants.load_leaves(args.data, names)
    scratch = tempfile.mkdtemp(prefix="kelsa-bench-lines-")
    started = time.monotonic()
    table = []
    try:
        for kind in kinds:
            samples = samples_of(kind, leaves, scratch, args.data, args.pairs)
            exact, wrong, seconds = 0, [], 0.0
            faults = [0, 0, 0]
            warned = {"false": 0, "right": 0, "missed": 0}
            for s, (found, called_for, spent, f) in zip(samples, figures_of(kind, samples, leaves, args.jobs)):
                seconds += spent
                exact += found == s.expected
                warns = called_for > found
                if found >= s.expected:
                    warned["false"] += warns
                else:
                    warned["right" if warns else "missed"] += 1
                if found != s.expected:
                    wrong.append("%s %d/%d" % (s.name, found, s.expected))
                if kind == "scanned":
                    faults = [a + b for a, b in zip(faults, f or (0, 0, 0))]
                if args.show:
                    print("  %-10s %-14s %d/%d%s" % (kind, s.name, found, s.expected, "  warned: blocks call for %d"
                                                    % called_for if warns else ""), flush=True)
            table.append((kind, exact, len(samples), seconds / max(1, len(samples))))
            print("%-13s exact %3d/%-3d (%5.1f%%) %.2f s an image; \"lines may be missing\": %d false, %d right, "
                  "%d missed%s" % (kind, exact, len(samples), 100.0 * exact / max(1, len(samples)),
                                   seconds / max(1, len(samples)), warned["false"], warned["right"], warned["missed"],
                                   "; wrong: " + ", ".join(wrong) if wrong else ""))
            if kind == "scanned":
                print("%-13s junk bands %d, merged bands %d, bands holding the folio label %d"
                      % ("", faults[0], faults[1], faults[2]))
            sys.stdout.flush()
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    total = sum(t[1] for t in table), sum(t[2] for t in table)
    print("all kinds: exact %d/%d (%.1f%%); %.0f s; load average %.2f" % (
        total[0], total[1], 100.0 * total[0] / max(1, total[1]), time.monotonic() - started, os.getloadavg()[0]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
