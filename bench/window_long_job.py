#!/usr/bin/env python3
"""Prints how the real window copes with long woodblock jobs: the program in
its window under a virtual display, driven by WebKitWebDriver, on jobs of 300
and 1,000 pages written into a fresh data folder beforehand.

For a finished job it measures, in the page itself:
  - the time from a key typed into an open block to the frame that shows it
    (over the stall window), the floor of the same figure for a running job;
  - the time from a click on the bench's "Pecha" tab to its first faces drawn;
  - the time from choosing 8 lines per face to the first face redrawn with them;
and for a job that is still being recognised (a stand-in engine answers one
page a second; the bench polls the job every 1.5 s and each answer
carries the new page's text), the event loop's stalls over 15 s on the
compare tab and 15 s on the Pecha tab, the time from a key typed into an
open block to the frame that shows it (over 15 s), and the bytes each poll
of the job moves beside the size of the whole record. A stall is the time a
10 ms timer fires late; the floor, a timer on an idle page, is printed
beside. Every figure carries the machine's load average when it was taken:
the bench adds no load of its own, so run it beside whatever load is to be
measured.

    xvfb-run -a -s "-screen 0 1600x1200x24" /usr/bin/python3 bench/window_long_job.py build/kelsa-ocr

Options: --pages 300,1000 (job sizes), --window 15 (seconds per stall window),
--running-only (skip the finished jobs).
"""

import argparse
import datetime
import io
import json
import os
import random
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from webdriver import Driver, Session  # noqa: E402

SCRIPTED_WORKER = os.path.join(ROOT, "tests", "fixtures", "scripted_worker.py")

# Syllables of ordinary woodblock text; the lines are drawn from them at
# random so that no two faces repeat (the face font's shaping caches would
# make repeated text cheaper than real text).
SYLLABLES = ("བཅོམ ལྡན འདས དེ བཞིན གཤེགས པ དགྲ ཡང དག པར རྫོགས པའི སངས རྒྱས ལ ཕྱག འཚལ ལོ "
             "བྱང ཆུབ སེམས དཔའ ཆེན པོ ཐམས ཅད ཤེས རབ ཀྱི ཕ རོལ ཏུ ཕྱིན སྙིང རྗེ ཆོས ཀྱི "
             "དབྱིངས རྣམ དགེ བའི བཤེས གཉེན སྐྱབས སུ མཆི འགྲོ བ ཀུན ལས").split()


def page_text(rng, lines):
    out = []
    for _ in range(lines):
        line = []
        while len("་".join(line)) < 74:
            line.append(rng.choice(SYLLABLES))
        out.append("་".join(line) + "། །")
    return "\n".join(out)


# In the page: the size in UTF-8 bytes of every answer of a command, by name.
REPLIES_START = """
const w = window;
if (w.__replies) return;
const names = new Map();
const replies = w.__replies = [];
const encoder = new TextEncoder();
w.addEventListener('kelsa-call', (event) => {
  const text = String(event.detail);
  const space = text.indexOf(' ');
  try { names.set(text.slice(0, space), JSON.parse(text.slice(space + 1)).name); } catch (e) {}
});
w.addEventListener('kelsa-reply', (event) => {
  const text = String(event.detail);
  const id = text.slice(0, text.indexOf(' '));
  const name = names.get(id);
  names.delete(id);
  replies.push({ name, bytes: encoder.encode(text).length - id.length - 1 });
});
"""
REPLIES_TAKE = "const r = window.__replies.splice(0); return r;"

# In the page: when the frame after each change of the open block is drawn,
# on the wall clock (milliseconds since 1970), to meet the time the bench
# sent each key.
TYPING_START = """
const area = document.querySelector('.block-edit textarea');
const shown = window.__shown = [];
area.addEventListener('input', () => {
  requestAnimationFrame(() => shown.push(performance.timeOrigin + performance.now()));
});
return true;
"""


def leaf_jpeg():
    from PIL import Image, ImageDraw
    image = Image.new("RGB", (1800, 420), (244, 236, 216))
    draw = ImageDraw.Draw(image)
    for i in range(7):
        draw.rectangle((120, 40 + i * 50, 1680, 62 + i * 50), fill=(59, 47, 36))
    out = io.BytesIO()
    image.save(out, "JPEG", quality=70)
    return out.getvalue()


def now_iso(offset_s=0):
    t = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=offset_s)
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


