#!/usr/bin/env python3
"""Cases drawn from wide ranges with a seed, many to a kind, each kind's
worst case beside its mean: pairs of whole scans on one bed, small and tight
modern type under uneven light, and real line images padded out.

    /usr/bin/python3 bench/drawn_cases.py [--seed 1] [--cases 24] [--kinds scan-pairs,tight-modern,padded-lines]
        [--entries woodblock,books,bare] [--jobs N] [--engine DIR] [--data DIR] [--pages dev|all|0008,...]
        [--faces noto,machine] [--only KIND:INDEX,...] [--keep] [--out DIR] [--draw] [--rows]

Every case is drawn by a generator seeded with (seed, kind, index) alone:
`--only scan-pairs:7` draws that one case again, and with `--keep` (and
`--out DIR`) leaves its images as PNG files, for a look or a test's fixture
(`--draw` writes them and reads nothing).
`--only tight-modern:grey-third` is the named page of small, tight type whose
greyer right third lost its lines (engine/tests/modern_pages.py).

    scan-pairs    two leaves (the development leaves unless --pages), each made a
                  whole scan: paper margins of drawn widths around its print, its
                  paper's edges, the scanner's shadows (dark bands fading inward
                  along an edge); one above the other on a bed of drawn shade, the
                  gap between them 12 to 320 px of bed or paper shade (a strip of
                  12 to 40 px of paper shade in a third of the cases), the lower leaf
                  0.7 to 1.5 times the upper's size, the whole image 1000 to 4000 px
                  wide. In two cases of five one of them is a title leaf: the
                  leaf's first 4 to 7 lines in print 1.2 to 1.6 times larger, a
                  dark picture panel at each end. Read beside the same image cut
                  in two halfway through the gap (each leaf's whole scan alone):
                  the pair's CER less its leaves' alone (weighed by their text),
                  goal within 2 points.
    tight-modern  modern Tibetan type (--faces, of the fixtures' faces) of 24 to 64 px,
                  the gap between lines a third of that to the whole of it, 4 to 10
                  lines of corpus text (the fixtures' passages where --data has no
                  corpus: the same seed then draws another text), framed or not,
                  the light stepped at a drawn x or y or graded at a drawn angle,
                  30 to 120 levels deep; ink spread,
                  worn strokes, specks and blots, grain, blur, a rescan at 0.55 to 1
                  of the resolution, turned up to 2 degrees, JPEG 50 to 95. Read
                  also by the bare `tesseract IMG stdout -l bod --psm 6`; goals: no
                  entry worse than bare on any page, 10 % mean.
    padded-lines  a line of the real leaves cut as another edition cuts its line
                  images (a fifth to a half of the print's pitch of its neighbours'
                  slivers above and below, 10 to 60 px beside), padded by 0 to 200 px
                  a side of its paper or of white. Read beside the image as cut;
                  goal one line, within 3 points of it.

Each case is read through one worker over its protocol in woodblock mode
("layout.auto" then "ocr.page", the default entry) and books mode
("ocr.document"); tight-modern also bare. Printed per kind and entry: the
cases, mean CER, worst CER (its case), lines exact, silent collapses and
notices; then each kind's own goal, and one table of all. A silent collapse
is a case read with most of its text missing (CER over 0.5, or fewer than
half its lines found) or its lines doubled (more than 1.5 times the printed
lines found) whose reply's segmentation says no line may be missing
(`missingLines` false); a notice is a reply that says one may be. CERs
ignore white space. Run it under nice with --jobs 3 at most on a shared
machine.
"""

import argparse
import collections
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
ENGINE = os.path.join(ROOT, "engine")
sys.path.insert(0, ENGINE)
sys.path.insert(0, HERE)
import layout_variants as lv  # noqa: E402
import drawn_kinds as dk  # noqa: E402
from tests import make_fixtures  # noqa: E402
from training.data import DEV_PAGES, default_data_dir  # noqa: E402

ENTRIES = ("woodblock", "books", "bare")
KIND_ENTRIES = {"scan-pairs": ("woodblock", "books"), "tight-modern": ENTRIES, "padded-lines": ("woodblock", "books")}
GOAL_POINTS = {"scan-pairs": 0.02, "padded-lines": 0.03}  # how much worse than its parts alone a case may read
MODERN_GOAL = 0.10
ROWS = 40  # a kind of more cases prints no row per case unless --rows

