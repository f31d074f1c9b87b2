"""A book export's request, read whole before anything is written: its
format, pages in reading order, metadata, table of contents and cover.

A book takes minutes to set, so every fault of the request is found here,
before the output's folder is made or a page is set; the writers take the
request as read and find none."""

import os
from dataclasses import dataclass

from PIL import Image

from ..diagnostics import log
from ..errors import bad_input, bad_params, short
from ..files import version
from ..params import param, param_list
from .common import output_param, xml_safe

BOOK_FORMATS = {"epub": "epub", "pdfLayered": "layered", "pdf-layered": "layered",
                "pdfReflow": "reflow", "pdf-reflow": "reflow"}


@dataclass(frozen=True)
class BookRequest:
    # "epub", "layered" or "reflow".
    kind: str
    title: str
    # As named; its folder is made only once the whole request is read.
    output: str
    # Every page in reading order: (book page number, file, page).
    pages: list
    # The PDF's metadata (title, author, subject, producer, creator).
    meta: dict
    publisher: str
    published: str
    # The EPUB's language ("bo" unless given); PDFs name none.
    language: str
    # What the EPUB's identifier is made from: the book's id, else the first
    # file's, else the title.
    identity: str
    # The saved table of contents as (level, title, book page number) rows.
    toc: tuple
    # (path, "jpeg" | "png"), or None.
    cover: tuple | None


def read_book_request(params):
    """The request of export.book, every fault refused in the order (and with
    the text) the program has always been told it."""
    fmt = param(params, "format", str)
    kind = BOOK_FORMATS.get(fmt)
    if kind is None:
        raise bad_params("不支持的电子书格式：%s" % fmt)
    raw_title = param(params, "title", str)
    title = xml_safe(raw_title).strip() or "未命名"
    files = param_list(params, "files", dict)
    output = output_param(params)
    pages = book_pages(files)
    meta = book_metadata(params, title)
    cover = book_cover(params)
    if kind == "layered" and not pages:
        raise bad_input("书中没有页面")
    # Only the EPUB names a language: a PDF's request is not refused for one.
    language = (opt_text(params, "language") or "bo") if kind == "epub" else "bo"
    toc = book_toc(params, len(pages))
    return BookRequest(kind=kind, title=title, output=output, pages=pages, meta=meta,
                       publisher=opt_text(params, "publisher"), published=opt_text(params, "publishedAt"),
                       language=language, identity=_identity(params, files, raw_title), toc=toc, cover=cover)


def opt_text(params, name):
    value = params.get(name) if isinstance(params, dict) else None
    if value is None:
        return ""
    if not isinstance(value, str):
        raise bad_params("参数类型错误：%s" % name)
    return xml_safe(value).strip()


def _identity(params, files, title):
    source = params.get("id") if isinstance(params.get("id"), str) and params.get("id") else None
    if source is None:
        source = next((f["id"] for f in files if isinstance(f.get("id"), str) and f["id"]), None)
    return source or title


def book_pages(files):
    """Every page of the book in reading order: (book page number, file, page)."""
    out = []
    for f in files:
        if not isinstance(f, dict) or not isinstance(f.get("pages"), list):
            raise bad_params("参数类型错误：files")
        for page in f["pages"]:
            if not isinstance(page, dict):
                raise bad_params("参数类型错误：files")
            out.append((len(out) + 1, f, page))
    return out


def book_toc(params, page_count):
    """The saved table of contents as (level, title, page) rows for a PDF
    outline and the EPUB's contents: in page order (entries are saved in the
    order they were added, and one added after a later page's would nest
    under it and point back), entries of one page in their saved order;
    levels that jump are flattened, pages clamped into the book."""
    toc = params.get("toc") if isinstance(params, dict) else None
    if toc is None:
        return ()
    if not isinstance(toc, list):
        raise bad_params("参数类型错误：toc")
    entries = []
    for node in toc:
        if not isinstance(node, dict):
            raise bad_params("参数类型错误：toc")
        title = node.get("title")
        level = node.get("level")
        number = node.get("pageNumber")
        if not isinstance(title, str) or not xml_safe(title).strip() or isinstance(level, bool) \
                or not isinstance(level, int) or isinstance(number, bool) or not isinstance(number, int):
            raise bad_params("参数类型错误：toc")
        entries.append((max(1, min(number, max(page_count, 1))), level, xml_safe(title).strip()))
    rows = []
    last = 0
    for number, level, title in sorted(entries, key=lambda entry: entry[0]):
        level = max(1, min(level, last + 1))
        last = level
        rows.append((level, title, number))
    return tuple(rows)


def book_metadata(params, title):
    meta = {"title": title, "producer": "Kelsa OCR %s" % version(), "creator": "Kelsa OCR"}
    author = opt_text(params, "author")
    if author:
        meta["author"] = author
    publisher = opt_text(params, "publisher")
    published = opt_text(params, "publishedAt")
    subject = " ".join(v for v in (publisher, published) if v)
    if subject:
        meta["subject"] = subject
    return meta


def book_cover(params):
    """The cover as (path, "jpeg" | "png"), its kind read from its content
    (whatever its name says); None without one, or for a file that is
    neither, which is left out."""
    cover = params.get("cover") if isinstance(params, dict) else None
    if cover is None or cover == "":
        return None
    if not isinstance(cover, str):
        raise bad_params("参数类型错误：cover")
    if not os.path.isfile(cover):
        return None
    try:
        with Image.open(cover) as img:
            kind = (img.format or "").lower()
            img.verify()
    except Exception as e:
        log("cover left out: %s" % short(e))
        return None
    if kind not in ("jpeg", "png"):
        log("cover left out: a %s image" % (kind or "unknown"))
        return None
    return cover, kind
