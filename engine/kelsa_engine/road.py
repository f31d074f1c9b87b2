"""The one reading road of both entries: the page is analysed (the sheet
found, deskewed, its blocks of print and their line bands: layout.py), the
bands become `Line`s, one `Reader` reads them (readers.py), and the page's
outcome names how it was read (`Method`), which the reply's "method" gives.
Woodblock mode (page.py) and books mode (document.py) go this road and part
only where a page needs a second way around a weak reading."""

from dataclasses import dataclass, replace
from enum import Enum

from .layout import clamped_box
from .line import Line, is_tibetan
from .merge import reread_unsure, unsure_line
from .paragraphs import group_paragraphs, median
from .readers import PROBE_LINES, Reading, TesseractCutReader, read_lines
from .tesseract import shared_engine

# Width over height from which a page is taken for a loose-leaf pecha.
LEAF_ASPECT = 2.5


class Method(Enum):
    """How a page was read; the value is the reply's segmentation "method"."""
    # Line by line, from the line finding's bands.
    LINES = "lines"
    # Tesseract's layout of the page alone (the line finding found no band).
    PAGE = "page"
    # Tesseract's layout of the page, its lines read from the bands.
    DOCUMENT = "document"
    # Each of those set against the page read whole.
    LINES_AND_PAGE = "lines+page"
    DOCUMENT_AND_PAGE = "document+page"


@dataclass
class Outcome:
    """A page's reading: what the reply's "lines" give (lines, or paragraphs
    as page blocks), how it was read, and whether its lines were read far
    shorter than they are (most of its text lost)."""
    entries: list
    method: Method
    lost: bool = False


def band_lines(layout):
    """The line finding's bands as lines to read, numbered down the page."""
    return [Line(id="l%d" % n, box=box, bbox=layout.page_box(box), image=layout.crop(box))
            for n, box in enumerate(layout.lines, 1)]


def read_by_tesseract(reader, lines, layout, hand_over=None, block=None):
    """Lines read by a Tesseract reader; unsure ones are read again whole
    with their region. Returns every line read, also those read as
    nothing; a band read again as two rows comes back as two. A line read
    in Chinese or Latin is no unsure Tibetan line to read again with its
    region. hand_over(readings of the Tibetan lines of the block holding
    most of them), when given, may stop at the first readings (None is
    returned). block: the layout's block
    the lines are of, whose pitch and frame they are judged by (else the
    page's)."""
    read = read_lines(reader, lines)
    # Lines of Chinese or Latin say nothing of the Tibetan print's kind.
    if hand_over is not None and hand_over([Reading(l.text, l.score)
                                            for l in main_block(layout, [l for l in read if is_tibetan(l)])]):
        return None
    pitch = block.pitch if block is not None else layout.pitch
    if any(l.box for l in read) and any(unsure_line(l, pitch) for l in read):
        read = reread_unsure(layout, read, block)
    return read


def main_block(layout, lines):
    """The lines of the block that holds most of them, in their order: the
    page's print. Two leaves in one image have their paper's edges and the
    streaks along them between them, lines of no print that Tesseract may
    read surely; a probe of the page's middle lines fell on them."""
    blocks = [band.block if band is not None else None for band in (_band_of(layout, line) for line in lines)]
    if not blocks:
        return lines
    # The first of blocks as large, that of the lines of no band last.
    most = max(dict.fromkeys(blocks), key=lambda b: (blocks.count(b), b is not None))
    return [line for line, b in zip(lines, blocks) if b == most]


def block_runs(layout, lines):
    """The lines in runs of one block each: [(block, its lines)], in order,
    each run read by a reader of its own. Lines not matched with a band go
    with the run before them; a page whose lines match no band is one run,
    of no block. A block of fewer lines than a probe (a page number, a
    label, a heading) says too little of its print: it goes with the run
    before it (the first, with the one after)."""
    runs = []
    for line in lines:
        band = _band_of(layout, line)
        block = layout.blocks[band.block] if band is not None else None
        if not runs or (block is not None and runs[-1][0] is not None and block is not runs[-1][0]):
            runs.append([block, []])
        runs[-1][0] = runs[-1][0] or block
        runs[-1][1].append(line)
    kept = []
    for run in runs:
        if kept and (len(run[1]) < PROBE_LINES or len(kept[-1][1]) < PROBE_LINES):
            # The longer run's block judges the lines of both.
            block = kept[-1][0] if len(kept[-1][1]) >= len(run[1]) else run[0]
            kept[-1] = [block, kept[-1][1] + run[1]]
        else:
            kept.append(run)
    return [tuple(run) for run in kept] or [(None, [])]


def read_by_model(reader, lines, layout):
    """The lines read by the recognizer, each whole (vowel signs and stacks,
    fitted to its ink), a ruled block's frame edges left out: (lines, how
    many bands were left out). Tesseract's rereading of unsure bands with
    their regions is its way around its own failures, not needed here."""
    bands = [_band_of(layout, line) for line in lines]
    kept = [i for i in range(len(lines)) if not _frame_sliver(layout, bands, i)]
    read = read_lines(reader, [replace(lines[i], image=layout.crop(bands[i].reach)) if bands[i] else lines[i]
                               for i in kept])
    edges = _frame_bands(read, [bands[i] for i in kept], layout)
    read = [line for n, line in enumerate(read) if n not in edges]
    return read, len(lines) - len(read)