def write_job(jobs_dir, job_id, name, texts, done, state, jpeg, delay):
    """A woodblock job of len(texts) pages, the first `done` recognised; the
    rest are answered by the stand-in engine after `delay` seconds each."""
    folder = os.path.join(jobs_dir, job_id)
    pages_dir = os.path.join(folder, "pages")
    os.makedirs(pages_dir)
    with open(os.path.join(folder, "original"), "w") as f:
        json.dump({"pages": len(texts)}, f)
    pages = []
    script = {"pages": len(texts), "page": {}}
    for i, text in enumerate(texts, start=1):
        with open(os.path.join(pages_dir, "page-%03d.jpg" % i), "wb") as f:
            f.write(jpeg)
        lines = [{"id": f"l{n}", "text": line, "bbox": {"x": 120, "y": 40 + n * 50, "w": 1560, "h": 22}}
                 for n, line in enumerate(text.split("\n"))]
        if i <= done:
            pages.append({"index": i, "state": "done", "text": text, "lines": lines, "error": None,
                          "dimensions": {"width": 1800.0, "height": 420.0}, "segmentation": None})
        else:
            pages.append({"index": i, "state": "queued", "text": "", "lines": None, "error": None,
                          "dimensions": None, "segmentation": None})
            script["page"][str(i)] = {"delay": delay, "text": text, "lines": lines,
                                      "dimensions": {"width": 1800, "height": 420}}
    with open(os.path.join(pages_dir, "script.json"), "w", encoding="utf-8") as f:
        json.dump(script, f, ensure_ascii=False)
    record = {
        "id": job_id, "owner": "local", "accountFingerprint": None, "name": name, "kind": "pdf",
        "mode": "tibetan", "state": state, "createdAt": now_iso(), "updatedAt": now_iso(),
        "totalPages": len(texts), "donePages": done, "pages": pages,
        "text": "\n\n".join(t.strip() for t in texts[:done]), "error": None, "expiresAt": 0,
    }
    with open(os.path.join(folder, "job.json"), "w", encoding="utf-8") as f:
        json.dump(record, f, ensure_ascii=False, indent=2)
    return os.path.getsize(os.path.join(folder, "job.json"))


# In the page: a 10 ms timer that notes how late each run comes.
LAG_START = """
const w = window;
if (w.__lag) clearTimeout(w.__lag.timer);
const lag = w.__lag = { stalls: [], timer: 0, last: performance.now() };
const tick = () => {
  const now = performance.now();
  lag.stalls.push(Math.max(0, now - lag.last - 10));
  lag.last = now;
  lag.timer = setTimeout(tick, 10);
};
lag.timer = setTimeout(tick, 10);
"""
# The stalls so far, with the one still going on when the page gets to answer.
LAG_TAKE = """
const lag = window.__lag;
const now = performance.now();
const stalls = lag.stalls.concat([Math.max(0, now - lag.last - 10)]);
lag.stalls = [];
lag.last = now;
return stalls;
"""

# Clicks at the next turn of the event loop and notes when the wanted thing
# is on screen (checked at every frame).
TIMED = """
const [kind] = arguments;
const done = arguments[arguments.length - 1];
window.__timed = null;
const pecha = () => [...document.querySelectorAll('.bench-views [role=tab]')].find((b) => b.textContent === 'Pecha');
const firstFace = () => document.querySelector('.pecha-embed figure svg');
// A face counts once its text is drawn: as SVG text, or as lines set over its frame.
const withText = () => !!document.querySelector(
  '.pecha-embed figure svg text[x="84"], .pecha-embed figure .pecha-face-lines div');
let act, ready;
if (kind === 'tab') {
  act = () => pecha().click();
  ready = () => !!firstFace() && withText();
} else {
  act = () => {
    const select = document.querySelector('.pecha-embed select');
    Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(select, '8');
    select.dispatchEvent(new Event('change', { bubbles: true }));
  };
  ready = () => firstFace()?.getAttribute('viewBox') === '0 0 1200 428' && withText();
}
setTimeout(() => {
  const start = performance.now();
  act();
  const look = () => {
    if (ready()) window.__timed = performance.now() - start;
    else requestAnimationFrame(look);
  };
  requestAnimationFrame(look);
}, 0);
done(true);
"""


def load():
    one, five, _ = os.getloadavg()
    return f"load {one:.1f} (5 min {five:.1f})"


def percentiles(samples):
    if not samples:
        return "no samples"
    ordered = sorted(samples)
    at = lambda q: ordered[min(len(ordered) - 1, int(len(ordered) * q))]
    return f"median {at(0.5):6.0f} ms, p99 {at(0.99):6.0f} ms, worst {ordered[-1]:6.0f} ms ({len(ordered)} keys)"


def summary(stalls):
    if not stalls:
        return "no samples"
    ordered = sorted(stalls)
    p99 = ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))]
    over = sum(1 for s in stalls if s > 100)
    return (f"worst {max(stalls):7.0f} ms, p99 {p99:6.0f} ms, mean {sum(stalls) / len(stalls):5.1f} ms, "
            f"{over} over 100 ms ({len(stalls)} samples)")


