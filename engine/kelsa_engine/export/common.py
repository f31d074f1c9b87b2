"""What the exports read and write alike: the pages' stored lines and boxes,
text that XML and PDF can carry, the output's path and its atomic save."""

import contextlib
import errno
import math
import os
import re
import secrets
import tempfile

from ..errors import STORAGE, bad_input, bad_params, short
from ..inputs import ensure_dir
from ..params import param

# Resolution assumed for a page image whose file names none (the rasterizer's).
EXPORT_DEFAULT_DPI = 300


def page_lines(lines):
    """The page's line objects as stored: only dicts, anything else dropped."""
    if not isinstance(lines, list):
        return []
    return [line for line in lines if isinstance(line, dict)]


def _cannot_write(err):
    """The program's text for a file that cannot be written, with the system's error."""
    return bad_input("无法写入文件：%s (os error %d)" % (os.strerror(err), err), STORAGE)


def output_param(params):
    """The output path as the request names it, nothing on disk touched."""
    output = param(params, "output", str)
    if not output.strip():
        raise bad_params("参数无效：output")
    return output


def output_path(params):
    """The output path, its folder made (see prepare_output)."""
    return prepare_output(output_param(params))


def prepare_output(output):
    """Makes the output's folder. Refused before anything is rendered (a book
    takes minutes): a folder at the path, or a folder in which no file can be
    made (read-only, full); making one is the only test that tells for root."""
    folder = os.path.dirname(os.path.abspath(output))
    ensure_dir(folder)
    if os.path.isdir(output):
        raise _cannot_write(errno.EISDIR)
    try:
        fd, probe = tempfile.mkstemp(prefix=".kelsa-export-", suffix=".tmp", dir=folder)
    except OSError as e:
        raise _cannot_write(e.errno or errno.EIO)
    os.close(fd)
    os.unlink(probe)
    return output


def temp_path(output):
    """A path for the file that becomes `output`, beside it (the rename stays
    in one file system). Short whatever the output is called: a name of 255
    bytes is legal, and the output's name inside this one would not be. The
    process id and a random part keep two writers of one folder apart."""
    folder = os.path.dirname(os.path.abspath(output))
    return os.path.join(folder, ".kelsa-export-%d-%s.tmp" % (os.getpid(), secrets.token_hex(6)))


def save_pdf(doc, output):
    """Writes next to the target and renames, so a failure never leaves half a PDF."""
    tmp = temp_path(output)
    try:
        # Level 4 also merges equal streams: the fonts of pages set one by one.
        doc.save(tmp, garbage=4, deflate=True)
        os.replace(tmp, output)
    except Exception as e:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        raise bad_input("无法写入 PDF：%s" % short(e), STORAGE)
    return os.path.getsize(output)


def image_scale(img):
    """Points per image pixel across and down, from the resolution the file
    names (the rasterizer writes the page's own), else the rasterizer's default."""
    scales = []
    for value in (img.info.get("dpi") or (0, 0))[:2]:
        try:
            value = float(value)
        except (TypeError, ValueError):
            value = 0.0
        if not math.isfinite(value) or value < 50 or value > 2400:
            value = EXPORT_DEFAULT_DPI
        scales.append(72.0 / value)
    return scales if len(scales) == 2 else [72.0 / EXPORT_DEFAULT_DPI] * 2


def box_number(box, key):
    value = box.get(key)
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        return 0.0
    return float(value)


# Characters XML 1.0 cannot carry (C0 controls but tab, line feed and
# carriage return; surrogates; U+FFFE and U+FFFF): one of them makes a reader
# refuse the whole EPUB. A PDF has no use for them either.
_NOT_XML_CHARS = re.compile("[^\t\n\r\u0020-\ud7ff\ue000-\ufffd\U00010000-\U0010ffff]")


def xml_safe(text):
    return _NOT_XML_CHARS.sub("", text)


def html_escape(text):
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;").replace("'", "&#39;"))


def group_by_file(pages):
    entries = []
    for number, f, page in pages:
        if not entries or entries[-1][0] is not f:
            entries.append((f, []))
        entries[-1][1].append((number, page))
    return entries


def line_boxes(lines):
    """The boxes of a page's stored lines, as the program sends them to export.pdf."""
    boxes = []
    for line in page_lines(lines):
        bbox = line.get("bbox")
        text = line.get("text") if isinstance(line.get("text"), str) else ""
        if bbox is None or not text.strip():
            continue
        bbox = bbox if isinstance(bbox, dict) else {}
        boxes.append({"x": box_number(bbox, "x"), "y": box_number(bbox, "y"),
                      "w": box_number(bbox, "w"), "h": box_number(bbox, "h"), "text": text})
    return boxes