def _band_of(layout, line):
    """The layout's band of a line, matched by its box in the analysed page."""
    if line.box is None:
        return None
    for band in layout.bands:
        if tuple(band.box) == tuple(line.box):
            return band
    return None


# A first or last band of a ruled block lower than this share of the pitch
# is the strip between the frame's rules and the text, not a line.
FRAME_SLIVER = 0.6


def _frame_sliver(layout, bands, i):
    """Whether band i is a thin first or last band of a ruled block."""
    band = bands[i]
    if band is None:
        return False
    block = layout.blocks[band.block]
    same = [b for b in bands if b is not None and b.block == band.block]
    if block.by_finder or not block.ruled or not block.pitch or len(same) < 3 or band not in (same[0], same[-1]):
        return False
    return band.box[3] - band.box[1] < FRAME_SLIVER * block.pitch


# A first or last band whose reading holds fewer letters than this share of
# the block's usual line is the frame's edge (its rules' remains, the
# streaks along them), not a line of text.
FRAME_BAND_LETTERS = 0.2


def _frame_bands(lines, bands, layout):
    """Indexes of the lines that are a ruled block's first or last band
    read as next to no letters."""
    out = set()
    for n, block in enumerate(layout.blocks):
        mine = [i for i, b in enumerate(bands) if b is not None and b.block == n]
        if block.by_finder or not block.ruled or len(mine) < 3:
            continue
        counts = [_letters(lines[i].text) for i in mine]
        usual = median([c for c in counts if c]) or 0
        for end in (0, len(mine) - 1):
            if counts[end] < FRAME_BAND_LETTERS * usual:
                out.add(mine[end])
    return out


def _letters(text):
    """Tibetan letters and vowel signs of a text (marks and punctuation left out)."""
    return sum(1 for c in text if "\u0f40" <= c <= "\u0fbc")


def is_leaf(width, height):
    return width >= LEAF_ASPECT * height


def has_ink(layout):
    return layout is not None and layout.mask.getbbox() is not None


# A block of this many lines or more that lie as wide for their height as a leaf's is a leaf.
LEAF_BLOCK_LINES = 3


def model_may_read(layout, block=None):
    """Whether the recognizer may read a page (or a block of it). Not a
    coarse scan of a page that is no leaf (a book page under 100 dpi,
    analysed at twice its size): grain and blur there make Tesseract unsure
    of modern type too, and its ways around that (the page's layout, the
    page read whole) read such a page far better than a recognizer of
    carved letters. But a leaf in such a page is one (two small leaves on
    one bed, a page of no leaf's shape, were read by Tesseract). The shape
    is the analysed sheet's: a short line image padded out is no leaf by the
    page's shape, and was read by Tesseract where the same image as cut went
    to the recognizer."""
    blocks = [block] if block is not None else layout.blocks
    return not layout.coarse or is_leaf(layout.width, layout.height) or any(
        _leaf_block(layout, b) for b in blocks)


def _leaf_block(layout, block):
    """Whether a block's lines (not its box, which may take in the leaf's
    paper and the scanner's shadows) lie as a leaf's do."""
    n = layout.blocks.index(block) if block in layout.blocks else None
    boxes = [band.box for band in layout.bands if band.block == n]
    if len(boxes) < LEAF_BLOCK_LINES:
        return False
    return is_leaf(max(b[2] for b in boxes) - min(b[0] for b in boxes), max(b[3] for b in boxes) - min(b[1] for b in boxes))


def page_blocks(paragraphs, size, layout=None):
    """Paragraphs as page blocks: {"id", "tag", "kind", "text", "bbox", "score"}
    and the "script" of one read in a script; boxed through the layout
    when given, else clamped to the page of `size`."""
    # Line heights, not paragraph heights per line: those include the gaps
    # between lines, which a one-line heading has none of.
    usual = median([p["lineHeight"] for p in paragraphs])
    out = []
    for n, p in enumerate(paragraphs, 1):
        x0, y0, x1, y1 = p["box"]
        tag = "heading" if usual and p["lineCount"] <= 2 and p["lineHeight"] > usual * 1.35 else "paragraph"
        if layout is not None:
            bbox = layout.page_box((x0, y0, x1, y1))
        else:
            bbox = clamped_box(x0, y0, x1, y1, size[0], size[1])
        block = {"id": "b%d" % n, "tag": tag, "kind": tag, "text": p["text"], "bbox": bbox, "score": p["score"]}
        if p.get("script"):
            block["script"] = p["script"]
        out.append(block)
    return out


def tesseract_page_blocks(layout):
    """The analysed page as Tesseract's layout finds and reads it, in paragraphs."""
    found = read_lines(TesseractCutReader(), shared_engine().find_text_lines(layout.norm))
    return page_blocks(group_paragraphs(found), layout.norm.size, layout)


def placed(line, box, block):
    """A line as paragraphs are grouped from: its box and block, its reading and script."""
    return Line(box=box, block=block, text=line.text, score=line.score, script=line.script)


def on_page(layout, line, **fields):
    """A line of the analysed page as a line of the page: its reading boxed
    upright on the page, nothing else of it but the fields given."""
    return Line(id=fields.pop("id", line.id), text=line.text, score=line.score, bbox=layout.page_box(line.box),
                **fields)
