"""Books mode's scripts: which script a line of a book page is printed in, and
its reading by the model of that script.

Every line is first read by the Tibetan model, as before. That reading
already tells the script for almost every line: Tibetan print reads at 0.6
to 0.9, while Chinese and Latin lines come back unsure and as digits,
brackets and stray signs ("321#།# 78 31-917", "1813] 978-7-105"). Only those
lines are read again by the Chinese and the Latin models, and the surest
reading wins. A Chinese line is read by both the simplified and the
traditional model, and its block's readings and its ink say which reading
stays. So a page with no Chinese or Latin pays nothing, and the other
models are loaded only when a page first needs them.

A Tibetan line with a Latin word or a number in it stays a Tibetan line:
the run of words the Tibetan model read as no Tibetan is cut out of the line
and read by the Latin model, which takes it where it is surer.
"""

import difflib
import functools
import math
import os
import statistics
import unicodedata

import numpy as np
from PIL import Image, ImageDraw, ImageFont

from .analysis import otsu
from .diagnostics import log
from .errors import EngineError
from .tesseract import clean_text, shared_engine

TIBETAN, HAN, LATIN = "bo", "zh", "en"

# The models each script is read with; Chinese by both the simplified and
# the traditional model, the block's characters deciding which reading stays.
MODELS = {TIBETAN: "bod", HAN: "chi_sim", LATIN: "eng"}
TRADITIONAL_MODEL = "chi_tra"

# A Tibetan reading at least this sure is kept as it is, whatever it holds.
SURE_TIBETAN = 0.6
# Below that, a reading whose characters are less than this share Tibetan
# (the model turned Chinese or Latin print into digits and signs), or one
# below UNSURE_ANY, is read by the other models too.
TIBETAN_SHARE = 0.75
UNSURE_ANY = 0.3
# Tibetan print holds about three code points per line height of width (a
# band of neighbours' reach and two for a tall band); a reading of fewer
# than this many is too sparse for its line.
SPARSE = 1.5
# Of the lines read as Tibetan letters, though below UNSURE_ANY, this many
# (the least sure) are read by the other models first: worn Tibetan print
# reads so too, and a page of it should not pay for every line.
SAMPLE_LINES = 2
# Another model's reading wins when it is at least this sure and surer than
# the Tibetan one by this margin: each model is sure of print it knows
# (0.85 to 0.95 here) and unsure of the others' (below 0.45).
OTHER_SURE = 0.6
OTHER_MARGIN = 0.15
# A Latin reading at least this sure is Latin print; a less sure one of a
# line that the Tibetan model read partly as Tibetan may be a Tibetan line
# with a Latin title in it.
LATIN_SURE = 0.8
# Simplified or traditional characters: decided on the evidence of a block
# of Chinese lines, not by each line's sureness (see `_variants`). The
# traditional model reads simplified print too, sure of itself, writing
# every character in its traditional form (书 as 書, 对 as 對, at 0.99 a
# character), while the simplified model garbles traditional print (譯 as
# 刘, 龐 as 廉) and is unsure of it. So on clean pages the traditional model
# is 0.05 to 0.2 surer of traditional print and up to 0.05 less sure of
# simplified print; on worn ones (blur, grain, a coarse JPEG) it is now and
# then up to 0.07 surer of a simplified paragraph too, and sureness alone
# would turn it. The ink of the characters the two readings differ on tells
# better: a simplified character is the lighter one. A line is read as
# traditional when its block's traditional readings are surer by more than
# TRADITIONAL_MARGIN, each share of the line's differing characters whose
# ink says simplified (less the share saying traditional) taking INK_WEIGHT
# off that lead. Fewer differing characters than FEW_DIFFERING count as
# shares of that many: two characters alone do not turn a line.
TRADITIONAL_MARGIN = 0.07
INK_WEIGHT = 0.3
FEW_DIFFERING = 10


