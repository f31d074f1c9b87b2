"""The one shape of a line of print, from the line finding's bands (or
Tesseract's layout, or the page read whole) to the reply."""

from dataclasses import dataclass, replace
from typing import Optional


@dataclass
class Line:
    """A line of print and what is known of it so far.

    `box` is (x0, y0, x1, y1) in the pixels of the image it was found in: the
    analysed page for the line finding's bands and for Tesseract's layout of
    that page, the page itself for the page read whole and for the lines
    set against it; None for a crop handed in without its band. `bbox` is
    the upright box on the page the reply gives ({"x", "y", "w", "h"}).
    `image` is what a reader reads. `text` and `score` are its reading,
    `script` the script it was read in where the reading asked (None:
    Tibetan, never asked). `block` is the layout block it belongs to (None
    for a line Tesseract's layout did not find) and `at` its place in that
    layout's reading order."""
    id: str = ""
    box: Optional[tuple] = None
    bbox: Optional[dict] = None
    image: object = None
    text: str = ""
    score: float = 0.0
    script: Optional[str] = None
    block: Optional[int] = None
    at: Optional[int] = None

    @property
    def height(self):
        return self.box[3] - self.box[1]

    def read_as(self, reading):
        """The line with a reader's reading, in its script when the reader tells one."""
        return replace(self, text=reading.text, score=reading.score, script=reading.script)

    def reply(self):
        """The line as a page reply gives it."""
        return {"id": self.id, "text": self.text, "bbox": self.bbox, "score": self.score}


def is_tibetan(line):
    """Whether a line was read as Tibetan (or in no script asked for)."""
    return (line.script or "bo") == "bo"


def replies(lines):
    """The lines a page reply gives out: those that hold text."""
    return [line.reply() for line in lines if line.text]


def reading_weight(lines):
    """How much a reading says: its characters weighted by their confidence.

    Two readings of the same page are compared by it; specks read as
    letters come with low confidence and weigh little.
    """
    return sum(len("".join(l.text.split())) * l.score for l in lines)


def mean_score(lines):
    chars = sum(len(l.text) for l in lines)
    return reading_weight(lines) / float(chars) if chars else 0.0
