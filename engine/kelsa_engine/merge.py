"""Second readings and how they meet the first: unsure lines read again with
their region, unsure pages read whole as the plain tesseract command reads
them, and each line keeping the surer reading."""

import threading
from dataclasses import replace

from .diagnostics import log
from .errors import short
from .inputs import UPRIGHT, WORKING_PIXELS, open_image, orientation, working_page
from .layout import LayoutCache, clamped_box
from .line import Line, is_tibetan, mean_score, reading_weight
from .readers import TesseractCutReader, TesseractWholeReader, read_lines
from .tesseract import shared_engine

# A line read with less confidence than this is read again as part of its
# region, by Tesseract's own layout, and takes the region's reading only when
# that is surer by a clear margin. Clean print reads at 0.6 to 0.9 and worn
# woodblock lines that read well at 0.37 to 0.7: re-reading those doubled a
# worn leaf's time and changed no character.
UNSURE = 0.35
REGION_MARGIN = 0.1
# Least confidence of a line found in a region for it to count at all.
REGION_FLOOR = 0.5


def unsure_line(line, pitch):
    """A line to read again: read with little confidence, or a band as tall as
    two lines (blur or long descenders ran two lines into one band)."""
    if not line.box or not is_tibetan(line):
        # A line read by the model of another script is no Tibetan line to mend.
        return False
    if line.score < UNSURE:
        return True
    return pitch is not None and line.height > 1.6 * pitch



def reread_unsure(layout, lines, block=None):
    """Runs of unsure lines read again as one region each; per band the more confident reading wins.

    A region spans its bands from halfway to the band above to halfway to
    the band below, across the text area. Each text line Tesseract finds in
    it goes to the band its middle lies in; the lines of one band that lie
    side by side make one row (of pieces overlapping each other the surer
    stays), and a band may hold several rows when it had run lines
    together. A band takes the region's rows when they are surer by a
    margin and say more. Returns the new list of lines. block: the
    layout's block the lines are of, whose pitch and frame they are judged
    by (else the page's).
    """
    pitch = block.pitch if block is not None else layout.pitch
    frame = block.frame if block is not None else layout.frame
    runs = _unsure_runs(lines, pitch)
    boxes = [_run_region(layout, lines, run, pitch, frame) for run in runs]
    found = _read_regions([layout.norm.crop(box) for box in boxes])
    replaced = {}
    for run, box, region_lines in zip(runs, boxes, found):
        for i, parts in _pieces_per_band(lines, run, box, region_lines, pitch).items():
            rows = _rows(parts)
            if rows:
                better = _surer_rows(layout, lines[i], rows)
                if better:
                    replaced[i] = better
    result = []
    for i, line in enumerate(lines):
        result.extend(replaced.get(i, [line]))
    return result


def _read_regions(regions):
    """Each region image laid out by Tesseract and its lines read one by one,
    side by side: per region, its lines read as something, boxes in the
    region's pixels.

    Tesseract's own binarisation and line finding on a region now and then
    succeed where a band cut out by projection failed (blur, a rule or a
    blotch in the band). Its lines are read like every other line, so that
    their confidence can be set against the band's own reading."""
    engine = shared_engine()
    found = engine.map(engine.find_text_lines, regions)
    flat = [(n, line) for n, lines in enumerate(found) for line in lines]
    read = read_lines(TesseractCutReader(), [line for _, line in flat])
    out = [[] for _ in regions]
    for (n, _), line in zip(flat, read):
        if line.text:
            out[n].append(line)
    return out


def _unsure_runs(lines, pitch):
    """Indexes of the unsure lines, in runs of neighbours."""
    runs = []
    for i, line in enumerate(lines):
        if unsure_line(line, pitch):
            if runs and runs[-1][-1] == i - 1:
                runs[-1].append(i)
            else:
                runs.append([i])
    return runs


