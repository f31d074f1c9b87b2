"""Synthetic woodblock lines: corpus text rendered in the Tibetan faces the
system has, then treated like a carved and printed block (squeezed letters,
ink spread and starved, nicked strokes, wavy baselines, speckle, tight line
pitch with the neighbours reaching in, coarse scans)."""

import glob
import random

import numpy as np
from PIL import Image, ImageDraw, ImageFilter, ImageFont, features

from .data import degrade

# Uchen (headed) faces only: woodblock prints are cut in Uchen, and the
# Monlam cursive faces (Dutsa, Chouk, Tikrang...) are another script style.
FONT_GLOBS = (
    "/usr/share/fonts/truetype/noto/NotoSerifTibetan-*.ttf",
    "/usr/share/fonts/truetype/tibetan-machine/TibetanMachineUni.ttf",
    "/usr/share/fonts/truetype/tibetan/DDC_Uchen.ttf",
    "/usr/share/fonts/truetype/tibetan/Monlam Uni OuChan*.ttf",
)


def tibetan_fonts():
    found = []
    for pattern in FONT_GLOBS:
        found.extend(sorted(glob.glob(pattern)))
    return found


class Renderer:
    def __init__(self, corpus, fonts=None, seed=0):
        if not features.check("raqm"):
            raise RuntimeError("Pillow lacks raqm: Tibetan stacks cannot be shaped")
        self.corpus = corpus
        self.fonts = fonts or tibetan_fonts()
        if not self.fonts:
            raise RuntimeError("no Tibetan font found")
        self.rng = random.Random(seed)
        self._font_cache = {}

    def font(self, path, size):
        key = (path, size)
        f = self._font_cache.get(key)
        if f is None:
            f = ImageFont.truetype(path, size, layout_engine=ImageFont.Layout.RAQM)
            self._font_cache[key] = f
        return f

    def text(self, min_len, max_len):
        """Consecutive corpus lines joined until the length falls in range,
        starting anywhere in a syllable-aligned position."""
        rng = self.rng
        target = rng.randint(min_len, max_len)
        i = rng.randrange(len(self.corpus))
        parts = []
        total = 0
        while total < target:
            s = self.corpus[i % len(self.corpus)]
            parts.append(s)
            total += len(s) + 1
            i += 1
        text = " ".join(parts)
        if len(text) > target:
            start = 0
            if rng.random() < 0.5 and len(text) > target + 4:
                start = rng.randrange(0, len(text) - target)
                start = _syllable_start(text, start)
            text = text[start:start + target]
            text = _syllable_end(text)
        return text.strip() or "ཀ་"

    def sample(self, min_len=20, max_len=200):
        """(gray PIL line image, its text)."""
        rng = self.rng
        text = self.text(min_len, max_len)
        path = rng.choice(self.fonts)
        size = rng.randint(34, 60)
        font = self.font(path, size)
        stroke = rng.choice((0, 0, 0, 1, 1, 2)) if size > 40 else rng.choice((0, 0, 1))
        neighbours = (self.text(60, 200), self.text(60, 200))
        pitch = int(size * rng.uniform(1.05, 1.6))
        im, box = _render_block(text, neighbours, font, stroke, pitch)
        # Carved letters are narrower for their height than the type faces.
        squeeze = rng.uniform(0.58, 0.9)
        im = im.resize((max(8, int(im.width * squeeze)), im.height), Image.BILINEAR)
        box = (int(box[0] * squeeze), box[1], int(box[2] * squeeze), box[3])
        im = _wave(im, rng)
        im = _nicks(im, rng)
        # Crop the line with margins as a line finder would give it.
        x0, y0, x1, y1 = box
        y0 += rng.randint(-int(size * 0.35), int(size * 0.15))
        y1 += rng.randint(-int(size * 0.15), int(size * 0.35))
        x0 -= rng.randint(0, 12)
        x1 += rng.randint(0, 12)
        im = im.crop((max(0, x0), max(0, y0), min(im.width, x1), min(im.height, y1)))
        im = _ink_and_paper(im, rng)
        im = degrade(im, rng, strength=1.0)
        return im, text


