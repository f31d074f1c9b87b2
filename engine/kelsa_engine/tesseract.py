"""The recognition engine: Tesseract's Tibetan model, loaded on first use into a
few instances that read the lines of a page side by side, and the cleaning of
what it reads. Books mode also reads Chinese and Latin lines with Tesseract's
models of those scripts, loaded only when a page has such a line."""

import contextlib
import math
import os
import re
import threading
import unicodedata
from concurrent.futures import Future, ThreadPoolExecutor

from PIL import Image

from .analysis import otsu
from .diagnostics import log
from .errors import EngineError, short
from .line import Line


def tessdata_dir(lang="bod"):
    """KELSA_OCR_MODELS when it holds the model of lang, else the system's tessdata."""
    models = os.environ.get("KELSA_OCR_MODELS", "").strip()
    if models:
        for folder in (models, os.path.join(models, "tessdata")):
            if os.path.isfile(os.path.join(folder, "%s.traineddata" % lang)):
                return folder
    return None


def reader_count():
    """How many lines are read at once: the usable processors, at most four.

    Pages hold six to twenty lines; past four readers the gain is small and
    the rest of the desktop would feel it.
    """
    try:
        cpus = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        cpus = os.cpu_count() or 1
    return max(1, min(4, cpus))


class Tesseract:
    """The loaded model and the readers that share a page's lines.

    Tesseract is safe across threads only with one API object per thread, and
    tesserocr lets go of the GIL while it recognises, so each reader thread
    borrows an instance of its own. Instances are made when first needed and
    kept for the life of the worker: the model is never loaded per page.
    """

    def __init__(self, readers=None, lang="bod"):
        self.lang = lang
        self.api = None  # the first instance; its loading decides availability
        self.model = None
        self.tesserocr = None
        self.readers = readers or reader_count()
        self._idle = []
        self._made = 0
        self._cond = threading.Condition()
        self._pool = None

    def _make_api(self):
        tesserocr = self.tesserocr
        kwargs = {"lang": self.lang, "oem": tesserocr.OEM.LSTM_ONLY}
        folder = tessdata_dir(self.lang)
        if folder:
            kwargs["path"] = os.path.join(folder, "")
        api = tesserocr.PyTessBaseAPI(**kwargs)
        # Scans seldom carry a usable resolution; without one Tesseract warns on every image.
        api.SetVariable("user_defined_dpi", "300")
        return api

    def load(self):
        """The first API, or an ENGINE_UNAVAILABLE error saying why not."""
        if self.api is not None:
            return self.api
        try:
            import tesserocr
        except Exception as e:
            raise EngineError("ENGINE_UNAVAILABLE", "本地识别引擎不可用：未安装 tesserocr（%s）" % short(e))
        self.tesserocr = tesserocr
        folder = tessdata_dir(self.lang)
        try:
            api = self._make_api()
        except Exception as e:
            where = folder or _default_tessdata(tesserocr)
            what = "藏文模型" if self.lang == "bod" else "模型"
            raise EngineError("ENGINE_UNAVAILABLE",
                              "本地识别引擎不可用：无法加载%s %s（%s）：%s" % (what, self.lang, where, short(e)))
        version = tesserocr.tesseract_version().split()[1] if tesserocr.tesseract_version() else ""
        self.model = ("tesseract %s %s" % (version, self.lang)).strip()
        with self._cond:
            self.api = api
            self._idle.append(api)
            self._made = 1
        log("loaded Tesseract %s from %s (%d readers)"
            % (self.model, folder or _default_tessdata(tesserocr), self.readers))
        return api

    def status(self):
        try:
            self.load()
        except EngineError as e:
            return {"available": False, "reason": e.message}
        return {"available": True, "model": self.model}

    @contextlib.contextmanager
    def instance(self):
        """Borrow an idle instance, making one while fewer than `readers` exist."""
        self.load()
        with self._cond:
            while not self._idle and self._made >= self.readers:
                self._cond.wait()
            api = self._idle.pop() if self._idle else None
            if api is None:
                self._made += 1
        if api is None:
            try:
                api = self._make_api()
            except Exception as e:
                # Memory, most likely: go on with the instances there are.
                log("could not load another Tesseract instance: %s" % short(e))
                with self._cond:
                    self._made -= 1
                    self.readers = max(1, self._made)
                    while not self._idle:
                        self._cond.wait()
                    api = self._idle.pop()
        try:
            yield api
        finally:
            with self._cond:
                self._idle.append(api)
                self._cond.notify()

    def _readers_pool(self):
        if self._pool is None:
            self._pool = ThreadPoolExecutor(max_workers=self.readers, thread_name_prefix="reader")
        return self._pool

    def submit(self, fn, *args):
        """fn(*args) started beside whatever the readers do next: a Future.

        With one reader it runs at once: there is nothing to overlap with.
        """
        self.load()
        if self.readers < 2:
            future = Future()
            try:
                future.set_result(fn(*args))
            except Exception as e:
                future.set_exception(e)
            return future
        return self._readers_pool().submit(fn, *args)

    def map(self, fn, items):
        """fn over items in order, several at a time when there are readers for it."""
        items = list(items)
        self.load()  # here, so that a model that cannot load fails once, not per line
        if len(items) < 2 or self.readers < 2:
            return [fn(item) for item in items]
        return list(self._readers_pool().map(fn, items))

    # Tesseract's Tibetan model reads a line best when the band (vowel signs
    # above to subscripts below) is about this many pixels high; both much
    # larger and much smaller print lose accuracy, and a wide white margin
    # around a line can make it read nothing but noise.
    LINE_HEIGHT = 56
    # A second reading at a smaller scale rescues most lines the model
    # failed on; a third one, or re-reading lines it was only a little unsure
    # of, seldom wins (measured on worn leaves: re-reading below 0.5 at 64 and
    # then 48 bought under 0.1 point of error rate for half again the time).
    RETRY_HEIGHTS = (48,)
    RETRY_BELOW = 0.4
    # A line read as nothing at all is read again binarised at thresholds
    # this far below its own, strokes thinner each time: worn type whose ink
    # ran, blurred and rescanned, binarises at Otsu's threshold into strokes
    # so bold that the model now and then reads a whole line as nothing at
    # either scale, and reads it again from thinner strokes.
    THINNER_BY = (15, 30)

    def read_line(self, img, retry=True, first=None):
        """Text and confidence (0..1) of one line image.

        The line is binarised on its own (Otsu over the band reads worn prints
        better than the page's threshold, plain gray or a local threshold). A
        line read with very low confidence is read again at another scale and
        the more confident reading wins: the model's failures on a line are
        often all-or-nothing and depend on the scale. retry=False reads it
        once: the first reading, the one a line read surely keeps; first is
        that reading when it was made already.
        """
        gray = img.convert("L")
        t = otsu(gray.histogram())
        binary = gray.point(lambda v: 0 if v <= t else 255)
        with self.instance() as api:
            best = first if first is not None else self._read_scaled(api, binary, self.LINE_HEIGHT)
            for height in self.RETRY_HEIGHTS if retry else ():
                if best[1] >= self.RETRY_BELOW:
                    break
                other = self._read_scaled(api, binary, height)
                if other[1] > best[1]:
                    best = other
            if retry and not best[0]:
                best = self._read_thinner(api, gray, t) or best
        return best

    def _read_thinner(self, api, gray, threshold):
        """The first reading with any text of a line binarised at the lower
        thresholds of THINNER_BY, or None."""
        for by in self.THINNER_BY:
            t = threshold - by
            binary = gray.point(lambda v: 0 if v <= t else 255)
            if binary.getextrema()[0] == 255:
                return None  # no ink left to read
            reading = self._read_scaled(api, binary, self.LINE_HEIGHT)
            if reading[0]:
                return reading
        return None

    def _read_scaled(self, api, img, height):
        framed = self._framed(img, height)
        if framed is None:
            return "", 0.0
        # These lines are dark on light by construction: Tesseract's second
        # reading of an inverted copy of every unsure line is time lost.
        api.SetVariable("invert_threshold", "0")
        return self._read_single_line(api, framed)

    def _framed(self, img, height):
        """The line scaled to height with a white margin, or None for an empty image."""
        w, h = img.size
        if h < 1 or w < 1:
            return None
        k = height / float(h)
        line = img.resize((max(1, int(round(w * k))), height), Image.LANCZOS)
        pad = max(2, height // 10)
        framed = Image.new("L", (line.size[0] + 2 * pad, height + 2 * pad), 255)
        framed.paste(line.convert("L"), (pad, pad))
        return framed

    def read_line_words(self, img):
        """The line as `read_line` first reads it, word by word: (the binarised
        line image it read, [(text, score, (x0, y0, x1, y1))] in that image)."""
        gray = img.convert("L")
        t = otsu(gray.histogram())
        framed = self._framed(gray.point(lambda v: 0 if v <= t else 255), self.LINE_HEIGHT)
        if framed is None:
            return None, []
        t = self.tesserocr
        words = []
        with self.instance() as api:
            api.SetVariable("invert_threshold", "0")
            api.SetPageSegMode(t.PSM.SINGLE_LINE)
            api.SetImage(framed)
            api.Recognize()
            it = api.GetIterator()
            if it is not None:
                while True:
                    try:
                        text = it.GetUTF8Text(t.RIL.WORD)
                    except RuntimeError:  # a "word" of speckle holds no text at all
                        text = None
                    box = it.BoundingBox(t.RIL.WORD)
                    if text and text.strip() and box:
                        words.append((text.strip(), _score(it.Confidence(t.RIL.WORD)), tuple(box)))
                    if not it.Next(t.RIL.WORD):
                        break
            api.Clear()
        return framed, words

    # A word cut out of a line is read at this height, with this much white around it.
    WORD_HEIGHT = 40
    WORD_MARGIN = 12

    def read_word(self, img):
        """Text and confidence of a few words cut tightly out of a line."""
        m = self.WORD_MARGIN
        w, h = img.size
        if w < 1 or h < 1:
            return "", 0.0
        k = self.WORD_HEIGHT / float(h)
        scaled = img.convert("L").resize((max(1, int(round(w * k))), self.WORD_HEIGHT), Image.LANCZOS)
        framed = Image.new("L", (scaled.size[0] + 2 * m, scaled.size[1] + 2 * m), 255)
        framed.paste(scaled, (m, m))
        with self.instance() as api:
            api.SetVariable("invert_threshold", "0")
            return self._read_single_line(api, framed)

    def _read_single_line(self, api, img):
        api.SetPageSegMode(self.tesserocr.PSM.SINGLE_LINE)
        api.SetImage(img)
        text = api.GetUTF8Text() or ""
        conf = api.MeanTextConf()
        api.Clear()
        return clean_text(text), _score(conf)

    # tesserocr holds Python's lock through the whole of its layout call,
    # which stalls every other thread (the readers, the page's analysis) for
    # as long as Tesseract lays the page out. Recognize lets go of it and,
    # given a deadline this short, stops before its first word: the page is
    # laid out as by the layout call, while the other threads go on.
    LAYOUT_ONLY_MS = 1

    def _text_lines(self, api, **images):
        """The text lines of the image set on api, as GetComponentImages gives them."""
        api.Recognize(self.LAYOUT_ONLY_MS)
        return api.GetComponentImages(self.tesserocr.RIL.TEXTLINE, True, **images) or []

    def find_text_lines(self, img):
        """Tesseract's page layout: its lines in reading order, each with its
        binary image, box, block and place in that order."""
        t = self.tesserocr
        with self.instance() as api:
            api.SetPageSegMode(t.PSM.AUTO)
            api.SetImage(img)
            found = self._text_lines(api)
            api.Clear()
        lines = []
        for image, box, block, _ in found:
            x, y, w, h = box["x"], box["y"], box["w"], box["h"]
            if w > 0 and h > 0:
                lines.append(Line(image=image, box=(x, y, x + w, y + h), block=block, at=len(lines)))
        return lines

    # White around a line that Tesseract's layout cut out tightly: without it
    # marks touching the edge are read badly.
    DOCUMENT_LINE_MARGIN = 10

    def read_document_line(self, img):
        """One line of a page as Tesseract's layout cut it out (already binarised)."""
        m = self.DOCUMENT_LINE_MARGIN
        framed = Image.new("L", (img.size[0] + 2 * m, img.size[1] + 2 * m), 255)
        framed.paste(img.convert("L"), (m, m))
        with self.instance() as api:
            # A light-on-dark heading inside a dark-on-light page is only read
            # by trying the line inverted.
            api.SetVariable("invert_threshold", "0.7")
            return self._read_single_line(api, framed)

    # White kept around each line cut from the page for the whole reading:
    # Tesseract pads a line by a few pixels when it reads it in the page.
    WHOLE_LINE_PADDING = 8

    def whole_page_lines(self, path=None, img=None):
        """The page laid out as the plain `tesseract IMG stdout` command lays
        it out, for the whole reading: its lines (cut from the page, and their
        boxes in the page's pixels) in reading order.

        Tesseract binarises and lays out the page itself. Given the file
        (path), it does so as the command does, guessing the resolution from
        the print where the file gives none; given an image (img), at the
        resolution the line readings assume. Each line is cut from the page
        as given (gray, not its binarisation), as the command's recogniser
        takes it.
        """
        t = self.tesserocr
        with self.instance() as api:
            api.SetPageSegMode(t.PSM.AUTO)
            if path is not None:
                api.SetVariable("user_defined_dpi", "0")
                api.SetImageFile(path)
            else:
                api.SetImage(img)
            try:
                found = self._text_lines(api, raw_image=True, raw_padding=self.WHOLE_LINE_PADDING)
            finally:
                api.Clear()
                api.SetVariable("user_defined_dpi", "300")
        return [Line(image=image, box=(b["x"], b["y"], b["x"] + b["w"], b["y"] + b["h"]))
                for image, b, _, _ in found if b["w"] > 0 and b["h"] > 0]

    def read_whole_line(self, img):
        """One line of the whole reading, as the command reads it in its page."""
        with self.instance() as api:
            # As the command does: a light-on-dark line is tried inverted.
            api.SetVariable("invert_threshold", "0.7")
            api.SetVariable("user_defined_dpi", "0")
            try:
                return self._read_single_line(api, img)
            finally:
                api.SetVariable("user_defined_dpi", "300")


def _default_tessdata(tesserocr):
    """Where Tesseract looks for its models by default, for a message."""
    try:
        return tesserocr.get_languages()[0]
    except RuntimeError as e:
        # Tesseract's own failure to start, which the message is already about.
        log("Tesseract's data folder unknown: %s" % short(e))
        return "tessdata"


def _score(conf):
    try:
        conf = float(conf)
    except (TypeError, ValueError):
        return 0.0
    if not math.isfinite(conf) or conf < 0:
        return 0.0
    return round(min(conf, 100.0) / 100.0, 4)


def _is_tibetan(ch):
    return "\u0f00" <= ch <= "\u0fff"


def _is_mark(ch):
    """Punctuation or symbol outside the Tibetan block: what specks get read as."""
    return not _is_tibetan(ch) and unicodedata.category(ch)[0] in "PS"


_SHAD_LOOKALIKES = re.compile(r"[|\[\]¦]+")
# A vowel or other sign written below or above a letter twice in a row: no
# Tibetan or Sanskrit spelling has it, the recogniser now and then gives it.
_DOUBLED_SIGN = re.compile("([\u0f71-\u0f7d\u0f80-\u0f84])\\1+")


def clean_text(text):
    """One recognised line: no line breaks, runs of spaces folded.

    On a Tibetan line, bars and brackets are worn shads, a sign given twice
    over one letter is given once, and other Latin punctuation standing
    alone or hanging at either end is dirt on the page read as a mark ('.',
    '"', '-', ':'), so it goes.
    """
    letters = [c for c in text if not c.isspace()]
    if letters and sum(1 for c in letters if _is_tibetan(c)) * 2 > len(letters):
        # A worn shad comes out as a bar or a bracket (or a run of them).
        text = _SHAD_LOOKALIKES.sub("\u0f0d", text)
        text = _DOUBLED_SIGN.sub(r"\1", text)
        words = text.split()
        words = [w for w in words if not all(_is_mark(c) for c in w)]
        line = " ".join(words)
        start, end = 0, len(line)
        while start < end and (_is_mark(line[start]) or line[start] == " "):
            start += 1
        while end > start and (_is_mark(line[end - 1]) or line[end - 1] == " "):
            end -= 1
        return line[start:end]
    return " ".join(text.split())


_SHARED = {}
_SHARED_LOCK = threading.Lock()


def shared_engine(lang="bod"):
    """The worker's one engine of a model, made on first use: every method
    reads with the same loaded instances. The Tibetan one reads every page;
    the others are loaded when a page first has a line of their script."""
    with _SHARED_LOCK:
        if lang not in _SHARED:
            _SHARED[lang] = Tesseract(lang=lang)
        return _SHARED[lang]
