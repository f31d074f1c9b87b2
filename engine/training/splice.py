"""Real lines spliced into new ones.

The recognizer reads its own training lines far better than the print in
general: 299 lines are soon known by heart, text and all, and what it learns
of a stack leans on the syllables around it there. A line made of pieces of
real lines, each a run of syllables cut at a tsheg or a shad, shows the same
carved stacks in orders no training line has.

Where a line may be cut is found by the recognizer itself: the likeliest
path of the line's own transcription through its frames (CTC's forced
alignment) gives the frame of every character, and a cut falls in the
palest columns between a delimiter's frame and the letter's after it (a
frame's spike lies anywhere over its character, often past its middle).
A line whose transcription the frames cannot hold is left out.
"""

import numpy as np
from PIL import Image

from kelsa_engine.line_model import WIDTH_REDUCTION, prepare_line
from kelsa_engine.syllables import DELIMITERS

_NEG = -1e30


def forced_alignment(lp, labels):
    """The frame at which each label is emitted on the likeliest CTC path
    (blank 0) of `labels` through the (T, K) log probabilities, or None when
    the frames are too few for them."""
    ext = np.zeros(2 * len(labels) + 1, np.int64)
    ext[1::2] = labels
    states = len(ext)
    skip = np.zeros(states, bool)
    skip[3::2] = ext[3::2] != ext[1:-2:2]
    delta = np.full(states, _NEG)
    delta[0] = lp[0, 0]
    if states > 1:
        delta[1] = lp[0, ext[1]]
    back = np.zeros((len(lp), states), np.int8)
    for t in range(1, len(lp)):
        one = np.concatenate(([_NEG], delta[:-1]))
        two = np.where(skip, np.concatenate(([_NEG, _NEG], delta[:-2])), _NEG)
        moves = np.stack([delta, one, two])
        back[t] = moves.argmax(axis=0)
        delta = moves.max(axis=0) + lp[t, ext]
    state = states - 1 if states < 2 or delta[-1] >= delta[-2] else states - 2
    if delta[state] < _NEG / 2:
        return None
    emitted = [None] * len(labels)
    for t in range(len(lp) - 1, -1, -1):
        if state % 2 == 1:
            emitted[state // 2] = t
        state -= int(back[t, state])
    return emitted


def cut_points(text, frames, ink, prepared_width):
    """x positions in the line image, its start and end included, between
    which the line splits into runs of syllables, and the index in `text`
    where each run starts. `frames` holds the emitting frame of each
    character of `text`; `ink` is the image's ink (0 for paper)."""
    width = ink.shape[1]
    scale = width * WIDTH_REDUCTION / float(prepared_width)
    cuts, starts = [0], [0]
    for k in range(1, len(text)):
        if text[k - 1] in DELIMITERS and text[k] not in DELIMITERS:
            lo = int(frames[k - 1] * scale)
            hi = min(width, int((frames[k] + 1) * scale))
            x = _palest(ink[:, lo:hi]) + lo if hi > lo else lo
            if cuts[-1] < x < width:
                cuts.append(x)
                starts.append(k)
    return cuts + [width], starts + [len(text)]


def _palest(ink):
    """The middle of the first run of the palest columns of `ink`."""
    columns = ink.sum(axis=0)
    pale = columns <= columns.min() + 0.02 * (columns.max() - columns.min())
    first = int(np.argmax(pale))
    end = first
    while end < len(pale) and pale[end]:
        end += 1
    return (first + end - 1) // 2


class SpliceBank:
    """Runs of syllables of real lines, each with its text, its line's
    image normalised to ink 0 and paper 255 (one scale for every line) and
    its span across that image."""

    def __init__(self):
        self.images = []
        self.pieces = []  # (image index, x0, x1, text)

    def add(self, image, text, frames, prepared_width):
        gray = np.asarray(image.convert("L"), dtype=np.float32)
        paper, ink = np.percentile(gray, 90), np.percentile(gray, 2)
        if paper - ink < 1:
            return
        level = np.clip((gray - ink) / (paper - ink), 0.0, 1.0) * 255.0
        self.images.append(level.astype(np.uint8))
        cuts, starts = cut_points(text, frames, 255.0 - level, prepared_width)
        n = len(self.images) - 1
        for x0, x1, s0, s1 in zip(cuts, cuts[1:], starts, starts[1:]):
            self.pieces.append((n, x0, x1, text[s0:s1]))

    def __len__(self):
        return len(self.pieces)

    def line(self, rng, least, most):
        """A new line of pieces drawn at random until it holds between
        `least` and about `most` characters, at the height of its first
        piece's line; its image (gray, ink dark) and its text."""
        goal = rng.randint(least, most)
        parts, text = [], ""
        while len(text) < goal:
            n, x0, x1, piece = self.pieces[rng.randrange(len(self.pieces))]
            parts.append(self.images[n][:, x0:x1])
            text += piece
        height = parts[0].shape[0]
        scaled = [Image.fromarray(p).resize((max(1, round(p.shape[1] * height / p.shape[0])), height),
                                            Image.BILINEAR) for p in parts]
        out = Image.new("L", (sum(p.width for p in scaled), height), 255)
        x = 0
        for p in scaled:
            out.paste(p, (x, 0))
            x += p.width
        return out, text


def build_bank(lines, model):
    """The bank of the lines' clean cuts, aligned by `model` (a LineModel
    whose alphabet holds every character the lines are written in)."""
    index = {c: i + 1 for i, c in enumerate(model.alphabet)}
    bank = SpliceBank()
    for line in lines:
        text = "".join(c for c in line.text if c in index)
        image = line.crop()
        prepared = prepare_line(image)
        if not text or not prepared.any():
            continue
        logits = model.logits([prepared])[0]
        lp = logits - logits.max(axis=1, keepdims=True)
        lp -= np.log(np.exp(lp).sum(axis=1, keepdims=True))
        frames = forced_alignment(lp, [index[c] for c in text])
        if frames is not None:
            bank.add(image, text, frames, prepared.shape[1])
    return bank
