"""Typesetting reflowed text on A4.

MuPDF's HTML layout shapes Tibetan stacks right, but the glyphs it lays
out carry no text a reader can use: stacked letters extract as U+FFFD or in
pieces. So the lines are broken here, from the shaped width of each piece,
and the layout draws them one line per element; each line's text and place
are then known, and an invisible copy of it in reading order goes over it.
The drawn glyphs are marked an artifact and their fonts map every glyph to
a space, which poppler skips and MuPDF keeps apart from the copy: what
readers extract, copy and search is the text itself.
"""

import io
import unicodedata

from ..pdflib import fitz
from .common import html_escape, page_lines, xml_safe
from .text_layer import TextLayer, break_lines

# A4 in points, and the reflowed text's margin (20 mm).
A4 = (595.0, 842.0)
REFLOW_MARGIN = 56.7

# Per kind of block: size in points, line height in ems, space above its
# first line in points, centred.
REFLOW_STYLES = {
    "title": (22.0, 1.7, 0.0, True),
    "meta": (14.0, 1.8, 0.0, True),
    "chapter": (17.0, 1.8, 18.0, False),
    "heading": (15.5, 1.8, 10.0, False),
    "para": (14.0, 1.9, 6.0, False),
}


def _runs_on(ch):
    """Tibetan marks its own breaks (tsheg, shad) and Chinese has none: lines
    of either join without a space."""
    return "\u0f00" <= ch <= "\u0fff" or unicodedata.east_asian_width(ch) in "WF"


def _joined(lines):
    out = lines[0]
    for line in lines[1:]:
        if not (_runs_on(out[-1]) or _runs_on(line[0])):
            out += " "
        out += line
    return out


def _squeezed(text):
    return "".join(text.split())


def page_paragraphs(page):
    """A page's text for reading: [(kind, text)], kind "heading" or "para".
    Blank lines part its blocks; the lines of a block, the scan's line
    breaks, join into one paragraph. A block the engine found to be a
    heading (its kind in the page's blocks) stays one."""
    text = xml_safe(page.get("text") if isinstance(page.get("text"), str) else "")
    blocks = page.get("blocks") if "blocks" in page else page.get("lines")
    headings = {_squeezed(b["text"]) for b in page_lines(blocks)
                if "heading" in (b.get("kind"), b.get("tag")) and isinstance(b.get("text"), str)}
    out, block = [], []
    for line in text.split("\n") + [""]:
        if line.strip():
            block.append(line.strip())
        elif block:
            out.append(("heading" if _squeezed("".join(block)) in headings else "para", _joined(block)))
            block = []
    return out


def _spaces_cmap():
    """A ToUnicode map of every two-byte code to a space."""
    spaces = " ".join(["<0020>"] * 256)
    ranges = ["<%04x> <%04x> [%s]" % (start, start + 255, spaces) for start in range(0, 0x10000, 256)]
    body = "".join("%d beginbfrange\n%s\nendbfrange\n" % (len(ranges[i:i + 100]), "\n".join(ranges[i:i + 100]))
                   for i in range(0, len(ranges), 100))
    return ("/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
            "/CIDSystemInfo <</Registry(Adobe)/Ordering(UCS)/Supplement 0>> def\n"
            "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
            "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n%s"
            "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n" % body).encode("ascii")


def _hide_drawn_text(doc):
    """Keeps the laid-out glyphs out of text extraction (see above)."""
    fonts = set()
    for page in doc:
        contents = page.get_contents()
        if contents:
            first, last = contents[0], contents[-1]
            doc.update_stream(first, b"q /Artifact BMC\n" + doc.xref_stream(first))
            doc.update_stream(last, doc.xref_stream(last) + b"\nEMC Q\n")
        fonts.update(f[0] for f in doc.get_page_fonts(page.number))
    cmap = _spaces_cmap()
    for xref in fonts:
        kind, value = doc.xref_get_key(xref, "ToUnicode")
        if kind == "xref":
            doc.update_stream(int(value.split()[0]), cmap)