Reading = collections.namedtuple("Reading", "cer found notice reader seconds")
# A case read: the case (its images let go), and per entry its reading and its parts' readings.
Read = collections.namedtuple("Read", "case seed readings")


# ---------------------------------------------------------------- reading

def notice_of(result):
    """Whether the reply tells that lines may be missing (or carries any other notice)."""
    seg = result.get("segmentation") or {}
    return bool(seg.get("missingLines") or seg.get("notices") or result.get("notices"))


class CaseReader(lv.Reader):
    """One worker reading cases in the engine's entries, the bare command beside it."""

    def reply(self, path, entry):
        try:
            return getattr(self, entry)(path)
        except Exception as e:  # a failed page counts as read wrong; the others go on
            if self.worker.proc.poll() is not None:
                self.worker = lv.Worker(self.engine)
            return {"text": "", "lines": [], "error": str(e)[:80]}

    def read(self, path, truth, entry):
        start = time.monotonic()
        if entry == "bare":
            text = bare_text(path)
            return Reading(lv.cer(truth, text), sum(1 for t in text.split("\n") if t.strip()), False, "bare",
                           time.monotonic() - start)
        result = self.reply(path, entry)
        reader = "error" if "error" in result else lv.reader_named(result)
        return Reading(lv.cer(truth, result.get("text") or ""), lv.lines_found(result), notice_of(result), reader,
                       time.monotonic() - start)


def bare_text(path):
    return subprocess.run(["tesseract", path, "stdout", "-l", "bod", "--psm", "6"],
                          env=dict(os.environ, OMP_THREAD_LIMIT="1"), capture_output=True, text=True).stdout


def collapsed(reading, expected):
    """Most of the text missing, or the lines doubled."""
    return reading.cer > 0.5 or reading.found < expected / 2.0 or reading.found > 1.5 * expected


def silent(reading, expected):
    return reading.reader != "bare" and collapsed(reading, expected) and not reading.notice


def saved(case, out, seed):
    """The case's images written as PNG files, each with its text beside it (.gt.txt):
    [(path, truth, expected)], the case first, then its parts."""
    stem = os.path.join(out, "%s-s%s-%s" % (case.kind, seed, case.index))
    files = [(stem + ".png", case.image, case.truth, case.expected)]
    files += [("%s-%s.png" % (stem, p.name.replace(" ", "-")), p.image, p.truth, p.expected) for p in case.parts]
    for path, image, truth, _ in files:
        image.save(path, compress_level=1)
        with open(path[:-len(".png")] + ".gt.txt", "w", encoding="utf-8") as f:
            f.write(truth.rstrip("\n") + "\n")
    return [(path, truth, expected) for path, _, truth, expected in files]


class Bench:
    """Readers side by side, one worker each; every case drawn, written, read and let go on the reader's thread."""

    def __init__(self, args, material, out):
        self.args, self.material, self.out = args, material, out
        self.free = queue.Queue()
        self.readers = [CaseReader(args.engine, out, False) for _ in range(max(1, args.jobs))]
        for r in self.readers:
            self.free.put(r)

    def close(self):
        for r in self.readers:
            r.close()

    def status(self):
        return self.readers[0].status()

    def one(self, kind, index, entries):
        case = dk.draw_case(self.material, self.args.seed, kind, index)
        files = saved(case, self.out, self.args.seed)
        reader = self.free.get()
        try:
            readings = {e: [reader.read(path, truth, e) for path, truth, _ in files] for e in entries}
        finally:
            self.free.put(reader)
        if not self.args.keep:
            for path, _, _ in files:
                os.unlink(path)
                os.unlink(path[:-len(".png")] + ".gt.txt")
        light = case._replace(image=None, parts=[p._replace(image=None) for p in case.parts])
        return Read(light, self.args.seed, {e: (r[0], r[1:]) for e, r in readings.items()})

    def run(self, kind, indices, entries):
        with ThreadPoolExecutor(len(self.readers)) as pool:
            return list(pool.map(lambda i: self.one(kind, i, entries), indices))


# ---------------------------------------------------------------- figures

def pct(v):
    return lv.pct(v).strip()


def parts_cer(case, parts):
    """Its parts' CER read alone, weighed by their text."""
    sizes = [len(lv.normalise(p.truth)) for p in case.parts]
    return sum(r.cer * n for r, n in zip(parts, sizes)) / float(max(1, sum(sizes)))


