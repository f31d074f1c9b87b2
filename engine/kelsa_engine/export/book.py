"""E-books: the EPUB and the layered and reflowed PDFs of a book's pages.

  export.book  {format: epub | pdfLayered | pdf-layered | pdfReflow | pdf-reflow,
                title, id?, author?, publisher?, publishedAt?, language?, toc?, cover?,
                files: [{id, mode, name, text, pages: [{index, text, lines, blocks, image}]}],
                output}
               -> writes the e-book at output; {"output", "pages", "bytes"}
  Book pages are numbered through all files from 1; a table-of-contents
  node's pageNumber counts in that numbering. Pages without an image
  ("" in `image`) are set as text in the layered PDF. `id` (the book's)
  names the EPUB for readers; without it, the first file's id does.
"""

import os

from PIL import Image

from ..pdflib import fitz
from .book_request import read_book_request
from .common import group_by_file, image_scale, line_boxes, prepare_output, save_pdf, xml_safe
from .epub import write_epub
from .fonts import ExportFonts, tibetan_font_file
from .pdf import image_page
from .typeset import A4, page_paragraphs, typeset


def _reading_blocks(title, meta, pages):
    """The blocks of a reflowed book: its title and author, then each file's
    name over its pages' paragraphs, each page's first block anchored "p<book page>"."""
    blocks = [("title", xml_safe(title), [])]
    if meta.get("author"):
        blocks.append(("meta", xml_safe(meta["author"]), []))
    for f, file_pages in group_by_file(pages):
        blocks.append(("chapter", xml_safe(f.get("name") if isinstance(f.get("name"), str) else ""), []))
        for number, page in file_pages:
            anchors = ["p%d" % number]
            paragraphs = page_paragraphs(page) or [("para", "")]
            for i, (kind, text) in enumerate(paragraphs):
                blocks.append((kind, text, anchors if i == 0 else []))
    return blocks


def _block_texts(blocks):
    return [text for _, text, _ in blocks]


def _cover_page(doc, cover, size=None):
    """Puts the cover first: a page of the image's own size, or of `size`
    with the image fitted in it."""
    path, _ = cover
    with Image.open(path) as img:
        width, height = img.size
        sx, sy = image_scale(img)
    page = doc.new_page(0, *(size or (width * sx, height * sy)))
    page.insert_image(page.rect, filename=path)


def _reflow_pdf(book):
    blocks = _reading_blocks(book.title, book.meta, book.pages)
    fonts = ExportFonts(_block_texts(blocks))
    doc, starts = typeset(blocks, fonts)
    try:
        offset = 0
        if book.cover:
            _cover_page(doc, book.cover, A4)
            offset = 1
        rows = [[level, title, starts.get("p%d" % number, 1) + offset] for level, title, number in book.toc]
        doc.set_metadata(book.meta)
        if rows:
            doc.set_toc(rows)
        return doc.page_count, save_pdf(doc, book.output)
    finally:
        doc.close()


def _layered_pdf(book):
    texts = []
    for _, _, p in book.pages:
        texts.append(p.get("text") if isinstance(p.get("text"), str) else "")
        texts.extend(box["text"] for box in line_boxes(p.get("lines")))
    fonts = ExportFonts(texts)
    doc = fitz.open()
    shared = {}
    try:
        if book.cover:
            _cover_page(doc, book.cover)
        # Where each book page starts: a page set as text may take several.
        starts = {}
        for number, _, p in book.pages:
            starts[number] = doc.page_count + 1
            text = p.get("text") if isinstance(p.get("text"), str) else ""
            image = p.get("image") if isinstance(p.get("image"), str) else ""
            if image and os.path.isfile(image):
                image_page(doc, fonts, shared, image, text, line_boxes(p.get("lines")))
            else:
                _text_page(doc, fonts, p)
        doc.set_metadata(book.meta)
        rows = [[level, title, starts.get(number, 1)] for level, title, number in book.toc]
        if rows:
            doc.set_toc(rows)
        return doc.page_count, save_pdf(doc, book.output)
    finally:
        doc.close()


def _text_page(doc, fonts, page):
    """A page that has no image: its paragraphs set on A4 like the reflowed book."""
    blocks = [(kind, text, []) for kind, text in page_paragraphs(page)]
    part, _ = typeset(blocks, fonts)
    with part:
        doc.insert_pdf(part)


def m_export_book(params):
    book = read_book_request(params)
    prepare_output(book.output)
    if book.kind == "epub":
        count, size = write_epub(book, tibetan_font_file())
    elif book.kind == "layered":
        count, size = _layered_pdf(book)
    else:
        count, size = _reflow_pdf(book)
    return {"output": book.output, "pages": count, "bytes": size}