def letter_script(ch):
    """The script a character is a letter of (Tibetan, Han, Latin), or None."""
    o = ord(ch)
    if 0x0F40 <= o <= 0x0FBC or 0x0F20 <= o <= 0x0F33:
        return TIBETAN
    if 0x3400 <= o <= 0x4DBF or 0x4E00 <= o <= 0x9FFF or 0xF900 <= o <= 0xFAFF or 0x20000 <= o <= 0x3134F:
        return HAN
    if ch.isalpha() and unicodedata.name(ch, "").startswith("LATIN"):
        return LATIN
    return None


def script_of_text(text):
    """The script most of a text's letters belong to; None without letters.

    A Tibetan line carrying a Latin name is Tibetan: Tibetan counts first
    whenever it holds at least a third of the letters.
    """
    counts = {TIBETAN: 0, HAN: 0, LATIN: 0}
    for ch in text:
        s = letter_script(ch)
        if s:
            counts[s] += 1
    total = sum(counts.values())
    if not total:
        return None
    if counts[TIBETAN] * 3 >= total:
        return TIBETAN
    return max((HAN, LATIN), key=lambda s: counts[s])


def tibetan_share(text):
    chars = [c for c in text if not c.isspace()]
    if not chars:
        return 1.0
    return sum(1 for c in chars if "\u0f00" <= c <= "\u0fff") / float(len(chars))


def needs_other_readers(text, score, aspect=None):
    """Whether a Tibetan reading may be of a line in another script. aspect
    is the line image's width over its height, when known: a reading of far
    fewer characters than Tibetan print holds in that width (two lines of
    small Chinese or Latin print run together, read as a few letters) is
    not taken on trust either."""
    if score >= SURE_TIBETAN:
        return False
    if aspect and len("".join(text.split())) < SPARSE * aspect:
        return True
    return score < UNSURE_ANY or tibetan_share(text) < TIBETAN_SHARE


def settle_scripts(images, readings):
    """Each line's reading in its script: [(text, score, script)].

    readings are the Tibetan model's (text, score) of the line images, in
    reading order; a line whose reading says it may be in another script is
    read by the Chinese and Latin models too and keeps the surest reading.
    Each run of Chinese lines (a paragraph, or one broken by nothing but
    lines read as nothing) is then read in simplified or in traditional
    characters as a whole. Tibetan lines holding Latin words or numbers have
    those read by the Latin model.
    """
    out = [(text, score, TIBETAN) for text, score in readings]
    traditional = {}
    doubtful = [i for i, (text, score) in enumerate(readings)
                if text and needs_other_readers(text, score, _aspect(images[i]))]
    try:
        # Lines read as Tibetan letters, only unsure (worn print, mostly) are
        # sampled first: the least sure few; the rest only if one of them
        # turns out another script's.
        looks_tibetan = sorted((i for i in doubtful if tibetan_share(readings[i][0]) >= TIBETAN_SHARE),
                               key=lambda i: readings[i][1])
        later = set(looks_tibetan[SAMPLE_LINES:])
        first = [i for i in doubtful if i not in later]
        _read_others(images, readings, first, out, traditional)
        if later and any(out[i][2] != TIBETAN for i in looks_tibetan[:SAMPLE_LINES]):
            _read_others(images, readings, sorted(later), out, traditional)
        _variants(images, out, traditional)
        mixed = [i for i, (text, score, script) in enumerate(out) if script == TIBETAN and _foreign_words(text)]
        if mixed:
            mended = shared_engine().map(_mend_foreign_words, [(images[i], out[i]) for i in mixed])
            for i, reading in zip(mixed, mended):
                out[i] = reading
    except EngineError as e:
        # A missing Chinese or Latin model leaves the page read as Tibetan, as before.
        log("reading other scripts failed: %s" % e.message)
    return out


def _aspect(img):
    w, h = img.size
    return w / float(h) if h else None


def _read_others(images, readings, lines, out, traditional):
    if lines:
        others = shared_engine(MODELS[HAN]).map(_read_other, [(images[i], readings[i]) for i in lines])
        for i, (reading, other) in zip(lines, others):
            out[i] = reading
            if other is not None:
                traditional[i] = other


