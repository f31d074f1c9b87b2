"""The Tibetan line recognizer: a small convolutional network with a
bidirectional LSTM, read out by CTC over the code points of Tibetan, run in
numpy so that the worker needs no deep-learning library.

The weights live in one .npz file beside a JSON card, and the syllable
lexicon its readings are corrected by (syllables.py) beside them; all are
written by engine/training. The line image is prepared here and nowhere else, so that
training and reading see the same pixels (reading softens them a little
more: see SOFTEN).
"""

import json
import os
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np
from PIL import Image

from .ctc import best_path
from .model_cache import LoadedOnce
from .syllables import Lexicon
from .tesseract import reader_count

# Every line is read at this height; its width keeps the line's proportions,
# stretched so that even the densest line (about 210 code points in 1,700
# pixels of a 72 pixel crop) leaves CTC about one and a half frames a label.
LINE_HEIGHT = 48
WIDTH_STRETCH = 1.5
# The network reduces the width by this much: one output frame per 4 columns.
WIDTH_REDUCTION = 4
# A line is never read wider than this (about three times the longest real line).
MAX_LINE_WIDTH = 6000

MODEL_NAME = "tibetan-lines"


# A line whose darkest ink is within this many gray levels of its paper holds
# no print (a blank band, paper grain): it reads as nothing.
BLANK_CONTRAST = 24.0


def prepare_line(image):
    """A gray line image as the network reads it: float32, height LINE_HEIGHT,
    ink near 1 and paper near 0, whatever the paper's shade and the ink's
    strength; all zeros for a line without print."""
    gray = image.convert("L") if image.mode != "L" else image
    w, h = gray.size
    if w < 1 or h < 1:
        return np.zeros((LINE_HEIGHT, WIDTH_REDUCTION), np.float32)
    width = int(round(w * LINE_HEIGHT / h * WIDTH_STRETCH))
    width = max(WIDTH_REDUCTION, min(MAX_LINE_WIDTH, width))
    width += (-width) % WIDTH_REDUCTION
    resized = gray.resize((width, LINE_HEIGHT), Image.BILINEAR)
    a = np.asarray(resized, dtype=np.float32)
    ink, paper = (float(v) for v in np.percentile(a, [2, 90]))
    if paper - ink < BLANK_CONTRAST:
        return np.zeros_like(a)
    return np.clip((paper - a) / (paper - ink), 0.0, 1.0)


# Of the lines the network was trained on, about half were blurred (a soft
# scan, ink spread) and the rest left sharp; the leaves it reads are mostly
# sharp scans, and sharper still after the scaling down. Read lines are
# softened a little, to the middle of what it learned: each pixel averaged
# with its four neighbours at this weight. Softened, the development leaves
# and nearly every kind of scan of `bench/layout_variants.py` read better,
# and the clean line cuts, softer already, no worse (the figures are in
# docs/recognition.md).
SOFTEN = 0.5


def soften(a):
    """A prepared line with each pixel averaged with its four neighbours at
    SOFTEN weight each (beyond the edges lies paper)."""
    p = np.pad(a, 1)
    out = p[:-2, 1:-1] + p[2:, 1:-1]
    out += p[1:-1, :-2]
    out += p[1:-1, 2:]
    out *= SOFTEN
    out += a
    out *= 1.0 / (1.0 + 4.0 * SOFTEN)
    return out


def reading_input(image):
    """A PIL line image as the network reads it at work: prepared, then softened."""
    return soften(prepare_line(image))


def frames_for(width):
    return width // WIDTH_REDUCTION


def greedy_decode(logits, alphabet):
    """Best path: the likeliest class per frame, repeats merged, blanks (0) dropped.
    Returns the text and the mean of the chosen frames' probabilities over
    the frames that emitted a character (1.0 for an empty line)."""
    best = logits.argmax(axis=1)
    m = logits.max(axis=1, keepdims=True)
    probs = np.exp(logits - m)
    probs /= probs.sum(axis=1, keepdims=True)
    chosen = probs[np.arange(len(best)), best]
    labels = best_path(best)
    text = "".join(alphabet[k - 1] for _, k in labels)
    return text, float(np.mean([chosen[t] for t, _ in labels])) if labels else 1.0


# -- numpy forward pass -----------------------------------------------------

def _conv3x3_relu(x, w, b):
    """`_conv3x3`, then the bias and ReLU."""
    y = _conv3x3(x, w)
    y += b
    np.maximum(y, 0, out=y)
    return y