def _line_html(fonts, text):
    other = fonts.other
    return "".join("<span class=\"o\">%s</span>" % html_escape(run) if font is other else html_escape(run)
                   for run, font in fonts.runs(text))


def typeset(blocks, fonts):
    """A4 pages of `blocks`, [(kind, text, anchors)], as an open PDF document,
    and the page (from 1) where each anchor's block begins. A block without
    text only places its anchors on the next block that has some."""
    widths = fonts.widths()
    lines, anchor_line = _broken_lines(blocks, widths)
    html = "".join("<div id=\"l%d\" class=\"%s%s\">%s</div>" % (n, kind, "1" if first else "", _line_html(fonts, text))
                   for n, (kind, text, first) in enumerate(lines)) or "<div></div>"
    story = fitz.Story(html=html, user_css=_reflow_css(fonts), archive=fonts.archive())
    pdf, placed = _drawn(story)
    doc = fitz.open("pdf", pdf)
    _hide_drawn_text(doc)
    shared = {}
    layers = [TextLayer(page, fonts, shared) for page in doc]
    for n, (kind, text, _) in enumerate(lines):
        if n not in placed:
            continue
        number, rect = placed[n]
        size, _, _, centred = REFLOW_STYLES[kind]
        natural = widths.em(text) * size
        left = rect.x0 + max(0.0, rect.width - natural) / 2 if centred else rect.x0
        layers[number - 1].line(text, rect.y0, rect.height, left, natural)
    for layer in layers:
        layer.write()
    starts = {anchor: placed.get(n, (1, None))[0] for anchor, n in anchor_line.items()}
    return doc, starts


def _broken_lines(blocks, widths):
    """The blocks' text broken into lines, [(kind, line, first of its block)],
    and the line each anchor stands at."""
    width = A4[0] - 2 * REFLOW_MARGIN - 1.0
    lines, anchor_line, pending = [], {}, []
    for kind, text, anchors in blocks:
        pending.extend(anchors)
        broken = break_lines(text, REFLOW_STYLES[kind][0], width, widths) if text.strip() else []
        if not broken:
            continue
        for anchor in pending:
            anchor_line[anchor] = len(lines)
        pending = []
        lines.extend((kind, line, i == 0) for i, line in enumerate(broken))
    for anchor in pending:
        anchor_line[anchor] = max(len(lines) - 1, 0)
    return lines, anchor_line


def _reflow_css(fonts):
    css = ["@font-face {font-family: tib; src: url(tibetan.ttf);}",
           "@font-face {font-family: oth; src: url(other.otf);}" if fonts.other_data else "",
           "body {margin: 0; font-family: tib;} div {white-space: pre; margin: 0; padding: 0;}",
           "span.o {font-family: oth;}"]
    for kind, (size, leading, above, centred) in REFLOW_STYLES.items():
        rule = "font-size: %gpt; line-height: %g; text-align: %s;" % (size, leading, "center" if centred else "left")
        css.append("div.%s {%s} div.%s1 {%s margin-top: %gpt;}" % (kind, rule, kind, rule, above))
    return " ".join(css)


def _drawn(story):
    """The story drawn on as many A4 pages as it takes: the PDF, and the
    page (from 1) and box where each line ("l<n>") was placed."""
    buf = io.BytesIO()
    writer = fitz.DocumentWriter(buf)
    mediabox = fitz.Rect(0, 0, *A4)
    where = mediabox + (REFLOW_MARGIN, REFLOW_MARGIN, -REFLOW_MARGIN, -REFLOW_MARGIN)
    placed = {}
    more, number = 1, 0
    while more:
        device = writer.begin_page(mediabox)
        more, _ = story.place(where)
        number += 1

        def note(position):
            if position.open_close & 1 and position.id and position.id.startswith("l"):
                placed[int(position.id[1:])] = (position.pdf_page, fitz.Rect(position.rect))
        story.element_positions(note, {"pdf_page": number})
        story.draw(device)
        writer.end_page()
    writer.close()
    return buf.getvalue(), placed
