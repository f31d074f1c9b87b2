""""ocr.document", books mode: a book page in the structure of Tesseract's
layout (blocks, columns, headings), its lines read from the line finding's
bands in their script; where that reading stays unsure it is set against the
bands read alone and against the page read whole. Woodblock print, on a
page of any shape, is read as "ocr.page" reads a leaf."""

from .book_layout import document_reading, tesseract_layout
from .inputs import image_dimensions
from .layout import LAYOUTS
from .line import mean_score, reading_weight
from .merge import WHOLE_LAYOUTS, box_edges, merge_whole, read_whole, unsure_page
from .page import read_lines_page
from .paragraphs import group_paragraphs
from .params import param, pixel_cap
from .plausibility import read_widths, reading_lost
from .readers import ScriptReader, TesseractLineReader, page_is_unfamiliar
from .road import (Method, Outcome, band_lines, has_ink, is_leaf, model_may_read, on_page, page_blocks, placed,
                   read_by_tesseract)
from .writing_scripts import TIBETAN
from .tesseract import shared_engine

# A document reading whose mean confidence stays below this, or that found
# no text, is checked against the line-by-line reading of the same page.
DOCUMENT_SURE = 0.6


def m_ocr_document(params):
    path = param(params, "image", str)
    page_index = param(params, "pageIndex", int, required=False, default=1)
    cap = pixel_cap(params)
    shared_engine().load()
    page_w, page_h = image_dimensions(path, cap).values()
    if is_leaf(page_w, page_h):
        # A pecha leaf sent as a book page: its long lines are read far
        # better one at a time than by a page layout meant for books.
        return read_lines_page(path, cap, page_index)
    # An unsure page is also read whole. The layout of that reading is made
    # while the page is analysed (on one core, the readers waiting); a sure
    # page drops it.
    WHOLE_LAYOUTS.start(path, cap, page_w, page_h)
    try:
        # Modern type is laid out by the rules, as Tesseract's layout is
        # matched against their bands; print handed to the recognizer below
        # is laid out again by the learned line finder.
        layout = LAYOUTS.get(path, cap, use_finder=False)
        outcome = Outcome([], Method.DOCUMENT)
        if has_ink(layout):  # blank paper: whatever would be read there is its grain
            outcome = _book_outcome(layout, path, cap, page_w, page_h)
        if outcome is None:
            # Woodblock print on a page of any shape (a leaf on an A4 page, a
            # reprint in book format, a strip of lines) is read as a leaf is.
            WHOLE_LAYOUTS.drop()
            return read_lines_page(path, cap, page_index)
    finally:
        WHOLE_LAYOUTS.drop()
    return {
        "pageIndex": page_index,
        "text": "\n\n".join(b["text"] for b in outcome.entries),
        "lines": outcome.entries,
        "segmentation": {"method": outcome.method.value, "reader": "tesseract", "blockCount": len(outcome.entries),
                         "missingLines": bool(layout.doubtful or outcome.lost)},
        "dimensions": {"width": page_w, "height": page_h},
    }


def _book_outcome(layout, path, cap, page_w, page_h):
    """A book page's paragraphs and how they were read.

    Tesseract's layout of the analysed page gives the structure (blocks,
    columns, headings); each of its lines is read from the band the line
    finding cut around it, the way woodblock lines are read, which reads
    worn, tilted and coarse print far better than the layout's own cut-outs.
    Where the page's reading stays unsure it is set against the bands read
    alone and, unless the paper is speckled, against the page read whole.
    Print Tesseract never saw (its first reading of the bands says so) is
    none of its to read: None hands the page to the recognizer.
    """
    # Tesseract's layout of the page takes one reader while the others read the bands.
    layout_lines = shared_engine().submit(tesseract_layout, layout)
    bands = _read_bands(layout)
    if bands is None:
        layout_lines.cancel()
        return None
    found = document_reading(layout, bands, layout_lines.result(), scripts=True)
    read = [line for line in found if line.text]
    # Most of the page lost: its bands and Tesseract's lines alike read far shorter than they are.
    lost = reading_lost(read_widths(bands)) and reading_lost(read_widths(found))
    if mean_score(read) < DOCUMENT_SURE:
        # Tesseract's layout found nothing, or little it is sure of: frames,
        # grain, blotches throw it off. The bands alone may say more.
        alone = [on_page(layout, line, script=line.script) for line in bands]
        if reading_weight(alone) > reading_weight(read):
            if unsure_page(alone) and not layout.speckled:
                return Outcome(_merged_blocks(alone, path, cap, page_w, page_h), Method.LINES_AND_PAGE, lost)
            return Outcome(_line_blocks(bands, layout), Method.LINES, lost)
    if unsure_page(read) and not layout.speckled:
        ours = [on_page(layout, line, id="", block=line.block, script=line.script) for line in read]
        # Only lines read in a settled script take the whole reading's: those
        # read again with their region, or on a page where Tesseract's layout
        # found no line, keep their own.
        blocks = _merged_blocks(ours, path, cap, page_w, page_h, keeps_own=lambda line: line.script != TIBETAN)
        return Outcome(blocks, Method.DOCUMENT_AND_PAGE, lost)
    return Outcome(page_blocks(group_paragraphs(found), layout.norm.size, layout), Method.DOCUMENT, lost)


def _read_bands(layout):
    """Every band of the line finding read in its script, unsure Tibetan ones
    again with their region (boxes in the analysed page); None when the
    first reading says the print is one Tesseract never saw, for the
    recognizer to read."""
    def carved(readings):
        return model_may_read(layout) and page_is_unfamiliar(readings)

    return read_by_tesseract(ScriptReader(TesseractLineReader()), band_lines(layout), layout, hand_over=carved)


def _merged_blocks(lines, path, cap, page_w, page_h, keeps_own=None):
    """Lines (page pixels) merged with the page's whole reading, as paragraphs."""
    merged = merge_whole(lines, read_whole(path, cap, page_w, page_h), page_w, page_h, keeps_own)
    lines = [placed(line, box_edges(line.bbox), line.block if line.block is not None else 0) for line in merged]
    return page_blocks(group_paragraphs(lines), (page_w, page_h))


def _line_blocks(bands, layout):
    """Bands read one by one grouped into paragraphs, boxed on the page as given."""
    # Grouping works on boxes in the analysed page, where the lines were found.
    lines = [placed(line, line.box, 0) for line in bands if line.text]
    return page_blocks(group_paragraphs(lines), layout.norm.size, layout)