def case_row(read, entries):
    row = "%-22s" % read.case.name
    for e in entries:
        r, parts = read.readings[e]
        flag = "SILENT" if silent(r, read.case.expected) else "notice" if r.notice else ""
        row += " | %7s %5s" % (pct(r.cer), "%d/%d" % (r.found, read.case.expected))
        if parts:
            alone = parts_cer(read.case, parts)
            row += " %7s %+6.1f" % (pct(alone), 100 * (r.cer - alone))
        row += " %-6s" % flag
    return row + " | " + read.case.about


def entry_summary(kind, reads, entry):
    """The figures of one entry over a kind's cases."""
    rs = [(x, x.readings[entry][0]) for x in reads]
    worst = max(rs, key=lambda p: p[1].cer)
    sm = {"cases": len(rs), "mean": lv.mean(r.cer for _, r in rs), "worst": (worst[0].case.name, worst[1].cer),
          "exact": sum(1 for x, r in rs if r.found == x.case.expected),
          "silent": [x.case.name for x, r in rs if silent(r, x.case.expected)],
          "notices": sum(1 for _, r in rs if r.notice)}
    if reads and reads[0].case.parts:
        diffs = [(r.cer - parts_cer(x.case, x.readings[entry][1]), x.case.name) for x, r in rs]
        sm["alone"] = lv.mean(parts_cer(x.case, x.readings[entry][1]) for x in reads)
        sm["diff"] = lv.mean(d for d, _ in diffs)
        sm["worst_diff"] = max(diffs)
        sm["within"] = sum(1 for d, _ in diffs if d <= GOAL_POINTS.get(kind, 0.02))
        sm["alone_silent"] = sum(1 for x in reads for p, r in zip(x.case.parts, x.readings[entry][1])
                                 if silent(r, p.expected))
    if kind == "tight-modern" and entry != "bare" and "bare" in reads[0].readings:
        sm["worse_than_bare"] = sum(1 for x, r in rs if r.cer > x.readings["bare"][0].cer)
    return sm


def goal_text(kind, sm):
    if "within" in sm:
        return ("alone %s, %+.2f points on average, worst %s %+.1f; %d/%d within %d points; "
                "%d silent collapses alone" % (pct(sm["alone"]), 100 * sm["diff"], sm["worst_diff"][1],
                                               100 * sm["worst_diff"][0], sm["within"], sm["cases"],
                                               round(100 * GOAL_POINTS.get(kind, 0.02)), sm["alone_silent"]))
    if "worse_than_bare" in sm:
        return "worse than bare on %d/%d" % (sm["worse_than_bare"], sm["cases"])
    return ""


def print_kind(kind, reads, entries, rows):
    print("\n== %s (%d cases, seed %s) ==" % (kind, len(reads), reads[0].seed if reads else "-"))
    if rows:
        head = "%-22s" % "case"
        for e in entries:
            head += " | %-13s" % e + (" %7s %6s" % ("alone", "diff") if reads[0].case.parts else "") + " %-6s" % ""
        print(head + " | drawn")
        for read in reads:
            print(case_row(read, entries))
    sums = {}
    for e in entries:
        sm = sums[e] = entry_summary(kind, reads, e)
        print("%-9s %d cases, mean %s, worst %s (%s, seed %s), lines exact %d/%d, silent collapses %d, notices %d%s" % (
            e, sm["cases"], pct(sm["mean"]), pct(sm["worst"][1]), sm["worst"][0], reads[0].seed, sm["exact"], sm["cases"],
            len(sm["silent"]), sm["notices"], "; " + goal_text(kind, sm) if goal_text(kind, sm) else ""))
    print_silent(reads, entries)
    sys.stdout.flush()
    return sums


def print_silent(reads, entries):
    """Each silent collapse: which case, in which entry, what came back."""
    for read in reads:
        for e in entries:
            r, parts = read.readings[e]
            if silent(r, read.case.expected):
                print("  SILENT %s %s: %d/%d lines, CER %s, reader %s; %s" % (
                    read.case.name, e, r.found, read.case.expected, pct(r.cer), r.reader, read.case.about))
            for p, pr in zip(read.case.parts, parts):
                if silent(pr, p.expected):
                    print("  SILENT %s (%s alone) %s: %d/%d lines, CER %s" % (
                        read.case.name, p.name, e, pr.found, p.expected, pct(pr.cer)))


