"""A book export's request read: its pages in reading order, its metadata,
table of contents and cover."""

import os

from PIL import Image

from ..diagnostics import log
from ..errors import bad_params, short
from ..files import version
from .common import xml_safe


def opt_text(params, name):
    value = params.get(name) if isinstance(params, dict) else None
    if value is None:
        return ""
    if not isinstance(value, str):
        raise bad_params("参数类型错误：%s" % name)
    return xml_safe(value).strip()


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


def book_toc(params, page_count, offset=0):
    """The saved table of contents as [level, title, page] rows for a PDF
    outline and the EPUB's contents: in page order (entries are saved in the
    order they were added, and one added after a later page's would nest
    under it and point back), entries of one page in their saved order;
    levels that jump are flattened, pages clamped into the book."""
    toc = params.get("toc") if isinstance(params, dict) else None
    if toc is None:
        return []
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
        rows.append([level, title, number + offset])
    return rows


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
