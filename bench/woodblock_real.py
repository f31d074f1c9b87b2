#!/usr/bin/env python3
"""Real woodblock leaves: character error rate and speed of both recognition
entries beside the bare tesseract command, in one run, page by page in turns.

    /usr/bin/python3 bench/woodblock_real.py [--data ../shared/ocr-data] [--pages dev|all|0008,0017]
        [--models DIR] [--repeat N] [--pin CPU|none]

For each leaf: the bare command (`tesseract -l bod --psm 6`, one OpenMP
thread, as the worker runs Tesseract), woodblock mode ("layout.auto" then
"ocr.page") and books mode ("ocr.document") through one worker spoken to over
its protocol. The leaves are the recognizer's development leaves (never
trained on) unless --pages says otherwise. --models names the models folder
("none" runs the worker without the line recognizer). Also printed: the
worker's peak memory, the time from its start to the first page's answer,
and the load average beside the figures. CERs ignore white space.

Speed is given twice: on all processors, and with the bare command and a
second worker both pinned to one processor (--pin; the last one allowed
unless told), as on a small laptop or beside other work. Each time the
wall seconds and the processor seconds (user and system, all threads)
that a leaf took: on a shared, busy machine the processor seconds, taken
in turns leaf by leaf, are the figure to trust.
"""

import argparse
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
ENGINE = os.path.join(ROOT, "engine")
sys.path.insert(0, os.path.join(ENGINE, "tools"))
sys.path.insert(0, ENGINE)
import measure  # noqa: E402
from cer import distance, normalise  # noqa: E402
from training.data import DEV_PAGES, default_data_dir  # noqa: E402