class Window:
    def __init__(self, binary, webdriver, root, log):
        env = dict(os.environ)
        env.update({"XDG_DATA_HOME": os.path.join(root, "xdg"), "HOME": os.path.join(root, "home"),
                    "KELSA_OCR_API_PORT": "0", "NO_COLOR": "1", "NO_AT_BRIDGE": "1"})
        engine = os.path.join(root, "engine-python")
        with open(engine, "w") as f:
            f.write(f"#!/bin/sh\nexec /usr/bin/python3 {SCRIPTED_WORKER}\n")
        os.chmod(engine, 0o755)
        env["KELSA_OCR_PYTHON"] = engine
        env.pop("KELSA_OCR_DATA_DIR", None)
        os.makedirs(env["HOME"], exist_ok=True)
        self.driver = Driver(webdriver, log, env)
        self.session = Session(self.driver, binary, ["--automation"])
        self.session.post("/timeouts", {"script": 600000})
        self.session.wait_for("return document.readyState === 'complete' && !!document.querySelector('.dropzone')", 60)
        self.session.post("/window/rect", {"width": 1200, "height": 800})

    def run(self, script, *args):
        """Runs a script in the page, waiting as long as the page is frozen."""
        return self.driver.request("POST", self.session._path("/execute/sync"),
                                   {"script": script, "args": list(args)}, timeout=1800)["value"]

    def wait(self, script, timeout):
        deadline = time.monotonic() + timeout
        while True:
            value = self.run(script)
            if value or time.monotonic() > deadline:
                return value
            time.sleep(0.1)

    def open_newest_job(self):
        self.session.execute("[...document.querySelectorAll('button')].find((b) => b.textContent === '打开最近一次').click()")
        self.session.wait_for("return !!document.querySelector('.bench')", 300)

    def timed(self, kind, timeout=300):
        self.session.execute_async(TIMED, kind)
        deadline = time.monotonic() + timeout
        while True:
            value = self.run("return window.__timed")
            if value is not None:
                return value
            if time.monotonic() > deadline:
                return float("inf")
            time.sleep(0.05)

    def stalls_over(self, seconds):
        self.run(LAG_START)
        time.sleep(seconds)
        return self.run(LAG_TAKE)

    def clock_offset(self):
        """The page's wall clock less the bench's, from the quickest of a few round trips."""
        best = None
        for _ in range(7):
            before = time.time() * 1000
            page = self.run("return performance.timeOrigin + performance.now()")
            after = time.time() * 1000
            if best is None or after - before < best[0]:
                best = (after - before, page - (before + after) / 2)
        return best[1]

    def typing(self, seconds, rng):
        """Key-to-frame times of keys typed into the first block, opened for it."""
        self.session.execute("document.querySelector('.block-editor button.block-item').click()")
        self.session.wait_for("return !!document.querySelector('.block-edit textarea')", 300)
        self.run(TYPING_START)
        area = self.session.post("/element", {"using": "css selector", "value": ".block-edit textarea"})
        element = next(iter(area.values()))
        offset = self.clock_offset()
        sent = []
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            sent.append(time.time() * 1000)
            self.session.post(f"/element/{element}/value", {"text": "ཀ"})
            time.sleep(0.1 + rng.random() * 0.2)
        self.wait("return window.__shown.length >= %d" % len(sent), 60)
        shown = self.run("return window.__shown")
        self.session.execute("[...document.querySelectorAll('.block-edit button')].find((b) => b.textContent === '取消').click()")
        return [s - offset - t for s, t in zip(shown, sent)]

    def done_pages(self):
        return self.driver.request("POST", self.session._path("/execute/async"), {
            "script": "const done = arguments[0]; window.__KELSA_IPC__.invoke('list_jobs', {})"
                      ".then((jobs) => done(jobs[0].donePages), () => done(-1));", "args": []}, timeout=1800)["value"]

    def close(self):
        if sys.exc_info()[0] is not None:
            print("the program's log ends:\n" + "\n".join(self.driver.log_text().splitlines()[-30:]), file=sys.stderr)
        self.session.delete()
        self.driver.close()


