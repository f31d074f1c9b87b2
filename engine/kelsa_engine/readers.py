"""The readers of line images, behind one interface (`Reader`): `read(images)`
gives a `Reading` (text, confidence 0..1, and the script where the reader
tells one) per line image, in order.

Tesseract's Tibetan model reads modern type well, a band of the line
finding at a time (`TesseractLineReader`) or a line as its own layout cut
it out (`TesseractCutReader`); the project's line recognizer
(`LineModelReader`) was trained on carved woodblock letters; and on a book
page each of Tesseract's readings is settled in its script by the Chinese
and Latin models (`ScriptReader`). Which reader reads a page's bands is
decided once per block of the page (two leaves in one image may be of
different print), from its lines: Tesseract reads a few of them first,
and print it is unsure of on the whole is print it never saw (woodblock
carving), which goes to the recognizer.
"""

import re
import statistics
from typing import NamedTuple, Optional, Protocol

from .line import Line
from .line_model import shared_model
from .writing_scripts import settle_scripts
from .tesseract import shared_engine


class Reading(NamedTuple):
    text: str
    score: float
    script: Optional[str] = None


class Reader(Protocol):
    """What reads line images; `name` is what the reply's "reader" calls it."""

    name: str

    def read(self, images: list) -> list:
        """A `Reading` per image, in order."""


class TesseractLineReader:
    """Tesseract's model, a line at a time on its readers (each line binarised
    on its own and, when unsure, read again at a second scale). probe: the
    readings made already of some of the lines to come (a probe's, None for
    the others); an unsure one of them is read again at the second scale."""

    name = "tesseract"

    def __init__(self, probe=None):
        self.probe = probe

    def read(self, images):
        engine = shared_engine()
        first = self.probe or [None] * len(images)
        return [Reading(*r) for r in engine.map(lambda pair: engine.read_line(pair[0], first=pair[1]),
                                                 list(zip(images, first)))]


class TesseractCutReader:
    """Tesseract's model on lines as its own layout cut them out (already
    binarised), side by side on its readers."""

    name = "tesseract"

    def read(self, images):
        engine = shared_engine()
        return [Reading(*r) for r in engine.map(engine.read_document_line, images)]


class TesseractWholeReader:
    """Tesseract's model on the lines of a page laid out as the plain
    tesseract command lays it out, each read as the command reads it in its
    page, side by side on its readers."""

    name = "tesseract"

    def read(self, images):
        engine = shared_engine()
        return [Reading(*r) for r in engine.map(engine.read_whole_line, images)]


class ScriptReader:
    """A Tibetan reader whose readings of lines in another script are read by
    that script's models (see writing_scripts.py): every reading names its script."""

    def __init__(self, tibetan):
        self.tibetan = tibetan
        self.name = tibetan.name

    def read(self, images):
        first = [(r.text, r.score) for r in self.tibetan.read(images)]
        return [Reading(*r) for r in settle_scripts(images, first)]


class LineModelReader:
    """The woodblock line recognizer: each line image read whole, in batches."""

    name = "line-model"

    def __init__(self, model):
        self.model = model

    def read(self, images):
        return [Reading(*r) for r in self.model.read(images)]


def read_lines(reader, lines):
    """The lines with the reader's readings of their images."""
    return [line.read_as(reading) for line, reading in zip(lines, reader.read([line.image for line in lines]))]


# Tesseract reads the print it was trained on (modern faces, clean or worn)
# surely, and real woodblock print unsurely: a page whose probe lines it
# reads below this on the whole may be print it never saw. Heavily worn
# modern print reads as low, but what Tesseract makes of it is still mostly
# syllables the language has (in syllables the recognizer's lexicon knows),
# where its reading of woodblock print is not: a page goes to the recognizer
# when both say so (the measured ranges are in docs/recognition.md).
UNFAMILIAR_BELOW = 0.35
KNOWN_SYLLABLES_BELOW = 0.5
# Lines of a page that Tesseract reads first, once each, to tell whether it
# knows the print: the middle ones (a leaf's first and last bands may hold
# its frame's edge), one per reader.
PROBE_LINES = 3
# A page of fewer lines than a probe (a line image, two lines) says too
# little of its print for its syllables to tell: one woodblock line can
# read as surely as worn type, as often as not in syllables the language
# has, and one line of worn modern type, read unsurely in mostly known
# syllables, is read far better by the recognizer (docs/recognition.md has
# the figures). Tesseract keeps such a page only when it reads it this
# surely, as it reads clean type.
SURE_FEW_LINES = 0.5


# Tesseract's readings of a leaf have no way around them: a leaf is never
# read whole nor laid out as a book page. A leaf's block whose probe it
# reads less surely than this on the whole (worn, small modern type: a line
# now and then read as nothing, the others with a letter in six or seven
# wrong) goes to the recognizer, whose training renders the modern faces
# too, though the probe's syllables say modern print
# (docs/recognition.md has the figures).
UNSURE_LEAF_BELOW = 0.6


