"""Tesseract's layout of the analysed page set against the line finding's
bands: the page's lines as that layout finds them (blocks, columns,
headings), each read from the band it lies in where the two agree. Books
mode reads every book page so; woodblock mode an unsure page that is no
leaf."""

from .analysis import erase_long_rules
from .line import Line, is_tibetan
from .merge import REGION_FLOOR, line_at
from .paragraphs import median
from .readers import ScriptReader, TesseractCutReader, read_lines
from .writing_scripts import needs_other_readers
from .tesseract import shared_engine

# A line of Tesseract's layout this much taller than the band it lies in is
# a heading set larger than the page's pitch, or two lines run together: the
# band cuts it, so it is read as the layout cut it out.
TALLER_THAN_BAND = 1.6
# A band this many line pitches tall holding lines of the layout at least
# this share of the usual line high, one above the other, ran them together.
STACKED_BAND = 1.5
STACKED_LINE = 0.7
# Lines of the layout lower than this share of the page's usual line are
# specks, a stray vowel sign or a dot the layout took for a line.
SLIVER = 0.5
LOWER_SLIVER = 0.3
# A line of the layout in no band narrower than this share of its height is
# a piece of a frame's side rule (a worn rule breaks into pieces too short
# for the long rules painted out before the layout): no print is that narrow
# but a shad, which stands beside its line's letters, in its band.
RULE_PIECE = 0.3
# A line of the layout in no band read as fewer letters or digits than this
# is a blot or the remains of a rule beside the text (a page number has a
# few digits, a heading the line finding missed a few syllables).
STRAY_LETTERS = 3


def tesseract_layout(layout):
    """Tesseract's layout of the analysed page, long rules painted out."""
    return shared_engine().find_text_lines(erase_long_rules(layout.norm))


def document_reading(layout, bands, found=None, scripts=False):
    """The analysed page's lines as Tesseract's layout finds them, each read
    from the band it lies in where the two agree: lines (box, block, text,
    score) in reading order, boxes in the analysed page.

    A band holding one line of the layout, or the pieces of a worn one,
    gives its reading; columns side by side in one band, a line much taller
    than its band and a line in no band are read as the layout cut them out.
    Slivers far lower than the page's lines (specks, a row of stray vowel
    signs) count only outside the bands and when read surely. A band in
    which the layout found no line keeps its reading, as on a woodblock
    leaf: the layout now and then drops a whole line, worn or not, of a page
    it reads well otherwise. found is Tesseract's layout of the page
    (`tesseract_layout`) when it was made already. With scripts (book
    pages), the lines read as the layout cut them out are read in their
    script too, and every line carries the script it was read in.
    """
    if found is None:
        found = tesseract_layout(layout)
    if not found:
        return [Line(box=b.box, block=0, text=b.text, score=b.score) for b in bands if b.text]
    usual = median([line.height for line in found])
    lower = [scripts and _not_tibetan_print(b) for b in bands]
    members, cut_out, slivers = _lines_per_band(found, [b.box for b in bands], usual, lower)
    strays = set(cut_out)
    taken, columns = _bands_taken(layout, found, bands, members, usual, scripts, cut_out)
    out = _cut_out_read(found, cut_out, slivers, scripts, strays)
    out += _bands_read(found, bands, members, taken, [found[n].box for n in cut_out])
    return _in_reading_order(out, found) if columns else _top_to_bottom(out, found)


def _bands_taken(layout, found, bands, members, usual, scripts, cut_out):
    """The bands whose reading stands for the layout's lines in them, and
    whether any band holds columns side by side; the layout's lines of
    the other bands join `cut_out`, to be read as the layout cut them out."""
    taken = set()
    columns = False
    for i, ms in members.items():
        height = bands[i].height
        if not ms:
            continue
        side_by_side = _columns(found, ms, height)
        columns = columns or side_by_side
        if (not bands[i].text or side_by_side or _stacked(found, ms, height, layout.pitch or usual, usual)
                or any(found[n].height > TALLER_THAN_BAND * height for n in ms)
                or (scripts and _rows_of_another_script(found, ms, bands[i]))):
            cut_out.extend(ms)
        else:
            taken.add(i)
    return taken, columns


def _cut_out_read(found, cut_out, slivers, scripts, strays=()):
    """The layout's lines read as it cut them out; its strays (lines in no
    band) where read as some letters, its slivers where read surely so."""
    reader = ScriptReader(TesseractCutReader()) if scripts else TesseractCutReader()
    read = read_lines(reader, [found[n] for n in cut_out + slivers])
    some_letters = [_letters_or_digits(line.text) >= STRAY_LETTERS for line in read]
    kept = [some_letters[k] or cut_out[k] not in strays if k < len(cut_out)
            else some_letters[k] and line.score >= REGION_FLOOR for k, line in enumerate(read)]
    return [Line(box=line.box, block=line.block, text=line.text, score=line.score, at=line.at, script=line.script)
            for k, line in enumerate(read) if kept[k]]


def _letters_or_digits(text):
    """Letters and digits of any script in a reading (Tibetan vowel signs,
    marks and punctuation left out)."""
    return sum(1 for c in text if c.isalnum())