def _run_region(layout, lines, run, pitch, frame):
    """The region of a run of lines in the analysed page: from halfway to the
    band above to halfway to the band below, across the text area, padded."""
    x0, x1 = frame[0], frame[2]
    first, last = lines[run[0]].box, lines[run[-1]].box
    above = lines[run[0] - 1].box if run[0] > 0 else None
    below = lines[run[-1] + 1].box if run[-1] + 1 < len(lines) else None
    top = (above[3] + first[1]) // 2 if above and above[3] < first[1] else first[1]
    bottom = (last[3] + below[1]) // 2 if below and below[1] > last[3] else last[3]
    pad = max(4, (pitch or (last[3] - last[1])) // 3)
    return (max(0, min(x0, first[0]) - pad), max(0, top - pad),
            min(layout.norm.size[0], max(x1, last[2]) + pad), min(layout.norm.size[1], bottom + pad))


def _pieces_per_band(lines, run, box, region_lines, pitch):
    """The region's lines as pieces (their boxes in the analysed page), each
    given to the band of the run its middle lies in."""
    pieces = {i: [] for i in run}
    for found in region_lines:
        if found.score < REGION_FLOOR:
            continue  # specks and stains the region's layout took for a line
        rx0, ry0, rx1, ry1 = found.box
        top, bottom = ry0 + box[1], ry1 + box[1]
        middle = (top + bottom) / 2.0
        for i in run:
            r = lines[i].box
            # Not a sliver: a row of specks or a neighbour's vowel signs
            # are no reading of a line.
            tall = 0.5 * min(r[3] - r[1], pitch or (r[3] - r[1]))
            if r[1] <= middle < r[3] and bottom - top >= tall:
                pieces[i].append(Line(box=(rx0 + box[0], top, rx1 + box[0], bottom), text=found.text,
                                      score=found.score))
                break
    return pieces


def _surer_rows(layout, own, rows):
    """The band's lines read from the region's rows when that reading is
    surer by a margin and says more; None to keep the band's own. They are
    read in no script asked for, as the region's reading is."""
    texts = [" ".join(p.text for p in row) for row in rows]
    chars = [sum(len(p.text) for p in row) for row in rows]
    weight = sum(len(p.text) * p.score for row in rows for p in row)
    score = weight / float(sum(chars))
    # Surer, and not merely a surer piece of the band: a region's
    # layout may find only part of a band's text.
    if not (score > own.score + REGION_MARGIN
            and reading_weight([Line(text="".join(texts), score=score)]) > reading_weight([own])):
        return None
    out = []
    for n, (row, text) in enumerate(zip(rows, texts)):
        rbox = _row_box(row)
        row_score = sum(len(p.text) * p.score for p in row) / float(sum(len(p.text) for p in row))
        out.append(Line(id=own.id if n == 0 else "%s-%d" % (own.id, n + 1),
                        bbox=own.bbox if len(rows) == 1 else layout.page_box(rbox),
                        box=rbox, text=text, score=round(row_score, 4)))
    return out


def _row_box(row):
    """The box around a row's pieces."""
    return (min(p.box[0] for p in row), min(p.box[1] for p in row),
            max(p.box[2] for p in row), max(p.box[3] for p in row))


# A page whose lines read with less confidence than this (weighted by their
# characters) is read whole as well, as the plain tesseract command reads it,
# and each line keeps the surer of the two readings; so is a page a little
# surer than that with a line it is quite unsure of. Clean print reads at
# 0.72 to 0.79 (no line below 0.55) and pays nothing; worn pages pay one more
# Tesseract page reading.
WHOLE_BELOW = 0.6
WHOLE_BELOW_WITH_UNSURE_LINE = (0.7, 0.5)


def unsure_page(lines):
    mean = mean_score(lines)
    page, line = WHOLE_BELOW_WITH_UNSURE_LINE
    return mean < WHOLE_BELOW or (mean < page and any(l.score < line for l in lines if l.text))


def read_whole(path, cap, page_w, page_h):
    """The whole-page reading of the page at path, its boxes in page pixels.

    Its layout comes from `WHOLE_LAYOUTS` when it was started ahead for
    this page, else it is made now; its lines are read side by side.
    """
    lines, kx, ky = WHOLE_LAYOUTS.take(path, cap, page_w, page_h)
    # Read side by side, where the command reads them one after another on one core.
    return [replace(line, box=(line.box[0] * kx, line.box[1] * ky, line.box[2] * kx, line.box[3] * ky))
            for line in read_lines(TesseractWholeReader(), lines) if line.text]


def _lay_out_whole(path, cap, page_w, page_h):
    """Tesseract's layout of the page for the whole reading: (lines, kx, ky),
    kx and ky taking its boxes to page pixels.

    The file itself as the command reads it, unless what Tesseract would
    see differs from the page as we give it out, or would take more memory
    than the page recognition works on: a photo turned by its orientation
    tag, or one beyond the pixel cap, is laid out as we decoded it.
    """
    with open_image(path) as img:
        as_given = (orientation(img) == UPRIGHT and img.size == (page_w, page_h)
                    and page_w * page_h <= WORKING_PIXELS)
    if as_given:
        try:
            return shared_engine().whole_page_lines(path=path), 1.0, 1.0
        except RuntimeError as e:
            # A format Tesseract's own image reader does not know.
            log("whole-page reading from the file failed: %s" % short(e))
    page, _ = working_page(path, cap)
    return shared_engine().whole_page_lines(img=page), page_w / float(page.size[0]), page_h / float(page.size[1])


class WholeLayouts:
    """The whole reading's layout of one page, started before it is known to
    be needed: Tesseract lays the page out on a reader that would otherwise
    wait (while the page is analysed, or while its document reading is
    made), and the page's reading takes it if the page turns out unsure.
    A sure page drops it."""

    def __init__(self):
        self._lock = threading.Lock()
        self._key = None
        self._future = None

    def start(self, path, cap, page_w, page_h):
        """Begins the page's layout, unless it was begun already."""
        key = (LayoutCache.file_key(path, cap), page_w, page_h)
        with self._lock:
            if self._future is not None and key == self._key:
                return
            if self._future is not None:
                self._future.cancel()
            self._key = key
            self._future = shared_engine().submit(_lay_out_whole, path, cap, page_w, page_h)

    def take(self, path, cap, page_w, page_h):
        key = (LayoutCache.file_key(path, cap), page_w, page_h)
        with self._lock:
            future = self._future if key[0] is not None and key == self._key else None
            self._key, self._future = None, None
        if future is not None:
            return future.result()
        return _lay_out_whole(path, cap, page_w, page_h)

    def drop(self):
        with self._lock:
            future, self._key, self._future = self._future, None, None
        if future is not None:
            future.cancel()  # not yet begun: never begins; begun: ends on its own


WHOLE_LAYOUTS = WholeLayouts()


def box_edges(bbox):
    return bbox["x"], bbox["y"], bbox["x"] + bbox["w"], bbox["y"] + bbox["h"]


def merge_whole(lines, whole, page_w, page_h, keeps_own=None):
    """Our lines (their `bbox` on the page) merged with the whole-page
    reading (lines whose `box` is in page pixels).

    Each line of the whole reading goes to the line of ours its middle lies
    in and that it overlaps across. A line of ours takes what went to it when
    that is surer (weighted by characters) and not a mere piece of it: the
    whole reading now and then splits a worn line or finds only part of it.
    Lines of the whole reading that meet none of ours (a line our line
    finding missed) are added where they stand when sure enough to count.
    A line for which keeps_own(line) holds keeps its reading: by default
    one read in Chinese or Latin, which the whole reading, the Tibetan
    model's, never reads better.
    """
    keeps_own = keeps_own or (lambda line: not is_tibetan(line))
    spans = [box_edges(l.bbox) for l in lines]
    matched = {n: [] for n in range(len(lines))}
    extra = []
    for found in whole:
        home = _home_line(spans, found.box)
        if home is None:
            if found.score >= REGION_FLOOR:
                extra.append(found)
        else:
            matched[home].append(found)
    out = []
    for n, line in enumerate(lines):
        taken = None if keeps_own(line) else _surer_whole_rows(line, _rows(matched[n]), page_w, page_h)
        out.extend(taken or [line])
    for k, found in enumerate(extra, 1):
        middle = (found.box[1] + found.box[3]) / 2.0
        at = sum(1 for l in out if box_edges(l.bbox)[1] < middle)
        block = (out[at - 1].block or 0) if at else 0
        out.insert(at, Line(id="w%d" % k, block=block, text=found.text,
                            bbox=clamped_box(*found.box, page_w, page_h), score=found.score))
    return out


def _letter_count(text):
    return len("".join(text.split()))


def _surer_whole_rows(line, rows, page_w, page_h):
    """A line of ours as the whole reading's rows that went to it read it,
    when that is surer and no mere piece of it; None to keep it."""
    chars = sum(_letter_count(p.text) for row in rows for p in row)
    if not chars:
        return None
    weight = sum(_letter_count(p.text) * p.score for row in rows for p in row)
    if not (weight / chars > line.score and chars >= 0.8 * _letter_count(line.text)):
        return None
    # A band that ran two lines together comes back as two lines.
    out = []
    for k, row in enumerate(rows):
        row_chars = sum(_letter_count(p.text) for p in row)
        row_weight = sum(_letter_count(p.text) * p.score for p in row)
        out.append(replace(line, id=line.id if k == 0 else "%s-%d" % (line.id, k + 1),
                           text=" ".join(p.text for p in row),
                           bbox=line.bbox if len(rows) == 1 else clamped_box(*_row_box(row), page_w, page_h),
                           score=round(row_weight / max(1, row_chars), 4)))
    return out


def line_at(spans, box):
    """Index of the line (x0, y0, x1, y1) a box's middle lies in and that it
    overlaps across, or None."""
    x0, y0, x1, y1 = box
    middle = (y0 + y1) / 2.0
    for n, (lx0, ly0, lx1, ly1) in enumerate(spans):
        if ly0 <= middle < ly1 and min(x1, lx1) - max(x0, lx0) > 0:
            return n
    return None


def _home_line(spans, box):
    """The line of ours (spans, page pixels) a line of the whole reading reads:
    the one its middle lies in, else the one it shares most of its height
    with (our lines' boxes may hug the print and leave gaps between lines);
    None when it overlaps none of ours enough to be a reading of it."""
    home = line_at(spans, box)
    if home is not None:
        return home
    x0, y0, x1, y1 = box
    across = [n for n, (lx0, _, lx1, _) in enumerate(spans) if min(x1, lx1) - max(x0, lx0) > 0]
    best, best_share = None, 0.3
    for n in across:
        ly0, ly1 = spans[n][1], spans[n][3]
        share = (min(y1, ly1) - max(y0, ly0)) / float(max(1, min(y1 - y0, ly1 - ly0)))
        if share > best_share:
            best, best_share = n, share
    return best


def _rows(parts):
    """Pieces (lines by their boxes) as rows top to bottom, each left to right."""
    rows = []
    for p in sorted(parts, key=lambda p: (p.box[1] + p.box[3]) / 2.0):
        row = rows[-1] if rows else None
        if row is not None:
            top, bottom = min(q.box[1] for q in row), max(q.box[3] for q in row)
            if min(bottom, p.box[3]) - max(top, p.box[1]) >= 0.5 * min(bottom - top, p.box[3] - p.box[1]):
                row.append(p)
                continue
        rows.append([p])
    out = []
    for row in rows:
        # Pieces overlapping one another are readings of the same words: the surer one stays.
        kept = []
        for p in sorted(row, key=lambda p: -p.score):
            if all(min(p.box[2], q.box[2]) - max(p.box[0], q.box[0])
                   < 0.3 * min(p.box[2] - p.box[0], q.box[2] - q.box[0]) for q in kept):
                kept.append(p)
        out.append(sorted(kept, key=lambda p: (tuple(p.box), p.text, p.score)))
    return out
