"""Invisible text over a PDF page: what readers extract, copy and search."""

from ..pdflib import fitz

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


class TextLayer:
    """The invisible text of one page, in reading order: one line at a time,
    each line's glyph boxes filling its band and, with a width, stretched over
    it, so that a selection covers the whole line; each run of a line is set
    in the font that has its characters. Written as PDF text operators (text
    render mode 3) at the end of the page's content. `shared` holds the font
    objects a document's pages share."""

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
                self.shared[id(font)] = self.page.insert_font(fontname=name, fontbuffer=data)
            else:
                _add_font_resource(self.page, name, xref)
        return name

    def _hex(self, font, run):
        """The run as glyph ids, four hexadecimal digits each (Identity-H)."""
        table = self.shared.setdefault(("hex", id(font)), {})
        out = run.translate(table)
        if len(out) != 4 * len(run):  # characters not seen yet
            for ch in set(run):
                table.setdefault(ord(ch), "%04x" % font.has_glyph(ord(ch)))
            out = run.translate(table)
        return out

    def line(self, text, top, height, left, width=None):
        runs = self.fonts.runs(text)
        if not runs:
            return
        font = self.fonts.tibetan
        # A little inside the band: text extraction drops a glyph whose box
        # leaves the page, and boxes reach the font's full height.
        size = max(height * 0.98 / font_height(font), 0.5)
        top += height * 0.01
        # The same holds on the left, where the font's box reaches past the origin.
        inset = max(0.0, -font.bbox.x0 * size - left + 0.01 * size)
        left += inset
        natural = sum(f.text_length(run, fontsize=size) for run, f in runs)
        stretch = max(width - inset, 1.0) / natural if width and natural > 0 else 1.0
        origin = fitz.Point(left, top + font.ascender * size) * self.to_pdf
        ops = ["%.4f 0 0 1 %.3f %.3f Tm" % (stretch, origin.x, origin.y)]
        for run, f in runs:
            ops.append("/%s %.3f Tf <%s> Tj" % (self._name(f), size, self._hex(f, run)))
        self.ops.append("\n".join(ops))

    def page_text(self, text):
        """A page without line boxes: its text, line by line, down the whole page."""
        lines = [line for line in text.split("\n") if line.strip()]
        if not lines:
            return
        step = self.page.rect.height / len(lines)
        height = min(step, 24.0 * font_height(self.fonts.tibetan))
        for i, line in enumerate(lines):
            self.line(line, i * step, height, 0.0)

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