def _bands_read(found, bands, members, taken, tall):
    """The bands' readings: a band taken, boxed as the layout's lines in it;
    a band holding none of the layout's lines, unless a line cut out
    across it stands for it."""
    out = []
    for i, b in enumerate(bands):
        ms = members[i]
        if i in taken:
            # The layout's boxes hug the print: paragraphs and headings are told by them.
            box = (min(found[n].box[0] for n in ms), min(found[n].box[1] for n in ms),
                   max(found[n].box[2] for n in ms), max(found[n].box[3] for n in ms))
            out.append(Line(box=box, block=found[min(ms)].block, text=b.text, score=b.score, at=min(ms),
                            script=b.script))
        elif not ms and b.text:
            middle = (b.box[1] + b.box[3]) / 2.0
            if not any(t[1] <= middle < t[3] for t in tall):
                out.append(Line(box=b.box, block=None, text=b.text, score=b.score, at=None, script=b.script))
    return out


def _lines_per_band(found, regions, usual, lower=None):
    """The layout's lines ({n: [index]} per band) and those in no band: lines
    to read as the layout cut them out, and slivers kept only when sure. In
    the bands marked `lower` (Chinese or Latin print, about half as high as
    Tibetan lines with their vowel signs and stacks) a line is a sliver only
    when lower than LOWER_SLIVER of the page's usual line."""
    members = {i: [] for i in range(len(regions))}
    cut_out, slivers = [], []
    for n, line in enumerate(found):
        i = line_at(regions, line.box)
        low = LOWER_SLIVER if i is not None and lower and lower[i] else SLIVER
        if i is None and line.box[2] - line.box[0] < RULE_PIECE * line.height:
            continue
        if line.height < low * usual:
            if i is None:
                slivers.append(n)
        elif i is None:
            cut_out.append(n)
        else:
            members[i].append(n)
    return members, cut_out, slivers


def _top_to_bottom(lines, found):
    """A page of one column read top to bottom, whatever blocks a blotch or a
    wide margin note made the layout open first; a line the layout did not
    find joins the block of the line above it."""
    lines = sorted(lines, key=lambda l: (l.box[1] + l.box[3]) / 2.0)
    for n, l in enumerate(lines):
        if l.block is None:
            l.block = lines[n - 1].block if n else found[0].block
    return lines


def _stacked(found, members, height, pitch, usual):
    """Whether a band ran two lines together (blur, small print): it is
    clearly taller than the page's line pitch and holds two of the layout's
    lines of about the usual height one above the other. Its reading is
    that of neither. On a grainy page the layout also splits one line into
    a top and a bottom half, or finds fragments; those are no lines."""
    if height < STACKED_BAND * pitch:
        return False
    boxes = sorted((found[n].box for n in members if found[n].height >= STACKED_LINE * usual), key=lambda b: b[1])
    return any(min(a[3], b[3]) - max(a[1], b[1]) < 0.3 * min(a[3] - a[1], b[3] - b[1])
               for a, b in zip(boxes, boxes[1:]))


def _not_tibetan_print(band):
    """Whether a band of a book page was read in another script, or read as
    nothing any model knows (lines of another script run together)."""
    if not is_tibetan(band):
        return True
    x0, y0, x1, y1 = band.box
    return bool(band.text) and needs_other_readers(band.text, band.score, (x1 - x0) / float(max(1, y1 - y0)))


def _rows_of_another_script(found, members, band):
    """Whether a band of a book page ran lines of Chinese or Latin together:
    it holds lines of the layout one above the other, and was read in
    another script or as nothing any model knows. Such print is lower than
    Tibetan and has no vowel signs or stacks reaching into the next line, so
    lines of it one above the other are two lines, in a band no taller than
    a Tibetan line pitch and a half, which `_stacked` asks for."""
    if len(members) < 2 or not _not_tibetan_print(band):
        return False
    boxes = sorted((found[n].box for n in members), key=lambda b: b[1])
    return any(min(a[3], b[3]) - max(a[1], b[1]) <= 0 for a, b in zip(boxes, boxes[1:]))


def _columns(found, members, height):
    """Whether the layout's lines in one band stand in columns: lines of
    different blocks with a gutter between them. The pieces a worn line is
    broken into lie close together, whatever blocks the layout put them in."""
    pieces = sorted((found[n].box, found[n].block) for n in members)
    right, blocks = pieces[0][0][2], {pieces[0][1]}
    for box, block in pieces[1:]:
        # The gutter lies right of everything before it, small pieces included.
        if block not in blocks and box[0] - right >= height:
            return True
        right = max(right, box[2])
        blocks.add(block)
    return False


def _in_reading_order(lines, found):
    """Lines in Tesseract's reading order: by block in the order the layout
    gave them, within a block by the layout's order of its lines. A line it
    did not find joins the block of the line right above it."""
    rank = {}
    for line in found:
        rank.setdefault(line.block, line.at)
    placed = sorted((l for l in lines if l.block is not None), key=lambda l: (rank[l.block], l.at))
    for extra in sorted((l for l in lines if l.block is None), key=lambda l: l.box[1]):
        middle = (extra.box[1] + extra.box[3]) / 2.0
        above = [k for k, l in enumerate(placed) if l.box[1] < middle]
        at = max(above, key=lambda k: placed[k].box[1]) + 1 if above else 0
        block = placed[at - 1].block if at else (placed[0].block if placed else 0)
        extra.block = block
        placed.insert(at, extra)
    return placed
