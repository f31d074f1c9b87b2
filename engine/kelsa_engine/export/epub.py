"""The EPUB 3 writer (with an NCX for older readers)."""

import contextlib
import os
import time
import uuid
import zipfile

from ..errors import STORAGE, bad_input, short
from .common import group_by_file, html_escape, temp_path, xml_safe
from .typeset import page_paragraphs

def _xml_text(text):
    """Text for XML, without the characters XML cannot carry."""
    return html_escape(xml_safe(text))


def _book_identifier(identity):
    """The EPUB's identifier: the same for every export of one book (or of one
    job's e-book), so that readers take a new export for a new edition of it."""
    return "urn:uuid:%s" % uuid.uuid5(uuid.NAMESPACE_URL, "kelsa-ocr:%s" % identity)


def _toc_tree(rows):
    """[level, title, target] rows (levels never jump) as nested [title, target, children]."""
    root = []
    stack = [(0, root)]
    for level, title, target in rows:
        while stack[-1][0] >= level:
            stack.pop()
        node = [title, target, []]
        stack[-1][1].append(node)
        stack.append((level, node[2]))
    return root


def _nav_list(nodes):
    items = ("<li><a href=\"%s\">%s</a>%s</li>\n" % (_xml_text(target), _xml_text(title),
                                                      _nav_list(children) if children else "")
             for title, target, children in nodes)
    return "<ol>\n%s</ol>\n" % "".join(items)


def _ncx_points(nodes, order, ids):
    """NCX navigation points. Entries at one target share its place in the
    reading order: `order` maps each target to it as they come; `ids` counts
    the points."""
    out = []
    for title, target, children in nodes:
        ids.append(target)
        play = order.setdefault(target, len(order) + 1)
        out.append("<navPoint id=\"nav-%d\" playOrder=\"%d\"><navLabel><text>%s</text></navLabel>"
                   "<content src=\"%s\"/>\n" % (len(ids), play, _xml_text(title), _xml_text(target)))
        out.append(_ncx_points(children, order, ids) + "</navPoint>\n")
    return "".join(out)


def _tree_depth(nodes):
    return 1 + max((_tree_depth(children) for _, _, children in nodes), default=0) if nodes else 0


# Read first, and uncompressed: readers identify the file by it.
_MIMETYPE = "application/epub+zip"

_CONTAINER = ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<container version=\"1.0\" xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\">\n"
              "<rootfiles><rootfile full-path=\"OEBPS/content.opf\" "
              "media-type=\"application/oebps-package+xml\"/></rootfiles>\n</container>\n")


def write_epub(book, font_path):
    """Writes the EPUB of a book request at its output: a title page, one
    chapter per file, the contents as saved (else one entry per file), the
    Tibetan font and the cover. Returns (chapters, bytes)."""
    title, meta, cover, language = book.title, book.meta, book.cover, book.language
    chapters, chapter_of = _chapters(book.pages)
    contents = _contents(title, chapters, chapter_of, book.toc)
    book_id = _book_identifier(book.identity)
    font_name = os.path.basename(font_path)
    cover_name = ("cover.png" if cover[1] == "png" else "cover.jpg") if cover else None

    def xhtml(head_title, body):
        return _xhtml(language, head_title, body)

    nav = xhtml(title, "<nav epub:type=\"toc\" id=\"toc\"><h1>%s</h1>\n%s</nav>\n" % (_xml_text(title),
                                                                                  _nav_list(contents)))
    members = [
        ("META-INF/container.xml", _CONTAINER),
        ("OEBPS/content.opf", _package_document(book, book_id, chapters, font_name, cover_name)),
        ("OEBPS/nav.xhtml", nav),
        ("OEBPS/toc.ncx", _ncx(title, language, book_id, contents)),
        ("OEBPS/style.css", _style(font_name)),
        ("OEBPS/title.xhtml", xhtml(title, _title_page(title, meta, cover_name))),
    ] + [("OEBPS/" + name, xhtml(head, body)) for name, head, body in chapters]
    files = [(font_path, "OEBPS/" + font_name, zipfile.ZIP_DEFLATED)]
    if cover_name:
        files.append((cover[0], "OEBPS/" + cover_name, zipfile.ZIP_STORED))
    _write_zip(book.output, members, files)
    return len(chapters), os.path.getsize(book.output)


def _chapters(pages):
    """One chapter per file, [(file name, heading, body)], each page a div
    anchored "p<book page>"; and the chapter of each book page."""
    chapter_of = {}
    chapters = []
    for i, (f, file_pages) in enumerate(group_by_file(pages), 1):
        name = "chapter-%03d.xhtml" % i
        file_name = f.get("name") if isinstance(f.get("name"), str) else ""
        body = ["<h2>%s</h2>\n" % _xml_text(file_name)]
        for number, page in file_pages:
            chapter_of[number] = name
            paragraphs = "".join("<%s>%s</%s>\n" % (tag, _xml_text(text), tag) for tag, text in
                                 (("h3" if kind == "heading" else "p", text) for kind, text in page_paragraphs(page)))
            body.append("<div id=\"p%d\" class=\"page\">\n%s</div>\n" % (number, paragraphs))
        chapters.append((name, file_name or name, "".join(body)))
    return chapters, chapter_of


def _contents(title, chapters, chapter_of, toc_rows):
    """The table of contents as a tree of [title, target, children]."""
    # Entries point at their page's anchor; one whose page the book does not
    # have (a book without pages) at the title page.
    if toc_rows:
        return _toc_tree([[level, t, "%s#p%d" % (chapter_of[page], page) if page in chapter_of else "title.xhtml"]
                          for level, t, page in toc_rows])
    return [[t, n, []] for n, t, _ in chapters] or [[title, "title.xhtml", []]]