def choose_reader(images, model_may_read=True, leaf=False):
    """The reader for a page's line images, from a probe of its middle lines:
    Tesseract's goes on from the probe's readings. leaf: the page is a
    leaf (see UNSURE_LEAF_BELOW)."""
    n = len(images)
    model = shared_model() if model_may_read else None
    if model is None or n == 0:
        return TesseractLineReader([None] * n)
    first = max(0, (n - PROBE_LINES) // 2)
    probed = list(range(first, min(n, first + PROBE_LINES)))
    engine = shared_engine()
    found = _probe(engine, [images[i] for i in probed], model.lexicon)
    if (found is None or unfamiliar_print(found, model.lexicon) or (n < PROBE_LINES and unsure_of_few(found))
            or (leaf and n >= PROBE_LINES and statistics.median(r[1] for r in found) < UNSURE_LEAF_BELOW)):
        return LineModelReader(model)
    probe = [None] * n
    for i, reading in zip(probed, found):
        probe[i] = reading
    if n > PROBE_LINES and kept_narrowly(found, model.lexicon):
        probe = _widened(engine, images, probe)
        if kept_narrowly(probe, model.lexicon):
            return LineModelReader(model)
    return TesseractLineReader(probe)


# A probe that keeps a block with Tesseract by a narrow margin (read under
# this, and under this share of its letters in known syllables) is widened
# to every line of the block, and the block stays with Tesseract only when
# its lines together keep it by more. Three lines of a woodblock leaf, read
# unsurely, may fall half in known syllables by chance (one leaf's probe at
# 0.51, its eight lines at 0.40), and now and then a whole leaf does (0.50
# and 0.52); worn modern type reads mostly in known syllables however
# unsure (0.64 and more; docs/recognition.md).
NARROW_SURE = 0.45
NARROW_KNOWN = 0.6


def kept_narrowly(readings, lexicon):
    """Whether a probe that keeps Tesseract says little more than that it may."""
    median = statistics.median(r[1] for r in readings)
    return (lexicon is not None and median < NARROW_SURE
            and known_share([r[0] for r in readings], lexicon) < NARROW_KNOWN)


def _widened(engine, images, probe):
    """The probe with the block's other lines read too."""
    rest = [i for i, reading in enumerate(probe) if reading is None]
    for i, reading in zip(rest, engine.map(lambda img: engine.read_line(img, retry=False), [images[i] for i in rest])):
        probe[i] = reading
    return probe


def _probe(engine, images, lexicon):
    """Tesseract's first readings of a probe's lines, or None when its middle
    line, read first, already says the print is unfamiliar (see
    `surely_unfamiliar`): the others would only say the same, at the cost
    of reading them."""
    read = lambda img: engine.read_line(img, retry=False)  # noqa: E731
    if len(images) < PROBE_LINES:
        return engine.map(read, images)
    middle = len(images) // 2
    first = read(images[middle])
    if surely_unfamiliar(first, lexicon):
        return None
    rest = engine.map(read, images[:middle] + images[middle + 1:])
    return rest[:middle] + [first] + rest[middle:]


# One probe line decides alone only when Tesseract reads it this unsurely
# and in so few known syllables (a woodblock leaf's middle line mostly
# does; modern print, clean or worn, never did: docs/recognition.md has the
# figures). Otherwise the probe's three lines decide as before.
SURELY_UNFAMILIAR_BELOW = 0.3
SURELY_UNKNOWN_BELOW = 0.4


def surely_unfamiliar(reading, lexicon):
    """Whether one of Tesseract's (text, score) line readings alone says the
    print is one it never saw (never without a lexicon to tell)."""
    return (lexicon is not None and reading[1] < SURELY_UNFAMILIAR_BELOW
            and known_share([reading[0]], lexicon) < SURELY_UNKNOWN_BELOW)


def page_is_unfamiliar(readings):
    """Whether Tesseract's first readings of all of a page's lines say it
    never saw such print (judged on the middle ones, as a probe is), when
    the recognizer is there to read it instead."""
    model = shared_model()
    if model is None or not readings:
        return False
    first = max(0, (len(readings) - PROBE_LINES) // 2)
    probed = readings[first:first + PROBE_LINES]
    return unfamiliar_print(probed, model.lexicon) or (len(readings) < PROBE_LINES and unsure_of_few(probed))


def unfamiliar_print(readings, lexicon=None):
    """Whether Tesseract's (text, score) readings of lines say it never saw
    such print: it is unsure of them, and they are not mostly syllables of
    the language (when a lexicon is there to tell)."""
    lines = [Line(text=r[0], score=r[1]) for r in readings]
    # The median line, not the mean: one line read surer than the rest (the
    # first of a second leaf in the image, a line of a title) says nothing
    # of the print of the others.
    if not lines or statistics.median(line.score for line in lines) >= UNFAMILIAR_BELOW:
        return False
    return lexicon is None or known_share([line.text for line in lines], lexicon) < KNOWN_SYLLABLES_BELOW


def unsure_of_few(readings):
    """Whether Tesseract's readings of a page of a line or two are too unsure
    to keep (see SURE_FEW_LINES)."""
    return statistics.median(r[1] for r in readings) < SURE_FEW_LINES


SYLLABLE_BREAKS = re.compile("[\u0f0b\u0f0d\u0f04\u0f05\\s]+")


def known_share(texts, lexicon):
    """The share of the letters of texts that stand in syllables the lexicon knows."""
    syllables = [s for text in texts for s in SYLLABLE_BREAKS.split(text) if s]
    letters = sum(len(s) for s in syllables)
    return sum(len(s) for s in syllables if s in lexicon.prior) / float(letters) if letters else 0.0