def _syllable_start(text, i):
    j = text.find("་", i)
    return j + 1 if 0 <= j < len(text) - 1 else 0


def _syllable_end(text):
    j = max(text.rfind("་"), text.rfind("།"))
    return text[:j + 1] if j > len(text) // 2 else text


def _render_block(text, neighbours, font, stroke, pitch):
    """The line between two neighbours at the given pitch; white ink on black
    (ink = 255). Returns the image and the middle line's ink box."""
    l, t, r, b = font.getbbox(text, stroke_width=stroke)
    width = max(r, max(font.getbbox(n, stroke_width=stroke)[2] for n in neighbours)) + 40
    height = pitch * 2 + (b - t) + 60
    im = Image.new("L", (width, height), 0)
    d = ImageDraw.Draw(im)
    top = pitch + 30 - t
    d.text((20, top - pitch), neighbours[0], font=font, fill=255, stroke_width=stroke, stroke_fill=255)
    d.text((20, top + pitch), neighbours[1], font=font, fill=255, stroke_width=stroke, stroke_fill=255)
    mid = Image.new("L", im.size, 0)
    ImageDraw.Draw(mid).text((20, top), text, font=font, fill=255, stroke_width=stroke, stroke_fill=255)
    box = mid.getbbox() or (0, 0, width, height)
    im = Image.fromarray(np.maximum(np.asarray(im), np.asarray(mid)))
    return im, box


def _wave(im, rng):
    """Uneven baseline: columns shifted by a slow random curve."""
    if rng.random() < 0.3:
        return im
    a = np.asarray(im)
    h, w = a.shape
    amp = rng.uniform(0.5, 3.0)
    period = rng.uniform(150, 700)
    phase = rng.uniform(0, 6.3)
    tilt = rng.uniform(-0.012, 0.012)
    xs = np.arange(w)
    shift = np.round(amp * np.sin(xs / period * 6.283 + phase) + tilt * (xs - w / 2)).astype(int)
    out = np.zeros_like(a)
    for s in np.unique(shift):
        cols = shift == s
        out[:, cols] = np.roll(a[:, cols], s, axis=0)
    return Image.fromarray(out)


def _nicks(im, rng):
    """Broken and nicked strokes, blobs of stray ink."""
    a = np.asarray(im).copy()
    h, w = a.shape
    n = int(w * rng.uniform(0.0, 0.04))
    for _ in range(n):
        x, y = rng.randrange(w), rng.randrange(h)
        r = rng.randint(1, 3)
        a[max(0, y - r):y + r, max(0, x - r):x + r] = 0
    for _ in range(int(w * rng.uniform(0.0, 0.01))):
        x, y = rng.randrange(w), rng.randrange(h)
        r = rng.randint(1, 2)
        a[max(0, y - r):y + r, max(0, x - r):x + r] = 255
    return Image.fromarray(a)


def _ink_and_paper(im, rng):
    """Ink mask (255 = ink) to a gray print: paper of uneven shade, ink not quite black."""
    mask = np.asarray(im.filter(ImageFilter.GaussianBlur(rng.uniform(0.0, 0.8))), dtype=np.float32) / 255.0
    h, w = mask.shape
    paper = rng.uniform(150, 245)
    ink = rng.uniform(0, min(90, paper - 60))
    # Low-frequency shading across the line.
    gx = np.linspace(0, 1, w)[None, :]
    shade = 1.0 + rng.uniform(-0.12, 0.12) * np.sin(gx * rng.uniform(1, 6) + rng.uniform(0, 6))
    paper_field = np.clip(paper * shade, 0, 255)
    a = paper_field * (1 - mask) + ink * mask
    a += np.random.default_rng(rng.randrange(1 << 30)).normal(0, rng.uniform(0, 12), a.shape)
    return Image.fromarray(np.clip(a, 0, 255).astype(np.uint8))
