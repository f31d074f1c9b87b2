"""Invisible text over a PDF page: what readers extract, copy and search;
and where its lines may break."""

import math
import re
import unicodedata

from ..pdflib import fitz

# Lines break after spaces, tshegs and shads, and around ideographs (an
# ideograph keeps the punctuation that follows it).
_BREAKS = "\\s\u0f0b\u0f0d-\u0f12\u0f14"
_IDEOGRAPHS = "\u2e80-\u2fdf\u3040-\u30ff\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff\U00020000-\U0003134f"
_LINE_PIECES = re.compile("[{i}][{b}\u3000-\u303f\uff00-\uffef]*|[^{b}{i}]*[{b}]+|[^{b}{i}]+".format(
    i=_IDEOGRAPHS, b=_BREAKS))

# Squeezed tighter than this, poppler takes a glyph for an overprint of a
# like one close before it and drops it (a 1,164-character row over one
# line box kept 450 characters; loss began near 0.2): a row that needs more
# is wrapped into thinner rows within its band.
MIN_STRETCH = 0.5

# The smallest glyphs the layer sets. A band too thin for them gets them
# anyway, its rows overlapping, and poppler begins to lose glyphs of rows
# packed that tightly: text that would need smaller is laid over more room
# where there is more (see TextLayer.holds and TextLayer.flow).
MIN_SIZE = 0.5


def _clusters(text):
    """Letters with their marks (vowel signs, subjoined letters), which never part."""
    out = []
    for ch in text:
        if out and unicodedata.category(ch).startswith("M"):
            out[-1] += ch
        else:
            out.append(ch)
    return out


def break_lines(text, size, width, widths):
    """The lines of one paragraph at `size` points within `width` points
    (`widths.em` measures a piece); a piece wider than a line by itself is
    broken between its letters."""
    lines, line, used = [], "", 0.0
    for piece in _LINE_PIECES.findall(text):
        body = piece.rstrip()  # spaces at the end of a line take no room
        need = widths.em(body) * size
        if line and used + need > width:
            lines.append(line.rstrip())
            line, used = "", 0.0
        if not line and need > width:
            for cluster in _clusters(body):
                step = widths.em(cluster) * size
                if line and used + step > width:
                    lines.append(line)
                    line, used = "", 0.0
                line += cluster
                used += step
            piece = piece[len(body):]
        line += piece
        used += widths.em(piece) * size
    if line.strip():
        lines.append(line.rstrip())
    return lines

def font_height(font):
    """The font's full height (ascender to descender) in ems: text extraction
    drops glyphs whose box leaves the page, so a line is sized by this."""
    height = font.ascender - font.descender
    return height if height > 0 else 1.0


def _add_font_resource(page, name, xref):
    """Names an embedded font object in the page's font resources, following
    the resources and font dictionaries where they are objects of their own."""
    doc = page.parent
    holder, path = page.xref, []
    for key in ("Resources", "Font"):
        kind, value = doc.xref_get_key(holder, "/".join(path + [key]))
        if kind == "xref":
            holder, path = int(value.split()[0]), []
        else:
            path.append(key)
    doc.xref_set_key(holder, "/".join(path + [name]), "%d 0 R" % xref)


def _to_unicode(doc, font_xref):
    """The xref of a font's ToUnicode stream, or None."""
    kind, value = doc.xref_get_key(font_xref, "ToUnicode")
    return int(value.split()[0]) if kind == "xref" else None


def _utf16_hex(text):
    return text.encode("utf-16-be").hex()


_WIDE_RANGE = re.compile(rb"<([0-9a-fA-F]{4})> <([0-9a-fA-F]{4})> <([0-9a-fA-F]{5,6})>")
_WIDE_CHAR = re.compile(rb"^<([0-9a-fA-F]{4})> <([0-9a-fA-F]{5,6})>$", re.MULTILINE)


def _mend_wide_unicode(doc, font_xref):
    """MuPDF writes a character past U+FFFF into a font's ToUnicode as its
    bare code point (<20bb7>), which readers cut to four digits (U+20BB):
    written as UTF-16 here, a range as the array of its characters."""
    cmap = _to_unicode(doc, font_xref)
    if cmap is None:
        return
    stream = doc.xref_stream(cmap)

    def wide_range(m):
        first, last, start = (int(g, 16) for g in m.groups())
        chars = " ".join("<%s>" % _utf16_hex(chr(start + i)) for i in range(last - first + 1))
        return b"<%s> <%s> [%s]" % (m.group(1), m.group(2), chars.encode("ascii"))

    def wide_char(m):
        return b"<%s> <%s>" % (m.group(1), _utf16_hex(chr(int(m.group(2), 16))).encode("ascii"))

    mended = _WIDE_CHAR.sub(wide_char, _WIDE_RANGE.sub(wide_range, stream))
    if mended != stream:
        doc.update_stream(cmap, mended)


