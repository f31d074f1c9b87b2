"""A book page's lines grouped into paragraphs, from their boxes and text alone."""

from dataclasses import replace


def group_paragraphs(lines):
    """Lines of a page (their box, block, text, score and script) grouped into paragraphs.

    Within one layout block a paragraph ends at a gap clearly wider than the
    page's usual one and at a marked change of line height (a heading over
    its text). In blocks whose lines mostly start at the left edge (flush or
    ragged-right prose, not centred verse) it also starts at a line indented
    from that edge, and after a line that left room for the first syllable
    of the next one, which the printer would otherwise have put there.
    Lines read as nothing are dropped but still close the gap they stand in.
    Lines read in another script (a book page's "script") never share a
    paragraph: a Chinese note under a Tibetan paragraph is a block of its own.
    Returns [{"text", "box", "score", "lineCount", "lineHeight"}] in reading
    order, with the "script" of most of its characters where lines carry one.
    """
    if not any(l.text for l in lines):
        return []
    unit = max(1, median([l.box[3] - l.box[1] for l in lines if l.text]))
    usual_gap = median([b.box[1] - a.box[3] for a, b in zip(lines, lines[1:])
                        if a.block == b.block and b.box[1] >= a.box[1]])
    read = _with_reach_above(_join_continued_blocks(lines, usual_gap, unit))
    breaks = _Breaks([l for l, _ in read], unit, usual_gap)
    paragraphs = []
    prev = None
    for line, bottom in read:
        if breaks.starts_paragraph(prev, line, bottom):
            paragraphs.append([])
        paragraphs[-1].append(line)
        prev = line
    return [_paragraph(members) for members in paragraphs]


def _with_reach_above(lines):
    """The lines read as something, each with how far down the lines above it
    reach within its block (None for a block's first line); a line read as
    nothing still fills its place and opens no gap."""
    bottoms = []
    for n, l in enumerate(lines):
        before = lines[n - 1] if n else None
        if before is None or before.block != l.block:
            bottoms.append(None)
        else:
            bottoms.append(max(before.box[3], bottoms[-1] or 0))
    return [(l, bottom) for l, bottom in zip(lines, bottoms) if l.text]


class _Breaks:
    """Where a page's paragraphs start, from its blocks' edges and spacing."""

    def __init__(self, lines, unit, usual_gap):
        self.unit = unit
        self.usual_gap = usual_gap
        self.edges = {}
        for l in lines:
            x0, _, x1, _ = l.box
            left, right = self.edges.get(l.block, (x0, x1))
            self.edges[l.block] = (min(left, x0), max(right, x1))
        # Blocks whose lines mostly start at the left edge: prose, not centred verse.
        self.aligned = {}
        for block, (left, _) in self.edges.items():
            starts = [l.box[0] for l in lines if l.block == block]
            self.aligned[block] = sum(1 for x0 in starts if x0 <= left + 0.5 * unit) * 2 > len(starts)

    def starts_paragraph(self, prev, line, bottom):
        if prev is None or prev.block != line.block:
            return True
        if prev.script and line.script and prev.script != line.script:
            return True
        unit = self.unit
        left, right = self.edges[line.block]
        h0 = prev.box[3] - prev.box[1]
        h1 = line.box[3] - line.box[1]
        if line.box[1] - bottom > self.usual_gap + 0.5 * unit:
            return True
        if max(h0, h1) > 1.45 * max(1, min(h0, h1)):
            return True
        if self.aligned[line.block]:
            if line.box[0] > left + 0.8 * unit:
                return True
            if right - prev.box[2] > _first_syllable_width(line) + 0.5 * unit:
                return True
        return False


def _paragraph(members):
    boxes = [l.box for l in members]
    paragraph = {
        "text": "\n".join(l.text for l in members),
        "box": (min(b[0] for b in boxes), min(b[1] for b in boxes),
                max(b[2] for b in boxes), max(b[3] for b in boxes)),
        "score": round(sum(l.score for l in members) / len(members), 4),
        "lineCount": len(members),
        "lineHeight": median([b[3] - b[1] for b in boxes]),
    }
    script = _script(members)
    if script:
        paragraph["script"] = script
    return paragraph


def _script(members):
    """The script of most of a paragraph's characters, None when its lines carry none."""
    chars = {}
    for l in members:
        if l.script:
            chars[l.script] = chars.get(l.script, 0) + len(l.text)
    return max(sorted(chars), key=lambda s: chars[s]) if chars else None


def _join_continued_blocks(lines, usual_gap, unit):
    """Lines with the block of the line above when they carry on its column.

    Tesseract's layout now and then makes a block of a single line, most
    often the short last line of a paragraph: right below the line before it,
    at the usual spacing and the same left edge, it still belongs with it.
    """
    out = []
    left = None
    for line in lines:
        prev = out[-1] if out else None
        if prev is not None and line.block != prev.block:
            gap = line.box[1] - prev.box[3]
            if 0 <= gap <= usual_gap + 0.5 * unit and abs(line.box[0] - left) <= 0.5 * unit:
                line = replace(line, block=prev.block)
        if prev is None or line.block != prev.block:
            left = line.box[0]
        else:
            left = min(left, line.box[0])
        out.append(line)
    return out


_SYLLABLE_ENDS = "\u0f0b\u0f0d\u0f0e "


def _first_syllable_width(line):
    """About how wide the line's first syllable is printed, from its share of the text."""
    text = line.text
    # Leading shads and spaces belong to the syllable after them.
    start = 0
    while start < len(text) and text[start] in _SYLLABLE_ENDS:
        start += 1
    cut = len(text)
    for mark in _SYLLABLE_ENDS:
        at = text.find(mark, start)
        if at >= 0:
            cut = min(cut, at + 1)
    return (line.box[2] - line.box[0]) * cut / float(len(text))


def median(values):
    values = sorted(values)
    return values[len(values) // 2] if values else 0
