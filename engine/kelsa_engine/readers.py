"""The readers of line images, behind one interface: `read(images)` gives a
`Reading` (text, confidence 0..1) per line image, in order.

Two readers exist: Tesseract's Tibetan model, which reads modern type well,
and the project's line recognizer, trained on carved woodblock letters.
Which one reads a page is decided once per page, from its lines: Tesseract
reads a few of them first, and print it is unsure of on the whole is print
it never saw (woodblock carving), which goes to the recognizer.
"""

import re
from typing import NamedTuple

from .line_model import shared_model
from .merge import mean_score
from .tesseract import shared_engine


class Reading(NamedTuple):
    text: str
    score: float


class TesseractReader:
    """Tesseract's model, a line at a time on its readers (each line binarised
    on its own and, when unsure, read again at a second scale)."""

    name = "tesseract"

    def read(self, images, first=None):
        """first: readings made already (a probe's), None for lines to read;
        an unsure one of them is read again at the second scale."""
        engine = shared_engine()
        first = first or [None] * len(images)
        return [Reading(*r) for r in engine.map(lambda pair: engine.read_line(pair[0], first=pair[1]),
                                                 list(zip(images, first)))]


class LineModelReader:
    """The woodblock line recognizer: each line image read whole, in batches."""

    name = "line-model"

    def __init__(self, model):
        self.model = model

    def read(self, images):
        return [Reading(*r) for r in self.model.read(images)]


# Tesseract reads the print it was trained on (modern faces, clean or worn)
# at 0.37 to 0.9 a line, and real woodblock print at 0.0 to 0.36: a page
# whose probe lines it reads below this on the whole may be print it never
# saw. Heavily worn modern print reads as low, but what Tesseract makes of
# it is still mostly syllables the language has (0.57 to 0.96 of the
# letters, in syllables the recognizer's lexicon knows), where its reading
# of woodblock print is not (0.10 to 0.42): a page goes to the recognizer
# when both say so.
UNFAMILIAR_BELOW = 0.35
KNOWN_SYLLABLES_BELOW = 0.5
# Lines of a page that Tesseract reads first, once each, to tell whether it
# knows the print: the middle ones (a leaf's first and last bands may hold
# its frame's edge), one per reader.
PROBE_LINES = 3


class Choice(NamedTuple):
    """The reader chosen for a page, and the probe's readings (None for the
    lines the probe did not read) that a Tesseract reading goes on from."""
    reader: object
    probe: list


def choose_reader(images, model_may_read=True):
    """The reader for a page's line images, from a probe of its middle lines."""
    n = len(images)
    model = shared_model() if model_may_read else None
    if model is None or n == 0:
        return Choice(TesseractReader(), [None] * n)
    first = max(0, (n - PROBE_LINES) // 2)
    probed = list(range(first, min(n, first + PROBE_LINES)))
    engine = shared_engine()
    found = engine.map(lambda img: engine.read_line(img, retry=False), [images[i] for i in probed])
    if unfamiliar_print(found, model.lexicon):
        return Choice(LineModelReader(model), [None] * n)
    probe = [None] * n
    for i, reading in zip(probed, found):
        probe[i] = reading
    return Choice(TesseractReader(), probe)


def page_is_unfamiliar(readings):
    """Whether Tesseract's first readings of all of a page's lines say it
    never saw such print (judged on the middle ones, as a probe is), when
    the recognizer is there to read it instead."""
    model = shared_model()
    if model is None or not readings:
        return False
    first = max(0, (len(readings) - PROBE_LINES) // 2)
    return unfamiliar_print(readings[first:first + PROBE_LINES], model.lexicon)


def unfamiliar_print(readings, lexicon=None):
    """Whether Tesseract's (text, score) readings of lines say it never saw
    such print: it is unsure of them, and they are not mostly syllables of
    the language (when a lexicon is there to tell)."""
    lines = [{"text": t, "score": c} for t, c in readings]
    if not lines or mean_score(lines) >= UNFAMILIAR_BELOW:
        return False
    return lexicon is None or known_share([t for t, _ in readings], lexicon) < KNOWN_SYLLABLES_BELOW


SYLLABLE_BREAKS = re.compile("[\u0f0b\u0f0d\u0f04\u0f05\\s]+")


def known_share(texts, lexicon):
    """The share of the letters of texts that stand in syllables the lexicon knows."""
    syllables = [s for text in texts for s in SYLLABLE_BREAKS.split(text) if s]
    letters = sum(len(s) for s in syllables)
    return sum(len(s) for s in syllables if s in lexicon.prior) / float(letters) if letters else 0.0