def finished_job(args, pages, rng, jpeg, lines_per_page):
    root = tempfile.mkdtemp(prefix="kelsa-bench-window-")
    try:
        jobs_dir = os.path.join(root, "xdg", "app.kelsa.ocr", "jobs")
        texts = [page_text(rng, lines_per_page) for _ in range(pages)]
        size = write_job(jobs_dir, "job_" + "a" * 32, f"long-{pages}.pdf", texts, pages, "done", jpeg, 0)
        window = Window(args.binary, args.webdriver, root, os.path.join(root, "log.txt"))
        try:
            window.open_newest_job()
            time.sleep(3)  # the page image and the thumbnails settle
            floor = window.stalls_over(5)
            # Typing with nothing running beside it: the floor of the running
            # job's figure, under the same load.
            typing_load = load()
            typed = window.typing(args.window, rng)
            window.run(LAG_START)
            first = window.timed("tab", 1800)
            status = window.wait(
                "const s = document.querySelector('.pecha-embed div.muted')?.textContent ?? '';"
                "return s.includes('Unicode') ? s : null", 1800) or "? faces"
            change = window.timed("lines", 1800)
            during = window.run(LAG_TAKE)
            print(f"finished job of {pages} pages ({sum(map(len, texts))} characters, job.json {size / 1e6:.1f} MB; "
                  f"{status.split(' ')[0]} faces):")
            print(f"  Pecha tab to first faces        {first:8.0f} ms  [{load()}]")
            print(f"  8 lines per face to first face  {change:8.0f} ms")
            print(f"  event loop meanwhile            {summary(during)}")
            print(f"  event loop, idle page (floor)   {summary(floor)}")
            print(f"  typing into a block, {args.window} s     {percentiles(typed)}  [{typing_load}]")
        finally:
            window.close()
    finally:
        shutil.rmtree(root, ignore_errors=True)


def running_job(args, pages, rng, jpeg, lines_per_page):
    root = tempfile.mkdtemp(prefix="kelsa-bench-window-")
    try:
        jobs_dir = os.path.join(root, "xdg", "app.kelsa.ocr", "jobs")
        texts = [page_text(rng, lines_per_page) for _ in range(pages)]
        done = pages * 7 // 10
        write_job(jobs_dir, "job_" + "b" * 32, f"running-{pages}.pdf", texts, done, "queued", jpeg, 1.0)
        window = Window(args.binary, args.webdriver, root, os.path.join(root, "log.txt"))
        try:
            window.run(REPLIES_START)
            window.open_newest_job()
            before = window.done_pages()
            compare_load = load()
            compare = window.stalls_over(args.window)
            typing_load = load()
            # The job view's first poll names no version: its answer is the whole record.
            record_bytes = max((r["bytes"] for r in window.run(REPLIES_TAKE) if r["name"] == "poll_job"), default=0)
            typed = window.typing(args.window, rng)
            polls = [r["bytes"] for r in window.run(REPLIES_TAKE) if r["name"] == "poll_job"]
            middle = window.done_pages()
            first_load = load()
            first = window.timed("tab", 1800)
            pecha_load = load()
            window.run(LAG_START)
            time.sleep(args.window)
            pecha = window.run(LAG_TAKE)
            after = window.done_pages()
            shown = window.run("return document.querySelector('.bench-progress [role=progressbar]')"
                                           "?.getAttribute('aria-valuenow')")
            print(f"running job of {pages} pages (recognised {before} -> {middle} -> {after}; "
                  f"the bench shows {shown} %):")
            print(f"  compare tab, {args.window} s             {summary(compare)}  [{compare_load}]")
            print(f"  typing into a block, {args.window} s     {percentiles(typed)}  [{typing_load}]")
            if polls:
                print(f"  bytes per poll meanwhile        median {sorted(polls)[len(polls) // 2]:,}, largest {max(polls):,} "
                      f"of a record of {record_bytes:,} ({max(polls) / max(record_bytes, 1):.2%}; {len(polls)} polls)")
            print(f"  Pecha tab to first faces        {first:8.0f} ms  [{first_load}]")
            print(f"  Pecha tab, {args.window} s               {summary(pecha)}  [{pecha_load}]")
        finally:
            window.close()
    finally:
        shutil.rmtree(root, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("binary", help="the kelsa-ocr program")
    parser.add_argument("--webdriver", default=shutil.which("WebKitWebDriver") or "/usr/bin/WebKitWebDriver")
    parser.add_argument("--pages", default="300,1000")
    parser.add_argument("--window", type=int, default=15)
    parser.add_argument("--running-only", action="store_true")
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        sys.exit("needs a display: run under xvfb-run -a")
    args.binary = os.path.abspath(args.binary)
    jpeg = leaf_jpeg()
    for pages in [int(p) for p in args.pages.split(",")]:
        # About 860 characters a page (300 pages give some 640 faces); the
        # 1,000-page job a little less, so that its record stays under the
        # 8 MiB the program reads at start.
        lines_per_page = 11 if pages <= 300 else 7
        if not args.running_only:
            finished_job(args, pages, random.Random(pages), jpeg, lines_per_page)
        running_job(args, pages, random.Random(pages + 1), jpeg, lines_per_page)


if __name__ == "__main__":
    main()
