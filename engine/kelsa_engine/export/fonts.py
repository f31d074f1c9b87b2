"""Fonts of the PDFs: the Tibetan font for what it covers, one face of a CJK
collection (which carries Latin too) for every other character, so that each
character is drawn from a font embedded in the file. A collection is 20 MB
and more: a PDF carries only the glyphs it uses of it. Widths are measured
shaped, as MuPDF's HTML layout sets them."""

import os
import re

from ..diagnostics import log
from ..errors import EngineError
from ..files import ENGINE_DIR
from ..pdflib import fitz
from .harfbuzz import harfbuzz

# Where the Tibetan font is looked for: the engine's own copy first.
TIBETAN_FONT_FILES = (
    os.path.join(ENGINE_DIR, "fonts", "NotoSerifTibetan-Regular.ttf"),
    "/usr/share/fonts/truetype/noto/NotoSerifTibetan-Regular.ttf",
    "/usr/share/fonts/truetype/tibetan-machine/TibetanMachineUni.ttf",
)


def tibetan_font_file():
    # KELSA_OCR_TIBETAN_FONT names the one font file to use instead.
    chosen = os.environ.get("KELSA_OCR_TIBETAN_FONT", "").strip()
    for path in (chosen,) if chosen else TIBETAN_FONT_FILES:
        if os.path.isfile(path):
            return path
    raise EngineError("EXPORT_FONT_MISSING", "未找到藏文字体（NotoSerifTibetan-Regular.ttf）")


CJK_FONT_FILES = (
    "/usr/share/fonts/opentype/noto/NotoSerifCJK-Regular.ttc",
    "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
)
# The face taken from a collection: simplified Chinese, the program's own.
CJK_FACE = "SC"


def cjk_font(codepoints):
    """The CJK font cut to `codepoints`, as font file bytes; None without a
    CJK font or HarfBuzz (MuPDF's fallback fonts then draw those characters,
    and the text layer has none)."""
    hb = harfbuzz()
    if hb is None:
        return None
    for path in CJK_FONT_FILES:
        if os.path.isfile(path):
            data = hb.cut(path, codepoints, CJK_FACE)
            if data:
                return data
    log("no CJK font found: Chinese in PDFs comes from fallback fonts")
    return None


def _char_class(codepoints):
    """The body of a regular-expression character class of these code points."""
    spans = []
    for cp in sorted(codepoints):
        if spans and cp == spans[-1][1] + 1:
            spans[-1][1] = cp
        else:
            spans.append([cp, cp])
    return "".join(re.escape(chr(a)) if a == b else "%s-%s" % (re.escape(chr(a)), re.escape(chr(b)))
                   for a, b in spans)


class ExportFonts:
    """The fonts of one PDF export, made for the texts it holds."""

    def __init__(self, texts):
        self.tibetan_path = tibetan_font_file()
        with open(self.tibetan_path, "rb") as f:
            self.tibetan_data = f.read()
        self.tibetan = fitz.Font(fontbuffer=self.tibetan_data)
        covered = set(self.tibetan.valid_codepoints())
        chars = set()
        for text in texts:
            chars.update(text)
        codepoints = set(map(ord, chars))
        rest = [cp for cp in codepoints if cp not in covered and cp >= 0x20]
        # The spaces and signs the Tibetan font has besides may fall inside a
        # run of the other font. Only those the text holds: a glyph that two
        # characters share (space and no-break space) extracts as one of them.
        shared = [cp for cp in covered & codepoints if cp >= 0x20 and not 0x0F00 <= cp <= 0x0FFF]
        self.other_data = cjk_font(sorted(rest + shared)) if rest else None
        self.other = fitz.Font(fontbuffer=self.other_data) if self.other_data else None
        # Runs of what the Tibetan font lacks, spaces between them included.
        lacking = "[^%s]" % _char_class(covered)
        self._other_runs = re.compile("%s+(?:\\s+%s+)*" % (lacking, lacking))
        self._widths = None

    def runs(self, text):
        """`text` as [(piece, font)] in order, each piece in the font that has it."""
        if self.other is None:
            return [(text, self.tibetan)] if text else []
        out, at = [], 0
        for m in self._other_runs.finditer(text):
            if m.start() > at:
                out.append((text[at:m.start()], self.tibetan))
            out.append((m.group(), self.other))
            at = m.end()
        if at < len(text):
            out.append((text[at:], self.tibetan))
        return out

    def archive(self):
        """The font files under the names the typesetter's style sheet gives them."""
        archive = fitz.Archive()
        archive.add(self.tibetan_data, "tibetan.ttf")
        if self.other_data:
            archive.add(self.other_data, "other.otf")
        return archive

    def widths(self):
        if self._widths is None:
            self._widths = _Widths(self)
        return self._widths


class _Shaper:
    """One font shaped by HarfBuzz: the advance width of a piece of text as
    MuPDF's HTML layout sets it, which shapes with HarfBuzz too."""

    def __init__(self, hb, data):
        self.hb = hb
        self.data = hb.c.create_string_buffer(data, len(data))  # HarfBuzz reads it in place
        self.blob = hb.blob_create(self.data, len(data), 1, None, None)  # HB_MEMORY_MODE_READONLY
        self.face = hb.face_create(self.blob, 0)
        self.upem = hb.face_upem(self.face) or 1000
        self.font = hb.font_create(self.face)
        hb.font_scale(self.font, self.upem, self.upem)
        self.buffer = hb.buffer_create()

    def em(self, text):
        hb, encoded = self.hb, text.encode("utf-8")
        hb.buffer_clear(self.buffer)
        hb.buffer_add(self.buffer, encoded, len(encoded), 0, len(encoded))
        hb.buffer_guess(self.buffer)
        hb.shape(self.font, self.buffer, None, 0)
        count = hb.c.c_uint(0)
        positions = hb.positions(self.buffer, hb.c.byref(count))
        return sum(positions[i].x_advance for i in range(count.value)) / float(self.upem)

    def __del__(self):
        self.hb.buffer_destroy(self.buffer)
        self.hb.font_destroy(self.font)
        self.hb.face_destroy(self.face)
        self.hb.blob_destroy(self.blob)


class _Widths:
    """Advance widths of pieces of text in ems, cached, shaped as the HTML
    layout shapes them (so a line measured here fits there); the fonts'
    plain advances where HarfBuzz cannot be reached."""

    def __init__(self, fonts):
        self.fonts = fonts
        self.cache = {}
        self.shapers = {}
        hb = harfbuzz()
        if hb is not None:
            for font, data in ((fonts.tibetan, fonts.tibetan_data), (fonts.other, fonts.other_data)):
                if font is not None:
                    self.shapers[id(font)] = _Shaper(hb, data)

    def em(self, piece):
        width = self.cache.get(piece)
        if width is None:
            width = 0.0
            for run, font in self.fonts.runs(piece):
                shaper = self.shapers.get(id(font))
                width += shaper.em(run) if shaper else font.text_length(run, fontsize=1.0)
            self.cache[piece] = width
        return width
