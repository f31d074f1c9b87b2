"""The text exports.

  export.text  {format: txt | txtPlain | md | jsonl | csv, name, pages: [{index, text, lines}]}
               -> {"content": the whole file as text}
"""

import csv
import io
import json

from ..errors import bad_params
from ..params import param, param_list
from ..protocol import sanitize
from .common import page_lines, xml_safe

EXPORT_TEXT_FORMATS = ("txt", "txtPlain", "md", "jsonl", "csv")


def _export_pages(params):
    pages = []
    for page in param_list(params, "pages", dict):
        index = page.get("index")
        text = page.get("text")
        if isinstance(index, bool) or not isinstance(index, int) or not isinstance(text, str):
            raise bad_params("参数类型错误：pages")
        pages.append({"index": index, "text": text, "lines": page.get("lines")})
    return pages


def _export_txt(name, pages, headed):
    parts = []
    for page in pages:
        body = page["text"].strip("\n")
        if headed:
            parts.append("—— 第 %d 页 ——\n%s" % (page["index"], body) if body else "—— 第 %d 页 ——" % page["index"])
        elif body.strip():
            parts.append(body)
    return "\n\n".join(parts) + "\n" if parts else ""


def _export_md(name, pages):
    out = ["# %s\n" % name.replace("\n", " ")]
    for page in pages:
        out.append("\n## 第 %d 页\n\n" % page["index"])
        body = page["text"].strip("\n")
        if body:
            out.append(body + "\n")
    return "".join(out)


def _export_jsonl(name, pages):
    rows = []
    for page in pages:
        lines = []
        for line in page_lines(page["lines"]):
            entry = {"text": line.get("text") if isinstance(line.get("text"), str) else ""}
            if "bbox" in line:
                entry["bbox"] = line["bbox"]
            if "score" in line:
                entry["score"] = line["score"]
            if "id" in line:
                entry["id"] = line["id"]
            lines.append(entry)
        row = {"name": name, "page": page["index"], "text": page["text"], "lines": lines}
        rows.append(json.dumps(sanitize(row), ensure_ascii=False, allow_nan=False) + "\n")
    return "".join(rows)


def _export_csv(name, pages):
    buf = io.StringIO()
    # A byte-order mark so that spreadsheet programs read the Tibetan as UTF-8.
    buf.write("\ufeff")
    writer = csv.writer(buf, lineterminator="\r\n")
    writer.writerow(["page", "text"])
    for page in pages:
        writer.writerow([page["index"], page["text"]])
    return buf.getvalue()


def _plain_pages(pages):
    """The pages with the characters a plain text file cannot hold taken out
    of their text: a NUL makes grep and editors take the file for binary, and
    U+FFFE for a byte-swapped one. The same set the XML formats drop."""
    return [dict(page, text=xml_safe(page["text"])) for page in pages]


def m_export_text(params):
    fmt = param(params, "format", str)
    if fmt not in EXPORT_TEXT_FORMATS:
        raise bad_params("不支持的导出格式：%s" % fmt)
    name = param(params, "name", str, required=False, default="")
    pages = _export_pages(params)
    if fmt != "jsonl":  # JSON escapes them: its records stay as stored
        name, pages = xml_safe(name), _plain_pages(pages)
    if fmt in ("txt", "txtPlain"):
        content = _export_txt(name, pages, headed=(fmt == "txt"))
    elif fmt == "md":
        content = _export_md(name, pages)
    elif fmt == "jsonl":
        content = _export_jsonl(name, pages)
    else:
        content = _export_csv(name, pages)
    return {"content": content}