def print_table(table, seed):
    print("\n== all kinds (seed %s): mean, worst, lines exact, silent collapses, notices; the kind's goal ==" % seed)
    print("%-13s %-9s %5s %8s %-30s %7s %6s %7s  %s" % ("kind", "entry", "cases", "mean", "worst", "exact", "silent",
                                                       "notices", "goal"))
    for kind, sums in table:
        for e, sm in sums.items():
            print("%-13s %-9s %5d %8s %-30s %7s %6d %7d  %s" % (
                kind, e, sm["cases"], pct(sm["mean"]), "%s %s" % (pct(sm["worst"][1]), sm["worst"][0]),
                "%d/%d" % (sm["exact"], sm["cases"]), len(sm["silent"]), sm["notices"], goal_text(kind, sm)))


# ---------------------------------------------------------------- the run

def chosen_cases(args, kinds):
    """(kind, [indices]) to read: --only's cases, else --cases of each kind."""
    if not args.only:
        return [(k, list(range(args.cases))) for k in kinds]
    picked = collections.OrderedDict()
    for item in args.only.split(","):
        kind, _, index = item.strip().partition(":")
        if kind not in dk.KINDS or not index:
            raise SystemExit("--only takes KIND:INDEX (kinds: %s)" % ", ".join(dk.KINDS))
        picked.setdefault(kind, []).append(int(index) if index.isdigit() else index)
    return list(picked.items())


def pages_of(args):
    if args.pages == "dev":
        return list(DEV_PAGES)
    return lv.page_names(args.data, args.pages)


def parse_args(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--seed", default="1")
    ap.add_argument("--cases", type=int, default=24, help="cases of each kind")
    ap.add_argument("--kinds", default=",".join(dk.KINDS))
    ap.add_argument("--entries", default=",".join(ENTRIES), help="of each kind's own entries, those to read")
    ap.add_argument("--jobs", type=int, default=1, help="workers reading side by side (3 at most on a shared machine)")
    ap.add_argument("--engine", default=os.path.join(ENGINE), help="the engine folder to measure")
    ap.add_argument("--data", default=default_data_dir())
    ap.add_argument("--pages", default="dev", help="the leaves drawn from: dev, all or a list")
    ap.add_argument("--faces", default="noto,machine", help="the modern faces drawn from")
    ap.add_argument("--only", help="KIND:INDEX[,...]: these cases alone")
    ap.add_argument("--keep", action="store_true", help="leave the cases' images on disk")
    ap.add_argument("--out", help="the folder for the images (default: a temporary one)")
    ap.add_argument("--rows", action="store_true", help="a row per case also in kinds of many cases")
    ap.add_argument("--draw", action="store_true", help="only draw the cases into --out (or a kept folder), read none")
    return ap.parse_args(argv)


def draw_only(args, material, kinds, out):
    """The chosen cases written as PNG files, nothing read."""
    for kind, indices in chosen_cases(args, kinds):
        for index in indices:
            case = dk.draw_case(material, args.seed, kind, index)
            files = saved(case, out, args.seed)
            print("%s: %s\n  %s" % (case.name, case.about, "\n  ".join(path for path, _, _ in files)))
    return 0


def main(argv=None):
    args = parse_args(argv)
    kinds = lv.parse_list(args.kinds, dk.KINDS, "kinds")
    entries = lv.parse_list(args.entries, ENTRIES, "entries")
    faces = lv.parse_list(args.faces, tuple(make_fixtures.FACES), "faces")
    material = dk.Material(args.data, pages_of(args) if os.path.isdir(args.data or "") else [], faces)
    out = args.out or tempfile.mkdtemp(prefix="kelsa-bench-drawn-")
    os.makedirs(out, exist_ok=True)
    if args.draw:
        return draw_only(args, material, kinds, out)
    bench = Bench(args, material, out)
    status = bench.status()
    print("engine: %s (%s); seed %s" % (status.get("model", status), args.engine, args.seed))
    started, table = time.monotonic(), []
    for kind, indices in chosen_cases(args, kinds):
        if kind in dk.NEEDS_DATA and not material.has_data():
            print("\n== %s: skipped, no data at %s ==" % (kind, args.data))
            continue
        own = [e for e in KIND_ENTRIES[kind] if e in entries]
        reads = bench.run(kind, indices, own)
        table.append((kind, print_kind(kind, reads, own, args.rows or len(reads) <= ROWS)))
    bench.close()
    print_table(table, args.seed)
    print("\nload average: %.2f %.2f %.2f; %.0f s in all" % (os.getloadavg() + (time.monotonic() - started,)))
    if args.keep:
        print("images kept in %s" % out)
    elif not args.out:
        shutil.rmtree(out, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