def _read_other(args):
    """The surest of a doubtful line's readings, (text, score, script), and
    for a Chinese line its reading by the traditional model."""
    img, (text, score) = args
    best = (text, score, TIBETAN)
    simplified = traditional = None
    for script in (HAN, LATIN):
        other = shared_engine(MODELS[script]).read_line(img, retry=False)
        if script == HAN:
            simplified = other
        if other[1] >= OTHER_SURE and other[1] > best[1] + (OTHER_MARGIN if best[2] == TIBETAN else 0):
            best = (other[0], other[1], script)
    if best[2] == TIBETAN:
        # Worn traditional print the simplified model reads too unsure to
        # win (0.55 against the traditional model's 0.8) is Chinese all the same.
        traditional = shared_engine(TRADITIONAL_MODEL).read_line(img, retry=False)
        if traditional[1] >= OTHER_SURE and traditional[1] > best[1] + OTHER_MARGIN:
            best = (simplified[0], simplified[1], HAN)
    if best[2] == LATIN and best[1] < LATIN_SURE and script_of_text(text) == TIBETAN and _foreign_words(text):
        # A Tibetan line with a Latin title in it, read unsure as a whole by
        # either model: its Tibetan words by the Tibetan model and its Latin
        # ones by the Latin model may say more than the Latin model alone.
        mended = _mend_foreign_words((img, (text, score, TIBETAN)))
        if mended[1] >= best[1]:
            best = mended
    if best[2] != HAN:
        return best, None
    if traditional is None:
        traditional = shared_engine(TRADITIONAL_MODEL).read_line(img, retry=False)
    return (han_text(best[0]), best[1], HAN), (han_text(traditional[0]), traditional[1])


def _chinese_blocks(out):
    """Runs of Chinese lines: [[index]], a line of another script ending one."""
    blocks, run = [], []
    for i, (text, _, script) in enumerate(out):
        if script == HAN:
            run.append(i)
        elif text.strip() and run:
            blocks.append(run)
            run = []
    if run:
        blocks.append(run)
    return blocks


def _variants(images, out, traditional):
    """Each Chinese line read in simplified or in traditional characters, on
    the evidence of its block: a paragraph is printed in one of them, and
    deciding by each line's sureness alone turns some lines of a worn
    simplified paragraph traditional.

    How much surer the traditional model is, is pooled over the block (a
    line's own sureness wavers with its wear); the ink of the characters
    the readings differ on is the line's own where it has any (the layout
    now and then runs a simplified and a traditional paragraph into one
    block), the block's where it has none."""
    for block in _chinese_blocks(out):
        lines = [i for i in block if i in traditional]
        chars = lead = 0.0
        ink = {}
        for i in lines:
            n = max(1, len(out[i][0]), len(traditional[i][0]))
            chars += n
            lead += n * (traditional[i][1] - out[i][1])
            ink[i] = ink_votes(images[i], out[i][0], traditional[i][0])
        if not chars:
            continue
        lead /= chars
        votes = sum(v for v, _ in ink.values())
        differing = sum(d for _, d in ink.values())
        for i in lines:
            v, d = ink[i] if ink[i][1] else (votes, differing)
            if lead - INK_WEIGHT * v / float(max(d, FEW_DIFFERING)) > TRADITIONAL_MARGIN:
                out[i] = (traditional[i][0], traditional[i][1], HAN)


# A face of simplified Chinese to weigh characters' ink with. Only ratios of
# ink between characters count, but print binarised from a scan is heavy:
# blur and grain fill the insides of dense characters as a light face's
# outlines do not. A bold face fits it best (measured on 81 worn and clean
# paragraphs: weighed in bold serif, 3 traditional ones of 37 were taken
# for simplified; in regular sans, 7; no simplified one was taken for
# traditional either way).
CJK_FONTS = tuple("/usr/share/fonts/opentype/noto/Noto%sCJK-%s.ttc" % face for face in (
    ("Serif", "Bold"), ("Sans", "Bold"), ("Serif", "Regular"), ("Sans", "Regular")))
