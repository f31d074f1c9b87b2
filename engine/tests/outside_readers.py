"""Readers other than the engine's own library, for checking what it writes:
poppler's command-line tools for PDFs and EPUBCheck for EPUBs."""

import os
import re
import subprocess
import unicodedata
from concurrent.futures import ThreadPoolExecutor

EPUBCHECK_JAR = "/usr/share/java/epubcheck.jar"


def _run(args):
    """A poppler tool's output; what it reports as a fault in the file fails the check."""
    done = subprocess.run(args, capture_output=True, check=True)
    complaints = done.stderr.decode("utf-8", "replace").strip()
    if complaints:
        raise AssertionError("%s: %s" % (" ".join(args[:1] + args[-2:-1]), complaints))
    return done.stdout.decode("utf-8")


def pdftotext(path, page=None):
    """The text poppler extracts, the whole file or one page (from 1)."""
    args = ["pdftotext", "-enc", "UTF-8"]
    if page is not None:
        args += ["-f", str(page), "-l", str(page)]
    return _run(args + [path, "-"])


def pdftotext_words(path):
    """Every extracted word with its box: [(page, x_min, y_min, x_max, y_max, word)]."""
    html = _run(["pdftotext", "-enc", "UTF-8", "-bbox", path, "-"])
    words = []
    page = 0
    for line in html.splitlines():
        if "<page " in line:
            page += 1
        m = re.search(r'<word xMin="([-\d.]+)" yMin="([-\d.]+)" xMax="([-\d.]+)" yMax="([-\d.]+)">(.*)</word>', line)
        if m:
            words.append((page,) + tuple(float(v) for v in m.groups()[:4]) + (m.group(5),))
    return words


def pdffonts(path):
    """The fonts poppler finds: [{"name", "type", "emb", "uni"}]. Each font
    object is listed, also one a page names but the file does not hold."""
    lines = _run(["pdffonts", path]).splitlines()
    # Fixed columns, as wide as the dashes under the heading.
    spans = [(m.start(), m.end()) for m in re.finditer(r"-+", lines[1])]
    fonts = []
    for row in lines[2:]:
        name, kind, _, emb, _, uni = (row[a:b + 1].strip() for a, b in spans[:6])
        fonts.append({"name": name, "type": kind, "emb": emb == "yes", "uni": uni == "yes"})
    return fonts


def page_sizes(path):
    """Each page's size in points, from pdfinfo."""
    out = _run(["pdfinfo", "-f", "1", "-l", "100000", path])
    return [(float(w), float(h)) for w, h in re.findall(r"Page\s+\d+ size:\s+([\d.]+) x ([\d.]+) pts", out)]


def page_images(path):
    """The pages (from 1) that draw an image, from pdfimages."""
    rows = _run(["pdfimages", "-list", path]).splitlines()[2:]
    return [int(row.split()[0]) for row in rows if row.strip()]


def same_text(a, b):
    """Equal up to white space and Unicode normalisation (NFC)."""
    return squeeze(a) == squeeze(b)


def squeeze(text):
    return "".join(unicodedata.normalize("NFC", text).split())


def epubcheck(*paths):
    """EPUBCheck's messages for each file, run side by side (each run is a
    Java start of a few seconds): {path: [error and warning lines]}, empty
    for a file that passes."""
    def check(path):
        done = subprocess.run(["java", "-XX:TieredStopAtLevel=1", "-jar", EPUBCHECK_JAR, "-w", path],
                              capture_output=True)
        text = (done.stdout + done.stderr).decode("utf-8", "replace")
        problems = [l for l in text.splitlines() if re.match(r"(FATAL|ERROR|WARNING)\(", l)]
        if done.returncode != 0 and not problems:
            problems = [text.strip() or "epubcheck exited with %d" % done.returncode]
        return problems
    with ThreadPoolExecutor(max_workers=max(1, min(len(paths), os.cpu_count() or 1))) as pool:
        return dict(zip(paths, pool.map(check, paths)))
