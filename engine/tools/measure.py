#!/usr/bin/env python3
"""Accuracy and speed of the worker on generated Tibetan pages, beside the bare
tesseract command on the same images.

    /usr/bin/python3 engine/tools/measure.py [--fixtures DIR] [--seeds 7,21,22]

For each seed a fixture set is generated (book pages, clean and worn pecha
leaves, see engine/tests/make_fixtures.py). Woodblock leaves go through
"layout.auto" + "ocr.page", book pages through "ocr.document", all in one
worker spoken to over its protocol. The bare command runs once per image with
its default page segmentation. Character error rates ignore white space.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ENGINE = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ENGINE, "tests"))
from cer import distance, normalise  # noqa: E402
import make_fixtures  # noqa: E402


class Worker:
    def __init__(self, env=None, engine=ENGINE):
        self.proc = subprocess.Popen([sys.executable, os.path.join(engine, "worker.py"), "--unbuffered"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     env=env)
        self.next_id = 1

    def call(self, method, params):
        rid = self.next_id
        self.next_id += 1
        self.proc.stdin.write((json.dumps({"id": rid, "method": method, "params": params}) + "\n").encode())
        self.proc.stdin.flush()
        reply = json.loads(self.proc.stdout.readline())
        if not reply.get("ok"):
            raise RuntimeError("%s failed: %s" % (method, reply.get("error")))
        return reply["result"]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def ours(worker, page, scratch):
    if page["kind"] == "book":
        return worker.call("ocr.document", {"image": page["image"], "pageIndex": 1})["text"]
    crops = tempfile.mkdtemp(dir=scratch)
    layout = worker.call("layout.auto", {"image": page["image"], "outDir": crops, "pageIndex": 1,
                                         "maxPagePixels": 120000000})
    text = worker.call("ocr.page", {"image": page["image"], "cropsDir": crops, "pageIndex": 1,
                                    "layout": layout})["text"]
    shutil.rmtree(crops, ignore_errors=True)
    return text


def bare(page):
    out = subprocess.run(["tesseract", page["image"], "stdout", "-l", "bod"],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True)
    return out.stdout.decode("utf-8", "replace")


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--fixtures", help="folder for the generated pages (default: a temporary one)")
    ap.add_argument("--seeds", default="7,21,22")
    args = ap.parse_args(argv)
    root = args.fixtures or tempfile.mkdtemp(prefix="kelsa-measure-")
    pages = []
    for seed in [int(s) for s in args.seeds.split(",") if s.strip()]:
        pages += make_fixtures.generate(os.path.join(root, "seed-%d" % seed), seed=seed)["pages"]

    worker = Worker()
    worker.call("ocr.status", None)  # the model loads once, outside the timings
    groups = {}
    for page in pages:
        with open(page["text"], encoding="utf-8") as f:
            ref = normalise(f.read())
        g = groups.setdefault("%s/%s" % (page["kind"], page["style"]),
                              {"pages": 0, "chars": 0, "ours": [0, 0.0], "bare": [0, 0.0]})
        g["pages"] += 1
        g["chars"] += len(ref)
        for name, fn in (("ours", lambda p: ours(worker, p, root)), ("bare", bare)):
            t = time.monotonic()
            text = fn(page)
            g[name][1] += time.monotonic() - t
            g[name][0] += distance(ref, normalise(text))
    worker.close()

    print("%-16s %5s %9s %9s %11s %11s" % ("pages", "n", "CER ours", "CER bare", "ours p/s", "bare p/s"))
    for key, g in sorted(groups.items()):
        print("%-16s %5d %8.2f%% %8.2f%% %11.2f %11.2f" % (
            key, g["pages"], 100.0 * g["ours"][0] / g["chars"], 100.0 * g["bare"][0] / g["chars"],
            g["pages"] / g["ours"][1], g["pages"] / g["bare"][1]))
    if not args.fixtures:
        shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