def _conv3x3(x, w):
    """x: (N, H, W, C), channels last; w: (9 * C, O) in (dy, dx, c) order.
    Same padding, no bias.

    The patches are copied out of one strided view of the padded input: for
    each row of the patch its three columns' channels lie side by side in
    memory, so the copy moves runs of 3 * C values rather than C.

    A large image's patches are copied and multiplied a strip of rows at a
    time (`PATCH_STRIP`): the line finder's full-resolution layers had
    patches of tens of MB, written to fresh memory and read back, at several
    times the cost of strips that stay in the processor's cache."""
    n, h, width, c = x.shape
    p = np.pad(x, ((0, 0), (1, 1), (1, 1), (0, 0)))
    s_n, s_h, s_w, s_c = p.strides
    patches = np.lib.stride_tricks.as_strided(p, shape=(n, h, width, 3, 3 * c), strides=(s_n, s_h, s_w, s_h, s_c),
                                              writeable=False)
    step = max(1, PATCH_STRIP // (width * 9 * c))
    if n > 1 or n * h * width * 9 * c <= MOST_PATCHES:
        y = np.ascontiguousarray(patches).reshape(n * h * width, 9 * c) @ w
        return y.reshape(n, h, width, -1)
    # one buffer for every strip: fresh memory for each would cost its page faults again
    strip = np.empty((step, width, 3, 3 * c), np.float32)
    y = np.empty((h, width, w.shape[1]), np.float32)
    for a in range(0, h, step):
        b = min(h, a + step)
        np.copyto(strip[:b - a], patches[0, a:b])
        np.matmul(strip[:b - a].reshape(-1, 9 * c), w, out=y[a:b].reshape(-1, w.shape[1]))
    return y[None]


# Patches of more values than MOST_PATCHES (4 MB; a recognizer tile's are
# fewer) are made in strips of rows of about PATCH_STRIP values.
MOST_PATCHES = 1 << 20
PATCH_STRIP = 1 << 19


def _max_pool(x, ph, pw):
    n, h, w, c = x.shape
    x = x[:, :h - h % ph, :w - w % pw]
    out = x[:, ::ph, ::pw].copy()
    for dy in range(ph):
        for dx in range(pw):
            if dy or dx:
                np.maximum(out, x[:, dy::ph, dx::pw], out=out)
    return out


# The gate order of the weights as trained (i, f, g, o) and as read here
# (i, f, o, g): the three sigmoid gates side by side, and their weights
# halved, so that one tanh over all four gates gives the sigmoids too
# (sigmoid(x) = (tanh(x / 2) + 1) / 2).
def _gates_for_reading(a, hidden):
    i, f, g, o = (a[k * hidden:(k + 1) * hidden] for k in range(4))
    return np.concatenate([0.5 * i, 0.5 * f, 0.5 * o, g])


def _bidirectional_lstm(xs, lengths, forward, backward):
    """Both directions of one LSTM layer over (N, T, F): (N, T, 2H). Each
    direction is (w_ih, w_hh transposed, b) with the gates as
    `_gates_for_reading` lays them out.

    A leaf's line of some 400 frames makes this loop the recognizer's cost,
    and each step's numpy calls on a few small rows cost more in calling than
    in reckoning: so the two directions step together, as a stack of two (the
    forward one at frame t, the backward one at frame T - 1 - t), and every
    call serves both. Each sequence starts (or, backwards, ends) at its own
    length: padding is never read into a state. Frames past a sequence's
    length come out undefined: nothing reads them (the next layer's backward
    direction starts within the length, and the scores are cut to it)."""
    n, t_len, _ = xs.shape
    hidden = forward[1].shape[0]
    # (T, N, 2, 4H): frame t's input gates of both directions, one product
    # over the frames in time order; the backward direction reads them
    # from the end, so that they are never copied reversed
    gates_in = (np.ascontiguousarray(xs.transpose(1, 0, 2)).reshape(t_len * n, -1)
                @ np.concatenate([forward[0], backward[0]]).T).reshape(t_len, n, 2, 4 * hidden)
    gates_in += np.stack([forward[2], backward[2]])
    w_hh_t = np.stack([forward[1], backward[1]])  # (2, H, 4H)
    h = np.zeros((2, n, hidden), np.float32)
    c = np.zeros((2, n, hidden), np.float32)
    g = np.empty((2, n, 4 * hidden), np.float32)
    tmp = np.empty((2, n, hidden), np.float32)
    out = np.empty((t_len, 2, n, hidden), np.float32)
    sig = g[:, :, :3 * hidden]
    i, f, o, cand = (g[:, :, k * hidden:(k + 1) * hidden] for k in range(4))
    shortest = int(lengths.min()) if n else 0
    live = np.ones((2, n, 1), np.float32)
    for t in range(t_len):
        np.matmul(h, w_hh_t, out=g)
        g[0] += gates_in[t, :, 0]
        g[1] += gates_in[t_len - 1 - t, :, 1]
        np.tanh(g, out=g)
        sig *= 0.5
        sig += 0.5
        c *= f
        np.multiply(i, cand, out=tmp)
        c += tmp
        np.tanh(c, out=tmp)
        np.multiply(o, tmp, out=h)
        if t_len - 1 - t >= shortest:
            # A shorter line has not begun yet backwards: its state stays empty.
            np.less(t_len - 1 - t, lengths, out=live[1, :, 0], casting="unsafe")
            c *= live
            h *= live
        out[t] = h
    return np.concatenate([out[:, 0].transpose(1, 0, 2), out[::-1, 1].transpose(1, 0, 2)], axis=2)


class LineModel:
    """The loaded weights and their alphabet; `read` takes PIL line images."""

    def __init__(self, weights, card):
        self.card = card
        self.alphabet = card["alphabet"]
        self.name = card.get("name", MODEL_NAME)
        self.convs = []
        for spec in card["convs"]:
            k = spec["name"]
            w = weights[k + ".w"].astype(np.float32)  # (O, C, 3, 3) as trained
            self.convs.append((np.ascontiguousarray(w.transpose(2, 3, 1, 0).reshape(-1, w.shape[0])),
                               weights[k + ".b"].astype(np.float32), tuple(spec["pool"])))
        self.proj = (weights["proj.w"].astype(np.float32), weights["proj.b"].astype(np.float32))
        self.lstm = []
        for layer in range(card["lstm_layers"]):
            dirs = []
            for d in ("f", "r"):
                p = "lstm%d%s." % (layer, d)
                w_ih, w_hh, b = (weights[p + k].astype(np.float32) for k in ("w_ih", "w_hh", "b"))
                hidden = w_hh.shape[1]
                dirs.append((_gates_for_reading(w_ih, hidden),
                             np.ascontiguousarray(_gates_for_reading(w_hh, hidden).T),
                             _gates_for_reading(b, hidden)))
            self.lstm.append(dirs)
        self.out = (weights["out.w"].astype(np.float32), weights["out.b"].astype(np.float32))
        self.lexicon = None
        self._lock = threading.Lock()

    def label(self):
        """The model as Settings names it: its name and training date."""
        trained = self.card.get("trained")
        return "%s %s" % (self.name, trained) if trained else self.name

    @classmethod
    def load(cls, folder):
        with open(os.path.join(folder, MODEL_NAME + ".json"), encoding="utf-8") as f:
            card = json.load(f)
        with np.load(os.path.join(folder, MODEL_NAME + ".npz")) as npz:
            weights = {k: npz[k] for k in npz.files}
        model = cls(weights, card)
        model.lexicon = Lexicon.load(folder, model.alphabet)
        return model

    def logits(self, arrays):
        """Per-frame class scores of a batch of prepared lines: a list of (T, K)."""
        widths = [a.shape[1] for a in arrays]
        wmax = max(widths)
        x = np.zeros((len(arrays), LINE_HEIGHT, wmax, 1), np.float32)
        for n, a in enumerate(arrays):
            x[n, :, :a.shape[1], 0] = a
        seq = self._columns(x, widths)
        lengths = np.array([frames_for(wd) for wd in widths])
        for fwd, rev in self.lstm:
            seq = _bidirectional_lstm(seq, lengths, fwd, rev)
        scores = seq @ self.out[0].T + self.out[1]
        return [scores[i, :lengths[i]] for i in range(len(arrays))]

    def _columns(self, x, widths):
        """(N, T, features) of a padded batch (N, H, W, 1): the convolutions and
        the projection, a share of the lines on each reader's thread (their
        products let go of Python's lock; the LSTM's small steps would not)."""
        n = x.shape[0]
        parts = min(n, reader_count())
        if parts < 2:
            return self._columns_of(x, widths)
        bounds = [n * k // parts for k in range(parts + 1)]
        chunks = [(x[a:b], widths[a:b]) for a, b in zip(bounds, bounds[1:])]
        return np.concatenate(list(_pool().map(lambda chunk: self._columns_of(*chunk), chunks)), axis=0)

    def _columns_of(self, x, widths):
        """The convolutions of a padded batch (N, H, W, 1), a tile of
        COLUMN_TILE columns of one line at a time, then the projection.

        Run over the whole batch at once, each layer's patches and output
        (a hundred MB for a leaf's lines) pass through memory several times,
        and the convolutions cost twice what they reckon; a tile's stay in
        the processor's cache. A tile is cut with COLUMN_HALO columns of its
        neighbours on each side, which its kept columns' outputs depend on,
        so that the tiles join into exactly the whole line's output. A line
        is run to its own width and the halo past it (the padding it reads
        in a batch), not to the batch's widest; the frames past it are left
        at zero, as nothing reads them. widths: each line's own width (a
        multiple of WIDTH_REDUCTION)."""
        n, _, width, _ = x.shape
        out = None
        for i in range(n):
            for a in range(0, widths[i], COLUMN_TILE):
                b = min(widths[i], a + COLUMN_TILE)
                lo, hi = max(0, a - COLUMN_HALO), min(width, b + COLUMN_HALO)
                y = self._convolutions(x[i:i + 1, :, lo:hi])
                if out is None:
                    out = np.zeros((n, width // WIDTH_REDUCTION) + y.shape[3:] + y.shape[1:2], np.float32)
                k = (a - lo) // WIDTH_REDUCTION
                # (T, C, H): the order the trained projection reads its features
                out[i, a // WIDTH_REDUCTION:b // WIDTH_REDUCTION] = \
                    y[0, :, k:k + (b - a) // WIDTH_REDUCTION].transpose(1, 2, 0)
        seq = out.reshape(n, out.shape[1], -1) @ self.proj[0].T
        seq += self.proj[1]
        np.maximum(seq, 0, out=seq)
        return seq

    def _convolutions(self, x):
        for w, b, (ph, pw) in self.convs:
            x = _conv3x3(x, w)
            # The bias and ReLU after the pooling, on a quarter of the values:
            # both keep the order of values, so the maxima are the same.
            if ph > 1 or pw > 1:
                x = _max_pool(x, ph, pw)
            x += b
            np.maximum(x, 0, out=x)
        return x

    def _decode(self, scores):
        text, confidence = greedy_decode(scores, self.alphabet)
        if self.lexicon is not None:
            text = self.lexicon.correct(scores, self.alphabet)
        return text, confidence

    def read(self, images):
        """Texts and confidences of PIL line images, in their order. Lines of
        similar width are read as one batch: the LSTM steps once for all of
        them, and padding costs little."""
        arrays = [reading_input(im) for im in images]
        order = sorted(range(len(arrays)), key=lambda i: arrays[i].shape[1])
        batches = []
        for i in order:
            if (batches and len(batches[-1]) < MOST_IN_BATCH
                    and arrays[i].shape[1] <= BATCH_PADDING * arrays[batches[-1][0]].shape[1]):
                batches[-1].append(i)
            else:
                batches.append([i])
        results = [None] * len(arrays)
        for batch in batches:
            for j, scores in zip(batch, self.logits([arrays[j] for j in batch])):
                results[j] = self._decode(scores) if arrays[j].any() else ("", 1.0)
        return results


# The convolutions run on tiles of this many columns of a line (a multiple
# of WIDTH_REDUCTION), each cut with COLUMN_HALO columns more on either side:
# an output frame reads 15 columns beyond its own four on each side through
# the five 3x3 layers and their pooling.
COLUMN_TILE = 512
COLUMN_HALO = 16



# A line joins a batch whose narrowest line it is at most this much wider
# than: a leaf's lines (all about its width) read as one batch, and a short
# last line does not make the others wait on padding.
BATCH_PADDING = 1.3
# A leaf holds 6 to 10 lines; a page of many more reads in batches this
# large, so that the convolutions' patches stay within a few hundred MB.
MOST_IN_BATCH = 16


_POOL = None
_POOL_LOCK = threading.Lock()


def _pool():
    global _POOL
    with _POOL_LOCK:
        if _POOL is None:
            _POOL = ThreadPoolExecutor(max_workers=reader_count(), thread_name_prefix="lines")
        return _POOL


_MODELS = LoadedOnce(LineModel.load, "藏文识别模型", "藏文改由 Tesseract 识别")


def shared_model():
    """The recognizer from the models folder, loaded once; None when it is not there."""
    return _MODELS.get()
