"""Books mode's scripts: which script a line of a book page is printed in, and
its reading by the model of that script.

Every line is first read by the Tibetan model, as before. That reading
already tells the script for almost every line: Tibetan print reads at 0.6
to 0.9, while Chinese and Latin lines come back unsure and as digits,
brackets and stray signs ("321#།# 78 31-917", "1813] 978-7-105"). Only those
lines are read again by the Chinese and the Latin models, and the surest
reading wins. So a page with no Chinese or Latin pays nothing, and the other
models are loaded only when a page first needs them.

A Tibetan line with a Latin word or a number in it stays a Tibetan line:
the run of words the Tibetan model read as no Tibetan is cut out of the line
and read by the Latin model, which takes it where it is surer.
"""

import unicodedata

from .diagnostics import log
from .errors import EngineError
from .tesseract import clean_text, shared_engine

TIBETAN, HAN, LATIN = "bo", "zh", "en"

# The models each script is read with; Chinese in simplified characters
# first, traditional ones where the simplified model is unsure.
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
# A Chinese line the simplified model reads less surely than this is read by
# the traditional model as well, which wins when surer by the margin: each
# model reads the other's characters too, just less surely.
SIMPLIFIED_SURE = 0.88
# A Latin reading at least this sure is Latin print; a less sure one of a
# line that the Tibetan model read partly as Tibetan may be a Tibetan line
# with a Latin title in it.
LATIN_SURE = 0.8
TRADITIONAL_MARGIN = 0.03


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

    readings are the Tibetan model's (text, score) of the line images; a
    line whose reading says it may be in another script is read by the
    Chinese and Latin models too and keeps the surest reading. Tibetan lines
    holding Latin words or numbers have those read by the Latin model.
    """
    out = [(text, score, TIBETAN) for text, score in readings]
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
        _read_others(images, readings, first, out)
        if later and any(out[i][2] != TIBETAN for i in looks_tibetan[:SAMPLE_LINES]):
            _read_others(images, readings, sorted(later), out)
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


def _read_others(images, readings, lines, out):
    if lines:
        others = shared_engine(MODELS[HAN]).map(_read_other, [(images[i], readings[i]) for i in lines])
        for i, reading in zip(lines, others):
            out[i] = reading


def _read_other(args):
    """The surest of a doubtful line's readings: (text, score, script)."""
    img, (text, score) = args
    best = (text, score, TIBETAN)
    for script in (HAN, LATIN):
        other = shared_engine(MODELS[script]).read_line(img, retry=False)
        if other[1] >= OTHER_SURE and other[1] > best[1] + (OTHER_MARGIN if best[2] == TIBETAN else 0):
            best = (other[0], other[1], script)
    if best[2] == LATIN and best[1] < LATIN_SURE and script_of_text(text) == TIBETAN and _foreign_words(text):
        # A Tibetan line with a Latin title in it, read unsure as a whole by
        # either model: its Tibetan words by the Tibetan model and its Latin
        # ones by the Latin model may say more than the Latin model alone.
        mended = _mend_foreign_words((img, (text, score, TIBETAN)))
        if mended[1] >= best[1]:
            best = mended
    if best[2] == HAN and best[1] < SIMPLIFIED_SURE:
        traditional = shared_engine(TRADITIONAL_MODEL).read_line(img, retry=False)
        if traditional[1] > best[1] + TRADITIONAL_MARGIN:
            best = (traditional[0], traditional[1], HAN)
    if best[2] == HAN:
        best = (han_text(best[0]), best[1], HAN)
    return best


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