def _xhtml(language, head_title, body):
    return ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE html>\n"
            "<html xmlns=\"http://www.w3.org/1999/xhtml\" xmlns:epub=\"http://www.idpf.org/2007/ops\" "
            "xml:lang=\"%s\" lang=\"%s\">\n<head><meta charset=\"UTF-8\"/><title>%s</title>"
            "<link rel=\"stylesheet\" type=\"text/css\" href=\"style.css\"/></head>\n<body>\n%s</body>\n</html>\n"
            % (_xml_text(language), _xml_text(language), _xml_text(head_title), body))


def _title_page(title, meta, cover_name):
    page = "<h1>%s</h1>\n" % _xml_text(title)
    for key in ("author", "subject"):
        if meta.get(key):
            page += "<p class=\"meta\">%s</p>\n" % _xml_text(meta[key])
    if cover_name:
        page = "<div class=\"cover\"><img src=\"%s\" alt=\"\"/></div>\n" % cover_name + page
    return page


def _ncx(title, language, book_id, contents):
    return ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<ncx xmlns=\"http://www.daisy.org/z3986/2005/ncx/\" version=\"2005-1\" xml:lang=\"%s\">\n"
            "<head>\n<meta name=\"dtb:uid\" content=\"%s\"/>\n<meta name=\"dtb:depth\" content=\"%d\"/>\n"
            "<meta name=\"dtb:totalPageCount\" content=\"0\"/>\n<meta name=\"dtb:maxPageNumber\" content=\"0\"/>\n"
            "</head>\n<docTitle><text>%s</text></docTitle>\n<navMap>\n%s</navMap>\n</ncx>\n"
            % (_xml_text(language), book_id, _tree_depth(contents), _xml_text(title), _ncx_points(contents, {}, [])))


def _package_document(book, book_id, chapters, font_name, cover_name):
    """content.opf: the metadata, every member of the book and the reading order."""
    manifest = ["<item id=\"nav\" href=\"nav.xhtml\" media-type=\"application/xhtml+xml\" properties=\"nav\"/>",
                "<item id=\"ncx\" href=\"toc.ncx\" media-type=\"application/x-dtbncx+xml\"/>",
                "<item id=\"css\" href=\"style.css\" media-type=\"text/css\"/>",
                "<item id=\"font\" href=\"%s\" media-type=\"font/ttf\"/>" % font_name,
                "<item id=\"title\" href=\"title.xhtml\" media-type=\"application/xhtml+xml\"/>"]
    spine = ["<itemref idref=\"title\"/>"]
    if cover_name:
        manifest.append("<item id=\"cover-image\" href=\"%s\" media-type=\"image/%s\" properties=\"cover-image\"/>"
                        % (cover_name, book.cover[1]))
    for i, (name, _, _) in enumerate(chapters, 1):
        manifest.append("<item id=\"c%d\" href=\"%s\" media-type=\"application/xhtml+xml\"/>" % (i, name))
        spine.append("<itemref idref=\"c%d\"/>" % i)
    return ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\" unique-identifier=\"book-id\">\n"
            "<metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n%s\n</metadata>\n"
            "<manifest>\n%s\n</manifest>\n<spine toc=\"ncx\">\n%s\n</spine>\n</package>\n"
            % ("\n".join(_opf_metadata(book, book_id, cover_name)), "\n".join(manifest),
               "\n".join(spine)))


def _opf_metadata(book, book_id, cover_name):
    modified = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
    out = ["<dc:identifier id=\"book-id\">%s</dc:identifier>" % book_id,
           "<dc:title>%s</dc:title>" % _xml_text(book.title),
           "<dc:language>%s</dc:language>" % _xml_text(book.language),
           "<meta property=\"dcterms:modified\">%s</meta>" % modified]
    if book.meta.get("author"):
        out.append("<dc:creator>%s</dc:creator>" % _xml_text(book.meta["author"]))
    if book.publisher:
        out.append("<dc:publisher>%s</dc:publisher>" % _xml_text(book.publisher))
    if book.published:
        out.append("<dc:description>%s</dc:description>" % _xml_text(book.published))
    if cover_name:
        out.append("<meta name=\"cover\" content=\"cover-image\"/>")
    return out


def _style(font_name):
    return ("@font-face { font-family: \"Noto Serif Tibetan\"; src: url(%s); }\n"
            "body { font-family: \"Noto Serif Tibetan\", serif; line-height: 1.9; }\n"
            "h1, p.meta { text-align: center; }\n.cover img { max-width: 100%%; }\n"
            "nav ol ol { margin-left: 1em; }\n" % font_name)


def _write_zip(output, members, files):
    """The book's zip written next to output and renamed over it: the
    mimetype, then `members` ([(name, text)], compressed), then `files`
    ([(path, name, compression)]) in order."""
    tmp = temp_path(output)
    try:
        with zipfile.ZipFile(tmp, "w") as z:
            z.writestr(zipfile.ZipInfo("mimetype"), _MIMETYPE, compress_type=zipfile.ZIP_STORED)
            for name, text in members:
                z.writestr(name, text, compress_type=zipfile.ZIP_DEFLATED)
            for path, name, compression in files:
                z.write(path, name, compress_type=compression)
        os.replace(tmp, output)
    except OSError as e:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        raise bad_input("无法写入电子书：%s" % short(e), STORAGE)