_INK_SIZE = 64
# A character's ink is at most this many times as wide as the line's is high.
CELL_WIDTH = 1.15


@functools.lru_cache(maxsize=1)
def _ink_font():
    for path in CJK_FONTS:
        if os.path.isfile(path):
            for index in range(5):
                try:
                    font = ImageFont.truetype(path, _INK_SIZE, index=index)
                except (OSError, ValueError):
                    break
                if "SC" in " ".join(font.getname()):
                    return font
    log("no CJK font found: simplified and traditional lines are told by the readings' sureness alone")
    return None


@functools.lru_cache(maxsize=16384)
def _ink(ch):
    """The ink of a character set in the reference face, in pixels."""
    img = Image.new("L", (_INK_SIZE + 16, _INK_SIZE + 16), 255)
    ImageDraw.Draw(img).text((8, 0), ch, font=_ink_font(), fill=0)
    return float((np.asarray(img) < 128).sum())


def _cell_char(ch):
    return _han_or_full_width(ch)


def _span(profile):
    on = np.nonzero(profile > 0.05 * profile.max())[0]
    return on[0], on[-1] + 1


def _cells(ink):
    """The character cells of a line of Chinese print, [(x0, x1)]: runs of
    inked columns, those that fit in one square together joined (the parts
    of 川 or 的; a comma stays apart from the character after it)."""
    height = ink.shape[0]
    inked = ink.sum(axis=0) > max(1, 0.02 * height)
    runs, start = [], None
    for x, on in enumerate(inked):
        if on and start is None:
            start = x
        elif not on and start is not None:
            runs.append([start, x])
            start = None
    if start is not None:
        runs.append([start, len(inked)])
    cells = []
    for run in runs:
        if cells and run[1] - cells[-1][0] <= CELL_WIDTH * height:
            cells[-1][1] = run[1]
        else:
            cells.append(run)
    return cells


def ink_votes(img, simplified, traditional):
    """What the ink of a Chinese line says of the characters its two readings
    differ on: (votes, differing), each differing character voting +1 where
    its ink is nearer the simplified reading's character, -1 where nearer
    the traditional one's.

    Chinese print sets every character in a square cell, so the i-th cell of
    the line holds the i-th character of a reading of full-width characters,
    when the line cuts into as many cells as the reading has characters.
    The ink of a cell over that of its character in a reference face is
    about the same along a line (the face's weight, the print's size and
    wear); the characters both readings agree on give it. (0, 0) when the
    line cannot be cut so: a reading holding Latin or digits, or one of
    another number of characters than the line has cells, too few agreed
    characters, or no CJK face to weigh them with.
    """
    if (not simplified or not all(_cell_char(c) for c in simplified + traditional)
            or _ink_font() is None):
        return 0, 0
    gray = img.convert("L")
    ink = np.asarray(gray) <= otsu(gray.histogram())
    if not ink.any():
        return 0, 0
    # The print's extent, specks outside it ignored.
    y0, y1 = _span(ink.sum(axis=1))
    x0, x1 = _span(ink.sum(axis=0))
    ink = ink[y0:y1, x0:x1]
    cells = [float(ink[:, a:b].sum()) for a, b in _cells(ink)]
    # The cells are numbered as the characters of the reading that has as
    # many (one model may drop a full stop the other reads).
    by_traditional = len(cells) != len(simplified)
    if by_traditional and len(cells) != len(traditional):
        return 0, 0
    pairs = []
    for op, a0, a1, b0, b1 in difflib.SequenceMatcher(None, simplified, traditional, autojunk=False).get_opcodes():
        if op == "equal" or (op == "replace" and a1 - a0 == b1 - b0):
            pairs.extend((b0 + k if by_traditional else a0 + k, simplified[a0 + k], traditional[b0 + k])
                         for k in range(a1 - a0))
    agreed = [cells[n] / _ink(a) for n, a, b in pairs if a == b and letter_script(a) == HAN and _ink(a)]
    if len(agreed) < 3:
        return 0, 0
    scale = statistics.median(agreed)
    votes = differing = 0
    for n, a, b in pairs:
        if a != b and letter_script(a) == HAN and letter_script(b) == HAN and cells[n] and _ink(a) and _ink(b):
            off_a = abs(math.log(cells[n] / (scale * _ink(a))))
            off_b = abs(math.log(cells[n] / (scale * _ink(b))))
            votes += 1 if off_a < off_b else -1
            differing += 1
    return votes, differing