class Worker(measure.Worker):
    """The engine's protocol client, on a chosen models folder, with its start time and peak memory."""

    def __init__(self, models, cpu=None):
        env = dict(os.environ, OMP_THREAD_LIMIT="1")
        if models == "none":
            env["KELSA_OCR_MODELS"] = tempfile.mkdtemp(prefix="kelsa-no-models-")
        elif models:
            env["KELSA_OCR_MODELS"] = models
        self.started = time.monotonic()
        # A pinned worker is started pinned, so that every thread it starts is too.
        allowed = os.sched_getaffinity(0)
        if cpu is not None:
            os.sched_setaffinity(0, {cpu})
        try:
            super().__init__(env)
        finally:
            os.sched_setaffinity(0, allowed)

    def processor_seconds(self):
        """User and system time of all the worker's threads so far."""
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / float(os.sysconf("SC_CLK_TCK"))

    def peak_memory_mb(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024.0
        return float("nan")


def woodblock(worker, image, scratch):
    crops = tempfile.mkdtemp(dir=scratch)
    try:
        layout = worker.call("layout.auto", {"image": image, "outDir": crops, "pageIndex": 1})
        return worker.call("ocr.page", {"image": image, "cropsDir": crops, "pageIndex": 1, "layout": layout})["text"]
    finally:
        shutil.rmtree(crops, ignore_errors=True)


def books(worker, image, scratch):
    # A copy: the worker keeps the last page's analysis, and books mode must not take woodblock mode's.
    copy = os.path.join(scratch, "book-" + os.path.basename(image))
    shutil.copyfile(image, copy)
    try:
        return worker.call("ocr.document", {"image": copy, "pageIndex": 1})["text"]
    finally:
        os.unlink(copy)


def bare(image, cpu=None):
    pin = ["taskset", "-c", str(cpu)] if cpu is not None else []
    out = subprocess.run(pin + ["tesseract", image, "stdout", "-l", "bod", "--psm", "6"],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True,
                         env=dict(os.environ, OMP_THREAD_LIMIT="1"))
    return out.stdout.decode("utf-8", "replace")


def children_seconds():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


class Timed:
    """A reader's text of a leaf with the wall and processor seconds it took
    (the worker's, or the bare command's process)."""

    def __init__(self, fn, processor_seconds):
        self.fn = fn
        self.processor_seconds = processor_seconds

    def __call__(self, image):
        cpu, wall = self.processor_seconds(), time.monotonic()
        text = self.fn(image)
        return text, time.monotonic() - wall, self.processor_seconds() - cpu


def pinned_speed(args, pages, scratch):
    """Wall and processor seconds a leaf of the bare command and of woodblock
    mode, both pinned to args.pin, in turns leaf by leaf."""
    cpu = int(args.pin)
    worker = Worker(args.models, cpu)
    try:
        woodblock(worker, pages[0][1], scratch)
        readers = {"bare": Timed(lambda p: bare(p, cpu), children_seconds),
                   "woodblock": Timed(lambda p: woodblock(worker, p, scratch), worker.processor_seconds)}
        secs = {k: [[], []] for k in readers}
        for _, image, _ in pages:
            for key, fn in readers.items():
                runs = [fn(image) for _ in range(max(1, args.repeat))]
                secs[key][0].append(statistics.median(r[1] for r in runs))
                secs[key][1].append(statistics.median(r[2] for r in runs))
        return secs
    finally:
        worker.close()


def print_speed(title, secs):
    print("%s:" % title)
    print("  %-10s %12s %16s" % ("reader", "wall s/leaf", "processor s/leaf"))
    for key, (wall, cpu) in secs.items():
        print("  %-10s %12.3f %16.3f" % (key, statistics.mean(wall), statistics.mean(cpu)))
    for key in secs:
        if key != "bare":
            print("  %s / bare speed: %.2fx by wall time, %.2fx by processor time" % (
                key, sum(secs["bare"][0]) / sum(secs[key][0]), sum(secs["bare"][1]) / sum(secs[key][1])))


def leaves(data, which):
    folder = os.path.join(data, "woodblock-pages")
    if which == "dev":
        names = list(DEV_PAGES)
    elif which == "all":
        names = sorted(n.split("_")[1].split(".")[0] for n in os.listdir(folder) if n.endswith(".gt.txt"))
    else:
        names = [n.strip() for n in which.split(",") if n.strip()]
    out = []
    for n in names:
        stem = os.path.join(folder, "TCCG-001_%s" % n)
        with open(stem + ".gt.txt", encoding="utf-8") as f:
            out.append((n, stem + ".png", f.read()))
    return out


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--data", default=default_data_dir())
    ap.add_argument("--pages", default="dev")
    ap.add_argument("--models", default="", help="models folder; 'none' for Tesseract alone")
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--pin", default=str(max(os.sched_getaffinity(0))),
                    help="the processor of the pinned run; 'none' for no pinned run")
    args = ap.parse_args(argv)
    pages = leaves(args.data, args.pages)
    scratch = tempfile.mkdtemp(prefix="kelsa-bench-real-")
    worker = Worker(args.models)
    # The first leaf, read the woodblock way as soon as the worker is started
    # (its start, Tesseract's and the recognizer's loading included).
    woodblock(worker, pages[0][1], scratch)
    first = time.monotonic() - worker.started
    status = worker.call("ocr.status", None)
    readers = {"bare": Timed(bare, children_seconds),
               "woodblock": Timed(lambda p: woodblock(worker, p, scratch), worker.processor_seconds),
               "books": Timed(lambda p: books(worker, p, scratch), worker.processor_seconds)}
    rows = []
    totals = {k: [0, 0] for k in readers}  # errors, chars
    secs = {k: [[], []] for k in readers}  # per-leaf wall and processor seconds
    for name, image, truth in pages:
        ref = normalise(truth)
        row = {"page": name}
        for key, fn in readers.items():
            runs = [fn(image) for _ in range(max(1, args.repeat))]
            text = runs[0][0]
            err = distance(ref, normalise(text))
            row[key] = (err / max(1, len(ref)), len(normalise(text)))
            totals[key][0] += err
            totals[key][1] += len(ref)
            secs[key][0].append(statistics.median(r[1] for r in runs))
            secs[key][1].append(statistics.median(r[2] for r in runs))
        rows.append(row)
        print("%-6s  bare %6.2f%%  woodblock %6.2f%%  books %6.2f%%" % (
            name, 100 * row["bare"][0], 100 * row["woodblock"][0], 100 * row["books"][0]), flush=True)
    memory = worker.peak_memory_mb()
    worker.close()
    pinned = pinned_speed(args, pages, scratch) if args.pin != "none" else None
    shutil.rmtree(scratch, ignore_errors=True)

    print()
    print("engine: %s" % status.get("local", {}).get("model", status))
    print("load average: %.2f %.2f %.2f" % os.getloadavg())
    print("%-10s %8s" % ("reader", "CER"))
    for key, (err, chars) in totals.items():
        print("%-10s %7.2f%%" % (key, 100.0 * err / max(1, chars)))
    print_speed("on all processors", secs)
    if pinned:
        print_speed("pinned to processor %s, both" % args.pin, pinned)
    worse = [r["page"] for r in rows if r["woodblock"][0] > r["bare"][0] + 0.01]
    empty = [r["page"] for r in rows if r["woodblock"][1] == 0]
    print("leaves worse than bare by more than a point (woodblock): %s" % (", ".join(worse) or "none"))
    print("empty leaves (woodblock): %s" % (", ".join(empty) or "none"))
    print("worker peak memory: %.0f MB; first page answered %.2f s after the worker's start" % (memory, first))
    return 0


if __name__ == "__main__":
    sys.exit(main())