class _PlainWidths:
    """Widths in ems as the text layer sets its runs: the fonts' own advances,
    unshaped; each piece measured once (syllables recur throughout a text)."""

    def __init__(self, fonts):
        self.fonts = fonts
        self.known = {}

    def em(self, piece):
        width = self.known.get(piece)
        if width is None:
            width = self.known[piece] = sum(f.text_length(run, fontsize=1.0) for run, f in self.fonts.runs(piece))
        return width


class TextLayer:
    """The invisible text of one page, in reading order: one line at a time,
    each line's glyph boxes filling its band and, with a width, stretched over
    it, so that a selection covers the whole line; each run of a line is set
    in the font that has its characters. Written as PDF text operators (text
    render mode 3) at the end of the page's content. `shared` holds the font
    objects a document's pages share.

    A character that neither font has (an emoji, a rare ideograph) would be
    the missing glyph, glyph 0, which maps back to no text: it gets a code of
    its own past the font's glyphs (drawn as nothing, and the layer is
    invisible anyway) that the font's ToUnicode maps to it, so that readers
    extract and find it. ActualText would do for poppler, but MuPDF 1.21
    extracts U+FFFD for it."""

    def __init__(self, page, fonts, shared):
        self.page = page
        self.fonts = fonts
        self.shared = shared
        self.to_pdf = ~page.transformation_matrix
        self.names = {}
        self.ops = []

    def _name(self, font):
        """The page's resource name of a font, embedding it in the document once."""
        name = self.names.get(id(font))
        if name is None:
            name = self.names[id(font)] = "KI%d" % len(self.names)
            xref = self.shared.get(id(font))
            if xref is None:
                data = self.fonts.tibetan_data if font is self.fonts.tibetan else self.fonts.other_data
                xref = self.shared[id(font)] = self.page.insert_font(fontname=name, fontbuffer=data)
                _mend_wide_unicode(self.page.parent, xref)
            else:
                _add_font_resource(self.page, name, xref)
        return name

    def _hex(self, font, run):
        """The run as glyph codes, four hexadecimal digits each (Identity-H)."""
        table = self.shared.setdefault(("hex", id(font)), {})
        for ch in sorted(set(run)):
            if ord(ch) not in table:
                table[ord(ch)] = "%04x" % (font.has_glyph(ord(ch)) or self._code_for_missing(font, ch))
        return run.translate(table)

    def _code_for_missing(self, font, ch):
        """A code of its own for a character the font lacks, one past its
        glyphs, mapped to the character; 0 (the missing glyph) once the
        codes run out."""
        codes = self.shared.setdefault(("missing", id(font)), [])
        code = font.glyph_count + len(codes)
        doc = self.page.parent
        cmap = _to_unicode(doc, self.shared[id(font)])
        if code > 0xFFFF or cmap is None:
            return 0
        codes.append(code)
        stream = doc.xref_stream(cmap)
        at = stream.rindex(b"endcmap")
        entry = ("1 beginbfchar\n<%04x> <%s>\nendbfchar\n" % (code, _utf16_hex(ch))).encode("ascii")
        doc.update_stream(cmap, stream[:at] + entry + stream[at:])
        return code

    def _natural_size(self, height):
        # A little inside the band: text extraction drops a glyph whose box
        # leaves the page, and boxes reach the font's full height.
        return height * 0.98 / font_height(self.fonts.tibetan)

    def _size(self, height):
        return max(self._natural_size(height), MIN_SIZE)

    def _band_height(self, size):
        return size * font_height(self.fonts.tibetan) / 0.98

    def _wrapped(self, text, height, width):
        """`text` as the rows it takes in a band `height` high and `width`
        wide: itself, or as few rows as keep each within MIN_STRETCH, each
        broken where a line may break."""
        size = self._size(height)
        natural = sum(f.text_length(run, fontsize=size) for run, f in self.fonts.runs(text))
        if natural * MIN_STRETCH <= width:
            return [text]
        # k rows of 1/k the height each hold 1/k of the text at 1/k the size.
        count = math.ceil(math.sqrt(natural * MIN_STRETCH / width))
        return break_lines(text, 1.0, natural / size / count, _PlainWidths(self.fonts)) or [text]

    def line(self, text, top, height, left, width=None, fill=True):
        """One line in a band: stretched or squeezed to `width` with `fill`,
        else only squeezed into it when longer."""
        runs = self.fonts.runs(text)
        if not runs:
            return
        font = self.fonts.tibetan
        size = self._size(height)
        top += height * 0.01
        # The same holds on the left, where the font's box reaches past the origin.
        inset = max(0.0, -font.bbox.x0 * size - left + 0.01 * size)
        left += inset
        natural = sum(f.text_length(run, fontsize=size) for run, f in runs)
        stretch = max(width - inset, 1.0) / natural if width and natural > 0 else 1.0
        if not fill:
            stretch = min(stretch, 1.0)
        origin = fitz.Point(left, top + font.ascender * size) * self.to_pdf
        ops = ["%.4f 0 0 1 %.3f %.3f Tm" % (stretch, origin.x, origin.y)]
        for run, f in runs:
            ops.append("/%s %.3f Tf <%s> Tj" % (self._name(f), size, self._hex(f, run)))
        self.ops.append("\n".join(ops))

    def _slices(self, rows, top, height, width):
        """Where rows() sets `rows`: [(piece, top, height)], each row in an
        equal slice of the band, wrapped into thinner rows when too long."""
        if not rows:
            return []
        step = height / len(rows)
        slices = []
        for i, row in enumerate(rows):
            pieces = self._wrapped(row, step, width)
            sub = step / len(pieces)
            slices.extend((piece, top + i * step + j * sub, sub) for j, piece in enumerate(pieces))
        return slices

    def holds(self, rows, height, width):
        """Whether rows() sets `rows` in a band `height` by `width` with no
        glyph smaller than MIN_SIZE."""
        return all(self._natural_size(sub) >= MIN_SIZE for _, _, sub in self._slices(rows, 0.0, height, width))

    def rows(self, rows, top, height, left, width, fill=True):
        """`rows` down a band, each in an equal slice of it; a row too long
        for its slice is wrapped into thinner rows within it."""
        for piece, piece_top, sub in self._slices(rows, top, height, width):
            self.line(piece, piece_top, sub, left, width, fill)

    def flow(self, rows, top, height, left, width, most):
        """`rows` broken into lines across `width` and set one under another
        from the band's top, at the largest size up to `most` points at which
        all of them fit in it. Rows that do not fit even at MIN_SIZE are set
        by rows(), overlapping, rather than below the band (text extraction
        drops glyphs off the page)."""
        widths = _PlainWidths(self.fonts)

        def lines_at(size):
            return [line for row in rows for line in (break_lines(row, size, width, widths) or [row])]

        def fits(size):
            return len(lines_at(size)) * self._band_height(size) <= height

        if not rows:
            return
        if not fits(MIN_SIZE):
            self.rows(rows, top, height, left, width, fill=False)
            return
        low, high = MIN_SIZE, most
        if fits(high):
            low = high
        # The lines a size takes only grow with it: halve down to a twentieth of a point.
        while high - low > 0.05:
            middle = (low + high) / 2
            if fits(middle):
                low = middle
            else:
                high = middle
        band = self._band_height(low)
        for i, line in enumerate(lines_at(low)):
            self.line(line, top + i * band, band, left, width, fill=False)

    def page_text(self, text):
        """Text over the whole page (a page without line boxes, or a text
        its boxes cannot hold), line by line down from the top, at most 24
        points high."""
        lines = [line for line in text.split("\n") if line.strip()]
        self.flow(lines, 0.0, self.page.rect.height, 0.0, self.page.rect.width, most=24.0)

    def write(self):
        if not self.ops:
            return
        doc = self.page.parent
        ops = ("\nq BT 3 Tr\n%s\nET Q\n" % "\n".join(self.ops)).encode("ascii")
        contents = self.page.get_contents()
        if contents:
            doc.update_stream(contents[-1], doc.xref_stream(contents[-1]) + ops)
        else:
            xref = doc.get_new_xref()
            doc.update_object(xref, "<<>>")
            doc.update_stream(xref, ops, new=True)
            self.page.set_contents(xref)