# Chinese print sets its punctuation full width; the models give some of it
# as ASCII (the traditional model every comma).
_FULL_WIDTH = {",": "\uff0c", ";": "\uff1b", ":": "\uff1a", "!": "\uff01", "?": "\uff1f",
               "(": "\uff08", ")": "\uff09"}


def _han_or_full_width(ch):
    # "" stands for the edge of the line.
    return bool(ch) and letter_script(ch) == HAN or "\u3000" <= ch <= "\u303f" or "\uff00" <= ch <= "\uffef"


def han_text(text):
    """A Chinese reading as Chinese is printed: no spaces between characters
    (the models put some in), ASCII punctuation beside a character made full width."""
    chars = list(text)
    out = []
    for n, ch in enumerate(chars):
        before = out[-1] if out else ""
        after = chars[n + 1] if n + 1 < len(chars) else ""
        if ch == " " and (_han_or_full_width(before) or before in _FULL_WIDTH) and (
                _han_or_full_width(after) or after in _FULL_WIDTH):
            continue
        if ch in _FULL_WIDTH and (_han_or_full_width(before) or _han_or_full_width(after)):
            ch = _FULL_WIDTH[ch]
        out.append(ch)
    return "".join(out)


def _is_foreign(word):
    """A word of a Tibetan reading that is no Tibetan: Latin letters or digits
    and no Tibetan letter (the model reads a Latin word or a year as Tibetan
    digits and marks mixed with ASCII ones as often as not)."""
    return (any(c.isascii() and c.isalnum() for c in word)
            and not any("\u0f40" <= c <= "\u0fbc" for c in word))


def _foreign_words(text):
    """Whether a Tibetan reading holds a word of Latin letters or digits."""
    return any(_is_foreign(w) for w in text.split())


def _mend_foreign_words(args):
    """A Tibetan line with each run of words read as no Tibetan read again
    by the Latin model, cut tightly out of the line; the surer reading of
    each run stays. Returns (text, score, script)."""
    img, (text, score, script) = args
    framed, words = shared_engine().read_line_words(img)
    if framed is None or not words:
        return text, score, script
    runs, run = [], []
    for n, (word, _, _) in enumerate(words):
        if _is_foreign(word):
            run.append(n)
        elif run:
            runs.append(run)
            run = []
    if run:
        runs.append(run)
    if not runs:
        return text, score, script
    latin = shared_engine(MODELS[LATIN])
    texts = [w[0] for w in words]
    scores = [w[1] for w in words]
    replaced = {}
    for run in runs:
        box = (min(words[n][2][0] for n in run), min(words[n][2][1] for n in run),
               max(words[n][2][2] for n in run), max(words[n][2][3] for n in run))
        own = sum(scores[n] for n in run) / len(run)
        read, sure = latin.read_word(framed.crop(box))
        if read and sure > own:
            replaced[run[0]] = (read, sure, run)
    if not replaced:
        return text, score, script
    parts, kept = [], []
    skip = set()
    for n in range(len(words)):
        if n in skip:
            continue
        if n in replaced:
            read, sure, run = replaced[n]
            parts.append(read)
            kept.append((len(read), sure))
            skip.update(run)
        else:
            parts.append(texts[n])
            kept.append((len(texts[n]), scores[n]))
    chars = sum(c for c, _ in kept)
    mended = round(sum(c * s for c, s in kept) / float(max(1, chars)), 4)
    return clean_text(" ".join(parts)), max(score, mended), script
